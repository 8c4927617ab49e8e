// Kind 1: percussion synthesizer: a swept sine, a noise and sine blend, and
// plain noise, each with its own trigger, level and amplitude curve.
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"

namespace qm {

constexpr int kPercussionParamCount = 17;

// Parameter columns.
enum PercussionParam : int {
  kPercSweepPitch = 0,
  kPercBasePitch,
  kPercSweepTime,
  kPercSweepShape,
  kPercToneTime,
  kPercToneShape,
  kPercMixPitch,
  kPercMixBalance,
  kPercMixSweepTime,
  kPercMixSweepShape,
  kPercMixTime,
  kPercMixShape,
  kPercNoiseTime,
  kPercNoiseShape,
  kPercToneTrigger,
  kPercMixTrigger,
  kPercNoiseTrigger,
};

class PercussionSynth final : public Device {
 public:
  explicit PercussionSynth(const DeviceInit& init);
  // Stores all 17 bytes by the 0xFF rule; the triggers wait for render.
  void tick() override;
  // Writes (does not add) the block; 1 when any part was active on any sample.
  int render(float* buffer, int frames) override;
  // Its noise part walks the noise buffer.
  uint8_t drawStreams() const override { return kDrawsNoiseWalk; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  std::array<uint8_t, kPercussionParamCount> params{};

  float toneLevel = 0.0f;
  float tonePhase = 0.0f;
  float sweepPos = 0.0f;
  float sweepStep = 0.0f;
  float toneEnvPos = 0.0f;
  float toneEnvStep = 0.0f;

  float mixLevel = 0.0f;
  float mixPhase = 0.0f;
  float mixSweepPos = 0.0f;
  float mixSweepStep = 0.0f;
  float mixEnvPos = 0.0f;
  float mixEnvStep = 0.0f;
  float mixShare = 0.0f;

  float noiseLevel = 0.0f;
  float noiseEnvPos = 0.0f;
  float noiseEnvStep = 0.0f;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  const WaveTables* waves_ = nullptr;
  const CurveTables* curves_ = nullptr;
  NoiseBuffer* noise_ = nullptr;  // one walk shared by every caller
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kPercussionSynthKind;
std::unique_ptr<Device> makePercussionSynth(const DeviceInit& init);

}  // namespace qm
