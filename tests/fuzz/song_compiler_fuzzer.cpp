// Fuzzes the song compiler with a source text. It may include "part.song"
// (the seed song of that name), read the sample "kick.wav" and name waves of
// "bank.dls"; nothing else exists. These live in memory, not in the corpus,
// whose inputs stay songs. Whatever it accepts must pass the image check,
// and every compile must end within the fuzzer's time and memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "engine/song_image.h"
#include "fuzz_inputs.h"
#include "songtool/language/song_compiler.h"

namespace {

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> m;
    const std::vector<uint8_t>& bank = qm::fuzz::soundBank();
    m["bank.dls"] = std::string(bank.begin(), bank.end());
    m["kick.wav"] = qm::fuzz::shortSample();
    std::string part, error;
    if (!qm::song::readTextFile(QM_FUZZ_SEEDS "/songs/part.song", &part, &error)) __builtin_trap();
    m["part.song"] = part;
    return m;
  }();
  return map;
}

}  // namespace

// The files are made before the first input, so that its time is its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qm::song::CompileOptions options;
  // A sixty-fourth of the compiler's bound: the same limits reached 64 times sooner.
  options.maxPlacedCells = int64_t{1} << 22;
  options.reader = [](const std::string& path, std::string* out, std::string* error) {
    const auto found = files().find(path);
    if (found == files().end()) {
      *error = "No such file or directory";
      return false;
    }
    *out = found->second;
    return true;
  };
  qm::song::SongSource source;
  qm::song::Diagnostic parseError;
  if (!qm::song::loadSongText("song.song", text, options.reader, &source, &parseError)) return 0;
  qm::song::CompiledSong song;
  qm::song::CompileReport report;
  if (!qm::song::compileSong(source, options, &song, &report)) return 0;
  if (!qm::checkImage(song.image).empty()) __builtin_trap();
  return 0;
}
