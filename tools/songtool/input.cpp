/*
 * Reads a whole file into bytes and loads it as a song input, printing any error with a
 * "songtool:" prefix. loadSongInput keeps the bytes unchanged as the image and records the given
 * bank path.
 */
#include "songtool/input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qm::songtool {

bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  // fread returning 0 means either end of file or a failure, and ferror tells the two apart.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

bool loadSongInput(const std::string& path, const std::string& bankPath, SongInput* input) {
  std::string error;
  if (!readFile(path, &input->image, &error)) {
    std::fprintf(stderr, "songtool: %s\n", error.c_str());
    return false;
  }
  input->bankPath = bankPath;
  return true;
}

}  // namespace qm::songtool
