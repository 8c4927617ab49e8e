#include "dsp/sine_table.h"

#include <cmath>

namespace qm::sine_table_detail {

const std::array<Point, kPoints> points = [] {
  std::array<Point, kPoints> table{};
  for (int k = 0; k < kPoints; ++k) table[static_cast<size_t>(k)] = {sinD(k * kStep), std::cos(k * kStep)};
  return table;
}();

}  // namespace qm::sine_table_detail
