// Value rules of the ARM attribute merge, pair by pair.
#include "objlib/arm/arm_attr_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kNone = -1;   // no Tag_also_compatible_with

struct ArchCase {
  int out_arch, out_secondary, in_arch, in_secondary;
  arm_arch_merge_kind kind;
  int stored;
  arm_secondary_action secondary;
};

TEST(ArmAttrRules, CpuArchMatrix)
{
  using K = arm_arch_merge_kind;
  using S = arm_secondary_action;
  const ArchCase cases[] = {
    // Both at most v6KZ: the larger wins, the output's secondary survives.
    {3, kNone, 5, kNone, K::merged, 5, S::clear},
    {6, 2, 1, kNone, K::merged, 6, S::keep},
    // v7 output, v6-M input: row 11, entry 10 is v7.
    {10, kNone, 11, kNone, K::merged, 10, S::clear},
    {11, kNone, 10, kNone, K::merged, 10, S::clear},
    // v6K with v6KZ gives v6KZ; v6T2 with v6KZ gives v7.
    {9, kNone, 7, kNone, K::merged, 7, S::clear},
    {8, kNone, 7, kNone, K::merged, 10, S::clear},
    // v6-M cannot take pre-v4 or v4.
    {11, kNone, 0, kNone, K::conflict, 11, S::keep},
    {1, kNone, 12, kNone, K::conflict, 1, S::keep},
    // v8-R with v8 gives v8.
    {15, kNone, 14, kNone, K::merged, 14, S::clear},
    // v8-M.baseline with v7 is refused; with v6-M it stays baseline.
    {16, kNone, 10, kNone, K::conflict, 16, S::keep},
    {16, kNone, 11, kNone, K::merged, 16, S::clear},
    {17, kNone, 13, kNone, K::merged, 17, S::clear},
    {21, kNone, 17, kNone, K::merged, 21, S::clear},
    {21, kNone, 14, kNone, K::conflict, 21, S::keep},
    {22, kNone, 0, kNone, K::merged, 22, S::clear},
    // v8.1-A to v8.3-A have no row: they never combine as the higher value.
    {18, kNone, 10, kNone, K::conflict, 18, S::keep},
    {20, kNone, 20, kNone, K::conflict, 20, S::keep},
    {21, kNone, 19, kNone, K::conflict, 21, S::keep},
    // Values past v9 are unknown.
    {23, kNone, 10, kNone, K::unknown_arch, 23, S::keep},
    {10, kNone, 40, kNone, K::unknown_arch, 10, S::keep},
    // v4T with v6-M secondary, merged with the same: stays v4T + secondary.
    {2, 11, 2, 11, K::merged, 2, S::set_v6m},
    {11, 2, 2, 11, K::merged, 2, S::set_v6m},
    // ... merged with plain v6-M: v6-M, secondary cleared.
    {2, 11, 11, kNone, K::merged, 11, S::clear},
    // ... with v4: v4T + secondary; with v8-R: refused.
    {2, 11, 1, kNone, K::conflict, 2, S::keep},
    {2, 11, 4, kNone, K::merged, 4, S::clear},
    {2, 11, 15, kNone, K::conflict, 2, S::keep},
  };
  for (const ArchCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.out_arch) + "/" + std::to_string(c.out_secondary) + " + "
                 + std::to_string(c.in_arch) + "/" + std::to_string(c.in_secondary));
    arm_arch_merge_result r = arm_merge_cpu_arch(c.out_arch, c.out_secondary, c.in_arch, c.in_secondary);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::merged) {
      EXPECT_EQ(r.stored_arch, c.stored);
      EXPECT_EQ(r.secondary, c.secondary);
    }
  }
}

TEST(ArmAttrRules, ArchNamesAreGuarded)
{
  EXPECT_STREQ(arm_attr_arch_name(0), "Pre v4");
  EXPECT_STREQ(arm_attr_arch_name(16), "ARM v8-M.baseline");
  EXPECT_STREQ(arm_attr_arch_name(22), "ARM v9");
  // The pseudo architecture has no table entry; it must still have a name.
  EXPECT_STREQ(arm_attr_arch_name(23), "ARM v4T+v6-M");
  EXPECT_STREQ(arm_attr_arch_name(24), "<unknown>");
  EXPECT_STREQ(arm_attr_arch_name(-1), "<unknown>");
}

TEST(ArmAttrRules, FpArchPairs)
{
  struct { int out, in, want; } cases[] = {
    {3, 6, 5},   // (3,32) + (4,16) -> (4,32)
    {6, 3, 5},
    {7, 4, 7},   // (8,32) + (3,16) -> (8,32)
    {1, 2, 2},
    {2, 4, 4},   // (2,16) + (3,16)
    {8, 3, 7},   // (8,16) + (3,32) -> (8,32)
    {5, 5, 5},
  };
  for (auto c : cases)
    EXPECT_EQ(arm_fp_arch_combine(c.out, c.in), c.want) << c.out << "+" << c.in;
  EXPECT_EQ(arm_fp_arch_from_shape(1, 32), 0);
  EXPECT_EQ(arm_fp_arch_from_shape(4, 16), 6);
}

TEST(ArmAttrRules, DivUse)
{
  struct { int out; bool out_div; int in; bool in_div; int want; } cases[] = {
    {0, false, 0, true, 0},
    {0, false, 1, false, 1},   // output side has no divide: it takes "not allowed"
    {0, true, 1, false, 0},    // output side divides: stays "default"
    {2, false, 1, false, 2},
    {1, false, 0, false, 1},   // input default without divide: stays 1
    {1, false, 0, true, 0},    // input default that divides: 0
    {1, false, 2, false, 2},
    {0, false, 2, false, 2},
    {1, true, 1, true, 1},
  };
  for (auto c : cases)
    EXPECT_EQ(arm_merge_div_use(c.out, c.out_div, c.in, c.in_div), c.want)
        << c.out << "+" << c.in;
  EXPECT_TRUE(arm_arch_has_divide(10, 'R'));
  EXPECT_TRUE(arm_arch_has_divide(10, 'M'));
  EXPECT_FALSE(arm_arch_has_divide(10, 'A'));
  EXPECT_TRUE(arm_arch_has_divide(13, 0));
  EXPECT_FALSE(arm_arch_has_divide(12, 'M'));
}

TEST(ArmAttrRules, RankedTags)
{
  EXPECT_EQ(arm_merge_ranked_tag(1, 2), 1);   // order 0, 2, 1: 1 ranks above 2
  EXPECT_EQ(arm_merge_ranked_tag(2, 1), 1);
  EXPECT_EQ(arm_merge_ranked_tag(0, 2), 2);
  EXPECT_EQ(arm_merge_ranked_tag(1, 0), 1);
  EXPECT_EQ(arm_merge_ranked_tag(1, 3), 3);
  EXPECT_EQ(arm_merge_ranked_tag(4, 3), 4);
  EXPECT_EQ(arm_merge_ranked_tag(3, 1), 3);
}

TEST(ArmAttrRules, EnumSizeNames)
{
  EXPECT_STREQ(arm_enum_size_name(1), "variable-size");
  EXPECT_STREQ(arm_enum_size_name(2), "32-bit");
  EXPECT_STREQ(arm_enum_size_name(3), "");
  EXPECT_STREQ(arm_enum_size_name(9), "<unknown>");
}

} // namespace
