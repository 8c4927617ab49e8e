// Multi-voice chorus: dry scaling per voice, the delay taps of each channel,
// feedback, voice limits, phase continuity, and the input gate of the mixer.
#include "devices/effects/chorus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "effect_builder.h"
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
std::vector<float> noise(int frames, int seed = 0) {
  std::vector<float> out;
  for (int n = seed; n < seed + frames; ++n) out.insert(out.end(), {0.7f * std::sin(0.37f * n), 0.4f * std::cos(1.3f * n)});
  return out;
}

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
    EXPECT_EQ(d->render(out.data(), 300, 1.0f), 1);
    for (size_t i = 0; i < out.size(); ++i) {
      const float one = toFloat(static_cast<double>(in[i]) * toFloat(128 / 255.0));
      ASSERT_FLOAT_EQ(out[i], c.effectiveVoices * one) << "voiceCount " << c.voiceCount << " value " << i;
    }
  }
  auto d = makeEffect<Chorus>(kKind, {{128, 0, 100, 200, 0, 90, 40, 0}});
  EXPECT_EQ(d->render(nullptr, 0, 1.0f), 1);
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
    d->render(out.data() + 2 * done, block, 1.0f);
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

// Sends a signal in the blocks marked active and nothing in the others.
class ScriptedSource : public Device {
 public:
  explicit ScriptedSource(std::vector<bool> active) : active_(std::move(active)) {}
  void tick() override {}
  int render(float* buffer, int frames, float) override {
    if (!active_[static_cast<size_t>(block_++)]) return 0;
    const auto values = noise(frames, block_ * frames);
    std::copy(values.begin(), values.end(), buffer);
    return 1;
  }
  static std::vector<float> signal(int block, int frames) { return noise(frames, (block + 1) * frames); }

 private:
  std::vector<bool> active_;
  int block_ = 0;
};

TEST(Chorus, ThroughTheGraphOnlyBlocksWithInputAdvance) {
  const Rows rows = {{128, 200, 60, 120, 90, 60, 100, 5}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2}};
  const std::vector<bool> active = {true, false, true, false};
  const int frames = 1500;
  test::ImageBuilder b;
  test::DeviceSpec source;
  source.kind = 5;
  const int src = b.add(source);
  test::DeviceSpec fx;
  fx.kind = kKind;
  fx.rows = rows;
  const int effect = b.add(fx);
  b.send(src, effect, 255).send(effect, 0, 255);
  const auto image = b.build();
  Engine engine;
  ASSERT_TRUE(engine.load(image, {}, nullptr));
  ASSERT_NE(dynamic_cast<Chorus*>(engine.device(effect)), nullptr);
  engine.replaceDevice(src, std::make_unique<ScriptedSource>(active));

  auto reference = makeEffect<Chorus>(kKind, rows, 0);
  for (size_t block = 0; block < active.size(); ++block) {
    engine.startRow();
    reference->tick();
    std::vector<float> out(2 * frames, -1.0f);
    engine.mixBlock(out.data(), frames);
    std::vector<float> expected(2 * frames, 0.0f);
    if (active[block]) {
      expected = ScriptedSource::signal(static_cast<int>(block), frames);
      reference->render(expected.data(), frames, 1.0f);
    }
    ASSERT_EQ(out, expected) << "block " << block;
  }
  EXPECT_EQ(static_cast<Chorus*>(engine.device(effect))->voices[0].writePos, 2 * frames);
}

}  // namespace
}  // namespace qm
