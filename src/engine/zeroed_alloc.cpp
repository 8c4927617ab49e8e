/*
 * Zero-filled allocation plus the packing used by snapshot copies. packBytes writes a bitmap of
 * 64-byte blocks followed by the nonzero blocks, and unpackBytes restores them; both must be given
 * the same count. Two thread_local values let copies made on one thread know whether to pack and
 * add up their size.
 */
#include "engine/zeroed_alloc.h"

#include <algorithm>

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

bool& packingCopies() {
  thread_local bool packing = false;
  return packing;
}

size_t& packedBytesTally() {
  thread_local size_t tally = 0;
  return tally;
}

void packBytes(const uint8_t* bytes, size_t count, std::vector<uint8_t>* packed) {
  // For count 130 there are 3 blocks, the last 2 bytes long, and a 1-byte map; with block 1 all
  // zero, the result is 1 + 64 + 2 bytes.
  const size_t blocks = (count + kPackBlockBytes - 1) / kPackBlockBytes;
  const size_t mapBytes = (blocks + 7) / 8;
  packed->assign(mapBytes, 0);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * kPackBlockBytes;
    const size_t n = std::min(kPackBlockBytes, count - at);
    bool zero = true;
    for (size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
    if (zero) continue;
    (*packed)[b / 8] = static_cast<uint8_t>((*packed)[b / 8] | (1u << (b % 8)));
    packed->insert(packed->end(), bytes + at, bytes + at + n);
  }
  packed->shrink_to_fit();
}

void unpackBytes(const std::vector<uint8_t>& packed, uint8_t* bytes, size_t count) {
  const size_t blocks = (count + kPackBlockBytes - 1) / kPackBlockBytes;
  // Block data starts after the map and is consumed in block order, matching packBytes.
  size_t from = (blocks + 7) / 8;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * kPackBlockBytes;
    const size_t n = std::min(kPackBlockBytes, count - at);
    if ((packed[b / 8] >> (b % 8)) & 1u) {
      std::memcpy(bytes + at, packed.data() + from, n);
      from += n;
    } else {
      std::memset(bytes + at, 0, n);
    }
  }
}

}  // namespace qm
