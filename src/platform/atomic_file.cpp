#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// The file a path names once the symbolic links of its last part are
// followed (the link may dangle: its target is then created).
bool followLinks(std::string path, std::string* target) {
  constexpr int kMaxLinks = 40;  // the system's own limit for a path
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    char link[4096];
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    const std::string to(link, static_cast<size_t>(n));
    path = !to.empty() && to[0] == '/' ? to : directoryOf(path) + "/" + to;
  }
  errno = ELOOP;
  return false;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::fail(const char* what) {
  error_ = std::string(what) + std::strerror(errno);
  return false;
}

bool AtomicFile::open(const std::string& path) {
  abandon();
  std::string target;
  if (!followLinks(path, &target)) return fail("");
  path_ = target;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return fail("");
    }
    if (!S_ISREG(st.st_mode)) return openThrough(target);
  }
  if (!namedOnly_ && openAnonymous(directoryOf(target), O_WRONLY)) return true;
  return openNamedTemporary(target);
}

// A file without a name in `directory`, linked in at commit through its
// /proc entry; false where the file system or the system has none.
bool AtomicFile::openAnonymous(const std::string& directory, int access) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | access | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::access(procPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  mode_ = Mode::kAnonymous;
  return true;
}

bool AtomicFile::openNamedTemporary(const std::string& path) {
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
  mode_ = Mode::kNamedTemporary;
  return true;
}

// A special file is opened now (so that a failure shows before any work) and
// written at commit from an anonymous buffer, whole: a FIFO or a device
// cannot take the header's sizes afterwards, and an interrupted render then
// writes nothing into it.
bool AtomicFile::openThrough(const std::string& path) {
  const int target = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (target < 0) return fail("");
  const char* tmp = std::getenv("TMPDIR");
  const std::string buffer = tmp && *tmp ? tmp : "/tmp";
  if (!openAnonymous(buffer, O_RDWR)) {
    std::string pattern = buffer + "/quillmoor.XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int saved = errno;
      ::close(target);
      errno = saved;
      return fail("");
    }
    unlink(pattern.c_str());
  }
  targetFd_ = target;
  mode_ = Mode::kThrough;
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
  if (mode_ == Mode::kThrough) return copyThrough();
  if (fsync(fd_) != 0) return fail("");
  if (mode_ == Mode::kAnonymous) return linkAnonymous();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail("");
  if (rename(tempPath_.c_str(), path_.c_str()) != 0) return fail("");
  gPending = 0;
  watchSignals(false);
  tempPath_.clear();
  return true;
}

// Links the anonymous file under the name: directly when the name is free,
// else under a hidden name renamed over it (the one moment a name of ours
// exists; an interrupting signal removes it as for the named fallback).
bool AtomicFile::linkAnonymous() {
  const std::string from = procPath(fd_);
  bool linked = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!linked && errno != EEXIST) return fail("");
  for (int attempt = 0; !linked; ++attempt) {
    const std::string hidden = directoryOf(path_) + "/." + baseName(path_) + "." + std::to_string(getpid()) + "." +
                               std::to_string(attempt);
    if (hidden.size() >= sizeof gPendingPath) {
      errno = ENAMETOOLONG;
      return fail("");
    }
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      std::memcpy(gPendingPath, hidden.c_str(), hidden.size() + 1);
      gPending = 1;
      watchSignals(true);
      linked = true;
    }
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!linked && saved != EEXIST) {
      errno = saved;
      return fail("");
    }
    if (!linked) continue;
    tempPath_ = hidden;
    if (rename(hidden.c_str(), path_.c_str()) != 0) return fail("");  // abandon removes the hidden name
    gPending = 0;
    watchSignals(false);
    tempPath_.clear();
  }
  const int fd = fd_;
  fd_ = -1;
  mode_ = Mode::kNone;
  if (::close(fd) != 0) return fail("");
  return true;
}

bool AtomicFile::copyThrough() {
  if (lseek(fd_, 0, SEEK_SET) != 0) return fail("");
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(targetFd_, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("");
      done += w;
    }
  }
  ::close(fd_);
  fd_ = -1;
  const int target = targetFd_;
  targetFd_ = -1;
  mode_ = Mode::kNone;
  if (::close(target) != 0) return fail("");
  return true;
}

void AtomicFile::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (targetFd_ >= 0) {
    ::close(targetFd_);
    targetFd_ = -1;
  }
  mode_ = Mode::kNone;
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    gPending = 0;
    watchSignals(false);
    tempPath_.clear();
  }
}

}  // namespace qm
