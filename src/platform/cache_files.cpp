/*
 * Thin wrappers over POSIX calls and std::filesystem for the cache; failures come back as return
 * values, never as exceptions, since each filesystem call takes an error_code.
 */
#include "platform/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qm {

std::string userCacheDirectory() {
  // XDG_CACHE_HOME counts only when absolute; a relative or empty value falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.cache";
  return {};
}

bool makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // The create_directories result is ignored because it is false for a folder that already exists;
  // this check decides.
  return std::filesystem::is_directory(path, error);
}

std::vector<CachedFile> listFilesBelow(const std::string& directory) {
  std::vector<CachedFile> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st{};
    // lstat rather than the iterator's stat, so a symbolic link is skipped even when it points at
    // a regular file.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds since the epoch, e.g. 2 s and 5 ns give 2000000005.
    files.push_back({it->path().string(), static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  return files;
}

// A file already gone counts as removed.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Null times set both access and modification time to now.
void touchFile(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

}  // namespace qm
