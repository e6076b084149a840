// The instruction and data fields that ARM relocations fill: reading the
// addend a REL input keeps in a field, and writing a field from the values
// a relocation resolves to.  These operations know nothing of the link:
// the relocation of one relocation works out the destination, the place and
// the mode of the target, and calls them on the section's contents.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "oxl.h"

// The low `bits` bits of a value as a signed number.
inline std::int64_t arm_sign_extend(std::uint64_t value, unsigned bits) {
  const std::uint64_t top = std::uint64_t{1} << (bits - 1);
  value &= (top << 1) - 1;
  return static_cast<std::int64_t>((value ^ top) - top);
}
// The bits of a value under `mask`, signed from the mask's top bit.
inline std::int64_t arm_sign_extend_from_mask(std::uint64_t value, std::uint64_t mask) {
  if (mask == 0) return 0;
  return arm_sign_extend(value & mask, 64 - static_cast<unsigned>(__builtin_clzll(mask)));
}

// One relocated field: the section contents, the field's offset in them and
// the input's data byte order.  Every access is checked against the
// contents, so a field that does not lie inside the section is never read
// or written.
struct arm_reloc_field {
  oxl_byte *contents;
  oxl_size_type size;
  oxl_vma offset;
  bool big_endian;

  bool holds(unsigned bytes) const {
    return offset <= size && bytes <= size - offset;
  }
  // The accesses are made here, where the relocation of every field
  // inlines them, as one load or store in the input's byte order.
  std::uint32_t read8() const { return contents[offset]; }
  std::uint32_t read16(unsigned at = 0) const {
    std::uint16_t v;
    std::memcpy(&v, contents + offset + at, sizeof v);
    return swapped() ? __builtin_bswap16(v) : v;
  }
  std::uint32_t read32() const {
    std::uint32_t v;
    std::memcpy(&v, contents + offset, sizeof v);
    return swapped() ? __builtin_bswap32(v) : v;
  }
  void write8(std::uint32_t value) { contents[offset] = static_cast<oxl_byte>(value); }
  void write16(std::uint32_t value, unsigned at = 0) {
    std::uint16_t v = static_cast<std::uint16_t>(value);
    if (swapped()) v = __builtin_bswap16(v);
    std::memcpy(contents + offset + at, &v, sizeof v);
  }
  void write32(std::uint32_t value) {
    if (swapped()) value = __builtin_bswap32(value);
    std::memcpy(contents + offset, &value, sizeof value);
  }
  // Whether the input's byte order is not the host's.
  bool swapped() const { return big_endian != (std::endian::native == std::endian::big); }
  // A 32-bit Thumb instruction: the halfword at the offset in bits 16-31,
  // the one after it in bits 0-15.
  std::uint32_t read_thumb32() const { return (read16(0) << 16) | read16(2); }
  void write_thumb32(std::uint32_t insn) {
    write16(insn >> 16, 0);
    write16(insn & 0xffff, 2);
  }
};

// What a relocation resolves to: S, the symbol's value (or the address the
// link chose in its place); P, the output address of the field; the
// addend, unsigned and signed; whether the addend comes from the contents
// (REL) rather than the record (RELA); and T, 1 for a Thumb target.
struct arm_reloc_values {
  oxl_vma S;
  oxl_vma P;
  oxl_vma addend;
  std::int64_t signed_addend;
  bool rel;
  std::uint32_t T;
};

// The addend a REL input keeps in the field as the howto describes it: the
// field masked with the contents mask, sign-extended from the mask's top bit
// for the signed form, both shifted left by the howto's shift.  False when
// the field does not lie inside the contents.
// Asked for every relocation of a REL input, so kept where callers inline it.
inline bool arm_howto_addend(const reloc_howto_type *howto, const arm_reloc_field &field, oxl_vma *addend,
                      std::int64_t *signed_addend) {
  std::uint64_t raw = 0;
  switch (howto->field_octets) {
    case 1:
      if (!field.holds(1)) return false;
      raw = field.read8();
      break;
    case 2:
      if (!field.holds(2)) return false;
      raw = field.read16();
      break;
    case 4:
      if (!field.holds(4)) return false;
      raw = field.read32();
      break;
    default:
      break;
  }
  const std::uint64_t mask = howto->contents_addend_mask;
  const std::uint64_t value = raw & mask;
  const std::uint64_t extended = static_cast<std::uint64_t>(arm_sign_extend_from_mask(raw, mask));
  *addend = value << howto->value_shift;
  *signed_addend = static_cast<std::int64_t>(extended << howto->value_shift);
  return true;
}

// Address words: R_ARM_ABS32, R_ARM_ABS32_NOI, R_ARM_REL32, R_ARM_REL32_NOI
// and R_ARM_PREL31 written with their static value.  `undefined_weak`
// exempts PREL31 from its range check.  Written for every address word,
// so kept where it inlines.
inline oxl_reloc_status_type arm_write_address_word(arm_reloc_field &field, unsigned type,
                                                    const arm_reloc_values &v, bool undefined_weak) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  std::uint32_t word;
  switch (type) {
    case R_ARM_ABS32:
      word = static_cast<std::uint32_t>((v.S + v.addend) | v.T);
      break;
    case R_ARM_ABS32_NOI:
      word = static_cast<std::uint32_t>(v.S + v.addend);
      break;
    case R_ARM_REL32:
      word = static_cast<std::uint32_t>(((v.S + v.addend) | v.T) - v.P);
      break;
    case R_ARM_REL32_NOI:
      word = static_cast<std::uint32_t>(v.S + v.addend - v.P);
      break;
    case R_ARM_PREL31: {
      const std::uint32_t d = static_cast<std::uint32_t>(v.S + static_cast<oxl_vma>(v.signed_addend) - v.P);
      if (!undefined_weak && ((d >> 30) & 1) != (d >> 31)) return OXL_RS_FIELD_OVERFLOW;
      word = (d & 0x7fffffff) | (field.read32() & 0x80000000) | v.T;
      break;
    }
    default:
      return OXL_RS_UNSUPPORTED;
  }
  field.write32(word);
  return OXL_RS_DONE;
}
// R_ARM_ABS16, R_ARM_ABS8, R_ARM_ABS12 and R_ARM_THM_ABS5.
oxl_reloc_status_type arm_write_small_field(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);
// MOVW and MOVT, ARM and Thumb, in their ABS, PREL and BREL forms.
oxl_reloc_status_type arm_write_movw_movt(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);
// R_ARM_THM_PC8, R_ARM_THM_PC12 and R_ARM_THM_ALU_PREL_11_0.
oxl_reloc_status_type arm_write_thumb_pc_field(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);
// R_ARM_V4BX: a BX rewritten as MOV PC, Rm, or (`via_veneer`) as a branch
// to the register's BX veneer at `veneer`.
oxl_reloc_status_type arm_rewrite_v4bx(arm_reloc_field &field, bool via_veneer, oxl_vma veneer, oxl_vma P);

// Branches.  The addend of an ARM branch is the howto's signed addend; a
// Thumb BL, BLX or B.W keeps its own encoding, read for every such branch
// of a REL input, so kept where it inlines.
inline std::int64_t arm_thumb_call_addend(const arm_reloc_field &field) {
  const std::uint32_t upper = field.read16(0), lower = field.read16(2);
  const std::uint32_t s = (upper >> 10) & 1;
  const std::uint32_t i1 = ~(((lower >> 13) & 1) ^ s) & 1;
  const std::uint32_t i2 = ~(((lower >> 11) & 1) ^ s) & 1;
  const std::uint64_t offset =
      (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3ff) << 12) | ((lower & 0x7ff) << 1);
  return arm_sign_extend(offset, 25);
}
inline std::int64_t arm_thumb_jump19_addend(const arm_reloc_field &field) {
  const std::uint32_t upper = field.read16(0), lower = field.read16(2);
  const std::uint64_t offset = (((upper >> 10) & 1) << 20) | (((lower >> 11) & 1) << 19) |
                               (((lower >> 13) & 1) << 18) | ((upper & 0x3f) << 12) | ((lower & 0x7ff) << 1);
  return arm_sign_extend(offset, 21);
}

// A call or jump whose target resolved to nothing becomes a no-op: the ARM
// NOP (`arm_nop`) or MOV r0, r0 with the branch's condition kept; Thumb
// NOP.W with Thumb-2, else a branch to the next instruction and a NOP.
oxl_reloc_status_type arm_branch_to_nothing(arm_reloc_field &field, bool arm_nop);
oxl_reloc_status_type arm_thumb_branch_to_nothing(arm_reloc_field &field, bool thumb2);

// The form an ARM R_ARM_CALL takes once written.
enum class arm_call_form { keep, bl, blx };
// ARM B, BL and BLX: D + A - P in words, refused (nothing written) outside
// the 24-bit field.  Written for every ARM branch, so kept where it
// inlines.
inline oxl_reloc_status_type arm_write_arm_branch(arm_reloc_field &field, oxl_vma D, std::int64_t A, oxl_vma P,
                                                  arm_call_form form) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  constexpr std::uint32_t M = 0xffffff;
  const std::int64_t v = static_cast<std::int64_t>(D + static_cast<oxl_vma>(A) - P);
  const std::int64_t s = v >> 2;
  if (s > static_cast<std::int64_t>(M >> 1) || s < -static_cast<std::int64_t>((M + 1) >> 1))
    return OXL_RS_FIELD_OVERFLOW;
  std::uint32_t insn = (field.read32() & ~M) | (static_cast<std::uint32_t>(s) & M);
  switch (form) {
    case arm_call_form::blx:
      // BLX keeps bit 1 of the offset in the H bit, where BL has its
      // link bit; the condition field becomes the unconditional 0xF.
      insn = (insn & ~(1u << 24)) | (static_cast<std::uint32_t>((v >> 1) & 1) << 24) | (1u << 28);
      break;
    case arm_call_form::bl:
      insn = (insn & ~(1u << 28)) | (1u << 24);
      break;
    case arm_call_form::keep:
      break;
  }
  field.write32(insn);
  return OXL_RS_DONE;
}
// The form a Thumb call takes: the lower halfword's bits 11 and 12 cleared
// (BLX), set (BL), or kept.
enum class thumb_call_form { keep, bl, blx };
// Thumb BL, BLX and B.W with a field of `bits` bits (24, or 22 without the
// long Thumb-2 branch): written truncated when out of range.  Written for
// every Thumb call, so kept where it inlines.
inline oxl_reloc_status_type arm_write_thumb_call(arm_reloc_field &field, oxl_vma D, std::int64_t A, oxl_vma P,
                                                  unsigned bits, thumb_call_form form) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  std::uint32_t upper = field.read16(0), lower = field.read16(2);
  if (form == thumb_call_form::blx) lower &= ~0x1800u;
  if (form == thumb_call_form::bl) lower |= 0x1800u;
  std::int64_t r = static_cast<std::int64_t>(D + static_cast<oxl_vma>(A) - P);
  const std::int64_t c = r >> 1;
  const std::int64_t limit = std::int64_t{1} << (bits - 1);
  const bool overflow = c < -limit || c > limit - 1;
  // A BLX lands on a word boundary counted from the word-aligned place.
  if ((lower & 0x5000) == 0x4000) r = (r + 2) & ~std::int64_t{3};
  const std::uint32_t sign = c < 0 ? 1 : 0;
  const std::uint32_t ur = static_cast<std::uint32_t>(r);
  upper = (upper & 0xf800) | ((ur >> 12) & 0x3ff) | (sign << 10);
  lower = (lower & 0xd000) | (((~(ur >> 23) & 1) ^ sign) << 13) | (((~(ur >> 22) & 1) ^ sign) << 11) |
          ((ur >> 1) & 0x7ff);
  field.write16(upper, 0);
  field.write16(lower, 2);
  return overflow ? OXL_RS_FIELD_OVERFLOW : OXL_RS_DONE;
}
// Thumb B<cond>.W.
oxl_reloc_status_type arm_write_thumb_jump19(arm_reloc_field &field, oxl_vma D, std::int64_t A, oxl_vma P);
// Thumb B, B<cond>, CBZ and CBNZ (R_ARM_THM_JUMP11, JUMP8, JUMP6).
oxl_reloc_status_type arm_write_thumb_short_branch(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);
// The branch-future relocations R_ARM_THM_BF16, BF12 and BF18.
oxl_reloc_status_type arm_write_branch_future(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);

// Group relocations.  The encoded ARM immediate of group n of `value`
// (bits 0-7 the constant, bits 8-11 the rotation); *residual gets what
// groups 0 .. n leave.  n = -1 gives 0 and the whole value.
std::uint32_t arm_group_reloc_split(std::uint64_t value, int n, std::uint64_t *residual);

// Why a group relocation was refused.
enum class arm_group_problem { none, not_add_sub, split_overflow };
struct arm_group_outcome {
  arm_group_problem problem;
  oxl_vma value;   // the magnitude that could not be split
};
// The ALU, LDR, LDRS and LDC group relocations of ARM code; `base` is P
// for the PC forms, the symbol's output section address for the SB forms.
oxl_reloc_status_type arm_write_group_reloc(arm_reloc_field &field, unsigned type, const arm_reloc_values &v,
                                            oxl_vma base, arm_group_outcome *outcome);
// R_ARM_THM_ALU_ABS_G0_NC .. G3_NC: one byte of the address.
oxl_reloc_status_type arm_write_thumb_alu_abs(arm_reloc_field &field, unsigned type, const arm_reloc_values &v);
