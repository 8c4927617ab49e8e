// The embedded song's figures, checked on the image that the build compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/math.h"
#include "dsp/note_table.h"
#include "engine/song_image.h"

namespace qm {
namespace {

// Kind numbers as the image stores them in DeviceRecord::kind.
constexpr int kMaster = 0, kPercussion = 1, kClipper = 2, kFilter = 4, kEcho = 5, kCompressor = 6,
              kModDelay = 8, kEqualizer = 9, kFolder = 15, kComb = 16, kSaw = 17, kSampler = 18,
              kGlitch = 19, kUnison = 20, kReverb = 22, kGranular = 23, kChorus = 24;
// A pattern byte of 0xFF leaves the parameter unchanged. In note columns the tests read 255 as an
// off.
constexpr uint8_t kKeep = 0xFF;

// The five kinds the tests treat as sound sources; every other kind except the master counts as an
// effect.
bool isInstrument(int kind) {
  return kind == kPercussion || kind == kSaw || kind == kSampler || kind == kUnison || kind == kGranular;
}

using Row = std::vector<uint8_t>;

// The loaded image and its walked layout. `ok` is false, with `error` set, when the file is
// missing or walkImage rejects it.
struct Song {
  std::vector<uint8_t> bytes;
  SongLayout layout;
  bool ok = false;
  std::string error;

  // Indexes layout.devices by position; callers pass values taken from DeviceRecord::index.
  const DeviceRecord& device(int i) const { return layout.devices[static_cast<size_t>(i)]; }
  int kind(int i) const { return device(i).kind; }
  // Indices come back in layout order, which the sampler and granular tests rely on when matching
  // them to their expected figures.
  std::vector<int> ofKind(int kind) const {
    std::vector<int> out;
    for (const auto& d : layout.devices)
      if (d.kind == kind) out.push_back(d.index);
    return out;
  }
  const std::vector<SendRecord>& sends() const { return layout.sends; }
  // Sends come back in send order; a repeated send gives a repeated destination.
  std::vector<int> destinations(int source) const {
    std::vector<int> out;
    for (const auto& s : sends())
      if (s.source == source) out.push_back(s.destination);
    return out;
  }
  std::vector<int> sources(int destination) const {
    std::vector<int> out;
    for (const auto& s : sends())
      if (s.destination == destination) out.push_back(s.source);
    return out;
  }
  // Row-major copy of the column-major pattern block.
  std::vector<Row> rows(int i) const {
    const PatternBlock& block = device(i).pattern;
    std::vector<Row> out(static_cast<size_t>(block.rows), Row(static_cast<size_t>(block.columns)));
    for (int j = 0; j < block.columns; ++j)
      for (int r = 0; r < block.rows; ++r) out[static_cast<size_t>(r)][static_cast<size_t>(j)] = block.at(r, j);
    return out;
  }
  // Every value that a parameter column takes over the song (0xFF keeps).
  std::set<int> columnValues(int i, int column) const {
    std::set<int> out;
    for (const Row& r : rows(i))
      if (r[static_cast<size_t>(column)] != kKeep) out.insert(r[static_cast<size_t>(column)]);
    return out;
  }
  // Devices downstream of `from` (not including it).
  std::set<int> downstream(int from) const {
    // A depth-first walk over the sends. `seen` stops cycles, so `from` itself appears only when
    // some path leads back to it.
    std::set<int> seen;
    std::vector<int> todo = {from};
    while (!todo.empty()) {
      const int d = todo.back();
      todo.pop_back();
      for (int next : destinations(d))
        if (seen.insert(next).second) todo.push_back(next);
    }
    return seen;
  }
  std::set<int> upstream(int to) const {
    // The same walk as downstream(), following sends backward through sources().
    std::set<int> seen;
    std::vector<int> todo = {to};
    while (!todo.empty()) {
      const int d = todo.back();
      todo.pop_back();
      for (int prev : sources(d))
        if (seen.insert(prev).second) todo.push_back(prev);
    }
    return seen;
  }
};

const Song& song() {
  // A function-local static, so the image is read and walked once, on first use, and every test
  // shares it.
  static const Song loaded = [] {
    Song s;
    std::ifstream in(QM_BINARY_DIR "/quillmoor.img", std::ios::binary);
    if (!in) {
      s.error = "quillmoor.img is missing: build the quillmoor target first";
      return s;
    }
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ImageError error;
    // walkImage fills the layout. On failure, its message is kept so that SetUp can report it.
    s.ok = walkImage(s.bytes, &s.layout, &error);
    if (!s.ok) s.error = error.message;
    return s;
  }();
  return loaded;
}

class SongFigures : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test reads a layout that failed
  // to walk.
  void SetUp() override { ASSERT_TRUE(song().ok) << song().error; }
  const Song& s = song();

  // The main bus is the first compressor whose pattern is exactly one row of 92, 3, 23; -1 when no
  // compressor matches.
  int mainBus() const {
    for (int c : s.ofKind(kCompressor)) {
      const auto rows = s.rows(c);
      if (rows.size() == 1 && rows[0] == Row({92, 3, 23})) return c;
    }
    return -1;
  }
};

TEST_F(SongFigures, HeaderAndLength) {
  EXPECT_EQ(s.layout.tempo, 118);
  EXPECT_EQ(s.layout.rowsPerBeat, 4);
  EXPECT_EQ(s.layout.songRows, 2000u);
  EXPECT_EQ(s.layout.deviceCount, 68);
  EXPECT_EQ(s.layout.sends.size(), 72u);
  EXPECT_EQ(s.bytes.size(), 1152422u);
  // The walk ended on the last byte, so no bytes are left unread after the records.
  EXPECT_EQ(s.layout.end, s.bytes.size());
  EXPECT_TRUE(checkImage(s.bytes).empty());
}

TEST_F(SongFigures, DeviceKinds) {
  // The counts add up to 68, matching deviceCount.
  const std::map<int, int> expected = {{kMaster, 1},   {kUnison, 14},    {kSaw, 1},     {kPercussion, 3},
                                       {kSampler, 2},  {kGranular, 2},   {kFilter, 13}, {kEqualizer, 6},
                                       {kChorus, 6},   {kEcho, 5},       {kCompressor, 4}, {kClipper, 3},
                                       {kModDelay, 2}, {kFolder, 1},     {kComb, 1},    {kGlitch, 1},
                                       {kReverb, 3}};
  std::map<int, int> counted;
  for (const auto& d : s.layout.devices) ++counted[d.kind];
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(s.kind(0), kMaster);
}

TEST_F(SongFigures, MasterTableSwingsAndRendersTheKnownLength) {
  const MasterTable& master = s.layout.master;
  ASSERT_EQ(master.rows, 2000);
  const auto volume = master.volume, rowsPerBeat = master.rowsPerBeat, tempo = master.tempo;
  int64_t frames = 0;
  // Starts from the header's rows-per-beat, and a non-keep byte in the master table replaces it.
  int current = s.layout.rowsPerBeat;
  int marks = 0, progress = 0, firstMark = -1;
  for (int r = 0; r < 2000; ++r) {
    EXPECT_EQ(volume[r], kKeep) << r;
    EXPECT_EQ(rowsPerBeat[r], r == 0 ? 4 : kKeep) << r;
    // Even rows are 118 and odd rows 150, up to row 1968, then 150 to the end.
    const int want = r >= 1968 ? 150 : (r % 2 == 0 ? 118 : 150);
    ASSERT_EQ(tempo[r], want) << r;
    if (rowsPerBeat[r] != kKeep) current = rowsPerBeat[r];
    // 2646000 is 60 × 44100. At rows-per-beat 4, 2646000 / 472 truncates to 5605, and 2646000 /
    // 600 gives 4410.
    const int samplesPerRow = 2646000 / (tempo[r] * current);
    EXPECT_EQ(samplesPerRow, want == 118 ? 5605 : 4410);
    frames += samplesPerRow;
    // The render bar: one mark when (rows written before) * 60 / 2000 grows.
    const int due = r * 60 / 2000;
    if (progress < due) {
      ++marks;
      progress = due;
      if (firstMark < 0) firstMark = r;
    }
  }
  // Rows 0..1967 hold 984 rows of each tempo: 984 × 5605 + 984 × 4410 = 9854760. The 32 rows after
  // them add 32 × 4410 = 141120, for 9995880 in all.
  EXPECT_EQ(frames, 9995880);
  EXPECT_EQ(frames * 4, 39983520);
  EXPECT_EQ(marks, 59);
  EXPECT_EQ(firstMark, 34);
}

TEST_F(SongFigures, EverythingPassesTheMainBusAndTheCombReverb) {
  const int bus = mainBus();
  ASSERT_GE(bus, 0) << "no compressor with the single row (92, 3, 23)";
  const auto combs = s.ofKind(kComb);
  ASSERT_EQ(combs.size(), 1u);
  const int comb = combs[0];
  EXPECT_EQ(s.rows(comb).size(), 1u);
  // The comb is the master's only source, at full amount, and the bus is the comb's only source.
  std::vector<SendRecord> intoMaster, intoComb;
  for (const auto& send : s.sends()) {
    if (send.destination == 0) intoMaster.push_back(send);
    if (send.destination == comb) intoComb.push_back(send);
  }
  ASSERT_EQ(intoMaster.size(), 1u);
  EXPECT_EQ(intoMaster[0].source, comb);
  EXPECT_EQ(intoMaster[0].amount, 255);
  ASSERT_EQ(intoComb.size(), 1u);
  EXPECT_EQ(intoComb[0].source, bus);
  // The bus sends only to the comb, so all of its signal takes the single path to the master.
  EXPECT_EQ(s.destinations(bus), std::vector<int>{comb});
  // The bus collects many sends, and every device reaches it.
  EXPECT_GE(s.sources(bus).size(), 6u);
  // Apart from the master, the bus and the comb, every device has to reach the bus through some
  // chain of sends.
  for (const auto& d : s.layout.devices) {
    if (d.index == 0 || d.index == bus || d.index == comb) continue;
    EXPECT_TRUE(s.downstream(d.index).count(bus)) << "device " << d.index << " never reaches the main bus";
  }
}

TEST_F(SongFigures, StereoReverbs) {
  // A multiset, so the three one-row reverbs may come in any order.
  const std::multiset<Row> expected = {{254, 16, 251, 7, 131}, {186, 25, 246, 4, 131}, {254, 8, 251, 11, 131}};
  std::multiset<Row> found;
  const int bus = mainBus();
  for (int r : s.ofKind(kReverb)) {
    const auto rows = s.rows(r);
    ASSERT_EQ(rows.size(), 1u);
    found.insert(rows[0]);
    EXPECT_FALSE(s.sources(r).empty()) << "reverb " << r << " is fed by nothing";
    for (int d : s.destinations(r)) {
      EXPECT_NE(d, 0) << "reverb " << r << " feeds the master directly";
      // A reverb may feed the bus or an effect, but never an instrument.
      EXPECT_TRUE(d == bus || !isInstrument(s.kind(d))) << "reverb " << r << " feeds " << d;
    }
  }
  EXPECT_EQ(found, expected);
}

TEST_F(SongFigures, ChorusesShareTheirSettingsOnTheWayToReverbsAndTheBus) {
  const auto choruses = s.ofKind(kChorus);
  ASSERT_EQ(choruses.size(), 6u);
  const Row first = s.rows(choruses[0]).at(0);
  EXPECT_EQ(first[2], 51);
  EXPECT_EQ(first[3], 74);
  EXPECT_EQ(first[7], 5);
  // The first chorus row has no keep byte, so every parameter is set on row 0.
  for (uint8_t b : first) EXPECT_NE(b, kKeep);
  const int bus = mainBus();
  for (int c : choruses) {
    // Each chorus has exactly the single row of the first one.
    EXPECT_EQ(s.rows(c), std::vector<Row>{first}) << "chorus " << c;
    const auto up = s.upstream(c);
    EXPECT_TRUE(std::any_of(up.begin(), up.end(), [&](int d) { return isInstrument(s.kind(d)); }));
    for (int d : s.destinations(c))
      EXPECT_TRUE(d == bus || s.kind(d) == kReverb || s.kind(d) == kEcho || s.kind(d) == kFilter)
          << "chorus " << c << " feeds " << kindDescriptor(s.kind(d)).name;
  }
}

TEST_F(SongFigures, DistortionsSitWhereTheyShould) {
  const auto clippers = s.ofKind(kClipper);
  int hard = 0;
  for (int c : clippers) {
    // Exactly one clipper has the one row (254, 57) at the start of its pattern.
    if (s.rows(c).at(0) == Row({254, 57})) ++hard;
    for (int src : s.sources(c))
      EXPECT_TRUE(isInstrument(s.kind(src)) || s.kind(src) == kFilter)
          << "clipper " << c << " follows a " << kindDescriptor(s.kind(src)).name;
  }
  EXPECT_EQ(hard, 1);

  const auto folders = s.ofKind(kFolder);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(s.rows(folders[0]), std::vector<Row>{Row({16, 125, 254})});
  for (int src : s.sources(folders[0])) {
    EXPECT_EQ(s.kind(src), kFilter);
    const auto up = s.upstream(src);
    EXPECT_TRUE(std::any_of(up.begin(), up.end(), [&](int d) { return isInstrument(s.kind(d)); }));
  }
  // The folder sits between filters: a filter before it, with an instrument upstream, and only
  // filters after it.
  for (int d : s.destinations(folders[0])) EXPECT_EQ(s.kind(d), kFilter);

  // Column 2 of every modulated delay takes only the value 1 over the whole song.
  for (int m : s.ofKind(kModDelay)) EXPECT_EQ(s.columnValues(m, 2), std::set<int>{1}) << "delay " << m;
}

TEST_F(SongFigures, GlitchFillsOnTheDrumBus) {
  const auto glitches = s.ofKind(kGlitch);
  ASSERT_EQ(glitches.size(), 1u);
  const int g = glitches[0];
  // Every drum instrument reaches the glitch.
  const auto up = s.upstream(g);
  for (int p : s.ofKind(kPercussion)) EXPECT_TRUE(up.count(p)) << "percussion " << p;
  const auto rows = s.rows(g);
  ASSERT_GT(rows.size(), 1u);
  // Row 0 sets columns 1..7 to these bytes; its column 0 is not checked.
  EXPECT_EQ(std::vector<uint8_t>(rows[0].begin() + 1, rows[0].end()),
            std::vector<uint8_t>({32, 40, 0, 0, 1, 254, 16}));
  const std::set<int> lengths = {14, 16, 24, 28, 40};
  int repeats = 0, openSince = -1;
  // Column 0 opens a repeat with 2 and closes it with 0. A 2 at row 100 closed at row 102 is held
  // 2 rows, which passes; a 0 with no open repeat is accepted.
  for (size_t r = 1; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // After row 0, only columns 0 and 2 may change.
    for (int c : {1, 3, 4, 5, 6, 7}) EXPECT_EQ(row[static_cast<size_t>(c)], kKeep) << "row " << r;
    if (row[2] != kKeep) {
      EXPECT_TRUE(lengths.count(row[2])) << "row " << r;
      EXPECT_NE(row[0], kKeep) << "P2 changes only with a trigger, row " << r;
    }
    if (row[0] == kKeep) continue;
    ASSERT_TRUE(row[0] == 0 || row[0] == 2) << "row " << r;
    if (row[0] == 2) {
      EXPECT_LT(openSince, 0) << "repeat restarted without an off at row " << r;
      openSince = static_cast<int>(r);
      ++repeats;
    } else if (openSince >= 0) {
      const int held = static_cast<int>(r) - openSince;
      EXPECT_TRUE(held == 1 || held == 2) << "repeat from row " << openSince << " held " << held << " rows";
      openSince = -1;
    }
  }
  EXPECT_LT(openSince, 0) << "the last repeat is never switched off";
  EXPECT_GE(repeats, 4);
}

TEST_F(SongFigures, PercussionSweepsAndChains) {
  const auto drums = s.ofKind(kPercussion);
  ASSERT_EQ(drums.size(), 3u);
  const int bus = mainBus();
  for (int p : drums) {
    const auto rows = s.rows(p);
    EXPECT_EQ(rows.at(0)[0], 48);
    EXPECT_EQ(rows.at(0)[1], 3);
    // Columns 0 and 1 are set on row 0 and never take any other value later.
    EXPECT_EQ(s.columnValues(p, 0), std::set<int>{48});
    EXPECT_EQ(s.columnValues(p, 1), std::set<int>{3});
    // Drums send only to effects and never straight to the bus or the master, so they reach the
    // bus through other devices.
    for (int d : s.destinations(p)) {
      EXPECT_FALSE(isInstrument(s.kind(d)));
      EXPECT_NE(d, bus);
      EXPECT_NE(d, 0);
    }
  }
}

struct EntryFigure {
  // Expected data length, decoded length, sample rate and byte rate of one sample entry.
  uint32_t compressed, decoded, rate, bytesPerSecond;
};

TEST_F(SongFigures, SamplePlayers) {
  const auto players = s.ofKind(kSampler);
  ASSERT_EQ(players.size(), 2u);
  // Each entry has 65 bytes per block and 640 decoded bytes per block: 1040 / 65 = 16 blocks, and
  // 16 × 640 = 10240. In the same way, 6435 / 65 = 99, and 99 × 640 = 63360.
  const std::vector<std::vector<EntryFigure>> expected = {
      {{1040, 10240, 22050, 4478}, {1560, 15360, 22050, 4478}, {1170, 11520, 22050, 4478}, {975, 9600, 22050, 4478}},
      {{6435, 63360, 11025, 2239}}};
  const int voices[] = {5, 1};
  std::set<std::pair<int, int>> commands;
  int lowest = 255, highest = 0;
  for (size_t k = 0; k < 2; ++k) {
    const int p = players[k];
    EXPECT_EQ(s.device(p).voices, voices[k]);
    const std::vector<SampleEntryRecord>& entries = s.device(p).samples;
    ASSERT_EQ(entries.size(), expected[k].size());
    for (size_t e = 0; e < entries.size(); ++e) {
      const SampleEntryRecord& entry = entries[e];
      const SampleFormat format = readSampleFormat(entry.format);
      EXPECT_EQ(entry.slot, e);
      EXPECT_EQ(entry.dataLength, expected[k][e].compressed);
      EXPECT_EQ(entry.decodedLength, expected[k][e].decoded);
      // Format tag 0x31 is the GSM 6.10 tag: 320 samples per 65-byte block, and 320 × 2 bytes
      // gives the 640 decoded bytes.
      EXPECT_EQ(format.formatTag, 0x31);
      EXPECT_EQ(format.channels, 1);
      EXPECT_EQ(format.sampleRate, expected[k][e].rate);
      EXPECT_EQ(format.bytesPerSecond, expected[k][e].bytesPerSecond);
      EXPECT_EQ(format.blockAlign, 65);
      EXPECT_EQ(format.bitsPerSample, 0);
      EXPECT_EQ(format.extraSize, 2);
      EXPECT_EQ(format.samplesPerBlock, 320);
    }
    int notes = 0;
    for (const Row& row : s.rows(p)) {
      for (int ch = 0; ch < voices[k]; ++ch) {
        // Each voice has five columns, starting at 5 × ch.
        const uint8_t* c = &row[static_cast<size_t>(5 * ch)];
        // 0 (nothing) and 255 (off) are skipped, and every other note must be 65 with a slot below
        // the entry count.
        if (c[0] == 0 || c[0] == 255) continue;
        ++notes;
        EXPECT_EQ(c[0], 65);
        EXPECT_LT(c[1], expected[k].size());
        if (k == 1) {
          // Column 2 is always 255 in the second player. In the first player, its values are
          // collected to check a range of 32..192.
          EXPECT_EQ(c[2], 255);
        } else if (c[2] != 255) {
          lowest = std::min<int>(lowest, c[2]);
          highest = std::max<int>(highest, c[2]);
        }
        // Only commands 9 and 237 with a parameter other than 255 are collected.
        if ((c[3] == 9 || c[3] == 237) && c[4] != 255) commands.insert({c[3], c[4]});
      }
    }
    EXPECT_GT(notes, 0);
  }
  EXPECT_EQ(lowest, 32);
  EXPECT_EQ(highest, 192);
  const std::set<std::pair<int, int>> expectedCommands = {{9, 16},   {9, 32},   {9, 64},
                                                          {237, 12}, {237, 14}, {237, 26}};
  EXPECT_EQ(commands, expectedCommands);
}

TEST_F(SongFigures, GranularSamplers) {
  const auto grains = s.ofKind(kGranular);
  ASSERT_EQ(grains.size(), 2u);
  struct Figure {
    int firstRow, lastRow, rootKey;
  };
  // The window (first and last row) and root key for each granular device, in layout order.
  const Figure figures[] = {{512, 1824, 66}, {1024, 1696, 61}};
  for (size_t k = 0; k < 2; ++k) {
    const int g = grains[k];
    const DeviceRecord& d = s.device(g);
    EXPECT_EQ(d.firstRow, figures[k].firstRow);
    EXPECT_EQ(d.lastRow, figures[k].lastRow);
    EXPECT_EQ(d.rowCount, 2000);
    EXPECT_EQ(d.voices, 1);
    EXPECT_EQ(d.granular.loopMode(), 1);
    EXPECT_TRUE(d.granular.forwardOnly());
    EXPECT_EQ(d.granular.flags, 0x05);
    EXPECT_EQ(d.granular.rootKey, figures[k].rootKey);
    EXPECT_LT(d.granular.loopStart, d.granular.loopEnd) << "loop start before loop end";
    const auto rows = s.rows(g);
    // Columns 0..16 are set on row 0 only and keep on every later row.
    for (int c = 0; c < 17; ++c) {
      EXPECT_NE(rows[0][static_cast<size_t>(c)], kKeep) << "P" << c << " unset on row 0";
      for (size_t r = 1; r < rows.size(); ++r) ASSERT_EQ(rows[r][static_cast<size_t>(c)], kKeep) << r;
    }
    std::set<int> notes;
    int offs = 0;
    for (const Row& row : rows) {
      // Column 17 is the note column: 255 counts as an off, 0 as nothing, and any other value as a
      // note.
      if (row[17] == 255) ++offs;
      else if (row[17] != 0) notes.insert(row[17]);
    }
    if (k == 0) {
      EXPECT_EQ(notes.size(), 3u) << "the figure has three notes";
    } else {
      EXPECT_GE(offs, 1);
      for (int n : notes) EXPECT_LT(n, 0x40) << "long low notes";
    }
  }
}

TEST_F(SongFigures, FiltersEqualizersAndOneRowEffects) {
  const auto filters = s.ofKind(kFilter);
  std::set<int> modes;
  int sweeping = 0;
  for (int f : filters) {
    for (int m : s.columnValues(f, 0)) modes.insert(m);
    const auto rows = s.rows(f);
    int run = 0, longest = 0;
    for (const Row& row : rows) {
      // `run` counts consecutive rows where column 1 is set, and a keep resets it. Column 1 set on
      // rows 10..25 gives a run of 16, which counts as sweeping.
      run = row[1] != kKeep ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (longest >= 16) ++sweeping;
  }
  EXPECT_EQ(modes, std::set<int>({1, 2, 3}));
  EXPECT_EQ(sweeping, 2);

  for (int e : s.ofKind(kEqualizer))
    for (int d : s.destinations(e))
      EXPECT_TRUE(s.kind(d) == kReverb || s.kind(d) == kChorus || s.kind(d) == kEcho)
          << "equalizer " << e << " feeds a " << kindDescriptor(s.kind(d)).name;

  int effects = 0, oneRow = 0;
  for (const auto& d : s.layout.devices) {
    if (d.index == 0 || isInstrument(d.kind)) continue;
    ++effects;
    // Every effect plays over the whole song, window 0..65535.
    EXPECT_EQ(d.firstRow, 0) << d.index;
    EXPECT_EQ(d.lastRow, 65535) << d.index;
    if (d.rowCount == 1) ++oneRow;
  }
  // 68 devices, minus the master and the 22 instruments (14 + 1 + 3 + 2 + 2), leave 45.
  EXPECT_EQ(effects, 45);
  // More than half the effects, at least 23, have a single row.
  EXPECT_GT(oneRow * 2, effects);
}

// Bytes whose zero would divide by zero in the device: the song never sets them to 0.
TEST_F(SongFigures, NoDividingZeroes) {
  struct Rule {
    int kind;
    std::vector<int> columns;
  };
  const Rule rules[] = {
      {kPercussion, {2, 4, 8, 10, 12}},  // the five curve times
      {kEcho, {4, 5}},                   // delay lengths
      {kCompressor, {1}},                // ratio
      {kFolder, {1}},                    // threshold
      {kUnison, {0, 18, 23}},            // unison count, both release lengths
  };
  // Every listed column must be set somewhere in the song and never to 0; a column that is always
  // keep fails as never set.
  for (const Rule& rule : rules)
    for (int d : s.ofKind(rule.kind))
      for (int c : rule.columns) {
        const auto values = s.columnValues(d, c);
        EXPECT_FALSE(values.empty()) << "device " << d << " column " << c << " never set";
        EXPECT_EQ(values.count(0), 0u) << "device " << d << " column " << c;
      }
  // A biquad with a response needs a Q above 0.
  for (int u : s.ofKind(kUnison)) {
    // Column 11 is the filter type and column 13 the Q. The check compares whole-song value sets,
    // so a 0 Q on any row fails as soon as any row uses a type from 1 to 6.
    const auto types = s.columnValues(u, 11);
    if (std::any_of(types.begin(), types.end(), [](int t) { return t >= 1 && t <= 6; })) {
      EXPECT_EQ(s.columnValues(u, 13).count(0), 0u) << "unison synth " << u;
    }
  }
}

TEST_F(SongFigures, SynthRanges) {
  std::set<int> unison;
  for (int u : s.ofKind(kUnison))
    for (int n : s.columnValues(u, 0)) unison.insert(n);
  EXPECT_EQ(unison, std::set<int>({1, 2, 3, 4, 5, 6}));

  const auto saws = s.ofKind(kSaw);
  ASSERT_EQ(saws.size(), 1u);
  const int saw = saws[0];
  const NoteFrequencyTable table = buildNoteFrequencyTable();
  std::set<int> detunes = s.columnValues(saw, 1);
  ASSERT_FALSE(detunes.empty());
  int notes = 0;
  for (const Row& row : s.rows(saw)) {
    for (int ch = 0; ch < s.device(saw).voices; ++ch) {
      // Note columns start at 13, one per voice.
      const int n = row[static_cast<size_t>(13 + ch)];
      if (n == 0 || n == 255) continue;
      ++notes;
      const float f = table[static_cast<size_t>(n)];
      // f × 0.5 / 44100 < 0.01 means the note's frequency must stay below 882 Hz.
      EXPECT_LT(toFloat(f * 0.5 / 44100), 0.01f) << "note " << n;
      for (int dt : detunes) {
        // 1.0594631 is close to 2^(1/12) and 0.0078125 is 1/128, so the detune byte moves the
        // pitch from -1 semitone (0) to just under +1 (255). For example, 192 raises it half a
        // semitone.
        const double r = powF(1.0594631f, toFloat((dt - 128) * 0.0078125));
        EXPECT_LT(toFloat(toFloat(r * f) * 0.5 / 44100), 0.01f) << "note " << n << " detune " << dt;
      }
    }
  }
  EXPECT_GT(notes, 0);
}

}  // namespace
}  // namespace qm
