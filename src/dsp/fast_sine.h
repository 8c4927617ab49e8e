// Sine and cosine by a polynomial, for the per-sample paths that round the
// library's result to float. The polynomial's result carries a stated error
// bound; a float rounding is taken from it only when no rounding midpoint lies
// within that bound, so it equals the rounding of the library's result (itself
// within one double ulp of the true value). Anywhere else the library is
// called, so the fast forms give the same bits as sinF / cosF for every input.
// The same bounds settle monotone functions of the unrounded sine over a run
// (SineIntervalRun, at the end). dsp/sines.h says which form serves which use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/lanes.h"
#include "dsp/math.h"

namespace qm {

// Relative error of approxSinCos's results against the true sine and cosine,
// wherever it returns true (measured and stated with a wide margin in the
// tests: the reduction keeps about 2^-51, the polynomials about 2^-52).
constexpr double kApproxSineRelError = 0x1p-46;

namespace sine_detail {
// pi/2 in three parts: the first two have 30 significant bits, so k times
// either is exact for |k| < 2^23; x - k P1 is then exact too (the two lie
// within a factor of two of each other).
constexpr double kP1 = 0x1.921fb54p+0;
constexpr double kP2 = 0x1.10b46118p-30;
constexpr double kP3 = 0x1.313198a2e037p-61;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRange = 0x1p23;
constexpr double kSmallestReduced = 0x1p-20;

// Minimax polynomials for sin and cos on [-pi/4, pi/4] (relative error below
// 2^-57 before rounding), for a double or for two lanes.
template <class T>
inline void kernels(T r, T& sinR, T& cosR) {
  const T z = r * r;
  const T sp =
      -1.66666666666666324348e-01 +
      z * (8.33333333332248946124e-03 +
           z * (-1.98412698298579493134e-04 +
                z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10))));
  const T cp =
      4.16666666666666019037e-02 +
      z * (-1.38888888888741095749e-03 +
           z * (2.48015872894767294178e-05 +
                z * (-2.75573143513906633035e-07 + z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11))));
  sinR = r + r * (z * sp);
  cosR = 1.0 - (0.5 * z - z * (z * cp));
}
}  // namespace sine_detail

inline Double2 nearestInteger2(Double2 x) {
  constexpr double kRoundingBias = 6755399441055744.0;
  return (x + kRoundingBias) - kRoundingBias;
}
inline Double2 floorNear2(Double2 x) {
  const Double2 y = nearestInteger2(x);
  return y - select2(y > x, splat2(1.0), splat2(0.0));
}

// sin x and cos x for |x| < 2^23, reduced to r in [-pi/4, pi/4] around the
// nearest multiple k of pi/2. Returns false where the bound above is not
// proven: x outside the range, NaN, or r so close to 0 that the reduction's
// rounding could be large against it. No branches: a loop over it runs in
// vector lanes.
inline bool approxSinCos(double x, double& s, double& c) {
  using namespace sine_detail;
  const bool inRange = std::fabs(x) < kRange;
  const double xr = inRange ? x : 0.0;
  const double k = nearestInteger(xr * kTwoOverPi);
  const double r = ((xr - k * kP1) - k * kP2) - k * kP3;

  double sinR, cosR;
  sine_detail::kernels(r, sinR, cosR);
  // The quadrant k mod 4, exactly, as a double.
  const double quadrant = k - 4.0 * floorNear(k * 0.25);
  const bool odd = quadrant == 1.0 || quadrant == 3.0;
  const double sBase = odd ? cosR : sinR;
  const double cBase = odd ? sinR : cosR;
  s = quadrant >= 2.0 ? -sBase : sBase;
  c = quadrant == 1.0 || quadrant == 2.0 ? -cBase : cBase;
  return inRange && std::fabs(r) >= kSmallestReduced;
}

// Error allowed for a float rounding of a sine or cosine from approxSinCos:
// the polynomial's and the library's (one double ulp), doubled to cover the
// roundings of the interval's ends.
constexpr double kSineRoundingError = 2.0 * (kApproxSineRelError + 0x1p-52);

// Sets f to the float v rounds to and returns true when every double within
// relError x |v| of v rounds to that same float. Rounding is monotone, so it
// is enough that both ends of the interval round alike.
inline bool roundsToOneFloat(double v, double relError, float& f) {
  const double e = std::fabs(v) * relError;
  const float low = toFloat(v - e);
  f = toFloat(v);
  return low == toFloat(v + e);
}

// toFloat(std::sin(x)), bit for bit.
inline float sinToFloat(double x) {
  double s, c;
  float f;
  if (approxSinCos(x, s, c) && roundsToOneFloat(s, kSineRoundingError, f)) return f;
  return toFloat(sinD(x));
}

// sinF(w) and cosF(w) together, bit for bit.
inline void sinCosF(float w, float& sine, float& cosine) {
  double s, c;
  if (approxSinCos(w, s, c)) {
    if (!roundsToOneFloat(s, kSineRoundingError, sine)) sine = sinF(w);
    if (!roundsToOneFloat(c, kSineRoundingError, cosine)) cosine = cosF(w);
    return;
  }
  sine = sinF(w);
  cosine = cosF(w);
}


// approxSinCos in two lanes, operation for operation; the mask is all ones in
// the lanes where it would return true.
inline Mask2 approxSinCos2(Double2 x, Double2& s, Double2& c) {
  using namespace sine_detail;
  const Mask2 inRange = abs2(x) < splat2(kRange);
  const Double2 xr = select2(inRange, x, splat2(0.0));
  const Double2 k = nearestInteger2(xr * kTwoOverPi);
  const Double2 r = ((xr - k * kP1) - k * kP2) - k * kP3;
  Double2 sinR, cosR;
  kernels(r, sinR, cosR);
  const Double2 quadrant = k - 4.0 * floorNear2(k * 0.25);
  const Mask2 odd = (quadrant == 1.0) | (quadrant == 3.0);
  s = negateWhere2(quadrant >= 2.0, select2(odd, cosR, sinR));
  c = negateWhere2((quadrant == 1.0) | (quadrant == 2.0), select2(odd, sinR, cosR));
  return inRange & (abs2(r) >= kSmallestReduced);
}

// roundsToOneFloat in two lanes.
inline Mask2 roundsToOneFloat2(Double2 v, double relError, Float2& f) {
  const Double2 e = abs2(v) * relError;
  f = toFloat2(v);
  // Compared widened: a Double2 comparison gives the mask as it is.
  return roundToFloat2(v - e) == roundToFloat2(v + e);
}

// sinCosF of two floats (given widened): lanes whose mask is zero are left
// to sinCosF.
inline Mask2 sinCosF2(Double2 w, Float2& sine, Float2& cosine) {
  Double2 s, c;
  const Mask2 ok = approxSinCos2(w, s, c);
  return ok & roundsToOneFloat2(s, kSineRoundingError, sine) & roundsToOneFloat2(c, kSineRoundingError, cosine);
}

// out[i] = sinToFloat(x[i]) for an even count n, two lanes at a time; a lane
// the polynomial leaves open takes the library's value.
inline void sinToFloatRun(const double* x, int n, float* out) {
  for (int i = 0; i < n; i += 2) {
    Double2 s, c;
    Float2 f;
    const Mask2 ok = approxSinCos2(load2(x + i), s, c) & roundsToOneFloat2(s, kSineRoundingError, f);
    store2(out + i, f);
    for (int lane = 0; lane < 2; ++lane)
      if (ok[lane] == 0) out[i + lane] = toFloat(sinD(x[i + lane]));
  }
}

// Runs of arguments that move little (a slow LFO's phases): the sine and
// cosine of the run's first argument x0 once, each later sine by the angle
// sum sin(x0 + d) = sin x0 cos d + cos x0 sin d, with d = x - x0 and short
// series for sin d and cos d. For |d| up to kNearRunSpan the series' cut
// terms are below 2^-60, so the error is approxSinCos's at x0 (2^-46 on the
// sine and the cosine, absolute as both are at most 1) plus a few double
// roundings (d itself is exact or off by 2^-53 |d|): under 1.1 x 2^-46.
// kNearRunError adds the library's ulp and doubles it, which covers the
// roundings of the interval's ends; a value near zero, where that absolute
// bound spans several floats, takes the library's value.
constexpr double kNearRunSpan = 0x1p-6;
constexpr double kNearRunError = 0x1p-45;

// sine[i] and cosine[i] within kNearRunError of sin x[i] and cos x[i] (less
// the library's part), for an even count n (at most kMaxNearRun) of
// arguments within kNearRunSpan of x[0], two lanes at a time (the cosine by
// cos(x0 + d) = cos x0 cos d - sin x0 sin d, the same bound). Returns false,
// writing nothing, where x[0]'s sine and cosine are not proven or an
// argument lies farther.
constexpr int kMaxNearRun = 16;
inline bool approxSinCosNearRun(const double* x, int n, double* sine, double* cosine) {
  double s0, c0;
  if (n > kMaxNearRun || !approxSinCos(x[0], s0, c0)) return false;
  double delta[kMaxNearRun];
  bool near = true;
  for (int i = 0; i < n; ++i) {
    delta[i] = x[i] - x[0];
    near &= std::fabs(delta[i]) <= kNearRunSpan;
  }
  if (!near) return false;
  for (int i = 0; i < n; i += 2) {
    const Double2 d = load2(delta + i);
    const Double2 z = d * d;
    const Double2 sinDelta = d + d * (z * (-1.0 / 6.0 + z * (1.0 / 120.0 + z * (-1.0 / 5040.0))));
    const Double2 cosDelta = 1.0 - z * (0.5 - z * (1.0 / 24.0 - z * (1.0 / 720.0)));
    store2(sine + i, s0 * cosDelta + c0 * sinDelta);
    store2(cosine + i, c0 * cosDelta - s0 * sinDelta);
  }
  return true;
}

// out[i] = sinToFloat(x[i]) for a run approxSinCosNearRun takes; false,
// writing nothing, for one it refuses (the caller takes sinToFloatRun).
inline bool sinToFloatNearRun(const double* x, int n, float* out) {
  double v[kMaxNearRun], unused[kMaxNearRun];
  if (!approxSinCosNearRun(x, n, v, unused)) return false;
  for (int i = 0; i < n; i += 2) {
    const Double2 s = load2(v + i);
    const Mask2 ok = roundToFloat2(s - kNearRunError) == roundToFloat2(s + kNearRunError);
    store2(out + i, toFloat2(s));
    for (int lane = 0; lane < 2; ++lane)
      if (ok[lane] == 0) out[i + lane] = toFloat(sinD(x[i + lane]));
  }
  return true;
}

// The library's sine (sinD, not rounded to float) over a run of angles, as
// intervals known to hold it: a polynomial's result widened by its error
// bound, or the library's value itself where that bound is not proven. A
// function of the sine that is monotone takes the same value at every point
// of an interval whose two ends give it one value, so applyMonotone settles
// most angles without the library.
struct SineIntervalRun {
  static constexpr int kMaxFrames = 256;
  // Frames are taken in groups of this many (a fixed trip count the compiler
  // turns into vector operations); callers pad runs to whole groups.
  static constexpr int kGroup = 8;
  // Absolute error of the second run of fillPair against the library's sine
  // of its angle a, as kOffsetSineError + a x kOffsetSineAngleError. The
  // first run's sine S and cosine C are within 1.1 x 2^-46 of the truth
  // (approxSinCos's relative bound, hence absolute, or the angle sum of a
  // near run); the library's sin o and cos o within one ulp (2^-52); so
  // S cos o + C sin o is within 2 (1.1 x 2^-46 + 2^-52) of sin(phase + o), and
  // its two products and sum round by at most 3 x 2^-52. The angle itself is
  // phase + o rounded, off by at most 2^-53 a, which moves the sine as much.
  // The library's own sine is within 2^-52 of the truth. Together below
  // 2^-44.6 + 2^-53 a; each part of the bound below is three to eight times
  // that, which also covers the roundings of the interval's ends.
  static constexpr double kOffsetSineError = 0x1p-43;
  static constexpr double kOffsetSineAngleError = 0x1p-50;

  double angle[kMaxFrames];
  double low[kMaxFrames];
  double high[kMaxFrames];

  // Sets the intervals of angle[0, n), n a multiple of kGroup.
  void fill(int n) {
    for (int k = 0; k < n; k += 2) {
      Double2 sine, cosine;
      const Mask2 proven = approxSinCos2(load2(angle + k), sine, cosine);
      const Double2 e = abs2(sine) * kSineRoundingError;
      store2(low + k, sine - e);
      store2(high + k, sine + e);
      for (int l = 0; l < 2; ++l)
        if (!proven[l]) low[k + l] = high[k + l] = sinD(angle[k + l]);
    }
  }

  // Sets the angles and intervals of two runs from one run of phases (n a
  // multiple of kGroup): first.angle[k] = phase[k] + 0.0,
  // second.angle[k] = phase[k] + offset. The second run's sine comes from the
  // first's sine and cosine by the angle sum, within a wider bound (see
  // kOffsetSineError), where the polynomial's bound holds; else from the
  // library.
  static void fillPair(const double* phase, double offset, int n, SineIntervalRun& first, SineIntervalRun& second) {
    const double sinOffset = sinD(offset);
    const double cosOffset = std::cos(offset);
    for (int k = 0; k < n; k += 2) {
      store2(first.angle + k, load2(phase + k) + 0.0);
      store2(second.angle + k, load2(phase + k) + offset);
    }
    // The phases move little within a group: one sine and cosine and the
    // angle sum, within an absolute bound; else each from the polynomial,
    // within a relative one, or from the library.
    for (int g = 0; g < n; g += kMaxNearRun) {
      const int m = std::min(kMaxNearRun, n - g);
      double nearSine[kMaxNearRun], nearCosine[kMaxNearRun];
      const bool near = approxSinCosNearRun(first.angle + g, m, nearSine, nearCosine);
      for (int k = g; k < g + m; k += 2) {
        Double2 sine, cosine, e;
        Mask2 proven = {-1, -1};
        if (near) {
          sine = load2(nearSine + (k - g));
          cosine = load2(nearCosine + (k - g));
          e = splat2(kNearRunError);
        } else {
          proven = approxSinCos2(load2(first.angle + k), sine, cosine);
          e = abs2(sine) * kSineRoundingError;
        }
        store2(first.low + k, sine - e);
        store2(first.high + k, sine + e);
        const Double2 offsetSine = sine * cosOffset + cosine * sinOffset;
        const Double2 offsetError = kOffsetSineError + abs2(load2(second.angle + k)) * kOffsetSineAngleError;
        store2(second.low + k, offsetSine - offsetError);
        store2(second.high + k, offsetSine + offsetError);
        for (int l = 0; l < 2; ++l) {
          if (proven[l]) continue;
          first.low[k + l] = first.high[k + l] = sinD(first.angle[k + l]);
          second.low[k + l] = second.high[k + l] = sinD(second.angle[k + l]);
        }
      }
    }
  }

  // out[k] = f(sinD(angle[k])) for frames [0, n), n a multiple of kGroup, bit
  // for bit, for an f monotone in the sine (either way) over each interval:
  // where both ends of a frame's interval give one value, so does every
  // point between them, the library's value among them; elsewhere the
  // library is called and the frame's interval narrowed to its value.
  // Returns how many frames called it.
  template <class Monotone, class T>
  int applyMonotone(int n, Monotone f, T* out) {
    int unsettled = 0;
    for (int g = 0; g < n; g += kGroup) {
      for (int l = 0; l < kGroup; ++l) {
        const T fromLow = f(low[g + l]);
        out[g + l] = fromLow;
        unsettled += fromLow != f(high[g + l]);
      }
    }
    if (unsettled == 0) return 0;
    int called = 0;
    for (int k = 0; k < n; ++k) {
      if (out[k] == f(high[k])) continue;
      low[k] = high[k] = sinD(angle[k]);
      out[k] = f(low[k]);
      ++called;
    }
    return called;
  }
};

}  // namespace qm
