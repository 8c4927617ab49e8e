// The playback clock against a fake counter: when it reads 0, its 500 ms
// correction rule, and the status line it feeds.
#include <gtest/gtest.h>

#include <string>

#include "output/playback_clock.h"
#include "shell/console.h"
#include "stream_fakes.h"

namespace qm {
namespace {

// Counts microseconds that the test sets by hand.
class FakeCounter : public MonotonicCounter {
 public:
  int64_t counter() override {
    ++reads;
    return now;
  }
  int64_t frequency() override { return 1000000; }
  int64_t now = 5000000;
  int reads = 0;
};

struct ClockFixture {
  StreamState state;
  test::ScriptedRing ring;
  FakeCounter counter;
  PlaybackClock clock{state, ring, counter};
  ClockFixture() { clock.start(); }
  void elapseMs(int64_t ms) { counter.now += ms * 1000; }
};

TEST(PlaybackClock, ReadsZeroWithoutTouchingTheTimerUntilFramesCount) {
  ClockFixture f;
  f.elapseMs(3000);
  const int readsAtStart = f.counter.reads;
  EXPECT_EQ(f.clock.playbackClock(), 0);
  EXPECT_EQ(f.counter.reads, readsAtStart);
  EXPECT_EQ(f.clock.clockSeconds(), 0.0);

  // A free span counts only while no block is being written.
  f.ring.drain(nullptr, 44100);
  f.state.writingBlock = 1;
  EXPECT_EQ(f.clock.playbackClock(), 0);
  EXPECT_EQ(f.clock.clockSeconds(), 0.0);
  f.state.writingBlock = 0;
  EXPECT_EQ(f.clock.playbackClock(), 1000);  // 3 s elapsed less the 2 s latency
  EXPECT_EQ(f.clock.clockSeconds(), 3.0);
  EXPECT_EQ(f.clock.clockOffsetMs(), 0);
}

TEST(PlaybackClock, CorrectsOnlyBeyondHalfASecond) {
  struct Case {
    int32_t frames;
    int64_t elapsedMs;
    int32_t timerMs;
    int32_t offsetMs;
  } cases[] = {
      {132300, 5500, 3500, 0},      // audio 3000 ms, exactly 500 ahead
      {132300, 5501, 3501, -501},   // 501 ahead
      {132300, 4500, 2500, 0},      // exactly 500 behind
      {132300, 4499, 2499, 501},    // 501 behind
      {1000, 1000, 0, 0},           // the timer is below zero: it reads 0
      {1445179, 2000, 0, 32771},    // frames / 44.1f is 32770.50000009: rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.elapsedMs << " ms");
    ClockFixture f;
    f.state.framesWritten = c.frames;
    f.elapseMs(c.elapsedMs);
    EXPECT_EQ(f.clock.playbackClock(), c.timerMs);
    EXPECT_EQ(f.clock.clockOffsetMs(), c.offsetMs);
  }
}

TEST(PlaybackClock, CorrectionShowsFromTheNextCall) {
  ClockFixture f;
  f.state.framesWritten = 132300;  // 3000 ms
  f.elapseMs(6000);
  EXPECT_EQ(f.clock.playbackClock(), 4000);
  EXPECT_EQ(f.clock.clockOffsetMs(), -1000);
  f.elapseMs(10);
  EXPECT_EQ(f.clock.playbackClock(), 3010);
  EXPECT_EQ(f.clock.clockOffsetMs(), -1000);
  f.elapseMs(20);
  EXPECT_EQ(f.clock.playbackClock(), 3030);
}

void appendChar(char c, void* user) { static_cast<std::string*>(user)->push_back(c); }

TEST(PlaybackClock, StatusLine) {
  struct Case {
    int32_t ms;
    const char* text;
  } cases[] = {{0, "       0 [00:00]\r"},
               {75300, "   75300 [01:15]\r"},
               {59999, "   59999 [00:59]\r"},
               {123456789, "123456789 [2057:36]\r"}};
  for (const Case& c : cases) {
    std::string out;
    setConsoleSink(appendChar, &out);
    printStatusLine(c.ms);
    setConsoleSink(nullptr, nullptr);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace qm
