// songtool import FILE.mid -o FILE.song
#include <cstdio>

#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/midi/smf.h"
#include "songtool/midi/song_midi.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool import FILE.mid -o FILE.song [--rows-per-beat N]\n";

}  // namespace

int runImport(const Args& args) {
  std::string midiPath, outPath;
  song::ImportOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Writes a song source from a Standard MIDI File: one device per track, a saw-synth for\n"
          "its notes (change the kind to any that plays notes) and a percussion device for its\n"
          "notes on channel 10 (kicks and toms to the tone, snares to the mix, the rest to the\n"
          "noise, velocity as the trigger level). Notes take the lowest free of a device's ten\n"
          "channels; bars that repeat become patterns; the tempo map becomes master tempo rows.\n"
          "A note that starts between rows or while ten others sound is left out with a warning\n"
          "that names its bar.\n\n"
          "  -o FILE.song         where the source goes (written whole or not at all)\n"
          "  --rows-per-beat N    rows a beat, 1 to 16 (default: the fewest from 4 to 16 that place\n"
          "                       every note on a row)\n",
          kUsage);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool import")) {
      return 2;
    } else if (a == "-o" && i + 1 < args.size()) {
      outPath = args[++i];
    } else if (a == "--rows-per-beat" && i + 1 < args.size()) {
      // A failed parse and an out-of-range number get the same message. For example,
      // "--rows-per-beat 24" parses but fails the n > 16 test and gives exit code 2.
      int32_t n = 0;
      if (!parseRowCount(args[++i], &n) || n < 1 || n > 16) {
        // At this point args[i] is the value, because of the ++i in the condition.
        std::fprintf(stderr, "songtool import: --rows-per-beat takes 1 to 16, not '%s'\n", args[i].c_str());
        return 2;
      }
      // When the option is absent, options.rowsPerBeat keeps its default.
      options.rowsPerBeat = n;
    } else if (a.starts_with("-") || !midiPath.empty()) {
      std::fprintf(stderr, "songtool import: unexpected '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      midiPath = a;
    }
  }
  if (midiPath.empty() || outPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  // A read error is printed on its own, while a MIDI parse error below is prefixed with the path.
  if (!readFile(midiPath, &bytes, &error)) {
    std::fprintf(stderr, "songtool import: %s\n", error.c_str());
    return 1;
  }
  midi::File file;
  if (!midi::readFile(bytes, &file, &error)) {
    std::fprintf(stderr, "songtool import: %s: %s\n", midiPath.c_str(), error.c_str());
    return 1;
  }
  // origin is the base name. If there is no slash, find_last_of returns npos and npos + 1 wraps to
  // 0, so the whole path is kept; "songs/a.mid" gives "a.mid".
  options.origin = midiPath.substr(midiPath.find_last_of('/') + 1);
  song::ImportResult result;
  if (!song::midiToSong(file, options, &result, &error)) {
    std::fprintf(stderr, "songtool import: %s: %s\n", midiPath.c_str(), error.c_str());
    return 1;
  }
  // Problems are warnings, not failures; their count is reported below as notes left out.
  for (const std::string& p : result.problems)
    std::fprintf(stderr, "songtool import: warning: %s: %s\n", midiPath.c_str(), p.c_str());
  // The source text is copied into bytes so that it can go through writeWholeFile.
  const std::vector<uint8_t> text(result.source.begin(), result.source.end());
  if (!writeWholeFile(outPath, text, "songtool import")) return 1;
  // This summary goes to stdout only after the source file has been written.
  std::printf("%s: %d notes on %d devices at %d rows a beat, %zu left out\n", outPath.c_str(), result.notes,
              result.devices, result.rowsPerBeat, result.problems.size());
  return 0;
}

}  // namespace qm::songtool
