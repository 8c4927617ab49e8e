// An effect in a song of its own, fed by a ScriptedSource, beside a lone copy
// of it: what the mixer's gate does to an effect, checked block by block.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "effect_builder.h"
#include "engine/engine.h"
#include "image_builder.h"
#include "test_devices.h"

namespace qm::test {

// The frames of each block the test mixes.
constexpr int kThroughTheGraphFrames = 1500;

// The song: the source sends to the effect, the effect to the master, both at
// full amount. The lone copy is ticked every row and rendered where the gate
// lets the one in the graph render: in blocks with input, or in every block
// for a kind that rings out (Gate::Always), silence then being its input.
// Every block the graph mixes must equal the lone copy's; `each` sees the
// device in the graph and the block after every block.
template <typename Effect>
void expectTheGraphGatesLikeALoneEffect(
    int kind, const Rows& rows, const std::vector<bool>& active,
    const std::function<void(size_t block, const Effect& live, const std::vector<float>& out)>& each = {}) {
  constexpr int kFrames = kThroughTheGraphFrames;
  ImageBuilder b;
  DeviceSpec source;
  source.kind = 5;
  const int src = b.add(source);
  DeviceSpec fx;
  fx.kind = kind;
  fx.rows = rows;
  const int effect = b.add(fx);
  b.send(src, effect, 255).send(effect, 0, 255);
  const auto image = b.build();
  Engine engine;
  ASSERT_TRUE(engine.load(image, {}, nullptr));
  const auto* live = dynamic_cast<const Effect*>(engine.device(effect));
  ASSERT_NE(live, nullptr);
  engine.replaceDevice(src, std::make_unique<ScriptedSource>(active));

  const bool ringsOut = kindDescriptor(static_cast<uint8_t>(kind)).gate == Gate::Always;
  auto reference = makeEffect<Effect>(kind, rows, 0);
  for (size_t block = 0; block < active.size(); ++block) {
    engine.startRow();
    reference->tick();
    std::vector<float> out(2 * kFrames, -1.0f);
    engine.mixBlock(out.data(), kFrames);
    std::vector<float> expected(2 * kFrames, 0.0f);
    if (active[block]) expected = ScriptedSource::signal(static_cast<int>(block), kFrames);
    if (active[block] || ringsOut) reference->render(expected.data(), kFrames);
    ASSERT_EQ(out, expected) << "block " << block;
    if (each) each(block, *live, out);
  }
}

}  // namespace qm::test
