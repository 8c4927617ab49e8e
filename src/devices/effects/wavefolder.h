// Kind 15: wavefolder: drive, then fold the part beyond a threshold back towards zero.
#pragma once

#include <cstdint>

#include "engine/device.h"

namespace qm {

class Wavefolder : public Device {
 public:
  explicit Wavefolder(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  uint8_t drive = 0;
  uint8_t threshold = 0;
  uint8_t foldScale = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kWavefolderKind;
std::unique_ptr<Device> makeWavefolder(const DeviceInit& init);

}  // namespace qm
