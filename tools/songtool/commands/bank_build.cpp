// songtool bank build WAV... -o BANK: a sound bank of the musician's own waves.
#include <cmath>
#include <cstdio>
#include <optional>

#include "bankgen/dls_writer.h"
#include "engine/sound_bank.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/samples/sample_converter.h"
#include "songtool/samples/wav_reader.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool bank build WAV... -o BANK [--root-key N] [--loop [START..END]]\n";

// The granular sampler reads the frame after the one it plays, and takes a
// looped wave only with two frames after the loop's end. A loop that runs to
// the wave's end gets them here: the frames the loop goes on with, its first
// ones, so that a grain crossing the end hears the loop's start.
constexpr uint32_t kLoopGuardFrames = 2;
void appendLoopGuard(bankgen::SynthWave* wave) {
  const size_t end = static_cast<size_t>(wave->loopStart) + wave->loopLength;
  while (wave->samples.size() < end + kLoopGuardFrames) {
    const auto next = wave->samples[wave->loopStart + (wave->samples.size() - end)];
    wave->samples.push_back(next);
  }
}

constexpr int kMaxKey = 127;
constexpr int kMiddleC = 60;

// A loop as the bank and the granular sampler hold it: frames start up to
// (not including) end.
struct FrameRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// "START..END", frames of the WAV as given.
std::optional<FrameRange> parseLoopRange(const std::string& text) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) return std::nullopt;
  int32_t start = 0, end = 0;
  if (!parseRowCount(text.substr(0, dots), &start) || !parseRowCount(text.substr(dots + 2), &end) || start >= end)
    return std::nullopt;
  return FrameRange{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
}

// A frame of the WAV at fromRate as a frame of the wave at the bank's rate.
uint32_t scaleFrame(uint32_t frame, uint32_t fromRate, size_t frames) {
  const double scaled = std::nearbyint(static_cast<double>(frame) * bankgen::kBankSampleRate / fromRate);
  return static_cast<uint32_t>(std::fmin(scaled, static_cast<double>(frames)));
}

std::string waveName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

int runBankBuild(const Args& args) {
  std::vector<std::string> wavPaths;
  std::string outPath;
  std::optional<int> rootKey;
  bool loopWhole = false;
  std::optional<FrameRange> loopRange;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Writes a sound bank of WAV files, one wave each, named after its file without the\n"
          "extension, in the order given: what a granular sampler's 'wave' and 'songtool bank'\n"
          "name. Waves are 44100 Hz 16-bit mono; other files are converted, with a note.\n"
          "The root key and loop come from a WAV's sampler chunk unless given here.\n\n"
          "  -o BANK              where the bank goes (written whole or not at all)\n"
          "  --root-key N         the key each wave sounds at as recorded, 0 to 127\n"
          "                       (default: the sampler chunk's unity note, else 60, C-4)\n"
          "  --loop               each wave loops whole\n"
          "  --loop START..END    each wave loops from frame START up to (not including) END,\n"
          "                       frames of the WAV as given (default: the sampler chunk's loop,\n"
          "                       else none)\n",
          kUsage);
      return 0;
    } else if (a == "--loop") {  // before the check of options with a value: its range is optional
      if (i + 1 < args.size() && args[i + 1].find("..") != std::string::npos) {
        loopRange = parseLoopRange(args[++i]);
        if (!loopRange) {
          std::fprintf(stderr, "songtool bank build: --loop takes START..END frames, START below END, not '%s'\n",
                       args[i].c_str());
          return 2;
        }
      } else {
        loopWhole = true;
      }
    } else if (lacksOptionValue(args, i, "songtool bank build")) {
      return 2;
    } else if (a == "-o" && i + 1 < args.size()) {
      outPath = args[++i];
    } else if (a == "--root-key" && i + 1 < args.size()) {
      int32_t key = 0;
      if (!parseRowCount(args[++i], &key) || key > kMaxKey) {
        std::fprintf(stderr, "songtool bank build: --root-key takes 0 to 127, not '%s'\n", args[i].c_str());
        return 2;
      }
      rootKey = key;
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "songtool bank build: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      wavPaths.push_back(a);
    }
  }
  if (wavPaths.empty() || outPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  std::vector<bankgen::SynthWave> waves;
  for (const std::string& path : wavPaths) {
    std::vector<uint8_t> bytes;
    std::string error;
    song::WavSound sound;
    if (!readFile(path, &bytes, &error) || !song::readWav(bytes, &sound, &error)) {
      std::fprintf(stderr, "songtool bank build: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    if (!sound.samplerProblem.empty())
      std::fprintf(stderr, "songtool bank build: note: %s: %s\n", path.c_str(), sound.samplerProblem.c_str());
    if (sound.mono.empty()) {
      std::fprintf(stderr, "songtool bank build: %s: no samples\n", path.c_str());
      return 1;
    }
    std::optional<FrameRange> loop = loopRange;
    if (!loopRange && !loopWhole && sound.loop) loop = FrameRange{sound.loop->start, sound.loop->end + 1};
    if (loop && loop->end > sound.mono.size()) {
      std::fprintf(stderr, "songtool bank build: %s: loop %u..%u runs past its %zu frames\n", path.c_str(), loop->start,
                   loop->end, sound.mono.size());
      return 1;
    }
    song::ConvertedSample converted;
    if (!song::convertSample(sound, bankgen::kBankSampleRate, &converted, &error)) {
      std::fprintf(stderr, "songtool bank build: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    if (!converted.done.empty())
      std::fprintf(stderr, "songtool bank build: note: %s: %s, %s\n", path.c_str(), sound.describe().c_str(),
                   converted.done.c_str());
    bankgen::SynthWave wave;
    wave.name = waveName(path);
    wave.rootKey = rootKey.value_or(sound.unityNote.value_or(kMiddleC));
    wave.samples = std::move(converted.samples);
    if (loopWhole) {
      wave.loopLength = static_cast<uint32_t>(wave.samples.size());
    } else if (loop) {
      // The loop keeps its place in time when the rate changes.
      wave.loopStart = scaleFrame(loop->start, sound.sampleRate, wave.samples.size());
      wave.loopLength = scaleFrame(loop->end, sound.sampleRate, wave.samples.size()) - wave.loopStart;
      if (wave.loopLength == 0) {
        std::fprintf(stderr, "songtool bank build: %s: loop %u..%u is shorter than a frame at %u Hz\n", path.c_str(),
                     loop->start, loop->end, bankgen::kBankSampleRate);
        return 1;
      }
    }
    if (wave.loopLength > 0) appendLoopGuard(&wave);
    waves.push_back(std::move(wave));
  }
  const std::vector<uint8_t> bank = bankgen::writeDls(waves, waveName(outPath));
  // The bank must read back as the engine reads banks.
  std::vector<BankWave> check;
  std::string error;
  if (!parseSoundBank(bank, &check, &error)) {
    std::fprintf(stderr, "songtool bank build: the bank written does not read back: %s\n", error.c_str());
    return 1;
  }
  if (!writeWholeFile(outPath, bank, "songtool bank build")) return 1;
  std::printf("%s: %zu waves\n", outPath.c_str(), waves.size());
  return 0;
}

}  // namespace qm::songtool
