// Render speed of the two sample instruments: the granular sampler with a
// dense cloud of grains over a looped wave, and the sample player with five
// channels sounding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "devices/instruments/granular_sampler.h"
#include "engine/device.h"

namespace {

constexpr int kFrames = 5605;  // one row of the song at tempo 118

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void granularRow(benchmark::State& state) {
  // A bank holding one wave of 100 000 samples at offset 0, looped 10 000..90 000.
  std::vector<uint8_t> bank;
  put32(bank, 200000);
  for (int i = 0; i < 100000; ++i) {
    const auto s = static_cast<int16_t>(9000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.127));
    bank.push_back(static_cast<uint8_t>(s));
    bank.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  qm::EngineContext context;
  context.soundBank = bank;
  std::vector<uint8_t> data = {0x05, 61};
  for (uint32_t v : {0u, 10000u, 90000u}) put32(data, v);
  // Spawn interval, start, sprays, grain and voice envelopes; note 0x41.
  const uint8_t row[] = {static_cast<uint8_t>(state.range(0)), 120, 80, 230, 200, 100, 6, 90, 1, 254, 70, 90,
                         120, 1, 254, 254, 150, 0x41};
  data.insert(data.end(), row, row + sizeof row);
  const qm::DeviceInit init = qm::deviceInit(&context, 23, 1, 1,
      {data.data(), data.size()});
  // The voice sustains for 77 rows; it is started again (untimed) once it ends.
  auto start = [&] {
    auto device = std::make_unique<qm::GranularSampler>(init);
    device->tick();
    std::vector<float> warm(2 * kFrames);
    for (int i = 0; i < 8; ++i) device->render(warm.data(), kFrames);  // let the cloud fill
    return device;
  };
  auto device = start();
  std::vector<float> buffer(2 * kFrames);
  for (auto _ : state) {
    if (device->voiceTable[1].envelopePosition > 400000) {
      state.PauseTiming();
      device = start();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(device->render(buffer.data(), kFrames));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(granularRow)->Arg(1)->Arg(3)->Arg(20);

size_t copyDecoder(const uint8_t*, const uint8_t* data, size_t length, int16_t* out, size_t capacity) {
  const size_t n = std::min(length, capacity);
  std::memcpy(out, data, n);
  return n;
}

void samplePlayerRow(benchmark::State& state) {
  qm::EngineContext context;
  context.decodeSample = copyDecoder;
  constexpr uint32_t kSamples = 1 << 18;
  std::vector<uint8_t> data = {1, 0};
  put32(data, 2 * kSamples);
  put32(data, 2 * kSamples);
  const uint8_t format[20] = {0x31, 0, 1, 0, 0x22, 0x56, 0, 0, 0, 0, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 1};
  data.insert(data.end(), format, format + 20);
  for (uint32_t i = 0; i < kSamples; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    data.push_back(static_cast<uint8_t>(s));
    data.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  // Five channels, one row (column-major equals row order): note, slot, volume, command, value.
  for (int m = 0; m < 5; ++m) data.insert(data.end(), {0x41, 0, 100, 0, 0});
  const qm::DeviceInit init = qm::deviceInit(&context, 18, 1, 5,
      {data.data(), data.size()});
  auto start = [&] {
    auto device = qm::kindDescriptor(18).make(init);
    device->tick();
    return device;
  };
  auto device = start();
  std::vector<float> buffer(2 * kFrames);
  for (auto _ : state) {
    if (device->render(buffer.data(), kFrames) == 0) {  // the samples ended: start them again
      state.PauseTiming();
      device = start();
      state.ResumeTiming();
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(samplePlayerRow);

}  // namespace

BENCHMARK_MAIN();
