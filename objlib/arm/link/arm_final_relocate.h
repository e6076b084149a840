// The relocation of one relocation of an ARM input section in a final
// link, inline in the section's loop over its relocations: the preparation
// every relocation goes through (its field, its values, the symbol's PLT
// or IPLT entry, Thumb-only targets, undefined weak symbols) and the
// dispatch to its family.  Made a call, its record and the copy of the
// request into it cost each relocation more than most families do.
#pragma once

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"

// Finds the symbol's PLT entry, if it owns one, and writes an IPLT entry
// the first time a relocation reaches it.
oxl_reloc_status_type arm_reloc_find_plt_entry(arm_reloc_state &s);
// A Thumb-only output has no ARM state to branch to: a Thumb call or
// jump to an ARM target is settled here.
oxl_reloc_status_type arm_reloc_settle_thumb_only_branch(arm_reloc_state &s);

enum class arm_reloc_family {
  none, vtable, address_word, data, arm_branch, thumb_call, branch, group, tls, got, unsupported
};

[[gnu::always_inline]] inline arm_reloc_family arm_reloc_family_of(unsigned type) {
  switch (type) {
    case R_ARM_NONE:
      return arm_reloc_family::none;
    case R_ARM_GNU_VTENTRY:
    case R_ARM_GNU_VTINHERIT:
      return arm_reloc_family::vtable;
    case R_ARM_ABS32: case R_ARM_REL32: case R_ARM_ABS32_NOI: case R_ARM_REL32_NOI: case R_ARM_PREL31:
    case R_ARM_ABS12:
      return arm_reloc_family::address_word;
    case R_ARM_ABS16: case R_ARM_ABS8: case R_ARM_THM_ABS5:
    case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
    case R_ARM_MOVW_BREL_NC: case R_ARM_MOVT_BREL: case R_ARM_MOVW_BREL:
    case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS: case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVW_BREL_NC: case R_ARM_THM_MOVT_BREL: case R_ARM_THM_MOVW_BREL:
    case R_ARM_THM_PC8: case R_ARM_THM_PC12: case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15:
    case R_ARM_GOTOFF32: case R_ARM_GOTPC: case R_ARM_V4BX:
      return arm_reloc_family::data;
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32: case R_ARM_XPC25:
      return arm_reloc_family::arm_branch;
    case R_ARM_THM_CALL: case R_ARM_THM_XPC22: case R_ARM_THM_JUMP24:
      return arm_reloc_family::thumb_call;
    case R_ARM_THM_JUMP19: case R_ARM_THM_JUMP11: case R_ARM_THM_JUMP8: case R_ARM_THM_JUMP6:
    case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18:
      return arm_reloc_family::branch;
    case R_ARM_TLS_GD32: case R_ARM_TLS_GD32_FDPIC: case R_ARM_TLS_IE32: case R_ARM_TLS_IE32_FDPIC:
    case R_ARM_TLS_LDM32: case R_ARM_TLS_LDM32_FDPIC: case R_ARM_TLS_LDO32: case R_ARM_TLS_LE32:
    case R_ARM_TLS_GOTDESC: case R_ARM_TLS_CALL: case R_ARM_THM_TLS_CALL: case R_ARM_TLS_DESCSEQ:
    case R_ARM_THM_TLS_DESCSEQ:
      return arm_reloc_family::tls;
    case R_ARM_GOT32: case R_ARM_GOT_PREL: case R_ARM_GOTFUNCDESC: case R_ARM_GOTOFFFUNCDESC: case R_ARM_FUNCDESC:
      return arm_reloc_family::got;
    default:
      break;
  }
  if ((type >= R_ARM_ALU_PC_G0_NC && type <= R_ARM_LDC_SB_G2) || type == R_ARM_LDR_PC_G0 ||
      (type >= R_ARM_THM_ALU_ABS_G0_NC && type <= R_ARM_THM_ALU_ABS_G3_NC))
    return arm_reloc_family::group;
  return arm_reloc_family::unsupported;
}

// The record of the relocations of one section, with what none of them
// changes (the request, the link, the contents, their byte order and
// where addends are kept) set once: arm_final_relocate_in_section fills
// the rest for each relocation, and no family changes these.
inline arm_reloc_state arm_reloc_state_for_section(const arm_reloc_request &r, const arm_reloc_section_facts &facts) {
  arm_reloc_state s{};
  s.req = &r;
  s.table = facts.table;
  s.field = arm_reloc_field{r.contents, facts.readable_size, 0, facts.big_endian};
  s.v.rel = facts.uses_rel;
  return s;
}

// Applies the relocation s.req asks for, in the record of its section
// (arm_reloc_state_for_section), with TYPE, the type it stands for in
// this link after its TLS transition (arm_reloc_link_type, then
// arm_tls_transition, of the request's howto's type).  The caller has put
// the symbol's value, type and branch type in s.v.S, s.sym_type and
// s.branch_type (the section's relocation puts them there, not in the
// request, which it would only copy them from).
[[gnu::always_inline]] inline oxl_reloc_status_type arm_final_relocate_in_section(
    arm_reloc_state &s, const arm_reloc_section_facts &facts, unsigned type) {
  const arm_reloc_request &r = *s.req;
  s.howto = r.howto;
  s.type = type;
  if (s.type != r.howto->reloc_number) {
    s.howto = elf32_arm_howto_for_type(s.type);
    if (s.howto == nullptr) return OXL_RS_UNSUPPORTED;
  }
  s.field.offset = r.rel->r_offset;
  s.v.P = facts.address + r.rel->r_offset;
  if (s.v.rel) {
    if (!arm_howto_addend(s.howto, s.field, &s.v.addend, &s.v.signed_addend)) return OXL_RS_OUTSIDE_SECTION;
  } else {
    s.v.addend = r.rel->r_addend;
    s.v.signed_addend = static_cast<std::int64_t>(r.rel->r_addend);
  }
  s.v.T = s.branch_type == BRANCH_TARGET_THUMB ? 1 : 0;
  s.dyn_value = s.v.S | s.v.T;
  s.dyn_sym_type = s.sym_type;
  s.has_plt = false;
  s.in_iplt = false;
  s.plt_address = 0;

  // Most symbols own no PLT or IPLT entry, which is seen here without the
  // call: the link has neither table, the global symbol has no entry, or
  // the input records no IPLT entry of a local symbol.
  const elf_link_global_state &elf = s.table->elf;
  const bool may_have_plt =
      (elf.plt_section != nullptr || elf.iplt_section != nullptr) &&
      (r.h != nullptr ? r.h->plt_use.offset != ~oxl_vma{0}
                      : !r.input_is_arm || elf32_arm_data(r.input)->local_iplt_info != nullptr);
  if (may_have_plt) {
    const oxl_reloc_status_type status = arm_reloc_find_plt_entry(s);
    if (status != OXL_RS_DONE) return status;
    // An IPLT entry is ARM code, whatever the symbol was.
    s.v.T = s.branch_type == BRANCH_TARGET_THUMB ? 1 : 0;
  }
  // Where the output's facts are read already and say it is not
  // Thumb-only, as they mostly do, the Thumb branch has nothing to settle.
  if ((s.type == R_ARM_THM_CALL || s.type == R_ARM_THM_JUMP24) &&
      !(r.stub_facts != nullptr && r.stub_facts->read && r.stub_facts->known && !r.stub_facts->facts.thumb_only)) {
    const oxl_reloc_status_type status = arm_reloc_settle_thumb_only_branch(s);
    if (status != OXL_RS_DONE) return status;
  }

  if (s.type > R_ARM_TLS_IE32_FDPIC) return OXL_RS_UNSUPPORTED;
  switch (arm_reloc_family_of(s.type)) {
    case arm_reloc_family::none:
      *r.unresolved = false;
      return OXL_RS_DONE;
    case arm_reloc_family::vtable:
      return OXL_RS_DONE;
    case arm_reloc_family::address_word:
      return arm_relocate_address_word(s);
    case arm_reloc_family::data:
      return arm_relocate_data(s);
    case arm_reloc_family::arm_branch:
      return arm_relocate_arm_branch(s);
    case arm_reloc_family::thumb_call:
      return arm_relocate_thumb_call(s);
    case arm_reloc_family::branch:
      return arm_relocate_branch(s);
    case arm_reloc_family::group:
      return arm_relocate_group(s);
    case arm_reloc_family::tls:
      return arm_relocate_tls(s);
    case arm_reloc_family::got:
      return arm_relocate_got(s);
    case arm_reloc_family::unsupported:
      break;
  }
  return OXL_RS_UNSUPPORTED;
}
