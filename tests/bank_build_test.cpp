// songtool bank build: WAV files into a sound bank the engine and the song
// compiler read.
#include <gtest/gtest.h>

#include "engine/song_image.h"
#include "engine/sound_bank.h"
#include "scratch_dir.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/language/song_compiler.h"

namespace qm {
namespace {

std::string wavFile(uint32_t rate, int channels, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> w;
  const auto tag = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  const auto block = static_cast<uint16_t>(2 * channels);
  tag("RIFF");
  appendU32(w, static_cast<uint32_t>(36 + 2 * samples.size()));
  tag("WAVE");
  tag("fmt ");
  appendU32(w, 16);
  appendU16(w, 1);
  appendU16(w, static_cast<uint16_t>(channels));
  appendU32(w, rate);
  appendU32(w, rate * block);
  appendU16(w, block);
  appendU16(w, 16);
  tag("data");
  appendU32(w, static_cast<uint32_t>(2 * samples.size()));
  for (const int16_t s : samples) appendU16(w, static_cast<uint16_t>(s));
  return std::string(w.begin(), w.end());
}

std::vector<int16_t> ramp(int n, int step) {
  std::vector<int16_t> s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<int16_t>(i * step - 1000));
  return s;
}

TEST(BankBuild, WavesComeBackAsWrittenAndASongFindsThemByName) {
  test::ScratchDir dir;
  const std::vector<int16_t> pluck = ramp(100, 37), pad = ramp(51, -11);
  const std::string a = dir.write("pluck.wav", wavFile(22050, 1, pluck));
  const std::string b = dir.write("pad.wav", wavFile(44100, 1, pad));
  ASSERT_EQ(songtool::runSongtool({"bank", "build", a, b, "-o", dir.at("my.dls"), "--root-key", "72", "--loop"}), 0);

  std::vector<uint8_t> bank;
  std::string error;
  ASSERT_TRUE(songtool::readFile(dir.at("my.dls"), &bank, &error)) << error;
  std::vector<BankWave> waves;
  ASSERT_TRUE(parseSoundBank(bank, &waves, &error)) << error;
  ASSERT_EQ(waves.size(), 2u);
  const struct {
    const char* name;
    uint32_t rate;
    const std::vector<int16_t>* samples;
  } expected[] = {{"pluck", 22050, &pluck}, {"pad", 44100, &pad}};
  for (size_t i = 0; i < 2; ++i) {
    const BankWave& w = waves[i];
    EXPECT_EQ(w.name, expected[i].name);
    EXPECT_EQ(w.sampleRate, expected[i].rate);
    EXPECT_TRUE(w.isPcm16Mono());
    EXPECT_EQ(w.rootKey, 72);
    EXPECT_TRUE(w.hasLoop);
    EXPECT_EQ(w.loopStart, 0u);
    EXPECT_EQ(w.loopLength, expected[i].samples->size());
    ASSERT_EQ(w.sampleCount, expected[i].samples->size());
    for (size_t s = 0; s < w.sampleCount; ++s)
      ASSERT_EQ(static_cast<int16_t>(readU16(&bank[w.dataOffset + 4 + 2 * s])), (*expected[i].samples)[s]) << s;
  }

  // A granular sampler names the wave; the compiler fills in its place,
  // root key and loop from the bank.
  dir.write("g.song",
            "tempo 120\nrows-per-beat 4\nlength 16\nbank \"my.dls\"\n"
            "device g granular {\n  wave \"pad\"\n  0: C-4\n}\nsend g -> master 200\n");
  song::SongSource source;
  song::CompiledSong compiled;
  song::CompileReport report;
  ASSERT_TRUE(song::compileSongFile(dir.at("g.song"), {}, &source, &compiled, &report));
  SongLayout layout;
  ASSERT_TRUE(walkImage(compiled.image, &layout, nullptr));
  const GranularBlock& g = layout.devices.back().granular;
  EXPECT_EQ(g.bankOffset, waves[1].dataOffset);
  EXPECT_EQ(g.rootKey, 72);
  EXPECT_EQ(g.loopEnd, pad.size());
}

TEST(BankBuild, WithoutLoopAWaveHasNoneAndAStereoFileWritesNoBank) {
  test::ScratchDir dir;
  const std::string mono = dir.write("one.wav", wavFile(11025, 1, ramp(10, 5)));
  ASSERT_EQ(songtool::runSongtool({"bank", "build", mono, "-o", dir.at("a.dls")}), 0);
  std::vector<uint8_t> bank;
  std::string error;
  ASSERT_TRUE(songtool::readFile(dir.at("a.dls"), &bank, &error));
  std::vector<BankWave> waves;
  ASSERT_TRUE(parseSoundBank(bank, &waves, &error)) << error;
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_FALSE(waves[0].hasLoop);
  EXPECT_EQ(waves[0].rootKey, 60);

  const std::string stereo = dir.write("two.wav", wavFile(11025, 2, ramp(10, 5)));
  EXPECT_EQ(songtool::runSongtool({"bank", "build", mono, stereo, "-o", dir.at("b.dls")}), 1);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.dls", "one.wav", "two.wav"}));
}

}  // namespace
}  // namespace qm
