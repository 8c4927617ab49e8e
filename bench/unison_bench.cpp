// The unison synthesizer under a dense patch: 6 unison copies of three
// oscillators, 4 note channels with both voices of each sounding, a low-pass
// moved by its envelope and the LFO. Renders 60 seconds of audio per
// iteration and reports the real-time factor (seconds of audio per second).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devices/instruments/unison_synth.h"
#include "dsp/biquad.h"
#include "dsp/osc_shapes.h"
#include "engine/song_image.h"

namespace {

using namespace qm;

constexpr int kChannels = 4;
constexpr int kFramesPerRow = 5605;  // 118 beats per minute, 4 rows per beat
constexpr int kSeconds = 60;
constexpr int kRows = kSeconds * 44100 / kFramesPerRow + 1;

// Row-major rows: the patch on row 0, then a new note on every channel every
// second row (the previous one releasing on the other voice) and a note off
// now and then.
std::vector<std::vector<uint8_t>> denseRows() {
  // clang-format off
  const uint8_t patch[kUnisonParamCount] = {
      6, kShapeSaw, 200, 128, kShapeSquare, 150, 140, kShapeSine, 110, 116,  // unison, oscillators
      120, kBiquadLowPass, 110, 40,                                           // detune, filter
      1, 5, 180, 2, 10,                                                       // amplitude envelope
      2, 8, 90, 1, 12,                                                        // filter envelope
      200, 100, 160, 0, 100};                                                 // env amount, LFO, glide, spread
  // clang-format on
  const uint8_t notes[] = {0x31, 0x35, 0x38, 0x3A, 0x41, 0x43, 0x45, 0x48};
  std::vector<std::vector<uint8_t>> rows;
  for (int r = 0; r < kRows; ++r) {
    std::vector<uint8_t> row(kUnisonParamCount + kChannels, 0xFF);
    if (r == 0) std::copy(std::begin(patch), std::end(patch), row.begin());
    for (int c = 0; c < kChannels; ++c) {
      uint8_t n = 0;
      if (r % 2 == 0) n = notes[(r / 2 + 3 * c) % 8];
      if (r % 16 == 15 && c == 3) n = 0xFF;
      row[static_cast<size_t>(kUnisonParamCount + c)] = n;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<uint8_t> columnMajor(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> block;
  for (size_t j = 0; j < rows[0].size(); ++j)
    for (const auto& row : rows) block.push_back(row[j]);
  return block;
}

void BM_UnisonDense60s(benchmark::State& state) {
  const std::vector<uint8_t> pattern = columnMajor(denseRows());
  std::vector<float> block(2 * kFramesPerRow);
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_unique<EngineContext>();
    const DeviceInit init = deviceInit(context.get(), 20, kRows, kChannels,
        {pattern.data(), pattern.size()});
    UnisonSynth synth(init);
    state.ResumeTiming();
    for (int r = 0; r < kRows; ++r) {
      synth.tick();
      synth.render(block.data(), kFramesPerRow);
      benchmark::DoNotOptimize(block.data());
    }
    benchmark::ClobberMemory();
  }
  const double audioSeconds = static_cast<double>(kRows) * kFramesPerRow / 44100.0;
  state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UnisonDense60s)->Unit(benchmark::kMillisecond)->Iterations(3);

// The coefficient sets of one batch as the unison filter computes them when
// its cutoff moves: runs of 16 cutoffs a few hertz apart (envelope and LFO),
// each run elsewhere in the range, low-pass and band-pass. Reports the runs
// computed per second.
void BM_BiquadCoefficientRuns(benchmark::State& state) {
  constexpr int kRuns = 4096;
  std::vector<float> cutoffs(static_cast<size_t>(kRuns) * kCoefficientRunLength);
  uint32_t seed = 5;
  auto unit = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;
  };
  for (int r = 0; r < kRuns; ++r) {
    const double base = 60.0 + unit() * 15000.0;
    const double step = (unit() - 0.5) * 8.0;  // Hz per sample
    for (int i = 0; i < kCoefficientRunLength; ++i)
      cutoffs[static_cast<size_t>(r * kCoefficientRunLength + i)] = static_cast<float>(base + step * i);
  }
  CoefficientRun run;
  for (auto _ : state) {
    for (int r = 0; r < kRuns; ++r) {
      const int type = r % 4 == 3 ? kBiquadBandPass : kBiquadLowPass;
      biquadCoefficientsRun(type, &cutoffs[static_cast<size_t>(r * kCoefficientRunLength)], 0.7058824f,
                            kCoefficientRunLength, run);
      benchmark::DoNotOptimize(run);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_BiquadCoefficientRuns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
