// The row queue, the lead-keeping streaming thread and the position lookup.
#include "output/row_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qm {

namespace {
// The streaming thread sleeps this long between passes, and between checks while it waits for the
// prefill.
constexpr auto kPassInterval = std::chrono::milliseconds(3);
// A device copies from its cursor in blocks; frames this close to the cursor
// may be in the middle of a copy and are not written.
constexpr int32_t kCursorMarginFrames = 2048;
}  // namespace

// Queue and scratch hold two int16 samples per frame (interleaved stereo), so their sizes are
// twice the frame counts; scratch_ takes the frames one fill pops before they go to the ring.
RowStream::RowStream(AudioRing& ring, int32_t queueFrames)
    : ring_(ring),
      queue_(2 * static_cast<size_t>(queueFrames)),
      queueFrames_(queueFrames),
      marks_(kLiveMarkCount),
      scratch_(2 * static_cast<size_t>(kLiveLeadFrames + kLiveGuardFrames)) {}

RowStream::~RowStream() { stop(); }

// The queue is a ring of frames indexed by the ever-growing counters queueWrite_ and queueRead_,
// so their difference is the queued count and the counter modulo queueFrames_ is the slot.
bool RowStream::push(const RowPosition& position, const int16_t* pcm, int32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t queued = queueWrite_ - queueRead_;
  // A row longer than the queue waits for an empty queue and is then cut to it.
  if (frames > queueFrames_ && queued == 0) frames = queueFrames_;
  if (queued + frames > queueFrames_) return false;
  // Marks of rows not yet begun are never overwritten; older ones may be.
  const int64_t oldestNeeded = std::max<int64_t>(currentMark_, 0);
  // One slot is kept spare, so the slot of the mark being popped is never reused while it plays.
  if (marksWritten_ - oldestNeeded >= kLiveMarkCount - 1) return false;

  // The copy splits where the circle wraps; 4 bytes make one stereo frame.
  for (int32_t done = 0; done < frames;) {
    const int32_t at = static_cast<int32_t>(queueWrite_ % queueFrames_);
    const int32_t n = std::min(frames - done, queueFrames_ - at);
    std::memcpy(queue_.data() + 2 * static_cast<size_t>(at), pcm + 2 * static_cast<size_t>(done),
                4 * static_cast<size_t>(n));
    queueWrite_ += n;
    done += n;
  }
  Mark& m = marks_[static_cast<size_t>(marksWritten_ % kLiveMarkCount)];
  m.position = position;
  m.frames = frames;
  // -1 marks a row not yet begun; popLocked sets the ring frame, and playing() skips rows without
  // one.
  m.ringFrame = -1;
  ++marksWritten_;
  return true;
}

int32_t RowStream::queuedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(queueWrite_ - queueRead_);
}

// Queued frames past the current row belong to the later marks in order, so summing their lengths
// finds where the matching row starts. Example: 100 frames left of the current row, then row 5
// (200 frames), then row 6; dropFrom(6) gives ahead 300 and cuts the queue to 300 frames.
bool RowStream::dropFrom(int32_t row, int32_t keepFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks after the current one have not begun; the queue's last frames are theirs.
  int64_t first = -1;
  int64_t ahead = currentLeft_;
  for (int64_t i = currentMark_ + 1; i < marksWritten_; ++i) {
    const Mark& m = marks_[static_cast<size_t>(i % kLiveMarkCount)];
    if (m.position.row == row) {
      first = i;
      break;
    }
    ahead += m.frames;
  }
  if (first < 0 || ahead < keepFrames) return false;
  marksWritten_ = first;
  queueWrite_ = queueRead_ + ahead;
  return true;
}

// The same walk as dropFrom, without removing anything.
int32_t RowStream::queuedBefore(int32_t row) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t frames = currentLeft_;
  for (int64_t i = currentMark_ + 1; i < marksWritten_; ++i) {
    const Mark& m = marks_[static_cast<size_t>(i % kLiveMarkCount)];
    if (m.position.row == row) return static_cast<int32_t>(frames);
    frames += m.frames;
  }
  return -1;
}

// The caller holds mutex_. A row's ring frame is written_ + n because writeRing puts the popped
// frames at written_. Popping stops when no later mark exists.
int32_t RowStream::popLocked(int16_t* out, int32_t frames) {
  int32_t n = 0;
  while (n < frames) {
    if (currentLeft_ == 0) {
      if (currentMark_ + 1 >= marksWritten_) break;
      ++currentMark_;
      Mark& m = marks_[static_cast<size_t>(currentMark_ % kLiveMarkCount)];
      m.ringFrame = written_ + n;
      currentLeft_ = m.frames;
      continue;
    }
    const int32_t at = static_cast<int32_t>(queueRead_ % queueFrames_);
    const int32_t take = std::min({frames - n, currentLeft_, queueFrames_ - at});
    std::memcpy(out + 2 * static_cast<size_t>(n), queue_.data() + 2 * static_cast<size_t>(at),
                4 * static_cast<size_t>(take));
    queueRead_ += take;
    currentLeft_ -= take;
    n += take;
  }
  return n;
}

void RowStream::writeRing(int64_t at, const int16_t* pcm, int32_t frames) {
  if (frames <= 0) return;
  // Absolute frames map to ring offsets modulo kRingFrames; the lock may return two regions when
  // the span crosses the ring's end.
  const RingRegions r = ring_.lock(static_cast<int32_t>(at % kRingFrames), frames);
  std::memcpy(r.first, pcm, 4 * static_cast<size_t>(r.firstFrames));
  if (r.second)
    std::memcpy(r.second, pcm + 2 * static_cast<size_t>(r.firstFrames), 4 * static_cast<size_t>(r.secondFrames));
  ring_.unlock(r);
}

void RowStream::silenceRing(int64_t from, int64_t to) {
  while (from < to) {
    // At most kMaxFreeFrames frames go into each lock.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(to - from, kMaxFreeFrames));
    const RingRegions r = ring_.lock(static_cast<int32_t>(from % kRingFrames), n);
    std::memset(r.first, 0, 4 * static_cast<size_t>(r.firstFrames));
    if (r.second) std::memset(r.second, 0, 4 * static_cast<size_t>(r.secondFrames));
    ring_.unlock(r);
    from += n;
  }
}

void RowStream::fill(int32_t frames, bool devicePlaying) {
  const int32_t cursorFrame = ring_.playFrame();
  // Unwraps the cursor: if it passed the ring's end since the last pass, adding kRingFrames before
  // the modulo keeps the step positive. Each step is taken as less than one full turn.
  cursor_ += (cursorFrame - lastCursor_ + kRingFrames) % kRingFrames;
  lastCursor_ = cursorFrame;
  if (devicePlaying && written_ < cursor_ + kCursorMarginFrames) {
    // The cursor caught up with the queued audio: it plays the guard's silence
    // until the writing resumes past it.
    const int64_t resumeAt = cursor_ + kCursorMarginFrames;
    // Underrun counts only once some frames were popped, so the wait before the first row is not
    // counted.
    if (queueRead_ > 0) underrunFrames_.fetch_add(resumeAt - written_);
    written_ = resumeAt;
  }
  const int64_t target = cursor_ + frames;
  if (written_ < target) {
    // try_to_lock keeps this thread from waiting on the producer or main thread; when the lock is
    // busy, this pass writes no audio but still extends the silence.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      const int32_t n = popLocked(scratch_.data(), static_cast<int32_t>(target - written_));
      lock.unlock();
      writeRing(written_, scratch_.data(), n);
      written_ += n;
    }
  }
  const int64_t silentTo = cursor_ + frames + kLiveGuardFrames;
  if (silenced_ < silentTo) {
    // Starting at written_ or later keeps written audio from being zeroed.
    silenceRing(std::max(silenced_, written_), silentTo);
    silenced_ = silentTo;
  }
  silenced_ = std::max(silenced_, written_);
  // Published so playing() can read the cursor without the stream's own state.
  cursorShared_.store(cursor_);
}

void RowStream::pass() { fill(kLiveLeadFrames, true); }

void RowStream::start(int32_t prefillFrames, bool (*raisePriority)(std::thread&)) {
  // A second start while the thread exists does nothing.
  if (thread_.joinable()) return;
  stopRequested_.store(false);
  thread_ = std::thread([this, prefillFrames] { threadBody(prefillFrames); });
  if (raisePriority) raisePriority(thread_);
}

void RowStream::stop() {
  if (!thread_.joinable()) return;
  stopRequested_.store(true);
  thread_.join();
}

void RowStream::threadBody(int32_t prefillFrames) {
  while (!stopRequested_.load() && queuedFrames() < prefillFrames) std::this_thread::sleep_for(kPassInterval);
  if (stopRequested_.load()) return;
  // The device is not yet playing, so written_ is not pushed past the cursor and the prefill lands
  // right at it.
  fill(kLiveLeadFrames, false);
  if (!ring_.play()) {
    playError_ = ring_.lastError();
    playFailed_.store(true);
    return;
  }
  playing_.store(true);
  while (!stopRequested_.load()) {
    pass();
    std::this_thread::sleep_for(kPassInterval);
  }
  ring_.stop();
  playing_.store(false);
}

PlayingPosition RowStream::playing() {
  // The cursor is read before the lock; marks started later than it are skipped below.
  const int64_t cursor = cursorShared_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  PlayingPosition p;
  // Slots of marks older than this have been reused by newer pushes.
  const int64_t oldest = std::max<int64_t>(0, marksWritten_ - kLiveMarkCount + 1);
  for (int64_t i = std::min(currentMark_, marksWritten_ - 1); i >= oldest; --i) {
    const Mark& m = marks_[static_cast<size_t>(i % kLiveMarkCount)];
    if (m.ringFrame < 0 || m.ringFrame > cursor) continue;
    p.at = m.position;
    // Capped at the row's length, so a cursor in the guard's silence after the last row reports
    // that row as fully played.
    p.frameInRow = static_cast<int32_t>(std::min<int64_t>(cursor - m.ringFrame, m.frames));
    p.valid = true;
    break;
  }
  return p;
}

}  // namespace qm
