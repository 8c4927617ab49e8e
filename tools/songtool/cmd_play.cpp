// songtool play SONG [--bank PATH] [--from ROW] [--mute NAME] [--solo NAME]
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "platform/playback.h"
#include "platform/resources.h"
#include "songtool/commands.h"
#include "songtool/input.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool play SONG [--bank PATH] [--from ROW] [--mute NAME]... [--solo NAME]...\n";

bool parseRow(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = static_cast<int32_t>(std::stol(text));
  return true;
}

}  // namespace

int runPlay(const Args& args) {
  std::string songPath, bankPath;
  int32_t from = 0;
  std::vector<std::string> muted, soloed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Plays a song image or a song source (compiled in memory) through the sound system, with\n"
          "the player's status line, until Escape or Ctrl-C. Like the player, it goes on past the\n"
          "song's last row.\n\n"
          "  --bank PATH  the sound bank of the granular instruments (default: the song's 'bank',\n"
          "               else the player's)\n"
          "  --from ROW   start at ROW; the rows before it are rendered silently first, so every\n"
          "               device is in the exact state the full song has there\n"
          "  --mute NAME  silence a device (by name, or index); it still renders and sends silence\n"
          "  --solo NAME  hear only this device: every other instrument is muted, except those that\n"
          "               send into a soloed effect (both repeatable)\n",
          kUsage);
      return 0;
    } else if (a == "--bank" && i + 1 < args.size()) {
      bankPath = args[++i];
    } else if (a == "--from" && i + 1 < args.size()) {
      if (!parseRow(args[++i], &from)) {
        std::fprintf(stderr, "songtool play: --from takes a row number, not '%s'\n", args[i].c_str());
        return 2;
      }
    } else if (a == "--mute" && i + 1 < args.size()) {
      muted.push_back(args[++i]);
    } else if (a == "--solo" && i + 1 < args.size()) {
      soloed.push_back(args[++i]);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "songtool play: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else if (songPath.empty()) {
      songPath = a;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (songPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  SongInput input;
  if (!loadSongInput(songPath, bankPath, &input)) return 1;
  Engine engine;
  PlatformResources resources;
  if (!prepareEngine(songPath, input, muted, soloed, from, "songtool play", &engine, &resources)) return 1;
  // The rows before the start are rendered and dropped, so the state is exact.
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  for (int32_t r = 0; r < from; ++r) {
    engine.startRow();
    engine.mixBlock(block.data(), engine.samplesPerRow());
  }
  PlaybackOptions playback;
  playback.programName = "songtool play";
  return playEngine(engine, playback);
}

}  // namespace qm::songtool
