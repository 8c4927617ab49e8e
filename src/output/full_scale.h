// Samples at full scale: where the float mix was clipped to 16 bits, or
// reached the very top. A meter counts them to tell that a mix clips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qm {

constexpr bool atFullScale(int16_t sample) {
  return sample == std::numeric_limits<int16_t>::max() || sample == std::numeric_limits<int16_t>::min();
}

// How many of `count` samples are at full scale.
inline int64_t countFullScale(const int16_t* samples, size_t count) {
  int64_t n = 0;
  for (size_t i = 0; i < count; ++i) n += atFullScale(samples[i]) ? 1 : 0;
  return n;
}

}  // namespace qm
