/*
 * Out-of-line float math: most functions widen to double, call the standard library and round once
 * through toFloat; powF works in long double instead.
 */
#include "dsp/math.h"

#include <cmath>
#include <limits>

namespace qm {

float floorF(float x) { return toFloat(floorD(x)); }
double sinD(double x) { return std::sin(x); }
float sinF(float x) { return toFloat(std::sin(static_cast<double>(x))); }
float cosF(float x) { return toFloat(std::cos(static_cast<double>(x))); }
float sqrtF(float x) { return toFloat(std::sqrt(static_cast<double>(x))); }
float atanF(float x) { return toFloat(std::atan(static_cast<double>(x))); }

float powF(float a, float b) {
  // Any b, negative included, returns the zero itself with its sign kept.
  if (a == 0.0f) return a;
  if (a < 0.0f || std::isnan(a)) return std::numeric_limits<float>::quiet_NaN();
  // b * log2(a) split into its nearest integer and a remainder in [-0.5, 0.5].
  const long double e = static_cast<long double>(b) * std::log2(static_cast<long double>(a));
  if (std::isnan(e)) return std::numeric_limits<float>::quiet_NaN();
  if (std::isinf(e)) return e > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  const long double n = std::nearbyint(e);
  const long double r = e - n;
  // For example a 8, b 0.5: e 1.5, n 2 (ties to even in the default rounding mode), r -0.5,
  // exp2(r) × 4 ≈ 2.828; the clamp keeps the int cast defined and lies far beyond any float's
  // range.
  const long double v = std::ldexp(std::exp2(r), static_cast<int>(std::fmax(std::fmin(n, 100000.0L), -100000.0L)));
  return static_cast<float>(v);
}

float fmodF(float a, float b) {
  return toFloat(std::fmod(static_cast<double>(a), static_cast<double>(b)));
}

float fabsF(float x) { return std::fabs(x); }

int32_t absInt(int32_t n) {
  // Negating INT32_MIN would overflow, so it comes back unchanged.
  if (n == std::numeric_limits<int32_t>::min()) return n;
  return n < 0 ? -n : n;
}

}  // namespace qm
