// The song's picture for the studio: what each device plays and moves, row
// by row, as the engine will read it.
#include "web/song_picture.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/kind.h"
#include "engine/song_image.h"
#include "songtool/columns/columns.h"
#include "songtool/columns/reference.h"
#include "songtool/language/song_position.h"
#include "songtool/midi/song_midi.h"

namespace qm::web {

namespace {

// Names reach JSON from the kind table only: letters, digits and hyphens.
void appendQuoted(std::string* out, const char* text) {
  *out += '"';
  *out += text;
  *out += '"';
}

// Writes the values as a JSON array of decimal integers: {3,7,1} gives [3,7,1], and an empty list
// gives [].
void appendRow(std::string* out, std::initializer_list<int> values) {
  *out += '[';
  bool first = true;
  for (int v : values) {
    if (!first) *out += ',';
    *out += std::to_string(v);
    first = false;
  }
  *out += ']';
}

}  // namespace

// Returns an empty string when the image cannot be walked; otherwise one compact JSON object with
// the song's rows, bar starts, sends and each device's notes, hits and moves.
std::string songPictureJson(std::span<const uint8_t> image) {
  SongLayout layout;
  if (!walkImage(image, &layout, nullptr)) return {};
  const int rows = static_cast<int>(layout.songRows);
  std::string out = "{\"rows\":" + std::to_string(rows) + ",\"bars\":[";
  // Each bar's first row, as positions in the song count them.
  const song::BeatGrid grid(image);
  // Bars count from 1 until firstRowOfBar gives a negative row or one at or past the song's end.
  for (int32_t bar = 1;; ++bar) {
    const int32_t row = grid.firstRowOfBar(bar);
    if (row < 0 || row >= rows) break;
    if (bar > 1) out += ',';
    out += std::to_string(row);
  }
  out += "],\"sends\":[";
  for (size_t i = 0; i < layout.sends.size(); ++i) {
    if (i > 0) out += ',';
    appendRow(&out, {layout.sends[i].source, layout.sends[i].destination, layout.sends[i].amount});
  }
  out += "],\"devices\":[";
  bool firstDevice = true;
  for (const DeviceRecord& r : layout.devices) {
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    if (!firstDevice) out += ',';
    firstDevice = false;
    // With firstRow 4, lastRow 19, pattern rows 8 and 100 song rows: first 4, end min(8, 20) = 8,
    // close 20. Pattern bytes are read only in [first, end), and a note still sounding at end
    // lasts until close.
    const int first = std::clamp(r.firstRow, 0, rows);
    const int end = std::clamp(std::min(r.pattern.rows, r.lastRow + 1), first, rows);
    const int close = std::clamp(r.lastRow + 1, first, rows);
    out += "{\"index\":" + std::to_string(r.index) + ",\"kind\":";
    appendQuoted(&out, kind.name);
    out += ",\"role\":";
    appendQuoted(&out, songtool::kindRoleName(kind.role));
    out += ",\"first\":" + std::to_string(first) + ",\"last\":" + std::to_string(close);
    std::string notes, hits, moves;
    int channel = 0;
    // Columns with no info are skipped, and channel counts only note columns, so the second note
    // column is channel 1 whatever its index j.
    for (int j = 0; j < r.pattern.columns; ++j) {
      const ColumnInfo* info = song::columnInfo(r.kind, r.pattern.columns, j);
      if (info == nullptr) continue;
      if (info->role == ColumnRole::Note) {
        int sounding = -1, since = 0;
        // Emits [since, row, key, channel] for the sounding note and clears it; nothing happens
        // when no note sounds.
        auto stop = [&](int row) {
          if (sounding < 0) return;
          if (!notes.empty()) notes += ',';
          appendRow(&notes, {since, row, sounding, channel});
          sounding = -1;
        };
        for (int row = first; row < end; ++row) {
          const uint8_t note = r.pattern.at(row, j);
          // A zero byte leaves the current note sounding; any other byte ends it, and kKeepByte
          // ends it without starting a new one.
          if (note == 0) continue;
          stop(row);
          if (note != kKeepByte) {
            sounding = song::noteByteToKey(note);
            since = row;
          }
        }
        stop(close);
        ++channel;
      } else if (info->role == ColumnRole::Trigger) {
        for (int row = first; row < end; ++row) {
          const uint8_t level = r.pattern.at(row, j);
          // Only bytes other than zero and kKeepByte count as hits, each recorded as [row, column,
          // level].
          if (level == 0 || level == kKeepByte) continue;
          if (!hits.empty()) hits += ',';
          appendRow(&hits, {row, j, level});
        }
      } else if (info->role == ColumnRole::Parameter) {
        std::set<uint8_t> values;
        std::string points;
        for (int row = first; row < end; ++row) {
          const uint8_t value = r.pattern.at(row, j);
          // Every byte except kKeepByte, zero included, becomes a [row, value] point.
          if (value == kKeepByte) continue;
          values.insert(value);
          if (!points.empty()) points += ',';
          appendRow(&points, {row, value});
        }
        // A column holding fewer than two distinct values is left out of moves.
        if (values.size() < 2) continue;
        if (!moves.empty()) moves += ',';
        moves += "{\"column\":" + std::to_string(j) + ",\"name\":";
        appendQuoted(&moves, info->name);
        moves += ",\"points\":[" + points + "]}";
      }
    }
    out += ",\"notes\":[" + notes + "],\"hits\":[" + hits + "],\"moves\":[" + moves + "]}";
  }
  out += "]}";
  return out;
}

}  // namespace qm::web
