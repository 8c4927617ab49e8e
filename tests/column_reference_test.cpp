// Column values in their units, found back from a value, and the column
// reference that `songtool columns` and docs/song-language.md show.
#include "songtool/columns/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "songtool/columns/values.h"
#include "songtool/commands.h"

namespace qm {
namespace {

using song::formatValue;
using song::nearestByte;
using song::valueInUnit;

// Stands for both ends of the number line: the dB value of byte 0 (log10 of 0) and the targets
// beyond every column's range.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a column named "c" with no meaning text and default byte 0, so a test sets only its role,
// unit and value function; the role defaults to Parameter.
ColumnInfo column(Unit unit, double (*value)(uint8_t), ColumnRole role = ColumnRole::Parameter) {
  return {"c", "", role, unit, value, 0};
}

double tenPerByte(uint8_t b) { return 10.0 * b; }
// Gives 172.94 Hz at byte 1 and 22137.6 Hz at byte 128, which the format cases show as "172.9Hz"
// and "22.14kHz".
double filterStep(uint8_t b) { return b * (44100.0 / 255.0); }
double hundredths(uint8_t b) { return b / 100.0; }
// Levels in decibels and shares in percent, as the kinds' value functions give them.
double dbTo1(uint8_t b) { return 20.0 * std::log10(b / 254.0); }
// Twice the level of dbTo1, so byte 127 lands on exactly 0 dB and byte 254 on +6.02 dB.
double dbTo2(uint8_t b) { return 20.0 * std::log10(2.0 * b / 254.0); }
// Byte 127 gives exactly 50, the value the percent cases aim at.
double percentOf(uint8_t b) { return 100.0 * b / 254.0; }
double semitones(uint8_t b) { return b - 128.0; }
double tenthSemitones(uint8_t b) { return (b - 128.0) / 10.0; }
// Byte 96 gives 1 + 96/64 = 2.5, shown as "2.5x".
double ratio(uint8_t b) { return 1.0 + b / 64.0; }
double thirds(uint8_t b) { return b / 3.0; }
// A falling mapping, so the search must not assume values grow with the byte: a target of 300 lies
// above every value and maps to byte 0.
double falling(uint8_t b) { return 254.0 - b; }
// Not monotone: the value 30 is reached at bytes 70 and 130, and the minimum 0 at byte 100.
double vShape(uint8_t b) { return std::fabs(b - 100.0); }

// Values of 1000 or more move up a prefix (1000 Hz is "1kHz", 1280 ms is "1.28s"), and seconds
// below one drop to ms. Non-zero dB and semitone values carry an explicit sign. Plain numbers keep
// about four significant digits.
TEST(ColumnValues, FormatInTheUnit) {
  struct Case {
    Unit unit;
    double (*value)(uint8_t);
    uint8_t byte;
    const char* text;
  };
  const Case cases[] = {
      {Unit::Hz, tenPerByte, 0, "0Hz"},
      {Unit::Hz, tenPerByte, 64, "640Hz"},
      {Unit::Hz, tenPerByte, 100, "1kHz"},
      {Unit::Hz, tenPerByte, 128, "1.28kHz"},
      {Unit::Hz, filterStep, 1, "172.9Hz"},
      {Unit::Hz, filterStep, 128, "22.14kHz"},
      {Unit::Ms, tenPerByte, 64, "640ms"},
      {Unit::Ms, tenPerByte, 128, "1.28s"},
      {Unit::Ms, hundredths, 1, "0.01ms"},
      {Unit::Seconds, hundredths, 0, "0s"},
      {Unit::Seconds, hundredths, 50, "500ms"},
      {Unit::Seconds, hundredths, 254, "2.54s"},
      {Unit::Db, dbTo1, 0, "-infdB"},
      {Unit::Db, dbTo1, 127, "-6.02dB"},
      {Unit::Db, dbTo1, 254, "0dB"},
      {Unit::Db, dbTo2, 254, "+6.02dB"},
      {Unit::Db, dbTo1, 1, "-48.1dB"},
      {Unit::Semitones, semitones, 128, "0st"},
      {Unit::Semitones, semitones, 135, "+7st"},
      {Unit::Semitones, semitones, 116, "-12st"},
      {Unit::Semitones, tenthSemitones, 129, "+0.1st"},
      {Unit::Percent, percentOf, 127, "50%"},
      {Unit::Percent, percentOf, 1, "0.394%"},
      {Unit::Percent, percentOf, 254, "100%"},
      {Unit::Ratio, ratio, 96, "2.5x"},
      {Unit::None, thirds, 1, "0.3333"},
      {Unit::None, thirds, 254, "84.67"},
      {Unit::None, nullptr, 128, "128"},
      {Unit::Hz, nullptr, 7, "7"},  // no value function: the byte
  };
  // Each case's byte goes through its own column, and a mismatch reports the byte.
  for (const Case& c : cases) EXPECT_EQ(formatValue(column(c.unit, c.value), c.byte), c.text) << "byte " << int(c.byte);
}

// Byte 255 is read by role, not unit: Parameter and Trigger show "keep", Note shows "off", and Raw
// shows the number.
TEST(ColumnValues, ByteFFByRole) {
  EXPECT_EQ(formatValue(column(Unit::Hz, tenPerByte), 255), "keep");
  EXPECT_EQ(formatValue(column(Unit::None, nullptr, ColumnRole::Trigger), 255), "keep");
  EXPECT_EQ(formatValue(column(Unit::None, nullptr, ColumnRole::Note), 255), "off");
  EXPECT_EQ(formatValue(column(Unit::None, nullptr, ColumnRole::Raw), 255), "255");
}

// The value is whatever the value function returns: byte 0 of dbTo1 gives -inf and byte 127 of
// dbTo2 gives 0. A column with no function gives the byte itself, so 3 stays 3.0.
TEST(ColumnValues, ValueInUnitConvertsDecibelsAndPercent) {
  EXPECT_EQ(valueInUnit(column(Unit::Db, dbTo1), 0), -kInf);
  EXPECT_NEAR(valueInUnit(column(Unit::Db, dbTo2), 127), 0.0, 1e-12);
  EXPECT_NEAR(valueInUnit(column(Unit::Percent, percentOf), 127), 50.0, 1e-12);
  EXPECT_EQ(valueInUnit(column(Unit::Hz, tenPerByte), 3), 30.0);
  EXPECT_EQ(valueInUnit(column(Unit::Db, nullptr), 3), 3.0);
}

// Traced with tenPerByte and a target of 1234: byte 123 gives 1230 (4 away) and byte 124 gives
// 1240 (6 away), so 123 wins. At 1235 both are 5 away and the lower byte is taken. The search
// covers bytes 0 to 254 only, so 1e6 maps to 254.
TEST(ColumnValues, NearestByteCases) {
  struct Case {
    const char* what;
    Unit unit;
    double (*value)(uint8_t);
    double target;
    uint8_t byte;
  };
  const Case cases[] = {
      {"between two bytes", Unit::Hz, tenPerByte, 1234, 123},
      {"nearer the upper", Unit::Hz, tenPerByte, 1236, 124},
      {"a tie takes the lower byte", Unit::Hz, tenPerByte, 1235, 123},
      {"above the range", Unit::Hz, tenPerByte, 1e6, 254},
      {"below the range", Unit::Hz, tenPerByte, -50, 0},
      {"+inf", Unit::Hz, tenPerByte, kInf, 254},
      {"-inf", Unit::Hz, tenPerByte, -kInf, 0},
      {"falling: above the range", Unit::None, falling, 300, 0},
      {"falling: below the range", Unit::None, falling, -kInf, 254},
      {"V: the first byte that reaches it", Unit::None, vShape, 30, 70},
      {"V: the bottom", Unit::None, vShape, -5, 100},
      {"V: above both ends", Unit::None, vShape, 1000, 254},
      {"dB", Unit::Db, dbTo1, -6.0206, 127},
      {"-inf dB is silence", Unit::Db, dbTo1, -kInf, 0},
      {"far below the quietest step is silence", Unit::Db, dbTo1, -200, 0},
      {"dB above the range", Unit::Db, dbTo1, 12, 254},
      {"percent", Unit::Percent, percentOf, 50, 127},
      {"semitones", Unit::Semitones, semitones, -12, 116},
      {"no value function: the byte", Unit::Hz, nullptr, 100.4, 100},
      {"no value function, above", Unit::None, nullptr, 300, 254},
      {"no value function, below", Unit::None, nullptr, -3, 0},
  };
  for (const Case& c : cases) {
    const ColumnInfo info = column(c.unit, c.value);
    // Starts as NaN, which equals nothing, so the check after the call passes only if nearestByte
    // wrote the value it reached.
    double reached = std::nan("");
    EXPECT_EQ(nearestByte(info, c.target, &reached), c.byte) << c.what;
    // The reported value is the chosen byte's value in the unit, not the target: a target of
    // -6.0206 dB reports 20·log10(127/254).
    EXPECT_EQ(reached, valueInUnit(info, c.byte)) << c.what;
  }
}

// Every byte of a mapping that gives each byte its own value comes back from
// its value; and for any target, no byte's value lies nearer than the one
// chosen, and no earlier byte lies as near.
TEST(ColumnValues, NearestByteRoundTripsAndIsNearest) {
  // Each of these mappings is strictly monotone over 0..254, so every byte has a value of its own
  // and must be found again from it.
  const ColumnInfo strict[] = {column(Unit::Hz, filterStep),   column(Unit::Db, dbTo2),
                               column(Unit::Percent, percentOf), column(Unit::Semitones, tenthSemitones),
                               column(Unit::None, falling),    column(Unit::Seconds, hundredths)};
  for (const ColumnInfo& c : strict)
    for (int b = 0; b <= 254; ++b) {
      double reached = 0;
      EXPECT_EQ(nearestByte(c, valueInUnit(c, static_cast<uint8_t>(b)), &reached), b) << song::unitName(c.unit);
      EXPECT_EQ(reached, valueInUnit(c, static_cast<uint8_t>(b)));
    }

  // The targets step by 7.25 from below 0 to past 2540, the top of tenPerByte, so they fall under,
  // inside and over each range. For vShape they also fall on both arms.
  const ColumnInfo shapes[] = {column(Unit::Hz, tenPerByte), column(Unit::None, vShape), column(Unit::None, falling)};
  for (const ColumnInfo& c : shapes)
    for (double target = -40.5; target < 2600; target += 7.25) {
      // A null pointer for the reached value is accepted when only the byte is wanted.
      const int chosen = nearestByte(c, target, nullptr);
      const double distance = std::fabs(c.value(static_cast<uint8_t>(chosen)) - target);
      for (int b = 0; b <= 254; ++b) {
        const double d = std::fabs(c.value(static_cast<uint8_t>(b)) - target);
        EXPECT_GE(d, distance) << "target " << target << " byte " << b;
        // Ties must go to the earliest byte, so any byte before the chosen one has to be strictly
        // farther from the target.
        if (b < chosen) {
          EXPECT_GT(d, distance) << "target " << target << " byte " << b;
        }
      }
    }
}

// A made-up kind: two fixed columns and two columns per channel.
double cutoffHz(uint8_t b) { return 100.0 * b; }
// The "|" in the meaning checks the escaping in the Markdown table. The plain-text listing prints
// it as it is. The default bytes 128 and 1 appear in both outputs.
constexpr ColumnInfo kFakeFixed[] = {
    {"cutoff", "where the filter | starts", ColumnRole::Parameter, Unit::Hz, cutoffHz, 128},
    {"mode", "0 off, 1 on", ColumnRole::Parameter, Unit::None, nullptr, 1},
};
// These two columns repeat for ten channels and take columns 2 to 21 in turn: channel k's note is
// column 2+2k and its level is column 3+2k.
constexpr ColumnInfo kFakeChannel[] = {
    {"note", "the channel's note", ColumnRole::Note, Unit::None, nullptr, 0},
    {"level", "the channel's level", ColumnRole::Parameter, Unit::Db, dbTo1, 254},
};
// Uses a kind number that is not otherwise in the registry. It needs no constructor (make is null)
// because only its columns are printed.
const KindDescriptor kFakeKind{
    .kind = 200,
    .name = "test-synth",
    .summary = "A synth made up for the tests",
    .role = KindRole::Instrument,
    .gate = Gate::Window,
    .fixedColumns = 2,
    .perChannelColumns = 2,
    .readsVoices = true,
    .rowsHoldAllChannels = false,
    .fixed = kFakeFixed,
    .perChannel = kFakeChannel,
    .extraBlock = ExtraBlock::None,
    .make = nullptr,
};

// Splits on any whitespace, so the tests ignore how the listing aligns its columns.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

// The line of `text` whose second word is `name`, as words.
std::vector<std::string> rowOf(const std::string& text, const std::string& name) {
  // Returns an empty vector when no line has that second word, which then fails the comparisons
  // that follow.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() > 1 && w[1] == name) return w;
  }
  return {};
}

// Each row is laid out as column, name, role, unit, the values at bytes 0, 64, 128, 192 and 254,
// the default byte, and then its value in parentheses when the column has a value function. The
// meaning's words come last.
TEST(ColumnReference, KindColumnsShowsValuesAndDefaults) {
  const std::string text = songtool::kindColumns(kFakeKind);
  EXPECT_EQ(text.rfind("test-synth: kind 200, instrument\n", 0), 0u) << text;
  EXPECT_NE(text.find("2 columns, then per channel (1 to 10): note, level."), std::string::npos) << text;
  using W = std::vector<std::string>;
  EXPECT_EQ(rowOf(text, "name"),
            (W{"col", "name", "role", "unit", "0", "64", "128", "192", "254", "default", "meaning"}));
  EXPECT_EQ(rowOf(text, "cutoff"), (W{"0", "cutoff", "parameter", "Hz", "0Hz", "6.4kHz", "12.8kHz", "19.2kHz",
                                      "25.4kHz", "128", "(12.8kHz)", "where", "the", "filter", "|", "starts"}));
  EXPECT_EQ(rowOf(text, "mode"),
            (W{"1", "mode", "parameter", "-", "0", "64", "128", "192", "254", "1", "0", "off,", "1", "on"}));
  EXPECT_EQ(rowOf(text, "note1..note10"), (W{"2,4..20", "note1..note10", "note", "-", "0", "64", "128", "192", "254",
                                             "0", "the", "channel's", "note"}));
  // 14 words: four leading fields, five values, the default, "(0dB)" and three words of meaning.
  const auto level = rowOf(text, "level1..level10");
  ASSERT_EQ(level.size(), 14u) << text;
  EXPECT_EQ(level[0], "3,5..21");
  EXPECT_EQ(level[4], "-infdB");
  EXPECT_EQ(level[8], "0dB");
  EXPECT_EQ(level[9], "254");
  EXPECT_EQ(level[10], "(0dB)");
}

// The range runs from byte 0's value to byte 254's. The default shows its value in parentheses
// only where a value function exists.
TEST(ColumnReference, MarkdownTable) {
  const KindDescriptor* kinds[] = {&kFakeKind};
  const std::string md = songtool::columnReferenceMarkdown(kinds);
  for (const char* line : {
           "### test-synth\n",
           "Kind 200, instrument. A synth made up for the tests.\n",
           "| column | name | meaning | unit | range | default |\n",
           "| 0 | `cutoff` | where the filter \\| starts | Hz | 0Hz to 25.4kHz | 128 (12.8kHz) |\n",
           "| 1 | `mode` | 0 off, 1 on | - | 0 to 254 | 1 |\n",
           "| 2,4..20 | `note1`..`note10` | the channel's note | - | 0 to 254 | 0 |\n",
           "| 3,5..21 | `level1`..`level10` | the channel's level | dB | -infdB to 0dB | 254 (0dB) |\n",
       })
    EXPECT_NE(md.find(line), std::string::npos) << line << "\nin:\n" << md;
}

// Captures both streams around one run, so each test can check the exit code, stdout and stderr
// apart.
class SongtoolColumns : public ::testing::Test {
 protected:
  int run(const songtool::Args& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = songtool::runSongtool(args);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return code;
  }
  std::string out, err;
};

// In the kind list the first word is the kind number and the third is its role.
TEST_F(SongtoolColumns, ListsEveryKind) {
  ASSERT_EQ(run({"columns"}), 0) << err;
  for (const KindDescriptor* k : registeredKinds()) {
    const auto w = rowOf(out, k->name);
    ASSERT_GE(w.size(), 3u) << k->name << "\n" << out;
    EXPECT_EQ(w[0], std::to_string(k->kind));
  }
  EXPECT_EQ(rowOf(out, "unison-synth")[2], "instrument");
  EXPECT_EQ(rowOf(out, "stereo-echo")[2], "effect");
  EXPECT_EQ(rowOf(out, "master")[2], "master");
}

// Naming a kind and giving its number must print identical text.
TEST_F(SongtoolColumns, AKindByNameOrNumber) {
  ASSERT_EQ(run({"columns", "unison-synth"}), 0) << err;
  const std::string byName = out;
  const KindDescriptor* unison = findKind("unison-synth");
  ASSERT_NE(unison, nullptr);
  ASSERT_EQ(run({"columns", std::to_string(unison->kind)}), 0) << err;
  EXPECT_EQ(out, byName);
  // Every column in order, with the registry's values at the sample bytes and its default.
  for (int j = 0; j < unison->fixedColumns; ++j) {
    const ColumnInfo& c = unison->fixed[static_cast<size_t>(j)];
    const auto w = rowOf(byName, c.name);
    ASSERT_GE(w.size(), 10u) << c.name << "\n" << byName;
    EXPECT_EQ(w[0], std::to_string(j));
    // The sample bytes fill words 4 to 8 of a row, and the default byte is word 9.
    for (size_t i = 0; i < std::size(songtool::kSampleBytes); ++i)
      EXPECT_EQ(w[4 + i], formatValue(c, songtool::kSampleBytes[i])) << c.name;
    EXPECT_EQ(w[9], std::to_string(c.defaultByte)) << c.name;
  }
  const auto note = rowOf(byName, "note1..note10");
  ASSERT_FALSE(note.empty()) << byName;
  // Expected as the first and last of ten consecutive columns: if fixedColumns were 6 it would
  // read "6..15".
  EXPECT_EQ(note[0], std::to_string(unison->fixedColumns) + ".." + std::to_string(unison->fixedColumns + 9));
  EXPECT_EQ(note[2], "note");
}

// Usage errors exit with 2 and write nothing to stdout. The message quotes the unknown name and
// lists every registered kind as "name (number)".
TEST_F(SongtoolColumns, UsageErrors) {
  EXPECT_EQ(run({"columns", "no-such-kind"}), 2);
  EXPECT_NE(err.find("'no-such-kind'"), std::string::npos) << err;
  for (const KindDescriptor* k : registeredKinds())
    EXPECT_NE(err.find(std::string(k->name) + " (" + std::to_string(k->kind) + ")"), std::string::npos) << err;
  EXPECT_EQ(out, "");
  // 256 is past the byte range of kind numbers, so it is a usage error rather than a lookup.
  EXPECT_EQ(run({"columns", "256"}), 2);
  EXPECT_EQ(run({"columns", "chorus", "glitch"}), 2);
  EXPECT_EQ(run({"columns", "--frobnicate"}), 2);
  // Help is not an error: it exits 0 and prints the usage on stdout.
  EXPECT_EQ(run({"columns", "--help"}), 0);
  EXPECT_NE(out.find("usage: songtool columns"), std::string::npos);
  // A reserved number is a kind, though it has no columns.
  EXPECT_EQ(run({"columns", "kind-3"}), 0) << err;
  EXPECT_NE(out.find("reserved"), std::string::npos) << out;
}

// The reference in docs/song-language.md is the generator's output, byte for byte.
TEST(ColumnReference, DocumentMatchesTheRegistry) {
  // Opened in binary so the region is compared byte for byte, line endings included.
  std::ifstream in(QM_SOURCE_DIR "/docs/song-language.md", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t begin = doc.find("<!-- columns:begin");
  ASSERT_NE(begin, std::string::npos) << "no '<!-- columns:begin' marker";
  // The region starts after the whole line holding the begin marker, so that line may carry more
  // text after the marker.
  const size_t start = doc.find('\n', begin) + 1;
  const size_t end = doc.find("<!-- columns:end -->", start);
  ASSERT_NE(end, std::string::npos) << "no '<!-- columns:end -->' marker";
  const std::string inDoc = doc.substr(start, end - start);
  const std::string generated = songtool::columnReferenceMarkdown(registeredKinds());
  if (inDoc == generated) return;
  std::istringstream a(inDoc), b(generated);
  std::string lineA, lineB;
  int line = 0;
  // Walks both texts a line at a time and stops at the first pair that differs. A side that has
  // run out reads as "(end)", so a shorter text still shows where it stops.
  for (bool more = true; more && lineA == lineB;) {
    ++line;
    more = false;
    if (std::getline(a, lineA))
      more = true;
    else
      lineA = "(end)";
    if (std::getline(b, lineB))
      more = true;
    else
      lineB = "(end)";
  }
  // The message names the first differing line and both versions of it.
  ADD_FAILURE() << "docs/song-language.md's column reference differs from the kind registry; run scripts/gen-docs "
                   "to regenerate it.\nFirst difference at line "
                << line << " of the region:\n  document: " << lineA << "\n  registry: " << lineB;
}

}  // namespace
}  // namespace qm
