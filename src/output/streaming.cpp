// The streaming thread, its passes and the stop handshake.
#include "output/streaming.h"

#include <algorithm>
#include <chrono>

namespace qm {

namespace {
constexpr auto kPassInterval = std::chrono::milliseconds(3);
// While a pass waits for a longer block the thread sleeps until about then,
// never longer than this, so a stop request is still seen at once.
constexpr auto kLongestWait = std::chrono::milliseconds(40);
constexpr auto kStopPollInterval = std::chrono::milliseconds(1);
}  // namespace

Streamer::Streamer(BlockSource& source, AudioRing& ring, int32_t minPassFrames)
    : source_(source),
      ring_(ring),
      minPassFrames_(std::max<int32_t>(1, minPassFrames)),
      scratchBuffer_(new float[2 * static_cast<size_t>(kMaxFreeFrames)]()) {}

Streamer::~Streamer() { stopStreaming(); }

int32_t Streamer::freeFrames() const { return qm::freeFrames(ring_.playFrame(), state_.writeFrame.load()); }

void Streamer::startStreaming(PriorityHook raisePriority) {
  if (thread_.joinable()) return;
  // Running is set before the thread exists, so a stop asked at once is not
  // overwritten by the thread's start.
  state_.stopState.store(kStopRunning);
  thread_ = std::thread([this] { streamThread(); });
  if (raisePriority) raisePriority(thread_);
}

void Streamer::stopStreaming() {
  if (!thread_.joinable()) return;
  int32_t expected = kStopRunning;
  // A thread whose play failed has already written "stopped": keep it.
  state_.stopState.compare_exchange_strong(expected, kStopRequested);
  while (state_.stopState.load() != kStopped) std::this_thread::sleep_for(kStopPollInterval);
  thread_.join();
}

void Streamer::streamThread() {
  if (!ring_.play()) {
    playError_ = ring_.lastError();
    playFailed_.store(true);
    state_.stopState.store(kStopped);
    return;
  }
  do {
    catchUp();
    std::this_thread::sleep_for(nextPassIn());
  } while (state_.stopState.load() == kStopRunning);
  ring_.stop();
  state_.stopState.store(kStopped);  // the thread's last access to shared state
}

std::chrono::microseconds Streamer::nextPassIn() const {
  // The frames the cursor must still free before the next wake renders.
  const int64_t missing = static_cast<int64_t>(minPassFrames_) - freeFrames();
  const auto untilThen = std::chrono::microseconds(missing * 1000000 / kSampleRate);
  return std::clamp<std::chrono::microseconds>(untilThen, kPassInterval, kLongestWait);
}

int32_t Streamer::catchUp() {
  if (state_.rowFramesLeft.load() > 0 && freeFrames() < minPassFrames_) return 0;
  int32_t written = 0;
  for (;;) {
    const int32_t n = streamPass();
    written += n;
    if (n == 0 || state_.stopState.load() != kStopRunning) return written;
  }
}

int32_t Streamer::streamPass() {
  const int32_t f = freeFrames();
  const int32_t rowLeft = state_.rowFramesLeft.load();
  int32_t n = std::min(f, rowLeft);
  if (n < rowLeft && n < minPassFrames_) n = 0;  // wait for a longer block
  if (n >= 1) {
    float* scratch = scratchBuffer_.get();
    source_.mixBlock(scratch, n, f >= kBehindFrames);
    state_.writingBlock.store(1);
    const int32_t writeFrame = state_.writeFrame.load();
    const RingRegions regions = ring_.lock(writeFrame, n);
    const size_t firstValues = 2 * static_cast<size_t>(regions.firstFrames);
    source_.blockToPcm(scratch, regions.first, firstValues);
    if (regions.second)
      source_.blockToPcm(scratch + firstValues, regions.second, 2 * static_cast<size_t>(regions.secondFrames));
    ring_.unlock(regions);
    state_.framesWritten.fetch_add(n);
    state_.writeFrame.store((writeFrame + n) % kRingFrames);
    state_.writingBlock.store(0);
  }
  const int32_t left = state_.rowFramesLeft.load() - n;
  state_.rowFramesLeft.store(left);
  if (left == 0) {
    source_.startRow();
    state_.rowFramesLeft.store(source_.samplesPerRow());
  }
  return n;
}

}  // namespace qm
