#include "engine/zeroed_alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm {
namespace {

TEST(ZeroedAlloc, RefusesProductsThatOverflow) {
  struct Case {
    size_t count, size;
    bool succeeds;
  };
  const Case cases[] = {
      {16, 4, true},
      {0, 4, false},                    // nothing to hand out
      {0x40000000u, 4, false},          // 2^32 bytes: one past the largest 32-bit size
      {SIZE_MAX / 2, 4, false},         // wraps in 64 bits
      {0xFFFFFFFFu / 8 + 1, 8, false},  // just over, by one element
  };
  for (const Case& c : cases) {
    void* block = zeroedAlloc(c.count, c.size);
    EXPECT_EQ(block != nullptr, c.succeeds) << c.count << " x " << c.size;
    if (block) {
      const auto* bytes = static_cast<const uint8_t*>(block);
      for (size_t i = 0; i < c.count * c.size; ++i) ASSERT_EQ(bytes[i], 0) << i;
    }
    zeroedRelease(block);
  }
}

// An array whose blocks are partly silent, with a length that is not a whole
// number of pack blocks.
ZeroedArray<float> delayLine() {
  ZeroedArray<float> line(1000);
  line[3] = 0.25f;
  line[511] = -0.0f;  // a nonzero byte pattern: the block must be kept
  line[999] = 7.0f;
  return line;
}

TEST(ZeroedAlloc, APlainCopyHoldsTheContents) {
  const ZeroedArray<float> line = delayLine();
  ZeroedArray<float> copy(line);
  ASSERT_NE(copy.data(), nullptr);
  ASSERT_NE(copy.data(), line.data());
  EXPECT_FALSE(copy.packed());
  ASSERT_EQ(copy.size(), line.size());
  for (size_t i = 0; i < line.size(); ++i) ASSERT_EQ(std::signbit(copy[i]), std::signbit(line[i])) << i;
  copy[3] = 1.0f;
  EXPECT_EQ(line[3], 0.25f);  // not shared
}

TEST(ZeroedAlloc, APackedCopyLeavesSilenceOutAndRestoresEveryBit) {
  const ZeroedArray<float> line = delayLine();
  const size_t tallyBefore = packedBytesTally();
  std::vector<ZeroedArray<float>> snapshots;
  {
    PackedCopies packing;
    snapshots.emplace_back(line);
    snapshots.emplace_back(snapshots.back());  // a copy of a snapshot stays packed
  }
  for (const ZeroedArray<float>& snapshot : snapshots) {
    EXPECT_TRUE(snapshot.packed());
    EXPECT_EQ(snapshot.data(), nullptr);
  }
  // Three of the 63 blocks of 64 bytes hold something, plus the block map.
  EXPECT_EQ(packedBytesTally() - tallyBefore, 8u + 64u + 64u + 32u);

  ZeroedArray<float> restored(1000);
  for (size_t i = 0; i < restored.size(); ++i) restored[i] = 9.0f;  // stale contents to overwrite
  float* const inPlace = restored.data();
  restored = snapshots.back();
  EXPECT_EQ(restored.data(), inPlace);          // same size: no allocation
  ZeroedArray<float> plain(snapshots.front());  // outside the scope, a copy of a snapshot holds data
  ASSERT_NE(plain.data(), nullptr);
  for (size_t i = 0; i < line.size(); ++i) {
    uint32_t a, b, c;
    std::memcpy(&a, &line[i], 4);
    std::memcpy(&b, &restored[i], 4);
    std::memcpy(&c, &plain[i], 4);
    ASSERT_EQ(a, b) << i;
    ASSERT_EQ(a, c) << i;
  }
}

}  // namespace
}  // namespace qm
