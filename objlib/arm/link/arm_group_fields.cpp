// Group relocations: a value split into the 8-bit rotated constants of up to
// three ADD/SUB instructions, with the rest left to a final load or store,
// and the Thumb forms that place one byte of an address.
#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_reloc_fields.h"

namespace {

// A type code is first looked up as an instruction form, a group number and a strictness flag. The
// signed distance from the base is then reduced to its magnitude, which is peeled one rotated byte
// at a time, highest bits first. An ALU instruction receives the byte of its own group, while a
// load or store receives what the earlier groups leave. The sign travels separately, as the choice
// of ADD or SUB or as the up bit, and a refused value leaves the instruction unwritten.
constexpr std::uint32_t kAdd = 0x800000;
constexpr std::uint32_t kSub = 0x400000;
// The same bit as kAdd, but in a load or store it means that the offset is added to the base
// register.
constexpr std::uint32_t kUp = 0x800000;

enum class group_form { alu, ldr, ldrs, ldc };

struct group_row {
  group_form form;
  int group;
  bool checked;   // the residual must be zero (the forms without _NC)
};

// PC and SB types share a row because they differ only in the base, which the caller supplies. An
// unknown type leaves the row unset, so the result must be tested first.
bool group_row_of(unsigned type, group_row *row) {
  switch (type) {
    case R_ARM_ALU_PC_G0_NC: case R_ARM_ALU_SB_G0_NC: *row = {group_form::alu, 0, false}; return true;
    case R_ARM_ALU_PC_G0: case R_ARM_ALU_SB_G0: *row = {group_form::alu, 0, true}; return true;
    case R_ARM_ALU_PC_G1_NC: case R_ARM_ALU_SB_G1_NC: *row = {group_form::alu, 1, false}; return true;
    case R_ARM_ALU_PC_G1: case R_ARM_ALU_SB_G1: *row = {group_form::alu, 1, true}; return true;
    case R_ARM_ALU_PC_G2: case R_ARM_ALU_SB_G2: *row = {group_form::alu, 2, true}; return true;
    case R_ARM_LDR_PC_G0: case R_ARM_LDR_SB_G0: *row = {group_form::ldr, 0, true}; return true;
    case R_ARM_LDR_PC_G1: case R_ARM_LDR_SB_G1: *row = {group_form::ldr, 1, true}; return true;
    case R_ARM_LDR_PC_G2: case R_ARM_LDR_SB_G2: *row = {group_form::ldr, 2, true}; return true;
    case R_ARM_LDRS_PC_G0: case R_ARM_LDRS_SB_G0: *row = {group_form::ldrs, 0, true}; return true;
    case R_ARM_LDRS_PC_G1: case R_ARM_LDRS_SB_G1: *row = {group_form::ldrs, 1, true}; return true;
    case R_ARM_LDRS_PC_G2: case R_ARM_LDRS_SB_G2: *row = {group_form::ldrs, 2, true}; return true;
    case R_ARM_LDC_PC_G0: case R_ARM_LDC_SB_G0: *row = {group_form::ldc, 0, true}; return true;
    case R_ARM_LDC_PC_G1: case R_ARM_LDC_SB_G1: *row = {group_form::ldc, 1, true}; return true;
    case R_ARM_LDC_PC_G2: case R_ARM_LDC_SB_G2: *row = {group_form::ldc, 2, true}; return true;
    default: return false;
  }
}

std::uint32_t rotate_right(std::uint32_t value, unsigned amount) {
  amount &= 31;
  // Amount zero is returned early because a shift by 32 would be undefined.
  return amount == 0 ? value : (value >> amount) | (value << (32 - amount));
}

std::uint64_t magnitude(std::int64_t v) {
  // Negating after the conversion to unsigned keeps the most negative value well defined.
  return v < 0 ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

oxl_reloc_status_type refuse(arm_group_outcome *outcome, arm_group_problem problem, oxl_vma value) {
  outcome->problem = problem;
  outcome->value = value;
  return OXL_RS_FIELD_OVERFLOW;
}

// The ADD/SUB instructions of the group.
oxl_reloc_status_type write_alu(arm_reloc_field &field, const group_row &row, const arm_reloc_values &v,
                                oxl_vma base, arm_group_outcome *outcome) {
  std::uint32_t insn = field.read32();
  std::int64_t addend = v.signed_addend;
  if (v.rel) {
    const std::uint32_t opcode = insn & 0x1e00000;
    if (opcode != kAdd && opcode != kSub) return refuse(outcome, arm_group_problem::not_add_sub, 0);
    // The constant is eight bits rotated right by twice the four-bit field: 0xb48 is 0x48 rotated
    // by 22, or 0x12000.
    const std::int64_t constant = rotate_right(insn & 0xff, 2 * ((insn >> 8) & 0xf));
    addend = opcode == kSub ? -constant : constant;
  }
  const std::int64_t x = static_cast<std::int64_t>(v.S - base + static_cast<oxl_vma>(addend));
  const std::uint64_t a = magnitude(x | v.T);
  std::uint64_t residual;
  const std::uint32_t encoded = arm_group_reloc_split(a, row.group, &residual);
  if (row.checked && residual != 0) return refuse(outcome, arm_group_problem::split_overflow, a);
  // Clears the opcode bits that tell ADD from SUB along with the old constant, so the sign of the
  // new distance decides the operation whatever the input held. The registers and condition stay.
  insn = (insn & 0xff1ff000) | encoded | (x >= 0 ? kAdd : kSub);
  field.write32(insn);
  return OXL_RS_DONE;
}

// The final load or store, which takes what the groups below it leave.
oxl_reloc_status_type write_load_store(arm_reloc_field &field, const group_row &row, const arm_reloc_values &v,
                                       oxl_vma base, arm_group_outcome *outcome) {
  std::uint32_t insn = field.read32();
  std::int64_t addend = v.signed_addend;
  if (v.rel) {
    switch (row.form) {
      case group_form::ldr: addend = insn & 0xfff; break;
      case group_form::ldrs: addend = ((insn >> 4) & 0xf0) | (insn & 0xf); break;
      default: addend = (insn & 0xff) << 2; break;
    }
    if ((insn & kUp) == 0) addend = -addend;
  }
  const std::int64_t x = static_cast<std::int64_t>(v.S - base + static_cast<oxl_vma>(addend));
  const std::uint64_t a = magnitude(x);
  std::uint64_t residual;
  // Group 0 passes -1, which peels nothing and leaves the whole distance. For 0x12345, group 1
  // peels 0x12000 and leaves 0x345: that fits the ldr form, but is too large for ldrs and no
  // multiple of four for ldc.
  arm_group_reloc_split(a, row.group - 1, &residual);
  const std::uint32_t up = x >= 0 ? kUp : 0;
  const std::uint32_t r = static_cast<std::uint32_t>(residual);
  switch (row.form) {
    case group_form::ldr:
      if (residual >= 0x1000) return refuse(outcome, arm_group_problem::split_overflow, a);
      insn = (insn & 0xff7ff000) | up | r;
      break;
    case group_form::ldrs:
      if (residual >= 0x100) return refuse(outcome, arm_group_problem::split_overflow, a);
      // The eight-bit offset is stored as two nibbles, so 0xa5 becomes 0xa05.
      insn = (insn & 0xff7ff0f0) | up | ((r << 4) & 0xf00) | (r & 0xf);
      break;
    default:
      // This form counts in words, so the low two bits must be clear and the limit is 0x3fc.
      if (residual >= 0x400 || (residual & 3) != 0) return refuse(outcome, arm_group_problem::split_overflow, a);
      insn = (insn & 0xff7fff00) | up | (r >> 2);
      break;
  }
  field.write32(insn);
  return OXL_RS_DONE;
}

}  // namespace

// Each pass overwrites the encoding, so only group n's constant is returned, while the residual
// reflects all groups up to n. For 0x12345, group 0 gives 0xb48 and leaves 0x345; group 1 gives
// 0xfd1 and leaves 1.
std::uint32_t arm_group_reloc_split(std::uint64_t value, int n, std::uint64_t *residual) {
  std::uint64_t rest = value;
  std::uint32_t encoded = 0;
  for (int g = 0; g <= n; g++) {
    unsigned shift = 0;
    if (rest != 0) {
      // The search steps by two because an ARM constant can only be rotated by an even amount.
      int k = 30;
      while (k >= 0 && ((rest >> k) & 3) == 0) k -= 2;
      shift = k - 6 > 0 ? static_cast<unsigned>(k - 6) : 0;
    }
    // The top group also takes every bit above 31.
    const std::uint64_t mask = shift == 24 ? ~std::uint64_t{0} << 24 : std::uint64_t{0xff} << shift;
    const std::uint64_t chunk = rest & mask;
    rest &= ~chunk;
    encoded = static_cast<std::uint32_t>(chunk >> shift);
    // An unshifted byte must skip this: its rotation would come out as 16, which overflows the
    // four-bit field.
    if (chunk > 0xff) encoded += ((32 - shift) / 2) << 8;
  }
  *residual = rest;
  return encoded;
}

oxl_reloc_status_type arm_write_group_reloc(arm_reloc_field &field, unsigned type, const arm_reloc_values &v,
                                            oxl_vma base, arm_group_outcome *outcome) {
  *outcome = {arm_group_problem::none, 0};
  group_row row;
  if (!group_row_of(type, &row)) return OXL_RS_UNSUPPORTED;
  if (!field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  return row.form == group_form::alu ? write_alu(field, row, v, base, outcome)
                                     : write_load_store(field, row, v, base, outcome);
}

oxl_reloc_status_type arm_write_thumb_alu_abs(arm_reloc_field &field, unsigned type, const arm_reloc_values &v) {
  if (type < R_ARM_THM_ALU_ABS_G0_NC || type > R_ARM_THM_ALU_ABS_G3_NC) return OXL_RS_UNSUPPORTED;
  if (!field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
  const std::uint32_t insn = field.read16();
  const oxl_vma addend = v.rel ? insn & 0xff : static_cast<oxl_vma>(v.signed_addend);
  // Relies on the four types being numbered consecutively, G0 to G3.
  const unsigned shift = 8 * (type - R_ARM_THM_ALU_ABS_G0_NC);
  // The sum is formed before the byte is picked, so carries reach the higher bytes: 0x1001 plus
  // 0xff gives G1 the byte 0x11.
  const oxl_vma b = ((v.S + addend) | v.T) >> shift;
  field.write16((insn & 0xff00) | static_cast<std::uint32_t>(b & 0xff));
  return OXL_RS_DONE;
}
