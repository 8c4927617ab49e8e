// The song compiler: statements of a song source to a song image.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "songtool/language/song_parser.h"

namespace qm::song {

struct CompileOptions {
  std::string bankPath;         // a sound bank given on the command line; overrides the song's own
  std::string defaultBankPath;  // the bank used when neither the command line nor the song names one
  FileReader reader;     // reads included files, WAV samples and the bank (default: the file system)
  // The pattern cells a compile may write or copy, every repeat counted (0:
  // the compiler's own bound); a fuzzer lowers it to keep every run short.
  int64_t maxPlacedCells = 0;
};

struct CompiledSong {
  std::vector<uint8_t> image;
  std::vector<std::string> deviceNames;  // by device index; "master" first
  std::vector<int> deviceKinds;
  std::string bankPath;                  // the bank used for wave names, when there was one
};

struct CompileReport {
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;
};

// Compiles loaded sources; false when there was an error (the image is then
// empty). Warnings never stop the build.
bool compileSong(const SongSource& source, const CompileOptions& options, CompiledSong* song, CompileReport* report);

// Reads, parses and compiles the song at `path`. Errors of reading and
// parsing land in the report like the compiler's.
bool compileSongFile(const std::string& path, const CompileOptions& options, SongSource* source,
                     CompiledSong* song, CompileReport* report);

// The render order a song gets when it gives none: every source before its
// destinations (sends to the master do not count), ties in device order, the
// master last. False when the sends form a loop (`stuck` names a device on it).
bool defaultRenderOrder(int deviceCount, const std::vector<std::pair<int, int>>& sends, std::vector<int>* order,
                        int* stuck);

// A send's level: the engine mixes a send at byte / 255, so 0 dB is byte 255,
// the most a send gives. The byte nearest to a level at or below 0 dB, and
// the level of a byte (-inf for 0).
int sendByte(double decibels);
double sendDecibels(int byte);

// The words a statement at the top level of a song starts with.
const std::vector<std::string>& statementKeywords();

// "file:line:column: error: message"
std::string formatDiagnostic(const SongSource& source, const Diagnostic& d, const char* severity);

}  // namespace qm::song
