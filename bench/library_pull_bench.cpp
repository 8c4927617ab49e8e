// What libquillmoor's calls cost, through its C interface alone: every pull
// of a whole song timed (wall clock and the thread's CPU time, against the
// audio the pull returns), what each slow pull did (rows rendered, states
// kept), then seeks on the played handle and on a fresh one, in rows
// rendered and time.
//
//   library_pull_bench [--image PATH] [--bank PATH] [--frames N] [--interval ROWS] [--max-mb MB]
//                      [--compare WAV]
//
// The wall clock counts whatever else the machine runs; the CPU time is the
// pull's own work. It prints figures and asserts nothing; with --compare it
// also says whether the pulled frames are the samples of a WAV render
// (`songtool render`) of the same song.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillmoor.h"

namespace {

// Opens a song through the quillmoor C interface and pulls it to the end in blocks of interleaved
// 16-bit stereo frames. Each pull is timed on the wall clock and the thread's CPU clock, and
// records the row it started at, the rows it rendered and the states it kept, all read as counter
// differences around the call. With --compare, the pulled samples are checked one by one against a
// WAV's samples after its header. The pulls are then summarised: percentiles, pulls slower than
// their audio, the slowest few, and rows versus no rows. Seeks are timed last, first on the handle
// that played the song and then on a fresh one.
constexpr size_t kDefaultPullFrames = 2048;
constexpr size_t kSlowestShown = 8;
constexpr double kMsPerSecond = 1000.0;
// WAV samples are read from this byte on as little-endian 16-bit pairs, in the same interleaved
// order as the pulled frames.
constexpr size_t kWavHeaderBytes = 44;  // the renderer's canonical header

// Counts only the calling thread's CPU time, so work on other threads is left out; nanoseconds
// become milliseconds by the factor 1e-6.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * kMsPerSecond + 1e-6 * static_cast<double>(t.tv_nsec);
}

// The steady clock's epoch is arbitrary, so only differences of these readings mean anything.
double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Both clocks are read before and after the call, and the Timing is their difference; results of
// the work leave through the lambda's reference captures.
template <typename Work>
Timing timed(Work work) {
  const double w = wallMs(), c = threadCpuMs();
  work();
  return {wallMs() - w, threadCpuMs() - c};
}

// A file that cannot be opened reads as an empty vector, and the caller gets no error.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorts a copy, so the caller's order is kept; the index is share times size, clamped to the last
// element, e.g. 100 values: 0.5 gives index 50, 0.99 gives 99, and 1.0 gives 100, clamped to 99,
// the maximum.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

struct Pull {
  Timing time;
  int32_t row = 0;         // of the pull's first frame
  uint64_t rows = 0;       // rows it rendered
  int32_t statesKept = 0;  // states it kept
};

// The rows a seek rendered are the change in qm_rows_rendered across the call; a nonzero result
// from qm_seek is printed as refused.
void seekCost(qm_song* song, const char* what, int32_t row) {
  const uint64_t before = qm_rows_rendered(song);
  const int32_t from = qm_row(song);
  int result = 0;
  const Timing t = timed([&] { result = qm_seek(song, row); });
  std::printf("  %-34s row %4d -> %4d: %4llu rows rendered, %8.1f ms wall, %8.1f ms CPU%s\n", what, from, row,
              static_cast<unsigned long long>(qm_rows_rendered(song) - before), t.wall, t.cpu,
              result == 0 ? "" : "  (refused)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string imagePath = QM_BINARY_DIR "/quillmoor.img", bankPath = QM_BINARY_DIR "/quillmoor.dls", wavPath;
  size_t frames = kDefaultPullFrames;
  int32_t interval = QM_KEPT_STATES_INTERVAL_ROWS;
  size_t maxBytes = QM_KEPT_STATES_MAX_BYTES;
  // Flags are taken in pairs, so a final flag with no value is ignored; an unknown flag prints the
  // usage and exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--image")
      imagePath = value;
    else if (flag == "--bank")
      bankPath = value;
    else if (flag == "--frames")
      frames = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--interval")
      interval = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    else if (flag == "--max-mb")
      maxBytes = std::strtoull(value.c_str(), nullptr, 10) << 20;
    else if (flag == "--compare")
      wavPath = value;
    else {
      std::fprintf(
          stderr,
          "usage: %s [--image PATH] [--bank PATH] [--frames N] [--interval ROWS] [--max-mb MB] [--compare WAV]\n",
          argv[0]);
      return 2;
    }
  }
  // An unparsable --frames also reads as 0 through strtoul, and it falls back to the default too.
  if (frames == 0) frames = kDefaultPullFrames;
  const std::vector<uint8_t> image = slurp(imagePath), bank = slurp(bankPath);

  qm_song* song = nullptr;
  char message[256] = "";
  // On failure, message holds the error text for stderr; on success, any text left in it is
  // printed after the bank status.
  const Timing open =
      timed([&] { song = qm_open(image.data(), image.size(), bank.data(), bank.size(), message, sizeof message); });
  if (!song) {
    std::fprintf(stderr, "%s: %s\n", imagePath.c_str(), message);
    return 1;
  }
  // Set before the first pull, so the whole play-through keeps states under this interval and byte
  // budget.
  qm_set_kept_states(song, interval, maxBytes);
  // The audio length of one full pull, frames × 1000 / sample rate; it is the bar against which
  // pulls are judged slower than real time.
  const double audioMs = static_cast<double>(frames) * kMsPerSecond / QM_SAMPLE_RATE;
  std::printf("libquillmoor %s: %d rows, %.1f s; bank %d%s%s\n", qm_version(), qm_rows(song), qm_length_seconds(song),
              static_cast<int>(qm_bank_status(song)), *message ? ": " : "", message);
  std::printf("open: %.1f ms wall, %.1f ms CPU\n", open.wall, open.cpu);
  std::printf("kept states every %d rows, up to %zu MB\n", interval, maxBytes >> 20);

  // Two int16 per frame: left and right interleaved.
  std::vector<int16_t> out(2 * frames);
  std::vector<Pull> pulls;
  const std::vector<uint8_t> wav = wavPath.empty() ? std::vector<uint8_t>() : slurp(wavPath);
  uint64_t compared = 0, differing = 0;
  // Ends at the first pull that returns no frames; that pull is timed but not recorded.
  for (;;) {
    Pull p;
    p.row = qm_row(song);
    const uint64_t rowsBefore = qm_rows_rendered(song);
    const int32_t statesBefore = qm_kept_state_count(song);
    size_t got = 0;
    p.time = timed([&] { got = qm_render_s16(song, out.data(), frames); });
    p.rows = qm_rows_rendered(song) - rowsBefore;
    p.statesKept = qm_kept_state_count(song) - statesBefore;
    if (got == 0) break;
    pulls.push_back(p);
    // compared runs on across pulls, so each pulled sample meets the WAV sample at the same
    // position in the song; a position past the WAV's end counts as differing.
    for (size_t i = 0; i < 2 * got && !wav.empty(); ++i, ++compared) {
      const size_t at = kWavHeaderBytes + 2 * compared;
      const auto sample = static_cast<int16_t>(at + 1 < wav.size() ? wav[at] | (wav[at + 1] << 8) : 0);
      differing += at + 1 >= wav.size() || sample != out[i];
    }
  }
  if (!wav.empty()) {
    // WAV samples no pull reached also count as differing, e.g. 1000 samples in the WAV and 900
    // compared adds 100.
    differing += (wav.size() - kWavHeaderBytes) / 2 - std::min<uint64_t>(compared, (wav.size() - kWavHeaderBytes) / 2);
    std::printf("against %s: %llu of %llu samples differ%s\n", wavPath.c_str(),
                static_cast<unsigned long long>(differing), static_cast<unsigned long long>(compared),
                differing ? "" : " (the same samples)");
  }

  std::vector<double> wall, cpu;
  for (const Pull& p : pulls) {
    wall.push_back(p.time.wall);
    cpu.push_back(p.time.cpu);
  }
  const auto longer = [&](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [&](double ms) { return ms > audioMs; });
  };
  std::printf("%zu pulls of %zu frames (%.1f ms of audio each):\n", pulls.size(), frames, audioMs);
  std::printf("  wall: first %.1f  median %.2f  p99 %.2f  max %.1f ms; %ld longer than their audio\n",
              pulls[0].time.wall, percentile(wall, 0.5), percentile(wall, 0.99), percentile(wall, 1.0),
              static_cast<long>(longer(wall)));
  std::printf("  CPU:  first %.1f  median %.2f  p99 %.2f  max %.1f ms; %ld longer than their audio\n",
              pulls[0].time.cpu, percentile(cpu, 0.5), percentile(cpu, 0.99), percentile(cpu, 1.0),
              static_cast<long>(longer(cpu)));
  // Indices are sorted, not the pulls, so each printed pull number is its place in playing order.
  std::vector<size_t> order(pulls.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pulls[a].time.cpu > pulls[b].time.cpu; });
  std::printf("  the slowest by CPU:\n");
  for (size_t i = 0; i < std::min(kSlowestShown, order.size()); ++i) {
    const Pull& p = pulls[order[i]];
    std::printf("    pull %5zu at row %4d: %6.1f ms CPU, %6.1f ms wall; %llu rows rendered, %d states kept\n", order[i],
                p.row, p.time.cpu, p.time.wall, static_cast<unsigned long long>(p.rows), p.statesKept);
  }
  // A pull that rendered no row handed out rows rendered before it, and may
  // have copied a part of a state.
  Timing rowMax, otherMax;
  uint64_t rowPulls = 0, twoRows = 0;
  for (const Pull& p : pulls) {
    // Pulls are split by whether they rendered at least one row, and each group keeps its own
    // maxima.
    Timing& max = p.rows > 0 ? rowMax : otherMax;
    max.wall = std::max(max.wall, p.time.wall);
    max.cpu = std::max(max.cpu, p.time.cpu);
    rowPulls += p.rows > 0;
    twoRows += p.rows > 1;
  }
  std::printf("  %llu pulls rendered a row (%llu more than one): max %.1f ms CPU, %.1f ms wall\n",
              static_cast<unsigned long long>(rowPulls), static_cast<unsigned long long>(twoRows), rowMax.cpu,
              rowMax.wall);
  std::printf("  the others (some copied a part of a state): max %.1f ms CPU, %.1f ms wall\n", otherMax.cpu,
              otherMax.wall);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, hence the division by 1024 for megabytes.
  std::printf("kept at the end: %d states, %.1f MB; peak memory of the process %.1f MB\n", qm_kept_state_count(song),
              static_cast<double>(qm_kept_state_bytes(song)) / (1 << 20), static_cast<double>(usage.ru_maxrss) / 1024);

  std::printf("seeks on the handle that played the song:\n");
  // Read once here; the fresh handle's seeks reuse it.
  const int32_t rows = qm_rows(song);
  // Each seek starts where the last one left off, so each rows-rendered figure depends on the
  // states kept during play and by the seeks before it.
  seekCost(song, "back to the start", 0);
  seekCost(song, "forward", rows / 2);
  seekCost(song, "one row back", rows / 2 - 1);
  seekCost(song, "forward, near the end", rows - 1);
  seekCost(song, "back, mid-song", rows / 4 + 3);
  {
    const uint64_t before = qm_rows_rendered(song);
    // The result of the seek by time is not checked; only the rows it rendered and its time are
    // printed.
    const Timing t = timed([&] { qm_seek_seconds(song, qm_length_seconds(song) / 3); });
    std::printf("  %-34s %.1f s: %llu rows rendered, %.1f ms wall, %.1f ms CPU\n", "by time",
                qm_length_seconds(song) / 3, static_cast<unsigned long long>(qm_rows_rendered(song) - before), t.wall,
                t.cpu);
  }
  qm_close(song);

  std::printf("a fresh handle (only the state at row 0 kept):\n");
  // No message buffer is passed, and qm_set_kept_states is not called on this handle.
  song = qm_open(image.data(), image.size(), bank.data(), bank.size(), nullptr, 0);
  uint64_t length = 0;
  const Timing lengthTime = timed([&] { length = qm_length_frames(song); });
  std::printf("  length %llu frames: %.3f ms\n", static_cast<unsigned long long>(length), lengthTime.wall);
  // Going forward first and then one row back shows what a short backward seek costs right after
  // the forward seek on this handle.
  seekCost(song, "forward", rows / 2);
  seekCost(song, "one row back", rows / 2 - 1);
  qm_close(song);
  return 0;
}
