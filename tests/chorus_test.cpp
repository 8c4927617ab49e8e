// Multi-voice chorus: dry scaling per voice, the delay taps of each channel,
// feedback, voice limits, phase continuity, render against the plain
// renderReference, the delay's monotone sine, and the input gate of the mixer.
#include "devices/effects/chorus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dsp/fast_sine.h"
#include "dsp/vector_isa.h"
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

constexpr int kKind = 24;

// Two unrelated signals, one per channel.
using test::noise;
using test::ScriptedSource;

TEST(Chorus, DryPathScalesByVoiceCount) {
  // Columns: dry wet delayTime depth feedback rate stereoPhase voiceCount.
  struct Case {
    int voiceCount;
    int effectiveVoices;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {6, 6}, {7, 6}, {254, 6}};
  const auto in = noise(300);
  for (const Case& c : cases) {
    auto d = makeEffect<Chorus>(kKind, {{128, 0, 100, 200, 0, 90, 40, static_cast<uint8_t>(c.voiceCount)}});
    std::vector<float> out = in;
    EXPECT_EQ(d->render(out.data(), 300), 1);
    for (size_t i = 0; i < out.size(); ++i) {
      const float one = toFloat(static_cast<double>(in[i]) * toFloat(128 / 255.0));
      ASSERT_FLOAT_EQ(out[i], c.effectiveVoices * one) << "voiceCount " << c.voiceCount << " value " << i;
    }
  }
  auto d = makeEffect<Chorus>(kKind, {{128, 0, 100, 200, 0, 90, 40, 0}});
  EXPECT_EQ(d->render(nullptr, 0), 1);
}

TEST(Chorus, SingleVoiceTapsEachChannelOnItsOwn) {
  // One voice, delayTime byte 51: t = 1 + 2822.4, so each output is 0.6 x the
  // channel's input 2823 frames earlier plus 0.4 x the one 2824 frames earlier,
  // times the wet gain.
  auto d = makeEffect<Chorus>(kKind, {{0, 254, 51, 0, 0, 120, 200, 1}});
  const int frames = 6000;
  const auto in = noise(frames);
  std::vector<float> out = in;
  int done = 0;
  for (int block : {1000, 1, 2999, 2000}) {
    d->render(out.data() + 2 * done, block);
    done += block;
  }
  // The base delay rounds to 2822 + 1639/4096.
  const double frac = 1639 / 4096.0;
  for (int n = 0; n < frames; ++n)
    for (int ch = 0; ch < 2; ++ch) {
      auto past = [&](int back) { return n - back >= 0 ? in[2 * static_cast<size_t>(n - back) + ch] : 0.0; };
      const double expected = (past(2823) * (1 - frac) + past(2824) * frac) * 254 / 255;
      ASSERT_NEAR(out[2 * static_cast<size_t>(n) + ch], expected, 1e-6) << "frame " << n << " channel " << ch;
    }
  // Only the records of voice 0 moved.
  EXPECT_EQ(d->voices[0].writePos, frames);
  EXPECT_EQ(d->voices[1].writePos, frames);
  EXPECT_EQ(d->voices[2].writePos, 0);
}

TEST(Chorus, ColumnTableMatchesTheVoices) {
  // By hand: levels byte / 255 in dB; voice 0's delay byte / 255 × 14112
  // samples; shares byte / 255; rate byte / 255 × 10 radians a second; the
  // right channel's lead (byte - 1) / 255 × 1.57 radians; at most 6 voices.
  struct Case {
    const char* column;
    uint8_t byte;
    double value;
  } cases[] = {
      {"dry", 85, -9.542425},   {"wet", 254, -0.034129},          {"delay-time", 16, 20.078431},
      {"delay-time", 51, 64.0}, {"depth", 26, 10.196078},         {"feedback", 200, 78.431373},
      {"rate", 80, 0.4993096},  {"rate", 254, 1.5853081},         {"stereo-phase", 0, -0.0061569},
      {"stereo-phase", 1, 0.0}, {"stereo-phase", 254, 1.5576863}, {"voice-count", 5, 5.0},
      {"voice-count", 7, 6.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(test::columnValue(kKind, c.column, c.byte), c.value, 1e-5 * std::max(1.0, std::fabs(c.value)))
        << c.column << " " << int(c.byte);

  // One voice without sweep: an impulse returns delay + 1 samples later, split
  // over two frames, at the wet level.
  for (uint8_t delay : {16, 51}) {
    auto d = makeEffect<Chorus>(kKind, {{0, 200, delay, 0, 0, 0, 1, 1}});
    const auto out = renderBlock(*d, impulse(3000, 1.0f, 0.0f));
    const double t = test::columnValue(kKind, "delay-time", delay) * 44.1 + 1;
    const int v = static_cast<int>(std::floor(t));
    const double wet = test::dbToGain(test::columnValue(kKind, "wet", 200));
    EXPECT_NEAR(out[2 * static_cast<size_t>(v)], wet * (v + 1 - t), 1e-5) << int(delay);
    EXPECT_NEAR(out[2 * static_cast<size_t>(v + 1)], wet * (t - v), 1e-5) << int(delay);
  }
  // Without wet sound the dry level comes out once per voice.
  auto d = makeEffect<Chorus>(kKind, {{85, 0, 16, 26, 0, 80, 254, 3}});
  const auto out = renderBlock(*d, impulse(1, 0.5f, -0.25f));
  const double dry = 3 * test::dbToGain(test::columnValue(kKind, "dry", 85));
  EXPECT_NEAR(out[0], 0.5 * dry, 1e-6);
  EXPECT_NEAR(out[1], -0.25 * dry, 1e-6);
}

TEST(Chorus, FeedbackRepeatsTheDelayedSignal) {
  // The delayed pair (p, q) = (0.6, 0.4) comes back convolved with itself,
  // scaled by the wet gain once more and by the feedback.
  auto d = makeEffect<Chorus>(kKind, {{0, 254, 51, 0, 200, 0, 1, 1}});
  const auto out = renderBlock(*d, impulse(5700, 1.0f, 0.0f));
  const double w = 254 / 255.0, f = 200 / 255.0, q = 1639 / 4096.0, p = 1 - q;
  struct Tap {
    int frame;
    double value;
  } taps[] = {{2823, p * w}, {2824, q * w}, {5646, p * p * w * w * f}, {5647, 2 * p * q * w * w * f},
              {5648, q * q * w * w * f}};
  std::vector<double> expected(5700, 0.0);
  for (const Tap& t : taps) expected[static_cast<size_t>(t.frame)] = t.value;
  for (int n = 0; n < 5700; ++n) {
    ASSERT_NEAR(out[2 * static_cast<size_t>(n)], expected[static_cast<size_t>(n)], 1e-6) << "frame " << n;
    ASSERT_EQ(out[2 * static_cast<size_t>(n) + 1], 0.0f) << "frame " << n;
  }
}

TEST(Chorus, NegativeBaseDelayReadsOneFrameBack) {
  // delayTime 0: voice 0 has base 0, voices 1 and 2 negative bases; every
  // voice then reads the frame before, whatever the modulation.
  auto d = makeEffect<Chorus>(kKind, {{0, 254, 0, 200, 0, 254, 100, 3}});
  const auto in = noise(2000);
  const auto out = renderBlock(*d, in);
  for (size_t i = 2; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 3 * toFloat(in[i - 2] * (254 / 255.0))) << "value " << i;
}

TEST(Chorus, StereoPhaseAndRateChangesKeepTheStoredPhase) {
  const double step1 = toFloat(toFloat(60 / 255.0) / 44100.0 * 10.0);
  const double step2 = toFloat(toFloat(200 / 255.0) / 44100.0 * 10.0);
  // Byte 1 gives no phase offset: equal inputs give equal channels.
  auto d = makeEffect<Chorus>(kKind, {{100, 200, 60, 200, 100, 60, 1, 2}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 200, 180, 0xFF}});
  std::vector<float> mono;
  for (int n = 0; n < 3000; ++n) mono.insert(mono.end(), 2, 0.5f * std::sin(0.05f * n));
  auto out = renderBlock(*d, mono);
  for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
  EXPECT_NEAR(d->voices[0].lfoPhase, 3000 * step1, 1e-9);

  d->tick();  // new rate and a stereo offset
  out = renderBlock(*d, mono);
  for (int r : {0, 1, 3}) EXPECT_NEAR(d->voices[static_cast<size_t>(r)].lfoPhase, 3000 * (step1 + step2), 1e-9);
  bool differ = false;
  for (size_t i = 0; i < out.size(); i += 2) differ = differ || out[i] != out[i + 1];
  EXPECT_TRUE(differ);
}

// Every record's phase, write position, count of +0 writes and line alike.
void expectSameState(const Chorus& a, const Chorus& b) {
  for (size_t r = 0; r < a.voices.size(); ++r) {
    EXPECT_EQ(a.voices[r].lfoPhase, b.voices[r].lfoPhase) << "record " << r;
    EXPECT_EQ(a.voices[r].writePos, b.voices[r].writePos) << "record " << r;
    EXPECT_EQ(a.voices[r].quietWrites, b.voices[r].quietWrites) << "record " << r;
    EXPECT_EQ(std::memcmp(a.voices[r].line.data(), b.voices[r].line.data(), Chorus::kLineLength * sizeof(float)), 0)
        << "record " << r;
  }
}

// Renders the blocks after each row through render on one device and
// renderReference on another (a block of sound is noise, else silence), in
// each instruction set the processor has, and compares the samples after
// every block and every record's state at the end.
void expectMatchesReference(const Rows& rows, std::initializer_list<std::pair<int, bool>> blocks) {
  for (VectorIsa isa : {VectorIsa::kBaseline, VectorIsa::kAvx2}) {
    ScopedVectorIsa scope(isa);
    if (!scope.taken()) continue;
    auto fast = makeEffect<Chorus>(kKind, rows, 0);
    auto plain = makeEffect<Chorus>(kKind, rows, 0);
    int seed = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
      fast->tick();
      plain->tick();
      for (const auto& [frames, sound] : blocks) {
        std::vector<float> in = sound ? noise(frames, seed) : std::vector<float>(2 * static_cast<size_t>(frames));
        seed += frames;
        std::vector<float> expected = in;
        EXPECT_EQ(plain->renderReference(expected.data(), frames), 1);
        EXPECT_EQ(fast->render(in.data(), frames), 1);
        ASSERT_EQ(in, expected) << vectorIsaName(isa) << ", row " << row << ", block ending at " << seed;
      }
    }
    expectSameState(*fast, *plain);
  }
}

TEST(Chorus, ModulatedVoicesMatchTheReferenceBitForBit) {
  // The song's settings, extremes, and voice counts that change so that the
  // records of one channel fall out of step and no longer share a phase;
  // taps shorter and longer than a block, and enough frames that the write
  // positions go round their lines.
  const Rows rows = {{128, 200, 233, 74, 90, 60, 100, 5}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 254, 0, 2},
                     {254, 254, 254, 254, 254, 0xFF, 254, 6}, {0xFF, 0xFF, 3, 0xFF, 0xFF, 0xFF, 0xFF, 4},
                     {0, 17, 120, 0, 0, 1, 2, 3}};
  expectMatchesReference(rows, {{0, true}, {1, true}, {1999, true}, {700, true}, {17000, true}});
  // Values of every reach (huge, subnormal, non-finite) and long silences.
  const auto states = [](const Chorus& d) {
    std::vector<float> all;
    for (const Chorus::DelayVoice& r : d.voices) {
      // The phase's bits in 16-bit parts, each exact as a float.
      const uint64_t phase = std::bit_cast<uint64_t>(r.lfoPhase);
      for (int part = 0; part < 4; ++part) all.push_back(static_cast<float>((phase >> (16 * part)) & 0xFFFF));
      all.push_back(static_cast<float>(r.writePos));
      all.push_back(static_cast<float>(r.quietWrites));
      all.insert(all.end(), r.line.data(), r.line.data() + Chorus::kLineLength);
    }
    return all;
  };
  EXPECT_TRUE(test::matchesReferenceLoop<Chorus>(kKind, rows, 24, states));
}

// Silences long enough that the lines hold only zeros as far back as the
// taps reach (which lets the device skip the voices' work) and silences
// shorter than the taps, between blocks of noise, with and without feedback,
// a voice count that grows into voices whose lines were left with sound, and
// a block longer than a line.
TEST(Chorus, SilencesAfterSoundMatchTheReferenceBitForBit) {
  const Rows rows = {{128, 200, 233, 74, 0, 60, 100, 3}, {0xFF, 0xFF, 0xFF, 0xFF, 120, 0xFF, 0xFF, 6},
                     {0xFF, 0xFF, 40, 254, 0, 0xFF, 0xFF, 4}};
  expectMatchesReference(rows, {{3000, true},
                                {1000, false},
                                {5605, false},
                                {30000, false},
                                {1, false},
                                {2000, true},
                                {100000, false},
                                {5605, false}});
}

// The delays of a sine run against the rule with the library's sine, for
// runs filled from angles and pairs filled from phases: random phases,
// phases whose left or right sine puts the delay next to a float rounding
// midpoint (the interval must give way to the library there), phases where
// the polynomial's bound is not proven (near multiples of pi, beyond its
// range), spans of either sign or none, and stereo offsets of either sign.
TEST(Chorus, SineRunDelaysEqualTheRuleWithTheLibrarysSine) {
  struct Voice {
    float span, base;
  };
  const Voice voiceTable[] = {{819.4f, 2822.4f}, {-204.7f, -705.6f}, {0.0f, 141.1f}, {14112.0f, 14112.0f}, {3.5f, 1.2f}};
  const double offsets[] = {0.7803, -0.0062, 1.5638};
  constexpr double kTwoPi = 2.0 * 3.141592653589793;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto left = std::make_unique<SineIntervalRun>();
  auto right = std::make_unique<SineIntervalRun>();
  auto single = std::make_unique<SineIntervalRun>();
  constexpr int n = SineIntervalRun::kMaxFrames;
  std::vector<double> phase(n);
  std::vector<float> delay(n);
  // By [slow][nearMidpoints].
  int called[2][2] = {}, frames[2][2] = {};
  // The largest error of an interval's middle against the true sine, as a
  // share of the interval's half-width: the bounds hold with room to spare.
  double worstShare = 0.0;
  auto check = [&](SineIntervalRun& run, double expectedAngleOffset, const Voice& v, bool slow, bool nearMidpoints) {
    for (int k = 0; k < n; ++k) {
      if (run.low[k] == run.high[k]) continue;
      const long double truth = std::sin(static_cast<long double>(run.angle[k]));
      const long double middle = (static_cast<long double>(run.low[k]) + run.high[k]) / 2;
      const long double halfWidth = (static_cast<long double>(run.high[k]) - run.low[k]) / 2;
      worstShare = std::max(worstShare, static_cast<double>(std::fabs(middle - truth) / halfWidth));
    }
    const auto tapDelay = [&v](double sine) { return chorusTapDelay(sine, v.span, v.base); };
    called[slow][nearMidpoints] += run.applyMonotone(n, tapDelay, delay.data());
    frames[slow][nearMidpoints] += n;
    for (int k = 0; k < n; ++k) {
      const double angle = phase[static_cast<size_t>(k)] + expectedAngleOffset;
      ASSERT_EQ(run.angle[k], angle);
      ASSERT_EQ(std::bit_cast<uint32_t>(delay[static_cast<size_t>(k)]),
                std::bit_cast<uint32_t>(chorusTapDelay(sinD(angle), v.span, v.base)))
          << "span " << v.span << " base " << v.base << " angle " << angle;
    }
  };
  // A phase whose sine, through the left channel's angle or the right's,
  // puts the delay on the midpoint above a float delay inside the voice's
  // sweep: (sine * span + 1) + base = midpoint.
  auto aimedPhase = [&](const Voice& v, double offset, bool throughRight) {
    const float t = toFloat(v.base + 1.0 + v.span * (2.0 * unit(rng) - 1.0));
    const double midpoint = (static_cast<double>(t) + std::nextafter(t, INFINITY)) / 2.0;
    const double sine = std::clamp((midpoint - v.base - 1.0) / v.span, -1.0, 1.0);
    return std::asin(sine) + kTwoPi * std::floor(100.0 * unit(rng)) - (throughRight ? offset : 0.0);
  };
  constexpr int kRun = 16;              // frames of a slow run around one phase
  constexpr double kFastestStep = 2.3e-4;  // radians per frame at the highest rate
  for (const Voice& v : voiceTable) {
    for (int round = 0; round < 64; ++round) {
      // Rounds 1 and 3 (of every four) aim frames at midpoints, through the
      // left and the right channel's angle: half the frames of a round of
      // random phases, one frame of each run of a slow round (phases that
      // move as an LFO's do, rounds 4 to 7 of every eight).
      const bool nearMidpoints = round % 2 == 1 && v.span != 0.0f;
      const bool slow = round % 8 >= 4;
      const double offset = offsets[round % 3];
      for (int g = 0; g < n; g += kRun) {
        const double step = kFastestStep * unit(rng);
        const double centre = nearMidpoints ? aimedPhase(v, offset, round % 4 == 3) : 5000.0 * unit(rng);
        for (int k = g; k < g + kRun; ++k) {
          double p = slow ? centre + (k - g - kRun / 2) * step : 5000.0 * unit(rng);
          if (!slow && nearMidpoints && k % 2) p = aimedPhase(v, offset, round % 4 == 3);
          if (k % 64 == 0) p = 3.141592653589793 * (k / 64) + (k & 64 ? 1e-9 : 0.0);
          if (k == 2) p = 1e9 + unit(rng);
          phase[static_cast<size_t>(k)] = p;
        }
      }
      SineIntervalRun::fillPair(phase.data(), offset, n, *left, *right);
      check(*left, 0.0, v, slow, nearMidpoints);
      check(*right, offset, v, slow, nearMidpoints);
      for (int k = 0; k < n; ++k) single->angle[k] = phase[static_cast<size_t>(k)] + offset;
      single->fill(n);
      check(*single, offset, v, slow, nearMidpoints);
    }
  }
  // Half the frames of the aimed random runs lie next to midpoints, one in
  // sixteen of the aimed slow runs (some clamped to one frame, and a sine
  // aimed through one channel is random in the other); runs not aimed seldom
  // need the library.
  EXPECT_GT(called[0][1], frames[0][1] / 20);
  EXPECT_GT(called[1][1], frames[1][1] / 400);
  EXPECT_LT(called[0][0], frames[0][0] / 1000);
  EXPECT_LT(called[1][0], frames[1][0] / 1000);
  EXPECT_LT(worstShare, 0.25);
  EXPECT_GT(worstShare, 0.0);
}

// render settles each frame's delay from an interval around its sine, which
// is sound only while the delay is monotone in the sine. For every byte of
// delay-time and depth and every voice, the sine walks from just below -1 to
// just above 1 (an interval reaches past either end by its bound), in even
// steps and across the two adjacent doubles at each: the delay never moves
// against the sign of the span.
TEST(Chorus, TapDelayIsMonotoneInTheSineForEveryDelayAndDepth) {
  constexpr int kSteps = 64;
  constexpr double kReach = 1.0 + 0x1p-40;
  int64_t against = 0;
  std::string first;
  for (int delayByte = 0; delayByte < 256; ++delayByte)
    for (int depthByte = 0; depthByte < 256; ++depthByte)
      for (int voice = 0; voice < Chorus::kVoicesPerChannel; ++voice) {
        // By the column table: byte / 255 x 14112 samples, 141.12 shorter
        // per voice; the span depth byte / 255 of it.
        const float base = toFloat((static_cast<double>(toFloat(delayByte / 255.0)) - voice / 100.0) * 14112.0);
        const float span = toFloat(static_cast<double>(base) * toFloat(depthByte / 255.0));
        float last = chorusTapDelay(-kReach, span, base);
        for (int step = 1; step <= kSteps; ++step) {
          const double sine = -kReach + 2.0 * kReach * step / kSteps;
          for (double x : {std::nextafter(sine, -2.0), sine}) {
            const float delay = chorusTapDelay(x, span, base);
            if (span >= 0.0f ? delay < last : delay > last) {
              if (against++ == 0)
                first = "delay-time " + std::to_string(delayByte) + ", depth " + std::to_string(depthByte) +
                        ", voice " + std::to_string(voice) + ", sine " + std::to_string(x);
            }
            last = delay;
          }
        }
      }
  EXPECT_EQ(against, 0) << "first at " << first;
}

// Sends a signal in the blocks marked active and nothing in the others.
TEST(Chorus, ThroughTheGraphOnlyBlocksWithInputAdvance) {
  const Rows rows = {{128, 200, 60, 120, 90, 60, 100, 5}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2}};
  test::expectTheGraphGatesLikeALoneEffect<Chorus>(kKind, rows, {true, false, true, false},
                                                   [](size_t block, const Chorus& live, const std::vector<float>&) {
                                                     if (block == 3) {
                                                       EXPECT_EQ(live.voices[0].writePos,
                                                                 2 * test::kThroughTheGraphFrames);
                                                     }
                                                   });
}

}  // namespace
}  // namespace qm
