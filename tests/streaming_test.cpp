// The streaming thread's passes against a scripted play cursor, the row clock
// it drives, and the stop handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "image_builder.h"
#include "output/streaming.h"
#include "stream_fakes.h"

namespace qm {
namespace {

using test::RampSource;
using test::ScriptedRing;

TEST(Streaming, FirstPassWritesNothingAndStartsRowZero) {
  RampSource source({5605});
  ScriptedRing ring;
  Streamer streamer(source, ring);
  EXPECT_EQ(streamer.streamPass(), 0);
  EXPECT_TRUE(source.blocks.empty());
  EXPECT_EQ(source.rowStarts, std::vector<int64_t>{0});
  EXPECT_EQ(streamer.state().rowFramesLeft.load(), 5605);
  EXPECT_EQ(streamer.state().framesWritten.load(), 0);
  // The cursor has not moved: nothing is free, the row waits.
  EXPECT_EQ(streamer.streamPass(), 0);
  EXPECT_EQ(source.rowStarts.size(), 1u);
}

// Passes that render whatever is free (1), and the player's, which wait for
// the row's end or kMinPassFrames (the device then plays less than a second
// between passes, as it does in 3 ms).
TEST(Streaming, RingHoldsExactlyTheRenderedBlocksWithRowsOnBlockBoundaries) {
  struct Case {
    int32_t minPass;
    std::vector<int32_t> moves;  // how far the device plays between passes
  };
  const Case cases[] = {
      {1, {0, 700, 3000, 44100, 12345, 30000, 44100, 1, 2, 999, 40000, 5605, 9000}},
      {kMinPassFrames, {0, 132, 130, 700, 3000, 8000, 132, 20000, 1, 2, 999, 5605, 9000, 22000, 21000, 130}},
  };
  for (const Case& c : cases) {
    const int32_t minPass = c.minPass;
    SCOPED_TRACE(minPass);
    const std::vector<int32_t> rowLengths = {5605, 4410, 777, 30000, 22050};
    RampSource source(rowLengths);
    ScriptedRing ring;
    Streamer streamer(source, ring, minPass);

    std::vector<int16_t> heard;
    std::vector<int16_t> chunk;
    int32_t modelWrite = 0, modelRowLeft = 0;
    int32_t leastAhead = kRingFrames;  // the fewest frames written ahead of the cursor after a pass
    // The cursor wraps several times.
    for (int round = 0; round < 3; ++round) {
      for (int32_t move : c.moves) {
        chunk.assign(2 * static_cast<size_t>(move), 0);
        ring.drain(chunk.data(), move);
        heard.insert(heard.end(), chunk.begin(), chunk.end());

        // Passes follow until the thread has caught up with the cursor.
        int32_t expected = 0;
        do {
          expected = std::min(freeFrames(ring.playFrame(), modelWrite), modelRowLeft);
          if (expected < modelRowLeft && expected < minPass) expected = 0;
          ASSERT_EQ(streamer.streamPass(), expected);
          modelWrite = (modelWrite + expected) % kRingFrames;
          modelRowLeft -= expected;
          if (modelRowLeft == 0) modelRowLeft = rowLengths[(source.rowStarts.size() - 1) % rowLengths.size()];
          ASSERT_EQ(streamer.state().writeFrame.load(), modelWrite);
          ASSERT_EQ(streamer.state().rowFramesLeft.load(), modelRowLeft);
          ASSERT_EQ(streamer.state().writingBlock.load(), 0);
        } while (expected > 0);
        if (round > 0) leastAhead = std::min(leastAhead, kRingFrames - streamer.freeFrames());
      }
    }
    EXPECT_EQ(streamer.state().framesWritten.load(), source.framesRendered);
    // Waiting for longer blocks never lets the cursor come nearer than that wait.
    EXPECT_GT(leastAhead, kRingFrames - minPass);

    // The first two seconds heard are the ring's silence, then the blocks in
    // the order they were rendered, none lost or repeated.
    const size_t heardFrames = heard.size() / 2;
    ASSERT_GT(heardFrames, 3u * kRingFrames);
    for (size_t i = 0; i < static_cast<size_t>(kRingFrames); ++i) ASSERT_EQ(heard[2 * i], 0) << i;
    for (size_t i = kRingFrames; i < heardFrames; ++i) {
      const int16_t v = RampSource::value(static_cast<int64_t>(i) - kRingFrames);
      ASSERT_EQ(heard[2 * i], v) << i;
      ASSERT_EQ(heard[2 * i + 1], -v) << i;
    }

    // Every row starts where the previous one ended; no block crosses a row
    // end, a block shorter than the wait ends its row, and a row no longer
    // than the wait is rendered whole.
    int64_t rowStart = 0;
    for (size_t r = 0; r < source.rowStarts.size(); ++r) {
      ASSERT_EQ(source.rowStarts[r], rowStart) << r;
      rowStart += rowLengths[r % rowLengths.size()];
    }
    int64_t at = 0;
    size_t row = 0;
    for (int32_t block : source.blocks) {
      while (row + 1 < source.rowStarts.size() && source.rowStarts[row + 1] <= at) ++row;
      const int64_t rowEnd = source.rowStarts[row] + rowLengths[row % rowLengths.size()];
      ASSERT_LE(at + block, rowEnd);
      ASSERT_LE(block, kMaxFreeFrames);
      if (block < minPass) {
        ASSERT_EQ(at + block, rowEnd) << at;
      }
      // A row no longer than the wait is one block, as a render makes it.
      if (minPass > 1 && rowEnd - source.rowStarts[row] <= minPass) {
        ASSERT_EQ(at, source.rowStarts[row]) << at;
      }
      at += block;
    }
  }
}

// A wake renders nothing until the wait is free, then every whole row that
// fits, back to back, each row one block.
TEST(Streaming, AWakeRendersTheRowsThatFitOnceTheWaitIsFree) {
  struct Step {
    int32_t move;      // how far the device plays before the wake
    int32_t written;   // what the wake writes
    size_t rowsStarted;
  };
  // Rows of 5000 frames against a wait of 13 230: a wake writes two or three.
  const Step steps[] = {
      {0, 0, 1},          // the first wake starts row 0 with nothing free
      {13229, 0, 1},      // one frame short of the wait: nothing
      {1, 10000, 3},      // 13 230 free: rows 0 and 1 whole, row 2 waits
      {9999, 0, 3},       // 3 230 + 9 999: short of the wait again
      {1771, 15000, 6},   // 15 000 free: rows 2, 3 and 4
      {13230, 10000, 8},  // two rows, 3 230 left free
  };
  RampSource source({5000});
  ScriptedRing ring;
  Streamer streamer(source, ring);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.move);
    ring.drain(nullptr, step.move);
    EXPECT_EQ(streamer.catchUp(), step.written);
    EXPECT_EQ(source.rowStarts.size(), step.rowsStarted);
  }
  EXPECT_EQ(source.blocks, std::vector<int32_t>(7, 5000));
  for (int i = 0; i < 35000; ++i) ASSERT_EQ(ring.samples()[2 * i], RampSource::value(i)) << i;
}

// Only a pass that starts kBehindFrames or more behind the cursor asks the
// source for help; the rest of its wake is back on time.
TEST(Streaming, APassThatStartsBehindSaysSo) {
  struct Step {
    int32_t move;              // how far the device plays before the wake
    std::vector<bool> behind;  // per block the wake writes
  };
  // Rows of 5000 frames: a wake writes every whole row that fits.
  const Step steps[] = {
      {0, {}},                                                   // starts row 0
      {13230, {false, false}},                                   // the usual wait: 3230 left free
      {kBehindFrames - 1 - 3230, {false, false, false, false}},  // one frame short: 2049 left
      {kBehindFrames - 2049, {true, false, false, false}},       // the first pass only
  };
  RampSource source({5000});
  ScriptedRing ring;
  Streamer streamer(source, ring);
  std::vector<bool> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.move);
    ring.drain(nullptr, step.move);
    streamer.catchUp();
    expected.insert(expected.end(), step.behind.begin(), step.behind.end());
    EXPECT_EQ(source.behindFlags, expected);
  }
}

TEST(Streaming, FallingBehindWritesNothingUntilTheCursorComesRound) {
  RampSource source({50000});
  ScriptedRing ring;
  Streamer streamer(source, ring, 1);
  streamer.streamPass();  // starts row 0
  ring.drain(nullptr, 44101);
  EXPECT_EQ(streamer.streamPass(), 0);
  EXPECT_EQ(streamer.state().rowFramesLeft.load(), 50000);
  // Round the ring until the cursor is 300 frames past the write position.
  ring.drain(nullptr, kRingFrames - 44101 + 300);
  EXPECT_EQ(streamer.streamPass(), 300);
  EXPECT_EQ(streamer.state().writeFrame.load(), 300);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ring.samples()[2 * i], RampSource::value(i));
  EXPECT_EQ(ring.samples()[600], 0);
}

TEST(Streaming, EngineRowsStartOnBlockBoundariesAndGoOnPastTheSongEnd) {
  // Three song rows: 118, 150, 118 beats per minute at 4 rows per beat.
  const std::vector<uint8_t> image =
      test::ImageBuilder(150, 4, 3).master({0xFF, 0xFF, 0xFF}, {4, 0xFF, 0xFF}, {118, 150, 118}).build();
  Engine engine;
  std::string error;
  ASSERT_TRUE(engine.load(image, LoadOptions{}, &error)) << error;
  EngineSource source(engine);
  ScriptedRing ring;
  Streamer streamer(source, ring);

  const int32_t rowEnds[] = {5605, 10015, 15620, 21225, 26830, 32435};
  std::vector<int32_t> totals;
  while (streamer.state().framesWritten.load() < 32435) {
    ring.drain(nullptr, 1000);
    streamer.streamPass();
    const int32_t written = streamer.state().framesWritten.load();
    totals.push_back(written);
    const int32_t completed = static_cast<int32_t>(std::count_if(std::begin(rowEnds), std::end(rowEnds),
                                                                 [&](int32_t end) { return end <= written; }));
    ASSERT_EQ(engine.songRow(), 1 + completed) << written;
  }
  for (int32_t end : rowEnds) EXPECT_NE(std::find(totals.begin(), totals.end(), end), totals.end()) << end;
  EXPECT_EQ(engine.songRow(), 7);
  EXPECT_GT(engine.songRow(), engine.songRows());
  EXPECT_EQ(engine.samplesPerRow(), 5605);
}

std::atomic<bool> gHookSawThread{false};

bool recordHook(std::thread& thread) {
  gHookSawThread = thread.joinable();
  return false;
}

// Waits up to five seconds for a condition that another thread makes true.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Streaming, StopHandshakeEnds) {
  struct Case {
    bool playSucceeds;
    bool stopAtOnce;  // else once the thread has ended or written what was freed
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "play " << c.playSucceeds << " at once " << c.stopAtOnce);
    RampSource source({4410});
    ScriptedRing ring(c.playSucceeds);
    Streamer streamer(source, ring, 1);
    ring.drain(nullptr, 2000);
    gHookSawThread = false;
    streamer.startStreaming(recordHook);
    EXPECT_TRUE(gHookSawThread.load());
    if (!c.stopAtOnce) {
      if (c.playSucceeds)
        ASSERT_TRUE(eventually([&] { return streamer.state().framesWritten.load() == 2000; }));
      else
        ASSERT_TRUE(eventually([&] { return streamer.playFailed(); }));
    }
    streamer.stopStreaming();
    EXPECT_EQ(streamer.state().stopState.load(), kStopped);
    EXPECT_EQ(ring.plays.load(), 1);
    EXPECT_EQ(ring.stops.load(), c.playSucceeds ? 1 : 0);
    EXPECT_EQ(streamer.playFailed(), !c.playSucceeds);
    EXPECT_EQ(streamer.playError(), c.playSucceeds ? "" : "scripted failure");
    // A stop asked at once still lets the first pass run: row 0 is started.
    EXPECT_EQ(source.rowStarts.size(), c.playSucceeds ? 1u : 0u);
    streamer.stopStreaming();  // a second stop returns at once
  }
}

}  // namespace
}  // namespace qm
