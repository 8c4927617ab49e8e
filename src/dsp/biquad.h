// Two-pole, two-zero filter (direct form I) whose coefficients follow the
// cookbook responses, and the table of filter functions of the unison synth.
#pragma once

#include "dsp/math.h"
#include "dsp/rates.h"

namespace qm {

enum BiquadType : int {
  kBiquadNone = 0,
  kBiquadLowPass = 1,
  kBiquadHighPass = 2,
  kBiquadBandPassPeakQ = 3,
  kBiquadBandPass = 4,
  kBiquadNotch = 5,
  kBiquadAllPass = 6,
};
constexpr int kBiquadTypeCount = 7;

// 2 pi rounded to single precision, as a double.
constexpr double kTwoPiSingle = 6.2831854820251465;
constexpr double kBiquadSampleRate = kSampleRateD;

// c0..c2 = b0..b2 / a0, c3, c4 = a1, a2 / a0; y1, y2 and x1, x2 newest first.
// All zero is the cleared state.
struct BiquadFilter {
  float c0, c1, c2, c3, c4;
  float y1, y2;
  float x1, x2;
};

struct BiquadCoefficients {
  float c0, c1, c2, c3, c4;
};

// A pure function of its three inputs; type must be 1..6.
BiquadCoefficients biquadCoefficients(int type, float cutoff, float q);

// biquadCoefficients for a run of cutoffs in vector lanes: set i is bit for
// bit biquadCoefficients(type, cutoff[i], q). n is even and at most
// kCoefficientRunLength; type must be 1..6. Sets from n up to the next
// multiple of four are overwritten with values of no meaning.
constexpr int kCoefficientRunLength = 16;
struct CoefficientRun {
  float c0[kCoefficientRunLength], c1[kCoefficientRunLength], c2[kCoefficientRunLength];
  float c3[kCoefficientRunLength], c4[kCoefficientRunLength];
};
void biquadCoefficientsRun(int type, const float* cutoff, float q, int n, CoefficientRun& out);

inline void setBiquadCoefficients(BiquadFilter& state, int type, float cutoff, float q) {
  const BiquadCoefficients c = biquadCoefficients(type, cutoff, q);
  state.c0 = c.c0;
  state.c1 = c.c1;
  state.c2 = c.c2;
  state.c3 = c.c3;
  state.c4 = c.c4;
}

inline void copyBiquadCoefficients(BiquadFilter& to, const BiquadFilter& from) {
  to.c0 = from.c0;
  to.c1 = from.c1;
  to.c2 = from.c2;
  to.c3 = from.c3;
  to.c4 = from.c4;
}

inline float runBiquad(BiquadFilter& s, float input) {
  // Summed in exactly this order, rounded once.
  const float y = toFloat(
      ((static_cast<double>(s.c1) * s.x1 + static_cast<double>(s.c0) * input) + static_cast<double>(s.c2) * s.x2) -
      static_cast<double>(s.c3) * s.y1 - static_cast<double>(s.c4) * s.y2);
  s.x2 = s.x1;
  s.x1 = input;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

using FilterFunction = float (*)(int type, float input, float cutoff, float q, BiquadFilter& state);

// Indexed by BiquadType: entry 0 passes its input through untouched; entries
// 1 to 6 set the coefficients for (type, cutoff, q) and run one sample. A Q of
// 0 there gives silence and leaves the state untouched.
extern const FilterFunction filterFunctions[kBiquadTypeCount];

// A type beyond the table gives silence and leaves the state untouched.
inline float filterFunction(int type, float input, float cutoff, float q, BiquadFilter& state) {
  if (type < 0 || type >= kBiquadTypeCount) return 0.0f;
  return filterFunctions[type](type, input, cutoff, q, state);
}

}  // namespace qm
