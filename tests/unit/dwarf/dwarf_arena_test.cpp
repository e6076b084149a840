// The debug readers' record arena: zeroed, aligned, distinct memory across
// the doubling small blocks and the huge-page blocks that follow them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "objlib/dwarf/dwarf_arena.h"

namespace {

struct record {
  std::uint64_t a;
  std::uint32_t b;
  bool c;
};

bool all_zero(const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Enough records to fill the small blocks and then several huge blocks;
// each is checked zeroed and aligned, then filled, so that any overlap
// shows up as a record that was overwritten.
TEST(DwarfArena, RecordsAcrossBlocksAreZeroedAlignedAndDistinct) {
  dwarf_arena arena;
  std::vector<record *> made;
  const std::size_t count = (std::size_t{5} << 20) / sizeof(record);
  for (std::size_t i = 0; i < count; ++i) {
    record *r = arena.make<record>();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(r) % 16, 0u);
    ASSERT_TRUE(all_zero(r, sizeof *r)) << i;
    r->a = i;
    r->b = static_cast<std::uint32_t>(i * 3);
    r->c = true;
    made.push_back(r);
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(made[i]->a, i);
    ASSERT_EQ(made[i]->b, static_cast<std::uint32_t>(i * 3));
  }
}

// A request larger than a huge block gets a block of its own, and the
// arena goes on handing out records after it.
TEST(DwarfArena, LargeArraysAndReleaseAndReuse) {
  dwarf_arena arena;
  for (int round = 0; round < 2; ++round) {
    auto *small = arena.make_array<std::uint32_t>(100);
    ASSERT_NE(small, nullptr);
    auto *big = arena.make_array<std::uint8_t>(std::size_t{3} << 20);
    ASSERT_NE(big, nullptr);
    ASSERT_TRUE(all_zero(big, std::size_t{3} << 20));
    std::memset(big, 0xab, std::size_t{3} << 20);
    auto *after = arena.make_array<std::uint64_t>(5000);
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(all_zero(after, 5000 * sizeof(std::uint64_t)));
    ASSERT_TRUE(all_zero(small, 100 * sizeof(std::uint32_t)));
    arena.release();
  }
  EXPECT_EQ(arena.make_array<record>(SIZE_MAX / 4), nullptr);
}

}  // namespace
