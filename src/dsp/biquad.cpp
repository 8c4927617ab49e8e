#include "dsp/biquad.h"

#include "dsp/fast_sine.h"
#include "dsp/lanes.h"

namespace qm {

BiquadCoefficients biquadCoefficients(int type, float cutoff, float q) {
  const float w = toFloat(static_cast<double>(cutoff) * kTwoPiSingle / kBiquadSampleRate);
  float sine, cosine;
  sinCosF(w, sine, cosine);
  const double sn = sine;
  const double cs = cosine;
  const double alpha = toFloat(sn / (2.0 * q));

  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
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
      b1 = 0.0;
      b2 = toFloat(-sn * 0.5);
      break;
    case kBiquadBandPass:
      b0 = alpha;
      b1 = 0.0;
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
  const double a0 = toFloat(alpha + 1.0);
  const double a1 = toFloat(cs * -2.0);
  const double a2 = toFloat(1.0 - alpha);
  return {toFloat(b0 / a0), toFloat(b1 / a0), toFloat(b2 / a0), toFloat(a1 / a0), toFloat(a2 / a0)};
}

void biquadCoefficientsRun(int type, const float* cutoff, float q, int n, CoefficientRun& out) {
  const double twoQ = 2.0 * q;
  for (int i = 0; i < n; i += 2) {
    const Double2 w = roundToFloat2(widen2(cutoff + i) * kTwoPiSingle / kBiquadSampleRate);
    Float2 sine, cosine;
    const Mask2 fast = sinCosF2(w, sine, cosine);
    const Double2 sn = widen2(sine);
    const Double2 cs = widen2(cosine);
    const Double2 alpha = roundToFloat2(sn / twoQ);

    Double2 b0 = splat2(0.0), b1 = splat2(0.0), b2 = splat2(0.0);
    switch (type) {
      case kBiquadLowPass:
        b0 = roundToFloat2((1.0 - cs) * 0.5);
        b1 = roundToFloat2(1.0 - cs);
        b2 = b0;
        break;
      case kBiquadHighPass:
        b0 = roundToFloat2((1.0 + cs) * 0.5);
        b1 = roundToFloat2(-(1.0 + cs));
        b2 = b0;
        break;
      case kBiquadBandPassPeakQ:
        b0 = roundToFloat2(sn * 0.5);
        b2 = roundToFloat2(-sn * 0.5);
        break;
      case kBiquadBandPass:
        b0 = alpha;
        b2 = -alpha;
        break;
      case kBiquadNotch:
        b0 = splat2(1.0);
        b1 = roundToFloat2(-2.0 * cs);
        b2 = splat2(1.0);
        break;
      case kBiquadAllPass:
        b0 = roundToFloat2(1.0 - alpha);
        b1 = roundToFloat2(-2.0 * cs);
        b2 = roundToFloat2(1.0 + alpha);
        break;
      default:
        break;
    }
    const Double2 a0 = roundToFloat2(alpha + 1.0);
    const Double2 a1 = roundToFloat2(cs * -2.0);
    const Double2 a2 = roundToFloat2(1.0 - alpha);
    store2(out.c0 + i, toFloat2(b0 / a0));
    store2(out.c1 + i, toFloat2(b1 / a0));
    store2(out.c2 + i, toFloat2(b2 / a0));
    store2(out.c3 + i, toFloat2(a1 / a0));
    store2(out.c4 + i, toFloat2(a2 / a0));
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
