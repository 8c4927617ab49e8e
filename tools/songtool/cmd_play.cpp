// songtool play (not built yet).
#include <cstdio>

#include "songtool/commands.h"

namespace qm::songtool {

int runPlay(const Args& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("usage: songtool play SONG\n");
    return 0;
  }
  std::fprintf(stderr, "songtool play: not available in this build\n");
  return 2;
}

}  // namespace qm::songtool
