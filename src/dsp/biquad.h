// Two-pole, two-zero filter (direct form I) whose coefficients follow the
// cookbook responses, and the table of filter functions of the unison synth.
#pragma once

#include "dsp/lanes.h"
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

// Two filters with the same coefficients side by side, lane 0 and lane 1
// (the two sides of a stereo voice), held as locals of a loop so that they
// stay in registers: runBiquadPair is runBiquad on each lane, bit for bit.
// Defined here, inline, so that it is compiled into the caller's vector build.
struct BiquadPair {
  Double2 c0, c1, c2, c3, c4;
  Double2 y1, y2;
  Double2 x1, x2;
};

// The pair of `first` and `second`, with first's coefficients.
inline BiquadPair loadBiquadPair(const BiquadFilter& first, const BiquadFilter& second) {
  BiquadPair pair;
  pair.c0 = splat2(first.c0);
  pair.c1 = splat2(first.c1);
  pair.c2 = splat2(first.c2);
  pair.c3 = splat2(first.c3);
  pair.c4 = splat2(first.c4);
  pair.y1 = Double2{first.y1, second.y1};
  pair.y2 = Double2{first.y2, second.y2};
  pair.x1 = Double2{first.x1, second.x1};
  pair.x2 = Double2{first.x2, second.x2};
  return pair;
}

// Back into the two filters, both taking the pair's coefficients (every
// value is a float, so the conversions are exact).
inline void storeBiquadPair(const BiquadPair& pair, BiquadFilter& first, BiquadFilter& second) {
  first.c0 = second.c0 = static_cast<float>(pair.c0[0]);
  first.c1 = second.c1 = static_cast<float>(pair.c1[0]);
  first.c2 = second.c2 = static_cast<float>(pair.c2[0]);
  first.c3 = second.c3 = static_cast<float>(pair.c3[0]);
  first.c4 = second.c4 = static_cast<float>(pair.c4[0]);
  first.y1 = static_cast<float>(pair.y1[0]), second.y1 = static_cast<float>(pair.y1[1]);
  first.y2 = static_cast<float>(pair.y2[0]), second.y2 = static_cast<float>(pair.y2[1]);
  first.x1 = static_cast<float>(pair.x1[0]), second.x1 = static_cast<float>(pair.x1[1]);
  first.x2 = static_cast<float>(pair.x2[0]), second.x2 = static_cast<float>(pair.x2[1]);
}

// Set i of a run, for both lanes.
inline void setBiquadPairCoefficients(BiquadPair& pair, const CoefficientRun& run, int i) {
  pair.c0 = splat2(run.c0[i]);
  pair.c1 = splat2(run.c1[i]);
  pair.c2 = splat2(run.c2[i]);
  pair.c3 = splat2(run.c3[i]);
  pair.c4 = splat2(run.c4[i]);
}

// One sample on each lane: input and result hold floats.
inline Double2 runBiquadPair(BiquadPair& s, Double2 input) {
  // runBiquad's order of summation, rounded once.
  const Double2 y = roundToFloat2((((s.c1 * s.x1 + s.c0 * input) + s.c2 * s.x2) - s.c3 * s.y1) - s.c4 * s.y2);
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
