// The compiler's warnings: what builds but will not sound as the song means.
#include "songtool/language/compiler_state.h"

namespace qm::song::compiler {

namespace {

// A fixed column of a kind by its name; -1 when it has none of that name.
int fixedColumn(const KindDescriptor& kind, const char* name) {
  // The names are compared as strings, so the descriptor's C strings need not be the same pointers
  // as `name`; the first column that matches wins.
  for (size_t j = 0; j < kind.fixed.size(); ++j)
    if (std::string(kind.fixed[j].name) == name) return static_cast<int>(j);
  return -1;
}

// The first per-channel column of a kind that `matches`; -1 when none does.
template <typename Match>
int perChannelColumn(const KindDescriptor& kind, Match matches) {
  // The scan runs in per-channel order, so when several per-channel columns match, the lowest
  // index is returned. That index is an offset inside one channel, not a column of the table.
  for (size_t k = 0; k < kind.perChannel.size(); ++k)
    if (matches(kind.perChannel[k])) return static_cast<int>(k);
  return -1;
}

// A descriptor's warning text with "{device}" replaced by the device's name.
std::string deviceText(std::string text, const std::string& name) {
  const std::string key = "{device}";
  // After each replacement the search goes on past the inserted name, so a name that itself holds
  // "{device}" is not replaced again. For example, "{device} never moves" with the name 'pad'
  // becomes "'pad' never moves".
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + name.size()))
    text.replace(at, key.size(), name);
  return text;
}

}  // namespace

// Devices are linted from index 1: index 0 is the master (see deviceRows). This function only adds
// warnings and never stops the build.
void Compiler::warnings() {
  const int n = static_cast<int>(devices_.size());
  // With no song length, songRows is 0. The past-the-end check below is then skipped, but the
  // window check finds every note hidden: its `to` is at most 0 while its `from` is at least 1.
  const int64_t songRows = length_.value_or(0);
  for (int i = 1; i < n; ++i) {
    const DeviceInfo& d = devices_[static_cast<size_t>(i)];
    const KindDescriptor& kind = d.descriptor();
    if (!kind.hasDevice()) continue;
    bool sends = false, receives = false;
    for (const SendInfo& s : sends_) {
      if (s.source == i) sends = true;
      if (s.destination == i) receives = true;
    }
    const std::string name = quoted(d.name);
    if (!sends) warning(d.where, "device " + name + " sends to no device: nothing of it is heard");
    // Window-gated kinds make their own sound, so only the other kinds are expected to receive
    // from some device.
    if (kind.gate != Gate::Window && !receives)
      warning(d.where, "effect " + name + " receives no sound from any device");
    const Grid& g = d.grid;
    // A cell is set when it holds anything but 0xFF. everNonzero below also treats 0 as unset, for
    // an onlyIf column that must actually turn something on.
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
    if (kind.extraBlock == ExtraBlock::SampleEntries) {
      if (d.samples.size() > static_cast<size_t>(kind.sampleSlots))
        warning(d.where, "sample player " + name + " holds " + std::to_string(d.samples.size()) +
                             " samples: only slots 0 to " + std::to_string(kind.sampleSlots - 1) + " play");
      // Each channel's note plays the slot its slot column names.
      const int note = perChannelColumn(kind, [](const ColumnInfo& c) { return c.role == ColumnRole::Note; });
      const int slotColumn = perChannelColumn(
          kind, [&](const ColumnInfo& c) { return kind.slotColumn && std::string(c.name) == kind.slotColumn; });
      // When the kind lacks a note or a slot column, channels is 0 and the row scan below does
      // nothing.
      const int channels = note >= 0 && slotColumn >= 0 ? kind.channels(d.voices) : 0;
      // `warned` ends both loops at the first silent note, so each device gets at most one such
      // warning.
      for (int r = 0, warned = 0; r < g.rowCount() && !warned; ++r)
        for (int m = 0; m < channels && !warned; ++m) {
          const int first = kind.fixedColumns + m * kind.perChannelColumns;
          const uint8_t played = g.at(r, first + note), slot = g.at(r, first + slotColumn);
          // The slot is compared with the number of samples held, not with kind.sampleSlots. A
          // note byte of 0 or 0xFF plays nothing and is not checked.
          if (played != 0 && played != 0xFF && slot >= d.samples.size()) {
            warning(d.where, "row " + std::to_string(r) + " of " + name + " plays slot " + std::to_string(slot) +
                                 ", which holds no sample: the note is silent");
            warned = 1;
          }
        }
    }
    if (kind.extraBlock == ExtraBlock::GranularBlock) {
      if (auto chosen = chosenWave_.find(&d); chosen != chosenWave_.end()) {
        const BankWave& w = bankWaves_[static_cast<size_t>(chosen->second)];
        const uint32_t start = d.granular.loopStart, end = d.granular.loopEnd;
        // Only loop modes 1 and 2 have their bounds checked. The sampleCount >= 2 test comes
        // first, so sampleCount - 2 is never taken on a shorter wave. For a wave of 100 samples,
        // the loop 10..98 passes and 10..99 warns.
        const int mode = d.granular.loopMode();
        if (!w.isPcm16Mono())
          warning(d.where, "wave \"" + w.name + "\" of " + name + " is not 16-bit mono PCM: it plays as noise");
        else if ((mode == 1 || mode == 2) && !(start < end && w.sampleCount >= 2 && end <= w.sampleCount - 2))
          warning(d.where, "the loop " + std::to_string(start) + ".." + std::to_string(end) + " of " + name +
                               " does not lie inside its wave of " + std::to_string(w.sampleCount) +
                               " samples: the device stays silent");
      }
    }
    for (const NeededColumn& need : kind.neededColumns) {
      const int column = fixedColumn(kind, need.column);
      const int onlyIf = need.onlyIf ? fixedColumn(kind, need.onlyIf) : -1;
      // A need whose column, or whose condition column, the kind does not have is skipped without
      // a warning.
      if (column < 0 || (need.onlyIf && onlyIf < 0)) continue;
      // A conditional need warns only when its onlyIf column gets a nonzero byte somewhere while
      // its own column is never set.
      if ((!need.onlyIf || everNonzero(onlyIf)) && !everSet(column)) warning(d.where, deviceText(need.warning, name));
    }
    if (g.rowCount() > songRows && songRows > 0)
      warning(d.where, "device " + name + " has " + std::to_string(g.rowCount()) + " rows; rows from " +
                           std::to_string(songRows) + " on are past the song's end");
    // A generator plays a row r's note when the song reaches a row s >= r + 1
    // (counted from 1) inside its window and the song.
    if (kind.gate == Gate::Window && !receives) {
      // Note and trigger columns are collected over every channel, because kind.column maps each
      // table index through the device's voice count.
      std::vector<int> noteColumns;
      for (int j = 0; j < d.columnCount(); ++j) {
        const ColumnInfo* column = kind.column(j, d.voices);
        if (column && (column->role == ColumnRole::Note || column->role == ColumnRole::Trigger))
          noteColumns.push_back(j);
      }
      bool anyNote = false, heard = false;
      // The scan stops at the first audible note. anyNote separates a device that has no notes at
      // all from one whose notes all fall outside the window.
      for (int r = 0; r < g.rowCount() && !heard; ++r)
        for (int j : noteColumns) {
          const uint8_t v = g.at(r, j);
          if (v == 0 || v == 0xFF) continue;
          anyNote = true;
          // For example, a note on row 3 with window 1..10 in an 8-row song gives from = max(4, 1)
          // = 4 and to = min(8, 10) = 8, so it is heard. With window 10..20 it gives from 10 and
          // to 8, so it is hidden.
          const int64_t from = std::max<int64_t>(r + 1, d.firstRow), to = std::min<int64_t>(songRows, d.lastRow);
          if (from <= to) heard = true;
        }
      if (anyNote && !heard)
        warning(d.where, "the window " + std::to_string(d.firstRow) + ".." + std::to_string(d.lastRow) + " of " + name +
                             " hides all its notes");
    }
  }
  // The `used` flags are set by placePattern and playStatement. A pattern or section played only
  // from a section that is never played still counts as used if that section was measured? No:
  // measuring does not set them, so it is reported as never played.
  for (const auto& [name, p] : patterns_)
    if (!p.used) warning(p.where, "pattern " + quoted(name) + " is never played");
  for (const auto& [name, sec] : sections_)
    if (!sec.used) warning(sec.where, "section " + quoted(name) + " is never played");
}

}  // namespace qm::song::compiler
