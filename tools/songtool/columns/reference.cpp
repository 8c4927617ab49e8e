// The kind registry's columns as text tables and as markdown.
#include "songtool/columns/reference.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "songtool/columns/values.h"

namespace qm::songtool {

namespace {

// One line of a kind's table: a column, or a column repeated per channel.
struct ColumnRow {
  std::string index;  // "12", or "29..38" / "1,6..46" per channel
  std::string name;   // "filter-cutoff", or "note1..note10"
  // Points into the kind's fixed or perChannel vector, so a row is only usable while the
  // KindDescriptor it was built from is alive.
  const ColumnInfo* info;
};

// Fixed columns come first, each indexed by its position j. Per-channel columns follow, each
// indexed from kind.fixedColumns plus its position k. An unnamed column is called "column" plus
// its index.
std::vector<ColumnRow> columnRows(const KindDescriptor& kind) {
  std::vector<ColumnRow> rows;
  for (size_t j = 0; j < kind.fixed.size(); ++j) {
    const ColumnInfo& c = kind.fixed[j];
    rows.push_back({std::to_string(j), c.name ? c.name : "column" + std::to_string(j), &c});
  }
  const int per = kind.perChannelColumns;
  for (size_t k = 0; k < kind.perChannel.size(); ++k) {
    const ColumnInfo& c = kind.perChannel[k];
    // The index this column has in channel 1. Channel c adds per * (c - 1).
    const int first = kind.fixedColumns + static_cast<int>(k);
    const std::string name = c.name ? c.name : "column" + std::to_string(first);
    if (!kind.readsVoices) {
      // One channel: the columns stand once, named without a number.
      rows.push_back({std::to_string(first), name, &c});
      continue;
    }
    // The column's index in the last channel. Example: first 2, per 5 and 10 channels give 2 + 5 *
    // 9 = 47.
    const int last = first + per * (kMaxChannels - 1);
    // With one column per channel the indexes are consecutive, so "first..last" says it all.
    // Otherwise the second index shows the stride: first 2 and per 5 print "2,7..47".
    std::string index = per == 1
                            ? std::to_string(first) + ".." + std::to_string(last)
                            : std::to_string(first) + "," + std::to_string(first + per) + ".." + std::to_string(last);
    // One row stands for every channel: "note" becomes "note1..note" followed by kMaxChannels.
    rows.push_back({index, name + "1.." + name + std::to_string(kMaxChannels), &c});
  }
  return rows;
}

// Returns "" for a value outside the listed enumerators, which the switch does not cover.
const char* roleName(KindRole role) {
  switch (role) {
    case KindRole::Master:
      return "master";
    case KindRole::Instrument:
      return "instrument";
    case KindRole::Effect:
      return "effect";
    case KindRole::Reserved:
      return "reserved";
  }
  return "";
}

const char* columnRoleName(ColumnRole role) {
  switch (role) {
    case ColumnRole::Parameter:
      return "parameter";
    case ColumnRole::Trigger:
      return "trigger";
    case ColumnRole::Note:
      return "note";
    case ColumnRole::Raw:
      return "raw";
  }
  return "";
}

// The default byte, with its value when the byte means something else.
std::string defaultText(const ColumnInfo& c) {
  // When the column's formatted value is just the byte, as with no value function, the text stays
  // "128". When it differs it is appended, as in "128 (50%)", or "255 (keep)" for a parameter
  // column.
  std::string text = std::to_string(c.defaultByte);
  const std::string value = song::formatValue(c, c.defaultByte);
  if (value != text) text += " (" + value + ")";
  return text;
}

// How the record's columns are laid out, and what else the record holds.
std::string layoutText(const KindDescriptor& kind, bool markdown) {
  // Backticks are added only for markdown. The terminal table prints names bare.
  const auto quote = [markdown](const std::string& s) { return markdown ? "`" + s + "`" : s; };
  std::string text;
  // Per-channel columns are listed by name only when the kind reads voices. Otherwise the record
  // is counted as the columns of a single channel via columnCount(1).
  if (kind.readsVoices && !kind.perChannel.empty()) {
    std::string names;
    for (size_t k = 0; k < kind.perChannel.size(); ++k) {
      const char* name = kind.perChannel[k].name;
      names += (names.empty() ? "" : ", ") +
               quote(name ? name : "column" + std::to_string(kind.fixedColumns + static_cast<int>(k)));
    }
    if (kind.fixedColumns > 0) text = std::to_string(kind.fixedColumns) + " columns, then ";
    // The sentence is capitalised only when no fixed-column count precedes it.
    text += std::string(text.empty() ? "P" : "p") + "er channel (1 to " + std::to_string(kMaxChannels) + "): " + names +
            ".";
  } else {
    const int n = kind.columnCount(1);
    text = std::to_string(n) + (n == 1 ? " column." : " columns.");
  }
  switch (kind.extraBlock) {
    case ExtraBlock::None:
      break;
    case ExtraBlock::SampleEntries:
      text += " The record holds the device's samples before its rows.";
      break;
    case ExtraBlock::GranularBlock:
      text += " The record holds the wave block (flags, root key, wave, loop) before its rows.";
      break;
  }
  // Master and reserved kinds get no rendering sentence. Only instruments and effects have a gate
  // worth describing.
  if (kind.role == KindRole::Instrument || kind.role == KindRole::Effect) {
    switch (kind.gate) {
      case Gate::Window:
        text += " Rendered inside its row window, or when something sends to it.";
        break;
      case Gate::Always:
        text += " Rendered on every block, so its tail rings out.";
        break;
      case Gate::Input:
        text += " Rendered when something sends to it.";
        break;
    }
  }
  return text;
}

// A string already at or past `width` comes back whole rather than cut, so an oversized cell
// pushes the rest of its line to the right. `right` right-aligns, which is used for numbers.
std::string pad(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// A bare '|' would end the markdown cell early, so each one is escaped with a backslash.
std::string markdownCell(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Up to three digits keeps std::stoi far from overflow, capping the number at 999. Leading zeros
// are accepted, so "007" is kind 7.
bool isDigits(const std::string& s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The name column is at least as wide as its "name" header and grows to the longest kind name. The
// kind number is right-aligned in 4 characters and the role padded to 10, the length of
// "instrument".
std::string kindList(std::span<const KindDescriptor* const> kinds) {
  size_t nameWidth = 4;
  for (const KindDescriptor* k : kinds) nameWidth = std::max(nameWidth, std::string(k->name).size());
  std::string out = "kind  " + pad("name", nameWidth, false) + "  role        summary\n";
  for (const KindDescriptor* k : kinds) {
    out += pad(std::to_string(k->kind), 4, true) + "  " + pad(k->name, nameWidth, false) + "  " +
           pad(roleName(k->role), 10, false) + "  " + k->summary + "\n";
  }
  return out;
}

std::string kindColumns(const KindDescriptor& kind) {
  std::string out = std::string(kind.name) + ": kind " + std::to_string(kind.kind) + ", " + roleName(kind.role) + "\n";
  out += std::string(kind.summary) + "\n";
  // A reserved kind has no columns, so it stops after its header and summary.
  if (kind.role == KindRole::Reserved) return out;
  out += layoutText(kind, false) + "\n\n";

  // The table's cells first, then the widths they need.
  std::vector<std::string> header = {"col", "name", "role", "unit"};
  // One header cell per sample byte, so the value columns line up with the bytes formatted in each
  // row.
  for (uint8_t b : kSampleBytes) header.push_back(std::to_string(b));
  header.push_back("default");
  header.push_back("meaning");
  std::vector<std::vector<std::string>> table = {header};
  for (const ColumnRow& row : columnRows(kind)) {
    std::vector<std::string> cells = {row.index, row.name, columnRoleName(row.info->role),
                                      song::unitName(row.info->unit)};
    for (uint8_t b : kSampleBytes) cells.push_back(song::formatValue(*row.info, b));
    cells.push_back(defaultText(*row.info));
    cells.push_back(row.info->meaning ? row.info->meaning : "");
    table.push_back(cells);
  }
  // Widths are measured over the header and every row together, so each column fits its widest
  // cell.
  std::vector<size_t> width(header.size(), 0);
  for (const auto& cells : table)
    for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], cells[i].size());
  // Cells 0 to 3 are col, name, role and unit. The sample values follow them and are
  // right-aligned; every other cell is left-aligned.
  const size_t firstValue = 4, lastValue = 4 + std::size(kSampleBytes);
  for (const auto& cells : table) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += "  ";
      // The meaning ends the line and needs no padding.
      line += i + 1 == cells.size() ? cells[i] : pad(cells[i], width[i], i >= firstValue && i < lastValue);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // Derived columns have no index of their own, so they follow the table as sentences.
  for (const DerivedColumn& d : kind.derivedColumns)
    out += std::string("also written: ") + d.name + " (" + song::unitName(d.unit) + "), sets " + d.column +
           " against " + d.reference + ": " + d.meaning + "\n";
  return out;
}

// Kinds are grouped by role in the order instrument, effect, master, keeping the order of `kinds`
// within each group. Reserved kinds are never printed. `kinds` is scanned once per role.
std::string columnReferenceMarkdown(std::span<const KindDescriptor* const> kinds) {
  std::string out;
  for (KindRole role : {KindRole::Instrument, KindRole::Effect, KindRole::Master}) {
    for (const KindDescriptor* k : kinds) {
      if (k->role != role) continue;
      out += "\n### " + std::string(k->name) + "\n\n";
      const std::string summary = k->summary;
      out += "Kind " + std::to_string(k->kind) + ", " + roleName(k->role) + ". " + summary +
             (summary.ends_with(".") ? "\n" : ".\n");
      out += layoutText(*k, true) + "\n\n";
      out += "| column | name | meaning | unit | range | default |\n";
      out += "|---|---|---|---|---|---|\n";
      // The cells come from columnReferenceLines, so this table and the editor's lines share one
      // source and only the quoting differs.
      for (const ColumnReferenceLine& line : columnReferenceLines(*k)) {
        std::string name = "`" + line.name + "`";
        // A per-channel name such as "note1..note10" becomes two code spans around the dots, so
        // the dots stay plain text.
        if (const size_t dots = line.name.find(".."); dots != std::string::npos)
          name = "`" + line.name.substr(0, dots) + "`..`" + line.name.substr(dots + 2) + "`";
        out += "| " + line.index + " | " + name + " | " + markdownCell(line.meaning) + " | " + markdownCell(line.unit) +
               " | " + markdownCell(line.lowest) + " to " + markdownCell(line.highest) + " | " +
               markdownCell(line.defaultValue) + " |\n";
      }
      for (const DerivedColumn& d : k->derivedColumns)
        out += std::string("\nAlso written: `") + d.name + "` (" + song::unitName(d.unit) + "), which sets `" +
               d.column + "` against `" + d.reference + "`: " + d.meaning + ".\n";
    }
  }
  return out + "\n";
}

std::vector<ColumnReferenceLine> columnReferenceLines(const KindDescriptor& kind) {
  std::vector<ColumnReferenceLine> lines;
  for (const ColumnRow& row : columnRows(kind)) {
    const ColumnInfo& c = *row.info;
    // The range is the values of bytes 0 and 254. Byte 255 is left out because formatValue prints
    // it as keep or off in parameter, trigger and note columns.
    lines.push_back({row.index, row.name, c.meaning ? c.meaning : "", song::unitName(c.unit), song::formatValue(c, 0),
                     song::formatValue(c, 254), defaultText(c)});
  }
  return lines;
}

const char* kindRoleName(KindRole role) { return roleName(role); }

std::string kindLayoutText(const KindDescriptor& kind) { return layoutText(kind, false); }

// A word of one to three digits is read as a kind number, and 256 to 999 give null. Any other
// word, including a longer number, is looked up as a name.
const KindDescriptor* parseKindArgument(const std::string& text) {
  if (isDigits(text)) {
    const int number = std::stoi(text);
    return number <= std::numeric_limits<uint8_t>::max() ? &kindDescriptor(static_cast<uint8_t>(number)) : nullptr;
  }
  return findKind(text);
}

}  // namespace qm::songtool
