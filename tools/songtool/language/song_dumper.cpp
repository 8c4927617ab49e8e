// The dump: header, master, devices with their settings and rows (runs as
// fills and swings, the rest as explicit rows), sends and render order.
#include "songtool/language/song_dumper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/song_image.h"
#include "songtool/columns/columns.h"
#include "songtool/columns/notes.h"
#include "songtool/columns/values.h"
#include "songtool/language/song_compiler.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song {

namespace {

// A send's amount: with units, its level in dB wherever that builds back to
// the byte (every byte but 0, at two decimals).
std::string sendAmountText(int amount, bool units) {
  if (!units || amount == 0) return std::to_string(amount);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", sendDecibels(amount));
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  if (sendByte(std::strtod(s.c_str(), nullptr)) != amount) return std::to_string(amount);
  return s + "dB";
}

// A byte as the song writes it; with `unit` (the column's, when values are
// shown in units), in that unit wherever the text builds back to the byte.
std::string valueText(uint8_t v, ColumnType type, const ColumnInfo* unit = nullptr) {
  if (type == ColumnType::Parameter && v == 0xFF) return "keep";
  if (unit)
    if (std::string text = exactUnitText(*unit, v); !text.empty()) return text;
  if (type == ColumnType::Note) {
    if (v == 0xFF) return "off";
    const std::string name = noteName(v);
    if (!name.empty()) return name;
  }
  return std::to_string(v);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The last row of the longest ramp from row `first` that the compiler's ramp
// gives back exactly (first itself when there is none of 3 rows or more).
template <typename Cell>
int longestRamp(const Cell& cell, int column, int first, int rows) {
  if (first + 2 >= rows) return first;
  constexpr int kLongest = 1024;
  const int a = cell(column, first);
  int best = first;
  bool rising = cell(column, first + 1) > a, falling = cell(column, first + 1) < a;
  for (int last = first + 2; last < rows && last - first <= kLongest; ++last) {
    const int b = cell(column, last);
    const int64_t span = last - first;
    bool matches = true;
    for (int r = first + 1; r < last && matches; ++r) matches = cell(column, r) == rampValue(a, b, r - first, span);
    if (matches) best = last;
    // A longer ramp has to match nearly the same slope: give up well past the last match.
    if (last - std::max(best, first + 2) > 64) break;
    // A ramp never turns back: stop once the values do.
    const int step = cell(column, last) - cell(column, last - 1);
    rising |= step > 0;
    falling |= step < 0;
    if (rising && falling) break;
  }
  return best;
}

// The rows of one record's pattern block as statements. A device's row 0
// starts from its kind's defaults in the compiler, so there a 255 that the
// default would replace is written out as 'keep'.
void dumpColumns(const PatternBlock& block, int kind, bool units, std::string* out) {
  std::map<int, std::string> rowItems;
  const int rows = block.rows, columns = block.columns;
  const bool defaulted = kindDescriptor(static_cast<uint8_t>(kind)).hasDevice();
  auto cell = [&](int j, int r) { return block.at(r, j); };
  for (int j = 0; j < columns; ++j) {
    const ColumnType type = columnType(kind, columns, j);
    const uint8_t none = columnDefault(type);
    const std::string name = columnName(kind, columns, j);
    const ColumnInfo* meta = columnInfo(kind, columns, j);
    if (defaulted && rows > 0 && type == ColumnType::Parameter && cell(j, 0) == kKeepByte && meta &&
        meta->defaultByte != kKeepByte)
      rowItems[0] += " " + name + " keep";
    const ColumnInfo* info = units ? meta : nullptr;
    auto valueText = [&](uint8_t v, ColumnType t) { return song::valueText(v, t, info); };
    int r = 0;
    while (r < rows) {
      const uint8_t a = cell(j, r);
      if (a == none) {
        ++r;
        continue;
      }
      int fill = r;
      while (fill + 1 < rows && cell(j, fill + 1) == a) ++fill;
      int swing = r;
      if (r + 1 < rows && cell(j, r + 1) != a) {
        const uint8_t b = cell(j, r + 1);
        while (swing + 1 < rows && cell(j, swing + 1) == (((swing + 1 - r) & 1) ? b : a)) ++swing;
      }
      const int fillLength = fill - r + 1, swingLength = swing - r + 1;
      const int ramp = longestRamp(cell, j, r, rows);
      const int rampLength = ramp - r + 1;
      if (rampLength >= 4 && rampLength > fillLength && rampLength > swingLength) {
        // In bytes: a ramp written in a unit moves evenly in that unit, not in bytes.
        *out += "  " + name + " ramp " + song::valueText(a, type, nullptr) + " to " +
                song::valueText(cell(j, ramp), type, nullptr) + " rows " +
                std::to_string(r) + ".." + std::to_string(ramp) + "\n";
        r = ramp + 1;
      } else if (fillLength >= 2 && fillLength >= swingLength) {
        *out += "  " + name + " " + valueText(a, type) + " rows " + std::to_string(r) + ".." + std::to_string(fill) + "\n";
        r = fill + 1;
      } else if (swingLength >= 4) {
        *out += "  " + name + " swing " + valueText(a, type) + " " + valueText(cell(j, r + 1), type) + " rows " +
                std::to_string(r) + ".." + std::to_string(swing) + "\n";
        r = swing + 1;
      } else {
        std::string& items = rowItems[r];
        items += " " + name + " " + valueText(a, type);
        ++r;
      }
    }
  }
  for (const auto& [row, items] : rowItems) *out += "  " + std::to_string(row) + ":" + items + "\n";
}

}  // namespace

std::vector<std::string> dumpDeviceNames(std::span<const uint8_t> image) {
  std::vector<std::string> names;
  SongLayout layout;
  if (!walkImage(image, &layout, nullptr)) return names;
  for (const DeviceRecord& r : layout.devices)
    names.push_back(r.index == 0 ? std::string("master") : std::string(kindDescriptor(r.kind).name) + "-" + std::to_string(r.index));
  return names;
}

bool dumpImage(std::span<const uint8_t> image, std::string* text, std::string* error, const DumpOptions& options) {
  const auto faults = checkImage(image);
  if (!faults.empty()) {
    *error = "byte " + std::to_string(faults[0].offset) + ": " + faults[0].message;
    return false;
  }
  SongLayout layout;
  walkImage(image, &layout, nullptr);
  const std::vector<std::string> names = dumpDeviceNames(image);
  std::string& out = *text;
  out = "# A song image written back as a song; 'songtool build' makes the same image of it.\n\n";
  out += "tempo " + std::to_string(layout.tempo) + "\n";
  out += "rows-per-beat " + std::to_string(layout.rowsPerBeat) + "\n";
  out += "length " + std::to_string(layout.songRows) + "\n";

  for (const DeviceRecord& r : layout.devices) {
    const std::string& name = names[static_cast<size_t>(r.index)];
    const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(r.kind));
    out += "\n";
    if (r.index == 0) {
      out += "master {\n";
    } else {
      out += "device " + name + " " + kind.name;
      if (kind.role != KindRole::Master && !kind.hasDevice()) {
        out += "\n";
        continue;
      }
      out += " {\n";
    }
    if (kind.role == KindRole::Master) {
      out += "  rows " + std::to_string(r.pattern.rows) + "\n";
      dumpColumns(r.pattern, r.kind, options.units, &out);
      out += "}\n";
      continue;
    }
    if (r.voices != 1) out += "  channels " + std::to_string(r.voices) + "\n";
    if (r.firstRow != 0 || r.lastRow != 65535)
      out += "  window " + std::to_string(r.firstRow) + ".." + std::to_string(r.lastRow) + "\n";
    out += "  rows " + std::to_string(r.rowCount) + "\n";
    for (const SampleEntryRecord& entry : r.samples) {
      const uint32_t rate = readSampleFormat(entry.format).sampleRate;
      if (entry.format == gsmFormatRecord(rate))
        out += "  sample rate " + std::to_string(rate) + " data [\n";
      else
        out += "  sample format \"" + hex(entry.format.data(), entry.format.size()) + "\" data [\n";
      for (size_t b = 0; b < entry.data.size(); b += kGsmBlockBytes)
        out += "    \"" + hex(entry.data.data() + b, kGsmBlockBytes) + "\"\n";
      out += "  ]\n";
    }
    if (kind.extraBlock == ExtraBlock::GranularBlock) {
      const GranularBlock& g = r.granular;
      if (g.flags & ~(kGranularLoopModeBits | kGranularForwardOnlyBit)) {
        out += "  flags " + std::to_string(g.flags) + "\n";
      } else {
        out += "  loop-mode " + std::to_string(g.loopMode()) + "\n";
        out += std::string("  forward-only ") + (g.forwardOnly() ? "yes" : "no") + "\n";
      }
      out += "  root-key " + std::to_string(static_cast<uint8_t>(g.rootKey)) + "\n";
      out += "  bank-offset " + std::to_string(g.bankOffset) + "\n";
      out += "  loop " + std::to_string(g.loopStart) + ".." + std::to_string(g.loopEnd) + "\n";
    }
    dumpColumns(r.pattern, r.kind, options.units, &out);
    out += "}\n";
  }

  if (!layout.sends.empty()) out += "\n";
  std::vector<std::pair<int, int>> edges;
  for (const SendRecord& send : layout.sends) {
    out += "send " + names[send.source] + " -> " + names[send.destination] + " " +
           sendAmountText(send.amount, options.units) + "\n";
    edges.emplace_back(send.source, send.destination);
  }
  // The order goes in only where the one the sends give differs.
  std::vector<int> computed;
  int stuck = -1;
  const bool same = defaultRenderOrder(layout.deviceCount, edges, &computed, &stuck) &&
                    std::equal(computed.begin(), computed.end(), layout.renderOrder.begin());
  if (!same) {
    out += "\norder";
    for (uint8_t d : layout.renderOrder) out += " " + names[d];
    out += "\n";
  }
  return true;
}

}  // namespace qm::song
