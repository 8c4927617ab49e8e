// The whole song, rendered the way `songtool render` does it, once per thread
// count: real-time factor, wall and CPU seconds, peak memory and the CPU time
// spent in each device kind. Every run's WAV is hashed and compared with the
// song's recorded hash (or --expect); a difference fails the bench loudly.
//
//   song_bench [--image PATH] [--bank PATH] [--rows N] [--threads N]... [--isa NAME]... [--expect MD5]
//              [--no-kinds] [--pace K]
//
// --isa baseline or avx2 takes that build of the hot loops (default: what the
// processor picks); with several, each thread count runs with each in turn,
// side by side in time, which is how to compare them on a noisy machine.
//
// --pace K renders at the song's own pace, K rows at a time with sleeps in
// between, as real-time playback does (about one row per wake): the CPU time
// then shows what the same render costs when the processor idles between
// rows, apart from everything else the player does.
//
// Each configuration runs in a child process of its own, so that its peak
// memory and CPU time are the operating system's accounting of that render
// alone. The WAV goes to a temporary file and is hashed with md5sum.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/vector_isa.h"
#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "output/wav_renderer.h"
#include "platform/atomic_file.h"
#include "platform/resources.h"
#include "songtool/commands/song_input.h"

namespace {

using namespace qm;

// The whole song's WAV as the player's -render writes it; every speed-up
// keeps it to the byte.
constexpr const char* kSongHash = "cbfc2b3ac2ed134029257e3939630dbc";
// Kinds are numbered by a byte.
constexpr int kKindCount = 256;

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Stands in for a device and adds the CPU time of its ticks and renders to
// its slot; the device itself is untouched.
class TimedDevice final : public Device {
 public:
  TimedDevice(std::unique_ptr<Device> inner, double* seconds) : inner_(std::move(inner)), seconds_(seconds) {}
  void tick() override {
    const double t0 = threadSeconds();
    inner_->tick();
    *seconds_ += threadSeconds() - t0;
  }
  int render(float* buffer, int frames) override {
    const double t0 = threadSeconds();
    const int result = inner_->render(buffer, frames);
    *seconds_ += threadSeconds() - t0;
    return result;
  }
  uint8_t drawStreams() const override { return inner_->drawStreams(); }

 private:
  std::unique_ptr<Device> inner_;
  double* seconds_;
};

struct Options {
  std::string image = QM_BINARY_DIR "/quillmoor.img";
  std::string bank = QM_BINARY_DIR "/quillmoor.dls";
  int32_t rows = -1;
  std::vector<int> threads;
  std::string expect;
  bool kinds = true;
  int pace = 0;  // rows per wake at the song's pace; 0: as fast as possible
  std::vector<VectorIsa> isas;
};

// What a child hands back through its pipe after the render.
struct ChildReport {
  int ok = 0;
  double kindSeconds[kKindCount] = {};
  int kindDevices[kKindCount] = {};
};

ChildReport renderOnce(const Options& options, int threads, const std::string& outPath) {
  ChildReport report;
  songtool::SongInput input;
  if (!songtool::loadSongInput(options.image, options.bank, &input)) return report;
  Engine engine;
  PlatformResources resources;
  if (!songtool::prepareEngine(options.image, input, {}, {}, 0, "song_bench", &engine, &resources)) return report;
  std::vector<double> seconds(static_cast<size_t>(engine.deviceCount()), 0.0);

  std::vector<int> kindOf(static_cast<size_t>(engine.deviceCount()), 0);
  for (const DeviceRecord& r : engine.layout().devices) kindOf[static_cast<size_t>(r.index)] = r.kind;
  if (options.kinds)
    for (int d = 0; d < engine.deviceCount(); ++d) {
      if (!engine.device(d)) continue;
      std::unique_ptr<Device> inner = engine.replaceDevice(d, nullptr);
      engine.replaceDevice(d, std::make_unique<TimedDevice>(std::move(inner), &seconds[static_cast<size_t>(d)]));
    }
  // Once the timers are in: replacing a device rebuilds the threads' graph.
  engine.setRenderThreads(threads);

  AtomicFile file;
  if (!file.open(outPath)) {
    std::fprintf(stderr, "song_bench: cannot create %s\n", outPath.c_str());
    return report;
  }
  RenderOptions render;
  render.rows = options.rows >= 0 ? options.rows : engine.songRows();
  // Asked once before each row: every K rows, sleeps until the song has
  // played the rows rendered so far, each counted at the row length the
  // engine reports when asked (exact while the tempo holds; the song's does).
  const auto paceStart = std::chrono::steady_clock::now();
  int64_t rowsSoFar = 0, framesSoFar = 0;
  if (options.pace > 0)
    render.cancelled = [&] {
      if (rowsSoFar > 0 && rowsSoFar % options.pace == 0)
        std::this_thread::sleep_until(paceStart + std::chrono::microseconds(framesSoFar * 1000000 / kSampleRate));
      rowsSoFar += 1;
      framesSoFar += engine.samplesPerRow();
      return false;
    };
  std::string error;
  if (!renderWav(engine, file, render, &error) || !file.commit()) {
    std::fprintf(stderr, "song_bench: render failed: %s\n", error.c_str());
    return report;
  }
  for (size_t d = 0; d < seconds.size(); ++d) {
    report.kindSeconds[kindOf[d]] += seconds[d];
    if (engine.device(static_cast<int>(d))) report.kindDevices[kindOf[d]] += 1;
  }
  report.ok = 1;
  return report;
}

std::string md5Of(const std::string& path) {
  const std::string command = "md5sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::string(line, strnlen(line, 32)) : "";
}

bool parseInt(const char* text, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    int value = 0;
    if (a == "--image" && hasValue) {
      options.image = argv[++i];
    } else if (a == "--bank" && hasValue) {
      options.bank = argv[++i];
    } else if (a == "--rows" && hasValue && parseInt(argv[i + 1], &value)) {
      options.rows = value;
      ++i;
    } else if (a == "--threads" && hasValue && parseInt(argv[i + 1], &value) && value >= 1) {
      options.threads.push_back(value);
      ++i;
    } else if (a == "--expect" && hasValue) {
      options.expect = argv[++i];
    } else if (a == "--no-kinds") {
      options.kinds = false;
    } else if (a == "--pace" && hasValue && parseInt(argv[i + 1], &value) && value >= 1) {
      options.pace = value;
      ++i;
    } else if (VectorIsa isa; a == "--isa" && hasValue && vectorIsaNamed(argv[i + 1], &isa)) {
      ++i;
      if (!vectorIsaSupported(isa)) {
        std::fprintf(stderr, "song_bench: this processor or build has no %s path\n", vectorIsaName(isa));
        return 2;
      }
      options.isas.push_back(isa);
    } else {
      std::fprintf(stderr,
                   "usage: song_bench [--image PATH] [--bank PATH] [--rows N] [--threads N]... [--expect MD5] "
                   "[--isa baseline|avx2]... [--no-kinds] [--pace K]\n");
      return 2;
    }
  }
  if (options.threads.empty()) {
    options.threads.push_back(1);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 1) options.threads.push_back(cores);
  }
  // A partial render has no recorded hash unless one is given; its hash is printed to compare.
  if (options.expect.empty() && options.rows < 0) options.expect = kSongHash;

  bool failed = false;
  std::printf("song_bench: %s, %s rows\n", options.image.c_str(),
              options.rows < 0 ? "all" : std::to_string(options.rows).c_str());
  if (options.isas.empty()) options.isas.push_back(vectorIsa());
  struct Run {
    int threads;
    VectorIsa isa;
  };
  std::vector<Run> runs;
  for (int threads : options.threads)
    for (VectorIsa isa : options.isas) runs.push_back({threads, isa});
  for (const auto& [threads, isa] : runs) {
    // "threads 2", or "threads 2, avx2" when the paths are compared.
    const std::string label = "threads " + std::to_string(threads) +
                              (options.isas.size() > 1 ? std::string(", ") + vectorIsaName(isa) : std::string());
    const std::string outPath = "/tmp/song_bench_" + std::to_string(getpid()) + ".wav";
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      setVectorIsa(isa);
      const ChildReport report = renderOnce(options, threads, outPath);
      const bool wrote = write(fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
      _exit(wrote && report.ok ? 0 : 1);
    }
    close(fds[1]);
    ChildReport report;
    const bool got = read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got || !report.ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: the render FAILED\n", label.c_str());
      failed = true;
      continue;
    }
    struct stat st {};
    stat(outPath.c_str(), &st);
    const double songSeconds = static_cast<double>(st.st_size - kWavHeaderSize) / 4.0 / kSampleRate;
    const std::string hash = md5Of(outPath);
    std::remove(outPath.c_str());
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    std::printf("\n%s: %.1f s of song in %.2f s wall, %.2f s CPU: %.2fx real time, %.1f %% of one core\n",
                label.c_str(), songSeconds, wall, cpu, songSeconds / wall, 100.0 * cpu / songSeconds);
    std::printf("  peak memory %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    const bool matches = options.expect.empty() || hash == options.expect;
    std::printf("  wav md5 %s %s\n", hash.c_str(),
                options.expect.empty() ? "(no recorded hash to compare)"
                : matches              ? "matches"
                                       : "DIFFERS");
    if (!matches) {
      std::printf("  *** OUTPUT CHANGED: expected %s ***\n", options.expect.c_str());
      failed = true;
    }
    if (options.kinds) {
      double inDevices = 0.0;
      std::printf("  %-18s %8s %7s %8s\n", "kind", "devices", "cpu s", "share");
      for (int k = 0; k < kKindCount; ++k) inDevices += report.kindSeconds[k];
      for (int k = 0; k < kKindCount; ++k)
        if (report.kindDevices[k] > 0)
          std::printf("  %-18s %8d %7.2f %7.1f%%\n", kindDescriptor(static_cast<uint8_t>(k)).name,
                      report.kindDevices[k], report.kindSeconds[k], 100.0 * report.kindSeconds[k] / cpu);
      std::printf("  %-18s %8s %7.2f %7.1f%%\n", "(mix, load, rest)", "", cpu - inDevices,
                  100.0 * (cpu - inDevices) / cpu);
    }
  }
  if (failed) std::printf("\nsong_bench: FAILED\n");
  return failed ? 1 : 0;
}
