// The ring's cursor arithmetic and its split spans.
#include "output/audio_ring.h"

#include <algorithm>
#include <cstring>

namespace qm {

int32_t freeFrames(int32_t playFrame, int32_t writeFrame) {
  // Adding kRingFrames before the modulo keeps the difference non-negative: play 100, write 88 100
  // gives (100 − 88 100 + 88 200) % 88 200 = 200 free frames.
  const int32_t d = (playFrame - writeFrame + kRingFrames) % kRingFrames;
  return d <= kMaxFreeFrames ? d : 0;
}

RingBuffer::RingBuffer() : samples_(new int16_t[2 * static_cast<size_t>(kRingFrames)]()) {}

RingRegions RingBuffer::lock(int32_t frame, int32_t frames) {
  RingRegions r;
  // A span running past the ring's end splits in two: frame 88 000 and 500 frames give 200 frames
  // at the end, then 300 from frame 0.
  const int32_t firstFrames = std::min(frames, kRingFrames - frame);
  r.first = samples_.get() + 2 * static_cast<size_t>(frame);
  r.firstFrames = firstFrames;
  if (firstFrames < frames) {
    r.second = samples_.get();
    r.secondFrames = frames - firstFrames;
  }
  return r;
}

// The release increment pairs with drain's acquire load, so samples written into the span are
// visible before the device copies them.
void RingBuffer::unlock(const RingRegions&) { published_.fetch_add(1, std::memory_order_release); }

void RingBuffer::drain(int16_t* out, int32_t frames) {
  (void)published_.load(std::memory_order_acquire);
  int32_t cursor = playCursor_.load(std::memory_order_relaxed);
  while (frames > 0) {
    // Each pass copies up to the ring's end, then wraps; a frame is 4 bytes, two 16-bit samples.
    const int32_t n = std::min(frames, kRingFrames - cursor);
    if (out) {
      std::memcpy(out, samples_.get() + 2 * static_cast<size_t>(cursor), 4 * static_cast<size_t>(n));
      out += 2 * static_cast<size_t>(n);
    }
    cursor = (cursor + n) % kRingFrames;
    frames -= n;
  }
  // The release store pairs with playFrame's acquire load.
  playCursor_.store(cursor, std::memory_order_release);
}

}  // namespace qm
