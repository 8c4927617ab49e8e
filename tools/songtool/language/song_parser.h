// The song language's statement tree: lines of tokens, some with a { } block,
// and the reading of a song's files with their includes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "songtool/language/song_lexer.h"

namespace qm::song {

struct Statement {
  std::vector<Token> tokens;  // the line's tokens before any block
  bool hasBlock = false;
  std::vector<Statement> block;
  SourceLocation where;
  SourceLocation blockEnd;  // the closing brace
};

struct Diagnostic {
  SourceLocation where;
  std::string message;
};

// Parses one file's tokens into statements. False with the first error.
bool parseStatements(const std::vector<Token>& tokens, std::vector<Statement>* statements, Diagnostic* error);

// Reads a file's bytes; false with a reason.
using FileReader = std::function<bool(const std::string& path, std::string* text, std::string* error)>;

// A song's sources: the file names (index = SourceLocation::file) and the top
// level statements with every include spliced in where it stands.
struct SongSource {
  std::vector<std::string> files;
  std::vector<Statement> statements;
};

// Reads the main file and its includes (paths relative to the including
// file). False with the first error.
bool loadSongSource(const std::string& path, const FileReader& reader, SongSource* source, Diagnostic* error);
// The same from text already in memory, named `name` in messages.
bool loadSongText(const std::string& name, const std::string& text, const FileReader& reader, SongSource* source,
                  Diagnostic* error);

// "file:line:column"
std::string locationText(const SongSource& source, SourceLocation where);

// The directory part of a path ("" for a bare name), and a path resolved
// against the directory of the file that names it.
std::string directoryOf(const std::string& path);
std::string resolveRelative(const std::string& fromFile, const std::string& path);

bool readTextFile(const std::string& path, std::string* text, std::string* error);

}  // namespace qm::song
