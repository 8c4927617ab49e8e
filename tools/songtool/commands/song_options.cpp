/*
 * Collects the options that song-rendering commands share into a SongOptions, one argument at a
 * time. takeSongOption returns No for arguments it does not own, so a command can try its own
 * options next, and lacksOptionValue reports a value-taking option left in last place. --from is
 * stored twice. The row is stored at once, and the text is kept so that resolveFrom, given the
 * song image later, can replace the row with the one a bar position names. renderThreads turns the
 * default of 0 threads into the machine's core count.
 */
#include "songtool/commands/song_options.h"

#include <cstdint>
#include <cstdio>
#include <thread>

#include "songtool/language/song_position.h"

namespace qm::songtool {

// Each continuation line is indented to the description column, so new options should keep that
// alignment.
const char* const kSongOptionsHelp =
    "  --bank PATH  the sound bank of the granular instruments (default: the song's 'bank',\n"
    "               else the player's)\n"
    "  --from POS   start at a row (64) or a bar, beat and row from 1 (b17, b17.3, b17.3.2);\n"
    "               the rows before it are rendered silently first, so every device is in\n"
    "               the exact state the full song has there\n"
    "  --mute NAME  silence a device (by name, or index): it still renders and sends, but what\n"
    "               it sends is silence (repeatable)\n"
    "  --solo NAME  hear only this device: every other instrument is muted, except those that\n"
    "               send into a soloed effect (repeatable)\n"
    "  --threads N  render on N threads (default: the machine's cores); the samples are the\n"
    "               same on any number\n"
    "  --no-cache   neither start from nor keep the engine states kept on disk: without it,\n"
    "               a start at ROW restores the latest state kept at or before it, and states\n"
    "               are kept every 16 rows as the song renders, in\n"
    "               $XDG_CACHE_HOME/quillmoor/states (else ~/.cache/quillmoor/states), at most\n"
    "               512 MB, the files used longest ago removed first (not with --mute or --solo)\n";

namespace {
// takeSongOption rejects a --threads value above this instead of clamping it.
constexpr int32_t kMaxThreads = 64;
}  // namespace

// An explicit --threads wins. Otherwise the core count is used, with a fallback to 1 because
// hardware_concurrency may report 0 when it cannot tell.
int renderThreads(const SongOptions& options) {
  if (options.threads > 0) return options.threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

// Reports only when args[i] is the last argument, so an option followed by anything, even another
// option, passes. The table also lists -o, --rows and --loop, which takeSongOption does not take,
// so commands can check their own options through it too.
bool lacksOptionValue(const Args& args, size_t i, const char* command) {
  struct Valued {
    const char* option;
    const char* value;
  };
  static const Valued kValued[] = {{"-o", "a file name"}, {"--bank", "a file name"}, {"--from", "a position"},
                                   {"--mute", "a device name"}, {"--solo", "a device name"},
                                   {"--rows", "a row count"},  {"--loop", "rows FROM..TO"}};
  if (i + 1 < args.size()) return false;
  for (const Valued& v : kValued)
    if (args[i] == v.option) {
      std::fprintf(stderr, "%s: %s needs %s after it\n", command, v.option, v.value);
      return true;
    }
  return false;
}

// Only 1 to 9 decimal digits are accepted, so the value is at most 999999999 and always fits
// int32_t. Empty text, signs and spaces fail. For example, "0064" gives 64 and "-1" is rejected.
bool parseRowCount(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = static_cast<int32_t>(std::stol(text));
  return true;
}

// Returns true unchanged when --from was absent or is a plain row, since only bar positions need
// the song's beat grid. Parse failures are also passed over here, because takeSongOption already
// stops on text it cannot parse.
bool resolveFrom(std::span<const uint8_t> image, const char* command, SongOptions* options) {
  song::SongPosition position;
  std::string error;
  int64_t row = 0;
  if (options->fromText.empty() || !song::parseSongPosition(options->fromText, &position, &error) || !position.inBars)
    return true;
  if (!song::BeatGrid(image).rowOf(position, false, &row, &error)) {
    std::fprintf(stderr, "%s: --from: %s\n", command, error.c_str());
    return false;
  }
  // Replaces the row that takeSongOption stored when it first read the option.
  options->from = static_cast<int32_t>(row);
  return true;
}

// Leaves *i untouched on No, including for a value-taking option in last place, which
// lacksOptionValue reports. On Yes with a value, *i is left on the value just consumed.
OptionTaken takeSongOption(const Args& args, size_t* i, const char* command, SongOptions* options) {
  const std::string& a = args[*i];
  if (a == "--no-cache") {
    options->noCache = true;
    return OptionTaken::Yes;
  }
  // --no-cache is checked before this because it takes no value and must be taken even as the last
  // argument.
  const bool hasValue = *i + 1 < args.size();
  if (!hasValue) return OptionTaken::No;
  if (a == "--bank") {
    options->bankPath = args[++*i];
  } else if (a == "--from") {
    song::SongPosition position;
    std::string error;
    if (!song::parseSongPosition(args[++*i], &position, &error)) {
      std::fprintf(stderr, "%s: --from: %s\n", command, error.c_str());
      return OptionTaken::Error;
    }
    // Rejects rows too large for the int32_t from field before narrowing.
    if (position.row > INT32_MAX) {
      std::fprintf(stderr, "%s: --from %s lies past the last row\n", command, args[*i].c_str());
      return OptionTaken::Error;
    }
    options->from = static_cast<int32_t>(position.row);
    // Kept so resolveFrom can parse it again with the song's beat grid.
    options->fromText = args[*i];
  } else if (a == "--threads") {
    // parseRowCount caps the text at 9 digits, so the range check never sees an overflowed number.
    // "0" parses but fails the range check.
    if (!parseRowCount(args[++*i], &options->threads) || options->threads < 1 || options->threads > kMaxThreads) {
      std::fprintf(stderr, "%s: --threads takes a number from 1 to %d, not '%s'\n", command, kMaxThreads,
                   args[*i].c_str());
      return OptionTaken::Error;
    }
  } else if (a == "--mute") {
    // Names are stored as written and repeats are kept. Nothing here checks them against the
    // song's devices.
    options->muted.push_back(args[++*i]);
  } else if (a == "--solo") {
    options->soloed.push_back(args[++*i]);
  } else {
    return OptionTaken::No;
  }
  return OptionTaken::Yes;
}

}  // namespace qm::songtool
