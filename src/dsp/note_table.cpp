/*
 * Fills a table whose frequency for each note byte is kLowestC × 2^(k/12), with k semitones.
 */
#include "dsp/note_table.h"

#include <cstddef>

#include "dsp/math.h"

namespace qm {

namespace {
constexpr double kLowestC = 16.3516;  // a double constant, as written
}

NoteFrequencyTable buildNoteFrequencyTable() {
  NoteFrequencyTable table{};
  for (int n = 0; n < kNoteTableSize; ++n) {
    // For example 0x45: k = 48 + 5 - 1 = 52.
    const int k = 12 * (n >> 4) + (n & 15) - 1;
    table[static_cast<size_t>(n)] = toFloat(static_cast<double>(powF(2.0f, toFloat(k / 12.0))) * kLowestC);
  }
  return table;
}

}  // namespace qm
