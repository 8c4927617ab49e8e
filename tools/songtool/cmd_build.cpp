// songtool build (not built yet).
#include <cstdio>

#include "songtool/commands.h"

namespace qm::songtool {

int runBuild(const Args& args) {
  // Only a leading --help or -h prints usage and exits 0. Every other call reports the command
  // unavailable and returns 2.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("usage: songtool build SONG -o IMAGE [--bank PATH]\n");
    return 0;
  }
  std::fprintf(stderr, "songtool build: not available in this build\n");
  return 2;
}

}  // namespace qm::songtool
