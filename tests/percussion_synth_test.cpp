// The percussion synthesizer: triggers, activity of its three parts, the
// noise walk's order, pitch update points, and the device in the graph.
#include "devices/instruments/percussion_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/math.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using Row = std::vector<uint8_t>;
constexpr uint8_t kKeep = 0xFF;  // so a row sets at most 254

// The song's tone: sweep pitch 48 down to base 3; every time byte 32.
Row sound() { return {48, 3, 32, 0, 32, 0, 40, 128, 32, 0, 32, 0, 32, 0, 0, 0, 0}; }
Row with(Row row, std::initializer_list<std::pair<int, uint8_t>> columns) {
  for (auto [column, value] : columns) row[static_cast<size_t>(column)] = value;
  return row;
}
Row keepAll() { return Row(kPercussionParamCount, kKeep); }

std::unique_ptr<EngineContext> makeContext() {
  auto context = std::make_unique<EngineContext>();
  context->waves.build(context->random);
  context->curves.build();
  context->noise.build(context->random);
  return context;
}

std::unique_ptr<PercussionSynth> makeSynth(EngineContext& context, const std::vector<Row>& rows,
                                           std::vector<uint8_t>& data) {
  data.clear();
  for (size_t j = 0; j < kPercussionParamCount; ++j)
    for (const Row& r : rows) data.push_back(r[j]);
  DeviceInit init;
  init.context = &context;
  init.kind = 1;
  init.rowCount = static_cast<int>(rows.size());
  init.voices = 3;  // plays no part
  init.data = data.data();
  init.size = data.size();
  return std::make_unique<PercussionSynth>(init);
}

class PercussionSynthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = makeContext().release(); }
  static void TearDownTestSuite() { delete shared; }

  PercussionSynth& build(const std::vector<Row>& rows) {
    synths.push_back(makeSynth(*shared, rows, data.emplace_back()));
    return *synths.back();
  }
  std::vector<float> render(PercussionSynth& s, int frames, float gain = 1.0f) {
    std::vector<float> block(2 * static_cast<size_t>(frames), 7.0f);
    returned = s.render(block.data(), frames, gain);
    return block;
  }

  static EngineContext* shared;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::unique_ptr<PercussionSynth>> synths;
  int returned = -1;
};
EngineContext* PercussionSynthTest::shared = nullptr;

TEST_F(PercussionSynthTest, TriggersSetLevelsAndAreConsumedByRender) {
  PercussionSynth& s = build({with(sound(), {{kPercToneTrigger, 254}, {kPercMixTrigger, 128}, {kPercNoiseTrigger, 51}})});
  s.tick();
  EXPECT_EQ(s.params[kPercToneTrigger], 254);
  EXPECT_EQ(s.toneLevel, 0.0f);  // nothing happens before render
  render(s, 4);
  EXPECT_EQ(s.params[kPercToneTrigger], 0);
  EXPECT_EQ(s.params[kPercMixTrigger], 0);
  EXPECT_EQ(s.params[kPercNoiseTrigger], 0);
  EXPECT_EQ(s.toneLevel, toFloat(254 / 255.0));
  EXPECT_EQ(s.mixLevel, toFloat(128 / 255.0));
  EXPECT_EQ(s.noiseLevel, 0.2f);
  EXPECT_EQ(s.mixShare, 0.5f);
  EXPECT_EQ(s.toneEnvStep, toFloat(1.0 / 5512.5));
  // A second render does not restart the parts.
  const float position = s.toneEnvPos;
  EXPECT_GT(position, 0.0f);
  render(s, 4);
  EXPECT_GT(s.toneEnvPos, position);
}

TEST_F(PercussionSynthTest, ZeroTriggerReplacesOneThatWasNotRendered) {
  PercussionSynth& s = build({with(sound(), {{kPercToneTrigger, 200}}), with(keepAll(), {{kPercToneTrigger, 0}})});
  s.tick();
  s.tick();  // the device was not rendered in between
  render(s, 16);
  EXPECT_EQ(s.toneLevel, 0.0f);
  EXPECT_EQ(s.toneEnvStep, 0.0f);
}

TEST_F(PercussionSynthTest, IdlePartsAreActiveAndDrawNoise) {
  PercussionSynth& s = build({sound()});
  s.tick();
  const int before = shared->noise.position;
  const std::vector<float> out = render(s, 10);
  EXPECT_EQ(returned, 1);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(shared->noise.position, before + 20);  // the noise and the mixed part each draw
}

TEST_F(PercussionSynthTest, EndedPartsWriteZerosAndReturnZero) {
  // Time bytes of 0 give infinite steps: each part computes one sample.
  PercussionSynth& s = build({with(sound(), {{kPercToneTime, 0},
                                              {kPercMixTime, 0},
                                              {kPercNoiseTime, 0},
                                              {kPercToneTrigger, 254},
                                              {kPercMixTrigger, 254},
                                              {kPercNoiseTrigger, 254}})});
  s.tick();
  const std::vector<float> first = render(s, 1);
  EXPECT_EQ(returned, 1);
  EXPECT_NE(first[0], 0.0f);
  const int position = shared->noise.position;
  const std::vector<float> rest = render(s, 64);
  EXPECT_EQ(returned, 0);
  for (float v : rest) EXPECT_EQ(v, 0.0f);  // written, not added to the 7.0 fill
  EXPECT_EQ(shared->noise.position, position);
  EXPECT_TRUE(std::isinf(s.toneEnvPos));
}

TEST_F(PercussionSynthTest, TimeByte32LastsAnEighthOfASecond) {
  PercussionSynth& s = build(
      {with(sound(), {{kPercToneTrigger, 254}, {kPercMixTrigger, 254}, {kPercNoiseTrigger, 254}})});
  s.tick();
  int samples = 0;
  for (returned = 1; returned == 1 && samples < 10000;) {
    render(s, 1);
    samples += returned;
  }
  // 0.125 s is 5512.5 samples; the part sounds while its float position is
  // at most 1.0, inclusive.
  const float step = toFloat(256.0 / 32 / 44100.0);
  int expected = 0;
  for (float position = 0.0f; position <= 1.0f; position = toFloat(static_cast<double>(position) + step)) ++expected;
  EXPECT_EQ(samples, expected);
  EXPECT_NEAR(expected, 5513, 1);
  EXPECT_GT(s.toneEnvPos, 1.0f);
}

TEST_F(PercussionSynthTest, NoisePartDrawsBeforeMixedPart) {
  // Only one part triggered; the other draws too, at level 0. Frame k of the
  // noise part reads walk entry 2k + 1, of the mixed part (pure noise) 2k + 2.
  struct Case {
    int trigger;
    int offset;
  } cases[] = {{kPercNoiseTrigger, 1}, {kPercMixTrigger, 2}};
  for (const Case& c : cases) {
    PercussionSynth& s = build({with(sound(), {{kPercMixBalance, 0}, {c.trigger, 254}})});
    s.tick();
    const int start = shared->noise.position;
    const std::vector<float> out = render(s, 3);
    for (int k = 0; k < 3; ++k) {
      const float step = toFloat(1.0 / 5512.5);
      float position = 0.0f;
      for (int j = 0; j < k; ++j) position = toFloat(static_cast<double>(position) + step);
      const double n = shared->noise.values[static_cast<size_t>((start + 2 * k + c.offset) & 0xFFFFF)];
      const float z = toFloat(2.0 * (n - 0.5));
      const float expected = toFloat(toFloat(shared->curves.curveBlend(0, position) * static_cast<double>(z)) *
                                     static_cast<double>(toFloat(254 / 255.0)));
      EXPECT_EQ(out[2 * static_cast<size_t>(k)], expected) << c.trigger << " frame " << k;
    }
  }
}

TEST_F(PercussionSynthTest, PitchesAreRecomputedAtEveryEighthFrameOfACall) {
  // A fast, steep sweep (time byte 1, fourth-root curve) so that the tone
  // pitch moves every frame.
  const Row row = with(sound(), {{kPercSweepTime, 1}, {kPercSweepShape, 254}, {kPercToneTrigger, 254}});
  auto run = [&](std::initializer_list<int> calls) {
    PercussionSynth& s = build({row});
    s.tick();
    std::vector<float> out;
    for (int frames : calls) {
      const std::vector<float> block = render(s, frames);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  };
  const std::vector<float> whole = run({16});
  EXPECT_EQ(run({8, 8}), whole);
  // A call that starts at frame c computes a new pitch there: frames 0 to c
  // match, frame c + 1 (the first with the new phase increment) differs.
  for (int c : {1, 4, 5}) {
    const std::vector<float> split = run({c, 16 - c});
    for (size_t k = 0; k <= static_cast<size_t>(c); ++k) EXPECT_EQ(split[2 * k], whole[2 * k]) << c << " " << k;
    EXPECT_NE(split[2 * static_cast<size_t>(c) + 2], whole[2 * static_cast<size_t>(c) + 2]) << c;
  }
}

TEST_F(PercussionSynthTest, ChannelsMatchAndOutputScalesWithGain) {
  const Row row = with(sound(), {{kPercToneTrigger, 254}, {kPercMixTrigger, 200}, {kPercNoiseTrigger, 100}});
  PercussionSynth& full = build({row});
  PercussionSynth& half = build({row});
  full.tick();
  half.tick();
  const int position = shared->noise.position;
  const std::vector<float> a = render(full, 2000);
  shared->noise.position = position;  // the same noise for both
  const std::vector<float> b = render(half, 2000, 0.5f);
  double energy = 0.0;
  for (size_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(a[2 * k], a[2 * k + 1]);
    ASSERT_EQ(b[2 * k], b[2 * k + 1]);
    ASSERT_EQ(b[2 * k], a[2 * k] * 0.5f) << k;
    energy += static_cast<double>(a[2 * k]) * a[2 * k];
  }
  EXPECT_GT(energy, 10.0);
}

TEST(PercussionSynth, PlaysThroughTheGraph) {
  test::ImageBuilder b(150, 4, 3);
  test::DeviceSpec spec;
  spec.kind = 1;
  spec.voices = 0;
  spec.rows = {with(sound(), {{kPercToneTrigger, 254}, {kPercNoiseTrigger, 128}}), keepAll(), keepAll()};
  spec.lastRow = 2;  // rendered for song rows 0 and 1 only
  const int drum = b.add(spec);
  b.send(drum, 0, 255);
  const std::vector<uint8_t> image = b.build();
  Engine engine;
  std::string error;
  ASSERT_TRUE(engine.load(image, {}, &error)) << error;
  ASSERT_NE(engine.device(drum), nullptr);
  std::vector<float> out(2 * static_cast<size_t>(kMaxBlockFrames));
  double energy[3] = {};
  for (int row = 0; row < 3; ++row) {
    engine.startRow();
    const int frames = engine.samplesPerRow();
    engine.mixBlock(out.data(), frames);
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
      ASSERT_TRUE(std::isfinite(out[2 * i]));
      ASSERT_EQ(out[2 * i], out[2 * i + 1]);
      energy[row] += static_cast<double>(out[2 * i]) * out[2 * i];
    }
  }
  EXPECT_GT(energy[0], 1.0);
  EXPECT_GT(energy[1], 0.0);  // the curves of 5513 samples outlast a row of 4410
  EXPECT_EQ(energy[2], 0.0);  // outside the row window
}

}  // namespace
}  // namespace qm
