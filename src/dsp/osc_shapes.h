// The oscillator waveforms of the unison synthesizer: functions of a phase in
// cycles that the caller accumulates without wrapping.
#pragma once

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

using OscShapeFunction = float (*)(double phase, Random& random);

// Indexed by OscShape.
extern const OscShapeFunction oscShapeFunctions[kOscShapeCount];

// A shape index beyond the table is silence and draws nothing.
inline float oscShape(int shape, double phase, Random& random) {
  if (shape < 0 || shape >= kOscShapeCount) return 0.0f;
  return oscShapeFunctions[shape](phase, random);
}

}  // namespace qm
