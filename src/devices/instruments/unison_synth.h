// Kind 20: subtractive synthesizer with three unison-stacked oscillators per
// voice, two alternating voices per note channel (or one gliding voice), an
// amplitude envelope and a biquad per side moved by an envelope and an LFO.
#pragma once

#include <cstdint>

#include "dsp/biquad.h"
#include "dsp/note_table.h"
#include "engine/device.h"
#include "engine/kind.h"
#include "engine/zeroed_alloc.h"

namespace qm {

constexpr int kUnisonParamCount = 29;
constexpr int kUnisonOscCount = 3;
constexpr int kUnisonMaxCopies = 32;

// Parameter columns, named as the kind's column table names them.
enum UnisonParam : int {
  kUnisonUnisonCount = 0,
  kUnisonShape1,
  kUnisonLevel1,
  kUnisonTranspose1,
  kUnisonShape2,
  kUnisonLevel2,
  kUnisonTranspose2,
  kUnisonShape3,
  kUnisonLevel3,
  kUnisonTranspose3,
  kUnisonUnisonDetune,
  kUnisonFilterType,
  kUnisonFilterCutoff,
  kUnisonFilterQ,
  kUnisonAmpAttack,
  kUnisonAmpDecay,
  kUnisonAmpSustain,
  kUnisonAmpHold,
  kUnisonAmpRelease,
  kUnisonFilterAttack,
  kUnisonFilterDecay,
  kUnisonFilterSustain,
  kUnisonFilterHold,
  kUnisonFilterRelease,
  kUnisonFilterEnvAmount,
  kUnisonLfoRate,
  kUnisonLfoAmount,
  kUnisonGlide,
  kUnisonStereoSpread,
};
static_assert(kUnisonStereoSpread + 1 == kUnisonParamCount);

// The columns of each oscillator, indexed like UnisonVoice::osc.
struct UnisonOscColumns {
  UnisonParam shape, level, transpose;
};
constexpr UnisonOscColumns kUnisonOscColumns[kUnisonOscCount] = {
    {kUnisonShape1, kUnisonLevel1, kUnisonTranspose1},
    {kUnisonShape2, kUnisonLevel2, kUnisonTranspose2},
    {kUnisonShape3, kUnisonLevel3, kUnisonTranspose3},
};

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

// One of a voice's three oscillators and its stack of unison copies.
struct UnisonOsc {
  int32_t shape;
  int32_t transpose;
  float level;
  float step;  // cycles per sample
  double glideDelta;
  double phase[kUnisonMaxCopies];  // cycles, never wrapped
};

struct UnisonVoice {
  VoiceEnvelope ampEnv;
  VoiceEnvelope filterEnv;
  double lfoPhase;  // radians, never wrapped
  double lfoStep;
  float stereoSpread;
  int32_t unisonCount;  // 1..32
  int32_t filterType;
  float cutoffBase;
  float filterEnvAmount;
  float q;
  double unisonSpread;
  float lfoAmount;
  uint8_t silent;
  int32_t glideTime;
  int32_t glideCounter;
  UnisonOsc osc[kUnisonOscCount];
  BiquadFilter filterLeft;
  BiquadFilter filterRight;
};

class UnisonSynth final : public Device {
 public:
  explicit UnisonSynth(const DeviceInit& init);

  void tick() override;
  // The device as production runs it: batches of samples, the vector build
  // the processor chose. Device::render's gain is always 1 and unused.
  int render(float* buffer, int frames) override;
  // The same samples and state by the plain rule: one sample at a time, every
  // copy of every oscillator in turn, the filter's coefficients recomputed
  // every sample. Tests compare the two.
  int renderReference(float* buffer, int frames);
  // The shared generator, when a row sets an oscillator to noise.
  uint8_t drawStreams() const override;
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  // One envelope sample.
  static float stepEnvelope(VoiceEnvelope& envelope);
  // stepEnvelope n times into out[0, n); out holds n rounded up to even.
  static void envelopeRun(VoiceEnvelope& envelope, int n, float* out);
  static bool envelopeFinished(const VoiceEnvelope& e) { return e.released != 0 && e.envPos > e.release; }

  int voiceCount() const { return 2 * channelCount; }
  UnisonVoice& voice(int index) { return voiceTable[static_cast<size_t>(index)]; }

  uint8_t params[kUnisonParamCount] = {};
  uint8_t pendingNotes[kMaxChannels] = {};  // 0 none, 0xFF a note-off that repeats
  int32_t channelCount = 0;
  ZeroedArray<UnisonVoice> voiceTable;  // voices 2v and 2v + 1 play channel v
  uint8_t nextVoice[kMaxChannels] = {};
  NoteFrequencyTable frequencies{};

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
  void refreshVoice(UnisonVoice& v) const;
  void voiceNote(UnisonVoice& v, uint8_t note) const;
  void renderVoice(UnisonVoice& v, float* block, int frames);
  void renderVoiceReference(UnisonVoice& v, float* block, int frames);

  Random* random_;
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kUnisonSynthKind;
std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init);

}  // namespace qm
