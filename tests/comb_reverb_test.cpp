// Comb reverb: impulse response over the interleaved stream, dry/wet paths, NaN clearing, tail.
#include "devices/effects/comb_reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "effect_builder.h"
#include "effect_reference.h"

namespace qm {
namespace {

using test::impulse;
using test::makeEffect;
using test::renderBlock;

constexpr int kKind = 16;

std::vector<float> signal(int frames) {
  std::vector<float> block;
  for (int i = 0; i < frames; ++i) block.insert(block.end(), {std::sin(0.013f * i), 0.6f * std::cos(0.07f * i)});
  return block;
}

float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

TEST(CombReverb, ImpulseTravelsTheInterleavedStream) {
  // combMix = 1 and wet = 1 (bytes poked past the 254 a row can hold): the wet sum is
  // the eight lines' returns. A comb of length N returns the impulse at stream index
  // N, 2N, ... with the feedback share per pass; odd lengths land in the right channel.
  for (uint8_t feedbackByte : {0, 254}) {
    auto d = makeEffect<CombReverb>(kKind, {{0, 0, feedbackByte, 0, 0}});
    d->combMixByte = 255;
    d->wetByte = 255;
    const auto out = renderBlock(*d, impulse(1200, 1.0f, 0.0f));
    const double feedback = feedbackByte == 0 ? 0.73f : 0.73f + 0.25 * 254 / 255;
    EXPECT_NEAR(d->feedback, feedback, 1e-7);
    std::vector<double> expected(out.size(), 0.0);
    for (int length : kCombLengths)
      for (size_t i = static_cast<size_t>(length), pass = 0; i < out.size(); i += static_cast<size_t>(length), ++pass)
        expected[i] += std::pow(feedback, static_cast<double>(pass));
    EXPECT_EQ(expected[1139], 1.0);  // the first return in the right channel: frame 569
    EXPECT_EQ(expected[2232], feedback);
    for (size_t i = 0; i < out.size(); ++i) {
      if (expected[i] == 0.0)
        ASSERT_LT(std::fabs(out[i]), 1e-20f) << "frame " << i / 2 << " channel " << i % 2;
      else
        ASSERT_NEAR(out[i], expected[i], 1e-6 * expected[i]) << "frame " << i / 2 << " channel " << i % 2;
    }
  }
}

TEST(CombReverb, DryAndWetPaths) {
  const auto input = signal(3000);
  // wet 0: the output is dry x input exactly, while the combs keep running.
  auto dryOnly = makeEffect<CombReverb>(kKind, {{200, 0, 128, 200, 0}});
  const auto out = renderBlock(*dryOnly, input);
  const float dry = toFloat(200 / 255.0);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], toFloat(static_cast<double>(input[i]) * dry)) << i;
  for (int k = 0; k < kCombCount; ++k) EXPECT_EQ(dryOnly->positions[k], 6000 % kCombLengths[k]);
  // combMix 0: every comb passes its input, so the wet sum is 8 x input, whatever the lines hold.
  auto direct = makeEffect<CombReverb>(kKind, {{254, 254, 254, 254, 0}, {0, 0xFF, 0xFF, 0, 0xFF}});
  renderBlock(*direct, input);
  direct->tick();
  const auto eight = renderBlock(*direct, input);
  const double wet = 254 / 255.0;
  for (size_t i = 0; i < eight.size(); ++i) ASSERT_NEAR(eight[i], 8 * wet * input[i], 1e-5) << i;
}

TEST(CombReverb, ColumnTableGivesTheWorkingValues) {
  // By hand: dry byte / 255 in dB, feedback byte / 255 × 0.25 + 0.73 (at
  // single precision), comb mix byte / 255. Wet is the combs' sum against the
  // input: the device's wet gain in dB plus the sum's own gain, one constant
  // for every byte (tests/measured_units_test.cpp measures it from sound).
  struct Case {
    uint8_t dry, wet, feedback, combMix;
    double dryDb, feedbackPercent, combMixPercent;
  } cases[] = {
      {254, 10, 173, 254, -0.034129, 89.960784, 99.607843},
      {128, 1, 0, 0, -5.986604, 73.000002, 0.0},
      {51, 200, 254, 128, -13.979400, 97.901961, 50.196078},
  };
  std::vector<double> sumDb;
  for (const Case& c : cases) {
    const double dry = test::columnValue(kKind, "dry", c.dry);
    const double wet = test::columnValue(kKind, "wet", c.wet);
    const double feedback = test::columnValue(kKind, "feedback", c.feedback);
    const double combMix = test::columnValue(kKind, "comb-mix", c.combMix);
    EXPECT_NEAR(dry, c.dryDb, 1e-5);
    EXPECT_NEAR(feedback, c.feedbackPercent, 1e-5);
    EXPECT_NEAR(combMix, c.combMixPercent, 1e-5);
    // The device works with exactly these values once it renders.
    auto d = makeEffect<CombReverb>(kKind, {{c.dry, c.wet, c.feedback, c.combMix, 0}});
    renderBlock(*d, {});
    EXPECT_NEAR(d->dry, test::dbToGain(dry), 1e-7);
    sumDb.push_back(wet - 20 * std::log10(static_cast<double>(d->wet)));
    EXPECT_EQ(d->feedback, feedback / 100);
    EXPECT_EQ(d->combMix, combMix / 100);
  }
  // The eight combs add up louder than their input, by the same gain for every byte.
  for (double db : sumDb) EXPECT_NEAR(db, sumDb.front(), 1e-9);
  EXPECT_GT(sumDb.front(), 10.0);
  EXPECT_LT(sumDb.front(), 20.0);
  // The top byte is the loudest wet level, and 0 is silence.
  EXPECT_EQ(test::columnValue(kKind, "wet", 0), -std::numeric_limits<double>::infinity());
  for (int b = 1; b < 255; ++b)
    EXPECT_GT(test::columnValue(kKind, "wet", static_cast<uint8_t>(b)),
              test::columnValue(kKind, "wet", static_cast<uint8_t>(b - 1)));
}

TEST(CombReverb, QuietNaNsAreClearedBeforeTheLines) {
  const std::vector<uint8_t> row = {200, 150, 200, 180, 0};
  const auto input = signal(1000);
  auto d = makeEffect<CombReverb>(kKind, {row});
  auto reference = makeEffect<CombReverb>(kKind, {row});
  auto withNaN = input;
  auto zeroed = input;
  for (size_t i : {10u, 11u, 400u, 1001u}) {
    withNaN[i] = fromBits(i % 2 ? 0xFFC00000u : 0x7FC00001u);
    zeroed[i] = 0.0f;
  }
  const auto out = renderBlock(*d, withNaN);
  EXPECT_EQ(out, renderBlock(*reference, zeroed));
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // Infinities and signalling NaNs pass the check.
  auto inf = makeEffect<CombReverb>(kKind, {row});
  const auto passed = renderBlock(*inf, {INFINITY, fromBits(0x7F800001u)});
  EXPECT_TRUE(std::isinf(passed[0]));
  EXPECT_TRUE(std::isnan(passed[1]));
}

TEST(CombReverb, TailDecaysWithoutInput) {
  auto d = makeEffect<CombReverb>(kKind, {{0, 254, 128, 200, 0}});
  renderBlock(*d, signal(500));
  double previous = 1e300;
  for (int block = 0; block < 8; ++block) {
    float silent[2 * 2000] = {};
    ASSERT_EQ(d->render(silent, 2000), 1);
    double energy = 0;
    for (float v : silent) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 0.0) << block;
    EXPECT_LT(energy, previous) << block;
    previous = energy;
  }
}

TEST(CombReverb, SplitBlocksEqualOneBlock) {
  const std::vector<uint8_t> row = {180, 120, 200, 150, 0};
  const auto input = signal(2000);
  auto whole = makeEffect<CombReverb>(kKind, {row});
  auto parts = makeEffect<CombReverb>(kKind, {row});
  const auto expected = renderBlock(*whole, input);
  std::vector<float> joined;
  for (auto [from, to] : {std::pair{0, 0}, {0, 1}, {1, 999}, {999, 2000}}) {
    const auto part = renderBlock(*parts, std::vector<float>(input.begin() + 2 * from, input.begin() + 2 * to));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, expected);
}

// The device beside a transcription of its rules: bytes at their extremes,
// blocks long enough for every comb to feed back.
TEST(CombReverb, MatchesPlainTranscription) {
  struct Reference {
    uint8_t p[5] = {};
    std::vector<float> line[8];
    int pos[8] = {};
    Reference() {
      for (auto& l : line) l.assign(88200, 0.0f);
    }
    void apply(const std::vector<uint8_t>& row) {
      for (int j = 0; j < 5; ++j)
        if (row[j] != 0xFF) p[j] = row[j];
    }
    float comb(int k, float x, double feedback, double combMix) {
      const float xg = static_cast<float>(x + test::kGuard);
      const float b = line[k][static_cast<size_t>(pos[k])];
      const float mixed = static_cast<float>((1 - combMix) * xg + combMix * b);
      const float out = static_cast<float>(mixed + test::kGuard);
      const float stored = static_cast<float>(xg + feedback * b);
      line[k][static_cast<size_t>(pos[k])] = static_cast<float>(stored + test::kGuard);
      pos[k] = (pos[k] + 1) % kCombLengths[static_cast<size_t>(k)];
      return out;
    }
    void render(float* buffer, int frames) {
      const double dry = static_cast<float>(p[0] / 255.0);
      const double wet = static_cast<float>(p[1] / 255.0);
      const double feedback = static_cast<float>((p[2] / 255.0) * 0.25 + 0.7300000190734863);
      const double combMix = static_cast<float>(p[3] / 255.0);
      for (int i = 0; i < frames; ++i) {
        float& left = buffer[2 * i];
        float& right = buffer[2 * i + 1];
        for (float* v : {&left, &right}) {
          uint32_t u;
          std::memcpy(&u, v, sizeof u);
          if ((u >= 0x7FC00000u && u <= 0x7FFFFFFFu) || u >= 0xFFC00000u) *v = 0.0f;
        }
        float sumL = 0, sumR = 0;
        for (int k = 0; k < 8; ++k) {
          sumL = static_cast<float>(sumL + static_cast<double>(comb(k, left, feedback, combMix)));
          sumR = static_cast<float>(sumR + static_cast<double>(comb(k, right, feedback, combMix)));
        }
        sumL = static_cast<float>(sumL + test::kGuard);
        left = static_cast<float>(sumL * wet + left * dry);
        sumR = static_cast<float>(test::kGuard + sumR);
        right = static_cast<float>(sumR * wet + right * dry);
      }
    }
  };
  constexpr uint8_t K = 0xFF;
  const test::Rows cases[] = {
      {{254, 254, 254, 254, 254},
       {0, 254, K, 0, K},
       {K, K, 0, 254, 0},
       {127, 128, 128, 129, K},
       {1, 1, 1, 1, 1},
       {K, K, 254, K, K},
       {200, 60, 254, 200, K}},
      {{0, 0, 0, 0, 0}, {K, K, K, K, K}, {254, 254, 254, 254, K}},
  };
  uint32_t seed = 1;
  for (const test::Rows& rows : cases)
    for (test::Reach reach : {test::Reach::kSilent, test::Reach::kModerate})
      EXPECT_TRUE(test::matchesReference(kKind, rows, Reference{}, seed++ * 1000, reach));
}

}  // namespace
}  // namespace qm
