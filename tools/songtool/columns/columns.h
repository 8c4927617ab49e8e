// The readable names of every kind's pattern columns, and how a column's
// byte is written in a song (parameter, note, or sampler byte).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// "filterCutoff" -> "filter-cutoff"
std::string hyphenate(const char* camel);

// Note names: "C-4" = 0x41, "C#4" = 0x42, ..., "B-4" = 0x4C; octave 0 to 15.
// The letter in either case; # and b on the black keys, with or without the
// '-' ("Bb4", "Bb-4", "C#-4"); a note without # or b needs the '-'.
bool parseNoteName(const std::string& text, uint8_t* note);
// Why a word shaped like a note ("H-1", "E#1", "C-16", "A4") is not one, for
// an error message; empty when it is a note or does not look like one.
std::string noteNameProblem(const std::string& text);
// The name of a note byte whose low nibble is 1 to 12 ("" otherwise).
std::string noteName(uint8_t note);

// The octave a chord without '@' starts from.
constexpr int kDefaultChordOctave = 4;

// Chord symbols: a root A to G in capitals with an optional # or b, a
// quality ("" major, m, dim, aug, sus2, sus4, 6, m6, 7, maj7, m7, m7b5,
// dim7, 7sus4, add9, 9, maj9, m9), an optional slash bass ("/A") and an
// optional octave ("@3", else kDefaultChordOctave). The chord is in root
// position from the root in that octave; a slash bass is the nearest such
// note below the root and comes first. `notes` receives the note bytes,
// lowest first. False with `problem` empty when the word is no chord
// symbol, and with `problem` set when it is one whose notes leave octaves 0
// to 15. A word that is also a note name ("Bb7", "F#6") is the note.
bool parseChord(const std::string& text, std::vector<uint8_t>* notes, std::string* problem);

// A note byte moved by `semitones`, spelled with a semitone 1 to 12 (a byte
// with another low nibble keeps its pitch: 0x40 is B-3). False when the
// result leaves C-0 to B-15.
bool transposeNote(uint8_t note, int semitones, uint8_t* out);

// Kinds by name: the kind names ("stereo-filter", "kind-7"), "master".
bool parseKindName(const std::string& text, int* kind);

}  // namespace qm::song
