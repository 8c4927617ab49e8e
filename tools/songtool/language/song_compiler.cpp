// The song compiler: statements of a song source to a song image. The
// passes over the song, the diagnostics and the reading of tokens; the jobs
// of the passes live in the compiler_*.cpp files (see compiler_state.h).
#include "songtool/language/compiler_state.h"

#include <cmath>
#include <cstdio>

namespace qm::song::compiler {

// Always returns false, so a caller can write "return error(...)". A message equal to an earlier
// one at the same file, line and column, once the " (in section '" context is cut from both, is
// dropped. After kMaxErrors stored errors, the next one is replaced by a single "too many errors"
// note, and from then on size is past kMaxErrors and every report is dropped.
bool Compiler::error(SourceLocation where, std::string message) {
  // One statement placed many times (in a section played twice, a pattern
  // on several devices) is reported once, at its first placement.
  auto withoutContext = [](const std::string& m) { return m.substr(0, m.find(" (in section '")); };
  const std::string said = withoutContext(message);
  for (const Diagnostic& d : report_->errors)
    if (d.where.file == where.file && d.where.line == where.line && d.where.column == where.column &&
        withoutContext(d.message) == said)
      return false;
  if (report_->errors.size() == kMaxErrors) {
    report_->errors.push_back({where, "too many errors; the compile stops reporting them here"});
    return false;
  }
  if (report_->errors.size() > kMaxErrors) return false;
  report_->errors.push_back({where, std::move(message)});
  return false;
}

// Adds to a running count of placed cells across the whole compile. The first call that passes the
// limit reports once and sets overBudget_; every later call returns false silently. For example,
// with a limit of 100 and 90 placed, spend(20) reaches 110, sets the flag and reports.
bool Compiler::spend(int64_t cells, SourceLocation where) {
  if (overBudget_) return false;
  placedCells_ += cells;
  // A positive option replaces kMaxPlacedCells; zero or a negative value keeps the built-in limit.
  const int64_t limit = options_.maxPlacedCells > 0 ? options_.maxPlacedCells : kMaxPlacedCells;
  if (placedCells_ <= limit) return true;
  overBudget_ = true;
  return error(where, "the song writes more than " + std::to_string(limit) +
                          " pattern cells (rows x columns, every repeat counted)" + sectionContext());
}

// True only when the cursor has consumed every token of the statement; otherwise the first
// leftover token is named.
bool Compiler::expectEnd(Cursor& c) {
  if (c.atEnd()) return true;
  return error(c.here(), "unexpected " + describe(*c.peek()) + " at the end of the statement");
}

std::string Compiler::describe(const Token& t) {
  if (t.type == TokenType::Word) return quoted(t.text);
  if (t.type == TokenType::Number) return "number " + t.text;
  if (t.type == TokenType::String) return "string \"" + t.text + "\"";
  return tokenTypeName(t.type);
}

// Low and high are inclusive. The cursor moves past the token only on success, so after a failure
// it still points at the offending token.
bool Compiler::number(Cursor& c, int64_t low, int64_t high, const char* what, int64_t* value) {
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

// Narrows to int after the range check, so high must fit an int.
bool Compiler::intNumber(Cursor& c, int64_t low, int64_t high, const char* what, int* value) {
  int64_t v = 0;
  if (!number(c, low, high, what, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

bool Compiler::word(Cursor& c, const char* what, const Token** out) {
  const Token* t = c.peek();
  if (!t || t->type != TokenType::Word)
    return error(c.here(), std::string("expected ") + what + (t ? ", found " + describe(*t) : ""));
  *out = t;
  ++c.i;
  return true;
}

// Both ends are inclusive. The end is read with the last flag set, which row passes on to
// beats_.rowOf.
bool Compiler::range(Cursor& c, int64_t high, const char* what, int* first, int* last) {
  if (!row(c, high, false, what, first)) return false;
  if (!c.isType(TokenType::Range)) return error(c.here(), std::string("expected '..' in the range of ") + what);
  ++c.i;
  const SourceLocation at = c.here();
  // Captured before row advances the cursor. When the written text is not the row number itself (a
  // bar position), the message also names the row it became.
  const std::string written = c.peek() ? c.peek()->text : std::string();
  if (!row(c, high, true, what, last)) return false;
  if (*last < *first)
    return error(at, "the range ends (" + written + (written == std::to_string(*last) ? "" : ", row " + std::to_string(*last)) +
                         ") before it starts (row " + std::to_string(*first) + ")");
  return true;
}

// A word that isBarPosition accepts is turned into a row through beats_. Any other token must be a
// plain number from 0 to high.
bool Compiler::row(Cursor& c, int64_t high, bool last, const char* what, int* value) {
  const Token* t = c.peek();
  if (!t || t->type != TokenType::Word || !isBarPosition(t->text)) {
    int64_t v = 0;
    if (!number(c, 0, high, what, &v)) return false;
    *value = static_cast<int>(v);
    return true;
  }
  SongPosition position;
  std::string problem;
  int64_t r = 0;
  if (!parseSongPosition(t->text, &position, &problem) || !beats_.rowOf(position, last, &r, &problem))
    return error(t->where, problem);
  // Keeps the first bar position used, which compileSong points at if the bars never settle.
  if (!firstBar_) firstBar_ = t->where;
  if (r > high)
    return error(t->where, t->text + " is row " + std::to_string(r) + ", past the last row, " + std::to_string(high));
  *value = static_cast<int>(r);
  ++c.i;
  return true;
}

// A step in beats or bars is handed back as its token, because its rows depend on the rows per
// beat where it is used (see beatsToRows). A step in rows, or a plain number, must be a whole
// count from 1 to kMaxRows.
bool Compiler::rowStep(Cursor& c, const char* what, int* rows, const Token** inBeats) {
  *inBeats = nullptr;
  const Token* t = c.peek();
  if (t && t->type == TokenType::Measure && (t->unit == "beats" || t->unit == "bars")) {
    // Written as !(amount > 0), so a NaN amount is rejected as well.
    if (!(t->amount > 0)) return error(t->where, std::string(what) + " is more than nothing, not " + t->text);
    *inBeats = t;
    ++c.i;
    return true;
  }
  if (t && t->type == TokenType::Measure && t->unit == "rows") {
    if (!(t->amount >= 1 && t->amount <= kMaxRows) || t->amount != std::floor(t->amount))
      return error(t->where, std::string(what) + " is a whole number of rows from 1 to " + std::to_string(kMaxRows) +
                                 ", not " + t->text);
    *rows = static_cast<int>(t->amount);
    ++c.i;
    return true;
  }
  return intNumber(c, 1, kMaxRows, what, rows);
}

// Converts at the rows per beat in force at row from, with a bar counted as kBeatsPerBar beats.
// For example, 1.5 beats at 4 rows per beat is 6 rows; 1.25 beats at 2 rows per beat is 2.5 and is
// an error.
bool Compiler::beatsToRows(const Token& t, int from, int* rows) {
  const int perBeat = beats_.rowsPerBeatAt(from);
  const double beats = t.unit == "bars" ? t.amount * kBeatsPerBar : t.amount;
  const double exact = beats * perBeat;
  if (exact != std::floor(exact) || exact > kMaxRows) {
    char rowsText[32];
    std::snprintf(rowsText, sizeof rowsText, "%.4g", exact);
    return error(t.where, t.text + " is " + rowsText + " rows at " + std::to_string(perBeat) + " rows per beat (row " +
                              std::to_string(from) + "): not a whole number of rows from 1 to " +
                              std::to_string(kMaxRows));
  }
  if (!firstBar_) firstBar_ = t.where;
  *rows = static_cast<int>(exact);
  return true;
}

// Gives the rows per beat in force on each row of the pacing master: the header's value until the
// master writes a byte other than kKeepByte. For example, a header of 4 with 3 written on row 8
// gives 4 on rows 0 to 7 and 3 from row 8 on.
std::vector<uint8_t> Compiler::rowsPerBeatColumn() const {
  if (devices_.empty()) return {};
  const Grid& master = devices_[pacingMaster_].grid;
  std::vector<uint8_t> column(static_cast<size_t>(master.rowCount()));
  uint8_t inForce = static_cast<uint8_t>(headerRowsPerBeat());
  for (int r = 0; r < static_cast<int>(column.size()); ++r) {
    if (master.at(r, kMasterRowsPerBeatColumn) != kKeepByte) inForce = master.at(r, kMasterRowsPerBeatColumn);
    column[static_cast<size_t>(r)] = inForce;
  }
  return column;
}

// The passes run in order: declarations, the header checks, the beat grid, each device's settings
// and rows, then the statements that place rows or sends in source order. After those come song
// times, defaults, play order, the size checks and emitting. Each stage returns false as soon as
// errors exist.
bool Compiler::run(CompiledSong* song) {
  DeviceInfo master;
  master.name = "master";
  master.kind = kMasterKindNumber;
  devices_.push_back(master);
  deviceIndex_["master"] = 0;

  for (const Statement& s : source_.statements) declare(s);
  if (!report_->errors.empty()) return false;
  const SourceLocation top{0, 1, 1};
  if (!tempo_) error(top, "the song needs its tempo: 'tempo BEATS-PER-MINUTE'");
  if (!rowsPerBeat_) error(top, "the song needs its rows per beat: 'rows-per-beat N'");
  if (!length_) error(top, "the song needs its length in rows: 'length ROWS'");
  if (!report_->errors.empty()) return false;
  // Built only once the header's rows per beat is known, and before any row or range is read
  // through beats_.
  beats_ = BeatGrid(*rowsPerBeat_, rowsPerBeatCounted_);

  for (size_t i = 0; i < devices_.size(); ++i) {
    DeviceInfo& d = devices_[i];
    // A kind that uses no rows gets no grid; its bodies are only checked to hold nothing but
    // sends.
    if (!d.usesRows()) {
      for (const Statement* body : d.bodies)
        for (const Statement& s : body->block)
          if (!(s.tokens[0].type == TokenType::Word && s.tokens[0].text == "send"))
            error(s.where, std::string(kindDescriptor(d.kind).name) + " makes no device: its block can only hold sends");
      continue;
    }
    deviceSettings(d, static_cast<int>(i));
    d.grid.reset(d.columnCount(), columnDefaults(d));
    deviceRows(d, static_cast<int>(i));
  }
  if (!report_->errors.empty()) return false;

  // Ends on the last device whose isMaster is true, which rowsPerBeatColumn and resolveSongTimes
  // read for tempo.
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].isMaster()) pacingMaster_ = i;

  // Everything that writes rows or sends, in the order the song gives it.
  const int64_t songEnd = std::min<int64_t>(*length_, kMaxRows);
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
      else playStatement(s, -1, 0, 0, 0);
      continue;
    }
    if ((head.text != "device" && head.text != "master") || !s.hasBlock) continue;
    deviceBlock(s, songEnd);
  }
  // Runs after every row is placed, because a song time's byte depends on the master's tempo and
  // rows per beat up to its row.
  resolveSongTimes();
  if (!report_->errors.empty()) return false;

  applyDefaults();
  std::vector<int> order;
  // Short-circuits: a failed play order skips the size checks.
  if (!computeOrder(&order) || !rowsStayShort() || !imageFits()) return false;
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
  // Any error, including one from the image check, leaves the song with no image at all.
  if (!report_->errors.empty()) {
    song->image.clear();
    return false;
  }
  return true;
}

}  // namespace qm::song::compiler

namespace qm::song {

// Compiles repeatedly until the master's rows per beat matches the column the bars were counted
// on. Each attempt uses a fresh compiler and its own report, and only the last attempt's errors
// and warnings reach report.
bool compileSong(const SongSource& source, const CompileOptions& options, CompiledSong* song, CompileReport* report) {
  CompileOptions withReader = options;
  if (!withReader.reader) withReader.reader = readTextFile;
  // A song that writes its rows per beat at bar positions moves bars with
  // them: compiled again on the column the last compile wrote, until the
  // column is the one its bars were counted on.
  constexpr int kMaxCompiles = 4;
  // Empty on the first compile. After that it holds the column the previous compile wrote.
  std::vector<uint8_t> counted;
  for (int compile = 1;; ++compile) {
    CompileReport attempt;
    compiler::Compiler compiler(source, withReader, &attempt);
    compiler.countBarsOn(counted);
    *song = CompiledSong{};
    bool ok = compiler.run(song);
    std::vector<uint8_t> written = compiler.rowsPerBeatColumn();
    // Rows past a column keep its last value; before any, the header's.
    const auto inForce = [&compiler](const std::vector<uint8_t>& column, size_t r) {
      return column.empty() ? compiler.headerRowsPerBeat() : column[std::min(r, column.size() - 1)];
    };
    bool settled = true;
    // Compared only when the compile counted bars. The shorter column is extended with its last
    // value, so a column of 4s against one ending in 3 from row 16 differs at row 16.
    for (size_t r = 0; compiler.countedBars() && settled && r < std::max(written.size(), counted.size()); ++r)
      settled = inForce(written, r) == inForce(counted, r);
    // Up to kMaxCompiles attempts; if the columns still differ on the last one, that attempt's
    // result stands.
    if (!settled && compile < kMaxCompiles) {
      counted = std::move(written);
      continue;
    }
    // An unsettled song that otherwise compiled becomes an error at the first bar position used,
    // and its image is cleared.
    if (!settled && ok) {
      attempt.errors.push_back({compiler.firstBar(),
                                "the bar positions do not settle: the rows per beat the master writes at them move "
                                "them each time they are counted; write the master's rows-per-beat rows as rows"});
      song->image.clear();
      ok = false;
    }
    report->errors.insert(report->errors.end(), attempt.errors.begin(), attempt.errors.end());
    report->warnings.insert(report->warnings.end(), attempt.warnings.begin(), attempt.warnings.end());
    return ok;
  }
}

// A source that fails to load gives its one diagnostic and no compile. A missing reader defaults
// to readTextFile.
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

// Gives the form "location: severity: message".
std::string formatDiagnostic(const SongSource& source, const Diagnostic& d, const char* severity) {
  return locationText(source, d.where) + ": " + severity + ": " + d.message;
}

}  // namespace qm::song
