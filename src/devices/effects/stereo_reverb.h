// Kind 22: stereo reverb, eight damped combs and four all-passes per channel,
// both channels computed as two lanes of single-precision vector operations.
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"

namespace qm {

class StereoReverb : public Device {
 public:
  static constexpr int kColumns = 5;
  static constexpr int kCombCount = 8;
  static constexpr int kAllPassCount = 4;
  static constexpr int kLineCount = kCombCount + kAllPassCount;
  // Combs first, then the all-passes; the second all-pass is 557 frames long.
  static constexpr std::array<int32_t, kLineCount> kDelayLengths = {1557, 1617, 1491, 1422, 1277, 1356,
                                                                     1188, 1116, 225,  557,  441,  341};
  enum Column { kDry, kWet, kFeedback, kDamping, kAllPassFeedback };

  explicit StereoReverb(const DeviceInit& init);
  void tick() override;
  // Both channels as two lanes of SSE2 operations in denormals-are-zero mode;
  // renderReference in builds without SSE2 (the web build). The same samples
  // and state as renderReference.
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  // The plain statement of the rule, frame by frame and channel by channel:
  // each lane's operation rounded once to float, subnormal operands read as
  // zero.
  int renderReference(float* buffer, int frames);
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  std::array<uint8_t, kColumns> params{};
  // Line k holds kDelayLengths[k] frames of (left, right).
  std::array<ZeroedArray<float>, kLineCount> lines;
  // Comb k's low-pass state: left at 2k, right at 2k + 1.
  std::array<float, 2 * kCombCount> combFilterState{};
  std::array<int32_t, kLineCount> positions{};
  float damping = 0.0f;
  float feedback = 0.0f;
  float allPassFeedback = 0.0f;
  float dry = 0.0f;
  float wet = 0.0f;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  void deriveWorkingValues();
  bool ready_ = true;  // false when a delay line could not be allocated
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kStereoReverbKind;
std::unique_ptr<Device> makeStereoReverb(const DeviceInit& init);

}  // namespace qm
