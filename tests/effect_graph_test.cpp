// The effects of kinds 2, 4, 5, 6, 9, 15 and 16 loaded from an image and driven by the mixer:
// rows from the image, the input gate, standing still without input, ringing out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "effect_builder.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using test::DeviceSpec;
using test::ImageBuilder;
using test::makeDevice;
using test::Rows;

constexpr int kFrames = 1500;
const std::vector<bool> kActive = {true, false, true, false, false};

std::vector<float> sourceBlock(int block) {
  std::vector<float> out;
  for (int i = 0; i < kFrames; ++i) {
    const int n = block * kFrames + i;
    out.insert(out.end(), {0.8f * std::sin(0.021f * n), 0.5f * std::sin(0.17f * n + 1.0f)});
  }
  return out;
}

// Sends sourceBlock(b) in the blocks that kActive marks and nothing (render returns 0) in the others.
class ScriptedSource : public Device {
 public:
  void tick() override {}
  int render(float* buffer, int frames) override {
    const int b = block++;
    if (!kActive[static_cast<size_t>(b)]) return 0;
    const auto values = sourceBlock(b);
    std::copy(values.begin(), values.begin() + 2 * frames, buffer);
    return 1;
  }
  int block = 0;
};

TEST(EffectGraph, EachKindFromAnImage) {
  struct Case {
    int kind;
    bool alwaysRenders;
    Rows rows;  // applied one per song row
  } cases[] = {
      {2, false, {{200, 100}, {0xFF, 60}}},
      {4, false, {{1, 40, 100}, {2, 0xFF, 0xFF}, {0xFF, 90, 0xFF}}},
      {5, true, {{200, 180, 150, 170, 2, 3, 0, 0, 180, 90}, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
      {6, false, {{92, 3, 23}, {0xFF, 0xFF, 40}}},
      {9, false, {{200, 60, 90, 100, 50, 40, 100, 120, 30}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 20, 0xFF, 0xFF}}},
      {15, false, {{16, 125, 254}, {0xFF, 0xFF, 100}}},
      {16, true, {{180, 120, 200, 150, 0}, {0xFF, 0xFF, 254, 0xFF, 0xFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ImageBuilder b;
    DeviceSpec source;
    source.kind = 5;  // always rendered; the scripted device decides whether it delivers
    const int src = b.add(source);
    DeviceSpec fx;
    fx.kind = c.kind;
    fx.rows = c.rows;
    const int effect = b.add(fx);
    b.send(src, effect, 255).send(effect, 0, 255);
    const auto image = b.build();
    Engine engine;
    ASSERT_TRUE(engine.load(image, {}, nullptr));
    ASSERT_NE(engine.device(effect), nullptr);
    engine.replaceDevice(src, std::make_unique<ScriptedSource>());

    auto reference = makeDevice(c.kind, c.rows);
    for (size_t block = 0; block < kActive.size(); ++block) {
      engine.startRow();
      reference->tick();
      std::vector<float> out(2 * kFrames, -1.0f);
      engine.mixBlock(out.data(), kFrames);

      std::vector<float> expected(2 * kFrames, 0.0f);
      if (kActive[block]) expected = sourceBlock(static_cast<int>(block));
      if (kActive[block] || c.alwaysRenders) reference->render(expected.data(), kFrames);
      ASSERT_EQ(out, expected) << "block " << block;
      const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
      // Without input a gated effect stands still; the echo and the reverb ring out.
      EXPECT_EQ(silent, !kActive[block] && !c.alwaysRenders) << "block " << block;
    }
  }
}

}  // namespace
}  // namespace qm
