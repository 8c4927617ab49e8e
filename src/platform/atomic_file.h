// A file that appears under its name only when complete: written to a
// temporary file in the same directory, flushed, then renamed over the name.
#pragma once

#include <string>

#include "output/wav_renderer.h"

namespace qm {

class AtomicFile : public ByteSink {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() override;  // abandons an uncommitted file

  // Creates the temporary file beside `path`. Until commit or abandon, an
  // interrupting SIGINT, SIGTERM or SIGHUP removes it before the process ends.
  bool open(const std::string& path);
  bool write(const void* bytes, size_t count) override;
  bool writeAt(uint64_t offset, const void* bytes, size_t count) override;
  std::string lastError() const override { return error_; }

  // Flushes to disk, closes and renames over the target.
  bool commit();
  void abandon();

 private:
  bool fail(const char* what);

  int fd_ = -1;
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

}  // namespace qm
