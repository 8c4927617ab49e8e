// Listening to a song source in a test: compile it as `songtool build` does
// (its warnings kept), render it as `songtool render --solo` does, and
// measure what comes out: the level where something plays and the pitch of
// a steady stretch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "platform/resources.h"
#include "songtool/commands/song_input.h"
#include "songtool/language/song_compiler.h"

namespace qm::test {

// The bank the build generates next to the programs.
inline const char* const kBuiltBank = QM_BINARY_DIR "/quillmoor.dls";

struct CompiledSource {
  bool ok = false;
  songtool::SongInput input;
  std::string errors, warnings;  // one "file:line:column: ..." line each
};

// `path` only places the source: includes and samples are read relative to it.
inline CompiledSource compileSource(const std::string& text, const std::string& path) {
  CompiledSource out;
  song::CompileOptions options;
  options.reader = song::readTextFile;
  options.bankPath = kBuiltBank;
  song::SongSource source;
  song::Diagnostic parseError;
  if (!song::loadSongText(path, text, options.reader, &source, &parseError)) {
    out.errors = song::formatDiagnostic(source, parseError, "error") + "\n";
    return out;
  }
  song::CompiledSong compiled;
  song::CompileReport report;
  out.ok = song::compileSong(source, options, &compiled, &report);
  for (const song::Diagnostic& d : report.errors) out.errors += song::formatDiagnostic(source, d, "error") + "\n";
  for (const song::Diagnostic& d : report.warnings) out.warnings += song::formatDiagnostic(source, d, "warning") + "\n";
  out.input.image = std::move(compiled.image);
  out.input.deviceNames = std::move(compiled.deviceNames);
  out.input.bankPath = kBuiltBank;
  return out;
}

// The song's output as the player writes it (16-bit, scaled to +-1), the
// mean of left and right, for its first `rows` rows with only `solo` heard
// (every device when empty). rowStarts[r] is the frame at which row r starts;
// peak is the largest magnitude of any sample of either channel.
struct Rendered {
  std::vector<double> mid;
  std::vector<size_t> rowStarts;
  double peak = 0;
};

inline Rendered renderSource(const songtool::SongInput& input, const std::vector<std::string>& solo, int rows) {
  Rendered out;
  Engine engine;
  PlatformResources resources;
  const LoadOptions options = platformLoadOptions(input.bankPath, &resources);
  std::string error;
  if (!engine.load(input.image, options, &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  if (!songtool::applyMuting(input, engine, {}, solo, "test")) {
    ADD_FAILURE() << "cannot solo the devices asked for";
    return out;
  }
  std::vector<float> block(2 * static_cast<size_t>(kMaxBlockFrames));
  std::vector<int16_t> pcm(block.size());
  for (int row = 0; row < rows; ++row) {
    engine.startRow();
    const int frames = engine.samplesPerRow();
    engine.mixBlock(block.data(), frames);
    engine.blockToPcm(block.data(), pcm.data(), 2 * static_cast<size_t>(frames));
    out.rowStarts.push_back(out.mid.size());
    for (int i = 0; i < frames; ++i)
      out.mid.push_back((pcm[2 * static_cast<size_t>(i)] + pcm[2 * static_cast<size_t>(i) + 1]) / 65536.0);
    for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i)
      out.peak = std::max(out.peak, std::abs(pcm[i] / 32768.0));
  }
  out.rowStarts.push_back(out.mid.size());
  return out;
}

// RMS of samples [from, to) in dB of full scale.
inline double rmsDbfs(const std::vector<double>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (from >= to) return -999.0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
  const double rms = std::sqrt(sum / static_cast<double>(to - from));
  return rms > 0 ? 20 * std::log10(rms) : -999.0;
}

// Frames of each window of the averaged spectrum (a quarter of a second),
// the windows half overlapping, and how finely the spectrum is sampled
// (zero padding to this many times the window).
constexpr size_t kPitchWindow = 11025;
constexpr size_t kPadding = 8;

// In-place radix-2 FFT of a power-of-two length.
inline void fftInPlace(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w0 = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (size_t start = 0; start < n; start += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> a = x[start + k], b = x[start + k + len / 2] * w;
        x[start + k] = a + b;
        x[start + k + len / 2] = a - b;
        w *= w0;
      }
    }
  }
}

// The power spectrum of samples [from, from + count), averaged over
// half-overlapping Hann windows of kPitchWindow frames (one window when the
// stretch is shorter), bin k at k x *binHz.
inline std::vector<double> averagedPower(const std::vector<double>& x, size_t from, size_t count, double* binHz) {
  const size_t window = std::min(count, kPitchWindow);
  size_t n = 1;
  while (n < kPadding * window) n <<= 1;
  std::vector<double> power(n / 2, 0.0);
  std::vector<std::complex<double>> padded(n);
  for (size_t start = from; start + window <= from + count; start += window / 2) {
    std::fill(padded.begin(), padded.end(), 0.0);
    for (size_t i = 0; i < window; ++i)
      padded[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / window));
    fftInPlace(padded);
    for (size_t k = 0; k < n / 2; ++k) power[k] += std::norm(padded[k]);
  }
  *binHz = 44100.0 / static_cast<double>(n);
  return power;
}

// The power-weighted mean frequency of the spectrum within halfWidth of
// `hz`, moved to the mean until it settles: the centre of a spectral line.
// A steady tone's line is symmetric, so this is its frequency; averaging
// keeps a tone whose phase wanders, such as a cloud of grains, centred on
// its pitch where its highest bin would stray.
inline double lineCentre(const std::vector<double>& power, double binHz, double hz, double halfWidth) {
  for (int pass = 0; pass < 20; ++pass) {
    double sum = 0, weighted = 0;
    const size_t lo = static_cast<size_t>(std::max(0.0, (hz - halfWidth) / binHz));
    const size_t hi = std::min(power.size() - 1, static_cast<size_t>((hz + halfWidth) / binHz));
    for (size_t k = lo; k <= hi; ++k) {
      sum += power[k];
      weighted += power[k] * static_cast<double>(k) * binHz;
    }
    if (sum <= 0) return hz;
    const double next = weighted / sum;
    if (std::fabs(next - hz) < 1e-4) return next;
    hz = next;
  }
  return hz;
}

// The pitch of a steady tone in samples [from, from + count): the centre of
// its strongest spectral line between lowHz and highHz, or, where that line
// is a harmonic, of the fundamental under it: the lowest of its whole
// fractions (down to an eighth) at which the spectrum holds at least a tenth
// of its amplitude.
inline double pitchHz(const std::vector<double>& x, size_t from, size_t count, double lowHz, double highHz) {
  double binHz = 0;
  const std::vector<double> power = averagedPower(x, from, count, &binHz);
  size_t best = static_cast<size_t>(lowHz / binHz);
  for (size_t k = best; k <= static_cast<size_t>(highHz / binHz) && k < power.size(); ++k)
    if (power[k] > power[best]) best = k;
  // The Hann window's main lobe reaches two of its own bins either side.
  const double halfWidth = 2 * 44100.0 / static_cast<double>(std::min(count, kPitchWindow));
  const double strongest = lineCentre(power, binHz, static_cast<double>(best) * binHz, halfWidth);
  for (int k = 8; k >= 2; --k) {
    const double under = strongest / k;
    if (under < lowHz) continue;
    const size_t lo = static_cast<size_t>((under - halfWidth / 2) / binHz), hi = static_cast<size_t>((under + halfWidth / 2) / binHz);
    const double height = *std::max_element(power.begin() + static_cast<std::ptrdiff_t>(lo), power.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
    if (height >= 0.01 * power[best]) return lineCentre(power, binHz, under, halfWidth);
  }
  return strongest;
}

inline double centsFrom(double hz, double reference) { return 1200 * std::log2(hz / reference); }

}  // namespace qm::test
