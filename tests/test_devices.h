// Small devices of the tests' own, put into a loaded graph to observe it.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/device.h"

namespace qm::test {

// Writes a constant into every value (an instrument) or adds it to its
// input (an effect), and notes the song row of every render.
class ConstantDevice : public Device {
 public:
  ConstantDevice(float value, bool replaces, int result = 1) : value_(value), replaces_(replaces), result_(result) {}
  void tick() override { ++ticks; }
  int render(float* buffer, int frames) override {
    rendered.push_back(ticks);
    lastInput = buffer[0];
    for (int i = 0; i < 2 * frames; ++i) buffer[i] = replaces_ ? value_ : buffer[i] + value_;
    return result_;
  }
  int ticks = 0;
  float lastInput = 0;
  std::vector<int> rendered;  // the tick count (rows started) at each render

 private:
  float value_;
  bool replaces_;
  int result_;
};

// A stereo test signal: two sines of different rates, from frame `seed` on.
inline std::vector<float> noise(int frames, int seed = 0) {
  std::vector<float> out;
  for (int n = seed; n < seed + frames; ++n) out.insert(out.end(), {0.7f * std::sin(0.37f * n), 0.4f * std::cos(1.3f * n)});
  return out;
}

// An instrument that sends the test signal in the blocks `active` marks and
// nothing (render returns 0) in the others, so an effect after it sees blocks
// with and without input.
class ScriptedSource : public Device {
 public:
  explicit ScriptedSource(std::vector<bool> active) : active_(std::move(active)) {}
  void tick() override {}
  int render(float* buffer, int frames) override {
    if (!active_[static_cast<size_t>(block_++)]) return 0;
    const auto values = noise(frames, block_ * frames);
    std::copy(values.begin(), values.end(), buffer);
    return 1;
  }
  // What the source sends in block `block` (from 0).
  static std::vector<float> signal(int block, int frames) { return noise(frames, (block + 1) * frames); }

 private:
  std::vector<bool> active_;
  int block_ = 0;
};

}  // namespace qm::test
