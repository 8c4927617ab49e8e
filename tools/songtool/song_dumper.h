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

// The source of an image that `songtool check` accepts. False with the
// image's first fault.
bool dumpImage(std::span<const uint8_t> image, std::string* text, std::string* error);

}  // namespace qm::song
