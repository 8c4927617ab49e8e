// songtool dump IMAGE
#include <cstdio>

#include "songtool/commands.h"
#include "songtool/input.h"
#include "songtool/song_dumper.h"

namespace qm::songtool {

int runDump(const Args& args) {
  // Help is recognised only as the sole argument. With more arguments it falls through to the
  // usage error below.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: songtool dump IMAGE\n\n"
        "Prints a song source that 'songtool build' turns back into the same image, byte for byte.\n"
        "Runs of equal or alternating values become fills and swings, the rest explicit rows;\n"
        "sample data is written as hex bytes. Devices are named after their kind and index.\n");
    return 0;
  }
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::fprintf(stderr, "usage: songtool dump IMAGE\n");
    return 2;
  }
  SongInput input;
  // An empty bank path is passed here. loadSongInput reports its own failures, so this only
  // returns 1.
  if (!loadSongInput(args[0], {}, &input)) return 1;
  std::string text, error;
  if (!song::dumpImage(input.image, &text, &error)) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), error.c_str());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A failed flush of stdout gives exit status 1, so a truncated dump does not count as success.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qm::songtool
