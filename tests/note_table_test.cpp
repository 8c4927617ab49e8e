// Note byte to frequency table: every entry against the formula evaluated
// with the library's exp2, and the lowest C taken as a double constant.
#include "dsp/note_table.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/math.h"

namespace qm {
namespace {

TEST(NoteFrequencyTable, EveryEntryFollowsTheFormula) {
  const NoteFrequencyTable table = buildNoteFrequencyTable();
  int differFromFloatConstant = 0;
  for (int n = 0; n < kNoteTableSize; ++n) {
    const int k = 12 * (n >> 4) + (n & 15) - 1;  // entry 0: k = -1
    const double power = toFloat(std::exp2(static_cast<double>(toFloat(k / 12.0))));
    EXPECT_EQ(table[static_cast<size_t>(n)], toFloat(power * 16.3516)) << "entry " << n;
    if (table[static_cast<size_t>(n)] != toFloat(power * static_cast<double>(16.3516f))) ++differFromFloatConstant;
  }
  // A single-precision 16.3516 would change about half of the entries.
  EXPECT_EQ(differFromFloatConstant, 132);
  EXPECT_NEAR(table[0x41], 261.6256, 1e-4);
}

}  // namespace
}  // namespace qm
