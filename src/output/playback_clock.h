// The playing time shown on the status line: a smooth counter-based estimate,
// pulled towards the frames handed to the ring when the two drift apart.
#pragma once

#include <cstdint>

#include "output/audio_ring.h"
#include "output/streaming.h"

namespace qm {

// A steadily increasing counter and its ticks per second.
class MonotonicCounter {
 public:
  virtual ~MonotonicCounter() = default;
  virtual int64_t counter() = 0;
  virtual int64_t frequency() = 0;
};

constexpr int32_t kClockLatencyMs = 2000;  // the ring's two seconds
constexpr int32_t kClockToleranceMs = 500;

class PlaybackClock {
 public:
  PlaybackClock(const StreamState& state, const AudioRing& ring, MonotonicCounter& counter);

  // Takes the counter's starting point (right after the thread was created).
  void start();
  // Milliseconds of playing time, never negative.
  int32_t playbackClock();

  double clockSeconds() const { return clockSeconds_; }
  int32_t clockOffsetMs() const { return clockOffsetMs_; }

 private:
  const StreamState& state_;
  const AudioRing& ring_;
  MonotonicCounter& counter_;
  int64_t previousCounter_ = 0;
  double clockSeconds_ = 0;
  int32_t clockOffsetMs_ = 0;
};

}  // namespace qm
