// Writing a song image back as a song source that builds to the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::song {

// The names a dump gives the devices of an image: "master", then the kind's
// name and the device index ("saw-synth-3", "kind-7-4").
std::vector<std::string> dumpDeviceNames(std::span<const uint8_t> image);

struct DumpOptions {
  // Parameters with a unit as values in it ("246.7ms", "-6.02dB") wherever
  // that text builds back to the same byte; the byte itself elsewhere.
  bool units = false;
};

// The source of an image that `songtool check` accepts. False with the
// image's first fault.
bool dumpImage(std::span<const uint8_t> image, std::string* text, std::string* error, const DumpOptions& options = {});

}  // namespace qm::song
