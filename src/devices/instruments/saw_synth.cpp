// Kind 17: band-limited sawtooth synthesizer.
#include "devices/instruments/saw_synth.h"

#include <algorithm>
#include <cstring>

#include "engine/kind.h"
#include "dsp/math.h"
#include "engine/song_image.h"

namespace qm {
namespace {

constexpr float kSemitone = 1.0594631f;           // twelfth root of 2, single precision
constexpr float kCutoffPerStep = 86.47058868408203f;  // 22050 / 255, single precision
constexpr int kNoteOff = 0xFF;

uint32_t releaseLength(const SawSynth& s) { return static_cast<uint32_t>(s.params[kSawReleaseTime]) * 441u; }

void startRelease(SawVoice& v) {
  if (v.releaseCounter == 0) v.releaseCounter = releaseLength(*v.owner);
}

}  // namespace

SawSynth::SawSynth(const DeviceInit& init) {
  copyRows(init);
  // A voices byte above 10 still sizes the pattern block; only 10 channels play.
  channelCount = std::clamp(init.voices, 0, kSawMaxChannels);
  frequencies = buildNoteFrequencyTable();
  curves = &init.context->curves;
  for (int i = 0; i < 2 * channelCount; ++i) {
    SawVoice& v = voiceTable[static_cast<size_t>(i)];
    initFilter(v.filter);
    initSaw(v.osc1);
    initSaw(v.osc2);
    v.owner = this;
    wasSounding[static_cast<size_t>(i)] = 0;
  }
}

void SawSynth::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params.data(), kSawParamCount);
  for (int v = 0; v < channelCount; ++v) {
    const uint8_t note = row[kSawParamCount + v];
    if (note != 0) pendingNotes[static_cast<size_t>(v)] = note;
  }
  for (int v = 0; v < channelCount; ++v) {
    const size_t ia = 2 * static_cast<size_t>(v), ib = ia + 1;
    SawVoice& a = voiceTable[ia];
    SawVoice& b = voiceTable[ib];
    const int n = pendingNotes[static_cast<size_t>(v)];
    if (n == 0) continue;
    if (n == kNoteOff) {
      // Kept pending: repeated at every later tick, which changes nothing.
      if (wasSounding[ia]) voiceNote(a, kNoteOff);
      if (wasSounding[ib]) voiceNote(b, kNoteOff);
      continue;
    }
    // The choice rests on whether the first voice still sounds, not on turns.
    if (wasSounding[ia]) {
      startRelease(a);
      voiceNote(b, n);
      wasSounding[ib] = 1;
    } else {
      voiceNote(a, n);
      if (wasSounding[ib]) startRelease(b);
      wasSounding[ia] = 1;
    }
    pendingNotes[static_cast<size_t>(v)] = 0;
  }
}

void voiceNote(SawVoice& v, int n) {
  if (n == kNoteOff) {
    startRelease(v);
    return;
  }
  const SawSynth& s = *v.owner;
  v.releaseCounter = 0;
  const double f = s.frequencies[static_cast<size_t>(n)];
  const double r = powF(kSemitone, toFloat((s.params[kSawDetune] - 128) * 0.0078125));
  v.step1 = toFloat(f * 0.5 / 44100.0);
  v.step2 = toFloat(static_cast<double>(toFloat(r * f)) * 0.5 / 44100.0);
  v.attackCounter = 0;
  v.decayCounter = 0;
  v.holdCounter = 0;
  v.active = 1;
  v.filterSweepPos = 0.0f;
  v.envLevel = 0.0f;
  resetFilter(v.filter);
  // The oscillators run on and take the new pitch at their next cycle start.
}

void renderVoice(SawVoice& v, float* block, int frames, float gain) {
  const SawSynth& s = *v.owner;
  const auto& p = s.params;
  v.filterSweepStep = toFloat(256.0 / p[kSawSweepDuration] / 44100.0);
  v.cutoffBase = toFloat(static_cast<double>(p[kSawBaseCutoff]) * kCutoffPerStep);
  v.resonanceValue = toFloat(p[kSawFilterResonance] * 0.00390625);
  v.filterSweepDepth = toFloat(p[kSawSweepAmount] * 100.0);
  v.pitchFactor = powF(kSemitone, toFloat((p[kSawTune] - 128) / 10.0));
  const uint32_t releaseTotal = releaseLength(s);
  const uint32_t attackTotal = static_cast<uint32_t>(p[kSawAttackTime]) * 441u;
  const uint32_t decayTotal = static_cast<uint32_t>(p[kSawDecayTime]) * 441u;
  const uint32_t holdTotal = static_cast<uint32_t>(p[kSawHoldTime]) * 4410u;
  const double sustain = toFloat(p[kSawSustainLevel] * 0.00390625);
  const int mode = p[kSawFilterMode];
  const uint32_t sweepShape = static_cast<uint32_t>(p[kSawSweepCurve]) * 255u;

  for (int i = 0; i < frames; ++i) {
    const float a = nextSawSample(v.osc1, static_cast<double>(v.pitchFactor) * v.step1);
    const float b = nextSawSample(v.osc2, static_cast<double>(v.step2) * v.pitchFactor);
    // The gain acts before the filter.
    const float x = toFloat((static_cast<double>(b) + a) * 0.5 * gain);
    if (mode != kFilterBypass) {
      float m = 0.0f;
      if (v.filterSweepPos <= 1.0f)
        m = toFloat(static_cast<double>(s.curves->curveBlend(sweepShape, v.filterSweepPos)) * v.filterSweepDepth);
      setFilterCoefficients(v.filter, toFloat(static_cast<double>(m) + v.cutoffBase), v.resonanceValue);
    }
    float y = runFilter(v.filter, mode, x);

    if (v.releaseCounter != 0) {
      const uint32_t w = v.releaseCounter;
      v.releaseCounter = w - 1;
      // A release length that became 0 ends the voice where a run-out release would.
      if (releaseTotal == 0) v.releaseCounter = 0;
      if (v.releaseCounter == 0) {
        v.active = 0;
        return;
      }
      y = toFloat(static_cast<double>(w) / releaseTotal * v.envLevel * y);
    } else {
      double level;
      if (v.attackCounter < attackTotal) {
        level = static_cast<double>(v.attackCounter) / attackTotal;
        ++v.attackCounter;
      } else if (v.decayCounter < decayTotal) {
        level = (1.0 - sustain) * (1.0 - static_cast<double>(v.decayCounter) / decayTotal) + sustain;
        ++v.decayCounter;
      } else {
        level = sustain;
        if (v.holdCounter <= holdTotal)
          ++v.holdCounter;
        else
          v.releaseCounter = releaseTotal;  // the release starts with the next sample
      }
      v.envLevel = toFloat(level);
      y = toFloat(static_cast<double>(v.envLevel) * y);
    }

    block[2 * i] = toFloat(static_cast<double>(block[2 * i]) + y);
    block[2 * i + 1] = toFloat(static_cast<double>(block[2 * i + 1]) + y);
    v.filterSweepPos = toFloat(static_cast<double>(v.filterSweepStep) + v.filterSweepPos);
  }
}

int SawSynth::render(float* buffer, int frames, float gain) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  int result = 0;
  for (int i = 0; i < 2 * channelCount; ++i) {
    SawVoice& v = voiceTable[static_cast<size_t>(i)];
    if (wasSounding[static_cast<size_t>(i)]) {
      renderVoice(v, buffer, frames, gain);
      result = 1;
    }
    wasSounding[static_cast<size_t>(i)] = v.active;
  }
  return result;
}

std::unique_ptr<Device> makeSawSynth(const DeviceInit& init) { return std::make_unique<SawSynth>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"tune", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"detune", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"attack-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"decay-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sustain-level", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"hold-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"release-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-mode", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"base-cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-resonance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sweep-duration", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sweep-curve", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sweep-amount", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
constexpr ColumnInfo kChannelColumns[] = {
    {"note", "", ColumnRole::Note, Unit::None, nullptr, 0},
};

constexpr NeededColumn kNeededColumns[] = {
    {"base-cutoff", "filter-mode", "the filter of {device} is on but its base-cutoff is never set"},
};
}  // namespace

const KindDescriptor kSawSynthKind{
    .kind = 17,
    .name = "saw-synth",
    .summary = "Two alias-free sawtooths per voice through a swept state-variable filter and an envelope",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 13,
    .perChannelColumns = 1,
    .readsVoices = true,
    .rowsHoldAllChannels = true,
    .fixed = kFixedColumns,
    .perChannel = kChannelColumns,
    .extraBlock = ExtraBlock::None,
    .make = makeSawSynth,
    .neededColumns = kNeededColumns,
};

}  // namespace qm
