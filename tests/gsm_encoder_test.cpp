// Sample compression: GSM 06.10 encoding into 65-byte blocks that the
// player's decoder turns back into the signal.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/song_image.h"
#include "platform/gsm_decoder.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song {
namespace {

std::vector<int16_t> tone(size_t count, double cyclesPerSample, double amplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * cyclesPerSample * static_cast<double>(i))));
  return out;
}

TEST(GsmEncoder, WholeBlocksWithTheLastPaddedWithSilence) {
  const struct {
    size_t samples, bytes;
  } cases[] = {{0, 0}, {1, 65}, {320, 65}, {321, 130}, {1000, 260}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<int16_t> pcm = tone(c.samples, 0.01, 8000);
    const std::vector<uint8_t> data = encodeGsm(pcm);
    EXPECT_EQ(data.size(), c.bytes);
    // Padding is silence: the same as encoding the zero-extended signal.
    std::vector<int16_t> padded = pcm;
    padded.resize(c.bytes / 65 * 320, 0);
    EXPECT_EQ(encodeGsm(padded), data);
  }
}

TEST(GsmEncoder, DecodesBackCloseToTheInput) {
  // 441 Hz at 22 050 Hz: speech-band material the codec keeps well.
  const std::vector<int16_t> input = tone(22050, 441.0 / 22050.0, 12000);
  const std::vector<uint8_t> data = encodeGsm(input);
  ASSERT_EQ(data.size(), 69u * 65u);  // 22050 samples: 69 blocks, the last one padded
  const auto format = gsmFormatRecord(22050);
  std::vector<int16_t> decoded(69 * 320);
  const size_t bytes = decodeGsmSample(format.data(), data.data(), data.size(), decoded.data(), decoded.size() * 2);
  ASSERT_EQ(bytes, decoded.size() * 2);
  EXPECT_EQ(decoded, decodeGsm(data));

  // Compare past the first two blocks, where the codec settles.
  double signal = 0, noise = 0;
  for (size_t i = 640; i < input.size(); ++i) {
    const double x = input[i], e = static_cast<double>(decoded[i]) - x;
    signal += x * x;
    noise += e * e;
  }
  const double snr = 10 * std::log10(signal / noise);
  EXPECT_GT(snr, 10.0);
  // Silence stays near silence after the tone (the padding of the last block).
  int peak = 0;
  for (size_t i = 22050 + 100; i < decoded.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(decoded[i])));
  EXPECT_LT(peak, 600);
}

TEST(GsmEncoder, FormatRecord) {
  const std::array<uint8_t, 20> at22050 = {0x31, 0, 1, 0, 0x22, 0x56, 0, 0, 0x7E, 0x11, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 1};
  const std::array<uint8_t, 20> at11025 = {0x31, 0, 1, 0, 0x11, 0x2B, 0, 0, 0xBF, 0x08, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 1};
  EXPECT_EQ(gsmFormatRecord(22050), at22050);  // 4478 bytes per second
  EXPECT_EQ(gsmFormatRecord(11025), at11025);  // 2239
}

}  // namespace
}  // namespace qm::song
