// Process entry: banner, the "-render" scan, one of the two modes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

}  // namespace qm

int main(int argc, char** argv) {
  qm::printText("%s", qm::kBanner);
  return qm::commandLineSelectsRender(argc, argv) ? qm::renderMode() : qm::realtimeMode();
}
