// The fields of ARM relocations on byte buffers: the addend a REL input
// keeps, data words and small immediates, MOVW/MOVT, Thumb PC-relative
// fields, BX rewriting, every branch form with its range, the splitting of
// group relocations, and fields that do not lie inside the contents.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_reloc_fields.h"

namespace {

// Widths of the field a case reads and writes: a byte, a halfword, an ARM
// word, or a Thumb-2 pair of halfwords (kept joined, first in bits 16-31).
enum width { W8 = 1, W16 = 2, W32 = 4, THUMB32 = 5 };

constexpr oxl_vma kField = 4;   // the field's offset in the buffer

// field points into the storage of bytes, so bytes has to be declared first. A copied buffer would
// have a field that still writes to the original's storage.
struct buffer {
  std::vector<oxl_byte> bytes = std::vector<oxl_byte>(16, 0xaa);
  arm_reloc_field field{bytes.data(), 16, kField, false};

  // The byte order is set before the first write, because put goes through field and the bytes
  // have to be laid out in that order.
  buffer(width w, std::uint32_t value, bool big = false) {
    field.big_endian = big;
    put(w, value);
  }
  void put(width w, std::uint32_t value) {
    switch (w) {
      case W8: field.write8(value); break;
      case W16: field.write16(value); break;
      case W32: field.write32(value); break;
      case THUMB32: field.write_thumb32(value); break;
    }
  }
  std::uint32_t get(width w) const {
    switch (w) {
      case W8: return field.read8();
      case W16: return field.read16();
      case W32: return field.read32();
      case THUMB32: return field.read_thumb32();
    }
    return 0;
  }
  // The bytes around the field are never touched.
  bool untouched_around(width w) const {
    // THUMB32 is 5 only to be distinct from W32; both take four bytes. The other enumerators equal
    // their size in bytes.
    const unsigned n = w == THUMB32 ? 4 : w;
    for (unsigned i = 0; i < bytes.size(); i++)
      if ((i < kField || i >= kField + n) && bytes[i] != 0xaa) return false;
    return true;
  }
};

// A REL relocation's values, the addend read from the field through the
// type's howto.
arm_reloc_values rel_values(unsigned type, const buffer &b, oxl_vma S, oxl_vma P, std::uint32_t T) {
  // Both forms of the addend start at 0 and are then filled from what the field holds now, so this
  // has to run while the buffer still has its original contents.
  arm_reloc_values v{S, P, 0, 0, true, T};
  EXPECT_TRUE(arm_howto_addend(elf32_arm_howto_for_type(type), b.field, &v.addend, &v.signed_addend));
  return v;
}

TEST(ArmRelocFields, AddendFromTheField) {
  // addend is the field's bits scaled but not sign-extended; signed_addend is sign-extended. For
  // R_ARM_PC24 the low 24 bits 0xfffffe times 4 give 0x3fffff8, or -2 times 4 = -8. For
  // R_ARM_THM_JUMP11 the low 11 bits 0x7fe times 2 give 0xffc, or -4.
  struct row {
    unsigned type;
    width w;
    std::uint32_t contents;
    oxl_vma addend;
    std::int64_t signed_addend;
  } rows[] = {
      {R_ARM_PC24, W32, 0xebfffffe, 0x3fffff8, -8},   // the 24-bit offset in words
      {R_ARM_ABS32, W32, 0xfffffffc, 0xfffffffc, -4},
      {R_ARM_ABS16, W16, 0xfffe, 0xfffe, -2},
      {R_ARM_PREL31, W32, 0x80000010, 0x10, 0x10},   // bit 31 is no part of the addend
      {R_ARM_THM_JUMP11, W16, 0xe7fe, 0xffc, -4},
  };
  for (const row &r : rows) {
    buffer b(r.w, r.contents);
    oxl_vma addend = 0;
    std::int64_t signed_addend = 0;
    ASSERT_TRUE(arm_howto_addend(elf32_arm_howto_for_type(r.type), b.field, &addend, &signed_addend)) << r.type;
    EXPECT_EQ(addend, r.addend) << r.type;
    EXPECT_EQ(signed_addend, r.signed_addend) << r.type;
  }
  buffer b(W32, 0);
  b.field.offset = 14;   // two bytes left
  oxl_vma addend;
  std::int64_t signed_addend;
  // The refusal comes back as false and not as an addend of 0, so a caller has to check the result
  // before using either value.
  EXPECT_FALSE(arm_howto_addend(elf32_arm_howto_for_type(R_ARM_ABS32), b.field, &addend, &signed_addend));
}

using field_writer = oxl_reloc_status_type (*)(arm_reloc_field &, unsigned, const arm_reloc_values &);

// The table needs writers of one signature, so this function and the next each fix the last
// argument, which is true for an undefined weak target.
oxl_reloc_status_type address_word(arm_reloc_field &f, unsigned type, const arm_reloc_values &v) {
  return arm_write_address_word(f, type, v, false);
}
// For such a target R_ARM_PREL31 is not held to its range: 0 - 0xb0000000 leaves 0x50000000 in 32
// bits, beyond the signed 31-bit limit 0x3fffffff, and the row still expects DONE.
oxl_reloc_status_type address_word_weak(arm_reloc_field &f, unsigned type, const arm_reloc_values &v) {
  return arm_write_address_word(f, type, v, true);
}
// The table's group rows use PC-relative types, so v.P serves as the base argument too. The
// outcome is dropped here; GroupSplitting looks at it.
oxl_reloc_status_type group(arm_reloc_field &f, unsigned type, const arm_reloc_values &v) {
  arm_group_outcome outcome;
  return arm_write_group_reloc(f, type, v, v.P, &outcome);
}

// after is compared on overflow too, and the writers differ there: short Thumb branches leave the
// truncated offset in place, while the other overflow rows of the table expect the old contents. T
// is 1 for a Thumb target.
struct field_case {
  const char *what;
  field_writer write;
  unsigned type;
  width w;
  std::uint32_t before;
  oxl_vma S, P;
  std::uint32_t T;
  oxl_reloc_status_type status;
  std::uint32_t after;
};

constexpr oxl_reloc_status_type DONE = OXL_RS_DONE, OVER = OXL_RS_FIELD_OVERFLOW;
// Two's complement negation on the unsigned address type: the value wraps, so adding neg(16)
// subtracts 16.
constexpr oxl_vma neg(oxl_vma x) { return ~x + 1; }

// Address rows take (S + A) | T, less P for relative types; the NOI types leave T out. For rel32
// with -4, 0x9000 - 4 = 0x8ffc, with the Thumb bit 0x8ffd, less 0x8000 gives 0xffd. A small field
// such as abs8 accepts what fits either as signed or as unsigned, hence -128 to 255. The five bits
// of thm_abs5 start at bit 6, so 31 turns 0x6808 into 0x6fc8.
const field_case field_cases[] = {
    // Address words.
    {"abs32 to thumb", address_word, R_ARM_ABS32, W32, 4, 0x8000, 0, 1, DONE, 0x8005},
    {"abs32_noi keeps no thumb bit", address_word, R_ARM_ABS32_NOI, W32, 4, 0x8000, 0, 1, DONE, 0x8004},
    {"rel32 with -4", address_word, R_ARM_REL32, W32, 0xfffffffc, 0x9000, 0x8000, 1, DONE, 0xffd},
    {"rel32_noi", address_word, R_ARM_REL32_NOI, W32, 0, 0x9000, 0x8000, 1, DONE, 0x1000},
    {"prel31 keeps bit 31", address_word, R_ARM_PREL31, W32, 0x80000000, 0x9000, 0x8000, 1, DONE, 0x80001001},
    {"prel31 backwards", address_word, R_ARM_PREL31, W32, 0, 0x7000, 0x8000, 0, DONE, 0x7ffff000},
    {"prel31 needs 32 bits", address_word, R_ARM_PREL31, W32, 0, 0x40008000, 0x8000, 0, OVER, 0},
    {"prel31 to undefined weak", address_word_weak, R_ARM_PREL31, W32, 0, 0, 0xb0000000, 0, DONE, 0x50000000},
    // Small immediates.
    {"abs16 65535", arm_write_small_field, R_ARM_ABS16, W16, 0, 0xffff, 0, 0, DONE, 0xffff},
    {"abs16 65536", arm_write_small_field, R_ARM_ABS16, W16, 0, 0x10000, 0, 0, OVER, 0},
    {"abs16 -32768", arm_write_small_field, R_ARM_ABS16, W16, 0, neg(32768), 0, 0, DONE, 0x8000},
    {"abs16 -32769", arm_write_small_field, R_ARM_ABS16, W16, 0, neg(32769), 0, 0, OVER, 0},
    {"abs8 255", arm_write_small_field, R_ARM_ABS8, W8, 0, 255, 0, 0, DONE, 0xff},
    {"abs8 256", arm_write_small_field, R_ARM_ABS8, W8, 0, 256, 0, 0, OVER, 0},
    {"abs8 -128", arm_write_small_field, R_ARM_ABS8, W8, 0, neg(128), 0, 0, DONE, 0x80},
    {"abs8 -129", arm_write_small_field, R_ARM_ABS8, W8, 0, neg(129), 0, 0, OVER, 0},
    {"abs12 0xfff", arm_write_small_field, R_ARM_ABS12, W32, 0xe59f0000, 0xfff, 0, 0, DONE, 0xe59f0fff},
    {"abs12 0x1000", arm_write_small_field, R_ARM_ABS12, W32, 0xe59f0000, 0x1000, 0, 0, OVER, 0xe59f0000},
    {"thm_abs5 31 keeps registers", arm_write_small_field, R_ARM_THM_ABS5, W16, 0x6808, 31, 0, 0, DONE, 0x6fc8},
    {"thm_abs5 32", arm_write_small_field, R_ARM_THM_ABS5, W16, 0x6808, 32, 0, 0, OVER, 0x6808},
    {"thm_abs5 -16", arm_write_small_field, R_ARM_THM_ABS5, W16, 0x6808, neg(16), 0, 0, DONE, 0x6c08},
    {"thm_abs5 -17", arm_write_small_field, R_ARM_THM_ABS5, W16, 0x6808, neg(17), 0, 0, OVER, 0x6808},
    // MOVW and MOVT.
    {"movw", arm_write_movw_movt, R_ARM_MOVW_ABS_NC, W32, 0xe3000000, 0x12345678, 0, 0, DONE, 0xe3050678},
    {"movt splits 0x1234", arm_write_movw_movt, R_ARM_MOVT_ABS, W32, 0xe3400000, 0x12345678, 0, 0, DONE, 0xe3410234},
    {"movw thumb bit", arm_write_movw_movt, R_ARM_MOVW_ABS_NC, W32, 0xe3000000, 0x8000, 0, 1, DONE, 0xe3080001},
    {"movt no thumb bit", arm_write_movw_movt, R_ARM_MOVT_ABS, W32, 0xe3400000, 0x1ffff, 0, 1, DONE, 0xe3400001},
    {"movw addend 4", arm_write_movw_movt, R_ARM_MOVW_ABS_NC, W32, 0xe3000004, 0x8000, 0, 0, DONE, 0xe3080004},
    {"movw prel addend -8", arm_write_movw_movt, R_ARM_MOVW_PREL_NC, W32, 0xe30f0ff8, 0x9000, 0x8000, 0, DONE, 0xe3000ff8},
    {"movw_brel 0x10000", arm_write_movw_movt, R_ARM_MOVW_BREL, W32, 0xe3000000, 0x10000, 0, 0, OVER, 0xe3000000},
    {"movw_brel_nc truncates", arm_write_movw_movt, R_ARM_MOVW_BREL_NC, W32, 0xe3000000, 0x10001, 0, 0, DONE, 0xe3000001},
    {"thumb movw", arm_write_movw_movt, R_ARM_THM_MOVW_ABS_NC, THUMB32, 0xf2400000, 0x12345678, 0, 1, DONE, 0xf2456079},
    {"thumb movt", arm_write_movw_movt, R_ARM_THM_MOVT_ABS, THUMB32, 0xf2c00000, 0x12345678, 0, 0, DONE, 0xf2c12034},
    {"thumb movw keeps r10", arm_write_movw_movt, R_ARM_THM_MOVW_ABS_NC, THUMB32, 0xf2400a00, 0x12345678, 0, 1, DONE, 0xf2456a79},
    {"thumb movt keeps r10", arm_write_movw_movt, R_ARM_THM_MOVT_ABS, THUMB32, 0xf2c00a00, 0x12345678, 0, 0, DONE, 0xf2c12a34},
    {"thumb movt i bit", arm_write_movw_movt, R_ARM_THM_MOVT_ABS, THUMB32, 0xf2c00000, 0x08000000, 0, 0, DONE, 0xf6c00000},
    {"thumb movw addend 4", arm_write_movw_movt, R_ARM_THM_MOVW_ABS_NC, THUMB32, 0xf2400004, 0x8000, 0, 0, DONE, 0xf2480004},
    // Thumb PC-relative loads and adds.
    {"thm_pc8 addend -4", arm_write_thumb_pc_field, R_ARM_THM_PC8, W16, 0x48ff, 0x8010, 0x8002, 0, DONE, 0x4803},
    {"thm_pc12 addend -4", arm_write_thumb_pc_field, R_ARM_THM_PC12, THUMB32, 0xf85f0004, 0x8100, 0x8006, 0, DONE, 0xf8df00f8},
    {"thm_pc12 below pa", arm_write_thumb_pc_field, R_ARM_THM_PC12, THUMB32, 0xf8df0000, 0x7ffc, 0x8000, 0, OVER, 0xf8df0000},
    {"addw becomes subw", arm_write_thumb_pc_field, R_ARM_THM_ALU_PREL_11_0, THUMB32, 0xf20f0000, 0x7800, 0x8000, 0, DONE, 0xf6af0000},
    {"addw thumb target", arm_write_thumb_pc_field, R_ARM_THM_ALU_PREL_11_0, THUMB32, 0xf20f0000, 0x8122, 0x8002, 1, DONE, 0xf20f1023},
    {"addw 0x1000", arm_write_thumb_pc_field, R_ARM_THM_ALU_PREL_11_0, THUMB32, 0xf20f0000, 0x9000, 0x8000, 0, OVER, 0xf20f0000},
    // Short Thumb branches (addend -4 in the field).
    {"jump11 +2046", arm_write_thumb_short_branch, R_ARM_THM_JUMP11, W16, 0xe7fe, 0x8000 + 4 + 2046, 0x8000, 0, DONE, 0xe3ff},
    {"jump11 -2048", arm_write_thumb_short_branch, R_ARM_THM_JUMP11, W16, 0xe7fe, 0x8000 + 4 - 2048, 0x8000, 0, DONE, 0xe400},
    {"jump11 +2048 truncated", arm_write_thumb_short_branch, R_ARM_THM_JUMP11, W16, 0xe7fe, 0x8000 + 4 + 2048, 0x8000, 0, OVER, 0xe400},
    {"jump8 +254", arm_write_thumb_short_branch, R_ARM_THM_JUMP8, W16, 0xd0fe, 0x8000 + 4 + 254, 0x8000, 0, DONE, 0xd07f},
    {"jump8 -256", arm_write_thumb_short_branch, R_ARM_THM_JUMP8, W16, 0xd0fe, 0x8000 + 4 - 256, 0x8000, 0, DONE, 0xd080},
    {"jump8 +256", arm_write_thumb_short_branch, R_ARM_THM_JUMP8, W16, 0xd0fe, 0x8000 + 4 + 256, 0x8000, 0, OVER, 0xd080},
    {"cbz +62", arm_write_thumb_short_branch, R_ARM_THM_JUMP6, W16, 0xb100, 0x8000 + 62, 0x8000, 0, DONE, 0xb1f8},
    {"cbz +64", arm_write_thumb_short_branch, R_ARM_THM_JUMP6, W16, 0xb100, 0x8000 + 64, 0x8000, 0, OVER, 0xb300},
    {"cbz backwards", arm_write_thumb_short_branch, R_ARM_THM_JUMP6, W16, 0xb100, 0x8000 - 2, 0x8000, 0, OVER, 0xb3f8},
    // Branch future: never out of range.
    {"bf16", arm_write_branch_future, R_ARM_THM_BF16, THUMB32, 0xf000e001, 0x8000 + 0x12344, 0x8000, 0, DONE, 0xf012e1a3},
    {"bf16 far", arm_write_branch_future, R_ARM_THM_BF16, THUMB32, 0xf000e001, 0x80008000, 0x8000, 0, DONE, 0xf000e001},
    // Group relocations.
    {"alu_pc_g0 0x12345", group, R_ARM_ALU_PC_G0, W32, 0xe28f0000, 0x8000 + 0x12345, 0x8000, 0, OVER, 0xe28f0000},
    {"alu_pc_g0_nc 0x12345", group, R_ARM_ALU_PC_G0_NC, W32, 0xe28f0000, 0x8000 + 0x12345, 0x8000, 0, DONE, 0xe28f0b48},
    {"alu_pc_g1_nc 0x12345", group, R_ARM_ALU_PC_G1_NC, W32, 0xe2800000, 0x8000 + 0x12345, 0x8000, 0, DONE, 0xe2800fd1},
    {"alu_pc_g2 0x12345", group, R_ARM_ALU_PC_G2, W32, 0xe2800000, 0x8000 + 0x12345, 0x8000, 0, DONE, 0xe2800001},
    {"add becomes sub", group, R_ARM_ALU_PC_G0, W32, 0xe28f0000, 0x8000 - 0x10, 0x8000, 0, DONE, 0xe24f0010},
    {"orr refused", group, R_ARM_ALU_PC_G0, W32, 0xe38f0000, 0x8010, 0x8000, 0, OVER, 0xe38f0000},
    {"ldr -0x10 clears U", group, R_ARM_LDR_PC_G0, W32, 0xe59f0000, 0x8000 - 0x10, 0x8000, 0, DONE, 0xe51f0010},
    {"ldr residual of g0", group, R_ARM_LDR_PC_G1, W32, 0xe5900000, 0x8000 + 0x12345, 0x8000, 0, DONE, 0xe5900345},
    {"ldrs 0x12", group, R_ARM_LDRS_PC_G0, W32, 0xe1df00b0, 0x8000 + 0x12, 0x8000, 0, DONE, 0xe1df01b2},
    {"ldrs 0x100", group, R_ARM_LDRS_PC_G0, W32, 0xe1df00b0, 0x8000 + 0x100, 0x8000, 0, OVER, 0xe1df00b0},
    {"ldc 8", group, R_ARM_LDC_PC_G0, W32, 0xed9f0a00, 0x8000 + 8, 0x8000, 0, DONE, 0xed9f0a02},
    {"ldc 6", group, R_ARM_LDC_PC_G0, W32, 0xed9f0a00, 0x8000 + 6, 0x8000, 0, OVER, 0xed9f0a00},
    {"thumb alu g3", arm_write_thumb_alu_abs, R_ARM_THM_ALU_ABS_G3_NC, W16, 0x2000, 0x12345678, 0, 1, DONE, 0x2012},
    {"thumb alu g0", arm_write_thumb_alu_abs, R_ARM_THM_ALU_ABS_G0_NC, W16, 0x2000, 0x12345678, 0, 1, DONE, 0x2079},
};

// MOVW rows store the low half of the result and MOVT rows the high half, cut into pieces. In ARM
// code 0x5678 becomes 5 in bits 16-19 and 0x678 in bits 0-11, so 0xe3000000 turns into 0xe3050678.
// In Thumb code 0x5679 becomes 5, 0, 6 and 0x79, giving 0xf2456079. The 0 is bit 11 of the half,
// which goes to bit 26; the row ending in 0xf6c00000 has it set.
TEST(ArmRelocFields, TableOfCases) {
  for (const field_case &c : field_cases) {
    buffer b(c.w, c.before);
    // The addend is taken before the writer runs, as the writer overwrites the bits that held it.
    // PC loads count from P rounded down to a word: thm_pc12 with A = -4 and P = 0x8006 gives
    // 0x8100 - 4 - 0x8004 = 0xf8, and the add bit is set because the offset is now positive.
    const arm_reloc_values v = rel_values(c.type, b, c.S, c.P, c.T);
    // The status has to be checked beside the contents. For jump11 an offset of +2048 is stored as
    // 0x400 halfwords, giving 0xe400, which is also the right encoding of -2048; only OVER tells
    // the two apart.
    EXPECT_EQ(c.write(b.field, c.type, v), c.status) << c.what;
    EXPECT_EQ(b.get(c.w), c.after) << c.what << std::hex << " got " << b.get(c.w);
    // A writer that used too wide an access would change a byte next to the field even if the
    // field itself came out right.
    EXPECT_TRUE(b.untouched_around(c.w)) << c.what;
  }
}

TEST(ArmRelocFields, BigEndianWords) {
  buffer b(W32, 4, true);
  EXPECT_EQ(b.bytes[kField + 3], 4);
  // 0x12345670 + 4 with the Thumb bit is 0x12345675, a value with four different bytes, so a wrong
  // order would show.
  const arm_reloc_values v = rel_values(R_ARM_ABS32, b, 0x12345670, 0, 1);
  EXPECT_EQ(arm_write_address_word(b.field, R_ARM_ABS32, v, false), OXL_RS_DONE);
  // The extra parentheses are needed because the preprocessor would take the commas of the braced
  // list below as separating macro arguments.
  EXPECT_EQ((std::vector<oxl_byte>(b.bytes.begin() + kField, b.bytes.begin() + kField + 4)),
            (std::vector<oxl_byte>{0x12, 0x34, 0x56, 0x75}));
}

TEST(ArmRelocFields, FieldsOutsideTheContentsAreNeitherReadNorWritten) {
  const arm_reloc_values v{0x8000, 0x8000, 0, 0, false, 0};
  // 13 and 15 start inside the 16 bytes but leave fewer than four, and 16 starts right at the end.
  // The all-ones offset would wrap to 3 if a bounds check added 4 to it before comparing.
  for (oxl_vma offset : {oxl_vma{13}, oxl_vma{15}, oxl_vma{16}, ~oxl_vma{0}}) {
    std::vector<oxl_byte> bytes(16, 0xaa);
    arm_reloc_field f{bytes.data(), 16, offset, false};
    arm_group_outcome outcome;
    EXPECT_EQ(arm_write_address_word(f, R_ARM_ABS32, v, false), OXL_RS_OUTSIDE_SECTION);
    EXPECT_EQ(arm_write_movw_movt(f, R_ARM_THM_MOVW_ABS_NC, v), OXL_RS_OUTSIDE_SECTION);
    EXPECT_EQ(arm_write_arm_branch(f, 0, 0, 0, arm_call_form::bl), OXL_RS_OUTSIDE_SECTION);
    EXPECT_EQ(arm_write_thumb_call(f, 0, 0, 0, 24, thumb_call_form::keep), OXL_RS_OUTSIDE_SECTION);
    EXPECT_EQ(arm_write_group_reloc(f, R_ARM_LDR_PC_G0, v, 0, &outcome), OXL_RS_OUTSIDE_SECTION);
    EXPECT_EQ(arm_rewrite_v4bx(f, false, 0, 0), OXL_RS_OUTSIDE_SECTION);
    // The status alone would not do: a function could report the error after writing part of the
    // field.
    EXPECT_EQ(bytes, std::vector<oxl_byte>(16, 0xaa));
  }
  // A halfword field fits where a word does not.
  std::vector<oxl_byte> bytes(16, 0);
  arm_reloc_field f{bytes.data(), 16, 14, false};
  EXPECT_EQ(arm_write_small_field(f, R_ARM_ABS16, v), OXL_RS_DONE);
  // S and P are equal and the addend is 0, so the displacement is 0 and the branch is in range.
  EXPECT_EQ(arm_write_thumb_short_branch(f, R_ARM_THM_JUMP11, v), OXL_RS_DONE);
}

TEST(ArmRelocFields, BxRewritten) {
  buffer mov(W32, 0xe12fff1e);   // bx lr
  // Without a veneer the condition and the register carry over: the first and last digits of
  // 0xe12fff1e, both 0xe, are also those of the mov.
  EXPECT_EQ(arm_rewrite_v4bx(mov.field, false, 0, 0x8000), OXL_RS_DONE);
  EXPECT_EQ(mov.get(W32), 0xe1a0f00eu);   // mov pc, lr
  buffer veneer(W32, 0x112fff13);   // bxne r3
  // The branch has to cover 0x9000 - 0x8000 - 8 = 0xff8 bytes, or 0x3fe words, and it keeps the
  // condition digit 1 of bxne.
  EXPECT_EQ(arm_rewrite_v4bx(veneer.field, true, 0x9000, 0x8000), OXL_RS_DONE);
  EXPECT_EQ(veneer.get(W32), 0x1a0003feu);   // bne to the veneer
}

TEST(ArmRelocFields, ArmBranches) {
  // The offset is D + A - P, stored in words: 0x9000 - 8 - 0x8000 = 0xff8 gives 0x3fe. BLX has no
  // condition and keeps bit 1 of the offset in bit 24: for 0x8102 the offset 0xfa is 0x3e words
  // with bit 1 set, so the top byte is 0xfb and not 0xfa. The range ends at 0x1fffffc forwards and
  // 0x2000000 backwards; beyond it the instruction stays as it was.
  struct row {
    const char *what;
    std::uint32_t before;
    oxl_vma D, P;
    std::int64_t A;
    arm_call_form form;
    oxl_reloc_status_type status;
    std::uint32_t after;
  } rows[] = {
      {"bl becomes blx, H from bit 1", 0xebfffffe, 0x8102, 0x8000, -8, arm_call_form::blx, DONE, 0xfb00003e},
      {"blx to a word", 0xebfffffe, 0x8100, 0x8000, -8, arm_call_form::blx, DONE, 0xfa00003e},
      {"bl", 0xebfffffe, 0x9000, 0x8000, -8, arm_call_form::bl, DONE, 0xeb0003fe},
      {"blx becomes bl", 0xfa000000, 0x9000, 0x8000, 0, arm_call_form::bl, DONE, 0xeb000400},
      {"b keeps its condition", 0x1afffffe, 0x9000, 0x8000, -8, arm_call_form::keep, DONE, 0x1a0003fe},
      {"last forward word", 0xebfffffe, 0x8000 + 8 + 0x1fffffc, 0x8000, -8, arm_call_form::keep, DONE, 0xeb7fffff},
      {"one word too far", 0xebfffffe, 0x8000 + 8 + 0x2000000, 0x8000, -8, arm_call_form::bl, OVER, 0xebfffffe},
      {"last backward word", 0xebfffffe, 0x2000008, 0x4000000, -8, arm_call_form::keep, DONE, 0xeb800000},
      {"one word too far back", 0xebfffffe, 0x2000004, 0x4000000, -8, arm_call_form::keep, OVER, 0xebfffffe},
  };
  for (const row &r : rows) {
    buffer b(W32, r.before);
    EXPECT_EQ(arm_write_arm_branch(b.field, r.D, r.A, r.P, r.form), r.status) << r.what;
    EXPECT_EQ(b.get(W32), r.after) << r.what << std::hex << " got " << b.get(W32);
  }
}

// Unlike an ARM branch, a Thumb call has the truncated offset written even when it reports an
// overflow, so both OVER rows end with new contents.
TEST(ArmRelocFields, ThumbCalls) {
  buffer addend(THUMB32, 0xf7fffffe);
  EXPECT_EQ(arm_thumb_call_addend(addend.field), -4);
  // bits sets the reach: 24 stops short of +16 MiB and 22 short of +4 MiB, so the same call at +4
  // MiB is DONE with one and OVER with the other. BLX counts from the word-aligned address: 0x9000
  // - 4 - 0x8002 = 0xffa is stored as 0xffc, as if P were 0x8000.
  struct row {
    const char *what;
    std::uint32_t before;
    oxl_vma D, P;
    unsigned bits;
    thumb_call_form form;
    oxl_reloc_status_type status;
    std::uint32_t after;
  } rows[] = {
      {"bl", 0xf7fffffe, 0x9000, 0x8000, 24, thumb_call_form::keep, DONE, 0xf000fffe},
      {"bl becomes blx, word-aligned", 0xf7fffffe, 0x9000, 0x8002, 24, thumb_call_form::blx, DONE, 0xf000effe},
      {"blx becomes bl", 0xf7ffeffe, 0x9000, 0x8000, 24, thumb_call_form::bl, DONE, 0xf000fffe},
      {"+4 MiB on a long-branch target", 0xf7fffffe, 0x8000 + 4 + 0x400000, 0x8000, 24, thumb_call_form::keep, DONE,
       0xf000f000},
      {"+4 MiB without the long branch", 0xf7fffffe, 0x8000 + 4 + 0x400000, 0x8000, 22, thumb_call_form::keep, OVER,
       0xf000f000},
      {"-16 MiB", 0xf7fffffe, 0x1000004, 0x2000000, 24, thumb_call_form::keep, DONE, 0xf400d000},
      {"+16 MiB", 0xf7fffffe, 0x1000004, 0, 24, thumb_call_form::keep, OVER, 0xf000f800},
  };
  for (const row &r : rows) {
    buffer b(THUMB32, r.before);
    // The addend is read from the instruction before the call below overwrites it.
    const std::int64_t A = arm_thumb_call_addend(b.field);
    EXPECT_EQ(arm_write_thumb_call(b.field, r.D, A, r.P, r.bits, r.form), r.status) << r.what;
    EXPECT_EQ(b.get(THUMB32), r.after) << r.what << std::hex << " got " << b.get(THUMB32);
  }
}

TEST(ArmRelocFields, ThumbConditionalBranches) {
  buffer addend(THUMB32, 0xf43faffe);
  EXPECT_EQ(arm_thumb_jump19_addend(addend.field), -4);
  // The reach is 1 MiB, from -0x100000 to 0xffffe. An offset just past one end wraps to the
  // encoding of the other: +0x100000 and -0x100000 both leave 0xf4008000, and only the status
  // differs.
  struct row {
    oxl_vma D, P;
    oxl_reloc_status_type status;
    std::uint32_t after;
  } rows[] = {
      {0x8000 + 0xffffe, 0x8000, DONE, 0xf03fafff},
      {0x8000 + 0x100000, 0x8000, OVER, 0xf4008000},
      {0x200000 - 0x100000, 0x200000, DONE, 0xf4008000},
      {0x200000 - 0x100002, 0x200000, OVER, 0xf03fafff},
  };
  for (const row &r : rows) {
    buffer b(THUMB32, 0xf0008000);
    EXPECT_EQ(arm_write_thumb_jump19(b.field, r.D, 0, r.P), r.status) << std::hex << r.D;
    EXPECT_EQ(b.get(THUMB32), r.after) << std::hex << r.D << " got " << b.get(THUMB32);
  }
}

TEST(ArmRelocFields, BranchesToNothing) {
  buffer nop(W32, 0x1b000000);   // blne
  // The condition survives: blne, with 1 as its top digit, becomes a nop with the same digit. With
  // false, as below, the filler is mov r0, r0.
  EXPECT_EQ(arm_branch_to_nothing(nop.field, true), OXL_RS_DONE);
  EXPECT_EQ(nop.get(W32), 0x1320f000u);
  buffer mov(W32, 0xeb000000);
  EXPECT_EQ(arm_branch_to_nothing(mov.field, false), OXL_RS_DONE);
  EXPECT_EQ(mov.get(W32), 0xe1a00000u);
  buffer nop_w(THUMB32, 0xf7fffffe);
  EXPECT_EQ(arm_thumb_branch_to_nothing(nop_w.field, true), OXL_RS_DONE);
  EXPECT_EQ(nop_w.get(THUMB32), 0xf3af8000u);
  buffer b_nop(THUMB32, 0xf7fffffe);
  // Both halfwords have to be filled: 0xe000 branches over the next halfword, and 0xbf00 is a nop
  // in the place it skips.
  EXPECT_EQ(arm_thumb_branch_to_nothing(b_nop.field, false), OXL_RS_DONE);
  EXPECT_EQ(b_nop.get(THUMB32), 0xe000bf00u);
}

TEST(ArmRelocFields, GroupSplitting) {
  // Each group takes the highest eight bits left, at an even position, as a rotated immediate.
  // From 0x12345 group 0 takes 0x12000, which is 0x48 rotated right by 2 * 0xb bits, and leaves
  // 0x345. Group 1 takes 0x344 as 0xfd1 and leaves 1, which group 2 takes. With n = -1 nothing is
  // taken.
  struct row {
    int n;
    std::uint32_t encoded;
    std::uint64_t residual;
  } rows[] = {{-1, 0, 0x12345}, {0, 0xb48, 0x345}, {1, 0xfd1, 1}, {2, 0x001, 0}};
  for (const row &r : rows) {
    std::uint64_t residual = 0;
    EXPECT_EQ(arm_group_reloc_split(0x12345, r.n, &residual), r.encoded) << r.n;
    EXPECT_EQ(residual, r.residual) << r.n;
  }
  std::uint64_t residual = 0;
  // One group holds this value exactly: 0xff rotated right by 2 * 4 = 8 bits, so nothing is left
  // over.
  EXPECT_EQ(arm_group_reloc_split(0xff000000u, 0, &residual), 0x4ffu);
  EXPECT_EQ(residual, 0u);

  buffer b(W32, 0xe28f0000);
  arm_group_outcome outcome;
  const arm_reloc_values v = rel_values(R_ARM_ALU_PC_G0, b, 0x8000 + 0x12345, 0x8000, 0);
  // R_ARM_ALU_PC_G0 has to cover the whole offset with one group, so the 0x345 left after group 0
  // is an overflow. The outcome reports the full 0x12345 and not the rest.
  EXPECT_EQ(arm_write_group_reloc(b.field, R_ARM_ALU_PC_G0, v, 0x8000, &outcome), OXL_RS_FIELD_OVERFLOW);
  EXPECT_EQ(outcome.problem, arm_group_problem::split_overflow);
  EXPECT_EQ(outcome.value, 0x12345u);
  buffer orr(W32, 0xe38f0000);
  // With S, P and the addend at 0 the offset would fit, which leaves the orr instruction as the
  // reason for the refusal.
  EXPECT_EQ(arm_write_group_reloc(orr.field, R_ARM_ALU_PC_G0, rel_values(R_ARM_ALU_PC_G0, orr, 0, 0, 0), 0, &outcome),
            OXL_RS_FIELD_OVERFLOW);
  EXPECT_EQ(outcome.problem, arm_group_problem::not_add_sub);
}

}  // namespace
