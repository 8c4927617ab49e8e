// Stereo echo: impulse responses per channel, feedback decay, ring length changes.
#include "devices/effects/stereo_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "effect_builder.h"
#include "effect_reference.h"

namespace qm {
namespace {

using test::impulse;
using test::makeEffect;
using test::renderBlock;

constexpr int kKind = 5;

// One expected nonzero output sample: its frame, its channel (0 left, 1 right) and its value.
struct Tap {
  int frame;
  int channel;
  double amplitude;
};

TEST(StereoEcho, ImpulseResponses) {
  // Feedback repeats multiply by e once and then by f on each further pass round the line.
  const double e = 254 / 255.0;  // the largest gain a row can set (0xFF keeps the value)
  const double f = 128 / 255.0;
  // Columns: dryL dryR echoL echoR lengthL lengthR - - feedbackL feedbackR.
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    float left, right;
    // Every expected sample is listed here; any sample not listed must stay near zero.
    std::vector<Tap> taps;  // every sample above the guard's level
  } cases[] = {
      {"single left echo", {0, 0, 254, 254, 1, 1, 0, 0, 0, 0}, 1.0f, 0.0f, {{340, 0, 254 / 255.0}}},
      {"dry and echo",
       {254, 128, 254, 254, 2, 1, 0, 0, 0, 0},
       0.5f,
       1.0f,
       {{0, 0, 0.5 * 254 / 255}, {0, 1, 128 / 255.0}, {340, 1, 254 / 255.0}, {680, 0, 0.5 * 254 / 255}}},
      {"feedback repeats",
       {0, 0, 254, 0, 1, 1, 0, 0, 128, 0},
       1.0f,
       0.0f,
       {{340, 0, e},
        {680, 0, e * f},
        {1020, 0, e * std::pow(f, 2)},
        {1360, 0, e * std::pow(f, 3)},
        {1700, 0, e * std::pow(f, 4)},
        {2040, 0, e * std::pow(f, 5)}}},
      {"channels apart, own lengths and feedback",
       {0, 0, 254, 200, 1, 3, 0, 0, 0, 254},
       1.0f,
       -1.0f,
       {{340, 0, e}, {1020, 1, -200 / 255.0}, {2040, 1, -200 / 255.0 * e}}},
      {"length 0 holds the position: a one-sample echo", {0, 0, 254, 0, 0, 0, 0, 0, 0, 0}, 1.0f, 0.0f, {{1, 0, e}}},
  };
  // 2100 frames reach past the latest tap, the second right-hand echo at frame 2040.
  constexpr int kFrames = 2100;
  for (const Case& c : cases) {
    auto d = makeEffect<StereoEcho>(kKind, {c.row});
    const auto out = renderBlock(*d, impulse(kFrames, c.left, c.right));
    std::vector<float> expected(out.size(), 0.0f);
    for (const Tap& t : c.taps)
      expected[2 * static_cast<size_t>(t.frame) + static_cast<size_t>(t.channel)] = static_cast<float>(t.amplitude);
    for (size_t i = 0; i < out.size(); ++i) {
      // Silent samples may carry only the guard's tiny offsets, so they are checked against 1e-20;
      // taps are checked with a relative tolerance of 1e-6.
      if (expected[i] == 0.0f)
        ASSERT_LT(std::fabs(out[i]), 1e-20f) << c.name << " frame " << i / 2 << " channel " << i % 2;
      else
        ASSERT_NEAR(out[i], expected[i], 1e-6 * std::fabs(expected[i])) << c.name << " frame " << i / 2;
    }
  }
}

TEST(StereoEcho, WithoutEchoGainTheOutputIsTheScaledDrySignal) {
  // The second row sets both echo gains to 0 and new dry levels (77 and 200), and keeps the
  // lengths and feedback of the first row through 0xFF.
  auto d = makeEffect<StereoEcho>(
      kKind, {{254, 254, 254, 254, 1, 1, 0, 0, 200, 200}, {77, 200, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
  std::vector<float> noise;
  for (int i = 0; i < 800; ++i) noise.insert(noise.end(), {std::sin(1.7f * i), std::cos(0.3f * i)});
  // 800 frames pass the 340-sample ring many times, so the lines hold nonzero audio when the echo
  // gain drops to 0.
  renderBlock(*d, noise);  // fills both lines
  // tick applies the second row before the next block.
  d->tick();
  const auto out = renderBlock(*d, noise);
  const double guard = kDenormalGuard;
  for (size_t i = 0; i < out.size(); i += 2) {
    // Exact equality: each output is the dry product rounded to float, plus the guard, rounded
    // again, with nothing left over from the full lines.
    ASSERT_EQ(out[i], toFloat(toFloat(noise[i] * (77 / 255.0)) + guard)) << i;
    ASSERT_EQ(out[i + 1], toFloat(toFloat(noise[i + 1] * (200 / 255.0)) + guard)) << i;
  }
}

TEST(StereoEcho, RingLengthChangesKeepThePosition) {
  // Length 2 gives a 680-sample ring; the second row shrinks the left ring to 340 and sets the
  // right length to 0.
  auto d = makeEffect<StereoEcho>(
      kKind, {{0, 0, 254, 254, 2, 2, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}});
  // 500 frames stay inside the 680-sample ring, so posL reaches 500 without wrapping.
  renderBlock(*d, std::vector<float>(2 * 500, 0.0f));
  EXPECT_EQ(d->posL, 500);
  d->tick();
  // The position keeps 500; the next step's modulo brings it into the shorter ring.
  renderBlock(*d, impulse(1, 0.0f, 0.0f));
  // One more step gives (500 + 1) % 340 = 161.
  EXPECT_EQ(d->posL, 501 % 340);
  // A length of 0 brings the position to slot 0 and keeps it there.
  EXPECT_EQ(d->posR, 0);
  // Even with input on the right, a ring of 0 keeps the right position at 0.
  renderBlock(*d, impulse(10, 0.0f, 0.25f));
  EXPECT_EQ(d->posR, 0);
}

TEST(StereoEcho, SplitBlocksEqualOneBlock) {
  const std::vector<uint8_t> row = {200, 180, 150, 170, 1, 2, 0, 0, 210, 90};
  std::vector<float> input;
  for (int i = 0; i < 1500; ++i) input.insert(input.end(), {std::sin(0.05f * i), std::cos(0.07f * i)});
  auto whole = makeEffect<StereoEcho>(kKind, {row});
  auto parts = makeEffect<StereoEcho>(kKind, {row});
  const auto expected = renderBlock(*whole, input);
  std::vector<float> joined;
  // The splits give blocks of 1, 699 and 800 frames, so echoes of 340 and 680 samples cross the
  // block boundaries.
  for (auto [from, to] : {std::pair{0, 1}, {1, 700}, {700, 1500}}) {
    const auto part = renderBlock(*parts, std::vector<float>(input.begin() + 2 * from, input.begin() + 2 * to));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, expected);
}

TEST(StereoEcho, ColumnTableMatchesTheEchoes) {
  // By hand: levels byte / 255 in dB, feedback byte / 255, lengths byte × 340 samples.
  struct Case {
    const char* column;
    uint8_t byte;
    double value;
  } cases[] = {
      {"dry-l", 254, -0.034129},      {"dry-r", 128, -5.986604},      {"echo-l", 51, -13.979400},
      {"echo-r", 1, -48.130804},      {"length-l", 0, 0.0},           {"length-l", 1, 7.709751},
      {"length-r", 32, 246.712018},   {"length-r", 254, 1958.276644}, {"feedback-l", 102, 40.0},
      {"feedback-r", 254, 99.607843},
  };
  // The tolerance is relative, with a floor of 1e-5 near zero, such as length byte 0.
  for (const Case& c : cases)
    EXPECT_NEAR(test::columnValue(kKind, c.column, c.byte), c.value, 1e-5 * std::max(1.0, std::fabs(c.value)))
        << c.column << " " << int(c.byte);

  // An impulse on each channel: the dry level at once, the echo level after
  // the length, and again with the feedback share after twice the length.
  const uint8_t row[] = {200, 128, 100, 254, 2, 3, 0xFF, 0xFF, 90, 200};
  const auto d = makeEffect<StereoEcho>(kKind, {std::vector<uint8_t>(std::begin(row), std::end(row))});
  const auto out = renderBlock(*d, impulse(2100, 1.0f, 1.0f));
  const char* const side[] = {"-l", "-r"};
  for (int ch = 0; ch < 2; ++ch) {
    auto value = [&](const char* column, int offset) {
      return test::columnValue(kKind, (std::string(column) + side[ch]).c_str(), row[offset + ch]);
    };
    // The length column is in milliseconds, so ms × 44.1 gives frames; byte 2 gives 15.419502 ×
    // 44.1 = 680.
    const int length = static_cast<int>(std::lround(value("length", 4) * 44.1));
    const double echo = test::dbToGain(value("echo", 2));
    auto at = [&](int frame) { return out[2 * static_cast<size_t>(frame) + static_cast<size_t>(ch)]; };
    EXPECT_NEAR(at(0), test::dbToGain(value("dry", 0)), 1e-6) << ch;
    // The frame just before the echo must still be silent.
    EXPECT_NEAR(at(length - 1), 0.0, 1e-6) << ch;
    EXPECT_NEAR(at(length), echo, 1e-6) << ch;
    // The first echo writes x + d × feedback back into the line, so the second echo is echo ×
    // feedback; the column gives feedback as a percentage.
    EXPECT_NEAR(at(2 * length), echo * value("feedback", 8) / 100, 1e-6) << ch;
  }
}

// The device beside a transcription of its rules: gains and lengths at their
// extremes, lines that shrink, grow and drop to length 0, long feedback.
TEST(StereoEcho, MatchesPlainTranscription) {
  // The reference keeps the last byte of each column, one delay line per channel, and a position
  // for each line.
  struct Reference {
    uint8_t p[10] = {};
    // 88200 slots hold the longest ring, 254 × 340 = 86360 samples.
    std::vector<float> line[2] = {std::vector<float>(88200), std::vector<float>(88200)};
    int pos[2] = {};
    void apply(const std::vector<uint8_t>& row) {
      for (int j = 0; j < 10; ++j)
        if (row[j] != 0xFF) p[j] = row[j];
    }
    void render(float* buffer, int frames) {
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
          const float x = buffer[2 * i + c];
          float* l = line[c].data();
          // The slot is read before it is overwritten, so the output uses the delayed sample.
          const float d = l[pos[c]];
          const float sum = static_cast<float>(x * (p[c] / 255.0) + d * (p[2 + c] / 255.0));
          const float out = static_cast<float>(sum + test::kGuard);
          l[pos[c]] = static_cast<float>(x + d * (p[8 + c] / 255.0));
          l[pos[c]] = static_cast<float>(l[pos[c]] + test::kGuard);
          const int ring = p[4 + c] * 340;
          // A ring of 0 holds the position at slot 0, so each sample reads the value written one
          // sample before.
          pos[c] = ring == 0 ? 0 : (pos[c] + 1) % ring;
          buffer[2 * i + c] = out;
        }
    }
  };
  // 0xFF in a row keeps the column's earlier value.
  constexpr uint8_t K = 0xFF;
  // Each case is a list of rows; later rows shrink, grow or zero the lengths with the other
  // columns kept, or set extreme gains and feedback.
  const test::Rows cases[] = {
      {{254, 254, 254, 254, 1, 2, 0, 0, 254, 254},
       {K, K, K, K, 0, 1, K, K, K, K},
       {K, K, K, K, 3, 0, K, K, K, K},
       {0, 0, 128, 1, 1, 254, 7, 9, 1, 128},
       {1, 254, K, K, 254, 1, K, K, 0, 254}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {200, 100, 254, 254, 0, 0, 0, 0, 254, 254}, {K, K, K, K, 2, 2, K, K, K, K}},
      {{100, 200, 150, 50, 5, 4, 0, 0, 200, 100},
       {K, K, K, K, 4, 5, K, K, K, K},
       {K, K, K, K, 1, 1, K, K, K, K},
       {K, K, K, K, 6, 6, K, K, K, K}},
  };
  // Each case and reach gets its own seed: 1000, 2000 and so on.
  uint32_t seed = 1;
  for (const test::Rows& rows : cases)
    for (test::Reach reach : {test::Reach::kSilent, test::Reach::kHuge})
      EXPECT_TRUE(test::matchesReference(kKind, rows, Reference{}, seed++ * 1000, reach));
}

}  // namespace
}  // namespace qm
