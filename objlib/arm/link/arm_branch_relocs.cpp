// ARM and Thumb branch relocations in a final link: the destination
// (the symbol, a long-branch stub, a PLT entry or ARM-to-Thumb glue), the
// choice between BL and BLX, calls to nothing, and the offsets of every
// branch form.
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

struct chosen_stub {
  elf32_arm_stub_type kind = STUB_NONE;
  arm_stub_entry *entry = nullptr;
};

// The stub kind the planner's rules give the branch, with the output's
// facts read once for the section when it keeps them.
[[gnu::always_inline]] inline elf32_arm_stub_type select_kind(arm_reloc_state &s, elf32_arm_link_entry *eh, oxl_vma D) {
  const arm_reloc_request &r = *s.req;
  arm_section_stub_facts *held = r.stub_facts;
  if (held == nullptr)
    return arm_select_stub_kind(r.info, r.section, r.rel, s.sym_type, &s.branch_type, eh, D, r.sym_sec, r.input,
                                arm_reloc_symbol_name(r));
  if (s.table == nullptr || s.branch_type == BRANCH_TARGET_LONG) return STUB_NONE;
  if (!held->read) {
    held->known = arm_read_stub_facts(r.info, &held->facts);
    held->read = true;
  }
  if (!held->known) return STUB_NONE;
  // Most branches lie where their reach (the planner's window, which
  // follows the choice) says no stub is needed whatever the layout: the
  // choice would only answer so again.
  // The relocation found the symbol's PLT or IPLT entry, if it has one,
  // as arm_plt_entry_of would (s.has_plt), and the branch's place (P).
  const arm_branch_reach reach = arm_branch_reach_given(held->facts, r.section,
                                                        static_cast<unsigned>(r.rel->r_info & 0xff), s.sym_type,
                                                        s.branch_type, r.sym_sec, [&] { return s.has_plt; });
  if (reach.known) {
    const auto offset = static_cast<std::int64_t>(D - s.v.P);
    if (offset >= reach.low && offset <= reach.high) return STUB_NONE;
  }
  return arm_select_stub_kind_with(held->facts, r.section, r.rel, s.sym_type, &s.branch_type, eh, D, r.sym_sec,
                                   r.input, arm_reloc_symbol_name(r));
}

// Whether the output's Thumb BL reaches as far as Thumb-2's: from the
// section's facts once read (unless reading the architecture asserts,
// which asking again must repeat), else asked.
bool has_long_thumb_bl(const arm_reloc_state &s) {
  const arm_section_stub_facts *held = s.req->stub_facts;
  if (held != nullptr && held->read && held->known && held->facts.unknown_arch_reports == 0)
    return held->facts.long_bl;
  return arm_target_has_long_thumb_bl(s.table);
}

// Asks the stub planner for the branch's stub, with the destination D.
// Inline in each branch form: most branches end at the reach, and the
// call would cost them more than the test.
[[gnu::always_inline]] inline chosen_stub choose_stub(arm_reloc_state &s, oxl_vma D) {
  chosen_stub chosen;
  const arm_reloc_request &r = *s.req;
  elf32_arm_link_entry *eh = r.h != nullptr ? elf32_arm_entry(r.h) : nullptr;
  chosen.kind = select_kind(s, eh, D);
  if (chosen.kind != STUB_NONE)
    chosen.entry = arm_find_stub_for_reloc(r.section, r.sym_sec, eh, r.rel, s.table, chosen.kind);
  return chosen;
}

// A branch that needs a stub the link did not plan cannot change
// instruction set where its instruction cannot.
bool missing_stub(const arm_reloc_state &s, const chosen_stub &stub) {
  return stub.kind != STUB_NONE && stub.entry == nullptr && arm_branch_needs_absent_stub(s);
}

oxl_vma stub_address(const arm_stub_entry *stub) {
  return elf_output_address(stub->home_section) + stub->home_offset;
}

// A call to a symbol that resolved to nothing.
bool branches_to_nothing(const arm_reloc_state &s, bool locals_too) {
  const arm_reloc_request &r = *s.req;
  if (r.h != nullptr) return r.h->link_entry.kind == OXL_LINK_UNDEFWEAK && !s.has_plt;
  return locals_too && (r.rel->r_info >> 8) != 0 && r.sym_sec != nullptr && oxl_is_und_section(r.sym_sec);
}

void warn_blx_to_same_state(const arm_reloc_state &s, const char *state) {
  _oxl_emit_message("%pB: warning: %s BLX instruction targets %s function '%s'", s.req->input, state, state,
                    arm_reloc_global_name(s));
}

}  // namespace

oxl_reloc_status_type arm_relocate_arm_branch(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  bool finished;
  const oxl_reloc_status_type prologue = arm_address_word_prologue(s, &finished);
  if (finished) return prologue;
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;

  oxl_vma D = s.v.S;
  chosen_stub stub;
  if (s.type == R_ARM_XPC25) {
    if (s.branch_type != BRANCH_TARGET_THUMB) warn_blx_to_same_state(s, "ARM");
  } else if (s.type == R_ARM_PC24 && s.branch_type == BRANCH_TARGET_THUMB) {
    return arm_branch_to_arm_to_thumb_glue(r.info, arm_reloc_symbol_name(r), r.input, r.output, r.section,
                                           r.contents + r.rel->r_offset, r.sym_sec, r.rel->r_offset,
                                           s.v.signed_addend, s.v.S, r.error_message)
               ? OXL_RS_DONE
               : OXL_RS_RISKY;
  } else if (s.type == R_ARM_CALL || s.type == R_ARM_JUMP24 || s.type == R_ARM_PLT32) {
    stub = choose_stub(s, D);
    if (stub.kind != STUB_NONE) {
      if (stub.entry != nullptr) {
        D = stub_address(stub.entry);
        if (s.has_plt) *r.unresolved = false;
      }
    } else if (s.has_plt) {
      D = s.plt_address;
      *r.unresolved = false;
      s.branch_type = BRANCH_TARGET_ARM;
    }
  }

  if (branches_to_nothing(s, true)) return arm_branch_to_nothing(s.field, arm_target_has_arm_nop(s.table));
  if (missing_stub(s, stub)) return OXL_RS_FIELD_OVERFLOW;

  arm_call_form form = arm_call_form::keep;
  if (s.type == R_ARM_CALL) {
    if (s.branch_type == BRANCH_TARGET_THUMB)
      form = stub.entry != nullptr ? arm_call_form::bl : arm_call_form::blx;
    else if (stub.entry != nullptr || s.branch_type != BRANCH_TARGET_UNKNOWN)
      form = arm_call_form::bl;
  }
  return arm_write_arm_branch(s.field, D, s.v.signed_addend, s.v.P, form);
}

oxl_reloc_status_type arm_relocate_thumb_call(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  if (branches_to_nothing(s, false)) return arm_thumb_branch_to_nothing(s.field, arm_target_has_thumb2(s.table));
  const std::int64_t addend = s.v.rel ? arm_thumb_call_addend(s.field) : s.v.signed_addend;
  const bool blx_call = s.table->blx_allowed && s.type == R_ARM_THM_CALL;

  thumb_call_form form = thumb_call_form::keep;
  if (s.type == R_ARM_THM_XPC22 && s.branch_type == BRANCH_TARGET_THUMB) {
    warn_blx_to_same_state(s, "Thumb");
  } else if (s.branch_type == BRANCH_TARGET_ARM && !s.has_plt) {
    if (blx_call) form = thumb_call_form::blx;
  } else if (s.branch_type == BRANCH_TARGET_THUMB && blx_call) {
    form = thumb_call_form::bl;
  }

  oxl_vma D = s.v.S;
  chosen_stub stub;
  if (s.type == R_ARM_THM_CALL || s.type == R_ARM_THM_JUMP24) {
    stub = choose_stub(s, D);
    if (stub.kind != STUB_NONE) {
      if (stub.entry != nullptr) {
        D = stub_address(stub.entry);
        if (s.has_plt) *r.unresolved = false;
      }
      const bool arm_stub = stub.entry != nullptr && !arm_is_thumb_stub_kind(stub.entry->kind);
      if (blx_call && (arm_stub || s.branch_type != BRANCH_TARGET_THUMB)) form = thumb_call_form::blx;
    } else if (s.has_plt) {
      // Only a call through the PLT asks the output's attributes.
      const bool thumb_only = arm_reloc_output_thumb_only(s);
      D = s.plt_address;
      if (blx_call && !thumb_only)
        form = thumb_call_form::blx;
      else if (!thumb_only)
        D -= 4;   // the entry's Thumb prefix
      *r.unresolved = false;
    }
  }
  if (missing_stub(s, stub)) return OXL_RS_FIELD_OVERFLOW;
  const unsigned bits = has_long_thumb_bl(s) ? s.howto->value_bits : 22;
  return arm_write_thumb_call(s.field, D, addend, s.v.P, bits, form);
}

namespace {

oxl_reloc_status_type relocate_thumb_jump19(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const std::int64_t addend = s.v.rel ? arm_thumb_jump19_addend(s.field) : s.v.signed_addend;
  oxl_vma D = s.v.S;
  if (s.has_plt) {
    D = s.plt_address - 4;
    *r.unresolved = false;
  }
  const chosen_stub stub = choose_stub(s, D);
  if (stub.kind != STUB_NONE && stub.entry != nullptr) D = stub_address(stub.entry);
  if (missing_stub(s, stub)) return OXL_RS_FIELD_OVERFLOW;
  return arm_write_thumb_jump19(s.field, D, addend, s.v.P);
}

}  // namespace

bool arm_branch_needs_absent_stub(const arm_reloc_state &s) {
  if (s.has_plt) return false;
  const bool blx = s.table->blx_allowed != 0;
  switch (s.type) {
    case R_ARM_CALL:
      return s.branch_type == BRANCH_TARGET_THUMB && !blx;
    case R_ARM_JUMP24:
    case R_ARM_PLT32:
      return s.branch_type == BRANCH_TARGET_THUMB;
    case R_ARM_THM_CALL:
      return s.branch_type == BRANCH_TARGET_ARM && !blx;
    case R_ARM_THM_JUMP24:
    case R_ARM_THM_JUMP19:
      return s.branch_type == BRANCH_TARGET_ARM;
    default:
      return false;
  }
}

bool arm_is_thumb_stub_kind(elf32_arm_stub_type kind) {
  switch (kind) {
    case STUB_ABS_THUMB1_ONLY: case STUB_ABS_THUMB_TO_ARM_V4T: case STUB_NEAR_THUMB_TO_ARM_V4T:
    case STUB_PIC_THUMB_TO_ARM_V4T: case STUB_PIC_THUMB1_ONLY: case STUB_PIC_TLS_THUMB_V4T:
    case STUB_SECURE_GATEWAY: case STUB_ABS_THUMB2_ONLY: case STUB_MOVW_MOVT_THUMB2_ONLY:
      return true;
    case STUB_NONE:
      OXL_ASSERTION_FAILED();
      return false;
    default:
      return false;
  }
}

oxl_reloc_status_type arm_relocate_branch(arm_reloc_state &s) {
  switch (s.type) {
    case R_ARM_PC24: case R_ARM_XPC25: case R_ARM_PLT32: case R_ARM_CALL: case R_ARM_JUMP24:
      return arm_relocate_arm_branch(s);
    case R_ARM_THM_CALL: case R_ARM_THM_XPC22: case R_ARM_THM_JUMP24:
      return arm_relocate_thumb_call(s);
    case R_ARM_THM_JUMP19:
      return relocate_thumb_jump19(s);
    case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18:
      return arm_write_branch_future(s.field, s.type, s.v);
    default:
      return arm_write_thumb_short_branch(s.field, s.type, s.v);
  }
}
