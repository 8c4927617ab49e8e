// Biquad filter functions: responses once settled, the pass-through and silent
// entries, coefficients set on every call, the summation order, and the pair
// of filters in two lanes.
#include "dsp/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/sine_table.h"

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

// The pair against two filters run one at a time, for each type: a used
// history that differs between the lanes, inputs that differ too, and new
// coefficients midway; then on the states whose sums any other order would
// round differently (in lane 0, beside an ordinary filter). Every output and
// the states stored back, bit for bit.
TEST(Biquad, PairRunsAsTwoFilters) {
  struct Case {
    int type;
    float cutoff, q;
  } cases[] = {{kBiquadLowPass, 800.0f, 0.7f},  {kBiquadHighPass, 3000.0f, 2.0f}, {kBiquadBandPassPeakQ, 1000.0f, 4.0f},
               {kBiquadBandPass, 250.0f, 9.9f}, {kBiquadNotch, 12000.0f, 0.3f},   {kBiquadAllPass, 20000.0f, 1.0f}};
  uint32_t seed = 3;
  auto input = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return toFloat(static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
  };
  auto same = [](float a, double lane) {
    const float b = static_cast<float>(lane);
    return static_cast<double>(b) == lane && std::memcmp(&a, &b, sizeof a) == 0;
  };
  constexpr int kSamples = 64;
  for (const Case& c : cases) {
    BiquadFilter left{}, right{};
    setBiquadCoefficients(left, c.type, c.cutoff, c.q);
    copyBiquadCoefficients(right, left);
    left.x1 = 0.3f, left.x2 = -0.2f, left.y1 = 0.1f, left.y2 = 0.05f;
    right.x1 = -0.7f, right.x2 = 0.6f, right.y1 = -0.4f, right.y2 = 0.25f;
    BiquadFilter pairLeft = left, pairRight = right;
    BiquadPair pair = loadBiquadPair(pairLeft, pairRight);
    // The second half takes the set of a run of two cutoffs.
    const float moved[2] = {c.cutoff * 0.75f, c.cutoff * 0.75f};
    CoefficientRun run;
    biquadCoefficientsRun(c.type, moved, c.q, 2, run);
    for (int s = 0; s < kSamples; ++s) {
      if (s == kSamples / 2) {
        setBiquadCoefficients(left, c.type, moved[0], c.q);
        copyBiquadCoefficients(right, left);
        setBiquadPairCoefficients(pair, run, 0);
      }
      const float inL = input(), inR = input();
      const float yL = runBiquad(left, inL), yR = runBiquad(right, inR);
      const Double2 y = runBiquadPair(pair, Double2{inL, inR});
      ASSERT_TRUE(same(yL, y[0]) && same(yR, y[1])) << "type " << c.type << ", sample " << s;
    }
    storeBiquadPair(pair, pairLeft, pairRight);
    EXPECT_TRUE(sameState(pairLeft, left)) << "type " << c.type;
    EXPECT_TRUE(sameState(pairRight, right)) << "type " << c.type;
  }
  struct OrderCase {
    BiquadFilter state;
    float input;
  } orders[] = {
      {{1, 1, 1, 0, 0, 0, 0, 1e20f, 1}, -1e20f},
      {{1, 1, 1, 1, 1, 1e20f, -1e20f, 0, 0}, 1.0f},
      {{1, 0, 1, 1, 0, 1e20f, 0, 0, 1.0f}, 1e20f},
  };
  for (const OrderCase& c : orders) {
    BiquadFilter single = c.state, other = usedState();
    copyBiquadCoefficients(other, single);
    BiquadFilter expectedOther = other;
    BiquadPair pair = loadBiquadPair(single, other);
    const Double2 y = runBiquadPair(pair, Double2{c.input, 0.5f});
    EXPECT_TRUE(same(runBiquad(single, c.input), y[0])) << c.input;
    EXPECT_TRUE(same(runBiquad(expectedOther, 0.5f), y[1])) << c.input;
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

// Checks every set of a run against the scalar function, bit for bit, and
// counts the sets whose sine or cosine the table leaves open (the run takes
// the library's values there).
struct RunChecker {
  CoefficientRun run;
  int sets = 0;
  int open = 0;

  void check(int type, const float* cutoffs, float q, int n) {
    biquadCoefficientsRun(type, cutoffs, q, n, run);
    for (int i = 0; i < n; ++i, ++sets) {
      const BiquadCoefficients e = biquadCoefficients(type, cutoffs[i], q);
      const float expected[] = {e.c0, e.c1, e.c2, e.c3, e.c4};
      const float actual[] = {run.c0[i], run.c1[i], run.c2[i], run.c3[i], run.c4[i]};
      ASSERT_EQ(std::memcmp(expected, actual, sizeof expected), 0)
          << "type " << type << ", cutoff " << cutoffs[i] << ", q " << q << ", set " << i << " of " << n;
      if (cutoffs[i] >= 10.0f && cutoffs[i] <= 22000.0f) {
        const float w = toFloat(static_cast<double>(cutoffs[i]) * kTwoPiSingle / kBiquadSampleRate);
        const float pair[2] = {w, w};
        Double2 s, c;
        Float2 f;
        SineTable::instance().sinCos2(widen2(pair), s, c);
        if ((floatRoundingGap2(s, kTableSineError, f) + floatRoundingGap2(c, kTableSineError, f))[0] != 0.0f) ++open;
      }
    }
  }
};

// The coefficient sets computed in lanes against the scalar function, for
// every type and Qs from the synth's smallest to its largest, then Qs beyond
// the fast path (tiny, huge, and one whose 2q is no float): random cutoffs
// over the synth's range (jumps between neighbours), runs that move by a few
// hertz per sample as envelopes and the LFO move them, runs of every even
// length, consecutive floats next to a quarter of the sample rate (where
// cos w nears zero and the table leaves many open), and the edges: the
// synth's clamp ends, the fast path's ends and beyond, zero, NaN, infinity.
TEST(Biquad, CoefficientRunsMatchTheScalarFunction) {
  uint32_t seed = 9;
  auto unit = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  const float below = std::nextafter(5.0f, 0.0f), above = std::nextafter(22045.0f, 1e9f);
  const float edges[kCoefficientRunLength] = {10.0f,  22000.0f, 5.0f, 22045.0f, below, above,    0.0f,   -0.0f,
                                              -10.0f, 22050.0f, 3e4f, INFINITY, NAN,   11025.0f, 1e-30f, 9.99f};
  RunChecker checker;
  float cutoffs[kCoefficientRunLength];
  for (int type = kBiquadLowPass; type < kBiquadTypeCount; ++type) {
    for (float q : {0.0392f, 0.7058824f, 3.9215686f, 9.960784f, 1e-4f, 5e3f, 2e38f}) {
      for (int run = 0; run < 120; ++run) {
        for (float& c : cutoffs) c = 10.0f + unit() * 21990.0f;
        checker.check(type, cutoffs, q, kCoefficientRunLength);
        const float base = 10.0f + unit() * 21990.0f, step = (unit() - 0.5f) * 8.0f;
        for (int i = 0; i < kCoefficientRunLength; ++i) cutoffs[i] = std::clamp(base + step * i, 10.0f, 22000.0f);
        checker.check(type, cutoffs, q, 2 + 2 * (run % 8));
      }
      for (int run = 0; run < 16; ++run) {
        float c = std::nextafter(11025.0f, 0.0f);
        for (int i = 0; i < run * 40; ++i) c = std::nextafter(c, 0.0f);
        for (float& f : cutoffs) f = c = std::nextafter(c, 1e9f);
        checker.check(type, cutoffs, q, kCoefficientRunLength);
      }
      checker.check(type, edges, q, kCoefficientRunLength);
    }
  }
  EXPECT_EQ(checker.sets, 6 * 7 * (120 * (16 + 9) + 16 * 16 + 16));
  // Cutoffs whose sine or cosine the table leaves open were met (for the Qs
  // of the fast path the run takes the library's values there), though few.
  EXPECT_GT(checker.open, 100);
  EXPECT_LT(checker.open, checker.sets / 20);
}

}  // namespace
}  // namespace qm
