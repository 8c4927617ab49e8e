/*
 * Keeps engine states on disk in a folder named by the hashes of the song image, the sound bank
 * and the running build, one file per kept row. The constructor lists the rows already there into
 * kept_ and then starts the writer thread. offer() queues snapshots, which that thread serializes,
 * writes and follows with a trim of the whole cache root. restoreNearest() reads back the latest
 * usable row. kept_ and the queue are shared between the threads under mutex_.
 */
#include "songtool/play/state_cache.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "engine/state_bytes.h"
#include "platform/atomic_file.h"
#include "platform/cache_files.h"
#include "platform/regular_file.h"

namespace qm::songtool {

namespace {

// Entries are named by the row padded to seven digits plus this suffix, and only files ending in
// it are counted or removed.
constexpr const char* kEntrySuffix = ".state";

// This engine build: states are valid for the same code only, so the
// program's own bytes are part of every key.
uint64_t buildHash() {
  // Computed once: the compiler version string, NUL included, then the executable's bytes; if the
  // executable cannot be read, only the version counts.
  static const uint64_t hash = [] {
    std::vector<uint8_t> self;
    std::string error;
    uint64_t h = hashBytes({reinterpret_cast<const uint8_t*>(__VERSION__), sizeof __VERSION__});
    if (readRegularFile("/proc/self/exe", kMaxInputFileBytes, &self, &error)) h = hashBytes(self, h);
    return h;
  }();
  return hash;
}

}  // namespace

std::string StateCache::defaultDirectory() {
  const std::string base = userCacheDirectory();
  // An empty result gives a cache that keeps and finds nothing.
  return base.empty() ? std::string() : base + "/quillmoor/states";
}

StateCache::StateCache(const std::string& directory, std::span<const uint8_t> image, std::span<const uint8_t> bank,
                       uint64_t boundBytes)
    : root_(directory), boundBytes_(boundBytes) {
  if (directory.empty()) return;
  // Three 16-digit hex fields, two hyphens and the NUL make 51 characters.
  char key[3 * 16 + 3];
  std::snprintf(key, sizeof key, "%016" PRIx64 "-%016" PRIx64 "-%016" PRIx64, hashBytes(image), hashBytes(bank),
                buildHash());
  folder_ = directory + "/" + key;
  for (const CachedFile& f : listFilesBelow(folder_)) {
    const std::string name = f.path.substr(f.path.find_last_of('/') + 1);
    int32_t row = 0;
    // "0000032.state" reads as row 32; names without the suffix or a leading number are not
    // counted.
    if (name.ends_with(kEntrySuffix) && std::sscanf(name.c_str(), "%d", &row) == 1) kept_.insert(row);
  }
  // Started last, once folder_ and kept_ are set, since the thread reads both.
  writer_ = std::thread([this] { writerBody(); });
}

StateCache::~StateCache() {
  // A cache with an empty directory never started a thread.
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The writer returns only once the queue is empty, so queued snapshots are still written
    // before join returns.
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

std::string StateCache::entryPath(int32_t row) const {
  char name[32];
  // Row 32 gives "/0000032.state".
  std::snprintf(name, sizeof name, "/%07d%s", row, kEntrySuffix);
  return folder_ + name;
}

int32_t StateCache::restoreNearest(Engine& engine, int32_t row) {
  // Only a fresh engine at row 0 is restored; any other engine's row is returned unchanged.
  if (folder_.empty() || engine.songRow() != 0) return engine.songRow();
  std::vector<int32_t> rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so the files are read without holding the lock the writer needs.
    rows.assign(kept_.begin(), kept_.end());
  }
  // The latest first; a bad entry is removed and the next one tried.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // With {16, 32, 48} kept and row 40, 32 is tried first, then 16.
    if (*it > row || *it <= 0) continue;
    const std::string path = entryPath(*it);
    std::vector<uint8_t> bytes;
    std::string error;
    std::unique_ptr<EngineSnapshot> s;
    if (readRegularFile(path, kMaxInputFileBytes, &bytes, &error)) s = readEngineState(engine, bytes);
    if (s && s->songRow == *it && engine.restore(*s)) {
      // Refreshes the modification time, by which trim orders other songs' entries.
      touchFile(path);
      return engine.songRow();
    }
    removeFile(path);
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropped from kept_ so the row can be offered and written again.
    kept_.erase(*it);
  }
  return engine.songRow();
}

void StateCache::offer(const Engine& engine) {
  const int32_t row = engine.songRow();
  if (folder_.empty() || row <= 0 || row % kCachedStateInterval != 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked here to skip taking a snapshot; the other overload checks again on insert.
    if (kept_.count(row)) return;
  }
  offer(engine.snapshot());
}

void StateCache::offer(std::shared_ptr<const EngineSnapshot> snapshot) {
  if (folder_.empty() || !snapshot || snapshot->songRow <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A row counts as kept from the moment it is queued, so a second offer of it is dropped.
    if (!kept_.insert(snapshot->songRow).second) return;
    queue_.push_back(std::move(snapshot));
  }
  wake_.notify_all();
}

void StateCache::writerBody() {
  bool madeFolder = false;
  for (;;) {
    std::shared_ptr<const EngineSnapshot> s;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      s = std::move(queue_.front());
      queue_.pop_front();
    }
    // Serialized outside the lock so offers do not wait for it.
    const std::vector<uint8_t> bytes = writeEngineState(*s);
    if (bytes.empty()) continue;
    // The folder is made on the first write; if that fails, the next snapshot tries again.
    if (!madeFolder && !(madeFolder = makeDirectories(folder_))) continue;
    AtomicFile file;
    if (!file.open(entryPath(s->songRow)) || !file.write(bytes.data(), bytes.size()) || !file.commit()) {
      file.abandon();
      continue;
    }
    trim();
  }
}

// Removes entries until the cache is within its bound: other songs' first,
// those used longest ago first; then this song's, thinned evenly (every
// other kept row, then every other one of those...), so that every row
// stays near a kept state.
void StateCache::trim() {
  std::vector<CachedFile> files = listFilesBelow(root_);
  uint64_t total = 0;
  for (const CachedFile& f : files) total += f.bytes;
  if (total <= boundBytes_) return;
  const std::string own = folder_ + "/";
  auto rowOf = [&](const CachedFile& f) {
    int32_t row = 0;
    std::sscanf(f.path.c_str() + own.size(), "%d", &row);
    return row;
  };
  // How far a kept row stands in the thinning: rows at odd multiples of the
  // interval go first.
  auto rank = [&](const CachedFile& f) {
    const int32_t steps = rowOf(f) / kCachedStateInterval;
    // With an interval of 16, row 48 is 3 steps (rank 0, removed first), row 32 is 2 (rank 1), row
    // 64 is 4 (rank 2); a row below 16 ranks 32 and goes last.
    return steps == 0 ? 32 : std::countr_zero(static_cast<uint32_t>(steps));
  };
  std::sort(files.begin(), files.end(), [&](const CachedFile& a, const CachedFile& b) {
    const bool ownA = a.path.starts_with(own), ownB = b.path.starts_with(own);
    // Other songs' files sort before this song's, and among them the oldest go first.
    if (ownA != ownB) return ownB;
    if (!ownA) return a.modifiedNs < b.modifiedNs;
    // Within one rank, higher rows are removed first.
    return rank(a) != rank(b) ? rank(a) < rank(b) : rowOf(a) > rowOf(b);
  });
  for (const CachedFile& f : files) {
    if (total <= boundBytes_) break;
    // A file that is not an entry, or that cannot be removed, does not lower the total.
    if (!f.path.ends_with(kEntrySuffix) || !removeFile(f.path)) continue;
    total -= f.bytes;
    if (f.path.starts_with(own)) {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.erase(rowOf(f));
    }
  }
}

}  // namespace qm::songtool
