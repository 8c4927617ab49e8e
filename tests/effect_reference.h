// Plain transcriptions for the effect tests: a state-variable filter written
// rounding by rounding, a signal that visits every range of magnitudes, and a
// bit-for-bit comparison of blocks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "effect_builder.h"

namespace qm::test {

constexpr double kGuard = 1.0000000195414814e-24;  // 1e-24 at single precision

// The state-variable filter, one line per rounding.
struct RefFilter {
  float f = 0, q = 0, low = 0, high = 0, band = 0, notch = 0, one = 0;

  void init() {
    low = high = band = 0;
    one = 1;
  }
  void set(float cutoff, float resonance) {
    const double k = 3.561896664905362e-05;  // bits 0x38156593
    const float a = static_cast<float>(static_cast<double>(cutoff) * k);
    const float sine = static_cast<float>(std::sin(static_cast<double>(a)));
    f = static_cast<float>(static_cast<double>(sine) + kGuard);
    const float oneMinus = static_cast<float>(1.0 - static_cast<double>(resonance));
    q = static_cast<float>(static_cast<double>(oneMinus) + kGuard);
  }
  float run(int mode, float input) {
    if (mode < 1 || mode > 5) return input;
    const double oldBand = band;
    low = static_cast<float>(static_cast<double>(static_cast<float>(low + static_cast<double>(f) * oldBand)) + kGuard);
    const double x = static_cast<float>(static_cast<double>(input) + kGuard);
    const float h =
        static_cast<float>(static_cast<double>(q) * x - static_cast<double>(low) - static_cast<double>(q) * oldBand);
    high = static_cast<float>(static_cast<double>(h) + kGuard);
    band =
        static_cast<float>(static_cast<double>(static_cast<float>(oldBand + static_cast<double>(f) * high)) + kGuard);
    notch = static_cast<float>(kGuard + static_cast<double>(static_cast<float>(static_cast<double>(high) + low)));
    switch (mode) {
      case 1:
        return low;
      case 2:
        return high;
      case 3:
        return band;
      case 4:
        return notch;
      default:
        return one;
    }
  }
};

// How far the values of a signal reach. kSilent: every sample 0, as an
// always-rendered effect sees before the song's first notes; only the guards
// move the states then.
enum class Reach { kSilent, kModerate, kHuge, kNonFinite };

// Interleaved frames mixing ordinary levels with zeros of both signs, tiny and
// subnormal values and values up to 40 (kHuge: up to the float limit;
// kNonFinite: also infinities and NaN).
inline std::vector<float> variedSignal(int frames, uint32_t seed, Reach reach = Reach::kModerate) {
  // Values from 1e-22 to 1e-17 sit where adding the denormal guard before or
  // after a rounding to float gives different results.
  const float unusual[] = {0.0f,   -0.0f,    1e-40f,   -1e-30f,   -2.5e-21f,
                           7e-19f, 1e-17f,   3e-8f,    0.5f,      -1.0f,
                           1.0f,   2.75f,    -7.5f,    40.0f,     -1e6f,
                           1e30f,  -3.4e38f, INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN()};
  const int unusualCount = reach == Reach::kModerate ? 14 : reach == Reach::kHuge ? 17 : 20;
  if (reach == Reach::kSilent) return std::vector<float>(2 * static_cast<size_t>(frames), 0.0f);
  std::vector<float> out;
  uint32_t state = seed;
  for (int i = 0; i < 2 * frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 8;
    if (r % 11 == 0)
      out.push_back(unusual[(r / 11) % static_cast<uint32_t>(unusualCount)]);
    else  // mostly within +-1.5, with a slow swell so filters see low frequencies too
      out.push_back(static_cast<float>(1.2 * std::sin(0.004 * i) + ((r & 0xFFFF) / 65535.0 - 0.5) * 0.6));
  }
  return out;
}

// Same bits, or both NaN (a NaN's payload is not part of the contract).
inline ::testing::AssertionResult sameSamples(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < actual.size(); ++i) {
    uint32_t a, e;
    std::memcpy(&a, &actual[i], sizeof a);
    std::memcpy(&e, &expected[i], sizeof e);
    if (a != e && !(std::isnan(actual[i]) && std::isnan(expected[i]))) {
      char text[160];
      std::snprintf(text, sizeof text, "frame %zu channel %zu: %.9g (0x%08x), expected %.9g (0x%08x)", i / 2, i % 2,
                    static_cast<double>(actual[i]), a, static_cast<double>(expected[i]), e);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// Ticks the device and the reference through the rows (and twice past the
// last one), renders a block after each, in two calls for the device and one
// for the reference, and compares the samples bit for bit. The reference has
// apply(row) and render(float*, frames).
template <typename Ref>
::testing::AssertionResult matchesReference(int kind, const Rows& rows, Ref reference, uint32_t seed,
                                            Reach reach = Reach::kModerate) {
  std::unique_ptr<Device> device = makeDevice(kind, rows);
  if (!device) return ::testing::AssertionFailure() << "no device for kind " << kind;
  const int sizes[] = {700, 0, 1, 1500, 333};
  size_t samples = 0, nans = 0;
  for (size_t r = 0; r < rows.size() + 2; ++r) {
    device->tick();
    if (r < rows.size()) reference.apply(rows[r]);
    const int frames = sizes[r % 5];
    const std::vector<float> input = variedSignal(frames, seed + static_cast<uint32_t>(r), reach);
    std::vector<float> expected = input;
    reference.render(expected.data(), frames);
    std::vector<float> actual = input;
    const int first = frames / 3;
    const int results[] = {device->render(actual.data(), first),
                           device->render(actual.data() + 2 * first, frames - first)};
    for (int result : results)
      if (result != 1) return ::testing::AssertionFailure() << "render returned " << result << " after row " << r;
    ::testing::AssertionResult same = sameSamples(actual, expected);
    if (!same) return same << " in the block after row " << r;
    samples += expected.size();
    for (float v : expected) nans += std::isnan(v) ? 1 : 0;
  }
  // Two NaNs always compare equal here, so a run that is mostly NaN proves nothing.
  if (nans * 20 > samples) return ::testing::AssertionFailure() << nans << " of " << samples << " samples are NaN";
  return ::testing::AssertionSuccess();
}

// A device's render beside its own plain per-sample renderReference: two
// devices from the same rows, ticked alike, each given the same blocks (every
// reach of values, long silences in which the states decay through every
// magnitude down to the guards, blocks of 0 and 1 frames, non-finite values
// last). The samples must match bit for bit, and so must the states that
// states(device) lists after each block.
template <typename T, typename States>
::testing::AssertionResult matchesReferenceLoop(int kind, const Rows& rows, uint32_t seed, States states) {
  std::unique_ptr<Device> a = makeDevice(kind, rows), b = makeDevice(kind, rows);
  if (!a || !b) return ::testing::AssertionFailure() << "no device for kind " << kind;
  T& fast = static_cast<T&>(*a);
  T& plain = static_cast<T&>(*b);
  struct Block {
    int frames;
    Reach reach;
  } const blocks[] = {{700, Reach::kModerate}, {6000, Reach::kSilent}, {1, Reach::kModerate},
                      {333, Reach::kHuge},     {0, Reach::kModerate},  {3000, Reach::kSilent}};
  for (size_t r = 0; r < rows.size(); ++r) {
    fast.tick();
    plain.tick();
    const bool last = r + 1 == rows.size();
    for (size_t k = 0; k < std::size(blocks) + (last ? 1 : 0); ++k) {
      const Block block = k < std::size(blocks) ? blocks[k] : Block{500, Reach::kNonFinite};
      const std::vector<float> input = variedSignal(block.frames, seed + static_cast<uint32_t>(7 * r + k), block.reach);
      std::vector<float> expected = input, actual = input;
      plain.renderReference(expected.data(), block.frames);
      fast.render(actual.data(), block.frames);
      ::testing::AssertionResult same = sameSamples(actual, expected);
      if (!same) return same << " in block " << k << " after row " << r;
      same = sameSamples(states(fast), states(plain));
      if (!same) return same << " (states) after block " << k << " after row " << r;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qm::test
