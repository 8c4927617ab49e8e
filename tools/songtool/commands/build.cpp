// songtool build SONG -o IMAGE [--bank PATH]
#include <cstdio>
#include <string>

#include "platform/atomic_file.h"
#include "platform/resources.h"
#include "songtool/commands.h"
#include "songtool/commands/song_options.h"
#include "songtool/language/song_compiler.h"

namespace qm::songtool {

namespace {

// This one usage text ends the help, the unknown-option message and both missing-argument
// messages.
constexpr const char* kUsage = "usage: songtool build SONG -o IMAGE [--bank PATH]\n";

}  // namespace

int runBuild(const Args& args) {
  std::string songPath, imagePath;
  song::CompileOptions options;
  // The default bank is filled in before parsing, so --bank only sets bankPath. Per the help,
  // bankPath overrides the song's own bank, and the default applies when neither is given.
  options.defaultBankPath = defaultSoundBankPath();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Compiles a song source (see docs/song-language.md) into a song image. Errors and warnings\n"
          "name file:line:column; any error gives exit code 1 and writes nothing.\n\n"
          "  -o IMAGE     where the image goes (written whole or not at all)\n"
          "  --bank PATH  the sound bank that wave names are looked up in (overrides the song's\n"
          "               'bank'; without either, the player's bank)\n",
          kUsage);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool build")) {
      return 2;
    } else if (a == "-o" && i + 1 < args.size()) {
      // The pre-increment consumes the value, so the next pass does not take it as the song path.
      imagePath = args[++i];
    } else if (a == "--bank" && i + 1 < args.size()) {
      options.bankPath = args[++i];
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "songtool build: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else if (songPath.empty()) {
      songPath = a;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  // When the song is given but the output is not, the message names what is missing. When both are
  // missing, the plain usage below is printed instead.
  if (!songPath.empty() && imagePath.empty()) {
    std::fprintf(stderr, "songtool build: say where the image goes: -o IMAGE\n%s", kUsage);
    return 2;
  }
  if (songPath.empty() || imagePath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  song::SongSource source;
  song::CompiledSong compiled;
  song::CompileReport report;
  // The parsed source is passed to formatDiagnostic so each message can name file:line:column. All
  // errors, then all warnings, are printed whether or not the compile succeeded.
  const bool ok = song::compileSongFile(songPath, options, &source, &compiled, &report);
  for (const song::Diagnostic& d : report.errors)
    std::fprintf(stderr, "%s\n", song::formatDiagnostic(source, d, "error").c_str());
  for (const song::Diagnostic& d : report.warnings)
    std::fprintf(stderr, "%s\n", song::formatDiagnostic(source, d, "warning").c_str());
  // A failed compile returns before the AtomicFile is opened, so no image file is touched.
  if (!ok) return 1;

  AtomicFile file;
  // The chain stops at the first failing step: write runs only after a successful open, and commit
  // only after a successful write. Any failure calls abandon and gives exit code 1.
  if (!file.open(imagePath) || !file.write(compiled.image.data(), compiled.image.size()) || !file.commit()) {
    std::fprintf(stderr, "songtool build: cannot write %s: %s\n", imagePath.c_str(), file.lastError().c_str());
    file.abandon();
    return 1;
  }
  return 0;
}

}  // namespace qm::songtool
