// WAV files as musicians hand them in: any rate, any channel count, 8 to 32-bit
// PCM or 32/64-bit float, plain or WAVE_FORMAT_EXTENSIBLE, mixed down to mono.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::song {

// The rates a WAV file may have; outside them a file is taken for damaged.
constexpr uint32_t kWavMinRate = 1000;
constexpr uint32_t kWavMaxRate = 768000;

struct WavSound {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;  // bits of one stored sample (the container's size)
  bool floating = false;
  // The channels' average per frame, on the 16-bit scale (full scale is
  // +-32768): a mono 16-bit file's samples come out exactly as stored.
  std::vector<double> mono;

  // Mono 16-bit PCM: what the sample player takes as it is.
  bool isMono16() const { return channels == 1 && bits == 16 && !floating; }
  // "44100 Hz stereo 24-bit", "48000 Hz mono 32-bit float".
  std::string describe() const;
};

// Reads a RIFF WAVE file. False with the reason (never a crash, whatever the
// bytes claim).
bool readWav(std::span<const uint8_t> file, WavSound* sound, std::string* error);

}  // namespace qm::song
