// The song's hats and snare, rendered alone through their own chains, keep
// the balance of the top octaves that the whole song is measured by
// (scripts/spectrum.py): the 8-16 kHz octave at least 3 dB and the band from
// 16 kHz up at least 10 dB below the 4-8 kHz octave, per octave. Uncorrelated
// parts that each keep such a ratio keep it in their sum, so the drums keep
// their share of the rule whatever the rest of the mix does; the whole song is
// checked by the script.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "song_listening.h"
#include "songtool/commands/song_input.h"

namespace qm {
namespace {

// The first eight bars of the theme: the full groove with its fill.
constexpr int kFirstRow = 256;
constexpr int kRows = 128;

constexpr size_t kFftSize = 4096;
constexpr size_t kHop = kFftSize / 2;
constexpr double kNyquistHz = kSampleRate / 2.0;

// A device that never sounds: it stands in for every instrument and effect
// that the drums under test do not pass through, so nothing else is computed.
class Silence : public Device {
 public:
  void tick() override {}
  int render(float*, int) override { return 0; }
};

struct Band {
  double lowHz, highHz;
};
constexpr Band kLowerOctave = {4000, 8000};
constexpr Band kUpperOctave = {8000, 16000};
constexpr Band kTopBand = {16000, kNyquistHz};

// Long-term power spectrum (Hann windows, half overlapping), one value per bin.
std::vector<double> powerSpectrum(const std::vector<double>& signal) {
  std::vector<double> power(kFftSize / 2 + 1, 0.0);
  std::vector<std::complex<double>> frame(kFftSize);
  for (size_t start = 0; start + kFftSize <= signal.size(); start += kHop) {
    for (size_t i = 0; i < kFftSize; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFftSize);
      frame[i] = signal[start + i] * hann;
    }
    test::fftInPlace(frame);
    for (size_t k = 0; k < power.size(); ++k) power[k] += std::norm(frame[k]);
  }
  return power;
}

double bandEnergy(const std::vector<double>& power, Band band) {
  double sum = 0;
  for (size_t k = 0; k < power.size(); ++k) {
    const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
    if (hz >= band.lowHz && (hz < band.highHz || band.highHz == kNyquistHz)) sum += power[k];
  }
  return sum;
}

// Energy of a band scaled to a full octave of the same density, in dB.
double perOctaveDb(const std::vector<double>& power, Band band) {
  return 10 * std::log10(bandEnergy(power, band) / std::log2(band.highHz / band.lowHz));
}

class SongDrumSpectrum : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    input_ = new songtool::SongInput;
    loaded_ = songtool::loadSongInput(QM_SOURCE_DIR "/data/quillmoor.song", "", input_);
  }
  static void TearDownTestSuite() {
    delete input_;
    input_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loaded_) << "data/quillmoor.song does not compile"; }

  // The mid channel of the rows from kFirstRow on, with only the named
  // instruments and the effects downstream of them.
  std::vector<double> renderAlone(const std::vector<std::string>& names) {
    Engine engine;
    std::string error;
    if (!engine.load(input_->image, LoadOptions{}, &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    const SongLayout& layout = engine.layout();
    std::set<int> kept = {0};
    std::vector<int> todo;
    for (const std::string& name : names) {
      const int d = songtool::findDevice(*input_, name);
      if (d <= 0) {
        ADD_FAILURE() << "no instrument " << name;
        return {};
      }
      if (kept.insert(d).second) todo.push_back(d);
    }
    while (!todo.empty()) {
      const int d = todo.back();
      todo.pop_back();
      for (const SendRecord& send : layout.sends)
        if (send.source == d && kept.insert(send.destination).second) todo.push_back(send.destination);
    }
    for (int d = 1; d < layout.deviceCount; ++d)
      if (!kept.count(d)) engine.replaceDevice(d, std::make_unique<Silence>());

    std::vector<double> mid;
    std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
    for (int row = 0; row < kFirstRow + kRows; ++row) {
      engine.startRow();
      // The rows before the window are only passed through, a frame each, so
      // that every device meets the window with the settings of its rows.
      const int frames = row < kFirstRow ? 1 : engine.samplesPerRow();
      engine.mixBlock(block.data(), frames);
      if (row < kFirstRow) continue;
      for (int i = 0; i < frames; ++i)
        mid.push_back(0.5 * (static_cast<double>(block[2 * static_cast<size_t>(i)]) + block[2 * static_cast<size_t>(i) + 1]));
    }
    return mid;
  }

  static songtool::SongInput* input_;
  static bool loaded_;
};

songtool::SongInput* SongDrumSpectrum::input_ = nullptr;
bool SongDrumSpectrum::loaded_ = false;

TEST_F(SongDrumSpectrum, HatsAndSnareTogetherKeepTheTopOctavesDown) {
  const auto power = powerSpectrum(renderAlone({"hats", "snare"}));
  ASSERT_GT(bandEnergy(power, kLowerOctave), 0.0);
  const double lower = perOctaveDb(power, kLowerOctave);
  EXPECT_LE(perOctaveDb(power, kUpperOctave), lower - 3.0);
  EXPECT_LE(perOctaveDb(power, kTopBand), lower - 10.0);
}

// Taming the top must not dull the hats or bury them: they stay a high,
// bright voice, the loudest one above 8 kHz, with little above 16 kHz.
TEST_F(SongDrumSpectrum, HatsStayBrightWithoutFizz) {
  const auto hats = powerSpectrum(renderAlone({"hats"}));
  const auto snare = powerSpectrum(renderAlone({"snare"}));
  ASSERT_GT(bandEnergy(hats, kLowerOctave), 0.0);
  ASSERT_GT(bandEnergy(snare, kLowerOctave), 0.0);
  const double all = bandEnergy(hats, {0, kNyquistHz});
  EXPECT_GE(bandEnergy(hats, {4000, kNyquistHz}), 0.9 * all) << "most of the hats lies above 4 kHz";
  const double lower = perOctaveDb(hats, kLowerOctave);
  EXPECT_GE(perOctaveDb(hats, kUpperOctave), lower - 3.0) << "the 8-16 kHz octave keeps the hats bright";
  EXPECT_LE(perOctaveDb(hats, kTopBand), lower - 4.0) << "the hats do not fizz above 16 kHz";
  EXPECT_GT(bandEnergy(hats, kUpperOctave), 2 * bandEnergy(snare, kUpperOctave))
      << "the hats carry the 8-16 kHz octave of the drums";
  // The snare's noise is tamed at the top too.
  const double snareLower = perOctaveDb(snare, kLowerOctave);
  EXPECT_LE(perOctaveDb(snare, kUpperOctave), snareLower - 8.0);
  EXPECT_LE(perOctaveDb(snare, kTopBand), snareLower - 12.0);
}

}  // namespace
}  // namespace qm
