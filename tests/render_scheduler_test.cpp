// The render scheduler: the same bytes on any number of threads, for the song
// (and with either build of the hot loops, baseline or AVX2) and for a small
// graph with every kind of drawer and sums of several sends;
// which devices count as drawers; a graph it cannot order renders plainly.
// (That it composes with snapshots is engine_snapshot_test's.)
#include "engine/render_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "devices/instruments/unison_synth.h"
#include "dsp/biquad.h"
#include "dsp/osc_shapes.h"
#include "dsp/vector_isa.h"
#include "engine/engine.h"
#include "image_builder.h"
#include "platform/resources.h"

namespace qm {
namespace {

using test::DeviceSpec;
using test::ImageBuilder;

DeviceSpec deviceOf(int kind, std::vector<std::vector<uint8_t>> rows, int voices = 1) {
  DeviceSpec d;
  d.kind = kind;
  d.rows = std::move(rows);
  d.voices = voices;
  return d;
}

// Every row's PCM of `rows` rows, through renderRows.
std::vector<int16_t> renderRows(Engine& engine, int rows) {
  std::vector<int16_t> out;
  EXPECT_TRUE(engine.renderRows(rows, [&](const int16_t* pcm, int frames) {
    out.insert(out.end(), pcm, pcm + 2 * frames);
    return true;
  }));
  return out;
}

// The same through startRow and mixBlock, as real time calls them, in blocks
// of `split` frames at most; every third row as a stream on time renders it,
// on the caller's thread alone.
std::vector<int16_t> renderBlocks(Engine& engine, int rows, int split) {
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> out;
  for (int r = 0; r < rows; ++r) {
    engine.startRow();
    for (int done = 0; done < engine.samplesPerRow();) {
      const int frames = std::min(split, engine.samplesPerRow() - done);
      engine.mixBlock(block.data(), frames, r % 3 != 1);
      const size_t at = out.size();
      out.resize(at + 2 * static_cast<size_t>(frames));
      engine.blockToPcm(block.data(), out.data() + at, 2 * static_cast<size_t>(frames));
      done += frames;
    }
  }
  return out;
}

TEST(RenderScheduler, SongRowsAreTheSameBytesOnOneAndTwoThreadsAndBothBuilds) {
  // Past the title sample and the first drums, into the theme.
  std::ifstream in(QM_BINARY_DIR "/quillmoor.img", std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  PlatformResources resources;
  const LoadOptions options = platformLoadOptions(QM_BINARY_DIR "/quillmoor.dls", &resources);
  constexpr int kRows = 320;
  auto render = [&](int threads, VectorIsa isa) {
    ScopedVectorIsa scope(isa);
    EXPECT_TRUE(scope.taken());
    Engine engine;
    EXPECT_TRUE(engine.load(image, options, nullptr));
    engine.setRenderThreads(threads);
    EXPECT_EQ(engine.rendersInParallel(), threads > 1);
    return renderRows(engine, kRows);
  };

  const std::vector<int16_t> expected = render(1, VectorIsa::kBaseline);
  EXPECT_TRUE(render(2, VectorIsa::kBaseline) == expected)
      << "the two-thread render differs from the one-thread render";
  if (vectorIsaSupported(VectorIsa::kAvx2)) {
    EXPECT_TRUE(render(1, VectorIsa::kAvx2) == expected) << "the AVX2 render differs from the baseline render";
  }
}

// Unison rows: the patch on row 0 with oscillator 1's shape, then a note on
// every channel every third row and a note off now and then.
std::vector<std::vector<uint8_t>> unisonRows(int channels, int shape1, int rows, int seed) {
  std::vector<std::vector<uint8_t>> out;
  for (int r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(static_cast<size_t>(kUnisonParamCount + channels), 0xFF);
    if (r == 0) {
      const uint8_t patch[kUnisonParamCount] = {3,         static_cast<uint8_t>(shape1),
                                                200,       128,
                                                kShapeSaw, 150,
                                                140,       kShapeSine,
                                                100,       116,
                                                128,       kBiquadLowPass,
                                                110,       30,
                                                1,         3,
                                                160,       1,
                                                3,         1,
                                                4,         90,
                                                1,         2,
                                                170,       80,
                                                150,       0,
                                                90};
      std::copy(std::begin(patch), std::end(patch), row.begin());
    }
    for (int c = 0; c < channels; ++c)
      row[static_cast<size_t>(kUnisonParamCount + c)] =
          (r + c + seed) % 3 == 0 ? static_cast<uint8_t>(0x31 + (r * 5 + c + seed) % 11) : (r % 17 == 16 ? 0xFF : 0);
    out.push_back(row);
  }
  return out;
}

// Percussion rows: every part triggered every other row (the noise part walks
// the shared noise buffer).
std::vector<std::vector<uint8_t>> drumRows(int rows, int pitch) {
  std::vector<std::vector<uint8_t>> out;
  for (int r = 0; r < rows; ++r)
    out.push_back({static_cast<uint8_t>(pitch), 3, 32, 0, 32, 0, 40, 128, 32, 0, 32, 0, 32, 0,
                   static_cast<uint8_t>(r % 2 ? 0 : 254), static_cast<uint8_t>(r % 2 ? 0 : 120),
                   static_cast<uint8_t>(r % 2 ? 0 : 200)});
  return out;
}

// Three unison synths (two with noise oscillators), two drums, a filter and a
// chorus that sum several senders, a reverb that always renders and a master
// fed from two places. Rows of 1378 frames, long enough for the scheduler.
std::vector<uint8_t> drawerGraph(int rows) {
  ImageBuilder b(240, 8, static_cast<uint32_t>(rows));
  const int drumA = b.add(deviceOf(1, drumRows(rows, 48)));
  const int noisy = b.add(deviceOf(20, unisonRows(2, kShapeNoise, rows, 0), 2));
  const int clean = b.add(deviceOf(20, unisonRows(3, kShapeSaw, rows, 1), 3));
  const int drumB = b.add(deviceOf(1, drumRows(rows, 90)));
  const int noisy2 = b.add(deviceOf(20, unisonRows(1, kShapeNoise, rows, 2), 1));
  const int filter = b.add(deviceOf(4, {{1, 120, 60}}));
  const int chorus = b.add(deviceOf(24, {{128, 200, 60, 100, 80, 90, 40, 3}}));
  const int reverb = b.add(deviceOf(22, {{120, 100, 80, 60, 200, 90}}));
  b.send(drumA, filter, 200).send(noisy, filter, 150).send(clean, chorus, 180).send(filter, chorus, 255);
  b.send(drumB, reverb, 90).send(chorus, reverb, 200).send(noisy2, reverb, 160).send(noisy2, 0, 60);
  b.send(reverb, 0, 255).send(clean, 0, 40);
  return b.build();
}

TEST(RenderScheduler, DrawersKeepTheirOrderOnAnyNumberOfThreads) {
  constexpr int kRows = 48;
  const std::vector<uint8_t> image = drawerGraph(kRows);
  Engine plain;
  ASSERT_TRUE(plain.load(image, {}, nullptr));
  const uint32_t loaded = plain.context().random.state;
  const std::vector<int16_t> expected = renderRows(plain, kRows);
  ASSERT_NE(plain.context().random.state, loaded);  // the noise oscillators drew
  // Rows cut into blocks of 1100 and 278 frames: the first through the
  // scheduler, the second on the caller's thread alone, as is every block of
  // every third row.
  Engine plainBlocks;
  ASSERT_TRUE(plainBlocks.load(image, {}, nullptr));
  const std::vector<int16_t> expectedBlocks = renderBlocks(plainBlocks, kRows, 1100);

  for (int threads : {2, 3}) {
    Engine rows;
    ASSERT_TRUE(rows.load(image, {}, nullptr));
    rows.setRenderThreads(threads);
    ASSERT_TRUE(rows.rendersInParallel());
    EXPECT_TRUE(renderRows(rows, kRows) == expected) << threads << " threads, whole rows";
    EXPECT_EQ(rows.context().random.state, plain.context().random.state);
    EXPECT_EQ(rows.context().noise.position, plain.context().noise.position);

    Engine blocks;
    ASSERT_TRUE(blocks.load(image, {}, nullptr));
    blocks.setRenderThreads(threads);
    EXPECT_TRUE(renderBlocks(blocks, kRows, 1100) == expectedBlocks) << threads << " threads, blocks";
  }
}

TEST(RenderScheduler, DrawStreamsByKindAndRows) {
  Engine engine;
  ASSERT_TRUE(engine.load(drawerGraph(8), {}, nullptr));
  std::vector<uint8_t> streams;
  for (int d = 1; d < engine.deviceCount(); ++d) streams.push_back(engine.device(d)->drawStreams());
  // drum, noisy unison, clean unison, drum, noisy unison, filter, chorus, reverb
  const std::vector<uint8_t> expected = {kDrawsNoiseWalk, kDrawsRandom,  kDrawsNothing, kDrawsNoiseWalk,
                                         kDrawsRandom,    kDrawsNothing, kDrawsNothing, kDrawsNothing};
  EXPECT_EQ(streams, expected);

  // A noise oscillator chosen by a late row makes the synth a drawer from the start.
  std::vector<std::vector<uint8_t>> rows = unisonRows(1, kShapeSaw, 8, 0);
  rows[6][4] = kShapeNoise;  // oscillator 2
  ImageBuilder b(240, 8, 8);
  b.add(deviceOf(20, rows, 1));
  Engine late;
  ASSERT_TRUE(late.load(b.build(), {}, nullptr));
  EXPECT_EQ(late.device(1)->drawStreams(), kDrawsRandom);
}

TEST(RenderScheduler, SendsBackAndToItselfKeepThePlainResult) {
  // The filter sends back to the drum, which rendered before it: the plain
  // mixer adds that block where nobody reads it, so the threads may drop it.
  // A device that sends to itself changes what its later sends read: that
  // graph renders in the plain order.
  constexpr int kRows = 12;
  struct Case {
    const char* what;
    bool selfSend;
    bool parallel;
  };
  const Case cases[] = {{"a send back", false, true}, {"a send to itself", true, false}};
  for (const Case& c : cases) {
    ImageBuilder b(240, 8, kRows);
    const int drum = b.add(deviceOf(1, drumRows(kRows, 60)));
    const int filter = b.add(deviceOf(4, {{1, 120, 60}}));
    b.send(drum, filter, 200).send(filter, drum, 100);
    if (c.selfSend) b.send(filter, filter, 90);
    b.send(filter, 0, 255);
    const std::vector<uint8_t> image = b.build();
    Engine plain, threaded;
    ASSERT_TRUE(plain.load(image, {}, nullptr));
    ASSERT_TRUE(threaded.load(image, {}, nullptr));
    threaded.setRenderThreads(2);
    EXPECT_EQ(threaded.rendersInParallel(), c.parallel) << c.what;
    const std::vector<int16_t> expected = renderRows(plain, kRows);
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t v) { return v != 0; })) << c.what;
    EXPECT_TRUE(renderRows(threaded, kRows) == expected) << c.what;
  }
}

}  // namespace
}  // namespace qm
