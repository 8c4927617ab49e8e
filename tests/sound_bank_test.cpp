// Our sound bank: the generated file parses back with its waves where the
// listing says, the granular sampler reads them there, the build's file is
// the generator's output, and malformed banks are refused.
#include "engine/sound_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "bankgen/bank_synth.h"
#include "bankgen/dls_writer.h"
#include "devices/instruments/granular_sampler.h"
#include "engine/song_image.h"
#include "songtool/commands.h"

namespace qm {
namespace {

using bankgen::SynthWave;

// Synthesised once for the whole file.
const std::vector<SynthWave>& generatedWaves() {
  // A function-local static, built on the first call and shared by every test in the file.
  static const std::vector<SynthWave> waves = bankgen::synthesizeBankWaves();
  return waves;
}
const std::vector<uint8_t>& generatedBank() {
  // The bank is written from those same waves, so the parsed fields can be compared with them
  // directly.
  static const std::vector<uint8_t> bytes = bankgen::writeDls(generatedWaves(), "Quillmoor Sound Bank");
  return bytes;
}

// A parse failure records a test failure with the parser's text and returns whatever waves it
// produced.
std::vector<BankWave> parsed(std::span<const uint8_t> bytes) {
  std::vector<BankWave> waves;
  std::string error;
  EXPECT_TRUE(parseSoundBank(bytes, &waves, &error)) << error;
  return waves;
}

// Parsed waves are matched to generated waves by position, and each one's index must equal that
// position.
TEST(SoundBank, GeneratedBankParsesBackWithItsWavesAtTheListedOffsets) {
  const std::vector<uint8_t>& bytes = generatedBank();
  const std::vector<SynthWave>& expected = generatedWaves();
  const std::vector<BankWave> waves = parsed(bytes);
  ASSERT_EQ(waves.size(), expected.size());
  ASSERT_GE(waves.size(), 2u);
  for (size_t i = 0; i < waves.size(); ++i) {
    const BankWave& w = waves[i];
    const SynthWave& s = expected[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(w.index, static_cast<int>(i));
    EXPECT_EQ(w.name, s.name);
    EXPECT_TRUE(w.isPcm16Mono());
    EXPECT_EQ(w.sampleRate, 44100u);
    EXPECT_EQ(w.rootKey, s.rootKey);
    EXPECT_TRUE(w.hasLoop);
    EXPECT_EQ(w.loopStart, s.loopStart);
    EXPECT_EQ(w.loopLength, s.loopLength);
    ASSERT_EQ(w.sampleCount, s.samples.size());
    // At the offset: the byte count, then the samples as the generator made them.
    ASSERT_LE(w.dataOffset + 4 + 2 * static_cast<size_t>(w.sampleCount), bytes.size());
    // The first 4 bytes at dataOffset give the byte count: 2 per 16-bit sample.
    EXPECT_EQ(readU32(bytes.data() + w.dataOffset), 2 * w.sampleCount);
    std::vector<int16_t> stored(w.sampleCount);
    std::memcpy(stored.data(), bytes.data() + w.dataOffset + 4, 2 * stored.size());  // little-endian host
    EXPECT_TRUE(stored == s.samples);

    // Sustained tones of 1 to 3 seconds whose loop fits the granular sampler's
    // rule and repeats exactly: the samples after the loop are its start again.
    EXPECT_GE(w.sampleCount, 44100u);
    EXPECT_LE(w.sampleCount, 3 * 44100u);
    EXPECT_LT(w.loopStart, w.loopEnd());
    // At least two samples must follow the loop end.
    EXPECT_LE(w.loopEnd(), w.sampleCount - 2);
    // The tail after loopEnd repeats the samples from loopStart on, for the tail's length.
    EXPECT_TRUE(std::equal(s.samples.begin() + w.loopEnd(), s.samples.end(), s.samples.begin() + w.loopStart));
    double energy = 0;
    // The RMS over one loop, the square root of the mean square, must exceed 2000.
    for (uint32_t k = w.loopStart; k < w.loopEnd(); ++k) energy += static_cast<double>(s.samples[k]) * s.samples[k];
    EXPECT_GT(std::sqrt(energy / w.loopLength), 2000.0);  // well above silence, not clipped below
  }
}

// Each wave sounds at its root note: its loop repeats exactly, so the
// spectrum of one whole loop holds only whole numbers of cycles per loop, and
// the strongest of them within a semitone of the root note's pitch lies
// within a cent of it.
TEST(SoundBank, EachWaveSoundsAtItsRootNote) {
  for (const SynthWave& w : generatedWaves()) {
    SCOPED_TRACE(w.name);
    // MIDI key 69 is 440 Hz, and each key is a semitone; key 60 gives about 261.63 Hz.
    const double rootHz = 440.0 * std::pow(2.0, (w.rootKey - 69) / 12.0);
    const double loop = w.loopLength, rate = bankgen::kBankSampleRate;
    ASSERT_LE(w.loopStart + w.loopLength, w.samples.size());
    double bestHz = 0, bestPower = -1;
    // Candidate frequencies are whole cycle counts per loop, Hz × loop / rate, within a semitone
    // either side. For 440 Hz and a loop of 4410 samples at 44100 Hz, the range is ceil(41.53) =
    // 42 to floor(46.62) = 46.
    const int lowest = static_cast<int>(std::ceil(rootHz * std::pow(2.0, -1 / 12.0) * loop / rate));
    const int highest = static_cast<int>(std::floor(rootHz * std::pow(2.0, 1 / 12.0) * loop / rate));
    for (int cycles = lowest; cycles <= highest; ++cycles) {
      double re = 0, im = 0;
      for (uint32_t i = 0; i < w.loopLength; ++i) {
        // fmod reduces cycles × i modulo the loop, which keeps the angle small and cos and sin
        // accurate for long loops.
        const double turn = 2 * std::numbers::pi * std::fmod(static_cast<double>(cycles) * i, loop) / loop;
        re += w.samples[w.loopStart + i] * std::cos(turn);
        im -= w.samples[w.loopStart + i] * std::sin(turn);
      }
      // Keeps the cycle count with the most power. If the range holds no count, bestHz stays 0 and
      // the check below fails.
      if (re * re + im * im > bestPower) {
        bestPower = re * re + im * im;
        bestHz = cycles * rate / loop;
      }
    }
    // The difference in cents, 1200 × log2 of the ratio, must be within one cent.
    EXPECT_NEAR(1200 * std::log2(bestHz / rootHz), 0.0, 1.0) << bestHz << " Hz against " << rootHz;
  }
}

// QM_BINARY_DIR names the build directory. The bank found there must match this run's generator
// byte for byte.
TEST(SoundBank, TheBuildsBankIsTheGeneratorsOutput) {
  std::ifstream in(QM_BINARY_DIR "/quillmoor.dls", std::ios::binary);
  if (!in) GTEST_SKIP() << "the build has not generated its bank";
  const std::vector<uint8_t> built((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(built == generatedBank()) << "the bank differs between two runs of the generator";
}

// Each wave's data block is built by hand: 0x05, the root key, then the data offset, loop start
// and loop end as little-endian 32-bit words.
TEST(SoundBank, GranularSamplerReadsEachWaveAtItsOffset) {
  const std::vector<uint8_t>& bytes = generatedBank();
  for (const BankWave& w : parsed(bytes)) {
    EngineContext context;
    context.soundBank = bytes;
    std::vector<uint8_t> data = {0x05, static_cast<uint8_t>(w.rootKey)};
    for (uint32_t v : {w.dataOffset, w.loopStart, w.loopEnd()})
      for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(v >> (8 * b)));
    data.resize(data.size() + 18, 0);  // one row: 17 parameters and a note byte
    const DeviceInit init = deviceInit(&context, 23, 1, 1,
        {data.data(), data.size()});
    const GranularSampler sampler(init);
    // The sampler must find the wave at that offset in context.soundBank and hold exactly its
    // samples.
    ASSERT_TRUE(sampler.hasWaveform()) << w.name;
    ASSERT_EQ(sampler.waveformLength, w.sampleCount);
    const std::vector<int16_t>& samples = generatedWaves()[static_cast<size_t>(w.index)].samples;
    // The byte comparison covers 2 bytes per sample.
    EXPECT_EQ(std::memcmp(sampler.waveform.data(), samples.data(), 2 * samples.size()), 0) << w.name;
  }
}

// A decimal index string and a name both return a pointer into the same vector. An unknown name,
// "99" and the empty string must all yield nullptr.
TEST(SoundBank, WavesAreFoundByNameOrIndex) {
  const std::vector<BankWave> waves = parsed(generatedBank());
  for (const BankWave& w : waves) {
    ASSERT_EQ(findBankWave(waves, w.name), &w);
    ASSERT_EQ(findBankWave(waves, std::to_string(w.index)), &w);
  }
  EXPECT_EQ(findBankWave(waves, "no-such-wave"), nullptr);
  EXPECT_EQ(findBankWave(waves, "99"), nullptr);
  EXPECT_EQ(findBankWave(waves, ""), nullptr);
}

TEST(SoundBank, SongtoolListsTheWavesAndRefusesAMalformedFile) {
  // The bank goes to a temporary file because runBank takes a path.
  const std::string path = testing::TempDir() + "sound_bank_test.dls";
  const std::vector<uint8_t>& bytes = generatedBank();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(songtool::runBank({path}), 0);
  const std::string listing = testing::internal::GetCapturedStdout();
  for (const BankWave& w : parsed(bytes)) {
    char line[160];
    // Each expected row is rebuilt with the listing's own format, so column widths must match
    // exactly.
    std::snprintf(line, sizeof line, "%5d  %-20s %9u %9u %6u %5d  %10u %9u\n", w.index, w.name.c_str(), w.dataOffset,
                  w.sampleCount, w.sampleRate, w.rootKey, w.loopStart, w.loopEnd());
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  }

  f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Only the first 100 bytes are written, so the RIFF header's size runs past the file's end.
  std::fwrite(bytes.data(), 1, 100, f);  // cut short
  std::fclose(f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(songtool::runBank({path}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RIFF form claims"), std::string::npos);
  std::remove(path.c_str());
}

// Two tiny waves; small enough to corrupt by hand.
std::vector<uint8_t> tinyBank() {
  // Fields in order: name, root key, loop start, loop length, samples. The second wave's loop, 1 +
  // 3, ends at 4, as the test below checks.
  std::vector<SynthWave> waves(2);
  waves[0] = {"first", 60, 2, 4, {1, 2, 3, 4, 5, 6, 7, 8}};
  waves[1] = {"second", 72, 1, 3, {-1, -2, -3, -4, -5, -6}};
  return bankgen::writeDls(waves, "tiny");
}

// Returns the first match of the 4-byte id at or after from. When there is none, it records a
// failure and returns 0, so callers read from the start rather than past the end.
size_t find(const std::vector<uint8_t>& bytes, const char* id, size_t from = 0) {
  for (size_t i = from; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, id, 4) == 0) return i;
  ADD_FAILURE() << id;
  return 0;
}

TEST(SoundBank, PoolTableGivesTheIndices) {
  std::vector<uint8_t> bytes = tinyBank();
  std::vector<BankWave> waves = parsed(bytes);
  ASSERT_EQ(waves.size(), 2u);
  EXPECT_EQ(waves[0].name, "first");
  EXPECT_EQ(waves[1].sampleCount, 6u);
  EXPECT_EQ(waves[1].loopEnd(), 4u);
  // Swap the two cues: the second wave in the pool becomes wave 0.
  const size_t cues = find(bytes, "ptbl") + 16;
  // The 4 bytes at cues are swapped with the next 4, which reverses the order of the pool's two
  // entries.
  std::swap_ranges(bytes.begin() + static_cast<ptrdiff_t>(cues), bytes.begin() + static_cast<ptrdiff_t>(cues + 4),
                   bytes.begin() + static_cast<ptrdiff_t>(cues + 4));
  waves = parsed(bytes);
  ASSERT_EQ(waves.size(), 2u);
  EXPECT_EQ(waves[0].name, "second");
  EXPECT_EQ(waves[0].index, 0);
  EXPECT_EQ(waves[1].name, "first");
}

TEST(SoundBank, MalformedBanksAreRefusedWithAReason) {
  const std::vector<uint8_t> good = tinyBank();
  // Patches bytes at delta from the first id, in the wave pool or anywhere.
  auto with = [&](const char* id, bool inPool, size_t delta, std::vector<uint8_t> patch) {
    std::vector<uint8_t> b = good;
    // With inPool, the search starts at the wave pool, so it hits the pool's chunk and not an
    // earlier one with the same id.
    const size_t at = find(b, id, inPool ? find(b, "wvpl") : 0) + delta;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not RIFF", with("RIFF", false, 0, {'R', 'I', 'F', 'X'})},
      {"not a bank form", with("DLS ", false, 0, {'W', 'A', 'V', 'E'})},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 10)},
      {"chunk past its list", with("colh", false, 4, {0xFF, 0xFF, 0, 0})},
      {"wave without data", with("data", true, 0, {'d', 'a', 't', 'b'})},
      {"short format", with("fmt ", true, 4, {8, 0, 0, 0})},
      {"no wave pool", with("wvpl", false, 0, {'w', 'v', 'p', 'X'})},
      {"loop outside its chunk", with("wsmp", true, 8, {36, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // The vector starts with one entry so the test can see that a refused bank leaves it empty.
    std::vector<BankWave> waves(1);
    std::string error;
    EXPECT_FALSE(parseSoundBank(c.bytes, &waves, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(waves.empty()) << c.what;
  }
}

}  // namespace
}  // namespace qm
