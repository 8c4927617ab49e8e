// The keyboard and the stop signals while playing.
#include "platform/terminal.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

constexpr uint8_t kEscape = 0x1B;

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

volatile sig_atomic_t gStopRaised = 0;

void onStopSignal(int) { gStopRaised = 1; }

// The terminal a fatal signal restores: written only while no guard is in
// place, read by the handler with async-signal-safe calls.
termios gGuardedMode{};
volatile sig_atomic_t gGuardedFd = -1;

void restoreTerminalFrom(int fd, const termios& mode) {
  // From the background, tcsetattr would stop the process with SIGTTOU.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  while (tcsetattr(fd, TCSANOW, &mode) != 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void onFatalSignal(int sig) {
  const int saved = errno;
  if (gGuardedFd >= 0) restoreTerminalFrom(gGuardedFd, gGuardedMode);
  errno = saved;
  // The handler was reset on entry: the signal now does what it would have done.
  raise(sig);
}

}  // namespace

void EscapeDetector::feed(const uint8_t* bytes, size_t count, int64_t nowNs) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::kGround:
        if (b == kEscape) {
          state_ = State::kEscape;
          escapeAt_ = nowNs;
        }
        break;
      case State::kEscape:
        if (b == '[') {
          state_ = State::kCsi;
        } else if (b == 'O') {
          state_ = State::kSs3;
        } else if (b == kEscape) {
          escapeAt_ = nowNs;  // the first one prefixed this one (Alt+Escape)
        } else {
          state_ = State::kGround;  // Alt with a key
        }
        break;
      case State::kCsi:
        // Parameter and intermediate bytes go on; a final byte (or anything
        // that cannot be part of the sequence) ends it.
        if (b == kEscape) {
          state_ = State::kEscape;
          escapeAt_ = nowNs;
        } else if (b < 0x20 || b > 0x3F) {
          state_ = State::kGround;
        }
        break;
      case State::kSs3:
        state_ = State::kGround;
        break;
    }
  }
}

bool EscapeDetector::escapePressed(int64_t nowNs) {
  if (state_ == State::kEscape && nowNs - escapeAt_ >= kEscapeWaitNs) {
    pressed_ = true;
    state_ = State::kGround;
  }
  return pressed_;
}

KeyboardTerminal::KeyboardTerminal(int fd) : fd_(fd) {
  if (fd_ < 0 || !isatty(fd_)) return;
  // In the background, changing the terminal would stop the process.
  const pid_t foreground = tcgetpgrp(fd_);
  if (foreground != -1 && foreground != getpgrp()) return;
  if (tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) return;
  active_ = true;
  guardFatalSignals();
}

void KeyboardTerminal::guardFatalSignals() {
  gGuardedMode = saved_;
  gGuardedFd = fd_;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFatalSignalCount; ++i) {
    // A handler already in place (a sanitizer's, say) is left alone.
    if (sigaction(kFatalSignals[i], nullptr, &savedFatal_[i]) != 0 || savedFatal_[i].sa_handler != SIG_DFL) continue;
    guarded_[i] = sigaction(kFatalSignals[i], &action, nullptr) == 0;
  }
}

void KeyboardTerminal::unguardFatalSignals() {
  for (int i = 0; i < kFatalSignalCount; ++i)
    if (guarded_[i]) sigaction(kFatalSignals[i], &savedFatal_[i], nullptr);
  gGuardedFd = -1;
}

KeyboardTerminal::~KeyboardTerminal() {
  if (!active_) return;
  unguardFatalSignals();
  // Restoring from the background (the job was moved there while playing)
  // would stop the process unless SIGTTOU is blocked meanwhile.
  restoreTerminalFrom(fd_, saved_);
}

bool KeyboardTerminal::escapePressed() {
  if (!active_) return false;
  // A read from the background would stop the process: keys count only in
  // the foreground.
  const pid_t foreground = tcgetpgrp(fd_);
  if (foreground == -1 || foreground == getpgrp()) {
    uint8_t bytes[64];
    for (;;) {
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n <= 0) break;
      detector_.feed(bytes, static_cast<size_t>(n), nowNs());
    }
  }
  return detector_.escapePressed(nowNs());
}

StopSignals::StopSignals() {
  gStopRaised = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &action, &saved_[i]);
}

StopSignals::~StopSignals() {
  for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
}

bool StopSignals::raised() { return gStopRaised != 0; }

}  // namespace qm
