// Parsing song sources into statements and splicing in their includes.
#include "songtool/language/song_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/regular_file.h"

namespace qm::song {

namespace {

// Blocks inside blocks: the language needs two levels; a deeper nesting is a
// mistake, and an unbounded one would exhaust the stack.
constexpr int kMaxBlockDepth = 16;
// All the text of a song, every inclusion of a file counted: some hundred
// times the size of a long song, and well below what the compile can hold.
constexpr size_t kMaxSourceBytes = size_t{4} << 20;

// Parses one file's tokens. pos_ is the cursor shared by the mutually recursive parseBlock and
// parseStatement, and depth_ counts the blocks open at the cursor. fail records the first error in
// error_ and returns false, so each caller just passes the false up.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, Diagnostic* error) : tokens_(tokens), error_(error) {}

  // The statements of a block up to its '}' (`owner` holds the block, null
  // at the top level).
  bool parseBlock(std::vector<Statement>* out, const Statement* owner, SourceLocation open, SourceLocation* end) {
    const bool nested = owner != nullptr;
    while (true) {
      // The loop stops only at EndOfFile or '}', so the token list must end with an EndOfFile
      // token. Line ends (and ';') between statements are skipped.
      const Token& t = tokens_[pos_];
      if (t.type == TokenType::EndOfLine) {
        ++pos_;
        continue;
      }
      if (t.type == TokenType::EndOfFile) {
        if (nested) {
          // The message quotes up to the first three tokens of the block's owner, with strings
          // re-quoted: an unclosed `device "lead" {` is named 'device "lead"'.
          std::string head;
          for (size_t k = 0; k < owner->tokens.size() && k < 3; ++k)
            head += (k ? " " : "") + (owner->tokens[k].type == TokenType::String ? "\"" + owner->tokens[k].text + "\""
                                                                                  : owner->tokens[k].text);
          return fail(open, "the block of '" + head + "' opened at line " + std::to_string(open.line) +
                                " is not closed: a '}' is missing (the file ends at line " +
                                std::to_string(t.where.line) + ")");
        }
        return true;
      }
      if (t.type == TokenType::RightBrace) {
        if (!nested) return fail(t.where, "'}' without a block to close");
        *end = t.where;
        ++pos_;
        return true;
      }
      // A statement starts at a token that is not a line end, '}' or EndOfFile.
      Statement s;
      s.where = t.where;
      if (!parseStatement(&s)) return false;
      out->push_back(std::move(s));
    }
  }

 private:
  // Collects tokens until a line end, which is consumed, or until EndOfFile or '}', which are left
  // for parseBlock to close the block. Brackets must balance before the statement ends. A '{'
  // hands the rest to a nested parseBlock. Every statement holds at least one token, since a '{'
  // with none before it is refused.
  bool parseStatement(Statement* s) {
    int brackets = 0;
    while (true) {
      const Token& t = tokens_[pos_];
      switch (t.type) {
        case TokenType::EndOfLine:
          if (brackets > 0) return fail(t.where, "a '[' is not closed");
          ++pos_;
          return true;
        case TokenType::EndOfFile:
        case TokenType::RightBrace:
          if (brackets > 0) return fail(t.where, "a '[' is not closed");
          return true;
        case TokenType::LeftBracket:
          ++brackets;
          break;
        case TokenType::RightBracket:
          if (brackets == 0) return fail(t.where, "']' without a '['");
          --brackets;
          break;
        case TokenType::LeftBrace: {
          if (brackets > 0) return fail(t.where, "a '[' is not closed before '{'");
          if (s->tokens.empty()) return fail(t.where, "a block needs a statement before its '{'");
          // Checking depth before recursing bounds the stack against deeply nested input.
          if (depth_ == kMaxBlockDepth)
            return fail(t.where, "blocks nested more than " + std::to_string(kMaxBlockDepth) + " deep");
          ++pos_;
          s->hasBlock = true;
          ++depth_;
          const bool ok = parseBlock(&s->block, s, t.where, &s->blockEnd);
          --depth_;
          if (!ok) return false;
          // After the block only a line end (consumed), the end of the file or an enclosing '}'
          // may follow.
          const Token& after = tokens_[pos_];
          if (after.type == TokenType::EndOfLine) ++pos_;
          else if (after.type != TokenType::EndOfFile && after.type != TokenType::RightBrace)
            return fail(after.where, "a block's '}' must end its line");
          return true;
        }
        default:
          break;
      }
      s->tokens.push_back(t);
      ++pos_;
    }
  }

  bool fail(SourceLocation where, std::string message) {
    error_->where = where;
    error_->message = std::move(message);
    return false;
  }

  const std::vector<Token>& tokens_;
  Diagnostic* error_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// The first include inside a block, searched depth first.
const Statement* includeInBlock(const std::vector<Statement>& statements, bool nested = false) {
  for (const Statement& s : statements) {
    if (nested && !s.tokens.empty() && s.tokens[0].type == TokenType::Word && s.tokens[0].text == "include") return &s;
    if (const Statement* inner = includeInBlock(s.block, true)) return inner;
  }
  return nullptr;
}

// Splices includes by recursive load calls into one output vector. stack holds the chain of files
// open at the moment, for cycle detection. bytes totals the text of every file loaded so far, the
// main one included. source->files grows in load order, so a file's index is its place there.
struct Loader {
  const FileReader& reader;
  SongSource* source;
  Diagnostic* error;
  std::vector<std::string> stack;
  size_t bytes = 0;

  bool load(const std::string& path, const std::string& withMark, int depth, std::vector<Statement>* out) {
    // The index is taken before the push, so this file's tokens carry its place. The name is added
    // before lexing so even a lex error's location can name the file.
    const int file = static_cast<int>(source->files.size());
    bytes += withMark.size();
    source->files.push_back(path);
    // Editors may start UTF-8 text with a byte-order mark; it is no part of the song.
    const std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const std::string text = withMark.starts_with(kByteOrderMark) ? withMark.substr(kByteOrderMark.size()) : withMark;
    std::vector<Token> tokens;
    LexError lexError;
    if (!tokenize(text, file, &tokens, &lexError)) {
      *error = {lexError.where, lexError.message};
      return false;
    }
    std::vector<Statement> statements;
    if (!parseStatements(tokens, &statements, error)) return false;
    if (const Statement* nested = includeInBlock(statements)) {
      *error = {nested->where, "include is for the top level only, not inside a block: move it out of the block "
                               "(an included file may hold devices, patterns and sections whole)"};
      return false;
    }
    stack.push_back(path);
    for (Statement& s : statements) {
      // Each statement has at least one token, so tokens[0] exists. Other statements go out in
      // order, and an include is replaced in place by the included file's statements.
      if (s.tokens[0].type != TokenType::Word || s.tokens[0].text != "include") {
        out->push_back(std::move(s));
        continue;
      }
      if (s.tokens.size() != 2 || s.tokens[1].type != TokenType::String || s.hasBlock) {
        *error = {s.where, "include takes one file name in double quotes: include \"drums.song\""};
        return false;
      }
      if (depth >= 16) {
        *error = {s.where, "includes nested more than 16 deep"};
        return false;
      }
      const std::string target = resolveRelative(path, s.tokens[1].text);
      // The cycle check compares resolved path text with each file still open. A file included
      // twice side by side, rather than inside itself, loads twice.
      for (const std::string& open : stack)
        if (open == target) {
          *error = {s.tokens[1].where, "\"" + s.tokens[1].text + "\" includes itself (through " + path + ")"};
          return false;
        }
      std::string included, reason;
      if (!reader(target, &included, &reason)) {
        *error = {s.tokens[1].where, "cannot read included file " + target + ": " + reason};
        return false;
      }
      // The min keeps the subtraction from wrapping once bytes passes the limit. With 3 MiB
      // already read, a 1.5 MiB include fails because only 1 MiB remains.
      if (included.size() > kMaxSourceBytes - std::min(bytes, kMaxSourceBytes)) {
        *error = {s.tokens[1].where, "with " + target + " the song's text passes " +
                                         std::to_string(kMaxSourceBytes >> 20) + " MiB (every inclusion counted)"};
        return false;
      }
      if (!load(target, included, depth + 1, out)) return false;
    }
    stack.pop_back();
    return true;
  }
};

}  // namespace

bool parseStatements(const std::vector<Token>& tokens, std::vector<Statement>* statements, Diagnostic* error) {
  Parser parser(tokens, error);
  SourceLocation end;
  // The top level has no owner, and the end location is unused.
  return parser.parseBlock(statements, nullptr, {}, &end);
}

bool loadSongText(const std::string& name, const std::string& text, const FileReader& reader, SongSource* source,
                  Diagnostic* error) {
  *source = SongSource{};
  // The main text is checked alone before any include is read. Its name still enters files, and
  // the location {0, 0, 0} makes locationText print the name alone.
  if (text.size() > kMaxSourceBytes) {
    source->files.push_back(name);
    *error = {{0, 0, 0}, name + " holds " + std::to_string(text.size()) + " bytes, more than the " +
                             std::to_string(kMaxSourceBytes >> 20) + " MiB a song's text may have"};
    return false;
  }
  Loader loader{reader, source, error, {}};
  return loader.load(name, text, 0, &source->statements);
}

bool loadSongSource(const std::string& path, const FileReader& reader, SongSource* source, Diagnostic* error) {
  std::string text, reason;
  *source = SongSource{};
  if (!reader(path, &text, &reason)) {
    source->files.push_back(path);
    *error = {{0, 0, 0}, "cannot read " + path + ": " + reason};
    return false;
  }
  return loadSongText(path, text, reader, source, error);
}

std::string locationText(const SongSource& source, SourceLocation where) {
  // A file index outside files prints as "?".
  std::string file = where.file >= 0 && static_cast<size_t>(where.file) < source.files.size()
                         ? source.files[static_cast<size_t>(where.file)]
                         : std::string("?");
  if (where.line <= 0) return file;
  return file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The trailing slash is kept: "songs/main.song" gives "songs/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolveRelative(const std::string& fromFile, const std::string& path) {
  // An absolute path stands as it is. Otherwise "songs/main.song" with "drums.song" gives
  // "songs/drums.song".
  if (!path.empty() && path[0] == '/') return path;
  return directoryOf(fromFile) + path;
}

bool readTextFile(const std::string& path, std::string* text, std::string* error) {
  return readRegularFile(path, kMaxInputFileBytes, text, error);
}

}  // namespace qm::song
