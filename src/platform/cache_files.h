// The few file operations a cache of kept states needs: where the user's
// cache lives, making its folders, listing, reading and removing its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// $XDG_CACHE_HOME, else ~/.cache (empty when neither can be found).
std::string userCacheDirectory();
// Makes the folder and those above it; true when it exists after.
bool makeDirectories(const std::string& path);

struct CachedFile {
  std::string path;
  uint64_t bytes = 0;
  int64_t modifiedNs = 0;
};
// The regular files in the folder and the folders below it.
std::vector<CachedFile> listFilesBelow(const std::string& directory);
bool removeFile(const std::string& path);
// Marks a file as just used (its time is the cache's age order).
void touchFile(const std::string& path);

}  // namespace qm
