// The fields of ARM data and address relocations: address words, small
// immediates, MOVW/MOVT pairs, Thumb PC-relative loads and adds, and the
// rewriting of BX for ARMv4.
#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_reloc_fields.h"

namespace {

// Selects the types that take the upper half of the value. arm_write_movw_movt shifts these down
// by 16 and leaves the Thumb bit out of them.
bool is_movt(unsigned type) {
  switch (type) {
    case R_ARM_MOVT_ABS:
    case R_ARM_MOVT_PREL:
    case R_ARM_MOVT_BREL:
    case R_ARM_THM_MOVT_ABS:
    case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVT_BREL:
      return true;
    default:
      return false;
  }
}

// The answer decides both how the instruction is read and written and where its 16 immediate bits
// lie, so a Thumb type absent here would be patched with the ARM layout.
bool is_thumb_mov(unsigned type) {
  switch (type) {
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVW_BREL_NC:
    case R_ARM_THM_MOVT_BREL:
    case R_ARM_THM_MOVW_BREL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each case checks the section bounds, then the range, and writes last, so a refused relocation
// leaves the field as it was. Only R_ARM_THM_ABS5 takes an addend from the instruction itself; the
// other cases rely on v.addend.
oxl_reloc_status_type arm_write_small_field(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  switch (type) {
    case R_ARM_ABS16: {
      if (!field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
      const std::int64_t x = static_cast<std::int64_t>(v.S + v.addend);
      // The range is the union of signed and unsigned 16-bit values: -1 and 65535 both pass and
      // both store 0xffff.
      if (x < -32768 || x > 65535) return OXL_RS_FIELD_OVERFLOW;
      field.write16(static_cast<std::uint32_t>(x) & 0xffff);
      return OXL_RS_DONE;
    }
    case R_ARM_ABS8: {
      if (!field.holds(1)) return OXL_RS_OUTSIDE_SECTION;
      const std::int64_t x = static_cast<std::int64_t>(v.S + v.addend);
      if (x < -128 || x > 255) return OXL_RS_FIELD_OVERFLOW;
      field.write8(static_cast<std::uint32_t>(x) & 0xff);
      return OXL_RS_DONE;
    }
    case R_ARM_ABS12: {
      if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
      const oxl_vma x = v.S + v.addend;
      // The sum is unsigned, so a negative result wraps to a huge value and is refused here too.
      if (x > 0xfff) return OXL_RS_FIELD_OVERFLOW;
      field.write32((field.read32() & 0xfffff000) | static_cast<std::uint32_t>(x));
      return OXL_RS_DONE;
    }
    case R_ARM_THM_ABS5: {
      if (!field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
      const std::uint32_t insn = field.read16();
      // The immediate is bits 6-10; bit 5 is inside the mask but falls out in the shift.
      const oxl_vma addend = v.rel ? (insn & 0x7e0) >> 6 : v.addend;
      const std::int64_t x = static_cast<std::int64_t>(v.S + addend);
      if (x < -16 || x > 31) return OXL_RS_FIELD_OVERFLOW;
      field.write16((insn & 0xf83f) | ((static_cast<std::uint32_t>(x) & 0x1f) << 6));
      return OXL_RS_DONE;
    }
    default:
      return OXL_RS_UNSUPPORTED;
  }
}

oxl_reloc_status_type arm_write_movw_movt(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const bool thumb = is_thumb_mov(type);
  std::uint32_t insn = thumb ? field.read_thumb32() : field.read32();
  std::int64_t addend = v.signed_addend;
  // The addend held in the instruction is a signed 16-bit number for MOVT as well as MOVW. It is
  // added to the full address before the upper half is taken, so a carry out of the low half
  // reaches MOVT.
  if (v.rel) {
    const std::uint32_t imm16 =
        thumb ? ((insn >> 4) & 0xf000) | ((insn >> 15) & 0x800) | ((insn >> 4) & 0x700) | (insn & 0xff)
              : ((insn >> 4) & 0xf000) | (insn & 0xfff);
    addend = arm_sign_extend(imm16, 16);
  }
  oxl_vma x = v.S + static_cast<oxl_vma>(addend);
  switch (type) {
    case R_ARM_MOVW_PREL_NC:
    case R_ARM_MOVT_PREL:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL:
      x -= v.P;
      break;
    case R_ARM_MOVW_BREL:
    case R_ARM_THM_MOVW_BREL:
      // The segment base is 0, so the whole value must fit the 16 bits.
      if (x > 0xffff) return OXL_RS_FIELD_OVERFLOW;
      break;
    default:
      break;
  }
  // With x 0x12345678 and T 1, MOVW stores 0x5679 and MOVT stores 0x1234.
  const std::uint32_t w = static_cast<std::uint32_t>(is_movt(type) ? x >> 16 : x | v.T);
  if (thumb) {
    // The second halfword keeps its destination register (bits 8-11).
    insn = (insn & 0xfbf08f00) | ((w & 0xf000) << 4) | ((w & 0x800) << 15) | ((w & 0x700) << 4) | (w & 0xff);
    field.write_thumb32(insn);
  } else {
    // The low 12 bits go to bits 0-11 and the top 4 to bits 16-19, so 0xabcd is stored as 0xa0bcd.
    // The mask keeps the condition, the opcode and the register in bits 12-15.
    insn = (insn & 0xfff0f000) | (w & 0xfff) | ((w << 4) & 0xf0000);
    field.write32(insn);
  }
  return OXL_RS_DONE;
}

oxl_reloc_status_type arm_write_thumb_pc_field(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  // Thumb PC-relative loads and adds count from the PC rounded down to a word, hence the aligned
  // place.
  const oxl_vma Pa = v.P & ~oxl_vma{3};
  switch (type) {
    case R_ARM_THM_PC8: {
      if (!field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
      const std::uint32_t insn = field.read16();
      // The stored word count is biased by 4 and wraps at 0x400: a field of 0 gives addend 0,
      // while 0xff gives (0x3fc + 4) & 0x3ff, which is 0, less 4, so -4.
      const oxl_vma addend = v.rel ? static_cast<oxl_vma>(static_cast<std::int64_t>((((insn & 0xff) << 2) + 4) & 0x3ff) - 4)
                                   : v.addend;
      const oxl_vma r = v.S + addend - Pa;
      field.write16((insn & 0xff00) | static_cast<std::uint32_t>((r & 0x3fc) >> 2));
      return OXL_RS_DONE;
    }
    case R_ARM_THM_PC12: {
      if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
      const std::uint32_t insn = field.read_thumb32();
      oxl_vma addend = v.addend;
      if (v.rel) {
        addend = insn & 0xfff;
        // A clear bit 23 means the offset is subtracted.
        if ((insn & 0x800000) == 0) addend = -addend;
      }
      const oxl_vma r = v.S + addend - Pa;
      // The U bit is set below, so only forward offsets can be encoded.
      if (r >= 0x1000) return OXL_RS_FIELD_OVERFLOW;
      // Bit 7 of the first halfword is bit 23 of the combined word read above. The second halfword
      // keeps its register in bits 12-15.
      field.write16(field.read16(0) | 0x80, 0);
      field.write16((field.read16(2) & 0xf000) | static_cast<std::uint32_t>(r), 2);
      return OXL_RS_DONE;
    }
    case R_ARM_THM_ALU_PREL_11_0: {
      if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
      std::uint32_t insn = field.read_thumb32();
      oxl_vma addend = v.addend;
      if (v.rel) {
        // The 12-bit immediate is scattered: bit 11 sits at bit 26, bits 8-10 at bits 12-14, and
        // the low byte in place. A magnitude of 0xabc is thus 0x040020bc.
        addend = (((insn >> 26) & 1) << 11) | (((insn >> 12) & 7) << 8) | (insn & 0xff);
        if ((insn & 0xf00000) != 0) addend = -addend;
      }
      const std::int64_t r = static_cast<std::int64_t>(v.S + addend - Pa);
      // Negating as unsigned keeps the magnitude defined even for the lowest 64-bit value.
      const std::uint64_t m = r < 0 ? -static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r);
      if (m > 0xfff) return OXL_RS_FIELD_OVERFLOW;
      const std::uint32_t mm = static_cast<std::uint32_t>(m);
      insn = (insn & 0xfb0f8f00) | (mm & 0xff) | ((mm << 4) & 0x7000) | ((mm << 15) & 0x4000000) | v.T;
      // The mask above cleared bits 20-23, so this addition cannot carry and turns the add into a
      // subtract.
      if (r < 0) insn += 0xa00000;
      field.write_thumb32(insn);
      return OXL_RS_DONE;
    }
    default:
      return OXL_RS_UNSUPPORTED;
  }
}

// Both forms keep the condition in the top four bits. The veneer form becomes a branch whose
// offset counts words from P + 8, where ARM code reads its PC: a veneer at 0x8100 for P 0x8000
// gives 0x3e. The other form becomes a move to the PC that keeps the register number, so
// 0xe12fff13 turns into 0xe1a0f003.
oxl_reloc_status_type arm_rewrite_v4bx(arm_reloc_field &field, bool via_veneer, oxl_vma veneer, oxl_vma P) {
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  std::uint32_t insn = field.read32();
  if (via_veneer)
    insn = (insn & 0xf0000000) | 0x0a000000 | static_cast<std::uint32_t>(((veneer - P - 8) >> 2) & 0xffffff);
  else
    insn = (insn & 0xf000000f) | 0x01a0f000;
  field.write32(insn);
  return OXL_RS_DONE;
}
