// Note names and chord symbols of the song language, and notes moved by
// semitones.
#include "songtool/columns/notes.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "songtool/columns/columns.h"

namespace qm::song {

namespace {

// A word shaped like a note: a letter A to H in either case, an optional #
// or b, an optional '-' and up to three digits. Only its shape: whether it
// names a key is parseNoteName's question.
struct NoteShape {
  char letter = 0;      // upper case
  int accidental = 0;   // +1 sharp, -1 flat
  bool dash = false;
  int octave = 0;
};

bool noteShape(const std::string& text, NoteShape* shape) {
  if (text.empty()) return false;
  shape->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (shape->letter < 'A' || shape->letter > 'H') return false;
  size_t i = 1;
  if (i < text.size() && (text[i] == '#' || text[i] == 'b')) shape->accidental = text[i++] == '#' ? 1 : -1;
  if (i < text.size() && text[i] == '-') {
    shape->dash = true;
    ++i;
  }
  const std::string octave = text.substr(i);
  if (octave.empty() || octave.size() > 3) return false;
  for (const char c : octave)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  shape->octave = std::stoi(octave);
  return true;
}

// The letter's semitone in the note byte (C is 1, B is 12); 0 for H.
int letterSemitone(char letter) {
  static const char kLetters[] = "CDEFGAB";
  static const int kSemitone[] = {1, 3, 5, 6, 8, 10, 12};
  for (int i = 0; i < 7; ++i)
    if (kLetters[i] == letter) return kSemitone[i];
  return 0;
}

// A sharp on E or B, or a flat on C or F, is a white key spelled the long
// way; Cb and B# would also leave their octave. Only the five black keys
// take a # or b.
bool accidentalFits(char letter, int accidental) {
  if (accidental > 0) return letter != 'E' && letter != 'B';
  if (accidental < 0) return letter != 'C' && letter != 'F';
  return true;
}

constexpr int kHighestOctave = 15;

}  // namespace

bool parseNoteName(const std::string& text, uint8_t* note) {
  NoteShape shape;
  if (!noteShape(text, &shape)) return false;
  const int semitone = letterSemitone(shape.letter);
  if (semitone == 0 || !accidentalFits(shape.letter, shape.accidental)) return false;
  // Without # or b the '-' is what tells a note from a name ("C-4", not "C4").
  if (shape.accidental == 0 && !shape.dash) return false;
  if (shape.octave > kHighestOctave) return false;
  *note = static_cast<uint8_t>((shape.octave << 4) | (semitone + shape.accidental));
  return true;
}

constexpr const char* kWhatANoteIs =
    "; notes are a letter A to G, an optional # or b, and an octave 0 to 15, like C-4, F#3 or Bb2";

std::string noteNameProblem(const std::string& text) {
  NoteShape shape;
  uint8_t note = 0;
  // A negative octave: "C--1", "Bb--2".
  if (const size_t dash = text.find("--"); dash != std::string::npos && dash >= 1 && dash <= 2) {
    const std::string octave = text.substr(dash + 2);
    if (noteShape(text.substr(0, dash) + "-" + octave, &shape))
      return "'" + text + "' is not a note: octave -" + octave + " is out of range" + kWhatANoteIs;
  }
  if (!noteShape(text, &shape) || parseNoteName(text, &note)) return {};
  std::string why;
  const std::string written = text.substr(0, shape.accidental != 0 ? 2 : 1);
  if (letterSemitone(shape.letter) == 0)
    why = "there is no note H (write B)";
  else if (!accidentalFits(shape.letter, shape.accidental))
    why = written + " is not written with " + (shape.accidental > 0 ? "#" : "b") +
          " (sharps go on C D F G A, flats on D E G A B)";
  else if (shape.octave > kHighestOctave)
    why = "octave " + std::to_string(shape.octave) + " is out of range";
  else
    why = "a note without # or b needs its '-' (" + written + "-" + std::to_string(shape.octave) + ")";
  return "'" + text + "' is not a note: " + why + kWhatANoteIs;
}

std::string noteName(uint8_t note) {
  static const char* kNames[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
  const int semitone = note & 15;
  if (semitone < 1 || semitone > 12) return {};
  return std::string(kNames[semitone - 1]) + std::to_string(note >> 4);
}

namespace {

// Pitches as semitones from C-0: a note byte holds the octave and the
// semitone 1 to 12, so C-0 is 0 and B-15 is 191.
constexpr int kLastPitch = 16 * 12 - 1;

int pitchOf(uint8_t note) { return 12 * (note >> 4) + (note & 15) - 1; }
uint8_t noteOf(int pitch) { return static_cast<uint8_t>(((pitch / 12) << 4) | (pitch % 12 + 1)); }

// A root or bass: a capital A to G with an optional # or b; its semitone from
// C (0 to 11); like notes, only the black keys take # or b. The letters read, or 0 when there is none.
size_t chordRoot(const std::string& text, size_t at, int* semitone) {
  if (at >= text.size() || text[at] < 'A' || text[at] > 'G') return 0;
  int s = letterSemitone(text[at]) - 1;
  size_t used = 1;
  if (at + 1 < text.size() && (text[at + 1] == '#' || text[at + 1] == 'b')) {
    const int accidental = text[at + 1] == '#' ? 1 : -1;
    if (!accidentalFits(text[at], accidental)) return 0;
    s += accidental;
    ++used;
  }
  *semitone = (s + 12) % 12;
  return used;
}

struct ChordQuality {
  const char* suffix;
  std::vector<int> intervals;  // semitones above the root, the root first
};

const std::vector<ChordQuality>& chordQualities() {
  static const std::vector<ChordQuality> kQualities = {
      {"", {0, 4, 7}},           {"m", {0, 3, 7}},           {"dim", {0, 3, 6}},
      {"aug", {0, 4, 8}},        {"sus2", {0, 2, 7}},        {"sus4", {0, 5, 7}},
      {"6", {0, 4, 7, 9}},       {"m6", {0, 3, 7, 9}},       {"7", {0, 4, 7, 10}},
      {"maj7", {0, 4, 7, 11}},   {"m7", {0, 3, 7, 10}},      {"m7b5", {0, 3, 6, 10}},
      {"dim7", {0, 3, 6, 9}},    {"7sus4", {0, 5, 7, 10}},   {"add9", {0, 4, 7, 14}},
      {"9", {0, 4, 7, 10, 14}},  {"maj9", {0, 4, 7, 11, 14}}, {"m9", {0, 3, 7, 10, 14}},
  };
  return kQualities;
}

}  // namespace

bool parseChord(const std::string& text, std::vector<uint8_t>* notes, std::string* problem) {
  problem->clear();
  uint8_t note = 0;
  if (parseNoteName(text, &note)) return false;
  int root = 0;
  const size_t rootEnd = chordRoot(text, 0, &root);
  if (rootEnd == 0) return false;
  // The quality runs to the slash or the octave.
  const size_t qualityEnd = std::min(text.find('/', rootEnd), text.find('@', rootEnd));
  const std::string suffix = text.substr(rootEnd, qualityEnd == std::string::npos ? std::string::npos : qualityEnd - rootEnd);
  const ChordQuality* quality = nullptr;
  for (const ChordQuality& q : chordQualities())
    if (suffix == q.suffix) quality = &q;
  if (!quality) return false;
  size_t at = qualityEnd == std::string::npos ? text.size() : qualityEnd;
  int bass = -1;
  if (at < text.size() && text[at] == '/') {
    const size_t used = chordRoot(text, at + 1, &bass);
    if (used == 0) return false;
    at += 1 + used;
  }
  int octave = kDefaultChordOctave;
  if (at < text.size()) {
    if (text[at] != '@' || !parseWhole(text.substr(at + 1), &octave)) return false;
    at = text.size();
  }
  const int rootPitch = 12 * octave + root;
  std::vector<int> pitches;
  if (bass >= 0) pitches.push_back(rootPitch - 1 - (root - bass + 11) % 12);
  for (const int interval : quality->intervals) pitches.push_back(rootPitch + interval);
  if (pitches.front() < 0 || pitches.back() > kLastPitch) {
    *problem = "chord " + text + " leaves the notes C-0 to B-15 (its notes run from pitch " +
               std::to_string(pitches.front()) + " to " + std::to_string(pitches.back()) +
               " semitones above C-0); write another octave with @";
    return false;
  }
  notes->clear();
  for (const int p : pitches) notes->push_back(noteOf(p));
  return true;
}

bool transposeNote(uint8_t note, int semitones, uint8_t* out) {
  const int pitch = pitchOf(note) + semitones;
  if (pitch < 0 || pitch > kLastPitch) return false;
  *out = noteOf(pitch);
  return true;
}

}  // namespace qm::song
