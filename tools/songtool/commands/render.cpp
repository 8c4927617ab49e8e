// songtool render SONG OUT.wav [--bank PATH] [--rows N] [--from POS] [--mute NAME] [--solo NAME] [--threads N]
// songtool render SONG [OUT.wav] --stems DIR: one WAV per instrument and one for the
// shared effects, which sum to the mix
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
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
    "                      [--threads N] [--no-cache]\n"
    "       songtool render SONG [OUT.wav] --stems DIR [--bank PATH] [--rows N] [--from POS] [--threads N]\n";

// Each stem and the mix round to 16 bits on their own, so the stems' sum
// strays from the mix by up to half a step per stem and the mix's half step.
// That holds only while every shared path is linear and nothing clips: a
// compressor or a distortion on a shared bus makes the parts' sum differ
// from the whole, by as much as the effect changes the sound.
int stemSumBoundLsb(size_t stems) { return static_cast<int>((stems + 2) / 2); }

// Discards the mix's bytes when --stems is given without OUT.wav.
class NullSink : public ByteSink {
 public:
  bool write(const void*, size_t) override { return true; }
  bool writeAt(uint64_t, const void*, size_t) override { return true; }
  std::string lastError() const override { return {}; }
};

// A stem's file name: the device's name with anything but letters, digits,
// '-', '_' and '.' made '_' (a name never leaves the directory).
std::string stemFileName(const std::string& device) {
  std::string name = device;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') ch = '_';
  if (name.empty() || name[0] == '.') name = "_" + name;
  return name + ".wav";
}

// The run's progress on a terminal: renders done of all, and the one at work.
struct StemProgress {
  bool shown = false;
  int renders = 1, done = 0, percent = -1;
  int64_t rowsEach = 1, rowsDone = 0;
  void row(const char* what) {
    ++rowsDone;
    const int now = static_cast<int>((static_cast<int64_t>(done) * rowsEach + rowsDone) * 100 / (renders * rowsEach));
    if (!shown || now == percent) return;
    percent = now;
    std::fprintf(stderr, "\r songtool render: %3d%%  %d/%d %-24s", now, done + 1, renders, what);
    std::fflush(stderr);
  }
  void next() {
    ++done;
    rowsDone = 0;
  }
};

}  // namespace

namespace {

// The devices that get a stem: the instruments, which --solo mutes when
// another is soloed.
std::vector<int> stemDevices(const Engine& engine) {
  std::vector<int> out;
  const SongLayout& layout = engine.layout();
  for (int i = 1; i < layout.deviceCount; ++i)
    if (kindDescriptor(static_cast<uint8_t>(layout.devices[static_cast<size_t>(i)].kind)).gate == Gate::Window)
      out.push_back(i);
  return out;
}

// The file that holds what the shared effects add beyond the instruments'
// stems: a compressor, clipper or wavefolder on a bus answers to the whole
// mix, so the solos alone do not sum to it. Named so that no device's stem
// takes the name; an instrument of the same name gets its own first.
std::string sharedStemFileName(const std::vector<std::string>& taken) {
  std::string name = "shared-effects";
  while (std::find(taken.begin(), taken.end(), name + ".wav") != taken.end()) name += "_";
  return name + ".wav";
}

// Writes 16-bit stereo PCM as a WAV file, whole or not at all.
bool writePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  AtomicFile file;
  uint8_t header[kWavHeaderSize];
  wavHeader(header, static_cast<uint32_t>(pcm.size() * sizeof(int16_t)));
  std::vector<uint8_t> bytes(pcm.size() * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
  }
  if (!file.open(path) || !file.write(header, sizeof header) || !file.write(bytes.data(), bytes.size()) ||
      !file.commit()) {
    std::fprintf(stderr, "songtool render: cannot write %s: %s\n", path.c_str(), file.lastError().c_str());
    file.abandon();
    return false;
  }
  return true;
}

// Renders every instrument alone into DIR, then the shared effects' part:
// the mix less the stems' sum, so that all the files together sum to the mix.
bool renderStems(const std::string& imagePath, const SongInput& input, const SongOptions& song, int32_t rows,
                 const std::string& dir, const std::vector<int>& instruments, const std::vector<int16_t>& mix,
                 StemProgress* progress) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) {
    std::fprintf(stderr, "songtool render: cannot make %s: %s\n", dir.c_str(), made.message().c_str());
    return false;
  }
  std::vector<int32_t> sum(mix.size(), 0);
  std::vector<std::string> written;
  for (int device : instruments) {
    const std::string& name = input.deviceNames[static_cast<size_t>(device)];
    written.push_back(stemFileName(name));
    const std::string path = (std::filesystem::path(dir) / written.back()).string();
    Engine engine;
    engine.setRenderThreads(renderThreads(song));
    PlatformResources resources;
    if (!prepareEngine(imagePath, input, {}, {std::to_string(device)}, song.from, "songtool render", &engine,
                       &resources))
      return false;
    AtomicFile file;
    if (!file.open(path)) {
      std::fprintf(stderr, "songtool render: cannot create %s: %s\n", path.c_str(), file.lastError().c_str());
      return false;
    }
    RenderOptions render;
    render.rows = rows;
    render.startRow = song.from;
    size_t at = 0;
    render.written = [&](const int16_t* pcm, int frames) {
      for (int i = 0; i < 2 * frames && at < sum.size(); ++i) sum[at++] += pcm[i];
      progress->row(name.c_str());
    };
    std::string error;
    bool ok = renderWav(engine, file, render, &error);
    if (ok && !file.commit()) {
      ok = false;
      error = "cannot write: " + file.lastError();
    }
    if (!ok) {
      std::fprintf(stderr, "%ssongtool render: %s: %s\n", progress->shown ? "\n" : "", path.c_str(), error.c_str());
      return false;
    }
    progress->next();
  }
  if (progress->shown) std::fputc('\n', stderr);
  int32_t apart = 0, left = 0;
  std::vector<int16_t> shared(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) {
    const int32_t difference = mix[i] - sum[i];
    shared[i] = static_cast<int16_t>(std::clamp<int32_t>(difference, INT16_MIN, INT16_MAX));
    apart = std::max(apart, std::abs(difference));
    left = std::max(left, std::abs(difference - shared[i]));
  }
  const std::string sharedName = sharedStemFileName(written);
  if (!writePcm((std::filesystem::path(dir) / sharedName).string(), shared)) return false;
  std::fprintf(stderr, "songtool render: %zu stems in %s; the instruments' stems lie within %d LSB of the mix%s\n",
               instruments.size(), dir.c_str(), apart,
               apart > stemSumBoundLsb(instruments.size())
                   ? " (an effect on a shared path is not linear, or the mix clips)"
                   : "");
  if (left == 0)
    std::fprintf(stderr, "songtool render: with %s (what the shared effects add) every file sums to the mix exactly\n",
                 sharedName.c_str());
  else
    std::fprintf(stderr, "songtool render: with %s every file sums to the mix within %d LSB (it clips at 16 bits)\n",
                 sharedName.c_str(), left);
  return true;
}
}  // namespace

int runRender(const Args& args) {
  std::string imagePath, outPath, stemsDir;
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
          "  --stems DIR  also write DIR/DEVICE.wav for every instrument: the instrument alone with\n"
          "               everything it sends through, as --solo DEVICE hears it, and\n"
          "               DIR/shared-effects.wav: what the shared effects add beyond those stems\n"
          "               (a compressor or distortion on a bus answers to the whole mix), so that\n"
          "               all the files sum to the mix exactly. OUT.wav may then be left out; not\n"
          "               with --mute or --solo. Progress covers the whole run. At the end two\n"
          "               lines give how far the instruments' stems alone lie from the mix (within\n"
          "               (stems + 1) / 2 LSB rounded up when every shared path is linear and the\n"
          "               mix does not clip) and how far all the files lie from it (0 LSB unless\n"
          "               shared-effects.wav would pass 16 bits)\n"
          "%s",
          kUsage, kSongOptionsHelp);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool render")) {
      return 2;
    } else if (a == "--stems" && i + 1 < args.size()) {
      stemsDir = args[++i];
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
  if (imagePath.empty() || (outPath.empty() && stemsDir.empty())) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (!stemsDir.empty() && (!song.muted.empty() || !song.soloed.empty())) {
    std::fprintf(stderr, "songtool render: --stems solos each instrument in turn: give no --mute or --solo\n");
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
  NullSink discard;
  if (!outPath.empty() && !file.open(outPath)) {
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
  const std::vector<int> instruments = stemsDir.empty() ? std::vector<int>() : stemDevices(engine);
  StemProgress runProgress;
  runProgress.shown = progress;
  runProgress.renders = 1 + static_cast<int>(instruments.size());
  runProgress.rowsEach = std::max<int64_t>(1, render.rows);
  std::vector<int16_t> mix;
  if (stemsDir.empty() && progress) {
    render.print = [](const char* text) {
      std::fputs(text, stderr);
      std::fflush(stderr);
    };
  }
  MixMeter meter(song.from);
  const bool stems = !stemsDir.empty();
  render.written = [&](const int16_t* pcm, int frames) {
    meter.addRow(pcm, frames);
    if (stems) {
      mix.insert(mix.end(), pcm, pcm + 2 * frames);
      runProgress.row("mix");
    }
  };
  std::string error;
  bool ok = renderWav(engine, outPath.empty() ? static_cast<ByteSink&>(discard) : file, render, &error);
  if (ok && !outPath.empty() && !file.commit()) {
    ok = false;
    error = "cannot write: " + file.lastError();
  }
  if (progress && !stems) std::fputc('\n', stderr);
  if (!ok) {
    file.abandon();
    // The error says what failed ("cannot write: No space left on device").
    std::fprintf(stderr, "songtool render: %s: %s\n", outPath.c_str(), error.c_str());
    return 1;
  }
  if (stems) {
    runProgress.next();
    if (!renderStems(imagePath, input, song, render.rows, stemsDir, instruments, mix, &runProgress)) return 1;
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
