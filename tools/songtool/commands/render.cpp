// songtool render SONG OUT.wav [--bank PATH] [--rows N] [--from POS] [--mute NAME] [--solo NAME] [--threads N]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "output/wav_renderer.h"
#include "platform/atomic_file.h"
#include "platform/resources.h"
#include "songtool/commands.h"
#include "songtool/play/live_play.h"
#include "songtool/commands/mix_meter.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/play/state_cache.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage =
    "usage: songtool render SONG OUT.wav [--bank PATH] [--rows N] [--from POS] [--mute NAME]... [--solo NAME]...\n"
    "                      [--threads N] [--no-cache]\n";

}  // namespace

int runRender(const Args& args) {
  std::string imagePath, outPath;
  int32_t rows = -1;
  SongOptions song;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (const OptionTaken taken = takeSongOption(args, &i, "songtool render", &song); taken != OptionTaken::No) {
      if (taken == OptionTaken::Error) return 2;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "SONG is a song image or a song source (compiled in memory). Checks the image, then renders\n"
          "it exactly as the player's -render does into OUT.wav (written whole or not at all).\n"
          "Progress goes to standard error when it is a terminal. At the end one line gives the mix's\n"
          "integrated loudness (LUFS, EBU R128), its true peak (dBTP) and the samples at full scale;\n"
          "when the mix clips, a warning names the bar.beat where it first does.\n\n"
          "  --rows N     write only N rows\n"
          "%s",
          kUsage, kSongOptionsHelp);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool render")) {
      return 2;
    } else if (a == "--rows" && i + 1 < args.size()) {
      if (!parseRowCount(args[++i], &rows)) {
        std::fprintf(stderr, "songtool render: --rows takes a whole number, not '%s'\n", args[i].c_str());
        return 2;
      }
    } else if (a.starts_with("-") && a != "-") {
      std::fprintf(stderr, "songtool render: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else if (imagePath.empty()) {
      imagePath = a;
    } else if (outPath.empty()) {
      outPath = a;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (imagePath.empty() || outPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  SongInput input;
  if (!loadSongInput(imagePath, song.bankPath, &input)) return 1;
  if (!resolveFrom(input.image, "songtool render", &song)) return 2;
  Engine engine;
  engine.setRenderThreads(renderThreads(song));
  PlatformResources resources;
  if (!prepareEngine(imagePath, input, song.muted, song.soloed, song.from, "songtool render", &engine, &resources)) return 1;

  AtomicFile file;
  if (!file.open(outPath)) {
    std::fprintf(stderr, "songtool render: cannot create %s: %s\n", outPath.c_str(), file.lastError().c_str());
    return 1;
  }
  // Muting changes what the effects receive, so their states are not the song's.
  const bool cached = !song.noCache && song.muted.empty() && song.soloed.empty();
  StateCache cache(cached ? StateCache::defaultDirectory() : std::string(), input.image, engine.context().soundBank);
  const int32_t restored = cache.restoreNearest(engine, song.from);
  RenderOptions render;
  render.rows = rows >= 0 ? rows : engine.songRows() - song.from;
  render.startRow = song.from - restored;
  render.keep = [&cache](const Engine& e) { cache.offer(e); };
  render.keepInterval = kCachedStateInterval;
  const bool progress = isatty(STDERR_FILENO);
  if (progress)
    render.print = [](const char* text) {
      std::fputs(text, stderr);
      std::fflush(stderr);
    };
  MixMeter meter(song.from);
  render.written = [&meter](const int16_t* pcm, int frames) { meter.addRow(pcm, frames); };
  std::string error;
  bool ok = renderWav(engine, file, render, &error);
  if (ok && !file.commit()) {
    ok = false;
    error = "cannot write: " + file.lastError();
  }
  if (progress) std::fputc('\n', stderr);
  if (!ok) {
    file.abandon();
    // The error says what failed ("cannot write: No space left on device").
    std::fprintf(stderr, "songtool render: %s: %s\n", outPath.c_str(), error.c_str());
    return 1;
  }
  // The mix's figures on standard output, the warning where warnings go.
  std::printf("%s\n", meter.summary().c_str());
  if (meter.firstClippedRow() >= 0) {
    const BeatPosition at = BeatGrid(input.image).at(meter.firstClippedRow());
    std::fprintf(stderr, "songtool render: warning: the mix clips: %lld samples at full scale, the first in bar %d.%d (row %d)\n",
                 static_cast<long long>(meter.fullScaleSamples()), at.bar, at.beat, meter.firstClippedRow());
  }
  return 0;
}

}  // namespace qm::songtool
