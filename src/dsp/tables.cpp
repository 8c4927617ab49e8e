/*
 * Builds a song's lookup tables and reads them: six 2048-entry wave tables whose first, a sine,
 * sineLookup interpolates; two 16-bit falling curves that curveBlend mixes by a shape weight; and
 * a 2^20-value noise stream. The wave and noise builds draw from the shared Random, so the order
 * of those calls fixes every later draw.
 */
#include "dsp/tables.h"

#include <cmath>
#include <limits>

namespace qm {
namespace {

constexpr double kTablePi = 3.14f;  // the tables span 6.28 radians, not 2 pi

uint16_t roundToU16(double v) { return static_cast<uint16_t>(roundToInt(v) & 0xFFFF); }

}  // namespace

void WaveTables::build(Random& random) {
  for (int j = 0; j < kWaveTableSize; ++j) {
    const float x = toFloat(j / 2048.0);
    tables[0][j] = sinF(toFloat(x * kTablePi * 2.0));
  }
  for (int j = 0; j < kWaveTableSize; ++j) tables[1][j] = j < kWaveTableSize / 2 ? 1.0f : -1.0f;
  for (int j = 0; j < kWaveTableSize; ++j) tables[2][j] = toFloat(j / 1024.0 - 1.0);
  for (int j = 0; j < kWaveTableSize; ++j) tables[3][j] = toFloat(random.randomInt() / 16383.5 - 1.0);
  for (int j = 0; j < kWaveTableSize; ++j) {
    const double t = j / 2048.0;
    // Triangle: -1 at t = 0, 0 at 0.25, +1 at 0.5, and back to 0 at 0.75.
    tables[4][j] = toFloat(t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t);
  }
  tables[5].fill(0.0f);
}

float WaveTables::sineLookup(float phase) const {
  const float a = toFloat(static_cast<double>(phase) * 2048.0);
  if (!std::isfinite(a)) return std::numeric_limits<float>::quiet_NaN();
  // The exact nearest integer; only its low 11 bits select the entries
  // (inline below 2^51, where any float above is an integer already).
  const bool small = std::fabs(a) < 0x1p51f;
  const double i = small ? nearestInteger(a) : std::nearbyint(static_cast<double>(a));
  // Reduces i modulo 2048 into 0..2047, negatives included: i = -1 gives floor(-1/2048) = -1, so
  // low = 2047.
  const double low = i - 2048.0 * (small ? floorNear(i / 2048.0) : std::floor(i / 2048.0));
  const int index = static_cast<int>(low);
  const float s0 = tables[0][static_cast<size_t>(index)];
  const float s1 = tables[0][static_cast<size_t>((index + 1) & (kWaveTableSize - 1))];
  // a - i lies in [-0.5, 0.5], so below an entry the forward slope is extended backward: a = 0.6
  // gives i = 1 and a weight of -0.4 on s[2] - s[1].
  const float v = toFloat(s0 + (static_cast<double>(s1) - s0) * (a - i));
  return toFloat(static_cast<double>(v) + kDenormalGuard);
}

void CurveTables::build() {
  for (int i = 0; i < kCurveSize; ++i) {
    const float x = toFloat(i / 2048.0);
    const float s = sqrtF(sqrtF(x));
    rootCurve[i] = roundToU16(65535.0 * (1.0 - s));
    const double xd = x;
    cubeCurve[i] = roundToU16(65535.0 * (1.0 - xd * xd * xd));
  }
}

float CurveTables::curveBlend(uint32_t h, float x) const {
  const int32_t i = roundToInt(static_cast<double>(x) * 2048.0);
  if (i < 0 || i > kCurveSize - 1) return 0.0f;
  // With h = 0 at x = 0, the cube term is 65535 x 65535 >> 16 = 65534, so the blend tops out at
  // 65534/65535, not 1.
  const uint32_t cube = (static_cast<uint32_t>(cubeCurve[i]) * (65535u - h)) >> 16;
  const uint32_t root = (static_cast<uint32_t>(rootCurve[i]) * h) >> 16;
  return toFloat((cube + root) / 65535.0);
}

void NoiseBuffer::build(Random& random) {
  values.assign(kNoiseBufferSize, 0.0f);
  position = 0;
  for (auto& v : values) v = random.randomUnit();
}

}  // namespace qm
