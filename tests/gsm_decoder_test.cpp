// The platform's GSM decoder: whole 65-byte blocks of 320 samples, never past
// the capacity it is offered, nothing on a format it cannot decode.
#include <gsm.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/song_image.h"
#include "platform/gsm_decoder.h"

namespace qm {
namespace {

std::vector<uint8_t> gsmFormat(uint16_t tag = 0x0031, uint16_t channels = 1, uint16_t blockAlign = 65) {
  SampleFormat format;
  format.formatTag = tag;
  format.channels = channels;
  format.sampleRate = 22050;
  format.blockAlign = blockAlign;
  format.extraSize = 2;
  format.samplesPerBlock = 320;
  const auto bytes = sampleFormatBytes(format);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Encoded with the codec's own encoder in the same block mode; a reference
// decode of the same blocks goes through a fresh decoder state.
struct Fixture {
  explicit Fixture(size_t blocks) : pcm(320 * blocks), data(65 * blocks), reference(320 * blocks) {
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(9000 * std::sin(i * 0.11) + 2000 * std::sin(i * 0.9));
    int wav49 = 1;
    gsm encoder = gsm_create(), decoder = gsm_create();
    gsm_option(encoder, GSM_OPT_WAV49, &wav49);
    gsm_option(decoder, GSM_OPT_WAV49, &wav49);
    for (size_t b = 0; b < blocks; ++b) {
      gsm_encode(encoder, pcm.data() + 320 * b, data.data() + 65 * b);
      gsm_encode(encoder, pcm.data() + 320 * b + 160, data.data() + 65 * b + 32);
      gsm_decode(decoder, data.data() + 65 * b, reference.data() + 320 * b);
      gsm_decode(decoder, data.data() + 65 * b + 33, reference.data() + 320 * b + 160);
    }
    gsm_destroy(encoder);
    gsm_destroy(decoder);
  }
  std::vector<int16_t> pcm;
  std::vector<uint8_t> data;
  std::vector<int16_t> reference;
};

TEST(GsmDecoder, DecodesWholeBlocksWithinTheCapacity) {
  const Fixture fixture(4);
  const std::vector<uint8_t> format = gsmFormat();
  struct Case {
    size_t length, capacity, written;
  } cases[] = {
      {260, 2560, 2560},  // the stored samples: exactly N bytes
      {260, 4000, 2560},  // more room than data
      {260, 2000, 1920},  // a block that does not fit whole is not decoded
      {200, 2560, 1920},  // trailing bytes short of a block are ignored
      {64, 2560, 0},      {260, 639, 0}, {0, 2560, 0},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> out(2500, 0x5A5A);  // canary beyond the capacity
    const size_t written = decodeGsmSample(format.data(), fixture.data.data(), c.length, out.data(), c.capacity);
    EXPECT_EQ(written, c.written) << c.length << " " << c.capacity;
    for (size_t i = 0; i < written / 2; ++i) ASSERT_EQ(out[i], fixture.reference[i]) << i;
    for (size_t i = written / 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A5A) << i;
  }
  // The decoded blocks carry the signal (the codec is lossy).
  double error = 0, energy = 0;
  for (size_t i = 160; i < fixture.pcm.size(); ++i) {
    error += std::pow(fixture.reference[i] - fixture.pcm[i], 2);
    energy += std::pow(fixture.pcm[i], 2);
  }
  EXPECT_GT(10 * std::log10(energy / error), 10.0);
}

TEST(GsmDecoder, RefusesFormatsItCannotDecode) {
  const Fixture fixture(1);
  const std::vector<uint8_t> formats[] = {gsmFormat(0x0001), gsmFormat(0x0031, 2), gsmFormat(0x0031, 1, 64)};
  for (const auto& format : formats) {
    std::vector<int16_t> out(320, 0);
    EXPECT_EQ(decodeGsmSample(format.data(), fixture.data.data(), 65, out.data(), 640), 0u);
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(decodeGsmSample(gsmFormat().data(), fixture.data.data(), 65, nullptr, 640), 0u);
}

}  // namespace
}  // namespace qm
