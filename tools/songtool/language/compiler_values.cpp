// The compiler's column values: a token read as a byte, a note, a chord or a
// value in a unit, and song time turned into bytes at the tempo of its row.
#include "songtool/language/compiler_state.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "dsp/rates.h"
#include "songtool/columns/values.h"

namespace qm::song::compiler {

namespace {

// A time in a column's unit for a message: "375ms", "1.5s"; a plain number
// ("110.7") without a unit.
std::string timeText(double amount, Unit unit) {
  char text[48];
  std::snprintf(text, sizeof text, "%.4g%s", amount,
                unit == Unit::Seconds ? "s" : unit == Unit::Ms ? "ms" : "");
  return text;
}

// A bare root ("C#", "E") is a major chord; a musician who meant one note
// left out its octave.
std::string singleNoteHint(const std::string& chord) {
  const bool bare = chord.size() == 1 || (chord.size() == 2 && (chord[1] == '#' || chord[1] == 'b'));
  if (!bare) return {};
  return "; a single note is written with its octave, like " + chord + (chord.size() == 1 ? "-4" : "4");
}

// How far a value written in a unit may lie from the byte's value before the
// compiler says so: 5 % of the value, half a decibel, ten cents.
constexpr double kMeasureTolerance = 0.05;
constexpr double kDbTolerance = 0.5;
constexpr double kSemitoneTolerance = 0.1;

constexpr double kEvenSwing = 50.0;   // %: both rows of a pair alike
constexpr double kWholeSwing = 100.0;  // %: the whole pair

// Whether the byte's value `reached` lies too far from the `amount` written
// for the compiler to pass it silently. An amount too large for a double
// (hundreds of digits) is infinite: only the same infinity reaches it.
bool outOfReach(double reached, double amount, Unit unit) {
  if (reached == amount) return false;
  const double miss = std::fabs(reached - amount);
  if (std::isinf(miss)) return true;
  const double tolerance = unit == Unit::Db          ? kDbTolerance
                           : unit == Unit::Semitones ? kSemitoneTolerance
                                                     : kMeasureTolerance * std::fabs(amount);
  return !(miss <= tolerance);
}

// A song time in rows at `rowsPerBeat`. A ramp between two times of one
// form moves in that form; between rows and beats, both ends are first
// taken in rows at this row's rows per beat, so that "1beat to 2rows" is
// "4rows to 2rows" wherever a beat is four rows.
double songTimeRows(const SongTime& time, int rowsPerBeat) {
  auto inRows = [rowsPerBeat](double amount, bool inBeats) { return inBeats ? amount * rowsPerBeat : amount; };
  // An end too long for a double (hundreds of digits) is infinite; the line
  // is too on every row but the other end's.
  auto along = [&time](double from, double to) {
    if (std::isinf(from) || std::isinf(to))
      return time.step == 0 ? from : time.step == time.steps ? to : std::numeric_limits<double>::infinity();
    return from + (to - from) * time.step / time.steps;
  };
  if (time.steps == 0) return inRows(time.amount, time.inBeats);
  if (time.inBeats == time.toInBeats) return inRows(along(time.amount, time.toAmount), time.inBeats);
  return along(inRows(time.amount, time.inBeats), inRows(time.toAmount, time.toInBeats));
}

}  // namespace

// A column value: a number, a note, a chord, off, keep or ".".
bool Compiler::columnValue(const Token& t, const Column& column, const Target& target, Value* value) {
  const ColumnType type = column.type;
  *value = Value{};
  uint8_t* out = &value->byte;
  if (column.derived) {
    // A derived quantity is only ever a value in its unit: its byte is the
    // column's it sets, which the row writes by name.
    if (t.type != TokenType::Measure || t.unit != unitName(column.derived->unit))
      return error(t.where, quoted(column.derived->name) + " is written in " + unitName(column.derived->unit) +
                                ", not " + t.text + " (write its byte in " + quoted(column.derived->column) + ")");
    value->derived = t.amount;
    value->written = &t;
    return true;
  }
  switch (t.type) {
    case TokenType::Measure:
      return measuredValue(t, column, value);
    case TokenType::Number:
      if (t.number > 255 || t.number < 0) return error(t.where, "a column holds a byte (0 to 255), not " + t.text);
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
      {
        // Before the note's spelling: "G7" is a chord, not a G-7 without its '-'.
        std::vector<uint8_t> notes;
        std::string problem;
        if (parseChord(t.text, &notes, &problem) || !problem.empty()) return chordValue(t, column, target, value);
      }
      if (const std::string problem = noteNameProblem(t.text); !problem.empty()) return error(t.where, problem);
      return error(t.where, "expected a value (a number, a note such as C-4 or C#4, a chord such as Dm7@4, 'off', "
                            "'keep' or '.'), found " + quoted(t.text));
    default:
      return error(t.where, "expected a value, found " + describe(t));
  }
}


// A value in a unit ("1.2kHz", "-6dB"): the byte whose value lies nearest.
// Song time ("3/16", "2rows") waits for the tempo of the row it lands on.
bool Compiler::measuredValue(const Token& t, const Column& column, Value* value) {
  const ColumnInfo* info = column.info;
  uint8_t* out = &value->byte;
  if (!info || !info->value || info->unit == Unit::None)
    return error(t.where, std::string("column ") + (info && info->name ? quoted(info->name) : std::string("here")) +
                              " has no unit: write its byte (0 to 255), not " + t.text);
  const std::string unit = unitName(info->unit);
  const bool songTime = t.unit == "rows" || t.unit == "beats" || t.unit == "bars" || t.unit == "whole";
  if (songTime) {
    if (info->unit != Unit::Ms && info->unit != Unit::Seconds)
      return error(t.where, "column " + quoted(info->name) + " is in " + unit + ", not a time: song time (" + t.text +
                                ") is for columns in ms or s");
    if (t.amount < 0) return error(t.where, "a time in song time is not negative (" + t.text + ")");
    SongTime time;
    time.inBeats = t.unit != "rows";
    // A whole note, and a bar, is four beats (a beat is a quarter note).
    time.amount = t.unit == "whole" || t.unit == "bars" ? kBeatsPerBar * t.amount : t.amount;
    time.token = &t;
    value->time = time;
    return true;
  }
  double amount = 0;
  if (!toColumnUnit(*info, t.amount, t.unit, &amount))
    return error(t.where, "column " + quoted(info->name) + " is in " + unit + ", not " + t.unit + " (" + t.text + ")");
  double reached = 0;
  const uint8_t byte = nearestByte(*info, amount, &reached);
  if (outOfReach(reached, amount, info->unit))
    warning(t.where, t.text + " is not reached by " + quoted(info->name) + ": its nearest byte " +
                         std::to_string(byte) + " gives " + formatValue(*info, byte));
  *out = byte;
  return true;
}

// "TEMPO swing SHARE%": the long row takes SHARE of each pair of rows, the
// short one the rest, and the pair lasts as long as two rows at TEMPO: a
// row's length goes as one over its tempo, so the long row's tempo is
// TEMPO / (2 x share) and the short one's TEMPO / (2 x (1 - share)), each
// the nearest tempo byte.
bool Compiler::swingTempos(const Token& tempo, const Token* share, const Column& column, const Target& target,
                           Value* longRow, Value* shortRow) {
  const bool tempoColumn = target.device && target.device->isMaster() && column.index == kMasterTempoColumn;
  if (!tempoColumn)
    return error(tempo.where, "a swing in % is for the master's tempo ('tempo 124 swing 56%'); other columns swing "
                              "between two values: 'swing A B'");
  if (tempo.type != TokenType::Number || tempo.number < 1 || tempo.number > 254)
    return error(tempo.where, "expected the swing's average tempo (1 to 254), found " + describe(tempo));
  if (!share || share->type != TokenType::Measure || share->unit != "%")
    return error(share ? share->where : tempo.where,
                 "expected the long row's share of each pair after 'swing', as a musician writes it: 56%");
  if (!(share->amount >= kEvenSwing && share->amount < kWholeSwing))
    return error(share->where, "a swing's long row takes 50% (no swing) to less than 100% of the pair, not " +
                                   share->text);
  const double part = share->amount / kWholeSwing;
  const double ideal[2] = {static_cast<double>(tempo.number) / (2 * part),
                           static_cast<double>(tempo.number) / (2 * (1 - part))};
  Value* out[2] = {longRow, shortRow};
  for (int k = 0; k < 2; ++k) {
    double reached = 0;
    *out[k] = Value{};
    out[k]->byte = nearestByte(*column.info, ideal[k], &reached);
    if (outOfReach(reached, ideal[k], Unit::None))
      warning(share->where, "swing " + share->text + " at tempo " + tempo.text + " asks for a " +
                                (k == 0 ? "long" : "short") + " row at tempo " + timeText(ideal[k], Unit::None) +
                                ", which the tempo column does not reach: its nearest byte is " +
                                std::to_string(out[k]->byte));
  }
  return true;
}

bool Compiler::isValueToken(const Token& t) {
  if (t.type == TokenType::Number || t.type == TokenType::Dot || t.type == TokenType::Measure) return true;
  if (t.type != TokenType::Word) return false;
  uint8_t note = 0;
  if (t.text == "keep" || t.text == "off" || parseNoteName(t.text, &note)) return true;
  // No column name holds '/' or '@': such a word is a chord, right or wrong.
  std::vector<uint8_t> notes;
  std::string problem;
  if (parseChord(t.text, &notes, &problem) || t.text.find_first_of("/@") != std::string::npos) return true;
  // A miswritten note ("H-1", "E#1") is reported as a note, not as an unknown
  // column; a word without '-', # or b ("a4") may still name a column.
  return !noteNameProblem(t.text).empty() && t.text.find_first_of("-#b", 1) != std::string::npos;
}

// A chord in a note column: its notes go to the note columns of this
// channel and the ones after it, lowest first.
bool Compiler::chordValue(const Token& t, const Column& column, const Target& target, Value* value) {
  std::string problem;
  if (!parseChord(t.text, &value->chord, &problem)) return error(t.where, problem);
  if (column.type != ColumnType::Note)
    return error(t.where, "chord " + t.text + " in a column that is not a note column");
  const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(target.kind));
  const int per = std::max(1, kind.perChannelColumns);
  const int channels = kind.readsVoices ? (target.columnCount - kind.fixedColumns) / per : 1;
  const int first = (column.index - kind.fixedColumns) / per;  // from 0
  const int notes = static_cast<int>(value->chord.size());
  if (first + notes > channels) {
    const std::string device = target.device ? quoted(target.device->name) : std::string("the device");
    return error(t.where, "chord " + t.text + " has " + std::to_string(notes) + " notes" +
                              (first > 0 ? " from channel " + std::to_string(first + 1) : std::string()) +
                              ", but device " + device + " has " + std::to_string(channels) + " channel" +
                              (channels == 1 ? "" : "s") + " (write 'channels " + std::to_string(first + notes) +
                              "' in it, or a chord of fewer notes" + singleNoteHint(t.text) + ")");
  }
  return true;
}

// A derived quantity as the byte of the column it sets: the byte whose value
// against the reference byte in force on the row lies nearest. That byte is
// the one written on the row or the last one before it in the same rows; a
// device's own rows fall back on where the device starts, a pattern (played
// wherever the song likes) on nothing.
bool Compiler::derivedByte(const Target& target, int64_t row, const Column& column, const Value& value, uint8_t* byte) {
  const DerivedColumn& derived = *column.derived;
  const Token& t = *value.written;
  Column reference;
  if (!findColumn(target.kind, target.columnCount, derived.reference, &reference) || !reference.info)
    return error(t.where, std::string("no column ") + derived.reference + " for " + quoted(derived.name));
  const Grid& grid = *target.grid;
  std::optional<uint8_t> in;
  for (int64_t r = std::min<int64_t>(row, grid.rowsUsed - 1); r >= 0 && !in; --r)
    if (grid.isWritten(static_cast<int>(r), reference.index) &&
        grid.at(static_cast<int>(r), reference.index) != kKeepByte)
      in = grid.at(static_cast<int>(r), reference.index);
  const bool ownRows = target.device && &target.device->grid == target.grid;
  // 'keep' in a device's row 0 leaves the engine's starting byte, 0.
  if (!in && ownRows) in = grid.isWritten(0, reference.index) ? uint8_t{0} : reference.info->defaultByte;
  if (!in)
    return error(t.where, quoted(derived.name) + " " + t.text + " is heard against " + derived.reference + ", which " +
                              target.what + " does not write on row " + std::to_string(row) + " or before it: write " +
                              derived.reference + " there");
  // Nearest by distance; a value past either end of the reach (too far for
  // distances to tell apart) takes that end.
  const double amount = *value.derived;
  uint8_t nearest = 0, lowest = 0, highest = 0;
  for (int b = 1; b < kKeepByte; ++b) {
    const auto v = [&](int x) { return derived.value(static_cast<uint8_t>(x), *in); };
    if (std::fabs(v(b) - amount) < std::fabs(v(nearest) - amount)) nearest = static_cast<uint8_t>(b);
    if (v(b) < v(lowest)) lowest = static_cast<uint8_t>(b);
    if (v(b) > v(highest)) highest = static_cast<uint8_t>(b);
  }
  *byte = amount >= derived.value(highest, *in) ? highest : amount <= derived.value(lowest, *in) ? lowest : nearest;
  const double reached = derived.value(*byte, *in);
  if (outOfReach(reached, amount, derived.unit)) {
    char said[48];
    std::snprintf(said, sizeof said, "%.4g%s", reached, unitName(derived.unit));
    warning(t.where, t.text + " is not reached by " + quoted(derived.name) + " against " + derived.reference + " " +
                         formatValue(*reference.info, *in) + ": its nearest " + derived.column + " byte " +
                         std::to_string(*byte) + " gives " + said);
  }
  return true;
}

// Every time written in song time becomes the byte nearest to it at the
// tempo in force on its row: the header's tempo and rows per beat, changed
// by the master's rows up to and including that row, as the engine starts
// each row.
void Compiler::resolveSongTimes() {
  int lastRow = -1;
  for (const DeviceInfo& d : devices_)
    if (!d.grid.songTimes.empty())
      lastRow = std::max(lastRow, static_cast<int>(d.grid.songTimes.rbegin()->first / static_cast<size_t>(d.grid.columns)));
  if (lastRow < 0) return;
  const Grid& master = devices_[pacingMaster_].grid;
  std::vector<int> tempo(static_cast<size_t>(lastRow) + 1), rowsPerBeat(tempo.size());
  int t = *tempo_, rpb = *rowsPerBeat_;
  for (int r = 0; r <= lastRow; ++r) {
    if (r < master.rowCount()) {
      if (master.at(r, kMasterRowsPerBeatColumn) != kKeepByte) rpb = master.at(r, kMasterRowsPerBeatColumn);
      if (master.at(r, kMasterTempoColumn) != kKeepByte) t = master.at(r, kMasterTempoColumn);
    }
    tempo[static_cast<size_t>(r)] = t;
    rowsPerBeat[static_cast<size_t>(r)] = rpb;
  }
  // A value, or a ramp, out of the column's reach is said once, at the
  // first row it misses on (in device and row order), with the count of the
  // others: a long ramp would otherwise say it on every row.
  struct Miss {
    const SongTime* time;
    const DeviceInfo* device;
    size_t row;
    const ColumnInfo* info;
    double amount;
    uint8_t byte;
    size_t more = 0;
  };
  std::vector<Miss> misses;
  std::map<const Token*, size_t> missOf;  // by the value as written
  for (DeviceInfo& d : devices_) {
    Grid& grid = d.grid;
    for (const auto& [cell, time] : grid.songTimes) {
      const size_t r = cell / static_cast<size_t>(grid.columns);
      const int column = static_cast<int>(cell % static_cast<size_t>(grid.columns));
      const ColumnInfo* info = columnInfo(d.kind, grid.columns, column);
      const double rows = songTimeRows(time, rowsPerBeat[r]);
      const double ms = samplesToMs(rows * rowFrames(tempo[r], rowsPerBeat[r]));
      const double amount = info->unit == Unit::Seconds ? ms / 1000 : ms;
      double reached = 0;
      const uint8_t byte = nearestByte(*info, amount, &reached);
      grid.cells[cell] = byte;
      if (!outOfReach(reached, amount, info->unit)) continue;
      if (const auto [at, first] = missOf.try_emplace(time.token, misses.size()); !first)
        ++misses[at->second].more;
      else
        misses.push_back({&time, &d, r, info, amount, byte});
    }
  }
  for (const Miss& m : misses) {
    const SongTime& time = *m.time;
    const std::string pace =
        std::to_string(tempo[m.row]) + " and " + std::to_string(rowsPerBeat[m.row]) + " rows per beat";
    const std::string said =
        time.toToken ? "ramp " + time.token->text + " to " + time.toToken->text + " is " +
                           timeText(m.amount, m.info->unit) + " at row " + std::to_string(m.row) + " of " +
                           (m.device->isMaster() ? std::string("the master") : "device " + quoted(m.device->name)) +
                           " (tempo " + pace + ")"
                     : time.token->text + " at tempo " + pace + " is " + timeText(m.amount, m.info->unit);
    const std::string others = m.more == 0 ? std::string()
                                           : "; " + std::to_string(m.more) +
                                                 (m.more == 1 ? " more row misses" : " more rows miss") +
                                                 (time.toToken ? " on this ramp" : " where it is placed");
    warning(time.token->where, said + ", which " + quoted(m.info->name) + " does not reach: its nearest byte " +
                                   std::to_string(m.byte) + " gives " + formatValue(*m.info, m.byte) + others);
  }
}

}  // namespace qm::song::compiler
