#include "devices/instruments/unison_synth.h"

#include <algorithm>
#include <limits>
#include <numbers>

#include "dsp/lanes.h"
#include "dsp/osc_shapes.h"
#include "dsp/rates.h"
#include "dsp/vector_isa.h"
#include "engine/kind.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr uint8_t kNoteOff = 0xFF;
constexpr int kGlideColumn = 27;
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

void setEnvelope(VoiceEnvelope& e, const uint8_t* p) {
  e.attack = envelopeSamples(p[0]);
  e.decay = envelopeSamples(p[1]);
  e.sustainLevel = unitLevel(p[2]);
  e.hold = holdSamples(p[3]);
  e.release = envelopeSamples(p[4]);
}

void releaseEnvelope(VoiceEnvelope& e) {
  if (e.released == 0) {
    e.envPos = 0;
    e.released = 1;
  }
}

// Fills out[j] = s(shape(phase[j]) x level) for every copy and advances the
// phases by their increments.
template <float (*Shape)(double, Random&)>
void runCopies(float level, double* phase, const double* increment, int count, float* out, Random& random) {
  for (int j = 0; j < count; ++j) {
    out[j] = toFloat(static_cast<double>(Shape(phase[j], random)) * level);
    phase[j] += increment[j];
  }
}

void oscillatorCopies(int shape, float level, double* phase, const double* increment, int count, float* out,
                      Random& random) {
  switch (shape) {
    case kShapeSine:
      runCopies<shapeSine>(level, phase, increment, count, out, random);
      return;
    case kShapeSaw:
      runCopies<shapeSaw>(level, phase, increment, count, out, random);
      return;
    case kShapeSquare:
      runCopies<shapeSquare>(level, phase, increment, count, out, random);
      return;
    case kShapeNoise:
      runCopies<shapeNoise>(level, phase, increment, count, out, random);
      return;
    case kShapeTriangle:
      runCopies<shapeTriangle>(level, phase, increment, count, out, random);
      return;
    default:
      for (int j = 0; j < count; ++j) {
        out[j] = 0.0f;
        phase[j] += increment[j];
      }
      return;
  }
}

// Samples per batch of the batched render.
constexpr int kBatch = 16;
static_assert(kBatch == kCoefficientRunLength && kBatch <= kMaxPhaseRun, "a batch is one run");

// The phases the samples of a batch read for one copy: each sample advances
// the copy's phase by that sample's step plus the copy's detune, as the
// sample-by-sample loop does. Entries n to kBatch are 0 (in range for every
// shape run).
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
// Never called with noise: its draws must come in the sample-by-sample order.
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
  channelCount = std::clamp(init.voices, 0, kUnisonMaxChannels);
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
    for (int j = 0; j < kUnisonMaxCopies; ++j) {
      v.phase1[j] = random.randomUnit();
      v.phase2[j] = random.randomUnit();
      v.phase3[j] = random.randomUnit();
    }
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
      if (params[kGlideColumn] != 0) {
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
  constexpr int kShapeColumns[] = {1, 4, 7};
  for (int column : kShapeColumns) {
    if (params[column] == kShapeNoise) return kDrawsRandom;
    if (rowStride_ <= 0) continue;
    for (size_t at = static_cast<size_t>(column); at < rows_.size(); at += static_cast<size_t>(rowStride_))
      if (rows_[at] == kShapeNoise) return kDrawsRandom;
  }
  return kDrawsNothing;
}

void UnisonSynth::refreshVoice(UnisonVoice& v) const {
  const uint8_t* p = params;
  setEnvelope(v.ampEnv, p + 14);
  setEnvelope(v.filterEnv, p + 19);
  v.lfoStep = lfoStep(p[25]);
  v.stereoSpread = unitLevel(p[28]);
  v.unisonCount = unisonCopies(p[0]);
  v.shape1 = p[1];
  v.shape2 = p[4];
  v.shape3 = p[7];
  v.filterType = p[11];
  v.transpose1 = transposeSemitones(p[3]);
  v.transpose2 = transposeSemitones(p[6]);
  v.transpose3 = transposeSemitones(p[9]);
  v.level1 = unitLevel(p[2]);
  v.level2 = unitLevel(p[5]);
  v.level3 = unitLevel(p[8]);
  v.cutoffBase = cutoffBaseHz(p[12]);
  v.filterEnvAmount = modulationHz(p[24]);
  v.q = filterQ(p[13]);
  v.unisonSpread = detuneStep(p[10]);
  v.lfoAmount = modulationHz(p[26]);
  v.glideTime = p[kGlideColumn];
}

void UnisonSynth::voiceNote(UnisonVoice& v, uint8_t note) const {
  if (note == kNoteOff) {
    releaseEnvelope(v.ampEnv);
    releaseEnvelope(v.filterEnv);
    return;
  }
  const int base = 12 * (note >> 4) + (note & 15);
  auto target = [&](int transpose) {
    const int x = std::clamp(base + transpose, 0, kHighestSemitone);
    const float entry = frequencies[static_cast<size_t>(16 * (x / 12) + x % 12)];
    return toFloat(static_cast<double>(entry) * 0.5 / kSampleRateD);  // half the table frequency
  };
  const float target1 = target(v.transpose1);
  const float target2 = target(v.transpose2);
  const float target3 = target(v.transpose3);

  if (v.glideTime != 0 && !envelopeFinished(v.ampEnv)) {
    v.glideCounter = glideSamples(v.glideTime);
    v.silent = 0;
    const double m = toFloat(v.glideCounter);
    v.glideDelta1 = (static_cast<double>(target1) - v.step1) / m;
    v.glideDelta2 = (static_cast<double>(target2) - v.step2) / m;
    v.glideDelta3 = (static_cast<double>(target3) - v.step3) / m;
    // A voice past its decay starts its hold stage over; attack, decay and
    // release run on.
    for (VoiceEnvelope* e : {&v.ampEnv, &v.filterEnv})
      if (e->released == 0 && e->envPos > e->attack + e->decay) e->envPos = e->attack + e->decay;
    return;
  }
  v.filterLeft = BiquadFilter{};
  v.filterRight = BiquadFilter{};
  v.step1 = target1;
  v.step2 = target2;
  v.step3 = target3;
  v.glideCounter = 0;
  v.silent = 0;
  v.glideDelta1 = v.glideDelta2 = v.glideDelta3 = 0.0;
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

void UnisonSynth::renderVoice(UnisonVoice& v, float* block, int frames, float gain) {
  if (v.silent) {
    v.lfoPhase += frames * v.lfoStep;
    return;
  }
  if (envelopeFinished(v.ampEnv)) {
    v.lfoPhase += frames * v.lfoStep;
    v.silent = 1;
    return;
  }
  const bool noise = v.shape1 == kShapeNoise || v.shape2 == kShapeNoise || v.shape3 == kShapeNoise;
  if (noise)
    renderVoiceSampleBySample(v, block, frames, gain);
  else
    renderVoiceInBatches(v, block, frames, gain);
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

// A voice's stage after the copies' mix, one sample at a time: the
// amplitude envelope, then the biquad at the cutoff the filter envelope and
// the LFO move, then the sum into the block.
struct VoiceFilterStage {
  explicit VoiceFilterStage(const UnisonVoice& v)
      : type(v.filterType), q(v.q), runsBiquad(type >= kBiquadLowPass && type < kBiquadTypeCount && q != 0.0f) {}

  static float cutoffAt(const UnisonVoice& v, float e2, float lfo) {
    float cutoff =
        toFloat(static_cast<double>(v.filterEnvAmount) * e2 + v.cutoffBase + static_cast<double>(v.lfoAmount) * lfo);
    if (!(cutoff < kCutoffCeiling)) cutoff = kCutoffCeiling;
    if (!(cutoff > kCutoffFloor)) cutoff = kCutoffFloor;
    return cutoff;
  }

  void add(UnisonVoice& v, float mixL, float mixR, float e1, float e2, float lfo, float gain, float* frame) {
    const float cutoff = cutoffAt(v, e2, lfo);

    // The amplitude envelope acts before the filter.
    const float inL = toFloat(static_cast<double>(mixL) * e1);
    const float inR = toFloat(static_cast<double>(mixR) * e1);
    float yL, yR;
    if (type == kBiquadNone) {
      yL = inL;
      yR = inR;
    } else if (runsBiquad) {
      if (cutoff != coefficientCutoff) {
        // Both sides take the same coefficients: computed once, copied to the right.
        setBiquadCoefficients(v.filterLeft, type, cutoff, q);
        copyBiquadCoefficients(v.filterRight, v.filterLeft);
        coefficientCutoff = cutoff;
      }
      yL = runBiquad(v.filterLeft, inL);
      yR = runBiquad(v.filterRight, inR);
    } else {
      yL = yR = 0.0f;  // unknown type, or Q 0: silence, filters untouched
    }
    frame[0] = toFloat(static_cast<double>(yL) * gain + frame[0]);
    frame[1] = toFloat(static_cast<double>(yR) * gain + frame[1]);
  }

  // add for the n samples of a batch, the same arithmetic: the batch's
  // cutoffs first; when one differs from the coefficients' cutoff, the
  // coefficient sets of the whole batch in vector lanes; then the filters
  // sample by sample, left and right side by side in two lanes.
  void addBatch(UnisonVoice& v, const float* mixL, const float* mixR, const float* e1, const float* e2,
                const float* lfo, float gain, float* frames, int n) {
    float cutoff[kBatch];
    bool moves = false;
    for (int s = 0; s < n; ++s) {
      cutoff[s] = cutoffAt(v, e2[s], lfo[s]);
      moves |= cutoff[s] != coefficientCutoff;
    }
    if (runsBiquad && moves) {
      if (n % 2 == 1) cutoff[n] = cutoff[n - 1];
      biquadCoefficientsRun(type, cutoff, q, n + n % 2, run);
    }
    BiquadFilter& left = v.filterLeft;
    BiquadFilter& right = v.filterRight;
    Double2 c0 = splat2(left.c0), c1 = splat2(left.c1), c2 = splat2(left.c2), c3 = splat2(left.c3),
            c4 = splat2(left.c4);
    Double2 x1 = {left.x1, right.x1}, x2 = {left.x2, right.x2};
    Double2 y1 = {left.y1, right.y1}, y2 = {left.y2, right.y2};
    for (int s = 0; s < n; ++s) {
      // The amplitude envelope acts before the filter.
      const Double2 in = roundToFloat2(Double2{mixL[s], mixR[s]} * static_cast<double>(e1[s]));
      Double2 y;
      if (type == kBiquadNone) {
        y = in;
      } else if (runsBiquad) {
        if (cutoff[s] != coefficientCutoff) {
          c0 = splat2(run.c0[s]);
          c1 = splat2(run.c1[s]);
          c2 = splat2(run.c2[s]);
          c3 = splat2(run.c3[s]);
          c4 = splat2(run.c4[s]);
          coefficientCutoff = cutoff[s];
        }
        y = roundToFloat2((((c1 * x1 + c0 * in) + c2 * x2) - c3 * y1) - c4 * y2);
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
      } else {
        y = splat2(0.0);  // unknown type, or Q 0: silence, filters untouched
      }
      float* frame = frames + 2 * s;
      store2(frame, toFloat2(y * static_cast<double>(gain) + widen2(frame)));
    }
    if (runsBiquad) {
      left.c0 = right.c0 = static_cast<float>(c0[0]);
      left.c1 = right.c1 = static_cast<float>(c1[0]);
      left.c2 = right.c2 = static_cast<float>(c2[0]);
      left.c3 = right.c3 = static_cast<float>(c3[0]);
      left.c4 = right.c4 = static_cast<float>(c4[0]);
      left.x1 = static_cast<float>(x1[0]), right.x1 = static_cast<float>(x1[1]);
      left.x2 = static_cast<float>(x2[0]), right.x2 = static_cast<float>(x2[1]);
      left.y1 = static_cast<float>(y1[0]), right.y1 = static_cast<float>(y1[1]);
      left.y2 = static_cast<float>(y2[0]), right.y2 = static_cast<float>(y2[1]);
    }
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

// The rule as it reads: one sample after the other, every copy of the three
// oscillators in turn. Voices with a noise oscillator render here: their
// draws from the shared generator must come in exactly this order.
void UnisonSynth::renderVoiceSampleBySample(UnisonVoice& v, float* block, int frames, float gain) {
  Random& random = *random_;
  const int count = v.unisonCount;

  float weightL[kUnisonMaxCopies], weightR[kUnisonMaxCopies];
  double detune[kUnisonMaxCopies];
  copyLayout(v, weightL, weightR, detune);
  double increment1[kUnisonMaxCopies], increment2[kUnisonMaxCopies], increment3[kUnisonMaxCopies];
  auto setIncrements = [&] {
    for (int j = 0; j < count; ++j) {
      increment1[j] = static_cast<double>(v.step1) + detune[j];
      increment2[j] = static_cast<double>(v.step2) + detune[j];
      increment3[j] = static_cast<double>(v.step3) + detune[j];
    }
  };
  setIncrements();

  const int shape1 = audibleShape(v.shape1, v.level1);
  const int shape2 = audibleShape(v.shape2, v.level2);
  const int shape3 = audibleShape(v.shape3, v.level3);
  // With two noise oscillators or more the draws interleave copy by copy.
  const bool interleaved = (shape1 == kShapeNoise) + (shape2 == kShapeNoise) + (shape3 == kShapeNoise) >= 2;
  float a[kUnisonMaxCopies], b[kUnisonMaxCopies], d[kUnisonMaxCopies];

  VoiceFilterStage filter(v);
  const double copies = toFloat(count);

  for (int i = 0; i < frames; ++i) {
    const float lfo = toFloat((static_cast<double>(sinToFloat(toFloat(v.lfoPhase))) + 1.0) * 0.5);
    v.lfoPhase += v.lfoStep;
    const float e1 = stepEnvelope(v.ampEnv);
    const float e2 = stepEnvelope(v.filterEnv);

    if (interleaved) {
      for (int j = 0; j < count; ++j) {
        a[j] = toFloat(static_cast<double>(oscShape(v.shape1, v.phase1[j], random)) * v.level1);
        b[j] = toFloat(static_cast<double>(oscShape(v.shape2, v.phase2[j], random)) * v.level2);
        d[j] = toFloat(static_cast<double>(oscShape(v.shape3, v.phase3[j], random)) * v.level3);
        v.phase1[j] += increment1[j];
        v.phase2[j] += increment2[j];
        v.phase3[j] += increment3[j];
      }
    } else {
      oscillatorCopies(shape1, v.level1, v.phase1, increment1, count, a, random);
      oscillatorCopies(shape2, v.level2, v.phase2, increment2, count, b, random);
      oscillatorCopies(shape3, v.level3, v.phase3, increment3, count, d, random);
    }
    float sumL = 0.0f, sumR = 0.0f;
    for (int j = 0; j < count; ++j) {
      const float x = toFloat((static_cast<double>(d[j]) + (static_cast<double>(b[j]) + a[j])) / 3.0);
      sumL = toFloat(static_cast<double>(x) * weightL[j] + sumL);
      sumR = toFloat(static_cast<double>(x) * weightR[j] + sumR);
    }
    filter.add(v, toFloat(sumL / copies), toFloat(sumR / copies), e1, e2, lfo, gain, block + 2 * i);

    if (v.glideCounter > 0) {
      v.glideCounter -= 1;
      v.step1 = toFloat(v.step1 + v.glideDelta1);
      v.step2 = toFloat(v.step2 + v.glideDelta2);
      v.step3 = toFloat(v.step3 + v.glideDelta3);
      setIncrements();
    }
  }
}

// The same arithmetic as renderVoiceSampleBySample, reordered where nothing
// depends on the order: for a batch of samples the per-sample scalars (LFO,
// envelopes, the steps before each glide update) first, then each copy's
// oscillator through the batch, then the copy sums with the batch's samples
// side by side (each sample's sum still adds the copies in order, so the
// serial chain of roundings becomes kBatch independent ones), then the
// filter sample by sample.
QM_ALWAYS_INLINE void UnisonSynth::renderBatches(UnisonVoice& v, float* block, int frames, float gain) {
  Random& random = *random_;
  const int count = v.unisonCount;

  float weightL[kUnisonMaxCopies], weightR[kUnisonMaxCopies];
  double detune[kUnisonMaxCopies];
  copyLayout(v, weightL, weightR, detune);
  const int shape1 = audibleShape(v.shape1, v.level1);
  const int shape2 = audibleShape(v.shape2, v.level2);
  const int shape3 = audibleShape(v.shape3, v.level3);

  VoiceFilterStage filter(v);
  const double copies = toFloat(count);

  // [copy][sample] within a batch.
  float a[kUnisonMaxCopies][kBatch], b[kUnisonMaxCopies][kBatch], d[kUnisonMaxCopies][kBatch];
  float lfo[kBatch], e1[kBatch], e2[kBatch];
  float step1[kBatch], step2[kBatch], step3[kBatch];  // the steps each sample's increments come from
  float sumL[kBatch], sumR[kBatch];

  for (int first = 0; first < frames; first += kBatch) {
    const int n = std::min(kBatch, frames - first);
    double lfoPhase[kBatch];
    // Without a glide every sample's steps are the voice's steps.
    const bool steady = v.glideCounter == 0;
    for (int s = 0; s < n; ++s) {
      lfoPhase[s] = toFloat(v.lfoPhase);
      v.lfoPhase += v.lfoStep;
      step1[s] = v.step1;
      step2[s] = v.step2;
      step3[s] = v.step3;
      if (v.glideCounter > 0) {
        v.glideCounter -= 1;
        v.step1 = toFloat(v.step1 + v.glideDelta1);
        v.step2 = toFloat(v.step2 + v.glideDelta2);
        v.step3 = toFloat(v.step3 + v.glideDelta3);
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
    oscillatorBatch(shape1, v.level1, v.phase1, step1, steady, detune, count, n, a, random);
    oscillatorBatch(shape2, v.level2, v.phase2, step2, steady, detune, count, n, b, random);
    oscillatorBatch(shape3, v.level3, v.phase3, step3, steady, detune, count, n, d, random);

    for (int s = 0; s < kBatch; ++s) sumL[s] = sumR[s] = 0.0f;
    for (int j = 0; j < count; ++j) {
      const double wL = weightL[j], wR = weightR[j];
      for (int s = 0; s < kBatch; ++s) {
        const float x = toFloat((static_cast<double>(d[j][s]) + (static_cast<double>(b[j][s]) + a[j][s])) / 3.0);
        sumL[s] = toFloat(static_cast<double>(x) * wL + sumL[s]);
        sumR[s] = toFloat(static_cast<double>(x) * wR + sumR[s]);
      }
    }

    float mixL[kBatch], mixR[kBatch];
    for (int s = 0; s < n; ++s) {
      mixL[s] = toFloat(sumL[s] / copies);
      mixR[s] = toFloat(sumR[s] / copies);
    }
    filter.addBatch(v, mixL, mixR, e1, e2, lfo, gain, block + 2 * first, n);
  }
}

void UnisonSynth::renderVoiceInBatches(UnisonVoice& v, float* block, int frames, float gain) {
#if QM_HAVE_AVX2_PATH
  if (vectorIsa() == VectorIsa::kAvx2) {
    renderBatchesAvx2(v, block, frames, gain);
    return;
  }
#endif
  renderBatchesBaseline(v, block, frames, gain);
}

QM_FLATTEN void UnisonSynth::renderBatchesBaseline(UnisonVoice& v, float* block, int frames, float gain) {
  renderBatches(v, block, frames, gain);
}

QM_FLATTEN QM_TARGET_AVX2 void UnisonSynth::renderBatchesAvx2(UnisonVoice& v, float* block, int frames, float gain) {
  renderBatches(v, block, frames, gain);
}

int UnisonSynth::render(float* buffer, int frames, float gain) {
  std::fill_n(buffer, 2 * static_cast<size_t>(frames), 0.0f);
  for (int i = 0; i < 2 * channelCount; ++i) renderVoice(voice(i), buffer, frames, gain);
  return channelCount >= 1 ? 1 : 0;
}

std::unique_ptr<Device> UnisonSynth::clone() const { return cloneOf(*this); }
void UnisonSynth::restore(const Device& from) {
  Random* const random = random_;
  restoreOf(*this, from);
  random_ = random;
}

std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init) { return std::make_unique<UnisonSynth>(init); }

namespace {
// Column values in their units: sample counts in milliseconds, per-sample
// phase steps in hertz, fractions in percent.
double copiesValue(uint8_t b) { return unisonCopies(b); }
double levelPercent(uint8_t b) { return 100.0 * unitLevel(b); }
double transposeValue(uint8_t b) { return transposeSemitones(b); }
double detuneHz(uint8_t b) { return detuneStep(b) * kSampleRateD; }
double cutoffValue(uint8_t b) { return cutoffBaseHz(b); }
double qValue(uint8_t b) { return filterQ(b); }
double envelopeMs(uint8_t b) { return samplesToMs(envelopeSamples(b)); }
double holdMs(uint8_t b) { return samplesToMs(holdSamples(b)); }
double modulationValue(uint8_t b) { return modulationHz(b); }
double lfoHz(uint8_t b) { return lfoStep(b) * kSampleRateD / (2.0 * std::numbers::pi); }
double glideMs(uint8_t b) { return samplesToMs(glideSamples(b)); }

// The defaults: one saw at full level, transposed +12 because the oscillators
// run an octave below the note table, so notes sound at their pitch (A-4 at
// 440 Hz); oscillators 2 and 3 silent but in tune when turned on; a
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
     "others); above 5 silent",
     ColumnRole::Parameter, Unit::None, nullptr, 2},
    {"level1", "level of oscillator 1, byte / 255 (0 to 100%); the three oscillators are summed and divided by 3",
     ColumnRole::Parameter, Unit::Percent, levelPercent, 254},
    {"transpose1",
     "pitch of oscillator 1 against the note, byte - 128 semitones, taken at the next note; the oscillators run "
     "an octave below the note table, so 140 (+12) plays notes at their pitch (A-4 at 440 Hz) with sine, saw and "
     "square, 152 with the triangle",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"shape2", "waveform of oscillator 2, as shape1", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level2", "level of oscillator 2, byte / 255 (0 to 100%)", ColumnRole::Parameter, Unit::Percent, levelPercent,
     0},
    {"transpose2", "pitch of oscillator 2 against the note, byte - 128 semitones (140 at pitch), as transpose1",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"shape3", "waveform of oscillator 3, as shape1", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level3", "level of oscillator 3, byte / 255 (0 to 100%)", ColumnRole::Parameter, Unit::Percent, levelPercent,
     0},
    {"transpose3", "pitch of oscillator 3 against the note, byte - 128 semitones (140 at pitch), as transpose1",
     ColumnRole::Parameter, Unit::Semitones, transposeValue, 140},
    {"unison-detune",
     "detune of the unison copies, 0 to 8.8 Hz: copy j of n runs j / n of this above the note (copy 0 on pitch)",
     ColumnRole::Parameter, Unit::Hz, detuneHz, 0},
    {"filter-type",
     "filter response: 0 none, 1 low-pass, 2 high-pass, 3 band-pass (peak gain Q), 4 band-pass (0 dB peak), "
     "5 notch, 6 all-pass; above 6 silent",
     ColumnRole::Parameter, Unit::None, nullptr, 1},
    {"filter-cutoff",
     "base cutoff of the filter, (byte / 255)^2 x 22 050 Hz: 0 to 21 877 Hz, fine steps at the low end; the "
     "filter envelope and the LFO add to it, and the sum stays within 10 Hz to 22 kHz",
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
     "cutoff shift at full filter envelope, byte / 255 x 44 100 - 22 050 Hz: -22 050 to +21 877 Hz; 128 is about "
     "neutral (+86 Hz), below it the envelope closes the filter",
     ColumnRole::Parameter, Unit::Hz, modulationValue, 128},
    {"lfo-rate",
     "speed of the sine LFO on the cutoff, 0 to 5.07 Hz in steps of 0.02 Hz; it runs on across notes, and at 0 "
     "it stands still",
     ColumnRole::Parameter, Unit::Hz, lfoHz, 0},
    {"lfo-amount",
     "cutoff shift at the top of the LFO's swing (its bottom adds nothing), byte / 255 x 44 100 - 22 050 Hz: "
     "-22 050 to +21 877 Hz; 128 is about neutral (+86 Hz); an LFO that never moved adds half of it",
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
     "is A-4, at 440 Hz with transpose 140) and releases the previous one, or with glide slides to it; off (255) "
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
