// songtool export and import: a song's notes through a MIDI file and back,
// files that are no MIDI file, and notes a song cannot hold.
#include "songtool/midi/song_midi.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "engine/song_image.h"
#include "scratch_dir.h"
#include "songtool/columns/columns.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/language/song_compiler.h"
#include "songtool/language/song_dumper.h"
#include "songtool/midi/smf.h"

namespace qm {
namespace {

using song::CompiledSong;

CompiledSong compileText(const std::string& text) {
  song::CompileOptions options;
  options.reader = [text](const std::string& path, std::string* out, std::string* error) {
    if (path != "t.song") {
      *error = "No such file or directory";
      return false;
    }
    *out = text;
    return true;
  };
  song::SongSource source;
  CompiledSong compiled;
  song::CompileReport report;
  const bool ok = song::compileSongFile("t.song", options, &source, &compiled, &report);
  std::string errors;
  for (const song::Diagnostic& d : report.errors) errors += song::formatDiagnostic(source, d, "error") + "\n";
  EXPECT_TRUE(ok) << errors << text;
  return compiled;
}

// Every written note and trigger cell of every instrument, by device name,
// column name and row, within the first `rows` rows.
using Cells = std::map<std::tuple<std::string, std::string, int>, int>;
Cells noteCells(const CompiledSong& song, int rows) {
  SongLayout layout;
  EXPECT_TRUE(walkImage(song.image, &layout, nullptr));
  Cells cells;
  for (const DeviceRecord& r : layout.devices) {
    if (kindDescriptor(static_cast<uint8_t>(r.kind)).role != KindRole::Instrument) continue;
    for (int j = 0; j < r.pattern.columns; ++j) {
      const std::string column = song::columnName(r.kind, r.pattern.columns, j);
      const bool trigger = column.ends_with("-trigger");
      if (!column.starts_with("note") && !trigger) continue;
      for (int row = 0; row < std::min(r.pattern.rows, rows); ++row) {
        const uint8_t b = r.pattern.at(row, j);
        if (b != 0 && !(trigger && b == kKeepByte))
          cells[{song.deviceNames[static_cast<size_t>(r.index)], column, row}] = b;
      }
    }
  }
  return cells;
}

std::vector<int> tempoPerRow(const CompiledSong& song, int rows) {
  SongLayout layout;
  walkImage(song.image, &layout, nullptr);
  MasterCursor cursor = MasterCursor::start(layout);
  std::vector<int> tempos;
  for (int r = 0; r < rows; ++r) {
    cursor.advance();
    tempos.push_back(cursor.state.tempo * 100 + cursor.state.rowsPerBeat);
  }
  return tempos;
}

// Two instruments with chords, note-offs and a note held over a tempo
// change, a drum device on all three parts, and the tempo rising at row 32.
constexpr const char* kRoundTripSong = R"(tempo 120
rows-per-beat 4
length 64
master {
  tempo 140 at 32
}
device lead unison-synth {
  channels 3
  0: C-4 E-4 G-4
  8: off off off
  16: D-4 F-4 A-4
  24: note1 C-5
  40: note1 off
}
device bass saw-synth {
  note seq [ C-2 . . C-2 . . Eb2 . F-2 . . . off . . . ]
  32: note G-1
  48: note G-9
}
device kit percussion {
  tone-trigger 254 every 4 rows 0..63
  mix-trigger 200 at 4, 12, 20, 28, 36
  noise-trigger 120 every 2 rows 0..31
}
send lead -> master 150
send bass -> master 150
send kit -> master 150
)";

TEST(SongMidi, ExportThenImportKeepsEveryNoteOnItsRow) {
  constexpr int kRows = 64;
  const CompiledSong original = compileText(kRoundTripSong);
  midi::File exported;
  std::string error;
  ASSERT_TRUE(song::songToMidi(original.image, original.deviceNames, &exported, &error)) << error;

  // What another program sees: a tempo track and one named track per device,
  // the drums as kick, snare and hat on channel 10.
  midi::File file;
  ASSERT_TRUE(midi::readFile(midi::writeFile(exported), &file, &error)) << error;
  ASSERT_EQ(file.tracks.size(), 4u);
  EXPECT_EQ(file.ticksPerBeat % 4, 0);
  std::vector<std::string> names;
  std::map<int, int> drumHits;
  int tempoEvents = 0;
  for (const midi::Track& t : file.tracks)
    for (const midi::Event& e : t.events) {
      if (e.isMeta(midi::kMetaTrackName)) names.push_back(midi::textOf(e));
      if (e.isMeta(midi::kMetaTempo)) ++tempoEvents;
      if (e.isNoteOn() && e.channel() == midi::kDrumChannel) ++drumHits[e.data1];
    }
  EXPECT_EQ(names, (std::vector<std::string>{"tempo", "lead", "bass", "kit"}));
  EXPECT_EQ(tempoEvents, 2);
  EXPECT_EQ(drumHits, (std::map<int, int>{{36, 16}, {38, 5}, {42, 16}}));

  song::ImportResult imported;
  ASSERT_TRUE(song::midiToSong(file, {}, &imported, &error)) << error;
  EXPECT_TRUE(imported.problems.empty()) << imported.problems[0];
  EXPECT_EQ(imported.rowsPerBeat, 4);
  // The drums' first two bars are the same: one pattern played twice.
  EXPECT_NE(imported.source.find("play kit-bar1 at b1, b2\n"), std::string::npos) << imported.source;
  const CompiledSong back = compileText(imported.source);
  EXPECT_EQ(noteCells(back, kRows), noteCells(original, kRows)) << imported.source;
  EXPECT_EQ(tempoPerRow(back, kRows), tempoPerRow(original, kRows)) << imported.source;
}

// The whole song (22 devices of every instrument kind, windows, a swing on
// every row) comes back as a file equal byte for byte to the first.
TEST(SongMidi, TheSongImportedFromItsFileExportsTheSameFile) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(songtool::readFile(QM_BINARY_DIR "/quillmoor.img", &image, &error)) << error;
  midi::File file;
  ASSERT_TRUE(song::songToMidi(image, song::dumpDeviceNames(image), &file, &error)) << error;
  const std::vector<uint8_t> first = midi::writeFile(file);

  song::ImportResult imported;
  ASSERT_TRUE(song::midiToSong(file, {}, &imported, &error)) << error;
  EXPECT_TRUE(imported.problems.empty());
  const CompiledSong back = compileText(imported.source);
  midi::File again;
  ASSERT_TRUE(song::songToMidi(back.image, back.deviceNames, &again, &error)) << error;
  EXPECT_TRUE(midi::writeFile(again) == first);
}

TEST(SongMidi, NoteBytesAndKeys) {
  const struct {
    uint8_t note;
    int key;
  } cases[] = {{0x41, 60}, {0x4A, 69}, {0x01, 12}, {0x0C, 23}, {0x98, 127}, {0x35, 52}};
  for (const auto& c : cases) {
    EXPECT_EQ(song::noteByteToKey(c.note), c.key) << int(c.note);
    EXPECT_EQ(song::keyToNoteByte(c.key), c.note) << c.key;
  }
  EXPECT_EQ(song::noteByteToKey(0x99), -1);  // A-9 is past key 127
  EXPECT_EQ(song::keyToNoteByte(11), 0);     // below C-0
  EXPECT_EQ(song::noteByteToKey(0x40), 59);  // a low nibble of 0 is the B below
}

std::vector<uint8_t> header(int tracks, int division) {
  return {'M',
          'T',
          'h',
          'd',
          0,
          0,
          0,
          6,
          0,
          1,
          0,
          static_cast<uint8_t>(tracks),
          static_cast<uint8_t>(division >> 8),
          static_cast<uint8_t>(division)};
}

std::vector<uint8_t> withTrack(std::vector<uint8_t> file, const std::vector<uint8_t>& body) {
  file.insert(file.end(), {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(body.size())});
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

TEST(SongMidi, MalformedFilesAreRefusedWithTheirFault) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "no MThd"},
      {"a WAV file", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0}, "no MThd"},
      {"no track", header(1, 96), "ends before track 1"},
      {"time code", withTrack(header(1, 0xE728), {0, 0xFF, 0x2F, 0}), "time-code"},
      {"chunk too long",
       {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 1, 0, 0},
       "past the end"},
      {"five-byte delta", withTrack(header(1, 96), {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}), "longer than four"},
      {"no status", withTrack(header(1, 96), {0, 60, 100}), "without a status"},
      {"cut event", withTrack(header(1, 96), {0, 0x90, 60}), "inside an event"},
      {"long meta", withTrack(header(1, 96), {0, 0xFF, 0x03, 20, 'a'}), "runs past its track"},
  };
  for (const auto& c : cases) {
    midi::File file;
    std::string error;
    EXPECT_FALSE(midi::readFile(c.bytes, &file, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }

  // Well formed, but its one note starts 2^28 ticks on: no song is that long.
  midi::File far;
  std::string farError;
  ASSERT_TRUE(midi::readFile(withTrack(header(1, 1), {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100, 0, 0xFF, 0x2F, 0}), &far,
                             &farError));
  song::ImportResult result;
  EXPECT_FALSE(song::midiToSong(far, {}, &result, &farError));
  EXPECT_NE(farError.find("longest song"), std::string::npos) << farError;

  // Every cut of a real file is refused, and the command says so without
  // writing a song.
  const CompiledSong song = compileText(kRoundTripSong);
  midi::File exported;
  std::string error;
  ASSERT_TRUE(song::songToMidi(song.image, song.deviceNames, &exported, &error));
  const std::vector<uint8_t> bytes = midi::writeFile(exported);
  for (size_t n = 0; n < bytes.size(); ++n) {
    midi::File file;
    EXPECT_FALSE(midi::readFile(std::span(bytes.data(), n), &file, &error)) << n;
  }
  test::ScratchDir dir;
  const std::string cut = dir.write("cut.mid", std::string(bytes.begin(), bytes.begin() + 60));
  EXPECT_EQ(songtool::runSongtool({"import", cut, "-o", dir.at("cut.song")}), 1);
  EXPECT_TRUE(dir.entries() == std::vector<std::string>{"cut.mid"});
}

// Written by hand as another program writes it: running status, note-ons of
// velocity 0 as note-offs. Bar 2 starts eleven notes at once and one a few
// ticks after its first row.
TEST(SongMidi, NotesThatFindNoPlaceAreReportedWithTheirBar) {
  std::vector<uint8_t> body = {0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0x83, 0x00, 0x90, 60, 100};
  for (int key = 61; key <= 70; ++key) body.insert(body.end(), {0, static_cast<uint8_t>(key), 100});
  body.insert(body.end(), {5, 0x91, 48, 100, 0x5B, 0x90, 60, 0});
  for (int key = 61; key <= 70; ++key) body.insert(body.end(), {0, static_cast<uint8_t>(key), 0});
  body.insert(body.end(), {0, 0x81, 48, 0, 0, 0xFF, 0x2F, 0});
  std::vector<uint8_t> bytes = withTrack(header(1, 96), body);
  bytes[9] = 0;  // format 0

  midi::File file;
  std::string error;
  ASSERT_TRUE(midi::readFile(bytes, &file, &error)) << error;
  song::ImportResult result;
  ASSERT_TRUE(song::midiToSong(file, {}, &result, &error)) << error;
  EXPECT_EQ(result.rowsPerBeat, 4);
  EXPECT_EQ(result.notes, 10);
  ASSERT_EQ(result.problems.size(), 2u);
  EXPECT_NE(result.problems[0].find("bar 2"), std::string::npos) << result.problems[0];
  EXPECT_NE(result.problems[0].find("more than ten"), std::string::npos) << result.problems[0];
  EXPECT_NE(result.problems[0].find("A#4"), std::string::npos) << result.problems[0];
  EXPECT_NE(result.problems[1].find("bar 2"), std::string::npos) << result.problems[1];
  EXPECT_NE(result.problems[1].find("between rows"), std::string::npos) << result.problems[1];
  const CompiledSong song = compileText(result.source);
  const Cells cells = noteCells(song, 64);
  EXPECT_EQ(cells.size(), 20u);  // ten notes at row 16, ten offs at row 20
  EXPECT_EQ((cells.at({"track0", "note10", 16})), 0x4A);
}

}  // namespace
}  // namespace qm
