// ARM group relocations in a final link: the base of the PC and SB forms
// and the reports of an instruction that is no ADD or SUB and of a value
// that its groups cannot hold.
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"

namespace {

bool is_sb_form(unsigned type) {
  return (type >= R_ARM_ALU_SB_G0_NC && type <= R_ARM_LDC_SB_G2);
}

}  // namespace

oxl_reloc_status_type arm_relocate_group(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  if (s.type >= R_ARM_THM_ALU_ABS_G0_NC && s.type <= R_ARM_THM_ALU_ABS_G3_NC) {
    const oxl_reloc_status_type status = arm_write_thumb_alu_abs(s.field, s.type, s.v);
    if (status == OXL_RS_DONE) *r.unresolved = false;
    return status;
  }
  oxl_vma base = s.v.P;
  if (is_sb_form(s.type))
    base = r.sym_sec != nullptr && r.sym_sec->output_section != nullptr ? r.sym_sec->output_section->vma : 0;
  arm_group_outcome outcome;
  const oxl_reloc_status_type status = arm_write_group_reloc(s.field, s.type, s.v, base, &outcome);
  switch (outcome.problem) {
    case arm_group_problem::not_add_sub:
      _oxl_emit_message("%pB(%pA+%#lx): only ADD or SUB instructions are allowed for ALU group relocations",
                        r.input, r.section, static_cast<unsigned long>(r.rel->r_offset));
      break;
    case arm_group_problem::split_overflow:
      _oxl_emit_message("%pB(%pA+%#lx): overflow whilst splitting %#lx for group relocation %s", r.input,
                        r.section, static_cast<unsigned long>(r.rel->r_offset),
                        static_cast<unsigned long>(outcome.value), s.howto->reloc_name);
      break;
    case arm_group_problem::none:
      break;
  }
  // Only group types reach here; another one is the dispatcher's fault, which
  // is reported rather than ending the process.
  if (status == OXL_RS_UNSUPPORTED) OXL_ASSERTION_FAILED();
  return status;
}
