#include "engine/zeroed_alloc.h"

namespace qm {

void* zeroedAlloc(size_t count, size_t size) {
  // An overflowing request becomes the largest 32-bit size, which never
  // succeeds here: the result is null rather than a short block.
  if (size != 0 && count > 0xFFFFFFFFu / size) return nullptr;
  const size_t bytes = count * size;
  if (bytes == 0) return nullptr;
  return std::calloc(1, bytes);
}

void zeroedRelease(void* block) { std::free(block); }

}  // namespace qm
