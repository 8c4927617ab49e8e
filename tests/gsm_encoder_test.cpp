// Sample preparation: WAV reading, GSM 06.10 encoding into 65-byte blocks
// that the player's decoder turns back into the signal.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/song_image.h"
#include "platform/gsm_decoder.h"
#include "songtool/samples/gsm_encoder.h"

namespace qm::song {
namespace {

struct WavShape {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 22050;
  uint16_t bits = 16;
  bool extraChunk = false;  // an odd-sized chunk before the data
};

std::vector<uint8_t> wav(const std::vector<int16_t>& samples, const WavShape& shape = {}) {
  std::vector<uint8_t> w;
  w.reserve(64 + 2 * samples.size());
  auto tag = [&](const char* s) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(s[i]));
  };
  tag("RIFF");
  appendU32(w, 0);  // readers do not rely on the RIFF size
  tag("WAVE");
  tag("fmt ");
  appendU32(w, 16);
  appendU16(w, shape.tag);
  appendU16(w, shape.channels);
  appendU32(w, shape.rate);
  appendU32(w, shape.rate * 2);
  appendU16(w, 2);
  appendU16(w, shape.bits);
  if (shape.extraChunk) {
    tag("LIST");
    appendU32(w, 3);
    w.insert(w.end(), {1, 2, 3, 0});  // 3 bytes and the pad byte
  }
  tag("data");
  appendU32(w, 2 * static_cast<uint32_t>(samples.size()));
  for (int16_t s : samples) appendU16(w, static_cast<uint16_t>(s));
  return w;
}

std::vector<int16_t> tone(size_t count, double cyclesPerSample, double amplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * cyclesPerSample * static_cast<double>(i))));
  return out;
}

TEST(GsmEncoder, ReadsMonoPcmWav) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  for (bool extra : {false, true}) {
    WavShape shape;
    shape.rate = 11025;
    shape.extraChunk = extra;
    PcmSound sound;
    std::string error;
    ASSERT_TRUE(parseWav(wav(samples, shape), &sound, &error)) << error;
    EXPECT_EQ(sound.sampleRate, 11025u);
    EXPECT_EQ(sound.samples, samples);
  }
}

TEST(GsmEncoder, RefusesWhatIsNotMonoPcm) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  };
  WavShape stereo, eightBit, floating;
  stereo.channels = 2;
  eightBit.bits = 8;
  floating.tag = 3;
  std::vector<uint8_t> truncated = wav({1, 2, 3});
  truncated.resize(truncated.size() - 2);
  std::vector<uint8_t> noData = wav({});
  noData.resize(noData.size() - 8);
  const Case cases[] = {
      {"empty", {}, "not a RIFF WAVE file"},
      {"stereo", wav({1, 2}, stereo), "not mono (2 channels)"},
      {"8 bits", wav({1}, eightBit), "not 16-bit PCM"},
      {"float", wav({1}, floating), "not 16-bit PCM (format tag 3"},
      {"truncated data", truncated, "runs past the end"},
      {"no data chunk", noData, "no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcmSound sound;
    std::string error;
    EXPECT_FALSE(parseWav(c.file, &sound, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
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
