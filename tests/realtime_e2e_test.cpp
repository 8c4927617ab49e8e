// Real-time playback end to end through SDL's disk audio driver: what the
// device played, the status line, the stop, and the failures.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "shell/playback.h"
#include "platform/resources.h"
#include "shell/console.h"
#include "stream_fakes.h"

namespace qm {
namespace {

using test::RampSource;
using test::ScriptedRing;

// Sets environment variables for one test and removes them after.
class ScopedEnv {
 public:
  // Each name is set with overwrite on, so a value already in the environment is replaced; the
  // destructor unsets every name, so a value that existed before the test is not put back. The
  // stored pointers are the callers' string literals.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<const char*> names_;
};

// The process id in the name keeps test processes that run at the same time from sharing a file.
std::string tempPath(const std::string& name) {
  return testing::TempDir() + "qm_rt_" + std::to_string(getpid()) + "_" + name;
}

// Decodes little-endian 16-bit samples byte by byte, whatever the host order. An odd last byte is
// dropped, and a file that does not exist yet reads as empty, which the polling loops rely on
// before the driver creates it.
std::vector<int16_t> readSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

// Samples are interleaved stereo, so the index of the first nonzero sample halved is its frame:
// {0, 0, 0, 5} gives index 3, frame 1. With no nonzero sample, the result is the frame count.
size_t firstSoundingFrame(const std::vector<int16_t>& pcm) {
  size_t i = 0;
  while (i < pcm.size() && pcm[i] == 0) ++i;
  return i / 2;
}

void appendChar(char c, void* user) { static_cast<std::string*>(user)->push_back(c); }

// The disk driver plays 512 frames every 6 ms: about twice real time.
ScopedEnv diskDriver(const std::string& file) {
  // Returned as a prvalue, so C++17 elision hands back the non-copyable ScopedEnv; the variables
  // stay set for as long as the caller's object lives.
  return ScopedEnv{{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}, {"SDL_DISKAUDIODELAY", "6"}};
}

TEST(RealtimeE2E, DiskDriverPlaysTheRingSilenceThenEveryFrameInOrder) {
  const std::string file = tempPath("ramp.raw");
  const ScopedEnv env = diskDriver(file);
  const size_t wanted = 30000;  // frames of the stream after the silence

  RampSource source({5605, 4410});
  std::atomic<bool> stop{false};
  // Polls the device file and sets `stop`, which playStream watches through options.stopRequest,
  // once `wanted` frames follow the silence or after 20 seconds.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::vector<int16_t> samples = readSamples(file);
      const size_t start = firstSoundingFrame(samples);
      // While nothing sounds, `start` equals the frame count, so the first test fails and the loop
      // keeps waiting.
      if (samples.size() / 2 >= start + wanted || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
  });
  PlaybackOptions options;
  options.programName = "e2e";
  options.keyboard = false;
  options.stopRequest = &stop;
  std::string console;
  setConsoleSink(appendChar, &console);
  const int rc = playStream(source, options);
  setConsoleSink(nullptr, nullptr);
  watcher.join();
  EXPECT_EQ(rc, 0);
  // SDL's audio subsystem must be shut down again when playStream returns.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);

  const std::vector<int16_t> played = readSamples(file);
  std::remove(file.c_str());
  // Silence (what the device played while still paused, then the ring's two
  // seconds), then every rendered frame once and in order, then the silence
  // of the paused device until it is closed.
  const size_t frames = played.size() / 2;
  const size_t start = firstSoundingFrame(played);
  EXPECT_GE(start, static_cast<size_t>(kRingFrames));
  size_t i = start;
  // Walks the stream until the first zero left sample. Each right sample must be the negated left
  // one.
  for (; i < frames && played[2 * i] != 0; ++i) {
    const int16_t v = RampSource::value(static_cast<int64_t>(i - start));
    ASSERT_EQ(played[2 * i], v) << i;
    ASSERT_EQ(played[2 * i + 1], -v) << i;
  }
  EXPECT_GE(i - start, wanted);
  for (; i < frames; ++i) ASSERT_EQ(played[2 * i], 0) << i;

  // Status lines only, each with its milliseconds and their minutes:seconds.
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), '\r');
  size_t lines = 0;
  int last = 0;
  // Each status line is exactly 17 characters: eight for the padded milliseconds, a space,
  // "[mm:ss]" and '\r'. For 75300 that is "   75300 [01:15]\r". The loop cuts the console at that
  // width and rebuilds each piece from its own number; atoi skips the leading spaces.
  for (size_t at = 0; at < console.size(); at += 17, ++lines) {
    const std::string text = console.substr(at, 17);
    const int ms = std::atoi(text.c_str());
    char expected[32];
    std::snprintf(expected, sizeof expected, "%8d [%02d:%02d]\r", ms, ms / 60000, ms / 1000 % 60);
    ASSERT_EQ(text, expected);
    EXPECT_GE(ms, 0);
    last = ms;
  }
  EXPECT_GT(lines, 10u);
  EXPECT_GT(last, 0);
}

TEST(RealtimeE2E, NoAudioDeviceFailsWithOneLine) {
  const ScopedEnv env{{"SDL_AUDIODRIVER", "no-such-driver"}};
  RampSource source({4410});
  PlaybackOptions options;
  options.programName = "e2e";
  options.keyboard = false;
  std::string console;
  setConsoleSink(appendChar, &console);
  testing::internal::CaptureStderr();
  const int rc = playStream(source, options);
  const std::string err = testing::internal::GetCapturedStderr();
  setConsoleSink(nullptr, nullptr);
  EXPECT_NE(rc, 0);
  // The error must begin with the prefix. The next check requires some reason after the colon, and
  // it must all be one line ending in a newline.
  EXPECT_EQ(err.rfind("e2e: no audio output could be opened: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("e2e: no audio output could be opened: \n").size()) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(console.empty());
  // Nothing was rendered and nothing went to the console, because opening the device failed first.
  EXPECT_TRUE(source.rowStarts.empty());
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST(RealtimeE2E, FailedPlayEndsWithOneLine) {
  RampSource source({4410});
  // The injected ring's play fails with the text the expected line ends with. `plays` shows it was
  // tried exactly once.
  ScriptedRing ring(false);
  PlaybackOptions options;
  options.programName = "e2e";
  options.keyboard = false;
  options.statusLine = false;
  options.ring = &ring;
  testing::internal::CaptureStderr();
  const int rc = playStream(source, options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_EQ(err, "e2e: audio playback could not be started: scripted failure\n");
  EXPECT_EQ(ring.plays.load(), 1);
}

TEST(RealtimeE2E, SigtermStopsPlayback) {
  RampSource source({4410});
  ScriptedRing ring;
  PlaybackOptions options;
  options.keyboard = false;
  options.statusLine = false;
  options.ring = &ring;
  // Signals the process once the thread plays (the handler is in place by then).
  std::thread killer([&] {
    while (ring.plays.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The signal goes to this test process itself, so the run depends on playStream's handler
    // taking it and on the ring being stopped once.
    kill(getpid(), SIGTERM);
  });
  const int rc = playStream(source, options);
  killer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ring.stops.load(), 1);
}

// The player itself (or another program: `command` is its path and
// arguments), started with its standard input on a fresh terminal (the test
// types on the master side) or on /dev/null, its output into files.
class Player {
 public:
  // On any pseudo-terminal failure it returns before forking, leaving pid_ at -1, so started()
  // reports false. `before` records the slave's settings before the child can change them.
  Player(const std::vector<std::string>& env, bool terminal,
         std::vector<std::string> command = {QM_BINARY_DIR "/quillmoor"}) {
    if (terminal) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
      slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
      if (slave_ < 0 || tcgetattr(slave_, &before) != 0) return;
    }
    stdoutPath = tempPath("player_out.txt");
    stderrPath = tempPath("player_err.txt");
    // Everything the child needs is made before fork.
    std::vector<std::string> strings = env;
    // The child gets the given entries, then the parent's environment without any SDL_ variable,
    // so the test's own driver settings cannot reach it.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SDL_", 4) != 0) strings.push_back(*e);
    std::vector<char*> envp;
    // argv and envp point into `strings` and `command`, which the child still holds in its copy of
    // memory when it calls execve.
    for (std::string& e : strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string binary = command[0];
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input is the terminal's slave side, or /dev/null when there is no terminal.
    const int in = terminal ? slave_ : ::open("/dev/null", O_RDONLY);
    pid_ = fork();
    // In the child, setsid starts a new session so TIOCSCTTY can make the slave its controlling
    // terminal. If execve fails, _exit(127) leaves without running the test process's exit
    // handlers.
    if (pid_ == 0) {
      setsid();
      if (terminal) ioctl(in, TIOCSCTTY, 0);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(out);
    ::close(err);
    // The slave stays open in the parent, so terminalNow can still read its settings after the
    // child has exited.
    if (!terminal) ::close(in);
  }
  // A child still running is killed and reaped, so none outlives the test; its output files are
  // removed.
  ~Player() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    std::remove(stdoutPath.c_str());
    std::remove(stderrPath.c_str());
  }

  // True when fork ran and, if a terminal was asked for, its slave was opened.
  bool started() const { return pid_ > 0 && (master_ < 0 || slave_ >= 0); }
  // Bytes written to the master side arrive as the child's keyboard input.
  void type(const char* bytes) { ASSERT_EQ(::write(master_, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes))); }
  void signal(int sig) { kill(pid_, sig); }
  bool running() { return !reap(); }
  // The exit code, or -1 when it did not exit normally within the time.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reap()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child that ended by a signal gives -1, the same as one that did not finish in time.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // The signal that ended it, 0 when it exited.
  int endedBy() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  // Reads the slave's current settings: what the child left behind once it has ended.
  termios terminalNow() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  termios before{};
  std::string stdoutPath, stderrPath;

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;

  // Once waitpid reports the child, exited_ latches, so later calls neither wait again nor
  // overwrite status_.
  bool reap() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
};

// The condition is checked before any sleep, so a condition already true returns at once. Past the
// deadline the result is false without a last check.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit,
             std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Input, output and local flags and the control characters are compared; c_cflag and speeds are
// not.
void expectSameTerminal(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0);
}

// The banner the player writes to standard output before anything else.
const std::string kBannerText = "\n \"Quillmoor\"\n by Vexlor / Dorvane\n Halvest 2019\n\n";

// The song's first frames rendered row by row, as render mode cuts them.
std::vector<int16_t> renderSongStart(int32_t frames) {
  std::ifstream in(QM_BINARY_DIR "/quillmoor.img", std::ios::binary);
  static std::vector<uint8_t> image;
  image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  static PlatformResources resources;
  const LoadOptions options = platformLoadOptions(QM_BINARY_DIR "/quillmoor.dls", &resources);
  Engine engine;
  std::string error;
  // A load failure returns an empty vector, which the size assertion in the caller catches.
  if (!engine.load(image, options, &error)) return {};
  std::vector<int16_t> pcm;
  std::vector<float> block;
  // Renders whole rows until there are enough frames, then cuts the last row short. blockToPcm
  // takes the sample count, two per frame.
  while (static_cast<int32_t>(pcm.size() / 2) < frames) {
    engine.startRow();
    const int32_t n = engine.samplesPerRow();
    block.resize(2 * static_cast<size_t>(n));
    engine.mixBlock(block.data(), n);
    const size_t at = pcm.size();
    pcm.resize(at + block.size());
    engine.blockToPcm(block.data(), pcm.data() + at, block.size());
  }
  pcm.resize(2 * static_cast<size_t>(frames));
  return pcm;
}

TEST(RealtimeE2E, PlayerPlaysSilenceThenTheSongUntilEscape) {
  const int32_t songFrames = 22050;
  const std::vector<int16_t> song = renderSongStart(songFrames);
  ASSERT_EQ(song.size(), 2 * static_cast<size_t>(songFrames));
  const size_t songStart = firstSoundingFrame(song);
  // The song must sound within its first 10000 frames, or the alignment below has nothing to
  // match.
  ASSERT_LT(songStart, 10000u);

  // The device plays silence while paused (the song is loading), then the
  // ring's two seconds of silence, then the song.
  const std::string audio = tempPath("player.raw");
  Player player({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio}, true);
  ASSERT_TRUE(player.started());
  std::vector<int16_t> heard;
  size_t offset = 0;
  const bool played = waitFor(
      [&] {
        heard = readSamples(audio);
        const size_t start = firstSoundingFrame(heard);
        // Until something sounds, or while the first sound comes earlier than the song's own, it
        // keeps waiting. The offset lines the file's first sound up with the song's.
        if (2 * start >= heard.size() || start < songStart) return false;
        offset = start - songStart;
        return heard.size() >= 2 * (offset + songFrames);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  // Keys that are not Escape alone change nothing.
  player.type("a\x1b[A");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(player.running());
  player.type("\x1b");
  EXPECT_EQ(player.wait(std::chrono::seconds(10)), 0);
  std::remove(audio.c_str());
  // Checked only after the file is removed, so a timeout still cleans it up.
  ASSERT_TRUE(played);
  expectSameTerminal(player.terminalNow(), player.before);

  const std::string out = Player::read(player.stdoutPath);
  EXPECT_EQ(out.rfind(kBannerText, 0), 0u);
  EXPECT_GT(out.size(), kBannerText.size() + 17);
  // Everything after the banner is whole 17-character status lines.
  EXPECT_EQ((out.size() - kBannerText.size()) % 17, 0u);

  EXPECT_GE(offset, static_cast<size_t>(kRingFrames));
  // The song is compared sample by sample, starting 2 * offset samples into the recording.
  for (size_t i = 0; i < song.size(); ++i) ASSERT_EQ(heard[2 * offset + i], song[i]) << "frame " << i / 2;
}

// Every signal that ends playback leaves the terminal as it was: the stop
// signals (a hang-up when the terminal closes among them) end it the way
// Escape does, others end the process as they would but restore it first.
TEST(RealtimeE2E, PlayerStopsOnSignalsAndRestoresTheTerminal) {
  struct Case {
    const char* program;
    int sig;
    int exitCode;  // -1: killed by the signal
  };
  // SIGUSR1 and SIGALRM must end the process as that signal; the others are expected to stop
  // playback with exit code 0.
  const Case cases[] = {
      {"quillmoor", SIGTERM, 0}, {"quillmoor", SIGINT, 0},  {"quillmoor", SIGHUP, 0},    {"quillmoor", SIGQUIT, 0},
      {"quillmoor", SIGPIPE, 0}, {"quillmoor", SIGUSR1, -1}, {"songtool", SIGHUP, 0}, {"songtool", SIGALRM, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.sig));
    const std::string audio = tempPath("player_term.raw");
    // songtool plays the same image with the bank given after --bank.
    const std::vector<std::string> command =
        std::string(c.program) == "quillmoor"
            ? std::vector<std::string>{QM_BINARY_DIR "/quillmoor"}
            : std::vector<std::string>{QM_BINARY_DIR "/songtool", "play", QM_BINARY_DIR "/quillmoor.img", "--bank",
                                       QM_BINARY_DIR "/quillmoor.dls"};
    Player player({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio}, true, command);
    ASSERT_TRUE(player.started());
    // Stopped once it shows its status line (the keyboard is set up by then).
    EXPECT_TRUE(waitFor([&] { return Player::read(player.stdoutPath).find('\r') != std::string::npos; },
                        std::chrono::seconds(30)));
    // A short pause after the first status line, before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    player.signal(c.sig);
    EXPECT_EQ(player.wait(std::chrono::seconds(10)), c.exitCode);
    EXPECT_EQ(player.endedBy(), c.exitCode < 0 ? c.sig : 0);
    expectSameTerminal(player.terminalNow(), player.before);
    // Neither a stop nor a fatal signal may print anything to standard error.
    EXPECT_EQ(Player::read(player.stderrPath), "");
    std::remove(audio.c_str());
  }
}

TEST(RealtimeE2E, PlayerWithoutAudioDeviceSaysSoAfterTheBanner) {
  // With no terminal, standard input is /dev/null. The player must print the banner, then one
  // error line, and exit with 1.
  Player player({"SDL_AUDIODRIVER=no-such-driver"}, false);
  ASSERT_TRUE(player.started());
  EXPECT_EQ(player.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(Player::read(player.stdoutPath), kBannerText);
  const std::string err = Player::read(player.stderrPath);
  EXPECT_EQ(err.rfind("quillmoor: no audio output could be opened: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace qm
