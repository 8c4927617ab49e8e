// The system's monotonic clock as the playback clock's counter.
#pragma once

#include "output/playback_clock.h"

namespace qm {

class MonotonicClock : public MonotonicCounter {
 public:
  int64_t counter() override;  // nanoseconds
  int64_t frequency() override { return 1000000000; }
};

}  // namespace qm
