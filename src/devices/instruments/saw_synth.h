// Kind 17: band-limited sawtooth synthesizer, two detuned saws per voice, a
// swept state-variable filter and an attack-decay-hold-release envelope.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/band_limited_saw.h"
#include "dsp/note_table.h"
#include "dsp/state_variable_filter.h"
#include "engine/device.h"

namespace qm {

class SawSynth;

constexpr int kSawParamCount = 13;
constexpr int kSawMaxVoices = 2 * kMaxChannels;

// Parameter columns.
enum SawParam : int {
  kSawTune = 0,
  kSawDetune,
  kSawAttackTime,
  kSawDecayTime,
  kSawSustainLevel,
  kSawHoldTime,
  kSawReleaseTime,
  kSawFilterMode,
  kSawBaseCutoff,
  kSawFilterResonance,
  kSawSweepDuration,
  kSawSweepCurve,
  kSawSweepAmount,
};

// What a voice keeps as its state: no pointer, so that its bytes mean the
// same on every platform (a state written natively restores in WebAssembly).
struct SawVoiceState {
  float step1 = 0.0f;  // cycles per sample before the tune factor
  float step2 = 0.0f;
  float filterSweepPos = 0.0f;
  float filterSweepStep = 0.0f;
  float pitchFactor = 0.0f;
  float cutoffBase = 0.0f;
  float resonanceValue = 0.0f;
  float filterSweepDepth = 0.0f;
  float envLevel = 0.0f;  // the level of the last sample before the release
  uint32_t attackCounter = 0;
  uint32_t releaseCounter = 0;  // samples of release left; 0 = not releasing
  int32_t active = 0;
  uint32_t decayCounter = 0;
  uint32_t holdCounter = 0;
  StateVariableFilter filter;
  BandLimitedSaw osc1;
  BandLimitedSaw osc2;
};

struct SawVoice : SawVoiceState {
  SawSynth* owner = nullptr;
};

// n = 0xFF releases the voice; any other byte starts that note.
void voiceNote(SawVoice& voice, int n);
// Adds the voice into the block; stops at the sample where its release ends.
void renderVoice(SawVoice& voice, float* block, int frames);

class SawSynth final : public Device {
 public:
  explicit SawSynth(const DeviceInit& init);
  void tick() override;
  int render(float* buffer, int frames) override;
  uint8_t drawStreams() const override { return kDrawsNothing; }
  bool writeState(StateWriter& out) const override;
  bool readState(StateReader& in) override;

  std::array<uint8_t, kSawParamCount> params{};
  std::array<uint8_t, kMaxChannels> pendingNotes{};
  int32_t channelCount = 0;
  // Voices 2v and 2v + 1 belong to channel v; 2 x channelCount are in use.
  std::array<SawVoice, kSawMaxVoices> voiceTable{};
  std::array<int32_t, kSawMaxVoices> wasSounding{};
  NoteFrequencyTable frequencies{};
  const CurveTables* curves = nullptr;  // the loaded song's, for the cutoff sweep

 private:
  // The state, listed once for writing and reading (Self: const or not).
  template <typename S, typename Self>
  static void state(S& s, Self& d);
};

// The kind's descriptor and maker, collected by the kind registry.
extern const KindDescriptor kSawSynthKind;
std::unique_ptr<Device> makeSawSynth(const DeviceInit& init);

}  // namespace qm
