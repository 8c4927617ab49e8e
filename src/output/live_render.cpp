// The composer's rendering thread: rows, loop passes, snapshots and reloads.
#include "output/live_render.h"

#include <algorithm>
#include <limits>

#include "engine/image_diff.h"

namespace qm {

namespace {
constexpr auto kQueueWait = std::chrono::milliseconds(2);
}  // namespace

void SnapshotStore::add(std::shared_ptr<const EngineSnapshot> snapshot) {
  if (!snapshot) return;
  const int32_t row = snapshot->songRow;
  auto [it, inserted] = byRow_.emplace(row, nullptr);
  if (!inserted) bytes_ -= it->second->bytes;
  bytes_ += snapshot->bytes;
  it->second = std::move(snapshot);
  thin();
  peakBytes_ = std::max(peakBytes_, bytes_);
}

std::shared_ptr<const EngineSnapshot> SnapshotStore::atOrBefore(int32_t row) const {
  auto it = byRow_.upper_bound(row);
  if (it == byRow_.begin()) return nullptr;
  return std::prev(it)->second;
}

void SnapshotStore::dropAfter(int32_t row) {
  for (auto it = byRow_.upper_bound(row); it != byRow_.end();) {
    bytes_ -= it->second->bytes;
    it = byRow_.erase(it);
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
    bytes_ -= victim->second->bytes;
    byRow_.erase(victim);
  }
}

LiveRenderer::~LiveRenderer() { stop(); }

void LiveRenderer::setLoop(int32_t first, int32_t last) {
  loopFirst_ = first;
  loopLast_ = last;
  store_.pin(first);
}

void LiveRenderer::start(LiveSong song, int32_t fromRow) {
  song_ = std::move(song);
  stop_.store(false);
  thread_ = std::thread([this, fromRow] { threadBody(fromRow); });
}

void LiveRenderer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void LiveRenderer::reload(LiveSong song, Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = std::move(song);
  pendingSince_ = since;
  pendingReady_.store(true);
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
  return store_.bytes();
}

size_t LiveRenderer::snapshotPeakBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.peakBytes();
}

size_t LiveRenderer::snapshotCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.count();
}

void LiveRenderer::maybeSnapshot() {
  const int32_t row = song_.engine->songRow();
  if (row % kSnapshotInterval != 0 && row != loopFirst_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_.has(row)) return;
  }
  std::shared_ptr<const EngineSnapshot> snapshot = song_.engine->snapshot();
  std::lock_guard<std::mutex> lock(mutex_);
  store_.add(std::move(snapshot));
}

int32_t LiveRenderer::renderNextRow() {
  Engine& engine = *song_.engine;
  const size_t row = static_cast<size_t>(engine.songRow());
  engine.startRow();
  const int32_t n = engine.samplesPerRow();
  engine.mixBlock(block_.data(), n);
  if (rowFrames_.size() < row + 2) rowFrames_.resize(row + 2);
  rowFrames_[row + 1] = rowFrames_[row] + n;
  renderRow_.store(engine.songRow());
  return n;
}

bool LiveRenderer::advanceTo(int32_t row) {
  while (song_.engine->songRow() < row) {
    if (stopping()) return false;
    maybeSnapshot();
    renderNextRow();
  }
  return true;
}

bool LiveRenderer::switchSong() {
  LiveSong next;
  Clock::time_point since;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = std::move(pending_);
    since = pendingSince_;
    pendingReady_.store(false);
  }
  const RowPosition at = stream_.dropUnstarted();
  // Nothing queued yet: the row that was to be queued first.
  const int32_t target = at.row >= 0 ? at.row : firstRow_;
  const int32_t differs = firstDifferingRow(*song_.image, *next.image);

  std::shared_ptr<const EngineSnapshot> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A snapshot at row D holds the state before D's rows apply, the same in both songs.
    store_.dropAfter(differs == 0 ? -1 : differs);
    snapshot = store_.atOrBefore(std::min(differs, target));
  }
  if (snapshot && !next.engine->restore(*snapshot)) snapshot = nullptr;
  song_ = std::move(next);
  rowFrames_.resize(static_cast<size_t>(snapshot ? snapshot->songRow : 0) + 1);
  if (!advanceTo(target)) return false;

  ReloadReport report;
  report.continuedAt = target;
  report.restoredFrom = snapshot ? snapshot->songRow : 0;
  report.firstDifferent = differs;
  pendingReport_ = report;
  pendingReportSince_ = since;
  reportOnPush_ = true;
  return true;
}

void LiveRenderer::threadBody(int32_t fromRow) {
  firstRow_ = fromRow;
  if (!advanceTo(fromRow)) return;
  prerolling_.store(false);
  while (!stopping()) {
    if (pendingReady_.load()) {
      if (!switchSong()) return;
      continue;
    }
    if (loopLast_ >= 0 && song_.engine->songRow() > loopLast_) {
      std::shared_ptr<const EngineSnapshot> snapshot;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = store_.atOrBefore(loopFirst_);
      }
      if (snapshot && song_.engine->restore(*snapshot)) {
        if (!advanceTo(loopFirst_)) return;
      }
    }
    maybeSnapshot();
    const int32_t row = song_.engine->songRow();
    const int32_t frames = renderNextRow();
    song_.engine->blockToPcm(block_.data(), pcm_.data(), 2 * static_cast<size_t>(frames));
    const RowPosition position{row, rowFrames_[static_cast<size_t>(row)]};
    for (;;) {
      if (stopping() || pendingReady_.load()) break;
      if (stream_.queuedFrames() < kLiveAheadFrames && stream_.push(position, pcm_.data(), frames)) {
        if (reportOnPush_) {
          reportOnPush_ = false;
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

}  // namespace qm
