// Sine and cosine by a polynomial, for the per-sample paths that round the
// library's result to float. The polynomial's result carries a stated error
// bound; a float rounding is taken from it only when no rounding midpoint lies
// within that bound, so it equals the rounding of the library's result (itself
// within one double ulp of the true value). Anywhere else the library is
// called, so the fast forms give the same bits as sinF / cosF for every input.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/math.h"

namespace qm {

// Relative error of approxSinCos's results against the true sine and cosine,
// wherever it returns true (measured and stated with a wide margin in the
// tests: the reduction keeps about 2^-51, the polynomials about 2^-52).
constexpr double kApproxSineRelError = 0x1p-46;

// sin x and cos x for |x| < 2^23, reduced to r in [-pi/4, pi/4] around the
// nearest multiple k of pi/2. Returns false where the bound above is not
// proven: x outside the range, NaN, or r so close to 0 that the reduction's
// rounding could be large against it.
inline bool approxSinCos(double x, double& s, double& c) {
  // pi/2 in three parts: the first two have 30 significant bits, so k times
  // either is exact for |k| < 2^23; x - k P1 is then exact too (the two lie
  // within a factor of two of each other).
  constexpr double kP1 = 0x1.921fb54p+0;
  constexpr double kP2 = 0x1.10b46118p-30;
  constexpr double kP3 = 0x1.313198a2e037p-61;
  constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
  constexpr double kRange = 0x1p23;
  constexpr double kSmallestReduced = 0x1p-20;
  if (!(std::fabs(x) < kRange)) return false;
  const double k = std::nearbyint(x * kTwoOverPi);
  const double r = ((x - k * kP1) - k * kP2) - k * kP3;
  if (!(std::fabs(r) >= kSmallestReduced)) return false;

  // Minimax polynomials for sin and cos on [-pi/4, pi/4] (relative error
  // below 2^-57 before rounding).
  const double z = r * r;
  const double sp =
      -1.66666666666666324348e-01 +
      z * (8.33333333332248946124e-03 +
           z * (-1.98412698298579493134e-04 +
                z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10))));
  const double cp =
      4.16666666666666019037e-02 +
      z * (-1.38888888888741095749e-03 +
           z * (2.48015872894767294178e-05 +
                z * (-2.75573143513906633035e-07 + z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11))));
  const double sinR = r + r * (z * sp);
  const double cosR = 1.0 - (0.5 * z - z * (z * cp));
  switch (static_cast<int64_t>(k) & 3) {
    case 0: s = sinR; c = cosR; break;
    case 1: s = cosR; c = -sinR; break;
    case 2: s = -sinR; c = -cosR; break;
    default: s = -cosR; c = sinR; break;
  }
  return true;
}

// True when every double within relError x |v| of v rounds to the same float
// as v: v's 29 bits below single precision keep clear of the half-way
// pattern by more than that error, and v is a normal float away from the
// subnormal range and from overflow.
inline bool roundsToFloatSafely(double v, double relError) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent < -120 || exponent > 120) return false;
  constexpr int kDroppedBits = 29;
  const int64_t dropped = static_cast<int64_t>(bits & ((uint64_t{1} << kDroppedBits) - 1));
  const int64_t fromHalf = dropped - (int64_t{1} << (kDroppedBits - 1));
  // |v| < 2^(exponent + 1): the error in units of the dropped bits' last place.
  const double margin = relError * 0x1p53 + 2.0;
  return static_cast<double>(fromHalf < 0 ? -fromHalf : fromHalf) > margin;
}

// Error allowed for a float rounding: the polynomial's and the library's (one
// double ulp).
constexpr double kSineRoundingError = kApproxSineRelError + 0x1p-52;

// toFloat(std::sin(x)), bit for bit.
inline float sinToFloat(double x) {
  double s, c;
  if (approxSinCos(x, s, c) && roundsToFloatSafely(s, kSineRoundingError)) return toFloat(s);
  return toFloat(sinD(x));
}

// sinF(w) and cosF(w) together, bit for bit.
inline void sinCosF(float w, float& sine, float& cosine) {
  double s, c;
  if (approxSinCos(w, s, c)) {
    sine = roundsToFloatSafely(s, kSineRoundingError) ? toFloat(s) : sinF(w);
    cosine = roundsToFloatSafely(c, kSineRoundingError) ? toFloat(c) : cosF(w);
    return;
  }
  sine = sinF(w);
  cosine = cosF(w);
}

}  // namespace qm
