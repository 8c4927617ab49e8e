// Two values (or four floats) side by side in one vector register (SSE2 on
// x86-64, NEON on aarch64, plain pairs elsewhere), through the compilers'
// vector extension.
// Each lane's arithmetic is the same IEEE operation the scalar code does, in
// the same order, so lanes give the scalar results bit for bit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qm {

using Double2 = double __attribute__((vector_size(16)));
using Float2 = float __attribute__((vector_size(8)));
// What comparing two Double2 gives: all ones where true, zero where false.
using Mask2 = int64_t __attribute__((vector_size(16)));

inline Double2 splat2(double v) { return Double2{v, v}; }
inline Double2 load2(const double* p) {
  Double2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, Double2 v) { std::memcpy(p, &v, sizeof v); }
inline Double2 widen2(const float* p) {
  Float2 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Double2);
}
inline void store2(float* p, Float2 v) { std::memcpy(p, &v, sizeof v); }

// Four floats side by side, for single-precision arithmetic on a whole
// register (each lane again the scalar float operation).
using Float4 = float __attribute__((vector_size(16)));
inline Float4 splat4(float v) { return Float4{v, v, v, v}; }
inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// Rounding to single precision, lane by lane, and back: toFloat in lanes.
inline Float2 toFloat2(Double2 v) { return __builtin_convertvector(v, Float2); }
inline Double2 widen2(Float2 v) { return __builtin_convertvector(v, Double2); }
inline Double2 roundToFloat2(Double2 v) { return widen2(toFloat2(v)); }

// where ? a : b, lane by lane.
inline Double2 select2(Mask2 where, Double2 a, Double2 b) {
  return std::bit_cast<Double2>((std::bit_cast<Mask2>(a) & where) | (std::bit_cast<Mask2>(b) & ~where));
}
inline Double2 abs2(Double2 v) { return std::bit_cast<Double2>(std::bit_cast<Mask2>(v) & Mask2{INT64_MAX, INT64_MAX}); }
// -v where flip, v elsewhere.
inline Double2 negateWhere2(Mask2 flip, Double2 v) {
  return std::bit_cast<Double2>(std::bit_cast<Mask2>(v) ^ (flip & Mask2{INT64_MIN, INT64_MIN}));
}

}  // namespace qm
