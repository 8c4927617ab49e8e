// The WAV renderer: file layout, the progress bar, failures, and the
// temporary file that only a complete render turns into the output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "image_builder.h"
#include "output/wav_renderer.h"
#include "platform/atomic_file.h"
#include "scratch_dir.h"

namespace qm {
namespace {

// Keeps every byte in memory; once failAfter is zero or more, writes counts calls to write, and
// the call whose zero-based index reaches failAfter, and each after it, fails without storing
// anything.
class MemorySink : public ByteSink {
 public:
  bool write(const void* bytes, size_t count) override {
    // With failAfter 3, calls 0, 1 and 2 store their bytes and the fourth fails, leaving writes at
    // 4; with failAfter -1 the short circuit leaves writes at 0.
    if (failAfter >= 0 && writes++ >= failAfter) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + count);
    return true;
  }
  bool writeAt(uint64_t offset, const void* bytes, size_t count) override {
    // The offset must fall inside bytes already written, because data is never grown here.
    std::memcpy(data.data() + offset, bytes, count);
    return true;
  }
  std::string lastError() const override { return "disk full"; }
  std::vector<uint8_t> data;
  int failAfter = -1;
  int writes = 0;
};

uint32_t u32At(const std::vector<uint8_t>& d, size_t at) { return readU32(d.data() + at); }

struct Rendered {
  MemorySink sink;
  std::string bar;
  std::vector<size_t> markRows;  // rows written when each mark appeared
  bool ok = false;
  std::string error;
};

// Because the print callback records sink.writes, markRows holds row counts only when the caller
// has set failAfter to count writes; otherwise every entry is 0.
void render(const std::vector<uint8_t>& image, Rendered* out, int32_t rows = -1) {
  Engine engine;
  ASSERT_TRUE(engine.load(image, {}, nullptr));
  RenderOptions options;
  options.rows = rows;
  options.print = [out](const char* text) {
    out->bar += text;
    if (text[0] == '*') out->markRows.push_back(out->sink.writes);
  };
  out->ok = renderWav(engine, out->sink, options, &out->error);
}

TEST(WavRenderer, PlaceholderSongFileAndBar) {
  Rendered r;
  r.sink.failAfter = 1 << 30;  // count writes: the header, then one per row
  render(test::placeholderSong().build(), &r);
  ASSERT_TRUE(r.ok) << r.error;
  // The file is 44 header bytes plus 39983520 data bytes. The field at offset 4 holds the size
  // minus 8, and the field at offset 40 holds the data size.
  EXPECT_EQ(r.sink.data.size(), 39983564u);
  EXPECT_EQ(u32At(r.sink.data, 4), r.sink.data.size() - 8);
  EXPECT_EQ(u32At(r.sink.data, 40), 39983520u);
  uint8_t header[kWavHeaderSize];
  wavHeader(header, 39983520u);
  EXPECT_EQ(std::memcmp(header, r.sink.data.data(), kWavHeaderSize), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.sink.data.data()) + 36, 4), "data");
  // The bar is first printed as 60 dots, then a carriage return goes back to its start so the
  // marks can overwrite the dots.
  const std::string empty = " Rendering WAV [" + std::string(60, '.') + "]\r Rendering WAV [";
  EXPECT_EQ(r.bar, empty + std::string(59, '*'));
  // The first mark comes with row 34: the header and rows 0..34 are written.
  ASSERT_FALSE(r.markRows.empty());
  // One write for the header plus 35 row writes for rows 0..34.
  EXPECT_EQ(r.markRows.front(), 1u + 35u);
  // Silence, since nothing reaches the master.
  for (size_t i = kWavHeaderSize; i < r.sink.data.size(); i += 4099) EXPECT_EQ(r.sink.data[i], 0);
}

TEST(WavRenderer, ShortAndEmptySongs) {
  struct Case {
    uint32_t rows;
    size_t marks;
  } cases[] = {{0, 0}, {1, 0}, {10, 9}, {60, 59}, {61, 59}};
  for (const Case& c : cases) {
    Rendered r;
    render(test::ImageBuilder(118, 4, c.rows).build(), &r);
    ASSERT_TRUE(r.ok);
    // Each row is 5605 frames of 4 bytes. For example, 10 rows give 224200 data bytes, a file of
    // 224244 bytes and 224236 at offset 4.
    const size_t dataBytes = static_cast<size_t>(c.rows) * 5605 * 4;
    EXPECT_EQ(r.sink.data.size(), 44 + dataBytes) << c.rows;
    EXPECT_EQ(u32At(r.sink.data, 40), dataBytes);
    EXPECT_EQ(u32At(r.sink.data, 4), dataBytes + 36);
    EXPECT_EQ(r.markRows.size(), c.marks) << c.rows;
  }
}

TEST(WavRenderer, StopsAtTheFirstFailedWrite) {
  Rendered r;
  // The header and the first two rows are written, and the third row's write fails; writes staying
  // at 4 shows no write is tried after the failure.
  r.sink.failAfter = 3;
  render(test::ImageBuilder(118, 4, 10).build(), &r);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("disk full"), std::string::npos);
  EXPECT_EQ(r.sink.writes, 4);
}

using TempDir = test::ScratchDir;

using test::slurp;

TEST(AtomicFile, AppearsWhenCommittedAndReplacesTheOldFile) {
  TempDir dir;
  const std::string path = dir.path + "/out.wav";
  std::ofstream(path) << "old";
  AtomicFile f;
  ASSERT_TRUE(f.open(path));
  ASSERT_TRUE(f.write("new data", 8));
  // A patch through writeAt must also reach the committed file, turning "new" into "New".
  ASSERT_TRUE(f.writeAt(0, "N", 1));
  EXPECT_EQ(slurp(path), "old");  // not visible before the commit
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(slurp(path), "New data");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IRGRP, 0u);  // an ordinary file's mode, not the temporary's 0600
}

TEST(AtomicFile, UncreatableDirectoryIsReported) {
  TempDir dir;
  std::ofstream(dir.path + "/plain") << "x";
  AtomicFile f;
  // The OS error text comes through lastError: a plain file used as a directory, then a directory
  // that does not exist.
  EXPECT_FALSE(f.open(dir.path + "/plain/out.wav"));
  EXPECT_NE(f.lastError().find("Not a directory"), std::string::npos);
  EXPECT_FALSE(f.open(dir.path + "/missing/out.wav"));
  EXPECT_NE(f.lastError().find("No such file"), std::string::npos);
}

TEST(AtomicFile, InterruptedWriterLeavesTheEarlierFileAndNoTemporary) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    const std::string path = dir.path + "/out.wav";
    std::ofstream(path) << "earlier";
    const pid_t child = fork();
    // The child leaves only through _exit or the signal. Exit code 3 marks a failed open or write,
    // and 4 marks that the signal did not end it.
    if (child == 0) {
      AtomicFile f;
      if (!f.open(path) || !f.write("partial", 7)) _exit(3);
      raise(sig);
      _exit(4);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(slurp(path), "earlier");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
  }
}

}  // namespace
}  // namespace qm
