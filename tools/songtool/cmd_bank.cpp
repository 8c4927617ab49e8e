// songtool bank (not built yet).
#include <cstdio>

#include "songtool/commands.h"

namespace qm::songtool {

int runBank(const Args& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("usage: songtool bank [BANK]\n");
    return 0;
  }
  std::fprintf(stderr, "songtool bank: not available in this build\n");
  return 2;
}

}  // namespace qm::songtool
