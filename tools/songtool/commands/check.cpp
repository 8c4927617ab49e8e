// songtool check SONG
#include <cstdio>

#include "engine/song_image.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"

namespace qm::songtool {

int runCheck(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "usage: songtool check SONG\n\n"
        "Validates a song image, or the image a song source compiles to: every record fits and the\n"
        "walk ends at its last byte, the render\n"
        "order holds every device once (sources before their destinations) and ends with the\n"
        "master, sends name existing devices, every row fits a mix buffer, sample entries are\n"
        "whole GSM blocks. Exit code 0 when the image is sound, 1 with a message when not.\n");
    return 0;
  }
  // Anything other than exactly one non-option argument gives exit code 2. That keeps usage
  // mistakes apart from code 1, which means a faulty image.
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::fprintf(stderr, "usage: songtool check SONG\n");
    return 2;
  }
  SongInput input;
  // The empty bank path means loadSongInput gets no --bank override.
  if (!loadSongInput(args[0], {}, &input)) return 1;
  const auto faults = checkImage(input.image);
  if (faults.empty()) {
    SongLayout layout;
    // walkImage runs only after checkImage found no faults; its result is not checked, and it gets
    // no error output.
    walkImage(input.image, &layout, nullptr);
    std::printf("%s: ok (%d devices, %zu sends, %zu bytes)\n", args[0].c_str(), layout.deviceCount,
                layout.sends.size(), input.image.size());
    return 0;
  }
  // Every fault is listed, each with its byte offset, not just the first.
  for (const ImageError& f : faults)
    std::fprintf(stderr, "%s: byte %zu: %s\n", args[0].c_str(), f.offset, f.message.c_str());
  return 1;
}

}  // namespace qm::songtool
