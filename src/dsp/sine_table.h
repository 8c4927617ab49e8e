// Sine and cosine of angles between 0 and pi, two lanes at a time, from a
// table of the library's values at multiples of 1/64 and short series for the
// remainder (at most 1/128 either way): a table read and a dozen operations
// where the polynomial needs a reduction, two long kernels and a quadrant.
// The result carries a stated absolute error against the library's; a float
// rounding is taken from it only when both ends of that interval round alike.
// dsp/sines.h says which sine form serves which use.
#pragma once

#include <array>
#include <bit>
#include <cstddef>

#include "dsp/lanes.h"
#include "dsp/math.h"

namespace qm {

// Absolute error of SineTable::sinCos2's results against the library's sine and
// cosine of the same angle, for x a float. The table holds the library's
// values (within 2^-52); d is exact; cos d misses its d^6 / 720 term (below
// 2^-51.5 for |d| <= 2^-7) and its last subtraction rounds by 2^-54; sin d
// is off by less than 2^-57; the products and the sum round by at most 2^-53
// together; the library's own value is within 2^-52 of the truth. Below
// 2^-49 in all, stated 8 times wider (the tests measure it).
constexpr double kTableSineError = 0x1p-46;

// The library's sine and cosine at multiples of kStep from 0 up to pi (201)
// and beyond, to a power of two: a point's number is taken from the low bits
// of the rounded x / kStep, so any x (NaN too) reads inside the table.
class SineTable {
 public:
  static constexpr double kStep = 1.0 / 64.0;
  static constexpr int kPoints = 256;

  // The one table, built on its first use, so that no other static's
  // initialisation can read it unbuilt.
  static const SineTable& instance();

  // sin x and cos x in each lane for x in [0, pi]; another x gives values of
  // no meaning.
  void sinCos2(Double2 x, Double2& s, Double2& c) const {
    // x / kStep plus 1.5 x 2^52 keeps no fraction bits: the nearest multiple
    // k as a double, and k in its low bits.
    constexpr double kRoundingBias = 6755399441055744.0;
    const Double2 biased = x * (1.0 / kStep) + kRoundingBias;
    const Double2 k = biased - kRoundingBias;
    const Double2 d = x - k * kStep;  // exact: x is a float, |d| <= 2^-7
    const Mask2 index = std::bit_cast<Mask2>(biased) & (kPoints - 1);
    const Point& p0 = points[static_cast<size_t>(index[0])];
    const Point& p1 = points[static_cast<size_t>(index[1])];
    const Double2 tableSine = {p0.sine, p1.sine};
    const Double2 tableCosine = {p0.cosine, p1.cosine};
    const Double2 z = d * d;
    const Double2 sinD = d + d * (z * (-1.0 / 6.0 + z * (1.0 / 120.0)));
    const Double2 cosD = 1.0 - z * (0.5 - z * (1.0 / 24.0));
    s = tableSine * cosD + tableCosine * sinD;
    c = tableCosine * cosD - tableSine * sinD;
  }

 private:
  SineTable();

  struct alignas(16) Point {
    double sine, cosine;
  };
  std::array<Point, kPoints> points;
};

// v rounded to float in f, and the gap between the floats v - error and
// v + error round to: zero exactly where every value within error of v rounds
// to f (rounding is monotone), positive elsewhere (two floats apart differ by
// a nonzero float), NaN for a NaN v. A gap rather than a mask, so that
// several conditions add up to one comparison.
inline Float2 floatRoundingGap2(Double2 v, double error, Float2& f) {
  f = toFloat2(v);
  return toFloat2(v + error) - toFloat2(v - error);
}

}  // namespace qm
