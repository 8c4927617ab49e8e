// The audio ring played through an SDL2 audio device: 44 100 Hz, stereo,
// signed 16-bit, drained by the device's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/audio_ring.h"

namespace qm {

// Frames per device callback. The composer's live playing keeps only a short
// lead ahead of the cursor, so its device takes small pieces (about 12 ms);
// the player's ring holds two seconds, so its device can take large ones
// (about 93 ms) without adding latency that is not there already, and its
// thread wakes 11 times a second instead of 86.
constexpr int kSmallCallbackFrames = 512;
constexpr int kLargeCallbackFrames = 4096;

class SdlAudioRing : public RingBuffer {
 public:
  // Opens the default output device, paused; null with the reason when no
  // device can be opened (the audio subsystem is then shut down again).
  static std::unique_ptr<SdlAudioRing> open(std::string* error, int callbackFrames = kSmallCallbackFrames);
  ~SdlAudioRing() override;

  bool play() override;
  void stop() override;
  std::string lastError() const override { return lastError_; }

 private:
  SdlAudioRing() = default;
  static void callback(void* user, uint8_t* stream, int length);

  uint32_t device_ = 0;
  std::string lastError_;
};

}  // namespace qm
