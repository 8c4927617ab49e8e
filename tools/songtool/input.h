// Reading what the commands are given: a song image file (or a song source,
// compiled in memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::songtool {

struct SongInput {
  std::vector<uint8_t> image;
  std::string bankPath;  // a bank the source named, when it is compiled
};

bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// An image file as it is, or a song source compiled in memory. Errors are
// printed to standard error; false then.
bool loadSongInput(const std::string& path, const std::string& bankPath, SongInput* input);

}  // namespace qm::songtool
