// Kind 8: modulated delay, a swept delay of the left channel mixed into both.
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"

namespace qm {

class ModulatedDelay : public Device {
 public:
  static constexpr int kColumns = 3;
  static constexpr int kLineLength = 88200;
  enum Column { kFlangeRate, kFlangeDepth, kMixMode };

  explicit ModulatedDelay(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  std::array<uint8_t, kColumns> params{};
  ZeroedArray<float> line;
  int32_t writeIndex = 0;
  int32_t frameCount = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kModulatedDelayKind;
std::unique_ptr<Device> makeModulatedDelay(const DeviceInit& init);

}  // namespace qm
