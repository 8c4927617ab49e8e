// The song language guide's examples, as a reader would use them: every
// block marked as a song source builds without an error or a warning, and
// rendered, every instrument in it is heard where it plays and the whole song
// stays below full scale; the tutorial's A-4 sounds at 440 Hz. A block marked
// ```song is a whole song; blocks marked ```song NAME are the parts of one
// song, joined in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/kind.h"
#include "engine/song_image.h"
#include "song_listening.h"

namespace qm {
namespace {

constexpr double kAudibleDbfs = -40.0;
constexpr int kHeardRows = 16;  // a bar at four rows a beat
constexpr uint8_t kA4 = 0x4A;

struct DocSong {
  std::string name;
  std::string text;
};

std::vector<DocSong> docSongs() {
  std::ifstream in(QM_SOURCE_DIR "/docs/song-language.md", std::ios::binary);
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<DocSong> songs;
  std::map<std::string, size_t> parts;
  const std::string fence = "\n```song";
  for (size_t at = doc.find(fence); at != std::string::npos; at = doc.find(fence, at + 1)) {
    const size_t lineEnd = doc.find('\n', at + 1);
    const size_t close = doc.find("\n```\n", lineEnd);
    if (lineEnd == std::string::npos || close == std::string::npos) break;
    std::string name = doc.substr(at + fence.size(), lineEnd - at - fence.size());
    name.erase(0, name.find_first_not_of(' '));
    const std::string text = doc.substr(lineEnd + 1, close - lineEnd);
    if (name.empty()) {
      songs.push_back({"song " + std::to_string(songs.size() + 1), text});
    } else if (auto found = parts.find(name); found != parts.end()) {
      songs[found->second].text += text;
    } else {
      parts[name] = songs.size();
      songs.push_back({name, text});
    }
  }
  return songs;
}

// The first row at which a device's note or hit sounds (it plays row r when
// the song reaches row r + 1 inside its window), -1 when none does.
int firstSoundingRow(const DeviceRecord& d) {
  const KindDescriptor& kind = kindDescriptor(static_cast<uint8_t>(d.kind));
  for (int r = 0; r < d.pattern.rows; ++r)
    for (int j = 0; j < d.pattern.columns; ++j) {
      const ColumnInfo* c = kind.column(j, d.voices);
      const uint8_t v = d.pattern.at(r, j);
      if (c && (c->role == ColumnRole::Note || c->role == ColumnRole::Trigger) && v != 0 && v != 0xFF &&
          r + 1 >= d.firstRow && r + 1 <= d.lastRow)
        return r;
    }
  return -1;
}

TEST(SongLanguageDoc, EveryExampleBuildsAndEveryInstrumentIsHeard) {
  const std::vector<DocSong> songs = docSongs();
  ASSERT_GE(songs.size(), 3u) << "the quick start, the tutorial and the complete example";
  for (const DocSong& song : songs) {
    SCOPED_TRACE(song.name);
    const test::CompiledSource built = test::compileSource(song.text, QM_SOURCE_DIR "/data/example.song");
    ASSERT_TRUE(built.ok) << built.errors << song.text;
    EXPECT_EQ(built.warnings, "");
    SongLayout layout;
    ASSERT_TRUE(walkImage(built.input.image, &layout, nullptr));
    int instruments = 0;
    for (const DeviceRecord& d : layout.devices) {
      if (kindDescriptor(static_cast<uint8_t>(d.kind)).role != KindRole::Instrument) continue;
      const std::string& name = built.input.deviceNames[static_cast<size_t>(d.index)];
      SCOPED_TRACE(name);
      ++instruments;
      const int first = firstSoundingRow(d);
      ASSERT_GE(first, 0) << "plays no note";
      const int last = std::min<int>(first + kHeardRows, static_cast<int>(layout.songRows));
      const test::Rendered out = test::renderSource(built.input, {name}, last);
      EXPECT_GE(test::rmsDbfs(out.mid, out.rowStarts[static_cast<size_t>(first)], out.rowStarts.back()), kAudibleDbfs);
    }
    EXPECT_GT(instruments, 0);
    // The whole song, every device playing, never reaches the output's limit.
    const test::Rendered all = test::renderSource(built.input, {}, static_cast<int>(layout.songRows));
    EXPECT_LT(all.peak, 32767 / 32768.0);
  }
}

// The tutorial's lead opens on a held A-4: its spectrum peaks at 440 Hz.
TEST(SongLanguageDoc, TheTutorialsA4Is440Hz) {
  const std::vector<DocSong> songs = docSongs();
  const auto tutorial =
      std::find_if(songs.begin(), songs.end(), [](const DocSong& s) { return s.name == "tutorial"; });
  ASSERT_NE(tutorial, songs.end());
  const test::CompiledSource built = test::compileSource(tutorial->text, QM_SOURCE_DIR "/data/example.song");
  ASSERT_TRUE(built.ok) << built.errors;
  const int lead = songtool::findDevice(built.input, "lead");
  ASSERT_GT(lead, 0);
  SongLayout layout;
  ASSERT_TRUE(walkImage(built.input.image, &layout, nullptr));
  const DeviceRecord& d = layout.devices[static_cast<size_t>(lead)];
  const int note = kindDescriptor(static_cast<uint8_t>(d.kind)).fixedColumns;  // channel 1
  // The first A-4 held for at least four rows.
  int start = -1, end = -1;
  for (int r = 0; r < d.pattern.rows && end < 0; ++r) {
    if (d.pattern.at(r, note) != kA4) continue;
    int next = r + 1;
    while (next < d.pattern.rows && d.pattern.at(next, note) == 0) ++next;
    if (next - r >= 4) {
      start = r;
      end = next;
    }
  }
  ASSERT_GE(start, 0) << "the lead holds no A-4";
  const test::Rendered out = test::renderSource(built.input, {"lead"}, end);
  // From a tenth of a second in, past the attack, to the next note.
  const size_t from = out.rowStarts[static_cast<size_t>(start)] + 4410, to = out.rowStarts.back();
  const double hz = test::pitchHz(out.mid, from, to - from, 50, 4000);
  EXPECT_NEAR(test::centsFrom(hz, 440.0), 0.0, 2.0) << hz << " Hz";
}

}  // namespace
}  // namespace qm
