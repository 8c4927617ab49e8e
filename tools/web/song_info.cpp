// web_song_info IMAGE SOURCE: the facts the web page shows beside the sound,
// as JSON on standard output: where each row starts (frames) and its bar and
// beat, and the sections of the arrangement.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "songtool/language/song_parser.h"
#include "songtool/play/live_play.h"

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_song_info IMAGE SOURCE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  qm::Engine engine;  // row lengths need the master table only: no samples, no bank
  std::string error;
  if (!engine.load(image, {}, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  qm::song::SongSource source;
  qm::song::Diagnostic diagnostic;
  if (!qm::song::loadSongSource(argv[2], qm::song::readTextFile, &source, &diagnostic)) {
    std::fprintf(stderr, "%s: cannot read the song source\n", argv[2]);
    return 1;
  }

  const int32_t rows = engine.songRows();
  const qm::songtool::BeatGrid grid(image);
  std::string json = "{\n  \"title\": \"Quillmoor\",\n  \"credits\": \"by Vexlor / Dorvane\",\n";
  json += "  \"sampleRate\": " + std::to_string(qm::kSampleRate) + ",\n";
  json += "  \"rows\": " + std::to_string(rows) + ",\n";
  // Per row: the first frame, the bar and the beat (from 1); then the end.
  json += "  \"rowStarts\": [";
  int64_t frame = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const qm::songtool::BeatPosition beat = grid.at(r);
    json += (r ? "," : "") + std::string("[") + std::to_string(frame) + "," + std::to_string(beat.bar) + "," +
            std::to_string(beat.beat) + "]";
    engine.startRow();
    frame += engine.samplesPerRow();
  }
  json += "],\n  \"frames\": " + std::to_string(frame) + ",\n  \"sections\": [";
  const std::vector<qm::songtool::SectionSpan> sections = qm::songtool::arrangementSections(source, rows);
  for (size_t i = 0; i < sections.size(); ++i)
    json += (i ? ",\n    " : "\n    ") + std::string("{\"name\": ") + jsonString(sections[i].name) +
            ", \"first\": " + std::to_string(sections[i].first) + ", \"end\": " + std::to_string(sections[i].end) + "}";
  json += "\n  ]\n}\n";
  std::fputs(json.c_str(), stdout);
  return 0;
}
