// GSM 06.10 encoding of samples with libgsm in its 65-byte block mode.
#include "songtool/samples/gsm_encoder.h"

#include <gsm.h>

#include <algorithm>
#include <cstring>

namespace qm::song {

namespace {

struct GsmHandle {
  // WAV49 selects libgsm's 65-byte layout; the handle owns the state and frees it once, which is
  // why copying is deleted.
  gsm state = gsm_create();
  GsmHandle() {
    int one = 1;
    if (state) gsm_option(state, GSM_OPT_WAV49, &one);
  }
  ~GsmHandle() {
    if (state) gsm_destroy(state);
  }
  GsmHandle(const GsmHandle&) = delete;
  GsmHandle& operator=(const GsmHandle&) = delete;
};

}  // namespace

std::vector<uint8_t> encodeGsm(std::span<const int16_t> samples) {
  // Rounded up: 500 samples give 2 blocks (130 bytes), the second with 180 samples and 140 zeros;
  // no samples give an empty result.
  const size_t blocks = (samples.size() + kGsmBlockSamples - 1) / kGsmBlockSamples;
  std::vector<uint8_t> out(blocks * kGsmBlockBytes);
  GsmHandle handle;
  gsm_signal frame[kGsmBlockSamples];
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kGsmBlockSamples;
    const size_t count = std::min<size_t>(kGsmBlockSamples, samples.size() - first);
    for (size_t i = 0; i < kGsmBlockSamples; ++i) frame[i] = i < count ? samples[first + i] : 0;
    // In the 65-byte layout the first half-block packs into 32 bytes, the second into 33.
    uint8_t* block = out.data() + b * kGsmBlockBytes;
    gsm_encode(handle.state, frame, block);
    // Each call encodes 160 samples; in WAV49 mode libgsm alternates between the two halves of a
    // block, so the calls must stay in this order on one handle.
    gsm_encode(handle.state, frame + 160, block + 32);
  }
  return out;
}

std::vector<int16_t> decodeGsm(std::span<const uint8_t> data) {
  // A trailing partial block is dropped: 150 bytes give 2 blocks, or 640 samples.
  const size_t blocks = data.size() / kGsmBlockBytes;
  std::vector<int16_t> out(blocks * kGsmBlockSamples);
  GsmHandle handle;
  std::vector<uint8_t> block(kGsmBlockBytes);
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(block.data(), data.data() + b * kGsmBlockBytes, kGsmBlockBytes);
    gsm_decode(handle.state, block.data(), out.data() + b * kGsmBlockSamples);
    gsm_decode(handle.state, block.data() + 33, out.data() + b * kGsmBlockSamples + 160);
  }
  return out;
}

std::array<uint8_t, kGsmFormatBytes> gsmFormatRecord(uint32_t sampleRate) {
  SampleFormat f;
  f.formatTag = kGsmFormatTag;
  f.channels = 1;
  f.sampleRate = sampleRate;
  // At 22050 Hz: 22050 × 65 / 320 = 4478.9, stored as 4478; the product is taken in 64 bits so it
  // cannot wrap.
  f.bytesPerSecond = static_cast<uint32_t>(static_cast<uint64_t>(sampleRate) * kGsmBlockBytes / kGsmBlockSamples);
  f.blockAlign = kGsmBlockBytes;
  f.bitsPerSample = 0;
  f.extraSize = 2;
  f.samplesPerBlock = kGsmBlockSamples;
  return sampleFormatBytes(f);
}

}  // namespace qm::song
