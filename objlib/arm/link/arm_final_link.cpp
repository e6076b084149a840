// The ARM final link: the ELF final link, then the glue and veneer
// sections the ARM back end makes itself, which are written last.
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// Each stub section is written once, from its group leader's slot.
bool write_stub_sections(oxl *output, oxl_link_info *info, elf32_arm_link_state *htab) {
  if (htab->stub_groups == nullptr) return true;
  // Slots are looked up by section id and the bound is inclusive, so max_section_id is itself a
  // slot to visit.
  for (std::int32_t i = 0; i <= htab->max_section_id; i++) {
    const arm_stub_group &group = htab->stub_groups[i];
    asection *sec = group.stub_section;
    // Several slots may name the same stub section. If sections 5, 6 and 7 share a group led by
    // section 5, only slot 5 passes this test and the other two are skipped.
    if (sec == nullptr || group.leader == nullptr || group.leader->id != static_cast<std::uint32_t>(i)) continue;
    if (sec->size == 0 || sec->contents == nullptr || sec->output_section == nullptr ||
        oxl_is_const_section(sec->output_section))
      continue;
    // This runs on the section's buffer before the store below, so whatever it changes in place
    // reaches the output.
    elf32_arm_write_section(output, info, sec, sec->contents);
    if (!oxl_store_section_contents(output, sec->output_section, sec->contents,
                                    static_cast<file_ptr>(sec->output_offset), sec->size))
      return false;
  }
  return true;
}

}  // namespace

bool elf32_arm_perform_final_link(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  arm_section_stub_facts shared_facts;
  // The table borrows a stack object here, so the pointer is cleared straight after the link and
  // before its result is tested; otherwise the failure return would leave it dangling.
  htab->final_stub_facts = &shared_facts;
  const bool linked = oxl_elf_final_link(output, info);
  htab->final_stub_facts = nullptr;
  if (!linked) return false;
  if (!write_stub_sections(output, info, htab)) return false;

  static const char *const glue_sections[] = {".glue_7", ".glue_7t", ".vfp11_veneer", ".text.stm32l4xx_veneer",
                                              ".v4_bx"};
  // The first glue section that fails to write ends the link with failure.
  for (const char *name : glue_sections)
    if (!arm_write_glue_section(info, output, htab->glue_owner, name)) return false;
  return true;
}
