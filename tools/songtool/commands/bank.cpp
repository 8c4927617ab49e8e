// songtool bank [BANK]
#include <cstdio>
#include <string>
#include <vector>

#include "engine/sound_bank.h"
#include "platform/resources.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"

namespace qm::songtool {

namespace {
// Printed both after --help and on misuse, with the second line covering the build subcommand.
constexpr const char* kUsage = "usage: songtool bank [BANK]\n       songtool bank build WAV... -o BANK\n";
}

// "build" as the first argument hands everything after it to runBankBuild, so a bank file named
// just "build" must be given with a path such as "./build".
int runBank(const Args& args) {
  if (!args.empty() && args[0] == "build") return runBankBuild(Args(args.begin() + 1, args.end()));
  // Help is recognised only as the sole argument. Next to other arguments it falls into the usage
  // error below.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "%s\n"
        "Lists the waves of a sound bank (default: the one the player finds, next to it or in\n"
        "the installed data directory): index, name, the offset a song gives the granular\n"
        "sampler for the wave, its sample count and rate, root key and loop (start and end, in\n"
        "samples). Waves that are not 16-bit mono cannot be played and say so.\n"
        "Exit code 1 when the file cannot be read or is not a sound bank.\n"
        "'songtool bank build --help' describes writing a bank of WAV files.\n",
        kUsage);
    return 0;
  }
  // Exit 2 for misuse; exit 1 when the bank cannot be found, read or parsed; exit 0 otherwise.
  if (args.size() > 1 || (args.size() == 1 && args[0].starts_with("-"))) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const std::string path = args.empty() ? defaultSoundBankPath() : args[0];
  // An empty default path means defaultSoundBankPath found no bank, which is reported without
  // trying to read.
  if (path.empty()) {
    std::fprintf(stderr, "songtool bank: no sound bank next to the player or in the data directory\n");
    return 1;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!readFile(path, &bytes, &error)) {
    std::fprintf(stderr, "songtool bank: %s\n", error.c_str());
    return 1;
  }
  std::vector<BankWave> waves;
  if (!parseSoundBank(bytes, &waves, &error)) {
    std::fprintf(stderr, "songtool bank: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::printf("%s: %zu waves\n", path.c_str(), waves.size());
  std::printf("index  name                    offset   samples   rate  root  loop start  loop end\n");
  for (const BankWave& w : waves) {
    // %-20s pads but never truncates, so a name longer than 20 characters shifts the rest of its
    // row. An unnamed wave prints "-".
    std::printf("%5d  %-20s %9u %9u %6u %5d", w.index, w.name.empty() ? "-" : w.name.c_str(), w.dataOffset,
                w.sampleCount, w.sampleRate, w.rootKey);
    // Waves without a loop show dashes in both loop columns, so the row keeps its shape.
    if (w.hasLoop)
      std::printf("  %10u %9u", w.loopStart, w.loopEnd());
    else
      std::printf("  %10s %9s", "-", "-");
    // Waves that are not 16-bit mono are still listed, with their format, channel count and bit
    // depth, so the whole bank is visible.
    if (!w.isPcm16Mono())
      std::printf("  (format %u, %u channels, %u bits: not playable)", w.formatTag, w.channels, w.bitsPerSample);
    std::printf("\n");
  }
  return 0;
}

}  // namespace qm::songtool
