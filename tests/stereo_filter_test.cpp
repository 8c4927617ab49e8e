// Stereo filter: coefficients from the pattern, settling, bypass, channel separation.
#include "devices/effects/stereo_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "effect_builder.h"
#include "effect_reference.h"

namespace qm {
namespace {

using test::makeEffect;
using test::renderBlock;

constexpr int kKind = 4;

std::vector<float> constantBlock(int frames, float left, float right) {
  std::vector<float> block;
  for (int i = 0; i < frames; ++i) block.insert(block.end(), {left, right});
  return block;
}

TEST(StereoFilter, CutoffByteSetsSharedCoefficients) {
  struct Case {
    uint8_t cutoff;
    float f;
    float tolerance;
  } cases[] = {{254, 0.999981f, 1e-6f}, {128, 0.709281f, 1e-6f}, {0, 1e-24f, 0.0f}};
  for (const Case& c : cases) {
    auto d = makeEffect<StereoFilter>(kKind, {{1, c.cutoff, 0}});
    EXPECT_NEAR(d->left.f, c.f, c.tolerance) << int(c.cutoff);
    EXPECT_EQ(d->left.q, 1.0f);
    EXPECT_EQ(d->right.f, d->left.f);
    EXPECT_EQ(d->right.q, d->left.q);
  }
  // Cutoff 0: the low-pass output is practically silent.
  auto closed = makeEffect<StereoFilter>(kKind, {{1, 0, 0}});
  for (float v : renderBlock(*closed, constantBlock(256, 1.0f, -1.0f))) EXPECT_LT(std::fabs(v), 1e-20f);
}

TEST(StereoFilter, LowPassSettlesAtOneMinusResonance) {
  struct Case {
    uint8_t resonance;
    double level;
  } cases[] = {{0, 1.0}, {128, 1.0 - 128 / 255.0}, {51, 0.8}};
  for (const Case& c : cases) {
    auto d = makeEffect<StereoFilter>(kKind, {{1, 30, c.resonance}});
    const auto out = renderBlock(*d, constantBlock(4000, 1.0f, -0.5f));
    EXPECT_NEAR(out[out.size() - 2], c.level, 1e-5) << int(c.resonance);
    EXPECT_NEAR(out[out.size() - 1], -0.5 * c.level, 1e-5) << int(c.resonance);
  }
}

TEST(StereoFilter, BypassModesPassInputAndResumeFromKeptStates) {
  const std::vector<uint8_t> sweep = {1, 40, 100};
  std::vector<float> input;
  for (int i = 0; i < 300; ++i) input.insert(input.end(), {std::sin(0.05f * i), std::cos(0.11f * i)});
  // Mode 0, and modes above 5, leave the block and the states alone.
  for (uint8_t bypass : {0, 6, 200}) {
    auto d = makeEffect<StereoFilter>(kKind, {sweep, {bypass, 0xFF, 0xFF}, {1, 0xFF, 0xFF}});
    auto reference = makeEffect<StereoFilter>(kKind, {sweep});
    EXPECT_EQ(renderBlock(*d, input), renderBlock(*reference, input));
    const StateVariableFilter before = d->left;
    d->tick();
    EXPECT_EQ(renderBlock(*d, input), input) << int(bypass);
    EXPECT_EQ(d->left.low, before.low);
    EXPECT_EQ(d->left.band, before.band);
    EXPECT_EQ(d->left.high, before.high);
    d->tick();
    EXPECT_EQ(renderBlock(*d, input), renderBlock(*reference, input)) << int(bypass);
  }
}

TEST(StereoFilter, CoefficientsFollowOnlyCutoffAndResonanceColumns) {
  // Only column 2 set: recomputed with the cutoff byte kept from the first row.
  auto d = makeEffect<StereoFilter>(kKind, {{2, 100, 0}, {0xFF, 0xFF, 128}}, 2);
  auto reference = makeEffect<StereoFilter>(kKind, {{2, 100, 128}});
  EXPECT_EQ(d->left.f, reference->left.f);
  EXPECT_EQ(d->left.q, reference->left.q);
  EXPECT_EQ(d->right.q, reference->left.q);
  // Only column 0 set: the coefficients are not recomputed.
  auto m = makeEffect<StereoFilter>(kKind, {{2, 100, 0}, {3, 0xFF, 0xFF}});
  m->left.f = 0.25f;
  m->tick();
  EXPECT_EQ(m->mode, 3);
  EXPECT_EQ(m->left.f, 0.25f);
  // Never set: zero coefficients, near-silence in modes 1 to 4.
  for (uint8_t mode : {1, 2, 3, 4}) {
    auto unset = makeEffect<StereoFilter>(kKind, {{mode, 0xFF, 0xFF}});
    for (float v : renderBlock(*unset, constantBlock(64, 1.0f, 1.0f))) EXPECT_LT(std::fabs(v), 1e-20f) << int(mode);
  }
}

TEST(StereoFilter, ChannelsAreSeparate) {
  std::vector<float> leftOnly, both;
  for (int i = 0; i < 500; ++i) {
    const float l = std::sin(0.03f * i);
    leftOnly.insert(leftOnly.end(), {l, 0.0f});
    both.insert(both.end(), {l, 0.7f * std::cos(0.2f * i)});
  }
  for (uint8_t mode : {1, 2, 3, 4}) {
    auto a = makeEffect<StereoFilter>(kKind, {{mode, 60, 100}});
    auto b = makeEffect<StereoFilter>(kKind, {{mode, 60, 100}});
    const auto outA = renderBlock(*a, leftOnly);
    const auto outB = renderBlock(*b, both);
    for (size_t i = 0; i < outA.size(); i += 2) {
      EXPECT_EQ(outA[i], outB[i]) << "mode " << int(mode) << " frame " << i / 2;
      EXPECT_LT(std::fabs(outA[i + 1]), 1e-20f) << "mode " << int(mode) << " frame " << i / 2;
    }
  }
}

// The device beside a transcription of its rules, over every mode, bytes at
// their extremes, the keep rule and blocks split at odd places.
TEST(StereoFilter, MatchesPlainTranscription) {
  struct Reference {
    int mode = 0, cutoff = 0, resonance = 0;
    test::RefFilter left, right;
    Reference() {
      left.init();
      right.init();
    }
    void apply(const std::vector<uint8_t>& row) {
      if (row[0] != 0xFF) mode = row[0];
      if (row[1] != 0xFF) cutoff = row[1];
      if (row[2] != 0xFF) resonance = row[2];
      if (row[1] == 0xFF && row[2] == 0xFF) return;
      left.set(static_cast<float>(cutoff * 172.94117647058823), static_cast<float>(resonance / 255.0));
      right.f = left.f;
      right.q = left.q;
    }
    void render(float* buffer, int frames) {
      for (int i = 0; i < frames; ++i) {
        buffer[2 * i] = left.run(mode, buffer[2 * i]);
        buffer[2 * i + 1] = right.run(mode, buffer[2 * i + 1]);
      }
    }
  };
  test::Rows sweep;  // every cutoff and resonance byte
  for (int b = 0; b < 255; ++b)
    sweep.push_back({static_cast<uint8_t>(1 + b % 4), static_cast<uint8_t>(b), static_cast<uint8_t>(254 - b)});
  const test::Rows cases[] = {
      sweep,
      {{1, 254, 0}, {2, 0, 254}, {3, 128, 128}, {4, 1, 1}, {5, 254, 254}, {0, 0xFF, 0xFF}, {1, 0xFF, 0xFF}},
      {{1, 0xFF, 0xFF}, {2, 0xFF, 0xFF}, {4, 0xFF, 0xFF}, {0xFF, 0xFF, 77}, {0xFF, 201, 0xFF}},
      {{6, 100, 50}, {1, 0xFF, 0xFF}, {254, 30, 0xFF}, {3, 0xFF, 200}},
      {{1, 0, 0}, {0xFF, 17, 17}, {0xFF, 34, 34}, {0xFF, 85, 85}, {0xFF, 170, 170}, {0xFF, 253, 253}},
      {{2, 254, 254}, {3, 254, 253}, {4, 127, 254}},
  };
  uint32_t seed = 1;
  for (const test::Rows& rows : cases)
    for (test::Reach reach : {test::Reach::kSilent, test::Reach::kModerate})
      EXPECT_TRUE(test::matchesReference(kKind, rows, Reference{}, seed++ * 1000, reach));
}

// The block path against the plain per-sample loop: random rows over every
// mode (bypass ones included), cutoff and resonance, with keep bytes.
TEST(StereoFilter, BlockPathMatchesReferenceLoop) {
  const auto states = [](const StereoFilter& d) {
    std::vector<float> out;
    for (const StateVariableFilter* s : {&d.left, &d.right})
      out.insert(out.end(), {s->low, s->high, s->band, s->notch});
    return out;
  };
  uint32_t state = 12345;
  const auto byte = [&state](int keepOneIn) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 8;
    return r % static_cast<uint32_t>(keepOneIn) == 0 ? uint8_t{0xFF} : static_cast<uint8_t>(r >> 8);
  };
  for (int run = 0; run < 6; ++run) {
    test::Rows rows;
    for (int r = 0; r < 6; ++r) rows.push_back({static_cast<uint8_t>(byte(5) % 8), byte(4), byte(4)});
    rows[0][1] = byte(1000);  // coefficients always set
    EXPECT_TRUE(test::matchesReferenceLoop<StereoFilter>(kKind, rows, 100u * static_cast<uint32_t>(run), states));
  }
}

// A sine through the device, and its level once settled, in dB.
double settledLevelDb(StereoFilter& d, double hz) {
  std::vector<float> block;
  for (int i = 0; i < 8000; ++i) {
    const float x = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * hz * i / 44100));
    block.insert(block.end(), {x, x});
  }
  const auto out = renderBlock(d, block);
  float peak = 0;
  for (size_t i = out.size() / 2; i < out.size(); i += 2) peak = std::max(peak, std::fabs(out[i]));
  return 20 * std::log10(peak / 0.5);
}

TEST(StereoFilter, ColumnTableGivesTheCoefficientsTheFilterUses) {
  // Cutoff: the low-pass's corner at resonance 0, where the device, rendered,
  // passes a sine 3 dB down. Resonance: byte / 255 as a percentage, which the
  // device's q is set from.
  struct Case {
    uint8_t cutoff, resonance;
    double percent;
  } cases[] = {{1, 0, 0.0}, {18, 51, 20.0}, {23, 128, 50.19608}, {46, 200, 78.43137}, {120, 254, 99.60784}};
  for (const Case& c : cases) {
    const double hz = test::columnValue(kKind, "cutoff", c.cutoff);
    const double percent = test::columnValue(kKind, "resonance", c.resonance);
    EXPECT_NEAR(percent, c.percent, 1e-4) << int(c.resonance);
    auto corner = makeEffect<StereoFilter>(kKind, {{1, c.cutoff, 0}});
    EXPECT_NEAR(settledLevelDb(*corner, hz), -3.01, 0.1) << int(c.cutoff) << " at " << hz << " Hz";
    auto d = makeEffect<StereoFilter>(kKind, {{1, c.cutoff, c.resonance}});
    test::RefFilter reference;
    reference.set(0.0f, static_cast<float>(percent / 100));
    EXPECT_EQ(d->left.q, reference.q) << int(c.resonance);
  }
  // A higher byte never lowers the corner, 0 closes the filter, and it stays
  // within the sound's band; 18 is near 1 kHz, as the meaning says.
  EXPECT_EQ(test::columnValue(kKind, "cutoff", 0), 0.0);
  for (int b = 1; b < 255; ++b) {
    EXPECT_GE(test::columnValue(kKind, "cutoff", static_cast<uint8_t>(b)),
              test::columnValue(kKind, "cutoff", static_cast<uint8_t>(b - 1)))
        << b;
    EXPECT_LE(test::columnValue(kKind, "cutoff", static_cast<uint8_t>(b)), 22050.0) << b;
  }
  EXPECT_NEAR(test::columnValue(kKind, "cutoff", 18), 1000.0, 100.0);
  // Around the corner: a quarter of it passes, four times it is cut.
  const double corner = test::columnValue(kKind, "cutoff", 23);
  auto d = makeEffect<StereoFilter>(kKind, {{1, 23, 0}});
  EXPECT_NEAR(settledLevelDb(*d, corner / 4), 0.0, 0.5);
  auto above = makeEffect<StereoFilter>(kKind, {{1, 23, 0}});
  EXPECT_LT(settledLevelDb(*above, 4 * corner), -20.0);
}

TEST(StereoFilter, ReturnsOutputAlsoForZeroFrames) {
  auto d = makeEffect<StereoFilter>(kKind, {{0, 0, 0}});
  float sample[2] = {0.5f, -0.5f};
  EXPECT_EQ(d->render(sample, 0), 1);
  EXPECT_EQ(d->render(sample, 1), 1);
  EXPECT_EQ(sample[0], 0.5f);
}

}  // namespace
}  // namespace qm
