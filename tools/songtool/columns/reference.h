// The column reference of the kind registry, as `songtool columns` prints it
// in a terminal and as docs/song-language.md carries it in markdown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/kind.h"

namespace qm::songtool {

// The bytes whose values a kind's table shows: both ends and three between.
inline constexpr uint8_t kSampleBytes[] = {0, 64, 128, 192, 254};

// One line per kind: number, name, role and summary.
std::string kindList(std::span<const KindDescriptor* const> kinds);

// A kind's header and every column: index, name, role, unit, the values at
// kSampleBytes, the default byte with its value, and the meaning. A column
// repeated per channel is one line ("note1..note10").
std::string kindColumns(const KindDescriptor& kind);

// The markdown reference: a section per kind (instruments, effects, then the
// master) with a table of column, name, meaning, unit, range and default.
std::string columnReferenceMarkdown(std::span<const KindDescriptor* const> kinds);

// One line of the markdown reference's table of a kind, its cells as text
// before any markdown quoting; the web compiler gives the same lines to an
// editor.
struct ColumnReferenceLine {
  std::string index;  // "12", or "29..38" / "1,6..46" per channel
  std::string name;   // "filter-cutoff", or "note1..note10"
  std::string meaning;
  std::string unit;
  std::string lowest;        // the value of byte 0
  std::string highest;       // the value of byte 254
  std::string defaultValue;  // the default byte, with its value when that differs
};
std::vector<ColumnReferenceLine> columnReferenceLines(const KindDescriptor& kind);

// "instrument", "effect", "master" or "reserved".
const char* kindRoleName(KindRole role);
// How a kind's record lays out its columns and what else it holds, in words.
std::string kindLayoutText(const KindDescriptor& kind);

// The kind a command line names: its name as the song language spells it, or
// its number. Null when there is none.
const KindDescriptor* parseKindArgument(const std::string& text);

}  // namespace qm::songtool
