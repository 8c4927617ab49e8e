// The song compiler: every construct of the language to the bytes it writes,
// render order, errors with their places, and warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include "bankgen/bank_synth.h"
#include "bankgen/dls_writer.h"
#include "dsp/rates.h"
#include "engine/song_image.h"
#include "engine/sound_bank.h"
#include "image_builder.h"
#include "songtool/columns/columns.h"
#include "songtool/columns/values.h"
#include "songtool/language/song_compiler.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song {
namespace {

constexpr uint8_t K = 0xFF;  // keep

struct Built {
  bool ok = false;
  SongSource source;
  CompiledSong song;
  CompileReport report;
  SongLayout layout;

  // Column j of device d (the master's table too), all rows.
  std::vector<uint8_t> column(int d, int j) const {
    const auto bytes = layout.devices[static_cast<size_t>(d)].pattern.column(j);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  std::string errors() const {
    std::string out;
    for (const Diagnostic& d : report.errors) out += formatDiagnostic(source, d, "error") + "\n";
    return out;
  }
  std::string warnings() const {
    std::string out;
    for (const Diagnostic& d : report.warnings) out += formatDiagnostic(source, d, "warning") + "\n";
    return out;
  }
};

FileReader memoryFiles(std::map<std::string, std::string> files) {
  return [files](const std::string& path, std::string* text, std::string* error) {
    auto found = files.find(path);
    if (found == files.end()) {
      *error = "No such file or directory";
      return false;
    }
    *text = found->second;
    return true;
  };
}

Built build(const std::string& text, std::map<std::string, std::string> files = {}, std::string bank = {}) {
  Built b;
  files["song.song"] = text;
  CompileOptions options;
  options.reader = memoryFiles(files);
  options.bankPath = bank;
  b.ok = compileSongFile("song.song", options, &b.source, &b.song, &b.report);
  if (b.ok) {
    EXPECT_TRUE(walkImage(b.song.image, &b.layout, nullptr));
  }
  return b;
}

const char* const kHeader = "tempo 120\nrows-per-beat 4\nlength 16\n";

// A filter (kind 4: mode, cutoff, resonance) that sends to the master, with `body` inside it.
Built filterSong(const std::string& body) {
  return build(std::string(kHeader) + "device f stereo-filter {\n" + body + "\n}\nsend f -> master 255\n");
}

TEST(SongCompiler, ThePlaceholderSongIsItsImage) {
  const Built b = build(
      "tempo 118\nrows-per-beat 4\nlength 2000\n"
      "master {\n  rows 2000\n  rows-per-beat 4 at 0\n  tempo swing 118 150 rows 0..1967\n"
      "  tempo 150 from 1968\n}\n");
  ASSERT_TRUE(b.ok) << b.errors();
  EXPECT_EQ(b.song.image, test::placeholderSong().build());
  EXPECT_EQ(b.song.deviceNames, std::vector<std::string>{"master"});
}

TEST(SongCompiler, ParameterForms) {
  constexpr uint8_t D = 254;  // the stereo filter's default cutoff, in a row 0 the song leaves unwritten
  struct Case {
    const char* body;
    std::vector<uint8_t> cutoff;  // column 1, every row
  };
  const Case cases[] = {
      {"cutoff 40", {40}},
      {"cutoff 40 at 2, 5", {D, K, 40, K, K, 40}},
      {"cutoff 40 rows 1..3", {D, 40, 40, 40}},
      {"cutoff 40 1..2", {D, 40, 40}},
      {"cutoff 7 every 2 rows 0..4", {7, K, 7, K, 7}},
      {"rows 6\ncutoff 7 every 4", {7, K, K, K, 7, K}},
      {"cutoff ramp 0 to 10 rows 0..4", {0, 3, 5, 8, 10}},
      {"cutoff ramp 10 0 rows 0..4", {10, 7, 5, 2, 0}},
      {"cutoff ramp 0 254 rows 1..1", {D, 0}},
      {"cutoff swing 1 2 rows 0..4", {1, 2, 1, 2, 1}},
      {"cutoff seq 1 . 3", {1, K, 3}},
      {"cutoff seq at 2 step 2 [1\n 2]", {D, K, 1, K, 2}},
      {"rows 4\ncutoff 9 from 2", {D, K, 9, 9}},
      {"cutoff keep", {K}},
      {"cutoff 0x20 at 1\ncutoff 5 at 1", {D, 5}},
      {"2: cutoff 30", {D, K, 30}},
      {"0: mode 1 30 40", {30}},
      {"1: resonance 4, mode 2", {D, K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Built b = filterSong(c.body);
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.column(1, 1), c.cutoff);
  }
}

// Row 0 of every device starts from its kind's defaults: a parameter column
// the song leaves unwritten there holds the default byte, a note or sampler
// byte 0, and later rows are untouched.
TEST(SongCompiler, RowZeroStartsFromTheKindsDefaults) {
  for (const KindDescriptor* kind : registeredKinds()) {
    if (!kind->hasDevice()) continue;
    SCOPED_TRACE(kind->name);
    const Built b = build(std::string(kHeader) + "device d " + kind->name + " { channels 2 }\nsend d -> master 9\n");
    ASSERT_TRUE(b.ok) << b.errors();
    const PatternBlock& rows = b.layout.devices[1].pattern;
    ASSERT_EQ(rows.rows, 1);
    int defaulted = 0;
    for (int j = 0; j < rows.columns; ++j) {
      const ColumnInfo* info = kind->column(j, 2);
      const bool parameter = info && (info->role == ColumnRole::Parameter || info->role == ColumnRole::Trigger);
      const uint8_t expected = parameter ? info->defaultByte : info ? 0 : K;
      EXPECT_EQ(rows.at(0, j), expected) << "column " << j;
      defaulted += parameter && info->defaultByte != K;
    }
    // Every kind but the sampler, whose bytes stand as written, has defaults.
    EXPECT_EQ(defaulted > 0, kind->extraBlock != ExtraBlock::SampleEntries);
  }
  // What the song writes in row 0 stays, 'keep' too; a pattern placed there
  // writes it; from row 1 on nothing is filled in; 'rows 0' has no row 0.
  struct Case {
    const char* body;
    std::vector<uint8_t> mode, cutoff;  // columns 0 and 1 of the stereo filter (defaults 1 and 254)
  };
  const Case cases[] = {
      {"cutoff 40", {1}, {40}},
      {"cutoff keep", {1}, {K}},
      {"cutoff 40 at 2", {1, K, K}, {254, K, 40}},
      {"mode seq . 3", {1, 3}, {254, K}},
      {"play p", {2}, {254}},
      {"rows 3", {1, K, K}, {254, K, K}},
      {"rows 0", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Built b = filterSong(std::string(c.body) + "\n}\npattern p for f {\n mode 2");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.column(1, 0), c.mode);
    EXPECT_EQ(b.column(1, 1), c.cutoff);
  }
}

TEST(SongCompiler, RowItemsFillColumnsByPosition) {
  const Built b = filterSong("0: mode 1 30 40\n1: resonance 4, mode 2\n3: . 9");
  ASSERT_TRUE(b.ok) << b.errors();
  EXPECT_EQ(b.column(1, 0), (std::vector<uint8_t>{1, 2, K, K}));
  EXPECT_EQ(b.column(1, 1), (std::vector<uint8_t>{30, K, K, 9}));
  EXPECT_EQ(b.column(1, 2), (std::vector<uint8_t>{40, 4, K, K}));
}

TEST(SongCompiler, NoteColumns) {
  const Built b = build(std::string(kHeader) +
                        "device s unison-synth {\n  channels 2\n  filter-cutoff 100\n"
                        "  0: C-4 D#4\n  1: off\n  2: note2 C-4\n  3: 65 .\n  note2 seq at 4 B-3 . off\n}\n"
                        "send s -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  EXPECT_EQ(b.layout.devices[1].rowCount, 7);
  EXPECT_EQ(b.column(1, 12), (std::vector<uint8_t>{100, K, K, K, K, K, K}));
  EXPECT_EQ(b.column(1, 29), (std::vector<uint8_t>{0x41, 0xFF, 0, 65, 0, 0, 0}));
  EXPECT_EQ(b.column(1, 30), (std::vector<uint8_t>{0x44, 0, 0x41, 0, 0x3C, 0, 0xFF}));
}

TEST(SongCompiler, SamplerFiveBytesPerChannel) {
  const Built b = build(std::string(kHeader) +
                        "device k sample-player {\n  channels 2\n"
                        "  0: C-4 3 100 9 16 D-4 1\n  2: note2 off\n  3: slot2 7\n}\nsend k -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  const std::vector<std::vector<uint8_t>> expected = {
      {0x41, 0, 0, 0}, {3, 0, 0, 0}, {100, 0, 0, 0}, {9, 0, 0, 0}, {16, 0, 0, 0},
      {0x43, 0, 0xFF, 0}, {1, 0, 0, 7}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
  };
  for (int j = 0; j < 10; ++j) EXPECT_EQ(b.column(1, j), expected[static_cast<size_t>(j)]) << j;
  // No samples: the record holds the count byte 0.
  EXPECT_EQ(b.song.image[b.layout.devices[1].dataOffset], 0);
}

std::string wavFile(uint32_t rate, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> w;
  auto put = [&](const char* s) { w.insert(w.end(), s, s + 4); };
  auto u32 = [&](uint32_t v) { appendU32(w, v); };
  auto u16 = [&](uint16_t v) { appendU16(w, v); };
  put("RIFF");
  u32(36 + 2 * static_cast<uint32_t>(samples.size()));
  put("WAVE");
  put("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  put("data");
  u32(2 * static_cast<uint32_t>(samples.size()));
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return std::string(w.begin(), w.end());
}

TEST(SongCompiler, SampleEntriesFromWavFiles) {
  std::vector<int16_t> a(700), c(320);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>((i % 50) * 300 - 7500);
  const Built b = build(std::string(kHeader) +
                            "device k sample-player {\n  sample \"snd/a.wav\"\n  sample \"snd/c.wav\"\n  0: C-4 1\n}\n"
                            "send k -> master 255\n",
                        {{"snd/a.wav", wavFile(22050, a)}, {"snd/c.wav", wavFile(11025, c)}});
  ASSERT_TRUE(b.ok) << b.errors();
  const uint8_t* p = b.song.image.data() + b.layout.devices[1].dataOffset;
  ASSERT_EQ(p[0], 2);
  // Entry 0: 700 samples make 3 blocks of 65 bytes.
  const uint8_t* e0 = p + 1;
  EXPECT_EQ(e0[0], 0);
  EXPECT_EQ(readU32(e0 + 1), 195u);
  EXPECT_EQ(readU32(e0 + 5), 1920u);
  const auto format22 = gsmFormatRecord(22050);
  EXPECT_TRUE(std::equal(format22.begin(), format22.end(), e0 + 9));
  EXPECT_EQ(readU32(e0 + 17), 4478u);
  const std::vector<uint8_t> encoded = encodeGsm(a);
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), e0 + 29));
  // Entry 1 fills slot 1 at 11025 Hz: one block.
  const uint8_t* e1 = e0 + 29 + 195;
  EXPECT_EQ(e1[0], 1);
  EXPECT_EQ(readU32(e1 + 1), 65u);
  EXPECT_EQ(readU32(e1 + 13), 11025u);
  EXPECT_EQ(readU32(e1 + 17), 2239u);
  EXPECT_EQ(b.column(1, 0), std::vector<uint8_t>{0x41});
  EXPECT_EQ(b.column(1, 1), std::vector<uint8_t>{1});
}

TEST(SongCompiler, SampleEntriesAsHexBytes) {
  std::string block;
  for (int i = 0; i < 65; ++i) block += "a5";
  const Built b = build(std::string(kHeader) + "device k sample-player {\n  sample rate 11025 data [\n  \"" + block +
                        "\"\n  \"" + block + "\" ]\n  sample format \"31000100122b0000bf08000041000000020040 01\" data \"" +
                        block + "\"\n  0: C-4\n}\nsend k -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  const uint8_t* p = b.song.image.data() + b.layout.devices[1].dataOffset;
  ASSERT_EQ(p[0], 2);
  EXPECT_EQ(readU32(p + 2), 130u);
  EXPECT_EQ(readU32(p + 6), 1280u);
  EXPECT_EQ(p[1 + 29], 0xA5);
  const uint8_t* e1 = p + 1 + 29 + 130;
  EXPECT_EQ(readU32(e1 + 13), 11026u);  // as the format bytes say, not the standard record
  EXPECT_EQ(readU32(e1 + 17), 2239u);
}

TEST(SongCompiler, GranularBlockFromNumbers) {
  const Built b = build(std::string(kHeader) +
                        "device g granular {\n  loop-mode 2\n  forward-only\n  root-key C-4\n"
                        "  bank-offset 0x01020304\n  loop 10..300\n  0: spawn-interval 1 note C-4\n}\nsend g -> master 9\n");
  ASSERT_TRUE(b.ok) << b.errors();
  const uint8_t* p = b.song.image.data() + b.layout.devices[1].dataOffset;
  const std::vector<uint8_t> block(p, p + 14);
  EXPECT_EQ(block, (std::vector<uint8_t>{6, 60, 4, 3, 2, 1, 10, 0, 0, 0, 44, 1, 0, 0}));
  EXPECT_EQ(b.column(1, 17), std::vector<uint8_t>{0x41});
}

TEST(SongCompiler, GranularBlockFromABankWave) {
  bankgen::SynthWave one, two;
  one.name = "hum";
  two.name = "bell";
  one.samples.assign(100, 5);
  two.samples.assign(200, 7);
  two.rootKey = 69;
  two.loopStart = 20;
  two.loopLength = 150;
  const std::vector<uint8_t> bank = bankgen::writeDls({one, two}, "test");
  const std::string bankText(bank.begin(), bank.end());
  std::vector<BankWave> waves;
  std::string error;
  ASSERT_TRUE(parseSoundBank(bank, &waves, &error)) << error;
  ASSERT_EQ(waves.size(), 2u);

  struct Case {
    const char* settings;
    uint8_t rootKey;
    uint32_t offset, loopStart, loopEnd;
  };
  const Case cases[] = {
      {"wave \"bell\"", 69, waves[1].dataOffset, 20, 170},
      {"wave 1\n root-key 50\n loop-end 99", 50, waves[1].dataOffset, 20, 99},
      {"wave \"hum\"\n loop 1..2", 60, waves[0].dataOffset, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Built b = build(std::string(kHeader) + "bank \"banks/test.dls\"\ndevice g granular {\n " + c.settings +
                              "\n 0: C-4\n}\nsend g -> master 9\n",
                          {{"banks/test.dls", bankText}});
    ASSERT_TRUE(b.ok) << b.errors();
    const uint8_t* p = b.song.image.data() + b.layout.devices[1].dataOffset;
    EXPECT_EQ(p[1], c.rootKey);
    EXPECT_EQ(readU32(p + 2), c.offset);
    EXPECT_EQ(readU32(p + 6), c.loopStart);
    EXPECT_EQ(readU32(p + 10), c.loopEnd);
    EXPECT_EQ(b.song.bankPath, "banks/test.dls");
  }
  // A loop that does not fit the wave leaves the device silent: a warning.
  const Built outside = build(std::string(kHeader) + "bank \"b.dls\"\ndevice g granular {\n wave \"bell\"\n loop-mode 1\n"
                              " loop 100..199\n 0: C-4\n}\nsend g -> master 9\n",
                              {{"b.dls", bankText}});
  ASSERT_TRUE(outside.ok) << outside.errors();
  EXPECT_NE(outside.warnings().find("song.song:5:8: warning: the loop 100..199 of 'g' does not lie inside its wave of "
                                    "200 samples"),
            std::string::npos)
      << outside.warnings();

  // --bank overrides the song's bank; a wave the bank lacks is an error at its name.
  const Built missing = build(std::string(kHeader) + "device g granular {\n wave \"flute\"\n}\n",
                              {{"other.dls", bankText}}, "other.dls");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.errors().find("song.song:5:7: error: the sound bank has no wave named \"flute\""),
            std::string::npos)
      << missing.errors();
}

TEST(SongCompiler, PatternsPlacedRepeatedAndLayered) {
  const Built b = build(std::string(kHeader) +
                        "device s saw-synth {\n  play beat at 0 times 3\n  play fill at 4\n}\n"
                        "pattern beat for s {\n  rows 4\n  0: C-4\n  2: off\n}\n"
                        "pattern fill for saw-synth {\n  1: E-4\n  0: tune 140\n}\n"
                        "play fill on s at 10 times 2 every 3\n"
                        "send s -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  // beat covers rows 0..11; fill overlays rows 4..5 and 10..11, 13..14 without erasing what it does not write.
  EXPECT_EQ(b.column(1, 13), (std::vector<uint8_t>{0x41, 0, 0xFF, 0, 0x41, 0x45, 0xFF, 0, 0x41, 0, 0xFF, 0x45, 0, 0,
                                                   0x45}));
  // Row 0, which nothing writes, holds the default tune.
  EXPECT_EQ(b.column(1, 0), (std::vector<uint8_t>{248, K, K, K, 140, K, K, K, K, K, 140, K, K, 140, K}));
}

TEST(SongCompiler, SectionsPlacePatternsOnDevices) {
  const Built b = build(std::string(kHeader) +
                        "device a saw-synth\ndevice c saw-synth\n"
                        "pattern hit for saw-synth {\n  0: C-4\n  rows 2\n}\n"
                        "section verse {\n  rows 4\n  play hit on a\n  play hit on c at 2\n}\n"
                        "section twice {\n  play verse times 2\n}\n"
                        "play twice at 1\n"
                        "send a -> master 255\nsend c -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  EXPECT_EQ(b.column(1, 13), (std::vector<uint8_t>{0, 0x41, 0, 0, 0, 0x41}));
  EXPECT_EQ(b.column(2, 13), (std::vector<uint8_t>{0, 0, 0, 0x41, 0, 0, 0, 0x41}));
}

TEST(SongCompiler, RowCountsAndWindows) {
  const Built b = build(std::string(kHeader) +
                        "device a stereo-filter { cutoff 10 at 4 }\n"
                        "device c stereo-filter {\n rows 1\n channels 7\n window 3..2000\n cutoff 9\n}\n"
                        "device e stereo-filter { rows 0 }\n"
                        "device n kind-3\n"
                        "device z stereo-echo\n"
                        "send a -> master 1\nsend c -> master 1\nsend e -> master 1\nsend z -> master 1\n");
  ASSERT_TRUE(b.ok) << b.errors();
  ASSERT_EQ(b.layout.devices.size(), 6u);
  EXPECT_EQ(b.layout.devices[1].rowCount, 5);
  EXPECT_EQ(b.layout.devices[1].firstRow, 0);
  EXPECT_EQ(b.layout.devices[1].lastRow, 65535);
  EXPECT_EQ(b.layout.devices[2].rowCount, 1);
  EXPECT_EQ(b.layout.devices[2].voices, 7);
  EXPECT_EQ(b.layout.devices[2].firstRow, 3);
  EXPECT_EQ(b.layout.devices[2].lastRow, 2000);
  EXPECT_EQ(b.layout.devices[3].rowCount, 0);
  // A kind without a device takes no bytes: the echo's record follows the filter's.
  EXPECT_EQ(b.layout.devices[4].length, 0u);
  EXPECT_EQ(b.layout.devices[5].offset, b.layout.devices[3].offset + 7);
  EXPECT_EQ(b.layout.devices[5].rowCount, 1);  // a device without a block: one row of its defaults
  EXPECT_EQ(b.song.image.size(), b.layout.end);
}

TEST(SongCompiler, SendsInSourceOrder) {
  const Built b = build(std::string(kHeader) +
                        "device a saw-synth {\n  send -> e 7\n}\ndevice e stereo-echo\n"
                        "send e -> master 255\nsend a -> master 0\n");
  ASSERT_TRUE(b.ok) << b.errors();
  const uint8_t* s = b.song.image.data() + b.layout.sendsOffset;
  ASSERT_EQ(b.layout.sends.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 9), (std::vector<uint8_t>{1, 2, 7, 2, 0, 255, 1, 0, 0}));
}

TEST(SongCompiler, RenderOrder) {
  struct Case {
    const char* graph;
    std::vector<uint8_t> order;
  };
  const Case cases[] = {
      // Declared a, b, c, d: sources before destinations, ties in declaration order.
      {"send c -> b 1\nsend b -> a 1\nsend a -> master 1\nsend d -> master 1", {3, 2, 1, 4, 0}},
      {"send a -> master 1\nsend b -> master 1\nsend c -> master 1\nsend d -> master 1", {1, 2, 3, 4, 0}},
      {"send d -> a 1\nsend c -> a 1\nsend b -> c 1\nsend a -> master 1", {2, 3, 4, 1, 0}},
      {"send a -> master 1\nsend b -> master 1\nsend c -> master 1\nsend d -> master 1\norder d c b a master",
       {4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    const Built b = build(std::string(kHeader) +
                          "device a stereo-echo\ndevice b stereo-echo\ndevice c stereo-echo\ndevice d stereo-echo\n" +
                          c.graph + "\n");
    ASSERT_TRUE(b.ok) << b.errors();
    const uint8_t* o = b.song.image.data() + b.layout.renderOrderOffset;
    EXPECT_EQ(std::vector<uint8_t>(o, o + 5), c.order);
  }
}

// Notes as musicians spell them: the letter in either case, sharps and flats
// with or without the '-'. The bytes are octave << 4 | semitone, C being 1.
TEST(SongCompiler, NoteSpellings) {
  struct Case {
    const char* text;
    uint8_t byte;
  };
  const Case cases[] = {
      {"C-4", 0x41}, {"c-4", 0x41}, {"g-1", 0x18},  {"G-1", 0x18},  {"C#4", 0x42},  {"C#-4", 0x42},
      {"c#4", 0x42}, {"Db4", 0x42}, {"Bb4", 0x4B},  {"Bb-4", 0x4B}, {"bb4", 0x4B},  {"Eb-3", 0x34},
      {"Gb0", 0x07}, {"Ab15", 0xF9}, {"A#15", 0xFB}, {"B-15", 0xFC}, {"A-0", 0x0A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Built b = build(std::string(kHeader) + "device s unison-synth {\n  channels 2\n  0: " + c.text +
                          "\n}\nsend s -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.column(1, 29), std::vector<uint8_t>{c.byte});
  }
}

TEST(SongCompiler, MiswrittenNotesSayWhatANoteIs) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"H-1", "there is no note H"},
      {"E#1", "E# is not written with #"},
      {"B#2", "B# is not written with #"},
      {"Fb3", "Fb is not written with b"},
      {"Cb4", "Cb is not written with b"},
      {"C-16", "octave 16 is out of range"},
      {"Bb16", "octave 16 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Built b = build(std::string(kHeader) + "device s unison-synth {\n  channels 2\n  0: " + c.text +
                          "\n}\nsend s -> master 255\n");
    ASSERT_FALSE(b.ok);
    const std::string expected = std::string("song.song:6:6: error: '") + c.text + "' is not a note: " + c.why;
    EXPECT_EQ(b.errors().rfind(expected, 0), 0u) << b.errors();
    EXPECT_NE(b.errors().find("notes are a letter A to G, an optional # or b, and an octave 0 to 15"),
              std::string::npos);
  }
  // Without '-', # or b a word may be a column's name, so "A4" stays one.
  const Built named = build(std::string(kHeader) + "device s unison-synth {\n  channels 2\n  0: A4\n}\n");
  ASSERT_FALSE(named.ok);
  EXPECT_NE(named.errors().find("'A4' is no column"), std::string::npos) << named.errors();
}

// Chords spread over the note columns of consecutive channels, lowest note
// first: root position from the octave (4 without '@'), a slash bass the
// nearest such note below the root. Note bytes: octave high, C = 1 .. B = 12 low.
TEST(SongCompiler, ChordsSpreadOverChannels) {
  struct Case {
    const char* row;
    int channel;  // the first channel written, from 1
    std::vector<uint8_t> notes;
  };
  const Case cases[] = {
      {"0: Dm7@4", 1, {0x43, 0x46, 0x4A, 0x51}},        // D-4 F-4 A-4 C-5
      {"0: Cmaj7", 1, {0x41, 0x45, 0x48, 0x4C}},        // C-4 E-4 G-4 B-4
      {"0: F/A@4", 1, {0x3A, 0x46, 0x4A, 0x51}},        // A-3 | F-4 A-4 C-5
      {"0: C/E", 1, {0x35, 0x41, 0x45, 0x48}},          // E-3 | C-4 E-4 G-4
      {"0: G7sus4@3", 1, {0x38, 0x41, 0x43, 0x46}},     // G-3 C-4 D-4 F-4
      {"0: Bbm@2", 1, {0x2B, 0x32, 0x36}},              // A#2 C#3 F-3
      {"0: F#dim7@3", 1, {0x37, 0x3A, 0x41, 0x44}},     // F#3 A-3 C-4 D#4
      {"0: Am9@3", 1, {0x3A, 0x41, 0x45, 0x48, 0x4C}},  // A-3 C-4 E-4 G-4 B-4
      {"0: Bb7@4", 1, {0x4B, 0x53, 0x56, 0x59}},        // A#4 D-5 F-5 G#5
      {"0: Bb7", 1, {0x7B, 0, 0, 0}},                   // a note name stays the note
      {"0: note3 E", 3, {0x45, 0x49, 0x4C}},            // E-4 G#4 B-4 from channel 3
      {"note2 Dm at 0", 2, {0x43, 0x46, 0x4A}},
      {"note seq Esus2@1 . C-4", 1, {0x15, 0x17, 0x1C}},  // E-1 F#1 B-1
      {"0: Am@3 C-2", 1, {0x3A, 0x41, 0x45, 0x21}},     // the next value goes past the chord
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const Built b = build(std::string(kHeader) + "device s unison-synth {\n  channels 6\n  " + c.row +
                          "\n}\nsend s -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    int kind = 0;
    ASSERT_TRUE(parseKindName("unison-synth", &kind));
    for (int ch = 1; ch <= 6; ++ch) {
      Column column;
      ASSERT_TRUE(findColumn(kind, b.layout.devices[1].pattern.columns, "note" + std::to_string(ch), &column));
      const size_t k = static_cast<size_t>(ch - c.channel);
      const uint8_t expected = ch >= c.channel && k < c.notes.size() ? c.notes[k] : 0;
      EXPECT_EQ(b.column(1, column.index).at(0), expected) << "channel " << ch;
    }
  }
  struct Failed {
    std::string text;
    const char* expected;
  };
  const std::string h = kHeader;
  const Failed failed[] = {
      {h + "device pad unison-synth {\n  channels 3\n  0: Dm7\n}\n",
       "6:6: error: chord Dm7 has 4 notes, but device 'pad' has 3 channels (write 'channels 4' in it"},
      {h + "device pad unison-synth {\n  channels 3\n  note2 Dm\n}\n",
       "6:9: error: chord Dm has 3 notes from channel 2, but device 'pad' has 3 channels"},
      {h + "device a saw-synth {\n  channels 4\n}\ndevice b saw-synth {\n  channels 2\n}\n"
           "pattern p for saw-synth {\n  0: G7\n}\nplay p on a\nplay p on b\n",
       "11:6: error: chord G7 has 4 notes, but device 'b' has 2 channels"},
      {h + "device s saw-synth {\n  0: C#\n}\n",
       "5:6: error: chord C# has 3 notes, but device 's' has 1 channel (write 'channels 3' in it, or a chord of fewer "
       "notes; a single note is written with its octave, like C#4)"},
      {h + "device s saw-synth {\n  channels 4\n  0: Dm7@15\n}\n", "6:6: error: chord Dm7@15 leaves the notes C-0 to B-15"},
      {h + "device s saw-synth {\n  channels 4\n  0: C/B@0\n}\n", "6:6: error: chord C/B@0 leaves the notes C-0 to B-15"},
      {h + "device s saw-synth {\n  base-cutoff Dm\n}\n", "5:15: error: chord Dm in a column that is not a note column"},
      {h + "device s saw-synth {\n  channels 4\n  note ramp Dm to C-5 rows 0..3\n}\n", "6:13: error: a ramp takes notes, not chords"},
  };
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.text);
    const Built b = build(f.text);
    ASSERT_FALSE(b.ok);
    EXPECT_EQ(b.errors().rfind(std::string("song.song:") + f.expected, 0), 0u) << b.errors();
  }
}

// A placement's transposition moves the notes of the pattern, not its
// other columns, nor "off"; a section's adds to the plays inside it.
TEST(SongCompiler, TransposedPlacements) {
  const std::string song = std::string(kHeader) +
                           "device s saw-synth {\n  channels 2\n}\n"
                           "pattern p for s {\n  rows 2\n  0: C-4 E-4 base-cutoff 40\n  1: off B-9\n}\n"
                           "section v {\n  play p on s at 4 transpose -1\n}\n"
                           "play p on s at 0 transpose +5\nplay p on s at 2 transpose -13\n"
                           "play v at 4 transpose +3st\nplay p on s at 12\nsend s -> master 255\n";
  const Built b = build(song);
  ASSERT_TRUE(b.ok) << b.errors();
  int kind = 0;
  ASSERT_TRUE(parseKindName("saw-synth", &kind));
  Column note1, note2, cutoff;
  const int columns = b.layout.devices[1].pattern.columns;
  ASSERT_TRUE(findColumn(kind, columns, "note1", &note1));
  ASSERT_TRUE(findColumn(kind, columns, "note2", &note2));
  ASSERT_TRUE(findColumn(kind, columns, "base-cutoff", &cutoff));
  // Rows 0-1: +5; 2-3: -13; 8-9: -1 + 3; 12-13: as written.
  const std::vector<uint8_t> n1 = b.column(1, note1.index), n2 = b.column(1, note2.index), cut = b.column(1, cutoff.index);
  EXPECT_EQ(std::vector<uint8_t>(n1.begin(), n1.begin() + 4), (std::vector<uint8_t>{0x46, 0xFF, 0x2C, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(n2.begin(), n2.begin() + 4), (std::vector<uint8_t>{0x4A, 0xA5, 0x34, 0x8B}));
  EXPECT_EQ(n1.at(8), 0x43);  // D-4
  EXPECT_EQ(n2.at(9), 0xA2);  // C#10
  EXPECT_EQ(n1.at(12), 0x41);
  EXPECT_EQ(cut.at(0), 40);
  EXPECT_EQ(cut.at(2), 40);

  const Built high = build(std::string(kHeader) + "device s saw-synth\npattern p for s {\n  0: C-4\n  1: A-15\n}\n"
                           "play p on s at 0 transpose +3\n");
  ASSERT_FALSE(high.ok);
  EXPECT_EQ(high.errors().rfind("song.song:9:6: error: transpose +3 takes A-15 (row 1, note1) out of the notes C-0 to B-15", 0),
            0u)
      << high.errors();
}

// Values in a column's unit. The expected bytes follow from the columns'
// documented steps: an echo's length is 340 samples (7.71 ms) a step and its
// levels and feedback byte / 255 of the signal; the equalizer's mid cutoff
// (the notch's centre) is 86.5 Hz a step at the low end and its low cutoff
// (the high-pass's corner) 0.79 Hz a step; the saw's
// attack is 10 ms a step and its detune (byte - 128) / 128 semitone.
TEST(SongCompiler, ValuesInUnits) {
  struct Case {
    const char* kind;
    const char* column;
    const char* text;
    uint8_t byte;
  };
  const Case cases[] = {
      {"stereo-echo", "length-l", "250ms", 32},      // 250 / 7.7098 = 32.4
      {"stereo-echo", "length-l", "1s", 130},        // 129.7
      {"stereo-echo", "length-l", "0.5s", 65},       // 64.9
      {"stereo-echo", "feedback-l", "40%", 102},     // 0.4 x 255
      {"stereo-echo", "feedback-l", "100%", 254},     // 255 keeps: the loudest byte is 254
      {"stereo-echo", "dry-l", "-6dB", 128},         // a gain of 0.501 x 255 = 127.8
      {"stereo-echo", "dry-l", "-12dB", 64},         // 0.251 x 255 = 64.1
      {"equalizer", "mid-cutoff", "1200Hz", 14},     // 13.9
      {"equalizer", "mid-cutoff", "1.2kHz", 14},
      {"equalizer", "mid-cutoff", "3kHz", 35},       // 34.7
      {"equalizer", "low-cutoff", "120Hz", 153},     // 152.5
      {"saw-synth", "attack-time", "250ms", 25},
      {"saw-synth", "attack-time", "1.5s", 150},
      {"saw-synth", "detune", "+0.5st", 192},
      {"saw-synth", "detune", "-0.25st", 96},
      {"saw-synth", "detune", "0st", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.column + " " + c.text);
    const Built b = build(std::string(kHeader) + "device d " + c.kind + " {\n  " + c.column + " " + c.text +
                          "\n}\nsend d -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    int kind = 0;
    ASSERT_TRUE(parseKindName(c.kind, &kind));
    Column column;
    ASSERT_TRUE(findColumn(kind, b.layout.devices[1].pattern.columns, c.column, &column));
    EXPECT_EQ(b.column(1, column.index), std::vector<uint8_t>{c.byte});
    EXPECT_EQ(b.warnings().find(c.text), std::string::npos) << b.warnings();
  }
}

TEST(SongCompiler, ValuesInUnitsOutOfReachWarnAndWrongUnitsFail) {
  struct Warned {
    const char* row;
    const char* expected;
  };
  // Off by more than 5 %, half a decibel or a tenth of a semitone.
  const Warned warned[] = {
      {"0: mid-cutoff 100Hz", "5:17: warning: 100Hz is not reached by 'mid-cutoff': its nearest byte 1 gives "},
      {"0: dry-l -80dB", "5:12: warning: -80dB is not reached by 'dry-l': its nearest byte 0 gives "},
      {"0: detune +2st", "5:13: warning: +2st is not reached by 'detune': its nearest byte 254 gives "},
      // 1.5 steps: byte 2 gives 173 Hz, a third above (byte 1 lies as far below)
      {"0: mid-cutoff 130Hz", "5:17: warning: 130Hz is not reached by 'mid-cutoff': its nearest byte 2 gives "},
      // Past the top: the low band's corner reaches 200 Hz
      {"0: low-cutoff 300Hz", "5:17: warning: 300Hz is not reached by 'low-cutoff': its nearest byte 254 gives "},
  };
  const char* kinds[] = {"equalizer", "stereo-echo", "saw-synth", "equalizer", "equalizer"};
  for (size_t i = 0; i < std::size(warned); ++i) {
    SCOPED_TRACE(warned[i].row);
    const Built b = build(std::string(kHeader) + "device d " + kinds[i] + " {\n  " + warned[i].row +
                          "\n}\nsend d -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_NE(b.warnings().find(std::string("song.song:") + warned[i].expected), std::string::npos) << b.warnings();
  }
  struct Failed {
    const char* kind;
    const char* row;
    const char* expected;
  };
  const Failed failed[] = {
      {"stereo-echo", "0: length-l 40%", "5:15: error: column 'length-l' is in ms, not % (40%)"},
      {"equalizer", "0: mid-cutoff -6dB", "5:17: error: column 'mid-cutoff' is in Hz, not dB (-6dB)"},
      {"stereo-filter", "0: mode 2Hz", "5:11: error: column 'mode' has no unit: write its byte"},
      {"saw-synth", "0: 440Hz", "5:6: error: column 'note' has no unit"},
  };
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.row);
    const Built b =
        build(std::string(kHeader) + "device d " + f.kind + " {\n  " + f.row + "\n}\nsend d -> master 255\n");
    ASSERT_FALSE(b.ok);
    EXPECT_EQ(b.errors().rfind(std::string("song.song:") + f.expected, 0), 0u) << b.errors();
  }
}

// A value far outside a column's range takes the byte at that end, however
// far: at 1e20 every byte's distance to it is the same double. A number of
// hundreds of digits is past every double, and still warned about.
TEST(SongCompiler, ValuesFarOutOfRangeTakeTheNearestEnd) {
  const std::string endless = "1" + std::string(330, '0');
  struct Case {
    const char* kind;
    const char* column;
    std::string text;
    uint8_t byte;
    bool warned;
  };
  const Case cases[] = {
      {"stereo-echo", "length-l", "100000000000000000000ms", 254, true},
      {"stereo-echo", "length-l", "9223372036854775807ms", 254, true},
      {"stereo-echo", "length-l", endless + "ms", 254, true},
      {"stereo-echo", "length-l", "100000000000000000000beats", 254, true},
      {"stereo-echo", "length-l", endless + "rows", 254, true},
      {"stereo-echo", "length-l", "-5ms", 0, true},
      {"stereo-echo", "length-l", "0.0000000001s", 0, true},
      {"saw-synth", "hold-time", "100000000000000000000s", 254, true},
      {"saw-synth", "base-cutoff", "9223372036854775807Hz", 254, true},
      // The filter's corner is the top of the band from byte 198 on: the
      // first byte that reaches it.
      {"stereo-filter", "cutoff", "9223372036854775807Hz", 198, true},
      {"stereo-filter", "cutoff", "-100000000000000000000kHz", 0, true},
      {"stereo-filter", "resonance", "100000000000000000000%", 254, true},
      {"saw-synth", "tune", "+100000000000000000000st", 254, true},
      {"saw-synth", "tune", "-9223372036854775807st", 0, true},
      {"equalizer", "low-gain", "100000000000000000000dB", 254, true},
      {"equalizer", "low-gain", "-100000000000000000000dB", 0, true},
      {"equalizer", "low-gain", "-" + endless + "dB", 0, false},  // silence is -inf dB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.column + " " + c.text.substr(0, 40));
    const Built b = build(std::string(kHeader) + "device d " + c.kind + " {\n  " + c.column + " " + c.text +
                          "\n}\nsend d -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    int kind = 0;
    ASSERT_TRUE(parseKindName(c.kind, &kind));
    Column column;
    ASSERT_TRUE(findColumn(kind, b.layout.devices[1].pattern.columns, c.column, &column));
    EXPECT_EQ(b.column(1, column.index), std::vector<uint8_t>{c.byte});
    const std::string said = "its nearest byte " + std::to_string(c.byte) + " gives ";
    EXPECT_EQ(b.warnings().find(said) != std::string::npos, c.warned) << b.warnings();
  }
  // A ramp from such a time stays at the top until its last row.
  const Built ramp = build(std::string(kHeader) + "device e stereo-echo {\n  length-l ramp " + endless +
                           "rows to 0rows rows 0..3\n}\nsend e -> master 255\n");
  ASSERT_TRUE(ramp.ok) << ramp.errors();
  EXPECT_EQ(ramp.column(1, 4), (std::vector<uint8_t>{254, 254, 254, 0}));
}

// A kick's start pitch in Hz sets sweep-pitch against the base-pitch in
// force on its row: the tone starts at twice base-pitch minus sweep-pitch,
// 10.75 Hz a step (base-pitch 8, the default, is 86 Hz: a start of up to 172 Hz).
TEST(SongCompiler, SweepStartIsWrittenAgainstTheBasePitch) {
  struct Case {
    const char* body;  // inside 'device d percussion'
    int row;
    uint8_t sweep;
    const char* warned;  // empty: none
  };
  const Case cases[] = {
      {"0: sweep-start 150Hz", 0, 2, ""},                        // 172 - 21.5 = 150.5 Hz
      {"0: sweep-start 300Hz base-pitch 20", 0, 12, ""},         // after it on the row: 430 - 129 = 301 Hz
      {"0: base-pitch 20\n  3: sweep-start 215Hz", 3, 20, ""},   // an earlier row's: the base itself
      {"0: base-pitch 20\n  sweep-start 420Hz at 5", 5, 1, ""},  // a placed value
      {"0: sweep-start 1kHz", 0, 0,
       "5:18: warning: 1kHz is not reached by 'sweep-start' against base-pitch 86Hz: "
       "its nearest sweep-pitch byte 0 gives 172Hz"},
  };
  int kind = 0;
  ASSERT_TRUE(parseKindName("percussion", &kind));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Built b = build(std::string(kHeader) + "device d percussion {\n  " + c.body + "\n}\nsend d -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    Column sweep;
    ASSERT_TRUE(findColumn(kind, b.layout.devices[1].pattern.columns, "sweep-pitch", &sweep));
    EXPECT_EQ(b.column(1, sweep.index).at(static_cast<size_t>(c.row)), c.sweep);
    if (*c.warned)
      EXPECT_NE(b.warnings().find(std::string("song.song:") + c.warned), std::string::npos) << b.warnings();
    else
      EXPECT_EQ(b.warnings().find("sweep-start"), std::string::npos) << b.warnings();
  }
  // A pattern may play wherever the song likes: it writes its own base-pitch.
  const Built pattern = build(std::string(kHeader) +
                              "device d percussion {\n  play p\n}\npattern p for d {\n  0: sweep-start 150Hz\n}\n"
                              "send d -> master 255\n");
  ASSERT_FALSE(pattern.ok);
  EXPECT_NE(pattern.errors().find("song.song:8:18: error: 'sweep-start' 150Hz is heard against base-pitch, which "
                                  "pattern 'p' does not write on row 0 or before it: write base-pitch there"),
            std::string::npos)
      << pattern.errors();
  const Built wrong = build(std::string(kHeader) + "device d percussion {\n  0: sweep-start 40\n}\n");
  ASSERT_FALSE(wrong.ok);
  EXPECT_NE(wrong.errors().find("'sweep-start' is written in Hz, not 40 (write its byte in 'sweep-pitch')"),
            std::string::npos)
      << wrong.errors();
  const Built ramp =
      build(std::string(kHeader) + "device d percussion {\n  sweep-start ramp 100Hz to 150Hz rows 0..3\n}\n");
  ASSERT_FALSE(ramp.ok);
  EXPECT_NE(ramp.errors().find("ramp 'sweep-pitch'"), std::string::npos) << ramp.errors();
}

// Song time in time columns. A row lasts 2 646 000 / (tempo x rows per
// beat) frames, cut to a whole frame, a beat is rows-per-beat rows and a
// whole note four beats; an echo's length is 340 frames a step and the saw's
// attack 441 frames (10 ms) a step, so the expected byte is the length in
// frames over the step, rounded.
TEST(SongCompiler, SongTimeFollowsTheTempoOfItsRow) {
  auto frames = [](double beats, int tempo, int rowsPerBeat) { return beats * rowsPerBeat * (2646000 / (tempo * rowsPerBeat)); };
  auto step = [](double f, double stepFrames) { return static_cast<uint8_t>(std::lround(f / stepFrames)); };
  // The master: tempo 120 and 4 rows per beat, 3 rows per beat from row 4, tempo 60 from row 8.
  const std::string master = "master {\n  rows-per-beat 3 at 4\n  tempo 60 at 8\n}\n";
  struct Case {
    const char* statement;  // on the echo, or on the saw with "saw:"
    int row;
    int column;
    uint8_t byte;
  };
  const Case cases[] = {
      {"length-l 3/16", 0, 4, step(frames(0.75, 120, 4), 340)},
      {"length-l 0.75beats", 0, 4, step(frames(0.75, 120, 4), 340)},
      {"length-l 2rows", 0, 4, step(frames(0.5, 120, 4), 340)},
      {"length-l 1row at 5", 5, 4, step(frames(1.0 / 3, 120, 3), 340)},
      {"length-l 1beat at 5", 5, 4, step(frames(1, 120, 3), 340)},
      {"length-l 1/4 at 9", 9, 4, step(frames(1, 60, 3), 340)},
      {"length-r 1/8 from 7", 8, 5, step(frames(0.5, 60, 3), 340)},
      {"length-r swing 1beat 1/8 rows 0..1", 1, 5, step(frames(0.5, 120, 4), 340)},
      {"length-r ramp 1rows to 3rows rows 0..2", 1, 5, step(frames(0.5, 120, 4), 340)},
      {"3: length-l 1/16", 3, 4, step(frames(0.25, 120, 4), 340)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Built b = build(std::string(kHeader) + master + "device e stereo-echo {\n  " + c.statement +
                          "\n}\nsend e -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.column(1, c.column).at(static_cast<size_t>(c.row)), c.byte);
    EXPECT_EQ(b.warnings().find("does not reach"), std::string::npos) << b.warnings();
  }
  // A pattern takes the tempo of the rows it is placed on, and a saw's
  // attack counts in seconds as well.
  const Built placed = build(std::string(kHeader) + master +
                             "device s saw-synth {\n  attack-time 1beat\n}\npattern p for s {\n  rows 1\n  "
                             "attack-time 1/8\n}\nplay p on s at 2, 12\nsend s -> master 255\n");
  ASSERT_TRUE(placed.ok) << placed.errors();
  Column attackTime;
  ASSERT_TRUE(findColumn(placed.song.deviceKinds[1], placed.layout.devices[1].pattern.columns, "attack-time", &attackTime));
  const std::vector<uint8_t> attack = placed.column(1, attackTime.index);
  EXPECT_EQ(attack.at(0), step(frames(1, 120, 4), 441));
  EXPECT_EQ(attack.at(2), step(frames(0.5, 120, 4), 441));
  EXPECT_EQ(attack.at(12), step(frames(0.5, 60, 3), 441));

  // Out of reach: the warning names the place, the tempo and the value reached.
  const Built far = build(std::string(kHeader) + "device e stereo-echo {\n  length-l 8beats\n}\nsend e -> master 255\n");
  ASSERT_TRUE(far.ok) << far.errors();
  EXPECT_EQ(far.column(1, 4), std::vector<uint8_t>{254});
  EXPECT_NE(far.warnings().find("song.song:5:12: warning: 8beats at tempo 120 and 4 rows per beat is 4000ms, which "
                                "'length-l' does not reach: its nearest byte 254 gives 1.958s"),
            std::string::npos)
      << far.warnings();
  struct Failed {
    const char* row;
    const char* expected;
  };
  const Failed failed[] = {
      {"feedback-l 1/4", "5:14: error: column 'feedback-l' is in %, not a time: song time (1/4) is for columns in ms or s"},
      {"length-l -2rows", "5:12: error: a time in song time is not negative (-2rows)"},
      {"length-l ramp 1/4 to 250ms rows 0..3", "5:17: error: a ramp runs from song time to song time"},
  };
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.row);
    const Built b = build(std::string(kHeader) + "device e stereo-echo {\n  " + f.row + "\n}\nsend e -> master 255\n");
    ASSERT_FALSE(b.ok);
    EXPECT_EQ(b.errors().rfind(std::string("song.song:") + f.expected, 0), 0u) << b.errors();
  }
}

// A ramp between song times written in different forms runs between the
// same times as its twin written in one form: a beat is four rows here, so
// "1beat to 2rows" falls from 500 ms to 250 ms as "4rows to 2rows" does.
TEST(SongCompiler, SongTimeRampsBetweenFormsMatchTheirOneFormTwins) {
  struct Case {
    const char* mixed;
    const char* twin;
  };
  const Case cases[] = {
      {"1beat to 2rows rows 0..7", "4rows to 2rows rows 0..7"},
      {"2rows to 1beat rows 0..7", "2rows to 4rows rows 0..7"},
      {"1/16 to 2rows rows 0..7", "1row to 2rows rows 0..7"},
      {"0.5beats to 4rows rows 0..7", "2rows to 4rows rows 0..7"},
      {"3/16 to 1row rows 2..13", "3rows to 1row rows 2..13"},
      {"6rows to 1/8 every 2 rows 1..15", "6rows to 2rows every 2 rows 1..15"},
      {"1/4 to 2beats rows 0..15", "4rows to 8rows rows 0..15"},
  };
  auto lengths = [](const std::string& ramp) {
    const Built b =
        build(std::string(kHeader) + "device e stereo-echo {\n  length-l ramp " + ramp + "\n}\nsend e -> master 255\n");
    EXPECT_TRUE(b.ok) << b.errors();
    return b.ok ? b.column(1, 4) : std::vector<uint8_t>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mixed);
    const std::vector<uint8_t> twin = lengths(c.twin);
    ASSERT_FALSE(twin.empty());
    EXPECT_EQ(lengths(c.mixed), twin);
  }
  // 500 ms (byte 65) down to 250 ms: 11 025 frames over 340 a step is byte 32.
  const std::vector<uint8_t> falling = lengths("1beat to 2rows rows 0..7");
  ASSERT_EQ(falling.size(), 8u);
  EXPECT_EQ(falling[0], 65);
  EXPECT_EQ(falling[7], 32);

  // Where the rows per beat change inside the ramp, each row reads its end
  // in beats at its own rows per beat: 4 up to row 3, then 3 (rows of
  // 2 646 000 / 480 and / 360 frames).
  const Built changing =
      build(std::string(kHeader) + "master {\n  rows-per-beat 3 at 4\n}\n" +
            "device e stereo-echo {\n  length-l ramp 1beat to 2rows rows 0..7\n}\n" + "send e -> master 255\n");
  ASSERT_TRUE(changing.ok) << changing.errors();
  const std::vector<uint8_t> bytes = changing.column(1, 4);
  ASSERT_GE(bytes.size(), 8u);
  for (int r = 0; r < 8; ++r) {
    const int rowsPerBeat = r < 4 ? 4 : 3;
    const double rows = rowsPerBeat + (2.0 - rowsPerBeat) * r / 7;
    const double frames = rows * (2646000 / (120 * rowsPerBeat));
    EXPECT_EQ(bytes[static_cast<size_t>(r)], std::lround(frames / 340)) << "row " << r;
  }
}

// A song time out of reach is said once, however many rows it lands on,
// with the value of the first row that misses. Row r of "0rows to 63rows"
// is r rows of 5512 frames: 1999.8 ms at row 16 is within 5 % of the
// longest echo (1958 ms), 2124.8 ms at row 17 is not, nor the 46 after it.
TEST(SongCompiler, SongTimeOutOfReachIsSaidOnceWithTheValueReached) {
  auto misses = [](const Built& b) {
    size_t n = 0;
    for (const Diagnostic& d : b.report.warnings) n += d.message.find("does not reach") != std::string::npos;
    return n;
  };
  const Built ramp = build(
      "tempo 120\nrows-per-beat 4\nlength 64\ndevice e stereo-echo {\n"
      "  length-l ramp 0rows to 63rows rows 0..63\n}\nsend e -> master 255\n");
  ASSERT_TRUE(ramp.ok) << ramp.errors();
  EXPECT_EQ(misses(ramp), 1u) << ramp.warnings();
  EXPECT_NE(ramp.warnings().find("song.song:5:17: warning: ramp 0rows to 63rows is 2125ms at row 17 of device 'e' "
                                 "(tempo 120 and 4 rows per beat), which 'length-l' does not reach: its nearest byte "
                                 "254 gives 1.958s; 46 more rows miss on this ramp\n"),
            std::string::npos)
      << ramp.warnings();

  // One value placed where the tempo differs: said at its first place.
  const Built placed = build(
      "tempo 120\nrows-per-beat 4\nlength 64\nmaster {\n  tempo 60 at 8\n}\n"
      "device e stereo-echo\npattern p for e {\n  length-l 8beats\n}\n"
      "play p at 0, 8, 16\nsend e -> master 255\n");
  ASSERT_TRUE(placed.ok) << placed.errors();
  EXPECT_EQ(misses(placed), 1u) << placed.warnings();
  EXPECT_NE(placed.warnings().find("song.song:9:12: warning: 8beats at tempo 120 and 4 rows per beat is 4000ms, "
                                   "which 'length-l' does not reach: its nearest byte 254 gives 1.958s; 2 more rows "
                                   "miss where it is placed\n"),
            std::string::npos)
      << placed.warnings();
}

TEST(SongCompiler, ErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    const char* expected;  // "line:column: error: start of message"
  };
  const std::string h = kHeader;  // three lines
  const Case cases[] = {
      {"tempo 120\nlength 4\n", "1:1: error: the song needs its rows per beat"},
      {h + "tempo 100\n", "4:1: error: tempo is already given"},
      {h + "tempo2 100\n", "4:1: error: unknown statement 'tempo2'"},
      {h + "device a reverb\n", "4:10: error: unknown kind 'reverb'"},
      {h + "device a stereo-echo\ndevice a stereo-echo\n", "5:8: error: a device named 'a' already exists"},
      {h + "device f stereo-filter {\n  cutof 3\n}\n", "5:3: error: 'cutof' is no column of stereo-filter"},
      {h + "device f stereo-filter {\n  cutoff 300\n}\n", "5:10: error: a column holds a byte"},
      {h + "device f stereo-filter {\n  cutoff C-4\n}\n", "5:10: error: note C-4 in a column that is not a note"},
      {h + "device f stereo-filter {\n  cutoff ramp 1 2 at 3\n}\n", "5:19: error: a ramp needs"},
      {h + "device f stereo-filter {\n  rows 2\n  cutoff 1 at 2\n}\n", "6:3: error: row 2 is outside device 'f'"},
      {h + "device f stereo-filter {\n  cutoff 1 rows 5..2\n}\n", "5:20: error: the range ends (2) before it starts"},
      {h + "device f stereo-filter {\n  0: 1 2 3 4\n}\n", "5:12: error: no column left"},
      {h + "device s saw-synth {\n  channels 2\n  note3 C-4\n}\n", "6:3: error: 'note3' is no column"},
      {h + "send a -> master 3\n", "4:6: error: no device named 'a'"},
      {h + "device a stereo-echo\nsend a -> master 256\n", "5:18: error: a send amount 256 is out of range"},
      {h + "device a stereo-echo\nsend a -> master +1dB\n",
       "5:18: error: a send gives at most 0dB (byte 255), not +1dB: add gain after it with the master's volume"},
      {h + "device a stereo-echo\nsend a -> master 50%\n", "5:18: error: a send amount is a byte (0 to 255) or a level in dB"},
      {h + "device s saw-synth {\n  note C-4 at b17.5\n}\n", "5:15: error: b17.5 is past the 4 beats of a bar"},
      {h + "device s saw-synth {\n  note C-4 at 1, b1.2.5\n}\n",
       "5:18: error: b1.2.5 is past the 4 rows of beat 1.2 (the song has 4 rows per beat there)"},
      {h + "device s saw-synth {\n  note C-4 at b0\n}\n", "5:15: error: bars count from 1 (b0)"},
      {h + "device s saw-synth {\n  b2.0: C-4\n}\n", "5:3: error: beats count from 1 (b2.0)"},
      {h + "device s saw-synth {\n  tune 1 rows b2..b1.4\n}\n", "5:19: error: the range ends (b1.4, row 15) before it starts (row 16)"},
      {h + "device s saw-synth\npattern p for s {\n  0: C-4\n}\nplay p at b2.2.9\n",
       "8:11: error: b2.2.9 is past the 4 rows of beat 2.2"},
      {h + "device s saw-synth {\n  window b1..b4096\n}\n", "5:14: error: b4096 is row 65535, past the last row, 65534"},
      {h + "device s saw-synth {\n  tune 1 every 0.3beats rows 0..7\n}\n",
       "5:16: error: 0.3beats is 1.2 rows at 4 rows per beat (row 0): not a whole number of rows"},
      {h + "master {\n  tempo 120 swing 40%\n}\n", "5:19: error: a swing's long row takes 50% (no swing) to less than 100%"},
      {h + "master {\n  tempo 120 swing 3\n}\n", "5:19: error: expected the long row's share of each pair after 'swing'"},
      {h + "device f stereo-filter {\n  cutoff 3 swing 56%\n}\n", "5:10: error: a swing in % is for the master's tempo"},
      {h + "device a stereo-echo\nsend master -> a 3\n", "5:1: error: the master cannot send"},
      {h + "device a stereo-echo\ndevice b stereo-echo\nsend a -> b 1\nsend b -> a 1\n",
       "7:1: error: the sends form a loop: b -> a -> b"},
      {h + "device a stereo-echo\ndevice b stereo-echo\nsend a -> b 1\norder b a master\n",
       "6:1: error: the render order puts 'a' after 'b'"},
      {h + "device a stereo-echo\norder master a\n", "5:1: error: the render order must end with the master"},
      {h + "device a stereo-echo\norder a\n", "5:1: error: the render order leaves out 'master'"},
      {h + "device s saw-synth\nplay riff on s\n", "5:6: error: no pattern or section named 'riff'"},
      {h + "device s saw-synth\npattern p for saw-synth {\n  0: C-4\n}\nplay p\n",
       "8:1: error: pattern 'p' is for every"},
      {h + "device s saw-synth\ndevice f stereo-echo\npattern p for s {\n  0: C-4\n}\nplay p on f\n",
       "9:6: error: pattern 'p' is for device 's', not 'f'"},
      {h + "device s saw-synth\npattern p for s {\n  cutoff 3\n}\nplay p on s\n", "6:3: error: 'cutoff' is no column"},
      {h + "device s saw-synth\npattern p for s {\n  tune 3 from 2\n}\nplay p on s\n",
       "6:3: error: 'from' and 'every' in a pattern"},
      {h + "section a {\n  play b\n}\nsection b {\n  play a\n}\nplay a\n", "4:9: error: section 'a' plays itself"},
      {h + "device k sample-player {\n  sample \"gone.wav\"\n}\n", "5:10: error: cannot read sample gone.wav"},
      {h + "device k sample-player {\n  sample rate 22050 data \"0011\"\n}\n",
       "5:3: error: sample data of 2 bytes is not a whole number of 65-byte blocks"},
      {h + "device k sample-player {\n  sample rate 22050 data \"0g\"\n}\n", "5:28: error: 'g' is no hex digit"},
      {h + "device f stereo-filter {\n  sample \"a.wav\"\n}\n", "5:3: error: samples belong to sample-player"},
      {h + "device g granular {\n  wave \"x\"\n}\n", "5:8: error: a wave by name needs a sound bank"},
      {h + "device g granular {\n  loop-mode 4\n}\n", "5:13: error: a loop mode"},
      {h + "device n kind-3 {\n  tune 1\n}\n", "5:3: error: kind-3 makes no device"},
      {h + "master {\n  channels 2\n}\n", "5:3: error: the master has no channels"},
      // A row slower than tempo x rows per beat 30, where the tempo that makes it so is written.
      {"rows-per-beat 1\nlength 4\n\ndevice a stereo-echo\ntempo 20\n",
       "5:7: error: tempo 20 x rows per beat 1 is below 30"},
      {"tempo 120\nrows-per-beat 0\nlength 4\n", "2:15: error: tempo 120 x rows per beat 0 is below 30"},
      {h + "master {\n  tempo 5 at 3\n}\n", "5:3: error: master row 3: tempo 5 x rows per beat 4 is below 30"},
      {h + "master {\n  rows-per-beat 1 at 3\n  tempo ramp 120 to 20 rows 0..7\n}\n",
       "6:3: error: master row 7: tempo 20 x rows per beat 1 is below 30"},
      {h + "master {\n  2: volume 200 rows-per-beat 0\n}\n", "5:31: error: master row 2: tempo 120 x rows per beat 0"},
      {h + "pattern slow for master {\n  0: rows-per-beat 1 tempo 10\n}\nplay slow on master at 2\n",
       "7:6: error: master row 2: tempo 10 x rows per beat 1 is below 30"},
      // The player keeps the tempo of the last master table.
      {h + "master {\n  tempo 5 at 1\n}\ndevice m master {\n  tempo 7 at 2\n}\n",
       "8:3: error: master row 2: tempo 7 x rows per beat 4 is below 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Built b = build(c.text);
    ASSERT_FALSE(b.ok);
    ASSERT_FALSE(b.report.errors.empty());
    EXPECT_EQ(formatDiagnostic(b.source, b.report.errors[0], "error").rfind(std::string("song.song:") + c.expected, 0),
              0u)
        << b.errors();
    EXPECT_TRUE(b.song.image.empty());
  }
}

// Bar positions land on the row the play status line shows, at any rows per
// beat, in every place a row is taken.
TEST(SongCompiler, BarPositionsWhereverARowIsTaken) {
  constexpr uint8_t kC4 = 0x41;
  struct Case {
    const char* body;  // in device s (one saw-synth channel), with pattern p for s ("0: C-4") declared
    std::vector<int> at4, at3;  // the rows of C-4 at 4 and at 3 rows per beat
  };
  const Case cases[] = {
      {"note C-4 at b3.2", {36}, {27}},
      {"note C-4 at b1.1.3, b3.2.3", {2, 38}, {2, 29}},
      {"b3.2: C-4", {36}, {27}},
      {"note seq at b3.2 step 1beat C-4 C-4", {36, 40}, {27, 30}},
      {"note C-4 rows b2.4..b2", {28, 29, 30, 31}, {21, 22, 23}},
      {"note C-4 every 1beat rows b2..b2.2", {16, 20}, {12, 15}},
      {"note C-4 every 2bars rows b1..b4.4.1", {0, 32}, {0, 24}},
      {"rows 64\nnote C-4 every 4beats from b3.3", {40, 56}, {30, 42, 54}},
      {"play p at b2.3", {24}, {18}},
      {"play p at b2, b3 every 1beat times 2", {16, 20, 32, 36}, {12, 15, 24, 27}},
  };
  for (const Case& c : cases)
    for (const int rowsPerBeat : {4, 3}) {
      SCOPED_TRACE(std::string(c.body) + " at " + std::to_string(rowsPerBeat) + " rows per beat");
      const Built b = build("tempo 120\nrows-per-beat " + std::to_string(rowsPerBeat) +
                            "\nlength 64\ndevice s saw-synth {\n" + c.body +
                            "\n}\npattern p for s {\n  0: C-4\n}\nsend s -> master 255\n");
      ASSERT_TRUE(b.ok) << b.errors();
      std::vector<int> rows;
      const std::vector<uint8_t> notes = b.column(1, 13);
      for (size_t r = 0; r < notes.size(); ++r)
        if (notes[r] == kC4) rows.push_back(static_cast<int>(r));
      EXPECT_EQ(rows, rowsPerBeat == 4 ? c.at4 : c.at3);
    }
  // A section placed at a bar, and a window of whole bars: the engine opens
  // a window on the row after its first byte, so bars 2 and 3 are 17..48.
  const Built b = build(std::string(kHeader) +
                        "device s saw-synth {\n  window b2..b3\n}\npattern p for s {\n  0: C-4\n}\n"
                        "section verse {\n  play p on s at b1.2\n}\nplay verse at b2\nsend s -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  EXPECT_EQ(b.layout.devices[1].firstRow, 17);
  EXPECT_EQ(b.layout.devices[1].lastRow, 48);
  EXPECT_EQ(b.column(1, 13).at(20), kC4);
}

// Rows per beat written at a bar move the bars after it: they are counted
// as the status line counts them on the finished master table.
TEST(SongCompiler, BarsFollowTheRowsPerBeatTheMasterWritesAtABar) {
  const Built b = build(
      "tempo 120\nrows-per-beat 4\nlength 64\nmaster {\n  rows-per-beat 3 at b2\n}\n"
      "device s saw-synth {\n  note C-4 at b3, b4.2\n}\nsend s -> master 255\n");
  ASSERT_TRUE(b.ok) << b.errors();
  const std::vector<uint8_t> notes = b.column(1, 13);
  // Bar 1 is 16 rows, the bars after it 12.
  ASSERT_GE(notes.size(), 44u);
  EXPECT_EQ(notes[28], 0x41);
  EXPECT_EQ(notes[43], 0x41);
  EXPECT_EQ(b.column(0, 1).at(16), 3);
}

TEST(SongCompiler, SendLevelsInDecibels) {
  struct Case {
    const char* amount;
    int byte;
    const char* warning;  // the start of the warning, or ""
  };
  // A send's gain is byte / 255: -6 dB is 0.501 x 255 = 127.8.
  const Case cases[] = {{"-6dB", 128, ""},    {"0dB", 255, ""},     {"-0.03dB", 254, ""},  {"-48.13dB", 1, ""},
                        {"-20dB", 26, ""},    {"200", 200, ""},
                        {"-60dB", 0, "-60dB is not reached by a send: its nearest byte 0 gives -infdB"},
                        {"-45dB", 1, "-45dB is not reached by a send: its nearest byte 1 gives -48.13dB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const Built b = build(std::string(kHeader) + "device a stereo-echo\nsend a -> master " + c.amount + "\n");
    ASSERT_TRUE(b.ok) << b.errors();
    ASSERT_EQ(b.layout.sends.size(), 1u);
    EXPECT_EQ(b.layout.sends[0].amount, c.byte);
    if (*c.warning) {
      EXPECT_NE(b.warnings().find(c.warning), std::string::npos) << b.warnings();
    } else {
      EXPECT_EQ(b.warnings().find("not reached by a send"), std::string::npos) << b.warnings();
    }
  }
}

// "tempo 124 swing 56%": long and short rows 56:44, the pair as long as two
// rows at 124.
TEST(SongCompiler, SwingAsAShareOfThePair) {
  for (const char* place : {" rows 0..3", " from 0", ""}) {
    SCOPED_TRACE(place);
    const Built b = build(std::string(kHeader) + "master {\n  rows 4\n  tempo 124 swing 56%" + place + "\n}\n");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.column(0, 2), (std::vector<uint8_t>{111, 141, 111, 141}));
    EXPECT_EQ(b.warnings(), "");
  }
  // Measured in frames, as the engine plays the rows.
  const double pair = rowFrames(111, 4) + rowFrames(141, 4);
  EXPECT_NEAR(rowFrames(111, 4) / pair, 0.56, 0.001);
  EXPECT_NEAR(pair / (2 * rowFrames(124, 4)), 1.0, 0.002);
  const Built fast = build(std::string(kHeader) + "master {\n  tempo 200 swing 75% rows 0..1\n}\n");
  ASSERT_TRUE(fast.ok) << fast.errors();
  EXPECT_EQ(fast.column(0, 2), (std::vector<uint8_t>{133, 254}));
  EXPECT_NE(fast.warnings().find("asks for a short row at tempo 400, which the tempo column does not reach"),
            std::string::npos)
      << fast.warnings();
}

// A ramp whose ends are in a unit moves evenly in what is heard: Hz by equal
// ratios, dB by equal steps of level; bytes still move in a straight line.
TEST(SongCompiler, RampsInAUnitMoveEvenlyInWhatIsHeard) {
  struct Case {
    const char* device;  // kind and column ramped over rows 0..8
    const char* ramp;
    int column;
    double middle;       // the heard value row 4 stands nearest to
  };
  const Case cases[] = {
      {"saw-synth", "base-cutoff ramp 300Hz to 8kHz", 8, std::sqrt(300.0 * 8000.0)},
      {"saw-synth", "base-cutoff ramp 8kHz to 300Hz", 8, std::sqrt(300.0 * 8000.0)},
      {"stereo-echo", "dry-l ramp -40dB to 0dB", 0, -20.0},
      {"saw-synth", "tune ramp -24st to 0st", 0, -12.0},  // 0st plays notes at their pitch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ramp);
    const Built b = build(std::string(kHeader) + "device d " + c.device + " {\n  " + c.ramp +
                          " rows 0..8\n}\nsend d -> master 255\n");
    ASSERT_TRUE(b.ok) << b.errors();
    const std::vector<uint8_t> bytes = b.column(1, c.column);
    const ColumnInfo& info = *columnInfo(b.layout.devices[1].kind, b.layout.devices[1].pattern.columns, c.column);
    const double below = valueInUnit(info, static_cast<uint8_t>(bytes[4] - 1));
    const double above = valueInUnit(info, static_cast<uint8_t>(bytes[4] + 1));
    EXPECT_LT(std::min(below, above), c.middle);
    EXPECT_GT(std::max(below, above), c.middle);
    for (int r = 1; r <= 8; ++r) EXPECT_EQ(bytes[r] > bytes[r - 1], bytes[8] > bytes[0]) << r;
  }
  // The same cutoff in bytes: the middle row is the middle byte.
  const Built bytes = build(std::string(kHeader) + "device d saw-synth {\n  base-cutoff ramp 3 to 92 rows 0..8\n}\n");
  ASSERT_TRUE(bytes.ok) << bytes.errors();
  EXPECT_EQ(bytes.column(1, 8).at(4), 48);
}

// Messages that say what to do: the nearest name when one is close, where
// an unclosed block opened, the whole loop of sends. Each is said once, and
// at its place.
TEST(SongCompiler, MessagesSayWhatToDo) {
  struct Case {
    std::string text;
    const char* where;    // "line:column"
    const char* message;  // the start of the message; a trailing "\n" says nothing follows
  };
  const std::string h = kHeader;  // three lines
  const std::string bass = h + "device bass saw-synth\n";
  const Case cases[] = {
      {bass + "send bas -> master 3\n", "5:6", "no device named 'bas'; did you mean 'bass'?\n"},
      {bass + "send Bass -> master 3\n", "5:6", "no device named 'Bass'; did you mean 'bass'?\n"},
      {bass + "send drums -> master 3\n", "5:6", "no device named 'drums'\n"},
      {bass + "play riff on bsas\n", "5:14", "no device named 'bsas'; did you mean 'bass'?\n"},
      {bass + "send bass -> mastr 3\n", "5:14", "no device named 'mastr'; did you mean 'master'?\n"},
      {bass + "order bass mastre\n", "5:12", "no device named 'mastre'; did you mean 'master'?\n"},
      {bass + "pattern p for basss {\n  0: C-4\n}\n", "5:15", "no device or kind named 'basss'; did you mean 'bass'?"},
      {h + "device b saw-synth {\n  base-cutof 3\n}\n", "5:3",
       "'base-cutof' is no column of saw-synth with 14 columns; did you mean 'base-cutoff'? (columns:"},
      {h + "device b saw-synth {\n  Release_Tme 3\n}\n", "5:3", "'Release_Tme' is no column of saw-synth with 14 columns; did you mean 'release-time'?"},
      {h + "device b saw-synth {\n  note3 C-4\n}\n", "5:3",
       "'note3' is no column of saw-synth with 14 columns; the device has 1 channel (set them with 'channels N')"},
      {h + "device b saw-synth {\n  wobble 3\n}\n", "5:3", "'wobble' is no column of saw-synth with 14 columns (columns:"},
      {h + "device b saw-synt\n", "4:10", "unknown kind 'saw-synt'; did you mean 'saw-synth'? (kinds:"},
      {h + "device b reverb\n", "4:10", "unknown kind 'reverb' (kinds:"},
      {bass + "pattern riff for bass {\n  0: C-4\n}\nplay rif\n", "8:6", "no pattern or section named 'rif'; did you mean 'riff'?\n"},
      {bass + "section verse {\n  rows 4\n}\nplay vers at 0\n", "8:6",
       "no pattern or section named 'vers'; did you mean 'verse'?\n"},
      {h + "tempp 3\n", "4:1", "unknown statement 'tempp'; did you mean 'tempo'?"},
      {h + "device a saw-synth {\n  attack-time 3\ndevice b stereo-echo {\n  dry-l 3\n}\nsend a -> master 9\n", "4:20",
       "the block of 'device a saw-synth' opened at line 4 is not closed: a '}' is missing (the file ends at line 10)"},
      {h + "device a stereo-echo\ndevice b stereo-echo\ndevice c stereo-echo\nsend a -> b 1\nsend b -> c 1\n"
           "send c -> master 1\nsend c -> a 1\n",
       "10:1", "the sends form a loop: c -> a -> b -> c; this send closes it"},
      {h + "device a stereo-echo {\n  include \"more.song\"\n}\n", "5:3", "include is for the top level only"},
      {"\xEF\xBB\xBF" + bass + "send bass -> mastr 3\n", "5:14", "no device named 'mastr'; did you mean 'master'?\n"},
      {h + "device a saw-synth {\n  0: C--1\n}\n", "5:6", "'C--1' is not a note: octave -1 is out of range; notes are"},
      {h + "device g granular {\n  root-key E#4\n}\n", "5:12", "'E#4' is not a note: E# is not written with #"},
      {h + "device e stereo-echo {\n  length-l 2 beats\n}\n", "5:12", "song time is written without a space: 2beats"},
      // Placed twice, said once.
      {h + "device a saw-synth\npattern p for a {\n  0: A-15\n}\nsection v {\n  play p transpose +5\n}\n"
           "play v at 0\nplay v at 4\n",
       "9:8", "transpose +5 takes A-15 (row 0, note1) out of the notes C-0 to B-15 (in section 'v', played at song.song:11:6)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Built b = build(c.text, {{"more.song", "device m stereo-echo\n"}});
    ASSERT_FALSE(b.ok);
    const std::string expected = std::string("song.song:") + c.where + ": error: " + c.message;
    EXPECT_EQ(b.errors().rfind(expected, 0), 0u) << b.errors();
    EXPECT_EQ(b.report.errors.size(), 1u) << b.errors();
  }
  // A warning in a pattern that two devices play is said once too.
  const Built twice = build(h + "device a saw-synth\ndevice b saw-synth\npattern p for saw-synth {\n  tune 255\n}\n"
                                "play p on a\nplay p on b\nsend a -> master 1\nsend b -> master 1\n");
  ASSERT_TRUE(twice.ok) << twice.errors();
  const std::string said = "song.song:7:8: warning: 255 in a parameter column keeps the previous value";
  const std::string warnings = twice.warnings();
  ASSERT_NE(warnings.find(said), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find(said, warnings.find(said) + 1), std::string::npos) << warnings;
}

TEST(SongCompiler, Warnings) {
  struct Case {
    std::string body;
    const char* expected;  // nullptr: no warning at all
  };
  const Case cases[] = {
      {"device s saw-synth { 0: C-4 }\nsend s -> master 9", nullptr},
      {"device s saw-synth { 0: C-4 }", "4:8: warning: device 's' sends to no device"},
      {"device e stereo-echo\nsend e -> master 9", "4:8: warning: effect 'e' receives no sound"},
      {"device s saw-synth { 0: C-4 }\ndevice f stereo-filter { mode 1; cutoff keep }\nsend s -> f 9\nsend f -> master 9",
       "5:8: warning: the cutoff of filter 'f' is never set"},
      {"device s saw-synth {\n window 20..30\n 0: C-4\n}\nsend s -> master 9", "4:8: warning: the window 20..30 of 's' hides all its notes"},
      {"device s saw-synth {\n window 0..3\n 5: C-4\n}\nsend s -> master 9", "4:8: warning: the window 0..3 of 's' hides"},
      {"device s saw-synth {\n window 0..6\n 5: C-4\n}\nsend s -> master 9", nullptr},
      {"device s saw-synth { filter-mode 1; base-cutoff keep }\nsend s -> master 9",
       "4:8: warning: the filter of 's' is on but its base-cutoff"},
      {"device s saw-synth { tune 255 }\nsend s -> master 9", "4:27: warning: 255 in a parameter column keeps"},
      {"device s saw-synth { tune 1 at 20 }\nsend s -> master 9", "4:8: warning: device 's' has 21 rows"},
      {"device s saw-synth\npattern p for s {\n 0: C-4\n}\nsend s -> master 9", "5:9: warning: pattern 'p' is never played"},
      {"device k sample-player {\n 3: C-4 2\n}\nsend k -> master 9",
       "4:8: warning: row 3 of 'k' plays slot 2, which holds no sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Built b = build(std::string(kHeader) + c.body + "\n");
    ASSERT_TRUE(b.ok) << b.errors();
    if (!c.expected) {
      EXPECT_TRUE(b.report.warnings.empty()) << b.warnings();
      continue;
    }
    EXPECT_NE(b.warnings().find(std::string("song.song:") + c.expected), std::string::npos) << b.warnings();
  }
}

// The warnings that a kind's descriptor states: the columns it needs set, its
// note and trigger columns, its sample slots.
TEST(SongCompiler, WarningsTheKindsState) {
  std::string elevenSamples;
  for (int i = 0; i < 11; ++i) elevenSamples += " sample rate 22050 data \"" + std::string(130, 'a') + "\"\n";
  struct Case {
    std::string body;
    const char* warning;
    bool given;
  };
  const Case cases[] = {
      {"device u unison-synth { filter-type 1; filter-cutoff keep }",
       "the filter of 'u' is on but its filter-cutoff is never set", true},
      {"device u unison-synth { filter-type 1 }", "filter-cutoff is never set", false},  // the default cutoff
      {"device u unison-synth {\n filter-type 1\n filter-cutoff 90\n}", "filter-cutoff is never set", false},
      {"device u unison-synth { filter-type 0 }", "filter-cutoff is never set", false},
      {"device s saw-synth {\n filter-mode 1\n base-cutoff 100\n}", "base-cutoff is never set", false},
      {"device p percussion {\n window 20..30\n 0: tone-trigger 1\n}", "the window 20..30 of 'p' hides all its notes",
       true},
      {"device p percussion {\n window 20..30\n 0: sweep-pitch 1\n}", "hides all its notes", false},
      {"device k sample-player {\n window 20..30\n 0: C-4 0\n}", "the window 20..30 of 'k' hides all its notes", true},
      {"device k sample-player {\n" + elevenSamples + "}", "'k' holds 11 samples: only slots 0 to 9 play", true},
      {"device k sample-player {\n channels 2\n 0: note2 C-4 slot2 1\n}", "row 0 of 'k' plays slot 1", true},
      {"device k sample-player {\n channels 2\n 0: slot2 3\n}", "plays slot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Built b = build(std::string(kHeader) + c.body + "\n" + "send " + c.body.substr(7, 1) + " -> master 9\n");
    ASSERT_TRUE(b.ok) << b.errors();
    EXPECT_EQ(b.warnings().find(c.warning) != std::string::npos, c.given) << b.warnings();
  }
  const Built filter = build(std::string(kHeader) + "device s saw-synth { 0: C-4 }\ndevice f stereo-filter { cutoff 50 }\n"
                             "send s -> f 9\nsend f -> master 9\n");
  ASSERT_TRUE(filter.ok) << filter.errors();
  EXPECT_TRUE(filter.report.warnings.empty()) << filter.warnings();
}

// What the descriptors state for the warnings names columns of their kind.
TEST(SongCompiler, WarningRulesNameColumnsOfTheirKind) {
  auto fixedColumn = [](const KindDescriptor& kind, const char* name) {
    return std::any_of(kind.fixed.begin(), kind.fixed.end(), [&](const ColumnInfo& c) { return std::string(c.name) == name; });
  };
  for (const KindDescriptor* kind : registeredKinds()) {
    SCOPED_TRACE(kind->name);
    for (const NeededColumn& need : kind->neededColumns) {
      EXPECT_TRUE(fixedColumn(*kind, need.column)) << need.column;
      EXPECT_TRUE(!need.onlyIf || fixedColumn(*kind, need.onlyIf)) << need.onlyIf;
      EXPECT_NE(std::string(need.warning).find("{device}"), std::string::npos);
    }
    if (kind->extraBlock != ExtraBlock::SampleEntries) continue;
    EXPECT_GT(kind->sampleSlots, 0);
    ASSERT_NE(kind->slotColumn, nullptr);
    EXPECT_TRUE(std::any_of(kind->perChannel.begin(), kind->perChannel.end(),
                            [&](const ColumnInfo& c) { return std::string(c.name) == kind->slotColumn; }));
    EXPECT_TRUE(std::any_of(kind->perChannel.begin(), kind->perChannel.end(),
                            [](const ColumnInfo& c) { return c.role == ColumnRole::Note; }));
  }
}

TEST(SongCompiler, SameSourceSameBytes) {
  const std::string text = std::string(kHeader) +
                           "device a saw-synth { 0: C-4 }\ndevice e stereo-echo\nsend a -> e 3\nsend e -> master 9\n";
  const Built one = build(text), two = build(text);
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.song.image, two.song.image);
  EXPECT_EQ(one.song.deviceNames, (std::vector<std::string>{"master", "a", "e"}));
}

TEST(SongCompiler, DefaultRenderOrderReportsALoop) {
  std::vector<int> order;
  int stuck = -1;
  EXPECT_FALSE(defaultRenderOrder(4, {{1, 2}, {2, 3}, {3, 2}}, &order, &stuck));
  EXPECT_TRUE(stuck == 2 || stuck == 3) << stuck;
  EXPECT_TRUE(defaultRenderOrder(4, {{3, 1}, {1, 0}, {2, 0}}, &order, &stuck));
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 0}));
}

TEST(SongCompiler, TheDocumentedExampleBuildsCleanly) {
  std::ifstream in(QM_SOURCE_DIR "/docs/song-language.md", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t start = doc.find("```song\n", doc.find("## A complete example"));
  ASSERT_NE(start, std::string::npos);
  const size_t end = doc.find("```", start + 8);
  ASSERT_NE(end, std::string::npos);
  const std::string example = doc.substr(start + 8, end - start - 8);

  // As the guide says: saved in data/, next to the samples; waves from the project's bank.
  CompileOptions options;
  options.reader = readTextFile;
  options.bankPath = QM_BINARY_DIR "/quillmoor.dls";
  if (!std::ifstream(options.bankPath).good()) {
    const std::vector<uint8_t> bank = bankgen::writeDls(bankgen::synthesizeBankWaves(), "quillmoor");
    const std::string bankText(bank.begin(), bank.end());
    options.bankPath = "generated.dls";
    options.reader = [bankText](const std::string& path, std::string* out, std::string* error) {
      if (path != "generated.dls") return readTextFile(path, out, error);
      *out = bankText;
      return true;
    };
  }
  SongSource source;
  Diagnostic error;
  ASSERT_TRUE(loadSongText(QM_SOURCE_DIR "/data/example.song", example, options.reader, &source, &error))
      << error.message;
  CompiledSong song;
  CompileReport report;
  const bool ok = compileSong(source, options, &song, &report);
  for (const Diagnostic& d : report.errors) ADD_FAILURE() << formatDiagnostic(source, d, "error");
  for (const Diagnostic& d : report.warnings) ADD_FAILURE() << formatDiagnostic(source, d, "warning");
  ASSERT_TRUE(ok);
  SongLayout layout;
  ASSERT_TRUE(walkImage(song.image, &layout, nullptr));
  EXPECT_EQ(layout.songRows, 192u);
  EXPECT_EQ(song.deviceNames.size(), 9u);
}

}  // namespace
}  // namespace qm::song
