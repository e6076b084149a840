// The STM32L4XX multiple-load erratum workaround: on the affected
// Cortex-M4 parts a Thumb-2 LDM, LDMDB or VLDM of more than eight words can
// go wrong, so each is replaced by a branch to a veneer in
// ".text.stm32l4xx_veneer" of the glue owner that does the same loads in
// pieces of at most eight words and branches back.  Inputs are scanned
// while sections are sized, addresses taken once the layout is final, and
// branches and veneers written with their sections.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_erratum_veneers.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"

namespace {

// Handed to the shared erratum helpers, which then work on this erratum's section, symbol names
// and record lists. The section name also goes into the test of which sections to scan.
constexpr arm_erratum_kind kStm32 = {"STM32L4XX",          ".text.stm32l4xx_veneer", "__stm32l4xx_veneer_%x",
                                     "__stm32l4xx_veneer_%x_r", "$t",                   STM32_REC_VENEER};
constexpr arm_erratum_lists<elf32_stm32l4xx_erratum_list> kStm32Lists = {
    &elf32_arm_section_extra::stm32l4xx_errata, &elf32_arm_section_extra::stm32l4xx_erratum_count};
// The reach of B.W, counted from the branch's address + 4. Offsets are even, so the farthest
// forward one is really 0xFFFFFE.
constexpr std::int64_t kBranchMin = -0x1000000, kBranchMax = 0xFFFFFF;

// Both the scan, when it asks for room, and the writer use these sizes, so they must hold the
// longest sequence. For LDM that is a MOV or SUB pair of at most 6 bytes with two loads, or MOV,
// two loads and a branch: 14 bytes, filled to 16. A VLDM of 32 words takes four loads, a SUB and a
// branch: 24.
std::uint64_t veneer_bytes(arm_stm32_load_kind kind) { return kind == STM32_LOAD_VLDM ? 24 : 16; }

// VLDM states its length in words, so a double register counts as two. For LDM each set bit of the
// list is one word, PC included.
unsigned words_loaded(std::uint32_t insn, arm_stm32_load_kind kind) {
  return kind == STM32_LOAD_VLDM ? insn & 0xFF : static_cast<unsigned>(std::popcount(insn & 0xFFFF));
}

// STM32L4XX_FIX_ALL also takes loads of eight words or fewer, which is why the veneer maker has a
// path that just moves the instruction.
bool needs_veneer(std::uint32_t insn, arm_stm32_load_kind kind, std::uint32_t mode) {
  if (kind == STM32_LOAD_NONE) return false;
  return mode == STM32L4XX_FIX_ALL || (mode == STM32L4XX_FIX_DEFAULT && words_loaded(insn, kind) > 8);
}

// B.W with OFFSET from the branch's address + 4.
std::uint32_t thumb2_encode_branch_w(std::int64_t offset) {
  // J1 and J2 hold offset bits 23 and 22, each XORed with the sign and inverted, so they are both
  // 1 for short branches either way. Offset 0x100 gives F000 B880, and -4 gives F7FF BFFE.
  const auto off = static_cast<std::uint32_t>(offset);
  const std::uint32_t s = (off >> 24) & 1;
  const std::uint32_t j1 = ~(((off >> 23) & 1) ^ s) & 1;
  const std::uint32_t j2 = ~(((off >> 22) & 1) ^ s) & 1;
  return 0xF0009000u | ((off >> 1) & 0x7FF) | ((off >> 12) & 0x3FF) << 16 | s << 26 | j1 << 13 | j2 << 11;
}

// The first halfword of the instruction sits in the upper 16 bits, as in the words the scan
// builds. Bit 21 is the writeback bit.
std::uint32_t ldmia(unsigned rn, bool writeback, std::uint32_t list) {
  return 0xE8900000u | (writeback ? 0x00200000u : 0) | rn << 16 | list;
}
std::uint32_t ldmdb(unsigned rn, bool writeback, std::uint32_t list) {
  return 0xE9100000u | (writeback ? 0x00200000u : 0) | rn << 16 | list;
}
// Bit 3 of the destination lies apart from the other three, at bit 7: MOV r8, r1 is 0x4688.
// Neither this MOV nor the SUB below sets flags, so the veneer leaves them as the replaced load
// would.
std::uint32_t mov16(unsigned rd, unsigned rm) { return 0x4600u | (rd & 7) | ((rd & 8) << 4) | rm << 3; }
// The immediate is a Thumb modified immediate, in which values below 256 stand for themselves. The
// largest in a finished veneer is 128, for a VLDM of 32 words.
std::uint32_t sub_imm(unsigned rd, unsigned rn, std::uint32_t imm) {
  return 0xF1A00000u | rn << 16 | rd << 8 | (imm & 0xFF) | ((imm >> 8) & 7) << 12 | ((imm >> 11) & 1) << 26;
}

// Writes a veneer halfword by halfword, never past its end.
struct veneer_writer {
  // Points to the buffer being filled, while address is where those bytes will run; branch offsets
  // are worked out from address alone.
  oxl_byte *out;
  std::uint64_t address;              // of the veneer's first byte
  std::uint64_t size;
  void (*store16)(std::uint64_t, void *);
  std::uint64_t pos = 0;
  // Once false it stays false, even if a later, shorter write fits, so callers can emit a whole
  // sequence and test it once at the end.
  bool ok = true;

  void half(std::uint32_t value) {
    if (pos + 2 > size) {
      ok = false;
      return;
    }
    store16(value & 0xFFFF, out + pos);
    pos += 2;
  }
  // Room for all four bytes is checked first, so a wide instruction is not cut in half. Its upper
  // halfword goes to the lower address, whatever the byte order.
  void wide(std::uint32_t value) {
    if (pos + 4 > size) {
      ok = false;
      return;
    }
    half(value >> 16);
    half(value);
  }
  // The offset depends on how much has been written, so this must be called at the point where the
  // branch belongs. With address 0x9000, pos 10 and target 0x8004 it is 0x8004 - 0x900E = -0x100A.
  void branch_to(std::uint64_t target) {
    const auto offset = static_cast<std::int64_t>(target - (address + pos + 4));
    if (offset < kBranchMin || offset > kBranchMax) {
      ok = false;
      return;
    }
    wide(thumb2_encode_branch_w(offset));
  }
  // The rest stays undefined: one narrow UDF to reach a word, then wide ones.
  void fill() {
    // A sequence with one narrow MOV ends at 14 bytes; this brings it to 16.
    if (pos % 4 == 2 && pos < size) half(0xDE00);
    while (pos + 4 <= size) wide(0xF7F0A000u);
  }
};

// The lowest register of LIST other than RN, or -1.
int lowest_other(std::uint32_t list, unsigned rn) {
  list &= ~(1u << rn);
  return list == 0 ? -1 : std::countr_zero(list);
}

// LDM and LDMDB of more than eight registers, split at r7.
bool split_ldm(veneer_writer &w, std::uint32_t insn, bool decrement, std::uint64_t back) {
  const unsigned rn = (insn >> 16) & 0xF;
  const bool wb = (insn & 0x00200000u) != 0;
  const std::uint32_t list = insn & 0xFFFF;
  const bool restore_pc = (list & 0x8000) != 0;
  const bool restore_rn = (list & (1u << rn)) != 0;
  const auto n = static_cast<std::uint32_t>(std::popcount(list));
  // low is r0 to r6, high is r7 to r12 with LR or PC. Once the forms below are refused neither
  // half exceeds seven registers, and as the list has at least nine, each half has at least two.
  const std::uint32_t low = list & 0x007F, high = list & 0xDF80;
  // SP in the list, both LR and PC, or a written-back base that is also
  // loaded: forms the instruction set does not allow and no split keeps.
  if ((list & 0x2000) != 0 || (list & 0xC000) == 0xC000 || (wb && restore_rn)) return false;

  // A scratch register of LIST that takes the base, with a MOV unless it
  // is the base itself.
  auto scratch = [&](std::uint32_t from, bool base_if_in) -> int {
    // The scratch register comes from the half that is loaded last. The first load can then
    // advance it by writeback, and the second overwrites it with the value it was due anyway, so
    // no other register is disturbed.
    if (base_if_in && (from & (1u << rn)) != 0) return static_cast<int>(rn);
    return lowest_other(from, rn);
  };
  if (!decrement) {
    if (wb) {
      w.wide(ldmia(rn, true, low));
      w.wide(ldmia(rn, true, high));
    } else {
      // The mask leaves out LR and PC as scratch registers. LDMIA r1, {r2-r10} becomes MOV r7, r1;
      // LDMIA r7!, {r2-r6}; LDMIA r7, {r7-r10}; and the branch back.
      const int ri = scratch(high & 0x1FFF, true);
      if (ri < 0) return false;
      if (static_cast<unsigned>(ri) != rn) w.half(mov16(ri, rn));
      w.wide(ldmia(ri, true, low));
      w.wide(ldmia(ri, false, high));
    }
    // A load of PC is itself the jump out of the veneer, so no branch follows it.
    if (!restore_pc) w.branch_to(back);
    return w.ok;
  }
  if (!restore_pc) {
    if (wb) {
      // A decrementing load has its highest registers at the highest addresses, so going down from
      // the base the high half comes first.
      w.wide(ldmdb(rn, true, high));
      w.wide(ldmdb(rn, true, low));
    } else {
      // Here the low half is loaded last, so the scratch register is taken from it.
      const int ri = scratch(low, restore_rn);
      if (ri < 0) return false;
      if (static_cast<unsigned>(ri) != rn) w.half(mov16(ri, rn));
      w.wide(ldmdb(ri, true, high));
      w.wide(ldmdb(ri, false, low));
    }
    w.branch_to(back);
    return w.ok;
  }
  // Loading PC: load upwards from the lowest address, PC last.
  const int ri = scratch(high & 0x1FFF, restore_rn);
  if (ri < 0) return false;
  if (wb) {
    // Subtracting the whole length gives both the lowest address and the final base, so the base
    // is settled first and only its copy is advanced. LDMDB r0!, {r1-r8, pc} becomes SUB r0, r0,
    // #36; MOV r7, r0; LDMIA r7!, {r1-r6}; LDMIA r7, {r7, r8, pc}.
    w.wide(sub_imm(rn, rn, 4 * n));
    w.half(mov16(ri, rn));
  } else {
    w.wide(sub_imm(ri, rn, 4 * n));
  }
  w.wide(ldmia(ri, true, low));
  w.wide(ldmia(ri, false, high));
  return w.ok;
}

// VLDM of more than eight words, in pieces of eight.
bool split_vldm(veneer_writer &w, std::uint32_t insn, std::uint64_t back) {
  const unsigned rn = (insn >> 16) & 0xF;
  const unsigned words = insn & 0xFF;
  // Registers are numbered as singles, with the D bit lowest. For doubles a step of 8 raises the
  // Vd field by four: a 16-word load from d8 starts its second piece at d12.
  const unsigned first = ((insn >> 12) & 0xF) * 2 + ((insn >> 22) & 1);
  const std::uint32_t base = (insn & 0x0F00) == 0x0B00 ? 0x0B00 : 0x0A00;
  // Keeps P as 8, U as 4 and W as 1, and masks out the D bit that lies between them. So 4 is
  // incrementing, 5 incrementing with writeback, and 9 decrementing with writeback.
  const unsigned pu_w = (insn >> 21) & 0xD;
  const bool decrement = pu_w == 9;
  const unsigned chunks = (words + 7) / 8;
  for (unsigned i = 0; i < chunks; i++) {
    // Decrementing loads fill the highest registers first, from the top.
    const unsigned k = decrement ? chunks - 1 - i : i;
    // Only the topmost piece may be short: 20 words split into 8, 8 and 4. A decrementing load
    // starts with that piece of 4.
    const unsigned count = k + 1 == chunks ? words - 8 * k : 8;
    const unsigned reg = first + 8 * k;
    const std::uint32_t op = (decrement ? 0xED300000u : 0xECB00000u) | base;
    w.wide(op | rn << 16 | count | ((reg >> 1) & 0xF) << 12 | (reg & 1) << 22);
  }
  // Each piece writes the base back so that the next one goes on from there. If the original had
  // no writeback, the total is taken off again.
  if (pu_w == 4) w.wide(sub_imm(rn, rn, 4 * words));
  w.branch_to(back);
  return w.ok;
}

}  // namespace

arm_stm32_load_kind arm_stm32l4xx_load_kind(std::uint32_t insn) {
  // The mask ignores the writeback bit and the base register but requires the SP bit of the list
  // to be clear, so a list with SP is not taken for a load.
  if ((insn & 0xFFD02000u) == 0xE8900000u) return STM32_LOAD_LDMIA;
  if ((insn & 0xFFD02000u) == 0xE9100000u) return STM32_LOAD_LDMDB;
  if ((insn & 0xFE100E00u) == 0xEC100A00u) {
    const unsigned pu_w = (insn >> 21) & 0xD;
    // Other P, U and W combinations under this pattern are not multiple loads; VLDR, for one, has
    // P set and W clear, giving 8 or 12.
    if (pu_w == 4 || pu_w == 5 || pu_w == 9) return STM32_LOAD_VLDM;
  }
  return STM32_LOAD_NONE;
}

bool arm_stm32l4xx_make_veneer(std::uint32_t insn, std::uint64_t insn_address, std::uint64_t veneer_address,
                               oxl_byte *veneer, void (*store16)(std::uint64_t, void *)) {
  const arm_stm32_load_kind kind = arm_stm32l4xx_load_kind(insn);
  if (kind == STM32_LOAD_NONE) return false;
  veneer_writer w{veneer, veneer_address, veneer_bytes(kind), store16};
  // Every load recognised here is a wide instruction, so execution resumes 4 bytes on.
  const std::uint64_t back = insn_address + 4;
  const bool restore_pc = kind != STM32_LOAD_VLDM && (insn & 0x8000) != 0;
  if (words_loaded(insn, kind) <= 8) {
    // Few enough words: the instruction itself, moved.
    w.wide(insn);
    // An LDMDB that loads PC gets the branch as well, though it is not reached.
    if (!(kind == STM32_LOAD_LDMIA && restore_pc)) w.branch_to(back);
  } else if (kind == STM32_LOAD_VLDM) {
    if (!split_vldm(w, insn, back)) return false;
  } else if (!split_ldm(w, insn, kind == STM32_LOAD_LDMDB, back)) {
    return false;
  }
  w.fill();
  return w.ok;
}

void arm_stm32l4xx_scan_run(const oxl_byte *code, arm_code_run run, bool big_endian, std::uint32_t mode,
                            std::vector<arm_stm32l4xx_hit> &found) {
  auto half = [&](std::uint64_t at) {
    return static_cast<std::uint32_t>(big_endian ? oxl_load_be16(code + at) : oxl_load_le16(code + at));
  };
  unsigned it_left = 0;  // instructions of the current IT block still to come
  std::uint64_t offset = run.start;
  while (offset + 2 <= run.end) {
    const std::uint32_t first = half(offset);
    // A first halfword of 0xE800 or above opens a 32-bit instruction; 0xE000 to 0xE7FF is the
    // narrow B.
    const bool wide = (first & 0xE000) == 0xE000 && (first & 0x1800) != 0;
    bool not_last_in_it = false;
    // The count is read before it is lowered: 2 or more means another instruction of the block
    // follows. A branch may stand only last in an IT block, so a hit before that is flagged.
    if (it_left != 0) {
      not_last_in_it = it_left >= 2;
      it_left--;
    }
    if (!wide) {
      // The lowest set bit of the mask marks the block's length: mask 8 covers one instruction,
      // mask 1 four. A zero mask is a hint such as NOP, not IT. The count is set after the step
      // above, so the IT does not count itself.
      if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0)
        it_left = 4 - static_cast<unsigned>(std::countr_zero(first & 0xF));
      offset += 2;
      continue;
    }
    // A section may end inside an instruction.
    if (offset + 4 > run.end) break;
    const std::uint32_t insn = first << 16 | half(offset + 2);
    if (needs_veneer(insn, arm_stm32l4xx_load_kind(insn), mode)) found.push_back({offset, insn, not_last_in_it});
    offset += 4;
  }
}

void oxl_elf32_arm_check_stm32l4xx_fix_setting(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  // The check only warns; the mode stays as chosen, and the scan follows it regardless.
  if (htab == nullptr || output == nullptr || htab->stm32l4xx_mode == STM32L4XX_FIX_NONE) return;
  if (oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch) != 13 ||
      oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile) != 'M')
    _oxl_emit_message(
        "%pB: warning: selected STM32L4XX erratum workaround is not necessary for target architecture", output);
}

namespace {

bool scan_section(oxl *handle, oxl_link_info *info, asection *sec, std::uint32_t mode) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  oxl_byte *owned = nullptr;
  const oxl_byte *contents = arm_scan_contents(handle, sec, &owned);
  if (contents == nullptr) return false;
  std::vector<arm_stm32l4xx_hit> found;
  for (const arm_code_run &run : arm_code_runs(extra, sec->size, 't'))
    arm_stm32l4xx_scan_run(contents, run, handle->xvec->byteorder == OXL_ENDIAN_BIG, mode, found);
  // The hits hold copies of offset and instruction word, so the contents are not needed beyond
  // this point.
  std::free(owned);
  for (const arm_stm32l4xx_hit &hit : found) {
    // The load is reported and passed over without a record, so one run reports every such load in
    // the section.
    if (hit.in_it_block) {
      arm_link_error(info,
                     "%X%pB(%pA+%#x): error: multiple load detected in non-last IT block instruction: STM32L4XX "
                     "veneer cannot be generated; use trellis option -mrestrict-it to generate only one "
                     "instruction per IT block\n",
                     handle, sec, static_cast<unsigned>(hit.offset));
      continue;
    }
    auto *branch =
        static_cast<elf32_stm32l4xx_erratum_list *>(oxl_handle_alloc(handle, sizeof(elf32_stm32l4xx_erratum_list)));
    if (branch == nullptr) return false;
    *branch = {nullptr, ARM_ERRATUM_UNRESOLVED, nullptr, hit.insn, STM32_REC_BRANCH};
    if (!arm_record_erratum_veneer(info, kStm32, kStm32Lists, branch, sec, hit.offset,
                                   veneer_bytes(arm_stm32l4xx_load_kind(hit.insn)), htab->stm32l4xx_veneer_bytes,
                                   htab->stm32l4xx_fix_count))
      return false;
    // The record is linked in only after its veneer has been recorded, so a failure leaves no
    // half-made branch in the list. Records go in at the head.
    branch->next = extra->stm32l4xx_errata;
    extra->stm32l4xx_errata = branch;
    extra->stm32l4xx_erratum_count++;
  }
  return true;
}

}  // namespace

bool oxl_elf32_arm_find_stm32l4xx_hazards(oxl *handle, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // Nothing to do counts as success here, unlike a missing link table, which is an error.
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE || !arm_is_arm_elf(handle) ||
      htab->stm32l4xx_mode == STM32L4XX_FIX_NONE || (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0)
    return true;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next)
    if (arm_erratum_scans_section(sec, kStm32.section) && !scan_section(handle, info, sec, htab->stm32l4xx_mode))
      return false;
  return true;
}

// Must run before the sections are written, because the writer skips any record whose own or peer
// address is still unresolved.
bool oxl_elf32_arm_stm32l4xx_fix_veneer_locations(oxl *handle, oxl_link_info *info) {
  return arm_resolve_erratum_veneers(handle, info, kStm32, kStm32Lists, &elf32_arm_link_state::stm32l4xx_fix_count);
}

void arm_write_stm32l4xx_fixes(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  if (extra == nullptr || contents == nullptr || sec->output_section == nullptr) return;
  const std::uint64_t base = sec->output_section->vma + sec->output_offset;
  // Halfwords go in the output's data order: a BE8 image swaps its code
  // spans back to little-endian right after.
  void (*store16)(std::uint64_t, void *) = output->xvec->put_16;
  // One list walk serves both ends: a branch record patches the load in its code section, a veneer
  // record fills the room kept in the glue section.
  for (elf32_stm32l4xx_erratum_list *rec = extra->stm32l4xx_errata; rec != nullptr; rec = rec->next) {
    if (rec->peer == nullptr || rec->address == ARM_ERRATUM_UNRESOLVED || rec->peer->address == ARM_ERRATUM_UNRESOLVED) continue;
    if (rec->type == STM32_REC_BRANCH) {
      // The record stands for the return address, 4 bytes past the load.
      const std::uint64_t insn_address = rec->address - 4;
      const std::uint64_t offset = insn_address - base;
      // The first test catches a load that would lie before the section, where the unsigned offset
      // would wrap round.
      if (rec->address < base + 4 || !oxl_range_within(offset, 4, sec->size)) continue;
      // A Thumb branch counts from its own address + 4, which is just what the record holds, so
      // the plain difference is the offset to encode.
      const auto to = static_cast<std::int64_t>(rec->peer->address - rec->address);
      if (to < kBranchMin || to > kBranchMax) {
        arm_link_error(info,
                       "%X%pB(%#lx): error: cannot create STM32L4XX veneer; jump out of range by %ld bytes; "
                       "cannot encode branch instruction\n",
                       output, static_cast<unsigned long>(insn_address),
                       static_cast<long>(to < 0 ? -to - 0x1000000 : to - 0x1000000));
        continue;
      }
      const std::uint32_t b = thumb2_encode_branch_w(to);
      store16(b >> 16, contents + offset);
      store16(b & 0xFFFF, contents + offset + 2);
    } else if (rec->type == STM32_REC_VENEER) {
      // The load is taken from the branch record, not from the code, where a branch may already
      // have replaced it.
      const std::uint32_t insn = rec->peer->word;
      const std::uint64_t insn_address = rec->peer->address - 4;
      const std::uint64_t offset = rec->address - base;
      const std::uint64_t size = veneer_bytes(arm_stm32l4xx_load_kind(insn));
      if (rec->address < base || !oxl_range_within(offset, size, sec->size)) continue;
      const auto distance = static_cast<std::int64_t>(insn_address - rec->address);
      // The veneer is built aside, in a buffer of the larger size, so a failed attempt leaves the
      // section's contents untouched.
      oxl_byte veneer[24];
      if (distance < kBranchMin || distance > kBranchMax ||
          !arm_stm32l4xx_make_veneer(insn, insn_address, rec->address, veneer, store16)) {
        arm_link_error(info, "%X%pB: error: cannot create STM32L4XX veneer\n", output);
        continue;
      }
      std::memcpy(contents + offset, veneer, size);
    }
  }
}
