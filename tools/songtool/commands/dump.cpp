// songtool dump IMAGE
#include <cstdio>

#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/language/song_dumper.h"

namespace qm::songtool {

int runDump(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: songtool dump IMAGE [--units]\n\n"
        "Prints a song source that 'songtool build' turns back into the same image, byte for byte.\n"
        "Runs of equal or alternating values become fills and swings, the rest explicit rows;\n"
        "sample data is written as hex bytes. Devices are named after their kind and index.\n\n"
        "  --units  parameters in their units (Hz, ms, dB, %%, st) and sends in dB wherever that gives\n"
        "           the same byte; ramps stay in bytes (a ramp in a unit moves evenly in that unit)\n");
    return 0;
  }
  song::DumpOptions options;
  std::string path;
  // --units may appear before or after the path. Any other dash argument, or a second path, is a
  // usage error.
  for (const std::string& a : args) {
    if (a == "--units") {
      options.units = true;
    } else if (a.starts_with("-") || !path.empty()) {
      std::fprintf(stderr, "usage: songtool dump IMAGE [--units]\n");
      return 2;
    } else {
      path = a;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: songtool dump IMAGE [--units]\n");
    return 2;
  }
  SongInput input;
  // No bank path is passed, so loadSongInput gets no bank override.
  if (!loadSongInput(path, {}, &input)) return 1;
  std::string text, error;
  // On failure nothing goes to stdout; the text is printed only once the whole dump has succeeded.
  if (!song::dumpImage(input.image, &text, &error, options)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Checking fflush turns a failed write to stdout into exit code 1 instead of a silent success.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qm::songtool
