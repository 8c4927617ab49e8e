// songtool play SONG [--bank PATH] [--from ROW] [--mute NAME] [--solo NAME]
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "shell/playback.h"
#include "platform/resources.h"
#include "songtool/commands.h"
#include "songtool/input.h"
#include "songtool/song_options.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool play SONG [--bank PATH] [--from ROW] [--mute NAME]... [--solo NAME]...\n";

}  // namespace

int runPlay(const Args& args) {
  std::string songPath;
  SongOptions song;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Shared song options are tried first. takeSongOption may move i past an option's value and
    // prints its own error, so Error only needs to return the usage status 2.
    if (const OptionTaken taken = takeSongOption(args, &i, "songtool play", &song); taken != OptionTaken::No) {
      if (taken == OptionTaken::Error) return 2;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Plays a song image or a song source (compiled in memory) through the sound system, with\n"
          "the player's status line, until Escape or Ctrl-C. Like the player, it goes on past the\n"
          "song's last row.\n\n"
          "%s",
          kUsage, kSongOptionsHelp);
      return 0;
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
  // Both loading and engine preparation print their own messages, so a failure here just returns
  // 1.
  if (!loadSongInput(songPath, song.bankPath, &input)) return 1;
  Engine engine;
  PlatformResources resources;
  if (!prepareEngine(songPath, input, song.muted, song.soloed, song.from, "songtool play", &engine, &resources)) return 1;
  // The rows before the start are rendered and dropped, so the state is exact.
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  // Each skipped row is started and then mixed for exactly samplesPerRow frames into a scratch
  // stereo buffer. With --from 16, sixteen rows are rendered and discarded before playback begins.
  for (int32_t r = 0; r < song.from; ++r) {
    engine.startRow();
    engine.mixBlock(block.data(), engine.samplesPerRow());
  }
  PlaybackOptions playback;
  playback.programName = "songtool play";
  // The result of playEngine becomes the exit status.
  return playEngine(engine, playback);
}

}  // namespace qm::songtool
