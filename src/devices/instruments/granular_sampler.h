// Kind 23: the granular sampler, a cloud of short grains read from a
// waveform of the sound bank.
#pragma once

#include <cstdint>

#include "dsp/math.h"
#include "dsp/note_table.h"
#include "engine/device.h"

namespace qm {

constexpr int kGranularVoices = 2 * kMaxChannels;
constexpr int kGranularParams = 17;
constexpr int kGrainPool = 128;
// Longest waveform a grain can read exactly: positions are floats.
constexpr uint32_t kMaxWaveformLength = 16777216;

struct EnvelopeShape {
  uint32_t attack = 0;
  uint32_t decay = 0;
  float level = 0;
  uint32_t sustain = 0;
  uint32_t release = 0;

  // The value at frame x; ended is set once x is past the release.
  float evaluate(uint32_t x, bool* ended) const {
    *ended = false;
    if (x < attack) return toFloat(static_cast<double>(x) / attack);
    const uint32_t decayEnd = attack + decay;
    if (x < decayEnd) {
      const float bracket = toFloat(1.0 - static_cast<double>(x - attack) / decay);
      const float product = toFloat(static_cast<double>(bracket) * (1.0 - static_cast<double>(level)));
      return toFloat(static_cast<double>(level) + product);
    }
    const uint32_t sustainEnd = decayEnd + sustain;
    if (x < sustainEnd) return level;
    if (x < sustainEnd + release)
      return toFloat(static_cast<double>(level) * (1.0 - static_cast<double>(x - sustainEnd) / release));
    *ended = true;
    return 0.0f;
  }
  // The first frame at which evaluate reports the end.
  uint32_t end() const { return attack + decay + sustain + release; }
  // evaluate(x + k) for k below count, all before the end (x + count <=
  // end()): each stage's formula over its run of frames, two at a time.
  void run(uint32_t x, int count, float* out) const;
};

struct Grain {
  uint8_t active = 0;
  float position = 0;
  int8_t direction = 0;
  float amplitude = 0;
  float pan = 0;
  float step = 0;
  uint32_t age = 0;
  // sqrtF(1 - pan) and sqrtF(pan), fixed for the grain's life.
  float leftWeight = 0;
  float rightWeight = 0;
};

struct GrainVoice {
  uint8_t idle = 1;
  int32_t spawnInterval = 0;
  int32_t grainStart = 0;
  float positionSpray = 0;
  float panCenter = 0;
  float panSpread = 0;
  float amplitudeSpray = 0;
  float pitchSpray = 0;
  EnvelopeShape grainEnvelope;
  EnvelopeShape voiceEnvelope;
  Grain grains[kGrainPool];
  float pitch = 0;
  int32_t spawnCountdown = 0;
  uint32_t envelopePosition = 0;
};

class GranularSampler : public Device {
 public:
  explicit GranularSampler(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  // render by the plain frame-by-frame loop, which gives the same bits.
  int renderReference(float* buffer, int frames);
  // Every grain it starts draws its position, direction, pan, speed and level.
  uint8_t drawStreams() const override { return kDrawsRandom; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;
  SoundBankUse soundBankUse() const override { return {.reads = true, .playable = hasWaveform(), .offset = bankOffset}; }

  uint8_t params[kGranularParams] = {};
  uint8_t noteState[kMaxChannels] = {};
  int32_t channelCount = 0;
  GrainVoice voiceTable[kGranularVoices];
  uint8_t nextVoice[kMaxChannels] = {};
  NoteFrequencyTable frequencies;
  SharedArray<int16_t> waveform;  // empty when the bank gave none that fits
  uint32_t waveformLength = 0;
  int32_t loopMode = 0;
  uint8_t forwardOnly = 0;
  uint32_t loopStart = 0;
  uint32_t loopEnd = 0;
  uint32_t bankOffset = 0;
  int8_t rootKey = 0;

  bool hasWaveform() const { return waveform.data() != nullptr; }

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  bool loadBankWaveform(std::span<const uint8_t> bank, uint32_t offset);
  void updateVoiceParameters(GrainVoice& voice) const;
  void startNote(GrainVoice& voice, uint8_t note);
  static void release(GrainVoice& voice);
  int startGrain(GrainVoice& voice);
  bool loopGrain(Grain& grain, uint32_t k) const;
  void calmRange(const Grain& grain, float* low, float* high) const;
  int walkGrain(Grain& grain, int32_t* indices, float* fractions, int count, bool* readable) const;
  const float* grainEnvelopeTable(const EnvelopeShape& shape);
  bool renderGrain(Grain& grain, const EnvelopeShape& shape, const float* envelopeTable, float* left, float* right,
                   int count) const;
  void renderVoice(GrainVoice& voice, float* buffer, int frames);
  void renderVoiceReference(GrainVoice& voice, float* buffer, int frames);

  Random* random_ = nullptr;
  // The grain envelope from frame 0 to its end, for the shape it was made
  // for (every voice takes the same parameter bytes, so they share it);
  // grains longer than the table evaluate their envelope as they go.
  static constexpr uint32_t kEnvelopeTableFrames = 16384;  // 372 ms
  EnvelopeShape tableShape_{};
  bool tableValid_ = false;
  float envelopeTable_[kEnvelopeTableFrames + 1] = {};  // one spare entry for a pair's dropped lane
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kGranularSamplerKind;
std::unique_ptr<Device> makeGranularSampler(const DeviceInit& init);

}  // namespace qm
