// The table sine against the library: its stated error bound over the half
// turn, and the float roundings taken from it where its gap is zero.
#include "dsp/sine_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qm {
namespace {

// Angles a biquad cutoff reaches (5 Hz to 22045 Hz in radians per sample):
// random floats, every float in bands next to pi/2 and at the table's
// midpoints (where the remainder d is largest), and the range's ends.
std::vector<float> halfTurnAngles() {
  std::mt19937 rng(3);
  std::vector<float> angles;
  for (int i = 0; i < 600000; ++i) angles.push_back(std::uniform_real_distribution<float>(7.1e-4f, 3.1409f)(rng));
  for (float x = 1.5706f; x < 1.5710f; x = std::nextafter(x, 2.0f)) angles.push_back(x);
  for (int k = 0; k < 201; ++k) {
    const float middle = static_cast<float>((k + 0.5) / 64.0);
    float x = middle;
    for (int i = 0; i < 50; ++i) x = std::nextafter(x, 0.0f);
    for (int i = 0; i < 100; ++i, x = std::nextafter(x, 4.0f)) angles.push_back(x);
  }
  angles.push_back(7.1e-4f);
  angles.push_back(3.1409f);
  if (angles.size() % 2 == 1) angles.push_back(1.0f);
  return angles;
}

TEST(SineTable, StaysWithinItsStatedBoundOverTheHalfTurn) {
  const std::vector<float> angles = halfTurnAngles();
  double worst = 0.0;
  for (size_t i = 0; i < angles.size(); i += 2) {
    Double2 s, c;
    SineTable::instance().sinCos2(widen2(&angles[i]), s, c);
    for (int lane = 0; lane < 2; ++lane) {
      const double x = angles[i + static_cast<size_t>(lane)];
      worst = std::max(worst, std::fabs(s[lane] - std::sin(x)));
      worst = std::max(worst, std::fabs(c[lane] - std::cos(x)));
    }
  }
  // The derivation gives below 2^-49 against the library; the bound is 8
  // times that, and the measurement must stay under the derivation.
  EXPECT_LT(worst, kTableSineError / 8.0) << "measured " << worst;
  EXPECT_GT(worst, 0.0);
}

TEST(SineTable, FloatRoundingsWithAZeroGapEqualTheLibrarys) {
  const std::vector<float> angles = halfTurnAngles();
  int64_t open = 0, differences = 0;
  for (size_t i = 0; i < angles.size(); i += 2) {
    Double2 s, c;
    SineTable::instance().sinCos2(widen2(&angles[i]), s, c);
    Float2 sf, cf;
    const Float2 sineGap = floatRoundingGap2(s, kTableSineError, sf);
    const Float2 cosineGap = floatRoundingGap2(c, kTableSineError, cf);
    for (int lane = 0; lane < 2; ++lane) {
      const double x = angles[i + static_cast<size_t>(lane)];
      if (sineGap[lane] != 0.0f)
        ++open;
      else if (sf[lane] != toFloat(std::sin(x)))
        ++differences;
      if (cosineGap[lane] != 0.0f)
        ++open;
      else if (cf[lane] != toFloat(std::cos(x)))
        ++differences;
    }
  }
  EXPECT_EQ(differences, 0);
  // Some are left open (next to pi/2 the cosine is tiny), and only a few.
  EXPECT_GT(open, 0);
  EXPECT_LT(open, static_cast<int64_t>(angles.size()) / 100);
}

}  // namespace
}  // namespace qm
