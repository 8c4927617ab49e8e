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
  Word,     // a name, a keyword, a note name ("C#4"), a kind name ("stereo-filter")
  Number,   // decimal or 0x hex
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
};

struct LexError {
  SourceLocation where;
  std::string message;
};

// Splits a source into tokens; comments ("#" starting a word, or "//") run to
// the line end. False with the first error.
bool tokenize(const std::string& text, int file, std::vector<Token>* tokens, LexError* error);

const char* tokenTypeName(TokenType type);

}  // namespace qm::song
