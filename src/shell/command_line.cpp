// The command-line scan: "-render" anywhere, as a plain substring.
#include <string>

#include "shell/shell.h"

namespace qm {

bool commandLineSelectsRender(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line.find("-render") != std::string::npos;
}

}  // namespace qm
