// Real-time mode (not built yet).
#include <cstdio>

#include "shell/shell.h"

namespace qm {

int realtimeMode() {
  std::fprintf(stderr, "quillmoor: real-time playback is not available in this build; use -render\n");
  return 1;
}

}  // namespace qm
