#include "dsp/biquad.h"

#include <cstdint>
#include <cstring>

#include "dsp/fast_sine.h"
#include "dsp/lanes.h"
#include "dsp/sine_table.h"

namespace qm {

namespace {

// Each response's numerator b0..b2 from sin w, cos w and alpha (each a
// float). Type must be 1..6.
void numerators(int type, double sn, double cs, double alpha, double& b0, double& b1, double& b2) {
  b0 = b1 = b2 = 0.0;
  switch (type) {
    case kBiquadLowPass:
      b0 = toFloat((1.0 - cs) * 0.5);
      b1 = toFloat(1.0 - cs);
      b2 = b0;
      break;
    case kBiquadHighPass:
      b0 = toFloat((1.0 + cs) * 0.5);
      b1 = toFloat(-(1.0 + cs));
      b2 = b0;
      break;
    case kBiquadBandPassPeakQ:
      b0 = toFloat(sn * 0.5);
      b2 = toFloat(-sn * 0.5);
      break;
    case kBiquadBandPass:
      b0 = alpha;
      b2 = -alpha;
      break;
    case kBiquadNotch:
      b0 = 1.0;
      b1 = toFloat(-2.0 * cs);
      b2 = 1.0;
      break;
    case kBiquadAllPass:
      b0 = toFloat(1.0 - alpha);
      b1 = toFloat(-2.0 * cs);
      b2 = toFloat(1.0 + alpha);
      break;
    default:
      break;
  }
}

}  // namespace

BiquadCoefficients biquadCoefficients(int type, float cutoff, float q) {
  const float w = toFloat(static_cast<double>(cutoff) * kTwoPiSingle / kBiquadSampleRate);
  float sine, cosine;
  sinCosF(w, sine, cosine);
  const double sn = sine;
  const double cs = cosine;
  const double alpha = toFloat(sn / (2.0 * q));

  double b0, b1, b2;
  numerators(type, sn, cs, alpha, b0, b1, b2);
  const double a0 = toFloat(alpha + 1.0);
  const double a1 = toFloat(cs * -2.0);
  const double a2 = toFloat(1.0 - alpha);
  return {toFloat(b0 / a0), toFloat(b1 / a0), toFloat(b2 / a0), toFloat(a1 / a0), toFloat(a2 / a0)};
}

namespace {

// The run's fast path takes Qs and cutoffs in these ranges (the unison
// synth's are 0.04 to 10 and 10 Hz to 22 kHz). There sin w is at least 7e-4,
// |cos w| at least 4e-8 (no float lies closer to pi/2), alpha between 2^-22
// and 2^10, and every numerator, denominator and quotient below is zero or a
// normal float. In that range one operation on floats taken in double and
// rounded to float gives the float operation's result (53 bits are more than
// the 2 x 24 + 2 that make the double rounding innocuous), and halving or
// doubling commutes with the rounding; so the coefficients follow in single
// precision, four sets to a register.
constexpr float kRunLowestQ = 0x1p-10f;
constexpr float kRunHighestQ = 0x1p10f;
constexpr double kRunLowestCutoff = 5.0;       // Hz
constexpr double kRunHighestCutoff = 22045.0;  // Hz
constexpr double kRunMiddleCutoff = (kRunLowestCutoff + kRunHighestCutoff) / 2.0;
constexpr double kRunHalfWidth = (kRunHighestCutoff - kRunLowestCutoff) / 2.0;
// A nonzero gap between two floats is at least 2^-149; scaled by this it
// exceeds any distance within the range.
constexpr double kGapScale = 0x1p170;

// The five quotients of four coefficient sets from their sines and cosines.
// Where a numerator is the double, the negation or a denominator of another,
// its quotient is taken from the other's: low-pass b1 = 2 b0, high-pass
// b1 = -2 b0, the band-passes' b2 = -b0, notch b1 = a1, all-pass b0 = a2,
// b1 = a1 and b2 = a0.
template <int Type>
void quotients(const float* sine, const float* cosine, float twoQ, int n, CoefficientRun& out) {
  for (int i = 0; i < n; i += 4) {
    const Float4 sn = load4(sine + i);
    const Float4 cs = load4(cosine + i);
    const Float4 alpha = sn / twoQ;
    const Float4 a0 = 1.0f + alpha;
    const Float4 c3 = (cs * -2.0f) / a0;
    const Float4 c4 = (1.0f - alpha) / a0;
    Float4 c0, c1, c2;
    if constexpr (Type == kBiquadLowPass) {
      c0 = ((1.0f - cs) * 0.5f) / a0;
      c1 = c0 * 2.0f;
      c2 = c0;
    } else if constexpr (Type == kBiquadHighPass) {
      c0 = ((1.0f + cs) * 0.5f) / a0;
      c1 = c0 * -2.0f;
      c2 = c0;
    } else if constexpr (Type == kBiquadBandPassPeakQ) {
      c0 = (sn * 0.5f) / a0;
      c1 = splat4(0.0f);
      c2 = -c0;
    } else if constexpr (Type == kBiquadBandPass) {
      c0 = alpha / a0;
      c1 = splat4(0.0f);
      c2 = -c0;
    } else if constexpr (Type == kBiquadNotch) {
      c0 = 1.0f / a0;
      c1 = c3;
      c2 = c0;
    } else {
      c0 = c4;
      c1 = c3;
      c2 = splat4(1.0f);
    }
    store4(out.c0 + i, c0);
    store4(out.c1 + i, c1);
    store4(out.c2 + i, c2);
    store4(out.c3 + i, c3);
    store4(out.c4 + i, c4);
  }
}

void runOfSets(int type, const float* cutoff, float q, int first, int n, CoefficientRun& out) {
  for (int i = first; i < n; ++i) {
    const BiquadCoefficients c = biquadCoefficients(type, cutoff[i], q);
    out.c0[i] = c.c0;
    out.c1[i] = c.c1;
    out.c2[i] = c.c2;
    out.c3[i] = c.c3;
    out.c4[i] = c.c4;
  }
}

}  // namespace

void biquadCoefficientsRun(int type, const float* cutoff, float q, int n, CoefficientRun& out) {
  if (!(q >= kRunLowestQ && q <= kRunHighestQ)) {
    runOfSets(type, cutoff, q, 0, n, out);
    return;
  }
  // The sines and cosines two at a time. A lane is marked where its cutoff
  // lies outside the range or its sine or cosine could round either way: the
  // gaps, scaled so that any nonzero one exceeds the range, and the distance
  // from the range's middle stay within half the range only where neither
  // holds (NaN nowhere).
  float sine[kCoefficientRunLength], cosine[kCoefficientRunLength];
  Mask2 settled[kCoefficientRunLength / 2];
  Mask2 all = {-1, -1};
  const SineTable& table = SineTable::instance();
  for (int i = 0; i < n; i += 2) {
    const Double2 c = widen2(cutoff + i);
    const Double2 w = roundToFloat2(c * kTwoPiSingle / kBiquadSampleRate);
    Double2 sd, kd;
    table.sinCos2(w, sd, kd);
    Float2 s, k;
    const Float2 gaps = floatRoundingGap2(sd, kTableSineError, s) + floatRoundingGap2(kd, kTableSineError, k);
    const Mask2 ok = widen2(gaps) * kGapScale + abs2(c - kRunMiddleCutoff) <= kRunHalfWidth;
    store2(sine + i, s);
    store2(cosine + i, k);
    settled[i / 2] = ok;
    all &= ok;
  }
  // Four sets to a register: a run of 4k + 2 takes two more harmless lanes.
  const int padded = (n + 3) & ~3;
  for (int i = n; i < padded; ++i) sine[i] = cosine[i] = 0.5f;

  using Quotients = void (*)(const float*, const float*, float, int, CoefficientRun&);
  static constexpr Quotients kQuotients[] = {quotients<kBiquadLowPass>,       quotients<kBiquadHighPass>,
                                             quotients<kBiquadBandPassPeakQ>, quotients<kBiquadBandPass>,
                                             quotients<kBiquadNotch>,         quotients<kBiquadAllPass>};
  kQuotients[type - kBiquadLowPass](sine, cosine, 2.0f * q, padded, out);
  // The marked sets from the library's values.
  if ((all[0] & all[1]) != 0) return;
  for (int i = 0; i < n; ++i)
    if (settled[i / 2][i % 2] == 0) runOfSets(type, cutoff, q, i, i + 1, out);
}

namespace {

float passThrough(int, float input, float, float, BiquadFilter&) { return input; }

float biquad(int type, float input, float cutoff, float q, BiquadFilter& state) {
  if (q == 0.0f) return 0.0f;  // alpha would be infinite
  setBiquadCoefficients(state, type, cutoff, q);
  return runBiquad(state, input);
}

}  // namespace

const FilterFunction filterFunctions[kBiquadTypeCount] = {
    passThrough, biquad, biquad, biquad, biquad, biquad, biquad,
};

}  // namespace qm
