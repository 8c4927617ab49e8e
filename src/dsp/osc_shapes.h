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

inline float shapeSaw(double p, Random&) { return toFloat(p - floorDFast(p) - 0.5); }

// A fractional part of exactly 0.5 gives -1.
inline float shapeSquare(double p, Random&) { return p - floorDFast(p) < 0.5 ? 1.0f : -1.0f; }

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
// gives it. They hold for |phase| below kPhaseRunLimit (within floorDFast's
// range, and a triangle's float phase below 2^24);
// phaseRunInRange tells, and the caller takes the scalar shapes otherwise.
// The sine may leave a sample to the library: sineRun returns false then,
// with settled[i] false for that sample, and the caller fills it from
// shapeSine.
constexpr double kPhaseRunLimit = 0x1p23;

inline bool phaseRunInRange(const double* phase, int n) {
  bool inRange = true;
  for (int i = 0; i < n; ++i) inRange &= std::fabs(phase[i]) < kPhaseRunLimit;
  return inRange;
}

// floorDFast in lanes, rounding for rounding: nearest(2x - 0.5), halved and
// floored (the shift right). Not plain floor: for tiny negative x, 2x - 0.5
// rounds to -0.5, whose nearest even integer is 0.
inline Double2 floorD2(Double2 x) { return floorNear2(nearestInteger2(2.0 * x - 0.5) * 0.5); }

inline void sawRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    const Double2 p = load2(phase + i);
    const Double2 shape = roundToFloat2(p - floorD2(p) - 0.5);
    store2(out + i, toFloat2(shape * static_cast<double>(level)));
  }
}

inline void squareRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    const Double2 p = load2(phase + i);
    const Double2 shape = select2(p - floorD2(p) < 0.5, splat2(1.0), splat2(-1.0));
    store2(out + i, toFloat2(shape * static_cast<double>(level)));
  }
}

inline void triangleRun(const double* phase, int n, float level, float* out) {
  for (int i = 0; i < n; i += 2) {
    // remainderOfTwo: a - 2 trunc(a / 2), a zero taking a's sign.
    const Double2 a = roundToFloat2(load2(phase + i));
    const Double2 half = a * 0.5;
    const Double2 below = floorNear2(half);
    const Double2 truncated = below + select2((half < 0.0) & (below != half), splat2(1.0), splat2(0.0));
    const Double2 r = a - 2.0 * truncated;
    const Double2 signedZero = std::bit_cast<Double2>(std::bit_cast<Mask2>(a) & Mask2{INT64_MIN, INT64_MIN});
    const Double2 remainder = select2(r == 0.0, signedZero, roundToFloat2(r));
    const Double2 t = select2(remainder > 1.0, roundToFloat2(2.0 - remainder), remainder);
    const Double2 shape = roundToFloat2((t - 0.5) * 2.0);
    store2(out + i, toFloat2(shape * static_cast<double>(level)));
  }
}

inline bool sineRun(const double* phase, int n, float level, float* out, bool* settled) {
  Mask2 all = {-1, -1};
  for (int i = 0; i < n; i += 2) {
    Double2 s, c;
    Float2 shape;
    const Mask2 ok = approxSinCos2(2.0 * (load2(phase + i) * kSineShapeFactor), s, c) &
                     roundsToOneFloat2(s, kSineRoundingError, shape);
    store2(out + i, toFloat2(widen2(shape) * static_cast<double>(level)));
    settled[i] = ok[0] != 0;
    settled[i + 1] = ok[1] != 0;
    all &= ok;
  }
  return (all[0] & all[1]) != 0;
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
