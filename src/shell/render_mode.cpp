// Render mode: the whole song into the WAV file in the working directory.
#include <csignal>
#include <cstdio>

#include "platform/atomic_file.h"
#include "shell/console.h"
#include "shell/shell.h"

namespace qm {

int renderMode() {
  Engine engine;
  if (!initEngine(engine)) return 1;

  AtomicFile file;
  if (!file.open(kWavFileName)) {
    std::fprintf(stderr, "quillmoor: cannot create %s: %s\n", kWavFileName, file.lastError().c_str());
    return 1;
  }
  RenderOptions options;
  options.print = [](const char* text) { printText("%s", text); };
  std::string error;
  bool ok = renderWav(engine, file, options, &error);
  if (ok && !file.commit()) {
    ok = false;
    error = "cannot write: " + file.lastError();
  }
  if (!ok) {
    file.abandon();
    // The error says what failed ("cannot write: No space left on device").
    std::fprintf(stderr, "\nquillmoor: %s: %s\n", kWavFileName, error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qm
