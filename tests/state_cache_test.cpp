// Engine states kept on disk: songtool render --from starts from the latest
// kept state at or before the row and writes exactly what the pre-roll
// writes; an entry cut short or damaged is never used.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "output/wav_renderer.h"
#include "platform/cache_files.h"
#include "scratch_dir.h"
#include "songtool/commands.h"

namespace qm {
namespace {

// Every test in this program that renders through songtool keeps its states
// in a folder of the program's own, never in the user's cache.
const test::ScratchDir& programCache() {
  static test::ScratchDir dir;
  return dir;
}
const bool kCacheAside = [] { return setenv("XDG_CACHE_HOME", programCache().path.c_str(), 1) == 0; }();

// Two instruments and an echo that still rings from the rows before: a start
// from a state that missed anything would differ.
const char* const kSong = R"(
tempo 150
rows-per-beat 4
length 56
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq C-4 . . . E-4 . . . G-4 . . . off . . . A-4 . . . C-5 . . . off
}
device b saw-synth {
  attack-time 1; sustain-level 120; release-time 5; filter-mode 0
  note seq at 1 step 8 C-5 G-4 E-4 C-4 G-3 E-3
}
device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> master 200
send b -> e 255
send e -> master 180
)";

class StateCacheRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCacheAside);
    song_ = dir_.write("test.song", kSong);
    ASSERT_EQ(setenv("XDG_CACHE_HOME", dir_.at("cache").c_str(), 1), 0);
  }
  void TearDown() override { setenv("XDG_CACHE_HOME", programCache().path.c_str(), 1); }

  std::string render(std::vector<std::string> options) {
    const std::string out = dir_.at("out.wav");
    songtool::Args args = {"render", song_, out};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(songtool::runSongtool(args), 0);
    return test::slurp(out);
  }
  std::vector<CachedFile> entries() const { return listFilesBelow(dir_.at("cache")); }

  test::ScratchDir dir_;
  std::string song_;
};

TEST_F(StateCacheRender, FromAKeptStateIsExact) {
  const std::string full = render({});
  // Rows 16, 32 and 48 are kept as the song renders.
  ASSERT_EQ(entries().size(), 3u);
  for (const int from : {20, 33, 55}) {
    SCOPED_TRACE(from);
    const std::string plain = render({"--from", std::to_string(from), "--no-cache"});
    EXPECT_EQ(render({"--from", std::to_string(from)}), plain);
    // The tail of the full song, after the header.
    EXPECT_EQ(plain.substr(kWavHeaderSize), full.substr(kWavHeaderSize + static_cast<size_t>(from) * 4410 * 4));
  }
}

TEST_F(StateCacheRender, NoCacheKeepsNothing) {
  render({"--no-cache"});
  EXPECT_TRUE(entries().empty());
}

TEST_F(StateCacheRender, DamagedEntriesAreNotUsed) {
  render({});
  const std::string expected = render({"--from", "50", "--no-cache"});
  struct Damage {
    const char* name;
    void (*apply)(std::string* bytes);
  };
  const Damage kDamages[] = {
      {"cut short", [](std::string* b) { b->resize(b->size() / 2); }},
      {"empty", [](std::string* b) { b->clear(); }},
      {"a byte changed", [](std::string* b) { (*b)[b->size() / 3] ^= 0x01; }},
      {"its hash changed", [](std::string* b) { b->back() ^= 0x40; }},
  };
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    const std::vector<CachedFile> files = entries();
    ASSERT_FALSE(files.empty());
    for (const CachedFile& f : files) {
      std::string bytes = test::slurp(f.path);
      d.apply(&bytes);
      std::ofstream(f.path, std::ios::binary | std::ios::trunc) << bytes;
    }
    EXPECT_EQ(render({"--from", "50"}), expected);
    // The damaged entries were put aside and kept anew on the way.
    EXPECT_EQ(render({"--from", "50"}), expected);
  }
}

}  // namespace
}  // namespace qm
