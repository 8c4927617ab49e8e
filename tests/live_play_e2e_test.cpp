// songtool play end to end through SDL's disk audio driver: what the device
// plays is what songtool render writes, from any row, and after a reload on
// save what it plays is the edited song from the row it continued at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "output/wav_renderer.h"
#include "songtool/commands.h"

namespace qm {
namespace {

std::string tempPath(const std::string& name) {
  return testing::TempDir() + "qm_live_" + std::to_string(getpid()) + "_" + name;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int16_t> samplesOf(const std::string& bytes, size_t skip = 0) {
  std::vector<int16_t> samples(bytes.size() > skip ? (bytes.size() - skip) / 2 : 0);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[skip + 2 * i]) |
                                      (static_cast<uint8_t>(bytes[skip + 2 * i + 1]) << 8));
  return samples;
}

size_t firstSoundingFrame(const std::vector<int16_t>& pcm) {
  size_t i = 0;
  while (i < pcm.size() && pcm[i] == 0) ++i;
  return i / 2;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The frames songtool render writes (in process, as the command line would).
std::vector<int16_t> render(std::vector<std::string> args) {
  const std::string out = tempPath("render.wav");
  args.insert(args.begin() + 1, out);
  args.insert(args.begin(), "render");
  EXPECT_EQ(songtool::runSongtool(args), 0);
  const std::vector<int16_t> pcm = samplesOf(readText(out), kWavHeaderSize);
  std::remove(out.c_str());
  return pcm;
}

// songtool play in a child process, its audio through the disk driver into a
// file, its standard output into another, standard input on /dev/null.
class PlayProcess {
 public:
  explicit PlayProcess(const std::vector<std::string>& args, const std::string& delayMs = "") {
    audio = tempPath("play.raw");
    outPath = tempPath("play_out.txt");
    std::vector<std::string> env = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio};
    if (!delayMs.empty()) env.push_back("SDL_DISKAUDIODELAY=" + delayMs);
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SDL_", 4) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {"songtool", "play"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string binary = QM_BINARY_DIR "/songtool";
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in, 0);
      dup2(out, 1);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(in);
    ::close(out);
  }
  ~PlayProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(audio.c_str());
    std::remove(outPath.c_str());
  }
  std::vector<int16_t> heard() const { return samplesOf(readText(audio)); }
  std::string output() const { return readText(outPath); }
  // Frames heard from the first sounding one on.
  size_t soundingFrames() const {
    const std::vector<int16_t> pcm = heard();
    return pcm.size() / 2 - std::min(pcm.size() / 2, firstSoundingFrame(pcm));
  }
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string audio, outPath;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The frames `played` holds from the start of `expected`'s sound on, lined up
// by the first sounding frame of each; -1 when the first `frames` all agree,
// else the first frame that does not.
int64_t firstMismatch(const std::vector<int16_t>& played, const std::vector<int16_t>& expected, size_t frames) {
  const size_t p = firstSoundingFrame(played), e = firstSoundingFrame(expected);
  if (e > p) return 0;
  const size_t offset = p - e;  // where expected's frame 0 lies in played
  for (size_t i = 0; i < 2 * frames; ++i) {
    if (2 * offset + i >= played.size() || i >= expected.size()) return static_cast<int64_t>(i / 2);
    if (played[2 * offset + i] != expected[i]) return static_cast<int64_t>(i / 2);
  }
  return -1;
}

// The files of the state cache this test program keeps aside ($XDG_CACHE_HOME).
int keptStateFiles() {
  const char* home = std::getenv("XDG_CACHE_HOME");
  if (!home) return 0;
  const std::string command = std::string("find '") + home + "/quillmoor/states' -type f 2>/dev/null | wc -l";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  int count = 0;
  if (std::fscanf(pipe, "%d", &count) != 1) count = 0;
  pclose(pipe);
  return count;
}

// songtool play of the song from a row against songtool render from it. The
// render keeps states on its way (the test program's own cache), so a play
// from a later row starts from one of them: what it plays is then checked
// against the pre-rolled render.
void expectPlayWritesTheRender(const char* from) {
  const std::string image = QM_BINARY_DIR "/quillmoor.img";
  const std::string bank = QM_BINARY_DIR "/quillmoor.dls";
  constexpr size_t kCompared = 2 * 44100;  // two seconds of the song
  const std::vector<int16_t> expected =
      render({image, "--bank", bank, "--from", from, "--rows", "30", "--no-cache"});
  ASSERT_GT(expected.size() / 2, kCompared);
  if (std::string(from) != "0") {
    render({image, "--bank", bank, "--from", from, "--rows", "1"});
    EXPECT_GT(keptStateFiles(), 0);
  }
  // The device plays 512 frames every 60 ms, a fifth of real time, so that
  // slow builds (sanitizers) keep up with it too: what it plays is the same
  // at any pace.
  PlayProcess play({image, "--bank", bank, "--from", from}, "60");
  const bool enough = waitFor([&] { return play.soundingFrames() > kCompared; }, std::chrono::seconds(500));
  EXPECT_EQ(play.stop(), 0);
  ASSERT_TRUE(enough);
  EXPECT_EQ(firstMismatch(play.heard(), expected, kCompared), -1);
}

TEST(LivePlayE2E, PlaysExactlyWhatRenderWritesFromTheStart) { expectPlayWritesTheRender("0"); }

// Row 700 is well into the song, with every reverb and echo tail running. The
// sanitizer build (Debug, instrumented) takes minutes to pre-roll that far
// twice, so there the same path starts from a nearer row.
#ifdef QM_SANITIZED_BUILD
constexpr const char* kLaterRow = "96";
#else
constexpr const char* kLaterRow = "700";
#endif

TEST(LivePlayE2E, PlaysExactlyWhatRenderWritesFromALaterRow) { expectPlayWritesTheRender(kLaterRow); }

// Rows of 4410 frames (tempo 150, 4 rows a beat): an arpeggio, and a bass
// whose note at row 60 the test rewrites while the song plays.
std::string watchedSong(const char* bassNote) {
  return std::string(R"(
tempo 150
rows-per-beat 4
length 96
device a saw-synth {
  attack-time 1; sustain-level 200; release-time 5; filter-mode 0
  note seq step 3 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4 G-4 C-5 G-4 E-4 C-4 E-4
}
device b saw-synth {
  attack-time 1; sustain-level 180; release-time 5; filter-mode 0
  note seq at 60 )") + bassNote + R"( . . . . . . . off
}
device e stereo-echo { dry-l 254; dry-r 254; echo-l 120; echo-r 120; length-l 9; length-r 13; feedback-l 90; feedback-r 90 }
send a -> e 255
send b -> e 255
send e -> master 200
)";
}

TEST(LivePlayE2E, WatchReloadsAndContinuesWithTheEditedSong) {
  constexpr size_t kRowFrames = 4410;
  const std::string song = tempPath("watched.song");
  std::ofstream(song) << watchedSong("C-2");
  const std::vector<int16_t> before = render({song});
  ASSERT_FALSE(before.empty());

  // At about half the real pace, which leaves slow builds time to reload.
  PlayProcess play({song, "--watch"}, "20");
  // Edited after about a second of sound, well before row 60.
  ASSERT_TRUE(waitFor([&] { return play.soundingFrames() > 10 * kRowFrames; }, std::chrono::seconds(120)));
  std::ofstream(song) << watchedSong("G-2");
  int continuedAt = -1;
  const std::regex reloaded("reloaded: continued at row (\\d+), restored from row (\\d+), in [0-9.]+ s");
  ASSERT_TRUE(waitFor(
      [&] {
        std::smatch m;
        const std::string out = play.output();
        if (!std::regex_search(out, m, reloaded)) return false;
        continuedAt = std::stoi(m[1]);
        return true;
      },
      std::chrono::seconds(120)))
      << play.output();
  ASSERT_LT(continuedAt, 60);
  // Heard up to row 72: the new bass note sounds from row 60.
  ASSERT_TRUE(waitFor([&] { return play.soundingFrames() > 72 * kRowFrames; }, std::chrono::seconds(120)));
  EXPECT_EQ(play.stop(), 0);

  const std::vector<int16_t> heard = play.heard();
  const size_t continueFrame = static_cast<size_t>(continuedAt) * kRowFrames;
  // The old song up to the row it continued at, then the edited one from there.
  EXPECT_EQ(firstMismatch(heard, before, continueFrame), -1);
  const std::vector<int16_t> after = render({song, "--from", std::to_string(continuedAt)});
  const size_t offset = firstSoundingFrame(heard) - firstSoundingFrame(before) + continueFrame;
  const size_t compared = (72 - static_cast<size_t>(continuedAt)) * kRowFrames;
  ASSERT_GE(heard.size(), 2 * (offset + compared));
  const std::vector<int16_t> heardAfter(heard.begin() + static_cast<long>(2 * offset),
                                        heard.begin() + static_cast<long>(2 * (offset + compared)));
  const std::vector<int16_t> expectedAfter(after.begin(), after.begin() + static_cast<long>(2 * compared));
  EXPECT_TRUE(heardAfter == expectedAfter);
  // And that is not what the old song would have played.
  const std::vector<int16_t> oldAfter(before.begin() + static_cast<long>(2 * continueFrame),
                                      before.begin() + static_cast<long>(2 * (continueFrame + compared)));
  EXPECT_FALSE(oldAfter == expectedAfter);
  std::remove(song.c_str());
}

// The watched source deleted, then a loop of links, then a directory in its
// place: each is told once, with the system's reason, while the last good
// song plays on, and the source is picked up again when it comes back.
TEST(LivePlayE2E, WatchTellsOfTheSourceGoneOnceAndPicksItUpAgain) {
  constexpr size_t kRowFrames = 4410;
  const std::string song = tempPath("gone.song");
  std::ofstream(song) << watchedSong("C-2");
  PlayProcess play({song, "--watch"}, "20");
  ASSERT_TRUE(waitFor([&] { return play.soundingFrames() > 4 * kRowFrames; }, std::chrono::seconds(120)));
  const auto told = [&](const std::string& text) {
    const std::string out = play.output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"deleted", [&] { ::unlink(song.c_str()); }, "No such file or directory"},
      {"a loop of links", [&] { ASSERT_EQ(::symlink(song.c_str(), song.c_str()), 0); },
       "Too many levels of symbolic links"},
      {"a directory",
       [&] {
         ::unlink(song.c_str());
         ASSERT_EQ(::mkdir(song.c_str(), 0700), 0);
       },
       "not a regular file (a directory)"},
  };
  for (const Case& c : cases) {
    c.make();
    ASSERT_TRUE(waitFor([&] { return told(c.reason) > 0; }, std::chrono::seconds(60))) << c.what << play.output();
    // Many more looks at the files (ten a second) tell nothing more, and the song plays on.
    const size_t heard = play.soundingFrames();
    ASSERT_TRUE(waitFor([&] { return play.soundingFrames() > heard + 8 * kRowFrames; }, std::chrono::seconds(60)));
    EXPECT_EQ(told(c.reason), 1u) << c.what << play.output();
  }
  EXPECT_EQ(told("build failed, still playing the last good build"), 3u) << play.output();
  ::rmdir(song.c_str());
  std::ofstream(song) << watchedSong("G-2");
  EXPECT_TRUE(waitFor([&] { return told("reloaded: continued at row") == 1; }, std::chrono::seconds(120)))
      << play.output();
  EXPECT_EQ(play.stop(), 0);
  std::remove(song.c_str());
}

}  // namespace
}  // namespace qm
