// Kind 20: subtractive synthesizer with three unison-stacked oscillators per
// voice, two alternating voices per note channel (or one gliding voice), an
// amplitude envelope and a biquad per side moved by an envelope and an LFO.
#pragma once

#include <cstdint>

#include "dsp/biquad.h"
#include "dsp/note_table.h"
#include "engine/device.h"
#include "engine/zeroed_alloc.h"

namespace qm {

constexpr int kUnisonParamCount = 29;
constexpr int kUnisonMaxChannels = 10;
constexpr int kUnisonMaxCopies = 32;

struct VoiceEnvelope {
  int32_t attack;
  int32_t decay;
  int32_t hold;
  int32_t release;
  float sustainLevel;
  float lastLevel;  // the level a release scales down
  int32_t envPos;
  uint8_t released;
};

struct UnisonVoice {
  VoiceEnvelope ampEnv;
  VoiceEnvelope filterEnv;
  double lfoPhase;  // radians, never wrapped
  double lfoStep;
  float stereoSpread;
  int32_t unisonCount;  // 1..32
  int32_t shape1, shape2, shape3;
  int32_t filterType;
  int32_t transpose1, transpose2, transpose3;
  double phase1[kUnisonMaxCopies];  // cycles, never wrapped
  double phase2[kUnisonMaxCopies];
  double phase3[kUnisonMaxCopies];
  float level1, level2, level3;
  float cutoffBase;
  float filterEnvAmount;
  float q;
  double unisonSpread;
  float step1, step2, step3;  // cycles per sample
  double glideDelta1, glideDelta2, glideDelta3;
  float lfoAmount;
  uint8_t silent;
  int32_t glideTime;
  int32_t glideCounter;
  BiquadFilter filterLeft;
  BiquadFilter filterRight;
};

class UnisonSynth final : public Device {
 public:
  explicit UnisonSynth(const DeviceInit& init);

  void tick() override;
  int render(float* buffer, int frames, float gain) override;
  // The shared generator, when a row sets an oscillator to noise.
  uint8_t drawStreams() const override;
  std::unique_ptr<Device> clone() const override;
  void restore(const Device& from) override;

  // One envelope sample.
  static float stepEnvelope(VoiceEnvelope& envelope);
  // stepEnvelope n times into out[0, n); out holds n rounded up to even.
  static void envelopeRun(VoiceEnvelope& envelope, int n, float* out);
  static bool envelopeFinished(const VoiceEnvelope& e) { return e.released != 0 && e.envPos > e.release; }

  int voiceCount() const { return 2 * channelCount; }
  UnisonVoice& voice(int index) { return voiceTable[static_cast<size_t>(index)]; }

  uint8_t params[kUnisonParamCount] = {};
  uint8_t pendingNotes[kUnisonMaxChannels] = {};  // 0 none, 0xFF a note-off that repeats
  int32_t channelCount = 0;
  ZeroedArray<UnisonVoice> voiceTable;  // voices 2v and 2v + 1 play channel v
  uint8_t nextVoice[kUnisonMaxChannels] = {};
  NoteFrequencyTable frequencies{};

 private:
  void refreshVoice(UnisonVoice& v) const;
  void voiceNote(UnisonVoice& v, uint8_t note) const;
  void renderVoice(UnisonVoice& v, float* block, int frames, float gain);
  void renderVoiceSampleBySample(UnisonVoice& v, float* block, int frames, float gain);
  // The batched render, with its body compiled for the baseline and for AVX2.
  void renderVoiceInBatches(UnisonVoice& v, float* block, int frames, float gain);
  void renderBatches(UnisonVoice& v, float* block, int frames, float gain);
  void renderBatchesBaseline(UnisonVoice& v, float* block, int frames, float gain);
  void renderBatchesAvx2(UnisonVoice& v, float* block, int frames, float gain);

  Random* random_;
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kUnisonSynthKind;
std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init);

}  // namespace qm
