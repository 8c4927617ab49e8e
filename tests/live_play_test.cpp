// The composer's playback in process: the row queue feeding the ring, the
// renderer's loop passes and reloads against plain renders, where two images
// start to differ, the snapshot budget, and bars and loop ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/image_diff.h"
#include "output/live_render.h"
#include "output/row_stream.h"
#include "song_text.h"
#include "songtool/language/song_compiler.h"
#include "songtool/play/live_play.h"
#include "stream_fakes.h"

namespace qm {
namespace {

using Pcm = std::vector<int16_t>;

std::vector<uint8_t> compile(const std::string& text) { return test::compileSongText(text); }

// Rows of 4410 frames with a row-per-beat change at row 8 (a 3-row beat from there).
std::string songText(const char* lateNote) {
  return std::string(R"(
tempo 150
rows-per-beat 4
length 40
master {
  rows-per-beat 4 at 0
  rows-per-beat 3 at 8
}
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq step 3 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4
}
device b saw-synth {
  attack-time 1; sustain-level 180; release-time 5; filter-mode 0
  note seq at 30 )") + lateNote + R"( . . . off
}
device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> e 255
send b -> e 255
send e -> master 200
)";
}

LiveSong liveSong(const std::vector<uint8_t>& image) {
  LiveSong s;
  s.image = std::make_shared<const std::vector<uint8_t>>(image);
  s.engine = std::make_unique<Engine>();
  EXPECT_TRUE(s.engine->load(*s.image, LoadOptions{}, nullptr));
  return s;
}

// Rows first..first+count-1 as render writes them.
Pcm renderRange(const std::vector<uint8_t>& image, int32_t first, int32_t count) {
  Engine engine;
  EXPECT_TRUE(engine.load(image, LoadOptions{}, nullptr));
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  Pcm pcm;
  for (int32_t r = 0; r < first + count; ++r) {
    engine.startRow();
    const int32_t n = engine.samplesPerRow();
    engine.mixBlock(block.data(), n);
    if (r < first) continue;
    const size_t at = pcm.size();
    pcm.resize(at + 2 * static_cast<size_t>(n));
    engine.blockToPcm(block.data(), pcm.data() + at, 2 * static_cast<size_t>(n));
  }
  return pcm;
}

// The frames from the first sounding one on (the stream's silence before it
// cannot be told from the device's).
Pcm fromFirstSound(Pcm pcm) {
  size_t start = 0;
  while (start < pcm.size() && pcm[start] == 0) ++start;
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<long>(start / 2 * 2));
  return pcm;
}

Pcm renderRows(const std::vector<uint8_t>& image, int32_t first, int32_t count) {
  return fromFirstSound(renderRange(image, first, count));
}

// The device side of a ScriptedRing, played by the test in blocks of 512
// frames. It only moves while rows are queued, as a renderer that keeps up
// would see it. Paced, it takes a block a millisecond at most (about eleven
// times real time): slower than the test songs render, as a real device is,
// which leaves the renderer time to spare for a build catching up.
class TestDevice {
 public:
  TestDevice(RowStream& stream, test::ScriptedRing& ring, bool paced) : stream_(stream), ring_(ring), paced_(paced) {}

  // Plays until `frames` frames after the leading silence are heard in all;
  // false when they are not within `limit`.
  bool playUntil(size_t frames, std::chrono::seconds limit = std::chrono::seconds(60),
                 const std::function<void(size_t heard)>& onBlock = nullptr) {
    std::vector<int16_t> block(2 * kBlockFrames);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (start_ == SIZE_MAX || heard_.size() / 2 < start_ + frames) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      stream_.pass();
      if (stream_.queuedFrames() == 0 && start_ != SIZE_MAX) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ring_.drain(block.data(), kBlockFrames);
      heard_.insert(heard_.end(), block.begin(), block.end());
      if (start_ == SIZE_MAX)
        for (size_t i = 0; i < heard_.size(); ++i)
          if (heard_[i] != 0) {
            start_ = i / 2;
            break;
          }
      if (onBlock) onBlock(heardFrames());
      if (paced_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  size_t heardFrames() const { return start_ == SIZE_MAX ? 0 : heard_.size() / 2 - start_; }
  // The first `frames` heard after the leading silence.
  Pcm heard(size_t frames = SIZE_MAX) const {
    if (start_ == SIZE_MAX) return {};
    const size_t n = std::min(frames, heardFrames());
    return Pcm(heard_.begin() + static_cast<long>(2 * start_), heard_.begin() + static_cast<long>(2 * (start_ + n)));
  }

 private:
  static constexpr int32_t kBlockFrames = 512;
  RowStream& stream_;
  test::ScriptedRing& ring_;
  bool paced_;
  Pcm heard_;
  size_t start_ = SIZE_MAX;
};

// Plays the stream until `frames` frames after the leading silence are heard.
Pcm drainStream(RowStream& stream, test::ScriptedRing& ring, size_t frames,
                const std::function<void(size_t heard)>& onBlock = nullptr, bool paced = false) {
  TestDevice device(stream, ring, paced);
  device.playUntil(frames, std::chrono::seconds(60), onBlock);
  return device.heard(frames);
}

TEST(RowStream, PlaysWholeRowsInOrderAndKnowsTheRowUnderTheCursor) {
  test::ScriptedRing ring;
  RowStream stream(ring);
  // Rows of uneven lengths; frame i of the stream holds i + 1.
  const std::vector<int32_t> lengths = {4410, 1, 5605, 300, 88200, 4410};
  Pcm all;
  int64_t frame = 0;
  std::vector<int64_t> starts;
  std::thread producer([&] {
    int64_t at = 0;
    for (size_t r = 0; r < lengths.size(); ++r) {
      Pcm pcm(2 * static_cast<size_t>(lengths[r]));
      for (int32_t i = 0; i < lengths[r]; ++i) pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>((at + i) % 30000 + 1);
      while (!stream.push({static_cast<int32_t>(r), at}, pcm.data(), lengths[r]))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      at += lengths[r];
    }
    // Silence after, so the device can play the last row out.
    const Pcm tail(2 * 44100, 0);
    while (!stream.push({static_cast<int32_t>(lengths.size()), at}, tail.data(), 44100))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int32_t n : lengths) {
    starts.push_back(frame);
    frame += n;
  }
  std::vector<std::pair<size_t, PlayingPosition>> seen;
  const Pcm heard = drainStream(stream, ring, static_cast<size_t>(frame), [&](size_t) {
    seen.push_back({0, stream.playing()});
  });
  producer.join();
  ASSERT_EQ(heard.size(), 2 * static_cast<size_t>(frame));
  for (int64_t i = 0; i < frame; ++i) ASSERT_EQ(heard[2 * static_cast<size_t>(i)], (i % 30000) + 1) << i;
  // Every position reported lies inside its row, and the rows come in order.
  int32_t lastRow = -1;
  for (const auto& [unused, p] : seen) {
    if (!p.valid) continue;
    EXPECT_GE(p.at.row, lastRow);
    lastRow = p.at.row;
    if (p.at.row >= static_cast<int32_t>(lengths.size())) continue;
    EXPECT_EQ(p.at.songFrame, starts[static_cast<size_t>(p.at.row)]);
    EXPECT_LE(p.frameInRow, lengths[static_cast<size_t>(p.at.row)]);
  }
  EXPECT_GE(lastRow, static_cast<int32_t>(lengths.size()) - 1);
  EXPECT_EQ(stream.underrunFrames(), 0);
}

TEST(RowStream, DropFromRemovesTheFirstUnstartedRowOnAndKeepsTheBegunOneWhole) {
  test::ScriptedRing ring;
  RowStream stream(ring);
  EXPECT_FALSE(stream.dropFrom(0));
  // Rows 0, 1 and 2, then 1 and 2 again as a loop queues them; push i holds the value 10 + i.
  const int32_t rows[] = {0, 1, 2, 1, 2};
  constexpr int32_t kFrames = 4000;
  for (int16_t i = 0; i < 5; ++i) {
    const Pcm pcm(2 * kFrames, static_cast<int16_t>(10 + i));
    ASSERT_TRUE(stream.push({rows[i], kFrames * i}, pcm.data(), kFrames));
  }
  stream.pass();  // fills the lead: row 0 whole, the first row 1 begun
  const int32_t queued = stream.queuedFrames();
  const int32_t restOfRow1 = queued - 3 * kFrames;
  ASSERT_GT(restOfRow1, 0);
  EXPECT_EQ(stream.queuedBefore(0), -1);
  EXPECT_EQ(stream.queuedBefore(1), restOfRow1 + kFrames);  // its second pass
  EXPECT_EQ(stream.queuedBefore(2), restOfRow1);
  EXPECT_FALSE(stream.dropFrom(0));
  EXPECT_FALSE(stream.dropFrom(7));
  EXPECT_FALSE(stream.dropFrom(1, restOfRow1 + kFrames + 1));
  // Row 1's second pass and what follows go; the begun one stays whole.
  ASSERT_TRUE(stream.dropFrom(1, restOfRow1 + kFrames));
  EXPECT_EQ(stream.queuedFrames(), queued - 2 * kFrames);
  EXPECT_EQ(stream.queuedBefore(1), -1);
  EXPECT_EQ(stream.queuedBefore(2), restOfRow1);
  const Pcm next(2 * kFrames, 20);
  ASSERT_TRUE(stream.push({1, 3 * kFrames}, next.data(), kFrames));
  // The device then plays the first three pushes whole and the new row after them.
  std::vector<int16_t> block(2 * 512);
  std::vector<int16_t> heard;
  for (int i = 0; i < 60; ++i) {
    stream.pass();
    ring.drain(block.data(), 512);
    for (size_t k = 0; k < block.size(); k += 2) heard.push_back(block[k]);
  }
  heard.erase(heard.begin(), std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; }));
  std::vector<int16_t> expected;
  for (const int16_t v : {10, 11, 12, 20}) expected.insert(expected.end(), kFrames, v);
  ASSERT_GE(heard.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin()));
  EXPECT_TRUE(
      std::all_of(heard.begin() + static_cast<long>(expected.size()), heard.end(), [](int16_t v) { return v == 0; }));
}

TEST(LiveRenderer, LoopPassesAndReloadsGiveExactlyTheRenderedRows) {
  const std::vector<uint8_t> image = compile(songText("C-2"));
  const std::vector<uint8_t> edited = compile(songText("G-2"));
  EXPECT_EQ(firstDifferingRow(image, edited), 30);
  EXPECT_EQ(firstDifferingRow(image, image), kImagesAgree);

  // Rows 20..33 three times over: each pass from the exact state at row 20.
  {
    test::ScriptedRing ring;
    RowStream stream(ring);
    LiveRenderer renderer(stream);
    renderer.setLoop(20, 33);
    renderer.start(liveSong(image), 20);
    const Pcm pass = renderRows(image, 20, 14);
    const Pcm heard = drainStream(stream, ring, 3 * pass.size() / 2);
    renderer.stop();
    const Pcm expected = [&] {
      Pcm p;
      for (int i = 0; i < 3; ++i) p.insert(p.end(), pass.begin(), pass.end());
      return p;
    }();
    EXPECT_TRUE(heard == expected);
  }
  // A reload while row 0 plays: the edit is at row 30, so it continues right
  // where it is, restored from a snapshot at or before that row.
  {
    test::ScriptedRing ring;
    RowStream stream(ring);
    LiveRenderer renderer(stream);
    renderer.start(liveSong(image), 0);
    const Pcm full = renderRows(edited, 0, 40);
    bool asked = false;
    const Pcm heard = drainStream(
        stream, ring, full.size() / 2,
        [&](size_t frames) {
          if (!asked && frames > 3 * 4410) {
            renderer.reload(liveSong(edited), LiveRenderer::Clock::now());
            asked = true;
          }
        },
        true);
    ReloadReport report;
    ASSERT_TRUE(renderer.takeReport(&report));
    renderer.stop();
    EXPECT_GT(report.continuedAt, 3);
    EXPECT_LE(report.restoredFrom, report.continuedAt);
    EXPECT_EQ(report.firstDifferent, 30);
    // Rows before the switch were the same in both songs; all of it is the edited render.
    size_t mismatch = 0;
    while (mismatch < std::min(heard.size(), full.size()) && heard[mismatch] == full[mismatch]) ++mismatch;
    EXPECT_EQ(mismatch, full.size()) << "frame " << mismatch / 2 << " continued " << report.continuedAt << " restored "
                                     << report.restoredFrom << " heard " << heard.size() / 2;
  }
}

// Holds a build's catch-up where the test wants it: a GatedDevice starts a
// row only when its gate lets it.
class Gate {
 public:
  void allow(int rows) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      allowed_ += rows;
    }
    changed_.notify_all();
  }
  void open() { allow(1 << 24); }
  void enterRow() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_ < allowed_; });
    ++started_;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool waitStarted(int rows) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= rows; });
  }
  void freed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      freed_ = true;
    }
    changed_.notify_all();
  }
  // Whether the engine holding the gated device is freed within a minute.
  bool waitFreed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return freed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  int started_ = 0;
  bool freed_ = false;
};

// A song's device as it is, behind a gate. Its snapshots are gated devices
// too (with no gate), so that builds with the gate restore each other's.
class GatedDevice : public Device {
 public:
  GatedDevice(std::unique_ptr<Device> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~GatedDevice() override {
    if (gate_) gate_->freed();
  }
  void tick() override {
    gate_->enterRow();
    inner_->tick();
  }
  int render(float* buffer, int frames) override { return inner_->render(buffer, frames); }
  uint8_t drawStreams() const override { return inner_->drawStreams(); }
  std::unique_ptr<Device> clone() const override {
    std::unique_ptr<Device> inner = inner_->clone();
    return inner ? std::make_unique<GatedDevice>(std::move(inner), nullptr) : nullptr;
  }
  void restore(const Device& from) override { inner_->restore(*static_cast<const GatedDevice&>(from).inner_); }

 private:
  std::unique_ptr<Device> inner_;
  std::shared_ptr<Gate> gate_;
};

// Rows of 4410 frames: an arpeggio and a bass through an echo, the bass's
// level set at row 0 (so an edit of it changes the song from its start), its
// notes a tone higher from row 64 on when `higherFrom64`.
std::string bassLevelSong(int level, bool higherFrom64 = false) {
  std::string arpeggio, bass;
  for (int i = 0; i < 64; ++i)
    arpeggio += std::string(" ") + (i % 4 == 0 ? "C-4" : i % 4 == 1 ? "E-4" : i % 4 == 2 ? "G-4" : "C-5");
  for (int i = 0; i < 24; ++i) bass += higherFrom64 && i >= 8 ? (i % 2 ? " A-2" : " D-2") : (i % 2 ? " G-2" : " C-2");
  return R"(
tempo 150
rows-per-beat 4
length 200
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq step 3)" +
         arpeggio + R"(
}
device b saw-synth {
  attack-time 1; sustain-level )" +
         std::to_string(level) + R"(; release-time 5; filter-mode 0
  note seq step 8)" +
         bass + R"(
}
device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> e 255
send b -> e 255
send e -> master 200
)";
}

// The song with its device 1 behind `gate`.
LiveSong gatedSong(const std::vector<uint8_t>& image, std::shared_ptr<Gate> gate) {
  LiveSong s = liveSong(image);
  std::unique_ptr<Device> inner = s.engine->replaceDevice(1, nullptr);
  EXPECT_TRUE(inner);
  s.engine->replaceDevice(1, std::make_unique<GatedDevice>(std::move(inner), std::move(gate)));
  return s;
}

// An editor saving edits early in the song again and again while it plays
// from row 40: the first two builds must catch up from the song's start, the
// third, which differs from the second only from row 64, goes on from where
// the second had got to.
TEST(LiveRenderer, SavesWhileABuildCatchesUpKeepTheOldSongPlayingAndTheLastSaveIsHeard) {
  constexpr size_t kRowFrames = 4410;
  constexpr int32_t kFrom = 40;
  const std::vector<uint8_t> playing = compile(bassLevelSong(180));
  const std::vector<std::vector<uint8_t>> saves = {compile(bassLevelSong(150)), compile(bassLevelSong(120)),
                                                   compile(bassLevelSong(120, true))};
  EXPECT_EQ(firstDifferingRow(playing, saves[0]), 0);
  EXPECT_EQ(firstDifferingRow(saves[0], saves[1]), 0);
  EXPECT_EQ(firstDifferingRow(saves[1], saves[2]), 64);
  std::vector<std::shared_ptr<Gate>> gates;
  for (size_t i = 0; i < saves.size(); ++i) gates.push_back(std::make_shared<Gate>());
  // Every gate opens at the end, so that a build still held lets the renderer stop.
  struct OpenAtEnd {
    std::vector<std::shared_ptr<Gate>>& gates;
    ~OpenAtEnd() {
      for (const auto& g : gates) g->open();
    }
  };

  test::ScriptedRing ring;
  RowStream stream(ring);
  LiveRenderer renderer(stream);
  TestDevice device(stream, ring, true);
  OpenAtEnd openAtEnd{gates};
  renderer.start(liveSong(playing), kFrom);
  ASSERT_TRUE(device.playUntil(10 * kRowFrames));

  // The first save catches up 20 rows and is held there: the old song plays
  // on, far longer than the queue and the ring hold.
  gates[0]->allow(20);
  renderer.reload(gatedSong(saves[0], gates[0]), LiveRenderer::Clock::now());
  ASSERT_TRUE(gates[0]->waitStarted(20));
  ASSERT_TRUE(device.playUntil(50 * kRowFrames, std::chrono::seconds(30)))
      << "the old song stopped while a build caught up";
  // A newer save drops the older one's catch-up at the row it is in, and the
  // next newer one that one's.
  for (size_t i = 1; i < saves.size(); ++i) {
    const int held = gates[i - 1]->started();
    if (i + 1 < saves.size()) {
      gates[i]->allow(5);
    } else {
      gates[i]->open();
    }
    renderer.reload(gatedSong(saves[i], gates[i]), LiveRenderer::Clock::now());
    gates[i - 1]->open();
    EXPECT_TRUE(gates[i - 1]->waitFreed()) << i - 1;
    EXPECT_LE(gates[i - 1]->started(), held + 1) << i - 1;
    if (i + 1 < saves.size()) {
      ASSERT_TRUE(gates[i]->waitStarted(5));
    }
  }
  // The last one catches up and takes over.
  ReloadReport report;
  bool reported = false;
  ASSERT_TRUE(device.playUntil(device.heardFrames() + 20 * kRowFrames, std::chrono::seconds(60),
                               [&](size_t) { reported = reported || renderer.takeReport(&report); }));
  while (!reported && device.playUntil(device.heardFrames() + kRowFrames)) reported = renderer.takeReport(&report);
  ASSERT_TRUE(reported);
  EXPECT_EQ(report.saves, 3);
  EXPECT_EQ(report.restoredFrom, gates[1]->started());
  EXPECT_EQ(report.firstDifferent, 0);
  ASSERT_GT(report.continuedAt, kFrom + 50);
  // The old song up to the row it switched at, then the last save from
  // there, every frame: nothing left out, no silence put in.
  Pcm expected = fromFirstSound(renderRange(playing, kFrom, report.continuedAt - kFrom));
  const Pcm after = renderRange(saves.back(), report.continuedAt, 30);
  expected.insert(expected.end(), after.begin(), after.end());
  ASSERT_TRUE(device.playUntil(expected.size() / 2));
  renderer.stop();
  const Pcm heard = device.heard(expected.size() / 2);
  ASSERT_EQ(heard.size(), expected.size());
  size_t mismatch = 0;
  while (mismatch < heard.size() && heard[mismatch] == expected[mismatch]) ++mismatch;
  EXPECT_EQ(mismatch, heard.size()) << "frame " << mismatch / 2 << ", switched at row " << report.continuedAt;
  // And the last save is not what the older ones would have played.
  EXPECT_FALSE(after == renderRange(saves[1], report.continuedAt, 30));
  EXPECT_EQ(stream.underrunFrames(), 0);
}

TEST(SnapshotStore, ThinsTheEarliestRowsFirstAndKeepsThePinned) {
  SnapshotStore store(10 * 1000);
  store.pin(64);
  for (int32_t row = 0; row <= 32 * 20; row += 32) {
    auto s = std::make_shared<EngineSnapshot>();
    s->songRow = row;
    s->bytes = 1000;
    store.add(s);
    EXPECT_LE(store.bytes(), 10u * 1000);
  }
  EXPECT_EQ(store.count(), 10u);
  EXPECT_EQ(store.atOrBefore(640).snapshot->songRow, 640);  // the newest stays
  EXPECT_EQ(store.atOrBefore(64).snapshot->songRow, 64);    // pinned
  EXPECT_EQ(store.atOrBefore(10).snapshot->songRow, 0);     // the first stays
  // Thinned from the start: the first gaps grow, the latest stay two intervals apart.
  EXPECT_GE(store.atOrBefore(63).snapshot->songRow, 0);
  EXPECT_FALSE(store.has(32));
  for (int32_t row = 640; row > 320; row -= 64) EXPECT_GE(store.atOrBefore(row - 1).snapshot->songRow, row - 64) << row;
  store.dropAfter(100);
  EXPECT_EQ(store.atOrBefore(10000).snapshot->songRow, 64);
}

TEST(SnapshotStore, HandsStatesBetweenBuildsWithTheirSongFrames) {
  const auto snapshotAt = [](int32_t row) {
    auto s = std::make_shared<EngineSnapshot>();
    s->songRow = row;
    s->bytes = 1000;
    return s;
  };
  // A build catching up: its states from row 0 on, each with its song frame.
  SnapshotStore catchingUp;
  for (int32_t row = 0; row <= 256; row += 32) catchingUp.add(snapshotAt(row), 5000 * row);
  // The playing song's, with its loop's first row pinned.
  SnapshotStore playing;
  playing.pin(96);
  for (int32_t row = 0; row <= 320; row += 32) playing.add(snapshotAt(row), 4410 * row);
  EXPECT_EQ(playing.bytesUpTo(64), 3000u);
  // Its states past the rows both builds share go, earliest first, the pinned one last.
  EXPECT_EQ(playing.dropEarliestAfter(64).songFrame, 4410 * 128);
  EXPECT_FALSE(playing.has(128));
  EXPECT_TRUE(playing.has(96));
  EXPECT_EQ(playing.dropAfter(64, true).size(), 6u);
  EXPECT_EQ(playing.count(), 4u);
  EXPECT_EQ(playing.atOrBefore(1000).snapshot->songRow, 96);
  EXPECT_FALSE(playing.dropEarliestAfter(64).snapshot);
  // The switch: the new build's states take their place, song frames and all.
  EXPECT_EQ(playing.dropAfter(64).size(), 1u);
  playing.addFrom(catchingUp, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(playing.count(), 9u);
  EXPECT_EQ(playing.atOrBefore(100).songFrame, 5000 * 96);
  EXPECT_EQ(playing.atOrBefore(40).songFrame, 5000 * 32);  // the same row from the new build
  SnapshotStore seeded;
  seeded.addFrom(catchingUp, 100);
  EXPECT_EQ(seeded.count(), 4u);
  EXPECT_EQ(seeded.atOrBefore(1000).snapshot->songRow, 96);
}

TEST(BeatGrid, CountsBarsBeatsAndRowsThroughARowsPerBeatChange) {
  const std::vector<uint8_t> image = compile(songText("C-2"));
  const songtool::BeatGrid grid(image);
  struct Case {
    int32_t row, bar, beat, inBeat;
  };
  // Four-row beats to row 7, three-row beats from row 8; four beats a bar.
  for (const Case& c : {Case{0, 1, 1, 1}, Case{3, 1, 1, 4}, Case{4, 1, 2, 1}, Case{8, 1, 3, 1}, Case{10, 1, 3, 3},
                        Case{14, 2, 1, 1}, Case{26, 3, 1, 1}}) {
    const songtool::BeatPosition p = grid.at(c.row);
    EXPECT_EQ(p.bar, c.bar) << c.row;
    EXPECT_EQ(p.beat, c.beat) << c.row;
    EXPECT_EQ(p.row, c.inBeat) << c.row;
  }
  int32_t first = 0, last = 0;
  std::string error;
  ASSERT_TRUE(songtool::parseLoopRange("b2..b2", grid, &first, &last, &error)) << error;
  EXPECT_EQ(first, 14);
  EXPECT_EQ(last, 25);
  ASSERT_TRUE(songtool::parseLoopRange("5..9", grid, &first, &last, &error));
  EXPECT_EQ(first, 5);
  EXPECT_EQ(last, 9);
  // Beats whole at the end, counted through the change to three-row beats.
  ASSERT_TRUE(songtool::parseLoopRange("b1.2.2..b1.3", grid, &first, &last, &error)) << error;
  EXPECT_EQ(first, 5);
  EXPECT_EQ(last, 10);
  for (const char* bad : {"9..5", "5-9", "b0..b2", "..4", "bx..b2", "b1.3.4..b2", "b1.5..b2"})
    EXPECT_FALSE(songtool::parseLoopRange(bad, grid, &first, &last, &error)) << bad;
  EXPECT_EQ(songtool::statusText(grid.at(10), "verse", 44100 * 83 + 22050), "    1.3.3  verse            01:23.5");
}

TEST(ArrangementSections, SpansFromTheTopLevelPlacements) {
  song::SongSource source;
  song::Diagnostic error;
  ASSERT_TRUE(song::loadSongText("s.song", R"(
length 200
device a saw-synth { }
pattern riff for a { rows 4; 0: C-4 }
pattern verse for a { rows 4; 0: E-4 }
section verse { rows 32; play riff on a }
section chorus { play riff on a times 4 }
play verse at 0, 96
play chorus at 32 times 2 every 32
play verse on a at 150
)",
                                 song::readTextFile, &source, &error))
      << error.message;
  const std::vector<songtool::SectionSpan> spans = songtool::arrangementSections(source, 200);
  struct Case {
    int32_t row;
    const char* name;
  };
  // The pattern named like a section, played on a device, places no section.
  for (const Case& c : {Case{0, "verse"}, Case{31, "verse"}, Case{32, "chorus"}, Case{64, "chorus"}, Case{95, "chorus"},
                        Case{96, "verse"}, Case{199, "verse"}, Case{200, ""}})
    EXPECT_EQ(songtool::sectionAt(spans, c.row), c.name) << c.row;
}

}  // namespace
}  // namespace qm
