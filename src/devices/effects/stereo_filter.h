// Kind 4: stereo state-variable filter, one filter per channel with shared coefficients.
#pragma once

#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "engine/device.h"

namespace qm {

class StereoFilter : public Device {
 public:
  explicit StereoFilter(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  // The plain per-sample statement of render, which gives the same bits.
  int renderReference(float* buffer, int frames);
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  uint8_t mode = 0;
  uint8_t cutoff = 0;
  uint8_t resonance = 0;
  StateVariableFilter left;
  StateVariableFilter right;  // f and q are copies of the left filter's

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kStereoFilterKind;
std::unique_ptr<Device> makeStereoFilter(const DeviceInit& init);

}  // namespace qm
