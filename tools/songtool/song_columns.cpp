// Column names per kind, note names and kind names of the song language.
#include "songtool/song_columns.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/song_image.h"

namespace qm::song {

namespace {

// The song language's view of a column's role: a trigger is written like a
// parameter.
ColumnType typeOf(ColumnRole role) {
  switch (role) {
    case ColumnRole::Note: return ColumnType::Note;
    case ColumnRole::Raw: return ColumnType::Raw;
    default: return ColumnType::Parameter;
  }
}

// "Dry_L" and "dry-l" both become "dryl", so names match with any case or separators.
std::string squash(const std::string& name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parseWhole(const std::string& digits, int* value) {
  // At most five digits, so the value never exceeds 99999; signs and other characters are refused.
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// Each capital becomes a hyphen and its lower-case letter, so "cutoffHz" becomes "cutoff-hz".
std::string hyphenate(const char* camel) {
  std::string out;
  for (const char* c = camel; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      // Keep a trailing capital with its word ("dryL" -> "dry-l").
      out += '-';
      out += static_cast<char>(*c - 'A' + 'a');
    } else {
      out += *c;
    }
  }
  return out;
}

bool findColumn(int kind, int columnCount, const std::string& name, Column* column) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  const std::string key = squash(name);
  // "columnN" is tried first and reaches any column by index; a number past the last column fails
  // without trying the names.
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
  for (int j = 0; j < fixed && j < columnCount; ++j)
    if (kd.fixed[static_cast<size_t>(j)].name && squash(kd.fixed[static_cast<size_t>(j)].name) == key) {
      column->index = j;
      column->type = typeOf(kd.fixed[static_cast<size_t>(j)].role);
      return true;
    }
  const int per = static_cast<int>(kd.perChannel.size());
  if (per == 0) return false;
  // With 2 fixed columns, 3 per channel and 14 columns in all, there are 4 channels.
  const int channels = (columnCount - fixed) / per;
  for (int k = 0; k < per; ++k) {
    const std::string base = squash(kd.perChannel[static_cast<size_t>(k)].name);
    if (!key.starts_with(base)) continue;
    int channel = 1;
    // A bare base name means channel 1; "cutoff3" is channel 3, at index fixed + 2 × per + k.
    if (key.size() > base.size() && !parseWhole(key.substr(base.size()), &channel)) continue;
    // A base that matches with an out-of-range channel fails outright instead of trying the next
    // base.
    if (channel < 1 || channel > channels) return false;
    column->index = fixed + (channel - 1) * per + k;
    column->type = typeOf(kd.perChannel[static_cast<size_t>(k)].role);
    return true;
  }
  return false;
}

ColumnType columnType(int kind, int columnCount, int index) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  if (index >= columnCount) return ColumnType::Parameter;
  // The channel count is only derived for kinds that read voices, and max(1, …) keeps the division
  // away from zero.
  const ColumnInfo* c = kd.column(index, kd.readsVoices ? (columnCount - kd.fixedColumns) / std::max(1, kd.perChannelColumns) : 1);
  return c ? typeOf(c->role) : ColumnType::Parameter;
}

std::string columnName(int kind, int columnCount, int index) {
  const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
  const int fixed = static_cast<int>(kd.fixed.size());
  if (index < fixed && kd.fixed[static_cast<size_t>(index)].name) return kd.fixed[static_cast<size_t>(index)].name;
  const int per = static_cast<int>(kd.perChannel.size());
  if (index >= fixed && per > 0 && index < columnCount) {
    // With 2 fixed columns and 3 per channel, index 9 is base 1 of channel 3: (9 − 2) % 3 = 1 and
    // (9 − 2) / 3 + 1 = 3.
    const std::string base = kd.perChannel[static_cast<size_t>((index - fixed) % per)].name;
    // Kinds of one channel name their columns without a channel number.
    return kd.readsVoices ? base + std::to_string((index - fixed) / per + 1) : base;
  }
  // Unnamed columns get "columnN", which findColumn reads back.
  return "column" + std::to_string(index);
}

bool parseNoteName(const std::string& text, uint8_t* note) {
  if (text.size() < 3 || text.size() > 4) return false;
  static const char kLetters[] = "CDEFGAB";
  // Semitones run from 1 for C to 12 for B, so 0 marks an unknown letter.
  static const int kSemitone[] = {1, 3, 5, 6, 8, 10, 12};
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  int semitone = 0;
  for (int i = 0; i < 7; ++i)
    if (kLetters[i] == letter) semitone = kSemitone[i];
  if (semitone == 0) return false;
  if (text[1] == '#') {
    // E# and B# are refused, so only the sharps that exist in noteName can be written.
    if (letter == 'E' || letter == 'B') return false;
    ++semitone;
  } else if (text[1] != '-') {
    return false;
  }
  int octave = 0;
  if (!parseWhole(text.substr(2), &octave) || octave > 15) return false;
  // The octave goes in the high nibble and the semitone in the low one: "A-4" gives 4 << 4 | 10 =
  // 0x4A.
  const int byte = (octave << 4) | semitone;
  if (byte == 0xFF) return false;
  *note = static_cast<uint8_t>(byte);
  return true;
}

std::string noteName(uint8_t note) {
  static const char* kNames[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
  const int semitone = note & 15;
  // A low nibble outside 1 to 12 is not a note and gives an empty name; 0x4A gives "A-4".
  if (semitone < 1 || semitone > 12) return {};
  return std::string(kNames[semitone - 1]) + std::to_string(note >> 4);
}

bool parseKindName(const std::string& text, int* kind) {
  if (const KindDescriptor* k = findKind(text)) {
    *kind = k->kind;
    return true;
  }
  // Any kind by number: "kind-4" is the stereo filter.
  if (text.starts_with("kind-")) {
    int k = 0;
    // The round trip through to_string refuses leading zeros such as "kind-04", so each kind has
    // only one spelling.
    if (parseWhole(text.substr(5), &k) && k <= 255 && std::to_string(k) == text.substr(5)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace qm::song
