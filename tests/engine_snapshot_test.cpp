// Engine snapshots: a state taken at a row and restored, into the same engine
// after it went on or into a fresh one, renders on exactly as the render that
// never stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/state_bytes.h"
#include "image_builder.h"
#include "platform/resources.h"

namespace qm {
namespace {

using Pcm = std::vector<int16_t>;

// The next `rows` rows as the render writes them, one block a row.
Pcm renderRows(Engine& engine, int32_t rows) {
  Pcm pcm;
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  for (int32_t r = 0; r < rows; ++r) {
    engine.startRow();
    const int32_t n = engine.samplesPerRow();
    engine.mixBlock(block.data(), n);
    const size_t at = pcm.size();
    pcm.resize(at + 2 * static_cast<size_t>(n));
    engine.blockToPcm(block.data(), pcm.data() + at, 2 * static_cast<size_t>(n));
  }
  return pcm;
}

bool sounds(const Pcm& pcm) {
  for (int16_t v : pcm)
    if (v != 0) return true;
  return false;
}

// Checks, for each row in `rows`, that a snapshot there restored into a fresh
// engine, and into the first engine after it rendered on, gives the rows the
// render gave after the snapshot. With a reference engine that never takes a
// snapshot (and renders on one thread), also that taking one changes nothing.
// The engines under test render on `threads` threads.
void expectSnapshotsExact(const std::vector<uint8_t>& image, const LoadOptions& options, const std::vector<int32_t>& rows,
                          int32_t rowsAfter, bool withReference, int threads = 1) {
  Engine reference;
  ASSERT_TRUE(reference.load(image, options, nullptr));
  Engine engine;
  engine.setRenderThreads(threads);
  ASSERT_TRUE(engine.load(image, options, nullptr));
  ASSERT_EQ(engine.rendersInParallel(), threads > 1);
  int32_t at = 0;
  for (const int32_t row : rows) {
    SCOPED_TRACE(row);
    const Pcm before = renderRows(engine, row - at);
    if (withReference) {
      EXPECT_EQ(before, renderRows(reference, row - at));
    }
    const std::unique_ptr<EngineSnapshot> snapshot = engine.snapshot();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->songRow, row);
    // The engine goes on past the row...
    const Pcm expected = renderRows(engine, rowsAfter);
    EXPECT_TRUE(sounds(expected));
    if (withReference) {
      EXPECT_EQ(renderRows(reference, rowsAfter), expected);
    }

    Engine fresh;
    fresh.setRenderThreads(threads);
    ASSERT_TRUE(fresh.load(image, options, nullptr));
    ASSERT_TRUE(fresh.restore(*snapshot));
    EXPECT_EQ(renderRows(fresh, rowsAfter), expected);

    // ...and from its bytes, read back into another.
    const std::vector<uint8_t> bytes = writeEngineState(*snapshot);
    ASSERT_FALSE(bytes.empty());
    Engine fromBytes;
    fromBytes.setRenderThreads(threads);
    ASSERT_TRUE(fromBytes.load(image, options, nullptr));
    const std::unique_ptr<EngineSnapshot> read = readEngineState(fromBytes, bytes);
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(fromBytes.restore(*read));
    EXPECT_EQ(renderRows(fromBytes, rowsAfter), expected);

    // ...is put back, and goes on again.
    ASSERT_TRUE(engine.restore(*snapshot));
    EXPECT_EQ(renderRows(engine, rowsAfter), expected);
    at = row + rowsAfter;
  }
}

// A song with a device of every kind: the instruments play notes, each with
// its parameters moving now and then, into a chain of every effect.
std::vector<uint8_t> everyKindSong(int32_t rows) {
  test::ImageBuilder b(140, 4, static_cast<uint32_t>(rows));
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  std::vector<int> instruments, effects;
  for (const KindDescriptor* kind : registeredKinds()) {
    if (!kind->hasDevice() || kind->extraBlock != ExtraBlock::None) continue;
    const bool instrument = kind->role == KindRole::Instrument;
    if (!instrument && kind->role != KindRole::Effect) continue;
    test::DeviceSpec d;
    d.kind = kind->kind;
    d.voices = kind->readsVoices ? 2 : 1;
    const int columns = kind->columnCount(d.voices);
    for (int32_t r = 0; r < rows; ++r) {
      std::vector<uint8_t> row(static_cast<size_t>(columns), kKeepByte);
      for (int j = 0; j < columns; ++j) {
        const ColumnInfo* c = kind->column(j, d.voices);
        if (!c) continue;
        if (c->role == ColumnRole::Note) {
          // A note every few rows, a note off between, nothing else.
          row[static_cast<size_t>(j)] = r % 6 == j % 3 ? static_cast<uint8_t>(40 + next() % 30) : r % 6 == 4 ? 0xFF : 0;
        } else if (r == 0) {
          row[static_cast<size_t>(j)] = c->defaultByte;
        } else if (next() % 23 == 0) {
          // A step around the default keeps the sound alive and in range.
          const int v = c->defaultByte + static_cast<int>(next() % 41) - 20;
          row[static_cast<size_t>(j)] = static_cast<uint8_t>(std::clamp(v, 0, 254));
        }
      }
      d.rows.push_back(std::move(row));
    }
    (instrument ? instruments : effects).push_back(b.add(std::move(d)));
  }
  // Every instrument into the first effect, each effect into the next, the
  // last (and half of each effect's output besides) into the master.
  for (int i : instruments) b.send(i, effects.empty() ? 0 : effects.front(), 90);
  for (size_t e = 0; e < effects.size(); ++e) {
    b.send(effects[e], e + 1 < effects.size() ? effects[e + 1] : 0, 230);
    if (e + 1 < effects.size()) b.send(effects[e], 0, 60);
  }
  return b.build();
}

TEST(EngineSnapshot, EveryKindRestoresExactly) {
  const std::vector<uint8_t> image = everyKindSong(160);
  // Early (delay lines filling), in the middle and where the tails ring out.
  expectSnapshotsExact(image, LoadOptions{}, {3, 40, 97}, 24, true);
}

TEST(EngineSnapshot, EveryKindRestoresExactlyOnTwoThreads) {
  const std::vector<uint8_t> image = everyKindSong(100);
  expectSnapshotsExact(image, LoadOptions{}, {5, 60}, 24, true, 2);
}

TEST(EngineSnapshot, TheSongRestoresExactlyAtSeveralRows) {
  std::ifstream in(QM_BINARY_DIR "/quillmoor.img", std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  PlatformResources resources;
  const LoadOptions options = platformLoadOptions(QM_BINARY_DIR "/quillmoor.dls", &resources);
  // The title sample, the first drums, the theme with everything playing.
  // (That a snapshot changes nothing is the other test's; here the song is
  // rendered once, to keep the test short in slow builds.)
  expectSnapshotsExact(image, options, {17, 150, 300}, 8, false);
}

TEST(EngineSnapshot, RefusesAnEngineWithOtherDevices) {
  Engine a, b;
  ASSERT_TRUE(a.load(everyKindSong(8), LoadOptions{}, nullptr));
  const std::vector<uint8_t> otherImage = test::ImageBuilder(140, 4, 8).build();
  ASSERT_TRUE(b.load(otherImage, LoadOptions{}, nullptr));
  const std::unique_ptr<EngineSnapshot> s = a.snapshot();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(b.restore(*s));
}

// A state's bytes that are cut short, damaged anywhere or made for another
// song's devices are refused whole, never half taken.
TEST(EngineSnapshot, DamagedStateBytesAreRefused) {
  const std::vector<uint8_t> image = everyKindSong(40);
  Engine engine;
  ASSERT_TRUE(engine.load(image, LoadOptions{}, nullptr));
  renderRows(engine, 20);
  const std::vector<uint8_t> bytes = writeEngineState(*engine.snapshot());
  ASSERT_GT(bytes.size(), 64u);
  Engine fresh;
  ASSERT_TRUE(fresh.load(image, LoadOptions{}, nullptr));
  ASSERT_NE(readEngineState(fresh, bytes), nullptr);

  std::vector<std::vector<uint8_t>> damaged;
  damaged.emplace_back();
  damaged.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2));
  damaged.emplace_back(bytes.begin(), bytes.end() - 1);
  for (const size_t at : {size_t{0}, size_t{9}, bytes.size() / 2, bytes.size() - 1}) {
    damaged.push_back(bytes);
    damaged.back()[at] ^= 0x10;
  }
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readEngineState(fresh, damaged[i]), nullptr);
  }
  Engine other;
  ASSERT_TRUE(other.load(test::ImageBuilder(140, 4, 8).build(), LoadOptions{}, nullptr));
  EXPECT_EQ(readEngineState(other, bytes), nullptr);
}

}  // namespace
}  // namespace qm
