// songtool dump: images written back as songs build to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "bankgen/dls_writer.h"
#include "engine/song_image.h"
#include "image_builder.h"
#include "songtool/language/song_compiler.h"
#include "songtool/language/song_dumper.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song {
namespace {

using test::DeviceSpec;
using test::ImageBuilder;

// Builds `text` with in-memory files; the image, or empty with the errors in `errors`.
std::vector<uint8_t> compileText(const std::string& text, std::string* errors,
                                 std::map<std::string, std::string> files = {}) {
  // The map is taken by value, so adding the text under the one name the compiler opens changes
  // only this copy; a caller entry called "dump.song" would be replaced.
  files["dump.song"] = text;
  CompileOptions options;
  // The reader captures its own copy of the map and serves only those paths, so every sample or
  // file the text names must be passed in `files`; anything else fails with a not-found error.
  options.reader = [files](const std::string& path, std::string* out, std::string* error) {
    auto found = files.find(path);
    if (found == files.end()) {
      *error = "No such file or directory";
      return false;
    }
    *out = found->second;
    return true;
  };
  SongSource source;
  CompiledSong song;
  CompileReport report;
  // The boolean result is not checked: failure shows up only through `errors`, which gets one
  // formatted line per diagnostic in the report.
  compileSongFile("dump.song", options, &source, &song, &report);
  // Appends without clearing, so callers pass an empty string and test it with empty() afterwards.
  for (const Diagnostic& d : report.errors) *errors += formatDiagnostic(source, d, "error") + "\n";
  return song.image;
}

// Dumps (with values in units or as bytes), rebuilds and compares; the
// dump's text on failure. Returns the dump.
std::string dumpAndRebuild(const std::vector<uint8_t>& image, bool units) {
  // The trace labels every failure with the mode, because EveryKindRoundTrips dumps the same image
  // once in each mode.
  SCOPED_TRACE(units ? "values in units" : "bytes");
  // Non-fatal checks throughout, so a units-mode failure is reported and expectRoundTrip still
  // goes on to the default dump.
  EXPECT_TRUE(checkImage(image).empty());
  std::string text, error;
  DumpOptions options;
  options.units = units;
  EXPECT_TRUE(dumpImage(image, &text, &error, options)) << error;
  std::string errors;
  const std::vector<uint8_t> rebuilt = compileText(text, &errors);
  EXPECT_TRUE(errors.empty()) << errors << text;
  // Sizes are compared first: std::mismatch with three iterators reads `rebuilt` for the whole
  // length of `image`, so it runs only when both sizes are equal.
  EXPECT_EQ(rebuilt.size(), image.size()) << text;
  if (rebuilt.size() == image.size()) {
    const auto differs = std::mismatch(image.begin(), image.end(), rebuilt.begin());
    EXPECT_TRUE(differs.first == image.end()) << "byte " << (differs.first - image.begin()) << "\n" << text;
  }
  // The dump is returned so callers can count the values it writes with units.
  return text;
}

// A value in a unit, as the song language writes one ("246.7ms", "-6.02dB").
size_t countUnitValues(const std::string& text) {
  // A unit counts only when a digit comes before it and a space after it, so "246.7ms " counts
  // once. A value at the end of a line ("-6.02dB\n") and a word such as "keep " are not counted.
  // The at > 0 test keeps text[at - 1] inside the string.
  size_t count = 0;
  for (const char* unit : {"Hz ", "ms ", "dB ", "% ", "st "})
    for (size_t at = text.find(unit); at != std::string::npos; at = text.find(unit, at + 1))
      if (at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9') ++count;
  return count;
}

// Units mode goes through dumpAndRebuild with non-fatal checks. The second pass uses default
// DumpOptions and fatal assertions, so a size difference stops the test before std::mismatch can
// read past the end of `rebuilt`.
void expectRoundTrip(const std::vector<uint8_t>& image) {
  // checkImage runs again only to print its first message, and that message exists whenever the
  // assertion fails.
  ASSERT_TRUE(checkImage(image).empty()) << checkImage(image)[0].message;
  dumpAndRebuild(image, true);
  std::string text, error;
  ASSERT_TRUE(dumpImage(image, &text, &error)) << error;
  std::string errors;
  const std::vector<uint8_t> rebuilt = compileText(text, &errors);
  ASSERT_TRUE(errors.empty()) << errors << text;
  ASSERT_EQ(rebuilt.size(), image.size()) << text;
  const auto differs = std::mismatch(image.begin(), image.end(), rebuilt.begin());
  EXPECT_TRUE(differs.first == image.end()) << "byte " << (differs.first - image.begin()) << "\n" << text;
}

// Deterministic bytes with runs, alternations, ramps and keeps mixed in.
std::vector<std::vector<uint8_t>> busyRows(int rows, int columns, uint32_t seed) {
  // Indexed as out[row][column], which is the shape DeviceSpec::rows takes.
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(rows), std::vector<uint8_t>(static_cast<size_t>(columns)));
  // A linear congruential step in unsigned 32-bit arithmetic wraps modulo 2^32, so a seed always
  // gives the same bytes on every platform.
  uint32_t x = seed;
  // Columns outer, rows inner: `x` advances once per cell in this order, so swapping the loops
  // would change every value made from `x`.
  for (int j = 0; j < columns; ++j) {
    for (int r = 0; r < rows; ++r) {
      x = x * 1664525u + 1013904223u;
      // Each column changes style every 8 rows, and neighbouring columns are one style apart. For
      // example, column 2 at row 17 gives (2 + 2) % 5 = 4, the sparse case.
      const int style = (j + r / 8) % 5;
      uint8_t v;
      switch (style) {
        case 0: v = static_cast<uint8_t>(x >> 24); break;           // anything, 0 and 255 included
        case 1: v = static_cast<uint8_t>((r / 4) * 7); break;       // runs
        case 2: v = (r & 1) ? 0xFF : 0x41; break;                   // alternation with keep / note off
        case 3: v = static_cast<uint8_t>(r * 3 + j); break;         // ramps
        // The top four bits of `x` are below 3 for 3 of their 16 values, so about 3 cells in 16
        // hold bits 16..23 of `x` and the rest hold 0.
        default: v = (x >> 28) < 3 ? static_cast<uint8_t>(x >> 16) : 0; break;  // sparse
      }
      out[static_cast<size_t>(r)][static_cast<size_t>(j)] = v;
    }
  }
  return out;
}

// Picks the column count for the rows: kind 18 gets five columns per voice, and every other kind
// asks its descriptor. A kind with no descriptor columns therefore gets zero-width rows.
DeviceSpec device(int kind, int voices, int rows, uint32_t seed) {
  DeviceSpec d;
  d.kind = kind;
  d.voices = voices;
  const int columns = kind == 18 ? 5 * voices : kindDescriptor(kind).columnCount(voices);
  d.rows = busyRows(rows, columns, seed);
  return d;
}

// Makes `blocks` blocks of 65 data bytes, counting up from `fill` and wrapping at 256, with 640
// decoded bytes per block. For example, 2 blocks give 130 data bytes and a decodedLength of 1280.
std::vector<uint8_t> sampleEntry(int slot, int blocks, const std::array<uint8_t, 20>& format, uint8_t fill) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 65 * blocks; ++i) data.push_back(static_cast<uint8_t>(fill + i));
  SampleEntryRecord entry;
  entry.slot = static_cast<uint8_t>(slot);
  entry.decodedLength = static_cast<uint32_t>(640 * blocks);
  entry.format = format;
  entry.data = data;
  std::vector<uint8_t> e;
  writeSampleEntry(e, entry);
  return e;
}

TEST(SongDump, EveryKindRoundTrips) {
  // The master table has 40 rows: volume keep (0xFF), rows-per-beat 6 and tempo 133 on every row.
  ImageBuilder b(133, 6, 48);
  b.master(std::vector<uint8_t>(40, 0xFF), std::vector<uint8_t>(40, 6), std::vector<uint8_t>(40, 133));
  // Sixteen kinds, one device each.
  const int kinds[] = {1, 2, 4, 5, 6, 8, 9, 15, 16, 17, 18, 19, 20, 22, 23, 24};
  std::vector<int> index;
  for (int k : kinds) {
    // Voices are 3 for kind 17, 2 for 18, 10 for 20, 4 for 6 and 1 for the others. A row count of
    // 40 + k gives each device a different length, from 41 to 64 rows.
    DeviceSpec d = device(k, k == 17 ? 3 : k == 18 ? 2 : k == 20 ? 10 : k == 6 ? 4 : 1, 40 + k, static_cast<uint32_t>(k));
    if (k == 18) {
      // A second format record with byte 19 changed makes sure a format that differs from the
      // encoder's own record survives the dump byte for byte.
      auto odd = gsmFormatRecord(22050);
      odd[19] = 7;
      // The extra block is a leading 2 followed by two sample entries, in slots 0 and 1.
      d.extra = {2};
      for (auto entry : {sampleEntry(0, 2, gsmFormatRecord(22050), 3), sampleEntry(1, 1, odd, 200)})
        d.extra.insert(d.extra.end(), entry.begin(), entry.end());
    }
    // A fixed 14-byte extra block for kind 23, the same length as the granular block in
    // OddImagesRoundTrip.
    if (k == 23) d.extra = {0x05, 66, 0x7E, 0xD5, 0x11, 0x00, 0x4C, 0x03, 0, 0, 0x94, 0x0C, 0, 0};
    // The percussion device gets a window of rows 16..40, so a window other than the one the
    // builder writes by default also has to round-trip.
    if (k == 1) {
      d.firstRow = 16;
      d.lastRow = 40;
    }
    index.push_back(b.add(d));
  }
  // Every device sends to destination 0 with amounts 0, 16, ..., 240, so one send has amount 0.
  for (size_t i = 0; i < index.size(); ++i) b.send(index[i], 0, static_cast<int>(i * 16));
  expectRoundTrip(b.build());
  // Every byte of every unit is met, so the units show wherever they build back.
  const std::string units = dumpAndRebuild(b.build(), true);
  // Checks the same image again with units, requiring more than 200 values written with a unit.
  EXPECT_GT(countUnitValues(units), 200u) << units;
  // A byte dump must write no value with a unit.
  EXPECT_EQ(countUnitValues(dumpAndRebuild(b.build(), false)), 0u);
}

// With units, sends are written as the level heard wherever that builds
// back to the byte: every byte but 0 (silence), at two decimals.
TEST(SongDump, SendsInDecibelsBuildBackToEveryByte) {
  ImageBuilder b(120, 4, 16);
  // One filter device with a single row; only its 255 sends matter here.
  const int filter = b.add(device(4, 1, 1, 4));
  // Amounts 1..255 cover every nonzero byte exactly once.
  for (int amount = 0; amount < 255; ++amount) b.send(filter, 0, amount + 1);
  const std::string text = dumpAndRebuild(b.build(), true);
  // The three strings agree with 20·log10(amount / 255) for amounts 255, 128 and 1.
  for (const char* line : {" -> master 0dB\n", " -> master -5.99dB\n", " -> master -48.13dB\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Amount 128 must not fall back to a plain byte.
  EXPECT_EQ(text.find(" -> master 128\n"), std::string::npos);
}

// An image whose devices leave row 0 at 255 (their parameters start at the
// engine's 0, as in images made before row 0 started from the defaults)
// dumps those columns as 'keep', so the compiler's defaults do not replace
// them: the source builds back to the same bytes.
TEST(SongDump, RowZeroKeepsSurviveTheDefaults) {
  ImageBuilder b(120, 4, 16);
  std::vector<int> index;
  for (const KindDescriptor* kind : registeredKinds()) {
    // Kinds that need an extra block are skipped, because device() never fills one.
    if (!kind->hasDevice() || kind->extraBlock != ExtraBlock::None) continue;
    DeviceSpec d = device(kind->kind, 1, 3, static_cast<uint32_t>(kind->kind));
    // Only row 0 becomes all keep; rows 1 and 2 keep their busyRows bytes.
    std::fill(d.rows[0].begin(), d.rows[0].end(), uint8_t{0xFF});
    index.push_back(b.add(d));
  }
  for (int i : index) b.send(i, 0, 255);
  const std::vector<uint8_t> image = b.build();
  expectRoundTrip(image);
  std::string text, error;
  ASSERT_TRUE(dumpImage(image, &text, &error)) << error;
  // The unison-synth device is the one checked, because its first columns are unison-count,
  // shape1, level1 and transpose1.
  EXPECT_NE(text.find("  0: unison-count keep shape1 keep level1 keep transpose1 keep"), std::string::npos) << text;
}

TEST(SongDump, OddImagesRoundTrip) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<Case> cases;
  {
    // No master() call and no rows, which is the case the label names.
    ImageBuilder b(255, 255, 0);
    cases.push_back({"no master rows, no song rows", b.build()});
  }
  {
    // Kinds without a device, a second master table, a reversed window, an
    // empty sampler with no channels, a device with no rows, voices on a kind
    // that ignores them, a master-to-master send and an explicit order.
    ImageBuilder b(100, 1, 70000);
    b.master({1, 2, 3}, {0xFF, 0xFF, 0xFF}, {4, 0xFF, 200});
    DeviceSpec none;
    none.kind = 3;
    DeviceSpec none2;
    none2.kind = 200;
    DeviceSpec second;
    second.kind = 0;
    DeviceSpec reversed = device(4, 1, 3, 9);
    // firstRow 500 lies after lastRow 2, so the window is reversed and must still dump as it
    // stands.
    reversed.firstRow = 500;
    reversed.lastRow = 2;
    DeviceSpec empty;
    empty.kind = 18;
    empty.voices = 0;
    // Five rows with no columns, since zero voices gives the sampler no channel columns.
    empty.rows.resize(5);
    // The sampler's extra block holds only a zero count of entries.
    empty.extra = {0};
    DeviceSpec rowless;
    rowless.kind = 5;
    DeviceSpec voices = device(2, 9, 2, 4);
    const int n1 = b.add(none), r = b.add(reversed), e = b.add(empty), z = b.add(rowless), v = b.add(voices);
    b.add(none2);
    b.add(second);
    // The chained sends include master to master (0 to 0) and sends out of the kind with no
    // device.
    b.send(r, z, 10).send(v, r, 20).send(0, 0, 30).send(n1, r, 40).send(e, 0, 50).send(z, 0, 60);
    // The order also lists 6 and 7, values that were never returned by add(), so they stay in the
    // image as plain numbers.
    b.order({n1, v, 6, e, r, z, 7, 0});
    // The builder writes no record for a kind-0 device; the second master
    // table is the last record, so its row count (0) goes at the end.
    std::vector<uint8_t> image = b.build();
    // The two zero bytes are the row count that the comment above says goes last.
    image.insert(image.end(), {0, 0});
    cases.push_back({"odd records", image});
  }
  {
    ImageBuilder b(60, 2, 3000);
    // 3000 rows, with rows-per-beat keep on every row.
    std::vector<uint8_t> volume(3000), rpb(3000, 0xFF), tempo(3000);
    for (int i = 0; i < 3000; ++i) {
      // A ramp from 0 to 254 over the first 1000 rows (row 500 gives 500 * 254 / 999 = 127), then
      // a falling sawtooth 254 - i % 255.
      volume[static_cast<size_t>(i)] = static_cast<uint8_t>(i < 1000 ? i * 254 / 999 : 254 - (i % 255));
      // Every third row is tempo 60, and the others cycle through 61..67.
      tempo[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 3 == 0 ? 60 : 61 + (i % 7));
    }
    b.master(volume, rpb, tempo);
    DeviceSpec unison = device(20, 4, 1000, 77);
    DeviceSpec granular = device(23, 2, 10, 5);
    granular.extra = {0xF3, 0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const int u = b.add(unison), g = b.add(granular);
    // Unison into granular into the master, both sends at full amount 255.
    b.send(u, g, 255).send(g, 0, 255);
    cases.push_back({"long rows, ramps, signed root key, all flag bits", b.build()});
  }
  for (const Case& c : cases) {
    // Names the failing case, since all three share one expectRoundTrip call.
    SCOPED_TRACE(c.what);
    expectRoundTrip(c.image);
  }
}

TEST(SongDump, ASongWithEveryKindRoundTrips) {
  std::vector<int16_t> pcm(1000);
  // Sample values run from -1000 to 999, so a 16-bit PCM sample is small.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
  // The RIFF size is 36 header bytes plus 2000 data bytes (1000 samples × 2 bytes).
  appendU32(wav, 36 + 2000);
  for (char c : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(c));
  // The fmt chunk size is 16, with format 1 (PCM), then mono.
  for (uint32_t v : {16u}) appendU32(wav, v);
  appendU16(wav, 1);
  appendU16(wav, 1);
  appendU32(wav, 22050);
  // Byte rate 44100 = 22050 Hz × 2 bytes, block align 2 and 16 bits per sample.
  appendU32(wav, 44100);
  appendU16(wav, 2);
  appendU16(wav, 16);
  for (char c : std::string("data")) wav.push_back(static_cast<uint8_t>(c));
  appendU32(wav, 2000);
  for (int16_t s : pcm) appendU16(wav, static_cast<uint16_t>(s));

  const std::string song = R"(
tempo 125
rows-per-beat 4
length 64
master {
  rows-per-beat 4
  volume ramp 180 to 254 rows 0..31
  tempo swing 125 130 rows 0..63
}
device drums percussion {
  window 1..60
  sweep-pitch 40; base-pitch 10; sweep-time 30; tone-time 40
  tone-trigger 200 every 4 rows 0..63
  noise-trigger seq at 2 step 4 100 . 120 . 100
}
device bass saw-synth {
  channels 2
  tune 128; attack-time 1; sustain-level 200; release-time 10; filter-mode 1; base-cutoff 40
  play riff times 4
}
pattern riff for bass {
  rows 16
  0: C-3 E-3
  4: off
  12: note2 G-2
}
device lead unison-synth {
  channels 3
  unison-count 4; shape1 1; level1 200; filter-type 1; filter-cutoff 100; filter-q 20
  note1 seq at 8 step 8 C-5 D-5 E-5 off
}
device kit sample-player {
  channels 2
  sample "kick.wav"
  0: C-4 0 128 . .
  8: note2 C-4 0 254 9 16
}
device pad granular {
  loop-mode 1; forward-only; root-key 66; bank-offset 1168766; loop 844..3220
  0: spawn-interval 10 grain-start 100 note C-4
}
device stutter glitch { gate-length 32; repeat-length 40; 16: mode 2; 18: mode 0 }
device clip drive-clipper { drive 100; limit 200 }
device filt stereo-filter { mode 1; cutoff ramp 20 to 200 rows 0..63; resonance 30 }
device echo stereo-echo { dry-l 200; dry-r 200; echo-l 100; length-l 20; feedback-l 80; column6 5 }
device comp compressor { threshold 128; ratio 4; output-gain 20 }
device flange modulated-delay { flange-rate 10; flange-depth 20; mix-mode 1 }
device eq equalizer { low-gain 128; mid-gain 128; high-gain 128; low-cutoff 50; mid-cutoff 20; high-cutoff 100 }
device fold wavefolder { drive 10; threshold 200; fold-scale 100 }
device combs comb-reverb { dry 200; wet 60; feedback 100; comb-mix 100 }
device verb stereo-reverb { dry 200; wet 100; feedback 180; damping 100; all-pass-feedback 128 }
device wide chorus { dry 200; wet 100; delay-time 50; depth 30; rate 40; voice-count 3 }
device unused kind-21
send drums -> clip 200
send clip -> filt 255
send filt -> master 200
send bass -> echo 128
send echo -> comp 255
send comp -> flange 255
send flange -> eq 255
send eq -> fold 255
send fold -> master 255
send lead -> wide 200
send wide -> combs 200
send combs -> master 255
send kit -> stutter 255
send stutter -> master 255
send pad -> verb 255
send verb -> master 255
)";
  std::string errors;
  const std::vector<uint8_t> image =
      compileText(song, &errors, {{"kick.wav", std::string(wav.begin(), wav.end())}});
  ASSERT_TRUE(errors.empty()) << errors;
  SongLayout layout;
  // walkImage fills the layout so the kinds can be counted from the compiled bytes, not from the
  // text.
  ASSERT_TRUE(walkImage(image, &layout, nullptr));
  std::set<int> kinds;
  for (const DeviceRecord& r : layout.devices) kinds.insert(r.kind);
  EXPECT_EQ(kinds.size(), 18u);  // the master, the sixteen kinds with a device and one without
  expectRoundTrip(image);
}

TEST(SongDump, TheSongRoundTrips) {
  // The song names its waves: the build's bank, or the same bank made here.
  CompileOptions options;
  // The build's bank is tried first. If it can't be opened, the same bank is made in memory, and
  // the reader serves it under "generated.dls" while passing every other path to disk.
  options.bankPath = QM_BINARY_DIR "/quillmoor.dls";
  if (!std::ifstream(options.bankPath).good()) {
    const std::vector<uint8_t> bank = bankgen::writeDls(bankgen::synthesizeBankWaves(), "quillmoor");
    const std::string bankText(bank.begin(), bank.end());
    options.bankPath = "generated.dls";
    options.reader = [bankText](const std::string& path, std::string* out, std::string* error) {
      if (path == "generated.dls") {
        *out = bankText;
        return true;
      }
      return readTextFile(path, out, error);
    };
  }
  SongSource source;
  CompiledSong song;
  CompileReport report;
  const bool ok = compileSongFile(QM_SOURCE_DIR "/data/quillmoor.song", options, &source, &song, &report);
  // Each error becomes its own failure before the assert, so all of them are reported, not just
  // the first.
  for (const Diagnostic& d : report.errors) ADD_FAILURE() << formatDiagnostic(source, d, "error");
  ASSERT_TRUE(ok);
  expectRoundTrip(song.image);
  // The full song must write more than 1000 values with a unit.
  EXPECT_GT(countUnitValues(dumpAndRebuild(song.image, true)), 1000u);
}

TEST(SongDump, RefusesWhatCheckRefuses) {
  std::vector<uint8_t> image = test::placeholderSong().build();
  // One extra byte after the last device record makes the image fail checkImage, so dumpImage must
  // refuse it with the same message.
  image.push_back(0);
  std::string text, error;
  EXPECT_FALSE(dumpImage(image, &text, &error));
  EXPECT_NE(error.find("follow the last device record"), std::string::npos) << error;
}

TEST(SongDump, ReadableForms) {
  ImageBuilder b(118, 4, 8);
  // Tempo alternates 118 and 150 on rows 0..5 and stays 150 on rows 6 and 7. It is expected to be
  // written as a swing followed by a plain tempo range.
  b.master({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
           {118, 150, 118, 150, 118, 150, 150, 150});
  DeviceSpec saw;
  saw.kind = 17;
  // Six rows of 14 keep bytes: with one voice, columns 0..12 are parameters and column 13 is the
  // note.
  saw.rows.assign(6, std::vector<uint8_t>(14, 0xFF));
  // A 0 in the note column writes nothing for that row, so rows 1, 4 and 5 have no note entry.
  for (int r = 0; r < 6; ++r) saw.rows[static_cast<size_t>(r)][13] = 0;
  // 0x41 is written as C-4, and 0xFF in the note column is written as off.
  saw.rows[0][13] = 0x41;
  saw.rows[2][13] = 0xFF;
  saw.rows[3][13] = 0x4D;  // no note name: a number
  // Column 8 takes 10, 20, 30, 40 and 50 on rows 0..4, which is written as one ramp; row 5 keeps.
  for (int r = 0; r < 5; ++r) saw.rows[static_cast<size_t>(r)][8] = static_cast<uint8_t>(10 + 10 * r);
  const int s = b.add(saw);
  b.send(s, 0, 255);
  std::string text, error;
  // The expected "keep" words on row 0 stop the compiler's defaults from replacing those columns.
  ASSERT_TRUE(dumpImage(b.build(), &text, &error)) << error;
  for (const char* line : {"tempo swing 118 150 rows 0..5\n", "tempo 150 rows 6..7\n", "0: rows-per-beat 4\n",
                           "base-cutoff ramp 10 to 50 rows 0..4\n",
                           "0: tune keep detune keep attack-time keep", "sweep-amount keep note1 C-4\n", "2: note1 off\n",
                           "3: note1 77\n", "device saw-synth-1 saw-synth {\n", "send saw-synth-1 -> master 255\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // No order was set, so the dump writes no order statement.
  EXPECT_EQ(text.find("order"), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::song
