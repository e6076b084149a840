// ARM data and address relocations in a final link: address words with
// their PLT redirection and their dynamic copies in position-independent
// and FDPIC outputs, small immediates, MOVW/MOVT, Thumb PC-relative fields,
// GOT-relative data and the BX rewriting of ARMv4 code.
#include <cstring>

#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

bool output_is_pic(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}

// References to the symbol bind inside the output (the call form).
bool resolves_locally(elf_link_hash_entry *h, oxl_link_info *info) {
  return _oxl_elf_symbol_resolves_locally(h, info, true);
}

bool binds_symbolically(const elf_link_hash_entry *h, const oxl_link_info *info) {
  return !h->unique_binding && (info->bind_symbolic || h->start_stop_symbol ||
                                (info->dynamic_list_given && !h->dynamic_wanted));
}

bool is_vxworks(const elf32_arm_link_state *table) { return table->elf.os_variant == kArmVxWorksVariant; }

// Whether an address word becomes a dynamic relocation.  A branch or a
// PREL31 word never does (arm_address_word_prologue knows it too), which
// is asked first: the other questions only read.
bool wants_dynamic_copy(const arm_reloc_state &s) {
  switch (s.type) {
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PREL31: case R_ARM_PLT32:
      return false;
    default:
      break;
  }
  const arm_reloc_request &r = *s.req;
  if (!output_is_pic(r.info) && !s.table->fdpic) return false;
  if ((r.section->flags & SEC_OCCUPIES_MEMORY) == 0) return false;
  if (is_vxworks(s.table) && r.section->output_section != nullptr &&
      std::strcmp(r.section->output_section->name, ".tls_vars") == 0)
    return false;
  if ((s.type == R_ARM_REL32 || s.type == R_ARM_REL32_NOI) && resolves_locally(r.h, r.info)) return false;
  if (r.input == s.table->stub_owner && std::strstr(r.section->name, ".__stub") != nullptr) return false;
  if (r.h != nullptr && !((elf_visibility(r.h) == STV_DEFAULT && !arm_reloc_resolved_to_zero(s)) ||
                          r.h->link_entry.kind != OXL_LINK_UNDEFWEAK))
    return false;
  return true;
}

// Appends the run-time fix-up of an address word.
oxl_reloc_status_type emit_dynamic_copy(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  oxl_link_info *info = r.info;
  if ((s.type == R_ARM_REL32 || s.type == R_ARM_REL32_NOI) && r.h != nullptr && !r.h->def_by_object) {
    _oxl_emit_message(
        "%pB: relocation %s against external or undefined symbol `%s' can not be used when making a %s; "
        "recompile with -fPIC",
        r.input, s.howto->reloc_name, arm_reloc_symbol_name(r),
        info->output_kind == OXL_OUTPUT_SHARED ? "shared object" : "PIE executable");
    return OXL_RS_UNSUPPORTED;
  }
  *r.unresolved = false;
  asection *sreloc = nullptr;
  if (s.table->elf.dynamic_sections_made) {
    sreloc = _oxl_elf_find_dynamic_reloc_section(s.table->elf.dynamic_owner, r.section, !s.table->uses_rel);
    if (sreloc == nullptr) return OXL_RS_UNSUPPORTED;
  }

  Elf_Internal_Rela out{};
  out.r_addend = s.v.addend;
  oxl_vma offset = _oxl_elf_output_offset(r.output, info, r.section, r.rel->r_offset);
  const bool skip = offset == ~oxl_vma{0} || offset == ~oxl_vma{0} - 1;
  bool relocate = offset == ~oxl_vma{0} - 1;
  bool rofixup = false;
  out.r_offset = offset + r.section->output_section->vma + r.section->output_offset;
  const elf_link_hash_entry *h = r.h;
  if (skip) {
    out = Elf_Internal_Rela{};
  } else if (h != nullptr && h->dynsym_index != -1 &&
             (!output_is_pic(info) || (info->output_kind == OXL_OUTPUT_PIE && !h->def_by_object) ||
              (info->output_kind == OXL_OUTPUT_SHARED && (!binds_symbolically(h, info) || !h->def_by_object)))) {
    // No loader applies a PC-relative word against a symbol at run time,
    // so a library carrying one would be refused when it is loaded; code
    // built for a position-independent executable takes this path when it
    // is linked into a shared object.
    if (s.type == R_ARM_REL32 || s.type == R_ARM_REL32_NOI) {
      _oxl_emit_message("%pB: relocation %s against `%s' can not be used when making a shared object; "
                        "recompile with -fPIC",
                        r.input, s.howto->reloc_name, arm_reloc_symbol_name(r));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return OXL_RS_UNSUPPORTED;
    }
    out.r_info = (static_cast<std::uint64_t>(h->dynsym_index) << 8) | s.type;
  } else {
    const bool fdpic_executable = s.table->fdpic && !output_is_pic(info);
    OXL_ASSERT(s.type == R_ARM_ABS32 || s.type == R_ARM_ABS32_NOI || fdpic_executable);
    if (s.dyn_sym_type == STT_GNU_IFUNC)
      out.r_info = R_ARM_IRELATIVE;
    else if (fdpic_executable)
      rofixup = true;
    else
      out.r_info = R_ARM_RELATIVE;
    if (s.table->uses_rel)
      relocate = true;
    else
      out.r_addend += s.dyn_value;
  }

  if (rofixup) {
    if (s.table->rofixup_section == nullptr) return OXL_RS_UNSUPPORTED;
    arm_append_rofixup(r.output, s.table->rofixup_section, out.r_offset);
  } else if (!elf32_arm_add_dynreloc(r.output, info, sreloc, &out)) {
    return OXL_RS_UNSUPPORTED;
  }
  if (!relocate) return OXL_RS_DONE;
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset, s.dyn_value, 0);
}

oxl_reloc_status_type relocate_got_relative(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  asection *got = s.table->elf.got_section;
  if (got == nullptr || got->output_section == nullptr) {
    OXL_ASSERTION_FAILED();
    return OXL_RS_UNSUPPORTED;
  }
  // Both are relative to the start of the output .got.
  const oxl_vma got_base = got->output_section->vma;
  if (s.type == R_ARM_GOTOFF32)
    return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                         (s.v.S | s.v.T) - got_base, r.rel->r_addend);
  *r.unresolved = false;
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset, got_base,
                                       r.rel->r_addend);
}

oxl_reloc_status_type relocate_v4bx(arm_reloc_state &s) {
  if (s.table->v4bx_mode == 0) return OXL_RS_DONE;
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const std::uint32_t insn = s.field.read32();
  OXL_ASSERT((insn & 0x0ffffff0) == 0x012fff10);
  const int reg = static_cast<int>(insn & 0xf);
  if (s.table->v4bx_mode == 2 && reg != 15) {
    // Without its veneer the rewrite could not keep the exchange of
    // instruction set.
    oxl_vma veneer = 0;
    if (!arm_v4bx_veneer_lookup(s.req->info, reg, &veneer)) return OXL_RS_UNSUPPORTED;
    return arm_rewrite_v4bx(s.field, true, veneer, s.v.P);
  }
  return arm_rewrite_v4bx(s.field, false, 0, s.v.P);
}

}  // namespace

oxl_reloc_status_type arm_address_word_redirect(arm_reloc_state &s, bool *finished) {
  const arm_reloc_request &r = *s.req;
  *finished = true;
  if (s.has_plt) {
    switch (s.type) {
      case R_ARM_ABS32: case R_ARM_REL32: case R_ARM_PLT32: case R_ARM_CALL: case R_ARM_JUMP24:
      case R_ARM_ABS32_NOI: case R_ARM_REL32_NOI:
        break;
      default:
        OXL_ASSERT(s.in_iplt || !resolves_locally(r.h, r.info));
        *r.unresolved = false;
        return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                             s.plt_address, r.rel->r_addend);
    }
  }
  if (wants_dynamic_copy(s)) return emit_dynamic_copy(s);
  *finished = false;
  return OXL_RS_DONE;
}

oxl_reloc_status_type arm_relocate_address_word(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  const bool vxworks_abs12 = s.type == R_ARM_ABS12 && is_vxworks(s.table);
  if (s.type == R_ARM_ABS12 && !vxworks_abs12) return arm_write_small_field(s.field, s.type, s.v);
  bool finished;
  const oxl_reloc_status_type status = arm_address_word_prologue(s, &finished);
  if (finished) return status;
  if (vxworks_abs12) return arm_write_small_field(s.field, s.type, s.v);
  const bool undefined_weak = r.h != nullptr && r.h->link_entry.kind == OXL_LINK_UNDEFWEAK;
  return arm_write_address_word(s.field, s.type, s.v, undefined_weak);
}

oxl_reloc_status_type arm_relocate_data(arm_reloc_state &s) {
  switch (s.type) {
    case R_ARM_ABS32: case R_ARM_REL32: case R_ARM_ABS32_NOI: case R_ARM_REL32_NOI: case R_ARM_PREL31:
    case R_ARM_ABS12:
      return arm_relocate_address_word(s);
    case R_ARM_ABS16: case R_ARM_ABS8: case R_ARM_THM_ABS5:
      return arm_write_small_field(s.field, s.type, s.v);
    case R_ARM_THM_PC8: case R_ARM_THM_PC12: case R_ARM_THM_ALU_PREL_11_0:
      return arm_write_thumb_pc_field(s.field, s.type, s.v);
    case R_ARM_GOTOFF32: case R_ARM_GOTPC:
      return relocate_got_relative(s);
    case R_ARM_V4BX:
      return relocate_v4bx(s);
    case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15:
      // These old forms give no rule for the rotated immediate they fill;
      // the link refuses them rather than leave the instruction unrelocated.
      return OXL_RS_UNSUPPORTED;
    default:
      return arm_write_movw_movt(s.field, s.type, s.v);
  }
}
