// The relocation of one ARM relocation in a final link: the preparation
// every relocation goes through (the link's type mappings, the TLS
// transition, the addend, the symbol's PLT or IPLT entry, Thumb-only
// targets, undefined weak symbols) and the dispatch to its family.
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"

namespace {

constexpr oxl_vma kNoOffset = ~oxl_vma{0};

// The local IPLT record of a local symbol, or NULL.
arm_local_iplt_info *local_iplt_of(oxl *input, bool is_arm, std::uint64_t index) {
  if (!is_arm && !arm_is_arm_elf(input)) return nullptr;
  elf32_arm_file_data *data = elf32_arm_data(input);
  if (data->local_iplt_info == nullptr || index >= data->local_symbol_count) return nullptr;
  return data->local_iplt_info[index];
}

// Writes the symbol's IPLT entry on first use and moves the value to it.
oxl_reloc_status_type settle_iplt_entry(arm_reloc_state &s, elf_got_plt_use *plt, arm_plt_info *arm_plt) {
  const arm_reloc_request &r = *s.req;
  asection *iplt = s.table->elf.iplt_section;
  if (iplt == nullptr) return OXL_RS_UNSUPPORTED;
  oxl_vma offset = plt->offset;
  if ((offset & 1) != 0) {
    offset -= 1;
  } else {
    if (!elf32_arm_write_plt_entry(r.output, r.info, plt, arm_plt, -1, s.dyn_value)) return OXL_RS_UNSUPPORTED;
    plt->offset |= 1;
  }
  s.v.S = elf_output_address(iplt) + offset;
  s.plt_address = s.v.S;
  s.branch_type = BRANCH_TARGET_ARM;
  s.sym_type = STT_FUNC;
  if (arm_plt->plt_noncall_refs != 0) {
    s.dyn_value = s.v.S;
    s.dyn_sym_type = STT_FUNC;
  }
  return OXL_RS_DONE;
}

// Finds the symbol's PLT entry, if it owns one, and writes an IPLT entry
// the first time a relocation reaches it.
oxl_reloc_status_type find_plt_entry(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  elf_link_global_state &elf = s.table->elf;
  if (elf.plt_section == nullptr && elf.iplt_section == nullptr) return OXL_RS_DONE;
  if (r.h != nullptr) {
    if (r.h->plt_use.offset == kNoOffset) return OXL_RS_DONE;
    s.has_plt = true;
    elf32_arm_link_entry *eh = elf32_arm_entry(r.h);
    if (eh->in_iplt) {
      s.in_iplt = true;
      arm_plt_info arm_plt{eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, eh->plt_got_offset};
      const oxl_reloc_status_type status = settle_iplt_entry(s, &r.h->plt_use, &arm_plt);
      eh->plt_got_offset = arm_plt.plt_got_offset;
      return status;
    }
    if (elf.plt_section == nullptr) return OXL_RS_UNSUPPORTED;
    s.plt_address = elf_output_address(elf.plt_section) + r.h->plt_use.offset;
    return OXL_RS_DONE;
  }
  arm_local_iplt_info *local = local_iplt_of(r.input, r.input_is_arm, r.rel->r_info >> 8);
  if (local == nullptr || local->plt_use.offset == kNoOffset) return OXL_RS_DONE;
  s.has_plt = true;
  s.in_iplt = true;
  return settle_iplt_entry(s, &local->plt_use, &local->arm);
}

// A Thumb-only output has no ARM state to branch to.
oxl_reloc_status_type settle_thumb_only_branch(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  if (s.type != R_ARM_THM_CALL && s.type != R_ARM_THM_JUMP24) return OXL_RS_DONE;
  if (!arm_reloc_output_thumb_only(s)) return OXL_RS_DONE;
  if (s.branch_type == BRANCH_TARGET_ARM && !s.has_plt) {
    if (r.sym_sec != nullptr && oxl_is_abs_section(r.sym_sec)) {
      s.branch_type = BRANCH_TARGET_THUMB;
      if (r.sym_sec->owner != nullptr)
        _oxl_emit_message("warning: %pB(%s): Forcing bramch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          r.sym_sec->owner, r.sym_name, r.input);
      else
        _oxl_emit_message("warning: (%s): Forcing branch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          r.sym_name, r.input);
    } else {
      s.branch_type = BRANCH_TARGET_UNKNOWN;
    }
  }
  if (s.branch_type != BRANCH_TARGET_UNKNOWN) return OXL_RS_DONE;
  if (r.h != nullptr && r.h->link_entry.kind == OXL_LINK_UNDEFWEAK && !s.has_plt) return OXL_RS_DONE;
  if (r.sym_sec != nullptr && r.sym_sec->owner != nullptr)
    _oxl_emit_message("%pB(%s): Unknown destination type (ARM/Thumb) in %pB", r.sym_sec->owner, r.sym_name,
                      r.input);
  else
    _oxl_emit_message("(%s): Unknown destination type (ARM/Thumb) in %pB", r.sym_name, r.input);
  return OXL_RS_UNSUPPORTED;
}

enum class reloc_family { none, vtable, data, branch, group, tls, got, unsupported };

reloc_family family_of(const arm_reloc_state &s) {
  switch (s.type) {
    case R_ARM_NONE:
      return reloc_family::none;
    case R_ARM_GNU_VTENTRY:
    case R_ARM_GNU_VTINHERIT:
      return reloc_family::vtable;
    case R_ARM_ABS32: case R_ARM_REL32: case R_ARM_ABS32_NOI: case R_ARM_REL32_NOI: case R_ARM_PREL31:
    case R_ARM_ABS16: case R_ARM_ABS12: case R_ARM_ABS8: case R_ARM_THM_ABS5:
    case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
    case R_ARM_MOVW_BREL_NC: case R_ARM_MOVT_BREL: case R_ARM_MOVW_BREL:
    case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS: case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVW_BREL_NC: case R_ARM_THM_MOVT_BREL: case R_ARM_THM_MOVW_BREL:
    case R_ARM_THM_PC8: case R_ARM_THM_PC12: case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15:
    case R_ARM_GOTOFF32: case R_ARM_GOTPC: case R_ARM_V4BX:
      return reloc_family::data;
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32: case R_ARM_XPC25:
    case R_ARM_THM_CALL: case R_ARM_THM_XPC22: case R_ARM_THM_JUMP24: case R_ARM_THM_JUMP19:
    case R_ARM_THM_JUMP11: case R_ARM_THM_JUMP8: case R_ARM_THM_JUMP6:
    case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18:
      return reloc_family::branch;
    case R_ARM_TLS_GD32: case R_ARM_TLS_GD32_FDPIC: case R_ARM_TLS_IE32: case R_ARM_TLS_IE32_FDPIC:
    case R_ARM_TLS_LDM32: case R_ARM_TLS_LDM32_FDPIC: case R_ARM_TLS_LDO32: case R_ARM_TLS_LE32:
    case R_ARM_TLS_GOTDESC: case R_ARM_TLS_CALL: case R_ARM_THM_TLS_CALL: case R_ARM_TLS_DESCSEQ:
    case R_ARM_THM_TLS_DESCSEQ:
      return reloc_family::tls;
    case R_ARM_GOT32: case R_ARM_GOT_PREL: case R_ARM_GOTFUNCDESC: case R_ARM_GOTOFFFUNCDESC: case R_ARM_FUNCDESC:
      return reloc_family::got;
    default:
      break;
  }
  if ((s.type >= R_ARM_ALU_PC_G0_NC && s.type <= R_ARM_LDC_SB_G2) || s.type == R_ARM_LDR_PC_G0 ||
      (s.type >= R_ARM_THM_ALU_ABS_G0_NC && s.type <= R_ARM_THM_ALU_ABS_G3_NC))
    return reloc_family::group;
  return reloc_family::unsupported;
}

}  // namespace

// The output's attributes decide, by the same rule its mapping symbols
// and PLT use.
bool arm_reloc_thumb_only(elf32_arm_link_state *table) {
  return table != nullptr && table->output != nullptr && arm_attributes_thumb_only(table->output);
}

bool arm_reloc_output_thumb_only(const arm_reloc_state &s) {
  arm_section_stub_facts *held = s.req->stub_facts;
  if (held == nullptr) return arm_reloc_thumb_only(s.table);
  if (!held->read) {
    held->known = arm_read_stub_facts(s.req->info, &held->facts);
    held->read = true;
  }
  return held->known ? held->facts.thumb_only : arm_reloc_thumb_only(s.table);
}

const char *arm_reloc_global_name(const arm_reloc_state &s) {
  return s.req->h != nullptr ? s.req->h->link_entry.root.key : "(local)";
}

arm_reloc_section_facts arm_reloc_section_facts_of(elf32_arm_link_state *table, const oxl *input,
                                                   const asection *section) {
  return arm_reloc_section_facts{table, oxl_section_readable_size(input, section), elf_output_address(section),
                                 input->xvec->byteorder == OXL_ENDIAN_BIG, table->uses_rel != 0};
}

oxl_reloc_status_type elf32_arm_final_link_relocate(const arm_reloc_request &r) {
  elf32_arm_link_state *table = elf32_arm_link_table(r.info);
  if (table == nullptr) return OXL_RS_UNSUPPORTED;
  OXL_ASSERT(r.input_is_arm || arm_is_arm_elf(r.input));
  const unsigned type = arm_tls_transition(r.info, r.h, arm_reloc_link_type(table, r.howto->reloc_number));
  return arm_final_relocate_in_section(r, arm_reloc_section_facts_of(table, r.input, r.section), type);
}

oxl_reloc_status_type arm_final_relocate_in_section(const arm_reloc_request &r,
                                                    const arm_reloc_section_facts &facts, unsigned type) {
  arm_reloc_state s{};
  s.req = &r;
  s.table = facts.table;
  s.howto = r.howto;
  s.type = type;
  if (s.type != r.howto->reloc_number) {
    s.howto = elf32_arm_howto_for_type(s.type);
    if (s.howto == nullptr) return OXL_RS_UNSUPPORTED;
  }
  s.field = arm_reloc_field{r.contents, facts.readable_size, r.rel->r_offset, facts.big_endian};
  s.v.S = r.value;
  s.v.P = facts.address + r.rel->r_offset;
  s.v.rel = facts.uses_rel;
  if (s.v.rel) {
    if (!arm_howto_addend(s.howto, s.field, &s.v.addend, &s.v.signed_addend)) return OXL_RS_OUTSIDE_SECTION;
  } else {
    s.v.addend = r.rel->r_addend;
    s.v.signed_addend = static_cast<std::int64_t>(r.rel->r_addend);
  }
  s.branch_type = r.branch_type;
  s.sym_type = r.sym_type;
  s.v.T = r.branch_type == BRANCH_TARGET_THUMB ? 1 : 0;
  s.dyn_value = r.value | s.v.T;
  s.dyn_sym_type = r.sym_type;

  oxl_reloc_status_type status = find_plt_entry(s);
  if (status != OXL_RS_DONE) return status;
  // An IPLT entry is ARM code, whatever the symbol was.
  s.v.T = s.branch_type == BRANCH_TARGET_THUMB ? 1 : 0;
  status = settle_thumb_only_branch(s);
  if (status != OXL_RS_DONE) return status;

  const elf_link_hash_entry *h = r.h;
  s.resolved_to_zero = h != nullptr && h->link_entry.kind == OXL_LINK_UNDEFWEAK && !h->link_entry.linker_provided &&
                       (elf_visibility(h) != STV_DEFAULT || r.info->undefined_weak_policy == 0);

  if (s.type > R_ARM_TLS_IE32_FDPIC) return OXL_RS_UNSUPPORTED;
  switch (family_of(s)) {
    case reloc_family::none:
      *r.unresolved = false;
      return OXL_RS_DONE;
    case reloc_family::vtable:
      return OXL_RS_DONE;
    case reloc_family::data:
      return arm_relocate_data(s);
    case reloc_family::branch:
      return arm_relocate_branch(s);
    case reloc_family::group:
      return arm_relocate_group(s);
    case reloc_family::tls:
      return arm_relocate_tls(s);
    case reloc_family::got:
      return arm_relocate_got(s);
    case reloc_family::unsupported:
      break;
  }
  return OXL_RS_UNSUPPORTED;
}
