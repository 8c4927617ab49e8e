// What the fuzz targets hand the code under test besides the fuzzed bytes:
// the project's own sound bank and a short sample, made once in memory (the
// bank takes seconds: each target makes it in LLVMFuzzerInitialize).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bankgen/bank_synth.h"
#include "bankgen/dls_writer.h"

namespace qm::fuzz {

inline const std::vector<uint8_t>& soundBank() {
  static const std::vector<uint8_t> bank = bankgen::writeDls(bankgen::synthesizeBankWaves(), "quillmoor");
  return bank;
}

// A mono 16-bit WAV at 22 050 Hz: 700 samples of a falling ramp.
inline std::string shortSample() {
  constexpr uint32_t kSamples = 700, kRate = 22050;
  std::string wav = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    wav.push_back(static_cast<char>(v));
    wav.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + 2 * kSamples);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(2 * kRate);
  u16(2);
  u16(16);
  wav += "data";
  u32(2 * kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(20000 - 57 * i)));
  return wav;
}

}  // namespace qm::fuzz
