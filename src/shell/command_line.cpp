// The command-line scan: "-render" anywhere, as a plain substring; a help
// option as a whole argument.
#include <string>
#include <string_view>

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

bool commandLineAsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace qm
