// Stand-ins for the streaming tests: a ring whose device is driven by the
// test, and a block source that renders a numbered ramp in rows of given lengths.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "output/audio_ring.h"
#include "output/streaming.h"

namespace qm::test {

class ScriptedRing : public RingBuffer {
 public:
  explicit ScriptedRing(bool playSucceeds = true) : playSucceeds_(playSucceeds) {}
  bool play() override {
    plays.fetch_add(1);
    return playSucceeds_;
  }
  void stop() override { stops.fetch_add(1); }
  std::string lastError() const override { return "scripted failure"; }

  std::atomic<int> plays{0};
  std::atomic<int> stops{0};

 private:
  bool playSucceeds_;
};

// Frame i of the stream is (i mod 30000) + 1 on the left, its negation on the right.
class RampSource : public BlockSource {
 public:
  explicit RampSource(std::vector<int32_t> rowLengths) : rowLengths_(std::move(rowLengths)) {
    blocks.reserve(1 << 16);
    rowStarts.reserve(1 << 16);
  }

  static int16_t value(int64_t frame) { return static_cast<int16_t>(frame % 30000 + 1); }

  void startRow() override {
    rowStarts.push_back(framesRendered);
    samplesPerRow_ = rowLengths_[rows_ % rowLengths_.size()];
    ++rows_;
  }
  int32_t samplesPerRow() const override { return samplesPerRow_; }
  void mixBlock(float* out, int frames, bool behind) override {
    blocks.push_back(frames);
    behindFlags.push_back(behind);
    for (int i = 0; i < frames; ++i) {
      const float v = value(framesRendered + i);
      out[2 * i] = v;
      out[2 * i + 1] = -v;
    }
    framesRendered += frames;
  }
  void blockToPcm(const float* in, int16_t* out, size_t count) const override {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(in[i]);
  }

  std::vector<int32_t> blocks;
  std::vector<bool> behindFlags;  // per block
  std::vector<int64_t> rowStarts;  // frames rendered before each row started
  int64_t framesRendered = 0;

 private:
  std::vector<int32_t> rowLengths_;
  size_t rows_ = 0;
  int32_t samplesPerRow_ = 0;
};

}  // namespace qm::test
