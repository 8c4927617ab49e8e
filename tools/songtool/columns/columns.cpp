// Column names per kind and kind names of the song language.
#include "songtool/columns/columns.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "engine/song_image.h"

namespace qm::song {

namespace {

// The song language's view of a column's role: a trigger is written like a
// parameter.
ColumnType typeOf(ColumnRole role) {
  // Only Note and Raw keep their own type. Every other role, triggers included, becomes Parameter.
  switch (role) {
    case ColumnRole::Note: return ColumnType::Note;
    case ColumnRole::Raw: return ColumnType::Raw;
    default: return ColumnType::Parameter;
  }
}

// Lower-cases the name and drops '-' and '_', so "filter-cutoff", "Filter_Cutoff" and
// "filterCutoff" all become "filtercutoff".
std::string squash(const std::string& name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool parseWhole(const std::string& digits, int* value) {
  // Allowing at most five digits keeps v below 100000, so it cannot overflow an int. An empty
  // string or any non-digit fails.
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

static bool findColumnIndex(int kind, int columnCount, const std::string& name, Column* column) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  const std::string key = squash(name);
  // "columnJ" is checked first. "column3" gives index 3 when the device has at least 4 columns and
  // fails outright otherwise. A key whose suffix is not digits falls through to the name search.
  if (key.starts_with("column")) {
    int j = 0;
    if (parseWhole(key.substr(6), &j)) {
      if (j >= columnCount) return false;
      column->index = j;
      column->type = columnType(kind, columnCount, j);
      return true;
    }
  }
  const int fixed = static_cast<int>(kd.fixed.size());
  // Fixed columns are searched before per-channel ones, and entries with a null name are skipped.
  for (int j = 0; j < fixed && j < columnCount; ++j)
    if (kd.fixed[static_cast<size_t>(j)].name && squash(kd.fixed[static_cast<size_t>(j)].name) == key) {
      column->index = j;
      column->type = typeOf(kd.fixed[static_cast<size_t>(j)].role);
      return true;
    }
  const int per = static_cast<int>(kd.perChannel.size());
  if (per == 0) return false;
  // The columns after the fixed ones form channels of `per` columns each. With 2 fixed, 3 per
  // channel and 8 columns, there are 2 channels.
  const int channels = (columnCount - fixed) / per;
  for (int k = 0; k < per; ++k) {
    const std::string base = squash(kd.perChannel[static_cast<size_t>(k)].name);
    if (!key.starts_with(base)) continue;
    int channel = 1;
    // Whatever follows the base name must be a channel number, or this name is skipped. A bare
    // base means channel 1. With fixed 2 and per 3, "note2" matching k 0 gives index 2 + 1*3 + 0 =
    // 5.
    if (key.size() > base.size() && !parseWhole(key.substr(base.size()), &channel)) continue;
    // A matched name whose channel is 0 or past the device's channels fails at once, without
    // trying the other names.
    if (channel < 1 || channel > channels) return false;
    column->index = fixed + (channel - 1) * per + k;
    column->type = typeOf(kd.perChannel[static_cast<size_t>(k)].role);
    return true;
  }
  return false;
}

bool findColumn(int kind, int columnCount, const std::string& name, Column* column) {
  if (!findColumnIndex(kind, columnCount, name, column)) return false;
  column->info = columnInfo(kind, columnCount, column->index);
  return true;
}

const ColumnInfo* columnInfo(int kind, int columnCount, int index) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  if (index >= columnCount) return nullptr;
  // The descriptor is given a channel count. For kinds that read voices it is (columnCount −
  // fixedColumns) / perChannelColumns, with the divisor at least 1. For other kinds it is 1.
  return kd.column(index, kd.readsVoices ? (columnCount - kd.fixedColumns) / std::max(1, kd.perChannelColumns) : 1);
}

ColumnType columnType(int kind, int columnCount, int index) {
  const ColumnInfo* c = columnInfo(kind, columnCount, index);
  return c ? typeOf(c->role) : ColumnType::Parameter;
}

std::string columnName(int kind, int columnCount, int index) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  const int fixed = static_cast<int>(kd.fixed.size());
  if (index < fixed && kd.fixed[static_cast<size_t>(index)].name) return kd.fixed[static_cast<size_t>(index)].name;
  const int per = static_cast<int>(kd.perChannel.size());
  // (index − fixed) % per picks the per-channel name and (index − fixed) / per + 1 the channel.
  // With fixed 2 and per 3, index 5 gives the first name with channel 2. Unnamed fixed columns and
  // indices past columnCount fall back to "columnJ".
  if (index >= fixed && per > 0 && index < columnCount) {
    const std::string base = kd.perChannel[static_cast<size_t>((index - fixed) % per)].name;
    // Kinds of one channel name their columns without a channel number.
    return kd.readsVoices ? base + std::to_string((index - fixed) / per + 1) : base;
  }
  return "column" + std::to_string(index);
}

bool parseKindName(const std::string& text, int* kind) {
  if (const KindDescriptor* k = findKind(text)) {
    *kind = k->kind;
    return true;
  }
  // Any kind by number: "kind-4" is the stereo filter.
  if (text.starts_with("kind-")) {
    int k = 0;
    // The round trip through to_string rejects leading zeros, so "kind-04" fails and "kind-4"
    // gives 4. Numbers above 255 also fail.
    if (parseWhole(text.substr(5), &k) && k <= 255 && std::to_string(k) == text.substr(5)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace qm::song
