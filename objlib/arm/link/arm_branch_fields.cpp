// The fields of ARM and Thumb branch relocations: the offsets of B, BL and
// BLX in both instruction sets, conditional and compare-and-branch Thumb
// forms, branch-future instructions, and the no-ops that replace a call to
// nothing.
#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_reloc_fields.h"

namespace {

// Computes branch offsets as destination plus addend minus place and packs them into instruction
// bits, leaving the opcode bits as they were. A writer touches the section only after the field is
// known to hold the 2 or 4 bytes it needs, and otherwise returns OXL_RS_OUTSIDE_SECTION. Where a
// range is checked, the truncated offset is written first and the overflow is reported afterwards.
std::int64_t distance(oxl_vma D, std::int64_t A, oxl_vma P) {
  return static_cast<std::int64_t>(D + static_cast<oxl_vma>(A) - P);
}

}  // namespace

// The top four bits, the condition, survive: a BL of 0xeb000010 becomes 0xe320f000 with the NOP
// instruction, or 0xe1a00000 (mov r0, r0) without it.
oxl_reloc_status_type arm_branch_to_nothing(arm_reloc_field &field, bool arm_nop) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  field.write32((field.read32() & 0xf0000000) | (arm_nop ? 0x0320f000 : 0x01a00000));
  return OXL_RS_DONE;
}

oxl_reloc_status_type arm_thumb_branch_to_nothing(arm_reloc_field &field, bool thumb2) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  // Without Thumb-2, 0xe000 is a branch to its own address plus 4, so the second halfword is
  // jumped over.
  field.write16(thumb2 ? 0xf3af : 0xe000, 0);
  field.write16(thumb2 ? 0x8000 : 0xbf00, 2);
  return OXL_RS_DONE;
}

oxl_reloc_status_type arm_write_thumb_jump19(arm_reloc_field &field, oxl_vma D, std::int64_t A, oxl_vma P) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const std::int64_t r = distance(D, A, P);
  const std::uint32_t ur = static_cast<std::uint32_t>(r);
  // The offset is scattered: bit 20 goes to bit 10 here and bits 12 to 17 to the low six. The
  // 0xfbc0 mask keeps the condition in bits 6 to 9.
  const std::uint32_t upper = (field.read16(0) & 0xfbc0) | ((ur >> 10) & 0x400) | ((ur >> 12) & 0x3f);
  // Offset bit 18 lands in bit 13, bit 19 in bit 11, and bits 1 to 11 at the bottom.
  const std::uint32_t lower =
      (field.read16(2) & 0xd000) | ((ur >> 5) & 0x2000) | ((ur >> 8) & 0x800) | ((ur >> 1) & 0x7ff);
  field.write16(upper, 0);
  field.write16(lower, 2);
  return r < -0x100000 || r > 0xffffe ? OXL_RS_FIELD_OVERFLOW : OXL_RS_DONE;
}

oxl_reloc_status_type arm_write_thumb_short_branch(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  std::uint32_t mask;
  unsigned bits;
  switch (type) {
    case R_ARM_THM_JUMP11: mask = 0x7ff, bits = 11; break;
    case R_ARM_THM_JUMP8: mask = 0xff, bits = 8; break;
    case R_ARM_THM_JUMP6: mask = 0x2f8, bits = 6; break;
    default: return OXL_RS_UNSUPPORTED;
  }
  if (!field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
  const std::uint32_t insn = field.read16();
  const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
  // CBZ and CBNZ branch forwards only.
  const std::int64_t min = type == R_ARM_THM_JUMP6 ? 0 : -(std::int64_t{1} << (bits - 1));
  std::int64_t addend = v.signed_addend;
  // A REL addend for this form is rebuilt from its split immediate: bit 9 becomes bit 6, bits 3 to
  // 7 become bits 1 to 5, giving bytes.
  if (type == R_ARM_THM_JUMP6 && v.rel) addend = ((insn >> 3) & 0x40) | ((insn >> 2) & 0x3e);
  const std::int64_t c = distance(v.S, addend, v.P) >> 1;
  const std::uint32_t uc = static_cast<std::uint32_t>(c);
  // The reverse split, in halfwords: a distance of 0x2a gives c = 0x15, stored as 0xa8.
  const std::uint32_t bits_in =
      type == R_ARM_THM_JUMP6 ? ((uc & 0x20) << 4) | ((uc & 0x1f) << 3) : uc & mask;
  field.write16((insn & ~mask & 0xffff) | bits_in);
  return c < min || c > max ? OXL_RS_FIELD_OVERFLOW : OXL_RS_DONE;
}

oxl_reloc_status_type arm_write_branch_future(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  unsigned imm_a_bits;
  switch (type) {
    case R_ARM_THM_BF16: imm_a_bits = 5; break;
    case R_ARM_THM_BF12: imm_a_bits = 1; break;
    case R_ARM_THM_BF18: imm_a_bits = 7; break;
    default: return OXL_RS_UNSUPPORTED;
  }
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const std::uint32_t a_mask = (1u << imm_a_bits) - 1;
  const std::uint32_t upper = field.read16(0), lower = field.read16(2);
  std::int64_t addend = v.signed_addend;
  if (v.rel) {
    // Bit 11 of the lower halfword is offset bit 1, below the ten bits beside it; the write
    // further down uses the same order.
    const std::uint64_t raw = (std::uint64_t{upper & a_mask} << 12) | (((lower >> 1) & 0x3ff) << 2) |
                              (((lower >> 11) & 1) << 1) | 1;
    addend = arm_sign_extend(raw, 12 + imm_a_bits);
  }
  const std::uint32_t r = static_cast<std::uint32_t>(v.S + static_cast<oxl_vma>(addend) - v.P);
  field.write16((upper & ~a_mask) | ((r >> 12) & a_mask), 0);
  field.write16((lower & 0xf001) | ((r & 2) << 10) | ((r >> 1) & 0x7fe), 2);
  return OXL_RS_DONE;
}
