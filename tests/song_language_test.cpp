// The song language's tokens, statement tree, includes, note and column names.
#include <gtest/gtest.h>

#include <map>

#include "songtool/columns/columns.h"
#include "songtool/columns/notes.h"
#include "songtool/language/song_lexer.h"
#include "songtool/language/song_parser.h"
#include "songtool/language/suggest.h"

namespace qm::song {
namespace {

// Tokenizes with 0 as the second argument. A lexing error fails the current test, yet whatever
// tokens were produced are still returned.
std::vector<Token> lex(const std::string& text) {
  std::vector<Token> tokens;
  LexError error;
  EXPECT_TRUE(tokenize(text, 0, &tokens, &error)) << error.message;
  return tokens;
}

// A FileReader over a fixed map. The lambda captures the map by value, so the reader outlives the
// argument. An absent path sets the error text and returns false.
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

TEST(SongLexer, SplitsWordsNumbersRangesAndPunctuation) {
  const auto tokens = lex("cutoff ramp 0x10 to 200 rows 0..15 # comment C#4\nsend a->b 3; C#4 . \"x\\\"y\" // more");
  struct Expected {
    TokenType type;
    std::string text;
    int64_t number;
    int line, column;
  };
  // An EndOfLine sits at the newline's column (49) or at the ';' (12). At the end of input, an
  // EndOfLine and an EndOfFile are both placed one past the last character, column 34.
  const Expected expected[] = {
      {TokenType::Word, "cutoff", 0, 1, 1},  {TokenType::Word, "ramp", 0, 1, 8},   {TokenType::Number, "0x10", 16, 1, 13},
      {TokenType::Word, "to", 0, 1, 18},     {TokenType::Number, "200", 200, 1, 21}, {TokenType::Word, "rows", 0, 1, 25},
      {TokenType::Number, "0", 0, 1, 30},    {TokenType::Range, "", 0, 1, 31},     {TokenType::Number, "15", 15, 1, 33},
      {TokenType::EndOfLine, "", 0, 1, 49},  {TokenType::Word, "send", 0, 2, 1},   {TokenType::Word, "a", 0, 2, 6},
      {TokenType::Arrow, "", 0, 2, 7},       {TokenType::Word, "b", 0, 2, 9},      {TokenType::Number, "3", 3, 2, 11},
      {TokenType::EndOfLine, "", 0, 2, 12},  {TokenType::Word, "C#4", 0, 2, 14},   {TokenType::Dot, "", 0, 2, 18},
      {TokenType::String, "x\"y", 0, 2, 20}, {TokenType::EndOfLine, "", 0, 2, 34}, {TokenType::EndOfFile, "", 0, 2, 34},
  };
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens[i].type, expected[i].type);
    // Text is checked only for tokens that carry it. A Number keeps its spelling 0x10 while number
    // holds 16.
    if (expected[i].type == TokenType::Word || expected[i].type == TokenType::String ||
        expected[i].type == TokenType::Number) {
      EXPECT_EQ(tokens[i].text, expected[i].text);
    }
    // Tokens other than numbers must report number 0.
    EXPECT_EQ(tokens[i].number, expected[i].number);
    EXPECT_EQ(tokens[i].where.line, expected[i].line);
    EXPECT_EQ(tokens[i].where.column, expected[i].column);
  }
}

TEST(SongLexer, SongTimeSignedNumbersAndChords) {
  // A fraction is a share of a whole note (3/16 = 0.1875), and row and beat counts take singular
  // or plural units. A sign makes a Number, and chords with '/' or '@' stay Words.
  const auto tokens = lex("3/16 2rows 1row 0.75beats 1beat -5 +12 F/A@3 Bbm7@2 E/G# C-4//x");
  struct Expected {
    TokenType type;
    std::string text;
    double amount;  // a Measure's, or a Number's value
    const char* unit;
  };
  const Expected expected[] = {
      {TokenType::Measure, "3/16", 0.1875, "whole"}, {TokenType::Measure, "2rows", 2, "rows"},
      {TokenType::Measure, "1row", 1, "rows"},       {TokenType::Measure, "0.75beats", 0.75, "beats"},
      {TokenType::Measure, "1beat", 1, "beats"},     {TokenType::Number, "-5", -5, ""},
      {TokenType::Number, "+12", 12, ""},            {TokenType::Word, "F/A@3", 0, ""},
      {TokenType::Word, "Bbm7@2", 0, ""},            {TokenType::Word, "E/G#", 0, ""},
      {TokenType::Word, "C-4", 0, ""},
  };
  // GE rather than EQ, because the line and file ends follow the listed tokens; '//x' is a
  // comment.
  ASSERT_GE(tokens.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(tokens[i].type, expected[i].type);
    EXPECT_EQ(tokens[i].text, expected[i].text);
    if (expected[i].type == TokenType::Measure) {
      EXPECT_DOUBLE_EQ(tokens[i].amount, expected[i].amount);
      EXPECT_EQ(tokens[i].unit, expected[i].unit);
    }
    if (expected[i].type == TokenType::Number) {
      // A Number's value is checked against the amount: -5 and 12.
      EXPECT_EQ(tokens[i].number, static_cast<int64_t>(expected[i].amount));
    }
  }
  // "1/0" is no share of a whole note.
  std::vector<Token> out;
  LexError error;
  // A zero denominator fails the whole tokenize.
  EXPECT_FALSE(tokenize("x 1/0", 0, &out, &error));
  // A signed number followed by letters that are not accepted as a unit also fails.
  EXPECT_FALSE(tokenize("x -5dbx", 0, &out, &error));
}

TEST(SongLexer, LineEndsInsideBracketsAreDropped) {
  // The newline between 2 and 3 sits inside brackets and yields no EndOfLine; the one after ']'
  // does.
  const auto tokens = lex("seq [ 1 2\n 3 ]\nx");
  std::vector<TokenType> types;
  for (const Token& t : tokens) types.push_back(t.type);
  const std::vector<TokenType> expected = {TokenType::Word,   TokenType::LeftBracket, TokenType::Number,
                                           TokenType::Number, TokenType::Number,      TokenType::RightBracket,
                                           TokenType::EndOfLine, TokenType::Word,     TokenType::EndOfLine,
                                           TokenType::EndOfFile};
  EXPECT_EQ(types, expected);
}

TEST(SongLexer, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    int line, column;
    const char* message;
  };
  const Case cases[] = {
      {"tempo 12x", 1, 7, "number runs into letters"},
      {"a\n  \"open", 2, 3, "string not closed"},
      {"x 0x", 1, 3, "hex digits"},
      {"x 99999999999", 1, 3, "too large"},
      {"ok\nbad @", 2, 5, "unexpected character '@'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Token> tokens;
    LexError error;
    ASSERT_FALSE(tokenize(c.text, 0, &tokens, &error));
    EXPECT_EQ(error.where.line, c.line);
    EXPECT_EQ(error.where.column, c.column);
    // Messages are matched as substrings, so the wording around them may change.
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST(SongParser, StatementsAndBlocks) {
  std::vector<Statement> statements;
  Diagnostic error;
  ASSERT_TRUE(parseStatements(lex("tempo 1\n\ndevice a b {\n  x 1; y 2\n\n  z 3\n}\nlength 4"), &statements, &error))
      << error.message;
  ASSERT_EQ(statements.size(), 3u);
  // tempo 1 keeps two tokens: the line end is not part of a statement.
  EXPECT_EQ(statements[0].tokens.size(), 2u);
  EXPECT_FALSE(statements[0].hasBlock);
  ASSERT_TRUE(statements[1].hasBlock);
  ASSERT_EQ(statements[1].block.size(), 3u);
  EXPECT_EQ(statements[1].block[1].tokens[0].text, "y");
  EXPECT_EQ(statements[1].block[2].where.line, 6);
  EXPECT_EQ(statements[2].tokens[0].text, "length");
}

TEST(SongParser, StructureErrors) {
  struct Case {
    const char* text;
    int line, column;
    const char* message;
  };
  // An unclosed '{' is reported at the brace, column 12, while an unclosed '[' is reported at the
  // end of input, column 8.
  const Case cases[] = {
      {"device a b {\n x 1\n", 1, 12, "the block of 'device a b' opened at line 1 is not closed: a '}' is missing"},
      {"x 1\n}\n", 2, 1, "without a block"},
      {"{ x }", 1, 1, "needs a statement"},
      {"a { x } b", 1, 9, "must end its line"},
      {"a [ 1 2", 1, 8, "'[' is not closed"},
      {"a ] 1", 1, 3, "without a '['"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Statement> statements;
    Diagnostic error;
    ASSERT_FALSE(parseStatements(lex(c.text), &statements, &error));
    EXPECT_EQ(error.where.line, c.line);
    EXPECT_EQ(error.where.column, c.column);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST(SongParser, IncludesSpliceRelativeToTheIncludingFile) {
  // Include paths resolve against the including file's directory: parts/a.song from songs/, and
  // b.song from songs/parts/.
  const FileReader files = memoryFiles({
      {"songs/main.song", "tempo 1\ninclude \"parts/a.song\"\nlength 3"},
      {"songs/parts/a.song", "include \"b.song\"\nrows-per-beat 2"},
      {"songs/parts/b.song", "device x percussion"},
  });
  SongSource source;
  Diagnostic error;
  ASSERT_TRUE(loadSongSource("songs/main.song", files, &source, &error)) << error.message;
  std::vector<std::string> heads;
  for (const Statement& s : source.statements) heads.push_back(s.tokens[0].text);
  // Each include is replaced in place by the included statements, nested ones included, so
  // b.song's device lands before a.song's rows-per-beat.
  EXPECT_EQ(heads, (std::vector<std::string>{"tempo", "device", "rows-per-beat", "length"}));
  // Locations name the file they come from.
  EXPECT_EQ(locationText(source, source.statements[1].where), "songs/parts/b.song:1:1");
  EXPECT_EQ(locationText(source, source.statements[2].where), "songs/parts/a.song:2:1");
}

TEST(SongParser, IncludeErrors) {
  struct Case {
    std::map<std::string, std::string> files;
    const char* location;
    const char* message;
  };
  // A file including itself, directly or through another file, is reported at the quoted name
  // (column 9) in the file that closes the loop. An unquoted name is reported at the statement's
  // start.
  const Case cases[] = {
      {{{"m.song", "include \"m.song\""}}, "m.song:1:9", "includes itself"},
      {{{"m.song", "include \"a.song\""}, {"a.song", "include \"m.song\""}}, "a.song:1:9", "includes itself"},
      {{{"m.song", "\ninclude \"gone.song\""}}, "m.song:2:9", "cannot read included file gone.song"},
      {{{"m.song", "include gone"}}, "m.song:1:1", "one file name in double quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SongSource source;
    Diagnostic error;
    ASSERT_FALSE(loadSongSource("m.song", memoryFiles(c.files), &source, &error));
    EXPECT_EQ(locationText(source, error.where), c.location);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST(SongNames, NoteNamesAndBytes) {
  struct Case {
    const char* name;
    int byte;  // -1: not a note name
  };
  // Every accepted case fits byte = 16 x octave + semitone + 1: C-4 is 0x41, A-0 is 10, and G#14
  // is 0xE0 + 9 = 0xE9. E# and B# are refused, octave 16 would not fit a byte, and the '-' is
  // required.
  const Case cases[] = {
      {"C-4", 0x41}, {"C#4", 0x42}, {"D-4", 0x43}, {"B-4", 0x4C}, {"A-0", 0x0A}, {"c-4", 0x41},
      {"G#14", 0xE9}, {"B-15", 0xFC}, {"E#4", -1}, {"B#4", -1},  {"H-4", -1},  {"C-16", -1},
      {"C4", -1},   {"C-", -1},    {"C-x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t note = 0;
    EXPECT_EQ(parseNoteName(c.name, &note), c.byte >= 0);
    if (c.byte >= 0) {
      EXPECT_EQ(note, c.byte);
      // Lowercase input parses, but noteName spells the note in capitals, so the round trip skips
      // it.
      if (c.name[0] != 'c') {
        EXPECT_EQ(noteName(note), c.name);
      }
    }
  }
  // Bytes whose low part is 0 or 13 name no note, and noteName returns an empty string for them
  // and for 0xFF.
  EXPECT_EQ(noteName(0x40), "");
  EXPECT_EQ(noteName(0x4D), "");
  EXPECT_EQ(noteName(0xFF), "");
}

TEST(SongNames, ColumnsByNameInEveryForm) {
  struct Case {
    int kind;
    int columns;
    const char* name;
    int index;  // -1: no such column
    ColumnType type;
  };
  // The second field is the column count passed to findColumn, and numbered forms past it fail.
  // For example, column10 fails with 10 columns (0 to 9), and note3 fails where only note and
  // note2 exist. Case and '-' do not matter.
  const Case cases[] = {
      {0, 3, "rows-per-beat", 1, ColumnType::Parameter},
      {0, 3, "rowsPerBeat", 1, ColumnType::Parameter},
      {20, 31, "filter-cutoff", 12, ColumnType::Parameter},
      {20, 31, "FILTERCUTOFF", 12, ColumnType::Parameter},
      {20, 31, "note", 29, ColumnType::Note},
      {20, 31, "note2", 30, ColumnType::Note},
      {20, 31, "note3", -1, ColumnType::Note},
      {18, 10, "slot2", 6, ColumnType::Raw},
      {18, 10, "value1", 4, ColumnType::Raw},
      {18, 10, "note2", 5, ColumnType::Note},
      {5, 10, "column6", 6, ColumnType::Parameter},
      {5, 10, "dry-l", 0, ColumnType::Parameter},
      {5, 10, "column10", -1, ColumnType::Parameter},
      {4, 3, "cutoff", 1, ColumnType::Parameter},
      {4, 3, "tempo", -1, ColumnType::Parameter},
      {1, 17, "noise-trigger", 16, ColumnType::Parameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column;
    // findColumn's result must agree with whether an index is expected; only then are index and
    // type compared.
    ASSERT_EQ(findColumn(c.kind, c.columns, c.name, &column), c.index >= 0);
    if (c.index < 0) continue;
    EXPECT_EQ(column.index, c.index);
    EXPECT_EQ(column.type, c.type);
  }
}

TEST(SongNames, EveryColumnNameFindsItsColumn) {
  // The names a dump writes must read back as the same columns.
  for (const KindDescriptor* kd : registeredKinds()) {
    const int kind = kd->kind;
    // The column count for 3 voices, so voice-numbered names are covered too.
    const int columns = kd->columnCount(3);
    for (int j = 0; j < columns; ++j) {
      // The name a dump writes for column j must read back as index j.
      const std::string name = columnName(kind, columns, j);
      Column column;
      ASSERT_TRUE(findColumn(kind, columns, name, &column)) << kind << " " << name;
      EXPECT_EQ(column.index, j) << kind << " " << name;
    }
  }
}

TEST(SongNames, KindNames) {
  // kind-N parses any number up to 255, named or not. kind-256 exceeds a byte, kind-04 with a
  // leading zero is refused, and an unknown word fails.
  int kind = -1;
  EXPECT_TRUE(parseKindName("stereo-filter", &kind));
  EXPECT_EQ(kind, 4);
  EXPECT_TRUE(parseKindName("master", &kind));
  EXPECT_EQ(kind, 0);
  EXPECT_TRUE(parseKindName("kind-21", &kind));
  EXPECT_EQ(kind, 21);
  EXPECT_TRUE(parseKindName("kind-200", &kind));
  EXPECT_EQ(kind, 200);
  EXPECT_FALSE(parseKindName("kind-256", &kind));
  EXPECT_FALSE(parseKindName("kind-04", &kind));
  EXPECT_FALSE(parseKindName("reverb", &kind));
}

// Did-you-mean: one edit for words of up to four letters, two up to eight,
// three beyond; case, '-' and '_' do not count; the first of equals wins.
TEST(SongNames, NearestNamesOnlyWhenClose) {
  // pad and pads are both names, so the case 'pad' shows that an exact match is not suggested: the
  // answer is pads, one edit away.
  const std::vector<std::string> names = {"bass", "lead", "drums", "stereo-reverb", "release-time", "pad", "pads"};
  struct Case {
    const char* word;
    const char* nearest;  // "" for none
  };
  // bsas and drmus show that a swap of neighbours counts as one edit. baxx needs two edits where
  // one is allowed, dr is three edits from drums, reverb is too far from stereo-reverb, and pa is
  // one edit from pad but two from pads.
  const Case cases[] = {
      {"bas", "bass"},          {"bsas", "bass"},          {"BASS", "bass"},      {"baxx", ""},
      {"drmus", "drums"},       {"dr", ""},                {"stereoreverb", "stereo-reverb"},
      {"stero-revrb", "stereo-reverb"}, {"Release_Tme", "release-time"}, {"relase-tim", "release-time"},
      {"reverb", ""},           {"pa", "pad"},             {"pad", "pads"},       {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearestName(c.word, names), c.nearest);
  }
  // didYouMean wraps a found name in the message tail and returns an empty string when no name is
  // near.
  EXPECT_EQ(didYouMean("bas", names), "; did you mean 'bass'?");
  EXPECT_EQ(didYouMean("zzz", names), "");
}

}  // namespace
}  // namespace qm::song
