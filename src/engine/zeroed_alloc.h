// The engine's allocator: zero-filled blocks, count x size tested for overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qm {

// Returns a zero-filled block of count x size bytes, or null. An overflowing
// product asks for the largest unsigned 32-bit size, so the request fails
// instead of handing out a short block.
void* zeroedAlloc(size_t count, size_t size);
void zeroedRelease(void* block);

// Bytes held by the copies (packed arrays, see ZeroedArray, and device
// objects) this thread has made; a snapshot reads it before and after
// copying to learn its own size.
size_t& packedBytesTally();

// A copy of an array's bytes with the zero blocks left out: a bit per block of
// kPackBlockBytes, then the blocks that are not all zero.
constexpr size_t kPackBlockBytes = 64;
void packBytes(const uint8_t* bytes, size_t count, std::vector<uint8_t>* packed);
void unpackBytes(const std::vector<uint8_t>& packed, uint8_t* bytes, size_t count);

// Whether copies of ZeroedArrays made on this thread are packed snapshots:
// true inside a PackedCopies scope (the engine's snapshots take one per device).
bool& packingCopies();

class PackedCopies {
 public:
  PackedCopies() : saved_(std::exchange(packingCopies(), true)) {}
  ~PackedCopies() { packingCopies() = saved_; }
  PackedCopies(const PackedCopies&) = delete;
  PackedCopies& operator=(const PackedCopies&) = delete;

 private:
  bool saved_;
};

// Owner of a zero-filled array from zeroedAlloc.
//
// A copy is an array with the same contents, except inside a PackedCopies
// scope: there it is a snapshot of the contents, stored packed (zero blocks
// left out, so silent delay lines cost next to nothing) with no data(), read
// back only by assigning it to an array, which then holds exactly the copied
// elements (in place when the sizes agree, so a restore allocates nothing).
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t count) { allocate(count); }
  ZeroedArray(const ZeroedArray& o) {
    if (!packingCopies()) {
      *this = o;
      return;
    }
    size_ = o.size_;
    if (o.data_) {
      packBytes(reinterpret_cast<const uint8_t*>(o.data_), o.size_ * sizeof(T), &packed_);
      packedBytesTally() += packed_.size();
    } else {
      packed_ = o.packed_;
    }
  }
  ZeroedArray& operator=(const ZeroedArray& o) {
    if (this == &o) return *this;
    if (size_ != o.size_ || !data_) {
      if (!allocate(o.size_)) return *this;
    }
    if (o.data_) std::memcpy(data_, o.data_, size_ * sizeof(T));
    else if (size_ > 0) unpackBytes(o.packed_, reinterpret_cast<uint8_t*>(data_), size_ * sizeof(T));
    return *this;
  }
  ZeroedArray(ZeroedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), packed_(std::move(o.packed_)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      zeroedRelease(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      packed_ = std::move(o.packed_);
    }
    return *this;
  }
  ~ZeroedArray() { zeroedRelease(data_); }

  // Replaces the contents with count zeroed elements; false when it fails.
  bool allocate(size_t count) {
    packed_.clear();
    zeroedRelease(data_);
    data_ = static_cast<T*>(zeroedAlloc(count, sizeof(T)));
    size_ = data_ ? count : 0;
    return data_ != nullptr || count == 0;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  // A snapshot made inside a PackedCopies scope: no data() until assigned to an array.
  bool packed() const { return size_ > 0 && !data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> packed_;  // a copy's contents; empty in a live array
};

// An array filled once while a song loads and only read after (pattern rows,
// decoded samples): copies share it, so snapshots do not repeat it.
template <typename T>
class SharedArray {
 public:
  bool allocate(size_t count) {
    auto array = std::make_shared<ZeroedArray<T>>();
    const bool ok = array->allocate(count);
    array_ = std::move(array);
    return ok;
  }
  T* data() { return array_ ? array_->data() : nullptr; }
  const T* data() const { return array_ ? array_->data() : nullptr; }
  size_t size() const { return array_ ? array_->size() : 0; }
  T& operator[](size_t i) { return (*array_)[i]; }
  const T& operator[](size_t i) const { return (*array_)[i]; }

 private:
  std::shared_ptr<ZeroedArray<T>> array_;
};

}  // namespace qm
