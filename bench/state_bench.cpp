// What a kept engine state costs on the song: its size per device kind
// (average and largest over states every 16 rows), the total over the song,
// and the time to the first sound from a few rows, pre-rolled from row 0
// (cold) and restored from a state read back from disk (cached).
//
//   state_bench [--image PATH] [--bank PATH] [--threads N] [ROW...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "platform/resources.h"
#include "songtool/commands/song_input.h"
#include "songtool/play/state_cache.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr int32_t kStateInterval = 16;  // rows between the states measured
// Room for every state of the song: the bench measures a start from a state 0 to 15 rows back.
constexpr uint64_t kBenchCacheBytes = uint64_t{4} << 30;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double megabytes(double bytes) { return bytes / 1048576.0; }

struct KindSize {
  double total = 0;
  size_t largest = 0;
  int devices = 0;  // in the song
};

bool loadEngine(const songtool::SongInput& input, int threads, Engine* engine, PlatformResources* resources) {
  std::string error;
  engine->setRenderThreads(threads);
  if (!engine->load(input.image, platformLoadOptions(input.bankPath, resources), &error)) {
    std::fprintf(stderr, "state_bench: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Renders the first row after wherever the engine stands: the first sound.
void firstRow(Engine& engine) {
  engine.renderRows(1, [](const int16_t*, int) { return true; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string imagePath = QM_BINARY_DIR "/quillmoor.img", bankPath = QM_BINARY_DIR "/quillmoor.dls";
  int threads = 2;
  std::vector<int32_t> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--image" && i + 1 < argc) imagePath = argv[++i];
    else if (a == "--bank" && i + 1 < argc) bankPath = argv[++i];
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else rows.push_back(std::atoi(a.c_str()));
  }
  if (rows.empty()) rows = {100, 1000, 1900};

  songtool::SongInput input;
  if (!songtool::loadSongInput(imagePath, bankPath, &input)) return 1;

  // Sizes: every device's state every kStateInterval rows, by kind.
  std::map<std::string, KindSize> kinds;
  // The states are kept on disk as songtool keeps them, in a folder of the bench's own.
  char folder[] = "/tmp/state_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  size_t total = 0, largest = 0, count = 0;
  {
    Engine engine;
    PlatformResources resources;
    if (!loadEngine(input, 1, &engine, &resources)) return 1;
    songtool::StateCache cache(folder, input.image, engine.context().soundBank, kBenchCacheBytes);
    for (int i = 0; i < engine.deviceCount(); ++i)
      if (engine.device(i)) ++kinds[kindDescriptor(static_cast<uint8_t>(engine.layout().devices[i].kind)).name].devices;
    for (int32_t r = 0; r < engine.songRows(); r += kStateInterval) {
      size_t state = 0;
      for (int i = 0; i < engine.deviceCount(); ++i) {
        const Device* device = engine.device(i);
        if (!device) continue;
        size_t& tally = packedBytesTally();
        const size_t before = tally;
        const std::unique_ptr<Device> copy = device->clone();
        const size_t bytes = tally - before;
        KindSize& k = kinds[kindDescriptor(static_cast<uint8_t>(engine.layout().devices[i].kind)).name];
        k.total += static_cast<double>(bytes);
        k.largest = std::max(k.largest, bytes);
        state += bytes;
      }
      cache.offer(engine);
      total += state;
      largest = std::max(largest, state);
      ++count;
      engine.renderRows(std::min(kStateInterval, engine.songRows() - r), [](const int16_t*, int) { return true; });
    }
  }
  std::printf("states every %d rows: %zu\n", kStateInterval, count);
  std::printf("%-20s %8s %14s %14s\n", "kind", "devices", "all, average MB", "one, largest MB");
  for (const auto& [name, k] : kinds)
    std::printf("%-20s %8d %14.3f %14.3f\n", name.c_str(), k.devices, megabytes(k.total / static_cast<double>(count)),
                megabytes(static_cast<double>(k.largest)));
  std::printf("state: average %.3f MB, largest %.3f MB; all %zu states %.1f MB\n",
              megabytes(static_cast<double>(total) / static_cast<double>(count)),
              megabytes(static_cast<double>(largest)), count, megabytes(static_cast<double>(total)));

  // First sound: load, then the rows before (cold) or a state's bytes read
  // back and restored, and the rows from it to the row (cached).
  for (const int32_t row : rows) {
    auto t = Clock::now();
    {
      Engine engine;
      PlatformResources resources;
      if (!loadEngine(input, threads, &engine, &resources)) return 1;
      engine.renderRows(row, [](const int16_t*, int) { return true; });
      firstRow(engine);
    }
    const double cold = since(t);
    t = Clock::now();
    {
      Engine engine;
      PlatformResources resources;
      if (!loadEngine(input, threads, &engine, &resources)) return 1;
      songtool::StateCache cache(folder, input.image, engine.context().soundBank, kBenchCacheBytes);
      const int32_t at = cache.restoreNearest(engine, row);
      engine.renderRows(row - at, [](const int16_t*, int) { return true; });
      firstRow(engine);
    }
    const double cached = since(t);
    std::printf("first sound from row %d: cold %.3f s, cached %.3f s\n", row, cold, cached);
  }
  std::system((std::string("rm -rf ") + folder).c_str());
  return 0;
}
