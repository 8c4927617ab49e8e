#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {
namespace {

// The temporary file that an interrupting signal must remove; only
// async-signal-safe calls touch it in the handler.
char gPendingPath[4096];
volatile sig_atomic_t gPending = 0;

void onInterrupt(int sig) {
  if (gPending) unlink(gPendingPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

void watchSignals(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? onInterrupt : SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::fail(const char* what) {
  error_ = std::string(what) + std::strerror(errno);
  return false;
}

bool AtomicFile::open(const std::string& path) {
  abandon();
  path_ = path;
  std::string pattern = directoryOf(path) + "/." + baseName(path) + ".XXXXXX";
  if (pattern.size() >= sizeof gPendingPath) {
    errno = ENAMETOOLONG;
    return fail("");
  }
  std::memcpy(gPendingPath, pattern.c_str(), pattern.size() + 1);
  // Block the signals while the name is being created and registered.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  fd_ = mkstemp(gPendingPath);
  const int saved = errno;
  if (fd_ >= 0) {
    tempPath_ = gPendingPath;
    gPending = 1;
    watchSignals(true);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  if (fd_ < 0) return fail("");
  // mkstemp makes the file private; give it the mode a created file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool AtomicFile::write(const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("");
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFile::writeAt(uint64_t offset, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, p, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("");
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFile::commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return fail("");
  }
  if (fsync(fd_) != 0) return fail("");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail("");
  if (rename(tempPath_.c_str(), path_.c_str()) != 0) return fail("");
  gPending = 0;
  watchSignals(false);
  tempPath_.clear();
  return true;
}

void AtomicFile::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    gPending = 0;
    watchSignals(false);
    tempPath_.clear();
  }
}

}  // namespace qm
