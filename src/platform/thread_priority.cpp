// Real-time scheduling for the streaming thread where the system grants it.
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace qm {

bool raiseThreadPriority(std::thread& thread) {
  // A middle real-time priority: with two seconds queued in the ring the
  // thread must be sure to run, not run before everything else.
  const int lowest = sched_get_priority_min(SCHED_RR);
  const int highest = sched_get_priority_max(SCHED_RR);
  if (lowest < 0 || highest < lowest) return false;
  sched_param param{};
  param.sched_priority = lowest + (highest - lowest) / 2;
  return pthread_setschedparam(thread.native_handle(), SCHED_RR, &param) == 0;
}

}  // namespace qm
