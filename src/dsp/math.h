// Scalar math primitives and the shared random source of the engine.
#pragma once

#include <cstdint>

namespace qm {

// Every rounding to single precision goes through this helper, so the code
// can be read beside the design rounding by rounding.
inline float toFloat(double v) { return static_cast<float>(v); }

// Added before a decaying value is stored, so that states never go subnormal.
constexpr float kDenormalGuard = 1e-24f;

// Float to integer: nearest, ties to even. NaN and values outside the signed
// 32-bit range give INT32_MIN, as the processor's conversion does.
int32_t roundToInt(double v);

// floor built from round-to-nearest: (nearest(2x - 0.5)) >> 1.
int32_t floorD(double x);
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
