// Small devices of the tests' own, put into a loaded graph to observe it.
#pragma once

#include <vector>

#include "engine/device.h"

namespace qm::test {

// Writes a constant into every value (an instrument) or adds it to its
// input (an effect), and notes the song row of every render.
class ConstantDevice : public Device {
 public:
  ConstantDevice(float value, bool replaces, int result = 1) : value_(value), replaces_(replaces), result_(result) {}
  void tick() override { ++ticks; }
  int render(float* buffer, int frames, float) override {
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

}  // namespace qm::test
