// The loader's walk, the row clock, the gate and sends of the mixer, PCM conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "image_builder.h"
#include "test_devices.h"

namespace qm {
namespace {

using test::ConstantDevice;
using test::DeviceSpec;
using test::ImageBuilder;

// Builds one pattern row whose byte count the kind's descriptor gives for that voice count, every
// byte set to `fill`, so the walk test's expected record lengths use the same column counts as the
// loader.
std::vector<uint8_t> rowOf(int kind, int voices, uint8_t fill = 0xFF) {
  return std::vector<uint8_t>(static_cast<size_t>(kindDescriptor(kind).columnCount(voices)), fill);
}

// Kind 18's extra block: the count byte and entries of `blocks` x 65 bytes.
std::vector<uint8_t> sampleEntries(std::initializer_list<int> blocks) {
  // The count byte comes first, then one entry per block with slots numbered 0, 1, … in order; for
  // {1, 2} that is a count of 2, then entries of 65 and 130 data bytes with decoded lengths 640
  // and 1280.
  std::vector<uint8_t> out = {static_cast<uint8_t>(blocks.size())};
  int slot = 0;
  for (int b : blocks) {
    const std::vector<uint8_t> data(65u * static_cast<size_t>(b), 0);
    SampleEntryRecord entry;
    entry.slot = static_cast<uint8_t>(slot++);
    entry.decodedLength = 640u * static_cast<uint32_t>(b);
    entry.format = {0x31, 0, 1, 0, 0x22, 0x56, 0, 0, 0x7E, 0x11, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 1};
    entry.data = data;
    writeSampleEntry(out, entry);
  }
  return out;
}

TEST(SongImage, WalkStepsOverEveryKind) {
  ImageBuilder b(118, 4, 4);
  b.master({0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF});
  struct Expect {
    int kind;
    int voices;
    int rows;
    size_t length;  // bytes of the record
  };
  std::vector<Expect> expected;
  // Covers kinds 1 to 26; kind 18 uses 2 voices and the rest 3, and rows = kind % 3 + 1 gives 1 to
  // 3 rows (kind 4 has 2).
  for (int kind = 1; kind < 27; ++kind) {
    DeviceSpec d;
    d.kind = kind;
    d.voices = kind == 18 ? 2 : 3;
    const int rows = kind % 3 + 1;
    // Each row is filled with its own index, so a misplaced row boundary would change the bytes
    // the walk reads.
    for (int r = 0; r < rows; ++r) d.rows.push_back(rowOf(kind == 18 ? 18 : kind, d.voices, static_cast<uint8_t>(r)));
    if (kind == 18) {
      // Kind 18's rows are replaced by 10 zero bytes each, matching the `rows * 10` in its
      // expected length.
      d.rows.assign(static_cast<size_t>(rows), std::vector<uint8_t>(10, 0));
      d.extra = sampleEntries({1, 2});
    }
    // The 14 added to kind 23's expected length below accounts for this extra block.
    if (kind == 23) d.extra.assign(kGranularBlockSize, 0);
    size_t length = 0;
    // Kinds without a device expect length 0; the loop below then leaves the running offset
    // unchanged and skips their row count.
    if (kindDescriptor(kind).hasDevice()) {
      // Expected length: 7 header bytes, 1 count byte, two entries' fixed fields of 29 bytes each,
      // 65 × 3 data bytes for blocks of 1 and 2, and 10 bytes per row.
      if (kind == 18) length = 7 + 1 + 2 * 29 + 65 * 3 + static_cast<size_t>(rows) * 10;
      else length = 7 + (kind == 23 ? 14 : 0) + static_cast<size_t>(rows * kindDescriptor(kind).columnCount(d.voices));
    }
    expected.push_back({kind, d.voices, rows, length});
    b.add(d);
  }
  const auto image = b.build();
  SongLayout layout;
  ImageError error;
  ASSERT_TRUE(walkImage(image, &layout, &error)) << error.message;
  EXPECT_EQ(layout.end, image.size());
  // One record more than the kinds added: index 0 is the master record written by `b.master`.
  ASSERT_EQ(layout.devices.size(), expected.size() + 1);
  // The first added record starts after the master's 2 bytes and its three tables of 2 bytes each.
  size_t offset = layout.devices[0].offset + 2 + 3 * 2;
  for (size_t i = 0; i < expected.size(); ++i) {
    const DeviceRecord& r = layout.devices[i + 1];
    EXPECT_EQ(r.offset, offset) << "kind " << expected[i].kind;
    EXPECT_EQ(r.length, expected[i].length) << "kind " << expected[i].kind;
    if (r.length) {
      EXPECT_EQ(r.rowCount, expected[i].rows);
    }
    // Offsets accumulate record by record, so one wrong length shifts every later expectation.
    offset += r.length;
  }
  // Kinds reading the voices byte take more columns: kind 20 with 3 voices has 32.
  EXPECT_EQ(kindDescriptor(20).columnCount(3), 32);
  EXPECT_EQ(kindDescriptor(4).columnCount(3), 3);
  EXPECT_EQ(kindDescriptor(1).columnCount(3), 17);
  // The validity check reports no problems for an image the walk accepted.
  EXPECT_TRUE(checkImage(image).empty());
}

TEST(SongImage, PlaceholderSongLength) {
  const auto image = test::placeholderSong().build();
  EXPECT_EQ(image.size(), 12u + 2 + 2 + 6000);
  Engine engine;
  std::string error;
  ASSERT_TRUE(engine.load(image, {}, &error)) << error;
  EXPECT_EQ(engine.samplesPerRow(), 5605);  // 2646000 / 472 truncates
  int64_t frames = 0;
  std::vector<int> lengths;
  for (int r = 0; r < engine.songRows(); ++r) {
    engine.startRow();
    frames += engine.samplesPerRow();
    // Lengths are read after `startRow`, so index 0 holds the first row's 5605 before the later
    // rows fall to 4410.
    if (r < 2 || r >= 1998) lengths.push_back(engine.samplesPerRow());
  }
  EXPECT_EQ(frames, 9995880);
  EXPECT_EQ(lengths, (std::vector<int>{5605, 4410, 4410, 4410}));
}

TEST(Engine, MasterTableAppliesAfterTicksAndStopsAtItsEnd) {
  ImageBuilder b(120, 4, 8);
  // The expected values fit 2646000 / (tempo × row factor): 120 × 4 gives 5512, and row 0's tempo
  // of 60 gives 2646000 / 240 = 11025. On row 1, 60 × 8 = 480 gives 5512 again.
  b.master({0xFF, 100}, {0xFF, 8}, {60, 0xFF});
  const auto image = b.build();
  Engine engine;
  ASSERT_TRUE(engine.load(image, {}, nullptr));
  EXPECT_EQ(engine.samplesPerRow(), 5512);
  engine.startRow();
  EXPECT_EQ(engine.samplesPerRow(), 11025);
  // Row 0's volume entry is 0xFF, so the volume stays 254 until row 1 sets 100.
  EXPECT_EQ(engine.masterVolume(), 254);
  engine.startRow();
  EXPECT_EQ(engine.samplesPerRow(), 5512);
  EXPECT_EQ(engine.masterVolume(), 100);
  engine.startRow();  // beyond the table: nothing changes
  EXPECT_EQ(engine.samplesPerRow(), 5512);
  EXPECT_EQ(engine.songRow(), 3);
}

// A graph of the tests' own devices: kinds fix the gate, the devices are ours.
struct Graph {
  // `image` is declared before `engine`, so it is built before the constructor body loads it.
  explicit Graph(ImageBuilder& b) : image(b.build()) { EXPECT_TRUE(engine.load(image, {}, nullptr)); }
  // The engine takes ownership; the returned raw pointer lets a test inspect the device while the
  // engine holds it.
  ConstantDevice* put(int index, std::unique_ptr<ConstantDevice> d) {
    ConstantDevice* raw = d.get();
    engine.replaceDevice(index, std::move(d));
    return raw;
  }
  std::vector<float> block(int frames = 4) {
    // Prefilled with -99 so that any frame `mixBlock` fails to write shows up in the comparisons.
    std::vector<float> out(2 * static_cast<size_t>(frames), -99.0f);
    // Each call advances one row before mixing, so successive blocks are successive rows.
    engine.startRow();
    engine.mixBlock(out.data(), frames);
    return out;
  }
  std::vector<uint8_t> image;
  Engine engine;
};

// The default window of 0 to 65535 leaves a device active on every row.
DeviceSpec one(int kind, int firstRow = 0, int lastRow = 65535) {
  DeviceSpec d;
  d.kind = kind;
  d.firstRow = firstRow;
  d.lastRow = lastRow;
  return d;
}

TEST(Engine, GeneratorWindowAndInputGate) {
  ImageBuilder b;
  const int gen = b.add(one(20, 3, 5));
  const int feeder = b.add(one(20, 6, 6));
  const int fed = b.add(one(1, 100, 100));
  // The explicit order renders the feeder before the device it feeds, and the master last.
  b.send(feeder, fed, 255).send(gen, 0, 255).order({gen, feeder, fed, 0});
  Graph g(b);
  auto* generator = g.put(gen, std::make_unique<ConstantDevice>(0.25f, true));
  g.put(feeder, std::make_unique<ConstantDevice>(0.5f, true));
  auto* outside = g.put(fed, std::make_unique<ConstantDevice>(0.0f, false));
  std::vector<float> heard;
  for (int r = 0; r < 8; ++r) heard.push_back(g.block()[0]);
  // Rendered while rows 3..5 run as songRow, that is rows 2..4 from 0.
  EXPECT_EQ(generator->rendered, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(heard, (std::vector<float>{0, 0, 0.25f, 0.25f, 0.25f, 0, 0, 0}));
  // Outside its window, a generator renders when a send delivered input.
  EXPECT_EQ(outside->rendered, (std::vector<int>{6}));
  EXPECT_EQ(outside->lastInput, 0.5f);
}

TEST(Engine, SendsScaleAndFlagInput) {
  ImageBuilder b;
  const int src = b.add(one(20));
  const int silent = b.add(one(20));
  const int fx = b.add(one(4));
  const int fxFromSilent = b.add(one(4));
  const int zeroSend = b.add(one(4));
  const int echo = b.add(one(5));
  // Amounts are divided by 255; 128 gives toFloat(128 / 255.0) applied to src's 0.3.
  b.send(src, fx, 128).send(silent, fxFromSilent, 255).send(src, zeroSend, 0).send(fx, 0, 255).send(src, 0, 51);
  Graph g(b);
  g.put(src, std::make_unique<ConstantDevice>(0.3f, true));
  g.put(silent, std::make_unique<ConstantDevice>(0.9f, true, 0));
  auto* effect = g.put(fx, std::make_unique<ConstantDevice>(0.0f, false));
  auto* notReached = g.put(fxFromSilent, std::make_unique<ConstantDevice>(0.0f, false));
  auto* zero = g.put(zeroSend, std::make_unique<ConstantDevice>(0.0f, false));
  auto* always = g.put(echo, std::make_unique<ConstantDevice>(0.0f, false));
  const auto out = g.block();
  // The gain is rounded to float, the product is formed in double, and the result is rounded
  // again, as the test expects the mixer to do.
  const float viaFx = toFloat(0.0 + 0.3f * static_cast<double>(toFloat(128 / 255.0)));
  EXPECT_EQ(effect->lastInput, viaFx);
  // Image order of sends into the master: first fx (added after it renders), then src's 51.
  const float expected = toFloat(toFloat(0.0 + 0.3f * static_cast<double>(toFloat(51 / 255.0))) +
                                 static_cast<double>(viaFx) * toFloat(255 / 255.0));
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(out[7], expected);
  EXPECT_TRUE(notReached->rendered.empty());  // its source returned 0
  EXPECT_EQ(zero->rendered.size(), 1u);       // amount 0 still flags input
  EXPECT_EQ(always->rendered.size(), 1u);     // kind 5 renders in every block
}

// The first send into a block writes it, the later ones add; on one thread
// and on two the sums are those of sends added to a cleared block: a -0
// product arrives as +0 (0 + -0), a second send adds to the first. A
// device's send to itself (a graph the threads leave to the plain order)
// adds to what it rendered.
TEST(Engine, SendsAddToAClearedBlockOnOneAndTwoThreads) {
  constexpr int kFrames = 2048;  // long enough for the threads to take the block
  // The send gain as the tests expect it: amount / 255 rounded to float, then widened to double.
  auto gain = [](int amount) { return static_cast<double>(toFloat(amount / 255.0)); };
  for (int threads : {1, 2}) {
    ImageBuilder b;
    const int negativeZero = b.add(one(20));
    const int first = b.add(one(20));
    const int second = b.add(one(20));
    const int zeroFx = b.add(one(4));
    const int sumFx = b.add(one(4));
    b.send(negativeZero, zeroFx, 255).send(first, sumFx, 200).send(second, sumFx, 100).send(sumFx, 0, 255);
    Graph g(b);
    g.put(negativeZero, std::make_unique<ConstantDevice>(-0.0f, true));
    g.put(first, std::make_unique<ConstantDevice>(0.3f, true));
    g.put(second, std::make_unique<ConstantDevice>(0.7f, true));
    auto* zero = g.put(zeroFx, std::make_unique<ConstantDevice>(0.0f, false));
    auto* sum = g.put(sumFx, std::make_unique<ConstantDevice>(0.0f, false));
    // With 2 threads the engine reports parallel rendering, yet both passes must give
    // bit-identical sums.
    g.engine.setRenderThreads(threads);
    EXPECT_EQ(g.engine.rendersInParallel(), threads == 2);
    for (int block = 0; block < 2; ++block) {
      const std::vector<float> out = g.block(kFrames);
      EXPECT_EQ(zero->lastInput, 0.0f) << threads;
      EXPECT_FALSE(std::signbit(zero->lastInput)) << threads;
      // 0.3 × gain(200) is rounded first, then 0.7 × gain(100) is added and rounded again, in send
      // order.
      const float summed = toFloat(toFloat(0.0 + 0.3 * gain(200)) + 0.7 * gain(100));
      EXPECT_EQ(sum->lastInput, summed) << threads;
      EXPECT_EQ(out[0], summed) << threads;
      EXPECT_EQ(out[2 * kFrames - 1], summed) << threads;
    }
  }
  ImageBuilder b;
  const int looped = b.add(one(20));
  // The self-send at 128 adds to what the device rendered; equal results in both blocks show it
  // does not accumulate across blocks.
  b.send(looped, looped, 128).send(looped, 0, 255);
  Graph g(b);
  g.put(looped, std::make_unique<ConstantDevice>(0.25f, true));
  for (int block = 0; block < 2; ++block) EXPECT_EQ(g.block()[0], toFloat(0.25 + 0.25 * gain(128)));
}

TEST(Engine, NothingIntoTheMasterIsSilence) {
  ImageBuilder b;
  b.add(one(20));
  Graph g(b);
  // Index 1 is the only added device; with no send into the master, every output sample is 0.
  g.put(1, std::make_unique<ConstantDevice>(0.7f, true));
  for (float v : g.block()) EXPECT_EQ(v, 0.0f);
}

TEST(Engine, MutedDeviceStillRendersAndSendsSilence) {
  ImageBuilder b;
  const int src = b.add(one(20));
  const int fx = b.add(one(4));
  b.send(src, fx, 255).send(fx, 0, 255);
  Graph g(b);
  g.put(src, std::make_unique<ConstantDevice>(0.3f, true));
  auto* effect = g.put(fx, std::make_unique<ConstantDevice>(0.0f, false));
  g.engine.setMuted(src, true);
  // The muted source still flags input, so the effect renders once, yet nothing reaches the
  // output.
  EXPECT_EQ(g.block()[0], 0.0f);
  EXPECT_EQ(effect->rendered.size(), 1u);
}

TEST(Engine, SampleToPcmSaturatesAndRounds) {
  Engine engine;
  const auto image = test::placeholderSong().build();
  ASSERT_TRUE(engine.load(image, {}, nullptr));
  struct Case {
    float x;
    int16_t pcm;
  } cases[] = {{1.1f, 32767},     {-1.1f, -32768}, {0.5f, 16129},   {1.0f, 32258},
               {-1.0f, -32258},   {0.0f, 0},       {1e30f, 32767},  {-INFINITY, -32768},
               {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(engine.sampleToPcm(c.x), c.pcm) << c.x;
}

}  // namespace
}  // namespace qm
