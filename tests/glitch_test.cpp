// Glitch effect: gate timing, repeat loops, crush steps, stretch chunks,
// restarts, zero divisors, and the input gate of the mixer.
#include "devices/effects/glitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

constexpr int kKind = 19;
constexpr uint8_t K = 0xFF;  // keep

// Frame n carries (n + 1, -(n + 1) / 2): every frame can be told apart.
std::vector<float> ramp(int frames, int first = 0) {
  std::vector<float> out;
  for (int n = first; n < first + frames; ++n) out.insert(out.end(), {n + 1.0f, -(n + 1.0f) / 2});
  return out;
}

using test::noise;
using test::ScriptedSource;

// Renders in blocks of at most `block` frames, as the streaming thread may.
std::vector<float> renderInBlocks(Device& d, std::vector<float> in, int block) {
  const int frames = static_cast<int>(in.size() / 2);
  for (int done = 0; done < frames; done += block) d.render(in.data() + 2 * done, std::min(block, frames - done));
  return in;
}

TEST(Glitch, GateTiming) {
  struct Point {
    int frame;
    float factor;
  };
  struct Case {
    int gateLength;
    int frames;
    int silentFrames;
    std::vector<Point> points;
  } cases[] = {
      {32,
       2 * 5632,
       2 * 2617,
       {{0, 1},
        {2815, 1},
        {2816, 1},
        {2817, 0.99f},
        {2915, 0.01f},
        {2916, 0},
        {5532, 0},
        {5533, 0.01f},
        {5631, 0.99f},
        {5632, 1},
        {5632 + 2817, 0.99f}}},
      {1, 400, 0, {{87, 1}, {88, 1}, {89, 0.99f}, {175, 0.13f}, {176, 1}, {264, 1}, {265, 0.99f}}},
  };
  for (const Case& c : cases) {
    auto d = makeEffect<GlitchEffect>(kKind, {{1, static_cast<uint8_t>(c.gateLength), K, K, K, K, K, K}});
    std::vector<float> in;
    for (int n = 0; n < c.frames; ++n) in.insert(in.end(), {1.0f, -0.5f});
    const auto out = renderInBlocks(*d, in, 4410);
    for (const Point& p : c.points) {
      EXPECT_EQ(out[2 * static_cast<size_t>(p.frame)], p.factor) << "gate " << c.gateLength << " frame " << p.frame;
      EXPECT_EQ(out[2 * static_cast<size_t>(p.frame) + 1], -0.5f * p.factor) << "gate " << c.gateLength;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 2 * c.silentFrames) << "gate " << c.gateLength;
    EXPECT_EQ(d->frameCounter, static_cast<uint32_t>(c.frames));
  }
}

TEST(Glitch, RepeatReplaysTheStartOfTheRecording) {
  // Which input frame each output frame carries.
  struct Case {
    const char* name;
    int repeatLength;
    int direction;
    std::function<int(int)> source;
  } cases[] = {
      {"forward", 40, 0, [](int n) { return n % 3520; }},
      {"back and forth", 1, 1, [](int n) { return n % 176 < 88 ? n % 88 : 88 - n % 88; }},
      {"no replay", 40, 2, [](int n) { return n; }},
  };
  const int frames = 12000;
  const auto in = ramp(frames);
  for (const Case& c : cases) {
    auto d = makeEffect<GlitchEffect>(
        kKind, {{2, K, static_cast<uint8_t>(c.repeatLength), static_cast<uint8_t>(c.direction), K, K, K, K}});
    EXPECT_EQ(d->mode, GlitchEffect::kOff);  // the tick itself starts nothing
    const auto out = renderInBlocks(*d, in, 5605);
    EXPECT_EQ(d->mode, GlitchEffect::kRepeat);
    for (int n = 0; n < frames; ++n) {
      const size_t s = 2 * static_cast<size_t>(c.source(n));
      ASSERT_EQ(out[2 * static_cast<size_t>(n)], in[s]) << c.name << " frame " << n;
      ASSERT_EQ(out[2 * static_cast<size_t>(n) + 1], in[s + 1]) << c.name << " frame " << n;
    }
  }
}

TEST(Glitch, RowsRestartSwitchOffAndRetuneARepeat) {
  auto d = makeEffect<GlitchEffect>(kKind, {{2, K, 10, 2, K, K, K, K},  // record 880-frame loops, no replay yet
                                            {K, K, K, 0, K, K, K, K},   // replay from what was recorded
                                            {2, K, K, K, K, K, K, K},   // restart: record again from frame 0
                                            {0, K, K, K, K, K, K, K}});
  auto out = renderBlock(*d, ramp(1000));
  EXPECT_EQ(out, ramp(1000));
  d->tick();
  out = renderBlock(*d, ramp(1000, 1000));
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(out[2 * static_cast<size_t>(n)], (1000 + n) % 880 + 1.0f) << n;
  d->tick();
  const auto fresh = noise(2000);
  out = renderBlock(*d, fresh);
  for (int n = 0; n < 2000; ++n) ASSERT_EQ(out[2 * static_cast<size_t>(n)], fresh[2 * static_cast<size_t>(n % 880)]) << n;
  d->tick();
  out = renderBlock(*d, ramp(500));
  EXPECT_EQ(out, ramp(500));
  EXPECT_EQ(d->frameCounter, 0u);  // mode 0 counts nothing
}

TEST(Glitch, CrushDropsLowBitsAndHoldsFrames) {
  struct Case {
    int bits;
    int hold;
    float in;
    float out;  // for frames that sample the input
  } cases[] = {
      {0, 1, 0.3f, 19661 / 65536.0f},
      {0, 1, -0.3f, -19661 / 65536.0f},
      {8, 1, 0.3f, 76 * 256 / 65536.0f},
      {8, 1, -0.3f, -76 * 256 / 65536.0f},  // truncation toward zero
      {40, 1, 0.3f, 76 * 256 / 65536.0f},   // bits taken modulo 32
      {31, 1, 0.3f, 0.0f},                  // the step wraps negative: everything below 2^15 becomes 0
      {4, 3, 0.3f, 19648 / 65536.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " hold " << c.hold);
    auto d = makeEffect<GlitchEffect>(
        kKind, {{3, K, K, K, static_cast<uint8_t>(c.bits), static_cast<uint8_t>(c.hold), K, K}});
    // Frames that sample the input carry c.in; the frames held after them carry other values.
    std::vector<float> in;
    for (int n = 0; n < 12; ++n) in.insert(in.end(), {n % c.hold == 0 ? c.in : 0.9f, n % c.hold == 0 ? -c.in : 0.9f});
    const auto out = renderInBlocks(*d, in, 5);
    for (int n = 0; n < 12; ++n) {
      ASSERT_EQ(out[2 * static_cast<size_t>(n)], c.out) << "frame " << n;
      ASSERT_EQ(out[2 * static_cast<size_t>(n) + 1], -c.out) << "frame " << n;
    }
  }
}

TEST(Glitch, StretchPlaysChunksFromASlowerClock) {
  // Real time: the output is the input for 88200 frames, then silence.
  auto d = makeEffect<GlitchEffect>(kKind, {{4, K, K, K, K, K, 254, 16}});
  const int frames = 88200 + 300;
  const auto in = noise(frames);
  auto out = renderInBlocks(*d, in, 5605);
  for (int n = 0; n < frames; ++n)
    for (int ch = 0; ch < 2; ++ch) {
      const size_t i = 2 * static_cast<size_t>(n) + static_cast<size_t>(ch);
      ASSERT_EQ(out[i], n < 88200 ? in[i] : 0.0f) << "frame " << n;
    }

  // Half speed: the second chunk starts at frame 64 of the recording and
  // cross-fades from where the first chunk had got to over 64 frames.
  d = makeEffect<GlitchEffect>(kKind, {{4, K, K, K, K, K, 127, 16}});
  const auto r = ramp(400);
  out = renderBlock(*d, r);
  auto left = [&](int n) { return out[2 * static_cast<size_t>(n)]; };
  for (int n = 0; n < 128; ++n) ASSERT_EQ(left(n), n + 1.0f);
  EXPECT_EQ(left(128), 129.0f);
  EXPECT_EQ(left(128 + 32), 0.5f * 97 + 0.5f * 161);
  for (int k = 64; k < 128; ++k) ASSERT_EQ(left(128 + k), 64 + k + 1.0f) << k;
  EXPECT_EQ(left(256 + 64), 128 + 64 + 1.0f);  // third chunk starts at 128
}

TEST(Glitch, ColumnTableMatchesTheModes) {
  // By hand: gate and repeat in units of 88 frames, chunks in units of 8
  // frames, crush bits modulo 32, stretch speed byte / 254 of real time.
  struct Case {
    const char* column;
    uint8_t byte;
    double value;
  } cases[] = {
      {"gate-length", 32, 63.854875},     {"gate-length", 63, 125.714286}, {"repeat-length", 40, 79.818594},
      {"repeat-length", 254, 506.848073}, {"crush-bits", 8, 8.0},          {"crush-bits", 40, 8.0},
      {"stretch-speed", 127, 50.0},       {"stretch-speed", 254, 100.0},   {"stretch-chunk", 16, 2.902494},
      {"stretch-chunk", 64, 11.609977},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(test::columnValue(kKind, c.column, c.byte), c.value, 1e-6 * std::max(1.0, c.value))
        << c.column << " " << int(c.byte);
  auto frames = [](const char* column, uint8_t byte) {
    return static_cast<int>(std::lround(test::columnValue(kKind, column, byte) * 44.1));
  };

  for (uint8_t length : {1, 32, 63}) {
    SCOPED_TRACE(testing::Message() << "length " << int(length));
    // Gate: the sound stays whole for the half-period, then fades.
    auto gate = makeEffect<GlitchEffect>(kKind, {{1, length, K, K, K, K, K, K}});
    const auto gated = renderBlock(*gate, std::vector<float>(2 * 6000, 1.0f));
    const auto fading = std::find_if(gated.begin(), gated.end(), [](float v) { return v < 1.0f; });
    EXPECT_EQ((fading - gated.begin()) / 2, frames("gate-length", length) + 1);
    // Repeat: after one loop's length the first frame comes back.
    auto repeat = makeEffect<GlitchEffect>(kKind, {{2, K, length, 0, K, K, K, K}});
    const auto repeated = renderBlock(*repeat, ramp(6000));
    const int loop = frames("repeat-length", length);
    EXPECT_EQ(repeated[2 * static_cast<size_t>(loop) - 2], static_cast<float>(loop));
    EXPECT_EQ(repeated[2 * static_cast<size_t>(loop)], 1.0f);
  }

  // Crush: samples fall on steps of 2^bits / 65536, truncated toward zero.
  for (uint8_t bits : {0, 6, 40}) {
    auto crush = makeEffect<GlitchEffect>(kKind, {{3, K, K, K, bits, 1, K, K}});
    const double step = std::pow(2.0, test::columnValue(kKind, "crush-bits", bits));
    const auto out = renderBlock(*crush, {0.3f, -0.3f});
    EXPECT_EQ(out[0], static_cast<float>(std::trunc(std::nearbyint(0.3f * 65536.0) / step) * step / 65536))
        << int(bits);
  }

  // Stretch: a chunk later plus a cross-fade, the output plays from where the
  // slower clock has got to.
  for (auto [speed, chunk] : {std::pair<uint8_t, uint8_t>{127, 64}, {51, 32}, {254, 16}}) {
    auto stretch = makeEffect<GlitchEffect>(kKind, {{4, K, K, K, K, K, speed, chunk}});
    const int c = frames("stretch-chunk", chunk);
    const auto out = renderBlock(*stretch, ramp(c + 100));
    const double position = c * test::columnValue(kKind, "stretch-speed", speed) / 100 + 64;
    EXPECT_NEAR(out[2 * static_cast<size_t>(c + 64)] - 1, position, 1.0) << int(speed) << " " << int(chunk);
  }
}

TEST(Glitch, ZeroDivisorsAndModesAboveFourPassTheBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    uint32_t counter;
  } cases[] = {
      {"gate of length 0", {1, 0, K, K, K, K, K, K}, 300},
      {"repeat of length 0", {2, K, 0, K, K, K, K, K}, 300},
      {"crush without hold", {3, K, K, K, 8, K, K, K}, 300},
      {"stretch without chunk", {4, K, K, K, K, K, 254, K}, 300},
      {"mode 5", {5, 20, 20, 0, 8, 1, 254, 16}, 0},
      {"mode 254", {254, 20, 20, 0, 8, 1, 254, 16}, 0},
  };
  const auto in = noise(300);
  for (const Case& c : cases) {
    auto d = makeEffect<GlitchEffect>(kKind, {c.row});
    EXPECT_EQ(renderBlock(*d, in), in) << c.name;
    EXPECT_EQ(d->frameCounter, c.counter) << c.name;
    EXPECT_TRUE(std::all_of(d->history.data(), d->history.data() + 600, [](float v) { return v == 0.0f; })) << c.name;
    EXPECT_EQ(d->heldLeft, 0.0f) << c.name;
    EXPECT_EQ(d->readPosition, 0.0f) << c.name;
  }
}

TEST(Glitch, ThroughTheGraphModesStartInRenderedBlocksOnly) {
  // The trigger of row 0 waits for the first block with input.
  const Rows rows = {{2, 32, 5, 0, 0, 1, 254, 16}, {K, K, K, K, K, K, K, K}, {0, K, K, K, K, K, K, K}, {2, K, 3, 1, K, K, K, K}};
  test::expectTheGraphGatesLikeALoneEffect<GlitchEffect>(
      kKind, rows, {false, true, true, false, true}, [](size_t block, const GlitchEffect& live, const std::vector<float>&) {
        if (block == 0) {
          EXPECT_EQ(live.pendingMode, 2);
        }
        if (block == 1) {
          EXPECT_EQ(live.frameCounter, static_cast<uint32_t>(test::kThroughTheGraphFrames));
        }
        if (block == 4) {
          EXPECT_EQ(live.mode, GlitchEffect::kRepeat);
          EXPECT_EQ(live.frameCounter, static_cast<uint32_t>(test::kThroughTheGraphFrames));  // restarted in the last block
        }
      });
}

}  // namespace
}  // namespace qm
