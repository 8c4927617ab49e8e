// The composer's playback in process: the row queue feeding the ring, the
// renderer's loop passes and reloads against plain renders, where two images
// start to differ, the snapshot budget, and bars and loop ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/image_diff.h"
#include "output/live_render.h"
#include "output/row_stream.h"
#include "songtool/language/song_compiler.h"
#include "songtool/play/live_play.h"
#include "stream_fakes.h"

namespace qm {
namespace {

using Pcm = std::vector<int16_t>;

std::vector<uint8_t> compile(const std::string& text) {
  song::SongSource source;
  song::Diagnostic error;
  EXPECT_TRUE(song::loadSongText("test.song", text, song::readTextFile, &source, &error)) << error.message;
  song::CompiledSong compiled;
  song::CompileReport report;
  EXPECT_TRUE(song::compileSong(source, {}, &compiled, &report));
  return compiled.image;
}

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

// Rows first..first+count-1 as render writes them, from their first sounding
// frame on (the stream's silence before it cannot be told from the device's).
Pcm renderRows(const std::vector<uint8_t>& image, int32_t first, int32_t count) {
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
  size_t start = 0;
  while (start < pcm.size() && pcm[start] == 0) ++start;
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<long>(start / 2 * 2));
  return pcm;
}

// Plays the stream as a device would, in blocks of 512 frames, until `frames`
// frames after the leading silence are heard.
Pcm drainStream(RowStream& stream, test::ScriptedRing& ring, size_t frames,
                const std::function<void(size_t heard)>& onBlock = nullptr) {
  Pcm heard;
  std::vector<int16_t> block(2 * 512);
  size_t start = SIZE_MAX;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (start == SIZE_MAX || heard.size() / 2 < start + frames) {
    if (std::chrono::steady_clock::now() > deadline) break;
    stream.pass();
    // The device only moves when the lead is full, as a renderer that keeps up would see it.
    if (stream.queuedFrames() == 0 && start != SIZE_MAX) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ring.drain(block.data(), 512);
    heard.insert(heard.end(), block.begin(), block.end());
    if (start == SIZE_MAX)
      for (size_t i = 0; i < heard.size(); ++i)
        if (heard[i] != 0) {
          start = i / 2;
          break;
        }
    if (onBlock) onBlock(heard.size() / 2);
  }
  heard.erase(heard.begin(), heard.begin() + static_cast<long>(2 * std::min(start, heard.size() / 2)));
  heard.resize(std::min(heard.size(), 2 * frames));
  return heard;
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

TEST(RowStream, DropUnstartedKeepsTheRowInTheRingWhole) {
  test::ScriptedRing ring;
  RowStream stream(ring);
  EXPECT_EQ(stream.dropUnstarted().row, -1);
  Pcm pcm(2 * 4000, 7);
  for (int32_t r = 0; r < 4; ++r) ASSERT_TRUE(stream.push({r, 4000 * r}, pcm.data(), 4000));
  stream.pass();  // fills the lead: a row or two, and one begun
  const RowPosition next = stream.dropUnstarted();
  ASSERT_GT(next.row, 0);
  EXPECT_EQ(next.songFrame, 4000 * next.row);
  // The device then plays exactly the rows before it, the begun one whole.
  std::vector<int16_t> block(2 * 512);
  int64_t heard = 0;
  for (int i = 0; i < 100; ++i) {
    stream.pass();
    ring.drain(block.data(), 512);
    for (size_t k = 0; k < block.size(); k += 2) heard += block[k] == 7;
  }
  EXPECT_EQ(heard, next.songFrame);
  EXPECT_EQ(stream.queuedFrames(), 0);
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
    const Pcm heard = drainStream(stream, ring, full.size() / 2, [&](size_t frames) {
      if (!asked && frames > 3 * 4410) {
        renderer.reload(liveSong(edited), LiveRenderer::Clock::now());
        asked = true;
      }
    });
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
  EXPECT_EQ(store.atOrBefore(640)->songRow, 640);  // the newest stays
  EXPECT_EQ(store.atOrBefore(64)->songRow, 64);    // pinned
  EXPECT_EQ(store.atOrBefore(10)->songRow, 0);     // the first stays
  // Thinned from the start: the first gaps grow, the latest stay two intervals apart.
  EXPECT_GE(store.atOrBefore(63)->songRow, 0);
  EXPECT_FALSE(store.has(32));
  for (int32_t row = 640; row > 320; row -= 64) EXPECT_GE(store.atOrBefore(row - 1)->songRow, row - 64) << row;
  store.dropAfter(100);
  EXPECT_EQ(store.atOrBefore(10000)->songRow, 64);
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
  for (const char* bad : {"9..5", "5-9", "b0..b2", "..4", "bx..b2"})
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
