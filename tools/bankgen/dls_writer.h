// Writes waves as a sound bank in the Downloadable Sounds layout: one
// instrument per wave, the pool table and the wave pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bankgen/bank_synth.h"

namespace qm::bankgen {

std::vector<uint8_t> writeDls(const std::vector<SynthWave>& waves, const std::string& bankName);

// The whole bank as the build installs it.
std::vector<uint8_t> generateSoundBank();

}  // namespace qm::bankgen
