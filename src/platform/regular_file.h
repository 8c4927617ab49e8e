// Reading what a user names as input (a song, an include, a sample, a sound
// bank): only a regular file, and only up to a size, so that a device, a FIFO
// or a directory gives a clear error instead of an endless read or a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// The most any input file may hold: about 230 times the sound bank this
// project makes, far more than the largest song image the compiler writes.
constexpr size_t kMaxInputFileBytes = size_t{256} << 20;

// The whole file; false with the reason (the system's, or "not a regular
// file (a FIFO)", or the size against the bound). Never blocks on a FIFO.
bool readRegularFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error);
bool readRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error);

// "a directory", "a FIFO", ... for a file type of st_mode.
const char* fileTypeName(unsigned mode);

}  // namespace qm
