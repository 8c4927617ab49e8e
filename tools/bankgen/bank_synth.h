// The waves of our own sound bank, synthesised from code: sustained tones
// whose loops hold whole periods of every component, so they loop seamlessly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::bankgen {

constexpr uint32_t kBankSampleRate = 44100;

struct SynthWave {
  std::string name;
  int rootKey = 60;
  uint32_t loopStart = 0;
  uint32_t loopLength = 0;       // 0: no loop
  std::vector<int16_t> samples;  // 16-bit mono at sampleRate
  uint32_t sampleRate = kBankSampleRate;
};

// Every wave of the bank, in bank order. The same bytes on every build: only
// exact IEEE arithmetic (no library transcendentals) and a fixed random source.
std::vector<SynthWave> synthesizeBankWaves();

// Sine of 2 pi x, x in cycles, from basic arithmetic only.
double sinCycles(double x);
double cosCycles(double x);

}  // namespace qm::bankgen
