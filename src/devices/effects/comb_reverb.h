// Kind 16: reverberator of eight parallel feedback combs shared by both channels.
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"
#include "engine/zeroed_alloc.h"

namespace qm {

constexpr int kCombCount = 8;
// Four base lengths, each followed by itself plus 23.
constexpr std::array<int, kCombCount> kCombLengths = {1116, 1139, 1188, 1211, 1277, 1300, 1356, 1379};

class CombReverb : public Device {
 public:
  explicit CombReverb(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  // The five column bytes; the fifth is kept but unused.
  uint8_t dryByte = 0;
  uint8_t wetByte = 0;
  uint8_t feedbackByte = 0;
  uint8_t combMixByte = 0;
  uint8_t unused4 = 0;
  std::array<ZeroedArray<float>, kCombCount> lines;  // each holds kCombLengths[k] samples
  std::array<int32_t, kCombCount> positions{};
  // Working values, derived from the bytes at the start of every render.
  float dry = 0.0f;
  float wet = 0.0f;
  float feedback = 0.0f;
  float combMix = 0.0f;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kCombReverbKind;
std::unique_ptr<Device> makeCombReverb(const DeviceInit& init);

}  // namespace qm
