// Scalar math primitives and the shared random source of the engine.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qm {

// Every rounding to single precision goes through this helper, so the code
// can be read beside the design rounding by rounding.
inline float toFloat(double v) { return static_cast<float>(v); }

// Added before a decaying value is stored, so that states never go subnormal.
constexpr float kDenormalGuard = 1e-24f;

// Every sample +0 (bit for bit): the silence between notes, which some
// effects can run through without their per-sample work.
inline bool isSilence(const float* buffer, int count) {
  for (int i = 0; i < count; ++i)
    if (std::bit_cast<uint32_t>(buffer[i]) != 0) return false;
  return true;
}

// The nearest integer to x, ties to even, for |x| < 2^51: adding and taking
// away 1.5 x 2^52 leaves no fraction bits, and the addition rounds as the
// processor's conversion does. Written without branches or integer
// conversions, so loops of it run in vector lanes.
inline double nearestInteger(double x) {
  constexpr double kRoundingBias = 6755399441055744.0;
  return (x + kRoundingBias) - kRoundingBias;
}

// Float to integer: nearest, ties to even. NaN and values outside the signed
// 32-bit range give INT32_MIN, as the processor's conversion does. Inline
// (delay reads and grain positions call it per sample); anything beyond
// 2^51 is out of range anyway.
inline int32_t roundToInt(double v) {
  if (!(std::fabs(v) < 2251799813685248.0)) return INT32_MIN;
  const double r = nearestInteger(v);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// floor x for |x| < 2^51, the same way.
inline double floorNear(double x) {
  const double y = nearestInteger(x);
  return y > x ? y - 1.0 : y;
}

// floor built from round-to-nearest: nearest-even of 2x - 0.5 (INT32_MIN
// outside the 32-bit range or for NaN), shifted right with sign extension.
// Inline: the oscillators, delay reads and sample positions call it per sample.
inline int32_t floorD(double x) { return roundToInt(2.0 * x - 0.5) >> 1; }
float floorF(float x);

double sinD(double x);
float sinF(float x);
float cosF(float x);
float sqrtF(float x);
float atanF(float x);
// a == 0 gives a itself; a < 0 gives NaN; else 2^(b log2 a) in extended precision.
float powF(float a, float b);
float fmodF(float a, float b);
float fabsF(float x);
int32_t absInt(int32_t n);

// The linear congruential generator that every noise value of a song comes
// from. One instance per loaded song; its draw order is part of the output.
class Random {
 public:
  // 0..32767
  int randomInt() {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 32767u);
  }
  // [0, 1]
  float randomUnit() { return toFloat(randomInt() / 32767.0); }

  uint32_t state = 1;
};

}  // namespace qm
