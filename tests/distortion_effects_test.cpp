// The stateless shapers: compressor curve, drive clipper and wavefolder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "devices/effects/compressor.h"
#include "devices/effects/drive_clipper.h"
#include "devices/effects/wavefolder.h"
#include "effect_builder.h"
#include "effect_reference.h"

namespace qm {
namespace {

using test::makeDevice;
using test::renderBlock;

// These kind numbers pick the shaper for makeDevice and for the column lookups.
constexpr int kClipper = 2;
constexpr int kCompressor = 6;
constexpr int kWavefolder = 15;

// tick is called once before rendering so the row's bytes apply, as RowsFollowTheKeepRule shows
// when it ticks once for each row.
std::vector<float> shape(int kind, const std::vector<uint8_t>& row, const std::vector<float>& input) {
  auto d = makeDevice(kind, {row});
  d->tick();
  return renderBlock(*d, input);
}

// A worked case: for compressor {128, 2, 51} and 0.8, the threshold is 128/255 ≈ 0.502, the excess
// 0.298 halves to 0.149, the sum 0.651 takes an output gain of 51/255 × 20 = 4 and gives about
// 2.604. For clipper {254, 57}, the drive 254/25.5 + 1 ≈ 10.96 lifts 0.1 to 1.096, which clips to
// 57/255. For a wavefolder with drive 0 (factor 1), 2T first goes past T by T, then is scaled
// twice by a = 254/255 and left as a distance from T: T(1 - a²).
TEST(Shapers, CurvePoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int kind;
    std::vector<uint8_t> row;
    float input;
    double expected;
    double tolerance;
  } cases[] = {
      // Compressor: threshold, ratio, output gain.
      {"main bus above the threshold", kCompressor, {92, 3, 23}, 0.9f, 0.975, 1e-3},
      {"main bus below the threshold", kCompressor, {92, 3, 23}, -0.2f, -0.361, 1e-3},
      {"ratio 1 is a pure gain", kCompressor, {10, 1, 51}, 0.8f, 0.8 * 4.0, 1e-6},
      {"threshold 0 divides everything", kCompressor, {0, 4, 255 / 5}, 0.6f, 0.6 / 4 * 4.0, 1e-6},
      {"ratio 0 is taken as 1", kCompressor, {0, 0, 51}, 0.7f, 0.7 * 4.0, 1e-6},
      {"above the threshold the excess is divided by the ratio",
       kCompressor,
       {128, 2, 51},
       0.8f,
       (128 / 255.0 + (0.8 - 128 / 255.0) / 2) * 4,
       1e-6},
      // Drive clipper: drive, limit.
      {"limit 0 silences", kClipper, {200, 0}, 0.3f, 0.0, 0.0},
      {"drive 0 passes within the limit", kClipper, {0, 254}, 0.5f, 0.5, 0.0},
      {"drive 0 clips beyond the limit", kClipper, {0, 254}, -1.5f, -254 / 255.0, 1e-7},
      {"song instance: 0.1 driven past 57/255", kClipper, {254, 57}, 0.1f, 57 / 255.0, 1e-7},
      {"a sample equal to the limit stays", kClipper, {0, 51}, 0.2f, 0.2f, 0.0},
      {"drive 0 clips at half scale", kClipper, {0, 127}, 0.8f, 127 / 255.0, 1e-7},
      // Wavefolder: drive, threshold, fold scale.
      {"small signals are amplified only", kWavefolder, {5, 200, 254}, 0.1f, 0.1 * (5 / 2.55 + 1), 1e-6},
      {"song instance folds 0.1", kWavefolder, {16, 125, 254}, 0.1f, 0.2548, 1e-4},
      {"song instance folds -0.1", kWavefolder, {16, 125, 254}, -0.1f, -0.2548, 1e-4},
      {"fold scale 0 clips at the threshold", kWavefolder, {200, 100, 0}, 0.5f, 100 / 255.0, 1e-7},
      {"fold scale 0 clips below", kWavefolder, {200, 100, 0}, -0.5f, -100 / 255.0, 1e-7},
      {"twice the threshold folds to near zero",
       kWavefolder,
       {0, 100, 254},
       2 * 100 / 255.0f,
       100 / 255.0 * (1 - std::pow(254 / 255.0, 2)),
       1e-6},
      {"threshold 0 silences", kWavefolder, {100, 0, 100}, 0.7f, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // Each input goes to both channels of one frame, and the two channels must come out equal.
    const auto out = shape(c.kind, c.row, {c.input, c.input});
    EXPECT_NEAR(out[0], c.expected, c.tolerance) << c.name;
    EXPECT_EQ(out[1], out[0]) << c.name;
  }
  // A value that is not a number passes the curves (the wavefolder's threshold 0 aside).
  for (int kind : {kCompressor, kClipper, kWavefolder})
    EXPECT_TRUE(std::isnan(shape(kind, {100, 100, 100}, {nan, 0.0f})[0])) << kind;
  // With threshold byte 0 the wavefolder returns 0 before it looks at the sample, so even NaN
  // becomes 0.
  EXPECT_EQ(shape(kWavefolder, {100, 0, 100}, {nan, 0.0f})[0], 0.0f);
}

// A column's value, and the linear factor that a level in dB stands for.
double value(int kind, const char* column, uint8_t byte) { return test::columnValue(kind, column, byte); }
// Converts a column's value in dB to the linear gain it stands for.
double factor(int kind, const char* column, uint8_t byte) { return test::dbToGain(value(kind, column, byte)); }

struct ColumnCase {
  const char* column;
  uint8_t byte;
  double value;
};

// Infinite expectations, which are the -inf of level byte 0, are compared exactly; the others take
// a tolerance of 1e-5 scaled by the larger of 1 and the value's magnitude.
void expectValues(int kind, std::initializer_list<ColumnCase> cases) {
  for (const ColumnCase& c : cases) {
    const double v = value(kind, c.column, c.byte);
    if (std::isinf(c.value)) {
      EXPECT_EQ(v, c.value) << c.column << " " << int(c.byte);
    } else {
      EXPECT_NEAR(v, c.value, 1e-5 * std::max(1.0, std::fabs(c.value))) << c.column << " " << int(c.byte);
    }
  }
}

TEST(Shapers, CompressorColumnTableMatchesTheCurve) {
  // By hand: threshold byte / 255 in dB; the ratio byte itself, 0 as 1;
  // output gain byte / 255 × 20 in dB.
  const double inf = std::numeric_limits<double>::infinity();
  // Example: output-gain 13 is 13/255 × 20 ≈ 1.0196, or 20 log10 of that, about 0.1687 dB.
  expectValues(kCompressor, {{"threshold", 0, -inf},
                             {"threshold", 128, -5.986604},
                             {"threshold", 92, -8.855047},
                             {"ratio", 0, 1.0},
                             {"ratio", 3, 3.0},
                             {"output-gain", 13, 0.168663},
                             {"output-gain", 254, 25.986471}});
  // Below the threshold a sample only takes the output gain; above it the
  // excess is divided by the ratio first.
  struct Case {
    std::vector<uint8_t> row;
    float input;
  } cases[] = {{{128, 2, 13}, 0.2f}, {{128, 2, 13}, 0.9f}, {{92, 3, 23}, -0.8f}, {{70, 0, 40}, 0.6f}};
  for (const Case& c : cases) {
    const double t = factor(kCompressor, "threshold", c.row[0]);
    const double r = value(kCompressor, "ratio", c.row[1]);
    const double g = factor(kCompressor, "output-gain", c.row[2]);
    const double a = std::fabs(c.input);
    // The curve acts on the magnitude and copysign restores the sign; case {70, 0, 40} has ratio
    // byte 0, which counts as 1, so 0.6 takes only the gain.
    const double expected = std::copysign(a > t ? t + (a - t) / r : a, c.input) * g;
    EXPECT_NEAR(shape(kCompressor, c.row, {c.input, c.input})[0], expected, 1e-6) << c.input;
  }
}

TEST(Shapers, ClipperColumnTableMatchesTheCurve) {
  // By hand: drive byte / 25.5 + 1 and limit byte / 255, both in dB.
  const double inf = std::numeric_limits<double>::infinity();
  // Example: drive 26 is 26/25.5 + 1 ≈ 2.0196, that is 6.105 dB.
  expectValues(kClipper, {{"drive", 0, 0.0},
                          {"drive", 26, 6.105341},
                          {"drive", 254, 20.796833},
                          {"limit", 0, -inf},
                          {"limit", 128, -5.986604},
                          {"limit", 57, -13.013306}});
  // A small sample is multiplied by the drive; a large one stops at the limit.
  for (const std::vector<uint8_t>& row : {std::vector<uint8_t>{26, 128}, {254, 57}, {0, 254}}) {
    const double d = factor(kClipper, "drive", row[0]);
    const double limit = factor(kClipper, "limit", row[1]);
    // 0.01 times any of these drives stays under the limit; 0.99 may or may not clip (with drive 0
    // it is 0.99, just under 254/255), so min covers both outcomes.
    const auto out = shape(kClipper, row, {0.01f, -0.01f, 0.99f, -0.99f});
    EXPECT_NEAR(out[0], 0.01 * d, 1e-7) << int(row[0]);
    EXPECT_NEAR(out[1], -0.01 * d, 1e-7) << int(row[0]);
    EXPECT_NEAR(out[2], std::min(0.99 * d, limit), 1e-6) << int(row[1]);
    EXPECT_NEAR(out[3], -std::min(0.99 * d, limit), 1e-6) << int(row[1]);
  }
}

TEST(Shapers, WavefolderColumnTableMatchesTheCurve) {
  // By hand: drive byte / 2.55 + 1 (2.55 at single precision) and threshold
  // byte / 255, both in dB; fold scale byte / 255.
  const double inf = std::numeric_limits<double>::infinity();
  // Example: drive 3 is 3/2.55 + 1 ≈ 2.176, that is 6.755 dB.
  expectValues(kWavefolder, {{"drive", 0, 0.0},
                             {"drive", 3, 6.755056},
                             {"drive", 254, 40.052637},
                             {"threshold", 0, -inf},
                             {"threshold", 128, -5.986604},
                             {"fold-scale", 254, 99.607843},
                             {"fold-scale", 64, 25.098039}});
  // A small sample is multiplied by the drive; one driven a little past the
  // threshold T folds back by A² times the excess: T - (x - T) A².
  struct Case {
    std::vector<uint8_t> row;
    float input;
  } cases[] = {{{3, 128, 254}, 0.1f}, {{3, 128, 254}, 0.3f}, {{16, 125, 254}, 0.1f}, {{40, 200, 128}, -0.05f}};
  for (const Case& c : cases) {
    const double d = factor(kWavefolder, "drive", c.row[0]);
    const double t = factor(kWavefolder, "threshold", c.row[1]);
    // fold-scale is given as a percentage, so dividing by 100 gives the 0 to 1 factor.
    const double a = value(kWavefolder, "fold-scale", c.row[2]) / 100;
    const double x = std::fabs(c.input) * d;
    const double folded = x > t ? t - (x - t) * a * a : x;
    // This keeps the scaled excess below the fold period 2T, so the device's wrap never happens
    // and the closed form can hold.
    ASSERT_LT((x - t) * a, 2 * t) << "the case stays within the first fold";
    EXPECT_NEAR(shape(kWavefolder, c.row, {c.input, c.input})[0], std::copysign(folded, c.input), 1e-5) << c.input;
  }
}

TEST(Shapers, OddSymmetry) {
  std::vector<float> ramp;
  // 402 samples are 201 whole stereo frames, running from 0 to 4.01.
  for (int i = 0; i < 402; ++i) ramp.push_back(i / 100.0f);  // 0 to 4, whole frames
  std::vector<float> negated(ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) negated[i] = -ramp[i];
  struct Case {
    int kind;
    std::vector<uint8_t> row;
  } cases[] = {{kCompressor, {92, 3, 23}}, {kCompressor, {0, 7, 200}},    {kClipper, {254, 57}},
               {kClipper, {30, 200}},      {kWavefolder, {16, 125, 254}}, {kWavefolder, {80, 40, 90}}};
  for (const Case& c : cases) {
    const auto up = shape(c.kind, c.row, ramp);
    const auto down = shape(c.kind, c.row, negated);
    // Negating the input must negate every output exactly, which the curve can only do if it works
    // on the magnitude and copies the sign.
    for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(down[i], -up[i]) << c.kind << " at " << ramp[i];
  }
}

TEST(Shapers, WavefolderBouncesBetweenThresholdAndZero) {
  // Fold scale 254/255: the output rises to T, falls to about 0 at 2T, rises again to T at 3T.
  const float t = toFloat(100 / 255.0);
  std::vector<float> ramp;
  // ramp[i] = i/100 × T with drive 0 (factor 1), so index 100 is T, 200 is 2T and 300 is 3T.
  for (int i = 0; i < 302; ++i) ramp.push_back(toFloat(i / 100.0 * t));  // an even count: whole frames
  const auto out = shape(kWavefolder, {0, 100, 254}, ramp);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_GE(out[i], 0.0f) << i;
    ASSERT_LE(out[i], t) << i;
  }
  EXPECT_EQ(out[50], ramp[50]);
  EXPECT_EQ(out[100], t);
  // At 2T the output is T(1 - a²) ≈ 0.392 × 0.0078 ≈ 0.003. At 3T the excess 2Ta ≈ 1.992T is still
  // under the period 2T, and T - 2Ta² ≈ -0.984T leaves a distance of about 0.984T, above 0.98T.
  EXPECT_LT(out[200], 0.01f);
  EXPECT_GT(out[300], 0.98f * t);
}

TEST(Shapers, RowsFollowTheKeepRule) {
  // The second row changes only the last column; the others keep the first row's bytes.
  struct Case {
    int kind;
    std::vector<uint8_t> first, second, combined;
  } cases[] = {{kCompressor, {92, 3, 23}, {0xFF, 0xFF, 40}, {92, 3, 40}},
               {kClipper, {100, 57}, {0xFF, 90}, {100, 90}},
               {kWavefolder, {16, 125, 254}, {0xFF, 0xFF, 30}, {16, 125, 30}}};
  const std::vector<float> input = {0.05f, -0.3f, 0.9f, -1.7f};
  for (const Case& c : cases) {
    auto d = makeDevice(c.kind, {c.first, c.second});
    d->tick();
    d->tick();
    d->tick();  // past the last row: nothing changes
    // A 0xFF byte keeps the byte from the row before, so two rows applied in turn render the same
    // as the single combined row.
    EXPECT_EQ(renderBlock(*d, input), shape(c.kind, c.combined, input)) << c.kind;
    // A render of zero frames with no buffer still returns 1.
    EXPECT_EQ(d->render(nullptr, 0), 1);
  }
}

// Each shaper beside a transcription of its curve, for every byte of each
// column (the others at 1, 128 or 254) and a grid of bytes at the edges, over
// zeros, tiny, huge and non-finite samples.
TEST(Shapers, MatchPlainTranscriptions) {
  using Curve = std::function<float(const uint8_t*, float)>;
  // Each parameter is rounded to float the way the device's working values are, with the math in
  // double and each stored result in float, so the outputs can match sample for sample.
  const Curve compressor = [](const uint8_t* p, float sample) {
    const double t = static_cast<float>(p[0] / 255.0);
    const double ratio = p[1] == 0 ? 1 : p[1];
    const double out = static_cast<float>((p[2] / 255.0) * 20);
    const float x = sample;
    float a = std::fabs(x);
    if (a > t) a = static_cast<float>(t + (a - t) / ratio);
    const double sign = x < 0 ? -1 : 1;
    return static_cast<float>(a * out * sign);
  };
  const Curve clipper = [](const uint8_t* p, float sample) {
    const double drive = static_cast<float>(p[0] / 25.5 + 1);
    const float limit = static_cast<float>(p[1] / 255.0);
    const float lower = static_cast<float>(-static_cast<double>(limit));
    float x = static_cast<float>(sample * drive);
    if (x > limit) x = limit;
    if (x < lower) x = lower;
    return x;
  };
  // Past T, the excess is scaled by a, wrapped by the period 2T, scaled by a again and taken as
  // its distance from T; below -T the same is mirrored.
  const Curve wavefolder = [](const uint8_t* p, float sample) {
    if (p[1] == 0) return 0.0f;  // a threshold of 0 silences
    const double drive = static_cast<float>(p[0] / static_cast<double>(2.55f) + 1);
    const float t = static_cast<float>(p[1] / 255.0);
    const double a = static_cast<float>(p[2] / 255.0);
    const double period = static_cast<float>(static_cast<double>(t) + t);
    const auto distance = [t](float y) {
      return t > y ? static_cast<float>(static_cast<double>(t) - y) : static_cast<float>(static_cast<double>(y) - t);
    };
    float x = static_cast<float>(sample * drive);
    if (x > t) {
      const float r = static_cast<float>(
          std::fmod(static_cast<double>(static_cast<float>((x - static_cast<double>(t)) * a)), period));
      x = distance(static_cast<float>(r * a));
    }
    if (x < -t) {
      const float r = static_cast<float>(
          std::fmod(static_cast<double>(static_cast<float>((-static_cast<double>(x) - t) * a)), period));
      x = -distance(static_cast<float>(r * a));
    }
    return x;
  };
  struct Case {
    int kind;
    int columns;
    // A reference to the lambdas declared above, which stay alive for the whole loop.
    const Curve& curve;
  } cases[] = {{kCompressor, 3, compressor}, {kClipper, 2, clipper}, {kWavefolder, 3, wavefolder}};
  const uint8_t edges[] = {0, 1, 2, 51, 92, 127, 128, 129, 253, 254};
  const uint8_t others[] = {1, 128, 254};
  constexpr int kFrames = 64;
  for (const Case& c : cases) {
    test::Rows rows;
    // For each column, every byte from 0 to 254 is tried with the other columns at 1, 128 and 254,
    // which is 765 rows per column.
    for (int column = 0; column < c.columns; ++column)
      for (int b = 0; b < 255; ++b)
        for (uint8_t other : others) {
          std::vector<uint8_t> row(static_cast<size_t>(c.columns), other);
          row[static_cast<size_t>(column)] = static_cast<uint8_t>(b);
          rows.push_back(row);
        }
    for (uint8_t p0 : edges)
      for (uint8_t p1 : edges)
        for (uint8_t p2 : edges) {
          rows.push_back({p0, p1, p2});
          rows.back().resize(static_cast<size_t>(c.columns));
          // For the two-column clipper, resize drops p2, so keeping only p2 == 0 leaves each 10 ×
          // 10 pair once.
          if (c.columns == 2 && p2 != edges[0]) rows.pop_back();
        }
    // All rows go into one device, and each tick steps to the next row. No byte here is 255, so no
    // row keeps earlier values and params can copy each row whole.
    auto d = makeDevice(c.kind, rows);
    std::vector<uint8_t> params(static_cast<size_t>(c.columns));
    for (size_t r = 0; r < rows.size(); ++r) {
      d->tick();
      for (size_t j = 0; j < params.size(); ++j) params[j] = rows[r][j];
      // Seeding with r gives each row its own signal, non-finite samples included.
      const std::vector<float> input = test::variedSignal(kFrames, static_cast<uint32_t>(r), test::Reach::kNonFinite);
      std::vector<float> expected(input.size());
      for (size_t i = 0; i < input.size(); ++i) expected[i] = c.curve(params.data(), input[i]);
      // The inputs include non-finite samples, and NaN never equals NaN under ==, so the outputs
      // are compared with sameSamples.
      ASSERT_TRUE(test::sameSamples(renderBlock(*d, input), expected))
          << "kind " << c.kind << " row " << int(params[0]) << " " << int(params[1]) << " " << int(params.back());
    }
  }
}

}  // namespace
}  // namespace qm
