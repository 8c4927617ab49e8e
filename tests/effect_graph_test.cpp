// The effects of kinds 2, 4, 5, 6, 9, 15 and 16 loaded from an image and driven by the mixer:
// rows from the image, the input gate, standing still without input, ringing out.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "effect_builder.h"
#include "through_the_graph.h"

namespace qm {
namespace {

using test::Rows;

const std::vector<bool> kActive = {true, false, true, false, false};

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
    test::expectTheGraphGatesLikeALoneEffect<Device>(
        c.kind, c.rows, kActive, [&](size_t block, const Device&, const std::vector<float>& out) {
          const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
          // Without input a gated effect stands still; the echo and the reverb ring out.
          EXPECT_EQ(silent, !kActive[block] && !c.alwaysRenders) << "block " << block;
        });
  }
}

}  // namespace
}  // namespace qm
