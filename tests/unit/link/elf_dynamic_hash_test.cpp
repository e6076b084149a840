// Bucket counts of the SysV and GNU hash tables, with and without the
// size search, and the bloom-filter shape of .gnu.hash by the number of
// hashed symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

TEST(elf_dynamic_hash, BucketCountsComeFromTheTableWithoutASearch) {
  oxl_link_info info{};
  struct { std::uint64_t n; bool gnu; std::uint64_t buckets; } cases[] = {
      {0, false, 1},   // never 0: the dynamic loader divides by it
      {2, false, 1},     {3, false, 3},    {16, false, 3},    {17, false, 17},
      {100, false, 97},  {32770, false, 16411}, {32771, false, 32771}, {1000000, false, 32771},
      {0, true, 2},      {1, true, 2},     {2, true, 2},      {3, true, 3},
  };
  for (const auto &c : cases) {
    std::vector<std::uint64_t> hashes(c.n, 0);
    EXPECT_EQ(elf_choose_bucket_count(&info, hashes.data(), c.n, c.gnu), c.buckets)
        << c.n << (c.gnu ? " gnu" : " sysv");
  }
}

TEST(elf_dynamic_hash, TheSizeSearchSpreadsSymbolsOverBuckets) {
  oxl_link_info info{};
  info.optimize_hash_size = 1;
  oxl *out = oxl_open_for_write("/dev/null", "elf32-littlearm");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  info.output_handle = out;
  // Forty distinct values: the search never picks a size that puts two in
  // one bucket when one without collisions is as cheap.
  std::vector<std::uint64_t> hashes;
  for (std::uint64_t i = 0; i < 40; ++i) hashes.push_back(i * 7919);
  const std::uint64_t sysv = elf_choose_bucket_count(&info, hashes.data(), hashes.size(), false);
  EXPECT_GE(sysv, 10u);
  EXPECT_LT(sysv, 80u);
  const std::uint64_t gnu = elf_choose_bucket_count(&info, hashes.data(), hashes.size(), true);
  EXPECT_GE(gnu, 10u);
  EXPECT_NE(gnu % 32, 0u);
  // No symbols: the search itself answers 0 buckets; the sizing of .hash
  // gives such a table one bucket (see the dynamic link test).
  EXPECT_EQ(elf_choose_bucket_count(&info, nullptr, 0, false), 0u);
  EXPECT_EQ(elf_choose_bucket_count(&info, nullptr, 0, true), 1u);
  oxl_close_handle_no_write(out);
}

TEST(elf_dynamic_hash, BloomFilterShapeFollowsTheHashedCount) {
  struct { std::uint64_t hashed; unsigned address_bits; unsigned log2; std::uint64_t words; } cases[] = {
      {1, 32, 5, 1}, {2, 32, 5, 1}, {3, 32, 5, 1},
      {5, 32, 5, 1},    // 101: bit 1 clear, 3 + 2
      {6, 32, 6, 2},    // 110: bit 1 set, 3 + 3
      {8, 32, 6, 2},    // 1000: bit 2 clear, 4 + 2
      {12, 32, 7, 4},   // 1100: bit 2 set, 4 + 3
      {1, 64, 6, 1},    // 64-bit words: at least 64 bits of filter
      {12, 64, 7, 2},
  };
  for (const auto &c : cases) {
    const elf_gnu_hash_shape s = elf_gnu_hash_shape_for(c.hashed, c.address_bits);
    EXPECT_EQ(s.bloom_bits_log2, c.log2) << c.hashed;
    EXPECT_EQ(s.bloom_words, c.words) << c.hashed;
    EXPECT_EQ(s.shift1, c.address_bits == 64 ? 6u : 5u);
    EXPECT_EQ(s.mask_bits, std::uint64_t{1} << c.log2);
  }
}

}  // namespace
