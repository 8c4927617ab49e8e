// The keyboard while playing: a lone Escape against key sequences, the
// terminal's mode and its restoration, and the stop signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal.h"

namespace qm {
namespace {

constexpr int64_t kMs = 1000000;

TEST(Terminal, LoneEscapeAgainstKeySequences) {
  struct Feed {
    std::string bytes;
    int64_t atMs;
  };
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    bool pressed;  // when asked 100 ms after the last feed
  } cases[] = {
      {"escape", {{"\x1b", 0}}, true},
      {"typing then escape", {{"ab c", 0}, {"\x1b", 5}}, true},
      {"up arrow", {{"\x1b[A", 0}}, false},
      {"F1", {{"\x1bOP", 0}}, false},
      {"F5", {{"\x1b[15~", 0}}, false},
      {"alt+x", {{"\x1bx", 0}}, false},
      {"arrow split over two reads", {{"\x1b", 0}, {"[B", 10}}, false},
      {"arrow then escape", {{"\x1b[D\x1b", 0}}, true},
      {"escape inside a sequence starts a new one", {{"\x1b[1;\x1b", 0}}, true},
      {"alt+escape", {{"\x1b\x1b", 0}}, true},
      {"no escape", {{"q\r\n", 0}}, false},
  };
  for (const Case& c : cases) {
    EscapeDetector d;
    int64_t last = 0;
    for (const Feed& f : c.feeds) {
      d.feed(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size(), f.atMs * kMs);
      EXPECT_FALSE(d.escapePressed(f.atMs * kMs)) << c.name;
      last = f.atMs;
    }
    EXPECT_EQ(d.escapePressed(last * kMs + 100 * kMs), c.pressed) << c.name;
  }
}

TEST(Terminal, EscapeCountsAfterTheWaitAndStays) {
  EscapeDetector d;
  const uint8_t esc = 0x1B;
  d.feed(&esc, 1, 0);
  EXPECT_FALSE(d.escapePressed(EscapeDetector::kEscapeWaitNs - 1));
  EXPECT_TRUE(d.escapePressed(EscapeDetector::kEscapeWaitNs));
  const uint8_t later[] = {'a'};
  d.feed(later, 1, EscapeDetector::kEscapeWaitNs + 1);
  EXPECT_TRUE(d.escapePressed(EscapeDetector::kEscapeWaitNs + 2));
}

// A pseudo-terminal pair; the test plays the user on the master side.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

TEST(Terminal, KeyboardModeWhilePlayingAndRestoredAfter) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    KeyboardTerminal keyboard(pty.slave);
    ASSERT_TRUE(keyboard.active());
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still raises SIGINT

    EXPECT_FALSE(keyboard.escapePressed());  // nothing typed: the read does not block
    ASSERT_EQ(::write(pty.master, "\x1b[A", 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(keyboard.escapePressed());
    ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);
    bool pressed = false;
    for (int i = 0; i < 1000 && !pressed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pressed = keyboard.escapePressed();
    }
    EXPECT_TRUE(pressed);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST(Terminal, NoTerminalNoKeyboard) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  {
    KeyboardTerminal keyboard(fds[0]);
    EXPECT_FALSE(keyboard.active());
    EXPECT_FALSE(keyboard.escapePressed());
  }
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);  // the byte was left unread
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Terminal, StopSignalsRaiseTheFlagAndRestoreTheHandlers) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    {
      StopSignals signals;
      EXPECT_FALSE(StopSignals::raised());
      ASSERT_EQ(raise(sig), 0);
      EXPECT_TRUE(StopSignals::raised()) << sig;
    }
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
}

// A signal that ends the process at once, raised while the keyboard is set
// up, still leaves the terminal as it found it; the process dies of it all the
// same. A handler of the program's own is kept.
TEST(Terminal, FatalSignalsRestoreTheTerminalOnTheirWayOut) {
  for (int sig : {SIGABRT, SIGUSR1, SIGALRM, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    const pid_t child = fork();
    if (child == 0) {
      signal(sig, SIG_DFL);  // as a fresh program has it (a sanitizer may hold SIGSEGV)
      KeyboardTerminal keyboard(pty.slave);
      if (!keyboard.active()) _exit(2);
      raise(sig);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  }
  // The program's own handler stays in place, and the guard goes with the keyboard.
  struct sigaction own {};
  own.sa_handler = [](int) {};
  sigemptyset(&own.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &own, &previous), 0);
  {
    Pty pty;
    KeyboardTerminal keyboard(pty.slave);
    ASSERT_TRUE(keyboard.active());
    struct sigaction during {};
    sigaction(SIGUSR2, nullptr, &during);
    EXPECT_EQ(during.sa_handler, own.sa_handler);
    sigaction(SIGUSR1, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_DFL);
  }
  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace qm
