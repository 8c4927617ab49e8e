// The compiler's warnings: what builds but will not sound as the song means.
#include "songtool/compiler_state.h"

namespace qm::song::compiler {

// Checks every device except index 0, the master, whose kind has a device, then reports unused
// patterns and sections. These are warnings only and never stop the build. songRows is 0 when the
// song gives no length. That turns off the past-the-end check, but it makes every note count as
// hidden in the window check below.
void Compiler::warnings() {
  const int n = static_cast<int>(devices_.size());
  const int64_t songRows = length_.value_or(0);
  for (int i = 1; i < n; ++i) {
    const DeviceInfo& d = devices_[static_cast<size_t>(i)];
    if (!kindDescriptor(d.kind).hasDevice()) continue;
    // Any send touching the device counts, whatever its amount.
    bool sends = false, receives = false;
    for (const SendInfo& s : sends_) {
      if (s.source == i) sends = true;
      if (s.destination == i) receives = true;
    }
    const std::string name = quoted(d.name);
    if (!sends) warning(d.where, "device " + name + " sends to no device: nothing of it is heard");
    // Kinds whose gate is Window are generators and are not expected to receive. Every other kind
    // is treated as an effect that should.
    if (!(kindDescriptor(d.kind).gate == Gate::Window) && !receives) warning(d.where, "effect " + name + " receives no sound from any device");
    const Grid& g = d.grid;
    // 0xFF marks an empty cell. everSet finds any written value, and everNonzero finds a written
    // non-zero one.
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
    // Per its warning texts, this kind is the sample player: 5 columns per channel, with the note
    // first and the slot second. A note of 0 or 0xFF plays nothing.
    if (d.kind == 18) {
      if (d.samples.size() > 10)
        warning(d.where, "sample player " + name + " holds " + std::to_string(d.samples.size()) +
                             " samples: only slots 0 to 9 play");
      const int channels = d.columnCount() / 5;
      // Only the first offending cell is reported, and warned ends both loops.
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
      // Applies only when a bank wave was chosen. Loop modes 1 and 2 need start < end, with end at
      // least two samples before the wave's end. For example, a 1000-sample wave accepts loopEnd
      // up to 998.
      if (auto chosen = chosenWave_.find(&d); chosen != chosenWave_.end()) {
        const BankWave& w = bankWaves_[static_cast<size_t>(chosen->second)];
        const uint32_t start = d.granular.loopStart, end = d.granular.loopEnd;
        const int mode = d.granular.loopMode();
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
    // Rows count from 0, so a device with 80 rows in a 64-row song has rows 64 to 79 past the end.
    if (g.rowCount() > songRows && songRows > 0)
      warning(d.where, "device " + name + " has " + std::to_string(g.rowCount()) + " rows; rows from " +
                           std::to_string(songRows) + " on are past the song's end");
    // A generator plays a row r's note when the song reaches a row s >= r + 1
    // (counted from 1) inside its window and the song.
    if ((kindDescriptor(d.kind).gate == Gate::Window) && !receives) {
      // Note columns depend on the kind: kind 1 uses columns 14 to 16, the sample player every
      // fifth column, and other kinds every column after their fixed ones.
      std::vector<int> noteColumns;
      const int k = d.columnCount();
      if (d.kind == 1) noteColumns = {14, 15, 16};
      else if (d.kind == 18) for (int j = 0; j < k; j += 5) noteColumns.push_back(j);
      else for (int j = kindDescriptor(d.kind).fixedColumns; j < k; ++j) noteColumns.push_back(j);
      bool anyNote = false, heard = false;
      for (int r = 0; r < g.rowCount() && !heard; ++r)
        for (int j : noteColumns) {
          const uint8_t v = g.at(r, j);
          if (v == 0 || v == 0xFF) continue;
          anyNote = true;
          // For example, a note on row 3 with window 10..20 in a 64-row song gives from = max(4,
          // 10) = 10 and to = 20, so it is heard. With window 0..3, from = 4 > to = 3, so it is
          // hidden.
          const int64_t from = std::max<int64_t>(r + 1, d.firstRow), to = std::min<int64_t>(songRows, d.lastRow);
          if (from <= to) heard = true;
        }
      if (anyNote && !heard)
        warning(d.where, "the window " + std::to_string(d.firstRow) + ".." + std::to_string(d.lastRow) + " of " +
                             name + " hides all its notes");
    }
  }
  // Any pattern or section still not marked used when the warnings run is reported.
  for (const auto& [name, p] : patterns_)
    if (!p.used) warning(p.where, "pattern " + quoted(name) + " is never played");
  for (const auto& [name, sec] : sections_)
    if (!sec.used) warning(sec.where, "section " + quoted(name) + " is never played");
}

}  // namespace qm::song::compiler
