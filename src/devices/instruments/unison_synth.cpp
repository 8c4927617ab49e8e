#include "devices/instruments/unison_synth.h"

#include <algorithm>
#include <limits>
#include <numbers>

#include "devices/filter_corner.h"
#include "dsp/lanes.h"
#include "dsp/osc_shapes.h"
#include "dsp/rates.h"
#include "dsp/vector_isa.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr uint8_t kNoteOff = 0xFF;
constexpr int kGlideSamplesPerStep = 510;                // about 11.6 ms
constexpr int kEnvelopeStep = kSampleRate / 100;         // 10 ms
constexpr int kHoldStep = kSampleRate / 10;              // 100 ms
constexpr int kHighestSemitone = 191;                    // the last note-table entry a semitone number reaches
constexpr double kDetuneScale = 0.00019999999494757503;  // 0.0002 at single precision
constexpr double kLfoRadiansPerSecond = 32.0;            // at byte 255
constexpr float kCutoffCeiling = 22000.0f;
constexpr float kCutoffFloor = 10.0f;

// What a voice makes of the parameter bytes.
int32_t unisonCopies(uint8_t p) { return std::clamp<int32_t>(p, 1, kUnisonMaxCopies); }
float unitLevel(uint8_t p) { return toFloat(p / 255.0); }
int32_t transposeSemitones(uint8_t p) { return p - 128; }
// The copies' detune range, phase cycles per sample: copy j of n runs j / n
// of it above the note.
double detuneStep(uint8_t p) { return p / 255.0 * kDetuneScale; }
float cutoffBaseHz(uint8_t p) { return toFloat(static_cast<double>(powF(unitLevel(p), 2.0f)) * 22050.0); }
float filterQ(uint8_t p) { return toFloat(p / 255.0 * 10.0); }
int32_t envelopeSamples(uint8_t p) { return p * kEnvelopeStep; }
int32_t holdSamples(uint8_t p) { return p * kHoldStep; }
// Hz at full modulation: p / 255 x 44100 - 22050.
float modulationHz(uint8_t p) { return toFloat(p / 255.0 * kSampleRateD - kNyquistHz); }
// Radians per sample.
double lfoStep(uint8_t p) { return p / 255.0 / kSampleRateD * kLfoRadiansPerSecond; }
int32_t glideSamples(int32_t glideTime) { return glideTime * kGlideSamplesPerStep; }

// The columns of an envelope.
struct EnvelopeColumns {
  UnisonParam attack, decay, sustain, hold, release;
};
constexpr EnvelopeColumns kAmpEnvelopeColumns = {kUnisonAmpAttack, kUnisonAmpDecay, kUnisonAmpSustain, kUnisonAmpHold,
                                                 kUnisonAmpRelease};
constexpr EnvelopeColumns kFilterEnvelopeColumns = {kUnisonFilterAttack, kUnisonFilterDecay, kUnisonFilterSustain,
                                                    kUnisonFilterHold, kUnisonFilterRelease};

void setEnvelope(VoiceEnvelope& e, const uint8_t* p, const EnvelopeColumns& columns) {
  e.attack = envelopeSamples(p[columns.attack]);
  e.decay = envelopeSamples(p[columns.decay]);
  e.sustainLevel = unitLevel(p[columns.sustain]);
  e.hold = holdSamples(p[columns.hold]);
  e.release = envelopeSamples(p[columns.release]);
}

void releaseEnvelope(VoiceEnvelope& e) {
  if (e.released == 0) {
    e.envPos = 0;
    e.released = 1;
  }
}

// The cutoff the filter envelope and the LFO move the base to, within its
// limits (a NaN takes the floor).
float filterCutoff(const UnisonVoice& v, float filterEnvelope, float lfo) {
  float cutoff = toFloat(static_cast<double>(v.filterEnvAmount) * filterEnvelope + v.cutoffBase +
                         static_cast<double>(v.lfoAmount) * lfo);
  if (!(cutoff < kCutoffCeiling)) cutoff = kCutoffCeiling;
  if (!(cutoff > kCutoffFloor)) cutoff = kCutoffFloor;
  return cutoff;
}

// Samples per batch of the batched render.
constexpr int kBatch = 16;
static_assert(kBatch == kCoefficientRunLength && kBatch <= kMaxPhaseRun, "a batch is one run");

// The phases the samples of a batch read for one copy: each sample advances
// the copy's phase by that sample's step plus the copy's detune, as the
// plain rule does. Entries n to kBatch are 0 (in range for every shape run).
void copyPhaseChain(double& phase, const float* step, double detune, int n, double* at) {
  double p = phase;
  for (int s = 0; s < n; ++s) {
    at[s] = p;
    p += static_cast<double>(step[s]) + detune;
  }
  for (int s = n; s < kBatch; ++s) at[s] = 0.0;
  phase = p;
}

// out[j][s] = s(shape(phase[j]) x level) for every copy j and sample s < n;
// samples n to kBatch are set to 0 so the copy sums may run over the whole
// batch. The shape runs over the batch's phases side by side; phases out of
// the runs' range take the scalar shape. When every sample of the batch has
// the same step (no glide moves it), a copy's phases come without their chain
// of additions where steadyPhaseRun proves them; otherwise the chain runs.
// Never called with noise: noiseBatch keeps its draws in order.
void oscillatorBatch(int shape, float level, double* phase, const float* step, bool steady, const double* detune,
                     int count, int n, float (*out)[kBatch], Random& random) {
  double at[kBatch];
  for (int j = 0; j < count; ++j) {
    bool inRange;
    if (steady && steadyPhaseRun(phase[j], static_cast<double>(step[0]) + detune[j], n, at)) {
      inRange = true;  // from kSteadyPhaseFloor up to below kPhaseRunLimit
    } else {
      copyPhaseChain(phase[j], step, detune[j], n, at);
      inRange = phaseRunInRange(at, kBatch);
    }
    float* o = out[j];
    if (inRange) {
      switch (shape) {
        case kShapeSine: sineRun(at, kBatch, level, o); break;
        case kShapeSaw: sawRun(at, kBatch, level, o); break;
        case kShapeSquare: squareRun(at, kBatch, level, o); break;
        case kShapeTriangle: triangleRun(at, kBatch, level, o); break;
        default: std::fill_n(o, kBatch, 0.0f); break;
      }
    } else {
      for (int s = 0; s < n; ++s)
        o[s] = toFloat(static_cast<double>(oscShape(shape, at[s], random)) * level);
    }
    for (int s = n; s < kBatch; ++s) o[s] = 0.0f;
  }
}

// oscillatorBatch for the oscillators whose shape is noise: the draws from
// the shared generator come in the plain rule's order, sample by sample, copy
// by copy, oscillator 1 before 2 before 3. Their phases advance as every
// oscillator's do.
void noiseBatch(UnisonOsc* osc, const int* shape, const float (*step)[kBatch], const double* detune, int count, int n,
                float (*out)[kUnisonMaxCopies][kBatch], Random& random) {
  for (int s = 0; s < n; ++s)
    for (int j = 0; j < count; ++j)
      for (int k = 0; k < kUnisonOscCount; ++k)
        if (shape[k] == kShapeNoise)
          out[k][j][s] = toFloat(static_cast<double>(shapeNoise(0.0, random)) * osc[k].level);
  double at[kBatch];
  for (int k = 0; k < kUnisonOscCount; ++k) {
    if (shape[k] != kShapeNoise) continue;
    for (int j = 0; j < count; ++j) {
      copyPhaseChain(osc[k].phase[j], step[k], detune[j], n, at);
      for (int s = n; s < kBatch; ++s) out[k][j][s] = 0.0f;
    }
  }
}

// A shape at level 0 contributes a zero of either sign, which the copy sum
// cannot tell apart, so it need not be evaluated; noise still draws.
int audibleShape(int shape, float level) {
  if (shape == kShapeNoise) return shape;
  if (shape < 0 || shape >= kOscShapeCount || level == 0.0f) return kShapeSilence;
  return shape;
}

}  // namespace

UnisonSynth::UnisonSynth(const DeviceInit& init) : random_(&init.context->random) {
  copyRows(init);
  channelCount = std::clamp(init.voices, 0, kMaxChannels);
  frequencies = buildNoteFrequencyTable();
  if (!voiceTable.allocate(static_cast<size_t>(2 * channelCount))) channelCount = 0;
  Random& random = *random_;
  for (int i = 0; i < 2 * channelCount; ++i) {
    UnisonVoice& v = voice(i);
    v.ampEnv.envPos = std::numeric_limits<int32_t>::max();
    v.ampEnv.released = 1;
    v.filterEnv.envPos = std::numeric_limits<int32_t>::max();
    v.filterEnv.released = 1;
    v.silent = 1;
    // Interleaved, 96 draws per voice: the order is part of the output.
    for (int j = 0; j < kUnisonMaxCopies; ++j)
      for (UnisonOsc& o : v.osc) o.phase[j] = random.randomUnit();
    v.lfoPhase = 0.0;
  }
}

void UnisonSynth::tick() {
  const uint8_t* row = nextRow();
  if (!row) return;
  applyColumns(row, params, kUnisonParamCount);
  for (int c = 0; c < channelCount; ++c) {
    const uint8_t note = row[kUnisonParamCount + c];
    if (note != 0) pendingNotes[c] = note;
    refreshVoice(voice(2 * c));
    refreshVoice(voice(2 * c + 1));
  }
  for (int c = 0; c < channelCount; ++c) {
    const uint8_t note = pendingNotes[c];
    const int t = nextVoice[c];
    if (note == kNoteOff) {
      // Kept pending: repeated on every later row until a note arrives.
      for (int i = 2 * c; i <= 2 * c + 1; ++i)
        if (!voice(i).silent) voiceNote(voice(i), kNoteOff);
    } else if (note != 0) {
      if (params[kUnisonGlide] != 0) {
        voiceNote(voice(2 * c + t), note);
      } else {
        voiceNote(voice(2 * c + t), kNoteOff);
        voiceNote(voice(2 * c + 1 - t), note);
        nextVoice[c] = static_cast<uint8_t>(1 - t);
      }
      pendingNotes[c] = 0;
    }
  }
}

uint8_t UnisonSynth::drawStreams() const {
  // Only a noise oscillator draws (once per copy and sample). Every row is
  // looked at, not only those still to come, so the answer stays the same
  // after a restore; params covers a device whose rows were already applied.
  for (const UnisonOscColumns& columns : kUnisonOscColumns) {
    const int column = columns.shape;
    if (params[column] == kShapeNoise) return kDrawsRandom;
    if (rowStride_ <= 0) continue;
    for (size_t at = static_cast<size_t>(column); at < rows_.size(); at += static_cast<size_t>(rowStride_))
      if (rows_[at] == kShapeNoise) return kDrawsRandom;
  }
  return kDrawsNothing;
}

void UnisonSynth::refreshVoice(UnisonVoice& v) const {
  const uint8_t* p = params;
  setEnvelope(v.ampEnv, p, kAmpEnvelopeColumns);
  setEnvelope(v.filterEnv, p, kFilterEnvelopeColumns);
  v.lfoStep = lfoStep(p[kUnisonLfoRate]);
  v.stereoSpread = unitLevel(p[kUnisonStereoSpread]);
  v.unisonCount = unisonCopies(p[kUnisonUnisonCount]);
  for (int k = 0; k < kUnisonOscCount; ++k) {
    UnisonOsc& o = v.osc[k];
    o.shape = p[kUnisonOscColumns[k].shape];
    o.transpose = transposeSemitones(p[kUnisonOscColumns[k].transpose]);
    o.level = unitLevel(p[kUnisonOscColumns[k].level]);
  }
  v.filterType = p[kUnisonFilterType];
  v.cutoffBase = cutoffBaseHz(p[kUnisonFilterCutoff]);
  v.filterEnvAmount = modulationHz(p[kUnisonFilterEnvAmount]);
  v.q = filterQ(p[kUnisonFilterQ]);
  v.unisonSpread = detuneStep(p[kUnisonUnisonDetune]);
  v.lfoAmount = modulationHz(p[kUnisonLfoAmount]);
  v.glideTime = p[kUnisonGlide];
}

void UnisonSynth::voiceNote(UnisonVoice& v, uint8_t note) const {
  if (note == kNoteOff) {
    releaseEnvelope(v.ampEnv);
    releaseEnvelope(v.filterEnv);
    return;
  }
  const int base = 12 * (note >> 4) + (note & 15);
  float target[kUnisonOscCount];
  for (int k = 0; k < kUnisonOscCount; ++k) {
    const int x = std::clamp(base + v.osc[k].transpose, 0, kHighestSemitone);
    const float entry = frequencies[static_cast<size_t>(16 * (x / 12) + x % 12)];
    target[k] = toFloat(static_cast<double>(entry) * 0.5 / kSampleRateD);  // half the table frequency
  }

  if (v.glideTime != 0 && !envelopeFinished(v.ampEnv)) {
    v.glideCounter = glideSamples(v.glideTime);
    v.silent = 0;
    const double m = toFloat(v.glideCounter);
    for (int k = 0; k < kUnisonOscCount; ++k)
      v.osc[k].glideDelta = (static_cast<double>(target[k]) - v.osc[k].step) / m;
    // A voice past its decay starts its hold stage over; attack, decay and
    // release run on.
    for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv})
      if (e->released == 0 && e->envPos > e->attack + e->decay) e->envPos = e->attack + e->decay;
    return;
  }
  v.filterLeft = BiquadFilter{};
  v.filterRight = BiquadFilter{};
  for (int k = 0; k < kUnisonOscCount; ++k) {
    v.osc[k].step = target[k];
    v.osc[k].glideDelta = 0.0;
  }
  v.glideCounter = 0;
  v.silent = 0;
  for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv}) {
    e->envPos = 0;
    e->released = 0;
  }
}

float UnisonSynth::stepEnvelope(VoiceEnvelope& e) {
  if (e.released) {
    if (e.envPos > e.release) return 0.0f;
    if (e.release == 0) {  // 0 / 0: the step yields silence
      e.envPos += 1;
      return 0.0f;
    }
    const double v = static_cast<double>(e.envPos) / e.release;
    e.envPos += 1;
    return toFloat((1.0 - v) * e.lastLevel);
  }
  double x;
  if (e.envPos < e.attack) {
    x = static_cast<double>(e.envPos) / e.attack;
  } else {
    x = e.sustainLevel;
    if (e.envPos < e.attack + e.decay)
      x = (1.0 - static_cast<double>(e.envPos - e.attack) / e.decay) * (1.0 - e.sustainLevel) + e.sustainLevel;
  }
  e.lastLevel = toFloat(x);
  e.envPos += 1;
  if (e.envPos > e.attack + e.decay + e.hold) {
    e.envPos = 0;
    e.released = 1;
  }
  return e.lastLevel;
}

// While a run stays in one stage, that stage's formula over the run's
// positions, two at a time (the divisions are what a sample costs); a run
// that crosses from one stage into the next steps sample by sample.
void UnisonSynth::envelopeRun(VoiceEnvelope& e, int n, float* out) {
  const int64_t p = e.envPos;
  const int64_t last = p + n - 1;  // the last position the run reads
  auto positions = [p](int s) { return Double2{static_cast<double>(p + s), static_cast<double>(p + s + 1)}; };
  if (e.released) {
    if (p > e.release) {  // over: silence, and the position stays
      std::fill_n(out, n, 0.0f);
      return;
    }
    if (e.release > 0 && last <= e.release) {
      const double release = e.release;
      const double level = e.lastLevel;
      for (int s = 0; s < n; s += 2) store2(out + s, toFloat2((1.0 - positions(s) / release) * level));
      e.envPos += n;
      return;
    }
  } else if (p >= 0 && p + n <= static_cast<int64_t>(e.attack) + e.decay + e.hold) {
    // No step of the run reaches past the hold into the release.
    const int64_t decayFrom = e.attack;
    const int64_t sustainFrom = decayFrom + e.decay;
    const double sustain = e.sustainLevel;
    bool ran = true;
    if (last < decayFrom) {
      const double attack = e.attack;
      for (int s = 0; s < n; s += 2) store2(out + s, toFloat2(positions(s) / attack));
    } else if (p >= decayFrom && last < sustainFrom) {
      const double decay = e.decay;
      for (int s = 0; s < n; s += 2)
        store2(out + s, toFloat2((1.0 - (positions(s) - static_cast<double>(decayFrom)) / decay) * (1.0 - sustain) +
                                 sustain));
    } else if (p >= sustainFrom) {
      std::fill_n(out, n, e.sustainLevel);
    } else {
      ran = false;
    }
    if (ran) {
      e.lastLevel = out[n - 1];
      e.envPos += n;
      return;
    }
  }
  for (int s = 0; s < n; ++s) out[s] = stepEnvelope(e);
}

namespace {

// Per copy, fixed for the block: the stereo weights (each copy swaps the
// previous one's, an odd count's last copy is centred) and the detune.
void copyLayout(const UnisonVoice& v, float* weightL, float* weightR, double* detune) {
  const int count = v.unisonCount;
  float wL = toFloat(static_cast<double>(v.stereoSpread) * 0.5);
  float wR = toFloat(1.0 - wL);
  for (int j = 0; j < count; ++j) {
    if (count % 2 == 1 && j == count - 1) wL = wR = 0.5f;
    weightL[j] = wL;
    weightR[j] = wR;
    wL = toFloat(1.0 - wL);
    wR = toFloat(1.0 - wR);
    detune[j] = j * v.unisonSpread / count;
  }
}

// A voice's stage after the copies' mix, for the samples of a batch: the
// amplitude envelope, then the biquad at the cutoff the filter envelope and
// the LFO move, then the sum into the block. The batch's cutoffs first; when
// one differs from the coefficients' cutoff, the coefficient sets of the
// whole batch in vector lanes; then the filters sample by sample, left and
// right side by side in two lanes.
struct VoiceFilterStage {
  explicit VoiceFilterStage(const UnisonVoice& v)
      : type(v.filterType), q(v.q), runsBiquad(type >= kBiquadLowPass && type < kBiquadTypeCount && q != 0.0f) {}

  void addBatch(UnisonVoice& v, const float* mixL, const float* mixR, const float* e1, const float* e2,
                const float* lfo, float* frames, int n) {
    float cutoff[kBatch];
    bool moves = false;
    for (int s = 0; s < n; ++s) {
      cutoff[s] = filterCutoff(v, e2[s], lfo[s]);
      moves |= cutoff[s] != coefficientCutoff;
    }
    if (runsBiquad && moves) {
      if (n % 2 == 1) cutoff[n] = cutoff[n - 1];
      biquadCoefficientsRun(type, cutoff, q, n + n % 2, run);
    }
    BiquadPair filter = loadBiquadPair(v.filterLeft, v.filterRight);
    for (int s = 0; s < n; ++s) {
      // The amplitude envelope acts before the filter.
      const Double2 in = roundToFloat2(Double2{mixL[s], mixR[s]} * static_cast<double>(e1[s]));
      Double2 y;
      if (type == kBiquadNone) {
        y = in;
      } else if (runsBiquad) {
        if (cutoff[s] != coefficientCutoff) {
          setBiquadPairCoefficients(filter, run, s);
          coefficientCutoff = cutoff[s];
        }
        y = runBiquadPair(filter, in);
      } else {
        y = splat2(0.0);  // unknown type, or Q 0: silence, filters untouched
      }
      float* frame = frames + 2 * s;
      store2(frame, toFloat2(y + widen2(frame)));
    }
    if (runsBiquad) storeBiquadPair(filter, v.filterLeft, v.filterRight);
  }

  const int type;
  const float q;
  const bool runsBiquad;
  CoefficientRun run;
  // The coefficients are a pure function of (type, cutoff, q): while the
  // cutoff stays the same they are reused, bit for bit what recomputing gives.
  float coefficientCutoff = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace

// The arithmetic of renderVoiceReference, reordered where nothing depends on
// the order: for a batch of samples the per-sample scalars (LFO, envelopes,
// the steps before each glide update) first, then each copy's oscillator
// through the batch, then the copy sums with the batch's samples side by side
// (each sample's sum still adds the copies in order, so the serial chain of
// roundings becomes kBatch independent ones), then the filter sample by
// sample.
QM_ALWAYS_INLINE void UnisonSynth::renderVoice(UnisonVoice& v, float* block, int frames) {
  if (v.silent) {
    v.lfoPhase += frames * v.lfoStep;
    return;
  }
  if (envelopeFinished(v.ampEnv)) {
    v.lfoPhase += frames * v.lfoStep;
    v.silent = 1;
    return;
  }
  Random& random = *random_;
  const int count = v.unisonCount;

  float weightL[kUnisonMaxCopies], weightR[kUnisonMaxCopies];
  double detune[kUnisonMaxCopies];
  copyLayout(v, weightL, weightR, detune);
  int shape[kUnisonOscCount];
  bool noise = false;
  for (int k = 0; k < kUnisonOscCount; ++k) {
    shape[k] = audibleShape(v.osc[k].shape, v.osc[k].level);
    noise |= shape[k] == kShapeNoise;
  }

  VoiceFilterStage filter(v);
  const double copies = toFloat(count);

  // [oscillator][copy][sample] within a batch.
  float out[kUnisonOscCount][kUnisonMaxCopies][kBatch];
  float lfo[kBatch], e1[kBatch], e2[kBatch];
  float step[kUnisonOscCount][kBatch];  // the steps each sample's increments come from
  float sumL[kBatch], sumR[kBatch];

  for (int first = 0; first < frames; first += kBatch) {
    const int n = std::min(kBatch, frames - first);
    double lfoPhase[kBatch];
    // Without a glide every sample's steps are the voice's steps.
    const bool steady = v.glideCounter == 0;
    for (int s = 0; s < n; ++s) {
      lfoPhase[s] = toFloat(v.lfoPhase);
      v.lfoPhase += v.lfoStep;
      for (int k = 0; k < kUnisonOscCount; ++k) step[k][s] = v.osc[k].step;
      if (v.glideCounter > 0) {
        v.glideCounter -= 1;
        for (UnisonOsc& o : v.osc) o.step = toFloat(o.step + o.glideDelta);
      }
    }
    // The envelopes are apart from the rest, and from each other.
    envelopeRun(v.ampEnv, n, e1);
    envelopeRun(v.filterEnv, n, e2);
    // The LFO's sine of each sample's phase (rounded to float);
    // an LFO at rate 0 stands still, one value for the batch (adding a zero
    // step can only turn a -0 phase into +0, whose sine gives the same 0.5).
    if (v.lfoStep == 0.0) {
      std::fill_n(lfo, n, toFloat((static_cast<double>(sinToFloat(lfoPhase[0])) + 1.0) * 0.5));
    } else {
      if (n % 2 == 1) lfoPhase[n] = lfoPhase[n - 1];
      // The phases of a batch lie close together: one sine and the angle sum.
      if (!sinToFloatNearRun(lfoPhase, n + n % 2, lfo)) sinToFloatRun(lfoPhase, n + n % 2, lfo);
      for (int s = 0; s < n; ++s) lfo[s] = toFloat((static_cast<double>(lfo[s]) + 1.0) * 0.5);
    }
    if (noise) noiseBatch(v.osc, shape, step, detune, count, n, out, random);
    for (int k = 0; k < kUnisonOscCount; ++k)
      if (shape[k] != kShapeNoise)
        oscillatorBatch(shape[k], v.osc[k].level, v.osc[k].phase, step[k], steady, detune, count, n, out[k], random);

    for (int s = 0; s < kBatch; ++s) sumL[s] = sumR[s] = 0.0f;
    for (int j = 0; j < count; ++j) {
      const double wL = weightL[j], wR = weightR[j];
      const float* a = out[0][j];
      const float* b = out[1][j];
      const float* d = out[2][j];
      for (int s = 0; s < kBatch; ++s) {
        const float x = toFloat((static_cast<double>(d[s]) + (static_cast<double>(b[s]) + a[s])) / 3.0);
        sumL[s] = toFloat(static_cast<double>(x) * wL + sumL[s]);
        sumR[s] = toFloat(static_cast<double>(x) * wR + sumR[s]);
      }
    }

    float mixL[kBatch], mixR[kBatch];
    for (int s = 0; s < n; ++s) {
      mixL[s] = toFloat(sumL[s] / copies);
      mixR[s] = toFloat(sumR[s] / copies);
    }
    filter.addBatch(v, mixL, mixR, e1, e2, lfo, block + 2 * first, n);
  }
}

int UnisonSynth::render(float* buffer, int frames) {
  std::fill_n(buffer, 2 * static_cast<size_t>(frames), 0.0f);
  withVectorIsa([&] {
    for (int i = 0; i < voiceCount(); ++i) renderVoice(voice(i), buffer, frames);
  });
  return channelCount >= 1 ? 1 : 0;
}

// The rule as it reads, one sample after the other: the LFO and the two
// envelopes; every copy of the three oscillators in turn (the order noise
// draws in), each copy weighted into the two sides; the sides' averages
// through the amplitude envelope and the filter, its coefficients computed
// for every sample; the steps' glide.
void UnisonSynth::renderVoiceReference(UnisonVoice& v, float* block, int frames) {
  if (v.silent) {
    v.lfoPhase += frames * v.lfoStep;
    return;
  }
  if (envelopeFinished(v.ampEnv)) {
    v.lfoPhase += frames * v.lfoStep;
    v.silent = 1;
    return;
  }
  Random& random = *random_;
  const int count = v.unisonCount;
  for (int i = 0; i < frames; ++i) {
    const float lfo = toFloat((static_cast<double>(sinF(toFloat(v.lfoPhase))) + 1.0) * 0.5);
    v.lfoPhase += v.lfoStep;
    const float e1 = stepEnvelope(v.ampEnv);
    const float e2 = stepEnvelope(v.filterEnv);

    float wL = toFloat(static_cast<double>(v.stereoSpread) * 0.5);
    float wR = toFloat(1.0 - wL);
    float sumL = 0.0f, sumR = 0.0f;
    for (int j = 0; j < count; ++j) {
      float y[kUnisonOscCount];
      for (int k = 0; k < kUnisonOscCount; ++k) {
        const UnisonOsc& o = v.osc[k];
        y[k] = toFloat(static_cast<double>(oscShape(o.shape, o.phase[j], random)) * o.level);
      }
      // Oscillator 3 added to the sum of 2 and 1: the grouping is part of the output.
      const float x = toFloat((static_cast<double>(y[2]) + (static_cast<double>(y[1]) + y[0])) / 3.0);
      // Each copy swaps the previous one's weights; an odd count's last copy
      // is centred.
      if (count % 2 == 1 && j == count - 1) wL = wR = 0.5f;
      sumL = toFloat(static_cast<double>(x) * wL + sumL);
      sumR = toFloat(static_cast<double>(x) * wR + sumR);
      wL = toFloat(1.0 - wL);
      wR = toFloat(1.0 - wR);
      // Copy j runs j / count of the detune above the note.
      const double detune = j * v.unisonSpread / count;
      for (UnisonOsc& o : v.osc) o.phase[j] += o.step + detune;
    }
    const float copies = toFloat(count);
    const float mixL = toFloat(static_cast<double>(sumL) / copies);
    const float mixR = toFloat(static_cast<double>(sumR) / copies);

    const float cutoff = filterCutoff(v, e2, lfo);
    const float yL = filterFunction(v.filterType, toFloat(static_cast<double>(mixL) * e1), cutoff, v.q, v.filterLeft);
    const float yR = filterFunction(v.filterType, toFloat(static_cast<double>(mixR) * e1), cutoff, v.q, v.filterRight);
    block[2 * i] = toFloat(static_cast<double>(yL) + block[2 * i]);
    block[2 * i + 1] = toFloat(static_cast<double>(yR) + block[2 * i + 1]);

    if (v.glideCounter > 0) {
      v.glideCounter -= 1;
      for (UnisonOsc& o : v.osc) o.step = toFloat(o.step + o.glideDelta);
    }
  }
}

int UnisonSynth::renderReference(float* buffer, int frames) {
  std::fill_n(buffer, 2 * static_cast<size_t>(frames), 0.0f);
  for (int i = 0; i < voiceCount(); ++i) renderVoiceReference(voice(i), buffer, frames);
  return channelCount >= 1 ? 1 : 0;
}

template <typename S, typename Self>
void UnisonSynth::state(S& s, Self& d) {
  s.value(d.params);
  s.value(d.pendingNotes);
  s.value(d.channelCount);
  s.array(d.voiceTable);
  s.value(d.nextVoice);
}
bool UnisonSynth::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool UnisonSynth::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init) { return std::make_unique<UnisonSynth>(init); }

namespace {
// Column values in their units: sample counts in milliseconds, per-sample
// phase steps in hertz, fractions in percent.
double copiesValue(uint8_t b) { return unisonCopies(b); }
double levelPercent(uint8_t b) { return 100.0 * unitLevel(b); }
// The oscillators run at half the note table's frequency: +12 puts a note
// back at its pitch (the triangle, of period 2, sounds an octave lower still).
constexpr int kAtPitch = 12;
constexpr uint8_t kDefaultQ = 18;
double transposeValue(uint8_t b) { return transposeSemitones(b) - kAtPitch; }
double detuneHz(uint8_t b) { return detuneStep(b) * kSampleRateD; }
// The low-pass's corner (-3 dB) for a cutoff handed to the biquad, at Q 0.71.
double lowPassCorner(float cutoff) {
  const float q = filterQ(kDefaultQ);
  return crossingHz([&](double hz) { return biquadGain(kBiquadLowPass, cutoff, q, hz); }, kCornerGain, Slope::Falling,
                    kNyquistHz);
}
double cutoffValue(uint8_t b) {
  static const ByteValues corners = everyByte([](uint8_t x) { return lowPassCorner(cutoffBaseHz(x)); });
  return corners[b];
}
// The amounts add to the cutoff the biquad takes; low in the range the
// corner moves by this share of it (a corner well below the top, where the
// cookbook's warping does not reach, against its cutoff).
double cornerPerCutoff() {
  constexpr float kLowCutoff = 100.0f;
  static const double share = lowPassCorner(kLowCutoff) / kLowCutoff;
  return share;
}
double qValue(uint8_t b) { return filterQ(b); }
double envelopeMs(uint8_t b) { return samplesToMs(envelopeSamples(b)); }
double holdMs(uint8_t b) { return samplesToMs(holdSamples(b)); }
double modulationValue(uint8_t b) { return modulationHz(b) * cornerPerCutoff(); }
double lfoHz(uint8_t b) { return lfoStep(b) * kSampleRateD / (2.0 * std::numbers::pi); }
double glideMs(uint8_t b) { return samplesToMs(glideSamples(b)); }

// The defaults: one saw at full level at 0 st (byte 140, +12 against the
// half-speed oscillators), so notes sound at their pitch (A-4 at 440 Hz); oscillators 2 and 3 silent but in tune when turned on; a
// low-pass at 8.7 kHz with Q 0.71; a 10 ms attack, a 200 ms decay to 78%
// held until the note off, a 200 ms release; the filter envelope and the LFO
// about neutral.
constexpr ColumnInfo kFixedColumns[] = {
    {"unison-count",
     "stacked copies of each oscillator, 1 to 32 (0 plays 1, above 32 plays 32); the copies are averaged, so more "
     "are not louder",
     ColumnRole::Parameter, Unit::None, copiesValue, 1},
    {"shape1",
     "waveform of oscillator 1: 0 silent, 1 sine, 2 saw, 3 square, 4 noise, 5 triangle (an octave below the "
     "others at the same transpose); above 5 silent",
     ColumnRole::Parameter, Unit::None, nullptr, 2},
    {"level1", "level of oscillator 1, byte / 255 (0 to 100%); the three oscillators are summed and divided by 3",
     ColumnRole::Parameter, Unit::Percent, levelPercent, 254},
    {"transpose1",
     "pitch of oscillator 1 from the note's pitch, -140 to +114 st (140 is 0 st), taken at the next note: +7 st "
     "a fifth above; the triangle sounds an octave below what this says",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"shape2", "waveform of oscillator 2, as shape1", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level2", "level of oscillator 2, byte / 255 (0 to 100%)", ColumnRole::Parameter, Unit::Percent, levelPercent,
     0},
    {"transpose2", "pitch of oscillator 2 from the note's pitch, as transpose1",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"shape3", "waveform of oscillator 3, as shape1", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level3", "level of oscillator 3, byte / 255 (0 to 100%)", ColumnRole::Parameter, Unit::Percent, levelPercent,
     0},
    {"transpose3", "pitch of oscillator 3 from the note's pitch, as transpose1",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"unison-detune",
     "detune of the unison copies, 0 to 8.8 Hz: copy j of n runs j / n of this above the note (copy 0 on pitch)",
     ColumnRole::Parameter, Unit::Hz, detuneHz, 0},
    {"filter-type",
     "filter response: 0 none, 1 low-pass, 2 high-pass, 3 band-pass (peak gain Q), 4 band-pass (0 dB peak), "
     "5 notch, 6 all-pass; above 6 silent",
     ColumnRole::Parameter, Unit::None, nullptr, 1},
    {"filter-cutoff",
     "corner of the low-pass at Q 0.71 (where it passes the sound 3 dB down), 0 to 21 877 Hz, fine steps at the "
     "low end; the high-pass corner, the band-pass centres and the notch lie at the same Hz within 0.3%; the "
     "filter envelope and the LFO add to it, and the cutoff the biquad takes stays within 10 Hz to 22 kHz",
     ColumnRole::Parameter, Unit::Hz, cutoffValue, 160},
    {"filter-q",
     "Q of the filter, byte / 25.5 (0 to 9.96): 18 gives 0.71, a flat low-pass; 0 silences filter types 1 to 6",
     ColumnRole::Parameter, Unit::None, qValue, 18},
    {"amp-attack",
     "rise of the volume from 0 to full, byte x 10 ms (0 to 2.54 s); envelope times apply at once, also to "
     "sounding notes",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 1},
    {"amp-decay", "fall of the volume from full to amp-sustain, byte x 10 ms (0 to 2.54 s)", ColumnRole::Parameter,
     Unit::Ms, envelopeMs, 20},
    {"amp-sustain", "volume held after the decay, byte / 255 (0 to 100%)", ColumnRole::Parameter, Unit::Percent,
     levelPercent, 200},
    {"amp-hold",
     "how long amp-sustain lasts before the note releases by itself, byte x 100 ms (0 to 25.4 s); a note off "
     "releases earlier",
     ColumnRole::Parameter, Unit::Ms, holdMs, 254},
    {"amp-release",
     "fade to silence after a note off or the hold, byte x 10 ms (0 to 2.54 s; 0 cuts the note at once)",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 20},
    {"filter-attack",
     "rise of the filter envelope from 0 to full, byte x 10 ms (0 to 2.54 s); at full it adds filter-env-amount "
     "to the cutoff",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 0},
    {"filter-decay", "fall of the filter envelope from full to filter-sustain, byte x 10 ms (0 to 2.54 s)",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 0},
    {"filter-sustain", "filter envelope level held after its decay, byte / 255 (0 to 100%)", ColumnRole::Parameter,
     Unit::Percent, levelPercent, 254},
    {"filter-hold",
     "how long filter-sustain lasts before the filter envelope releases by itself, byte x 100 ms (0 to 25.4 s)",
     ColumnRole::Parameter, Unit::Ms, holdMs, 254},
    {"filter-release",
     "fall of the filter envelope to 0 after a note off or its hold, byte x 10 ms (0 to 2.54 s)",
     ColumnRole::Parameter, Unit::Ms, envelopeMs, 20},
    {"filter-env-amount",
     "shift of the filter's corner at full filter envelope, -22 050 to +21 877 Hz in steps of 173 Hz (exact "
     "where the corner lies well below the top); 128 is about neutral (+86 Hz), below it the envelope closes the "
     "filter",
     ColumnRole::Parameter, Unit::Hz, modulationValue, 128},
    {"lfo-rate",
     "speed of the sine LFO on the cutoff, 0 to 5.07 Hz in steps of 0.02 Hz; it runs on across notes, and at 0 "
     "it stands still",
     ColumnRole::Parameter, Unit::Hz, lfoHz, 0},
    {"lfo-amount",
     "shift of the filter's corner at the top of the LFO's swing (its bottom adds nothing), -22 050 to "
     "+21 877 Hz in steps of 173 Hz, as filter-env-amount; 128 is about neutral (+86 Hz); an LFO that never "
     "moved adds half of it",
     ColumnRole::Parameter, Unit::Hz, modulationValue, 128},
    {"glide",
     "0: each note starts afresh on the channel's other voice; 1 to 254: one voice per channel that slides to "
     "each new note in byte x 11.6 ms (up to 2.94 s)",
     ColumnRole::Parameter, Unit::Ms, glideMs, 0},
    {"stereo-spread",
     "stereo placement of the unison copies, byte / 255: 0 sends alternate copies hard right and hard left, 254 "
     "centres them; a single copy, and the last of an odd count, stay centred",
     ColumnRole::Parameter, Unit::Percent, levelPercent, 254},
};
constexpr ColumnInfo kChannelColumns[] = {
    {"note",
     "note of this channel: a note byte starts it (octave in the high digit, semitone 1 to 12 in the low: 0x4A "
     "is A-4, at 440 Hz with transpose 0 st) and releases the previous one, or with glide slides to it; off (255) "
     "releases; 0 nothing",
     ColumnRole::Note, Unit::None, nullptr, 0},
};

constexpr NeededColumn kNeededColumns[] = {
    {"filter-cutoff", "filter-type", "the filter of {device} is on but its filter-cutoff is never set"},
};
}  // namespace

const KindDescriptor kUnisonSynthKind{
    .kind = 20,
    .name = "unison-synth",
    .summary = "Subtractive synth: three oscillators, each stacked up to 32 times in unison, an amplitude envelope "
               "and a biquad filter moved by its own envelope and an LFO; optional glide; up to 10 note channels",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 29,
    .perChannelColumns = 1,
    .readsVoices = true,
    .rowsHoldAllChannels = true,
    .fixed = kFixedColumns,
    .perChannel = kChannelColumns,
    .extraBlock = ExtraBlock::None,
    .make = makeUnisonSynth,
    .neededColumns = kNeededColumns,
};

}  // namespace qm
