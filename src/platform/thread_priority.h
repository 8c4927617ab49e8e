// Real-time scheduling for the streaming thread where the system grants it.
#pragma once

#include <thread>

namespace qm {

// Asks for real-time round-robin scheduling; when refused the thread keeps its
// normal priority and nothing is reported. Returns whether it was granted.
bool raiseThreadPriority(std::thread& thread);

}  // namespace qm
