// The audio ring: free space behind the play cursor, spans split at the wrap,
// and the device side that drains it.
#include <gtest/gtest.h>

#include <vector>

#include "output/audio_ring.h"

namespace qm {
namespace {

// RingBuffer's play and stop overridden with no device behind them, so that only the ring's own
// bookkeeping (lock, unlock, drain, cursor) runs; play always reports success.
class TestRing : public RingBuffer {
 public:
  bool play() override { return true; }
  void stop() override {}
};

// Each case is (play - write) modulo the ring's 88 200 frames, kept when at most 44 100 and
// otherwise 0: {10, 88190} gives 20, and {5, 6} wraps to 88 199 and gives 0.
TEST(AudioRing, FreeFramesIsTheCursorLeadUpToOneSecond) {
  struct Case {
    int32_t play, write, expected;
  } cases[] = {
      {0, 0, 0},         {44100, 0, 44100},   {44101, 0, 0},   {700, 100, 600},
      {0, 44100, 44100}, {0, 44099, 0},       {10, 88190, 20}, {88199, 0, 0},
      {5, 6, 0},         {88199, 44099, 44100},
  };
  for (const Case& c : cases) EXPECT_EQ(freeFrames(c.play, c.write), c.expected) << c.play << " " << c.write;
}

TEST(AudioRing, LockSplitsOnlyAtTheWrap) {
  TestRing ring;
  const int16_t* base = ring.samples();
  struct Case {
    int32_t frame, frames, firstFrames, secondFrames;
  } cases[] = {
      {100, 500, 500, 0}, {88000, 200, 200, 0}, {88000, 500, 200, 300}, {88199, 44100, 1, 44099}, {0, 88200, 88200, 0},
  };
  for (const Case& c : cases) {
    const RingRegions r = ring.lock(c.frame, c.frames);
    // Two int16 per frame, so frame f starts 2 f samples into the ring; the second span, when
    // there is one, always starts at the ring's base.
    EXPECT_EQ(r.first, base + 2 * c.frame);
    EXPECT_EQ(r.firstFrames, c.firstFrames);
    EXPECT_EQ(r.secondFrames, c.secondFrames);
    EXPECT_EQ(r.second, c.secondFrames ? base : nullptr);
    ring.unlock(r);
  }
}

TEST(AudioRing, StartsSilentAndDrainsWhatWasWrittenAcrossTheWrap) {
  TestRing ring;
  std::vector<int16_t> played(2 * static_cast<size_t>(kRingFrames), 1);
  ring.drain(played.data(), kRingFrames);
  for (int16_t v : played) ASSERT_EQ(v, 0);
  EXPECT_EQ(ring.playFrame(), 0);

  // A block of 500 frames written from frame 88 000 over the end of the ring.
  const RingRegions r = ring.lock(88000, 500);
  int16_t value = 1;
  // 200 frames before the wrap take values 1 to 400 and 300 frames after it take 401 to 1000.
  for (int32_t i = 0; i < r.firstFrames * 2; ++i) r.first[i] = value++;
  for (int32_t i = 0; i < r.secondFrames * 2; ++i) r.second[i] = value++;
  ring.unlock(r);

  ring.drain(nullptr, 88000);
  EXPECT_EQ(ring.playFrame(), 88000);
  std::vector<int16_t> out(2 * 600);
  ring.drain(out.data(), 600);
  // 88 000 + 600 passes the 88 200-frame end and wraps to 400.
  EXPECT_EQ(ring.playFrame(), 400);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i + 1) << i;
  // The last 100 frames drained (ring frames 300 to 399) were never written and still hold the
  // initial silence.
  for (int i = 1000; i < 1200; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << i;
}

}  // namespace
}  // namespace qm
