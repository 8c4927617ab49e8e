// What the platform hands the engine at load: the sample decoder and the
// bytes of the sound bank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace qm {

// The bank next to the running executable, else in the installed data
// directory; empty when neither exists.
std::string defaultSoundBankPath();
// Where that search looks, for messages.
std::string defaultSoundBankPlaces();

// Keeps the bank's bytes alive for as long as the engine runs.
struct PlatformResources {
  std::string bankPath;  // the bank that was read, or empty
  std::vector<uint8_t> bank;
  bool bankNamed = false;  // given by the caller rather than found by the search
  std::string bankError;   // why bankPath could not be read (the bank is then empty)
};

// Reads the bank (the default search when bankPath is empty; a named bank
// that cannot be read leaves the granular instruments silent) and fills the
// load options with it and the platform's sample decoder.
LoadOptions platformLoadOptions(const std::string& bankPath, PlatformResources* resources);

}  // namespace qm
