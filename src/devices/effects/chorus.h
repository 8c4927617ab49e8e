// Kind 24: multi-voice chorus, up to six modulated feedback delays per channel.
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"

namespace qm {

class Chorus : public Device {
 public:
  static constexpr int kColumns = 8;
  static constexpr int kLineLength = 88200;
  static constexpr int kVoicesPerChannel = 6;
  enum Column { kDry, kWet, kDelayTime, kDepth, kFeedback, kRate, kStereoPhase, kVoiceCount };

  // Voice j of the left channel is record 2j, of the right channel 2j + 1.
  struct DelayVoice {
    ZeroedArray<float> line;
    int32_t writePos = 0;
    double lfoPhase = 0.0;
  };

  explicit Chorus(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames, float gain) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  std::unique_ptr<Device> clone() const override;
  void restore(const Device& from) override;

  std::array<uint8_t, kColumns> params{};
  std::array<DelayVoice, 2 * kVoicesPerChannel> voices;

 private:
  bool ready_ = true;  // false when a delay line could not be allocated
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kChorusKind;
std::unique_ptr<Device> makeChorus(const DeviceInit& init);

}  // namespace qm
