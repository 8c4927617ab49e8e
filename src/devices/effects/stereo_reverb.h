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
  // Uses the vector path where the processor has one, else the portable path.
  int render(float* buffer, int frames, float gain) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  std::unique_ptr<Device> clone() const override;
  void restore(const Device& from) override;
  // Both paths give the same samples and leave the same state.
  int renderPortable(float* buffer, int frames, float gain);
  static bool hasVectorPath();
  int renderVector(float* buffer, int frames, float gain);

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
  void deriveWorkingValues();
  bool ready_ = true;  // false when a delay line could not be allocated
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kStereoReverbKind;
std::unique_ptr<Device> makeStereoReverb(const DeviceInit& init);

}  // namespace qm
