// songtool bank build WAV... -o BANK: a sound bank of the musician's own waves.
#include <cstdio>

#include "bankgen/dls_writer.h"
#include "engine/sound_bank.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/samples/gsm_encoder.h"
#include "songtool/samples/wav_reader.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool bank build WAV... -o BANK [--root-key N] [--loop]\n";
constexpr int kMaxKey = 127;
constexpr int kMiddleC = 60;

std::string waveName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

int runBankBuild(const Args& args) {
  std::vector<std::string> wavPaths;
  std::string outPath;
  int rootKey = kMiddleC;
  bool loop = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Writes a sound bank of WAV files (16-bit mono, any rate), one wave each, named after\n"
          "its file without the extension, in the order given: what a granular sampler's 'wave'\n"
          "and 'songtool bank' name.\n\n"
          "  -o BANK        where the bank goes (written whole or not at all)\n"
          "  --root-key N   the key each wave sounds at as recorded, 0 to 127 (default 60, C-4)\n"
          "  --loop         each wave loops whole (default: no loop)\n",
          kUsage);
      return 0;
    } else if (a == "--loop") {  // before the check of options with a value: play's --loop takes one
      loop = true;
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
    // A bank holds the samples as they are: 16-bit mono, nothing converted.
    if (!sound.isMono16()) {
      std::fprintf(stderr, "songtool bank build: %s: %s; a bank takes 16-bit mono WAVs\n", path.c_str(),
                   sound.describe().c_str());
      return 1;
    }
    if (sound.mono.empty()) {
      std::fprintf(stderr, "songtool bank build: %s: no samples\n", path.c_str());
      return 1;
    }
    bankgen::SynthWave wave;
    wave.name = waveName(path);
    wave.rootKey = rootKey;
    wave.sampleRate = sound.sampleRate;
    wave.loopLength = loop ? static_cast<uint32_t>(sound.mono.size()) : 0;
    // A mono 16-bit file's samples come out of the reader exactly as stored.
    wave.samples.reserve(sound.mono.size());
    for (double v : sound.mono) wave.samples.push_back(static_cast<int16_t>(v));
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
