// The composer's rendering threads: the player's rows, loop passes and
// snapshots, and new builds catching up until they take over.
#include "output/live_render.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/image_diff.h"
#include "output/full_scale.h"

namespace qm {

namespace {

constexpr auto kQueueWait = std::chrono::milliseconds(2);
// A build that has reached the row the player queues next waits this long
// between looks for it to move on.
constexpr auto kCatchUpWait = std::chrono::milliseconds(1);

// The last row whose snapshots hold for both of two builds that first differ
// at `differs` (a snapshot at row D is the state before D's rows apply); -1
// for none.
int32_t sharedUpTo(int32_t differs) { return differs == 0 ? -1 : differs; }

}  // namespace

void SnapshotStore::add(std::shared_ptr<const EngineSnapshot> snapshot, int64_t songFrame) {
  if (!snapshot) return;
  const int32_t row = snapshot->songRow;
  auto [it, inserted] = byRow_.emplace(row, StoredState{});
  if (!inserted) bytes_ -= it->second.snapshot->bytes;
  bytes_ += snapshot->bytes;
  it->second = StoredState{std::move(snapshot), songFrame};
  thin();
  peakBytes_ = std::max(peakBytes_, bytes_);
}

StoredState SnapshotStore::atOrBefore(int32_t row) const {
  auto it = byRow_.upper_bound(row);
  if (it == byRow_.begin()) return {};
  return std::prev(it)->second;
}

std::vector<StoredState> SnapshotStore::dropAfter(int32_t row, bool keepPinned) {
  std::vector<StoredState> dropped;
  for (auto it = byRow_.upper_bound(row); it != byRow_.end();) {
    if (keepPinned && it->first == pinned_) {
      ++it;
      continue;
    }
    bytes_ -= it->second.snapshot->bytes;
    dropped.push_back(std::move(it->second));
    it = byRow_.erase(it);
  }
  return dropped;
}

StoredState SnapshotStore::dropEarliestAfter(int32_t row) {
  for (auto it = byRow_.upper_bound(row); it != byRow_.end(); ++it) {
    if (it->first == pinned_) continue;
    bytes_ -= it->second.snapshot->bytes;
    StoredState dropped = std::move(it->second);
    byRow_.erase(it);
    return dropped;
  }
  return {};
}

size_t SnapshotStore::bytesUpTo(int32_t row) const {
  size_t bytes = 0;
  for (auto it = byRow_.begin(); it != byRow_.end() && it->first <= row; ++it) bytes += it->second.snapshot->bytes;
  return bytes;
}

void SnapshotStore::addFrom(const SnapshotStore& other, int32_t lastRow) {
  for (const auto& [row, state] : other.byRow_) {
    if (row > lastRow) break;
    add(state.snapshot, state.songFrame);
  }
}

void SnapshotStore::thin() {
  while (bytes_ > budget_ && byRow_.size() > 1) {
    // The closest-spaced pair nearest the song's start loses its later member;
    // the newest snapshot and a pinned one stay.
    int32_t closest = std::numeric_limits<int32_t>::max();
    auto victim = byRow_.end();
    const auto newest = std::prev(byRow_.end());
    for (auto it = std::next(byRow_.begin()); it != newest; ++it) {
      const int32_t gap = it->first - std::prev(it)->first;
      if (it->first != pinned_ && gap < closest) {
        closest = gap;
        victim = it;
      }
    }
    if (victim == byRow_.end()) return;
    bytes_ -= victim->second.snapshot->bytes;
    byRow_.erase(victim);
  }
}

LiveRenderer::~LiveRenderer() { stop(); }

void LiveRenderer::setLoop(int32_t first, int32_t last) {
  loopFirst_ = first;
  loopLast_ = last;
  store_.pin(first);
}

void LiveRenderer::start(LiveSong song, int32_t fromRow, bool (*lowerPriority)()) {
  firstRow_ = fromRow;
  lowerPriority_ = lowerPriority;
  startImage_ = song.image;
  head_.song = std::move(song);
  head_.songFrame = 0;
  nextRow_.store(head_.song.engine->songRow());
  stop_.store(false);
  player_ = std::thread([this] { playerBody(); });
  catchUp_ = std::thread([this] { catchUpBody(); });
}

void LiveRenderer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (player_.joinable()) player_.join();
  if (catchUp_.joinable()) catchUp_.join();
}

void LiveRenderer::reload(LiveSong song, Clock::time_point since) {
  LiveSong replaced;  // a build the catch-up never began: freed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::move(pending_);
    pending_ = std::move(song);
    pendingSince_ = since;
    ++pendingSaves_;
    pendingReady_.store(true);
  }
  wake_.notify_all();
}

bool LiveRenderer::takeReport(ReloadReport* report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reports_.empty()) return false;
  *report = reports_.front();
  reports_.erase(reports_.begin());
  return true;
}

size_t LiveRenderer::snapshotBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.bytes() + catchUpBytes_.load();
}

size_t LiveRenderer::snapshotPeakBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.peakBytes();
}

size_t LiveRenderer::snapshotCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.count() + catchUpCount_.load();
}

int32_t LiveRenderer::renderNextRow(Playhead& head, float* block) {
  Engine& engine = *head.song.engine;
  engine.startRow();
  const int32_t n = engine.samplesPerRow();
  engine.mixBlock(block, n);
  head.songFrame += n;
  return n;
}

void LiveRenderer::playerBody() {
  // Before the first row heard the rows render silently, and a loop does not turn.
  bool preroll = true;
  while (!stopping()) {
    Engine* engine = head_.song.engine.get();
    if (preroll && engine->songRow() >= firstRow_) preroll = false;
    if (!preroll && loopLast_ >= 0 && engine->songRow() > loopLast_) {
      StoredState first;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        first = store_.atOrBefore(loopFirst_);
      }
      if (first.snapshot && first.snapshot->songRow == loopFirst_ && engine->restore(*first.snapshot))
        head_.songFrame = first.songFrame;
    }
    const int32_t row = engine->songRow();
    nextRow_.store(row);
    if (takeOffer(row, &preroll)) continue;

    // While a build catches up, a state past the rows it shares would only
    // crowd out its own (and be dropped at the switch); the loop's first row
    // is needed until then.
    if (snapshotDue(row) && (row <= catchUpShares_.load() || row == loopFirst_)) {
      bool kept = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        kept = store_.has(row);
      }
      if (!kept) {
        std::shared_ptr<const EngineSnapshot> snapshot = engine->snapshot();
        if (keep_ && snapshot && head_.song.image == startImage_) keep_(snapshot);
        std::lock_guard<std::mutex> lock(mutex_);
        store_.add(std::move(snapshot), head_.songFrame);
      }
    }
    RowPosition position{row, head_.songFrame};
    const int32_t frames = renderNextRow(head_, block_.data());
    renderRow_.store(engine->songRow());
    if (preroll) continue;

    engine->blockToPcm(block_.data(), pcm_.data(), 2 * static_cast<size_t>(frames));
    position.fullScaleSamples = static_cast<int32_t>(countFullScale(pcm_.data(), 2 * static_cast<size_t>(frames)));
    for (;;) {
      if (stopping()) return;
      // A new build taking over replaces this row (or an earlier one still queued).
      if (takeOffer(row, &preroll)) break;
      if (stream_.queuedFrames() < kLiveAheadFrames && stream_.push(position, pcm_.data(), frames)) {
        prerolling_.store(false);
        if (reportOnPush_) {
          reportOnPush_ = false;
          pendingReport_.continuedAt = row;
          pendingReport_.seconds = std::chrono::duration<double>(Clock::now() - pendingReportSince_).count();
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back(pendingReport_);
        }
        break;
      }
      std::this_thread::sleep_for(kQueueWait);
    }
  }
}

bool LiveRenderer::takeOffer(int32_t nextRow, bool* preroll) {
  if (!offerWaiting_.load()) return false;
  std::unique_ptr<CatchUp> taken;
  bool lowered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!offer_) return false;
    offerWaiting_.store(false);
    const int32_t at = offer_->head.song.engine->songRow();
    const bool queued = !prerolling_.load();
    const bool fits =
        (!queued && at <= firstRow_) || at == nextRow || (queued && stream_.dropFrom(at, kSwitchLeadFrames));
    if (!fits) {
      refused_ = std::move(offer_);
    } else {
      taken = std::move(offer_);
      lowered = catchUpLowered_;
      // The catch-up thread frees the song replaced, so the new one's first
      // row is queued without waiting for that.
      retired_ = std::move(head_.song);
      head_ = std::move(taken->head);
      // The playing song's states past the rows the two share give way to the new build's.
      retiredStates_ = store_.dropAfter(taken->sharedUpTo);
      store_.addFrom(taken->store, std::numeric_limits<int32_t>::max());
      catchUpShares_.store(std::numeric_limits<int32_t>::max());
      pendingReport_ = taken->report;
      pendingReportSince_ = taken->since;
      reportOnPush_ = true;
      if (!queued) *preroll = at < firstRow_;
    }
  }
  wake_.notify_all();
  if (taken) {
    catchUpBytes_.store(0);
    catchUpCount_.store(0);
    Engine& engine = *head_.song.engine;
    // Render threads of the player's priority in place of the catch-up's.
    if (lowered && engine.renderThreads() > 1) engine.setRenderThreads(engine.renderThreads());
    renderRow_.store(engine.songRow());
  }
  return taken != nullptr;
}

bool LiveRenderer::switchableAt(int32_t row) {
  if (prerolling_.load()) return row <= firstRow_;
  return row == nextRow_.load() || stream_.queuedBefore(row) >= kSwitchLeadFrames;
}

std::unique_ptr<LiveRenderer::CatchUp> LiveRenderer::offer(std::unique_ptr<CatchUp> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  offer_ = std::move(job);
  offerWaiting_.store(true);
  wake_.wait(lock, [this] { return !offer_ || pendingReady_.load() || stopping(); });
  offerWaiting_.store(false);
  if (offer_) return std::move(offer_);  // withdrawn: a newer build came, or the renderer stops
  LiveSong replaced = std::move(retired_);
  std::vector<StoredState> replacedStates = std::move(retiredStates_);
  std::unique_ptr<CatchUp> refused = std::move(refused_);  // null when the player took it
  lock.unlock();
  return refused;
}

std::unique_ptr<LiveRenderer::CatchUp> LiveRenderer::beginCatchUp(std::unique_ptr<CatchUp> previous,
                                                                  const std::vector<uint8_t>& playingImage) {
  auto job = std::make_unique<CatchUp>();
  int32_t saves = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->head.song = std::move(pending_);
    job->since = pendingSince_;
    saves = std::exchange(pendingSaves_, 0);
    pendingReady_.store(false);
  }
  const std::vector<uint8_t>& image = *job->head.song.image;
  // The latest state that holds for the new build at or before the row the
  // player queues next: the playing song's, or one the older build reached.
  const int32_t target = nextRow_.load();
  const int32_t differs = firstDifferingRow(playingImage, image);
  job->sharedUpTo = sharedUpTo(differs);
  job->report.firstDifferent = differs;
  job->report.saves = saves;
  StoredState from;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    from = store_.atOrBefore(std::min(job->sharedUpTo, target));
    // One budget for the states of both: the new build's get what the
    // playing song's it shares leave, and take the place of the others.
    const size_t shared = std::min(store_.bytesUpTo(job->sharedUpTo), kSnapshotBudgetBytes);
    job->store = SnapshotStore(kSnapshotBudgetBytes - shared);
    catchUpShares_.store(job->sharedUpTo);
  }
  if (loopFirst_ >= 0) job->store.pin(loopFirst_);
  if (previous) {
    job->report.saves += previous->report.saves;
    const int32_t kept = sharedUpTo(firstDifferingRow(*previous->head.song.image, image));
    Playhead& was = previous->head;
    if (was.song.engine->songRow() <= kept) previous->store.add(was.song.engine->snapshot(), was.songFrame);
    job->store.addFrom(previous->store, kept);
    const StoredState reached = job->store.atOrBefore(target);
    if (reached.snapshot && (!from.snapshot || reached.snapshot->songRow > from.snapshot->songRow)) from = reached;
  }
  Engine& engine = *job->head.song.engine;
  if (from.snapshot && engine.restore(*from.snapshot)) {
    job->head.songFrame = from.songFrame;
    job->report.restoredFrom = from.snapshot->songRow;
  }
  // The engine's render threads started where it was loaded: these take this thread's priority.
  if (catchUpLowered_ && engine.renderThreads() > 1) engine.setRenderThreads(engine.renderThreads());
  catchUpBytes_.store(job->store.bytes());
  catchUpCount_.store(job->store.count());
  return job;
}

void LiveRenderer::catchUpBody() {
  catchUpLowered_ = lowerPriority_ && lowerPriority_();
  std::shared_ptr<const std::vector<uint8_t>> playing = startImage_;
  std::unique_ptr<CatchUp> job;
  while (!stopping()) {
    if (pendingReady_.load()) {
      job = beginCatchUp(std::move(job), *playing);
      continue;
    }
    if (!job) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return pendingReady_.load() || stopping(); });
      continue;
    }
    Engine& engine = *job->head.song.engine;
    const int32_t row = engine.songRow();
    if (switchableAt(row)) {
      std::shared_ptr<const std::vector<uint8_t>> image = job->head.song.image;
      job = offer(std::move(job));
      if (!job) playing = std::move(image);
      continue;
    }
    // Past the row the player queues next (it has not got there yet): wait for it.
    if (row > nextRow_.load()) {
      std::this_thread::sleep_for(kCatchUpWait);
      continue;
    }
    if (snapshotDue(row) && !job->store.has(row)) {
      bool kept = false;
      if (row <= job->sharedUpTo) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept = store_.has(row);
      }
      if (!kept) {
        job->store.add(engine.snapshot(), job->head.songFrame);
        catchUpBytes_.store(job->store.bytes());
        catchUpCount_.store(job->store.count());
        std::vector<StoredState> pushedOut;  // freed after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        while (store_.bytes() + job->store.bytes() > kSnapshotBudgetBytes) {
          StoredState state = store_.dropEarliestAfter(job->sharedUpTo);
          if (!state.snapshot) break;
          pushedOut.push_back(std::move(state));
        }
      }
    }
    renderNextRow(job->head, catchUpBlock_.data());
  }
}

}  // namespace qm
