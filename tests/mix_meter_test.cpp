// The figures songtool render ends with: loudness and true peak against the
// EBU's reference tone, the samples at full scale, and a clipping song named
// at the bar.beat where it first clips.
#include "songtool/commands/mix_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "dsp/rates.h"
#include "scratch_dir.h"

namespace qm {
namespace {

constexpr int kRowFrames = 4410;
constexpr double kPi = 3.14159265358979323846;

// Rows of a 1 kHz sine on both channels at `peakDbfs`, fed to a meter.
void feedSine(songtool::MixMeter& meter, double peakDbfs, int rows) {
  const double amplitude = 32767.0 * std::pow(10.0, peakDbfs / 20.0);
  std::vector<int16_t> pcm(2 * kRowFrames);
  int64_t frame = 0;
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < kRowFrames; ++i, ++frame) {
      const auto s = static_cast<int16_t>(
          std::lround(amplitude * std::sin(2 * kPi * 1000.0 * static_cast<double>(frame) / kSampleRate)));
      pcm[2 * static_cast<size_t>(i)] = pcm[2 * static_cast<size_t>(i) + 1] = s;
    }
    meter.addRow(pcm.data(), kRowFrames);
  }
}

TEST(MixMeter, ReadsTheReferenceToneAndCountsFullScale) {
  // The reference tone of loudness meters: a 1 kHz sine at -23 dBFS on both
  // channels reads -23 LUFS.
  songtool::MixMeter tone(0);
  feedSine(tone, -23.0, 200);  // 20 s
  if (songtool::MixMeter::measuresLoudness()) {
    EXPECT_NEAR(tone.integratedLufs(), -23.0, 0.1);
    EXPECT_NEAR(tone.truePeakDbtp(), -23.0, 0.2);
  }
  EXPECT_EQ(tone.fullScaleSamples(), 0);
  EXPECT_EQ(tone.firstClippedRow(), -1);

  // Silence has no loudness; the same tone driven past full scale from the
  // meter's third row on is counted there, both channels.
  songtool::MixMeter clipped(40);
  std::vector<int16_t> silence(2 * kRowFrames, 0);
  clipped.addRow(silence.data(), kRowFrames);
  clipped.addRow(silence.data(), kRowFrames);
  if (songtool::MixMeter::measuresLoudness()) {
    EXPECT_TRUE(std::isinf(clipped.integratedLufs()));
  }
  std::vector<int16_t> loud(2 * kRowFrames, 0);
  for (int i = 0; i < kRowFrames; ++i)
    loud[2 * static_cast<size_t>(i)] = loud[2 * static_cast<size_t>(i) + 1] = i % 4 == 0   ? INT16_MAX
                                                                              : i % 4 == 2 ? INT16_MIN
                                                                                           : 0;
  clipped.addRow(loud.data(), kRowFrames);
  EXPECT_EQ(clipped.fullScaleSamples(), 2 * (kRowFrames / 2));
  EXPECT_EQ(clipped.firstClippedRow(), 42);
  EXPECT_NE(clipped.summary().find(std::to_string(kRowFrames) + " samples at full scale"), std::string::npos)
      << clipped.summary();
}

// Runs a command through the shell; its exit status and what it printed on
// both streams.
int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return pclose(pipe);
}

TEST(MixMeter, RenderReportsLoudnessAndWhereAMixFirstClips) {
  test::ScratchDir dir;
  // Four loud saws join in at row 20: bar 2, beat 2 at four rows a beat.
  std::ofstream(dir.path + "/clips.song") << R"(
tempo 150
rows-per-beat 4
length 32
device a saw-synth { attack-time 0; sustain-level 254; filter-mode 0
  20: note1 C-3 }
device b saw-synth { attack-time 0; sustain-level 254; filter-mode 0
  20: note1 E-3 }
device c saw-synth { attack-time 0; sustain-level 254; filter-mode 0
  20: note1 G-3 }
device d saw-synth { attack-time 0; sustain-level 254; filter-mode 0
  20: note1 C-4 }
send a -> master 255
send b -> master 255
send c -> master 255
send d -> master 255
)";
  std::string out;
  ASSERT_EQ(run(QM_BINARY_DIR "/songtool render " + dir.path + "/clips.song " + dir.path + "/clips.wav", &out), 0)
      << out;
  EXPECT_NE(out.find("warning: the mix clips"), std::string::npos) << out;
  EXPECT_NE(out.find("the first in bar 2.2 (row 20)"), std::string::npos) << out;
  if (songtool::MixMeter::measuresLoudness()) {
    EXPECT_NE(out.find(" LUFS integrated, true peak "), std::string::npos) << out;
  }

  // Before the saws come in nothing clips, and the render says so without a warning.
  out.clear();
  ASSERT_EQ(
      run(QM_BINARY_DIR "/songtool render " + dir.path + "/clips.song " + dir.path + "/quiet.wav --rows 20", &out), 0)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_NE(out.find(" 0 samples at full scale"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm
