#include "devices/instruments/unison_synth.h"

#include <algorithm>
#include <limits>

#include "engine/kind.h"
#include "dsp/osc_shapes.h"
#include "engine/song_image.h"

namespace qm {

namespace {

constexpr uint8_t kNoteOff = 0xFF;
constexpr int kGlideColumn = 27;
constexpr int kGlideSamplesPerStep = 510;
constexpr int kEnvelopeStep = 441;                       // 10 ms
constexpr int kHoldStep = 4410;                          // 100 ms
constexpr int kHighestSemitone = 191;                    // the last note-table entry a semitone number reaches
constexpr double kDetuneScale = 0.00019999999494757503;  // 0.0002 at single precision
constexpr float kCutoffCeiling = 22000.0f;
constexpr float kCutoffFloor = 10.0f;

float unitLevel(uint8_t p) { return toFloat(p / 255.0); }

// Hz at full modulation: p / 255 x 44100 - 22050.
float modulationHz(uint8_t p) { return toFloat(p / 255.0 * 44100.0 - 22050.0); }

void setEnvelope(VoiceEnvelope& e, const uint8_t* p) {
  e.attack = p[0] * kEnvelopeStep;
  e.decay = p[1] * kEnvelopeStep;
  e.sustainLevel = unitLevel(p[2]);
  e.hold = p[3] * kHoldStep;
  e.release = p[4] * kEnvelopeStep;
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

void UnisonSynth::refreshVoice(UnisonVoice& v) const {
  const uint8_t* p = params;
  setEnvelope(v.ampEnv, p + 14);
  setEnvelope(v.filterEnv, p + 19);
  v.lfoStep = p[25] / 255.0 / 44100.0 * 32.0;
  v.stereoSpread = unitLevel(p[28]);
  v.unisonCount = std::clamp<int32_t>(p[0], 1, kUnisonMaxCopies);
  v.shape1 = p[1];
  v.shape2 = p[4];
  v.shape3 = p[7];
  v.filterType = p[11];
  v.transpose1 = p[3] - 128;
  v.transpose2 = p[6] - 128;
  v.transpose3 = p[9] - 128;
  v.level1 = unitLevel(p[2]);
  v.level2 = unitLevel(p[5]);
  v.level3 = unitLevel(p[8]);
  v.cutoffBase = toFloat(static_cast<double>(powF(unitLevel(p[12]), 2.0f)) * 22050.0);
  v.filterEnvAmount = modulationHz(p[24]);
  v.q = toFloat(p[13] / 255.0 * 10.0);
  v.unisonSpread = p[10] / 255.0 * kDetuneScale;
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
    return toFloat(static_cast<double>(entry) * 0.5 / 44100.0);
  };
  const float target1 = target(v.transpose1);
  const float target2 = target(v.transpose2);
  const float target3 = target(v.transpose3);

  if (v.glideTime != 0 && !envelopeFinished(v.ampEnv)) {
    v.glideCounter = v.glideTime * kGlideSamplesPerStep;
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
  Random& random = *random_;
  const int count = v.unisonCount;

  // Per copy, fixed for the block: the stereo weights (each copy swaps the
  // previous one's, an odd count's last copy is centred) and the detune.
  float weightL[kUnisonMaxCopies], weightR[kUnisonMaxCopies];
  double detune[kUnisonMaxCopies];
  {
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

  const int type = v.filterType;
  const float q = v.q;
  const bool runsBiquad = type >= kBiquadLowPass && type < kBiquadTypeCount && q != 0.0f;
  // The coefficients are a pure function of (type, cutoff, q): while the
  // cutoff stays the same they are reused, bit for bit what recomputing gives.
  float coefficientCutoff = std::numeric_limits<float>::quiet_NaN();
  const double copies = toFloat(count);

  for (int i = 0; i < frames; ++i) {
    const float lfo = toFloat((static_cast<double>(sinF(toFloat(v.lfoPhase))) + 1.0) * 0.5);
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
    sumL = toFloat(sumL / copies);
    sumR = toFloat(sumR / copies);

    float cutoff =
        toFloat(static_cast<double>(v.filterEnvAmount) * e2 + v.cutoffBase + static_cast<double>(v.lfoAmount) * lfo);
    if (!(cutoff < kCutoffCeiling)) cutoff = kCutoffCeiling;
    if (!(cutoff > kCutoffFloor)) cutoff = kCutoffFloor;

    // The amplitude envelope acts before the filter.
    const float inL = toFloat(static_cast<double>(sumL) * e1);
    const float inR = toFloat(static_cast<double>(sumR) * e1);
    float yL, yR;
    if (type == kBiquadNone) {
      yL = inL;
      yR = inR;
    } else if (runsBiquad) {
      if (cutoff != coefficientCutoff) {
        setBiquadCoefficients(v.filterLeft, type, cutoff, q);
        setBiquadCoefficients(v.filterRight, type, cutoff, q);
        coefficientCutoff = cutoff;
      }
      yL = runBiquad(v.filterLeft, inL);
      yR = runBiquad(v.filterRight, inR);
    } else {
      yL = yR = 0.0f;  // unknown type, or Q 0: silence, filters untouched
    }
    block[2 * i] = toFloat(static_cast<double>(yL) * gain + block[2 * i]);
    block[2 * i + 1] = toFloat(static_cast<double>(yR) * gain + block[2 * i + 1]);

    if (v.glideCounter > 0) {
      v.glideCounter -= 1;
      v.step1 = toFloat(v.step1 + v.glideDelta1);
      v.step2 = toFloat(v.step2 + v.glideDelta2);
      v.step3 = toFloat(v.step3 + v.glideDelta3);
      setIncrements();
    }
  }
}

int UnisonSynth::render(float* buffer, int frames, float gain) {
  std::fill_n(buffer, 2 * static_cast<size_t>(frames), 0.0f);
  for (int i = 0; i < 2 * channelCount; ++i) renderVoice(voice(i), buffer, frames, gain);
  return channelCount >= 1 ? 1 : 0;
}

std::unique_ptr<Device> makeUnisonSynth(const DeviceInit& init) { return std::make_unique<UnisonSynth>(init); }

namespace {
constexpr ColumnInfo kFixedColumns[] = {
    {"unison-count", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"shape1", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level1", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"transpose1", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"shape2", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level2", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"transpose2", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"shape3", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"level3", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"transpose3", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"unison-detune", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-type", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-cutoff", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-q", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"amp-attack", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"amp-decay", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"amp-sustain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"amp-hold", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"amp-release", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-attack", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-decay", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-sustain", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-hold", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-release", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"filter-env-amount", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"lfo-rate", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"lfo-amount", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"glide", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
    {"stereo-spread", "", ColumnRole::Parameter, Unit::None, nullptr, 0},
};
constexpr ColumnInfo kChannelColumns[] = {
    {"note", "", ColumnRole::Note, Unit::None, nullptr, 0},
};

constexpr NeededColumn kNeededColumns[] = {
    {"filter-cutoff", "filter-type", "the filter of {device} is on but its filter-cutoff is never set"},
};
}  // namespace

const KindDescriptor kUnisonSynthKind{
    .kind = 20,
    .name = "unison-synth",
    .summary = "Subtractive synthesizer: three oscillators stacked in unison, amplitude and filter envelopes, a biquad filter with LFO",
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
