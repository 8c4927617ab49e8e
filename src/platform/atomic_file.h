// A file that appears under its name only when complete: written to an
// anonymous file in the same directory (one without a name, which no death
// of the process can leave behind), flushed, then linked in its place. Where
// the file system has no anonymous files, a hidden temporary file is renamed
// over the name instead.
//
// The name is the file the path leads to: a symbolic link stays and its
// target is replaced. A directory is refused at open. A device, FIFO or other
// special file that exists is never replaced: the finished file is written
// into it.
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
  // interrupting SIGINT, SIGTERM or SIGHUP removes a named temporary file
  // before the process ends.
  bool open(const std::string& path);
  bool write(const void* bytes, size_t count) override;
  bool writeAt(uint64_t offset, const void* bytes, size_t count) override;
  std::string lastError() const override { return error_; }

  // Flushes to disk, closes and renames over the target.
  bool commit();
  void abandon();

  // Whether the file being written has no name (false before open, and on
  // the named fallback).
  bool anonymous() const { return mode_ == Mode::kAnonymous; }
  // Takes the named fallback even where anonymous files exist (to test it).
  void preferNamedTemporary() { namedOnly_ = true; }

 private:
  enum class Mode { kNone, kAnonymous, kNamedTemporary, kThrough };

  bool fail(const char* what);
  bool openAnonymous(const std::string& directory, int access);
  bool openNamedTemporary(const std::string& path);
  bool openThrough(const std::string& path);
  bool linkAnonymous();
  bool copyThrough();

  int fd_ = -1;
  int targetFd_ = -1;  // the special file written through
  Mode mode_ = Mode::kNone;
  bool namedOnly_ = false;
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

}  // namespace qm
