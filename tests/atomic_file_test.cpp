// The output file of a render: nothing left behind by any death of the
// writer, links followed, directories refused, special files written into
// rather than replaced; for the anonymous file and the named fallback alike.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "scratch_dir.h"

namespace qm {
namespace {

using Scratch = test::ScratchDir;

using test::slurp;

// Both ways of writing: the anonymous file, and the named temporary file of
// file systems without one.
class AtomicFileModes : public ::testing::TestWithParam<bool> {
 protected:
  bool named() const { return GetParam(); }
  bool open(AtomicFile& f, const std::string& path) {
    if (named()) f.preferNamedTemporary();
    return f.open(path);
  }
};

// Every way the writer can die before its commit, SIGKILL included, leaves
// the earlier file as it was and nothing else. The named fallback cannot
// clean up after SIGKILL; every other signal it can.
TEST_P(AtomicFileModes, EveryDeathLeavesTheEarlierFileAndNothingElse) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    if (named() && sig == SIGKILL) continue;
    SCOPED_TRACE(strsignal(sig));
    Scratch dir;
    const std::string path = dir.at("out.wav");
    std::ofstream(path) << "earlier";
    {
      AtomicFile probe;
      ASSERT_TRUE(open(probe, path));
      if (!named() && !probe.anonymous()) GTEST_SKIP() << "no anonymous files on this file system";
    }
    const pid_t child = fork();
    if (child == 0) {
      AtomicFile f;
      if (!open(f, path) || !f.write(std::string(1 << 20, 'p').data(), 1 << 20)) _exit(3);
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

TEST_P(AtomicFileModes, ReplacesALinksTargetAndKeepsTheLink) {
  Scratch dir;
  std::ofstream(dir.at("real.wav")) << "earlier";
  ASSERT_EQ(symlink("real.wav", dir.at("link.wav").c_str()), 0);
  ASSERT_EQ(symlink("made.wav", dir.at("dangling.wav").c_str()), 0);
  for (const char* name : {"link.wav", "dangling.wav"}) {
    SCOPED_TRACE(name);
    AtomicFile f;
    ASSERT_TRUE(open(f, dir.at(name)));
    ASSERT_TRUE(f.write("new", 3));
    ASSERT_TRUE(f.commit()) << f.lastError();
    struct stat st {};
    ASSERT_EQ(lstat(dir.at(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(slurp(dir.at("real.wav")), "new");
  EXPECT_EQ(slurp(dir.at("made.wav")), "new");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling.wav", "link.wav", "made.wav", "real.wav"}));
}

TEST_P(AtomicFileModes, ReplacesAnEarlierFileWithAnOrdinaryMode) {
  Scratch dir;
  const std::string path = dir.at("out.wav");
  for (const char* content : {"first", "second"}) {
    AtomicFile f;
    ASSERT_TRUE(open(f, path));
    ASSERT_TRUE(f.write(content, std::strlen(content)));
    ASSERT_TRUE(f.writeAt(0, "F", 1));
    ASSERT_TRUE(f.commit()) << f.lastError();
  }
  EXPECT_EQ(slurp(path), "Fecond");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(AnonymousAndNamed, AtomicFileModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Named" : "Anonymous"; });

TEST(AtomicFile, RefusesADirectoryAtOpen) {
  Scratch dir;
  ASSERT_EQ(mkdir(dir.at("out.wav").c_str(), 0755), 0);
  ASSERT_EQ(symlink("out.wav", dir.at("link.wav").c_str()), 0);
  for (const char* name : {"out.wav", "link.wav"}) {
    AtomicFile f;
    EXPECT_FALSE(f.open(dir.at(name)));
    EXPECT_EQ(f.lastError(), std::strerror(EISDIR));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.wav", "out.wav"}));
}

// A FIFO and a character device (a pseudo-terminal's) are written into and
// stay what they are; an abandoned file writes nothing into them.
TEST(AtomicFile, WritesIntoSpecialFilesWithoutReplacingThem) {
  Scratch dir;
  const std::string fifo = dir.at("out.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = slurp(fifo); });
  {
    AtomicFile f;
    ASSERT_TRUE(f.open(fifo));  // waits for the reader, as a write to a FIFO does
    ASSERT_TRUE(f.write("header..data", 12));
    ASSERT_TRUE(f.writeAt(0, "H", 1));  // the header's sizes come last
    ASSERT_TRUE(f.commit()) << f.lastError();
  }
  reader.join();
  EXPECT_EQ(received, "Header..data");
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = ptsname(master);
  const int keep = ::open(device.c_str(), O_RDWR | O_NOCTTY);  // holds the terminal's settings
  ASSERT_GE(keep, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(keep, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(keep, TCSANOW, &raw), 0);
  {
    AtomicFile abandoned;
    ASSERT_TRUE(abandoned.open(device));
    ASSERT_TRUE(abandoned.write("lost", 4));
  }
  {
    AtomicFile f;
    ASSERT_TRUE(f.open(device));
    ASSERT_TRUE(f.write("kept", 4));
    ASSERT_TRUE(f.commit()) << f.lastError();
  }
  char bytes[16] = {};
  const ssize_t n = ::read(master, bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(std::max<ssize_t>(n, 0))), "kept");
  ASSERT_EQ(stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ::close(keep);
  ::close(master);
}

}  // namespace
}  // namespace qm
