// The song compiler's state and the steps its files share: the tables a
// compile builds (devices, patterns, sections, sends) and the Compiler whose
// jobs live in their own files: declarations (compiler_declarations.cpp),
// column values (compiler_values.cpp), row placement (compiler_rows.cpp),
// samples and grains (compiler_samples.cpp), warnings (compiler_lint.cpp) and
// the image (compiler_emit.cpp). Internal to the song compiler;
// song_compiler.h is its interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dsp/rates.h"
#include "engine/song_image.h"
#include "engine/sound_bank.h"
#include "songtool/columns/columns.h"
#include "songtool/columns/notes.h"
#include "songtool/language/song_compiler.h"
#include "songtool/language/song_position.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song::compiler {

constexpr int kMaxRows = 65535;

// Bounds on one compile, so that no repeat count, nesting of sections or row
// count makes it run or grow without end. The largest image is about 58 times
// the song the player carries; the placed cells allow every row of such an
// image to be written four times over.
constexpr int64_t kMaxSongLength = 0x7FFFFFFF;         // rows; the engine counts them in 32 signed bits
constexpr int64_t kMaxImageBytes = int64_t{64} << 20;  // the compiled image, 64 MiB
constexpr int64_t kMaxTableCells = kMaxImageBytes;     // rows held while compiling, devices and patterns together
constexpr int64_t kMaxPlacedCells = int64_t{1} << 28;  // cells written or copied, every repeat counted
constexpr int64_t kStatementCells = 8;                 // visiting a section's statement costs about as much
constexpr size_t kMaxErrors = 100;
constexpr int kMaxTranspose = 191;  // semitones: the whole range of notes, C-0 to B-15

// The master table's columns that set the length of a row.
constexpr int kMasterRowsPerBeatColumn = 1;
constexpr int kMasterTempoColumn = 2;
// Tempo x rows per beat at least this: a row of 2 646 000 / 30 frames lasts
// two seconds, the most the engine's mix buffer holds.
constexpr int kMinRowsPerMinute = kFramesPerMinute / kMaxBlockFrames;

// The row after a placement repeated `times` times, `every` rows apart, of
// something `length` rows long. A section longer than any device can be
// repeats entirely past the last row, so the figure stops just past it and
// the arithmetic stays far inside 64 bits at any nesting.
inline int64_t placementEnd(int64_t start, int64_t times, int64_t every, int64_t length) {
  return std::min<int64_t>(start + (times - 1) * every + length, kMaxRows + 1);
}

// a x b for counts of work (both at least 0), held at a figure past every bound.
inline int64_t boundedProduct(int64_t a, int64_t b) {
  constexpr int64_t kCap = int64_t{1} << 62;
  if (a == 0 || b == 0) return 0;
  return a > kCap / b ? kCap : std::min(a * b, kCap);
}

// A time written in song time ("3/16", "2rows", "0.75beats"). Its byte
// follows the tempo at the row it lands on, so it is kept as written until
// the master's rows are all known.
struct SongTime {
  double amount = 0;   // rows, or beats (a whole note is four beats)
  bool inBeats = false;
  const Token* token = nullptr;  // as written, for messages
  // A row of a ramp: `step` of `steps` from this time to the one below.
  // Rows and beats are only one quantity at a row's rows per beat, so a
  // ramp between the two forms is worked out where that is known.
  double toAmount = 0;
  bool toInBeats = false;
  const Token* toToken = nullptr;
  int step = 0, steps = 0;
};

// Bounds the cells held in song time (each costs far more than a byte): many
// times what a song writes.
constexpr size_t kMaxSongTimeCells = size_t{1} << 20;

// A table of pattern rows under construction: cells row-major, with a mark
// for every cell the song wrote, and the cells written in song time.
struct Grid {
  int columns = 0;
  std::vector<uint8_t> defaults;
  std::vector<uint8_t> cells;
  std::vector<uint8_t> written;
  std::map<size_t, SongTime> songTimes;  // by cell index
  int rowsUsed = 0;
  int explicitRows = -1;

  void reset(int columnCount, const std::vector<uint8_t>& columnDefaults) {
    columns = columnCount;
    defaults = columnDefaults;
    cells.clear();
    written.clear();
    songTimes.clear();
    rowsUsed = 0;
  }
  void ensure(int rows) {
    const size_t have = columns ? cells.size() / static_cast<size_t>(columns) : 0;
    for (size_t r = have; r < static_cast<size_t>(rows); ++r) {
      cells.insert(cells.end(), defaults.begin(), defaults.end());
      written.insert(written.end(), static_cast<size_t>(columns), 0);
    }
  }
  void set(int row, int column, uint8_t value) {
    ensure(row + 1);
    const size_t at = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    cells[at] = value;
    written[at] = 1;
    if (!songTimes.empty()) songTimes.erase(at);
    rowsUsed = std::max(rowsUsed, row + 1);
  }
  size_t cellIndex(int row, int column) const {
    return static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
  }
  bool isWritten(int row, int column) const {
    if (row >= rowsUsed) return false;
    return written[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)] != 0;
  }
  uint8_t at(int row, int column) const {
    if (row >= rowsUsed) return defaults[static_cast<size_t>(column)];
    return cells[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)];
  }
  int rowCount() const { return explicitRows >= 0 ? explicitRows : rowsUsed; }
};

struct SampleEntry {
  std::array<uint8_t, kGsmFormatBytes> format{};
  std::vector<uint8_t> data;
};

struct DeviceInfo {
  std::string name;
  int kind = 0;
  SourceLocation where;
  std::vector<const Statement*> bodies;  // the device's blocks ("master" may have several)
  int voices = 1;
  int firstRow = 0;
  int lastRow = 65535;
  Grid grid;
  std::vector<SampleEntry> samples;
  GranularBlock granular;
  const KindDescriptor& descriptor() const { return kindDescriptor(static_cast<uint8_t>(kind)); }
  bool isMaster() const { return descriptor().role == KindRole::Master; }
  bool usesRows() const { return isMaster() || descriptor().hasDevice(); }
  int columnCount() const { return descriptor().columnCount(voices); }
};

struct PatternInfo {
  std::string name;
  SourceLocation where;
  const Statement* statement = nullptr;
  int device = -1;  // for one device, or
  int kind = -1;    // for every device of a kind
  bool used = false;
  std::map<int, Grid> compiled;  // by device index
  std::map<int, bool> failed;
};

struct SectionInfo {
  std::string name;
  SourceLocation where;
  const Statement* statement = nullptr;
  bool used = false;
  int length = -1;  // -1 until measured
  bool measuring = false;
};

struct SendInfo {
  int source = 0;
  int destination = 0;
  int amount = 0;
  SourceLocation where;
};

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

class Compiler {
 public:
  Compiler(const SongSource& source, const CompileOptions& options, CompileReport* report)
      : source_(source), options_(options), report_(report) {}

  // The passes over the song, in song_compiler.cpp.
  bool run(CompiledSong* song);

  // Bar positions are counted on the master's rows per beat, which the song
  // may write at bar positions: a compile counts them on the column a
  // compile before it gave (empty: the header's rows per beat throughout)
  // and is done once the column it writes is the one it counted on.
  void countBarsOn(std::vector<uint8_t> rowsPerBeat) { rowsPerBeatCounted_ = std::move(rowsPerBeat); }
  bool countedBars() const { return firstBar_.has_value(); }
  SourceLocation firstBar() const { return firstBar_.value_or(SourceLocation{}); }
  // The rows per beat in force on each row of the master the player takes
  // its pace from (255, keep, resolved), and at the start.
  std::vector<uint8_t> rowsPerBeatColumn() const;
  int headerRowsPerBeat() const { return rowsPerBeat_.value_or(0); }

 private:
  // Diagnostics and the compile's bounds (song_compiler.cpp).
  bool error(SourceLocation where, std::string message);
  // A warning is said once, however often the statement behind it is placed.
  void warning(SourceLocation where, std::string message) {
    if (warned_.insert({where.file, where.line, where.column, message}).second)
      report_->warnings.push_back({where, std::move(message)});
  }
  // Work and memory of the compile: false, with an error at `where`, once a
  // bound is passed; every later placement then stops at once.
  bool spend(int64_t cells, SourceLocation where);

  // Token reading within one statement (song_compiler.cpp).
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
    SourceLocation here() const {
      if (i < s.tokens.size()) return s.tokens[i].where;
      if (s.tokens.empty()) return s.where;
      SourceLocation w = s.tokens.back().where;
      w.column += static_cast<int>(std::max<size_t>(1, s.tokens.back().text.size()));
      return w;
    }
  };

  bool expectEnd(Cursor& c);
  static std::string describe(const Token& t);
  bool number(Cursor& c, int64_t low, int64_t high, const char* what, int64_t* value);
  bool intNumber(Cursor& c, int64_t low, int64_t high, const char* what, int* value);
  bool word(Cursor& c, const char* what, const Token** out);
  bool range(Cursor& c, int64_t high, const char* what, int* first, int* last);
  // A row from 0 or a bar position from 1 ("b17.3.2"); with `last`, a bar or
  // beat names its last row (the end of a range).
  bool row(Cursor& c, int64_t high, bool last, const char* what, int* value);
  // A distance in rows: a number of rows, or a song time in rows, beats or
  // bars ("2beats", "1bar") at the rows per beat in force on `from`.
  bool rowStep(Cursor& c, const char* what, int* rows, const Token** inBeats);
  bool beatsToRows(const Token& t, int from, int* rows);

  // Declarations (compiler_declarations.cpp): the song's header values,
  // devices, patterns, sections and order; a device's channels and window;
  // sends; the render order.
  bool declare(const Statement& s);
  bool deviceSettings(DeviceInfo& d, int index);
  std::vector<std::string> deviceNames() const;
  // "no device named 'x'", with the nearest name when one is close.
  std::string noDevice(const std::string& name) const;
  bool sendStatement(const Statement& s, int source);
  bool sendLevel(const Token& t, int* amount);
  bool computeOrder(std::vector<int>* order);

  // What row placement (compiler_rows.cpp) works with and the column values
  // (compiler_values.cpp) it writes.
  // A table that row statements write into.
  struct Target {
    Grid* grid;
    int kind;
    int columnCount;
    int end;           // rows that "from" runs to
    const char* what;  // "the master", "device 'x'", "pattern 'y'"
    const DeviceInfo* device;  // the device the rows are for
  };
  // Where a play puts a pattern or section: "at R, R", "times N", "every K",
  // "transpose S".
  struct Placement {
    std::vector<int> starts;
    int times = 1;
    int every = -1;
    int transpose = 0;
  };
  // A value as a row statement writes it: a byte, a time in song time, or
  // the notes of a chord for the note columns of consecutive channels.
  struct Value {
    uint8_t byte = 0;
    std::optional<SongTime> time;
    std::vector<uint8_t> chord;
    // A derived column's quantity (in its unit), made a byte where its row's
    // reference byte is known; `written` is its token, for messages.
    std::optional<double> derived;
    const Token* written = nullptr;
  };

  // Column values (compiler_values.cpp): a token read as a byte, a note, a
  // chord or a value in a unit; song time turned into bytes once the tempo of
  // every row is known.
  bool columnValue(const Token& t, const Column& column, const Target& target, Value* out);
  bool measuredValue(const Token& t, const Column& column, Value* out);
  bool chordValue(const Token& t, const Column& column, const Target& target, Value* out);
  bool derivedByte(const Target& target, int64_t row, const Column& column, const Value& value, uint8_t* byte);
  static bool isValueToken(const Token& t);
  bool swingTempos(const Token& tempo, const Token* share, const Column& column, const Target& target,
                   Value* longRow, Value* shortRow);
  void resolveSongTimes();

  // Row placement (compiler_rows.cpp): rows, patterns, ramps, swings,
  // sequences, sections and their plays.
  bool putValue(const Target& target, int64_t row, const Column& column, const Value& value, SourceLocation where);
  bool putSongTime(const Target& target, int64_t row, int column, const SongTime& time, SourceLocation where);
  std::vector<uint8_t> columnDefaults(const DeviceInfo& d) const;
  void applyDefaults();
  bool rowsStatement(const Statement& s, Grid* grid, const char* what);
  bool deviceRows(DeviceInfo& d, int index);
  void deviceBlock(const Statement& s, int64_t songEnd);
  bool resolveColumn(const Target& target, const Token& name, Column* column);
  bool put(const Target& target, int64_t row, int column, uint8_t value, SourceLocation where);
  bool growTable(const Target& target, int64_t row, SourceLocation where);
  bool positions(Cursor& c, const Target& target, std::vector<int>* rows, bool* isRange, int* first, int* last);
  bool rowStatement(const Statement& s, const Target& target);
  bool rowItems(const Statement& s, const Target& target);
  bool placement(Cursor& c, Placement* p);
  const Grid* patternFor(PatternInfo& pattern, int device);
  bool placePattern(PatternInfo& pattern, int device, int64_t offset, const Placement& p, SourceLocation where);
  bool transposed(const Target& target, int row, int column, int semitones, uint8_t* note, SourceLocation where);
  int sectionLength(SectionInfo& section);
  int firstDeviceOfKind(int kind) const;
  bool playStatement(const Statement& s, int device, int64_t offset, int depth, int transpose);
  bool playSection(const SectionInfo& section, const Placement& p, int64_t offset, int every, int depth);
  std::string sectionContext() const;

  // Samples and grains (compiler_samples.cpp).
  static bool isGranularStatement(const std::string& keyword);
  bool sampleStatement(DeviceInfo& d, const Statement& s);
  bool hexBytes(const Token& t, std::vector<uint8_t>* out);
  bool loadBank(SourceLocation where);
  bool granularStatement(DeviceInfo& d, const Statement& s, std::set<std::string>* given);
  bool defaultWave(DeviceInfo& d, std::set<std::string>* given);

  // Warnings (compiler_lint.cpp).
  void warnings();

  // The image (compiler_emit.cpp).
  bool rowsStayShort();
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
  std::vector<BankWave> bankWaves_;
  std::map<const DeviceInfo*, int> chosenWave_;
  std::map<std::tuple<int, int, std::string>, Column> columnCache_;
  std::string usedBank_;
  int64_t placedCells_ = 0, tableCells_ = 0;
  size_t songTimeCells_ = 0;
  std::set<std::tuple<int, int, int, std::string>> warned_;
  // The master table the player takes its tempo from: the last one in the
  // image (a song may declare more devices of the master's kind).
  size_t pacingMaster_ = 0;
  std::map<size_t, SourceLocation> masterPaceWhere_;  // its tempo and rows-per-beat cells, by cell index
  bool overBudget_ = false;
  std::vector<uint8_t> rowsPerBeatCounted_;
  BeatGrid beats_;
  std::optional<SourceLocation> firstBar_;  // the first bar position read
  std::vector<std::pair<const std::string*, SourceLocation>>
      sectionPlays_;  // the sections being placed, innermost last
};

}  // namespace qm::song::compiler
