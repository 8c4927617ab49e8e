// Engine states kept on disk, so that a song rendered or played once starts
// at any row at once: one folder per song image, sound bank and engine build
// under the user's cache folder, a file per kept row. An entry that does not
// read back whole (damaged, cut short, another build's) is never used.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "engine/engine.h"

namespace qm::songtool {

// Rows between the states kept while a song renders or plays.
constexpr int32_t kCachedStateInterval = 16;
// The most the cache folder holds; the files used longest ago go first.
constexpr uint64_t kStateCacheBoundBytes = uint64_t{512} << 20;

class StateCache {
 public:
  // <the user's cache folder>/quillmoor/states (empty when there is none).
  static std::string defaultDirectory();

  // A cache in `directory` for this image and bank, in this build of the
  // engine; an empty directory makes a cache that keeps and finds nothing.
  StateCache(const std::string& directory, std::span<const uint8_t> image, std::span<const uint8_t> bank,
             uint64_t boundBytes = kStateCacheBoundBytes);
  // Waits for the states queued to be written.
  ~StateCache();
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;

  // Restores the engine, loaded and at row 0, from the latest kept state at
  // or before `row`; returns the row it now stands at (0 when none was used).
  int32_t restoreNearest(Engine& engine, int32_t row);
  // Keeps the engine's state when its row is one to keep and is not kept yet:
  // the snapshot is taken here, its file written by a thread of the cache's.
  void offer(const Engine& engine);
  // Keeps a snapshot already taken (of this image and bank, at any row).
  void offer(std::shared_ptr<const EngineSnapshot> snapshot);
  // The folder of this song's entries (empty for a cache that keeps nothing).
  const std::string& folder() const { return folder_; }

 private:
  std::string entryPath(int32_t row) const;
  void writerBody();
  void trim();

  std::string root_;
  std::string folder_;
  uint64_t boundBytes_;
  std::set<int32_t> kept_;  // rows on disk or queued

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const EngineSnapshot>> queue_;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace qm::songtool
