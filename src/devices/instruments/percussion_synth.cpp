// Kind 1: percussion synthesizer.
#include "devices/instruments/percussion_synth.h"

#include "engine/kind.h"
#include "dsp/math.h"
#include "engine/song_image.h"

namespace qm {
namespace {

constexpr double kPitchPerStep = 21.5;
constexpr int kPitchInterval = 8;  // pitches are recomputed at frames 0, 8, 16, ... of every call

// A time byte t runs a curve position from 0 to 1 in t / 256 seconds; t = 0
// gives an infinite step, so the part sounds for one sample.
float curveStep(uint8_t t) { return toFloat(256.0 / t / 44100.0); }
float pitchValue(uint8_t p) { return toFloat(p * kPitchPerStep); }
float level(uint8_t trigger) { return toFloat(trigger / 255.0); }
float advance(float position, float step) { return toFloat(static_cast<double>(position) + step); }

}  // namespace

PercussionSynth::PercussionSynth(const DeviceInit& init) {
  // The voices byte plays no part: the per-voice group counts once.
  copyRows(init);
  waves_ = &init.context->waves;
  curves_ = &init.context->curves;
  noise_ = &init.context->noise;
}

void PercussionSynth::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params.data(), kPercussionParamCount);
}

int PercussionSynth::render(float* buffer, int frames, float gain) {
  auto& p = params;
  if (p[kPercToneTrigger] != 0) {
    toneLevel = level(p[kPercToneTrigger]);
    tonePhase = sweepPos = toneEnvPos = 0.0f;
    sweepStep = curveStep(p[kPercSweepTime]);
    toneEnvStep = curveStep(p[kPercToneTime]);
    p[kPercToneTrigger] = 0;
  }
  if (p[kPercMixTrigger] != 0) {
    mixLevel = level(p[kPercMixTrigger]);
    mixPhase = mixSweepPos = mixEnvPos = 0.0f;
    mixShare = toFloat(p[kPercMixBalance] / 256.0);
    mixSweepStep = curveStep(p[kPercMixSweepTime]);
    mixEnvStep = curveStep(p[kPercMixTime]);
    p[kPercMixTrigger] = 0;
  }
  if (p[kPercNoiseTrigger] != 0) {
    noiseLevel = level(p[kPercNoiseTrigger]);
    noiseEnvPos = 0.0f;
    noiseEnvStep = curveStep(p[kPercNoiseTime]);
    p[kPercNoiseTrigger] = 0;
  }

  const float base = pitchValue(p[kPercBasePitch]);
  const float depth = toFloat(static_cast<double>(base) - pitchValue(p[kPercSweepPitch]));
  const float mixPitch = pitchValue(p[kPercMixPitch]);
  // A shape byte becomes a 16-bit curve shape by x 256.
  const uint32_t sweepShape = static_cast<uint32_t>(p[kPercSweepShape]) << 8;
  const uint32_t toneShape = static_cast<uint32_t>(p[kPercToneShape]) << 8;
  const uint32_t mixSweepShape = static_cast<uint32_t>(p[kPercMixSweepShape]) << 8;
  const uint32_t mixShape = static_cast<uint32_t>(p[kPercMixShape]) << 8;
  const uint32_t noiseShape = static_cast<uint32_t>(p[kPercNoiseShape]) << 8;
  const double share = mixShare;

  int active = 0;
  float tonePitch = 0.0f, mixedPitch = 0.0f;
  for (int i = 0; i < frames; ++i) {
    if (i % kPitchInterval == 0) {
      tonePitch = toFloat(base + static_cast<double>(depth) * curves_->curveBlend(sweepShape, sweepPos));
      mixedPitch = toFloat(static_cast<double>(mixPitch) * curves_->curveBlend(mixSweepShape, mixSweepPos));
    }
    float tone = 0.0f, noise = 0.0f, mixed = 0.0f;
    if (toneEnvPos <= 1.0f) {
      const double w = waves_->sineLookup(tonePhase);
      tone = toFloat(static_cast<double>(toFloat(curves_->curveBlend(toneShape, toneEnvPos) * w)) * toneLevel);
      active = 1;
    }
    // The noise part draws from the shared walk before the mixed part.
    if (noiseEnvPos <= 1.0f) {
      const double n = noise_->noiseNext();
      const double z = toFloat(2.0 * (n - 0.5));
      noise = toFloat(static_cast<double>(toFloat(curves_->curveBlend(noiseShape, noiseEnvPos) * z)) * noiseLevel);
      active = 1;
    }
    if (mixEnvPos <= 1.0f) {
      const double n = noise_->noiseNext();
      const double z = toFloat(2.0 * (n - 0.5));
      const double w = waves_->sineLookup(mixPhase);
      const double m = toFloat((1.0 - share) * z + share * w);
      mixed = toFloat(static_cast<double>(toFloat(curves_->curveBlend(mixShape, mixEnvPos) * m)) * mixLevel);
      active = 1;
    }
    const float out = toFloat((static_cast<double>(noise) + tone + mixed) * gain);
    buffer[2 * i] = out;
    buffer[2 * i + 1] = out;

    sweepPos = advance(sweepPos, sweepStep);
    toneEnvPos = advance(toneEnvPos, toneEnvStep);
    tonePhase = toFloat(tonePhase + static_cast<double>(tonePitch) * 0.5 / 44100.0);
    mixSweepPos = advance(mixSweepPos, mixSweepStep);
    mixEnvPos = advance(mixEnvPos, mixEnvStep);
    mixPhase = toFloat(mixPhase + static_cast<double>(mixedPitch) * 0.5 / 44100.0);
    noiseEnvPos = advance(noiseEnvPos, noiseEnvStep);
  }
  return active;
}

std::unique_ptr<Device> makePercussionSynth(const DeviceInit& init) {
  return std::make_unique<PercussionSynth>(init);
}

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"sweep-pitch", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"base-pitch", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sweep-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"sweep-shape", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"tone-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"tone-shape", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-pitch", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-balance", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-sweep-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-sweep-shape", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"mix-shape", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"noise-time", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"noise-shape", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
constexpr ColumnInfo kChannelColumns[] = {
    {"tone-trigger", "", ColumnRole::Trigger, Unit::None, nullptr, 0},
    {"mix-trigger", "", ColumnRole::Trigger, Unit::None, nullptr, 0},
    {"noise-trigger", "", ColumnRole::Trigger, Unit::None, nullptr, 0},
};
}  // namespace

const KindDescriptor kPercussionSynthKind{
    .kind = 1,
    .name = "percussion",
    .summary = "Drum voice: a pitched tone with a sweep, a second tone mixed in, and a noise burst, each started by its trigger column",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 14,
    .perChannelColumns = 3,
    .readsVoices = false,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = kChannelColumns,
    .extraBlock = ExtraBlock::None,
    .make = makePercussionSynth,
};

}  // namespace qm
