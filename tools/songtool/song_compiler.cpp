// The song compiler: header, master table, devices with their rows, patterns,
// sections and placements, sends, render order, samples and the granular
// block, written out as a song image.
#include "songtool/song_compiler.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "engine/song_image.h"
#if __has_include("engine/sound_bank.h")
#include "engine/sound_bank.h"
// The macro is set only when the sound-bank header can be found. It gates bank parsing, wave
// lookup, filling granular fields from a chosen wave, and the wave warnings. Without it, loadBank
// reports that this build reads no banks.
#define QM_HAVE_SOUND_BANK 1
#endif
#include "songtool/gsm_encoder.h"
#include "songtool/song_columns.h"

namespace qm::song {

namespace {

// Rows are indexed 0 to 65534, since put refuses anything higher. Row counts from 'rows N' may
// reach 65535, and placementEnd caps its result at 65536.
constexpr int kMaxRows = 65535;

// Bounds on one compile, so that no repeat count, nesting of sections or row
// count makes it run or grow without end. The largest image is about 58 times
// the song the player carries; the placed cells allow every row of such an
// image to be written four times over.
constexpr int64_t kMaxSongLength = 0x7FFFFFFF;          // rows; the engine counts them in 32 signed bits
constexpr int64_t kMaxImageBytes = int64_t{64} << 20;   // the compiled image, 64 MiB
constexpr int64_t kMaxTableCells = kMaxImageBytes;      // rows held while compiling, devices and patterns together
// This is the default work bound; spend uses it when options_.maxPlacedCells is zero or negative.
constexpr int64_t kMaxPlacedCells = int64_t{1} << 28;   // cells written or copied, every repeat counted
// The charge is made for every statement of a section, on every visit. For example, a 3-statement
// section placed 'times 100' costs 100 x 3 x 8 = 2400 cells, even if its plays write nothing.
constexpr int64_t kStatementCells = 8;                  // visiting a section's statement costs about as much
// error stores up to 100 messages, then one notice that reporting stops, so a report holds at most
// 101 errors.
constexpr size_t kMaxErrors = 100;

// The row after a placement repeated `times` times, `every` rows apart, of
// something `length` rows long. A section longer than any device can be
// repeats entirely past the last row, so the figure stops just past it and
// the arithmetic stays far inside 64 bits at any nesting.
int64_t placementEnd(int64_t start, int64_t times, int64_t every, int64_t length) {
  // For example, start 0, times 4, every 16, length 16 gives 0 + 3*16 + 16 = 64, the first row
  // after the last copy. A length of 70000 would give a figure past 65536, so it is clamped to
  // 65536.
  return std::min<int64_t>(start + (times - 1) * every + length, kMaxRows + 1);
}

// a x b for counts of work (both at least 0), held at a figure past every bound.
int64_t boundedProduct(int64_t a, int64_t b) {
  // Above kCap no product is formed. Any figure at or above it is simply reported as kCap, which
  // lies beyond every budget.
  constexpr int64_t kCap = int64_t{1} << 62;
  if (a == 0 || b == 0) return 0;
  // The test a > kCap / b rejects a product that would pass kCap before it is computed. For
  // example, a = 2^40 and b = 2^30 yields kCap, not a wrapped value.
  return a > kCap / b ? kCap : std::min(a * b, kCap);
}

// A table of pattern rows under construction: cells row-major, with a mark
// for every cell the song wrote.
struct Grid {
  // This is the row width, fixed by reset. It is the stride used by set, isWritten and at.
  int columns = 0;
  // These are the per-column default bytes. ensure appends a copy of them for each new row, and at
  // returns them for rows past rowsUsed.
  std::vector<uint8_t> defaults;
  std::vector<uint8_t> cells;
  // This vector runs parallel to cells. A 1 marks a cell set by the song, so that placePattern
  // copies only those cells and leaves the device's other values alone.
  std::vector<uint8_t> written;
  // This is one past the highest row set. Rows at or beyond it exist only as defaults.
  int rowsUsed = 0;
  // The row count from a 'rows N' statement, or -1 when none was given. reset leaves it untouched.
  int explicitRows = -1;

  // Clears cells and marks for a new column layout. explicitRows is kept, so a count set before
  // reset would survive it.
  void reset(int columnCount, const std::vector<uint8_t>& columnDefaults) {
    columns = columnCount;
    defaults = columnDefaults;
    cells.clear();
    written.clear();
    rowsUsed = 0;
  }
  // Appends default rows until the table holds `rows` rows. The current height is derived from
  // cells.size() / columns.
  void ensure(int rows) {
    const size_t have = columns ? cells.size() / static_cast<size_t>(columns) : 0;
    for (size_t r = have; r < static_cast<size_t>(rows); ++r) {
      cells.insert(cells.end(), defaults.begin(), defaults.end());
      written.insert(written.end(), static_cast<size_t>(columns), 0);
    }
  }
  // Grows the table to include `row`, writes the value, marks the cell and raises rowsUsed. The
  // caller bounds row and column; put checks the row, and resolveColumn or the column count checks
  // the column.
  void set(int row, int column, uint8_t value) {
    ensure(row + 1);
    const size_t at = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    cells[at] = value;
    written[at] = 1;
    rowsUsed = std::max(rowsUsed, row + 1);
  }
  // Rows past rowsUsed were never written, so the mark array is not consulted for them.
  bool isWritten(int row, int column) const {
    if (row >= rowsUsed) return false;
    return written[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)] != 0;
  }
  // Rows past rowsUsed read as the column default. This lets rowCount exceed rowsUsed when 'rows
  // N' is larger than the written part, and emit still fills those rows.
  uint8_t at(int row, int column) const {
    if (row >= rowsUsed) return defaults[static_cast<size_t>(column)];
    return cells[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)];
  }
  // An explicit count wins over the written height. put refuses rows at or past explicitRows, so
  // rowsUsed never runs beyond it.
  int rowCount() const { return explicitRows >= 0 ? explicitRows : rowsUsed; }
};

// One sample-player entry: a format record of kGsmFormatBytes bytes, and GSM data that must be a
// whole number of kGsmBlockBytes blocks.
struct SampleEntry {
  std::array<uint8_t, kGsmFormatBytes> format{};
  std::vector<uint8_t> data;
};

// Everything the compiler gathers for one device, the master included at index 0. The device's
// index in devices_ is what sends, the order and the image use.
struct DeviceInfo {
  std::string name;
  int kind = 0;
  SourceLocation where;
  // Settings (deviceSettings, deviceRows) are read from these blocks. Their row statements are
  // read in run's second pass.
  std::vector<const Statement*> bodies;  // the device's blocks ("master" may have several)
  // Set by 'channels' (0 to 255). It changes columnCount, so it must be known before the grid is
  // reset.
  int voices = 1;
  // The window bounds, 0 to 65535 each, written as two 16-bit fields of the device's record. A
  // window whose last row is below its first is kept and only warned about.
  int firstRow = 0;
  int lastRow = 65535;
  Grid grid;
  // Used only for kind 18. Each entry's position is written as its slot number.
  std::vector<SampleEntry> samples;
  // Used only for kind 23. Byte 0 holds flags (bits 0-1 loop mode, bit 2 forward-only) and byte 1
  // the root key. Bytes 2, 6 and 10 start the little-endian 32-bit bank offset, loop start and
  // loop end.
  uint8_t granular[kGranularBlockSize] = {};
  // The master and every kind that makes a device have rows. The other kinds may only hold sends,
  // and emit writes no record for them.
  bool usesRows() const { return kind == 0 || kindHasDevice(kind); }
  // The master has 3 columns. For other kinds the count depends on the voice count, which is why
  // 'channels' must be settled first.
  int columnCount() const { return kind == 0 ? 3 : kindColumnCount(kind, voices); }
};

// A declared pattern. Exactly one of device and kind is set by declare: device for 'for DEVICE',
// kind for 'for KIND'.
struct PatternInfo {
  std::string name;
  SourceLocation where;
  const Statement* statement = nullptr;
  int device = -1;  // for one device, or
  int kind = -1;    // for every device of a kind
  bool used = false;
  // The pattern body is compiled once per device it plays on, because each device's column layout
  // can differ with its voice count.
  std::map<int, Grid> compiled;  // by device index
  // Records devices whose compile already failed, so later placements return at once instead of
  // reporting the same errors again.
  std::map<int, bool> failed;
};

struct SectionInfo {
  std::string name;
  SourceLocation where;
  const Statement* statement = nullptr;
  bool used = false;
  // Cached by sectionLength. It is either the 'rows N' count or the end of the section's last
  // placement.
  int length = -1;  // -1 until measured
  // True while sectionLength is inside this section. Meeting it again means the section reaches
  // itself through its plays.
  bool measuring = false;
};

struct SendInfo {
  int source = 0;
  int destination = 0;
  int amount = 0;
  SourceLocation where;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Holds the whole compile state. run declares names, settles device settings and rows, places
// sends and plays in source order, orders the devices, checks the image size, warns, and then
// emits the image. Every error goes to the report and later passes stop early when errors exist.
class Compiler {
 public:
  Compiler(const SongSource& source, const CompileOptions& options, CompileReport* report)
      : source_(source), options_(options), report_(report) {}

  bool run(CompiledSong* song);

 private:
  // Diagnostics.
  bool error(SourceLocation where, std::string message) {
    for (const Diagnostic& d : report_->errors)
      if (d.where.file == where.file && d.where.line == where.line && d.where.column == where.column &&
          d.message == message)
        return false;
    // The 101st message becomes a single notice that reporting stops. Everything after it is
    // dropped.
    if (report_->errors.size() == kMaxErrors) {
      report_->errors.push_back({where, "too many errors; the compile stops reporting them here"});
      return false;
    }
    if (report_->errors.size() > kMaxErrors) return false;
    report_->errors.push_back({where, std::move(message)});
    return false;
  }

  // Work and memory of the compile: false, with an error at `where`, once a
  // bound is passed; every later placement then stops at once.
  bool spend(int64_t cells, SourceLocation where) {
    if (overBudget_) return false;
    placedCells_ += cells;
    const int64_t limit = options_.maxPlacedCells > 0 ? options_.maxPlacedCells : kMaxPlacedCells;
    if (placedCells_ <= limit) return true;
    overBudget_ = true;
    return error(where, "the song writes more than " + std::to_string(limit) +
                            " pattern cells (rows x columns, every repeat counted)" + sectionContext());
  }
  // Warnings are neither deduplicated nor capped.
  void warning(SourceLocation where, std::string message) { report_->warnings.push_back({where, std::move(message)}); }

  // Token reading within one statement.
  struct Cursor {
    const Statement& s;
    size_t i = 0;
    explicit Cursor(const Statement& statement, size_t start = 0) : s(statement), i(start) {}
    bool atEnd() const { return i >= s.tokens.size(); }
    const Token* peek(size_t k = 0) const { return i + k < s.tokens.size() ? &s.tokens[i + k] : nullptr; }
    bool isWord(const char* w, size_t k = 0) const {
      const Token* t = peek(k);
      return t && t->type == TokenType::Word && t->text == w;
    }
    bool isType(TokenType type, size_t k = 0) const {
      const Token* t = peek(k);
      return t && t->type == type;
    }
    // Past the last token, the location is moved just past that token's text (at least one
    // column). An error about a missing item therefore points right after the statement.
    SourceLocation here() const {
      if (i < s.tokens.size()) return s.tokens[i].where;
      if (s.tokens.empty()) return s.where;
      SourceLocation w = s.tokens.back().where;
      w.column += static_cast<int>(std::max<size_t>(1, s.tokens.back().text.size()));
      return w;
    }
  };

  // Any token left over is reported by its kind and text.
  bool expectEnd(Cursor& c) {
    if (c.atEnd()) return true;
    return error(c.here(), "unexpected " + describe(*c.peek()) + " at the end of the statement");
  }
  static std::string describe(const Token& t) {
    if (t.type == TokenType::Word) return quoted(t.text);
    if (t.type == TokenType::Number) return "number " + t.text;
    if (t.type == TokenType::String) return "string \"" + t.text + "\"";
    return tokenTypeName(t.type);
  }
  // Reads one Number token within low..high inclusive and advances past it. On a wrong token or an
  // out-of-range value it reports an error and leaves the cursor in place.
  bool number(Cursor& c, int64_t low, int64_t high, const char* what, int64_t* value) {
    const Token* t = c.peek();
    if (!t || t->type != TokenType::Number)
      return error(c.here(), std::string("expected ") + what + (t ? ", found " + describe(*t) : ""));
    if (t->number < low || t->number > high)
      return error(t->where, std::string(what) + " " + t->text + " is out of range (" + std::to_string(low) + " to " +
                                 std::to_string(high) + ")");
    *value = t->number;
    ++c.i;
    return true;
  }
  // Callers pass bounds that fit in int, so the narrowing keeps the value.
  bool intNumber(Cursor& c, int64_t low, int64_t high, const char* what, int* value) {
    int64_t v = 0;
    if (!number(c, low, high, what, &v)) return false;
    *value = static_cast<int>(v);
    return true;
  }
  bool word(Cursor& c, const char* what, const Token** out) {
    const Token* t = c.peek();
    if (!t || t->type != TokenType::Word)
      return error(c.here(), std::string("expected ") + what + (t ? ", found " + describe(*t) : ""));
    *out = t;
    ++c.i;
    return true;
  }
  // Reads A..B, each within 0..high, with B at least A. For example, '3..3' is one row. The
  // location of the second number is taken first so that a reversed range points at it.
  bool range(Cursor& c, int64_t high, const char* what, int* first, int* last) {
    int64_t a = 0, b = 0;
    if (!number(c, 0, high, what, &a)) return false;
    if (!c.isType(TokenType::Range)) return error(c.here(), std::string("expected '..' in the range of ") + what);
    ++c.i;
    const SourceLocation at = c.here();
    if (!number(c, 0, high, what, &b)) return false;
    if (b < a) return error(at, "the range ends (" + std::to_string(b) + ") before it starts (" + std::to_string(a) + ")");
    *first = static_cast<int>(a);
    *last = static_cast<int>(b);
    return true;
  }

  // Values of a column.
  bool columnValue(const Token& t, ColumnType type, uint8_t* out) {
    switch (t.type) {
      case TokenType::Number:
        if (t.number > 255) return error(t.where, "a column holds a byte (0 to 255), not " + t.text);
        if (t.number == 255 && type == ColumnType::Parameter)
          warning(t.where, "255 in a parameter column keeps the previous value (write 'keep' if that is meant)");
        *out = static_cast<uint8_t>(t.number);
        return true;
      case TokenType::Dot:
        *out = columnDefault(type);
        return true;
      case TokenType::Word:
        if (t.text == "keep") {
          if (type != ColumnType::Parameter) return error(t.where, "'keep' is for parameter columns");
          *out = 0xFF;
          return true;
        }
        if (t.text == "off") {
          if (type != ColumnType::Note) return error(t.where, "'off' is for note columns");
          *out = 0xFF;
          return true;
        }
        if (uint8_t note = 0; parseNoteName(t.text, &note)) {
          if (type != ColumnType::Note)
            return error(t.where, "note " + t.text + " in a column that is not a note column (write its number)");
          *out = note;
          return true;
        }
        return error(t.where, "expected a value (a number, a note such as C-4 or C#4, 'off', 'keep' or '.'), found " +
                                  quoted(t.text));
      default:
        return error(t.where, "expected a value, found " + describe(t));
    }
  }
  // Lets rowItems tell a value from a column name. A word that parses as a note, 'keep' or 'off'
  // is taken as a value, never as a name.
  static bool isValueToken(const Token& t) {
    if (t.type == TokenType::Number || t.type == TokenType::Dot) return true;
    if (t.type != TokenType::Word) return false;
    uint8_t note = 0;
    return t.text == "keep" || t.text == "off" || parseNoteName(t.text, &note);
  }

  // A table that row statements write into.
  struct Target {
    Grid* grid;
    int kind;
    int columnCount;
    // For a device this is its explicit rows or the song length capped at 65535. For a pattern it
    // is its 'rows N', or -1 when none is given. For a placement target it is 0, because
    // placements write through put directly.
    int end;  // rows that "from" runs to
    const char* what;  // "the master", "device 'x'", "pattern 'y'"
  };

  // Allows one 'rows N' per grid. A second one is an error, even if it gives the same count.
  bool rowsStatement(const Statement& s, Grid* grid, const char* what) {
    Cursor c(s, 1);
    int rows = 0;
    if (!intNumber(c, 0, kMaxRows, "a row count", &rows) || !expectEnd(c)) return false;
    if (grid->explicitRows >= 0)
      return error(s.where, std::string("the rows of ") + what + " are already given (" +
                                std::to_string(grid->explicitRows) + ")");
    grid->explicitRows = rows;
    return true;
  }

  // The cache key includes the column count, because one name can map to different indexes on
  // devices of the same kind with different voice counts.
  bool resolveColumn(const Target& target, const Token& name, Column* column) {
    const auto key = std::make_tuple(target.kind, target.columnCount, name.text);
    if (auto found = columnCache_.find(key); found != columnCache_.end()) {
      *column = found->second;
      return true;
    }
    if (findColumn(target.kind, target.columnCount, name.text, column)) {
      columnCache_[key] = *column;
      return true;
    }
    std::string known;
    // The error lists at most the first 40 columns. A name is listed once even when per-channel
    // columns repeat it, and pop_back drops the trailing comma.
    const int shown = std::min(target.columnCount, 40);
    for (int j = 0; j < shown; ++j) {
      const std::string n = columnName(target.kind, target.columnCount, j);
      if (known.find(" " + n + ",") != std::string::npos) continue;
      known += " " + n + ",";
    }
    if (!known.empty()) known.pop_back();
    if (target.columnCount == 0) return error(name.where, std::string(kindName(target.kind)) + " has no columns");
    return error(name.where, quoted(name.text) + " is no column of " + kindName(target.kind) +
                                 (target.kind == 0 ? "" : " with " + std::to_string(target.columnCount) + " columns") +
                                 " (columns:" + known + ")");
  }

  // Checks the row against the absolute limit and the table's explicit rows, charges one cell of
  // work and the table growth, then writes. Any failure stops the calling statement.
  bool put(const Target& target, int64_t row, int column, uint8_t value, SourceLocation where) {
    if (row > kMaxRows - 1)
      return error(where, "row " + std::to_string(row) + " is past the last possible row 65534" + sectionContext());
    if (target.grid->explicitRows >= 0 && row >= target.grid->explicitRows)
      return error(where, "row " + std::to_string(row) + " is outside " + target.what + ", which has " +
                              std::to_string(target.grid->explicitRows) + " rows");
    if (!spend(1, where) || !growTable(target, row, where)) return false;
    target.grid->set(static_cast<int>(row), column, value);
    return true;
  }

  // The rows a position clause names: "at R, R", "rows A..B" / "A..B", "from A", each with "every K".
  bool positions(Cursor& c, const Target& target, std::vector<int>* rows, bool* isRange, int* first, int* last) {
    int every = 1;
    bool haveEvery = false;
    *isRange = false;
    rows->clear();
    if (c.atEnd()) {
      rows->push_back(0);
      return true;
    }
    if (c.isWord("every")) {
      ++c.i;
      if (!intNumber(c, 1, kMaxRows, "a row step", &every)) return false;
      haveEvery = true;
    }
    if (c.isWord("at")) {
      if (haveEvery) return error(c.here(), "'every' goes with 'rows A..B' or 'from A', not with 'at'");
      ++c.i;
      while (true) {
        int r = 0;
        if (!intNumber(c, 0, kMaxRows - 1, "a row", &r)) return false;
        rows->push_back(r);
        if (!c.isType(TokenType::Comma)) break;
        ++c.i;
      }
    } else if (c.isWord("rows") || c.isType(TokenType::Number)) {
      if (c.isWord("rows")) ++c.i;
      if (!range(c, kMaxRows - 1, "a row", first, last)) return false;
      *isRange = true;
    } else if (c.isWord("from")) {
      ++c.i;
      if (!intNumber(c, 0, kMaxRows - 1, "a row", first)) return false;
      *last = target.end - 1;
      // end is the target's row count. For a pattern without 'rows N' it is -1, but patternFor
      // rejects 'from' in that case before this point.
      if (*last < *first)
        return error(c.here(), std::string("'from ") + std::to_string(*first) + "' starts past the end of " +
                                   target.what + " (" + std::to_string(target.end) + " rows)");
      *isRange = true;
    } else if (haveEvery) {
      *first = 0;
      *last = target.end - 1;
      *isRange = true;
    } else {
      return error(c.here(), "expected where: 'at ROW', 'rows FIRST..LAST', 'from ROW' or 'every STEP'");
    }
    if (*isRange)
      for (int r = *first; r <= *last; r += every) rows->push_back(r);
    return expectEnd(c);
  }

  // Handles a single-column statement or hands a 'ROW: ...' line to rowItems. The forms are: a
  // ramp or swing of two values over a range, a 'seq' of values stepping down the rows, or one
  // value placed at the named positions.
  bool rowStatement(const Statement& s, const Target& target) {
    Cursor c(s);
    const Token& head = s.tokens[0];
    if (head.type == TokenType::Number) return rowItems(s, target);
    if (head.type != TokenType::Word) return error(head.where, "expected a column name or a row number, found " + describe(head));
    Column column;
    if (!resolveColumn(target, head, &column)) return false;
    ++c.i;
    if (c.atEnd()) return error(c.here(), "expected a value after " + quoted(head.text));

    if (c.isWord("ramp") || c.isWord("swing")) {
      const bool ramp = c.isWord("ramp");
      ++c.i;
      uint8_t a = 0, b = 0;
      const Token* ta = c.peek();
      if (!ta) return error(c.here(), "expected the first value");
      if (!columnValue(*ta, column.type, &a)) return false;
      ++c.i;
      if (c.isWord("to")) ++c.i;
      const Token* tb = c.peek();
      if (!tb) return error(c.here(), "expected the second value");
      if (!columnValue(*tb, column.type, &b)) return false;
      ++c.i;
      std::vector<int> rows;
      bool isRange = false;
      int first = 0, last = 0;
      const SourceLocation where = c.here();
      if (!positions(c, target, &rows, &isRange, &first, &last)) return false;
      if (!isRange) return error(where, std::string(ramp ? "a ramp" : "a swing") + " needs 'rows FIRST..LAST' or 'from ROW'");
      for (int r : rows) {
        uint8_t v;
        if (ramp) {
          // The ramp runs from a at 'first' to b at 'last'. Each row's place is passed as r -
          // first out of last - first, so stepped rows still follow the full line.
          v = static_cast<uint8_t>(rampValue(a, b, r - first, last - first));
        } else {
          // Rows are alternated by their offset from the start, not by their count. For example,
          // 'swing 10 20 rows 0..6 every 3' visits offsets 0, 3 and 6 and writes 10, 20, 10.
          v = ((r - first) & 1) ? b : a;
        }
        if (!put(target, r, column.index, v, s.where)) return false;
      }
      return true;
    }

    if (c.isWord("seq")) {
      ++c.i;
      int start = 0, step = 1;
      if (c.isWord("at")) {
        ++c.i;
        if (!intNumber(c, 0, kMaxRows - 1, "a row", &start)) return false;
      }
      if (c.isWord("step")) {
        ++c.i;
        if (!intNumber(c, 1, kMaxRows, "a row step", &step)) return false;
      }
      // r is 64-bit, so a long sequence that walks past row 65534 is stopped by put's error rather
      // than wrapping. For example, 'seq at 4 step 2 C-4 . E-4' writes rows 4 and 8.
      int64_t r = start;
      bool any = false;
      while (!c.atEnd()) {
        const Token& t = *c.peek();
        ++c.i;
        // Brackets only group values visually; they take no row.
        if (t.type == TokenType::LeftBracket || t.type == TokenType::RightBracket) continue;
        uint8_t v = 0;
        if (!columnValue(t, column.type, &v)) return false;
        // "." in a sequence only moves on: it writes nothing.
        if (t.type != TokenType::Dot && !put(target, r, column.index, v, t.where)) return false;
        r += step;
        any = true;
      }
      if (!any) return error(c.here(), "a sequence needs values");
      return true;
    }

    // c is not at the end here, because that case was rejected just after the column name.
    uint8_t v = 0;
    if (!columnValue(*c.peek(), column.type, &v)) return false;
    ++c.i;
    std::vector<int> rows;
    bool isRange = false;
    int first = 0, last = 0;
    if (!positions(c, target, &rows, &isRange, &first, &last)) return false;
    for (int r : rows)
      if (!put(target, r, column.index, v, s.where)) return false;
    return true;
  }

  // "ROW: name value name value value ..." (a value without a name goes to
  // the column after the last one written; first the first per-channel column).
  bool rowItems(const Statement& s, const Target& target) {
    Cursor c(s);
    int row = 0;
    if (!intNumber(c, 0, kMaxRows - 1, "a row", &row)) return false;
    if (!c.isType(TokenType::Colon)) return error(c.here(), "expected ':' after the row number");
    ++c.i;
    const KindColumns& kc = kindColumns(target.kind);
    // A kind without per-channel columns starts at column 0. Otherwise the fixed columns are
    // passed over, so the first bare value lands in the first per-channel column.
    int next = kc.perChannel.empty() ? 0 : static_cast<int>(kc.fixed.size());
    if (c.atEnd()) return error(c.here(), "a row needs values");
    while (!c.atEnd()) {
      const Token& t = *c.peek();
      if (t.type == TokenType::Comma) {
        ++c.i;
        continue;
      }
      Column column;
      if (t.type == TokenType::Word && !isValueToken(t)) {
        if (!resolveColumn(target, t, &column)) return false;
        ++c.i;
        if (c.atEnd()) return error(c.here(), "expected a value after " + quoted(t.text));
        next = column.index;
      } else {
        if (next >= target.columnCount)
          return error(t.where, "no column left for this value (" + std::string(target.what) + " has " +
                                    std::to_string(target.columnCount) + " columns)");
        column.index = next;
        column.type = columnType(target.kind, target.columnCount, next);
      }
      const Token& value = *c.peek();
      uint8_t v = 0;
      if (!columnValue(value, column.type, &v)) return false;
      ++c.i;
      if (value.type != TokenType::Dot && !put(target, row, column.index, v, value.where)) return false;
      next = column.index + 1;
    }
    return true;
  }

  // Only rows beyond rowsUsed are charged, at a full row of columns each. For example, writing row
  // 99 of a grid that has 10 rows of 6 columns adds 90 x 6 = 540 cells. All devices and patterns
  // draw on the one total.
  bool growTable(const Target& target, int64_t row, SourceLocation where) {
    const Grid& grid = *target.grid;
    if (row < grid.rowsUsed) return true;
    tableCells_ += (row + 1 - grid.rowsUsed) * grid.columns;
    if (tableCells_ <= kMaxTableCells) return true;
    overBudget_ = true;
    return error(where, "row " + std::to_string(row) + " of " + target.what + " takes the song's rows past " +
                            std::to_string(kMaxTableCells >> 20) + " MiB (devices and patterns together)");
  }

  // Placements.
  struct Placement {
    std::vector<int> starts;
    int times = 1;
    int every = -1;
  };
  // Parses 'at', 'times' and 'every' in any order. A later 'at' replaces the earlier starts, and a
  // later 'times' or 'every' overwrites the earlier value.
  bool placement(Cursor& c, Placement* p) {
    while (!c.atEnd()) {
      if (c.isWord("at")) {
        ++c.i;
        p->starts.clear();
        while (true) {
          int r = 0;
          if (!intNumber(c, 0, kMaxRows - 1, "a row", &r)) return false;
          p->starts.push_back(r);
          if (!c.isType(TokenType::Comma)) break;
          ++c.i;
        }
      } else if (c.isWord("times")) {
        ++c.i;
        if (!intNumber(c, 1, kMaxRows, "a repeat count", &p->times)) return false;
      } else if (c.isWord("every")) {
        ++c.i;
        if (!intNumber(c, 1, kMaxRows, "a row step", &p->every)) return false;
      } else {
        return error(c.here(), "expected 'at ROW', 'times N' or 'every ROWS', found " + describe(*c.peek()));
      }
    }
    if (p->starts.empty()) p->starts.push_back(0);
    return true;
  }

  // Compiles the pattern against this device's column layout the first time the pair is met, and
  // caches the result. 'rows' statements run first, so that the length is known before any row
  // statement depends on it. On any error it returns nullptr and remembers the failure.
  const Grid* patternFor(PatternInfo& pattern, int device) {
    auto found = pattern.compiled.find(device);
    if (found != pattern.compiled.end()) return &found->second;
    if (pattern.failed.count(device)) return nullptr;
    DeviceInfo& d = devices_[static_cast<size_t>(device)];
    // A std::map element keeps its address as other entries are added, so grid stays usable
    // throughout.
    Grid& grid = pattern.compiled[device];
    grid.reset(d.columnCount(), columnDefaults(d));
    const std::string what = "pattern " + quoted(pattern.name);
    bool ok = true;
    for (const Statement& s : pattern.statement->block)
      if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows") ok = rowsStatement(s, &grid, what.c_str()) && ok;
    const int end = grid.explicitRows >= 0 ? grid.explicitRows : -1;
    Target target{&grid, d.kind, d.columnCount(), end, what.c_str()};
    for (const Statement& s : pattern.statement->block) {
      if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows") continue;
      if (s.hasBlock) {
        ok = error(s.where, "a pattern holds rows, not blocks");
        continue;
      }
      // The search covers any token of the statement. A row statement that mentions 'from' or
      // 'every' anywhere is refused in a pattern that has no 'rows N'.
      if (end < 0 && std::any_of(s.tokens.begin(), s.tokens.end(), [](const Token& t) {
            return t.type == TokenType::Word && (t.text == "from" || t.text == "every");
          })) {
        ok = error(s.where, "'from' and 'every' in a pattern need its length: add 'rows N' to the pattern");
        continue;
      }
      ok = rowStatement(s, target) && ok;
    }
    if (!ok) {
      pattern.compiled.erase(device);
      pattern.failed[device] = true;
      return nullptr;
    }
    if (grid.rowCount() == 0) {
      error(pattern.where, "pattern " + quoted(pattern.name) + " has no rows");
      pattern.compiled.erase(device);
      pattern.failed[device] = true;
      return nullptr;
    }
    return &pattern.compiled[device];
  }

  // Checks that the pattern fits the device, compiles it if needed, then copies only its written
  // cells to each start and repeat. Later copies overwrite earlier ones where they overlap.
  // Unwritten cells leave the device's values as they were.
  bool placePattern(PatternInfo& pattern, int device, int64_t offset, const Placement& p, SourceLocation where) {
    DeviceInfo& d = devices_[static_cast<size_t>(device)];
    if (!d.usesRows()) return error(where, "device " + quoted(d.name) + " has no rows to place a pattern in");
    if (pattern.device >= 0 && pattern.device != device)
      return error(where, "pattern " + quoted(pattern.name) + " is for device " +
                              quoted(devices_[static_cast<size_t>(pattern.device)].name) + ", not " + quoted(d.name));
    if (pattern.kind >= 0 && pattern.kind != d.kind)
      return error(where, "pattern " + quoted(pattern.name) + " is for " + kindName(pattern.kind) + ", device " +
                              quoted(d.name) + " is " + kindName(d.kind));
    pattern.used = true;
    const Grid* g = patternFor(pattern, device);
    if (!g) return false;
    const int length = g->rowCount();
    // With no 'every', the copies follow back to back. For example, a 16-row pattern played 'times
    // 3' lands at 0, 16 and 32 past the start.
    const int every = p.every > 0 ? p.every : length;
    const std::string what = "device " + quoted(d.name);
    Target target{&d.grid, d.kind, d.columnCount(), 0, what.c_str()};
    const int64_t copies = boundedProduct(static_cast<int64_t>(p.starts.size()), p.times);
    // The whole block of every copy is charged up front, whether or not its cells were written.
    // put then charges once more for each cell it actually writes.
    if (!spend(boundedProduct(copies, int64_t{std::min(g->rowsUsed, length)} * g->columns), where)) return false;
    for (int start : p.starts)
      for (int t = 0; t < p.times; ++t) {
        // For example, a section offset of 32, start 0, third repeat (t = 2) and every 16 give
        // base 64.
        const int64_t base = offset + start + int64_t{t} * every;
        for (int r = 0; r < g->rowsUsed && r < length; ++r)
          for (int j = 0; j < g->columns; ++j)
            if (g->isWritten(r, j) && !put(target, base + r, j, g->at(r, j), where)) return false;
      }
    return true;
  }

  // A section's length is its 'rows N' if given. Otherwise it is the furthest end of its
  // placements, each measured with placementEnd. A malformed play is skipped here. A pattern made
  // for a kind is measured on the first device of that kind.
  int sectionLength(SectionInfo& section) {
    if (section.length >= 0) return section.length;
    if (section.measuring) {
      error(section.where, "section " + quoted(section.name) + " plays itself");
      return -1;
    }
    section.measuring = true;
    int explicitRows = -1;
    int64_t end = 0;
    for (const Statement& s : section.statement->block) {
      Cursor c(s);
      if (c.isWord("rows")) {
        ++c.i;
        // A bad 'rows' statement counts as 0 rows, so measuring can still finish.
        if (!intNumber(c, 0, kMaxRows, "a row count", &explicitRows) || !expectEnd(c)) explicitRows = 0;
        continue;
      }
      if (!c.isWord("play")) continue;
      ++c.i;
      const Token* name = nullptr;
      if (!word(c, "a pattern name", &name)) continue;
      // The two skipped tokens are 'on' and the device name.
      if (c.isWord("on")) c.i += 2;
      Placement p;
      if (!placement(c, &p)) continue;
      int length = 0;
      if (auto pi = patterns_.find(name->text); pi != patterns_.end()) {
        const int device = pi->second.device >= 0 ? pi->second.device : firstDeviceOfKind(pi->second.kind);
        const Grid* g = device >= 0 ? patternFor(pi->second, device) : nullptr;
        length = g ? g->rowCount() : 0;
      } else if (auto si = sections_.find(name->text); si != sections_.end()) {
        // A nested section that fails to measure (-1) counts as 0 rows.
        length = std::max(0, sectionLength(si->second));
      }
      const int every = p.every > 0 ? p.every : length;
      // For example, 'play a at 0 times 2' with a 16-row pattern ends at 32, and 'play b at 40'
      // with an 8-row pattern ends at 48, so the section is 48 rows long.
      for (int start : p.starts) end = std::max<int64_t>(end, placementEnd(start, p.times, every, length));
    }
    section.measuring = false;
    section.length = explicitRows >= 0 ? explicitRows : static_cast<int>(end);
    return section.length;
  }

  // The lowest index wins, which is declaration order, with the master first.
  int firstDeviceOfKind(int kind) const {
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].kind == kind) return static_cast<int>(i);
    return -1;
  }

  // "play NAME [on DEVICE] [at R, R] [times N] [every K]"; `device` is the
  // enclosing device or -1; `offset` the row where the enclosing section starts.
  bool playStatement(const Statement& s, int device, int64_t offset, int depth) {
    Cursor c(s, 1);
    const Token* name = nullptr;
    if (!word(c, "a pattern or section name", &name)) return false;
    int on = device;
    if (c.isWord("on")) {
      if (device >= 0) return error(c.here(), "'on' is not needed inside a device: the pattern plays on it");
      ++c.i;
      const Token* dn = nullptr;
      if (!word(c, "a device name", &dn)) return false;
      auto found = deviceIndex_.find(dn->text);
      if (found == deviceIndex_.end()) return error(dn->where, "no device named " + quoted(dn->text));
      on = found->second;
    }
    Placement p;
    if (!placement(c, &p)) return false;
    if (auto pi = patterns_.find(name->text); pi != patterns_.end()) {
      PatternInfo& pattern = pi->second;
      if (on < 0) {
        if (pattern.device < 0)
          return error(s.where, "pattern " + quoted(pattern.name) + " is for every " + kindName(pattern.kind) +
                                    ": say which device plays it with 'on DEVICE'");
        on = pattern.device;
      }
      return placePattern(pattern, on, offset, p, name->where);
    }
    if (auto si = sections_.find(name->text); si != sections_.end()) {
      if (device >= 0 || on >= 0) return error(name->where, quoted(name->text) + " is a section: play it outside devices, without 'on'");
      SectionInfo& section = si->second;
      section.used = true;
      // A cycle between sections is caught once by sectionLength. After that its cached length
      // lets the recursion proceed, so this depth bound is what ends a section that plays itself.
      if (depth > 16) return error(s.where, "sections nested more than 16 deep (does a section play itself?)");
      const int length = sectionLength(section);
      if (length < 0) return false;
      const int every = p.every > 0 ? p.every : length;
      const int64_t copies = boundedProduct(static_cast<int64_t>(p.starts.size()), p.times);
      const int64_t visits = static_cast<int64_t>(section.statement->block.size()) * kStatementCells;
      // Charges each visit of the section's statements before any of them runs, so a long nesting
      // of sections hits the work bound early.
      if (!spend(boundedProduct(copies, visits), name->where))
        return false;
      // The entry is pushed for sectionContext and popped whether or not the section succeeds.
      sectionPlays_.push_back({&section.name, name->where});
      const bool ok = playSection(section, p, offset, every, depth);
      sectionPlays_.pop_back();
      return ok;
    }
    return error(name->where, "no pattern or section named " + quoted(name->text));
  }

  // Replays the section's play statements for every start and repeat. Each repeat is shifted by
  // start + t * every past the enclosing offset. Its 'rows' statement only sets the measured
  // length.
  bool playSection(const SectionInfo& section, const Placement& p, int64_t offset, int every, int depth) {
    bool ok = true;
    for (int start : p.starts)
      for (int t = 0; t < p.times; ++t) {
        for (const Statement& inner : section.statement->block) {
          if (inner.tokens[0].type == TokenType::Word && inner.tokens[0].text == "play")
            ok = playStatement(inner, -1, offset + start + int64_t{t} * every, depth + 1) && ok;
        }
        // The next repeat would only say the same again, further down.
        if (!ok) return false;
      }
    return ok;
  }

  // " (in section 'x', played at file:line:column)" for an error inside a section.
  std::string sectionContext() const {
    if (sectionPlays_.empty()) return {};
    const auto& [name, where] = sectionPlays_.back();
    return " (in section " + quoted(*name) + ", played at " + locationText(source_, where) + ")";
  }

  // Each column's default is taken from its type in this device's layout.
  std::vector<uint8_t> columnDefaults(const DeviceInfo& d) const {
    std::vector<uint8_t> out(static_cast<size_t>(d.columnCount()));
    for (int j = 0; j < d.columnCount(); ++j)
      out[static_cast<size_t>(j)] = columnDefault(columnType(d.kind, d.columnCount(), j));
    return out;
  }

  bool declare(const Statement& s);
  bool deviceSettings(DeviceInfo& d, int index);
  bool sampleStatement(DeviceInfo& d, const Statement& s);
  bool granularStatement(DeviceInfo& d, const Statement& s, std::set<std::string>* given);
  bool loadBank(SourceLocation where);
  bool deviceRows(DeviceInfo& d, int index);
  bool sendStatement(const Statement& s, int source);
  bool computeOrder(std::vector<int>* order);
  void warnings();
  bool imageFits();
  std::vector<uint8_t> emit(const std::vector<int>& order);

  const SongSource& source_;
  const CompileOptions& options_;
  CompileReport* report_;

  std::optional<int> tempo_, rowsPerBeat_;
  std::optional<int64_t> length_;
  SourceLocation tempoWhere_, rowsPerBeatWhere_, lengthWhere_;
  std::vector<DeviceInfo> devices_;
  std::map<std::string, int> deviceIndex_;
  std::map<std::string, PatternInfo> patterns_;
  std::map<std::string, SectionInfo> sections_;
  std::vector<SendInfo> sends_;
  const Statement* order_ = nullptr;
  std::string bankPath_;
  SourceLocation bankWhere_;
  bool bankLoaded_ = false, bankOk_ = false;
  std::vector<uint8_t> bankBytes_;
#ifdef QM_HAVE_SOUND_BANK
  std::vector<BankWave> bankWaves_;
#endif
  std::map<const DeviceInfo*, int> chosenWave_;
  std::map<std::tuple<int, int, std::string>, Column> columnCache_;
  std::string usedBank_;
  int64_t placedCells_ = 0, tableCells_ = 0;
  bool overBudget_ = false;
  std::vector<std::pair<const std::string*, SourceLocation>> sectionPlays_;  // the sections being placed, innermost last

  // Reads pairs of hex digits, high digit first; spaces are ignored. For example, "0A 1b" gives
  // 0x0A and 0x1B. A character that is not a hex digit is reported at a column shifted from the
  // token's start by its index plus one.
  bool hexBytes(const Token& t, std::vector<uint8_t>* out) {
    out->clear();
    int high = -1;
    for (size_t i = 0; i < t.text.size(); ++i) {
      const char ch = t.text[i];
      int v = -1;
      if (ch >= '0' && ch <= '9') v = ch - '0';
      else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
      else if (ch == ' ') continue;
      if (v < 0) {
        SourceLocation at = t.where;
        at.column += static_cast<int>(i) + 1;
        return error(at, std::string("'") + ch + "' is no hex digit");
      }
      if (high < 0) {
        high = v;
      } else {
        out->push_back(static_cast<uint8_t>(high * 16 + v));
        high = -1;
      }
    }
    if (high >= 0) return error(t.where, "hex bytes come in pairs of digits (an odd count here)");
    return true;
  }
};

// The first pass. It records the header values, the bank, devices, patterns, sections and the
// order statement, and checks that names are unique across devices, patterns and sections. Sends
// and plays are left for the second pass, when all names are known.
bool Compiler::declare(const Statement& s) {
  Cursor c(s);
  const Token& head = s.tokens[0];
  if (head.type != TokenType::Word)
    return error(head.where, "expected a statement (tempo, rows-per-beat, length, master, device, pattern, section, "
                             "send, order, play, bank, include), found " + describe(head));
  const std::string& k = head.text;
  // Used for tempo and rows-per-beat: each may be given once, 0 to 255, with no block. emit writes
  // each as one byte.
  auto headerValue = [&](std::optional<int>* slot, SourceLocation* where, const char* what) {
    ++c.i;
    int v = 0;
    if (s.hasBlock) return error(s.where, std::string(what) + " takes no block");
    if (!intNumber(c, 0, 255, what, &v) || !expectEnd(c)) return false;
    if (slot->has_value()) return error(head.where, std::string(what) + " is already given");
    *slot = v;
    *where = head.where;
    return true;
  };
  if (k == "tempo") return headerValue(&tempo_, &tempoWhere_, "tempo");
  if (k == "rows-per-beat") return headerValue(&rowsPerBeat_, &rowsPerBeatWhere_, "rows-per-beat");
  if (k == "length") {
    ++c.i;
    int64_t v = 0;
    if (!number(c, 0, kMaxSongLength, "the song's length in rows", &v) || !expectEnd(c)) return false;
    if (length_) return error(head.where, "length is already given");
    length_ = v;
    lengthWhere_ = head.where;
    return true;
  }
  if (k == "bank") {
    ++c.i;
    // The statement must hold exactly one string token. The path is resolved against the file that
    // holds the statement.
    if (!c.isType(TokenType::String) || c.peek(1)) return error(c.here(), "bank takes one file name in double quotes");
    if (!bankPath_.empty()) return error(head.where, "the bank is already given");
    bankPath_ = resolveRelative(source_.files[static_cast<size_t>(s.where.file)], c.peek()->text);
    bankWhere_ = c.peek()->where;
    return true;
  }
  if (k == "master") {
    ++c.i;
    if (!expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "master needs a block: master { ... }");
    // Several master blocks are allowed; each one is added to the master's bodies.
    devices_[0].bodies.push_back(&s);
    return true;
  }
  if (k == "device") {
    ++c.i;
    const Token* name = nullptr;
    const Token* kind = nullptr;
    if (!word(c, "the device's name", &name) || !word(c, "the device's kind", &kind) || !expectEnd(c)) return false;
    DeviceInfo d;
    d.name = name->text;
    d.where = name->where;
    if (!parseKindName(kind->text, &d.kind)) {
      std::string kinds;
      for (int i = 1; i < kKindCount; ++i)
        if (kindHasDevice(i)) kinds += std::string(kinds.empty() ? "" : ", ") + kindName(i);
      return error(kind->where, "unknown kind " + quoted(kind->text) + " (kinds: " + kinds + "; or kind-N)");
    }
    if (deviceIndex_.count(d.name)) return error(name->where, "a device named " + quoted(d.name) + " already exists");
    if (patterns_.count(d.name) || sections_.count(d.name))
      return error(name->where, quoted(d.name) + " already names a pattern or section");
    if (s.hasBlock) d.bodies.push_back(&s);
    // The device count is written as one byte, so the master plus 254 devices is the most.
    if (devices_.size() >= 255) return error(name->where, "a song holds at most 255 devices, the master included");
    deviceIndex_[d.name] = static_cast<int>(devices_.size());
    devices_.push_back(std::move(d));
    return true;
  }
  if (k == "pattern") {
    ++c.i;
    const Token* name = nullptr;
    const Token* target = nullptr;
    if (!word(c, "the pattern's name", &name)) return false;
    if (!c.isWord("for")) return error(c.here(), "expected 'for DEVICE' or 'for KIND' after the pattern's name");
    ++c.i;
    if (!word(c, "a device or kind name", &target) || !expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "a pattern needs a block of rows: pattern NAME for DEVICE { ... }");
    if (patterns_.count(name->text) || sections_.count(name->text) || deviceIndex_.count(name->text))
      return error(name->where, quoted(name->text) + " is already a name in this song");
    PatternInfo p;
    p.name = name->text;
    p.where = name->where;
    p.statement = &s;
    // A device name is tried before a kind name. Only devices declared earlier are found.
    if (auto d = deviceIndex_.find(target->text); d != deviceIndex_.end()) {
      p.device = d->second;
    } else if (int kind = 0; parseKindName(target->text, &kind)) {
      p.kind = kind;
    } else {
      return error(target->where, "no device or kind named " + quoted(target->text) + " (declare the device first)");
    }
    patterns_[p.name] = std::move(p);
    return true;
  }
  if (k == "section") {
    ++c.i;
    const Token* name = nullptr;
    if (!word(c, "the section's name", &name) || !expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "a section needs a block: section NAME { play ... }");
    if (patterns_.count(name->text) || sections_.count(name->text) || deviceIndex_.count(name->text))
      return error(name->where, quoted(name->text) + " is already a name in this song");
    // A section's body is checked here: it may only hold 'play' and 'rows' statements.
    for (const Statement& inner : s.block) {
      Cursor ic(inner);
      if (!ic.isWord("play") && !ic.isWord("rows"))
        return error(inner.where, "a section holds 'play PATTERN on DEVICE ...' and 'rows N' statements");
    }
    SectionInfo info;
    info.name = name->text;
    info.where = name->where;
    info.statement = &s;
    sections_[info.name] = info;
    return true;
  }
  if (k == "order") {
    if (order_) return error(head.where, "the render order is already given");
    if (s.hasBlock) return error(s.where, "order takes device names, not a block");
    order_ = &s;
    return true;
  }
  if (k == "send" || k == "play") return true;  // in the second pass
  return error(head.where, "unknown statement " + quoted(k) +
                               " (expected tempo, rows-per-beat, length, master, device, pattern, section, send, "
                               "order, play, bank or include)");
}

// Reads the settings of every block of one device: channels and window (once each, never on the
// master), samples for kind 18, and granular fields for kind 23. It then fills the granular fields
// the song left unset from the chosen wave. run calls it before the grid is reset, because
// channels changes the column count.
bool Compiler::deviceSettings(DeviceInfo& d, int index) {
  bool ok = true;
  std::set<std::string> given, granularGiven;
  for (const Statement* body : d.bodies) {
    for (const Statement& s : body->block) {
      Cursor c(s);
      const Token& head = s.tokens[0];
      if (head.type != TokenType::Word) continue;
      const std::string& k = head.text;
      if (k == "channels" || k == "window") {
        if (index == 0 || d.kind == 0) {
          ok = error(head.where, "the master has no " + k);
          continue;
        }
        if (given.count(k)) {
          ok = error(head.where, k + " of " + quoted(d.name) + " is already given");
          continue;
        }
        given.insert(k);
        ++c.i;
        if (k == "channels") {
          int v = 0;
          if (!intNumber(c, 0, 255, "a channel count", &v) || !expectEnd(c)) {
            ok = false;
            continue;
          }
          d.voices = v;
          // The warning only applies to kinds that read a voice count and have per-voice columns.
          if (kindReadsVoices(d.kind) && kKindColumns[d.kind].perVoice > 0 && v > kMaxVoices)
            warning(head.where, std::to_string(v) + " channels: the device uses at most 10");
        } else {
          // FIRST..LAST, both 0 to 65535; a window that ends before it starts is empty.
          int64_t a = 0, b = 0;
          if (!number(c, 0, 65535, "the window's first row", &a)) {
            ok = false;
            continue;
          }
          if (!c.isType(TokenType::Range)) {
            ok = error(c.here(), "expected '..' between the window's first and last row");
            continue;
          }
          ++c.i;
          if (!number(c, 0, 65535, "the window's last row", &b) || !expectEnd(c)) {
            ok = false;
            continue;
          }
          d.firstRow = static_cast<int>(a);
          d.lastRow = static_cast<int>(b);
          if (b < a) warning(head.where, "the window of " + quoted(d.name) + " ends before it starts: it is empty");
        }
      } else if (k == "sample") {
        if (d.kind != 18) {
          ok = error(head.where, "samples belong to sample-player devices");
          continue;
        }
        ok = sampleStatement(d, s) && ok;
      } else if (d.kind == 23 && (k == "wave" || k == "loop" || k == "loop-start" || k == "loop-end" ||
                                  k == "loop-mode" || k == "forward-only" || k == "flags" || k == "root-key" ||
                                  k == "bank-offset")) {
        ok = granularStatement(d, s, &granularGiven) && ok;
      }
    }
  }
  if (d.kind == 23 && chosenWave_.count(&d)) {
    // The wave fills in what the song does not set itself.
    ok = granularStatement(d, Statement{}, &granularGiven) && ok;
  }
  return ok;
}

// Adds one sample entry, either from a WAV file or from a format and hex data. A file must be
// 11025 or 22050 Hz and non-empty, and it is GSM-encoded here. Hand-given data must fill whole
// 65-byte blocks. The entry's position in samples becomes its slot.
bool Compiler::sampleStatement(DeviceInfo& d, const Statement& s) {
  Cursor c(s, 1);
  SampleEntry entry;
  if (d.samples.size() >= 255) return error(s.where, "a sample player holds at most 255 sample entries");
  if (c.isType(TokenType::String)) {
    const Token& file = *c.peek();
    ++c.i;
    if (!expectEnd(c)) return false;
    const std::string path = resolveRelative(source_.files[static_cast<size_t>(s.where.file)], file.text);
    std::string bytes, reason;
    if (!options_.reader(path, &bytes, &reason)) return error(file.where, "cannot read sample " + path + ": " + reason);
    PcmSound sound;
    if (!parseWav(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &sound, &reason))
      return error(file.where, path + ": " + reason);
    if (sound.sampleRate != 11025 && sound.sampleRate != 22050)
      return error(file.where, path + ": sample rate " + std::to_string(sound.sampleRate) +
                                   " Hz (the sample player takes 11025 or 22050 Hz)");
    if (sound.samples.empty()) return error(file.where, path + ": no samples");
    entry.format = gsmFormatRecord(sound.sampleRate);
    entry.data = encodeGsm(sound.samples);
  } else {
    // sample rate N data [ "hex" ... ]   or   sample format "hex" data [ ... ]
    bool haveFormat = false, haveData = false;
    while (!c.atEnd()) {
      if (c.isWord("rate")) {
        ++c.i;
        int64_t rate = 0;
        if (!number(c, 1, 0xFFFFFFFFll, "a sample rate", &rate)) return false;
        if (haveFormat) return error(s.where, "give either 'rate' or 'format', not both");
        entry.format = gsmFormatRecord(static_cast<uint32_t>(rate));
        haveFormat = true;
      } else if (c.isWord("format")) {
        ++c.i;
        const Token* t = c.peek();
        std::vector<uint8_t> bytes;
        if (!t || t->type != TokenType::String) return error(c.here(), "format takes 20 bytes in hex, in double quotes");
        if (!hexBytes(*t, &bytes)) return false;
        if (bytes.size() != kGsmFormatBytes)
          return error(t->where, "the format record is 20 bytes, not " + std::to_string(bytes.size()));
        if (haveFormat) return error(s.where, "give either 'rate' or 'format', not both");
        std::copy(bytes.begin(), bytes.end(), entry.format.begin());
        haveFormat = true;
        ++c.i;
      } else if (c.isWord("data")) {
        ++c.i;
        bool bracket = false;
        if (c.isType(TokenType::LeftBracket)) {
          bracket = true;
          ++c.i;
        }
        // Without brackets only one string is taken. Inside brackets, consecutive strings are
        // joined in order.
        while (c.isType(TokenType::String)) {
          std::vector<uint8_t> bytes;
          if (!hexBytes(*c.peek(), &bytes)) return false;
          entry.data.insert(entry.data.end(), bytes.begin(), bytes.end());
          ++c.i;
          if (!bracket) break;
        }
        if (bracket) {
          if (!c.isType(TokenType::RightBracket)) return error(c.here(), "expected ']' after the data strings");
          ++c.i;
        }
        haveData = true;
      } else {
        return error(c.here(), "expected \"file.wav\", or 'rate N' / 'format \"hex\"' with 'data [ \"hex\" ... ]'");
      }
    }
    if (!haveFormat || !haveData) return error(s.where, "a sample without a file needs 'rate N' or 'format', and 'data'");
    if (entry.data.size() % kGsmBlockBytes != 0)
      return error(s.where, "sample data of " + std::to_string(entry.data.size()) +
                                " bytes is not a whole number of 65-byte blocks");
  }
  d.samples.push_back(std::move(entry));
  return true;
}

// Runs at most once per compile and remembers the result, so later wave statements neither reread
// the bank nor repeat its error. The path is chosen in this order: the command-line option, then
// the song's 'bank', then the default.
bool Compiler::loadBank(SourceLocation where) {
  if (bankLoaded_) return bankOk_;
  bankLoaded_ = true;
  const std::string path = !options_.bankPath.empty() ? options_.bankPath
                           : !bankPath_.empty()        ? bankPath_
                                                       : options_.defaultBankPath;
  if (path.empty())
    return error(where, "a wave by name needs a sound bank: 'bank \"file\"' in the song or --bank PATH");
  std::string bytes, reason;
  if (!options_.reader(path, &bytes, &reason))
    return error(options_.bankPath.empty() ? bankWhere_ : where, "cannot read the sound bank " + path + ": " + reason);
  bankBytes_.assign(bytes.begin(), bytes.end());
#ifdef QM_HAVE_SOUND_BANK
  std::string parseError;
  if (!parseSoundBank(bankBytes_, &bankWaves_, &parseError))
    return error(options_.bankPath.empty() ? bankWhere_ : where, "the sound bank " + path + ": " + parseError);
#else
  return error(where, "this build reads no sound banks: give bank-offset, root-key and loop as numbers");
#endif
  bankOk_ = true;
  usedBank_ = path;
  return true;
}

// Sets one granular field in the device's block, and each field only once per device. 'loop'
// claims both loop-start and loop-end. A statement with no tokens instead fills every field not
// yet given from the chosen wave.
bool Compiler::granularStatement(DeviceInfo& d, const Statement& s, std::set<std::string>* given) {
  uint8_t* b = d.granular;
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (s.tokens.empty()) {
#ifdef QM_HAVE_SOUND_BANK
    // Fill in from the chosen wave.
    const BankWave& w = bankWaves_[static_cast<size_t>(chosenWave_[&d])];
    if (!given->count("bank-offset")) put32(2, w.dataOffset);
    if (!given->count("root-key")) b[1] = static_cast<uint8_t>(static_cast<int8_t>(w.rootKey));
    if (!given->count("loop-start")) put32(6, w.loopStart);
    if (!given->count("loop-end")) put32(10, w.loopEnd());
#endif
    return true;
  }
  Cursor c(s, 1);
  const Token& head = s.tokens[0];
  std::string k = head.text;
  auto once = [&](const std::string& key) {
    if (given->count(key)) return error(head.where, key + " of " + quoted(d.name) + " is already given");
    given->insert(key);
    return true;
  };
  // A wave is found by its name as a string, or by its bank index as a number. The choice is keyed
  // by the DeviceInfo's address, which stays fixed because no devices are added after declare.
  if (k == "wave") {
    if (!once("wave")) return false;
    const Token* t = c.peek();
    if (!t || (t->type != TokenType::String && t->type != TokenType::Number))
      return error(c.here(), "wave takes a wave name in double quotes or a wave number of the bank");
    ++c.i;
    if (!expectEnd(c) || !loadBank(t->where)) return false;
#ifdef QM_HAVE_SOUND_BANK
    for (size_t i = 0; i < bankWaves_.size(); ++i) {
      const BankWave& w = bankWaves_[i];
      if ((t->type == TokenType::String && w.name == t->text) ||
          (t->type == TokenType::Number && static_cast<int64_t>(w.index) == t->number)) {
        chosenWave_[&d] = static_cast<int>(i);
        return true;
      }
    }
#endif
    return error(t->where, "the sound bank has no wave " + (t->type == TokenType::String ? "named \"" + t->text + "\"" : t->text));
  }
  if (k == "loop") {
    if (!once("loop-start") || !once("loop-end")) return false;
    int64_t a = 0, e = 0;
    if (!number(c, 0, 0xFFFFFFFFll, "the loop start", &a)) return false;
    if (!c.isType(TokenType::Range)) return error(c.here(), "expected '..' between the loop's start and end");
    ++c.i;
    if (!number(c, 0, 0xFFFFFFFFll, "the loop end", &e) || !expectEnd(c)) return false;
    put32(6, static_cast<uint32_t>(a));
    put32(10, static_cast<uint32_t>(e));
    return true;
  }
  if (!once(k)) return false;
  int64_t v = 0;
  if (k == "loop-start" || k == "loop-end" || k == "bank-offset") {
    if (!number(c, 0, 0xFFFFFFFFll, k.c_str(), &v) || !expectEnd(c)) return false;
    put32(k == "bank-offset" ? 2 : k == "loop-start" ? 6 : 10, static_cast<uint32_t>(v));
    return true;
  }
  if (k == "root-key") {
    uint8_t note = 0;
    if (c.peek() && c.peek()->type == TokenType::Word && parseNoteName(c.peek()->text, &note)) {
      // The key of a note byte: 0x41 (C-4) is key 60.
      const int key = 12 * ((note >> 4) + 1) + (note & 15) - 1;
      if (key > 127) return error(c.here(), "note " + c.peek()->text + " is above the highest root key 127");
      ++c.i;
      if (!expectEnd(c)) return false;
      b[1] = static_cast<uint8_t>(key);
      return true;
    }
    if (!number(c, 0, 255, "a root key (0 to 127, or 128 to 255 for -128 to -1)", &v) || !expectEnd(c)) return false;
    b[1] = static_cast<uint8_t>(v);
    return true;
  }
  // flags sets the whole byte 0. It therefore excludes loop-mode and forward-only in either order.
  if (k == "flags") {
    if (given->count("loop-mode") || given->count("forward-only"))
      return error(head.where, "flags sets loop-mode and forward-only too: give one or the others");
    if (!number(c, 0, 255, "a flags byte", &v) || !expectEnd(c)) return false;
    b[0] = static_cast<uint8_t>(v);
    return true;
  }
  if (given->count("flags")) return error(head.where, "flags already sets " + k);
  if (k == "loop-mode") {
    if (!number(c, 0, 3, "a loop mode (0 none, 1 loop, 2 back and forth, 3 none)", &v) || !expectEnd(c)) return false;
    // Only bits 0 and 1 are replaced; the forward-only bit is kept.
    b[0] = static_cast<uint8_t>((b[0] & ~3) | v);
    return true;
  }
  // forward-only [yes|no]
  bool on = true;
  if (c.isWord("yes") || c.isWord("no")) {
    on = c.isWord("yes");
    ++c.i;
  }
  if (!expectEnd(c)) return false;
  b[0] = static_cast<uint8_t>(on ? (b[0] | 4) : (b[0] & ~4));
  return true;
}

// A top-level statement reads 'send SOURCE -> DEST AMOUNT'. Inside a device the source is that
// device and the statement reads 'send -> DEST AMOUNT'. A send from the master to itself only
// warns and is still stored.
bool Compiler::sendStatement(const Statement& s, int source) {
  Cursor c(s, 1);
  SendInfo send;
  send.where = s.where;
  const Token* name = nullptr;
  if (source < 0) {
    if (!word(c, "the sending device's name", &name)) return false;
    auto found = deviceIndex_.find(name->text);
    if (found == deviceIndex_.end()) return error(name->where, "no device named " + quoted(name->text));
    source = found->second;
  }
  if (!c.isType(TokenType::Arrow)) return error(c.here(), "expected '->' before the receiving device");
  ++c.i;
  if (!word(c, "the receiving device's name", &name)) return false;
  auto found = deviceIndex_.find(name->text);
  if (found == deviceIndex_.end()) return error(name->where, "no device named " + quoted(name->text));
  send.source = source;
  send.destination = found->second;
  if (!intNumber(c, 0, 255, "a send amount", &send.amount) || !expectEnd(c)) return false;
  if (source == 0 && send.destination == 0) {
    warning(s.where, "a send from the master to itself does nothing");
  } else if (source == 0) {
    return error(s.where, "the master cannot send: its sound is the song's output");
  } else if (send.source == send.destination) {
    return error(name->where, "a device cannot send to itself");
  }
  if (sends_.size() >= 255) return error(s.where, "a song holds at most 255 sends");
  sends_.push_back(send);
  return true;
}

// Applies 'rows N' before any row statement of the device runs, so that 'from' and put's bounds
// see the count.
bool Compiler::deviceRows(DeviceInfo& d, int index) {
  bool ok = true;
  const std::string what = index == 0 ? std::string("the master") : "device " + quoted(d.name);
  for (const Statement* body : d.bodies)
    for (const Statement& s : body->block)
      if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows")
        ok = rowsStatement(s, &d.grid, what.c_str()) && ok;
  return ok;
}

// An explicit order must name every device once, end with the master, and put each source before
// its destination; sends to the master are exempt. Without an order, defaultRenderOrder picks one,
// and a loop is reported at a send of the device it stopped on.
bool Compiler::computeOrder(std::vector<int>* order) {
  const int n = static_cast<int>(devices_.size());
  order->clear();
  if (order_) {
    std::vector<int> seen(static_cast<size_t>(n), 0);
    for (size_t i = 1; i < order_->tokens.size(); ++i) {
      const Token& t = order_->tokens[i];
      if (t.type == TokenType::Comma) continue;
      if (t.type != TokenType::Word) return error(t.where, "expected a device name, found " + describe(t));
      auto found = deviceIndex_.find(t.text);
      if (found == deviceIndex_.end()) return error(t.where, "no device named " + quoted(t.text));
      if (seen[static_cast<size_t>(found->second)]++) return error(t.where, quoted(t.text) + " is already in the order");
      order->push_back(found->second);
    }
    for (int i = 0; i < n; ++i)
      if (!seen[static_cast<size_t>(i)])
        return error(order_->where, "the render order leaves out " + quoted(devices_[static_cast<size_t>(i)].name));
    if (order->back() != 0) return error(order_->where, "the render order must end with the master");
    std::vector<int> position(static_cast<size_t>(n));
    // position is the inverse of the order: position[device] is that device's place in it.
    for (int p = 0; p < n; ++p) position[static_cast<size_t>((*order)[static_cast<size_t>(p)])] = p;
    for (const SendInfo& send : sends_)
      if (send.destination != 0 &&
          position[static_cast<size_t>(send.source)] > position[static_cast<size_t>(send.destination)])
        return error(send.where, "the render order puts " + quoted(devices_[static_cast<size_t>(send.source)].name) +
                                     " after " + quoted(devices_[static_cast<size_t>(send.destination)].name) +
                                     ", which it sends to");
    return true;
  }
  std::vector<std::pair<int, int>> edges;
  for (const SendInfo& send : sends_) edges.emplace_back(send.source, send.destination);
  int stuck = -1;
  if (defaultRenderOrder(n, edges, order, &stuck)) return true;
  for (const SendInfo& send : sends_)
    if (send.source == stuck && send.destination != 0)
      return error(send.where, "the sends form a loop through " + quoted(devices_[static_cast<size_t>(stuck)].name) +
                                   ": no render order plays every source before its destinations");
  return error(SourceLocation{}, "the sends form a loop");
}

// Warns about devices that make a device, leaving out the master. It covers: silent or unfed
// devices, sample slots with no sample, granular loops outside their wave, filters that are on but
// never set, rows past the song, and notes hidden by the window. It also names unplayed patterns
// and sections.
void Compiler::warnings() {
  const int n = static_cast<int>(devices_.size());
  const int64_t songRows = length_.value_or(0);
  for (int i = 1; i < n; ++i) {
    const DeviceInfo& d = devices_[static_cast<size_t>(i)];
    if (!kindHasDevice(d.kind)) continue;
    bool sends = false, receives = false;
    for (const SendInfo& s : sends_) {
      if (s.source == i) sends = true;
      if (s.destination == i) receives = true;
    }
    const std::string name = quoted(d.name);
    if (!sends) warning(d.where, "device " + name + " sends to no device: nothing of it is heard");
    if (!kindIsGenerator(d.kind) && !receives) warning(d.where, "effect " + name + " receives no sound from any device");
    const Grid& g = d.grid;
    // A column counts as set when some row holds a byte other than 0xFF. Rows past rowsUsed read
    // as defaults.
    auto everSet = [&](int column) {
      for (int r = 0; r < g.rowCount(); ++r)
        if (g.at(r, column) != 0xFF) return true;
      return false;
    };
    auto everNonzero = [&](int column) {
      for (int r = 0; r < g.rowCount(); ++r)
        if (g.at(r, column) != 0xFF && g.at(r, column) != 0) return true;
      return false;
    };
    if (d.kind == 18) {
      if (d.samples.size() > 10)
        warning(d.where, "sample player " + name + " holds " + std::to_string(d.samples.size()) +
                             " samples: only slots 0 to 9 play");
      // Each sample-player channel spans 5 columns: the note at 5m and the slot at 5m+1. Only the
      // first silent note is warned about.
      const int channels = d.columnCount() / 5;
      for (int r = 0, warned = 0; r < g.rowCount() && !warned; ++r)
        for (int m = 0; m < channels && !warned; ++m) {
          const uint8_t note = g.at(r, 5 * m), slot = g.at(r, 5 * m + 1);
          if (note != 0 && note != 0xFF && slot >= d.samples.size()) {
            warning(d.where, "row " + std::to_string(r) + " of " + name + " plays slot " + std::to_string(slot) +
                                 ", which holds no sample: the note is silent");
            warned = 1;
          }
        }
    }
#ifdef QM_HAVE_SOUND_BANK
    if (d.kind == 23) {
      if (auto chosen = chosenWave_.find(&d); chosen != chosenWave_.end()) {
        const BankWave& w = bankWaves_[static_cast<size_t>(chosen->second)];
        const uint8_t* b = d.granular;
        const uint32_t start = readU32(b + 6), end = readU32(b + 10), mode = b[0] & 3u;
        if (!w.isPcm16Mono())
          warning(d.where, "wave \"" + w.name + "\" of " + name + " is not 16-bit mono PCM: it plays as noise");
        else if ((mode == 1 || mode == 2) && !(start < end && w.sampleCount >= 2 && end <= w.sampleCount - 2))
          warning(d.where, "the loop " + std::to_string(start) + ".." + std::to_string(end) + " of " + name +
                               " does not lie inside its wave of " + std::to_string(w.sampleCount) +
                               " samples: the device stays silent");
      }
    }
#endif
    if (d.kind == 4 && !everSet(1))
      warning(d.where, "the cutoff of filter " + name + " is never set: it lets almost nothing through");
    if (d.kind == 17 && everNonzero(7) && !everSet(8))
      warning(d.where, "the filter of " + name + " is on but its base-cutoff is never set");
    if (d.kind == 20 && everNonzero(11) && !everSet(12))
      warning(d.where, "the filter of " + name + " is on but its filter-cutoff is never set");
    if (g.rowCount() > songRows && songRows > 0)
      warning(d.where, "device " + name + " has " + std::to_string(g.rowCount()) + " rows; rows from " +
                           std::to_string(songRows) + " on are past the song's end");
    // A generator plays a row r's note when the song reaches a row s >= r + 1
    // (counted from 1) inside its window and the song.
    if (kindIsGenerator(d.kind) && !receives) {
      std::vector<int> noteColumns;
      const int k = d.columnCount();
      // Kind 1 reads notes from columns 14 to 16 and kind 18 from every fifth column. The other
      // generators read every column after the fixed ones.
      if (d.kind == 1) noteColumns = {14, 15, 16};
      else if (d.kind == 18) for (int j = 0; j < k; j += 5) noteColumns.push_back(j);
      else for (int j = kKindColumns[d.kind].fixed; j < k; ++j) noteColumns.push_back(j);
      bool anyNote = false, heard = false;
      for (int r = 0; r < g.rowCount() && !heard; ++r)
        for (int j : noteColumns) {
          const uint8_t v = g.at(r, j);
          if (v == 0 || v == 0xFF) continue;
          anyNote = true;
          const int64_t from = std::max<int64_t>(r + 1, d.firstRow), to = std::min<int64_t>(songRows, d.lastRow);
          if (from <= to) heard = true;
        }
      if (anyNote && !heard)
        warning(d.where, "the window " + std::to_string(d.firstRow) + ".." + std::to_string(d.lastRow) + " of " +
                             name + " hides all its notes");
    }
  }
  for (const auto& [name, p] : patterns_)
    if (!p.used) warning(p.where, "pattern " + quoted(name) + " is never played");
  for (const auto& [name, sec] : sections_)
    if (!sec.used) warning(sec.where, "section " + quoted(name) + " is never played");
}

// The image's size before it is written: its records as emit lays them out.
bool Compiler::imageFits() {
  // Adds up what emit writes: the header, two bytes per device (kind and order), three per send,
  // and for each device with rows its record header (2 bytes for the master), samples, granular
  // block and rows x columns. The check runs after each device, so the error names the device that
  // crosses the limit.
  int64_t bytes = kHeaderSize + 2 * static_cast<int64_t>(devices_.size()) + 3 * static_cast<int64_t>(sends_.size());
  for (const DeviceInfo& d : devices_) {
    if (!d.usesRows()) continue;
    bytes += d.kind == 0 ? 2 : kRecordHeaderSize;
    if (d.kind == 18) {
      bytes += 1;
      for (const SampleEntry& entry : d.samples)
        bytes += kSampleEntryHeaderSize + static_cast<int64_t>(entry.data.size());
    }
    if (d.kind == 23) bytes += kGranularBlockSize;
    bytes += int64_t{d.grid.rowCount()} * d.columnCount();
    if (bytes > kMaxImageBytes)
      return error(d.where, (d.kind == 0 ? std::string("the master") : "device " + quoted(d.name)) +
                                " takes the image past " + std::to_string(kMaxImageBytes >> 20) + " MiB");
  }
  return true;
}

// Writes the image: the 4-byte magic, tempo, rows per beat, the length as 32-bit little-endian,
// the device kinds, the order, and the sends. Then comes one record for each device with rows. The
// cells are stored column by column: all rows of column 0, then all rows of column 1, and so on.
std::vector<uint8_t> Compiler::emit(const std::vector<int>& order) {
  std::vector<uint8_t> out = {'M', 'V', 'M', 0};
  auto put16 = [&](int v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  out.push_back(static_cast<uint8_t>(*tempo_));
  out.push_back(static_cast<uint8_t>(*rowsPerBeat_));
  put32(static_cast<uint32_t>(*length_));
  out.push_back(static_cast<uint8_t>(devices_.size()));
  for (const DeviceInfo& d : devices_) out.push_back(static_cast<uint8_t>(d.kind));
  for (int i : order) out.push_back(static_cast<uint8_t>(i));
  out.push_back(static_cast<uint8_t>(sends_.size()));
  for (const SendInfo& s : sends_) {
    out.push_back(static_cast<uint8_t>(s.source));
    out.push_back(static_cast<uint8_t>(s.destination));
    out.push_back(static_cast<uint8_t>(s.amount));
  }
  for (const DeviceInfo& d : devices_) {
    if (!d.usesRows()) continue;
    const Grid& g = d.grid;
    const int rows = g.rowCount();
    if (d.kind != 0) {
      put16(d.firstRow);
      put16(d.lastRow);
      put16(rows);
      out.push_back(static_cast<uint8_t>(d.voices));
    } else {
      put16(rows);
    }
    if (d.kind == 18) {
      out.push_back(static_cast<uint8_t>(d.samples.size()));
      for (size_t e = 0; e < d.samples.size(); ++e) {
        const SampleEntry& entry = d.samples[e];
        out.push_back(static_cast<uint8_t>(e));
        put32(static_cast<uint32_t>(entry.data.size()));
        // The second field is the block count times 640. For example, 650 bytes of data are 10
        // blocks, giving 6400.
        put32(static_cast<uint32_t>(entry.data.size() / kGsmBlockBytes * 640));
        out.insert(out.end(), entry.format.begin(), entry.format.end());
        out.insert(out.end(), entry.data.begin(), entry.data.end());
      }
    }
    if (d.kind == 23) out.insert(out.end(), d.granular, d.granular + kGranularBlockSize);
    for (int j = 0; j < g.columns; ++j)
      for (int r = 0; r < rows; ++r) out.push_back(g.at(r, j));
  }
  return out;
}

// Runs the passes in the order they depend on each other, returning false at the first pass that
// ends with errors. The master is created first, so it is always device 0.
bool Compiler::run(CompiledSong* song) {
  DeviceInfo master;
  master.name = "master";
  master.kind = 0;
  devices_.push_back(master);
  deviceIndex_["master"] = 0;

  // Every statement is declared even after an error, so all declaration errors are reported
  // together.
  for (const Statement& s : source_.statements) declare(s);
  if (!report_->errors.empty()) return false;
  const SourceLocation top{0, 1, 1};
  if (!tempo_) error(top, "the song needs its tempo: 'tempo BEATS-PER-MINUTE'");
  if (!rowsPerBeat_) error(top, "the song needs its rows per beat: 'rows-per-beat N'");
  if (!length_) error(top, "the song needs its length in rows: 'length ROWS'");
  if (!report_->errors.empty()) return false;

  for (size_t i = 0; i < devices_.size(); ++i) {
    DeviceInfo& d = devices_[i];
    // A device whose kind makes no device keeps no rows or settings. Anything in its block other
    // than a send is an error.
    if (!d.usesRows()) {
      for (const Statement* body : d.bodies)
        for (const Statement& s : body->block)
          if (!(s.tokens[0].type == TokenType::Word && s.tokens[0].text == "send"))
            error(s.where, std::string(kindName(d.kind)) + " makes no device: its block can only hold sends");
      continue;
    }
    // Settings come first, because 'channels' fixes the column count. The grid is reset next, and
    // 'rows' is applied last.
    deviceSettings(d, static_cast<int>(i));
    d.grid.reset(d.columnCount(), columnDefaults(d));
    deviceRows(d, static_cast<int>(i));
  }
  if (!report_->errors.empty()) return false;

  // Everything that writes rows or sends, in the order the song gives it.
  const int64_t songEnd = std::min<int64_t>(*length_, kMaxRows);
  // Runs in source order, so a later play or row statement overwrites cells an earlier one wrote.
  for (const Statement& s : source_.statements) {
    const Token& head = s.tokens[0];
    if (head.type != TokenType::Word) continue;
    if (head.text == "send") {
      if (s.hasBlock) error(s.where, "send takes no block");
      else sendStatement(s, -1);
      continue;
    }
    if (head.text == "play") {
      if (s.hasBlock) error(s.where, "play takes no block");
      else playStatement(s, -1, 0, 0);
      continue;
    }
    if ((head.text != "device" && head.text != "master") || !s.hasBlock) continue;
    // Every device statement got through declare without error, so its name is in deviceIndex_.
    const int index = head.text == "master" ? 0 : deviceIndex_[s.tokens[1].text];
    DeviceInfo& d = devices_[static_cast<size_t>(index)];
    const std::string what = index == 0 ? std::string("the master") : "device " + quoted(d.name);
    const int end = d.grid.explicitRows >= 0 ? d.grid.explicitRows : static_cast<int>(songEnd);
    Target target{&d.grid, d.kind, d.columnCount(), end, what.c_str()};
    for (const Statement& inner : s.block) {
      const Token& t = inner.tokens[0];
      if (inner.hasBlock) {
        error(inner.where, "unexpected block inside " + what);
        continue;
      }
      if (t.type == TokenType::Word) {
        const std::string& k = t.text;
        if (k == "send") {
          sendStatement(inner, index);
          continue;
        }
        if (!d.usesRows()) continue;
        // Settings were already read by deviceSettings and are passed over here.
        if (k == "rows" || k == "channels" || k == "window" || k == "sample") continue;
        if (d.kind == 23 && (k == "wave" || k == "loop" || k == "loop-start" || k == "loop-end" ||
                             k == "loop-mode" || k == "forward-only" || k == "flags" || k == "root-key" ||
                             k == "bank-offset"))
          continue;
        if (k == "play") {
          playStatement(inner, index, 0, 0);
          continue;
        }
      }
      // Everything left, including statements led by a row number, is a row statement.
      if (d.usesRows()) rowStatement(inner, target);
    }
  }
  if (!report_->errors.empty()) return false;

  std::vector<int> order;
  // The image is checked for size before emit builds it, so an oversized song is never written.
  if (!computeOrder(&order) || !imageFits()) return false;
  warnings();
  song->image = emit(order);
  song->deviceNames.clear();
  song->deviceKinds.clear();
  for (const DeviceInfo& d : devices_) {
    song->deviceNames.push_back(d.name);
    song->deviceKinds.push_back(d.kind);
  }
  song->bankPath = usedBank_;
  // The last word on soundness is the image check the tools share.
  for (const ImageError& f : checkImage(song->image))
    error(top, "the compiled image is not sound: byte " + std::to_string(f.offset) + ": " + f.message);
  if (!report_->errors.empty()) {
    song->image.clear();
    return false;
  }
  return true;
}

}  // namespace

// Orders devices so that every sender comes before its receivers. Sends from or to the master are
// ignored, and the master goes last. At each step the lowest-index free device is placed. For
// example, sends 1->3 and 3->2 give 1, 3, 2, 0. On a loop, *stuck names a device on it.
bool defaultRenderOrder(int deviceCount, const std::vector<std::pair<int, int>>& sends, std::vector<int>* order,
                        int* stuck) {
  // Among the devices free to go, the one declared first; sends to the
  // master do not bind, the master goes last.
  const size_t n = static_cast<size_t>(std::max(deviceCount, 0));
  std::vector<int> pending(n, 0);
  std::vector<char> done(n, 0);
  order->clear();
  for (const auto& [source, destination] : sends)
    if (destination != 0 && source != 0) ++pending[static_cast<size_t>(destination)];
  for (size_t placed = 1; placed < n; ++placed) {
    int next = -1;
    for (size_t i = 1; i < n && next < 0; ++i)
      if (!done[i] && pending[i] == 0) next = static_cast<int>(i);
    if (next < 0) {
      // Walk back from a waiting device through waiting senders: after n
      // steps the walk is on the loop.
      int at = 1;
      while (done[static_cast<size_t>(at)]) ++at;
      for (size_t step = 0; step < n; ++step)
        for (const auto& [source, destination] : sends)
          if (destination == at && source != 0 && !done[static_cast<size_t>(source)]) {
            at = source;
            break;
          }
      *stuck = at;
      return false;
    }
    done[static_cast<size_t>(next)] = 1;
    order->push_back(next);
    for (const auto& [source, destination] : sends)
      if (source == next && destination != 0) --pending[static_cast<size_t>(destination)];
  }
  if (n > 0) order->push_back(0);
  return true;
}

// Supplies the default file reader when none is given, and clears the song before compiling.
bool compileSong(const SongSource& source, const CompileOptions& options, CompiledSong* song, CompileReport* report) {
  CompileOptions withReader = options;
  if (!withReader.reader) withReader.reader = readTextFile;
  Compiler compiler(source, withReader, report);
  *song = CompiledSong{};
  return compiler.run(song);
}

// Loads the song's source through the same reader, reporting a load error instead of compiling,
// then compiles it.
bool compileSongFile(const std::string& path, const CompileOptions& options, SongSource* source, CompiledSong* song,
                     CompileReport* report) {
  const FileReader reader = options.reader ? options.reader : FileReader(readTextFile);
  Diagnostic error;
  if (!loadSongSource(path, reader, source, &error)) {
    report->errors.push_back(error);
    return false;
  }
  return compileSong(*source, options, song, report);
}

// Builds a message of the form 'location: severity: message'.
std::string formatDiagnostic(const SongSource& source, const Diagnostic& d, const char* severity) {
  return locationText(source, d.where) + ": " + severity + ": " + d.message;
}

}  // namespace qm::song
