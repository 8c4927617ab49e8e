// Kind 2: drive amplification followed by a symmetric hard clip.
#pragma once

#include <cstdint>

#include "engine/device.h"

namespace qm {

class DriveClipper : public Device {
 public:
  explicit DriveClipper(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  uint8_t drive = 0;
  uint8_t limit = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kDriveClipperKind;
std::unique_ptr<Device> makeDriveClipper(const DeviceInit& init);

}  // namespace qm
