// The engine's allocator: zero-filled blocks, count x size tested for overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace qm {

// Returns a zero-filled block of count x size bytes, or null. An overflowing
// product asks for the largest unsigned 32-bit size, so the request fails
// instead of handing out a short block.
void* zeroedAlloc(size_t count, size_t size);
void zeroedRelease(void* block);

// Owner of a zero-filled array from zeroedAlloc.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t count) { allocate(count); }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ZeroedArray(ZeroedArray&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      zeroedRelease(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { zeroedRelease(data_); }

  // Replaces the contents with count zeroed elements; false when it fails.
  bool allocate(size_t count) {
    zeroedRelease(data_);
    data_ = static_cast<T*>(zeroedAlloc(count, sizeof(T)));
    size_ = data_ ? count : 0;
    return data_ != nullptr || count == 0;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qm
