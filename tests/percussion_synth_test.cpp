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
  const DeviceInit init = deviceInit(&context, 1, static_cast<int>(rows.size()), 3,  // plays no part
      {data.data(), data.size()});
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
  std::vector<float> render(PercussionSynth& s, int frames) {
    std::vector<float> block(2 * static_cast<size_t>(frames), 7.0f);
    returned = s.render(block.data(), frames);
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

// The three parts written out from the formulas, triggered once by `row`
// and reading the noise walk from `position` on, so that a rounding moved or
// dropped in the synthesizer shows as a differing sample.
struct PlainDrum {
  PlainDrum(const EngineContext& c, const Row& row, int position) : context(c), p(row), noisePosition(position) {}
  float curve(int shape, float position) const { return context.curves.curveBlend(shape * 256u, position); }
  float noise() { return context.noise.values[static_cast<size_t>(noisePosition = (noisePosition + 1) & 0xFFFFF)]; }
  float step(int time) const { return toFloat(256.0 / time / 44100); }

  void render(std::vector<float>& out, int frames) {
    if (!triggered) {
      triggered = true;
      toneLevel = toFloat(p[14] / 255.0), mixLevel = toFloat(p[15] / 255.0), noiseLevel = toFloat(p[16] / 255.0);
      share = toFloat(p[7] / 256.0);
      sweepStep = step(p[2]), toneStep = step(p[4]), mixSweepStep = step(p[8]), mixStep = step(p[10]);
      noiseStep = step(p[12]);
    }
    const float E = toFloat(p[1] * 21.5), D = toFloat(E - static_cast<double>(toFloat(p[0] * 21.5)));
    const float M = toFloat(p[6] * 21.5);
    float tonePitch = 0, mixPitch = 0;
    for (int i = 0; i < frames; ++i) {
      if (i % 8 == 0) {
        tonePitch = toFloat(E + static_cast<double>(D) * curve(p[3], sweep));
        mixPitch = toFloat(static_cast<double>(M) * curve(p[9], mixSweep));
      }
      float T = 0, N = 0, X = 0;
      if (toneEnv <= 1) {
        const double w = context.waves.sineLookup(tonePhase);
        T = toFloat(static_cast<double>(toFloat(curve(p[5], toneEnv) * w)) * toneLevel);
      }
      if (noiseEnv <= 1) {
        const double z = toFloat(2 * (static_cast<double>(noise()) - 0.5));
        N = toFloat(static_cast<double>(toFloat(curve(p[13], noiseEnv) * z)) * noiseLevel);
      }
      if (mixEnv <= 1) {
        const double z = toFloat(2 * (static_cast<double>(noise()) - 0.5));
        const double w = context.waves.sineLookup(mixPhase);
        const double m = toFloat((1 - static_cast<double>(share)) * z + static_cast<double>(share) * w);
        X = toFloat(static_cast<double>(toFloat(curve(p[11], mixEnv) * m)) * mixLevel);
      }
      const float v = toFloat(static_cast<double>(N) + T + X);
      out.insert(out.end(), {v, v});
      sweep = toFloat(static_cast<double>(sweep) + sweepStep);
      toneEnv = toFloat(static_cast<double>(toneEnv) + toneStep);
      tonePhase = toFloat(tonePhase + static_cast<double>(tonePitch) * 0.5 / 44100);
      mixSweep = toFloat(static_cast<double>(mixSweep) + mixSweepStep);
      mixEnv = toFloat(static_cast<double>(mixEnv) + mixStep);
      mixPhase = toFloat(mixPhase + static_cast<double>(mixPitch) * 0.5 / 44100);
      noiseEnv = toFloat(static_cast<double>(noiseEnv) + noiseStep);
    }
  }

  const EngineContext& context;
  Row p;
  int noisePosition;
  bool triggered = false;
  float toneLevel = 0, mixLevel = 0, noiseLevel = 0, share = 0;
  float sweepStep = 0, toneStep = 0, mixSweepStep = 0, mixStep = 0, noiseStep = 0;
  float sweep = 0, toneEnv = 0, tonePhase = 0, mixSweep = 0, mixEnv = 0, mixPhase = 0, noiseEnv = 0;
};

TEST_F(PercussionSynthTest, PartsMatchTheFormulasBitForBit) {
  // The song's sound, and extremes: highest pitches, shortest times (172
  // samples), steepest shapes, a sine-only and an almost sine-only blend.
  const Row rows[] = {
      with(sound(), {{14, 254}, {15, 200}, {16, 100}}),
      {254, 0, 1, 254, 1, 254, 254, 254, 1, 254, 1, 254, 1, 254, 254, 254, 254},
      {0, 254, 254, 0, 2, 0, 120, 0, 3, 128, 2, 128, 3, 1, 1, 254, 17},
  };
  for (const Row& row : rows) {
    PercussionSynth& s = build({row});
    s.tick();
    PlainDrum plain(*shared, row, shared->noise.position);
    std::vector<float> got, expected;
    for (int frames : {5, 8, 13, 0, 3000, 3000}) {
      const std::vector<float> block = render(s, frames);
      got.insert(got.end(), block.begin(), block.end());
      plain.render(expected, frames);
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << int(row[0]) << " value " << i;
    EXPECT_EQ(shared->noise.position, plain.noisePosition);
  }
}

TEST_F(PercussionSynthTest, BothChannelsCarryTheSameSound) {
  const Row row = with(sound(), {{kPercToneTrigger, 254}, {kPercMixTrigger, 200}, {kPercNoiseTrigger, 100}});
  PercussionSynth& drum = build({row});
  drum.tick();
  const std::vector<float> a = render(drum, 2000);
  double energy = 0.0;
  for (size_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(a[2 * k], a[2 * k + 1]);
    energy += static_cast<double>(a[2 * k]) * a[2 * k];
  }
  EXPECT_GT(energy, 10.0);
}

TEST(PercussionSynth, PlaysThroughTheGraph) {
  test::ImageBuilder b(150, 4, 3);
  test::DeviceSpec drumDevice;
  drumDevice.kind = 1;
  drumDevice.voices = 0;
  drumDevice.rows = {with(sound(), {{kPercToneTrigger, 254}, {kPercNoiseTrigger, 128}}), keepAll(), keepAll()};
  drumDevice.lastRow = 2;  // rendered for song rows 0 and 1 only
  const int drum = b.add(drumDevice);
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

// The column table against the design: each case is a byte, the value the
// design's formula gives it in the column's unit, and where the device keeps
// that value, how to read it after a hit.
TEST_F(PercussionSynthTest, ColumnTableMatchesTheDesignAndTheDevice) {
  using Read = double (*)(const PercussionSynth&);
  struct Case {
    int column;
    uint8_t byte;
    double expected;
    double tolerance;
    Read read;
  };
  // A curve step s sounds for 1 / s samples.
  const Case cases[] = {
      {kPercSweepPitch, 48, 48 * 21.5 / 2, 1e-9, nullptr},  // the sine sounds at half the pitch value
      {kPercBasePitch, 3, 32.25, 1e-9, nullptr},
      {kPercMixPitch, 254, 2730.5, 1e-9, nullptr},
      {kPercSweepTime, 32, 125.0, 1e-4, [](const PercussionSynth& s) { return 1000.0 / (s.sweepStep * 44100.0); }},
      {kPercToneTime, 0, 0.0, 0.0, [](const PercussionSynth& s) { return 1000.0 / (s.toneEnvStep * 44100.0); }},
      {kPercToneTime, 1, 3.90625, 1e-6, [](const PercussionSynth& s) { return 1000.0 / (s.toneEnvStep * 44100.0); }},
      {kPercToneTime, 254, 992.1875, 1e-3,
       [](const PercussionSynth& s) { return 1000.0 / (s.toneEnvStep * 44100.0); }},
      {kPercMixSweepTime, 16, 62.5, 1e-4,
       [](const PercussionSynth& s) { return 1000.0 / (s.mixSweepStep * 44100.0); }},
      {kPercMixTime, 128, 500.0, 1e-3, [](const PercussionSynth& s) { return 1000.0 / (s.mixEnvStep * 44100.0); }},
      {kPercNoiseTime, 64, 250.0, 1e-3, [](const PercussionSynth& s) { return 1000.0 / (s.noiseEnvStep * 44100.0); }},
      {kPercMixBalance, 64, 25.0, 0.0, [](const PercussionSynth& s) { return 100.0 * s.mixShare; }},
      {kPercToneTrigger, 51, 20.0, 1e-5, [](const PercussionSynth& s) { return 100.0 * s.toneLevel; }},
      {kPercMixTrigger, 254, 100.0 * 254 / 255, 1e-5, [](const PercussionSynth& s) { return 100.0 * s.mixLevel; }},
      {kPercNoiseTrigger, 1, 100.0 / 255, 1e-6, [](const PercussionSynth& s) { return 100.0 * s.noiseLevel; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " byte " << int{c.byte});
    const ColumnInfo* info = kPercussionSynthKind.column(c.column, 0);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->value, nullptr);
    const double value = info->value(c.byte);
    EXPECT_NEAR(value, c.expected, c.tolerance);
    if (!c.read) continue;
    PercussionSynth& s = build({with(sound(), {{kPercToneTrigger, 1}, {kPercMixTrigger, 1}, {kPercNoiseTrigger, 1},
                                               {c.column, c.byte}})});
    s.tick();
    render(s, 1);
    EXPECT_NEAR(c.read(s), value, 1e-9 * std::fabs(value));
  }
}

}  // namespace
}  // namespace qm
