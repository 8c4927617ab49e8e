// The readable names of every kind's pattern columns, how a column's byte is
// written in a song (parameter, note, or sampler byte), and the kinds' names.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kind.h"

namespace qm::song {

enum class ColumnType {
  Parameter,  // 0xFF keeps the value; "." writes 0xFF
  Note,       // 0 nothing, 0xFF note off, else a note byte; "." writes 0
  Raw,        // copied as it stands (the sampler's bytes); "." writes 0
};

struct Column {
  int index = 0;  // column in the record's pattern block
  ColumnType type = ColumnType::Parameter;
  const ColumnInfo* info = nullptr;  // its descriptor entry; null for a column past the kind's table
  const DerivedColumn* derived = nullptr;  // written as this quantity, which sets `index` (the song compiler)
};

// Column j of a device of `kind` with `columnCount` columns, by name: the
// engine's name in any case with or without hyphens ("filterCutoff",
// "filter-cutoff"), a per-channel name with its channel number from 1
// ("note2"; bare "note" is channel 1), or "columnJ" (J from 0). False when
// the name is no column of the device.
bool findColumn(int kind, int columnCount, const std::string& name, Column* column);

// The readable name of column j: "filter-cutoff", "note2", "column6".
std::string columnName(int kind, int columnCount, int index);
ColumnType columnType(int kind, int columnCount, int index);
// The descriptor entry of column j (null when the kind's table has none).
const ColumnInfo* columnInfo(int kind, int columnCount, int index);

// The byte a column holds where a song writes nothing.
inline uint8_t columnDefault(ColumnType type) { return type == ColumnType::Parameter ? 0xFF : 0; }

// Row `offset` of a ramp from a to b over `span` rows: the nearest whole
// value, halves rounded away from a.
inline int rampValue(int a, int b, int64_t offset, int64_t span) {
  if (span <= 0) return a;
  const int64_t delta = static_cast<int64_t>(b) - a;
  const int64_t magnitude = ((delta < 0 ? -delta : delta) * offset * 2 + span) / (2 * span);
  return static_cast<int>(a + (delta < 0 ? -magnitude : magnitude));
}

// A whole number written with digits only, at most five of them (no sign).
bool parseWhole(const std::string& digits, int* value);

// Kinds by name: the kind names ("stereo-filter", "kind-7"), "master".
bool parseKindName(const std::string& text, int* kind);

}  // namespace qm::song
