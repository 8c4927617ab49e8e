// The composer's playback on a real song: what its snapshots cost (bytes,
// time to take and restore), and how long a reload takes from the edit to the
// first row of the new song queued, for edits at several rows while the song
// plays through a ring drained at the device's pace. With --early, an edit at
// row 0 saved SAVES times SECONDS apart while the song plays from row FROM:
// how long until the last save is heard, and the silence the device met.
//
//   live_reload_bench SONG.song BANK.dls [ROW...]
//   live_reload_bench SONG.song BANK.dls --early FROM SAVES SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "output/live_render.h"
#include "output/row_stream.h"
#include "platform/resources.h"
#include "songtool/commands/song_input.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A ring whose device is a thread playing 512 frames every 11.6 ms.
class PacedRing : public RingBuffer {
 public:
  bool play() override {
    running_ = true;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (running_) {
        drain(nullptr, 512);
        next += std::chrono::microseconds(512 * 1000000LL / 44100);
        std::this_thread::sleep_until(next);
      }
    });
    return true;
  }
  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~PacedRing() override { stop(); }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The image with one pattern byte changed at `row`: the first column of the
// first instrument that has the row, a note where there was none or none
// where there was one (or, with a shift, another byte: the next `shift`-th).
std::vector<uint8_t> editedAt(std::vector<uint8_t> image, int32_t row, int shift = 0) {
  SongLayout layout;
  ImageError error;
  walkImage(image, &layout, &error);
  for (const DeviceRecord& d : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(d.kind));
    if (kind.role != KindRole::Instrument || d.rowCount <= row) continue;
    const std::span<const uint8_t> data(image.data() + d.dataOffset, d.length - kRecordHeaderSize);
    uint8_t& b = image[d.dataOffset + extraBlockLength(kind.extraBlock, data) + static_cast<size_t>(row)];
    b = shift > 0 ? static_cast<uint8_t>((b + shift) % 120) : b == 0 ? 60 : 0;
    return image;
  }
  return image;
}

bool loadSong(const songtool::SongInput& input, LiveSong* song) {
  struct Kept {
    std::vector<uint8_t> image;
    PlatformResources resources;
  };
  auto kept = std::make_shared<Kept>();
  kept->image = input.image;
  song->engine = std::make_unique<Engine>();
  std::string error;
  if (!song->engine->load(kept->image, platformLoadOptions(input.bankPath, &kept->resources), &error)) return false;
  song->image = std::shared_ptr<const std::vector<uint8_t>>(kept, &kept->image);
  song->keepAlive = kept;
  return true;
}

// Plays from `from`; once a second is heard, saves an edit at row 0 (a
// different note each time, so each build differs from the last there)
// `saves` times `interval` apart, then waits for the reload to be heard.
int earlyEdits(const songtool::SongInput& input, int32_t from, int saves, double interval) {
  PacedRing ring;
  RowStream stream(ring);
  LiveRenderer renderer(stream);
  LiveSong song;
  if (!loadSong(input, &song)) return 1;
  renderer.start(std::move(song), from);
  stream.start(kLiveLeadFrames + 22050);
  while (!stream.playing().valid || stream.playing().at.row < from + 8)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto first = Clock::now();
  for (int k = 0; k < saves; ++k) {
    if (k > 0) std::this_thread::sleep_until(first + std::chrono::duration<double>(k * interval));
    const auto saved = LiveRenderer::Clock::now();
    songtool::SongInput again = input;
    again.image = editedAt(again.image, 0, 1 + k % 100);
    LiveSong edited;
    if (!loadSong(again, &edited)) return 1;
    renderer.reload(std::move(edited), saved);
  }
  ReloadReport report;
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (!renderer.takeReport(&report) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t beforeSwitch = stream.underrunFrames();
  // Two seconds more: the switch has been heard, and the rows after it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "early edit, %d save(s) %.1f s apart, playing from row %d: continued at row %d, restored from row %d, "
      "first different row %d, %d save(s) in the reload, %.3f s after the last save\n"
      "  silence met by the device: %.3f s while catching up, %.3f s after the switch\n",
      saves, interval, from, report.continuedAt, report.restoredFrom, report.firstDifferent, report.saves,
      report.seconds, static_cast<double>(beforeSwitch) / kSampleRate,
      static_cast<double>(stream.underrunFrames() - beforeSwitch) / kSampleRate);
  renderer.stop();
  stream.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: live_reload_bench SONG.song BANK.dls [ROW...]\n"
                 "       live_reload_bench SONG.song BANK.dls --early FROM SAVES SECONDS\n");
    return 2;
  }
  const std::string songPath = argv[1], bankPath = argv[2];
  if (argc == 7 && std::string(argv[3]) == "--early") {
    songtool::SongInput input;
    if (!songtool::loadSongInput(songPath, bankPath, &input)) return 1;
    return earlyEdits(input, std::stoi(argv[4]), std::stoi(argv[5]), std::stod(argv[6]));
  }
  std::vector<int32_t> rows;
  for (int i = 3; i < argc; ++i) rows.push_back(std::stoi(argv[i]));
  if (rows.empty()) rows = {100, 1000, 1900};

  auto t = Clock::now();
  songtool::SongInput input;
  if (!songtool::loadSongInput(songPath, bankPath, &input)) return 1;
  std::printf("compile: %.3f s\n", since(t));
  t = Clock::now();
  LiveSong probe;
  if (!loadSong(input, &probe)) return 1;
  std::printf("load: %.3f s\n", since(t));

  // Snapshots over the whole song, every 32 rows, as playing takes them.
  {
    Engine& engine = *probe.engine;
    SnapshotStore store;
    std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
    size_t total = 0, largest = 0, count = 0;
    double snapSeconds = 0, renderSeconds = 0;
    std::shared_ptr<const EngineSnapshot> middle;
    for (int32_t r = 0; r < engine.songRows(); ++r) {
      if (r % kSnapshotInterval == 0) {
        const auto s0 = Clock::now();
        std::shared_ptr<const EngineSnapshot> s = engine.snapshot();
        snapSeconds += since(s0);
        total += s->bytes;
        largest = std::max(largest, s->bytes);
        ++count;
        if (r == 1024) middle = s;
        store.add(s);
      }
      const auto r0 = Clock::now();
      engine.startRow();
      engine.mixBlock(block.data(), engine.samplesPerRow());
      renderSeconds += since(r0);
    }
    std::printf("rows: %d, render %.2f ms/row\n", engine.songRows(), 1000 * renderSeconds / engine.songRows());
    std::printf("snapshots: %zu, %.1f MB in all unthinned, average %.2f MB, largest %.2f MB, %.2f ms each\n", count,
                total / 1048576.0, total / 1048576.0 / static_cast<double>(count), largest / 1048576.0,
                1000 * snapSeconds / static_cast<double>(count));
    std::printf("store (256 MB budget): %zu snapshots, %.1f MB, peak %.1f MB\n", store.count(),
                store.bytes() / 1048576.0, store.peakBytes() / 1048576.0);
    if (middle) {
      const auto r0 = Clock::now();
      engine.restore(*middle);
      std::printf("restore: %.2f ms\n", 1000 * since(r0));
    }
  }

  // Reloads: play from a little before the row, edit at the row once it plays.
  for (const int32_t row : rows) {
    PacedRing ring;
    RowStream stream(ring);
    LiveRenderer renderer(stream);
    LiveSong song;
    if (!loadSong(input, &song)) return 1;
    const int32_t from = std::max(0, row - 12);
    renderer.start(std::move(song), from);
    stream.start(kLiveLeadFrames + 22050);
    while (!stream.playing().valid || stream.playing().at.row < row - 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The save: from here the reload compiles, loads and switches.
    const auto saved = LiveRenderer::Clock::now();
    songtool::SongInput again;
    if (!songtool::loadSongInput(songPath, bankPath, &again)) return 1;
    again.image = editedAt(again.image, row);
    LiveSong edited;
    if (!loadSong(again, &edited)) return 1;
    renderer.reload(std::move(edited), saved);
    ReloadReport report;
    while (!renderer.takeReport(&report)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("edit at row %d (playing row %d): continued at row %d, restored from row %d, first new row queued "
                "%.3f s after the save\n",
                row, stream.playing().at.row, report.continuedAt, report.restoredFrom, report.seconds);
    std::printf("  snapshots held: %zu, %.1f MB\n", renderer.snapshotCount(), renderer.snapshotBytes() / 1048576.0);
    renderer.stop();
    stream.stop();
  }
  return 0;
}
