// Kind 24: multi-voice chorus, up to six modulated feedback delays per channel.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/math.h"
#include "engine/device.h"

namespace qm {

class Chorus : public Device {
 public:
  static constexpr int kColumns = 8;
  static constexpr int kLineLength = 88200;
  static constexpr int kVoicesPerChannel = 6;
  enum Column { kDry, kWet, kDelayTime, kDepth, kFeedback, kRate, kStereoPhase, kVoiceCount };

  // Voice j of the left channel is record 2j, of the right channel 2j + 1.
  struct DelayVoice {
    ZeroedArray<float> line;
    int32_t writePos = 0;
    double lfoPhase = 0.0;
    // How many of the latest writes into the line were +0, counted up to the
    // line's length (a new line holds only +0).
    int32_t quietWrites = kLineLength;
  };

  explicit Chorus(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames, float gain) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  std::unique_ptr<Device> clone() const override;
  void restore(const Device& from) override;

  std::array<uint8_t, kColumns> params{};
  std::array<DelayVoice, 2 * kVoicesPerChannel> voices;

 private:
  // The render, with its body compiled for the baseline and for AVX2.
  int renderBlock(float* buffer, int frames);
  int renderBaseline(float* buffer, int frames);
  int renderAvx2(float* buffer, int frames);
  // Silence into voices whose taps can only read +0: moves the write
  // positions and phases on, as rendering it would.
  void passSilence(int frames, float rate, int activeVoices);

  bool ready_ = true;  // false when a delay line could not be allocated
};

// A voice's delay in frames for one value of its sine (span and base are the
// voice's, from the working values): the rule each frame follows.
inline float chorusTapDelay(double sine, float span, float base) {
  const float t = toFloat((sine * span + 1.0) + base);
  // A negative base delay could reach before the write position; one frame
  // is the shortest delay a non-negative base can give.
  return t >= 1.0f ? t : 1.0f;
}

// The voices' sine over a run of frames, as intervals known to hold the
// library's value at each frame's angle: a polynomial's result widened by its
// error bound, or the library's value itself where that bound is not proven.
struct ChorusSineRun {
  static constexpr int kFrames = 256;
  // Frames are taken in groups of this many (a fixed trip count the compiler
  // turns into vector operations); callers pad runs to whole groups.
  static constexpr int kGroup = 8;
  double angle[kFrames];
  double low[kFrames];
  double high[kFrames];

  // Sets the intervals of angle[0, n), n a multiple of kGroup.
  void fill(int n);
  // Sets the angles and intervals of both channels from one run of phases:
  // left.angle[k] = phase[k] + 0.0, right.angle[k] = phase[k] + offset. The
  // right channel's sine comes from the left's sine and cosine by the angle
  // sum, with a wider bound (see kRightSineError), where the polynomial's
  // bound holds; else from the library.
  static void fillPair(const double* phase, double offset, int n, ChorusSineRun& left, ChorusSineRun& right);
  // A voice's delays for frames [0, n), n a multiple of kGroup: each is
  // chorusTapDelay(sinD(angle[k]), span, base), bit for bit. The delay is
  // monotone in the sine, so where both ends of a frame's interval give one
  // delay, so does the library's value; elsewhere the library is called and
  // the frame's interval narrowed to its value. Returns how many frames
  // called it.
  int delays(int n, float span, float base, float* delay);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kChorusKind;
std::unique_ptr<Device> makeChorus(const DeviceInit& init);

}  // namespace qm
