// Kind 1: percussion synthesizer.
#include "devices/instruments/percussion_synth.h"

#include "dsp/math.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {
namespace {

// A pitch byte steps the pitch value by 21.5, which is 10.75 Hz per step once kHzPerPitch is
// applied. For example, byte 8 gives 172 (86 Hz) and byte 16 gives 344 (172 Hz).
constexpr double kPitchPerStep = 21.5;
// A pitch value P advances its sine by P x 0.5 / 44100 cycles a sample: it
// sounds at P / 2 Hz.
constexpr double kHzPerPitch = 0.5;
// Between recomputes, a part's phase advances at the last computed pitch. Frame 0 of every call
// recomputes, so the zero starting pitches in render are never used when frames is above zero.
constexpr int kPitchInterval = 8;  // pitches are recomputed at frames 0, 8, 16, ... of every call

// A time byte t runs a curve position from 0 to 1 in t / 256 seconds; t = 0
// gives an infinite step, so the part sounds for one sample.
float curveStep(uint8_t t) { return toFloat(256.0 / t / kSampleRateD); }
// Byte 255 gives 5482.5. The value is rounded to float before any use.
float pitchValue(uint8_t p) { return toFloat(p * kPitchPerStep); }
// This is the trigger byte over 255, so 128 gives about 0.502. A byte of 0 never arrives here,
// because render treats 0 as no hit.
float level(uint8_t trigger) { return toFloat(trigger / 255.0); }
// This divides by 256, not 255, so the sine share tops out at 255/256 and byte 64 gives exactly
// 0.25.
float sineShare(uint8_t balance) { return toFloat(balance / 256.0); }
// The sum is formed in double and rounded back to float, so a position gains one float rounding
// per sample.
float advance(float position, float step) { return toFloat(static_cast<double>(position) + step); }
// This gives the cycles per sample for a pitch value: pitch 344 gives 172 / kSampleRateD. It stays
// in double, and the caller rounds the phase sum to float.
double phaseStep(float pitch) { return static_cast<double>(pitch) * kHzPerPitch / kSampleRateD; }

}  // namespace

// init.context is dereferenced without a check, so this device needs a context. The three tables
// are reached through the stored pointers, so the context must outlive the device.
PercussionSynth::PercussionSynth(const DeviceInit& init) {
  // The voices byte plays no part: the per-voice group counts once.
  copyRows(init);
  waves_ = &init.context->waves;
  curves_ = &init.context->curves;
  noise_ = &init.context->noise;
}

// A tick with no row leaves every parameter as it was, the triggers included.
void PercussionSynth::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params.data(), kPercussionParamCount);
}

// Triggers are consumed here, not in tick. A nonzero trigger restarts its part with the bytes in
// force now, then is set back to 0, so a hit fires once, on the first render after the row that
// wrote it.
int PercussionSynth::render(float* buffer, int frames) {
  auto& p = params;
  // Restarting the tone zeroes its phase and both curve positions. sweep-time and tone-time are
  // latched into steps here, so later changes to them affect only the next hit.
  if (p[kPercToneTrigger] != 0) {
    toneLevel = level(p[kPercToneTrigger]);
    tonePhase = sweepPos = toneEnvPos = 0.0f;
    sweepStep = curveStep(p[kPercSweepTime]);
    toneEnvStep = curveStep(p[kPercToneTime]);
    p[kPercToneTrigger] = 0;
  }
  // mix-balance is also latched at the hit, while mix-pitch is read again on every render.
  if (p[kPercMixTrigger] != 0) {
    mixLevel = level(p[kPercMixTrigger]);
    mixPhase = mixSweepPos = mixEnvPos = 0.0f;
    mixShare = sineShare(p[kPercMixBalance]);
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

  // Pitch and shape bytes are read on every call, so changing them alters a part that is already
  // sounding. The tone pitch is base + depth x sweep curve: with base byte 8 (172) and sweep byte
  // 0, depth is 172, so a curve value of 1 gives 344 (172 Hz).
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

  // This is set whenever any part runs its fade on a sample, even at level 0 or when its output
  // rounds to zero.
  int active = 0;
  float tonePitch = 0.0f, mixedPitch = 0.0f;
  for (int i = 0; i < frames; ++i) {
    if (i % kPitchInterval == 0) {
      tonePitch = toFloat(base + static_cast<double>(depth) * curves_->curveBlend(sweepShape, sweepPos));
      // The mixed pitch has no base term: it is mix-pitch scaled by its sweep curve.
      mixedPitch = toFloat(static_cast<double>(mixPitch) * curves_->curveBlend(mixSweepShape, mixSweepPos));
    }
    float tone = 0.0f, noise = 0.0f, mixed = 0.0f;
    // A part runs while its fade position is at most 1. Positions keep growing after that, so the
    // part stays silent until its trigger zeroes the position again.
    if (toneEnvPos <= 1.0f) {
      const double w = waves_->sineLookup(tonePhase);
      // The product is rounded to float after the curve and again after the level. These roundings
      // are part of the result, so reordering the multiplies changes the output bits.
      tone = toFloat(static_cast<double>(toFloat(curves_->curveBlend(toneShape, toneEnvPos) * w)) * toneLevel);
      active = 1;
    }
    // The noise part draws from the shared walk before the mixed part.
    if (noiseEnvPos <= 1.0f) {
      const double n = noise_->noiseNext();
      // z = 2(n - 0.5): an n of 0.5 gives 0 and an n of 1 gives 1.
      const double z = toFloat(2.0 * (n - 0.5));
      noise = toFloat(static_cast<double>(toFloat(curves_->curveBlend(noiseShape, noiseEnvPos) * z)) * noiseLevel);
      active = 1;
    }
    if (mixEnvPos <= 1.0f) {
      // The mixed part draws its own value from the same walk. A sample with both parts running
      // therefore takes two values, noise first, and swapping these blocks would change both
      // outputs.
      const double n = noise_->noiseNext();
      const double z = toFloat(2.0 * (n - 0.5));
      const double w = waves_->sineLookup(mixPhase);
      // The share s weights the sine and 1 - s weights the noise: balance 64 gives 0.25, so the
      // mix is 75% noise and 25% sine.
      const double m = toFloat((1.0 - share) * z + share * w);
      mixed = toFloat(static_cast<double>(toFloat(curves_->curveBlend(mixShape, mixEnvPos) * m)) * mixLevel);
      active = 1;
    }
    // The output is mono: the same sum is written over both lanes, replacing what the buffer held.
    const float out = toFloat(static_cast<double>(noise) + tone + mixed);
    buffer[2 * i] = out;
    buffer[2 * i + 1] = out;

    // Everything advances after the sample is written, so frame 0 of a hit plays at position 0.
    // Phases advance by the pitch held since the last multiple of 8.
    sweepPos = advance(sweepPos, sweepStep);
    toneEnvPos = advance(toneEnvPos, toneEnvStep);
    tonePhase = toFloat(tonePhase + phaseStep(tonePitch));
    mixSweepPos = advance(mixSweepPos, mixSweepStep);
    mixEnvPos = advance(mixEnvPos, mixEnvStep);
    mixPhase = toFloat(mixPhase + phaseStep(mixedPitch));
    noiseEnvPos = advance(noiseEnvPos, noiseEnvStep);
  }
  return active;
}

// The order of these calls is the saved layout, and both writeState and readState go through it. A
// field added here changes that layout. The table pointers are not saved; they come from the
// constructor.
template <typename S, typename Self>
void PercussionSynth::state(S& s, Self& d) {
  s.value(d.params);
  s.value(d.toneLevel);
  s.value(d.tonePhase);
  s.value(d.sweepPos);
  s.value(d.sweepStep);
  s.value(d.toneEnvPos);
  s.value(d.toneEnvStep);
  s.value(d.mixLevel);
  s.value(d.mixPhase);
  s.value(d.mixSweepPos);
  s.value(d.mixSweepStep);
  s.value(d.mixEnvPos);
  s.value(d.mixEnvStep);
  s.value(d.mixShare);
  s.value(d.noiseLevel);
  s.value(d.noiseEnvPos);
  s.value(d.noiseEnvStep);
}
bool PercussionSynth::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
// The result is whatever the reader reports after every field is read, so one short read fails the
// whole load.
bool PercussionSynth::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makePercussionSynth(const DeviceInit& init) {
  return std::make_unique<PercussionSynth>(init);
}

namespace {
// Column values in their units: a pitch value in the hertz it sounds at, a
// time byte in the milliseconds its curve takes, a level or share in percent.
double pitchHz(uint8_t b) { return pitchValue(b) * kHzPerPitch; }
// 1 / curveStep is the curve length in samples, t x rate / 256. Byte 16 gives 62.5 ms, byte 64
// gives 250 ms, and byte 0 (an infinite step) gives 0 ms.
double curveMs(uint8_t b) { return samplesToMs(1.0 / curveStep(b)); }
// Byte 255 shows 100% and byte 128 about 50.2%.
double levelPercent(uint8_t b) { return 100.0 * level(b); }
double sharePercent(uint8_t b) { return 100.0 * sineShare(b); }
// The tone's pitch where its sweep starts: the sweep's curves start at 1, so
// the pitch render works out at position 0 is base + depth.
double sweepStartHz(uint8_t sweep, uint8_t base) {
  // This uses pitchValue and the same float roundings as render's depth and sum, so the shown
  // start matches render's pitch at position 0. Base byte 8 with sweep byte 0 gives 344 x 0.5 =
  // 172 Hz.
  const float basePitch = pitchValue(base);
  const float depth = toFloat(static_cast<double>(basePitch) - pitchValue(sweep));
  return toFloat(static_cast<double>(basePitch) + depth) * kHzPerPitch;
}

// The defaults hit like a low tom or soft kick (the tone falls an octave,
// 172 to 86 Hz, in 62 ms and lasts 250 ms), a short noisy snap with a falling
// sine in it, and a 62 ms noise tick. Triggers default to 255 (keep), so a
// part sounds only where a row writes its trigger.
constexpr ColumnInfo kFixedColumns[] = {
    {"sweep-pitch",
     "start of the tone's pitch sweep, against base-pitch: the tone starts at twice base-pitch minus this and "
     "slides to base-pitch; 0 to 2 730 Hz in 10.75 Hz steps; 0 starts an octave above base-pitch, above twice "
     "base-pitch the start is below zero and the tone chirps down through 0 Hz. A song writes the start pitch "
     "itself as sweep-start",
     ColumnRole::Parameter, Unit::Hz, pitchHz, 0},
    {"base-pitch", "pitch the tone settles at when its sweep ends, 0 to 2 730 Hz in 10.75 Hz steps",
     ColumnRole::Parameter, Unit::Hz, pitchHz, 8},
    {"sweep-time",
     "length of the tone's pitch sweep, byte / 256 s (4 ms to 992 ms; 0 gives the base pitch almost at once); "
     "taken at the tone's trigger",
     ColumnRole::Parameter, Unit::Ms, curveMs, 16},
    {"sweep-shape",
     "shape of the tone's pitch sweep: 0 stays near the start and drops late (cubic), 254 drops at once and "
     "settles slowly (fourth root), bytes between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 192},
    {"tone-time", "length of the tone, byte / 256 s (4 ms to 992 ms; 0 is one sample); taken at its trigger",
     ColumnRole::Parameter, Unit::Ms, curveMs, 64},
    {"tone-shape",
     "shape of the tone's fade: 0 holds and falls late (cubic), 254 falls at once and tails off (fourth root), "
     "bytes between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 128},
    {"mix-pitch",
     "start pitch of the mixed part's sine, 0 to 2 730 Hz in 10.75 Hz steps; it falls along its sweep to 0 Hz",
     ColumnRole::Parameter, Unit::Hz, pitchHz, 100},
    {"mix-balance",
     "share of the sine in the mixed part, the rest being noise: byte / 256, 0 all noise to 254 99% sine; taken "
     "at its trigger",
     ColumnRole::Parameter, Unit::Percent, sharePercent, 64},
    {"mix-sweep-time",
     "length of the mixed sine's fall to 0 Hz, byte / 256 s (4 ms to 992 ms); taken at its trigger",
     ColumnRole::Parameter, Unit::Ms, curveMs, 32},
    {"mix-sweep-shape",
     "shape of the mixed sine's fall: 0 stays high and drops late (cubic), 254 drops at once (fourth root), bytes "
     "between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 128},
    {"mix-time", "length of the mixed part, byte / 256 s (4 ms to 992 ms; 0 is one sample); taken at its trigger",
     ColumnRole::Parameter, Unit::Ms, curveMs, 32},
    {"mix-shape",
     "shape of the mixed part's fade: 0 holds and falls late (cubic), 254 falls at once and tails off (fourth "
     "root), bytes between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 192},
    {"noise-time", "length of the noise part, byte / 256 s (4 ms to 992 ms; 0 is one sample); taken at its trigger",
     ColumnRole::Parameter, Unit::Ms, curveMs, 16},
    {"noise-shape",
     "shape of the noise part's fade: 0 holds and falls late (cubic), 254 falls at once and tails off (fourth "
     "root), bytes between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 200},
};
constexpr DerivedColumn kDerivedColumns[] = {
    {"sweep-start",
     "pitch the tone starts its sweep at, in 10.75 Hz steps from twice base-pitch down; the base-pitch is the "
     "one in force on its row (written on that row or an earlier one of the same rows, or the device's default; "
     "a pattern must write it)",
     "sweep-pitch", "base-pitch", Unit::Hz, sweepStartHz},
};
// These are parameters 14 to 16, after the 14 fixed columns, matching the trigger entries of the
// parameter enum.
constexpr ColumnInfo kChannelColumns[] = {
    {"tone-trigger",
     "hits the tone at level byte / 255 (1 quietest, 254 loudest), restarting it; 0 is no hit; the hit uses the "
     "byte up, so write it on every row that should hit",
     ColumnRole::Trigger, Unit::Percent, levelPercent, kKeepByte},
    {"mix-trigger",
     "hits the mixed part at level byte / 255 (1 quietest, 254 loudest), restarting it; 0 is no hit; write it on "
     "every row that should hit",
     ColumnRole::Trigger, Unit::Percent, levelPercent, kKeepByte},
    {"noise-trigger",
     "hits the noise part at level byte / 255 (1 quietest, 254 loudest), restarting it; 0 is no hit; write it on "
     "every row that should hit",
     ColumnRole::Trigger, Unit::Percent, levelPercent, kKeepByte},
};
}  // namespace

// The 14 fixed and 3 per-channel columns make up the 17 parameter bytes that tick applies.
const KindDescriptor kPercussionSynthKind{
    .kind = 1,
    .name = "percussion",
    .summary = "Drum synth: a sine tone with a pitch sweep, a blend of noise and a falling sine, and plain noise, each "
               "hit by its own trigger column at its own level; mono",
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
    .derivedColumns = kDerivedColumns,
};

}  // namespace qm
