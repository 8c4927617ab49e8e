// Process entry: banner, the "-render" scan, one of the two modes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "output/wav_renderer.h"
#include "platform/resources.h"
#include "platform/sound_bank_warning.h"
#include "shell/console.h"
#include "shell/shell.h"

extern "C" const uint8_t qmEmbeddedSong[];
extern "C" const uint8_t qmEmbeddedSongEnd[];

namespace qm {

std::span<const uint8_t> embeddedSong() {
  return {qmEmbeddedSong, static_cast<size_t>(qmEmbeddedSongEnd - qmEmbeddedSong)};
}

bool initEngine(Engine& engine) {
  static PlatformResources resources;  // the bank lives as long as the process
  // A render thread per core: render mode uses them all, real time only when
  // it falls behind (see EngineSource). The samples are the same on any number.
  engine.setRenderThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const LoadOptions options = platformLoadOptions({}, &resources);
  std::string error;
  if (!engine.load(embeddedSong(), options, &error)) {
    std::fprintf(stderr, "quillmoor: the embedded song cannot be loaded: %s\n", error.c_str());
    return false;
  }
  if (const std::string warning = soundBankWarning(engine, resources); !warning.empty())
    std::fprintf(stderr, "quillmoor: warning: %s\n", warning.c_str());
  return true;
}

void printUsage() {
  std::printf(
      "usage: quillmoor [-render]\n\n"
      "Plays \"Quillmoor\" by Vexlor / Dorvane, which this program carries, in real time through\n"
      "the sound system until Escape or Ctrl-C; the status line shows the time played.\n\n"
      "  -render     renders the song to %s in the working directory instead, as\n"
      "              fast as the processor allows, with a progress bar; no sound device is opened\n"
      "  -h, --help  prints this and exits\n\n"
      "The granular instruments read the sound bank,\n%s.\n",
      kWavFileName, defaultSoundBankPlaces().c_str());
}

}  // namespace qm

int main(int argc, char** argv) {
  if (qm::commandLineAsksForHelp(argc, argv)) {
    qm::printUsage();
    return 0;
  }
  qm::printText("%s", qm::kBanner);
  return qm::commandLineSelectsRender(argc, argv) ? qm::renderMode() : qm::realtimeMode();
}
