// songtool export SONG -o FILE.mid
#include <cstdio>

#include "platform/atomic_file.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/midi/smf.h"
#include "songtool/midi/song_midi.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool export SONG -o FILE.mid [--bank PATH]\n";

}  // namespace

// Writes `bytes` whole or not at all; false after a message naming `command`.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, const char* command) {
  // import.cpp also calls this function. Write runs only after a successful open and commit only
  // after a successful write; any failure calls abandon, prints the message and returns false.
  AtomicFile file;
  if (!file.open(path) || !file.write(bytes.data(), bytes.size()) || !file.commit()) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", command, path.c_str(), file.lastError().c_str());
    file.abandon();
    return false;
  }
  return true;
}

int runExport(const Args& args) {
  // An empty bankPath is passed on as it stands when --bank is not given.
  std::string songPath, outPath, bankPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Writes the notes of a song (an image or a source) as a Standard MIDI File, format 1: a\n"
          "tempo track with the master's tempo map, then one track per instrument, named after it.\n"
          "A note channel of a unison-synth, saw-synth, granular or sample-player is the MIDI\n"
          "channel of the same number (channel 10 skipped); a percussion device's triggers are\n"
          "drum notes on channel 10: tone 36 (kick), mix 38 (snare), noise 42 (hat), the trigger\n"
          "level as velocity. The resolution is a multiple of the song's rows per beat.\n\n"
          "  -o FILE.mid  where the file goes (written whole or not at all)\n"
          "  --bank PATH  the sound bank a source's wave names are looked up in\n",
          kUsage);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool export")) {
      return 2;
    } else if (a == "-o" && i + 1 < args.size()) {
      outPath = args[++i];
    } else if (a == "--bank" && i + 1 < args.size()) {
      bankPath = args[++i];
    } else if (a.starts_with("-") || !songPath.empty()) {
      std::fprintf(stderr, "songtool export: unexpected '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      songPath = a;
    }
  }
  if (songPath.empty() || outPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  SongInput input;
  // bankPath is used to look up a source's wave names.
  if (!loadSongInput(songPath, bankPath, &input)) return 1;
  midi::File file;
  std::string error;
  // The device names become the instrument track names.
  if (!song::songToMidi(input.image, input.deviceNames, &file, &error)) {
    std::fprintf(stderr, "songtool export: %s: %s\n", songPath.c_str(), error.c_str());
    return 1;
  }
  // The whole MIDI file is built in memory first. A conversion failure returns above, before any
  // output file is opened.
  return writeWholeFile(outPath, midi::writeFile(file), "songtool export") ? 0 : 1;
}

}  // namespace qm::songtool
