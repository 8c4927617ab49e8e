// songtool bank build: WAV files into a sound bank the engine and the song
// compiler read.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine/song_image.h"
#include "engine/sound_bank.h"
#include "scratch_dir.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/language/song_compiler.h"
#include "songtool/samples/sample_converter.h"
#include "songtool/samples/wav_reader.h"

namespace qm {
namespace {

// A sampler chunk: unity note and loops (start, last frame), with the loop
// count as given unless countAs says otherwise.
struct Sampler {
  // Default unity note when a test gives none: middle C.
  uint32_t unityNote = 60;
  std::vector<std::pair<uint32_t, uint32_t>> loops;
  // Negative: write the true number of loops; otherwise this count is written whatever the loops
  // vector holds, to build chunks that claim more loops than they carry.
  int64_t countAs = -1;
  uint32_t cutTo = 0;  // nonzero: the chunk is cut to this many bytes
};

// The body is nine 32-bit fields (36 bytes) and then 24 bytes per loop, so one loop makes 60
// bytes; the reader's limits in the damaged-chunk test are quoted in these sizes.
std::vector<uint8_t> samplerChunk(const Sampler& s) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 3; ++i) appendU32(b, 0);  // maker, product, period
  appendU32(b, s.unityNote);
  for (int i = 0; i < 3; ++i) appendU32(b, 0);  // pitch fraction, time format and offset
  appendU32(b, s.countAs >= 0 ? static_cast<uint32_t>(s.countAs) : static_cast<uint32_t>(s.loops.size()));
  appendU32(b, 0);  // sampler data bytes
  for (const auto& [start, end] : s.loops) {
    // Of the six fields of a loop record, only the start and the inclusive last frame are set.
    for (const uint32_t v : {0u, 0u, start, end, 0u, 0u}) appendU32(b, v);
  }
  // Cut after building, so the loop count still claims loops whose bytes are gone: one loop (60
  // bytes) cut to 30 is shorter than the 36-byte fixed part.
  if (s.cutTo) b.resize(s.cutTo);
  return b;
}

// 16-bit PCM, the sampler chunk (if any) after the data as most editors write it.
std::string wavFile(uint32_t rate, int channels, const std::vector<int16_t>& samples,
                    const std::optional<Sampler>& sampler = std::nullopt) {
  std::vector<uint8_t> w;
  const auto tag = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  // Bytes per frame: 2 for mono, 4 for stereo 16-bit.
  const auto block = static_cast<uint16_t>(2 * channels);
  tag("RIFF");
  appendU32(w, 0);  // filled in below
  tag("WAVE");
  tag("fmt ");
  appendU32(w, 16);
  appendU16(w, 1);
  appendU16(w, static_cast<uint16_t>(channels));
  appendU32(w, rate);
  // Byte rate is rate times block, 176 400 for 44 100 Hz stereo.
  appendU32(w, rate * block);
  appendU16(w, block);
  appendU16(w, 16);
  tag("data");
  // Size in bytes, always even for 16-bit samples, so the chunk never needs a pad byte before the
  // sampler chunk.
  appendU32(w, static_cast<uint32_t>(2 * samples.size()));
  for (const int16_t s : samples) appendU16(w, static_cast<uint16_t>(s));
  if (sampler) {
    const std::vector<uint8_t> body = samplerChunk(*sampler);
    tag("smpl");
    appendU32(w, static_cast<uint32_t>(body.size()));
    w.insert(w.end(), body.begin(), body.end());
  }
  // The RIFF size counts everything after the tag and the size field themselves, hence the 8.
  const auto riff = static_cast<uint32_t>(w.size() - 8);
  // Patched in little-endian order over the placeholder written at offset 4.
  for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return std::string(w.begin(), w.end());
}

std::vector<int16_t> ramp(int n, int step) {
  std::vector<int16_t> s;
  // Sample i is i times step minus 1000: ramp(100, 37) runs from -1000 to 2663, so every value
  // differs and a misplaced sample shows.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<int16_t>(i * step - 1000));
  return s;
}

TEST(BankBuild, WavesComeBackAsWrittenAndASongFindsThemByName) {
  test::ScratchDir dir;
  const std::vector<int16_t> pluck = ramp(100, 37), pad = ramp(51, -11);
  const std::string a = dir.write("pluck.wav", wavFile(44100, 1, pluck));
  const std::string b = dir.write("pad.wav", wavFile(44100, 1, pad));
  // The root key and bare --loop apply to every input, so both waves get key 72 and a loop over
  // their whole length.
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
  } expected[] = {{"pluck", 44100, &pluck}, {"pad", 44100, &pad}};
  for (size_t i = 0; i < 2; ++i) {
    const BankWave& w = waves[i];
    EXPECT_EQ(w.name, expected[i].name);
    EXPECT_EQ(w.sampleRate, expected[i].rate);
    EXPECT_TRUE(w.isPcm16Mono());
    EXPECT_EQ(w.rootKey, 72);
    EXPECT_TRUE(w.hasLoop);
    EXPECT_EQ(w.loopStart, 0u);
    EXPECT_EQ(w.loopLength, expected[i].samples->size());
    // The wave, then two frames that go on with its loop, which the
    // granular sampler reads past a loop's end.
    std::vector<int16_t> guarded = *expected[i].samples;
    guarded.insert(guarded.end(), {guarded[0], guarded[1]});
    // For pluck: 100 frames plus 2 guard frames, 102.
    ASSERT_EQ(w.sampleCount, guarded.size());
    for (size_t s = 0; s < w.sampleCount; ++s)
      ASSERT_EQ(static_cast<int16_t>(readU16(&bank[w.dataOffset + 4 + 2 * s])), guarded[s]) << s;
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
  // Walks the compiled image to read back the device blocks the compiler wrote.
  ASSERT_TRUE(walkImage(compiled.image, &layout, nullptr));
  const GranularBlock& g = layout.devices.back().granular;
  // pad was the second file on the command line, so it is the bank's second wave and its offset
  // must come from waves[1].
  EXPECT_EQ(g.bankOffset, waves[1].dataOffset);
  EXPECT_EQ(g.rootKey, 72);
  // The bare --loop made pad's loop cover all 51 frames, so the loop ends at the wave's length.
  EXPECT_EQ(g.loopEnd, pad.size());
}

// The bank's waves, or a failure.
std::vector<BankWave> readBank(const std::string& path) {
  std::vector<uint8_t> bank;
  std::vector<BankWave> waves;
  std::string error;
  // On failure the vector comes back empty, so each caller's size check stops the test.
  EXPECT_TRUE(songtool::readFile(path, &bank, &error) && parseSoundBank(bank, &waves, &error)) << error;
  return waves;
}

TEST(BankBuild, WithoutLoopOrSamplerChunkAWaveHasNoneAndADamagedFileWritesNoBank) {
  test::ScratchDir dir;
  const std::string mono = dir.write("one.wav", wavFile(44100, 1, ramp(10, 5)));
  ASSERT_EQ(songtool::runSongtool({"bank", "build", mono, "-o", dir.at("a.dls")}), 0);
  const std::vector<BankWave> waves = readBank(dir.at("a.dls"));
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_FALSE(waves[0].hasLoop);
  // With neither --root-key nor a sampler chunk the root key is 60.
  EXPECT_EQ(waves[0].rootKey, 60);

  // The data chunk claims more bytes than the file holds.
  std::string cut = wavFile(44100, 1, ramp(10, 5));
  // Drops the last two samples while the data chunk still claims 20 bytes.
  cut.resize(cut.size() - 4);
  const std::string broken = dir.write("cut.wav", cut);
  testing::internal::CaptureStderr();
  // One damaged input fails the whole build with status 1, though the first file is sound.
  EXPECT_EQ(songtool::runSongtool({"bank", "build", mono, broken, "-o", dir.at("b.dls")}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "songtool bank build: " + broken + ": chunk 'data' runs past the end of the file\n");
  // No b.dls appears: a failed build leaves no partial bank behind.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.dls", "cut.wav", "one.wav"}));
}

TEST(BankBuild, SamplerChunkGivesRootKeyAndLoopUnlessTheCommandLineDoes) {
  test::ScratchDir dir;
  // 100 frames, unity note 69 and two loops: 10 to 49 inclusive, then 0 to 99.
  const std::string wav = dir.write("s.wav", wavFile(44100, 1, ramp(100, 3), Sampler{69, {{10, 49}, {0, 99}}}));
  const struct {
    std::vector<std::string> options;
    int rootKey;
    uint32_t loopStart, loopLength;
  } cases[] = {
      {{}, 69, 10, 40},  // the first loop; its last frame is played
      {{"--root-key", "50"}, 50, 10, 40},
      {{"--loop"}, 69, 0, 100},
      {{"--loop", "5..20"}, 69, 5, 15},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"bank", "build", wav, "-o", dir.at("s.dls")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(songtool::runSongtool(args), 0) << testing::PrintToString(c.options);
    const std::vector<BankWave> waves = readBank(dir.at("s.dls"));
    ASSERT_EQ(waves.size(), 1u);
    EXPECT_EQ(waves[0].rootKey, c.rootKey) << testing::PrintToString(c.options);
    EXPECT_TRUE(waves[0].hasLoop);
    EXPECT_EQ(waves[0].loopStart, c.loopStart) << testing::PrintToString(c.options);
    EXPECT_EQ(waves[0].loopLength, c.loopLength) << testing::PrintToString(c.options);
  }
  // Reversed, open-ended and empty ranges are rejected as usage errors, status 2, before any file
  // is read.
  for (const char* range : {"20..5", "5..", "..9", "7..7"})
    EXPECT_EQ(songtool::runSongtool({"bank", "build", wav, "-o", dir.at("x.dls"), "--loop", range}), 2) << range;
  // A well-formed range past the wave's 100 frames fails on the input instead, status 1.
  EXPECT_EQ(songtool::runSongtool({"bank", "build", wav, "-o", dir.at("x.dls"), "--loop", "90..101"}), 1);
}

// A damaged sampler chunk still leaves the wave readable; only its note and loop are dropped, with
// the reason kept in samplerProblem.
TEST(BankBuild, ReaderIgnoresADamagedSamplerChunkWithTheReason) {
  const std::vector<int16_t> samples = ramp(50, 7);
  const struct {
    Sampler sampler;
    std::string problem;  // empty: the chunk is taken
  } cases[] = {
      {{72, {{0, 49}}}, ""},
      {{72, {}}, ""},
      {{72, {{0, 49}}, -1, 30}, "sampler chunk ignored: shorter than 36 bytes"},
      {{128, {}}, "sampler chunk ignored: unity note 128 (0 to 127)"},
      {{72, {{0, 49}}, 0x40000000}, "sampler chunk ignored: 1073741824 loops counted in 60 bytes"},
      {{72, {{0, 50}}}, "sampler chunk ignored: loop 0..50 outside the 50 frames of data"},
      {{72, {{20, 10}}}, "sampler chunk ignored: loop 20..10 outside the 50 frames of data"},
  };
  for (const auto& c : cases) {
    const std::string file = wavFile(44100, 1, samples, c.sampler);
    song::WavSound sound;
    std::string error;
    // Reading succeeds in every case, damaged chunk or not.
    ASSERT_TRUE(song::readWav({reinterpret_cast<const uint8_t*>(file.data()), file.size()}, &sound, &error)) << error;
    EXPECT_EQ(sound.samplerProblem, c.problem);
    // The sample data is read in full whatever state the sampler chunk is in.
    EXPECT_EQ(sound.mono.size(), samples.size()) << c.problem;
    EXPECT_EQ(sound.unityNote.has_value(), c.problem.empty()) << c.problem;
    if (c.problem.empty()) {
      EXPECT_EQ(*sound.unityNote, 72);
      EXPECT_EQ(sound.loop.has_value(), !c.sampler.loops.empty());
      if (sound.loop) {
        // The loop end keeps the chunk's inclusive last frame, 49 of the 50 frames.
        EXPECT_EQ(sound.loop->end, 49u);
      }
    } else {
      EXPECT_FALSE(sound.loop);
    }
  }
}

TEST(BankBuild, OtherRatesAndFormatsAreConvertedWithTheLoopKeptInTime) {
  if (!song::haveResampler()) GTEST_SKIP() << "built without a resampler";
  test::ScratchDir dir;
  std::vector<int16_t> stereo;
  // 1000 stereo frames as 2000 interleaved values, each a sawtooth from 0 to 9950 in steps of 50.
  for (int i = 0; i < 2 * 1000; ++i) stereo.push_back(static_cast<int16_t>(i % 200 * 50));
  const std::string wav = dir.write("low.wav", wavFile(22050, 2, stereo, Sampler{64, {{100, 299}}}));
  testing::internal::CaptureStderr();
  ASSERT_EQ(songtool::runSongtool({"bank", "build", wav, "-o", dir.at("c.dls")}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "songtool bank build: note: " + wav +
                                                        ": 22050 Hz stereo 16-bit, mixed to mono and resampled to "
                                                        "44100 Hz\n");
  const std::vector<BankWave> waves = readBank(dir.at("c.dls"));
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_EQ(waves[0].sampleRate, 44100u);
  // 1000 frames at 22 050 Hz resampled to 44 100 Hz give 2000 frames.
  EXPECT_EQ(waves[0].sampleCount, 2000u);
  EXPECT_EQ(waves[0].rootKey, 64);
  // The loop is scaled by the same factor of 2: start 100 becomes 200, and its 200 frames (100 to
  // 299 inclusive) become 400.
  EXPECT_EQ(waves[0].loopStart, 200u);
  EXPECT_EQ(waves[0].loopLength, 400u);
}

// Frequency of the steady part of a sound, from its upward zero crossings
// placed between samples by linear interpolation.
double measuredFrequency(const std::vector<double>& x, uint32_t rate, size_t from, size_t to) {
  // Times of the first and last crossing, in fractional samples; -1 until a crossing is found.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from; i + 1 < to; ++i) {
    if (x[i] < 0 && x[i + 1] >= 0) {
      // Linear interpolation between the two samples: x[i] = -1 and x[i + 1] = 3 put the crossing
      // at i + 0.25.
      const double t = i + x[i] / (x[i] - x[i + 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // Crossings minus one whole periods span last - first samples; scaled by the rate this gives
  // cycles per second, or 0 with fewer than two crossings.
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

TEST(BankBuild, AWaveWithItsSamplerChunkPlaysInTuneThroughTheGranularSampler) {
  test::ScratchDir dir;
  constexpr double kA4 = 440.0;
  constexpr uint32_t kRate = 44100;
  // 22 periods of 440 Hz are 2205 frames: a loop of whole periods, which
  // runs to the wave's last frame.
  constexpr uint32_t kLoopStart = kRate / 2, kLoopFrames = kRate / 2;
  std::vector<int16_t> sine;
  for (uint32_t i = 0; i < kRate; ++i)
    sine.push_back(static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * kA4 * i / kRate))));
  const std::string wav =
      dir.write("sine.wav", wavFile(kRate, 1, sine, Sampler{69, {{kLoopStart, kLoopStart + kLoopFrames - 1}}}));
  ASSERT_EQ(songtool::runSongtool({"bank", "build", wav, "-o", dir.at("x.dls")}), 0);

  // One grain at a time, on pitch, without envelopes in the measured part.
  dir.write("tune.song",
            "tempo 120\nrows-per-beat 4\nlength 24\nbank \"x.dls\"\n"
            "device g granular {\n  wave \"sine\"\n  loop-mode 1\n  forward-only\n"
            "  spawn-interval 254; grain-start 0; position-spray 0; amplitude-spray 0; pitch-spray 0\n"
            "  grain-attack 0; grain-decay 0; grain-level 254; grain-sustain 254\n"
            "  voice-attack 0; voice-decay 0; voice-level 254; voice-sustain 254\n"
            "  0: A-4\n}\nsend g -> master 200\n");
  ASSERT_EQ(songtool::runSongtool({"render", dir.at("tune.song"), dir.at("tune.wav")}), 0);
  std::vector<uint8_t> rendered;
  std::string error;
  ASSERT_TRUE(songtool::readFile(dir.at("tune.wav"), &rendered, &error)) << error;
  song::WavSound out;
  ASSERT_TRUE(song::readWav(rendered, &out, &error)) << error;
  // The measured window runs to 1.9 s, so at least two seconds of output are needed.
  ASSERT_GE(out.mono.size(), size_t{2} * out.sampleRate);

  // 0.1 s to 1.9 s: through the wave's start and many turns of its loop,
  // before the next grain would start.
  const double f = measuredFrequency(out.mono, out.sampleRate, out.sampleRate / 10, out.sampleRate * 19 / 10);
  // At 440 Hz one cent is about 0.25 Hz, so the bound allows roughly a quarter hertz of error.
  const double cents = 1200 * std::log2(f / kA4);
  EXPECT_LT(std::fabs(cents), 1.0) << f << " Hz";
}

}  // namespace
}  // namespace qm
