// The polynomial sine against the library: its stated error bound, and the
// float roundings taken from it, bit for bit.
#include "dsp/fast_sine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/osc_shapes.h"

namespace qm {
namespace {

// The bound must hold with room to spare against a long double reference
// (64-bit mantissa on x86-64, 113 on aarch64): the measured error is kept
// 16 times below the stated one.
TEST(FastSine, StaysWithinItsStatedBoundAcrossItsRange) {
  std::mt19937_64 rng(7);
  double worst = 0.0;
  auto check = [&](double x) {
    double s, c;
    if (!approxSinCos(x, s, c)) return;
    const long double ts = std::sin(static_cast<long double>(x));
    const long double tc = std::cos(static_cast<long double>(x));
    worst = std::max(worst, static_cast<double>(std::fabs((s - ts) / ts)));
    worst = std::max(worst, static_cast<double>(std::fabs((c - tc) / tc)));
  };
  // Small arguments densely, then each decade up to the range's end, where
  // the reduction carries the largest multiples of pi/2.
  for (int i = 0; i < 400000; ++i) check(std::uniform_real_distribution<double>(-4.0, 4.0)(rng));
  for (double top = 8.0; top <= 0x1p23; top *= 8.0)
    for (int i = 0; i < 40000; ++i) check(std::uniform_real_distribution<double>(-top, top)(rng));
  // Arguments next to multiples of pi/2, where the reduced value is smallest.
  for (int64_t k = 1; k < (int64_t{1} << 23); k = k * 3 + 1)
    for (int d = -40; d <= 40; ++d)
      check(std::nextafter(static_cast<double>(static_cast<long double>(k) * 1.5707963267948966192313216916397514L),
                           0.0) +
            d * 1e-7);
  EXPECT_LT(worst, kApproxSineRelError / 16.0) << "measured " << worst;
  EXPECT_GT(worst, 0.0);
}

TEST(FastSine, FloatRoundingsEqualTheLibrarys) {
  std::mt19937 rng(11);
  int64_t differences = 0;
  // Every float in a band of arguments the biquad and the LFOs pass (cutoffs
  // in radians per sample and phases of a few thousand radians), then random
  // doubles across the whole range, as the sine oscillator's phases.
  std::vector<float> floats;
  for (float w = 1e-4f; w < 1e-4f * 1.02f; w = std::nextafter(w, 1.0f)) floats.push_back(w);
  for (float w = 3.0f; w < 3.0f + 2e-4f; w = std::nextafter(w, 4.0f)) floats.push_back(w);
  for (int i = 0; i < 1000000; ++i) floats.push_back(std::uniform_real_distribution<float>(-5000.0f, 5000.0f)(rng));
  for (float w : {0.0f, -0.0f, 1e-30f, 1.5707964f, 3.1415927f, 1e10f, INFINITY, -INFINITY, NAN}) floats.push_back(w);
  for (float w : floats) {
    float s, c;
    sinCosF(w, s, c);
    differences += std::bit_cast<uint32_t>(s) != std::bit_cast<uint32_t>(sinF(w));
    differences += std::bit_cast<uint32_t>(c) != std::bit_cast<uint32_t>(cosF(w));
  }
  std::mt19937_64 rng64(5);
  for (int i = 0; i < 2000000; ++i) {
    const double x = std::uniform_real_distribution<double>(-1.2e7, 1.2e7)(rng64) / (1 + (i & 7) * 1000);
    differences += std::bit_cast<uint32_t>(sinToFloat(x)) != std::bit_cast<uint32_t>(toFloat(std::sin(x)));
  }
  EXPECT_EQ(differences, 0);
}

TEST(FastSine, RoundingTestRefusesValuesNearAMidpoint) {
  // 1 + 2^-24 lies half-way between two floats; one ulp of double either side
  // of it rounds differently, so it and its neighbours must be refused.
  float f;
  const double half = 1.0 + 0x1p-24;
  for (double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 2.0), -half, 1.0 + 0x1p-24 + 0x1p-48})
    EXPECT_FALSE(roundsToOneFloat(v, kSineRoundingError, f)) << v;
  for (double v : {1.0, 1.0 + 0x1p-23, 0.7, -0.3, 1e-39}) {
    EXPECT_TRUE(roundsToOneFloat(v, kSineRoundingError, f)) << v;
    EXPECT_EQ(f, toFloat(v));
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(FastSine, LanesGiveTheScalarResults) {
  std::mt19937_64 rng(13);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    const double scale = std::ldexp(1.0, static_cast<int>(rng() % 25));
    Double2 x = {std::uniform_real_distribution<double>(-scale, scale)(rng),
                 std::uniform_real_distribution<double>(-scale, scale)(rng)};
    if (i % 1000 == 0) x = Double2{0.0, -0.0};
    if (i % 1000 == 1) x = Double2{NAN, INFINITY};
    Double2 s, c;
    const Mask2 ok = approxSinCos2(x, s, c);
    for (int lane = 0; lane < 2; ++lane) {
      double es, ec;
      const bool expectedOk = approxSinCos(x[lane], es, ec);
      ASSERT_EQ(ok[lane] != 0, expectedOk) << x[lane];
      if (!expectedOk) continue;
      ASSERT_EQ(std::bit_cast<uint64_t>(s[lane]), std::bit_cast<uint64_t>(es)) << x[lane];
      ASSERT_EQ(std::bit_cast<uint64_t>(c[lane]), std::bit_cast<uint64_t>(ec)) << x[lane];
      ++compared;
    }
  }
  EXPECT_GT(compared, 300000);

  // Runs, including lanes the polynomial leaves to the library.
  double x[16] = {0.0, -0.0, 1e-30, NAN, 1e300, -1e9, 3.0, -2.5, 1.5707963267948966};
  for (int i = 9; i < 16; ++i) x[i] = std::uniform_real_distribution<double>(-1e4, 1e4)(rng);
  float out[16];
  sinToFloatRun(x, 16, out);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(toFloat(std::sin(x[i])))) << x[i];
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Runs near their first argument: the angle-sum sines and cosines stay well
// inside their stated bound (against a long double reference), the sines'
// float roundings are the library's bit for bit, and runs the sum cannot
// take are refused whole.
TEST(FastSine, NearRunsStayWithinTheirBoundAndRoundAsTheLibrary) {
  std::mt19937_64 rng(17);
  double worst = 0.0;
  int64_t taken = 0, differences = 0;
  auto run = [&](double x0, double step, bool asFloats) {
    double x[kMaxNearRun];
    for (int i = 0; i < kMaxNearRun; ++i) {
      x[i] = x0 + i * step;
      if (asFloats) x[i] = toFloat(x[i]);  // an LFO's phases, rounded to float
    }
    double v[kMaxNearRun], w[kMaxNearRun];
    float out[kMaxNearRun];
    const bool took = approxSinCosNearRun(x, kMaxNearRun, v, w);
    ASSERT_EQ(sinToFloatNearRun(x, kMaxNearRun, out), took) << x0;
    if (!took) return;
    ++taken;
    for (int i = 0; i < kMaxNearRun; ++i) {
      const long double truth = std::sin(static_cast<long double>(x[i]));
      worst = std::max(worst, static_cast<double>(std::fabs(v[i] - truth)));
      worst = std::max(worst, static_cast<double>(std::fabs(w[i] - std::cos(static_cast<long double>(x[i])))));
      differences += std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(toFloat(std::sin(x[i])));
    }
  };
  const double widest = kNearRunSpan / (kMaxNearRun - 1);
  for (int i = 0; i < 300000; ++i) {
    const double x0 = std::uniform_real_distribution<double>(-3000.0, 3000.0)(rng) / (1 + (i & 3) * 100);
    const double step = std::uniform_real_distribution<double>(0.0, widest)(rng) * (i % 5 == 0 ? -1.0 : 1.0);
    run(x0, step, i % 2 == 0);
  }
  // Zero crossings and the peaks, where the sine's float spacing is finest
  // and coarsest, and the span's end.
  for (int64_t k = 1; k < 4000; k += 7)
    for (double off : {-1e-3, -1e-9, 1e-12, 1e-6, 2e-3}) {
      run(k * 1.5707963267948966 + off, widest, false);
      run(k * 1.5707963267948966 + off, -widest * 0.37, false);
    }
  EXPECT_LT(worst, kNearRunError / 16.0) << "measured " << worst;
  EXPECT_GT(taken, 250000);
  EXPECT_EQ(differences, 0);

  // Refused: a run reaching past the span, an anchor whose sine is not
  // proven (a multiple of pi/2, NaN, beyond the reduction's range).
  double x[kMaxNearRun], v[kMaxNearRun], w[kMaxNearRun];
  for (int i = 0; i < kMaxNearRun; ++i) x[i] = 1.0 + i * kNearRunSpan / 8;
  EXPECT_FALSE(approxSinCosNearRun(x, kMaxNearRun, v, w));
  for (double x0 : {0.0, std::nan(""), 1e9}) {
    for (int i = 0; i < kMaxNearRun; ++i) x[i] = x0;
    EXPECT_FALSE(approxSinCosNearRun(x, kMaxNearRun, v, w)) << x0;
  }
}

}  // namespace
}  // namespace qm
