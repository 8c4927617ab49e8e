// The monotonic clock in nanoseconds.
#include "platform/monotonic_clock.h"

#include <time.h>

namespace qm {

int64_t MonotonicClock::counter() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace qm
