// The song language's tokens: words, numbers, strings, punctuation and line ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::song {

// Where a token or a construct starts in the sources.
struct SourceLocation {
  int file = 0;  // index into the compiler's list of files
  int line = 0;
  int column = 0;
};

enum class TokenType {
  Word,     // a name, a keyword, a note name ("C#4"), a chord ("F/A@3"), a kind name ("stereo-filter")
  Number,   // decimal or 0x hex; a sign makes it a signed whole number ("-5")
  Measure,  // a value in a unit: "1.2kHz", "250ms", "-6dB", "+7st", "40%"; song time: "2rows", "0.75beats", "3/16"
  String,   // "text" with \" and \\ escapes
  Dot,      // "." alone: nothing
  Range,    // ".."
  Arrow,    // "->"
  Colon,
  Comma,
  LeftBrace,
  RightBrace,
  LeftBracket,
  RightBracket,
  EndOfLine,  // a line end or ';' (line ends inside [ ] are dropped)
  EndOfFile,
};

struct Token {
  TokenType type = TokenType::EndOfFile;
  std::string text;     // the word, or the string's contents
  int64_t number = 0;   // a Number's value
  SourceLocation where;
  double amount = 0;    // a Measure's value in its unit (kHz already in Hz)
  std::string unit;     // a Measure's unit as a column names it: Hz, ms, s, dB, st, %; or rows, beats, bars, whole (note)
};

struct LexError {
  SourceLocation where;
  std::string message;
};

// Splits a source into tokens; comments ("#" starting a word, or "//") run to
// the line end. False with the first error.
bool tokenize(const std::string& text, int file, std::vector<Token>* tokens, LexError* error);

const char* tokenTypeName(TokenType type);

// The value a Measure is written in, read from `text` at `at`: an optional
// + or -, digits with an optional fraction, and a unit (Hz, kHz, ms, s, dB,
// st, %, rows, beats, bars) that ends the word; or a share of a whole note, N/M. False, leaving `at` alone, when the text
// there is no such value.
bool readMeasure(const std::string& text, size_t* at, double* amount, std::string* unit);

}  // namespace qm::song
