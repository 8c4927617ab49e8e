// The song compiler's bounds: repeats, nesting, lengths and sizes that would
// overflow its arithmetic or make it run or grow without end end in an error
// at the statement, while songs at the edge of the format still build.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/song_image.h"
#include "songtool/language/song_compiler.h"

namespace qm::song {
namespace {

// Compiled gathers everything compileSongFile fills in, so each case can check success, the first
// diagnostic and whether an image came out.
struct Compiled {
  bool ok = false;
  SongSource source;
  CompiledSong song;
  CompileReport report;

  // Only errors[0] is formatted, with its source position; an empty string stands for a compile
  // that reported no errors.
  std::string firstError() const {
    return report.errors.empty() ? std::string() : formatDiagnostic(source, report.errors[0], "error");
  }
};

// Every file is read from the in-memory map, with the song's own text stored under "song.song" and
// replacing any entry of that name; a path missing from the map fails with the reader's error
// text.
Compiled compileText(const std::string& text, std::map<std::string, std::string> files = {}) {
  Compiled c;
  CompileOptions options;
  files["song.song"] = text;
  options.reader = [files](const std::string& path, std::string* out, std::string* error) {
    const auto found = files.find(path);
    if (found == files.end()) {
      *error = "No such file or directory";
      return false;
    }
    *out = found->second;
    return true;
  };
  c.ok = compileSongFile("song.song", options, &c.source, &c.song, &c.report);
  return c;
}

// Three header lines, a saw synth 's' heard through the master and a one-row pattern 'p' for it (lines 1 to 8).
const char* const kSong =
    "tempo 120\nrows-per-beat 4\nlength 16\n"
    "device s saw-synth\nsend s -> master 255\n"
    "pattern p for s {\n  0: C-4\n}\n";

// Returns count copies of line joined end to end; a count of 0 gives an empty string.
std::string repeated(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

// Each hostile text must fail with its expected first error, report at most two errors and leave
// the image empty, so the compile stops at the bound instead of doing the work.
TEST(CompileLimits, HostileSourcesEndInAnErrorAtTheirStatement) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;  // the first error, after "song.song:"
  };
  const std::string h = kSong;
  // Four unison synths of 255 channels: 284 columns each, 18.6 MB at 65 535 rows.
  std::string wide;
  for (int i = 1; i <= 4; ++i) wide += "device u" + std::to_string(i) + " unison-synth {\n  channels 255\n  rows 65535\n}\n";
  std::string tall;
  for (int i = 1; i <= 4; ++i) tall += "device u" + std::to_string(i) + " unison-synth {\n  channels 255\n  filter-cutoff 1 at 65534\n}\n";
  // Worked numbers: 32770 × 65535 = 2147581950 overflows a signed 32-bit int, yet the error names
  // row 65535, where the second repeat would start. Three levels of 1000 repeats on the same rows
  // place 10^9 copies of a 14-cell row, far over 268435456 cells. After "  cutoff seq step 65535 "
  // (24 characters) and 40000 dots, the final 1 stands at column 80025 and would land at row 40000
  // × 65535 = 2621400000.
  const Case cases[] = {
      {"a repeat that multiplies past 32 bits",
       h + "section a {\n  play p on s\n}\nplay a times 32770 every 65535\n",
       "10:8: error: row 65535 is past the last possible row 65534 (in section 'a', played at song.song:12:6)"},
      {"a section at the last row repeated",
       h + "section a {\n  play p on s at 65534\n}\nsection b {\n  play a times 65535\n}\nplay b\n",
       "10:8: error: row 131069 is past the last possible row 65534 (in section 'a', played at song.song:13:8)"},
      {"three sections deep, each 1000 times",
       h + "section a {\n  play p on s times 1000\n}\nsection b {\n  play a times 1000\n}\n"
           "section c {\n  play b times 1000\n}\nplay c\n",
       "10:8: error: row 65535 is past the last possible row 65534 (in section 'a', played at song.song:13:8)"},
      {"three sections deep, each 1000 times on the same rows",
       h + "section a {\n  play p on s times 1000 every 1\n}\nsection b {\n  play a times 1000 every 1\n}\n"
           "section c {\n  play b times 1000 every 1\n}\nplay c\n",
       "10:8: error: the song writes more than 268435456 pattern cells (rows x columns, every repeat counted) "
       "(in section 'a', played at song.song:13:8)"},
      {"sections of nothing nested 16 deep, each 65535 times on one row",
       h + "section a0 {\n  rows 1\n}\n" + [] {
         std::string out;
         for (int i = 1; i <= 16; ++i)
           out += "section a" + std::to_string(i) + " {\n  rows 1\n  play a" + std::to_string(i - 1) +
                  " times 65535 every 1\n}\n";
         return out;
       }() + "play a16\n",
       "14:8: error: the song writes more than 268435456 pattern cells (rows x columns, every repeat counted) "
       "(in section 'a1', played at song.song:18:8)"},
      {"a sequence stepping past 32 bits on dots",
       h + "device f stereo-filter {\n  cutoff seq step 65535 " + repeated(". ", 40000) + "1\n}\nsend f -> master 1\n",
       "10:80025: error: row 2621400000 is past the last possible row 65534"},
      {"a length of 2^32 - 1", "tempo 120\nrows-per-beat 4\nlength 4294967295\n",
       "3:8: error: the song's length in rows 4294967295 is out of range (0 to 2147483647)"},
      {"a length of 2^31", "tempo 120\nrows-per-beat 4\nlength 2147483648\n",
       "3:8: error: the song's length in rows 2147483648 is out of range (0 to 2147483647)"},
      {"an image past 64 MiB", h + wide, "21:8: error: device 'u4' takes the image past 64 MiB"},
      {"rows past 64 MiB while compiling", h + tall,
       "23:3: error: row 65534 of device 'u4' takes the song's rows past 64 MiB (devices and patterns together)"},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Compiled b = compileText(c.text);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.firstError(), std::string("song.song:") + c.expected);
    EXPECT_LE(b.report.errors.size(), 2u);
    EXPECT_TRUE(b.song.image.empty());
  }
}

// Each text sits right at a bound without crossing it: the largest signed 32-bit length, a pattern
// at the last row 65534, 65534 repeats one row apart, and a section of one row whose second copy
// lands on row 65534.
TEST(CompileLimits, SongsAtTheEdgeOfTheFormatBuild) {
  const std::string h = kSong;
  const std::string texts[] = {
      "tempo 120\nrows-per-beat 4\nlength 2147483647\n",
      h + "play p on s at 65534\n",
      // 65 534 overlapping repeats of a section: many placements, few rows.
      h + "section a {\n  play p on s times 2 every 1\n}\nplay a times 65534 every 1\n",
      // A section's own row count sets the step of its repeats.
      h + "section a {\n  rows 1\n  play p on s at 65533\n}\nplay a times 2\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Compiled b = compileText(text);
    ASSERT_TRUE(b.ok) << b.firstError();
    SongLayout layout;
    // When the image holds a second device, a rowCount of at least 65535 shows that rows up to
    // 65534 were kept.
    ASSERT_TRUE(walkImage(b.song.image, &layout, nullptr));
    if (layout.devices.size() > 1) {
      EXPECT_GE(layout.devices[1].rowCount, 65535);
    }
  }
  SongLayout layout;
  ASSERT_TRUE(walkImage(compileText(texts[0]).song.image, &layout, nullptr));
  EXPECT_EQ(layout.songRows, 2147483647u);
}

// leaf is exactly 1 MiB: 2 + (2^20 - 3) + 1 bytes. The fourth inclusion, together with song.song's
// own include lines, takes the total past 4 MiB, and the error points at its line, column 9, just
// after "include ".
TEST(CompileLimits, SourcesAreBoundedInSizeAndNesting) {
  // One MiB of comment included five times: the fourth inclusion passes 4 MiB.
  const std::string leaf = "# " + std::string((1 << 20) - 3, 'x') + "\n";
  const Compiled fanned = compileText(repeated("include \"leaf.song\"\n", 5), {{"leaf.song", leaf}});
  EXPECT_EQ(fanned.firstError(), "song.song:4:9: error: with leaf.song the song's text passes 4 MiB (every inclusion counted)");
  // Three inclusions of it and a song around them build.
  const Compiled three = compileText(std::string(kSong) + repeated("include \"leaf.song\"\n", 3), {{"leaf.song", leaf}});
  EXPECT_TRUE(three.ok) << three.firstError();

  // This file alone passes 4 MiB, so the error carries no line or column and names the file's
  // size.
  const std::string largeText = std::string(kSong) + "# " + std::string(4 << 20, 'x') + "\n";
  EXPECT_EQ(compileText(largeText).firstError(), "song.song: error: song.song holds " + std::to_string(largeText.size()) +
                                                     " bytes, more than the 4 MiB a song's text may have");

  const Compiled deep = compileText(repeated("a {\n", 17) + repeated("}\n", 17));
  EXPECT_EQ(deep.firstError(), "song.song:17:3: error: blocks nested more than 16 deep");
}

TEST(CompileLimits, ACallerMayLowerTheWorkBound) {
  const std::string text = std::string(kSong) + "play p on s times 5000 every 1\n";
  EXPECT_TRUE(compileText(text).ok);
  CompileOptions options;
  options.maxPlacedCells = 50000;  // 5000 copies of one row of 14 cells are 70000
  // The reader ignores the path and always returns the whole text, so no include could be
  // resolved.
  options.reader = [text](const std::string&, std::string* out, std::string*) {
    *out = text;
    return true;
  };
  Compiled c;
  c.ok = compileSongFile("song.song", options, &c.source, &c.song, &c.report);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.firstError(),
            "song.song:9:6: error: the song writes more than 50000 pattern cells (rows x columns, every repeat counted)");
}

TEST(CompileLimits, ErrorsStopAfterAHundred) {
  const Compiled b = compileText(std::string(kSong) + repeated("play nothing on s\n", 150));
  ASSERT_EQ(b.report.errors.size(), 101u);
  EXPECT_EQ(b.report.errors[99].message, "no pattern or section named 'nothing'");
  EXPECT_EQ(b.report.errors[99].where.line, 108);
  EXPECT_EQ(b.report.errors[100].message, "too many errors; the compile stops reporting them here");
}

}  // namespace
}  // namespace qm::song
