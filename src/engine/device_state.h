// A device's state as bytes: each kind states its state once, as a template
// over the direction (StateWriter from a const device, StateReader into a
// live one), and snapshots, restores and the states kept on disk all go
// through that one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/zeroed_alloc.h"

namespace qm {

// The bytes with their zero runs left out: alternately a count of bytes kept
// as they are, then those bytes, then a count of zero bytes (counts as LEB128).
void packZeroRuns(std::span<const uint8_t> bytes, std::vector<uint8_t>* packed);
// False when `packed` is not such a form of exactly `count` bytes.
bool unpackZeroRuns(std::span<const uint8_t> packed, size_t count, std::vector<uint8_t>* bytes);

class StateWriter {
 public:
  template <typename T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(&v, sizeof v);
  }
  template <typename T>
  void array(const ZeroedArray<T>& a) {
    static_assert(std::is_trivially_copyable_v<T>);
    value(static_cast<uint64_t>(a.size()));
    if (a.data()) append(a.data(), a.size() * sizeof(T));
  }
  // A ring written forward at `next`, whose reads reach at most `reach`
  // writes back: anything older is written over before it can be read, so
  // only those last `reach` samples are kept (the rest reads back as zeros).
  void ringTail(const ZeroedArray<float>& ring, int32_t next, int32_t reach);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void append(const void* from, size_t count) {
    if (count == 0) return;
    const size_t at = bytes_.size();
    bytes_.resize(at + count);
    std::memcpy(bytes_.data() + at, from, count);
  }
  std::vector<uint8_t> bytes_;
};

class StateReader {
 public:
  explicit StateReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  void value(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    take(&v, sizeof v);
  }
  // The array keeps its size: a state of another size does not fit it.
  template <typename T>
  void array(ZeroedArray<T>& a) {
    uint64_t size = 0;
    value(size);
    if (size != a.size() || (size > 0 && !a.data())) {
      ok_ = false;
      return;
    }
    if (size > 0) take(a.data(), a.size() * sizeof(T));
  }
  void ringTail(ZeroedArray<float>& ring, int32_t next, int32_t reach);

  // Every byte taken, none missing.
  bool done() const { return ok_ && at_ == bytes_.size(); }
  bool ok() const { return ok_; }

 private:
  void take(void* to, size_t count) {
    if (!ok_ || bytes_.size() - at_ < count) {
      ok_ = false;
      return;
    }
    std::memcpy(to, bytes_.data() + at_, count);
    at_ += count;
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace qm
