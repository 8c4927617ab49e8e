// Song positions: bar.beat.row from 1 read the one way for the language,
// --from and --loop, and found on the beat grid at any rows per beat.
#include "songtool/language/song_position.h"

#include <gtest/gtest.h>

namespace qm::song {
namespace {

// Each case is parsed alone: accepted text must give exactly the fields of want, and rejected text
// must give an error that begins with message.
TEST(SongPosition, ReadsRowsAndBarsAndSaysWhatIsWrong) {
  struct Case {
    const char* text;
    bool ok;
    SongPosition want;    // when ok
    const char* message;  // the start of the error otherwise
  };
  // The parser itself refuses b17.5 against a four-beat bar, and refuses a bar number too long to
  // read, such as b1234567890, as no position at all.
  const Case cases[] = {
      {"64", true, {false, 64, 0, 0, 0}, ""},
      {"0", true, {false, 0, 0, 0, 0}, ""},
      {"b17", true, {true, 0, 17, 0, 0}, ""},
      {"b17.3", true, {true, 0, 17, 3, 0}, ""},
      {"b17.3.2", true, {true, 0, 17, 3, 2}, ""},
      {"b0", false, {}, "bars count from 1 (b0)"},
      {"b17.0", false, {}, "beats count from 1 (b17.0)"},
      {"b17.3.0", false, {}, "rows within a beat count from 1 (b17.3.0)"},
      {"b17.5", false, {}, "b17.5 is past the 4 beats of a bar"},
      {"b17.", false, {}, "expected a position: a row from 0 (64) or bar.beat.row from 1"},
      {"b17.3.2.1", false, {}, "expected a position"},
      {"bx", false, {}, "expected a position"},
      {"17b", false, {}, "expected a position"},
      {"b", false, {}, "expected a position"},
      {"-3", false, {}, "expected a position"},
      {"b1234567890", false, {}, "expected a position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SongPosition p;
    std::string error;
    ASSERT_EQ(parseSongPosition(c.text, &p, &error), c.ok) << error;
    if (!c.ok) {
      // rfind from index 0 can only match at the start, so this checks that the error begins with
      // the expected text.
      EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
      continue;
    }
    EXPECT_EQ(p.inBars, c.want.inBars);
    EXPECT_EQ(p.row, c.want.row);
    EXPECT_EQ(p.bar, c.want.bar);
    EXPECT_EQ(p.beat, c.want.beat);
    EXPECT_EQ(p.rowInBeat, c.want.rowInBeat);
  }
}

// With 4 rows a beat a bar is 16 rows: b3.2 is 32 + 4 = 36 and b3.2.3 is 38, while b2 as an end is
// 31, the last row of the bar; with 7 rows a beat b3.2 is 56 + 7 = 63.
TEST(SongPosition, FindsItsRowAtAnyRowsPerBeat) {
  struct Case {
    int rowsPerBeat;
    const char* text;
    bool last;  // as the end of a range: a bar or beat whole
    int64_t row;
  };
  const Case cases[] = {
      {4, "b1", false, 0},      {4, "b3.2", false, 36},  {4, "b3.2.3", false, 38}, {4, "b2", true, 31},
      {4, "b2.3", true, 27},    {4, "b2.3.2", true, 25}, {4, "b2.4", true, 31},    {3, "b3.2", false, 27},
      {3, "b3.2.3", false, 29}, {3, "b2", true, 23},     {7, "b3.2", false, 63},   {1, "b3.2", false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rowsPerBeat) + " rows a beat, " + c.text);
    SongPosition p;
    std::string error;
    // -1 is no expected row, so a call that succeeds without writing row fails the check below.
    int64_t row = -1;
    ASSERT_TRUE(parseSongPosition(c.text, &p, &error));
    ASSERT_TRUE(BeatGrid(c.rowsPerBeat).rowOf(p, c.last, &row, &error)) << error;
    EXPECT_EQ(row, c.row);
  }
}

TEST(SongPosition, ARowPastItsBeatAndABarPastAnySongAreErrors) {
  // Four rows a beat to row 7, three from row 8: beat 1.3 is three rows long.
  const BeatGrid grid(4, {4, 255, 255, 255, 255, 255, 255, 255, 3});
  SongPosition p;
  std::string error;
  int64_t row = 0;
  // Beats 1.1 and 1.2 take rows 0 to 7, so row 4 of beat 1.2 is row 7, and b2 starts after 1.3 and
  // 1.4 at three rows each, at row 14.
  ASSERT_TRUE(parseSongPosition("b1.2.4", &p, &error));
  ASSERT_TRUE(grid.rowOf(p, false, &row, &error)) << error;
  EXPECT_EQ(row, 7);
  ASSERT_TRUE(parseSongPosition("b1.3.4", &p, &error));
  EXPECT_FALSE(grid.rowOf(p, false, &row, &error));
  EXPECT_EQ(error, "b1.3.4 is past the 3 rows of beat 1.3 (the song has 3 rows per beat there)");
  ASSERT_TRUE(parseSongPosition("b2", &p, &error));
  ASSERT_TRUE(grid.rowOf(p, false, &row, &error));
  EXPECT_EQ(row, 14);
  // At 255 rows a beat a bar is 1020 rows, so bar 999999 starts far past the row named in the
  // error.
  ASSERT_TRUE(parseSongPosition("b999999", &p, &error));
  EXPECT_FALSE(BeatGrid(255).rowOf(p, false, &row, &error));
  EXPECT_NE(error.find("past row 1048575"), std::string::npos) << error;
}

}  // namespace
}  // namespace qm::song
