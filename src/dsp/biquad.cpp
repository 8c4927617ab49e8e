#include "dsp/biquad.h"

#include "dsp/fast_sine.h"
#include "dsp/lanes.h"

namespace qm {

namespace {

// Rounded to float and widened back, for one value or two lanes.
inline double floatRounded(double v) { return toFloat(v); }
inline Double2 floatRounded(Double2 v) { return roundToFloat2(v); }

// Each response's numerator b0..b2 from sin w, cos w and alpha (each a
// float), for one coefficient set or for two in lanes. Type must be 1..6.
template <class T>
void numerators(int type, T sn, T cs, T alpha, T& b0, T& b1, T& b2) {
  const T zero{};
  b0 = b1 = b2 = zero;
  switch (type) {
    case kBiquadLowPass:
      b0 = floatRounded((1.0 - cs) * 0.5);
      b1 = floatRounded(1.0 - cs);
      b2 = b0;
      break;
    case kBiquadHighPass:
      b0 = floatRounded((1.0 + cs) * 0.5);
      b1 = floatRounded(-(1.0 + cs));
      b2 = b0;
      break;
    case kBiquadBandPassPeakQ:
      b0 = floatRounded(sn * 0.5);
      b2 = floatRounded(-sn * 0.5);
      break;
    case kBiquadBandPass:
      b0 = alpha;
      b2 = -alpha;
      break;
    case kBiquadNotch:
      b0 = zero + 1.0;
      b1 = floatRounded(-2.0 * cs);
      b2 = zero + 1.0;
      break;
    case kBiquadAllPass:
      b0 = floatRounded(1.0 - alpha);
      b1 = floatRounded(-2.0 * cs);
      b2 = floatRounded(1.0 + alpha);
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

void biquadCoefficientsRun(int type, const float* cutoff, float q, int n, CoefficientRun& out) {
  const double twoQ = 2.0 * q;
  // sn / 2q is then a quotient of two floats too.
  const float twoQf = 2.0f * q;
  const bool twoQIsFloat = static_cast<double>(twoQf) == twoQ;
  for (int i = 0; i < n; i += 2) {
    const Double2 w = roundToFloat2(widen2(cutoff + i) * kTwoPiSingle / kBiquadSampleRate);
    Float2 sine, cosine;
    const Mask2 fast = sinCosF2(w, sine, cosine);
    const Double2 sn = widen2(sine);
    const Double2 cs = widen2(cosine);
    const Double2 alpha = twoQIsFloat ? widen2(sine / twoQf) : roundToFloat2(sn / twoQ);

    Double2 b0, b1, b2;
    numerators(type, sn, cs, alpha, b0, b1, b2);

    // Every b and a is a float here, and a quotient of two floats taken in
    // double and rounded to float is the float division's correctly rounded
    // quotient (53 bits are more than the 2 x 24 + 2 that makes the double
    // rounding innocuous), so the single-precision division gives the same.
    const Float2 a0 = toFloat2(alpha + 1.0);
    const Float2 a1 = toFloat2(cs * -2.0);
    const Float2 a2 = toFloat2(1.0 - alpha);
    store2(out.c0 + i, toFloat2(b0) / a0);
    store2(out.c1 + i, toFloat2(b1) / a0);
    store2(out.c2 + i, toFloat2(b2) / a0);
    store2(out.c3 + i, a1 / a0);
    store2(out.c4 + i, a2 / a0);
    // A sine or cosine the polynomial could not settle: that set from the
    // library's values.
    for (int lane = 0; lane < 2; ++lane) {
      if (fast[lane] != 0) continue;
      const BiquadCoefficients c = biquadCoefficients(type, cutoff[i + lane], q);
      out.c0[i + lane] = c.c0;
      out.c1[i + lane] = c.c1;
      out.c2[i + lane] = c.c2;
      out.c3[i + lane] = c.c3;
      out.c4[i + lane] = c.c4;
    }
  }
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
