// The compiler's row placement: rows, ramps, swings and sequences, patterns
// and sections played into the devices' tables.
#include "songtool/language/compiler_state.h"

#include <cmath>

#include "songtool/columns/values.h"
#include "songtool/language/suggest.h"

namespace qm::song::compiler {

namespace {

// Where a ramp written in a unit stands at `step` of `steps`: evenly in what
// is heard, so a pitch in Hz moves by equal ratios (octaves) and a level in
// dB, an interval in st, by equal amounts. The ends are the values written.
double heardAlong(Unit unit, double from, double to, int step, int steps) {
  // A one-row ramp (steps 0) writes its first value. For example, 110 Hz to 440 Hz over 2 steps
  // gives 110 × 4^0.5 = 220 Hz at step 1. Hz ends that are not both positive fall back to a
  // straight line.
  if (step == 0 || steps == 0) return from;
  if (step == steps) return to;
  const double along = static_cast<double>(step) / steps;
  if (unit == Unit::Hz && from > 0 && to > 0) return from * std::pow(to / from, along);
  return from + (to - from) * along;
}

}  // namespace

// The checks run in order: song time first, then derived quantities, then a chord or a single
// byte. A chord puts its k-th note k per-channel strides on. For example, with 3 columns per
// channel, a three-note chord at column 5 writes columns 5, 8 and 11.
bool Compiler::putValue(const Target& target, int64_t row, const Column& column, const Value& value,
                        SourceLocation where) {
  if (value.time) return putSongTime(target, row, column.index, *value.time, where);
  if (value.derived) {
    uint8_t byte = 0;
    // The byte is written only when derivedByte succeeds, so a failed derivation leaves the cell
    // as it was.
    return derivedByte(target, row, column, value, &byte) && put(target, row, column.index, byte, where);
  }
  if (value.chord.empty()) return put(target, row, column.index, value.byte, where);
  const int per = std::max(1, kindDescriptor(static_cast<uint8_t>(target.kind)).perChannelColumns);
  for (size_t k = 0; k < value.chord.size(); ++k)
    if (!put(target, row, column.index + static_cast<int>(k) * per, value.chord[k], where)) return false;
  return true;
}

// The cell first gets the byte 0 through put, which checks the row and spends the budget. The
// SongTime is then kept in grid.songTimes under the cell's index, for the later pass that turns it
// into a byte.
bool Compiler::putSongTime(const Target& target, int64_t row, int column, const SongTime& time, SourceLocation where) {
  Grid& grid = *target.grid;
  // For a row past kMaxRows - 1 the index is not computed; put then rejects that row before the
  // map is touched.
  const size_t cell = row >= 0 && row < kMaxRows ? grid.cellIndex(static_cast<int>(row), column) : 0;
  const bool held = grid.songTimes.count(cell) > 0;
  if (!put(target, row, column, 0, where)) return false;
  grid.songTimes[cell] = time;
  // Only a cell that held no song time before is counted, so writing the same cell again costs
  // nothing against kMaxSongTimeCells.
  if (!held && ++songTimeCells_ > kMaxSongTimeCells) {
    overBudget_ = true;
    return error(where, "the song writes more than " + std::to_string(kMaxSongTimeCells) + " cells in song time");
  }
  return true;
}

// Each column gets the default of its column type. The result seeds a pattern's grid in
// patternFor.
std::vector<uint8_t> Compiler::columnDefaults(const DeviceInfo& d) const {
  std::vector<uint8_t> out(static_cast<size_t>(d.columnCount()));
  for (int j = 0; j < d.columnCount(); ++j)
    out[static_cast<size_t>(j)] = columnDefault(columnType(d.kind, d.columnCount(), j));
  return out;
}

// Every device starts from its kind's defaults: each parameter column that
// the song leaves unwritten in row 0 takes the kind's default byte, so that a
// synth given only notes, or an effect given only its input, sounds. A column
// written in row 0, 'keep' included, stays as written ('keep' there leaves
// the engine's starting value, 0, as older images do). A device without rows
// gets a row 0 of defaults; one whose 'rows 0' says it has none stays empty.
void Compiler::applyDefaults() {
  for (size_t i = 1; i < devices_.size(); ++i) {
    DeviceInfo& d = devices_[i];
    const KindDescriptor& kind = d.descriptor();
    // A device whose 'rows 0' gives it no rows keeps an empty table, and so does a kind without a
    // device.
    if (!kind.hasDevice() || d.grid.explicitRows == 0) continue;
    if (d.grid.rowsUsed == 0) {
      d.grid.ensure(1);
      d.grid.rowsUsed = 1;
    }
    for (int j = 0; j < d.columnCount(); ++j) {
      const ColumnInfo* info = kind.column(j, d.voices);
      if (!info || columnType(d.kind, d.columnCount(), j) != ColumnType::Parameter) continue;
      // A cell already holding the default is left alone, which also keeps a written or unwritten
      // row 0 as it stands.
      if (d.grid.isWritten(0, j) || info->defaultByte == d.grid.at(0, j)) continue;
      d.grid.set(0, j, info->defaultByte);
    }
  }
}

// The count may be 0 to kMaxRows. A negative explicitRows means none has been given yet, so a
// second 'rows' is an error, even one with the same count.
bool Compiler::rowsStatement(const Statement& s, Grid* grid, const char* what) {
  Cursor c(s, 1);
  int rows = 0;
  if (!intNumber(c, 0, kMaxRows, "a row count", &rows) || !expectEnd(c)) return false;
  if (grid->explicitRows >= 0)
    return error(s.where, std::string("the rows of ") + what + " are already given (" +
                              std::to_string(grid->explicitRows) + ")");
  grid->explicitRows = rows;
  return true;
}

// The call comes before `&& ok`, so every 'rows' statement in every body is checked and each of
// their errors is reported, not only the first.
bool Compiler::deviceRows(DeviceInfo& d, int index) {
  bool ok = true;
  const std::string what = index == 0 ? std::string("the master") : "device " + quoted(d.name);
  for (const Statement* body : d.bodies)
    for (const Statement& s : body->block)
      if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows")
        ok = rowsStatement(s, &d.grid, what.c_str()) && ok;
  return ok;
}

// A device's (or the master's) block in the pass that writes rows: its
// sends, plays and rows in the order it gives them.
void Compiler::deviceBlock(const Statement& s, int64_t songEnd) {
  const Token& head = s.tokens[0];
  const int index = head.text == "master" ? 0 : deviceIndex_[s.tokens[1].text];
  DeviceInfo& d = devices_[static_cast<size_t>(index)];
  const std::string what = index == 0 ? std::string("the master") : "device " + quoted(d.name);
  // The table ends at its own 'rows N', otherwise at the song's end. That end bounds 'from', a
  // lone 'every' and a swing without a place.
  const int end = d.grid.explicitRows >= 0 ? d.grid.explicitRows : static_cast<int>(songEnd);
  Target target{&d.grid, d.kind, d.columnCount(), end, what.c_str(), &d};
  for (const Statement& inner : s.block) {
    const Token& t = inner.tokens[0];
    if (inner.hasBlock) {
      error(inner.where, "unexpected block inside " + what);
      continue;
    }
    if (t.type == TokenType::Word) {
      const std::string& k = t.text;
      // Sends are taken even from devices without rows; what follows is only for devices with
      // rows.
      if (k == "send") {
        sendStatement(inner, index);
        continue;
      }
      if (!d.usesRows()) continue;
      // These statements are dealt with in other passes, so here they are passed over rather than
      // read as column names.
      if (k == "rows" || k == "channels" || k == "window" || k == "sample") continue;
      if (d.descriptor().extraBlock == ExtraBlock::GranularBlock && isGranularStatement(k)) continue;
      if (k == "play") {
        playStatement(inner, index, 0, 0, 0);
        continue;
      }
    }
    // Everything else, numbered rows included, goes to rowStatement, which reports what it cannot
    // read.
    if (d.usesRows()) rowStatement(inner, target);
  }
}

// Resolved columns are cached by kind, column count and name, because the same names come back for
// every row statement. A derived name resolves to its byte column with `derived` pointing at it.
bool Compiler::resolveColumn(const Target& target, const Token& name, Column* column) {
  const auto key = std::make_tuple(target.kind, target.columnCount, name.text);
  if (auto found = columnCache_.find(key); found != columnCache_.end()) {
    *column = found->second;
    return true;
  }
  if (findColumn(target.kind, target.columnCount, name.text, column)) {
    columnCache_[key] = *column;
    return true;
  }
  for (const DerivedColumn& derived : kindDescriptor(static_cast<uint8_t>(target.kind)).derivedColumns)
    if (name.text == derived.name && findColumn(target.kind, target.columnCount, derived.column, column)) {
      column->derived = &derived;
      columnCache_[key] = *column;
      return true;
    }
  std::string known;
  std::vector<std::string> names;
  // The error lists at most 40 distinct column names, while up to 256 names go to the suggestion
  // search.
  const int shown = std::min(target.columnCount, 40);
  for (int j = 0; j < std::min(target.columnCount, 256); ++j) {
    const std::string n = columnName(target.kind, target.columnCount, j);
    names.push_back(n);
    // Names repeat across channels, so a name already in `known` (found as " name,") is not listed
    // again.
    if (j >= shown || known.find(" " + n + ",") != std::string::npos) continue;
    known += " " + n + ",";
  }
  if (!known.empty()) known.pop_back();
  const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(target.kind));
  std::string hint;
  for (const ColumnInfo& c : kind.perChannel) {
    if (!c.name) continue;
    names.push_back(c.name);
    // "note3" on a device of two channels is no misspelling.
    const std::string base = c.name;
    // For example, "note3" on a device of two channels is base "note" followed only by digits. It
    // gets the channel count as its hint instead of a spelling suggestion.
    if (kind.readsVoices && name.text.size() > base.size() && name.text.starts_with(base) &&
        name.text.find_first_not_of("0123456789", base.size()) == std::string::npos) {
      // Channels are counted from the table: (columns - fixed) / per-channel columns, with at
      // least 1 as divisor so a kind without channel columns does not divide by zero.
      const int channels = (target.columnCount - kind.fixedColumns) / std::max(1, kind.perChannelColumns);
      hint = "; the device has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
             " (set them with 'channels N')";
    }
  }
  if (hint.empty()) hint = didYouMean(name.text, names);
  if (target.columnCount == 0) return error(name.where, std::string(kind.name) + " has no columns");
  return error(name.where, quoted(name.text) + " is no column of " + kind.name +
                               (kind.role == KindRole::Master ? "" : " with " + std::to_string(target.columnCount) + " columns") +
                               hint + " (columns:" + known + ")");
}

// The row is checked against the absolute limit and then against the table's own 'rows N'. Only
// then is the budget spent and the table grown, so a rejected row costs nothing.
bool Compiler::put(const Target& target, int64_t row, int column, uint8_t value, SourceLocation where) {
  if (row > kMaxRows - 1)
    return error(where, "row " + std::to_string(row) + " is past the last possible row 65534" + sectionContext());
  if (target.grid->explicitRows >= 0 && row >= target.grid->explicitRows)
    return error(where, "row " + std::to_string(row) + " is outside " + target.what + ", which has " +
                            std::to_string(target.grid->explicitRows) + " rows");
  // spend comes first, so a row within the table still counts toward the song's work, even when
  // growTable has nothing to add.
  if (!spend(1, where) || !growTable(target, row, where)) return false;
  target.grid->set(static_cast<int>(row), column, value);
  // A row too slow is reported where its tempo was written.
  if (target.grid == &devices_[pacingMaster_].grid &&
      (column == kMasterRowsPerBeatColumn || column == kMasterTempoColumn))
    masterPaceWhere_[target.grid->cellIndex(static_cast<int>(row), column)] = where;
  return true;
}

// Only rows past rowsUsed add cells. For example, rowsUsed 4, row 9 and 8 columns add (9 + 1 - 4)
// × 8 = 48 cells. The counter is shared by every device and pattern.
bool Compiler::growTable(const Target& target, int64_t row, SourceLocation where) {
  const Grid& grid = *target.grid;
  if (row < grid.rowsUsed) return true;
  tableCells_ += (row + 1 - grid.rowsUsed) * grid.columns;
  if (tableCells_ <= kMaxTableCells) return true;
  overBudget_ = true;
  return error(where, "row " + std::to_string(row) + " of " + target.what + " takes the song's rows past " +
                          std::to_string(kMaxTableCells >> 20) + " MiB (devices and patterns together)");
}

// The rows a position clause names: "at R, R", "rows A..B" / "A..B", "from A", each with "every K".
// A row is a number from 0 or a bar position from 1 ("b17.3.2"); a step is
// rows, or beats or bars at the rows per beat where the rows start.
bool Compiler::positions(Cursor& c, const Target& target, std::vector<int>* rows, bool* isRange, int* first, int* last) {
  // With no clause at all, the value goes to row 0. A lone 'every K' covers the whole table from
  // row 0. For example, 'rows 0..7' with a step of 3 gives rows 0, 3 and 6: a last row off the
  // step is not written.
  int every = 1;
  const Token* everyInBeats = nullptr;
  bool haveEvery = false;
  *isRange = false;
  rows->clear();
  if (c.atEnd()) {
    rows->push_back(0);
    return true;
  }
  if (c.isWord("every")) {
    ++c.i;
    if (!rowStep(c, "a row step", &every, &everyInBeats)) return false;
    haveEvery = true;
  }
  if (c.isWord("at")) {
    // 'every' is read only before the place, and 'at' names its rows one by one, so the two cannot
    // go together.
    if (haveEvery) return error(c.here(), "'every' goes with 'rows A..B' or 'from A', not with 'at'");
    ++c.i;
    while (true) {
      int r = 0;
      if (!row(c, kMaxRows - 1, false, "a row", &r)) return false;
      rows->push_back(r);
      if (!c.isType(TokenType::Comma)) break;
      ++c.i;
    }
  } else if (c.isWord("rows") || c.isType(TokenType::Number) ||
             (c.isType(TokenType::Word) && isBarPosition(c.peek()->text))) {
    if (c.isWord("rows")) ++c.i;
    if (!range(c, kMaxRows - 1, "a row", first, last)) return false;
    *isRange = true;
  } else if (c.isWord("from")) {
    ++c.i;
    const std::string written = c.peek() ? c.peek()->text : std::string();
    if (!row(c, kMaxRows - 1, false, "a row", first)) return false;
    *last = target.end - 1;
    if (*last < *first)
      return error(c.here(), "'from " + written + "' starts past the end of " + target.what + " (" +
                                 std::to_string(target.end) + " rows)");
    *isRange = true;
  } else if (haveEvery) {
    *first = 0;
    *last = target.end - 1;
    *isRange = true;
  } else {
    return error(c.here(), "expected where: 'at ROW', 'rows FIRST..LAST', 'from ROW' or 'every STEP'");
  }
  // A step in beats is turned into rows at the rows per beat of the range's first row, or of row 0
  // for a lone list.
  if (everyInBeats && !beatsToRows(*everyInBeats, *isRange ? *first : 0, &every)) return false;
  if (*isRange)
    for (int r = *first; r <= *last; r += every) rows->push_back(r);
  return expectEnd(c);
}

// Dispatch runs on the first tokens. A row number or bar position goes to rowItems. Otherwise a
// column name is followed by a tempo swing, a ramp or two-value swing, a sequence, or a single
// value.
bool Compiler::rowStatement(const Statement& s, const Target& target) {
  Cursor c(s);
  const Token& head = s.tokens[0];
  if (head.type == TokenType::Number || (head.type == TokenType::Word && isBarPosition(head.text)))
    return rowItems(s, target);
  if (head.type != TokenType::Word) return error(head.where, "expected a column name or a row number, found " + describe(head));
  Column column;
  if (!resolveColumn(target, head, &column)) return false;
  ++c.i;
  if (c.atEnd()) return error(c.here(), "expected a value after " + quoted(head.text));

  // Here 'swing' is the second token after the column, as in "tempo 124 swing 56%": swingTempos
  // works out the long and the short row's values.
  if (c.isWord("swing", 1)) {
    // "tempo 124 swing 56%": long and short rows in turn, 56:44, the pair as
    // long as two rows at 124.
    Value longRow, shortRow;
    const Token& tempo = *c.peek();
    c.i += 2;
    if (!swingTempos(tempo, c.peek(), column, target, &longRow, &shortRow)) return false;
    ++c.i;
    std::vector<int> rows;
    bool isRange = false;
    int first = 0, last = 0;
    const SourceLocation where = c.here();
    if (c.atEnd()) {
      // Without a place, the whole table swings.
      first = 0;
      last = target.end - 1;
      // Without 'rows N' a pattern's end is -1, so `last` is below 0 and the table has no length
      // to swing over.
      if (last < 0) return error(where, "a swing in a pattern without 'rows N' needs 'rows FIRST..LAST'");
      for (int r = first; r <= last; ++r) rows.push_back(r);
    } else {
      if (!positions(c, target, &rows, &isRange, &first, &last)) return false;
      if (!isRange) return error(where, "a swing needs 'rows FIRST..LAST' or 'from ROW' (or nothing: the whole table)");
    }
    for (int r : rows)
      if (!putValue(target, r, column, ((r - first) & 1) ? shortRow : longRow, s.where)) return false;
    return true;
  }

  // In the two-value form, 'ramp' interpolates between its ends and 'swing' alternates them row by
  // row.
  if (c.isWord("ramp") || c.isWord("swing")) {
    const bool ramp = c.isWord("ramp");
    if (ramp && column.derived)
      return error(c.here(), "a ramp runs over bytes: ramp " + quoted(column.derived->column) + ", not " +
                                 quoted(column.derived->name));
    ++c.i;
    Value a, b;
    const Token* ta = c.peek();
    if (!ta) return error(c.here(), "expected the first value");
    if (!columnValue(*ta, column, target, &a)) return false;
    ++c.i;
    if (c.isWord("to")) ++c.i;
    const Token* tb = c.peek();
    if (!tb) return error(c.here(), "expected the second value");
    if (!columnValue(*tb, column, target, &b)) return false;
    ++c.i;
    if (!a.chord.empty() || !b.chord.empty())
      return error(a.chord.empty() ? tb->where : ta->where,
                   std::string(ramp ? "a ramp" : "a swing") + " takes notes, not chords");
    if (ramp && a.time.has_value() != b.time.has_value())
      return error(ta->where, "a ramp runs from song time to song time, or between values of another kind: write "
                              "both ends in song time or neither");
    // Ends written in the column's unit move evenly in what is heard.
    double fromHeard = 0, toHeard = 0;
    // Interpolation in what is heard is used only for a ramp whose ends are both measures
    // convertible into the column's unit. Plain numbers ramp over bytes through rampValue.
    const bool heard = ramp && !a.time && ta->type == TokenType::Measure && tb->type == TokenType::Measure &&
                       column.info && toColumnUnit(*column.info, ta->amount, ta->unit, &fromHeard) &&
                       toColumnUnit(*column.info, tb->amount, tb->unit, &toHeard);
    std::vector<int> rows;
    bool isRange = false;
    int first = 0, last = 0;
    const SourceLocation where = c.here();
    if (!positions(c, target, &rows, &isRange, &first, &last)) return false;
    if (!isRange) return error(where, std::string(ramp ? "a ramp" : "a swing") + " needs 'rows FIRST..LAST' or 'from ROW'");
    for (int r : rows) {
      Value v;
      if (ramp && a.time) {
        // Song time moves in a straight line, worked out at the row's tempo
        // (see resolveSongTimes); each row then takes its nearest byte.
        SongTime t = *a.time;
        t.toAmount = b.time->amount;
        t.toInBeats = b.time->inBeats;
        t.toToken = b.time->token;
        // Only the position along the ramp is stored here. The straight line between the two song
        // times is worked out later at each row's tempo.
        t.step = r - first;
        t.steps = last - first;
        v.time = t;
      } else if (heard) {
        v.byte = nearestByte(*column.info, heardAlong(column.info->unit, fromHeard, toHeard, r - first, last - first),
                             nullptr);
      } else if (ramp) {
        v.byte = static_cast<uint8_t>(rampValue(a.byte, b.byte, r - first, last - first));
      } else {
        v = ((r - first) & 1) ? b : a;
      }
      if (!putValue(target, r, column, v, s.where)) return false;
    }
    return true;
  }

  // A sequence writes one value per step from its start row. Brackets are skipped and "." advances
  // without writing. For example, 'seq at 4 step 2 C-4 . E-4' writes rows 4 and 8 and leaves row 6
  // alone.
  if (c.isWord("seq")) {
    ++c.i;
    int start = 0, step = 1;
    if (c.isWord("at")) {
      ++c.i;
      if (!row(c, kMaxRows - 1, false, "a row", &start)) return false;
    }
    if (c.isWord("step")) {
      ++c.i;
      const Token* inBeats = nullptr;
      // A step in beats is converted at the rows per beat of the sequence's start row.
      if (!rowStep(c, "a row step", &step, &inBeats) || (inBeats && !beatsToRows(*inBeats, start, &step))) return false;
    }
    int64_t r = start;
    bool any = false;
    while (!c.atEnd()) {
      const Token& t = *c.peek();
      ++c.i;
      if (t.type == TokenType::LeftBracket || t.type == TokenType::RightBracket) continue;
      Value v;
      if (!columnValue(t, column, target, &v)) return false;
      // "." in a sequence only moves on: it writes nothing.
      if (t.type != TokenType::Dot && !putValue(target, r, column, v, t.where)) return false;
      r += step;
      any = true;
    }
    if (!any) return error(c.here(), "a sequence needs values");
    return true;
  }

  Value v;
  // "2 rows" meant as song time: a byte, then a place with no range.
  if (c.isType(TokenType::Number) && (c.isWord("rows", 1) || c.isWord("beats", 1)) && c.i + 2 == s.tokens.size() &&
      column.info && (column.info->unit == Unit::Ms || column.info->unit == Unit::Seconds))
    return error(c.peek()->where, "song time is written without a space: " + c.peek()->text + c.peek(1)->text +
                                      " (a number alone is the column's byte)");
  // A single value goes to every row of its place, or to row 0 when the statement names no place.
  if (!columnValue(*c.peek(), column, target, &v)) return false;
  ++c.i;
  std::vector<int> rows;
  bool isRange = false;
  int first = 0, last = 0;
  if (!positions(c, target, &rows, &isRange, &first, &last)) return false;
  for (int r : rows)
    if (!putValue(target, r, column, v, s.where)) return false;
  return true;
}

// "ROW: name value name value value ..." (a value without a name goes to
// the column after the last one written; first the first per-channel column).
bool Compiler::rowItems(const Statement& s, const Target& target) {
  Cursor c(s);
  int row = 0;
  if (!this->row(c, kMaxRows - 1, false, "a row", &row)) return false;
  if (!c.isType(TokenType::Colon)) return error(c.here(), "expected ':' after the row");
  ++c.i;
  const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(target.kind));
  // Channel kinds start at their first note column; the others at column 0.
  int next = kind.perChannelColumns > 0 && kind.readsVoices ? kind.fixedColumns : 0;
  if (c.atEnd()) return error(c.here(), "a row needs values");
  // A derived quantity waits for the rest of its row: it is heard against a
  // column the row may write after it.
  std::vector<std::pair<Column, Value>> derived;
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
      // A named column moves the position, so the unnamed values after it continue from there.
      next = column.index;
    } else {
      if (next >= target.columnCount)
        return error(t.where, "no column left for this value (" + std::string(target.what) + " has " +
                                  std::to_string(target.columnCount) + " columns)");
      column.index = next;
      column.type = columnType(target.kind, target.columnCount, next);
      column.info = columnInfo(target.kind, target.columnCount, next);
    }
    const Token& value = *c.peek();
    Value v;
    if (!columnValue(value, column, target, &v)) return false;
    ++c.i;
    if (v.derived)
      derived.emplace_back(column, v);
    else if (value.type != TokenType::Dot && !putValue(target, row, column, v, value.where))
      return false;
    // After a chord, the next value goes past its last note.
    const int chordSpan = v.chord.empty() ? 0 : (static_cast<int>(v.chord.size()) - 1) * std::max(1, kind.perChannelColumns);
    // For example, a three-note chord at column 2 with 3 columns per channel gives next = 2 + 2 ×
    // 3 + 1 = 9.
    next = column.index + chordSpan + 1;
  }
  for (const auto& [column, v] : derived)
    if (!putValue(target, row, column, v, v.written->where)) return false;
  return true;
}

// Clauses may come in any order, and a later one replaces an earlier one: a second 'at' clears the
// first one's rows. Without 'at', the pattern starts at row 0.
bool Compiler::placement(Cursor& c, Placement* p) {
  const Token* everyInBeats = nullptr;
  while (!c.atEnd()) {
    if (c.isWord("at")) {
      ++c.i;
      p->starts.clear();
      while (true) {
        int r = 0;
        if (!row(c, kMaxRows - 1, false, "a row", &r)) return false;
        p->starts.push_back(r);
        if (!c.isType(TokenType::Comma)) break;
        ++c.i;
      }
    } else if (c.isWord("times")) {
      ++c.i;
      if (!intNumber(c, 1, kMaxRows, "a repeat count", &p->times)) return false;
    } else if (c.isWord("every")) {
      ++c.i;
      if (!rowStep(c, "a row step", &p->every, &everyInBeats)) return false;
    } else if (c.isWord("transpose")) {
      ++c.i;
      const Token* t = c.peek();
      // "+5", "-3", "5", or in semitones: "+5st".
      if (t && t->type == TokenType::Measure && t->unit == "st" && t->amount == std::floor(t->amount) &&
          std::fabs(t->amount) <= kMaxTranspose) {
        p->transpose = static_cast<int>(t->amount);
        ++c.i;
      } else if (!intNumber(c, -kMaxTranspose, kMaxTranspose, "a transposition in semitones", &p->transpose)) {
        return false;
      }
    } else {
      return error(c.here(), "expected 'at ROW', 'times N', 'every STEP' or 'transpose SEMITONES', found " +
                                 describe(*c.peek()));
    }
  }
  if (p->starts.empty()) p->starts.push_back(0);
  // Beats are counted where the first copy starts.
  return !everyInBeats || beatsToRows(*everyInBeats, p->starts.front(), &p->every);
}

// A pattern is compiled once per device, because its columns depend on that device's column count.
// Failures are remembered too, so a broken pattern reports its errors once and then just returns
// null.
const Grid* Compiler::patternFor(PatternInfo& pattern, int device) {
  auto found = pattern.compiled.find(device);
  if (found != pattern.compiled.end()) return &found->second;
  if (pattern.failed.count(device)) return nullptr;
  DeviceInfo& d = devices_[static_cast<size_t>(device)];
  Grid& grid = pattern.compiled[device];
  // The grid starts from the device's column defaults, and its 'rows' statements are read before
  // any row, so `end` is known while the rows are placed.
  grid.reset(d.columnCount(), columnDefaults(d));
  const std::string what = "pattern " + quoted(pattern.name);
  bool ok = true;
  for (const Statement& s : pattern.statement->block)
    if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows") ok = rowsStatement(s, &grid, what.c_str()) && ok;
  const int end = grid.explicitRows >= 0 ? grid.explicitRows : -1;
  Target target{&grid, d.kind, d.columnCount(), end, what.c_str(), &d};
  for (const Statement& s : pattern.statement->block) {
    if (s.tokens[0].type == TokenType::Word && s.tokens[0].text == "rows") continue;
    if (s.hasBlock) {
      ok = error(s.where, "a pattern holds rows, not blocks");
      continue;
    }
    // 'from' and 'every' are searched for among all the statement's tokens, so the check holds for
    // any form of row statement.
    if (end < 0 && std::any_of(s.tokens.begin(), s.tokens.end(), [](const Token& t) {
          return t.type == TokenType::Word && (t.text == "from" || t.text == "every");
        })) {
      ok = error(s.where, "'from' and 'every' in a pattern need its length: add 'rows N' to the pattern");
      continue;
    }
    ok = rowStatement(s, target) && ok;
  }
  // A pattern with any failed statement is dropped whole; playing it elsewhere later returns null
  // at once.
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

// The pattern is marked used before it is compiled, so a pattern that fails to compile is not also
// warned as never played.
bool Compiler::placePattern(PatternInfo& pattern, int device, int64_t offset, const Placement& p, SourceLocation where) {
  DeviceInfo& d = devices_[static_cast<size_t>(device)];
  if (!d.usesRows()) return error(where, "device " + quoted(d.name) + " has no rows to place a pattern in");
  if (pattern.device >= 0 && pattern.device != device)
    return error(where, "pattern " + quoted(pattern.name) + " is for device " +
                            quoted(devices_[static_cast<size_t>(pattern.device)].name) + ", not " + quoted(d.name));
  if (pattern.kind >= 0 && pattern.kind != d.kind)
    return error(where, "pattern " + quoted(pattern.name) + " is for " + kindDescriptor(pattern.kind).name + ", device " +
                            quoted(d.name) + " is " + kindDescriptor(d.kind).name);
  pattern.used = true;
  const Grid* g = patternFor(pattern, device);
  if (!g) return false;
  const int length = g->rowCount();
  // Without 'every', the copies follow each other back to back, one pattern length apart.
  const int every = p.every > 0 ? p.every : length;
  const std::string what = "device " + quoted(d.name);
  Target target{&d.grid, d.kind, d.columnCount(), 0, what.c_str(), &d};
  const int64_t copies = boundedProduct(static_cast<int64_t>(p.starts.size()), p.times);
  // The whole placement is paid for up front: copies × written rows × columns. For example, two
  // starts played 3 times each, with 16 rows of 4 columns, cost 6 × 64 = 384 before anything is
  // written.
  if (!spend(boundedProduct(copies, int64_t{std::min(g->rowsUsed, length)} * g->columns), where)) return false;
  // All flags stay false when the transposition is 0, so notes are then copied without being
  // looked at.
  std::vector<char> noteColumn(static_cast<size_t>(g->columns));
  for (int j = 0; j < g->columns; ++j)
    noteColumn[static_cast<size_t>(j)] = p.transpose != 0 && columnType(d.kind, g->columns, j) == ColumnType::Note;
  // For example, starts 0 and 32, times 2, every 16 give copies at offset + 0, 16, 32 and 48.
  for (int start : p.starts)
    for (int t = 0; t < p.times; ++t) {
      const int64_t base = offset + start + int64_t{t} * every;
      for (int r = 0; r < g->rowsUsed && r < length; ++r)
        for (int j = 0; j < g->columns; ++j) {
          // Only cells the pattern wrote are copied, so the device keeps its own bytes wherever
          // the pattern left a cell unwritten.
          if (!g->isWritten(r, j)) continue;
          uint8_t v = g->at(r, j);
          if (noteColumn[static_cast<size_t>(j)] && !transposed(target, r, j, p.transpose, &v, where)) return false;
          if (!put(target, base + r, j, v, where)) return false;
        }
      // Song times are copied after the bytes, at the same cell in each copy; a song time past the
      // pattern's length is left out like any other row.
      for (const auto& [cell, time] : g->songTimes) {
        const int r = static_cast<int>(cell / static_cast<size_t>(g->columns));
        if (r < length && !putSongTime(target, base + r, static_cast<int>(cell % static_cast<size_t>(g->columns)), time, where))
          return false;
      }
    }
  return true;
}

// A note of a pattern moved by a placement's transposition; "nothing" and
// "off" stay as they are.
bool Compiler::transposed(const Target& target, int row, int column, int semitones, uint8_t* note,
                          SourceLocation where) {
  if (*note == 0 || *note == 0xFF) return true;
  const uint8_t from = *note;
  // A note that transposeNote cannot move out of range is an error, not a clamp.
  if (transposeNote(from, semitones, note)) return true;
  const std::string name = noteName(from).empty() ? "byte " + std::to_string(from) : noteName(from);
  return error(where, "transpose " + std::string(semitones > 0 ? "+" : "") + std::to_string(semitones) + " takes " +
                          name + " (row " + std::to_string(row) + ", " + columnName(target.kind, target.columnCount, column) +
                          ") out of the notes C-0 to B-15" + sectionContext());
}

// The length is computed once and memoized. The `measuring` flag catches a section that reaches
// itself while being measured, which gives -1. A 'rows N' in the section wins over what its plays
// reach; an unreadable count makes it 0.
int Compiler::sectionLength(SectionInfo& section) {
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
      if (!intNumber(c, 0, kMaxRows, "a row count", &explicitRows) || !expectEnd(c)) explicitRows = 0;
      continue;
    }
    if (!c.isWord("play")) continue;
    ++c.i;
    const Token* name = nullptr;
    if (!word(c, "a pattern name", &name)) continue;
    int on = -1;
    if (c.isWord("on")) {
      // An unknown device leaves `on` at -1, but both tokens are still skipped so the placement
      // clauses can be read.
      if (const Token* dn = c.peek(1); dn && deviceIndex_.count(dn->text)) on = deviceIndex_[dn->text];
      c.i += 2;
    }
    Placement p;
    if (!placement(c, &p)) continue;
    int length = 0;
    if (auto pi = patterns_.find(name->text); pi != patterns_.end()) {
      // Measured on the device it plays on, so that what it writes is checked there.
      const int device = pi->second.device >= 0 ? pi->second.device
                         : on >= 0 && devices_[static_cast<size_t>(on)].kind == pi->second.kind
                             ? on
                             : firstDeviceOfKind(pi->second.kind);
      const Grid* g = device >= 0 ? patternFor(pi->second, device) : nullptr;
      length = g ? g->rowCount() : 0;
    } else if (auto si = sections_.find(name->text); si != sections_.end()) {
      // A nested section that fails to measure counts as 0 rows here; its error has already been
      // given.
      length = std::max(0, sectionLength(si->second));
    }
    const int every = p.every > 0 ? p.every : length;
    // The section ends where its furthest copy ends, over every start of every play.
    for (int start : p.starts) end = std::max<int64_t>(end, placementEnd(start, p.times, every, length));
  }
  section.measuring = false;
  section.length = explicitRows >= 0 ? explicitRows : static_cast<int>(end);
  return section.length;
}

// Index 0 is searched too, so a kind matching the master's gives 0. When no device has the kind,
// the result is -1.
int Compiler::firstDeviceOfKind(int kind) const {
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].kind == kind) return static_cast<int>(i);
  return -1;
}

// "play NAME [on DEVICE] [at R, R] [times N] [every K]"; `device` is the
// enclosing device or -1; `offset` the row where the enclosing section starts.
bool Compiler::playStatement(const Statement& s, int device, int64_t offset, int depth, int transpose) {
  // A name is looked up as a pattern first, then as a section, so a pattern hides a section of the
  // same name. Inside a device, `on` is that device and 'on DEVICE' is refused.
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
    if (found == deviceIndex_.end()) return error(dn->where, noDevice(dn->text));
    on = found->second;
  }
  Placement p;
  if (!placement(c, &p)) return false;
  // A section's transposition adds to the play's own: a section played at +2 that plays a pattern
  // at +3 moves it by 5.
  p.transpose += transpose;
  if (auto pi = patterns_.find(name->text); pi != patterns_.end()) {
    PatternInfo& pattern = pi->second;
    if (on < 0) {
      if (pattern.device < 0)
        return error(s.where, "pattern " + quoted(pattern.name) + " is for every " + kindDescriptor(pattern.kind).name +
                                  ": say which device plays it with 'on DEVICE'");
      on = pattern.device;
    }
    return placePattern(pattern, on, offset, p, name->where);
  }
  if (auto si = sections_.find(name->text); si != sections_.end()) {
    if (device >= 0 || on >= 0) return error(name->where, quoted(name->text) + " is a section: play it outside devices, without 'on'");
    SectionInfo& section = si->second;
    section.used = true;
    // The section is marked used before the depth check, so one rejected for depth is not also
    // warned as never played.
    if (depth > 16) return error(s.where, "sections nested more than 16 deep (does a section play itself?)");
    const int length = sectionLength(section);
    if (length < 0) return false;
    const int every = p.every > 0 ? p.every : length;
    const int64_t copies = boundedProduct(static_cast<int64_t>(p.starts.size()), p.times);
    // Every copy is paid for by the statements it will visit, each at kStatementCells, before any
    // of them runs.
    const int64_t visits = static_cast<int64_t>(section.statement->block.size()) * kStatementCells;
    if (!spend(boundedProduct(copies, visits), name->where))
      return false;
    // The entry is pushed for the play's duration and popped after it, so sectionContext names the
    // section being played when an error comes up inside it.
    sectionPlays_.push_back({&section.name, name->where});
    const bool ok = playSection(section, p, offset, every, depth);
    sectionPlays_.pop_back();
    return ok;
  }
  std::vector<std::string> names;
  for (const auto& [known, pattern] : patterns_) names.push_back(known);
  for (const auto& [known, section] : sections_) names.push_back(known);
  return error(name->where, "no pattern or section named " + quoted(name->text) + didYouMean(name->text, names));
}

// Only 'play' statements run here; the section's other statements are not played. Each copy starts
// at offset + start + t × every, and the `&& ok` order runs every statement of a copy even after
// one fails.
bool Compiler::playSection(const SectionInfo& section, const Placement& p, int64_t offset, int every, int depth) {
  bool ok = true;
  for (int start : p.starts)
    for (int t = 0; t < p.times; ++t) {
      for (const Statement& inner : section.statement->block) {
        if (inner.tokens[0].type == TokenType::Word && inner.tokens[0].text == "play")
          ok = playStatement(inner, -1, offset + start + int64_t{t} * every, depth + 1, p.transpose) && ok;
      }
      // The next repeat would only say the same again, further down.
      if (!ok) return false;
    }
  return ok;
}

// " (in section 'x', played at file:line:column)" for an error inside a section.
std::string Compiler::sectionContext() const {
  // Only the innermost section being played is named.
  if (sectionPlays_.empty()) return {};
  const auto& [name, where] = sectionPlays_.back();
  return " (in section " + quoted(*name) + ", played at " + locationText(source_, where) + ")";
}

}  // namespace qm::song::compiler
