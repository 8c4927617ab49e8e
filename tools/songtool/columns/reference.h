// The column reference of the kind registry, as `songtool columns` prints it
// in a terminal and as docs/song-language.md carries it in markdown.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

// The kind a command line names: its name as the song language spells it, or
// its number. Null when there is none.
const KindDescriptor* parseKindArgument(const std::string& text);

}  // namespace qm::songtool
