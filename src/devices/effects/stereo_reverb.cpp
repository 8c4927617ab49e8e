// Kind 22: stereo reverb, eight damped combs and four all-passes per channel,
// both channels computed as two lanes of single-precision vector operations.
#include "devices/effects/stereo_reverb.h"

#include <bit>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

StereoReverb::StereoReverb(const DeviceInit& init) {
  copyRows(init);
  for (int k = 0; k < kLineCount; ++k)
    ready_ = lines[static_cast<size_t>(k)].allocate(2 * static_cast<size_t>(kDelayLengths[static_cast<size_t>(k)])) &&
             ready_;
}

void StereoReverb::tick() {
  if (const uint8_t* row = nextRow()) applyColumns(row, params.data(), kColumns);
}

namespace {

float unitShare(uint8_t b) { return toFloat(b / 255.0); }
// The wet gain is the square of the byte's share: fine steps at the low levels a reverb needs.
float wetGain(uint8_t b) {
  const float w = unitShare(b);
  return toFloat(static_cast<double>(w) * w);
}

}  // namespace

void StereoReverb::deriveWorkingValues() {
  dry = unitShare(params[kDry]);
  wet = wetGain(params[kWet]);
  feedback = unitShare(params[kFeedback]);
  damping = unitShare(params[kDamping]);
  allPassFeedback = unitShare(params[kAllPassFeedback]);
}

namespace {

// One lane of a single-precision vector operation in denormals-are-zero
// mode: a subnormal operand counts as a zero of its sign; the result is
// rounded once and may itself be subnormal.
inline float daz(float x) {
  uint32_t u = std::bit_cast<uint32_t>(x);
  if ((u & 0x7F800000u) == 0) u &= 0x80000000u;
  return std::bit_cast<float>(u);
}
inline float laneAdd(float a, float b) { return toFloat(static_cast<double>(daz(a)) + static_cast<double>(daz(b))); }
inline float laneSub(float a, float b) { return toFloat(static_cast<double>(daz(a)) - static_cast<double>(daz(b))); }
inline float laneMul(float a, float b) { return toFloat(static_cast<double>(daz(a)) * static_cast<double>(daz(b))); }
// The guard is added at higher precision and the sum rounded once; a
// subnormal operand vanishes beside it either way.
inline float withGuard(float v) { return toFloat(static_cast<double>(v) + static_cast<double>(kDenormalGuard)); }

}  // namespace

int StereoReverb::renderReference(float* buffer, int frames) {
  if (!ready_) return 0;
  deriveWorkingValues();
  const float oneMinusDamping = toFloat(1.0 - damping);

  for (int n = 0; n < frames; ++n) {
    float* frame = buffer + 2 * n;
    const float x[2] = {frame[0], frame[1]};
    float acc[2] = {0.0f, 0.0f};
    for (int k = 0; k < kCombCount; ++k) {
      int32_t& p = positions[static_cast<size_t>(k)];
      float* cell = lines[static_cast<size_t>(k)].data() + 2 * static_cast<size_t>(p);
      for (int ch = 0; ch < 2; ++ch) {
        const float o = cell[ch];
        float& state = combFilterState[static_cast<size_t>(2 * k + ch)];
        state = laneAdd(laneMul(state, damping), laneMul(o, oneMinusDamping));
        cell[ch] = withGuard(laneAdd(laneMul(feedback, state), x[ch]));
        acc[ch] = laneAdd(acc[ch], o);
      }
      p = p + 1 == kDelayLengths[static_cast<size_t>(k)] ? 0 : p + 1;
    }
    for (int k = kCombCount; k < kLineCount; ++k) {
      int32_t& p = positions[static_cast<size_t>(k)];
      float* cell = lines[static_cast<size_t>(k)].data() + 2 * static_cast<size_t>(p);
      for (int ch = 0; ch < 2; ++ch) {
        const float o = cell[ch];
        cell[ch] = withGuard(laneAdd(laneMul(allPassFeedback, o), acc[ch]));
        acc[ch] = laneSub(o, acc[ch]);
      }
      p = p + 1 == kDelayLengths[static_cast<size_t>(k)] ? 0 : p + 1;
    }
    for (int ch = 0; ch < 2; ++ch) frame[ch] = withGuard(laneAdd(laneMul(x[ch], dry), laneMul(acc[ch], wet)));
  }
  return 1;
}

int StereoReverb::render(float* buffer, int frames) {
#if defined(__SSE2__)
  if (!ready_) return 0;
  deriveWorkingValues();
  const float oneMinusDamping = toFloat(1.0 - damping);

  // Denormals-are-zero for this render only; the other devices' arithmetic
  // runs in the default mode.
  constexpr unsigned kDenormalsAreZero = 0x0040u;
  const unsigned savedCsr = _mm_getcsr();
  _mm_setcsr(savedCsr | kDenormalsAreZero);

  // Lanes 0 and 1 carry left and right; lanes 2 and 3 are unused.
  auto load = [](const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); };
  auto store = [](float* p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); };
  const __m128d guard = _mm_set1_pd(static_cast<double>(kDenormalGuard));
  auto withGuardV = [&](__m128 v) { return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(v), guard)); };

  const __m128 vDry = _mm_set1_ps(dry);
  const __m128 vWet = _mm_set1_ps(wet);
  const __m128 vFeedback = _mm_set1_ps(feedback);
  const __m128 vDamping = _mm_set1_ps(damping);
  const __m128 vOneMinusDamping = _mm_set1_ps(oneMinusDamping);
  const __m128 vAllPassFeedback = _mm_set1_ps(allPassFeedback);

  __m128 state[kCombCount];
  for (int k = 0; k < kCombCount; ++k) state[k] = load(&combFilterState[static_cast<size_t>(2 * k)]);
  // The positions and lines in locals, so that the unrolled loops keep them
  // in registers rather than in the device.
  int32_t pos[kLineCount];
  float* line[kLineCount];
  for (int k = 0; k < kLineCount; ++k) {
    pos[k] = positions[static_cast<size_t>(k)];
    line[k] = lines[static_cast<size_t>(k)].data();
  }

  for (int n = 0; n < frames; ++n) {
    float* frame = buffer + 2 * n;
    const __m128 x = load(frame);
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int k = 0; k < kCombCount; ++k) {
      int32_t& p = pos[k];
      float* cell = line[k] + 2 * static_cast<size_t>(p);
      const __m128 o = load(cell);
      state[k] = _mm_add_ps(_mm_mul_ps(state[k], vDamping), _mm_mul_ps(o, vOneMinusDamping));
      store(cell, withGuardV(_mm_add_ps(_mm_mul_ps(vFeedback, state[k]), x)));
      acc = _mm_add_ps(acc, o);
      p = p + 1 == kDelayLengths[static_cast<size_t>(k)] ? 0 : p + 1;
    }
#pragma GCC unroll 4
    for (int k = kCombCount; k < kLineCount; ++k) {
      int32_t& p = pos[k];
      float* cell = line[k] + 2 * static_cast<size_t>(p);
      const __m128 o = load(cell);
      store(cell, withGuardV(_mm_add_ps(_mm_mul_ps(vAllPassFeedback, o), acc)));
      acc = _mm_sub_ps(o, acc);
      p = p + 1 == kDelayLengths[static_cast<size_t>(k)] ? 0 : p + 1;
    }
    const __m128 y = _mm_add_ps(_mm_mul_ps(x, vDry), _mm_mul_ps(acc, vWet));
    store(frame, withGuardV(y));
  }

  for (int k = 0; k < kCombCount; ++k) store(&combFilterState[static_cast<size_t>(2 * k)], state[k]);
  for (int k = 0; k < kLineCount; ++k) positions[static_cast<size_t>(k)] = pos[k];
  _mm_setcsr(savedCsr);
  return 1;
#else
  return renderReference(buffer, frames);
#endif
}

template <typename S, typename Self>
void StereoReverb::state(S& s, Self& d) {
  s.value(d.params);
  for (auto& line : d.lines) s.array(line);
  s.value(d.combFilterState);
  s.value(d.positions);
  s.value(d.damping);
  s.value(d.feedback);
  s.value(d.allPassFeedback);
  s.value(d.dry);
  s.value(d.wet);
}
bool StereoReverb::writeState(StateWriter& out) const {
  state(out, *this);
  return true;
}
bool StereoReverb::readState(StateReader& in) {
  state(in, *this);
  return in.ok();
}

std::unique_ptr<Device> makeStereoReverb(const DeviceInit& init) { return std::make_unique<StereoReverb>(init); }

namespace {
double percent(uint8_t b) { return 100.0 * unitShare(b); }
// The network's output against its input, as RMS levels for white noise in
// (white noise at a third of full scale; both channels' power from 1 s to
// 2.5 s after it starts) with the other columns at their defaults;
// tests/measured_units_test.cpp measures it again.
constexpr double kNetworkDb = 26.74;
double wetDb(uint8_t b) { return gainToDb(wetGain(b)) + kNetworkDb; }

constexpr ColumnInfo kFixedColumns[] = {
    {"dry", "level of the input in the output, -inf to 0 dB", ColumnRole::Parameter, Unit::Db,
     [](uint8_t b) { return gainToDb(unitShare(b)); }, 254},
    {"wet",
     "level of the reverberated sound against the input (RMS, for noise, at the default feedback and damping), "
     "-inf to +26.7 dB, in fine steps at the low end (the gain is the square of byte / 255)",
     ColumnRole::Parameter, Unit::Db, wetDb, 27},
    {"feedback", "feedback of the eight combs, 0 to 100 %: the length of the tail (about 1.2 s at 84 %)",
     ColumnRole::Parameter, Unit::Percent, percent, 214},
    {"damping", "how much the combs dull the highs on every pass, 0 to 100 %", ColumnRole::Parameter, Unit::Percent,
     percent, 51},
    {"all-pass-feedback", "feedback of the four all-passes that diffuse the echoes, 0 to 100 %", ColumnRole::Parameter,
     Unit::Percent, percent, 128},
};
}  // namespace

const KindDescriptor kStereoReverbKind{
    .kind = 22,
    .name = "stereo-reverb",
    .summary = "Stereo reverb: eight damped combs and four all-passes on each channel, mixed with the dry sound",
    .role = KindRole::Effect,
    .gate = Gate::Always,
    .fixedColumns = 5,
    .perChannelColumns = 0,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFixedColumns,
    .perChannel = {},
    .extraBlock = ExtraBlock::None,
    .make = makeStereoReverb,
};

}  // namespace qm
