// The VFP11 denormal erratum workaround: in ARM code, a multiply-accumulate
// or divide/square-root instruction whose input registers a following VFP
// instruction overwrites too soon is replaced by a branch to a veneer in
// ".vfp11_veneer" of the glue owner, which runs the instruction and
// branches back.  Inputs are scanned while sections are sized, the
// veneers' addresses are taken once the layout is final, and branches and
// veneers are written with their sections.
#include <cstdlib>
#include <initializer_list>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_erratum_veneers.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"

namespace {

constexpr arm_erratum_kind kVfp11 = {"VFP11", ".vfp11_veneer", "__vfp11_veneer_%x", "__vfp11_veneer_%x_r", "$a",
                                     VFP11_REC_VENEER_ARM};
constexpr arm_erratum_lists<elf32_vfp11_erratum_list> kVfp11Lists = {&elf32_arm_section_extra::vfp11_errata,
                                                                     &elf32_arm_section_extra::vfp11_erratum_count};
constexpr std::uint64_t kVeneerBytes = 8;

// Marks register R written: s0-s31 one bit each, d0-d15 the two bits of
// their single halves; d16-d31 overlap no single register.
void write_register(std::uint32_t *mask, int r) {
  if (r < 32)
    *mask |= 1u << r;
  else if (r < 48)
    *mask |= 3u << (2 * (r - 32));
}

// Marks COUNT registers from FIRST written, never past the end of their
// bank (a count an instruction cannot mean stays within it).
void write_registers(std::uint32_t *mask, int first, unsigned count, bool is_double) {
  const int bank_end = is_double ? 64 : 32;
  for (unsigned i = 0; i < count && first + static_cast<int>(i) < bank_end; i++)
    write_register(mask, first + static_cast<int>(i));
}

bool anti_dependent(std::uint32_t mask, const int *inputs, int input_count) {
  for (int i = 0; i < input_count; i++) {
    const int r = inputs[i];
    if (r < 32 && (mask & (1u << r)) != 0) return true;
    if (r >= 32 && r < 48 && (mask & (3u << (2 * (r - 32)))) != 0) return true;
  }
  return false;
}

std::uint32_t read_word(const oxl_byte *p, bool big_endian) {
  return static_cast<std::uint32_t>(big_endian ? oxl_load_be32(p) : oxl_load_le32(p));
}

}  // namespace

oxl_arm_vfp11_pipe oxl_arm_vfp11_insn_decode(std::uint32_t insn, std::uint32_t *write_mask, int *inputs,
                                             int *input_count) {
  *input_count = 0;
  // The unconditional space holds no VFP11 instruction, and a conditional
  // branch written over such a word would turn into BLX.
  if ((insn & 0xF0000000u) == 0xF0000000u) return VFP11_PIPE_INVALID;
  const bool is_double = ((insn >> 8) & 0xF) == 0xB;
  auto reg = [is_double](unsigned field, unsigned extra) {
    return static_cast<int>(is_double ? 32 + extra * 16 + field : field * 2 + extra);
  };
  const int fd = reg((insn >> 12) & 0xF, (insn >> 22) & 1);
  const int fn = reg((insn >> 16) & 0xF, (insn >> 7) & 1);
  const int fm = reg(insn & 0xF, (insn >> 5) & 1);
  auto take = [&](std::initializer_list<int> regs) {
    for (int r : regs) inputs[(*input_count)++] = r;
  };

  if ((insn & 0x0F000E10u) == 0x0E000A00u) {
    const unsigned opcode = ((insn >> 20) & 0x8) | ((insn >> 19) & 0x6) | ((insn >> 6) & 0x1);
    if (opcode <= 3) {
      write_register(write_mask, fd);
      take({fd, fn, fm});
      return VFP11_PIPE_MULTIPLY;
    }
    if (opcode <= 7) {
      write_register(write_mask, fd);
      take({fn, fm});
      return VFP11_PIPE_MULTIPLY;
    }
    if (opcode == 8) {
      write_register(write_mask, fd);
      take({fn, fm});
      return VFP11_PIPE_DIVIDE;
    }
    if (opcode != 15) return VFP11_PIPE_INVALID;
    const unsigned extension = ((insn >> 15) & 0x1E) | ((insn >> 7) & 0x1);
    switch (extension) {
      case 0: case 1: case 2: case 8: case 9: case 10: case 11:
      case 16: case 17: case 24: case 25: case 26: case 27:
        return VFP11_PIPE_MULTIPLY;
      case 3:
        write_register(write_mask, fd);
        return VFP11_PIPE_DIVIDE;
      case 15:
        // Only the conversion from double reads a register that matters.
        write_register(write_mask, fd);
        if ((insn & 0x100) != 0) take({fm});
        return VFP11_PIPE_MULTIPLY;
      default:
        return VFP11_PIPE_INVALID;
    }
  }
  if ((insn & 0x0FE00ED0u) == 0x0C400A10u) {
    if ((insn & 0x00100000u) == 0) write_registers(write_mask, fm, is_double ? 1 : 2, is_double);
    return VFP11_PIPE_LOAD_STORE;
  }
  if ((insn & 0x0E100E00u) == 0x0C100A00u) {
    const unsigned mode = ((insn >> 22) & 0x6) | ((insn >> 21) & 0x1);
    switch (mode) {
      case 2: case 3: case 5: {
        const unsigned count = is_double ? (insn & 0xFF) / 2 : insn & 0xFF;
        write_registers(write_mask, fd, count, is_double);
        return VFP11_PIPE_LOAD_STORE;
      }
      case 4: case 6:
        write_register(write_mask, fd);
        return VFP11_PIPE_LOAD_STORE;
      default:
        // Mode 0 is no load at all: an input word, never a reason to stop.
        return VFP11_PIPE_INVALID;
    }
  }
  if ((insn & 0x0F100E10u) == 0x0E000A10u) {
    const unsigned opc = (insn >> 21) & 0x7;
    if (opc == 0 || opc == 1) write_register(write_mask, fn);
    return VFP11_PIPE_LOAD_STORE;
  }
  return VFP11_PIPE_INVALID;
}

void arm_vfp11_scan_run(const oxl_byte *code, arm_code_run run, bool big_endian, std::uint32_t mode,
                        std::vector<std::uint64_t> &found) {
  // 0: looking for a candidate; 1: vector mode, the instruction right
  // after it; 2: the one after that (scalar mode: right after it).
  int state = 0;
  std::uint64_t candidate = 0;
  int inputs[3] = {};
  int input_count = 0;
  std::uint64_t offset = run.start;
  while (offset + 4 <= run.end) {
    const std::uint32_t insn = read_word(code + offset, big_endian);
    std::uint32_t mask = 0;
    int regs[3];
    int reg_count = 0;
    const oxl_arm_vfp11_pipe pipe = oxl_arm_vfp11_insn_decode(insn, &mask, regs, &reg_count);
    if (state == 0) {
      if (pipe == VFP11_PIPE_MULTIPLY || pipe == VFP11_PIPE_DIVIDE) {
        candidate = offset;
        input_count = reg_count;
        for (int i = 0; i < reg_count; i++) inputs[i] = regs[i];
        state = mode == VFP11_FIX_VECTOR ? 1 : 2;
      }
    } else if (pipe != VFP11_PIPE_INVALID && anti_dependent(mask, inputs, input_count)) {
      found.push_back(candidate);
      state = 0;
    } else if (state == 1) {
      state = 2;
    } else {
      state = 0;
      offset = candidate + 4;
      continue;
    }
    offset += 4;
  }
}

void oxl_elf32_arm_check_vfp11_fix_setting(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || output == nullptr) return;
  if (oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch) >= 10) {
    // ARMv7 and later have no VFP11.
    if (htab->vfp11_mode == VFP11_FIX_DEFAULT || htab->vfp11_mode == VFP11_FIX_NONE)
      htab->vfp11_mode = VFP11_FIX_NONE;
    else
      _oxl_emit_message("%pB: warning: selected VFP11 erratum workaround is not necessary for target architecture",
                        output);
  } else if (htab->vfp11_mode == VFP11_FIX_DEFAULT) {
    htab->vfp11_mode = VFP11_FIX_NONE;
  }
}

namespace {

// Records the veneers the hazards of SEC's ARM code need.
bool scan_section(oxl *handle, oxl_link_info *info, asection *sec, std::uint32_t mode) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  oxl_byte *owned = nullptr;
  const oxl_byte *contents = arm_scan_contents(handle, sec, &owned);
  if (contents == nullptr) return false;
  std::vector<std::uint64_t> found;
  for (const arm_code_run &run : arm_code_runs(extra, sec->size, 'a'))
    arm_vfp11_scan_run(contents, run, handle->xvec->byteorder == OXL_ENDIAN_BIG, mode, found);
  bool ok = true;
  for (std::uint64_t offset : found) {
    auto *branch = static_cast<elf32_vfp11_erratum_list *>(oxl_handle_alloc(handle, sizeof(elf32_vfp11_erratum_list)));
    if (branch == nullptr) {
      ok = false;
      break;
    }
    *branch = {nullptr, ARM_ERRATUM_UNRESOLVED, nullptr,
               static_cast<std::uint32_t>(handle->xvec->get_u32(contents + offset)), VFP11_REC_BRANCH_ARM};
    if (!arm_record_erratum_veneer(info, kVfp11, kVfp11Lists, branch, sec, offset, kVeneerBytes,
                                   htab->vfp11_veneer_bytes, htab->vfp11_fix_count)) {
      ok = false;
      break;
    }
    branch->next = extra->vfp11_errata;
    extra->vfp11_errata = branch;
    extra->vfp11_erratum_count++;
  }
  std::free(owned);
  return ok;
}

}  // namespace

bool oxl_elf32_arm_find_vfp11_hazards(oxl *handle, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE || htab == nullptr || !arm_is_arm_elf(handle)) return true;
  OXL_ASSERT(htab->vfp11_mode != VFP11_FIX_DEFAULT);
  const std::uint32_t mode = htab->vfp11_mode;
  if ((mode != VFP11_FIX_SCALAR && mode != VFP11_FIX_VECTOR) ||
      (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0)
    return true;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next)
    if (arm_erratum_scans_section(sec, kVfp11.section) && !scan_section(handle, info, sec, mode)) return false;
  return true;
}

bool oxl_elf32_arm_vfp11_fix_veneer_locations(oxl *handle, oxl_link_info *info) {
  return arm_resolve_erratum_veneers(handle, info, kVfp11, kVfp11Lists, &elf32_arm_link_state::vfp11_fix_count);
}

void arm_write_vfp11_fixes(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  if (extra == nullptr || contents == nullptr || sec->output_section == nullptr) return;
  const std::uint64_t base = sec->output_section->vma + sec->output_offset;
  for (elf32_vfp11_erratum_list *rec = extra->vfp11_errata; rec != nullptr; rec = rec->next) {
    if (rec->peer == nullptr || rec->address == ARM_ERRATUM_UNRESOLVED || rec->peer->address == ARM_ERRATUM_UNRESOLVED) continue;
    if (rec->type == VFP11_REC_VENEER_ARM) {
      // The veneer: the instruction, then a branch back after it.
      const std::uint64_t offset = rec->address - base;
      if (rec->address < base || !oxl_range_within(offset, kVeneerBytes, sec->size)) continue;
      const std::int64_t back = static_cast<std::int64_t>(rec->peer->address - rec->address - 12);
      if (back < -0x2000000 || back > 0x1FFFFFF)
        arm_link_error(info, "%X%pB: error: VFP11 veneer out of range\n", output);
      output->xvec->put_32(rec->peer->word, contents + offset);
      output->xvec->put_32(0xEA000000u | ((static_cast<std::uint64_t>(back) >> 2) & 0x00FFFFFFu),
                           contents + offset + 4);
    } else if (rec->type == VFP11_REC_BRANCH_ARM) {
      // The record stands for the return address, 4 bytes past the
      // instruction the branch replaces.
      const std::uint64_t insn_address = rec->address - 4;
      const std::uint64_t offset = insn_address - base;
      if (rec->address < base + 4 || !oxl_range_within(offset, 4, sec->size)) continue;
      const std::int64_t to = static_cast<std::int64_t>(rec->peer->address - insn_address - 8);
      if (to < -0x2000000 || to > 0x1FFFFFF) {
        arm_link_error(info, "%X%pB: error: VFP11 veneer out of range\n", output);
        continue;
      }
      const std::uint64_t field = (static_cast<std::uint64_t>(to) >> 2) & 0x00FFFFFFu;
      output->xvec->put_32((rec->word & 0xF0000000u) | 0x0A000000u | field, contents + offset);
    }
  }
}
