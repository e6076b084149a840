// SFrame decoder: sections written byte by byte in both byte orders decode
// to their FDEs and FREs; every FRE type, offset size and offset count; the
// address lookup; the FRE accessors; and damaged sections refused with
// their error codes, without reading past what the section holds.

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sframe/sframe_test_support.h"

using namespace sftest;

namespace {

// Two functions. The first has 1-byte start addresses and two FREs with
// 1-byte offsets; the second 2-byte start addresses and one FRE with three
// 2-byte offsets. ABI code 3, flags: sorted.
const std::vector<std::uint8_t> little_section = {
    0xe2, 0xde,              // magic
    0x02,                    // version
    0x01,                    // flags: sorted
    0x03,                    // arch_code
    0x00, 0x00,              // fixed_fp_offset, fixed_ra_offset
    0x00,                    // aux_header_len
    0x02, 0x00, 0x00, 0x00,  // fde_count
    0x03, 0x00, 0x00, 0x00,  // sfh_num_fres
    0x10, 0x00, 0x00, 0x00,  // sfh_fre_len
    0x00, 0x00, 0x00, 0x00,  // fde_offset
    0x28, 0x00, 0x00, 0x00,  // fre_offset
    // FDE 0: start 0x100, size 0x40, first FRE 0, 2 FREs, 1-byte addresses
    0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // FDE 1: start 0x200, size 0x1000, first FRE 7, 1 FRE, 2-byte addresses
    0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    // FRE: start 0, info base 1 / one 1-byte offset, CFA 16
    0x00, 0x03, 0x10,
    // FRE: start 4, info base 1 / two 1-byte offsets, CFA 16, RA -8
    0x04, 0x05, 0x10, 0xf8,
    // FRE: start 0x123, info base 0 / three 2-byte offsets, CFA 16, RA -16, FP -24
    0x23, 0x01, 0x26, 0x10, 0x00, 0xf0, 0xff, 0xe8, 0xff,
};

// The same section written big-endian.
const std::vector<std::uint8_t> big_section = {
    0xde, 0xe2, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02,  // fde_count
    0x00, 0x00, 0x00, 0x03,  // sfh_num_fres
    0x00, 0x00, 0x00, 0x10,  // sfh_fre_len
    0x00, 0x00, 0x00, 0x00,  // fde_offset
    0x00, 0x00, 0x00, 0x28,  // fre_offset
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x03, 0x10,
    0x04, 0x05, 0x10, 0xf8,
    0x01, 0x23, 0x26, 0x00, 0x10, 0xff, 0xf0, 0xff, 0xe8,
};

// Byte positions inside the 84-byte literal sections, used to aim the damage below. The header
// takes 28 bytes and an FDE 20, so the second FDE is at 28 + 20 = 48. The FRE block is at 28 +
// 0x28 = 68, because the header's fre_offset counts from the end of the header.
constexpr std::size_t fde0 = 28;
constexpr std::size_t fde1 = 48;
constexpr std::size_t fres = 68;

// Overwrites four bytes in place and never grows the vector, so at + 3 must lie inside it. The
// byte order is the caller's to match: the value 4 puts its 4 in b[at] by default and in b[at + 3]
// with big set.
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v, bool big = false) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<std::uint8_t>(v >> (big ? (3 - i) * 8 : i * 8));
}

// The spec gives no FRE positions. The literal bytes hold 0 and 7 for them, because the first
// function's two FREs take 3 + 4 bytes before the second function's one begins.
section_spec literal_spec() {
  section_spec s;
  s.flags = 1;
  s.fdes = {{0x100, 0x40, 0x00, 0, {{0, 0x03, {16}}, {4, 0x05, {16, -8}}}},
            {0x200, 0x1000, 0x01, 0, {{0x123, 0x26, {16, -16, -24}}}}};
  return s;
}

// What one FRE must yield. An ra or fp is compared only when its error is 0, so rows that expect
// an error carry 0 there as a filler.
struct fre_values {
  std::uint32_t start;
  std::uint8_t info;
  std::int32_t cfa;
  int ra_err;
  std::int32_t ra;
  int fp_err;
  std::int32_t fp;
};

// The fatal check on the read leaves only this helper, so a caller goes on to its next FRE. The
// accessors run only on an FRE that was filled in.
void expect_fre(const sframe_decoder_state *d, std::uint32_t i, std::uint32_t k, const fre_values &want) {
  SCOPED_TRACE(testing::Message() << "FDE " << i << " FRE " << k);
  sframe_row_entry fre;
  ASSERT_EQ(sframe_decoder_get_fre(d, i, k, &fre), 0);
  EXPECT_EQ(fre.fre_start_addr, want.start);
  EXPECT_EQ(fre.fre_info, want.info);
  // Starts at a non-zero value, so the check for 0 below proves that a successful accessor writes
  // the error itself instead of leaving it alone.
  int err = -1;
  EXPECT_EQ(sframe_fre_cfa_offset_value(d, &fre, &err), want.cfa);
  EXPECT_EQ(err, 0);
  const std::int32_t ra = sframe_fre_ra_offset_value(d, &fre, &err);
  EXPECT_EQ(err, want.ra_err);
  // For a missing offset only the error code is compared here; EveryFreTypeOffsetSizeAndCount pins
  // down the value returned with it.
  if (want.ra_err == 0) {
    EXPECT_EQ(ra, want.ra);
  }
  const std::int32_t fp = sframe_fre_fp_offset_value(d, &fre, &err);
  EXPECT_EQ(err, want.fp_err);
  if (want.fp_err == 0) {
    EXPECT_EQ(fp, want.fp);
  }
}

// Takes only host-order values from the decoder, so the same expectations serve both byte orders
// and the section with a gap before its FREs.
void expect_literal_contents(const sframe_decoder_state *d) {
  EXPECT_EQ(sframe_decoder_header_length(d), 28u);
  EXPECT_EQ(sframe_decoder_abi_code(d), 3);
  EXPECT_EQ(sframe_decoder_format_version(d), 2);
  EXPECT_EQ(sframe_decoder_header_fixed_fp(d), 0);
  EXPECT_EQ(sframe_decoder_header_fixed_ra(d), 0);
  ASSERT_EQ(sframe_decoder_fde_count(d), 2u);

  struct fde_row {
    std::uint32_t fres, size;
    std::int32_t start;
    std::uint8_t info;
  };
  const fde_row fdes[] = {{2, 0x40, 0x100, 0x00}, {1, 0x1000, 0x200, 0x01}};
  for (std::uint32_t i = 0; i < 2; i++) {
    std::uint32_t n, size;
    std::int32_t start;
    // The repetition size starts at 0xff because 0 is the expected result: a call that left it
    // unwritten would fail the check.
    std::uint8_t info, rep = 0xff;
    ASSERT_EQ(sframe_decoder_fde_fields(d, i, &n, &size, &start, &info, &rep), 0);
    EXPECT_EQ(n, fdes[i].fres);
    EXPECT_EQ(size, fdes[i].size);
    EXPECT_EQ(start, fdes[i].start);
    EXPECT_EQ(info, fdes[i].info);
    EXPECT_EQ(rep, 0);
  }
  // The info byte holds the base register in bit 0, the offset count in bits 1 to 4 and the offset
  // size code in bits 5 and 6. So 0x05 is base 1 with two 1-byte offsets, and 0x26 is base 0 with
  // three offsets of size code 1, which is 2 bytes.
  expect_fre(d, 0, 0, {0, 0x03, 16, SFRAME_E_NO_OFFSET, 0, SFRAME_E_NO_OFFSET, 0});
  expect_fre(d, 0, 1, {4, 0x05, 16, 0, -8, SFRAME_E_NO_OFFSET, 0});
  expect_fre(d, 1, 0, {0x123, 0x26, 16, 0, -16, 0, -24});
}

// Anchors build_section to bytes written by hand. Later tests decode what it builds, so a mistake
// shared by writer and decoder could otherwise go unseen there.
TEST(SframeDecode, WriterAgreesWithTheHandWrittenSections) {
  EXPECT_EQ(build_section(literal_spec(), false), little_section);
  EXPECT_EQ(build_section(literal_spec(), true), big_section);
}

TEST(SframeDecode, BothByteOrdersDecodeToTheSameRecords) {
  for (const auto *bytes : {&little_section, &big_section}) {
    SCOPED_TRACE(bytes == &big_section ? "big-endian" : "little-endian");
    int err = 0;
    decoder_ptr d = decode(*bytes, &err);
    ASSERT_NE(d, nullptr) << err;
    expect_literal_contents(d.get());
    sframe_row_entry fre;
    // Index 2 is one past the first function's two FREs. The block does hold a third FRE, but it
    // belongs to the second function, so the bound has to come from the FDE's own count.
    EXPECT_EQ(sframe_decoder_get_fre(d.get(), 0, 2, &fre), -1);
    EXPECT_EQ(sframe_decoder_get_fre(d.get(), 2, 0, &fre), -1);
  }
}

// Which literal counts as foreign depends on the host, so both are chosen at run time and the test
// holds on either kind of machine.
TEST(SframeDecode, OnlyAForeignSectionKeepsASwappedPrivateCopy) {
  const bool host_big = std::endian::native == std::endian::big;
  int err = 0;
  decoder_ptr native = decode(host_big ? big_section : little_section, &err);
  decoder_ptr foreign = decode(host_big ? little_section : big_section, &err);
  ASSERT_NE(native, nullptr);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(native->private_copy, nullptr);
  ASSERT_NE(foreign->private_copy, nullptr);
  const std::vector<std::uint8_t> &host_order = host_big ? big_section : little_section;
  // The copy must equal the host-order literal over the whole section, so header, FDEs and FREs
  // were all swapped and single-byte fields were left as they were.
  EXPECT_EQ(std::memcmp(foreign->private_copy, host_order.data(), host_order.size()), 0);
}

// Every start-address size, offset size and offset count, in both orders.
TEST(SframeDecode, EveryFreTypeOffsetSizeAndCount) {
  // The second FRE's start must stay below the function's size, or the read is refused. 0xfe in a
  // function of 0xff bytes is the highest start that passes; the 4-byte case uses a value with
  // four different bytes, which shows a wrong swap.
  const std::uint32_t last_start[] = {0xfe, 0xfffe, 0x12345678};
  const std::uint32_t func_size[] = {0xff, 0xffff, 0x20000000};
  // One row per offset size code. The values fit 1, 2 and 4 bytes in turn, and the third is the
  // lowest that width can hold, so a missing sign extension shows.
  const std::int32_t values[3][3] = {
      {-3, 5, -128}, {-300, 0x1234, -32768}, {-70000, 0x12345678, INT32_MIN}};
  for (bool big : {false, true})
    for (std::uint8_t fre_type = 0; fre_type < 3; fre_type++)
      for (unsigned size = 0; size < 3; size++)
        for (unsigned count = 0; count <= 3; count++) {
          SCOPED_TRACE(testing::Message() << "big " << big << " fre_type " << int{fre_type} << " size " << size
                                          << " count " << count);
          // Tying the mangled bit to a count of 2 gives both states of the bit without another
          // loop.
          const std::uint8_t info = sframe_fre_info(1, count, size, count == 2);
          // Takes the first count values of the row; a count of 0 gives an empty list and so an
          // FRE with no offset bytes.
          std::vector<std::int32_t> offs(values[size], values[size] + count);
          section_spec s;
          // Both FREs have the same shape. Reaching the second depends on the length worked out
          // for the first, so a wrong width for any combination spoils the second read. The
          // negative start checks that the field is signed.
          s.fdes = {{-0x40, func_size[fre_type], fre_type, 0, {{0, info, offs}, {last_start[fre_type], info, offs}}}};
          const std::vector<std::uint8_t> bytes = build_section(s, big);
          int err = 0;
          decoder_ptr d = decode(bytes, &err);
          ASSERT_NE(d, nullptr) << err;
          // An FRE is its start address, one info byte and the offsets, where size codes 0, 1 and
          // 2 mean 1, 2 and 4 bytes. With 2-byte starts and three 4-byte offsets, two FREs take 2
          // * (2 + 1 + 12) = 30 bytes.
          ASSERT_EQ(d->fre_bytes, 2 * (addr_width(fre_type) + 1 + count * (size == 0 ? 1 : size * 2)));
          for (std::uint32_t k = 0; k < 2; k++) {
            sframe_row_entry fre;
            ASSERT_EQ(sframe_decoder_get_fre(d.get(), 0, k, &fre), 0);
            EXPECT_EQ(fre.fre_start_addr, k == 0 ? 0 : last_start[fre_type]);
            EXPECT_EQ(fre.fre_info, info);
            int e = 0;
            EXPECT_EQ(sframe_fre_base_register(&fre, &e), 1);
            EXPECT_EQ(sframe_fre_ra_is_mangled(d.get(), &fre, &e), count == 2);
            EXPECT_EQ(e, 0);
            using accessor = std::int32_t (*)(const sframe_decoder_state *, const sframe_row_entry *, int *);
            // The order is that of the stored offsets when the header fixes neither FP nor RA: CFA
            // first, then RA, then FP. That lets j index both the accessor and the expected value.
            const accessor accessors[] = {sframe_fre_cfa_offset_value, sframe_fre_ra_offset_value,
                                          sframe_fre_fp_offset_value};
            for (unsigned j = 0; j < 3; j++) {
              const std::int32_t v = accessors[j](d.get(), &fre, &e);
              if (j < count) {
                EXPECT_EQ(e, 0);
                EXPECT_EQ(v, values[size][j]);
              } else {
                // A missing offset returns -1, which is also a possible offset, so only the error
                // code tells the two apart.
                EXPECT_EQ(e, SFRAME_E_NO_OFFSET);
                EXPECT_EQ(v, -1);
              }
            }
            // The offset bytes past the FRE's own are zero.
            const std::size_t used = count * (size == 0 ? 1 : size * 2);
            for (std::size_t b = used; b < SFRAME_FRE_OFFSET_BYTES; b++) EXPECT_EQ(fre.stack_offsets[b], 0);
          }
        }
}

TEST(SframeDecode, FlagsAndVersions) {
  struct row {
    std::uint8_t version, flags;
    int err;  // 0: decodes
  };
  // Flag bits 0 and 1 are accepted in any mix and versions 1 and 2 decode. An unknown flag or
  // version in a native section is reported as SFRAME_E_NO_MEMORY, so that code does not by itself
  // mean that an allocation failed.
  const row rows[] = {{2, 0, 0},   {2, 1, 0},   {2, 2, 0},   {2, 3, 0},   {1, 3, 0},
                      {2, 4, SFRAME_E_NO_MEMORY},  {2, 0x80, SFRAME_E_NO_MEMORY},
                      {3, 0, SFRAME_E_NO_MEMORY},  {0, 0, SFRAME_E_NO_MEMORY}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "version " << int{r.version} << " flags " << int{r.flags});
    section_spec s = literal_spec();
    s.version = r.version;
    s.flags = r.flags;
    int err = 0;
    decoder_ptr d = decode(build_section(s, false), &err);
    if (r.err != 0) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(err, r.err);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header.flags, r.flags);
    EXPECT_EQ(sframe_decoder_format_version(d.get()), r.version);
    std::uint32_t n, size;
    std::int32_t start;
    std::uint8_t info, rep;
    // The v1 accessor hands out no repetition size and works for both versions. The fuller one
    // also returns that size and refuses a version 1 section.
    EXPECT_EQ(sframe_decoder_fde_fields_v1(d.get(), 1, &n, &size, &start, &info), 0);
    EXPECT_EQ(sframe_decoder_fde_fields(d.get(), 1, &n, &size, &start, &info, &rep), r.version == 1 ? -1 : 0);
  }
}

// A non-zero fixed offset in the header stands for a value the FRE does not store, which moves the
// meaning of the stored ones. With {16, -16} and RA fixed at -8, the second stored offset is FP,
// not RA.
TEST(SframeDecode, FixedOffsetsDecideWhichOffsetIsWhich) {
  struct row {
    std::int8_t fixed_fp, fixed_ra;
    std::uint8_t size;
    std::vector<std::int32_t> offsets;
    int ra_err;
    std::int32_t ra;
    int fp_err;
    std::int32_t fp;
  };
  const row rows[] = {
      {0, 0, 0, {16, -8}, 0, -8, SFRAME_E_NO_OFFSET, 0},      // CFA, RA; no FP
      {0, -8, 0, {16, -16}, 0, -8, 0, -16},                    // RA fixed: the second is FP
      {-16, 0, 0, {16, -8}, 0, -8, 0, -16},                    // FP fixed
      {-16, -8, 0, {16}, 0, -8, 0, -16},                       // both fixed, CFA only
      {0, 0, 0, {16}, SFRAME_E_NO_OFFSET, 0, SFRAME_E_NO_OFFSET, 0},
      {0, 0, 1, {16, static_cast<std::int16_t>(0xfff8)}, 0, -8, SFRAME_E_NO_OFFSET, 0},  // 0xfff8 is -8
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "fixed fp " << int{r.fixed_fp} << " ra " << int{r.fixed_ra});
    section_spec s;
    s.fixed_fp = r.fixed_fp;
    s.fixed_ra = r.fixed_ra;
    const std::uint8_t info = sframe_fre_info(0, static_cast<unsigned>(r.offsets.size()), r.size, false);
    s.fdes = {{0, 16, 0, 0, {{0, info, r.offsets}}}};
    int err = 0;
    decoder_ptr d = decode(build_section(s, false), &err);
    ASSERT_NE(d, nullptr);
    // The CFA offset is expected to be 16 in every row: it is stored first whatever the header
    // fixes.
    expect_fre(d.get(), 0, 0, {0, info, 16, r.ra_err, r.ra, r.fp_err, r.fp});
  }
}

TEST(SframeDecode, AccessorsRefuseMissingAndInvalidFres) {
  int err = 0;
  decoder_ptr d = decode(little_section, &err);
  ASSERT_NE(d, nullptr);
  // Failure values differ by accessor: 255 for the base register, -1 for an offset and true for
  // the mangled question. A caller has to look at the error before using the result, above all for
  // the last one.
  EXPECT_EQ(sframe_fre_base_register(nullptr, &err), 255);
  EXPECT_EQ(err, SFRAME_E_FRE);
  EXPECT_EQ(sframe_fre_cfa_offset_value(d.get(), nullptr, &err), -1);
  EXPECT_EQ(err, SFRAME_E_FRE);
  EXPECT_TRUE(sframe_fre_ra_is_mangled(d.get(), nullptr, &err));
  EXPECT_EQ(err, SFRAME_E_FRE);

  sframe_row_entry bad{};
  // One info byte claims five offsets, the other uses size code 3, which has no width. Either
  // makes the whole FRE invalid, so even the CFA offset is refused.
  for (std::uint8_t info : {sframe_fre_info(0, 5, 0, false), sframe_fre_info(0, 1, 3, false)}) {
    bad.fre_info = info;
    err = 0;
    EXPECT_EQ(sframe_fre_cfa_offset_value(d.get(), &bad, &err), -1);
    EXPECT_EQ(err, SFRAME_E_FRE);
    EXPECT_EQ(sframe_fre_ra_offset_value(d.get(), &bad, &err), -1);
    EXPECT_EQ(err, SFRAME_E_FRE);
    EXPECT_TRUE(sframe_fre_ra_is_mangled(d.get(), &bad, &err));
    EXPECT_EQ(err, SFRAME_E_FRE);
  }
  // With both a null decoder and a bad FRE the argument error is the one reported.
  EXPECT_EQ(sframe_fre_fp_offset_value(nullptr, &bad, &err), -1);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);

  // 0x100 is the start of the first function, and the stub still answers null with an argument
  // error. Lookups by address go through sframe_decoder_fre_for_pc.
  EXPECT_EQ(sframe_decoder_fde_at_address_stub(d.get(), 0x100, &err), nullptr);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);
  EXPECT_EQ(sframe_decoder_fde_count(nullptr), 0u);
}

TEST(SframeDecode, FreTypeForSize) {
  // The choice goes by the size itself, not by the last address inside: a 256-byte function gets
  // type 1 although its last offset, 255, would fit one byte. A size that needs more than 32 bits
  // gives type 0.
  const std::pair<std::uint64_t, unsigned> rows[] = {
      {0, 0}, {255, 0}, {256, 1}, {65535, 1}, {65536, 2}, {0xffffffff, 2}, {0x100000000, 0}};
  for (auto [size, type] : rows) EXPECT_EQ(sframe_fre_type_for_size(size), type) << size;
}

TEST(SframeDecode, DecodeFreStaysInsideItsBytes) {
  // start 0x0102 (2 bytes), info: two 4-byte offsets, then 8 offset bytes
  const std::uint8_t bytes[] = {0x02, 0x01, 0x44, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff};
  // The FRE is exactly 2 + 1 + 2 * 4 = 11 bytes long, so each shorter length tried below cuts it
  // somewhere: in the start address, before the info byte or within the offsets.
  sframe_row_entry fre;
  std::size_t size = 0;
  ASSERT_EQ(sframe_decode_fre(bytes, sizeof bytes, &fre, SFRAME_FRE_TYPE_ADDR2, &size), 0);
  EXPECT_EQ(size, sizeof bytes);
  // This function does no swapping: it reads the start in host order, so the same two bytes give a
  // different number on a big-endian host.
  EXPECT_EQ(fre.fre_start_addr, std::endian::native == std::endian::little ? 0x0102u : 0x0201u);
  for (std::size_t avail = 0; avail < sizeof bytes; avail++)
    EXPECT_EQ(sframe_decode_fre(bytes, avail, &fre, SFRAME_FRE_TYPE_ADDR2, &size), -1) << avail;
  EXPECT_EQ(sframe_decode_fre(bytes, sizeof bytes, &fre, 3, &size), -1);
  EXPECT_EQ(sframe_decode_fre(bytes, sizeof bytes, nullptr, SFRAME_FRE_TYPE_ADDR2, &size), -1);
}

// The header's offsets place the FDE array and the FRE block, also when
// something lies between them.
TEST(SframeDecode, FreBlockIsWhereTheHeaderSaysEvenAfterAGap) {
  std::vector<std::uint8_t> b = little_section;
  b.insert(b.begin() + fres, {0xaa, 0xbb, 0xcc, 0xdd});
  // The four inserted bytes move the FRE block to 72, and 28 + 0x2c = 72. The FDEs need no change
  // because their first-FRE positions count from the start of the block. The FRE length also stays
  // 16, since the gap is no part of it.
  put32(b, 24, 0x2c);  // fre_offset: 4 bytes past the FDE array
  int err = 0;
  decoder_ptr d = decode(b, &err);
  ASSERT_NE(d, nullptr) << err;
  expect_literal_contents(d.get());
}

// Sections whose header or layout does not hold together.
TEST(SframeDecode, DamagedSectionsAreRefused) {
  struct row {
    const char *what;
    bool big;
    // A plain function pointer is enough because the lambdas capture nothing; they only use the
    // constants above.
    void (*damage)(std::vector<std::uint8_t> &b);
    int err;
  };
  // Several values are picked to wrap in 32 bits. 0x40000000 FDEs of 20 bytes come to 0 modulo
  // 2^32, and 28 + 0xfffffff0 comes to 12, so sums done in 32 bits would let them through. Others
  // miss narrowly: 0x11 is one byte more than the 16 of the FRE block. The info byte 0x2e claims
  // seven 2-byte offsets where six bytes are left. On a little-endian host the big-endian rows are
  // the foreign ones, and there version 3 gives SFRAME_E_BUFFER, unlike in FlagsAndVersions.
  const row rows[] = {
      {"27 bytes", false, [](auto &b) { b.resize(27); }, SFRAME_E_BUFFER},
      {"magic", false, [](auto &b) { b[0] = 0x34; }, SFRAME_E_BUFFER},
      {"fre_offset below fde_offset", false, [](auto &b) { put32(b, 20, 0x30); }, SFRAME_E_NO_MEMORY},
      {"FDE array past the end", false, [](auto &b) { put32(b, 8, 4); }, SFRAME_E_BUFFER},
      {"FDE count overflowing", false, [](auto &b) { put32(b, 8, 0x40000000); }, SFRAME_E_BUFFER},
      {"FRE block past the end", false, [](auto &b) { put32(b, 16, 0x11); }, SFRAME_E_BUFFER},
      {"FRE length overflowing", false, [](auto &b) { put32(b, 16, 0xffffffff); }, SFRAME_E_BUFFER},
      {"fre_offset past the end", false, [](auto &b) { put32(b, 24, 0xfffffff0); }, SFRAME_E_BUFFER},
      {"auxiliary header past the end", false, [](auto &b) { b[7] = 200; }, SFRAME_E_BUFFER},
      // A foreign section is walked FDE by FDE and FRE by FRE as it is swapped.
      {"foreign: trailing byte", true, [](auto &b) { b.push_back(0); }, SFRAME_E_BUFFER},
      {"foreign: FRE count too high", true, [](auto &b) { put32(b, fde1 + 12, 2, true); }, SFRAME_E_BUFFER},
      {"foreign: FRE count too low", true, [](auto &b) { put32(b, fde0 + 12, 1, true); }, SFRAME_E_BUFFER},
      {"foreign: FRE total wrong", true, [](auto &b) { put32(b, 12, 4, true); }, SFRAME_E_BUFFER},
      {"foreign: first FRE far away", true, [](auto &b) { put32(b, fde1 + 8, 0xfffffff0, true); }, SFRAME_E_BUFFER},
      {"foreign: fre_type 3", true, [](auto &b) { b[fde1 + 16] = 3; }, SFRAME_E_BUFFER},
      {"foreign: FRE offsets past the end", true, [](auto &b) { b[fres + 9] = 0x2e; }, SFRAME_E_BUFFER},
      {"foreign: FDE count too high", true, [](auto &b) { put32(b, 8, 3, true); }, SFRAME_E_BUFFER},
      {"foreign: version 3", true, [](auto &b) { b[2] = 3; }, SFRAME_E_BUFFER},
      {"foreign: huge FRE count", true, [](auto &b) { put32(b, fde0 + 12, 0xffffffff, true); }, SFRAME_E_BUFFER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> b = r.big ? big_section : little_section;
    r.damage(b);
    int err = 0;
    decoder_ptr d = decode(b, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err, r.err);
  }
  int err = 0;
  // An empty length and a null pointer are argument errors, unlike the 27-byte section above,
  // which is a buffer error for being shorter than its header.
  EXPECT_EQ(sframe_decode(little_section.data(), 0, &err), nullptr);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);
  EXPECT_EQ(sframe_decode(nullptr, 84, &err), nullptr);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);
}

// A native section is not walked at decoding: its FDEs' FRE counts and
// offsets are checked against the FRE block when FREs are read.
TEST(SframeDecode, FreReadsStayInsideTheFreBlock) {
  // fde and fre name the read that must fail, while decoding itself must succeed. That needs
  // little_section to be native, as it is on a little-endian host; a foreign section would be
  // walked and refused earlier.
  struct row {
    const char *what;
    void (*damage)(std::vector<std::uint8_t> &b);
    std::uint32_t fde, fre;
  };
  // The second function's FRE fills bytes 7 to 15 of the 16-byte block. A second one would begin
  // at 16, the end, and one placed at 14 has room for its 2-byte start but not for its info byte.
  // Asking for FRE 1 means stepping over FRE 0, so an info byte of 0x1e there, fifteen offsets,
  // stops the walk. A start of 4 in a function of 4 bytes is already outside.
  const row rows[] = {
      {"FRE count beyond the block", [](auto &b) { put32(b, fde1 + 12, 2); }, 1, 1},
      {"huge FRE count", [](auto &b) { put32(b, fde1 + 12, 0xffffffff); }, 1, 5},
      {"first FRE at the block's end", [](auto &b) { put32(b, fde1 + 8, 16); }, 1, 0},
      {"first FRE past the block", [](auto &b) { put32(b, fde1 + 8, 0xfffffff0); }, 1, 0},
      {"FRE cut by the block's end", [](auto &b) { put32(b, fde1 + 8, 14); }, 1, 0},
      {"five offsets", [](auto &b) { b[fres + 1] = sframe_fre_info(0, 5, 0, false); }, 0, 0},
      {"offset size 3", [](auto &b) { b[fres + 1] = sframe_fre_info(0, 1, 3, false); }, 0, 0},
      {"bad FRE before the one asked for", [](auto &b) { b[fres + 1] = 0x1e; }, 0, 1},
      {"fre_type 3", [](auto &b) { b[fde1 + 16] = 3; }, 1, 0},
      {"start past the function", [](auto &b) { put32(b, fde0 + 4, 4); }, 0, 1},
      {"start in a function of size 0", [](auto &b) { put32(b, fde0 + 4, 0); }, 0, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> b = little_section;
    r.damage(b);
    int err = 0;
    decoder_ptr d = decode(b, &err);
    ASSERT_NE(d, nullptr);
    sframe_row_entry fre;
    // Fills the FRE with a pattern, so the loop below can show that a failed read leaves the
    // caller's offset bytes untouched.
    std::memset(&fre, 0x5a, sizeof fre);
    EXPECT_EQ(sframe_decoder_get_fre(d.get(), r.fde, r.fre, &fre), -1);
    for (std::uint8_t byte : fre.stack_offsets) EXPECT_EQ(byte, 0x5a);
  }
  // The one FRE of a function of size 0 starts at 0.
  std::vector<std::uint8_t> b = little_section;
  put32(b, fde0 + 4, 0);
  int err = 0;
  decoder_ptr d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  sframe_row_entry fre;
  EXPECT_EQ(sframe_decoder_get_fre(d.get(), 0, 0, &fre), 0);
}

// Functions in address order, as the sorted flag promises. The CFA offsets are all different, so
// the one returned tells which row was found. The third function's only FRE starts at 2, which
// leaves its first two bytes without a row.
section_spec lookup_spec(std::uint8_t flags) {
  section_spec s;
  s.flags = flags;
  const std::uint8_t one = sframe_fre_info(0, 1, 0, false);
  s.fdes = {{-0x100, 0x40, 0x00, 0, {{0, one, {4}}}},
            {0x100, 0x40, 0x00, 0, {{0, one, {8}}, {4, one, {16}}, {0x10, one, {24}}}},
            {0x200, 0x100, 0x01, 0, {{2, one, {32}}}},
            {0x1000, 0x100, 0x10, 16, {{0, one, {1}}, {8, one, {2}}}}};  // repeats every 16 bytes
  return s;
}

TEST(SframeDecode, FreForPcFindsTheCoveringRow) {
  // A row covers from its start up to the next row's, and a function's end is exclusive: 0x13f is
  // found and 0x140 is not. In the repeating function the offset is first reduced modulo 16, so
  // 0x1013 is 0x13, then 3, and gets row 0 with CFA 1. The function's range still applies before
  // that, so 0x1110 finds nothing.
  const std::pair<std::int32_t, std::int32_t> rows[] = {
      // pc, CFA offset (-1: no FRE covers it)
      {-0x200, -1}, {-0x100, 4}, {-0xc1, 4}, {-0xc0, -1}, {0xff, -1},  {0x100, 8},   {0x103, 8},
      {0x104, 16},  {0x10f, 16}, {0x110, 24}, {0x13f, 24}, {0x140, -1}, {0x201, -1}, {0x202, 32},
      {0x2ff, 32},  {0x300, -1}, {0x1003, 1}, {0x100a, 2}, {0x1013, 1}, {0x101f, 2}, {0x10ff, 2}, {0x1100, -1}, {0x1110, -1},
  };
  for (bool big : {false, true}) {
    int err = 0;
    decoder_ptr d = decode(build_section(lookup_spec(SFRAME_F_FDE_SORTED), big), &err);
    ASSERT_NE(d, nullptr);
    for (auto [pc, cfa] : rows) {
      SCOPED_TRACE(testing::Message() << "big " << big << " pc " << pc);
      sframe_row_entry fre;
      const int found = sframe_decoder_fre_for_pc(d.get(), pc, &fre);
      // The return value is only a status. The FRE is looked into after success alone, since a
      // failed lookup need not have filled it.
      EXPECT_EQ(found, cfa == -1 ? -1 : 0);
      if (found == 0) {
        EXPECT_EQ(sframe_fre_cfa_offset_value(d.get(), &fre, &err), cfa);
      }
    }
  }
}

TEST(SframeDecode, FreForPcRefusals) {
  int err = 0;
  sframe_row_entry fre;
  decoder_ptr unsorted = decode(build_section(lookup_spec(0), false), &err);
  ASSERT_NE(unsorted, nullptr);
  // The same address is found when the section is marked sorted, so the missing flag alone causes
  // the refusal.
  EXPECT_EQ(sframe_decoder_fre_for_pc(unsorted.get(), 0x100, &fre), -1);

  section_spec s = lookup_spec(SFRAME_F_FDE_SORTED);
  // With a repetition size of 0 there is nothing to reduce the offset by, so lookups in that
  // function fail. The other functions of the same section still answer, as the lookup of 0x100
  // shows.
  s.fdes[3].repeat_size = 0;
  decoder_ptr no_repeat = decode(build_section(s, false), &err);
  ASSERT_NE(no_repeat, nullptr);
  EXPECT_EQ(sframe_decoder_fre_for_pc(no_repeat.get(), 0x1003, &fre), -1);
  EXPECT_EQ(sframe_decoder_fre_for_pc(no_repeat.get(), 0x100, &fre), 0);
  EXPECT_EQ(sframe_decoder_fre_for_pc(no_repeat.get(), 0x100, nullptr), -1);

  // A lookup whose FRE count runs past the block fails at the missing FRE.
  std::vector<std::uint8_t> b = little_section;
  put32(b, fde1 + 12, 3);
  decoder_ptr d = decode(b, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(sframe_decoder_fre_for_pc(d.get(), 0x300, &fre), -1);
  // Only the second FDE's count was changed, so the first function still answers: 0x104 is offset
  // 4, where its second FRE starts.
  EXPECT_EQ(sframe_decoder_fre_for_pc(d.get(), 0x104, &fre), 0);
}

TEST(SframeDecode, ReleaseClearsThePointerAndAcceptsNull) {
  int err = 0;
  // Held as a raw pointer because release takes the pointer's address and sets it to null. That is
  // what makes the second call below harmless, and a null address is accepted as well.
  sframe_decoder_state *d = sframe_decode(big_section.data(), big_section.size(), &err);
  ASSERT_NE(d, nullptr);
  sframe_release_decoder(&d);
  EXPECT_EQ(d, nullptr);
  sframe_release_decoder(&d);
  sframe_release_decoder(nullptr);
}

// The switch is read once, at the first decode of the process, so the
// trace is checked in a process of its own.
TEST(SframeDecodeDeathTest, TraceWhenAskedFor) {
  // The threadsafe style runs the test binary afresh for the child, so no earlier decode has read
  // the switch there. setenv must still come before the first sframe_decode. The expected text is
  // matched against the child's standard error, with 40 being two FDEs of 20 bytes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SFRAME_DEBUG", "1", 1);
        int err = 0;
        sframe_decoder_state *d = sframe_decode(little_section.data(), little_section.size(), &err);
        sframe_release_decoder(&d);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "sframe_decode: magic=0xdee2 version=2 flags=1\n40 total fidx size\n16 total fre bytes\n");
}

}  // namespace
