#include "dsp/biquad.h"

#include "dsp/fast_sine.h"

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
