// Heap helpers, byte order, bit fields, LEB128 and small numbers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "oxl.h"

TEST(CoreMemory, HeapHelpers) {
  // A zero-byte request must still yield a real block, so that null can only mean failure.
  void *p = oxl_heap_alloc(0);
  ASSERT_NE(p, nullptr);
  std::free(p);
  oxl_set_error(OXL_E_NONE);
  // Resizing to zero frees the block and returns null without setting an error. The code is
  // cleared just before, so a leftover one cannot confuse the check.
  EXPECT_EQ(oxl_heap_resize_or_release(oxl_heap_alloc(8), 0), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(oxl_heap_alloc(~oxl_size_type{0}), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_OUT_OF_MEMORY);
  void *z = oxl_heap_alloc_zeroed(16);
  EXPECT_EQ(static_cast<unsigned char *>(z)[15], 0);
  std::free(z);
}

TEST(CoreMemory, HandleMemoryCountsAndReleases) {
  oxl *handle = _oxl_handle_create();
  ASSERT_NE(handle, nullptr);
  std::uint64_t before = handle->alloc_size;
  void *a = oxl_handle_alloc(handle, 10);
  void *b = oxl_handle_alloc_zeroed(handle, 3);
  // The count grows by the bytes asked for, 10 + 3, although b is aligned to 8 and so cannot
  // directly follow a's ten bytes.
  EXPECT_EQ(handle->alloc_size, before + 13);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
  oxl_handle_release_from(handle, a);
  // Releasing from a rewinds the handle's memory, so an equal request gets the same address again.
  EXPECT_EQ(oxl_handle_alloc(handle, 10), a);
  _oxl_handle_destroy(handle);
}

TEST(CoreByteOrder, LoadsAndStores) {
  const oxl_byte b[] = {0x01, 0x02, 0x03, 0xff, 0xff, 0xff, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(oxl_load_be24(b), 0x10203u);
  EXPECT_EQ(oxl_load_le24(b), 0x30201u);
  EXPECT_EQ(oxl_load_be16(b), 0x102u);
  EXPECT_EQ(oxl_load_le16(b), 0x201u);
  // Bytes 3 to 6 are ff ff ff fe, which is -2 once the top bit is taken as the sign.
  EXPECT_EQ(oxl_load_be32_signed(b + 3), -2);
  EXPECT_EQ(oxl_load_le16_signed(b + 6), static_cast<std::int16_t>(0x80fe));
  EXPECT_EQ(oxl_load_be64(b + 8), 1u);
  EXPECT_EQ(oxl_load_le64(b + 8), 0x0100000000000000u);
  EXPECT_EQ(oxl_load_be64_signed(b), 0x010203fffffffe80);
  oxl_byte out[8] = {};
  oxl_store_be32(0x11223344, out);
  EXPECT_EQ(oxl_load_le32(out), 0x44332211u);
  oxl_store_le64(0x0102030405060708u, out);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(oxl_load_be64(out), 0x0807060504030201u);
  oxl_store_be24(0xabcdef, out);
  EXPECT_EQ(out[0], 0xab);
  oxl_store_le16(0x1234, out);
  EXPECT_EQ(oxl_load_be16(out), 0x3412u);
}

TEST(CoreByteOrder, BitFields) {
  oxl_byte out[8] = {};
  oxl_put_bits(0x123456, out, 24, true);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[2], 0x56);
  EXPECT_EQ(oxl_get_bits(out, 24, true), 0x123456u);
  // The bit count selects bytes from the start of the buffer: 16 bits cover 12 34, read here low
  // byte first.
  EXPECT_EQ(oxl_get_bits(out, 16, false), 0x3412u);
  EXPECT_EQ(oxl_get_bits(out, 0, false), 0u);
}

TEST(CoreByteOrderDeathTest, BitCountMustBeBytes) {
  oxl_byte out[8];
  EXPECT_EXIT(oxl_put_bits(1, out, 12, true), testing::ExitedWithCode(1),
              "internal error, aborting at oxl:[0-9]+ in void oxl_put_bits");
}

TEST(CoreNumbers, CeilLog2) {
  // The result is the smallest k with 2^k >= n: 5 lies above 4, so it needs 3. Zero is defined to
  // give 0.
  struct row {
    oxl_vma n;
    unsigned int k;
  } rows[] = {{0, 0}, {1, 0}, {2, 1}, {5, 3}, {8, 3}, {9, 4}, {~oxl_vma{0}, 64}};
  for (const row &r : rows) EXPECT_EQ(oxl_ceil_log2(r.n), r.k) << r.n;
}

TEST(CoreNumbers, Leb128) {
  const oxl_byte u[] = {0xe5, 0x8e, 0x26};
  const oxl_byte *p = u;
  // Seven bits per byte, lowest group first: 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
  EXPECT_EQ(_oxl_read_leb128_bounded(nullptr, &p, false, u + 3), 624485u);
  EXPECT_EQ(p, u + 3);
  const oxl_byte m1[] = {0x7f};
  p = m1;
  // Bit 6 of the last byte is the sign, so 0x7f extends to all ones.
  EXPECT_EQ(static_cast<oxl_signed_vma>(_oxl_read_leb128_bounded(nullptr, &p, true, m1 + 1)), -1);
  p = u;
  // The first byte promises more, but the bound ends the read there with the bits gathered so far.
  // Starting at the bound gives 0 and leaves p alone.
  EXPECT_EQ(_oxl_read_leb128_bounded(nullptr, &p, false, u + 1), 0x65u);
  EXPECT_EQ(p, u + 1);
  EXPECT_EQ(_oxl_read_leb128_bounded(nullptr, &p, false, u + 1), 0u);
  EXPECT_EQ(p, u + 1);
  // Groups beyond 64 bits are ignored, not shifted out of range.
  const oxl_byte wide[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  p = wide;
  EXPECT_EQ(_oxl_read_leb128_bounded(nullptr, &p, false, wide + sizeof wide), ~oxl_vma{0});

  unsigned int n = 0;
  EXPECT_EQ(oxl_read_uleb128(u, &n), 624485u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(oxl_read_sleb128(m1, &n), -1);
  oxl_byte out[4];
  oxl_byte *end = oxl_write_uleb128(out, out + 3, 624485);
  EXPECT_EQ(end, out + 3);
  EXPECT_EQ(out[1], 0x8e);
  // With no room for the encoding the writer returns null instead of an end pointer.
  EXPECT_EQ(oxl_write_uleb128(out, out, 624485), nullptr);
}
