// Kind 24: multi-voice chorus, up to six modulated feedback delays per channel.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/math.h"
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
    // How many of the latest writes into the line were +0, counted up to the
    // line's length (a new line holds only +0).
    int32_t quietWrites = kLineLength;
  };

  explicit Chorus(const DeviceInit& init);
  void tick() override;
  // Each voice a stretch of frames at a time, with its sines settled from
  // polynomial intervals; the same samples and state as renderReference.
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  // The plain statement of the rule: frame by frame, channel by channel,
  // voice by voice, the library's sine for every voice's delay.
  int renderReference(float* buffer, int frames);
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  std::array<uint8_t, kColumns> params{};
  std::array<DelayVoice, 2 * kVoicesPerChannel> voices;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  // render's body, compiled for each instruction set by withVectorIsa.
  int renderBlock(float* buffer, int frames);
  // Silence into voices whose taps can only read +0: moves the write
  // positions and phases on, as rendering it would.
  void passSilence(int frames, float rate, int activeVoices);

  bool ready_ = true;  // false when a delay line could not be allocated
};

// A voice's delay in frames for one value of its sine (span and base are the
// voice's, from the working values): the rule each frame follows. render
// settles it from intervals around the sine (SineIntervalRun::applyMonotone),
// which needs it monotone in the sine: for a fixed span and base each step
// below is one correctly rounded operation on the result of the one before
// (a product, two sums, the rounding to float, the floor at one frame), and
// each of those is monotone, so their chain is too (the tests walk it over
// every byte of delay-time and depth).
inline float chorusTapDelay(double sine, float span, float base) {
  const float t = toFloat((sine * span + 1.0) + base);
  // A negative base delay could reach before the write position; one frame
  // is the shortest delay a non-negative base can give.
  return t >= 1.0f ? t : 1.0f;
}

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kChorusKind;
std::unique_ptr<Device> makeChorus(const DeviceInit& init);

}  // namespace qm
