// The composer's renderer: a thread that renders whole rows, exactly as a
// render does, into a RowStream, and loops a range of rows. A new build of the
// song catches up in the background, on an engine of its own, from the latest
// state kept (snapshots of both builds) that holds for it, while the old song
// plays on; it takes over at a row boundary not yet begun, with the exact
// state the new song has there, so a reload never leaves the device without
// rows. A newer build cancels the catch-up of an older one and starts from
// the states that one had reached where the two agree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <functional>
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
constexpr size_t kSnapshotBudgetBytes = 256u << 20;        // all snapshots together, of every build
// Rows rendered ahead of the ring at most: enough to ride out a slow row or a
// snapshot on a busy machine, short enough that a reload takes back little.
constexpr int32_t kLiveAheadFrames = kSampleRate;  // one second
// A new build takes over at a queued row only with this much queued ahead of
// it, on top of the ring's lead: time for its first row to render in the
// player on a busy machine before the queue plays out.
constexpr int32_t kSwitchLeadFrames = 3 * kSampleRate / 10;  // 300 ms

// A built song: its image and an engine loaded from it (not yet started), with
// whatever else must live as long as the engine (its sound bank).
struct LiveSong {
  std::shared_ptr<const std::vector<uint8_t>> image;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<void> keepAlive;
};

// A snapshot and the song frame its row starts at (rows rendered after a
// restore go on counting the song's time from it).
struct StoredState {
  std::shared_ptr<const EngineSnapshot> snapshot;
  int64_t songFrame = 0;
};

// Snapshots by row in a memory budget: when over it, the earliest rows are
// thinned first (every other one of the closest-spaced), a pinned row never.
class SnapshotStore {
 public:
  explicit SnapshotStore(size_t budgetBytes = kSnapshotBudgetBytes) : budget_(budgetBytes) {}
  void add(std::shared_ptr<const EngineSnapshot> snapshot, int64_t songFrame = 0);
  // The latest snapshot at or before `row`; none when there is none.
  StoredState atOrBefore(int32_t row) const;
  bool has(int32_t row) const { return byRow_.count(row) != 0; }
  // Drops the snapshots after `row` (they belong to a song no longer played),
  // or all but the pinned one there; gives them to the caller to free.
  std::vector<StoredState> dropAfter(int32_t row, bool keepPinned = false);
  // Drops the earliest snapshot after `row` but the pinned one and gives it
  // to the caller; none when there is none.
  StoredState dropEarliestAfter(int32_t row);
  size_t bytesUpTo(int32_t row) const;
  // Adds the other store's snapshots at rows up to `lastRow` (shared, not copied).
  void addFrom(const SnapshotStore& other, int32_t lastRow);
  void pin(int32_t row) { pinned_ = row; }
  size_t bytes() const { return bytes_; }
  size_t count() const { return byRow_.size(); }
  size_t peakBytes() const { return peakBytes_; }

 private:
  void thin();

  size_t budget_;
  std::map<int32_t, StoredState> byRow_;
  size_t bytes_ = 0;
  size_t peakBytes_ = 0;
  int32_t pinned_ = -1;
};

// One line about a reload, for the main thread to print.
struct ReloadReport {
  int32_t continuedAt = 0;   // the first row of the new song queued
  int32_t restoredFrom = 0;  // the snapshot's row (0: the song's start)
  int32_t firstDifferent = 0;
  int32_t saves = 1;   // the builds handed over since the last switch; the last one is heard
  double seconds = 0;  // from the last build's time to its first row queued
};

class LiveRenderer {
 public:
  using Clock = std::chrono::system_clock;

  explicit LiveRenderer(RowStream& stream) : stream_(stream) {}
  ~LiveRenderer();  // stops the threads
  LiveRenderer(const LiveRenderer&) = delete;
  LiveRenderer& operator=(const LiveRenderer&) = delete;

  // Plays rows first..last (inclusive) again and again, each pass from the
  // state at `first`; set before start.
  void setLoop(int32_t first, int32_t last);
  // Hands each state the player keeps of the song it started with (not of a
  // build reloaded since) to `keep`, on the player's thread; set before start.
  void setKeep(std::function<void(std::shared_ptr<const EngineSnapshot>)> keep) { keep_ = std::move(keep); }
  // Renders the rows before `fromRow` silently, then queues rows from it on.
  // `lowerPriority`, when given, is the first thing the catch-up thread
  // does (true when it could): it and the render threads its engines start
  // then yield to the others, so that a build catching up never takes the
  // processor from the player or the stream.
  void start(LiveSong song, int32_t fromRow, bool (*lowerPriority)() = nullptr);
  void stop();

  // Hands over a new build, which catches up in the background and takes
  // over once it reaches a row not yet begun; a build handed over before
  // then replaces it. `since` is when the change was made (the file's
  // write), for the report.
  void reload(LiveSong song, Clock::time_point since);
  bool takeReport(ReloadReport* report);

  // The row the player renders next, and whether no row has been queued yet.
  int32_t renderRow() const { return renderRow_.load(); }
  bool prerolling() const { return prerolling_.load(); }
  // The snapshots of the song playing, and of a build catching up, together.
  size_t snapshotBytes();
  size_t snapshotPeakBytes();
  size_t snapshotCount();

 private:
  // An engine and the song frame its next row starts at.
  struct Playhead {
    LiveSong song;
    int64_t songFrame = 0;
  };
  // A new build catching up on its own engine.
  struct CatchUp {
    Playhead head;
    SnapshotStore store;      // its own states, taken while it catches up
    int32_t sharedUpTo = -1;  // the playing song's snapshots up to this row hold for it too
    ReloadReport report;
    Clock::time_point since;
  };

  // The player thread: rows of the song playing into the stream.
  void playerBody();
  // Takes the offered build when it can continue at `nextRow` (the row the
  // player would queue next) or at a queued row not yet begun, else hands it
  // back; true when taken. `preroll` is set when the new build still has rows
  // to render silently before the first row heard.
  bool takeOffer(int32_t nextRow, bool* preroll);
  // The catch-up thread: new builds up to a row the player can switch at.
  void catchUpBody();
  std::unique_ptr<CatchUp> beginCatchUp(std::unique_ptr<CatchUp> previous, const std::vector<uint8_t>& playingImage);
  // Whether the player could switch to a build at `row` now.
  bool switchableAt(int32_t row);
  // Parks the build for the player; back when refused or a newer build came, null when taken.
  std::unique_ptr<CatchUp> offer(std::unique_ptr<CatchUp> job);
  bool snapshotDue(int32_t row) const { return row % kSnapshotInterval == 0 || row == loopFirst_; }
  // Renders the head's next row into `block`; returns its frames.
  static int32_t renderNextRow(Playhead& head, float* block);
  bool stopping() const { return stop_.load(); }

  RowStream& stream_;
  int32_t firstRow_ = 0;  // the first row to queue
  int32_t loopFirst_ = -1;
  int32_t loopLast_ = -1;

  // The player thread's own.
  Playhead head_;
  std::vector<float> block_ = std::vector<float>(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> pcm_ = std::vector<int16_t>(2 * static_cast<size_t>(kMaxBlockFrames));
  // The reload whose first new row is being queued: reported once it is.
  ReloadReport pendingReport_;
  Clock::time_point pendingReportSince_;
  bool reportOnPush_ = false;

  // The catch-up thread's own.
  std::shared_ptr<const std::vector<uint8_t>> startImage_;
  std::function<void(std::shared_ptr<const EngineSnapshot>)> keep_;
  bool (*lowerPriority_)() = nullptr;
  bool catchUpLowered_ = false;  // its priority, and that of the render threads it starts
  std::vector<float> catchUpBlock_ = std::vector<float>(2 * static_cast<size_t>(kMaxBlockFrames));

  // Guards the pending build, the offer, the reports and the player's store.
  std::mutex mutex_;
  std::condition_variable wake_;  // the catch-up thread waits on it for a build or an answer
  LiveSong pending_;
  Clock::time_point pendingSince_;
  int32_t pendingSaves_ = 0;          // builds handed over since the catch-up thread last took one
  std::unique_ptr<CatchUp> offer_;    // parked at its row for the player
  std::unique_ptr<CatchUp> refused_;  // handed back by the player
  // What a switch replaced, for the catch-up thread to free: the song and its states.
  LiveSong retired_;
  std::vector<StoredState> retiredStates_;
  std::vector<ReloadReport> reports_;
  SnapshotStore store_;  // the playing song's states

  std::atomic<int32_t> renderRow_{0};
  std::atomic<int32_t> nextRow_{0};  // the row the player queues next
  std::atomic<bool> prerolling_{true};
  std::atomic<bool> pendingReady_{false};
  std::atomic<bool> offerWaiting_{false};
  std::atomic<size_t> catchUpBytes_{0};  // the snapshots of the build catching up
  std::atomic<size_t> catchUpCount_{0};
  // While a build catches up, the rows up to which the playing song's
  // states hold for it too: the player keeps no others (but its loop's).
  std::atomic<int32_t> catchUpShares_{std::numeric_limits<int32_t>::max()};
  std::atomic<bool> stop_{false};
  std::thread player_;
  std::thread catchUp_;
};

}  // namespace qm
