// Kind 17: band-limited sawtooth synthesizer.
#include "devices/instruments/saw_synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "devices/filter_corner.h"
#include "dsp/math.h"
#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {
namespace {

// Steps in semitones raise a frequency by powers of this factor, so an exponent of 1 is one
// semitone and 12 an octave.
constexpr float kSemitone = 1.0594631f;           // twelfth root of 2, single precision
constexpr float kCutoffPerStep = 86.47058868408203f;  // 22050 / 255, single precision
// One envelope byte step is a hundredth of a second in samples, so a byte of 20 gives 20 such
// steps, 200 ms.
constexpr uint32_t kEnvelopeStep = kSampleRate / 100;  // 10 ms
constexpr uint32_t kHoldStep = kSampleRate / 10;       // 100 ms
constexpr double kLevelStep = 0.00390625;             // 1/256: a sustain or resonance byte of 256 would be 1
// Note byte that releases rather than starts a note; 0 in a note column means no event.
constexpr int kNoteOff = 0xFF;

// What the voices make of the parameter bytes.
float pitchFactor(uint8_t tune) { return powF(kSemitone, toFloat((tune - 128) / 10.0)); }
// (detune - 128) / 128 semitone: byte 0 gives one semitone down, 128 unison, 255 gives 127/128
// semitone up.
float detuneRatio(uint8_t detune) { return powF(kSemitone, toFloat((detune - 128) * 0.0078125)); }
uint32_t envelopeSamples(uint8_t p) { return static_cast<uint32_t>(p) * kEnvelopeStep; }
uint32_t holdSamples(uint8_t p) { return static_cast<uint32_t>(p) * kHoldStep; }
// Divides by 256, not 255, so byte 255 gives 0.996 and the level never reaches 1.
float sustainLevel(uint8_t p) { return toFloat(p * kLevelStep); }
float cutoffHz(uint8_t p) { return toFloat(static_cast<double>(p) * kCutoffPerStep); }
float resonance(uint8_t p) { return toFloat(p * kLevelStep); }
// The sweep position runs from 0 to 1 in p / 256 seconds; 0 gives an
// infinite step.
float sweepStep(uint8_t p) { return toFloat(256.0 / p / kSampleRateD); }
float sweepDepthHz(uint8_t p) { return toFloat(p * 100.0); }

// Read from the owner's current params at each call, so a release-time change applies to releases
// already under way.
uint32_t releaseLength(const SawSynth& s) { return envelopeSamples(s.params[kSawReleaseTime]); }

// Only a voice not yet releasing gets a new count, so repeated note offs do not restart its fade;
// with a release length of 0 the counter stays 0 and the voice keeps sounding.
void startRelease(SawVoice& v) {
  if (v.releaseCounter == 0) v.releaseCounter = releaseLength(*v.owner);
}

}  // namespace

SawSynth::SawSynth(const DeviceInit& init) {
  copyRows(init);
  // A voices byte above 10 still sizes the pattern block; only 10 channels play.
  channelCount = std::clamp(init.voices, 0, kMaxChannels);
  frequencies = buildNoteFrequencyTable();
  // The voices read the sweep curves through this pointer at render time, so the context's curves
  // must outlive the device.
  curves = &init.context->curves;
  // Only the 2 x channelCount voices in use get their filter, oscillators and owner set up.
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
  // Row layout: kSawParamCount parameter bytes, then one note byte per channel.
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params.data(), kSawParamCount);
  for (int v = 0; v < channelCount; ++v) {
    const uint8_t note = row[kSawParamCount + v];
    // A nonzero byte replaces whatever is pending, so a new note overrides a pending note off.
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
      // Only a voice that still sounds is sent the note off; the other is left alone.
      if (wasSounding[ib]) voiceNote(b, kNoteOff);
      continue;
    }
    // The choice rests on whether the first voice still sounds, not on turns.
    if (wasSounding[ia]) {
      // Example: the first voice still sounds, so it fades while the second takes the new note;
      // voiceNote clears the second's release, so a fading second voice is cut off and
      // retriggered.
      startRelease(a);
      voiceNote(b, n);
      // render only runs voices flagged here, so without this the new note would never be heard.
      wasSounding[ib] = 1;
    } else {
      voiceNote(a, n);
      if (wasSounding[ib]) startRelease(b);
      wasSounding[ia] = 1;
    }
    // Cleared only for notes, so a note off stays pending until a note replaces it.
    pendingNotes[static_cast<size_t>(v)] = 0;
  }
}

void voiceNote(SawVoice& v, int n) {
  if (n == kNoteOff) {
    startRelease(v);
    return;
  }
  const SawSynth& s = *v.owner;
  // Cancels any release, so a note on a fading voice restarts it at the attack.
  v.releaseCounter = 0;
  // The note byte indexes the table directly, e.g. 0x4A for A-4.
  const double f = s.frequencies[static_cast<size_t>(n)];
  // Detune is taken only here, so a change applies from the next note; tune, by contrast, is read
  // at every render.
  const double r = detuneRatio(s.params[kSawDetune]);
  // The oscillators run at half the table frequency.
  v.step1 = toFloat(f * 0.5 / kSampleRateD);
  // r x f is rounded to float before halving, so the second step goes through two roundings.
  v.step2 = toFloat(static_cast<double>(toFloat(r * f)) * 0.5 / kSampleRateD);
  v.attackCounter = 0;
  v.decayCounter = 0;
  v.holdCounter = 0;
  v.active = 1;
  v.filterSweepPos = 0.0f;
  v.envLevel = 0.0f;
  // Only the filter's memory is cleared; the oscillator phases run on.
  resetFilter(v.filter);
  // The oscillators run on and take the new pitch at their next cycle start.
}

void renderVoice(SawVoice& v, float* block, int frames) {
  const SawSynth& s = *v.owner;
  const auto& p = s.params;
  // All parameters but detune are reread for every block, so changes from a tick reach notes
  // already sounding.
  v.filterSweepStep = sweepStep(p[kSawSweepDuration]);
  v.cutoffBase = cutoffHz(p[kSawBaseCutoff]);
  v.resonanceValue = resonance(p[kSawFilterResonance]);
  v.filterSweepDepth = sweepDepthHz(p[kSawSweepAmount]);
  v.pitchFactor = pitchFactor(p[kSawTune]);
  const uint32_t releaseTotal = releaseLength(s);
  const uint32_t attackTotal = envelopeSamples(p[kSawAttackTime]);
  const uint32_t decayTotal = envelopeSamples(p[kSawDecayTime]);
  const uint32_t holdTotal = holdSamples(p[kSawHoldTime]);
  const double sustain = sustainLevel(p[kSawSustainLevel]);
  const int mode = p[kSawFilterMode];
  const uint32_t sweepShape = static_cast<uint32_t>(p[kSawSweepCurve]) * 255u;

  for (int i = 0; i < frames; ++i) {
    // The tune factor multiplies the stored step each sample, so tune changes bend sounding notes.
    const float a = nextSawSample(v.osc1, static_cast<double>(v.pitchFactor) * v.step1);
    const float b = nextSawSample(v.osc2, static_cast<double>(v.step2) * v.pitchFactor);
    const float x = toFloat((static_cast<double>(b) + a) * 0.5);
    if (mode != kFilterBypass) {
      float m = 0.0f;
      // Once the position passes 1 the sweep adds nothing and the cutoff rests at its base; e.g.
      // byte 32 steps 8 / sample rate per sample, reaching 1 after an eighth of a second.
      if (v.filterSweepPos <= 1.0f)
        m = toFloat(static_cast<double>(s.curves->curveBlend(sweepShape, v.filterSweepPos)) * v.filterSweepDepth);
      // Coefficients are recomputed every sample while the filter is on, as the sweep moves the
      // cutoff.
      setFilterCoefficients(v.filter, toFloat(static_cast<double>(m) + v.cutoffBase), v.resonanceValue);
    }
    float y = runFilter(v.filter, mode, x);

    if (v.releaseCounter != 0) {
      // w is the count before this sample's decrement, so the first release sample keeps the full
      // last level.
      const uint32_t w = v.releaseCounter;
      v.releaseCounter = w - 1;
      // A release length that became 0 ends the voice where a run-out release would.
      if (releaseTotal == 0) v.releaseCounter = 0;
      // The sample on which the count reaches 0 is not added, and the return also skips the sweep
      // advance and the rest of the block.
      if (v.releaseCounter == 0) {
        v.active = 0;
        return;
      }
      // Linear fade from envLevel: with releaseTotal 882, w = 882 gives the full level, w = 2
      // gives 2/882 of it, and w = 1 ends the voice.
      y = toFloat(static_cast<double>(w) / releaseTotal * v.envLevel * y);
    } else {
      double level;
      // Rises from 0 at the first sample; an attack of 0 skips the stage.
      if (v.attackCounter < attackTotal) {
        level = static_cast<double>(v.attackCounter) / attackTotal;
        ++v.attackCounter;
      } else if (v.decayCounter < decayTotal) {
        // Linear from 1 at decayCounter 0 down toward sustain as the counter nears decayTotal.
        level = (1.0 - sustain) * (1.0 - static_cast<double>(v.decayCounter) / decayTotal) + sustain;
        ++v.decayCounter;
      } else {
        level = sustain;
        // The hold lasts holdTotal + 1 samples at sustain before the release is armed.
        if (v.holdCounter <= holdTotal)
          ++v.holdCounter;
        else
          v.releaseCounter = releaseTotal;  // the release starts with the next sample
      }
      // Kept so a release, whether from a note off or the hold, fades from the level last reached.
      v.envLevel = toFloat(level);
      y = toFloat(static_cast<double>(v.envLevel) * y);
    }

    // The same mono sample is added to both sides of the interleaved stereo block.
    block[2 * i] = toFloat(static_cast<double>(block[2 * i]) + y);
    block[2 * i + 1] = toFloat(static_cast<double>(block[2 * i + 1]) + y);
    v.filterSweepPos = toFloat(static_cast<double>(v.filterSweepStep) + v.filterSweepPos);
  }
}

// The buffer is cleared first because every voice adds into it; the result is 1 when at least one
// voice rendered.
int SawSynth::render(float* buffer, int frames) {
  std::memset(buffer, 0, 2 * static_cast<size_t>(frames) * sizeof(float));
  int result = 0;
  for (int i = 0; i < 2 * channelCount; ++i) {
    SawVoice& v = voiceTable[static_cast<size_t>(i)];
    if (wasSounding[static_cast<size_t>(i)]) {
      renderVoice(v, buffer, frames);
      result = 1;
    }
    // A voice that ended this block is dropped from the next render until tick starts a note on
    // it.
    wasSounding[static_cast<size_t>(i)] = v.active;
  }
  return result;
}

template <typename S, typename Self>
void SawSynth::state(S& s, Self& d) {
  s.value(d.params);
  s.value(d.pendingNotes);
  s.value(d.channelCount);
  for (auto& v : d.voiceTable)
    s.value(static_cast<std::conditional_t<std::is_const_v<Self>, const SawVoiceState&, SawVoiceState&>>(v));
  s.value(d.wasSounding);
}
bool SawSynth::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool SawSynth::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeSawSynth(const DeviceInit& init) { return std::make_unique<SawSynth>(init); }

namespace {
// Column values as heard: a pitch in semitones from the note's own pitch,
// sample counts in milliseconds, a sweep step in the milliseconds its curve
// takes, a fraction in percent, a cutoff as the corner of the low-pass.
constexpr double kOscillatorOctaveDown = -12.0;  // the saws run at half the note table's frequency
constexpr uint8_t kDefaultResonance = 0;
double semitonesOf(float factor) { return 12.0 * std::log2(static_cast<double>(factor)); }
// Example: byte 248 gives (248 - 128) / 10 = 12 semitones of factor, less the octave down, 0 st;
// byte 128 gives -12 st.
double tuneSemitones(uint8_t b) { return semitonesOf(pitchFactor(b)) + kOscillatorOctaveDown; }
double detuneSemitones(uint8_t b) { return semitonesOf(detuneRatio(b)); }
double envelopeMs(uint8_t b) { return samplesToMs(envelopeSamples(b)); }
double holdMs(uint8_t b) { return samplesToMs(holdSamples(b)); }
double sustainPercent(uint8_t b) { return 100.0 * sustainLevel(b); }
double resonancePercent(uint8_t b) { return 100.0 * resonance(b); }
// Time for the sweep position to run from 0 to 1: byte 32 gives 125 ms; byte 0's infinite step
// gives 0.
double sweepMs(uint8_t b) { return samplesToMs(1.0 / sweepStep(b)); }
// The low-pass's corner (-3 dB) for a cutoff handed to the filter, at resonance 0.
double lowPassCorner(float cutoff) {
  const float q = resonance(kDefaultResonance);
  // Searches below kNyquistHz for the frequency where the low-pass gain falls through kCornerGain.
  return crossingHz([&](double hz) { return stateVariableGain(cutoff, q, kFilterLow, hz, kSampleRateD); }, kCornerGain,
                    Slope::Falling, kNyquistHz);
}
double cutoffValue(uint8_t b) {
  // Built on the first call from all 256 bytes, then only looked up.
  static const ByteValues corners = everyByte([](uint8_t x) { return lowPassCorner(cutoffHz(x)); });
  return corners[b];
}
// The sweep adds to the cutoff the filter takes; low in the range, where the
// corner grows in proportion to that cutoff, it moves the corner by this
// share of it: a quarter (the coefficient sin(pi c / 88200) against the
// filter's 2 sin(pi fc / 44100)) times sqrt(golden ratio), where a filter
// of damping 1 passes half the power.
const double kCornerPerCutoff = 0.25 * std::sqrt((1.0 + std::sqrt(5.0)) / 2.0);
// Example: byte 30 gives 3000 Hz added to the cutoff, shown as that times the corner share.
double sweepDepthValue(uint8_t b) { return sweepDepthHz(b) * kCornerPerCutoff; }

// Entries follow the SawParam order that tick's applyColumns fills; the last value of each is its
// default byte.
constexpr ColumnInfo kFixedColumns[] = {
    {"tune",
     "pitch of both saws from the note's pitch, in tenths of a semitone: -24.8 to +0.6 st; 248 (0 st) plays "
     "notes at their pitch (A-4 at 440 Hz), 128 (-12 st) an octave lower",
     ColumnRole::Parameter, Unit::Semitones, tuneSemitones, 248},
    {"detune",
     "second saw against the first, (byte - 128) / 128 semitone: -1 to almost +1 semitone, 128 in unison; taken "
     "at each note",
     ColumnRole::Parameter, Unit::Semitones, detuneSemitones, 128},
    {"attack-time", "rise of the volume from 0 to full, byte x 10 ms (0 to 2.54 s)", ColumnRole::Parameter,
     Unit::Ms, envelopeMs, 1},
    {"decay-time", "fall from full to the sustain level, byte x 10 ms (0 to 2.54 s)", ColumnRole::Parameter,
     Unit::Ms, envelopeMs, 20},
    {"sustain-level", "volume held after the decay, byte / 256 (0 to 99%)", ColumnRole::Parameter, Unit::Percent,
     sustainPercent, 192},
    {"hold-time",
     "how long the sustain level lasts before the note releases by itself, byte x 100 ms (0 to 25.4 s); a note "
     "off releases earlier",
     ColumnRole::Parameter, Unit::Ms, holdMs, 254},
    {"release-time",
     "fade to silence after a note off or the hold, byte x 10 ms (10 ms to 2.54 s); 0 never releases: the note "
     "sounds until the voice takes a new one",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 20},
    {"filter-mode",
     "filter of each voice: 0 off, 1 low-pass, 2 high-pass, 3 band-pass, 4 notch (5 gives a constant, not a "
     "sound; above 5 off)",
     ColumnRole::Parameter, Unit::None, nullptr, 1},
    {"base-cutoff",
     "corner of the low-pass at resonance 0 (where it passes the sound 3 dB down) after its sweep: 0 Hz to "
     "8.1 kHz, in steps of 27 Hz at the low end; at the same byte the high-pass corner lies at 0.62 times it, the "
     "band-pass centre and the notch at 0.78 times it, while it is low (0.6 and 0.75 at 2.6 kHz)",
     ColumnRole::Parameter, Unit::Hz, cutoffValue, 60},
    {"filter-resonance",
     "resonance of the filter, byte / 256 (0 to 99%); the low-pass level falls by the same share (128 halves "
     "it)",
     ColumnRole::Parameter, Unit::Percent, resonancePercent, 0},
    {"sweep-duration",
     "time the cutoff takes to fall from base-cutoff + sweep-amount back to base-cutoff at each note, byte / 256 "
     "s (4 ms to 992 ms; 0 raises only the first sample)",
     ColumnRole::Parameter, Unit::Ms, sweepMs, 32},
    {"sweep-curve",
     "shape of the cutoff's fall: 0 stays open and closes late (cubic), 254 closes at once and settles slowly "
     "(fourth root), bytes between blend the two",
     ColumnRole::Parameter, Unit::None, nullptr, 128},
    {"sweep-amount",
     "how far above base-cutoff the corner starts at each note, 0 to 8 077 Hz in steps of 31.8 Hz: exact while "
     "both corners lie low, less than this as they near the top, where the corner grows more slowly",
     ColumnRole::Parameter, Unit::Hz, sweepDepthValue, 30},
};
// One note column per channel, read by tick after the 13 parameter bytes.
constexpr ColumnInfo kChannelColumns[] = {
    {"note",
     "note of this channel: a note byte starts it (octave in the high digit, semitone 1 to 12 in the low: 0x4A "
     "is A-4, at 440 Hz with tune 0 st), releasing the channel's previous note; off (255) releases; 0 nothing",
     ColumnRole::Note, Unit::None, nullptr, 0},
};

constexpr NeededColumn kNeededColumns[] = {
    {"base-cutoff", "filter-mode", "the filter of {device} is on but its base-cutoff is never set"},
};
}  // namespace

// fixedColumns and perChannelColumns must match the row layout tick reads: 13 parameter bytes,
// then one note byte per channel.
const KindDescriptor kSawSynthKind{
    .kind = 17,
    .name = "saw-synth",
    .summary = "Mono synth of two alias-free sawtooths per voice, the second detunable, through a filter swept down "
               "at each note and an attack-decay-hold-release envelope; up to 10 note channels",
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
