// The keyboard while playing: the terminal in non-canonical, no-echo mode,
// a lone Escape key, and Ctrl-C, SIGTERM, a hang-up, Ctrl-\ and a closed
// pipe as the same stop request.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace qm {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kStopSignalCount = static_cast<int>(sizeof kStopSignals / sizeof kStopSignals[0]);
// Signals whose default action ends the process without a stop request.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP, SIGSYS,
                                 SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int kFatalSignalCount = static_cast<int>(sizeof kFatalSignals / sizeof kFatalSignals[0]);

// Tells a lone Escape key from the Escape that starts a key sequence (arrows,
// function keys, Alt combinations): an Escape byte counts once no byte has
// followed it for kEscapeWaitNs.
class EscapeDetector {
 public:
  static constexpr int64_t kEscapeWaitNs = 30000000;

  // Bytes read at time nowNs.
  void feed(const uint8_t* bytes, size_t count, int64_t nowNs);
  // True once a lone Escape has been seen.
  bool escapePressed(int64_t nowNs);

 private:
  enum class State { kGround, kEscape, kCsi, kSs3 };
  State state_ = State::kGround;
  int64_t escapeAt_ = 0;
  bool pressed_ = false;
};

// The terminal on a file descriptor, switched to non-canonical, no-echo,
// non-blocking reads while this lives, and restored when it goes. Does
// nothing when the descriptor is no terminal, or one whose foreground is
// another process group (the process plays in the background). Meanwhile a
// signal that would end the process at once (an abort, a fault, an alarm...)
// and has no handler of its own restores the terminal on the way out.
class KeyboardTerminal {
 public:
  explicit KeyboardTerminal(int fd);
  ~KeyboardTerminal();
  KeyboardTerminal(const KeyboardTerminal&) = delete;
  KeyboardTerminal& operator=(const KeyboardTerminal&) = delete;

  bool active() const { return active_; }
  // Reads what was typed; true once Escape was pressed on its own.
  bool escapePressed();

 private:
  void guardFatalSignals();
  void unguardFatalSignals();

  int fd_;
  bool active_ = false;
  termios saved_{};
  EscapeDetector detector_;
  struct sigaction savedFatal_[kFatalSignalCount] {};
  bool guarded_[kFatalSignalCount] = {};
};

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE set a stop flag instead of
// ending the process while this lives, so that playback ends the way Escape
// ends it (the terminal restored); the previous handlers come back when it goes.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static bool raised();

 private:
  struct sigaction saved_[kStopSignalCount] {};
};

}  // namespace qm
