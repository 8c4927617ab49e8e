// The composer's renderer: a thread that renders whole rows, exactly as a
// render does, into a RowStream; loops a range of rows; takes a new build of
// the song at a row boundary and continues with the exact state the new song
// has there, from snapshots of the engine kept while it plays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/rates.h"
#include "engine/engine.h"
#include "output/row_stream.h"

namespace qm {

constexpr int32_t kSnapshotInterval = 32;                  // rows between snapshots
constexpr size_t kSnapshotBudgetBytes = 256u << 20;        // all snapshots together
// Rows rendered ahead of the ring at most: enough to ride out a slow row or a
// snapshot on a busy machine, short enough that a reload takes back little.
constexpr int32_t kLiveAheadFrames = kSampleRate;  // one second

// A built song: its image and an engine loaded from it (not yet started), with
// whatever else must live as long as the engine (its sound bank).
struct LiveSong {
  std::shared_ptr<const std::vector<uint8_t>> image;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<void> keepAlive;
};

// Snapshots by row in a memory budget: when over it, the earliest rows are
// thinned first (every other one of the closest-spaced), a pinned row never.
class SnapshotStore {
 public:
  explicit SnapshotStore(size_t budgetBytes = kSnapshotBudgetBytes) : budget_(budgetBytes) {}
  void add(std::shared_ptr<const EngineSnapshot> snapshot);
  // The latest snapshot at or before `row`; null when none.
  std::shared_ptr<const EngineSnapshot> atOrBefore(int32_t row) const;
  bool has(int32_t row) const { return byRow_.count(row) != 0; }
  // Drops the snapshots after `row` (they belong to a song no longer played).
  void dropAfter(int32_t row);
  void pin(int32_t row) { pinned_ = row; }
  size_t bytes() const { return bytes_; }
  size_t count() const { return byRow_.size(); }
  size_t peakBytes() const { return peakBytes_; }

 private:
  void thin();

  size_t budget_;
  std::map<int32_t, std::shared_ptr<const EngineSnapshot>> byRow_;
  size_t bytes_ = 0;
  size_t peakBytes_ = 0;
  int32_t pinned_ = -1;
};

// One line about a reload, for the main thread to print.
struct ReloadReport {
  int32_t continuedAt = 0;  // the first row of the new song queued
  int32_t restoredFrom = 0;  // the snapshot's row (0: the song's start)
  int32_t firstDifferent = 0;
  double seconds = 0;  // from the request's time to the first new row queued
};

class LiveRenderer {
 public:
  using Clock = std::chrono::system_clock;

  explicit LiveRenderer(RowStream& stream) : stream_(stream) {}
  ~LiveRenderer();  // stops the thread
  LiveRenderer(const LiveRenderer&) = delete;
  LiveRenderer& operator=(const LiveRenderer&) = delete;

  // Plays rows first..last (inclusive) again and again, each pass from the
  // state at `first`; set before start.
  void setLoop(int32_t first, int32_t last);
  // Renders the rows before `fromRow` silently, then queues rows from it on.
  void start(LiveSong song, int32_t fromRow);
  void stop();

  // Hands over a new build; the thread switches to it before its next row.
  // `since` is when the change was made (the file's write), for the report.
  void reload(LiveSong song, Clock::time_point since);
  bool takeReport(ReloadReport* report);

  // The row the thread renders next, and whether it is still before the first row heard.
  int32_t renderRow() const { return renderRow_.load(); }
  bool prerolling() const { return prerolling_.load(); }
  size_t snapshotBytes();
  size_t snapshotPeakBytes();
  size_t snapshotCount();

 private:
  void threadBody(int32_t fromRow);
  // Renders rows silently up to `row` (exclusive), taking snapshots.
  bool advanceTo(int32_t row);
  void maybeSnapshot();
  // Renders the next row into pcm_; returns its frames.
  int32_t renderNextRow();
  bool switchSong();
  bool stopping() const { return stop_.load(); }

  RowStream& stream_;
  LiveSong song_;
  int32_t firstRow_ = 0;  // the first row to queue
  int32_t loopFirst_ = -1;
  int32_t loopLast_ = -1;
  std::vector<float> block_ = std::vector<float>(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> pcm_ = std::vector<int16_t>(2 * static_cast<size_t>(kMaxBlockFrames));
  // The song frame of every row's start rendered so far (index: row).
  std::vector<int64_t> rowFrames_{0};

  std::mutex mutex_;  // guards the pending song, the reports and the store
  LiveSong pending_;
  Clock::time_point pendingSince_;
  std::vector<ReloadReport> reports_;
  SnapshotStore store_;

  // The reload whose first new row is being queued: reported once it is.
  ReloadReport pendingReport_;
  Clock::time_point pendingReportSince_;
  bool reportOnPush_ = false;

  std::atomic<int32_t> renderRow_{0};
  std::atomic<bool> prerolling_{true};
  std::atomic<bool> pendingReady_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qm
