// The options that the commands which render a song (render, play) share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "songtool/commands.h"

namespace qm::songtool {

struct SongOptions {
  std::string bankPath;
  int32_t from = 0;                 // the first row heard or written
  std::string fromText;             // --from as written; a bar becomes `from` with the song (resolveFrom)
  std::vector<std::string> muted;   // --mute NAME, repeatable
  std::vector<std::string> soloed;  // --solo NAME, repeatable
  int32_t threads = 0;              // --threads N; 0: the machine's cores
  bool noCache = false;             // --no-cache: neither read nor keep states on disk
};

// The threads an engine renders on for these options.
int renderThreads(const SongOptions& options);

enum class OptionTaken { No, Yes, Error };

// Takes args[*i] (and the value after it, moving *i on) when it is one of the
// shared options. An option with a bad value prints "<command>: ..." on
// standard error and gives Error (exit code 2).
OptionTaken takeSongOption(const Args& args, size_t* i, const char* command, SongOptions* options);

// Turns a --from given in bars ("b17.3") into its row on the song's beat
// grid. False, after printing "<command>: ..." on standard error, when the
// position names no row of it.
bool resolveFrom(std::span<const uint8_t> image, const char* command, SongOptions* options);

// True, after printing "<command>: -o needs a file name after it" on
// standard error, when args[i] is an option that takes a value and is the
// last argument.
bool lacksOptionValue(const Args& args, size_t i, const char* command);

// A whole number of rows ("--rows", "--from"): digits only, at most 9 of them.
bool parseRowCount(const std::string& text, int32_t* value);

// The help lines of the shared options.
extern const char* const kSongOptionsHelp;

}  // namespace qm::songtool
