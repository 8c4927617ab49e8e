/*
 * Dispatches the songtool command line: the first argument picks an entry of a fixed table by
 * exact name, and the remaining arguments go to that entry's function, whose return value becomes
 * the tool's result. No arguments prints usage to stderr and gives 2; --help, -h or help prints it
 * to stdout and gives 0; an unknown name is reported, followed by usage and 2.
 */
#include <cstdio>
#include <cstring>

#include "songtool/commands.h"

namespace qm::songtool {

namespace {

struct Command {
  const char* name;
  int (*run)(const Args&);
  const char* summary;
};

// The table's order is the order usage lists the commands, and the first entry whose name matches
// wins.
const Command kCommands[] = {
    {"build", runBuild, "compile a song source into an image (sample WAVs of any rate and format are converted)"},
    {"check", runCheck, "validate a song image"},
    {"info", runInfo, "show a song's header, devices and sends"},
    {"render", runRender, "render a song into a WAV file, and stems (one per instrument and the shared effects) with --stems DIR"},
    {"play", runPlay, "play a song through the sound system"},
    {"dump", runDump, "print a song source that builds back to an image"},
    {"bank", runBank, "list the waves of a sound bank, or build one from WAV files"},
    {"columns", runColumns, "list the device kinds, or a kind's columns with their values"},
    {"export", runExport, "write a song's notes and tempo map as a MIDI file"},
    {"import", runImport, "write a song source from a MIDI file's notes and tempo map"},
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: songtool COMMAND [ARGS...]\n"
               "\n"
               "The song developer's companion: compiles, checks, renders and plays song images.\n"
               "\n"
               "commands:\n");
  // %-8s pads each name to eight characters so the summaries line up; a longer name would push its
  // summary right.
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out, "\n'songtool COMMAND --help' describes a command.\n");
}

}  // namespace

int runSongtool(const Args& args) {
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    usage(stdout);
    return 0;
  }
  for (const Command& c : kCommands)
    if (args[0] == c.name) return c.run(Args(args.begin() + 1, args.end()));
  std::fprintf(stderr, "songtool: unknown command '%s'\n", args[0].c_str());
  usage(stderr);
  return 2;
}

}  // namespace qm::songtool
