// The audio ring played through an SDL2 audio device: 44 100 Hz, stereo,
// signed 16-bit, drained by the device's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/audio_ring.h"

namespace qm {

class SdlAudioRing : public RingBuffer {
 public:
  // Opens the default output device, paused; null with the reason when no
  // device can be opened (the audio subsystem is then shut down again).
  static std::unique_ptr<SdlAudioRing> open(std::string* error);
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
