// songtool: the song developer's companion.
#include "songtool/commands.h"

int main(int argc, char** argv) {
  qm::songtool::Args args(argv + 1, argv + argc);
  return qm::songtool::runSongtool(args);
}
