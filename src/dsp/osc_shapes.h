// The oscillator waveforms of the unison synthesizer: functions of a phase in
// cycles that the caller accumulates without wrapping.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/fast_sine.h"
#include "dsp/math.h"

namespace qm {

enum OscShape : int {
  kShapeSilence = 0,
  kShapeSine = 1,
  kShapeSaw = 2,
  kShapeSquare = 3,
  kShapeNoise = 4,
  kShapeTriangle = 5,
};
constexpr int kOscShapeCount = 6;

// 3.14 at single precision, widened: the sine's period is about 1.000507
// phase units, not 1.
constexpr double kSineShapeFactor = 3.140000104904175;

// fmodF(a, 2) inlined, bit for bit. The remainder is exact, and for |a| below
// 2^24 so is a - 2 trunc(a / 2) in double; larger floats are even integers.
inline float remainderOfTwo(float a) {
  if (!(std::fabs(a) < 16777216.0f)) return std::isfinite(a) ? std::copysign(0.0f, a) : fmodF(a, 2.0f);
  const double r = static_cast<double>(a) - 2.0 * static_cast<int32_t>(static_cast<double>(a) * 0.5);
  return r == 0.0 ? std::copysign(0.0f, a) : toFloat(r);
}

inline float shapeSilence(double, Random&) { return 0.0f; }

inline float shapeSine(double p, Random&) { return sinToFloat(2.0 * (p * kSineShapeFactor)); }

inline float shapeSaw(double p, Random&) { return toFloat(p - floorD(p) - 0.5); }

// A fractional part of exactly 0.5 gives -1.
inline float shapeSquare(double p, Random&) { return p - floorD(p) < 0.5 ? 1.0f : -1.0f; }

// One draw of the shared generator per call, whatever the phase.
inline float shapeNoise(double, Random& random) { return toFloat(random.randomInt() / 16383.5 - 1.0); }

// Period 2: the phase is rounded to float before the remainder, so its
// resolution coarsens as the phase grows.
inline float shapeTriangle(double p, Random&) {
  const float a = remainderOfTwo(toFloat(p));
  const float t = a > 1.0f ? toFloat(2.0 - a) : a;
  return toFloat((static_cast<double>(t) - 0.5) * 2.0);
}

// Runs of phases: each shape over an even number of phases, two lanes at a
// time, out[i] = s(shape(phase[i]) x level) bit for bit as the scalar shape
// gives it. They hold for phases in [0, kPhaseRunLimit) (the oscillators'
// phases start in [0, 1] and only grow): there floorD is floor (2x - 0.5
// is exact from 0.25 up and rounds to a value with the same nearest integer
// below), floor is the truncation the processor's conversion gives, and a
// triangle's float phase is below 2^24. phaseRunInRange tells; the caller
// takes the scalar shapes otherwise. Runs are at most kMaxPhaseRun long.
// The level is applied in single precision: the product of two floats is
// exact in double, so rounding it to float is the float multiplication.
constexpr double kPhaseRunLimit = 0x1p23;
constexpr int kMaxPhaseRun = 16;

inline bool phaseRunInRange(const double* phase, int n) {
  bool inRange = true;
  for (int i = 0; i < n; ++i) inRange &= phase[i] >= 0.0 && phase[i] < kPhaseRunLimit;
  return inRange;
}

// floor of non-negative values below 2^31: truncation, there and back.
using Int2 = int32_t __attribute__((vector_size(8)));
inline Double2 floorOfNonNegative2(Double2 x) {
  return __builtin_convertvector(__builtin_convertvector(x, Int2), Double2);
}

// The phases an oscillator reads over a run of n samples at one increment,
// as its chain of additions gives them (at[s] = phase; phase += increment),
// computed without the chain where that is exact: while the phases stay in
// one binade [2^e, 2^(e+1)) the doubles there are the multiples of
// u = 2^(e-52), so each rounded sum is the phase plus the increment rounded
// to a multiple of u, the same step d every time, unless the increment lies
// exactly halfway between two multiples (then the tie goes to the even
// result, which alternates). So phase_s = phase_0 + s d, where s d and the
// sum are exact (multiples of u below 2^(e+1)). Returns false, writing
// nothing, when that does not hold (a tie, the binade left within the run,
// a phase below kSteadyPhaseFloor, an increment below u); the caller runs
// the chain. at[n .. kMaxPhaseRun) are set to 0.
constexpr double kSteadyPhaseFloor = 0x1p-20;

inline bool steadyPhaseRun(double& phase, double increment, int n, double* at) {
  const double p0 = phase;
  if (!(p0 >= kSteadyPhaseFloor && p0 < kPhaseRunLimit)) return false;
  // 2^e: p0 with its significand cleared; u its spacing of doubles.
  const double binade = std::bit_cast<double>(std::bit_cast<uint64_t>(p0) & 0xFFF0000000000000u);
  const double top = 2.0 * binade;
  const double ulp = binade * 0x1p-52;
  // A rounded sum below 2^(e+1) means the exact one is too (rounding is
  // monotone), so the first step is d, and the difference is exact.
  const double first = p0 + increment;
  if (!(first < top) || !(increment >= ulp)) return false;
  const double d = first - p0;
  // increment - d is exact (the two are within a factor 2); half of u is a tie.
  if (std::fabs(increment - d) == 0.5 * ulp) return false;
  // n d is a multiple of u; rounded, its sum with p0 stays at or above 2^(e+1)
  // when the exact one does, so a last phase below it proves the run.
  const double last = p0 + n * d;
  if (!(last < top)) return false;
  // Each phase two samples on is the sum of the phase and 2d, exact as well.
  Double2 pair = {p0, p0 + d};
  const Double2 twoSteps = splat2(2.0 * d);
  for (int s = 0; s < n; s += 2) {
    store2(at + s, pair);
    pair += twoSteps;
  }
  for (int s = n; s < kMaxPhaseRun; ++s) at[s] = 0.0;
  phase = last;
  return true;
}

inline void sawRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    const Double2 p = load2(phase + i);
    store2(out + i, toFloat2(p - floorOfNonNegative2(p) - 0.5) * level);
  }
}

inline void squareRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    const Double2 p = load2(phase + i);
    const Double2 shape = select2(p - floorOfNonNegative2(p) < 0.5, splat2(1.0), splat2(-1.0));
    store2(out + i, toFloat2(shape) * level);
  }
}

// In single precision, four lanes at a time: below 2^24 every step of
// shapeTriangle is exact in float or rounds as its double form does. a / 2,
// its truncation and twice that are exact; a - 2 trunc(a / 2) is a multiple
// of a's spacing below 2, so exact, and a zero takes a's sign as the scalar
// remainder's does (a - a is +0, -0 - 0 is -0); 2 - r for r in (1, 2) is
// exact; t - 0.5 rounds once, to the float the double form rounds to, and
// doubling commutes with rounding.
using Int4 = int32_t __attribute__((vector_size(16)));
inline void triangleRun(const double* phase, int n, float level, float* out) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const Float2 lo = toFloat2(load2(phase + i)), hi = toFloat2(load2(phase + i + 2));
    const Float4 a = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
    const Float4 r = a - 2.0f * __builtin_convertvector(__builtin_convertvector(a * 0.5f, Int4), Float4);
    const Int4 above = r > 1.0f;
    const Float4 t = std::bit_cast<Float4>((std::bit_cast<Int4>(2.0f - r) & above) | (std::bit_cast<Int4>(r) & ~above));
    store4(out + i, (t - 0.5f) * 2.0f * level);
  }
  for (; i < n; ++i) {
    Random unused;
    out[i] = toFloat(static_cast<double>(shapeTriangle(phase[i], unused)) * level);
  }
}

inline void sineRun(const double* phase, int n, float level, float* out) {
  double x[kMaxPhaseRun] = {};
  for (int i = 0; i < n; i += 2) store2(x + i, 2.0 * (load2(phase + i) * kSineShapeFactor));
  sinToFloatRun(x, n, out);
  for (int i = 0; i < n; i += 2) {
    Float2 shape;
    std::memcpy(&shape, out + i, sizeof shape);
    store2(out + i, shape * level);
  }
}

using OscShapeFunction = float (*)(double phase, Random& random);

// Indexed by OscShape.
extern const OscShapeFunction oscShapeFunctions[kOscShapeCount];

// A shape index beyond the table is silence and draws nothing.
inline float oscShape(int shape, double phase, Random& random) {
  if (shape < 0 || shape >= kOscShapeCount) return 0.0f;
  return oscShapeFunctions[shape](phase, random);
}

}  // namespace qm
