/*
 * Builds the single table of the library's sines and cosines at multiples of kStep.
 */
#include "dsp/sine_table.h"

#include <cmath>

namespace qm {

SineTable::SineTable() {
  for (int k = 0; k < kPoints; ++k) points[static_cast<size_t>(k)] = {sinD(k * kStep), std::cos(k * kStep)};
}

const SineTable& SineTable::instance() {
  // A function-local static is built once, on the first call.
  static const SineTable table;
  return table;
}

}  // namespace qm
