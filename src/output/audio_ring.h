// The two-second looping ring of 16-bit stereo frames that real-time playback
// writes behind a moving play cursor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/rates.h"

namespace qm {

constexpr int32_t kRingFrames = 88200;     // two seconds at 44 100 Hz
constexpr int32_t kMaxFreeFrames = kSampleRate;  // a pass never writes more than one second

// A span of the ring, split in two where it wraps past the end.
struct RingRegions {
  int16_t* first = nullptr;
  int32_t firstFrames = 0;
  int16_t* second = nullptr;
  int32_t secondFrames = 0;
};

// What the streaming thread needs of an audio output.
class AudioRing {
 public:
  virtual ~AudioRing() = default;
  // The frame the device will play next, 0 to 87 199.
  virtual int32_t playFrame() const = 0;
  // The span of `frames` frames (1 to 88 200) starting at ring frame `frame`.
  virtual RingRegions lock(int32_t frame, int32_t frames) = 0;
  // Makes what was written into a locked span visible to the device.
  virtual void unlock(const RingRegions& regions) = 0;
  // Starts looping playback from the play cursor; false (with lastError) when it cannot.
  virtual bool play() = 0;
  virtual void stop() = 0;
  virtual std::string lastError() const { return {}; }
};

// Frames the play cursor has moved past `writeFrame`, or 0 when that is more
// than one second (the writer fell behind and waits for the cursor to come round).
int32_t freeFrames(int32_t playFrame, int32_t writeFrame);

// The ring's memory and its play cursor. The device side drains it; the
// subclass that owns the device supplies play and stop.
class RingBuffer : public AudioRing {
 public:
  RingBuffer();  // starts silent, the cursor at frame 0

  int32_t playFrame() const override { return playCursor_.load(std::memory_order_acquire); }
  RingRegions lock(int32_t frame, int32_t frames) override;
  void unlock(const RingRegions& regions) override;

  // Device side: copies `frames` frames from the play cursor into out (when
  // out is not null) and advances the cursor, wrapping at the end.
  void drain(int16_t* out, int32_t frames);

  // The ring's samples, two per frame.
  const int16_t* samples() const { return samples_.get(); }

 private:
  std::unique_ptr<int16_t[]> samples_;
  // Written only by the device side; a single word read by everyone else.
  std::atomic<int32_t> playCursor_{0};
  // Bumped by unlock so that the device side sees every finished write.
  std::atomic<uint32_t> published_{0};
};

}  // namespace qm
