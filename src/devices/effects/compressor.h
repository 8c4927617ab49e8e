// Kind 6: static hard-knee compressor curve applied to each sample, then an output gain.
#pragma once

#include <cstdint>

#include "engine/device.h"

namespace qm {

class Compressor : public Device {
 public:
  explicit Compressor(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  uint8_t threshold = 0;
  uint8_t ratio = 0;
  uint8_t outputGain = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kCompressorKind;
std::unique_ptr<Device> makeCompressor(const DeviceInit& init);

}  // namespace qm
