// Splitting song sources into tokens.
#include "songtool/language/song_lexer.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace qm::song {

namespace {

// Words start with a letter or an underscore; digits, '-' and '#' may only follow.
bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A '#' inside a word belongs to the word, because the comment check in tokenize runs only where a
// token would start.
bool isWordChar(char c) { return isWordStart(c) || isDigit(c) || c == '-' || c == '#'; }
// -1 marks a non-hex character; the hex loop in tokenize stops there.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each name reads as a noun with its article, ready to drop into a message; "?" is returned only
// for a value outside the enumeration.
const char* tokenTypeName(TokenType type) {
  switch (type) {
    case TokenType::Word: return "a name";
    case TokenType::Number: return "a number";
    case TokenType::Measure: return "a value in a unit";
    case TokenType::String: return "a string";
    case TokenType::Dot: return "'.'";
    case TokenType::Range: return "'..'";
    case TokenType::Arrow: return "'->'";
    case TokenType::Colon: return "':'";
    case TokenType::Comma: return "','";
    case TokenType::LeftBrace: return "'{'";
    case TokenType::RightBrace: return "'}'";
    case TokenType::LeftBracket: return "'['";
    case TokenType::RightBracket: return "']'";
    case TokenType::EndOfLine: return "the end of the line";
    case TokenType::EndOfFile: return "the end of the file";
  }
  return "?";
}

// On success moves *at past the value and sets amount and unit. On false it writes nothing, so the
// caller can lex the same text another way.
bool readMeasure(const std::string& text, size_t* at, double* amount, std::string* unit) {
  struct Suffix {
    const char* written;
    const char* unit;
    double scale;
  };
  // Matching is exact and case-sensitive. Singular forms fold into the plural unit, and "kHz"
  // scales into Hz, so "2.5kHz" gives 2500 Hz.
  static const Suffix kSuffixes[] = {{"Hz", "Hz", 1},       {"kHz", "Hz", 1000},    {"ms", "ms", 1},
                                     {"s", "s", 1},         {"dB", "dB", 1},        {"st", "st", 1},
                                     {"%", "%", 1},         {"rows", "rows", 1},    {"row", "rows", 1},
                                     {"beats", "beats", 1}, {"beat", "beats", 1},   {"bars", "bars", 1},
                                     {"bar", "bars", 1}};
  const size_t n = text.size();
  size_t i = *at;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // `digits` is where the whole part begins, after any sign. It equals *at only when there is no
  // sign.
  const size_t digits = i;
  while (i < n && isDigit(text[i])) ++i;
  // A sign with no digit after it is no value; tokenize then tries the arrow.
  if (i == digits) return false;
  // Song time as a share of a whole note: "3/16" (no sign, whole numbers).
  if (digits == *at && i + 1 < n && text[i] == '/' && isDigit(text[i + 1])) {
    const size_t denominator = i + 1;
    size_t end = denominator;
    while (end < n && isDigit(text[end])) ++end;
    // "3/16th" or "3/16/2" is no fraction, and then no value at all.
    if (end < n && (isWordChar(text[end]) || text[end] == '%' || text[end] == '/')) return false;
    const double over = std::strtod(text.substr(denominator, end - denominator).c_str(), nullptr);
    // A zero denominator is rejected, as is fraction text longer than 12 characters. "3/16" passes
    // and gives 0.1875 of a whole note.
    if (!(over > 0) || end - digits > 12) return false;
    *amount = std::strtod(text.substr(digits, i - digits).c_str(), nullptr) / over;
    *unit = "whole";
    *at = end;
    return true;
  }
  // A fraction is read only when a digit follows the dot, so "1..4" leaves ".." for the range
  // token.
  if (i + 1 < n && text[i] == '.' && isDigit(text[i + 1])) {
    i += 2;
    while (i < n && isDigit(text[i])) ++i;
  }
  const size_t number = i;
  while (i < n && (isWordStart(text[i]) || text[i] == '%')) ++i;
  // A unit ends the word: "3rd" is no value.
  if (i < n && (isWordChar(text[i]) || text[i] == '%')) return false;
  // An empty suffix matches no entry, so a bare "12" is no measure and becomes a Number instead.
  const std::string written = text.substr(number, i - number);
  for (const Suffix& s : kSuffixes)
    if (written == s.written) {
      *amount = std::strtod(text.substr(*at, number - *at).c_str(), nullptr) * s.scale;
      *unit = s.unit;
      *at = i;
      return true;
    }
  return false;
}

// Clears the tokens first. On failure `error` holds the place and message, and the tokens read so
// far stay in the vector. Columns count bytes from the line start, from 1.
bool tokenize(const std::string& text, int file, std::vector<Token>* tokens, LexError* error) {
  tokens->clear();
  size_t i = 0;
  int line = 1;
  size_t lineStart = 0;
  // Inside brackets a newline gives no EndOfLine, so a bracketed list may span lines. A stray ']'
  // never drives the depth below zero.
  int bracketDepth = 0;
  const size_t n = text.size();
  auto here = [&](size_t at) { return SourceLocation{file, line, static_cast<int>(at - lineStart) + 1}; };
  auto push = [&](TokenType type, size_t at, std::string word = {}, int64_t number = 0) {
    tokens->push_back(Token{type, std::move(word), number, here(at), 0, {}});
  };
  auto fail = [&](size_t at, std::string message) {
    error->where = here(at);
    error->message = std::move(message);
    return false;
  };

  std::string unit;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      if (bracketDepth == 0) push(TokenType::EndOfLine, i);
      ++i;
      ++line;
      lineStart = i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // Both '#' and '//' comment to the line end; the newline itself is still read as a line break.
    if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    const size_t start = i;
    // Measures are tried before plain numbers, so "-6dB" is one Measure token.
    if (double amount = 0; (isDigit(c) || c == '+' || c == '-') && readMeasure(text, &i, &amount, &unit)) {
      push(TokenType::Measure, start, text.substr(start, i - start));
      tokens->back().amount = amount;
      tokens->back().unit = unit;
      continue;
    }
    // A sign becomes a number only with a digit right after it; otherwise '-' falls through to the
    // arrow check.
    if ((c == '+' || c == '-') && i + 1 < n && isDigit(text[i + 1])) {
      // A signed whole number, such as a transposition ("transpose -5").
      int64_t value = 0;
      ++i;
      while (i < n && isDigit(text[i])) {
        value = value * 10 + (text[i] - '0');
        // The bound is checked after each digit, so the int64 value never overflows.
        if (value > 0xFFFFFFFFll) return fail(start, "number too large");
        ++i;
      }
      // "-5x" and "-5.5" fail here: a signed value with a dot or letters needs a unit.
      if (i < n && (isWordChar(text[i]) || text[i] == '.'))
        return fail(start, "a number runs into '" + text.substr(start, i + 1 - start) +
                               "' (a value in a unit is written like -6dB, +7st or 1.5s)");
      push(TokenType::Number, start, text.substr(start, i - start), c == '-' ? -value : value);
      continue;
    }
    if (isWordStart(c)) {
      // Chord names hold '/' before a bass note and '@' before an octave ("F/A@3").
      auto chordMark = [&](size_t at) {
        // '/' counts only before a letter and '@' only before a digit, so "F/A@3" is one word.
        return at + 1 < n && ((text[at] == '/' && isWordStart(text[at + 1])) || (text[at] == '@' && isDigit(text[at + 1])));
      };
      while (i < n && (isWordChar(text[i]) || chordMark(i)) && !(text[i] == '-' && i + 1 < n && text[i + 1] == '>')) ++i;
      // A bar position keeps its beat and row: "b17.3.2" is one word.
      const bool bar = c == 'b' && i - start >= 2 &&
                       std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                                   text.begin() + static_cast<std::ptrdiff_t>(i), isDigit);
      while (bar && i + 1 < n && text[i] == '.' && isDigit(text[i + 1]))
        for (++i; i < n && isDigit(text[i]);) ++i;
      push(TokenType::Word, start, text.substr(start, i - start));
      continue;
    }
    if (isDigit(c)) {
      int64_t value = 0;
      if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
        // Bare "0x" is an error, not a zero.
        if (i >= n || hexValue(text[i]) < 0) return fail(start, "'0x' needs hex digits after it");
        while (i < n && hexValue(text[i]) >= 0) {
          value = value * 16 + hexValue(text[i]);
          if (value > 0xFFFFFFFFll) return fail(start, "number too large");
          ++i;
        }
      } else {
        while (i < n && isDigit(text[i])) {
          value = value * 10 + (text[i] - '0');
          if (value > 0xFFFFFFFFll) return fail(start, "number too large");
          ++i;
        }
      }
      // Only letters after a number are an error. A dot may follow, so "1..4" lexes as Number,
      // Range, Number.
      if (i < n && isWordStart(text[i]))
        return fail(start, "a number runs into letters ('" + text.substr(start, i + 1 - start) + "')");
      push(TokenType::Number, start, text.substr(start, i - start), value);
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      while (true) {
        if (i >= n || text[i] == '\n') return fail(start, "string not closed on its line");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        s += text[i++];
      }
      ++i;
      push(TokenType::String, start, std::move(s));
      continue;
    }
    switch (c) {
      case '.':
        if (i + 1 < n && text[i + 1] == '.') {
          i += 2;
          push(TokenType::Range, start);
        } else {
          ++i;
          push(TokenType::Dot, start);
        }
        continue;
      // A lone '-' breaks out of the switch and is reported below as an unexpected character.
      case '-':
        if (i + 1 < n && text[i + 1] == '>') {
          i += 2;
          push(TokenType::Arrow, start);
          continue;
        }
        break;
      case ':': ++i; push(TokenType::Colon, start); continue;
      case ',': ++i; push(TokenType::Comma, start); continue;
      // ';' ends a statement like a newline, even inside brackets.
      case ';': ++i; push(TokenType::EndOfLine, start); continue;
      case '{': ++i; push(TokenType::LeftBrace, start); continue;
      case '}': ++i; push(TokenType::RightBrace, start); continue;
      case '[': ++i; ++bracketDepth; push(TokenType::LeftBracket, start); continue;
      case ']':
        ++i;
        if (bracketDepth > 0) --bracketDepth;
        push(TokenType::RightBracket, start);
        continue;
      default: break;
    }
    // Control and non-ASCII bytes are shown in hex, since printing them raw could garble the
    // message.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return fail(start, "unexpected character (byte 0x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) +
                             std::string(1, "0123456789abcdef"[c & 15]) + ")");
    return fail(start, std::string("unexpected character '") + c + "'");
  }
  // The closing EndOfLine ends the last statement even when the text lacks a final newline;
  // EndOfFile then always comes last.
  push(TokenType::EndOfLine, n);
  tokens->push_back(Token{TokenType::EndOfFile, {}, 0, here(n), 0, {}});
  return true;
}

}  // namespace qm::song
