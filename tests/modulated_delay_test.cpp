// Modulated delay: the five mix modes, the sweep of the delay, the full-ring
// read at depth 0, and the input gate of the mixer.
#include "devices/effects/modulated_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "effect_builder.h"
#include "test_devices.h"
#include "through_the_graph.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using test::makeEffect;
using test::renderBlock;
using test::Rows;

constexpr int kKind = 8;

using test::noise;
using test::ScriptedSource;

TEST(ModulatedDelay, MixModesWithAFixedDelay) {
  // Rate 0 and depth 10: the delay is 1.1 x 10 = 11 frames of the left input.
  using Mix = std::function<std::pair<double, double>(double l, double r, double v)>;
  struct Case {
    int mode;
    Mix mix;
  } cases[] = {
      {0, [](double, double, double v) { return std::pair{v, v}; }},
      {1, [](double l, double r, double v) { return std::pair{l + v, r + v}; }},
      {2, [](double l, double r, double v) { return std::pair{l - v, r - v}; }},
      {3, [](double l, double r, double v) { return std::pair{v - l, v - r}; }},
      {4, [](double l, double r, double v) { return std::pair{l * v, r * v}; }},
      {5, [](double l, double r, double) { return std::pair{l, r}; }},
      {254, [](double l, double r, double) { return std::pair{l, r}; }},
  };
  const int frames = 400;
  const auto in = noise(frames);
  for (const Case& c : cases) {
    auto d = makeEffect<ModulatedDelay>(kKind, {{0, 10, static_cast<uint8_t>(c.mode)}});
    std::vector<float> out = in;
    EXPECT_EQ(d->render(out.data(), 150), 1);
    d->render(out.data() + 300, frames - 150);
    for (int n = 0; n < frames; ++n) {
      const double v = toFloat((n >= 11 ? in[2 * static_cast<size_t>(n - 11)] : 0.0) + kDenormalGuard);
      const auto [l, r] = c.mix(in[2 * static_cast<size_t>(n)], in[2 * static_cast<size_t>(n) + 1], v);
      ASSERT_EQ(out[2 * static_cast<size_t>(n)], toFloat(l)) << "mode " << c.mode << " frame " << n;
      ASSERT_EQ(out[2 * static_cast<size_t>(n) + 1], toFloat(r)) << "mode " << c.mode << " frame " << n;
    }
    // Every mode, including those that leave the block alone, moves the line on.
    EXPECT_EQ(d->writeIndex, frames);
    EXPECT_EQ(d->frameCount, frames);
    EXPECT_EQ(d->line[frames - 1], in[2 * static_cast<size_t>(frames - 1)]);
  }
}

TEST(ModulatedDelay, DepthZeroReadsTheWholeRingBack) {
  auto d = makeEffect<ModulatedDelay>(kKind, {{90, 0, 0}});
  const int frames = ModulatedDelay::kLineLength + 50;
  std::vector<float> in(2 * static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) in[2 * static_cast<size_t>(n)] = static_cast<float>(n % 1000 + 1);
  const auto out = renderBlock(*d, in);
  for (int n = 0; n < frames; ++n) {
    const float expected = n < ModulatedDelay::kLineLength ? kDenormalGuard : in[2 * static_cast<size_t>(n - 88200)];
    ASSERT_EQ(out[2 * static_cast<size_t>(n)], expected) << "frame " << n;
  }
}

TEST(ModulatedDelay, SweepFollowsTheFrameCounter) {
  // A left ramp makes the interpolated read exactly n - D, so D can be read
  // off the output; the right input never enters the line.
  auto d = makeEffect<ModulatedDelay>(kKind, {{51, 100, 0}, {153, 0xFF, 0xFF}});
  auto run = [&](int first, int frames, double hz) {
    std::vector<float> in(2 * static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) in[2 * static_cast<size_t>(n)] = static_cast<float>(first + n);
    for (int n = 0; n < frames; ++n) in[2 * static_cast<size_t>(n) + 1] = std::sin(0.1f * n);
    const auto out = renderBlock(*d, in);
    for (int n = first < 300 ? 300 : 0; n < frames; ++n) {
      const double delay = first + n - out[2 * static_cast<size_t>(n)];
      const double expected = (std::sin((first + n) * hz * 2 * 3.14159 / 44100) + 1.1) * 100;
      ASSERT_NEAR(delay, expected, 2e-3) << "frame " << first + n;
      ASSERT_EQ(out[2 * static_cast<size_t>(n)], out[2 * static_cast<size_t>(n) + 1]);
    }
  };
  run(0, 3000, 2.0);
  d->tick();  // six times the rate: the phase jumps to frameCount x the new step
  run(3000, 2000, 6.0);
}

TEST(ModulatedDelay, ColumnTableMatchesTheSweep) {
  // By hand: rate byte / 25.5 Hz (the step uses 3.14159, not pi, hence the
  // last digits), depth byte samples.
  struct Case {
    const char* column;
    uint8_t byte;
    double value;
  } cases[] = {{"flange-rate", 0, 0.0},  {"flange-rate", 6, 0.2352939},    {"flange-rate", 254, 9.9607759},
               {"flange-depth", 0, 0.0}, {"flange-depth", 100, 2.2675737}, {"flange-depth", 254, 5.7596372}};
  for (const Case& c : cases)
    EXPECT_NEAR(test::columnValue(kKind, c.column, c.byte), c.value, 1e-6 * std::max(1.0, c.value))
        << c.column << " " << int(c.byte);

  // A left ramp gives the delay at each frame (see above): it follows a sine
  // of the printed rate between 0.1 and 2.1 times the printed depth.
  for (const std::vector<uint8_t>& row : {std::vector<uint8_t>{6, 100, 0}, {200, 30, 0}}) {
    const double hz = test::columnValue(kKind, "flange-rate", row[0]);
    const double depth = test::columnValue(kKind, "flange-depth", row[1]) * 44.1;
    auto d = makeEffect<ModulatedDelay>(kKind, {row});
    const int frames = 20000;
    std::vector<float> in(2 * static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) in[2 * static_cast<size_t>(n)] = static_cast<float>(n);
    const auto out = renderBlock(*d, in);
    for (int n = 300; n < frames; n += 7) {
      const double expected = (std::sin(2 * 3.141592653589793 * hz * n / 44100) + 1.1) * depth;
      ASSERT_NEAR(n - out[2 * static_cast<size_t>(n)], expected, 5e-3) << int(row[0]) << " frame " << n;
    }
  }
}

TEST(ModulatedDelay, SweptMixMatchesATranscriptionBitForBit) {
  // Rates and depths at their extremes, half-way taps, a rate change between
  // blocks, every mix mode, the write position going round the line and the
  // frame counter wrapping; the right channel never enters the line.
  const Rows rows = {{254, 254, 1}, {1, 0xFF, 4}, {17, 127, 3}, {0xFF, 1, 2}, {90, 30, 0}, {0xFF, 0xFF, 7}};
  auto d = makeEffect<ModulatedDelay>(kKind, rows, 0);
  std::vector<float> line(88200, 0.0f);
  int writeIndex = 0;
  int32_t frameCount = INT32_MAX - 40000;
  d->frameCount = frameCount;
  uint8_t p[3] = {0, 0, 0};
  int seed = 0;
  for (const auto& row : rows) {
    d->tick();
    for (size_t c = 0; c < 3; ++c)
      if (row[c] != 0xFF) p[c] = row[c];
    const double w = toFloat(p[0] / 25.5 * 2 * 3.14159 / 44100);
    for (int frames : {0, 1, 2500, 13000}) {
      auto in = noise(frames, seed);
      seed += frames;
      std::vector<float> expected = in;
      for (int n = 0; n < frames; ++n) {
        const double l = expected[2 * static_cast<size_t>(n)], r = expected[2 * static_cast<size_t>(n) + 1];
        const double delay = toFloat((static_cast<double>(sinF(toFloat(frameCount * w))) + 1.1) * p[1]);
        const float frac = toFloat(delay - roundToInt(delay));
        const double a = line[static_cast<size_t>(roundToInt(writeIndex - delay + 88200) % 88200)];
        const double b = line[static_cast<size_t>(roundToInt(writeIndex - delay - 1 + 88200) % 88200)];
        const double v = toFloat(static_cast<double>(toFloat(a * (1 - static_cast<double>(frac)) + b * frac)) +
                                 static_cast<double>(kDenormalGuard));
        line[static_cast<size_t>(writeIndex)] = static_cast<float>(l);
        writeIndex = (writeIndex + 1) % 88200;
        double outL = l, outR = r;
        switch (p[2]) {
          case 0: outL = v, outR = v; break;
          case 1: outL = l + v, outR = r + v; break;
          case 2: outL = l - v, outR = r - v; break;
          case 3: outL = v - l, outR = v - r; break;
          case 4: outL = l * v, outR = r * v; break;
        }
        expected[2 * static_cast<size_t>(n)] = toFloat(outL);
        expected[2 * static_cast<size_t>(n) + 1] = toFloat(outR);
        frameCount = static_cast<int32_t>(static_cast<uint32_t>(frameCount) + 1u);
      }
      EXPECT_EQ(d->render(in.data(), frames), 1);
      ASSERT_EQ(in, expected) << "mix mode " << static_cast<int>(p[2]) << ", block at " << seed;
    }
  }
}

TEST(ModulatedDelay, ThroughTheGraphOnlyBlocksWithInputAdvance) {
  const Rows rows = {{40, 200, 1}, {0xFF, 0xFF, 3}};
  test::expectTheGraphGatesLikeALoneEffect<ModulatedDelay>(
      kKind, rows, {true, false, true, false}, [](size_t block, const ModulatedDelay& live, const std::vector<float>&) {
        if (block == 3) {
          EXPECT_EQ(live.frameCount, 2 * test::kThroughTheGraphFrames);
        }
      });
}

}  // namespace
}  // namespace qm
