// Kind 19: glitch effect, a buffer effect with gate, repeat, crush and stretch modes.
#pragma once

#include <cstdint>

#include "engine/device.h"

namespace qm {

class GlitchEffect : public Device {
 public:
  static constexpr int kColumns = 8;
  static constexpr uint32_t kHistoryFrames = 132300;
  static constexpr uint8_t kNoPendingMode = 255;
  enum Mode : uint8_t { kOff = 0, kGate = 1, kRepeat = 2, kCrush = 3, kStretch = 4 };

  explicit GlitchEffect(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  int32_t pendingMode = kNoPendingMode;
  uint32_t frameCounter = 0;
  ZeroedArray<float> history;  // kHistoryFrames interleaved stereo frames
  float readPosition = 0.0f;
  float previousReadPosition = 0.0f;
  float targetPosition = 0.0f;
  int32_t fadeCount = 0;
  float heldLeft = 0.0f;
  float heldRight = 0.0f;
  uint8_t mode = kOff;
  uint8_t gateLength = 1;
  uint8_t repeatLength = 1;
  uint8_t repeatDirection = 0;
  uint8_t crushBits = 0;
  uint8_t crushHold = 0;
  uint8_t stretchSpeed = 0;
  uint8_t stretchChunk = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  void gate(float* buffer, int frames);
  void repeat(float* buffer, int frames);
  void crush(float* buffer, int frames);
  void stretch(float* buffer, int frames);
  void record(uint32_t frame, const float* in) {
    history[2 * static_cast<size_t>(frame)] = in[0];
    history[2 * static_cast<size_t>(frame) + 1] = in[1];
  }
  const float* recorded(uint32_t frame) const { return history.data() + 2 * static_cast<size_t>(frame); }
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kGlitchKind;
std::unique_ptr<Device> makeGlitch(const DeviceInit& init);

}  // namespace qm
