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
  for (int s = 0; s < n; s += 2)
    store2(at + s, splat2(p0) + Double2{static_cast<double>(s), static_cast<double>(s + 1)} * d);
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

inline void triangleRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    // remainderOfTwo: a - 2 trunc(a / 2), a zero taking a's sign (-0 stays -0).
    const Double2 a = roundToFloat2(load2(phase + i));
    const Double2 r = a - 2.0 * floorOfNonNegative2(a * 0.5);
    const Double2 signedZero = std::bit_cast<Double2>(std::bit_cast<Mask2>(a) & Mask2{INT64_MIN, INT64_MIN});
    const Double2 remainder = select2(r == 0.0, signedZero, roundToFloat2(r));
    const Double2 t = select2(remainder > 1.0, roundToFloat2(2.0 - remainder), remainder);
    store2(out + i, toFloat2((t - 0.5) * 2.0) * level);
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
