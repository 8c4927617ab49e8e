// Kind 9: three-band equalizer, one chain of three filters over the interleaved stream.
#pragma once

#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "engine/device.h"

namespace qm {

class Equalizer : public Device {
 public:
  explicit Equalizer(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  // The plain per-sample statement of render, which gives the same bits.
  int renderReference(float* buffer, int frames);
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  // The nine column bytes, in column order.
  uint8_t lowGain = 0;
  uint8_t midGain = 0;
  uint8_t highGain = 0;
  uint8_t lowCutoff = 0;
  uint8_t lowResonance = 0;
  uint8_t midCutoff = 0;
  uint8_t midResonance = 0;
  uint8_t highCutoff = 0;
  uint8_t highResonance = 0;
  StateVariableFilter lowFilter;
  StateVariableFilter midFilter;
  StateVariableFilter highFilter;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  // render for one choice of boost or cut per band; count is in samples.
  // Settle: the block is silence (see render).
  template <bool LowBoost, bool MidBoost, bool HighBoost, bool Settle>
  void renderBlock(float* buffer, int count);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kEqualizerKind;
std::unique_ptr<Device> makeEqualizer(const DeviceInit& init);

}  // namespace qm
