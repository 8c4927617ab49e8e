// Three-band equalizer: neutral gain, cut and boost levels, the shared interleaved chain.
#include "devices/effects/equalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "effect_builder.h"
#include "effect_reference.h"

namespace qm {
namespace {

using test::makeEffect;
using test::renderBlock;

constexpr int kKind = 9;
constexpr uint8_t K = 0xFF;  // keep

std::vector<float> stereoSignal(int frames) {
  std::vector<float> block;
  for (int i = 0; i < frames; ++i) block.insert(block.end(), {0.8f * std::sin(0.02f * i), 0.5f * std::sin(0.3f * i)});
  return block;
}

TEST(Equalizer, NeutralGainsPassTheInputWhileFiltersRun) {
  auto d = makeEffect<Equalizer>(kKind, {{128, 128, 128, 100, 50, 20, 100, 120, 200}});
  const auto input = stereoSignal(2000);
  const auto out = renderBlock(*d, input);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], input[i]) << i;
  EXPECT_NE(d->lowFilter.low, 0.0f);
  EXPECT_NE(d->midFilter.band, 0.0f);
  EXPECT_NE(d->highFilter.high, 0.0f);
}

TEST(Equalizer, SteadyInputSettlesByBandAndGain) {
  // A constant 1.0 on both channels: low-pass settles at 1, high-pass and band-pass at 0.
  struct Case {
    std::vector<uint8_t> row;
    double level;
  } cases[] = {
      {{1, 128, 128, 254, 0, K, K, K, K}, 1.0 / 128},                 // low cut blends towards the high-pass
      {{64, 128, 128, 254, 0, K, K, K, K}, 0.5},                      // half-way
      {{254, 128, 128, 254, 0, K, K, K, K}, 1.0 + 126.0 / 127 * 20},  // low boost adds the low-pass x 19.84
      {{128, 128, 1, K, K, K, K, 30, 0}, 1.0},                        // high cut keeps the low-pass
      {{128, 128, 254, K, K, K, K, 30, 0}, 1.0},                      // high boost adds a high-pass of 0
      {{128, 0, 128, K, K, 20, 0, K, K}, 1.0},                        // mid cut: the notch passes DC
      {{128, 254, 128, K, K, 20, 0, K, K}, 1.0},                      // mid boost adds a band-pass of 0
  };
  for (const Case& c : cases) {
    auto d = makeEffect<Equalizer>(kKind, {c.row});
    const auto out = renderBlock(*d, std::vector<float>(2 * 20000, 1.0f));
    EXPECT_NEAR(out[out.size() - 2], c.level, 1e-4 * c.level)
        << int(c.row[0]) << " " << int(c.row[1]) << " " << int(c.row[2]);
    EXPECT_EQ(out[out.size() - 2], out[out.size() - 1]);
  }
}

TEST(Equalizer, OneChainServesBothChannels) {
  std::vector<float> leftOnly;
  for (int i = 0; i < 1000; ++i) leftOnly.insert(leftOnly.end(), {std::sin(0.01f * i), 0.0f});
  auto d = makeEffect<Equalizer>(kKind, {{100, 128, 128, 200, 0, K, K, K, K}});
  const auto out = renderBlock(*d, leftOnly);
  double rightEnergy = 0;
  for (size_t i = 1; i < out.size(); i += 2) rightEnergy += out[i] * static_cast<double>(out[i]);
  EXPECT_GT(rightEnergy, 1.0);
  // The chain sees the stream in buffer order: rendering it as one mono channel
  // through three separate blocks gives the same samples.
  auto mono = makeEffect<Equalizer>(kKind, {{100, 128, 128, 200, 0, K, K, K, K}});
  std::vector<float> split(leftOnly.begin(), leftOnly.begin() + 600);
  std::vector<float> rest(leftOnly.begin() + 600, leftOnly.end());
  auto a = renderBlock(*mono, split);
  auto b = renderBlock(*mono, rest);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, out);
}

TEST(Equalizer, EachBandRecomputesOnlyWhenItsColumnsAreSet) {
  auto d = makeEffect<Equalizer>(kKind, {{128, 128, 128, 100, 10, 90, 20, 150, 30}, {K, K, K, K, K, K, 200, K, K}});
  d->lowFilter.f = 0.125f;
  d->highFilter.q = 0.25f;
  d->tick();
  auto reference = makeEffect<Equalizer>(kKind, {{128, 128, 128, 100, 10, 90, 200, 150, 30}});
  EXPECT_EQ(d->midFilter.f, reference->midFilter.f);
  EXPECT_EQ(d->midFilter.q, reference->midFilter.q);
  EXPECT_EQ(d->lowFilter.f, 0.125f);
  EXPECT_EQ(d->highFilter.q, 0.25f);
  // The low band steps 2 Hz a byte, the others 44100/255 Hz.
  auto scales = makeEffect<Equalizer>(kKind, {{128, 128, 128, 173, 0, 2, 0, 2, 0}});
  const double pi = std::acos(-1.0);
  EXPECT_NEAR(scales->lowFilter.f, std::sin(pi * 346 / 88200), 1e-7);
  EXPECT_NEAR(scales->midFilter.f, std::sin(pi * (2 * 44100 / 255.0) / 88200), 1e-7);
  EXPECT_EQ(scales->highFilter.f, scales->midFilter.f);
}

TEST(Equalizer, BandWithoutCoefficientsCutsToSilenceOrPasses) {
  const auto input = stereoSignal(200);
  struct Case {
    std::vector<uint8_t> gains;
    bool silent;
  } cases[] = {{{0, 128, 128}, true},    {{128, 0, 128}, true},    {{128, 128, 0}, true},
               {{128, 128, 128}, false}, {{254, 128, 128}, false}, {{128, 254, 254}, false}};
  for (const Case& c : cases) {
    auto d = makeEffect<Equalizer>(kKind, {c.gains});
    const auto out = renderBlock(*d, input);
    for (size_t i = 0; i < out.size(); ++i) {
      if (c.silent)
        ASSERT_LT(std::fabs(out[i]), 1e-20f) << i;
      else
        ASSERT_NEAR(out[i], input[i], 1e-6 * std::fabs(input[i]) + 1e-20) << i;
    }
  }
}

// The device beside a transcription of its rules: gain bytes at and around
// 0, 128 and 254, every cutoff and resonance byte, the keep rule per band.
TEST(Equalizer, ColumnTableMatchesTheBands) {
  // Gain at a band's centre: g / 128 for a cut, 1 + (g - 128) / 127 × 20 for a boost.
  const double inf = std::numeric_limits<double>::infinity();
  struct Gain {
    uint8_t g;
    double db;
  } gains[] = {{0, -inf}, {64, -6.020600}, {128, 0.0}, {129, 1.270272}, {192, 20.889808}, {254, 26.379004}};
  for (const Gain& c : gains) {
    for (const char* column : {"low-gain", "mid-gain", "high-gain"}) {
      const double db = test::columnValue(kKind, column, c.g);
      if (std::isinf(c.db)) {
        EXPECT_EQ(db, c.db) << column;
      } else {
        EXPECT_NEAR(db, c.db, 1e-5) << column << " " << int(c.g);
      }
    }
    // A steady input settles below the low band's corner at that gain (to the
    // few parts in a million that the float filter settles to).
    auto d = makeEffect<Equalizer>(kKind, {{c.g, 128, 128, 254, 0, 12, 0, 58, 0}});
    const float x = 0.01f;
    const auto out = renderBlock(*d, std::vector<float>(2 * 20000, x));
    const double expected = std::isinf(c.db) ? 0.0 : x * test::dbToGain(c.db);
    EXPECT_NEAR(out.back(), expected, 1e-5 * std::max(expected, 1e-2 * x)) << int(c.g);
  }
  // Cutoffs: where a band's full cut turns, at resonance 0, rendered: the
  // low band's high-pass and the high band's low-pass pass a sine there 3 dB
  // down, the middle band's notch is deepest there. Resonance byte / 255,
  // which the band's q is set from.
  const auto levelDb = [](std::vector<uint8_t> row, double hz) {
    auto d = makeEffect<Equalizer>(kKind, {row});
    std::vector<float> block;
    for (int i = 0; i < 16000; ++i) {
      const float x = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 44100));
      block.insert(block.end(), {x, x});
    }
    const auto out = renderBlock(*d, block);
    double power = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) power += static_cast<double>(out[i]) * out[i];
    return 10 * std::log10(power / (out.size() / 2) / 0.125);
  };
  struct Band {
    int column;  // the cutoff's; the resonance follows it
    uint8_t cutoffByte, resonanceByte;
    double percent;
    StateVariableFilter Equalizer::*filter;
  } bands[] = {
      {3, 200, 40, 15.686275, &Equalizer::lowFilter},
      {3, 60, 254, 99.607843, &Equalizer::lowFilter},
      {5, 12, 0, 0.0, &Equalizer::midFilter},
      {5, 40, 0, 0.0, &Equalizer::midFilter},
      {7, 58, 128, 50.196078, &Equalizer::highFilter},
      {7, 20, 0, 0.0, &Equalizer::highFilter},
  };
  const char* const names[] = {"low-cutoff",    "low-resonance", "mid-cutoff",
                               "mid-resonance", "high-cutoff",   "high-resonance"};
  for (const Band& b : bands) {
    const char* cutoff = names[b.column - 3];
    SCOPED_TRACE(testing::Message() << cutoff << " " << int(b.cutoffByte));
    const double hz = test::columnValue(kKind, cutoff, b.cutoffByte);
    const double percent = test::columnValue(kKind, names[b.column - 2], b.resonanceByte);
    EXPECT_NEAR(percent, b.percent, 1e-5);
    std::vector<uint8_t> row = {128, 128, 128, 200, 0, 12, 0, 58, 0};
    row[static_cast<size_t>(b.column)] = b.cutoffByte;
    row[static_cast<size_t>(b.column + 1)] = b.resonanceByte;
    auto d = makeEffect<Equalizer>(kKind, {row});
    test::RefFilter reference;
    reference.set(0.0f, static_cast<float>(percent / 100));
    EXPECT_EQ(((*d).*b.filter).q, reference.q);
    // The band's full cut at resonance 0.
    std::vector<uint8_t> cut = {128, 128, 128, 200, 0, 12, 0, 58, 0};
    cut[static_cast<size_t>((b.column - 3) / 2)] = 0;
    cut[static_cast<size_t>(b.column)] = b.cutoffByte;
    if (b.column == 5) {
      // Deepest at the centre (5 % either side passes more), and a notch.
      const double centre = levelDb(cut, hz);
      EXPECT_LT(centre, levelDb(cut, 0.95 * hz));
      EXPECT_LT(centre, levelDb(cut, 1.05 * hz));
      EXPECT_LT(centre, -15.0);
    } else {
      EXPECT_NEAR(levelDb(cut, hz), -3.01, 0.15) << hz << " Hz";
    }
  }
  // A higher byte never lowers a cutoff.
  for (const char* cutoff : {"low-cutoff", "mid-cutoff", "high-cutoff"})
    for (int v = 1; v < 255; ++v)
      EXPECT_GE(test::columnValue(kKind, cutoff, static_cast<uint8_t>(v)),
                test::columnValue(kKind, cutoff, static_cast<uint8_t>(v - 1)))
          << cutoff << " " << v;
}

// The block path against the plain per-sample loop, over every choice of cut,
// flat or boost per band and random cutoffs and resonances.
TEST(Equalizer, BlockPathMatchesReferenceLoop) {
  const auto states = [](const Equalizer& d) {
    std::vector<float> out;
    for (const StateVariableFilter* s : {&d.lowFilter, &d.midFilter, &d.highFilter})
      out.insert(out.end(), {s->low, s->high, s->band, s->notch});
    return out;
  };
  uint32_t state = 777;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // A gain byte below, at or above the flat 128.
  const auto gain = [&next](int side) {
    return static_cast<uint8_t>(side == 1 ? 128 : side == 0 ? next() % 128 : 129 + next() % 126);
  };
  for (int sides = 0; sides < 27; ++sides) {
    test::Rows rows;
    for (int r = 0; r < 2; ++r) {
      std::vector<uint8_t> row = {gain((sides + r) % 3), gain((sides / 3 + r) % 3), gain((sides / 9 + r) % 3)};
      for (int j = 0; j < 6; ++j) row.push_back(static_cast<uint8_t>(next() % 255));
      rows.push_back(row);
    }
    EXPECT_TRUE(test::matchesReferenceLoop<Equalizer>(kKind, rows, 100u * static_cast<uint32_t>(sides), states))
        << sides;
  }
}

TEST(Equalizer, MatchesPlainTranscription) {
  struct Reference {
    uint8_t p[9] = {};
    test::RefFilter low, mid, high;
    Reference() {
      for (test::RefFilter* f : {&low, &mid, &high}) f->init();
    }
    void apply(const std::vector<uint8_t>& row) {
      for (int j = 0; j < 9; ++j)
        if (row[j] != 0xFF) p[j] = row[j];
      if (row[3] != 0xFF || row[4] != 0xFF) low.set(static_cast<float>(p[3] * 2.0), static_cast<float>(p[4] / 255.0));
      if (row[5] != 0xFF || row[6] != 0xFF)
        mid.set(static_cast<float>((p[5] / 255.0) * 44100), static_cast<float>(p[6] / 255.0));
      if (row[7] != 0xFF || row[8] != 0xFF)
        high.set(static_cast<float>((p[7] / 255.0) * 44100), static_cast<float>(p[8] / 255.0));
    }
    static float band(test::RefFilter& f, int g, int boost, int cut, float x) {
      if (g > 128) {
        const float w = static_cast<float>(((g - 128) / 127.0) * 20);
        const float out = f.run(boost, x);
        return static_cast<float>(static_cast<double>(x) + static_cast<double>(out) * w);
      }
      const float out = f.run(cut, x);
      return static_cast<float>(static_cast<double>(out) + (static_cast<double>(x) - out) * (g / 128.0));
    }
    void render(float* buffer, int frames) {
      for (int i = 0; i < 2 * frames; ++i) {
        float y = band(low, p[0], 1, 2, buffer[i]);
        y = band(mid, p[1], 3, 4, y);
        buffer[i] = band(high, p[2], 2, 1, y);
      }
    }
  };
  test::Rows sweep;  // every cutoff and resonance byte of each band, gains walking through 0..254
  for (int b = 0; b < 255; ++b) {
    const auto u = [](int v) { return static_cast<uint8_t>(v % 255); };
    sweep.push_back({u(b), u(b + 85), u(b + 170), u(b), u(254 - b), u(b + 1), u(b + 2), u(b + 3), u(252 - b)});
  }
  const test::Rows cases[] = {
      sweep,
      {{0, 0, 0, 254, 254, 254, 254, 254, 254}, {254, 254, 254, K, K, K, K, K, K}, {127, 129, 128, 0, 0, 0, 0, 0, 0}},
      {{129, 127, 1, K, K, K, K, K, K},
       {K, K, K, 100, K, K, K, K, K},
       {K, K, K, K, K, K, 60, K, K},
       {K, K, K, K, K, K, K, K, 200},
       {200, 50, 253, K, K, K, K, K, K}},
      {{128, 128, 128, 10, 20, 30, 40, 50, 60}, {K, K, K, K, K, K, K, K, K}, {0, 254, 0, K, K, K, K, K, K}},
  };
  uint32_t seed = 1;
  for (const test::Rows& rows : cases)
    for (test::Reach reach : {test::Reach::kSilent, test::Reach::kModerate})
      EXPECT_TRUE(test::matchesReference(kKind, rows, Reference{}, seed++ * 1000, reach));
}

}  // namespace
}  // namespace qm
