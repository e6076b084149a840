// SFrame encoder: what is encoded decodes back to the same FDEs and FREs in
// either byte order, the FDEs come out sorted by start address with their
// FREs where they were added, and data that does not fit the format is
// refused with an error code instead of being written.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "sframe/sframe_test_support.h"

using namespace sftest;

namespace {

// Encoder cases fill an encoder, write it out and check the bytes, the error code or the decoded
// result. A section_spec serves as both input and expectation: add_all feeds it to the encoder and
// expect_decodes_to compares the decoder's output with it. In the same way, row makes the records
// that go in and the records that decoded FREs are compared with. An FDE has to be appended before
// its FREs, and writing comes last.
sframe_row_entry row(std::uint32_t start, std::uint8_t info, std::vector<std::int32_t> offsets) {
  // Zeroed because expect_decodes_to compares the whole stack_offsets array, including the bytes
  // past the last offset.
  sframe_row_entry fre{};
  fre.fre_start_addr = start;
  fre.fre_info = info;
  // The size code is in bits 5 and 6 of info: 0x03 gives 1 byte, 0x27 gives 2 and 0x45 gives 4.
  const int width = offset_width(info);
  // Offsets are packed without gaps, low byte first. With width 2, -300 is 0xfed4 and is stored as
  // d4 fe.
  for (std::size_t i = 0; i < offsets.size(); i++)
    for (int b = 0; b < width; b++)
      fre.stack_offsets[i * width + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(offsets[i]) >> (8 * b));
  // The record holds offsets in the host's byte order. Each group of width bytes is reversed by
  // itself, so the offsets keep their places.
  if (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < offsets.size(); i++) std::reverse(fre.stack_offsets + i * width, fre.stack_offsets + (i + 1) * width);
  return fre;
}

// Takes the FRE by value so that the result of row can be passed directly, although the library
// wants a pointer.
int add_fre(sframe_encoder_state *e, std::uint32_t fde_index, sframe_row_entry fre) {
  return sframe_encoder_add_fre(e, fde_index, &fre);
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failure the caller gets a null encoder.
encoder_ptr make_encoder(std::uint8_t abi, std::int8_t fixed_fp = 0, std::int8_t fixed_ra = 0) {
  int err = 0;
  encoder_ptr e(sframe_encoder_create(2, 0, abi, fixed_fp, fixed_ra, &err));
  EXPECT_NE(e, nullptr) << err;
  return e;
}

// Adds the section's FDEs and FREs in the order the case lists them.
void add_all(sframe_encoder_state *e, const section_spec &s) {
  for (const fde_spec &fde : s.fdes) {
    // The number of FREs is declared here, before any is added. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(sframe_encoder_append_fde(e, fde.start, fde.size, fde.info, fde.repeat_size,
                                        static_cast<std::uint32_t>(fde.fres.size())),
              0);
    // FREs are addressed by the FDE's place in order of addition, which for the one just appended
    // is the count less one.
    const std::uint32_t index = sframe_encoder_fde_count(e) - 1;
    for (const fre_spec &fre : fde.fres) ASSERT_EQ(add_fre(e, index, row(fre.start, fre.info, fre.offsets)), 0);
  }
}

// Copies the section out of the encoder's result. An empty vector means that the write failed,
// with the reason in *err.
std::vector<std::uint8_t> write(sframe_encoder_state *e, int *err) {
  std::size_t size = 0;
  std::uint8_t *bytes = sframe_encoder_write_sframe(e, &size, err);
  if (bytes == nullptr) return {};
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

// The decoded section holds the case's FDEs in start order, each with its
// own FREs.
void expect_decodes_to(const std::vector<std::uint8_t> &bytes, const section_spec &s) {
  int err = 0;
  decoder_ptr d = decode(bytes, &err);
  ASSERT_NE(d, nullptr) << err;
  // make_encoder passes flags of 0, so the sorted bit has to come from the encoder itself.
  EXPECT_EQ(d->header.flags & SFRAME_F_FDE_SORTED, SFRAME_F_FDE_SORTED);
  EXPECT_EQ(sframe_decoder_abi_code(d.get()), s.abi);
  EXPECT_EQ(sframe_decoder_header_fixed_fp(d.get()), s.fixed_fp);
  EXPECT_EQ(sframe_decoder_header_fixed_ra(d.get()), s.fixed_ra);
  std::vector<fde_spec> sorted = s.fdes;
  // Starts are compared as signed numbers: -0x10 goes before 0x100, while as unsigned it would be
  // 0xfffffff0 and go last.
  std::stable_sort(sorted.begin(), sorted.end(), [](const fde_spec &a, const fde_spec &b) { return a.start < b.start; });
  ASSERT_EQ(sframe_decoder_fde_count(d.get()), sorted.size());
  for (std::uint32_t i = 0; i < sorted.size(); i++) {
    SCOPED_TRACE(testing::Message() << "FDE " << i);
    std::uint32_t n, size;
    std::int32_t start;
    std::uint8_t info, rep;
    ASSERT_EQ(sframe_decoder_fde_fields(d.get(), i, &n, &size, &start, &info, &rep), 0);
    EXPECT_EQ(start, sorted[i].start);
    EXPECT_EQ(size, sorted[i].size);
    EXPECT_EQ(info, sorted[i].info);
    EXPECT_EQ(rep, sorted[i].repeat_size);
    // Fatal on a mismatch, because the loop below uses n to index the expected FREs.
    ASSERT_EQ(n, sorted[i].fres.size());
    for (std::uint32_t k = 0; k < n; k++) {
      sframe_row_entry fre;
      ASSERT_EQ(sframe_decoder_get_fre(d.get(), i, k, &fre), 0);
      const fre_spec &want = sorted[i].fres[k];
      const sframe_row_entry expected = row(want.start, want.info, want.offsets);
      EXPECT_EQ(fre.fre_start_addr, want.start);
      EXPECT_EQ(fre.fre_info, want.info);
      EXPECT_EQ(std::memcmp(fre.stack_offsets, expected.stack_offsets, sizeof fre.stack_offsets), 0);
    }
  }
}

// The FDEs are out of start order, so the sort has work to do, and between them they use 1-, 2-
// and 4-byte FRE starts and 1-, 2- and 4-byte offsets.
section_spec mixed_section(std::uint8_t abi, std::int8_t fixed_fp, std::int8_t fixed_ra) {
  section_spec s;
  s.abi = abi;
  s.fixed_fp = fixed_fp;
  s.fixed_ra = fixed_ra;
  // Several values sit on a limit: FRE start 0xff is the last of a 0x100-byte function and the
  // largest that 1 byte could hold, 0x1fffe needs the 4-byte form, info 0x80 carries no offsets,
  // and the function of size 0 has an FRE at 0.
  s.fdes = {
      {0x4000, 0x20000, 0x02, 0, {{0, 0x03, {16}}, {0x1fffe, 0x45, {-70000, 0x12345678}}}},
      {-0x10, 0x100, 0x01, 0, {{0, 0x27, {-300, 0x1234, -32768}}, {0xff, 0x80, {}}}},
      {0x100, 0x80, 0x00, 0, {{0, 0x02, {8}}, {1, 0x04, {16, -8}}, {0x7f, 0x06, {24, -8, -16}}}},
      {0x1000, 0x40, 0x10, 16, {{0, 0x03, {8}}, {11, 0x03, {16}}}},
      {0x200, 0, 0x00, 0, {{0, 0x02, {8}}}},
  };
  return s;
}

TEST(SframeEncode, EncodedSectionsDecodeBack) {
  struct config {
    std::uint8_t abi;
    std::int8_t fixed_fp, fixed_ra;
  };
  // ABI code 1 takes the big-endian path, the others the little-endian one. The fixed offsets are
  // tried both as 0 and as negative values, which must keep their sign through a one-byte field.
  for (const config &c : {config{1, 0, 0}, config{3, 0, -8}, config{2, -16, 0}, config{1, -16, -8}}) {
    SCOPED_TRACE(testing::Message() << "abi " << int{c.abi});
    section_spec s = mixed_section(c.abi, c.fixed_fp, c.fixed_ra);
    encoder_ptr e = make_encoder(c.abi, c.fixed_fp, c.fixed_ra);
    add_all(e.get(), s);
    int err = 0;
    std::vector<std::uint8_t> bytes = write(e.get(), &err);
    ASSERT_FALSE(bytes.empty()) << err;
    expect_decodes_to(bytes, s);
  }
}

// ABI code 1 is written big-endian, every other code little-endian.
TEST(SframeEncode, ByteOrderFollowsTheAbiCode) {
  const std::pair<std::uint8_t, std::vector<std::uint8_t>> rows[] = {
      {1, {0xde, 0xe2}}, {2, {0xe2, 0xde}}, {3, {0xe2, 0xde}}};
  for (const auto &[abi, magic] : rows) {
    section_spec s;
    s.abi = abi;
    // build_section writes the flags it is given, while the encoder sets this bit itself, so the
    // spec must name it for the bytes to match.
    s.flags = SFRAME_F_FDE_SORTED;
    s.fdes = {{0x10, 0x20, 0, 0, {{0, 0x03, {16}}}}};
    encoder_ptr e = make_encoder(abi);
    add_all(e.get(), s);
    int err = 0;
    std::vector<std::uint8_t> bytes = write(e.get(), &err);
    // Header, one FDE, and one FRE of three bytes: start, info and a single 1-byte offset.
    ASSERT_EQ(bytes.size(), 28u + 20u + 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 2), magic) << int{abi};
    // Byte for byte what the format's tables give for this section.
    EXPECT_EQ(bytes, build_section(s, abi == 1));
  }
}

TEST(SframeEncode, FdesAreSortedAndFresStayInAdditionOrder) {
  section_spec s;
  s.fdes = {{0x200, 0x10, 0, 0, {{0, 0x03, {1}}}},
            {-0x10, 0x10, 0, 0, {{0, 0x03, {2}}, {4, 0x03, {3}}}},
            {0x100, 0x10, 0, 0, {{0, 0x03, {4}}}}};
  encoder_ptr e = make_encoder(3);
  add_all(e.get(), s);
  int err = 0;
  std::vector<std::uint8_t> bytes = write(e.get(), &err);
  // Three FDEs of 20 bytes and four FREs of 3 bytes. The FREs of 0x200 were added first and stay
  // at offset 0, the two of -0x10 follow at 3, and the one of 0x100 is at 9.
  ASSERT_EQ(bytes.size(), 28u + 60u + 12u);
  EXPECT_EQ(bytes[3] & SFRAME_F_FDE_SORTED, SFRAME_F_FDE_SORTED);
  // FDE starts in file order, and each FDE's first_fre_offset.
  const std::pair<std::int32_t, std::uint32_t> fdes[] = {{-0x10, 3}, {0x100, 9}, {0x200, 0}};
  for (int i = 0; i < 3; i++) {
    std::int32_t start;
    std::uint32_t first;
    // FDE i begins at 28 + 20 * i, with func_start first and first_fre_offset 8 bytes into it.
    std::memcpy(&start, &bytes[28 + 20 * i], 4);
    std::memcpy(&first, &bytes[28 + 20 * i + 8], 4);
    // ABI code 3 is written little-endian, so a big-endian host has to swap what it copied.
    if (std::endian::native == std::endian::big) {
      start = static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(start)));
      first = __builtin_bswap32(first);
    }
    EXPECT_EQ(start, fdes[i].first) << i;
    EXPECT_EQ(first, fdes[i].second) << i;
  }
  // The FREs begin at 28 + 3 * 20 = 88. Their last bytes read 1, 2, 3, 4, the order of addition
  // and not of the sorted FDEs.
  const std::vector<std::uint8_t> fre_block(bytes.begin() + 88, bytes.end());
  EXPECT_EQ(fre_block, (std::vector<std::uint8_t>{0, 3, 1, 0, 3, 2, 4, 3, 3, 0, 3, 4}));
  expect_decodes_to(bytes, s);
}

TEST(SframeEncode, TablesGrowPastTheirFirstRecords) {
  section_spec s;
  s.abi = 1;
  // Starts fall as i grows, so the sort has to reverse the whole table. The remainder by 100 keeps
  // each offset within a signed byte.
  for (int i = 0; i < 130; i++)
    s.fdes.push_back({0x1000 - 0x10 * i, 0x10, 0, 0, {{0, 0x03, {i % 100}}, {8, 0x03, {-i % 100}}}});
  encoder_ptr e = make_encoder(1);
  add_all(e.get(), s);
  // Both capacities fit growth in steps of 64: 130 FDEs need three steps, 192, and 260 FREs need
  // five, 320. Doubling from 64 would give 256 and 512.
  EXPECT_EQ(e->fdes->capacity, 192u);
  EXPECT_EQ(e->fres->capacity, 320u);
  int err = 0;
  std::vector<std::uint8_t> bytes = write(e.get(), &err);
  ASSERT_EQ(bytes.size(), 28u + 130u * 20u + 260u * 3u);
  expect_decodes_to(bytes, s);
}

TEST(SframeEncode, SizeOfASmallSection) {
  encoder_ptr e = make_encoder(3);
  ASSERT_EQ(sframe_encoder_append_fde(e.get(), 0, 0x10, 0, 0, 1), 0);
  ASSERT_EQ(add_fre(e.get(), 0, row(0, 0x03, {16})), 0);
  ASSERT_EQ(sframe_encoder_append_fde(e.get(), 0x10, 0x10, 0, 0, 1), 0);
  ASSERT_EQ(add_fre(e.get(), 1, row(0, 0x06, {16, -8, -16})), 0);
  int err = 0;
  // The first FRE takes 3 bytes and the second, with three offsets, 5.
  EXPECT_EQ(write(e.get(), &err).size(), 28u + 40u + 8u);
  // Writing again gives the same section.
  EXPECT_EQ(write(e.get(), &err).size(), 28u + 40u + 8u);
}

TEST(SframeEncode, HeaderAccessors) {
  encoder_ptr e = make_encoder(3);
  EXPECT_EQ(sframe_encoder_header_length(e.get()), 28u);
  EXPECT_EQ(sframe_encoder_abi_code(e.get()), 3);
  EXPECT_EQ(sframe_encoder_format_version(e.get()), 2);
  EXPECT_EQ(sframe_encoder_fde_count(e.get()), 0u);
  ASSERT_EQ(sframe_encoder_append_fde_v1(e.get(), 0, 0x10, 0, 0), 0);
  EXPECT_EQ(sframe_encoder_fde_count(e.get()), 1u);
  // A null encoder reads as 0, so a count of 0 does not tell it from an encoder without FDEs.
  EXPECT_EQ(sframe_encoder_abi_code(nullptr), 0);
  EXPECT_EQ(sframe_encoder_fde_count(nullptr), 0u);
}

TEST(SframeEncode, OnlyVersionTwoIsWritten) {
  for (std::uint8_t version : {0, 1, 3}) {
    int err = 0;
    EXPECT_EQ(sframe_encoder_create(version, 0, 3, 0, 0, &err), nullptr);
    EXPECT_EQ(err, SFRAME_E_VERSION);
  }
}

TEST(SframeEncode, FresThatDoNotFitAreRefused) {
  struct row_case {
    const char *what;
    std::uint32_t func_size;
    std::uint8_t func_info;
    std::uint32_t fde_index;
    sframe_row_entry fre;
  };
  // A start must be below the function's size, so 0x10 is refused in a function of 0x10 bytes. A
  // function of size 0 takes a start of 0, as mixed_section shows, but not 1.
  const row_case rows[] = {
      {"start past a small function", 200, 0x00, 0, row(300, 0x03, {16})},
      {"start past the function", 0x10, 0x02, 0, row(0x10, 0x03, {16})},
      {"start in a function of size 0", 0, 0x02, 0, row(1, 0x03, {16})},
      {"five offsets", 0x10, 0x00, 0, row(0, sframe_fre_info(0, 5, 0, false), {})},
      {"offset size 3", 0x10, 0x00, 0, row(0, sframe_fre_info(0, 1, 3, false), {})},
      {"no such FDE", 0x10, 0x00, 1, row(0, 0x03, {16})},
      {"fre_type 3", 0x10, 0x03, 0, row(0, 0x03, {16})},
  };
  for (const row_case &r : rows) {
    SCOPED_TRACE(r.what);
    encoder_ptr e = make_encoder(3);
    // Appending accepts even fre_type 3; that row is refused only when its FRE is added.
    ASSERT_EQ(sframe_encoder_append_fde(e.get(), 0, r.func_size, r.func_info, 0, 1), 0);
    EXPECT_EQ(add_fre(e.get(), r.fde_index, r.fre), -1);
    // A refused FRE must leave both totals untouched, since they describe what a later write would
    // hold.
    EXPECT_EQ(e->fre_bytes, 0u);
    EXPECT_EQ(e->header.sfh_num_fres, 0u);
  }
  encoder_ptr e = make_encoder(3);
  EXPECT_EQ(sframe_encoder_add_fre(e.get(), 0, nullptr), -1);
  EXPECT_EQ(sframe_encoder_add_fre(nullptr, 0, &rows[0].fre), -1);
  EXPECT_EQ(sframe_encoder_append_fde(nullptr, 0, 0, 0, 0, 0), -1);
}

// Each FDE's FREs are written right after the previous FDE's, so an FRE
// added to an earlier FDE would land under the wrong function.
TEST(SframeEncode, FresGoOnlyToTheLastFde) {
  encoder_ptr e = make_encoder(3);
  ASSERT_EQ(sframe_encoder_append_fde(e.get(), 0, 0x10, 0, 0, 1), 0);
  ASSERT_EQ(add_fre(e.get(), 0, row(0, 0x03, {16})), 0);
  ASSERT_EQ(sframe_encoder_append_fde(e.get(), 0x10, 0x10, 0, 0, 1), 0);
  // Start 4 fits the first function and the row is well formed, so only the FDE index can cause
  // the refusal.
  EXPECT_EQ(add_fre(e.get(), 0, row(4, 0x03, {8})), -1);
  ASSERT_EQ(add_fre(e.get(), 1, row(0, 0x03, {24})), 0);
  section_spec s;
  s.fdes = {{0, 0x10, 0, 0, {{0, 0x03, {16}}}}, {0x10, 0x10, 0, 0, {{0, 0x03, {24}}}}};
  int err = 0;
  expect_decodes_to(write(e.get(), &err), s);
}

TEST(SframeEncode, WritesThatCannotBeMadeAreRefused) {
  struct write_case {
    const char *what;
    // A plain function pointer, so the lambdas below cannot capture and work only on the encoder
    // passed in.
    void (*fill)(sframe_encoder_state *e);
  };
  const write_case rows[] = {
      {"nothing added", [](sframe_encoder_state *) {}},
      {"FDEs without FREs", [](sframe_encoder_state *e) { sframe_encoder_append_fde(e, 0, 0x10, 0, 0, 0); }},
      // The start address fits the function but not the 1-byte field.
      {"start 300 in 1 byte",
       [](sframe_encoder_state *e) {
         // Size 1000 lets start 300 through when it is added, but info 0x00 gives starts 1 byte,
         // at most 255, so the write fails.
         sframe_encoder_append_fde(e, 0, 1000, 0x00, 0, 1);
         sframe_row_entry fre = row(300, 0x03, {16});
         EXPECT_EQ(sframe_encoder_add_fre(e, 0, &fre), 0);
       }},
      {"start 0x10000 in 2 bytes",
       [](sframe_encoder_state *e) {
         // Info 0x01 gives starts 2 bytes, at most 0xffff, one less than this start.
         sframe_encoder_append_fde(e, 0, 0x20000, 0x01, 0, 1);
         sframe_row_entry fre = row(0x10000, 0x03, {16});
         EXPECT_EQ(sframe_encoder_add_fre(e, 0, &fre), 0);
       }},
      {"an FDE of fre_type 5 among good ones",
       [](sframe_encoder_state *e) {
         sframe_encoder_append_fde(e, 0, 0x10, 0x00, 0, 1);
         sframe_row_entry fre = row(0, 0x03, {16});
         EXPECT_EQ(sframe_encoder_add_fre(e, 0, &fre), 0);
         // The append succeeds and the FDE has no FREs, yet its type alone makes the write refuse
         // the whole section.
         sframe_encoder_append_fde(e, 0x10, 0x10, 0x05, 0, 0);
       }},
  };
  for (const write_case &r : rows) {
    SCOPED_TRACE(r.what);
    encoder_ptr e = make_encoder(1);
    r.fill(e.get());
    int err = 0;
    // Starts at a value other than 0 to show that a failed write resets it.
    std::size_t size = 99;
    EXPECT_EQ(sframe_encoder_write_sframe(e.get(), &size, &err), nullptr);
    EXPECT_EQ(err, SFRAME_E_BUFFER);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(e->sfe_data, nullptr);
  }
  int err = 0;
  std::size_t size = 99;
  EXPECT_EQ(sframe_encoder_write_sframe(nullptr, &size, &err), nullptr);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);
  EXPECT_EQ(size, 0u);
  encoder_ptr e = make_encoder(3);
  // The error pointer may be null: the write still fails, without reporting a code.
  EXPECT_EQ(sframe_encoder_write_sframe(e.get(), &size, nullptr), nullptr);
}

TEST(SframeEncode, FuncInfoAndStartOrder) {
  int err = -1;
  // The FDE type goes in the high four bits and the FRE type in the low four: 1 << 4 | 2 is 0x12.
  EXPECT_EQ(sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR4, SFRAME_FDE_TYPE_PCMASK, &err), 0x12);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC, &err), 0x00);
  EXPECT_EQ(sframe_fde_create_func_info(3, 0, &err), -1);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);
  // Cleared so that the next call has to set the error itself.
  err = 0;
  EXPECT_EQ(sframe_fde_create_func_info(0, 2, &err), -1);
  EXPECT_EQ(err, SFRAME_E_ARGUMENT);

  sframe_function_entry a{}, b{};
  // A negative start shows that the order is signed; as unsigned, -1 would come after 1.
  a.func_start = -1;
  b.func_start = 1;
  EXPECT_EQ(sframe_fde_start_order(&a, &b), -1);
  EXPECT_EQ(sframe_fde_start_order(&b, &a), 1);
  EXPECT_EQ(sframe_fde_start_order(&a, &a), 0);
}

TEST(SframeEncode, ReleaseClearsThePointerAndAcceptsNull) {
  int err = 0;
  // Held as a raw pointer, because encoder_release passes the address of its own copy and the
  // cleared pointer could not be seen through encoder_ptr.
  sframe_encoder_state *e = sframe_encoder_create(2, 0, 3, 0, 0, &err);
  ASSERT_NE(e, nullptr);
  sframe_encoder_append_fde(e, 0, 0x10, 0, 0, 1);
  sframe_row_entry fre = row(0, 0x03, {16});
  sframe_encoder_add_fre(e, 0, &fre);
  std::size_t size;
  // Written before the release so that the encoder is let go with FDEs, FREs and a finished
  // section in it.
  ASSERT_NE(sframe_encoder_write_sframe(e, &size, &err), nullptr);
  sframe_release_encoder(&e);
  EXPECT_EQ(e, nullptr);
  // The pointer is null by now, so this releases nothing; the next call passes no pointer at all.
  sframe_release_encoder(&e);
  sframe_release_encoder(nullptr);
}

}  // namespace
