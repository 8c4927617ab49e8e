// The column tables of the effect kinds: every column named (or marked
// unused), explained, and mapped where it has a unit; defaults that map to
// finite values; values in a unit that never fall as the byte grows, so that
// a value can be turned back into the nearest byte.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "engine/kind.h"

namespace qm {
namespace {

constexpr int kEffectKinds[] = {2, 4, 5, 6, 8, 9, 15, 16, 19, 22, 24};

TEST(KindTableEffects, EveryColumnIsDescribed) {
  for (int kind : kEffectKinds) {
    const KindDescriptor& kd = kindDescriptor(static_cast<uint8_t>(kind));
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    ASSERT_EQ(kd.role, KindRole::Effect);
    EXPECT_TRUE(kd.summary && *kd.summary);
    ASSERT_EQ(static_cast<int>(kd.fixed.size()), kd.fixedColumns);
    EXPECT_TRUE(kd.perChannel.empty());
    std::set<std::string> names;
    for (int j = 0; j < kd.fixedColumns; ++j) {
      const ColumnInfo& c = kd.fixed[static_cast<size_t>(j)];
      SCOPED_TRACE(testing::Message() << "column " << j << " " << (c.name ? c.name : "(unused)"));
      ASSERT_TRUE(c.meaning && *c.meaning);
      if (!c.name) {
        // An unused column: nothing to map, and a new device leaves it alone.
        EXPECT_EQ(std::string(c.meaning), "unused");
        EXPECT_EQ(c.unit, Unit::None);
        EXPECT_EQ(c.value, nullptr);
        EXPECT_EQ(c.defaultByte, kKeepByte);
        continue;
      }
      EXPECT_TRUE(names.insert(c.name).second) << "name used twice";
      EXPECT_NE(c.role, ColumnRole::Note);
      EXPECT_NE(c.role, ColumnRole::Raw);
      if (c.role == ColumnRole::Trigger) {
        EXPECT_EQ(c.defaultByte, kKeepByte) << "a trigger must not fire by itself";
      }
      if (c.unit != Unit::None) {
        ASSERT_NE(c.value, nullptr);
      }
      if (!c.value) continue;
      EXPECT_TRUE(std::isfinite(c.value(c.defaultByte))) << "default " << int(c.defaultByte);
      // Counts and modes may wrap; values in a unit are what a musician writes.
      if (c.unit == Unit::None) continue;
      for (int b = 1; b < 255; ++b) {
        const double previous = c.value(static_cast<uint8_t>(b - 1));
        const double v = c.value(static_cast<uint8_t>(b));
        ASSERT_FALSE(std::isnan(v)) << "byte " << b;
        ASSERT_GE(v, previous) << "byte " << b;
      }
    }
  }
}

}  // namespace
}  // namespace qm
