// WAV files as musicians hand them in: any rate, any channel count, 8 to 32-bit
// PCM or 32/64-bit float, plain or WAVE_FORMAT_EXTENSIBLE, mixed down to mono.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::song {

// The rates a WAV file may have; outside them a file is taken for damaged.
constexpr uint32_t kWavMinRate = 1000;
constexpr uint32_t kWavMaxRate = 768000;

// The first loop of a sampler chunk, in frames of the data; end is the last
// frame played, as the chunk stores it.
struct WavLoop {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct WavSound {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;  // bits of one stored sample (the container's size)
  bool floating = false;
  // The channels' average per frame, on the 16-bit scale (full scale is
  // +-32768): a mono 16-bit file's samples come out exactly as stored.
  std::vector<double> mono;
  // From the sampler chunk ('smpl'), when the file has a sound one.
  std::optional<int> unityNote;  // MIDI key the recording sounds at, 0 to 127
  std::optional<WavLoop> loop;
  // Why a sampler chunk was left unread ("sampler chunk: ..."), for a note to
  // the musician; such a chunk does not make the file unreadable.
  std::string samplerProblem;

  // Mono 16-bit PCM: what the sample player takes as it is.
  bool isMono16() const { return channels == 1 && bits == 16 && !floating; }
  // "44100 Hz stereo 24-bit", "48000 Hz mono 32-bit float".
  std::string describe() const;
};

// Reads a RIFF WAVE file. False with the reason (never a crash, whatever the
// bytes claim).
bool readWav(std::span<const uint8_t> file, WavSound* sound, std::string* error);

}  // namespace qm::song
