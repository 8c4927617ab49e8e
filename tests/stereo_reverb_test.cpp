// Stereo reverb: the impulse response of the bare network, the dry path,
// channel separation, the tail and its damping, render and the plain
// renderReference agreeing bit for bit, and rendering in every block of the
// graph.
#include "devices/effects/stereo_reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "effect_builder.h"
#include "effect_reference.h"
#include "test_devices.h"
#include "through_the_graph.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using test::impulse;
using test::makeEffect;
using test::renderBlock;
using test::Rows;

constexpr int kKind = 22;

using test::noise;
using test::ScriptedSource;

double energy(const std::vector<float>& block, int channel) {
  double e = 0;
  for (size_t i = static_cast<size_t>(channel); i < block.size(); i += 2) e += static_cast<double>(block[i]) * block[i];
  return e;
}

TEST(StereoReverb, ImpulseResponseOfTheBareNetwork) {
  // No feedback, damping or all-pass feedback: each comb returns the impulse
  // once after its length, and all-pass a turns x into x delayed by its
  // length minus x, so the response is the sum over the combs k and the
  // subsets S of the all-passes of (-1)^(4 - |S|) at N_k + sum of S.
  auto d = makeEffect<StereoReverb>(kKind, {{0, 254, 0, 0, 0}});
  const double wet = toFloat(toFloat(254 / 255.0) * static_cast<double>(toFloat(254 / 255.0)));
  const int combs[] = {1557, 1617, 1491, 1422, 1277, 1356, 1188, 1116};
  const int allPasses[] = {225, 557, 441, 341};
  std::map<int, double> expected;
  for (int comb : combs)
    for (int s = 0; s < 16; ++s) {
      int delay = comb;
      int sign = 1;
      for (int a = 0; a < 4; ++a) {
        if (s & (1 << a))
          delay += allPasses[a];
        else
          sign = -sign;
      }
      expected[delay] += sign * wet;
    }
  const int frames = 3300;  // the longest path is 1617 + 225 + 557 + 441 + 341 = 3181 frames
  const auto out = renderBlock(*d, impulse(frames, 1.0f, 0.0f));
  for (int n = 0; n < frames; ++n) {
    const auto it = expected.find(n);
    ASSERT_NEAR(out[2 * static_cast<size_t>(n)], it == expected.end() ? 0.0 : it->second, 1e-6) << "frame " << n;
    ASSERT_LT(std::fabs(out[2 * static_cast<size_t>(n) + 1]), 1e-20f) << "frame " << n;
  }
}

TEST(StereoReverb, ColumnTableGivesTheWorkingValues) {
  // By hand: dry byte / 255 in dB, the three shares byte / 255. Wet is the
  // reverberated sound against the input: the device's wet gain, (byte /
  // 255)², in dB plus the network's own gain, one constant for every byte
  // (tests/measured_units_test.cpp measures it from sound).
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint8_t bytes[5];
    double dryDb, wetGainDb, feedback, damping, allPass;
  } cases[] = {
      {{254, 27, 214, 51, 128}, -0.034129, -39.007057, 83.921569, 20.0, 50.196078},
      {{186, 16, 251, 7, 131}, -2.740545, -48.096808, 98.431373, 2.745098, 51.372549},
      {{0, 254, 0, 254, 1}, -inf, -0.068259, 0.0, 99.607843, 0.392157},
  };
  const char* const names[] = {"dry", "wet", "feedback", "damping", "all-pass-feedback"};
  std::vector<double> networkDb;
  for (const Case& c : cases) {
    const double expected[] = {c.dryDb, c.wetGainDb, c.feedback, c.damping, c.allPass};
    double value[5];
    for (int j = 0; j < 5; ++j) {
      value[j] = test::columnValue(kKind, names[j], c.bytes[j]);
      if (j == 1) continue;
      if (std::isinf(expected[j])) {
        EXPECT_EQ(value[j], expected[j]) << names[j];
      } else {
        EXPECT_NEAR(value[j], expected[j], 1e-5) << names[j] << " " << int(c.bytes[j]);
      }
    }
    // The device works with exactly these values once it renders.
    auto d = makeEffect<StereoReverb>(kKind, {std::vector<uint8_t>(std::begin(c.bytes), std::end(c.bytes))});
    renderBlock(*d, {});
    EXPECT_NEAR(d->dry, test::dbToGain(value[0]), 1e-7);
    EXPECT_NEAR(20 * std::log10(static_cast<double>(d->wet)), c.wetGainDb, 1e-5);
    networkDb.push_back(value[1] - 20 * std::log10(static_cast<double>(d->wet)));
    EXPECT_EQ(d->feedback, value[2] / 100);
    EXPECT_EQ(d->damping, value[3] / 100);
    EXPECT_EQ(d->allPassFeedback, value[4] / 100);
  }
  // The network runs louder than its input, by the same gain for every byte.
  for (double db : networkDb) EXPECT_NEAR(db, networkDb.front(), 1e-9);
  EXPECT_GT(networkDb.front(), 20.0);
  EXPECT_LT(networkDb.front(), 30.0);
}

TEST(StereoReverb, WithoutWetTheOutputIsTheScaledDryInput) {
  auto d = makeEffect<StereoReverb>(kKind, {{186, 0, 246, 4, 131}});
  const float dry = toFloat(186 / 255.0);
  for (int block = 0; block < 3; ++block) {
    const auto in = noise(2000, 2000 * block);
    const auto out = renderBlock(*d, in);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(out[i], toFloat(toFloat(static_cast<double>(in[i]) * dry) + static_cast<double>(kDenormalGuard)))
          << "value " << i;
  }
  // The network kept running underneath.
  EXPECT_EQ(d->positions[0], 6000 % 1557);
}

TEST(StereoReverb, ChannelsNeverMix) {
  struct Case {
    float left, right;
  } cases[] = {{1.0f, 0.0f}, {0.0f, -1.0f}};
  for (const Case& c : cases) {
    auto d = makeEffect<StereoReverb>(kKind, {{0, 200, 251, 7, 131}});
    auto out = renderBlock(*d, impulse(20000, c.left, c.right));
    const int silent = c.left == 0.0f ? 0 : 1;
    for (size_t i = static_cast<size_t>(silent); i < out.size(); i += 2)
      ASSERT_LT(std::fabs(out[i]), 1e-20f) << "frame " << i / 2;
    EXPECT_GT(energy(out, 1 - silent), 0.1);
  }
}

TEST(StereoReverb, TailRingsOutAndDampingShortensIt) {
  // Energy of the left channel per block of 4410 frames after an impulse,
  // relative to the first block.
  auto tail = [](uint8_t damping) {
    auto d = makeEffect<StereoReverb>(kKind, {{0, 254, 251, damping, 131}});
    std::vector<double> e;
    for (int block = 0; block < 12; ++block) {
      auto in = block == 0 ? impulse(4410, 1.0f, 0.0f) : std::vector<float>(2 * 4410, 0.0f);
      EXPECT_EQ(d->render(in.data(), 4410), 1);
      e.push_back(energy(in, 0));
    }
    const double first = e[0];
    for (double& v : e) v /= first;
    return e;
  };
  // Undamped, the combs build up over the second block and then decay
  // slowly; almost fully damped, the recirculation is all but gone.
  const auto open = tail(0);
  for (size_t b = 2; b < open.size(); ++b) EXPECT_LT(open[b], open[b - 1]) << "block " << b;
  EXPECT_GT(open.back(), 0.1);
  const auto damped = tail(254);
  EXPECT_LT(damped[2], 2e-3);
  EXPECT_LT(damped.back(), 1e-3 * open.back());
}

void expectSameState(StereoReverb& a, StereoReverb& b) {
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(std::memcmp(a.combFilterState.data(), b.combFilterState.data(), sizeof a.combFilterState), 0);
  for (int k = 0; k < StereoReverb::kLineCount; ++k)
    ASSERT_EQ(std::memcmp(a.lines[static_cast<size_t>(k)].data(), b.lines[static_cast<size_t>(k)].data(),
                          2 * sizeof(float) * static_cast<size_t>(StereoReverb::kDelayLengths[static_cast<size_t>(k)])),
              0)
        << "line " << k;
}

TEST(StereoReverb, RenderAndRenderReferenceAgreeBitForBit) {
  const Rows settings[] = {
      {{254, 16, 251, 7, 131}}, {{186, 25, 246, 4, 131}}, {{254, 254, 254, 254, 254}}, {{0, 200, 0, 0, 0}},
      {{100, 180, 254, 0, 200}, {0xFF, 0xFF, 120, 90, 0xFF}},
  };
  // Noise with spikes, huge values, and subnormal and tiny inputs.
  std::vector<float> in = noise(12000);
  for (size_t i = 0; i < in.size(); i += 997) in[i] = 1e30f;
  for (size_t i = 1; i < in.size(); i += 389) in[i] = -3e-39f;
  for (size_t i = 5; i < in.size(); i += 101) in[i] = 1e-30f;
  for (size_t i = 8000; i < in.size(); ++i) in[i] = 0.0f;  // a silent stretch: the tail
  for (const Rows& rows : settings) {
    auto fast = makeEffect<StereoReverb>(kKind, rows);
    auto plain = makeEffect<StereoReverb>(kKind, rows);
    int done = 0;
    int row = 1;
    for (int frames : {0, 1, 777, 4410, 3000, 3812}) {
      std::vector<float> a(in.begin() + 2 * done, in.begin() + 2 * (done + frames));
      std::vector<float> b = a;
      EXPECT_EQ(fast->render(a.data(), frames), 1);
      EXPECT_EQ(plain->renderReference(b.data(), frames), 1);
      ASSERT_TRUE(a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) << "block at " << done;
      done += frames;
      if (row++ < static_cast<int>(rows.size())) {
        fast->tick();
        plain->tick();
      }
    }
    expectSameState(*fast, *plain);
    // Values of every reach (huge, subnormal, non-finite) and long silences,
    // in which the states decay down to the guards.
    const auto states = [](const StereoReverb& d) {
      std::vector<float> all(d.combFilterState.begin(), d.combFilterState.end());
      for (int k = 0; k < StereoReverb::kLineCount; ++k) {
        const float* line = d.lines[static_cast<size_t>(k)].data();
        all.insert(all.end(), line, line + 2 * StereoReverb::kDelayLengths[static_cast<size_t>(k)]);
        all.push_back(static_cast<float>(d.positions[static_cast<size_t>(k)]));
      }
      return all;
    };
    EXPECT_TRUE(test::matchesReferenceLoop<StereoReverb>(kKind, rows, 22, states));
  }
}

// A plain scalar transcription of one channel's network in float arithmetic,
// valid while no operand is subnormal.
struct ChannelModel {
  std::vector<std::vector<float>> lines;
  float state[8] = {};
  int pos[12] = {};
  ChannelModel() {
    for (int32_t n : StereoReverb::kDelayLengths) lines.emplace_back(static_cast<size_t>(n), 0.0f);
  }
  static float guard(float v) { return toFloat(static_cast<double>(v) + static_cast<double>(kDenormalGuard)); }
  float step(float x, float dry, float wet, float feedback, float damping, float allPass) {
    float acc = 0.0f;
    for (int k = 0; k < 8; ++k) {
      float& cell = lines[static_cast<size_t>(k)][static_cast<size_t>(pos[k])];
      const float o = cell;
      state[k] = state[k] * damping + o * (1.0f - damping);
      cell = guard(feedback * state[k] + x);
      pos[k] = (pos[k] + 1) % StereoReverb::kDelayLengths[static_cast<size_t>(k)];
      acc = acc + o;
    }
    for (int k = 8; k < 12; ++k) {
      float& cell = lines[static_cast<size_t>(k)][static_cast<size_t>(pos[k])];
      const float o = cell;
      cell = guard(allPass * o + acc);
      pos[k] = (pos[k] + 1) % StereoReverb::kDelayLengths[static_cast<size_t>(k)];
      acc = o - acc;
    }
    return guard(x * dry + acc * wet);
  }
};

TEST(StereoReverb, MatchesAScalarTranscriptionBitForBit) {
  // The song's three settings, extremes, and a row change between blocks.
  const Rows settings[] = {{{254, 16, 251, 7, 131}},
                           {{186, 25, 246, 4, 131}},
                           {{254, 8, 251, 11, 131}},
                           {{254, 254, 254, 0, 254}, {1, 0xFF, 0xFF, 254, 0}}};
  for (const Rows& rows : settings) {
    auto d = makeEffect<StereoReverb>(kKind, rows);
    ChannelModel left, right;
    int done = 0;
    int row = 1;
    for (int frames : {0, 3000, 1, 4410}) {
      auto in = noise(frames, done);
      std::vector<float> expected = in;
      std::vector<double> v(5);
      for (int c = 0; c < 5; ++c) v[static_cast<size_t>(c)] = d->params[static_cast<size_t>(c)] / 255.0;
      const float dry = toFloat(v[0]), w = toFloat(v[1]), wet = w * w, feedback = toFloat(v[2]);
      const float damping = toFloat(v[3]), allPass = toFloat(v[4]);
      for (int n = 0; n < frames; ++n) {
        float* f = expected.data() + 2 * n;
        f[0] = left.step(f[0], dry, wet, feedback, damping, allPass);
        f[1] = right.step(f[1], dry, wet, feedback, damping, allPass);
      }
      EXPECT_EQ(d->render(in.data(), frames), 1);
      ASSERT_EQ(in, expected) << "block at " << done;
      done += frames;
      if (row++ < static_cast<int>(rows.size())) d->tick();
    }
  }
}

TEST(StereoReverb, SubnormalOperandsCountAsZero) {
  // A subnormal filter state times a damping near 1 stays subnormal unless
  // it is read as zero; with empty lines the state then becomes exactly 0.
  for (bool reference : {false, true}) {
    auto d = makeEffect<StereoReverb>(kKind, {{254, 100, 200, 254, 100}});
    for (size_t i = 0; i < d->combFilterState.size(); ++i) d->combFilterState[i] = (i % 2 ? -3e-39f : 1e-40f);
    std::vector<float> frame = {0.0f, 0.0f};
    reference ? d->renderReference(frame.data(), 1) : d->render(frame.data(), 1);
    for (float s : d->combFilterState) EXPECT_EQ(std::fpclassify(s), FP_ZERO) << "reference " << reference;
  }
}

TEST(StereoReverb, ThroughTheGraphRendersEveryBlockAndRingsOut) {
  const Rows rows = {{254, 200, 251, 7, 131}, {0xFF, 120, 0xFF, 0xFF, 0xFF}};
  const std::vector<bool> active = {true, false, false, true, false};
  test::expectTheGraphGatesLikeALoneEffect<StereoReverb>(
      kKind, rows, active, [&](size_t block, const StereoReverb&, const std::vector<float>& out) {
        if (!active[block]) {
          EXPECT_GT(energy(out, 0), 1e-6) << "block " << block;
        }
      });
}

}  // namespace
}  // namespace qm
