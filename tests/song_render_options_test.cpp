// songtool on song sources: render --from, --mute and --solo, and the
// commands that compile a source in memory.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "output/wav_renderer.h"
#include "songtool/commands.h"

namespace qm {
namespace {

// Two instruments straight to the master, a third through an echo.
const char* const kSong = R"(
tempo 150
rows-per-beat 4
length 24
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq C-4 . . . E-4 . . . G-4 . . . off
}
device b saw-synth {
  attack-time 1; sustain-level 180; release-time 5; filter-mode 0; tune 140
  note seq at 2 step 6 A-3 C-4 E-4
}
device c saw-synth {
  attack-time 1; sustain-level 120; release-time 5; filter-mode 0
  note seq at 1 step 8 C-5 G-4
}
device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> master 200
send b -> master 200
send c -> e 255
send e -> master 180
)";

class SongRenderOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-songrender-XXXXXX";
    dir_ = mkdtemp(pattern);
    song_ = dir_ + "/test.song";
    std::ofstream(song_) << kSong;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Renders with extra options; the PCM bytes after the header, or nothing on failure.
  std::vector<uint8_t> render(std::vector<std::string> options, int expectedCode = 0) {
    const std::string out = dir_ + "/out.wav";
    std::remove(out.c_str());
    songtool::Args args = {"render", song_, out};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(songtool::runSongtool(args), expectedCode);
    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < kWavHeaderSize) return {};
    return std::vector<uint8_t>(bytes.begin() + kWavHeaderSize, bytes.end());
  }
  static bool silent(const std::vector<uint8_t>& pcm) {
    for (uint8_t b : pcm)
      if (b) return false;
    return true;
  }

  std::string dir_, song_;
};

TEST_F(SongRenderOptions, FromStartsExactlyWhereTheFullSongIs) {
  const std::vector<uint8_t> full = render({});
  ASSERT_FALSE(full.empty());
  // At tempo 150 and 4 rows per beat every row is 4410 frames of 4 bytes.
  for (int from : {1, 7, 23}) {
    SCOPED_TRACE(from);
    const std::vector<uint8_t> tail = render({"--from", std::to_string(from)});
    const size_t skip = static_cast<size_t>(from) * 4410 * 4;
    ASSERT_EQ(tail.size(), full.size() - skip);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), full.begin() + static_cast<long>(skip)));
  }
  const std::vector<uint8_t> window = render({"--from", "4", "--rows", "2"});
  ASSERT_EQ(window.size(), 2u * 4410 * 4);
  EXPECT_TRUE(std::equal(window.begin(), window.end(), full.begin() + 4 * 4410 * 4));
  render({"--from", "25"}, 1);
}

// --from takes a song position as the language writes it: bar 2 at four
// rows a beat is row 16, beat 2 of bar 1 row 4.
TEST_F(SongRenderOptions, FromABarIsFromItsRow) {
  struct Case {
    const char* position;
    const char* row;
  };
  for (const Case& c : {Case{"b2", "16"}, Case{"b1.2", "4"}, Case{"b1.2.3", "6"}}) {
    SCOPED_TRACE(c.position);
    const std::vector<uint8_t> byRow = render({"--from", c.row, "--rows", "4"});
    ASSERT_EQ(byRow.size(), 4u * 4410 * 4);
    EXPECT_EQ(render({"--from", c.position, "--rows", "4"}), byRow);
  }
  for (const char* bad : {"b1.5", "b0", "b1.1.5", "bx", "b3"}) {
    SCOPED_TRACE(bad);
    render({"--from", bad}, std::string(bad) == "b3" ? 1 : 2);
  }
}

TEST_F(SongRenderOptions, MuteAndSolo) {
  const std::vector<uint8_t> full = render({});
  const std::vector<uint8_t> muteA = render({"--mute", "a"});
  const std::vector<uint8_t> soloB = render({"--solo", "b"});
  const std::vector<uint8_t> muteAC = render({"--mute", "a", "--mute", "c"});
  ASSERT_EQ(muteA.size(), full.size());
  EXPECT_NE(muteA, full);
  EXPECT_FALSE(silent(soloB));
  // Soloing b mutes a and c; the echo still runs, on silence.
  EXPECT_EQ(soloB, muteAC);
  // Soloing the echo keeps c, which feeds it: the same as muting a and b.
  EXPECT_EQ(render({"--solo", "e"}), render({"--mute", "a", "--mute", "b"}));
  // Two solos, and a muted effect silences what passes through it.
  EXPECT_EQ(render({"--solo", "a", "--solo", "b"}), render({"--mute", "c"}));
  EXPECT_EQ(render({"--mute", "e"}), render({"--mute", "c"}));
  // Devices by index too; everything muted is silence.
  EXPECT_TRUE(silent(render({"--mute", "1", "--mute", "2", "--mute", "4"})));
  render({"--mute", "nothing"}, 1);
}

// Every instrument gets a stem equal to its --solo render; the effect has
// none. shared-effects.wav holds what the shared effects add beyond the
// stems, so every file together sums to the mix exactly: with the shared
// echo (linear) that part is only the stems' rounding, within the stated
// bound; with a compressor on the shared bus it is the compressor's answer to
// the whole mix.
TEST_F(SongRenderOptions, StemsAreTheSolosAndSumToTheMix) {
  constexpr int kBoundLsb = 2;  // (stems + 1) / 2 rounded up, as render --help states
  auto pcm = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() < kWavHeaderSize ? std::vector<uint8_t>()
                                         : std::vector<uint8_t>(bytes.begin() + kWavHeaderSize, bytes.end());
  };
  auto sample = [](const std::vector<uint8_t>& bytes, size_t i) {
    return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  const std::string linear = kSong;
  std::string compressed = linear;
  compressed.replace(compressed.find("device e stereo-echo"), std::string::npos,
                     "device e compressor { threshold -20dB; ratio 8; output-gain 13 }\n"
                     "send a -> e 255\nsend b -> e 255\nsend c -> e 255\nsend e -> master 255\n");
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "compressor on the shared bus" : "linear echo");
    std::ofstream(song_) << (shared ? compressed : linear);
    const std::string stems = dir_ + (shared ? "/compressed" : "/linear");
    const std::vector<uint8_t> full = render({"--stems", stems});
    ASSERT_FALSE(full.empty());
    std::vector<int32_t> sum(full.size() / 2, 0);
    for (const char* device : {"a", "b", "c"}) {
      SCOPED_TRACE(device);
      const std::vector<uint8_t> stem = pcm(stems + "/" + device + ".wav");
      ASSERT_EQ(stem.size(), full.size());
      EXPECT_EQ(stem, render({"--solo", device}));
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += sample(stem, i);
    }
    EXPECT_FALSE(std::ifstream(stems + "/e.wav").good());
    int apart = 0, sharedPeak = 0, left = 0;
    const std::vector<uint8_t> rest = pcm(stems + "/shared-effects.wav");
    ASSERT_EQ(rest.size(), full.size());
    for (size_t i = 0; i < sum.size(); ++i) {
      apart = std::max(apart, std::abs(sum[i] - sample(full, i)));
      sharedPeak = std::max(sharedPeak, std::abs(static_cast<int>(sample(rest, i))));
      left = std::max(left, std::abs(sum[i] + sample(rest, i) - sample(full, i)));
    }
    EXPECT_EQ(left, 0);
    if (shared) {
      EXPECT_GT(apart, 100 * kBoundLsb);
    } else {
      EXPECT_LE(apart, kBoundLsb);
      EXPECT_LE(sharedPeak, kBoundLsb);
    }
  }
  // Stems without OUT.wav, and never with --solo or --mute.
  EXPECT_EQ(songtool::runSongtool({"render", song_, "--stems", dir_ + "/only", "--rows", "2"}), 0);
  EXPECT_EQ(pcm(dir_ + "/only/b.wav").size(), 2u * 4410 * 4);
  EXPECT_EQ(songtool::runSongtool({"render", song_, "--stems", dir_ + "/only", "--solo", "a"}), 2);
}

TEST_F(SongRenderOptions, CommandsTakeSources) {
  EXPECT_EQ(songtool::runSongtool({"check", song_}), 0);
  EXPECT_EQ(songtool::runSongtool({"info", song_}), 0);
  const std::string image = dir_ + "/test.img";
  ASSERT_EQ(songtool::runSongtool({"build", song_, "-o", image}), 0);
  // The image renders as its source does.
  const std::string fromImage = dir_ + "/image.wav", fromSource = dir_ + "/source.wav";
  ASSERT_EQ(songtool::runSongtool({"render", image, fromImage}), 0);
  ASSERT_EQ(songtool::runSongtool({"render", song_, fromSource}), 0);
  std::ifstream a(fromImage, std::ios::binary), b(fromSource, std::ios::binary);
  const std::string wa((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  const std::string wb((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_EQ(wa, wb);
  EXPECT_GT(wa.size(), 24u * 4410 * 4);

  // A broken source fails every command with exit code 1 and writes no image.
  const std::string broken = dir_ + "/broken.song";
  std::ofstream(broken) << "tempo 150\nrows-per-beat 4\nlength 4\ndevice x nonsense\n";
  for (const char* command : {"check", "info"}) EXPECT_EQ(songtool::runSongtool({command, broken}), 1) << command;
  EXPECT_EQ(songtool::runSongtool({"render", broken, dir_ + "/x.wav"}), 1);
  EXPECT_EQ(songtool::runSongtool({"build", broken, "-o", dir_ + "/x.img"}), 1);
  EXPECT_FALSE(std::ifstream(dir_ + "/x.img").good());
}

}  // namespace
}  // namespace qm
