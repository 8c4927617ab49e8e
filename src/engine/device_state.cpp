/*
 * Removes long zero runs from state bytes and restores them, and writes or reads the recent part
 * of a ring buffer for StateWriter and StateReader. The packed form is a repeating pair: a count
 * of bytes kept as they are, then those bytes, then a count of zero bytes. A ring tail is three
 * int32 values (size, next, kept) followed by the kept samples, oldest first. The reader checks
 * those three values against the live ring before it overwrites anything.
 */
#include "engine/device_state.h"

#include <algorithm>

namespace qm {

namespace {

// Zero runs shorter than this stay in the kept bytes: a run costs its count.
constexpr size_t kShortestZeroRun = 8;

// Writes LEB128: seven low bits per byte, with the high bit set while more bytes follow. For
// example, 300 becomes 0xAC 0x02.
void putCount(uint64_t n, std::vector<uint8_t>* out) {
  while (n >= 0x80) {
    out->push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<uint8_t>(n));
}

// Reads one count at *at and advances *at past it. Returns false when the input ends in the middle
// of a count, or when ten bytes all keep the continuation bit.
bool getCount(std::span<const uint8_t> in, size_t* at, uint64_t* n) {
  *n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at >= in.size()) return false;
    const uint8_t b = in[(*at)++];
    *n |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Where the next zero run of at least kShortestZeroRun bytes starts at or
// after `from` (bytes.size() when there is none).
size_t nextZeroRun(std::span<const uint8_t> bytes, size_t from) {
  // `run` is the length of the zero run that ends at i. For example, with zeros at 5..12, i = 12
  // gives run 8 and the function returns 5.
  size_t run = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    run = bytes[i] == 0 ? run + 1 : 0;
    if (run == kShortestZeroRun) return i + 1 - kShortestZeroRun;
  }
  return bytes.size();
}

}  // namespace

// Each pass writes a kept count, the kept bytes, then a zero count; the last pass's zero count is
// 0 when the input ends without a run. Empty input gives empty output. For example, 3 nonzero
// bytes followed by 10 zeros pack to [3, the three bytes, 10].
void packZeroRuns(std::span<const uint8_t> bytes, std::vector<uint8_t>* packed) {
  packed->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t zeros = nextZeroRun(bytes, at);
    putCount(zeros - at, packed);
    packed->insert(packed->end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                   bytes.begin() + static_cast<ptrdiff_t>(zeros));
    // Extends past the first eight zeros to cover the whole run. When no run was found, zeros ==
    // size and the zero count written is 0.
    size_t end = zeros;
    while (end < bytes.size() && bytes[end] == 0) ++end;
    putCount(end - zeros, packed);
    at = end;
  }
}

bool unpackZeroRuns(std::span<const uint8_t> packed, size_t count, std::vector<uint8_t>* bytes) {
  // The output starts as all zeros, so each zero count only moves `to` forward.
  bytes->assign(count, 0);
  size_t at = 0, to = 0;
  while (at < packed.size()) {
    uint64_t kept = 0, zeros = 0;
    // A kept count must fit both the packed bytes that are left and the room left in the output.
    if (!getCount(packed, &at, &kept) || kept > packed.size() - at || kept > count - to) return false;
    std::copy_n(packed.begin() + static_cast<ptrdiff_t>(at), kept, bytes->begin() + static_cast<ptrdiff_t>(to));
    at += kept;
    to += kept;
    if (!getCount(packed, &at, &zeros) || zeros > count - to) return false;
    to += zeros;
  }
  // The output must come out exactly full: empty `packed` is accepted only when count is 0.
  return to == count;
}

void StateWriter::ringTail(const ZeroedArray<float>& ring, int32_t next, int32_t reach) {
  const int32_t size = static_cast<int32_t>(ring.size());
  // A ring with no storage keeps nothing, so only its size and position are written.
  const int32_t kept = ring.data() ? std::clamp(reach, 0, size) : 0;
  value(size);
  value(next);
  value(kept);
  // Oldest first: from next - kept round to next - 1.
  const int32_t first = ((next - kept) % std::max(size, 1) + size) % std::max(size, 1);
  // Continuing that example: slots 5..7 (3 samples) are written before the wrap, then slots 0..1.
  const int32_t beforeWrap = std::min(kept, size - first);
  append(ring.data() + first, static_cast<size_t>(beforeWrap) * sizeof(float));
  append(ring.data(), static_cast<size_t>(kept - beforeWrap) * sizeof(float));
}

void StateReader::ringTail(ZeroedArray<float>& ring, int32_t next, int32_t reach) {
  int32_t size = 0, at = 0, kept = 0;
  value(size);
  value(at);
  value(kept);
  // Rejects a stored size or position that differs from the live ring, and a kept count outside
  // 0..size or beyond reach.
  if (!ok_ || size != static_cast<int32_t>(ring.size()) || at != next || kept < 0 || kept > size ||
      kept > std::max(reach, 0) || (size > 0 && !ring.data())) {
    ok_ = false;
    return;
  }
  if (size == 0) return;
  // Zeroes the whole ring first, so any samples the writer left out read back as zeros rather than
  // as stale values.
  std::memset(ring.data(), 0, static_cast<size_t>(size) * sizeof(float));
  const int32_t first = ((next - kept) % size + size) % size;
  const int32_t beforeWrap = std::min(kept, size - first);
  take(ring.data() + first, static_cast<size_t>(beforeWrap) * sizeof(float));
  take(ring.data(), static_cast<size_t>(kept - beforeWrap) * sizeof(float));
}

}  // namespace qm
