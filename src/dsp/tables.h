// Wave, noise and curve tables shared by the devices of a loaded song.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/math.h"

namespace qm {

constexpr int kWaveTableSize = 2048;
constexpr int kWaveTableCount = 6;
constexpr int kNoiseBufferSize = 1 << 20;
constexpr int kCurveSize = 2048;

// Six single-cycle tables (sine, square, saw, noise, triangle, silence);
// only the sine is read, but building the noise table draws from the random
// source, which fixes every later draw.
struct WaveTables {
  void build(Random& random);
  float sineLookup(float phase) const;

  std::array<std::array<float, kWaveTableSize>, kWaveTableCount> tables{};
};

struct CurveTables {
  void build();
  // h: shape 0..65535 (0 = cubic, 65535 = fourth root); x: position.
  float curveBlend(uint32_t h, float x) const;

  std::array<uint16_t, kCurveSize> rootCurve{};
  std::array<uint16_t, kCurveSize> cubeCurve{};
};

// 2^20 values in [0, 1], read as one long stream by every caller.
struct NoiseBuffer {
  void build(Random& random);
  float noiseNext() {
    position = (position + 1) & (kNoiseBufferSize - 1);
    return values[static_cast<size_t>(position)];
  }

  std::vector<float> values;
  int32_t position = 0;
};

}  // namespace qm
