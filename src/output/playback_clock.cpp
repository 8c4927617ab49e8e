// The playback clock and the status line it feeds.
#include "output/playback_clock.h"

#include "dsp/math.h"

namespace qm {

namespace {
// Single precision on purpose: frames are divided by the float nearest 44.1.
constexpr float kFramesPerMs = 44.1f;
}  // namespace

PlaybackClock::PlaybackClock(const StreamState& state, const AudioRing& ring, MonotonicCounter& counter)
    : state_(state), ring_(ring), counter_(counter) {}

void PlaybackClock::start() { previousCounter_ = counter_.counter(); }

int32_t PlaybackClock::playbackClock() {
  int32_t frames = state_.framesWritten.load();
  if (state_.writingBlock.load() == 0) {
    // Wraps like the 32-bit word it is after half a day of playing.
    const int32_t free = freeFrames(ring_.playFrame(), state_.writeFrame.load());
    frames = static_cast<int32_t>(static_cast<uint32_t>(frames) + static_cast<uint32_t>(free));
  }
  int32_t audioMs = roundToInt(static_cast<double>(frames) / static_cast<double>(kFramesPerMs));
  if (audioMs < 0) audioMs = 0;
  if (audioMs == 0) return 0;

  const int64_t now = counter_.counter();
  const int64_t frequency = counter_.frequency();
  clockSeconds_ += static_cast<double>(now - previousCounter_) / static_cast<double>(frequency);
  previousCounter_ = now;

  int32_t timerMs = roundToInt(clockSeconds_ * 1000.0 - kClockLatencyMs + clockOffsetMs_);
  if (timerMs < 0) timerMs = 0;
  if (absInt(timerMs - audioMs) > kClockToleranceMs) clockOffsetMs_ += audioMs - timerMs;
  return timerMs;
}

}  // namespace qm
