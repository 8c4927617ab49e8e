// The hot loops' two builds, baseline and AVX2, give the same bytes for
// unison patches of every shape, with and without glide, through choruses in
// both of their sine paths. (The song's opening on both is
// render_scheduler_test's.)
#include "dsp/vector_isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/instruments/unison_synth.h"
#include "dsp/biquad.h"
#include "dsp/osc_shapes.h"
#include "engine/engine.h"
#include "image_builder.h"

namespace qm {
namespace {

using test::DeviceSpec;
using test::ImageBuilder;

std::vector<int16_t> render(const std::vector<uint8_t>& image, int rows, VectorIsa isa) {
  ScopedVectorIsa scope(isa);
  EXPECT_TRUE(scope.taken());
  Engine engine;
  EXPECT_TRUE(engine.load(image, {}, nullptr));
  std::vector<int16_t> out;
  EXPECT_TRUE(engine.renderRows(rows, [&](const int16_t* pcm, int frames) {
    out.insert(out.end(), pcm, pcm + 2 * frames);
    return true;
  }));
  return out;
}

bool audible(const std::vector<int16_t>& pcm) {
  return std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; });
}

TEST(VectorIsa, TheBaselineIsAlwaysThere) {
  EXPECT_TRUE(vectorIsaSupported(VectorIsa::kBaseline));
  ScopedVectorIsa scope(VectorIsa::kBaseline);
  EXPECT_TRUE(scope.taken());
  EXPECT_EQ(vectorIsa(), VectorIsa::kBaseline);
}

TEST(VectorIsa, NamesGoBothWays) {
  for (VectorIsa isa : {VectorIsa::kBaseline, VectorIsa::kAvx2}) {
    VectorIsa named = isa == VectorIsa::kAvx2 ? VectorIsa::kBaseline : VectorIsa::kAvx2;
    EXPECT_TRUE(vectorIsaNamed(vectorIsaName(isa), &named)) << vectorIsaName(isa);
    EXPECT_EQ(named, isa);
  }
  VectorIsa untouched = VectorIsa::kAvx2;
  for (const char* name : {"", "AVX2", "sse2", "avx512"}) {
    EXPECT_FALSE(vectorIsaNamed(name, &untouched)) << name;
  }
  EXPECT_EQ(untouched, VectorIsa::kAvx2);
}

// One unison synth with oscillator 1 in `shape` (2 and 3 a saw and a sine),
// notes on every channel in turn and note offs now and then, into a chorus
// and on to the master.
std::vector<uint8_t> patchGraph(int shape, int copies, int glide, int stereoPhase, int rows) {
  std::vector<std::vector<uint8_t>> synth;
  constexpr int kChannels = 2;
  for (int r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(static_cast<size_t>(kUnisonParamCount + kChannels), 0xFF);  // 0xFF keeps a column
    if (r == 0) {
      // clang-format off
      const uint8_t patch[kUnisonParamCount] = {
          static_cast<uint8_t>(copies), static_cast<uint8_t>(shape), 200, 140, kShapeSaw, 90, 147, kShapeSine, 120,
          128, 180, kBiquadLowPass, 150, 40, 2, 20, 180, 40, 10, 1, 6, 160, 20, 15, 190, 60, 170,
          static_cast<uint8_t>(glide), 40};
      // clang-format on
      std::copy(std::begin(patch), std::end(patch), row.begin());
    }
    for (int c = 0; c < kChannels; ++c)
      row[static_cast<size_t>(kUnisonParamCount + c)] =
          (r + 2 * c) % 4 == 0 ? static_cast<uint8_t>(0x31 + (r * 7 + c) % 12 + 16 * (c + r % 3))
                               : (r % 11 == 10 ? 0xFF : 0);  // a note, a note off, nothing
    synth.push_back(row);
  }
  ImageBuilder b(130, 4, static_cast<uint32_t>(rows));
  DeviceSpec unison, chorus;
  unison.kind = 20;
  unison.rows = synth;
  unison.voices = kChannels;
  chorus.kind = 24;
  chorus.rows = {{150, 180, 40, 120, 90, 110, static_cast<uint8_t>(stereoPhase), 4}};
  const int u = b.add(unison);
  const int c = b.add(chorus);
  b.send(u, c, 220).send(c, 0, 255).send(u, 0, 60);
  return b.build();
}

TEST(VectorIsa, UnisonPatchesThroughAChorusAreTheSameBytesOnBothPaths) {
  if (!vectorIsaSupported(VectorIsa::kAvx2)) GTEST_SKIP() << "no AVX2 path on this processor or build";
  struct Case {
    int shape, copies, glide, stereoPhase;
  };
  // Every shape; odd and even copy counts; a glide moves the steps within a
  // batch; stereo phase 1 puts both channels' sines on one angle.
  const Case cases[] = {{kShapeSine, 5, 0, 1},     {kShapeSaw, 8, 0, 90},       {kShapeSquare, 3, 40, 200},
                        {kShapeTriangle, 7, 0, 1}, {kShapeTriangle, 2, 25, 60}, {kShapeNoise, 4, 0, 130},
                        {kShapeSaw, 32, 12, 255}};
  constexpr int kRows = 40;
  for (const Case& c : cases) {
    const std::string what = "shape " + std::to_string(c.shape) + ", " + std::to_string(c.copies) + " copies, glide " +
                             std::to_string(c.glide) + ", stereo phase " + std::to_string(c.stereoPhase);
    const std::vector<uint8_t> image = patchGraph(c.shape, c.copies, c.glide, c.stereoPhase, kRows);
    const std::vector<int16_t> baseline = render(image, kRows, VectorIsa::kBaseline);
    EXPECT_TRUE(audible(baseline)) << what;
    EXPECT_TRUE(render(image, kRows, VectorIsa::kAvx2) == baseline) << what;
  }
}

}  // namespace
}  // namespace qm
