// bankgen OUT.dls: writes our sound bank, made from code, to OUT.dls.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bankgen/dls_writer.h"

int main(int argc, char** argv) {
  // A single argument that starts with '-' is rejected, so no option-like word becomes the output
  // path.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: bankgen OUT.dls\n");
    return 2;
  }
  const std::string path = argv[1];
  // The bank goes to PATH.tmp and is renamed onto PATH only after both the write and the close
  // succeed. On any failure the temporary file is removed and an existing PATH stays as it was.
  const std::string temporary = path + ".tmp";
  const std::vector<uint8_t> bytes = qm::bankgen::generateSoundBank();
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "bankgen: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
