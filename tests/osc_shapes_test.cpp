// Oscillator waveforms: values at the phases that fix them, the noise draw and
// the inlined floor against the reference one.
#include "dsp/osc_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/math.h"

namespace qm {
namespace {

// A generator whose next randomInt() is `value`.
Random generatorYielding(int value) {
  Random r;
  r.state = 0;
  while (static_cast<int>(((r.state * 214013u + 2531011u) >> 16) & 32767u) != value) r.state++;
  return r;
}

TEST(OscShapes, ValuesAtQuotedPhases) {
  struct Case {
    int shape;
    double phase;
    float expected;
  } cases[] = {
      {kShapeSilence, 0.3, 0.0f},
      {kShapeSaw, 0.0, -0.5f},
      {kShapeSaw, 0.25, -0.25f},
      {kShapeSaw, 3.75, 0.25f},
      {kShapeSaw, 0.75, 0.25f},
      {kShapeSquare, 0.0, 1.0f},
      {kShapeSquare, 0.49, 1.0f},
      {kShapeSquare, 0.5, -1.0f},
      {kShapeSquare, 0.99, -1.0f},
      {kShapeSquare, 7.25, 1.0f},
      {kShapeTriangle, 0.0, -1.0f},
      {kShapeTriangle, 0.5, 0.0f},
      {kShapeTriangle, 1.0, 1.0f},
      {kShapeTriangle, 1.5, 0.0f},
      {kShapeTriangle, 2.0, -1.0f},
      {kShapeTriangle, 0.25, -0.5f},
      {kShapeTriangle, 1.75, -0.5f},
      // The phase is rounded to float first: 2^24 + 1.5 becomes 2^24 + 2.
      {kShapeTriangle, 16777217.5, -1.0f},
      // 3.14, not pi: at 0.25 slightly below 1, at 0.5 not 0.
      {kShapeSine, 0.25, toFloat(std::sin(1.5700000524520874))},
      {kShapeSine, 0.5, toFloat(std::sin(3.140000104904175))},
      {kShapeSine, 0.0, 0.0f},
  };
  for (const Case& c : cases) {
    Random random;
    EXPECT_EQ(oscShape(c.shape, c.phase, random), c.expected) << "shape " << c.shape << " phase " << c.phase;
    EXPECT_EQ(random.state, 1u) << "only noise draws";
  }
  Random random;
  EXPECT_LT(oscShape(kShapeSine, 0.25, random), 1.0f);
  EXPECT_GT(oscShape(kShapeSine, 0.5, random), 0.0015f);
}

TEST(OscShapes, NoiseDrawsOncePerCallOverTheFullRange) {
  struct Case {
    int drawn;
    float expected;
  } cases[] = {{0, -1.0f}, {32767, 1.0f}, {16384, toFloat(16384 / 16383.5 - 1.0)}};
  for (const Case& c : cases) {
    Random random = generatorYielding(c.drawn);
    Random expectedAfter = random;
    expectedAfter.randomInt();
    EXPECT_EQ(oscShape(kShapeNoise, 123.4, random), c.expected) << c.drawn;
    EXPECT_EQ(random.state, expectedAfter.state);
  }
}

TEST(OscShapes, IndexBeyondTableIsSilentWithoutDraw) {
  for (int shape : {6, 7, 255, -1}) {
    Random random;
    EXPECT_EQ(oscShape(shape, 0.3, random), 0.0f) << shape;
    EXPECT_EQ(random.state, 1u);
  }
}

TEST(OscShapes, InlineRemainderOfTwoMatchesFmodF) {
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {0.0f,        -0.0f,       1.0f,         -1.0f,   2.0f,       -2.0f,      1.9999999f,
                         3.0f,        -3.0f,       1e-45f,       -1e-45f, 8388607.5f, 8388609.0f, 16777215.0f,
                         16777216.0f, 16777218.0f, -16777218.0f, 3.4e38f, -3.4e38f,   inf,        -inf};
  auto same = [](float x, float y) { return std::memcmp(&x, &y, 4) == 0; };
  for (float a : edges) EXPECT_TRUE(same(remainderOfTwo(a), fmodF(a, 2.0f))) << a;
  EXPECT_TRUE(std::isnan(remainderOfTwo(std::numeric_limits<float>::quiet_NaN())));
  // Every exponent, both signs, a spread of mantissas.
  for (uint32_t bits = 0; bits < 0x7F800000u; bits += 0x3FFFu) {
    float a;
    std::memcpy(&a, &bits, 4);
    EXPECT_TRUE(same(remainderOfTwo(a), fmodF(a, 2.0f))) << a;
    EXPECT_TRUE(same(remainderOfTwo(-a), fmodF(-a, 2.0f))) << -a;
  }
}

// floorD against its plain statement: the library's nearest integer of
// 2x - 0.5 (INT32_MIN outside the 32-bit range), shifted right.
int32_t plainFloorD(double x) {
  const double r = std::nearbyint(2.0 * x - 0.5);
  const int32_t n = r >= -2147483648.0 && r <= 2147483647.0 ? static_cast<int32_t>(r) : INT32_MIN;
  return n >> 1;
}

TEST(OscShapes, FloorMatchesItsPlainStatement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // clang-format off
  const double edges[] = {0.0, -0.0, -1e-20, -0.5, 0.5, 2.5, -3.0, 0.999, 1.0, 1.0 - 1e-16, 999.9999999999999,
                          1e6 - 1e-10, 1073741823.75, 1073741824.0, -1073741824.0, -1073741824.5, 2147483647.0,
                          3e9, -3e9, 1e300, -1e300, nan, inf, -inf, 4503599627370495.5, 2251799813685248.0};
  // clang-format on
  for (double x : edges) EXPECT_EQ(floorD(x), plainFloorD(x)) << x;
  // A deterministic sweep over phases of every magnitude a song reaches, with
  // values just below integers where the two-step rounding differs from floor.
  Random random;
  for (int i = 0; i < 200000; ++i) {
    const double scale = std::ldexp(1.0, random.randomInt() % 40 - 8);
    const double x = random.randomInt() / 32767.0 * scale;
    const double below = std::nextafter(std::round(x), -inf);
    EXPECT_EQ(floorD(x), plainFloorD(x)) << x;
    EXPECT_EQ(floorD(below), plainFloorD(below)) << below;
    EXPECT_EQ(floorD(-x), plainFloorD(-x)) << -x;
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The shapes' runs in vector lanes against the scalar shapes, over phases
// that reach each run's edges: whole and half cycles, zeros of both signs,
// tiny phases, values next to them, and the top of the runs' range.
TEST(OscShapes, RunsInLanesMatchTheScalarShapes) {
  std::vector<double> phases = {0.0, -0.0, 1e-300};
  for (double p : {1e-30, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 1000.25, 65536.5, 4194303.5, 8388607.0})
    phases.insert(phases.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e9)});
  uint32_t seed = 3;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double scale = std::ldexp(1.0, static_cast<int>(seed % 24) - 1);
    phases.push_back(static_cast<double>(seed >> 8) / 16777216.0 * scale);
  }
  while (phases.size() % kMaxPhaseRun != 0) phases.push_back(0.25);
  ASSERT_TRUE(phaseRunInRange(phases.data(), static_cast<int>(phases.size())));
  // Negative phases and the range's end are left to the scalar shapes.
  for (double outside : {-1e-30, -1.0, kPhaseRunLimit, std::nan("")}) {
    const double run[2] = {0.5, outside};
    EXPECT_FALSE(phaseRunInRange(run, 2)) << outside;
  }

  Random random;
  const int n = static_cast<int>(phases.size());
  for (float level : {1.0f, 0.7f, 0.0f}) {
    auto expectScalar = [&](const char* what, float (*shape)(double, Random&),
                            void (*run)(const double*, int, float, float*)) {
      std::vector<float> out(phases.size());
      for (int i = 0; i < n; i += kMaxPhaseRun) run(phases.data() + i, std::min(kMaxPhaseRun, n - i), level, &out[i]);
      int mismatches = 0;
      for (int i = 0; i < n; ++i) {
        const float expected = toFloat(static_cast<double>(shape(phases[static_cast<size_t>(i)], random)) * level);
        mismatches += std::memcmp(&expected, &out[static_cast<size_t>(i)], sizeof(float)) != 0;
      }
      EXPECT_EQ(mismatches, 0) << what << " at level " << level;
    };
    expectScalar("saw", shapeSaw, sawRun);
    expectScalar("square", shapeSquare, squareRun);
    expectScalar("triangle", shapeTriangle, triangleRun);
    expectScalar("sine", shapeSine, sineRun);
  }
}

// Phases without their chain of additions against the chain itself: every
// phase of the run and the phase after it, bit for bit, wherever the run is
// taken; and the cases it must leave to the chain.
TEST(OscShapes, SteadyPhaseRunsMatchTheChainOfAdditions) {
  auto chain = [](double phase, double increment, int n, double* at) {
    for (int s = 0; s < n; ++s) {
      at[s] = phase;
      phase += increment;
    }
    return phase;
  };
  struct Case {
    double phase, increment;
    int n;
  };
  std::vector<Case> cases = {
      {0.75, 0.01, 16},                   // the plain case
      {1.0 - 16 * 0.01, 0.01, 16},        // ends just below the binade's top
      {2.0 - 3 * 0x1p-52, 0x1p-52, 3},    // the last step lands on 2^(e+1) - u
      {1.0, 0x1p-52, 16},                 // increment of one u
      {1.0, 0x1p-53, 16},                 // below u: refused
      {1.0, 3 * 0x1p-53, 16},             // 1.5 u: a tie, refused
      {1.0 + 0x1p-52, 5 * 0x1p-53, 15},   // 2.5 u from an odd phase: a tie
      {1.0, 3 * 0x1p-53 + 0x1p-105, 16},  // just past the tie
      {0x1p-21, 0.01, 16},                // below the floor: refused
      {4194304.0, 0.0123, 7},             // 2^22, odd n
      {8388607.9, 0.01, 16},              // crosses the runs' limit: refused
  };
  uint32_t seed = 11;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < 20000; ++i) {
    // Phases across the binades the oscillators reach, increments from below
    // u up to a few hundredths; some start right below a binade's top.
    const double top = std::ldexp(1.0, static_cast<int>(next() % 24) - 1);
    const double inc = std::ldexp(1.0 + next() / 16777216.0, -static_cast<int>(next() % 60) - 5);
    const int n = 1 + static_cast<int>(next() % kMaxPhaseRun);
    const double phase = next() % 4 == 0 ? top - (next() % 20) * inc : top * (1.0 + next() / 16777216.0) / 2.0;
    cases.push_back({phase, inc, n});
  }
  int taken = 0;
  for (const Case& c : cases) {
    double expected[kMaxPhaseRun];
    const double after = chain(c.phase, c.increment, c.n, expected);
    double at[kMaxPhaseRun];
    std::fill_n(at, kMaxPhaseRun, 7.0);
    double phase = c.phase;
    if (!steadyPhaseRun(phase, c.increment, c.n, at)) {
      EXPECT_EQ(phase, c.phase) << "a refusal leaves the phase";
      continue;
    }
    ++taken;
    ASSERT_EQ(std::memcmp(at, expected, sizeof(double) * static_cast<size_t>(c.n)), 0)
        << std::hexfloat << c.phase << " + " << c.increment << " x " << c.n;
    ASSERT_EQ(phase, after) << std::hexfloat << c.phase << " + " << c.increment;
    for (int s = c.n; s < kMaxPhaseRun; ++s) EXPECT_EQ(at[s], 0.0);
  }
  EXPECT_GT(taken, 10000);
  // The chain alternates on a tie, so those runs are never taken.
  for (const Case& tie : {Case{1.0, 3 * 0x1p-53, 16}, Case{1.0 + 0x1p-52, 5 * 0x1p-53, 15}}) {
    double at[kMaxPhaseRun], phase = tie.phase;
    EXPECT_FALSE(steadyPhaseRun(phase, tie.increment, tie.n, at));
  }
}

}  // namespace
}  // namespace qm
