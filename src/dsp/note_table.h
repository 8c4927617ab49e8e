// Note byte to frequency: octave in the high nibble, semitone 1..12 in the low.
#pragma once

#include <array>

namespace qm {

constexpr int kNoteTableSize = 255;  // 255 entries, not 256
using NoteFrequencyTable = std::array<float, kNoteTableSize>;

// Built by every instrument that plays notes, in its constructor.
NoteFrequencyTable buildNoteFrequencyTable();

}  // namespace qm
