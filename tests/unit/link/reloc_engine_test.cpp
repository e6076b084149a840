// The howto relocation engine: overflow checks, field access in both byte
// orders, applying relocations to contents, the final-link field operation
// and neutralising.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oxl.h"
#include "oxl_link.h"

namespace {

// A bare handle of an ARM vector: enough for the engine, which reads only
// the vector's byte order, the architecture and the access direction.
struct fake_handle {
  // The handle is zeroed and never opened, so no file stands behind it and there is nothing to
  // close.
  oxl h{};
  // The access mode matters to the bounds check: a readable handle is held to an input section's
  // `rawsize` when that is set, while a write-only one goes by `size`. Tests that don't care take
  // the read default.
  explicit fake_handle(const char *target, oxl_access_mode mode = OXL_ACCESS_READ) {
    h.xvec = oxl_lookup_target_name(target);
    h.arch_info = oxl_find_arch_record(OXL_ARCH_ARM, 0);
    h.state.direction = mode;
    h.filename = "fake.o";
  }
};

// Builds a howto with just the properties a case varies. The single mask is passed twice, so an
// addend already in the field is taken from the same bits the result is written to.
// `pc_offset_included` stays zero here; a test that needs it sets it afterwards.
constexpr reloc_howto_type howto(unsigned octets, unsigned bits, unsigned shift, unsigned lsb,
                                 complain_overflow rule, std::uint64_t mask, bool pcrel = false,
                                 bool negate = false) {
  return reloc_howto_type{0,    octets, bits, shift, lsb,  rule, negate, pcrel, 1, 0,
                          0,    mask,   mask, nullptr, "test"};
}

// A field of no bits has nothing to overflow, so even an all-ones value passes, whichever rule
// number is given.
TEST(RelocOverflow, ZeroValueBitsNeverOverflow) {
  for (std::uint32_t rule = 0; rule < 4; ++rule)
    for (oxl_vma v : {oxl_vma{0}, oxl_vma{1}, ~oxl_vma{0}, oxl_vma{0x123456789}})
      EXPECT_EQ(oxl_check_overflow(rule, 0, 0, 32, v), OXL_RS_DONE) << rule << " " << v;
}

// The rows sit on both sides of each limit for 16 bits: signed takes -0x8000 to 0x7fff, unsigned
// takes 0 to 0xffff, and bitfield takes -0x10000 to 0xffff, since it accepts a value that fits
// under either a signed or an unsigned reading.
TEST(RelocOverflow, SixteenBitField) {
  struct row {
    complain_overflow rule;
    oxl_vma value;
    oxl_reloc_status_type want;
  };
  // All ones is -1, so `minus - n` is -(n + 1); `minus - 0x7fff`, for example, is -0x8000.
  const oxl_vma minus = ~oxl_vma{0};
  const row rows[] = {
      {OVERFLOW_AS_SIGNED, 0x7fff, OXL_RS_DONE},
      {OVERFLOW_AS_SIGNED, minus - 0x7fff, OXL_RS_DONE},  // -0x8000
      {OVERFLOW_AS_SIGNED, 0x8000, OXL_RS_FIELD_OVERFLOW},
      {OVERFLOW_AS_SIGNED, minus - 0x8000, OXL_RS_FIELD_OVERFLOW},  // -0x8001
      {OVERFLOW_AS_BITFIELD, 0xffff, OXL_RS_DONE},
      {OVERFLOW_AS_BITFIELD, minus - 0xffff, OXL_RS_DONE},  // -0x10000
      {OVERFLOW_AS_BITFIELD, 0x10000, OXL_RS_FIELD_OVERFLOW},
      {OVERFLOW_AS_UNSIGNED, 0xffff, OXL_RS_DONE},
      {OVERFLOW_AS_UNSIGNED, 0xffffffff, OXL_RS_FIELD_OVERFLOW},  // -1 in 32 bits
      {OVERFLOW_AS_UNSIGNED, 0x10000, OXL_RS_FIELD_OVERFLOW},
      {OVERFLOW_NOT_CHECKED, 0x123456, OXL_RS_DONE},
  };
  for (const row &r : rows)
    EXPECT_EQ(oxl_check_overflow(r.rule, 16, 0, 32, r.value), r.want)
        << "rule " << r.rule << " value " << std::hex << r.value;
}

// The field is as wide as the target's addresses, so bits above the 32nd are dropped before the
// check: 0x1ffffffff counts as 0xffffffff, and no value is left that could fail.
TEST(RelocOverflow, ThirtyTwoBitBitfieldWrapsOnThirtyTwoBitTarget) {
  for (oxl_vma v : {oxl_vma{0xffffffff}, ~oxl_vma{0}, oxl_vma{0x80000000}, oxl_vma{0x1ffffffff}})
    EXPECT_EQ(oxl_check_overflow(OVERFLOW_AS_BITFIELD, 32, 0, 32, v), OXL_RS_DONE) << v;
}

TEST(RelocOverflow, ShiftedSignedField) {
  // A 24-bit branch offset in words: value bits 24, shift 2.
  EXPECT_EQ(oxl_check_overflow(OVERFLOW_AS_SIGNED, 24, 2, 32, 0x1fffffc), OXL_RS_DONE);
  // Shifted right by 2 this is 0x800000, one more than the largest signed 24-bit value. The value
  // in the line before gives 0x7fffff, which is that largest one.
  EXPECT_EQ(oxl_check_overflow(OVERFLOW_AS_SIGNED, 24, 2, 32, 0x2000000), OXL_RS_FIELD_OVERFLOW);
  // The sign is taken at the 32-bit address width, not at the 64 bits of the argument: 0xfe000000
  // is -0x2000000, which shifts to -0x800000, the lowest value that fits.
  EXPECT_EQ(oxl_check_overflow(OVERFLOW_AS_SIGNED, 24, 2, 32, 0xfe000000), OXL_RS_DONE);
}

TEST(RelocField, ReadWriteBothByteOrders) {
  struct row {
    const char *target;
    unsigned octets;
    std::vector<oxl_byte> bytes;
    std::uint64_t value;
  };
  const row rows[] = {
      {"elf32-littlearm", 1, {0x12}, 0x12},
      {"elf32-littlearm", 2, {0x34, 0x12}, 0x1234},
      {"elf32-bigarm", 2, {0x12, 0x34}, 0x1234},
      {"elf32-littlearm", 3, {0x56, 0x34, 0x12}, 0x123456},  // low byte first
      {"elf32-bigarm", 3, {0x12, 0x34, 0x56}, 0x123456},
      {"elf32-littlearm", 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {"elf32-bigarm", 4, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
      {"elf32-littlearm", 8, {8, 7, 6, 5, 4, 3, 2, 1}, 0x0102030405060708},
      {"elf32-bigarm", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
  };
  for (const row &r : rows) {
    fake_handle f(r.target);
    // The mask is zero and yet the whole value must come back, because these two calls move raw
    // bytes; applying the howto's masks is left to their callers.
    const reloc_howto_type ht = howto(r.octets, 8 * r.octets, 0, 0, OVERFLOW_NOT_CHECKED, 0);
    EXPECT_EQ(read_reloc(&f.h, r.bytes.data(), &ht), r.value) << r.target << " " << r.octets;
    // The filler differs from the bytes expected in the rows, so a byte that the write skips shows
    // up in the comparison.
    std::vector<oxl_byte> out(r.bytes.size(), 0xee);
    write_reloc(&f.h, r.value, out.data(), &ht);
    EXPECT_EQ(out, r.bytes) << r.target << " " << r.octets;
  }
  fake_handle f("elf32-littlearm");
  // A howto of zero octets has no field: reading gives 0 without looking at the byte, and writing
  // leaves the byte as it was.
  const reloc_howto_type none = howto(0, 0, 0, 0, OVERFLOW_NOT_CHECKED, 0);
  oxl_byte b = 0x5a;
  EXPECT_EQ(read_reloc(&f.h, &b, &none), 0u);
  write_reloc(&f.h, 0xff, &b, &none);
  EXPECT_EQ(b, 0x5a);
}

// (howto, byte order, value, old field) -> (new field, status) through the
// final-link field operation, which adds the value to the addend in place.
TEST(RelocContents, AddsValueToFieldWithOverflowChecks) {
  // `before` holds the field with its in-place addend, and `after` holds the bytes expected even
  // when `status` reports an overflow.
  struct row {
    const char *target;
    reloc_howto_type ht;
    oxl_vma value;
    std::vector<oxl_byte> before;
    std::vector<oxl_byte> after;
    oxl_reloc_status_type status;
  };
  const row rows[] = {
      // 32-bit absolute, addend 4 in place.
      {"elf32-littlearm", howto(4, 32, 0, 0, OVERFLOW_AS_BITFIELD, 0xffffffff), 0x1000,
       {4, 0, 0, 0}, {0x04, 0x10, 0, 0}, OXL_RS_DONE},
      {"elf32-bigarm", howto(4, 32, 0, 0, OVERFLOW_AS_BITFIELD, 0xffffffff), 0x1000,
       {0, 0, 0, 4}, {0, 0, 0x10, 0x04}, OXL_RS_DONE},
      // 16-bit signed: 0x7fff fits, 0x8000 does not (the bytes are still
      // written, truncated).
      {"elf32-littlearm", howto(2, 16, 0, 0, OVERFLOW_AS_SIGNED, 0xffff), 0x7fff, {0, 0},
       {0xff, 0x7f}, OXL_RS_DONE},
      {"elf32-littlearm", howto(2, 16, 0, 0, OVERFLOW_AS_SIGNED, 0xffff), 0x8000, {0, 0},
       {0x00, 0x80}, OXL_RS_FIELD_OVERFLOW},
      // The addend in place is signed: -2 plus 0x10 is 0xe ...
      {"elf32-bigarm", howto(2, 16, 0, 0, OVERFLOW_AS_SIGNED, 0xffff), 0x10, {0xff, 0xfe},
       {0x00, 0x0e}, OXL_RS_DONE},
      // ... and a sum that leaves the range overflows even when both parts fit.
      {"elf32-bigarm", howto(2, 16, 0, 0, OVERFLOW_AS_SIGNED, 0xffff), 0x7fff, {0x00, 0x01},
       {0x80, 0x00}, OXL_RS_FIELD_OVERFLOW},
      // Unsigned 8-bit: 0xf0 + 0x0f fits, 0xf0 + 0x10 does not.
      {"elf32-littlearm", howto(1, 8, 0, 0, OVERFLOW_AS_UNSIGNED, 0xff), 0x0f, {0xf0}, {0xff},
       OXL_RS_DONE},
      {"elf32-littlearm", howto(1, 8, 0, 0, OVERFLOW_AS_UNSIGNED, 0xff), 0x10, {0xf0}, {0x00},
       OXL_RS_FIELD_OVERFLOW},
      // A 24-bit word offset at bit 0 of a branch: the other bits stay.
      {"elf32-littlearm", howto(4, 24, 2, 0, OVERFLOW_AS_SIGNED, 0x00ffffff), 0x100,
       {0, 0, 0, 0xeb}, {0x40, 0, 0, 0xeb}, OXL_RS_DONE},
      // Negated value.
      {"elf32-littlearm", howto(4, 32, 0, 0, OVERFLOW_NOT_CHECKED, 0xffffffff, false, true), 1,
       {0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, OXL_RS_DONE},
      // The whole 32-bit word (the engine's short way) under each check: the
      // signed addend in place, and sums that wrap without overflowing a
      // 32-bit target ...
      {"elf32-littlearm", howto(4, 32, 0, 0, OVERFLOW_AS_SIGNED, 0xffffffff), 0x10,
       {0xfe, 0xff, 0xff, 0xff}, {0x0e, 0, 0, 0}, OXL_RS_DONE},
      {"elf32-bigarm", howto(4, 32, 0, 0, OVERFLOW_AS_UNSIGNED, 0xffffffff), 1,
       {0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}, OXL_RS_DONE},
      {"elf32-littlearm", howto(4, 32, 0, 0, OVERFLOW_AS_BITFIELD, 0xffffffff), 0x80000000,
       {0, 0, 0, 0x80}, {0, 0, 0, 0}, OXL_RS_DONE},
      // ... and a word one bit short of it (a 31-bit signed offset) by the
      // howto's way: out of range, written truncated, its top bit kept.
      {"elf32-littlearm", howto(4, 31, 0, 0, OVERFLOW_AS_SIGNED, 0x7fffffff), 0x40000000,
       {0, 0, 0, 0x80}, {0, 0, 0, 0xc0}, OXL_RS_FIELD_OVERFLOW},
  };
  for (const row &r : rows) {
    fake_handle f(r.target);
    // The field is changed in place, so each row works on a copy of its bytes.
    std::vector<oxl_byte> data = r.before;
    EXPECT_EQ(_oxl_relocate_contents(&r.ht, &f.h, r.value, data.data()), r.status)
        << r.target << " value " << std::hex << r.value;
    // Checked whatever the status, since an overflowing field is written too. In the 31-bit row
    // the old field under the mask is 0, the sum 0x40000000 is one above the signed limit
    // 0x3fffffff, and the bit outside the mask turns the stored word into 0xc0000000.
    EXPECT_EQ(data, r.after) << r.target << " value " << std::hex << r.value;
  }
}

// A section of 16 zero bytes to relocate and a symbol at 0x8000 + 0x10 = 0x8010 in another
// section. Relocations made here point into the fixture itself, so it must outlive them and must
// not be copied while they are in use.
struct apply_fixture {
  fake_handle f{"elf32-littlearm"};
  asection input{};
  asection target{};
  asymbol sym{};
  // A relocation refers to its symbol through a pointer to a pointer, so this has to be a member
  // with a lasting address.
  asymbol *symp = &sym;
  reloc_howto_type abs32 = howto(4, 32, 0, 0, OVERFLOW_AS_BITFIELD, 0xffffffff);
  std::vector<oxl_byte> data = std::vector<oxl_byte>(16, 0);
  apply_fixture() {
    input.name = ".debug_info";
    input.size = 16;
    input.owner = &f.h;
    target.name = ".text";
    target.vma = 0x8000;
    target.owner = &f.h;
    // The target serves as its own output section at offset 0, so the symbol's final address is
    // simply `vma` plus its value.
    target.output_section = &target;
    sym.section = &target;
    sym.value = 0x10;
    sym.name = "sym";
  }
  // `address` is the byte offset of the field in the input section. `addend` is added on top of
  // whatever the field already holds.
  arelent reloc(oxl_size_type address, oxl_vma addend = 0) {
    return arelent{&symp, address, addend, &abs32};
  }
};

// Both addends count, the one in the entry and the one in the field: 0x8000 + 0x10 + 0x100 + 2 =
// 0x8112.
TEST(RelocApply, DefinedSymbolAddsAddressAndAddend) {
  apply_fixture t;
  t.data[4] = 2;   // addend in place
  arelent r = t.reloc(4, 0x100);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &r, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_DONE);
  EXPECT_EQ(oxl_load_le32(t.data.data() + 4), 0x8000u + 0x10 + 0x100 + 2);
}

// An undefined symbol counts as zero, so the field still receives the addend, and the status alone
// tells the caller about it. A weak undefined symbol gives the same contents without the report.
TEST(RelocApply, UndefinedSymbolStillAppliedAndReported) {
  apply_fixture t;
  t.sym.section = oxl_und_section_ptr;
  t.sym.value = 0;
  arelent r = t.reloc(0, 0x20);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &r, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_SYMBOL_UNDEFINED);
  EXPECT_EQ(oxl_load_le32(t.data.data()), 0x20u);
  t.sym.flags = SYM_WEAK;
  // Uses a field still at zero. Offset 0 now holds 0x20, which would be added again as an in-place
  // addend.
  arelent w = t.reloc(8, 0x30);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &w, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_DONE);
  EXPECT_EQ(oxl_load_le32(t.data.data() + 8), 0x30u);
}

TEST(RelocApply, CommonSymbolCountsAsZero) {
  apply_fixture t;
  t.sym.section = oxl_com_section_ptr;
  t.sym.value = 0x40;   // the common size, not an address
  arelent r = t.reloc(0, 4);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &r, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_DONE);
  // The result would be 0x44 if the symbol's size were taken for an address.
  EXPECT_EQ(oxl_load_le32(t.data.data()), 4u);
}

// The end of the 4-byte field decides, not its start: 12 + 4 = 16 is just inside, while 13 + 4 =
// 17 is outside.
TEST(RelocApply, FieldMustEndInsideTheSection) {
  apply_fixture t;
  arelent last = t.reloc(12);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &last, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_DONE);
  arelent past = t.reloc(13);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &past, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_OUTSIDE_SECTION);
  // Offset plus field size wraps round to 2 here, so a check that merely compared that sum with
  // the section size would accept it.
  arelent huge = t.reloc(~oxl_size_type{0} - 1);
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &huge, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_OUTSIDE_SECTION);
}

// With `rawsize` 8 and `size` 16, a handle open for reading, alone or with writing, is held to 8
// bytes: offset 4 ends at 8 and passes, 5 ends at 9 and fails. The write-only handle may go up to
// 16, so offset 12 passes.
TEST(RelocApply, PreRelaxationSizeLimitsReadableHandles) {
  apply_fixture t;
  t.input.rawsize = 8;
  EXPECT_TRUE(oxl_reloc_field_within_section(&t.abs32, &t.f.h, &t.input, 4));
  EXPECT_FALSE(oxl_reloc_field_within_section(&t.abs32, &t.f.h, &t.input, 5));
  fake_handle both("elf32-littlearm", OXL_ACCESS_BOTH);
  t.input.owner = &both.h;
  EXPECT_FALSE(oxl_reloc_field_within_section(&t.abs32, &both.h, &t.input, 8));
  fake_handle writer("elf32-littlearm", OXL_ACCESS_WRITE);
  EXPECT_TRUE(oxl_reloc_field_within_section(&t.abs32, &writer.h, &t.input, 12));
}

// A missing howto gives the same status as an undefined symbol, so a caller can't tell the two
// apart by the status alone.
TEST(RelocApply, NoHowtoIsUndefined) {
  apply_fixture t;
  arelent r{&t.symp, 0, 0, nullptr};
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &r, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_SYMBOL_UNDEFINED);
}

TEST(RelocApply, PcRelativeSubtractsThePlace) {
  apply_fixture t;
  // The place is worked out from the output section, which the fixture leaves null because
  // absolute relocations don't need it.
  t.input.output_section = &t.input;
  t.input.vma = 0x100;
  reloc_howto_type rel32 = howto(4, 32, 0, 0, OVERFLOW_AS_SIGNED, 0xffffffff, true);
  // With this set, the field's own offset of 4 is subtracted as well as the section's address:
  // 0x8010 - 0x100 - 4 = 0x7f0c. Without it the result would be 4 higher.
  rel32.pc_offset_included = 1;
  arelent r{&t.symp, 4, 0, &rel32};
  EXPECT_EQ(oxl_apply_reloc_to_contents(&t.f.h, &r, t.data.data(), &t.input, nullptr, nullptr),
            OXL_RS_DONE);
  EXPECT_EQ(oxl_load_le32(t.data.data() + 4), 0x8010u - 0x100 - 4);
}

TEST(RelocNeutralise, DebugRangesGetOneOthersZero) {
  apply_fixture t;
  // Non-zero filler, so that a zero read back proves the field was really cleared and its old
  // contents were not kept as an addend.
  std::memset(t.data.data(), 0xab, t.data.size());
  EXPECT_EQ(_oxl_neutralise_reloc_field(&t.abs32, &t.f.h, &t.input, t.data.data(), 0), OXL_RS_DONE);
  EXPECT_EQ(oxl_load_le32(t.data.data()), 0u);
  // The section's name selects the value. A pair of zeros ends a list in `.debug_ranges`, so
  // zeroed fields would cut off the entries that follow; 1 avoids that.
  t.input.name = ".debug_ranges";
  EXPECT_EQ(_oxl_neutralise_reloc_field(&t.abs32, &t.f.h, &t.input, t.data.data(), 4), OXL_RS_DONE);
  EXPECT_EQ(oxl_load_le32(t.data.data() + 4), 1u);
  EXPECT_EQ(_oxl_neutralise_reloc_field(&t.abs32, &t.f.h, &t.input, t.data.data(), 13),
            OXL_RS_OUTSIDE_SECTION);
}

// The generic lookup answers the constructor code with a 32-bit howto for this ARM handle. For the
// plain 32-bit code it returns null, so callers must be ready for no howto.
TEST(RelocHowto, GenericCodeGivesVrt32OnlyForConstructors) {
  fake_handle f("elf32-littlearm");
  const reloc_howto_type *h = _oxl_generic_howto_for_code(&f.h, OXL_RELOC_CTOR);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->reloc_name, "VRT32");
  EXPECT_EQ(h->field_octets, 4u);
  EXPECT_EQ(h->value_bits, 32u);
  EXPECT_TRUE(h->pc_offset_included);
  EXPECT_EQ(_oxl_generic_howto_for_code(&f.h, OXL_RELOC_32), nullptr);
}

}  // namespace
