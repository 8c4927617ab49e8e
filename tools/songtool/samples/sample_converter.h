// Turns a WAV file's sound into what the sample player takes: mono 16-bit PCM
// at 11 025 or 22 050 Hz, resampled by libsoxr when the rates differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "songtool/samples/wav_reader.h"

namespace qm::song {

// The rates the sample player plays; a converted file gets kDefaultSampleRate.
constexpr uint32_t kSampleRateLow = 11025;
constexpr uint32_t kDefaultSampleRate = 22050;

struct ConvertedSample {
  std::vector<int16_t> samples;
  // What was done, for a note to the musician ("mixed to mono and resampled
  // to 22050 Hz"); empty when the file was taken as it is.
  std::string done;
};

// False when the rate must change and this build has no resampler.
bool convertSample(const WavSound& sound, uint32_t targetRate, ConvertedSample* out, std::string* error);

// True when the build links libsoxr (QM_RESAMPLE).
bool haveResampler();

}  // namespace qm::song
