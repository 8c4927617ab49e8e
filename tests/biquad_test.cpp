// Biquad filter functions: responses once settled, the pass-through and silent
// entries, coefficients set on every call, and the summation order.
#include "dsp/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm {
namespace {

bool sameState(const BiquadFilter& a, const BiquadFilter& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

BiquadFilter usedState() { return {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}; }

// Feeds a sine (frequency 0: a constant 1) through a fixed filter and returns
// the largest |output| over the last `window` of `length` samples.
float settledPeak(int type, float cutoff, float q, double frequency, int length = 44100, int window = 4410) {
  BiquadFilter state{};
  float peak = 0.0f;
  for (int n = 0; n < length; ++n) {
    const float x = frequency == 0.0 ? 1.0f : toFloat(std::sin(2.0 * M_PI * frequency * n / 44100.0));
    const float y = filterFunction(type, x, cutoff, q, state);
    if (n >= length - window) peak = std::max(peak, std::fabs(y));
  }
  return peak;
}

TEST(Biquad, EntryZeroPassesInputBitForBit) {
  for (float input : {0.25f, -0.0f, 1e-40f, -3.5e30f}) {
    BiquadFilter state = usedState();
    const float out = filterFunction(kBiquadNone, input, 1000.0f, 0.0f, state);
    EXPECT_EQ(std::memcmp(&out, &input, sizeof out), 0) << input;
    EXPECT_TRUE(sameState(state, usedState()));
  }
}

TEST(Biquad, UnknownTypeAndZeroQAreSilentAndLeaveState) {
  struct Case {
    int type;
    float q;
  } cases[] = {{7, 1.0f}, {255, 1.0f}, {-1, 1.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}, {4, 0.0f}, {5, 0.0f}, {6, 0.0f}};
  for (const Case& c : cases) {
    BiquadFilter state = usedState();
    EXPECT_EQ(filterFunction(c.type, 0.75f, 1000.0f, c.q, state), 0.0f) << c.type;
    EXPECT_TRUE(sameState(state, usedState())) << c.type;
  }
}

TEST(Biquad, ResponsesOnceSettled) {
  struct Case {
    const char* what;
    int type;
    float cutoff, q;
    double frequency;  // 0: constant input
    float low, high;   // bounds of the settled peak
  } cases[] = {
      {"low-pass passes DC", kBiquadLowPass, 1000.0f, 0.707f, 0.0, 0.99999f, 1.00001f},
      {"low-pass stops far above", kBiquadLowPass, 200.0f, 0.707f, 8000.0, 0.0f, 0.001f},
      {"high-pass stops DC", kBiquadHighPass, 1000.0f, 0.707f, 0.0, 0.0f, 1e-5f},
      {"high-pass passes far above", kBiquadHighPass, 200.0f, 0.707f, 8000.0, 0.99f, 1.01f},
      {"band-pass peak gain Q", kBiquadBandPassPeakQ, 1000.0f, 4.0f, 1000.0, 3.95f, 4.05f},
      {"band-pass 0 dB", kBiquadBandPass, 1000.0f, 4.0f, 1000.0, 0.99f, 1.01f},
      {"band-pass stops DC", kBiquadBandPass, 1000.0f, 4.0f, 0.0, 0.0f, 1e-5f},
      {"notch removes its frequency", kBiquadNotch, 1000.0f, 2.0f, 1000.0, 0.0f, 0.002f},
      {"notch passes far off", kBiquadNotch, 1000.0f, 2.0f, 8000.0, 0.99f, 1.01f},
      {"all-pass low", kBiquadAllPass, 1000.0f, 1.0f, 100.0, 0.99f, 1.01f},
      {"all-pass at cutoff", kBiquadAllPass, 1000.0f, 1.0f, 1000.0, 0.99f, 1.01f},
      {"all-pass high", kBiquadAllPass, 1000.0f, 1.0f, 9000.0, 0.99f, 1.01f},
  };
  for (const Case& c : cases) {
    const float peak = settledPeak(c.type, c.cutoff, c.q, c.frequency);
    EXPECT_GE(peak, c.low) << c.what;
    EXPECT_LE(peak, c.high) << c.what;
  }
}

TEST(Biquad, CoefficientsFollowEveryCallAndHistoryShifts) {
  BiquadFilter state{};
  const float y0 = filterFunction(kBiquadLowPass, 0.5f, 1000.0f, 2.0f, state);
  const float y1 = filterFunction(kBiquadLowPass, -0.25f, 5000.0f, 2.0f, state);
  const BiquadCoefficients c = biquadCoefficients(kBiquadLowPass, 5000.0f, 2.0f);
  EXPECT_EQ(state.c0, c.c0);
  EXPECT_EQ(state.c1, c.c1);
  EXPECT_EQ(state.c2, c.c2);
  EXPECT_EQ(state.c3, c.c3);
  EXPECT_EQ(state.c4, c.c4);
  EXPECT_NE(c.c0, biquadCoefficients(kBiquadLowPass, 1000.0f, 2.0f).c0);
  EXPECT_EQ(state.x1, -0.25f);
  EXPECT_EQ(state.x2, 0.5f);
  EXPECT_EQ(state.y1, y1);
  EXPECT_EQ(state.y2, y0);
  // The first output of a cleared filter is c0 x input.
  EXPECT_EQ(y0, toFloat(static_cast<double>(biquadCoefficients(kBiquadLowPass, 1000.0f, 2.0f).c0) * 0.5));
}

TEST(Biquad, SumsInItsOrderBeforeRounding) {
  // ((c1 x1 + c0 in) + c2 x2) - c3 y1 - c4 y2 in double: any other grouping
  // gives another result in each case.
  struct Case {
    BiquadFilter state;
    float input;
    float expected;
  } cases[] = {
      {{1, 1, 1, 0, 0, 0, 0, 1e20f, 1}, -1e20f, 1.0f},
      {{1, 1, 1, 1, 1, 1e20f, -1e20f, 0, 0}, 1.0f, 0.0f},
      {{1, 0, 1, 1, 0, 1e20f, 0, 0, 1.0f}, 1e20f, 0.0f},
  };
  for (const Case& c : cases) {
    BiquadFilter state = c.state;
    EXPECT_EQ(runBiquad(state, c.input), c.expected);
  }
}

TEST(Biquad, NotchCoefficientsAreSymmetric) {
  for (float cutoff : {50.0f, 1000.0f, 15000.0f}) {
    const BiquadCoefficients c = biquadCoefficients(kBiquadNotch, cutoff, 3.0f);
    EXPECT_EQ(c.c0, c.c2);
    EXPECT_EQ(c.c1, c.c3);  // b1 and a1 are both -2 cos w
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The coefficient sets computed in lanes against the scalar function, for
// every type, over cutoffs the unison synth reaches (10 Hz to 22 kHz, as
// moved by envelopes and the LFO) and Qs from tiny to the top byte.
TEST(Biquad, CoefficientRunsMatchTheScalarFunction) {
  uint32_t seed = 9;
  float cutoffs[kCoefficientRunLength];
  CoefficientRun run;
  int sets = 0;
  for (int type = kBiquadLowPass; type < kBiquadTypeCount; ++type) {
    for (float q : {0.0392f, 0.7058824f, 3.9215686f, 9.960784f}) {
      for (int batch = 0; batch < 400; ++batch) {
        for (float& c : cutoffs) {
          seed = seed * 1664525u + 1013904223u;
          c = 10.0f + static_cast<float>(seed >> 8) / 16777216.0f * 21990.0f;
        }
        if (batch == 0) cutoffs[0] = 10.0f, cutoffs[1] = 22000.0f, cutoffs[2] = 11025.0f, cutoffs[3] = 22050.0f;
        biquadCoefficientsRun(type, cutoffs, q, kCoefficientRunLength, run);
        for (int i = 0; i < kCoefficientRunLength; ++i, ++sets) {
          const BiquadCoefficients e = biquadCoefficients(type, cutoffs[i], q);
          const float expected[] = {e.c0, e.c1, e.c2, e.c3, e.c4};
          const float actual[] = {run.c0[i], run.c1[i], run.c2[i], run.c3[i], run.c4[i]};
          ASSERT_EQ(std::memcmp(expected, actual, sizeof expected), 0)
              << "type " << type << ", cutoff " << cutoffs[i] << ", q " << q;
        }
      }
    }
  }
  EXPECT_EQ(sets, 6 * 4 * 400 * kCoefficientRunLength);
}

}  // namespace
}  // namespace qm
