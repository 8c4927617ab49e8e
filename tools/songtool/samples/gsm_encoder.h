// Sample compression for the sample player: 16-bit mono PCM in,
// GSM 06.10 in 65-byte blocks of 320 samples out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/song_image.h"

namespace qm::song {

constexpr int kGsmBlockBytes = 65;
constexpr int kGsmBlockSamples = 320;
constexpr int kGsmFormatBytes = kSampleFormatSize;
constexpr uint16_t kGsmFormatTag = 0x31;

// Encodes whole blocks; the last block is padded with silence. No samples
// give no blocks.
std::vector<uint8_t> encodeGsm(std::span<const int16_t> samples);

// Decodes whole blocks (a partial block at the end is ignored).
std::vector<int16_t> decodeGsm(std::span<const uint8_t> data);

// The 20-byte wave format record of GSM 06.10 data at a sample rate: tag
// 0x31, one channel, the rate, rate x 65 / 320 bytes per second (whole part),
// block align 65, 0 bits, 2 extra bytes, 320 samples per block.
std::array<uint8_t, kGsmFormatBytes> gsmFormatRecord(uint32_t sampleRate);

}  // namespace qm::song
