/*
 * Reads a whole file into a string or a byte vector through one template, refusing anything but a
 * regular file and anything over the caller's bound; error text comes from strerror or names the
 * file type through fileTypeName.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {

namespace {

template <typename Bytes>
bool readBounded(const std::string& path, size_t maxBytes, Bytes* bytes, std::string* error) {
  bytes->clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // fstat on the opened descriptor, not stat on the path, so the checks apply to the very file
  // that is then read.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = std::string("not a regular file (") + fileTypeName(st.st_mode) + ")";
    // A FIFO or device opened with O_NONBLOCK is closed here without a single read.
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *error = std::to_string(st.st_size) + " bytes, more than the " + std::to_string(maxBytes) + " allowed";
    ok = false;
  }
  if (ok) {
    // Sized from st_size up front; a file that shrinks meanwhile ends at n == 0 and is trimmed by
    // the resize after the loop.
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    // A file that grows while it is read stops at the size it had.
    while (have < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    bytes->resize(have);
  }
  ::close(fd);
  // On any failure the caller gets an empty buffer, never a partial read.
  if (!ok) bytes->clear();
  return ok;
}

}  // namespace

const char* fileTypeName(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "an unknown kind of file";
}

bool readRegularFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error) {
  return readBounded(path, maxBytes, bytes, error);
}

bool readRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error) {
  return readBounded(path, maxBytes, bytes, error);
}

}  // namespace qm
