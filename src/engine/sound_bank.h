// Reading a sound bank in the Downloadable Sounds layout: the waves of its
// wave pool, where each one's sample data sits, and its loop and root key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct BankWave {
  int index = 0;            // the wave's number in the pool table (pool order without one)
  std::string name;         // the wave's INFO name, empty when it has none
  uint32_t dataOffset = 0;  // byte offset of the data chunk's size field: what a song names
  uint32_t dataBytes = 0;   // the data chunk's size
  uint32_t sampleCount = 0; // frames of the data chunk
  uint32_t sampleRate = 0;
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  int rootKey = 60;         // unity note of the wave's sample chunk (60 without one)
  bool hasLoop = false;
  uint32_t loopStart = 0;
  uint32_t loopLength = 0;

  uint32_t loopEnd() const { return loopStart + loopLength; }
  // What the granular sampler can play: 16-bit mono PCM.
  bool isPcm16Mono() const { return formatTag == 1 && channels == 1 && bitsPerSample == 16; }
};

// Parses the bank's RIFF structure with bounds checks (pure, no I/O). On
// success fills waves, sorted by index; on failure says what is wrong and
// where.
bool parseSoundBank(std::span<const uint8_t> bytes, std::vector<BankWave>* waves, std::string* error);

// Looks a wave up by its name (exact match) or, when key is a decimal number,
// by its index. Null when there is none.
const BankWave* findBankWave(const std::vector<BankWave>& waves, std::string_view key);

}  // namespace qm
