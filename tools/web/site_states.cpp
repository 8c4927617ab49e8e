// web_site_states IMAGE BANK DIR [--every ROWS]: renders the song natively
// and writes the engine's state at every ROWS-th row (64 unless told) into
// DIR/ROW.state, the bytes qm_restore_state takes (and the state cache of
// songtool play writes). The web page fetches one when a seek lands far
// from any state its worker holds, so that it renders a few rows instead of
// every row before the target.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/state_bytes.h"
#include "platform/atomic_file.h"
#include "platform/gsm_decoder.h"

namespace {

constexpr int32_t kDefaultEveryRows = 64;  // at most 63 rows (about 0.6 s in WebAssembly) to render after one

std::vector<uint8_t> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  int32_t every = kDefaultEveryRows;
  if (argc == 6 && std::string_view(argv[4]) == "--every") {
    const std::string_view v(argv[5]);
    if (std::from_chars(v.data(), v.data() + v.size(), every).ec != std::errc() || every <= 0) argc = 0;
  } else if (argc != 4) {
    argc = 0;
  }
  if (argc == 0) {
    std::fprintf(stderr, "usage: web_site_states IMAGE BANK DIR [--every ROWS]\n");
    return 2;
  }
  const std::vector<uint8_t> image = readAll(argv[1]);
  const std::vector<uint8_t> bank = readAll(argv[2]);
  qm::Engine engine;
  qm::LoadOptions options;
  options.decodeSample = qm::decodeGsmSample;
  options.soundBank = bank;
  std::string error;
  if (image.empty() || !engine.load(image, options, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.empty() ? "cannot read it" : error.c_str());
    return 1;
  }
  std::vector<float> block(2 * static_cast<size_t>(qm::kMaxBlockFrames));
  uint64_t written = 0;
  int32_t files = 0;
  for (int32_t row = 0; row < engine.songRows(); ++row) {
    if (row > 0 && row % every == 0) {
      const std::unique_ptr<qm::EngineSnapshot> snapshot = engine.snapshot();
      const std::vector<uint8_t> bytes = snapshot ? qm::writeEngineState(*snapshot) : std::vector<uint8_t>();
      const std::string path = std::string(argv[3]) + "/" + std::to_string(row) + ".state";
      qm::AtomicFile file;
      if (bytes.empty() || !file.open(path) || !file.write(bytes.data(), bytes.size()) || !file.commit()) {
        std::fprintf(stderr, "%s: cannot write the state\n", path.c_str());
        return 1;
      }
      written += bytes.size();
      ++files;
    }
    engine.startRow();
    engine.mixBlock(block.data(), engine.samplesPerRow(), false);
  }
  std::fprintf(stderr, "web_site_states: %d states, %.1f MB\n", files, static_cast<double>(written) / 1e6);
  return 0;
}
