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
  std::unique_ptr<Device> clone() const override;
  void restore(const Device& from) override;

  uint8_t threshold = 0;
  uint8_t ratio = 0;
  uint8_t outputGain = 0;
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kCompressorKind;
std::unique_ptr<Device> makeCompressor(const DeviceInit& init);

}  // namespace qm
