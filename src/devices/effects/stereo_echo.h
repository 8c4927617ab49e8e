// Kind 5: stereo feedback echo with an independent delay line per channel.
#pragma once

#include <cstdint>

#include "engine/device.h"
#include "engine/zeroed_alloc.h"

namespace qm {

constexpr int kEchoLineLength = 88200;
constexpr int kEchoLengthStep = 340;  // samples per step of a length byte

class StereoEcho : public Device {
 public:
  explicit StereoEcho(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  // The ten column bytes; 6 and 7 are kept but unused.
  uint8_t dryL = 0;
  uint8_t dryR = 0;
  uint8_t echoL = 0;
  uint8_t echoR = 0;
  uint8_t lengthL = 0;
  uint8_t lengthR = 0;
  uint8_t unused6 = 0;
  uint8_t unused7 = 0;
  uint8_t feedbackL = 0;
  uint8_t feedbackR = 0;
  ZeroedArray<float> lineL;
  ZeroedArray<float> lineR;
  int32_t posL = 0;
  int32_t posR = 0;

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kStereoEchoKind;
std::unique_ptr<Device> makeStereoEcho(const DeviceInit& init);

}  // namespace qm
