// Sample WAVs as musicians hand them in: every common format read and mixed
// to mono, damaged files refused with a reason, and a converted file played
// at its pitch and level.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/song_image.h"
#include "output/wav_renderer.h"
#include "songtool/commands.h"
#include "songtool/language/song_compiler.h"
#include "songtool/samples/sample_converter.h"
#include "songtool/samples/wav_reader.h"

namespace qm::song {
namespace {

struct WavShape {
  uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t subTag = 1;
  uint16_t channels = 1;
  uint32_t rate = 22050;
  uint16_t bits = 16;
  // The value -1 means the block align is derived as channels × bits / 8, for example 6 for 24-bit
  // stereo; any other value is written as it stands, so a test can declare an align that does not
  // fit the format.
  int blockAlign = -1;  // -1: the right one
};

// A WAV file of `frames` frames; every channel holds value(frame, channel) in -1..1.
template <typename Value>
std::vector<uint8_t> wav(const WavShape& shape, size_t frames, Value value) {
  // The file is built in order: the RIFF header, the format chunk, then the data chunk.
  std::vector<uint8_t> w;
  auto tag = [&](const char* s) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(s[i]));
  };
  const uint16_t align = shape.blockAlign >= 0 ? static_cast<uint16_t>(shape.blockAlign)
                                               : static_cast<uint16_t>(shape.channels * shape.bits / 8);
  // For the extensible tag the sample kind comes from subTag, otherwise from the tag itself; kind
  // 3 selects the float encodings below.
  const bool extensible = shape.tag == 0xFFFE;
  const bool floating = (extensible ? shape.subTag : shape.tag) == 3;
  tag("RIFF");
  // The RIFF size field is written as 0 rather than the file's length.
  appendU32(w, 0);
  tag("WAVE");
  tag("fmt ");
  // The extensible format chunk is 40 bytes: the 16 common ones, a 2-byte extension size and a
  // 22-byte extension.
  appendU32(w, extensible ? 40 : 16);
  appendU16(w, shape.tag);
  appendU16(w, shape.channels);
  appendU32(w, shape.rate);
  // Bytes per second is rate × align, for example 22050 × 2 = 44100 for 16-bit mono.
  appendU32(w, shape.rate * align);
  appendU16(w, align);
  appendU16(w, shape.bits);
  if (extensible) {
    // The extension holds the valid bits, a channel mask of 0 and a 16-byte sub-format whose first
    // two bytes are subTag and whose other 14 are the fixed tail.
    appendU16(w, 22);
    appendU16(w, shape.bits);
    appendU32(w, 0);
    appendU16(w, shape.subTag);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    for (uint8_t b : tail) w.push_back(b);
  }
  tag("data");
  // The data size comes from bits / 8, not from the declared align, so an odd blockAlign leaves
  // the data itself unchanged.
  appendU32(w, static_cast<uint32_t>(frames * shape.channels * (shape.bits / 8)));
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < shape.channels; ++c) {
      const double v = value(f, c);
      // A 32-bit float sample is stored as its bit pattern, written little-endian by appendU32.
      if (floating && shape.bits == 32) {
        const float x = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        appendU32(w, bits);
      } else if (floating) {
        // A 64-bit float is written as its low word and then its high word, which gives
        // little-endian byte order.
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        appendU32(w, static_cast<uint32_t>(bits));
        appendU32(w, static_cast<uint32_t>(bits >> 32));
      } else if (shape.bits == 8) {
        // 8-bit samples are unsigned and centred on 128: 0.5 gives lround(63.5) = 64, stored as
        // 192.
        w.push_back(static_cast<uint8_t>(std::lround(v * 127) + 128));
      } else {
        const int bytes = shape.bits / 8;
        // Integers are scaled to the largest positive value: at 16 bits 0.5 × 32767 rounds to
        // 16384; at 24 bits 0.5 × 8388607 rounds to 4194304. The shifts store the low bytes first
        // and keep a negative value's two's complement.
        const int64_t scaled = std::llround(v * (std::ldexp(1.0, shape.bits - 1) - 1));
        for (int i = 0; i < bytes; ++i) w.push_back(static_cast<uint8_t>(scaled >> (8 * i)));
      }
    }
  return w;
}

// Every format is read onto the 16-bit scale and its channels averaged: the
// left channel holds half scale, the others nothing.
TEST(SampleWav, ReadsEveryCommonFormatAndMixesToMono) {
  const struct Case {
    const char* what;
    WavShape shape;
    // One 8-bit step is 256 on the 16-bit scale, hence that case's wide tolerance.
    double tolerance;  // on the 16-bit scale
  } cases[] = {
      {"8-bit mono", {.bits = 8}, 256},
      {"16-bit stereo", {.channels = 2, .rate = 44100}, 1},
      {"24-bit stereo", {.channels = 2, .rate = 44100, .bits = 24}, 0.01},
      {"32-bit 6 channels", {.channels = 6, .rate = 48000, .bits = 32}, 0.01},
      {"float 32", {.tag = 3, .rate = 48000, .bits = 32}, 0.01},
      {"float 64 stereo", {.tag = 3, .channels = 2, .rate = 96000, .bits = 64}, 0.01},
      {"extensible 24-bit", {.tag = 0xFFFE, .channels = 2, .rate = 192000, .bits = 24}, 0.01},
      {"extensible float", {.tag = 0xFFFE, .subTag = 3, .channels = 2, .rate = 8000, .bits = 32}, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSound sound;
    std::string error;
    // Three frames with 0.5 in the left channel and 0 elsewhere; the middle frame is checked.
    ASSERT_TRUE(readWav(wav(c.shape, 3, [](size_t, int ch) { return ch == 0 ? 0.5 : 0.0; }), &sound, &error)) << error;
    EXPECT_EQ(sound.sampleRate, c.shape.rate);
    EXPECT_EQ(sound.channels, c.shape.channels);
    ASSERT_EQ(sound.mono.size(), 3u);
    // The mean over the channels is 16384 / channels, for example about 2730.7 for six channels.
    EXPECT_NEAR(sound.mono[1], 16384.0 / c.shape.channels, c.tolerance);
  }
  WavSound stereo;
  std::string error;
  ASSERT_TRUE(
      readWav(wav({.channels = 2, .rate = 44100, .bits = 24}, 1, [](size_t, int) { return 0; }), &stereo, &error));
  EXPECT_EQ(stereo.describe(), "44100 Hz stereo 24-bit");
}

TEST(SampleWav, DamagedFilesGiveTheirReason) {
  auto silence = [](size_t, int) { return 0.0; };
  // Dropping the last 2 bytes removes the last 16-bit sample, so the declared data size runs past
  // the file's end.
  std::vector<uint8_t> truncated = wav({}, 100, silence);
  truncated.resize(truncated.size() - 2);
  std::vector<uint8_t> noFormat = wav({}, 4, silence);
  // The format chunk, an 8-byte header and 16 bytes, starts at offset 12 right after "WAVE";
  // erasing those 24 bytes leaves the data chunk first.
  noFormat.erase(noFormat.begin() + 12, noFormat.begin() + 12 + 24);
  std::vector<uint8_t> noData = wav({}, 0, silence);
  // With 0 frames the data chunk is only its 8-byte header, so cutting 8 bytes leaves no data
  // chunk at all.
  noData.resize(noData.size() - 8);
  std::vector<uint8_t> huge = wav({}, 4, silence);
  // The data is 8 bytes, so size - 9 is the top byte of the little-endian data size field; setting
  // it to 0x7F declares at least 0x7F000000 bytes.
  huge[huge.size() - 4 * 2 - 1] = 0x7F;  // a data size near 2 GB in a small file
  const struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  } cases[] = {
      {"empty", {}, "not a RIFF WAVE file"},
      {"truncated", truncated, "runs past the end"},
      {"huge size", huge, "runs past the end"},
      {"no format", noFormat, "data chunk before the format chunk"},
      {"no data", noData, "no data chunk"},
      {"zero channels", wav({.channels = 0}, 1, silence), "0 channels"},
      {"bad block align", wav({.channels = 2, .blockAlign = 3}, 1, silence), "block align 3"},
      {"zero block align", wav({.blockAlign = 0}, 1, silence), "block align 0"},
      {"zero rate", wav({.rate = 0}, 1, silence), "sample rate 0 Hz"},
      {"12 bits", wav({.bits = 12}, 1, silence), "(format tag 1, 12 bits)"},
      {"16-bit float", wav({.tag = 3, .bits = 16}, 1, silence), "(format tag 3, 16 bits)"},
      {"a-law", wav({.tag = 6, .bits = 8}, 1, silence), "(format tag 6, 8 bits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSound sound;
    std::string error;
    // Each damaged file must be refused, and the error must contain the expected part of the
    // reason.
    EXPECT_FALSE(readWav(c.file, &sound, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// What the compiler makes of a sample file: the rate it plays at, the one
// note saying what was done (none for a file taken as it is), or the error
// naming the file.
TEST(SampleWav, CompilerSaysWhatItDidOrWhyNot) {
  // A sine at amplitude 0.3 stays below full scale, so only the loud case reports clipping.
  auto sine = [](size_t f, int) { return 0.3 * std::sin(0.05 * static_cast<double>(f)); };
  const struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* options;
    uint32_t rate;        // 0: an error
    const char* message;  // the warning, or a part of the error; "" for none
  } cases[] = {
      {"native", wav({}, 500, sine), "", 22050, ""},
      {"native at 11025", wav({.rate = 11025}, 500, sine), "", 11025, ""},
      {"stereo 24-bit", wav({.channels = 2, .rate = 44100, .bits = 24}, 500, sine), "", 22050,
       "s.wav: 44100 Hz stereo 24-bit, mixed to mono, converted to 16 bits and resampled to 22050 Hz"},
      {"asked 11025", wav({.tag = 3, .rate = 48000, .bits = 32}, 500, sine), " rate 11025", 11025,
       "s.wav: 48000 Hz mono 32-bit float, converted to 16 bits and resampled to 11025 Hz"},
      {"native stereo keeps its rate", wav({.channels = 2, .rate = 11025}, 500, sine), "", 11025,
       "s.wav: 11025 Hz stereo 16-bit, mixed to mono"},
      {"loud float", wav({.tag = 3, .bits = 64}, 500, [](size_t f, int) { return f % 2 ? 1.5 : 0.0; }), "", 22050,
       "s.wav: 22050 Hz mono 64-bit float, converted to 16 bits and 250 samples clipped at full scale"},
      {"rate not the player's", wav({}, 500, sine), " rate 8000", 0, "a sample file's rate is 11025 or 22050"},
      {"damaged", wav({.channels = 0}, 1, sine), "", 0, "s.wav: 0 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Any options are appended to the sample line, so " rate 11025" asks for that playing rate.
    const std::string text =
        std::string("tempo 120\nrows-per-beat 4\nlength 4\ndevice p sample-player {\n  sample \"s.wav\"") + c.options +
        "\n  0: C-4 0\n}\nsend p -> master 255\n";
    const std::string wavBytes(c.file.begin(), c.file.end());
    CompileOptions options;
    // The reader serves only the song and the sample from memory; any other path fails with
    // "missing".
    options.reader = [&](const std::string& path, std::string* out, std::string* error) {
      if (path != "s.wav" && path != "s.song") {
        *error = "missing";
        return false;
      }
      *out = path == "s.wav" ? wavBytes : text;
      return true;
    };
    SongSource source;
    CompiledSong song;
    CompileReport report;
    const bool ok = compileSongFile("s.song", options, &source, &song, &report);
    // A case whose note mentions resampling must fail to compile when no resampler is present, and
    // is checked no further.
    if (!haveResampler() && std::string(c.message).find("resampled") != std::string::npos) {
      EXPECT_FALSE(ok);  // a build without libsoxr refuses, saying so
      continue;
    }
    ASSERT_EQ(ok, c.rate != 0);
    if (!ok) {
      ASSERT_EQ(report.errors.size(), 1u);
      EXPECT_NE(report.errors[0].message.find(c.message), std::string::npos) << report.errors[0].message;
      continue;
    }
    // A file taken as it is gives no warning; every other successful case gives exactly one, equal
    // to the expected note.
    ASSERT_EQ(report.warnings.size(), std::string(c.message).empty() ? 0u : 1u);
    if (!report.warnings.empty()) {
      EXPECT_EQ(report.warnings[0].message, c.message);
    }
    SongLayout layout;
    ASSERT_TRUE(walkImage(song.image, &layout, nullptr));
    // The device's data begins with the entry count byte, so + 1 reaches the first entry, where
    // the rate is expected 13 bytes in.
    const uint8_t* entry = song.image.data() + layout.devices[1].dataOffset + 1;
    EXPECT_EQ(readU32(entry + 13), c.rate);
  }
}

// A 1 kHz sine in a foreign format plays as the same sine given at the
// player's own rate: the same pitch and level after resampling and GSM.
class SampleWavSong : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own directory.
    char pattern[] = "/tmp/qm-samplewav-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  // Removes the directory with everything the test wrote into it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Renders a song whose sample player plays `file` once at C-4; the left channel.
  std::vector<int16_t> play(const std::vector<uint8_t>& file, int* code) {
    // The streams are temporaries, so each file is flushed and closed at the end of its statement,
    // before the render reads it.
    std::ofstream(dir_ + "/s.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Eight rows at tempo 120 with 4 rows per beat last one second; the single C-4 starts at row
    // 0.
    std::ofstream(dir_ + "/s.song") << "tempo 120\nrows-per-beat 4\nlength 8\n"
                                       "device p sample-player {\n  sample \"s.wav\"\n  0: C-4 0\n}\n"
                                       "send p -> master 255\n";
    *code = songtool::runSongtool({"render", dir_ + "/s.song", dir_ + "/out.wav", "--no-cache"});
    std::ifstream in(dir_ + "/out.wav", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    // After the header each output frame is four bytes, two 16-bit samples, and only the first
    // (left) one is kept; a trailing partial frame is ignored.
    for (size_t i = kWavHeaderSize; i + 4 <= bytes.size(); i += 4)
      left.push_back(static_cast<int16_t>(readU16(&bytes[i])));
    return left;
  }
  std::string dir_;
};

struct Tone {
  double hz = 0, rmsDb = 0;
};

// Frequency from the rising zero crossings and the RMS level, over the
// middle of the note (output frames 2000 to 18000).
Tone measure(const std::vector<int16_t>& s) {
  // At 44100 Hz these frames lie between about 45 ms and 408 ms, inside the note, away from its
  // start and end.
  constexpr size_t kFirst = 2000, kLast = 18000;
  Tone t;
  // Output that is too short yields a zero Tone, which fails the later nearness checks.
  if (s.size() < kLast) return t;
  double firstCross = -1, lastCross = -1, energy = 0;
  int crossings = 0;
  for (size_t i = kFirst; i < kLast; ++i) {
    energy += static_cast<double>(s[i]) * s[i];
    // On a rising crossing the zero is placed by linear interpolation: with s[i-1] = -100 and s[i]
    // = 300 it falls at i - 1 + 0.25.
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = static_cast<double>(i - 1) + s[i - 1] / static_cast<double>(s[i - 1] - s[i]);
      if (firstCross < 0) firstCross = at;
      lastCross = at;
      ++crossings;
    }
  }
  // First and last crossings span crossings - 1 whole periods; at 1 kHz a period is 44.1 frames,
  // about 363 crossings over the 16000 frames.
  t.hz = (crossings - 1) * 44100.0 / (lastCross - firstCross);
  // The mean square is in dB on the 16-bit scale, not relative to full scale, so it is compared
  // only between renders.
  t.rmsDb = 10 * std::log10(energy / static_cast<double>(kLast - kFirst));
  return t;
}

TEST_F(SampleWavSong, ForeignFormatsPlayAtTheirPitchAndLevel) {
  constexpr double kHz = 1000, kAmplitude = 0.4, kSeconds = 0.5;
  // Each frame advances 1000 / rate cycles, so the tone is 1 kHz at any file rate; the value
  // ignores the channel, so every channel holds the same sine.
  auto sine = [&](uint32_t rate) {
    return [=](size_t f, int) { return kAmplitude * std::sin(2 * M_PI * kHz * static_cast<double>(f) / rate); };
  };
  int code = 0;
  // At 22050 Hz, 11025 frames last half a second, and 16-bit mono at this rate needs no
  // conversion, so this render is the reference.
  const Tone native = measure(play(wav({}, 11025, sine(22050)), &code));
  ASSERT_EQ(code, 0);
  EXPECT_NEAR(native.hz, kHz, 3);
  const struct Case {
    const char* what;
    WavShape shape;
  } cases[] = {
      {"44.1 kHz stereo 24-bit", {.channels = 2, .rate = 44100, .bits = 24}},
      {"48 kHz float", {.tag = 3, .rate = 48000, .bits = 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Half a second at the file's rate, for example 22050 frames at 44.1 kHz.
    const auto frames = static_cast<size_t>(kSeconds * c.shape.rate);
    const Tone t = measure(play(wav(c.shape, frames, sine(c.shape.rate)), &code));
    // Without a resampler these foreign rates are refused and the render returns 1.
    if (!haveResampler()) {
      EXPECT_EQ(code, 1);  // refused: this build has no resampler
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_NEAR(t.hz, kHz, 3);
    // Converting to mono, resampling and GSM must keep the level within 1 dB of the native render.
    EXPECT_NEAR(t.rmsDb, native.rmsDb, 1.0);
  }
}

}  // namespace
}  // namespace qm::song
