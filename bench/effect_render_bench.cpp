// Render speed of the filter, equalizer, echo, compressor, clipper, wavefolder, comb reverb, chorus,
// modulated delay and stereo reverb.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/device.h"
#include "engine/song_image.h"

namespace {

struct Setting {
  int kind;
  std::vector<uint8_t> row;
};

const Setting kSettings[] = {
    {2, {254, 57}},                                    // drive clipper
    {4, {1, 40, 100}},                                 // stereo filter
    {5, {200, 180, 150, 170, 50, 60, 0, 0, 180, 90}},  // stereo echo
    {6, {92, 3, 23}},                                  // compressor
    {9, {200, 60, 90, 100, 50, 40, 100, 120, 30}},     // equalizer
    {15, {16, 125, 254}},                              // wavefolder
    {16, {180, 120, 200, 150, 0}},                     // comb reverb
    {24, {51, 36, 51, 74, 25, 14, 128, 5}},            // chorus, as the song sets it
    {8, {6, 90, 1}},                                   // modulated delay (flanger)
    {22, {254, 16, 251, 7, 131}},                      // stereo reverb, the song's plate
};

void renderRow(benchmark::State& state) {
  const Setting& s = kSettings[state.range(0)];
  qm::EngineContext context;
  const qm::DeviceInit init = qm::deviceInit(&context, s.kind, 1, 1,
      {s.row.data(), s.row.size()});
  auto device = qm::kindDescriptor(s.kind).make(init);
  device->tick();
  constexpr int kFrames = 5605;  // one row of the song at tempo 118
  std::vector<float> input(2 * kFrames), buffer(2 * kFrames);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.7f * std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) {
    buffer = input;
    benchmark::DoNotOptimize(device->render(buffer.data(), kFrames));
    benchmark::ClobberMemory();
  }
  state.SetLabel(qm::kindDescriptor(s.kind).name);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(renderRow)->DenseRange(0, 9);

}  // namespace

BENCHMARK_MAIN();
