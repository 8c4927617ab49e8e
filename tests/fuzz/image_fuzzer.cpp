// Fuzzes the image path as the tools take it: check, then load with the
// platform's sample decoder and the project's bank, then three rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_image.h"
#include "fuzz_inputs.h"
#include "platform/gsm_decoder.h"

namespace {
// Rows are cut short so that an execution stays quick; the state a long row
// reaches is the same code run longer.
constexpr int kRows = 3;
constexpr int kMaxFramesPerRow = 4096;
}  // namespace

// The bank is made before the first input, so that its time is its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::soundBank();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image(data, data + size);  // an exact-size copy: reads past it are caught
  if (!qm::checkImage(image).empty()) return 0;
  qm::LoadOptions options;
  options.decodeSample = qm::decodeGsmSample;
  options.soundBank = qm::fuzz::soundBank();
  qm::Engine engine;
  std::string error;
  if (!engine.load(image, options, &error)) __builtin_trap();  // check accepted it: load must not fail
  static std::vector<float> block(2 * static_cast<size_t>(qm::kMaxBlockFrames));
  static std::vector<int16_t> pcm(2 * static_cast<size_t>(qm::kMaxBlockFrames));
  for (int r = 0; r < kRows; ++r) {
    engine.startRow();
    const int frames = std::min(engine.samplesPerRow(), kMaxFramesPerRow);
    engine.mixBlock(block.data(), frames);
    engine.blockToPcm(block.data(), pcm.data(), 2 * static_cast<size_t>(frames));
  }
  return 0;
}
