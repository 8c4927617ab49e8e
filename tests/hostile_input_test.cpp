// The tools and the player against input that is not what they expect:
// special files as sources, includes and banks; a bank that is missing;
// outputs that are links, directories, FIFOs or a full device; a render that
// is killed. Each ends in a clear message or the sound behaviour.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "songtool/commands.h"
#include "scratch_dir.h"

namespace qm {
namespace {

using Scratch = test::ScratchDir;

using test::slurp;

struct ToolRun {
  int code = 0;
  std::string out, err;
};

ToolRun songtool(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ToolRun r;
  r.code = songtool::runSongtool(args);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

std::string placeholderImage(const Scratch& dir) {
  const std::vector<uint8_t> image = test::placeholderSong().build();
  return dir.write("song.img", std::string(image.begin(), image.end()));
}

// Sources and includes come only from regular files: a device, a FIFO or a
// directory is refused at once instead of read without end or waited on.
TEST(HostileInput, SongFilesMustBeRegularFiles) {
  Scratch dir;
  ASSERT_EQ(mkfifo(dir.at("fifo.song").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.at("folder.song").c_str(), 0755), 0);
  struct Case {
    std::string include;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/zero", "not a regular file (a character device)"},
      {dir.at("fifo.song"), "not a regular file (a FIFO)"},
      {dir.at("folder.song"), "not a regular file (a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    const std::string song = dir.write("song.song", "tempo 120\nrows-per-beat 4\nlength 4\ninclude \"" + c.include + "\"\n");
    const ToolRun build = songtool({"build", song, "-o", dir.at("out.img")});
    EXPECT_EQ(build.code, 1);
    EXPECT_EQ(build.err, song + ":4:9: error: cannot read included file " + c.include + ": " + c.reason + "\n");
    const ToolRun direct = songtool({"build", c.include, "-o", dir.at("out.img")});
    EXPECT_EQ(direct.code, 1);
    EXPECT_NE(direct.err.find(c.include + ": error: cannot read " + c.include + ": " + c.reason), std::string::npos)
        << direct.err;
    const ToolRun check = songtool({"check", c.include});
    EXPECT_EQ(check.code, 1);
    EXPECT_EQ(check.err, "songtool: " + c.include + ": " + c.reason + "\n");
  }
  EXPECT_EQ(access(dir.at("out.img").c_str(), F_OK), -1);
}

// A bank that is named and cannot be used, or none at all for a song with a
// granular instrument: one warning line naming the file; the render goes on
// with the granular voices silent, as without a bank, and exits 0.
TEST(HostileInput, AMissingOrUnusableBankIsNamedOnce) {
  Scratch dir;
  const std::string song = QM_BINARY_DIR "/quillmoor.img";
  ASSERT_EQ(mkdir(dir.at("bank.dls").c_str(), 0755), 0);
  const std::string text = dir.write("text.dls", "not a sound bank");
  struct Case {
    std::string bank;
    std::string warning;
  };
  const Case cases[] = {
      {dir.at("missing.dls"),
       "sound bank " + dir.at("missing.dls") + " cannot be read: No such file or directory; the granular "
                                               "instruments are silent"},
      {dir.at("bank.dls"),
       "sound bank " + dir.at("bank.dls") + " cannot be read: not a regular file (a directory); the granular "
                                            "instruments are silent"},
      {"/dev/zero",
       "sound bank /dev/zero cannot be read: not a regular file (a character device); the granular instruments are "
       "silent"},
      {text, "sound bank " + text + " holds no wave that granular device 21 can play at byte 358426 (nor for 1 "
                                    "more); they are silent"},
  };
  std::string silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bank);
    const ToolRun render = songtool({"render", song, dir.at("out.wav"), "--bank", c.bank, "--rows", "4"});
    EXPECT_EQ(render.code, 0);
    // Standard output holds only the mix's figures.
    EXPECT_EQ(render.out.find('\n'), render.out.size() - 1) << render.out;
    EXPECT_NE(render.out.find("0 samples at full scale"), std::string::npos) << render.out;
    EXPECT_EQ(render.err, "songtool render: warning: " + c.warning + "\n");
    // Every way of having no usable bank sounds the same.
    const std::string wav = slurp(dir.at("out.wav"));
    if (silent.empty()) silent = wav;
    EXPECT_TRUE(wav == silent);
  }
  const ToolRun good = songtool({"render", song, dir.at("out.wav"), "--bank", QM_BINARY_DIR "/quillmoor.dls",
                                 "--rows", "4"});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.err, "");
  // A named bank that cannot be read is worth a word even for a song without granular instruments.
  const ToolRun plain = songtool({"render", placeholderImage(dir), dir.at("out.wav"), "--bank", dir.at("missing.dls"),
                                  "--rows", "2"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "songtool render: warning: sound bank " + dir.at("missing.dls") +
                           " cannot be read: No such file or directory\n");
}

// The player without its bank (none beside it, none installed) plays and
// says so on standard error; the console output is what it always is.
TEST(HostileInput, ThePlayerWithoutItsBankSaysSo) {
  Scratch dir;
  const std::string player = dir.at("quillmoor");
  ASSERT_EQ(std::system(("cp '" QM_BINARY_DIR "/quillmoor' '" + player + "'").c_str()), 0);
  const std::string out = dir.at("out.txt"), err = dir.at("err.txt");
  const pid_t child = fork();
  if (child == 0) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir.at("audio.raw").c_str(), 1);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execl(player.c_str(), "quillmoor", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slurp(out).find('\r') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string message = slurp(err);
  EXPECT_EQ(message.rfind("quillmoor: warning: no sound bank found (quillmoor.dls next to the program or in ", 0), 0u)
      << message;
  EXPECT_NE(message.find("; the granular instruments are silent\n"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
  EXPECT_EQ(slurp(out).rfind("\n \"Quillmoor\"\n", 0), 0u);
}

// Where the output goes: a link's target is replaced and the link stays; a
// FIFO and a character device are written into; a directory is refused
// before anything is rendered; a full device is named once as such.
TEST(HostileInput, OutputPaths) {
  Scratch dir;
  const std::string song = placeholderImage(dir);
  const ToolRun reference = songtool({"render", song, dir.at("reference.wav"), "--rows", "3"});
  ASSERT_EQ(reference.code, 0);
  const std::string wav = slurp(dir.at("reference.wav"));
  ASSERT_EQ(wav.size(), 44u + (5605u + 4410u + 5605u) * 4u);

  std::ofstream(dir.at("real.wav")) << "earlier";
  ASSERT_EQ(symlink("real.wav", dir.at("link.wav").c_str()), 0);
  ASSERT_EQ(songtool({"render", song, dir.at("link.wav"), "--rows", "3"}).code, 0);
  struct stat st {};
  ASSERT_EQ(lstat(dir.at("link.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(slurp(dir.at("real.wav")) == wav);

  ASSERT_EQ(mkfifo(dir.at("fifo.wav").c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = slurp(dir.at("fifo.wav")); });
  const ToolRun fifo = songtool({"render", song, dir.at("fifo.wav"), "--rows", "3"});
  reader.join();
  EXPECT_EQ(fifo.code, 0) << fifo.err;
  EXPECT_TRUE(received == wav);
  ASSERT_EQ(lstat(dir.at("fifo.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(mkdir(dir.at("folder.wav").c_str(), 0755), 0);
  const ToolRun folder = songtool({"render", song, dir.at("folder.wav"), "--rows", "3"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "songtool render: cannot create " + dir.at("folder.wav") + ": Is a directory\n");

  const ToolRun full = songtool({"render", song, "/dev/full", "--rows", "3"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "songtool render: /dev/full: cannot write: No space left on device\n");
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo.wav", "folder.wav", "link.wav", "real.wav",
                                                     "reference.wav", "song.img"}));
}

// The file a running render writes (its descriptor's target in /proc), with its size.
bool renderFileSize(pid_t pid, const std::string& directory, off_t* size) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string fd = fds + "/" + e->d_name;
    const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
    struct stat st {};
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(directory + "/", 0) == 0 &&
        stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      *size = st.st_size;
      found = true;
    }
  }
  closedir(d);
  return found;
}

// SIGKILL in the middle of a render leaves the earlier WAV and nothing else.
TEST(HostileInput, AKilledRenderLeavesNothingBehind) {
  Scratch dir;
  const std::string out = dir.at("song.wav");
  std::ofstream(out) << "earlier";
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(QM_BINARY_DIR "/songtool", "songtool", "render", QM_BINARY_DIR "/quillmoor.img", out.c_str(), "--bank",
          QM_BINARY_DIR "/quillmoor.dls", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Killed once it has written a megabyte.
  off_t size = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(renderFileSize(child, dir.path, &size) && size > (1 << 20)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(size, 1 << 20);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(slurp(out), "earlier");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.wav"});
}

}  // namespace
}  // namespace qm
