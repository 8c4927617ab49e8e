// A song's notes as a Standard MIDI File and back.
#include "songtool/midi/song_midi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "songtool/columns/columns.h"
#include "songtool/columns/notes.h"

namespace qm::song {

namespace {

constexpr int kKeysPerOctave = 12;
constexpr int kMaxKey = 127;
// A note byte keeps its octave in the high nibble, so 15 is the highest octave it can hold.
constexpr int kMaxNoteOctave = 15;
constexpr int kBeatsPerBar = 4;
// A resolution of at least this many ticks a beat, so that other programs
// can show and edit the notes at finer steps than rows.
constexpr int kMinTicksPerBeat = 96;
// The header's division keeps ticks a beat in 15 bits, because a set top bit means time code
// instead.
constexpr int kMaxTicksPerBeat = 0x7FFF;
// Far more rows than any song plays: keeps ticks within 32 bits, and an
// imported song's tables within reason.
constexpr uint32_t kMaxExportRows = 1u << 22;
constexpr int kNoteVelocity = 100;  // the synths have no velocity: every note is as loud
// Export halves a trigger level to a velocity, and import doubles a velocity back, capped at this
// level.
constexpr int kMaxTriggerLevel = 254;
constexpr int kMinRowBeats = 30;  // tempo x rows per beat stays at least this (the header's rule)
constexpr int kMaxTempo = 254;
constexpr int kDefaultTempo = 120;
constexpr int kMaxRowsPerBeat = 16;
// The cell value that silences the channel's sounding note without starting another.
constexpr uint8_t kNoteOffByte = 0xFF;
// The level of the send that each imported device gets to the master.
constexpr int kImportSendAmount = 160;

// The percussion parts by their trigger columns, each with its drum key.
struct DrumPart {
  const char* column;
  int key;
};
// The order must match `DrumPartIndex`, because `drumPart` returns an index into this array.
constexpr std::array<DrumPart, 3> kDrumParts = {{
    {"tone-trigger", kToneDrumKey},
    {"mix-trigger", kMixDrumKey},
    {"noise-trigger", kNoiseDrumKey},
}};

// A device's note channel as a MIDI channel: channel 10 belongs to the drums.
int midiChannel(int channel) { return channel < midi::kDrumChannel ? channel : channel + 1; }
// The inverse of `midiChannel`: MIDI channel index 10 (channel 11) becomes device channel 9.
// Import calls it only for notes off the drum channel, so index 9 never reaches it.
int deviceChannel(int channel) { return channel < midi::kDrumChannel ? channel : channel - 1; }

// At one tick, the tempo and names first, then the notes that end, then the
// ones that start.
struct Timed {
  midi::Event event;
  int order;
};

// The stable sort keeps insertion order among events with equal tick and order, such as hits of
// different drum parts on one row. The events are moved out, so `events` is spent afterwards.
void sortEvents(std::vector<Timed>& events, midi::Track* track) {
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
    return a.event.tick != b.event.tick ? a.event.tick < b.event.tick : a.order < b.order;
  });
  for (Timed& t : events) track->events.push_back(std::move(t.event));
}

// The channel number of a per-channel note column ("note3" is 2); -1 for others.
int noteColumnChannel(int kind, int columns, int column) {
  const ColumnInfo* info = columnInfo(kind, columns, column);
  if (info == nullptr || info->role != ColumnRole::Note) return -1;
  const std::string name = columnName(kind, columns, column);
  if (!name.starts_with("note") || name.size() == 4) return -1;
  // The digits after "note" are taken as a number counted from 1. A bare "note" column has no
  // channel and gives -1.
  return std::stoi(name.substr(4)) - 1;
}

// Bars count from 1 and have four beats. For example, row 70 at 4 rows a beat is 70 / 16 + 1,
// which is bar 5.
std::string bar(int64_t row, int rowsPerBeat) {
  return "bar " + std::to_string(row / (kBeatsPerBar * rowsPerBeat) + 1);
}

std::string keyName(int key) {
  const uint8_t note = keyToNoteByte(key);
  // Keys that no note byte can hold, those below 12 or past octave 15, are named by number
  // instead.
  return note != 0 ? noteName(note) : "key " + std::to_string(key);
}

}  // namespace

int noteByteToKey(uint8_t note) {
  // A low nibble of 0 is the last key of the octave below, as the engine plays it.
  const int key = kKeysPerOctave * ((note >> 4) + 1) + (note & 0x0F) - 1;
  return key <= kMaxKey ? key : -1;
}

uint8_t keyToNoteByte(int key) {
  // For example, key 60 gives octave 4 and low nibble 60 % 12 + 1 = 1, so 0x41, and key 12 gives
  // 0x01. The low nibble is always 1 to 12, so key 59 gives 0x3C and never 0x40.
  const int octave = key / kKeysPerOctave - 1;
  if (key < 0 || octave < 0 || octave > kMaxNoteOctave) return 0;
  return static_cast<uint8_t>((octave << 4) | (key % kKeysPerOctave + 1));
}

bool songToMidi(const std::vector<uint8_t>& image, const std::vector<std::string>& deviceNames, midi::File* file,
                std::string* error) {
  const std::vector<ImageError> faults = checkImage(image);
  if (!faults.empty()) {
    *error = "not a sound image: " + faults[0].message;
    return false;
  }
  SongLayout layout;
  walkImage(image, &layout, nullptr);
  // The cap also keeps the row count within `int` for the cast below.
  if (layout.songRows > kMaxExportRows) {
    *error = "a song of " + std::to_string(layout.songRows) + " rows is too long to export";
    return false;
  }
  const int rows = static_cast<int>(layout.songRows);

  // Each row's rows per beat and length, as the player's row clock takes them.
  std::vector<int> rowsPerBeat(static_cast<size_t>(rows)), frames(static_cast<size_t>(rows));
  MasterCursor cursor = MasterCursor::start(layout);
  int ticksPerBeat = 1;
  for (int r = 0; r < rows; ++r) {
    cursor.advance();
    rowsPerBeat[static_cast<size_t>(r)] = cursor.state.rowsPerBeat;
    frames[static_cast<size_t>(r)] = cursor.samplesPerRow;
    // The resolution must divide evenly into every row's length, so it is the least common
    // multiple of all rows per beat, with 0 counted as 1. For example, rows of 4 and 6 a beat give
    // 12. The limit is checked after each step, so it can never grow past it.
    ticksPerBeat = std::lcm(ticksPerBeat, std::max(cursor.state.rowsPerBeat, 1));
    if (ticksPerBeat > kMaxTicksPerBeat) {
      *error = "the song's rows per beat have no common multiple of at most 32767 ticks a beat";
      return false;
    }
  }
  // This rounds up to the smallest multiple of the common multiple that is at least 96. For
  // example, 12 becomes 96, 7 becomes 98 and 200 stays 200.
  ticksPerBeat *= (kMinTicksPerBeat + ticksPerBeat - 1) / ticksPerBeat;
  // There is one entry more than rows, so that a note ending at the last row's end has a tick.
  // Each row's length divides exactly: 96 ticks at 4 rows a beat give 24 ticks a row.
  std::vector<uint32_t> tick(static_cast<size_t>(rows) + 1, 0);
  for (int r = 0; r < rows; ++r)
    tick[static_cast<size_t>(r) + 1] =
        tick[static_cast<size_t>(r)] +
        static_cast<uint32_t>(ticksPerBeat / std::max(rowsPerBeat[static_cast<size_t>(r)], 1));

  file->format = 1;
  file->ticksPerBeat = ticksPerBeat;
  file->tracks.clear();

  // The tempo track: a tempo wherever a row's length changes, taken from the
  // row's frames so that the file's time is the song's to the microsecond.
  midi::Track tempoTrack;
  tempoTrack.events.push_back(midi::trackName(0, "tempo"));
  // The payload is four beats, a denominator of 2 to the power 2 (a quarter), 24 MIDI clocks a
  // click and 8 thirty-seconds a quarter, as the standard defines them.
  tempoTrack.events.push_back({0, midi::kMetaStatus, midi::kMetaTimeSignature, 0, {kBeatsPerBar, 2, 24, 8}});
  int lastFrames = -1, lastRowsPerBeat = -1;
  for (int r = 0; r < rows; ++r) {
    const int f = frames[static_cast<size_t>(r)], rpb = rowsPerBeat[static_cast<size_t>(r)];
    // A beat lasts frames times rows per beat, so a change of rows per beat alone also needs a new
    // tempo event.
    if (f == lastFrames && rpb == lastRowsPerBeat) continue;
    lastFrames = f;
    lastRowsPerBeat = rpb;
    // The microseconds a beat are the frames a row times the rows a beat, divided by the sample
    // rate, scaled to microseconds and rounded to the nearest.
    const double microseconds = static_cast<double>(f) * rpb * 1e6 / kSampleRateD;
    tempoTrack.events.push_back(
        midi::tempoEvent(tick[static_cast<size_t>(r)], static_cast<uint32_t>(std::lround(microseconds))));
  }
  file->tracks.push_back(std::move(tempoTrack));

  for (const DeviceRecord& r : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    if (kind.role != KindRole::Instrument || !kind.hasDevice()) continue;
    const int columns = r.pattern.columns;
    // Percussion is recognised by its kind's name, and its trigger columns are read in addition to
    // any note columns.
    const bool drums = std::string(kind.name) == "percussion";
    std::vector<std::pair<int, int>> noteColumns;  // column, channel
    for (int j = 0; j < columns; ++j)
      if (const int c = noteColumnChannel(r.kind, columns, j); c >= 0) noteColumns.emplace_back(j, c);
    if (!drums && noteColumns.empty()) continue;

    // The caller's name for the device at this index is used when one exists. Otherwise the name
    // is the kind's name and the index, such as "saw-synth-3".
    const std::string name = static_cast<size_t>(r.index) < deviceNames.size()
                                 ? deviceNames[static_cast<size_t>(r.index)]
                                 : std::string(kind.name) + "-" + std::to_string(r.index);
    std::vector<Timed> events = {{midi::trackName(0, name), 0}};
    // `first` and `end` bound the rows whose cells are read, limited by the song, the pattern's
    // rows and the device's last row. `close` is where a note still sounding at the end stops, so
    // that note lasts to the device's last row, not just to the pattern's end.
    const int first = std::min(r.firstRow, rows);
    const int end = std::min({r.pattern.rows, r.lastRow + 1, rows});
    const int close = std::min(r.lastRow + 1, rows);
    if (drums) {
      for (const DrumPart& part : kDrumParts) {
        Column column;
        if (!findColumn(r.kind, columns, part.column, &column)) continue;
        for (int row = first; row < end; ++row) {
          const uint8_t level = r.pattern.at(row, column.index);
          if (level == 0 || level == kKeepByte) continue;
          // Levels become velocities rounded up, with at least 1. For example, 254 gives 127, 3
          // gives 2 and 1 gives 1. Each hit lasts one row.
          const int velocity = std::max(1, (level + 1) / 2);  // 254 levels to 127 velocities
          events.push_back({midi::noteOn(tick[static_cast<size_t>(row)], midi::kDrumChannel, part.key, velocity), 2});
          events.push_back({midi::noteOff(tick[static_cast<size_t>(row) + 1], midi::kDrumChannel, part.key), 1});
        }
      }
    }
    for (const auto& [column, channel] : noteColumns) {
      const int ch = midiChannel(channel);
      // The key now sounding on this column, or -1 when it is silent.
      int sounding = -1;
      for (int row = first; row < end; ++row) {
        const uint8_t note = r.pattern.at(row, column);
        // An empty cell leaves the sounding note on. Any other cell first ends the sounding note
        // at this row's tick.
        if (note == 0) continue;
        if (sounding >= 0) events.push_back({midi::noteOff(tick[static_cast<size_t>(row)], ch, sounding), 1});
        // A byte that maps to no key (past 127) leaves the channel silent, just as the off byte
        // does.
        sounding = note == kNoteOffByte ? -1 : noteByteToKey(note);
        if (sounding >= 0)
          events.push_back({midi::noteOn(tick[static_cast<size_t>(row)], ch, sounding, kNoteVelocity), 2});
      }
      if (sounding >= 0)
        events.push_back({midi::noteOff(tick[static_cast<size_t>(std::max(close, first))], ch, sounding), 1});
    }
    midi::Track track;
    sortEvents(events, &track);
    file->tracks.push_back(std::move(track));
  }
  return true;
}

namespace {

struct MidiNote {
  uint32_t start = 0;
  uint32_t end = 0;
  int channel = 0;
  int key = 0;
  int velocity = 0;
};

struct TrackNotes {
  std::string name;
  std::vector<MidiNote> notes;
};

// A note off ends the oldest open note of its channel and key, and a note off with none open is
// ignored. Notes still open when the track ends stop at the track's last tick. The first track
// name found names the track.
TrackNotes collectNotes(const midi::Track& track) {
  TrackNotes out;
  std::map<std::pair<int, int>, std::vector<size_t>> open;  // by channel and key, oldest first
  uint32_t last = 0;
  for (const midi::Event& e : track.events) {
    last = std::max(last, e.tick);
    if (e.isMeta(midi::kMetaTrackName) && out.name.empty()) out.name = midi::textOf(e);
    if (e.isNoteOn()) {
      open[{e.channel(), e.data1}].push_back(out.notes.size());
      out.notes.push_back({e.tick, e.tick, e.channel(), e.data1, e.data2});
    } else if (e.isNoteOff()) {
      std::vector<size_t>& waiting = open[{e.channel(), e.data1}];
      if (waiting.empty()) continue;
      out.notes[waiting.front()].end = e.tick;
      waiting.erase(waiting.begin());
    }
  }
  for (auto& [key, waiting] : open)
    for (const size_t i : waiting) out.notes[i].end = last;  // ended by the end of the track
  return out;
}

bool onRow(uint32_t tick, int rowsPerBeat, int ticksPerBeat) {
  // A tick lies on a row when tick times rows per beat is a multiple of the ticks a beat. The
  // product is taken in 64 bits so it cannot overflow. For example, at 96 ticks and 4 rows a beat,
  // tick 24 lies on a row but tick 30 does not.
  return (static_cast<uint64_t>(tick) * static_cast<uint64_t>(rowsPerBeat)) % static_cast<uint64_t>(ticksPerBeat) == 0;
}

int64_t rowOf(uint32_t tick, int rowsPerBeat, int ticksPerBeat) {
  // This rounds to the nearest row, with halves going up. For example, tick 36 at 96 ticks and 4
  // rows a beat is row 1.5 and becomes row 2.
  return (static_cast<int64_t>(tick) * rowsPerBeat + ticksPerBeat / 2) / ticksPerBeat;
}

// The fewest rows a beat from 4 to 16 that place every note's start on a
// row; else the count that places the most.
int chooseRowsPerBeat(const std::vector<TrackNotes>& tracks, int ticksPerBeat) {
  // With no notes at all, 4 places every one and is returned at once. When no count places every
  // note, a tie keeps the smaller count, because only a strictly higher count replaces the best.
  int best = 4;
  size_t bestPlaced = 0;
  size_t total = 0;
  for (const TrackNotes& t : tracks) total += t.notes.size();
  for (int r = 4; r <= kMaxRowsPerBeat; ++r) {
    size_t placed = 0;
    for (const TrackNotes& t : tracks)
      for (const MidiNote& n : t.notes) placed += onRow(n.start, r, ticksPerBeat) ? 1 : 0;
    if (placed == total) return r;
    if (placed > bestPlaced) {
      best = r;
      bestPlaced = placed;
    }
  }
  return best;
}

// A name the song language takes: letters, digits, '-' and '_', from a letter.
std::string deviceName(const std::string& wanted, int track, std::set<std::string>* taken) {
  std::string name;
  // Each run of other characters becomes a single '-', and a leading run is dropped. For example,
  // "808 kit!" becomes "808-kit", which starts with a digit and so becomes "track3-808-kit" for
  // track 3.
  for (const char c : wanted) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      name += c;
    else if (!name.empty() && name.back() != '-')
      name += '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
    name = "track" + std::to_string(track) + (name.empty() ? "" : "-" + name);
  // "master" names the song's master, so a track cannot take it.
  if (name == "master") name = "master-track";
  std::string unique = name;
  // A taken name gets "-2", "-3" and so on, the first free one being reserved.
  for (int i = 2; taken->contains(unique); ++i) unique = name + "-" + std::to_string(i);
  taken->insert(unique);
  return unique;
}

// A device's imported cells: row -> column name -> value as written.
using RowCells = std::map<std::string, std::string>;
using DeviceCells = std::map<int64_t, RowCells>;

std::string rowLine(int64_t row, const RowCells& values) {
  std::string line = "  " + std::to_string(row) + ":";
  // The columns come in the map's alphabetical order. For example, row 12 with note1 off gives "
  // 12: note1 off".
  for (const auto& [column, value] : values) line += " " + column + " " + value;
  return line + "\n";
}

// Bars that repeat become one pattern each, placed at every bar that plays
// it; the other bars stay rows of the device's block.
void writeDeviceRows(const DeviceCells& cells, int64_t barRows, const std::string& device, std::string* rows,
                     std::string* patterns) {
  std::map<int64_t, DeviceCells> bars;
  // The cells are grouped by bar, with rows counted from the bar's start. An "off" that falls
  // after a note's bar lands in the next bar.
  for (const auto& [row, values] : cells) bars[row / barRows][row % barRows] = values;
  std::map<DeviceCells, std::vector<int64_t>> places;
  // Bars whose whole contents compare equal share one entry, and their bars are listed in
  // ascending order.
  for (const auto& [bar, content] : bars) places[content].push_back(bar);
  for (const auto& [bar, content] : bars) {
    const std::vector<int64_t>& at = places[content];
    if (at.size() < 2) {
      for (const auto& [row, values] : content) *rows += rowLine(bar * barRows + row, values);
      continue;
    }
    // A repeated bar is written once, at its first occurrence, as a pattern named after that bar
    // counted from 1. It is then played at every bar listed, such as "b1, b5".
    if (at.front() != bar) continue;
    const std::string name = device + "-bar" + std::to_string(bar + 1);
    *patterns += "pattern " + name + " for " + device + " {\n  rows " + std::to_string(barRows) + "\n";
    for (const auto& [row, values] : content) *patterns += rowLine(row, values);
    *patterns += "}\nplay " + name + " at ";
    for (size_t i = 0; i < at.size(); ++i) *patterns += (i ? ", b" : "b") + std::to_string(at[i] + 1);
    *patterns += "\n";
  }
}

// The master's tempo rows: a change at a row, or a swing where two tempos
// alternate row by row.
std::string masterTempoRows(const std::map<int64_t, int>& changes, int headerTempo) {
  // With no changes there is no master block. The tempo table holds, for each row up to the last
  // change, the tempo then in force, which is the header tempo before the first change.
  if (changes.empty()) return {};
  const int64_t last = changes.rbegin()->first;
  std::vector<int> tempo(static_cast<size_t>(last) + 1, headerTempo);
  for (int64_t r = 0, t = headerTempo; r <= last; ++r) {
    if (const auto found = changes.find(r); found != changes.end()) t = found->second;
    tempo[static_cast<size_t>(r)] = static_cast<int>(t);
  }
  std::string out;
  int current = headerTempo;
  const auto at = [&](int64_t r) { return tempo[static_cast<size_t>(r)]; };
  for (int64_t r = 0; r <= last;) {
    // A swing needs four rows alternating between two tempos, and it grows while each row repeats
    // the one two before. For example, rows 8 to 12 at 120, 100, 120, 100, 120 give "tempo swing
    // 120 100 rows 8..12", and the current tempo becomes 120.
    if (r + 3 <= last && at(r) != at(r + 1) && at(r + 2) == at(r) && at(r + 3) == at(r + 1)) {
      int64_t end = r + 4;
      while (end <= last && at(end) == at(end - 2)) ++end;
      out += "  tempo swing " + std::to_string(at(r)) + " " + std::to_string(at(r + 1)) + " rows " + std::to_string(r) +
             ".." + std::to_string(end - 1) + "\n";
      current = at(end - 1);
      r = end;
      continue;
    }
    if (at(r) != current) {
      out += "  tempo " + std::to_string(at(r)) + " at " + std::to_string(r) + "\n";
      current = at(r);
    }
    ++r;
  }
  return out;
}

enum class DrumPartIndex { Tone, Mix, Noise };

// General MIDI drums by family: kicks and toms to the tone, snares and claps
// to the mix, hats, cymbals and the rest to the noise.
size_t drumPart(int key) {
  // These keys are General MIDI percussion: 35 and 36 are kicks, the others of this group are
  // toms. In the next group, 37 is a side stick, 38 and 40 are snares and 39 is a clap.
  switch (key) {
    case 35:
    case 36:
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50:
      return static_cast<size_t>(DrumPartIndex::Tone);
    case 37:
    case 38:
    case 39:
    case 40:
      return static_cast<size_t>(DrumPartIndex::Mix);
    default:
      return static_cast<size_t>(DrumPartIndex::Noise);
  }
}

}  // namespace

bool midiToSong(const midi::File& file, const ImportOptions& options, ImportResult* result, std::string* error) {
  const int ppq = file.ticksPerBeat;
  std::vector<TrackNotes> tracks;
  std::vector<std::pair<uint32_t, uint32_t>> tempos;  // tick, microseconds a beat
  for (const midi::Track& t : file.tracks) {
    tracks.push_back(collectNotes(t));
    for (const midi::Event& e : t.events)
      if (e.isMeta(midi::kMetaTempo) && midi::tempoOf(e) > 0) tempos.emplace_back(e.tick, midi::tempoOf(e));
  }
  // The stable sort keeps the tracks' order at equal ticks, so at one row the later track's tempo
  // wins in `tempoRows`.
  std::stable_sort(tempos.begin(), tempos.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // A value of 0 is accepted and means the count is chosen from the notes.
  if (options.rowsPerBeat < 0 || options.rowsPerBeat > kMaxRowsPerBeat) {
    *error = "rows per beat must be 1 to 16";
    return false;
  }
  const int rpb = options.rowsPerBeat > 0 ? options.rowsPerBeat : chooseRowsPerBeat(tracks, ppq);
  result->rowsPerBeat = rpb;
  uint32_t lastTick = 0;
  for (const midi::Track& t : file.tracks)
    if (!t.events.empty()) lastTick = std::max(lastTick, t.events.back().tick);
  // Each track's last event has its largest tick, since events are in tick order.
  if (rowOf(lastTick, rpb, ppq) >= static_cast<int64_t>(kMaxExportRows)) {
    *error = "its last event, at tick " + std::to_string(lastTick) + ", lies past the longest song (" +
             std::to_string(kMaxExportRows) + " rows)";
    return false;
  }
  // This is the lowest tempo that keeps tempo times rows per beat at 30 or more: 8 at 4 rows a
  // beat, 2 at 16.
  const int minTempo = (kMinRowBeats + rpb - 1) / rpb;
  auto tempoByte = [&](uint32_t microseconds) {
    // Beats a minute are 60,000,000 divided by the microseconds a beat, rounded. For example,
    // 500000 gives 120, which is then clamped to the song's range.
    const long t = std::lround(static_cast<double>(midi::kMicrosecondsPerMinute) / microseconds);
    return static_cast<int>(std::clamp<long>(t, minTempo, kMaxTempo));
  };

  // Tempo by row; the last change at a row wins.
  std::map<int64_t, int> tempoRows;
  for (const auto& [t, us] : tempos) tempoRows[rowOf(t, rpb, ppq)] = tempoByte(us);
  // Without a tempo at row 0 the header takes 120, which is never below `minTempo` (at most 30).
  const int headerTempo = tempoRows.contains(0) ? tempoRows[0] : std::max(kDefaultTempo, minTempo);
  // The song reaches at least its last tempo change, and notes extend it further.
  int64_t lastRow = tempoRows.empty() ? 0 : tempoRows.rbegin()->first;

  const int64_t barRows = static_cast<int64_t>(kBeatsPerBar) * rpb;
  std::string devices;
  std::set<std::string> taken;
  for (size_t ti = 0; ti < tracks.size(); ++ti) {
    const TrackNotes& t = tracks[ti];
    // Each track is taken twice, first for its notes off channel 10 and then for its channel 10
    // notes, and each non-empty half becomes its own device.
    for (const bool drums : {false, true}) {
      std::vector<MidiNote> notes;
      for (const MidiNote& n : t.notes)
        if ((n.channel == midi::kDrumChannel) == drums) notes.push_back(n);
      if (notes.empty()) continue;
      // Sorting by start, then channel, then key makes the channel assignment below the same on
      // every run.
      std::stable_sort(notes.begin(), notes.end(), [](const MidiNote& a, const MidiNote& b) {
        return a.start != b.start ? a.start < b.start : a.channel != b.channel ? a.channel < b.channel : a.key < b.key;
      });
      // Only when a track has both kinds of notes does its drum device get "-drums", keeping its
      // name apart from the synth's.
      const bool both = std::any_of(t.notes.begin(), t.notes.end(),
                                    [&](const MidiNote& n) { return (n.channel == midi::kDrumChannel) != drums; });
      const std::string wanted = t.name.empty() ? "track" + std::to_string(ti) : t.name;
      const std::string name = deviceName(drums && both ? wanted + "-drums" : wanted, static_cast<int>(ti), &taken);
      const std::string where = "track " + std::to_string(ti + 1) + " ('" + name + "')";

      DeviceCells cells;
      int channelsUsed = 1;
      // The row from which each channel is free, all free at first.
      std::array<int64_t, kMaxChannels> busyUntil{};
      for (const MidiNote& n : notes) {
        const int64_t row = rowOf(n.start, rpb, ppq);
        if (!onRow(n.start, rpb, ppq)) {
          // The bar is taken from the exact row rounded down, not from the nearest row.
          result->problems.push_back(bar(static_cast<int64_t>(n.start) * rpb / ppq, rpb) + ": " + where + ": " +
                                     keyName(n.key) + " at tick " + std::to_string(n.start) + " starts between rows");
          continue;
        }
        if (drums) {
          const size_t part = drumPart(n.key);
          std::string& cell = cells[row][kDrumParts[part].column];
          // The loudest hit on a row and part wins. For example, velocity 100 gives level 200, and
          // 127 gives 254.
          const int level = std::min(kMaxTriggerLevel, n.velocity * 2);
          if (cell.empty() || std::stoi(cell) < level) cell = std::to_string(level);
          lastRow = std::max(lastRow, row);
          ++result->notes;
          continue;
        }
        const uint8_t note = keyToNoteByte(n.key);
        // Every MIDI key up to 127 has a note byte except those below 12.
        if (note == 0) {
          result->problems.push_back(bar(row, rpb) + ": " + where + ": key " + std::to_string(n.key) +
                                     " lies below C-0");
          continue;
        }
        // The note's own channel when it is free (a file songtool wrote keeps its
        // channels), else the lowest free one.
        int channel = -1;
        const int own = deviceChannel(n.channel);
        // `own` may lie past the device's channels, and then the lowest free channel is used.
        if (own < kMaxChannels && busyUntil[static_cast<size_t>(own)] <= row) channel = own;
        for (int c = 0; c < kMaxChannels && channel < 0; ++c)
          if (busyUntil[static_cast<size_t>(c)] <= row) channel = c;
        if (channel < 0) {
          result->problems.push_back(bar(row, rpb) + ": " + where + ": " + keyName(n.key) + " at row " +
                                     std::to_string(row) + ": more than ten notes at once");
          continue;
        }
        // A note lasts at least one row, even when its end rounds to its start. An "off" is
        // written only to an empty cell. A later note starting at that row and column overwrites
        // the off, which is right because that channel is free again from `endRow`.
        const int64_t endRow = std::max(row + 1, rowOf(n.end, rpb, ppq));
        const std::string column = "note" + std::to_string(channel + 1);
        cells[row][column] = noteName(note);
        std::string& off = cells[endRow][column];
        if (off.empty()) off = "off";
        busyUntil[static_cast<size_t>(channel)] = endRow;
        channelsUsed = std::max(channelsUsed, channel + 1);
        lastRow = std::max(lastRow, endRow);
        ++result->notes;
      }
      // When every note of this half was left out, no device is written.
      if (cells.empty()) continue;
      ++result->devices;
      devices += "\n";
      if (drums) {
        devices +=
            "# Drum notes of channel 10: kicks and toms hit the tone, snares and claps the mix,\n"
            "# hats and cymbals the noise, each at its note's velocity.\n";
        devices += "device " + name + " percussion {\n";
      } else {
        devices +=
            "# A saw synth plays the notes: unison-synth, granular or sample-player take the same\n"
            "# note columns.\n";
        devices += "device " + name + " saw-synth {\n";
        // A channels line appears only when more than the first channel is used.
        if (channelsUsed > 1) devices += "  channels " + std::to_string(channelsUsed) + "\n";
      }
      std::string patterns;
      writeDeviceRows(cells, barRows, name, &devices, &patterns);
      // Repeated-bar patterns are appended after the device block and its send, since they refer
      // to the device by name.
      devices += "}\nsend " + name + " -> master " + std::to_string(kImportSendAmount) + "\n" + patterns;
    }
  }

  // The length is rounded up to whole bars past the last row. For example, with 16-row bars, last
  // row 15 gives 16 and last row 16 gives 32.
  const int64_t length = (lastRow / barRows + 1) * barRows;
  std::string& s = result->source;
  s = "# Imported";
  if (!options.origin.empty()) s += " from " + options.origin;
  s += " by songtool import: one device per track.\n";
  s += "tempo " + std::to_string(headerTempo) + "\n";
  s += "rows-per-beat " + std::to_string(rpb) + "\n";
  s += "length " + std::to_string(length) + "\n";
  const std::string master = masterTempoRows(tempoRows, headerTempo);
  // A master block appears only when some change differs from the tempo before it.
  if (!master.empty()) s += "\nmaster {\n" + master + "}\n";
  s += devices;
  return true;
}

}  // namespace qm::song
