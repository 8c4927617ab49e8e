// Note names and chord symbols as a song writes them ("C-4", "Bb2",
// "Dm7@3"), and notes moved by semitones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::song {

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

}  // namespace qm::song
