// The ARM final link: the ELF final link, then the glue and veneer
// sections the ARM back end makes itself, which are written last.
#include "objlib/arm/link/arm_link.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// Writes a linker-made section of the glue or stub owner through the
// section writer, so that its edits and byte swaps apply as to any other.
bool write_made_section(oxl *output, oxl_link_info *info, oxl *owner, const char *name) {
  if (owner == nullptr) return true;
  asection *sec = oxl_find_section(owner, name);
  if (sec == nullptr || (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 || sec->size == 0 || sec->contents == nullptr ||
      sec->output_section == nullptr || oxl_is_const_section(sec->output_section))
    return true;
  if (elf32_arm_write_section(output, info, sec, sec->contents)) return true;
  return oxl_store_section_contents(output, sec->output_section, sec->contents,
                                    static_cast<file_ptr>(sec->output_offset), sec->size);
}

}  // namespace

bool elf32_arm_perform_final_link(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (!oxl_elf_final_link(output, info)) return false;

  static const char *const glue_sections[] = {".glue_7", ".glue_7t", ".vfp11_veneer", ".text.stm32l4xx_veneer",
                                              ".v4_bx"};
  for (const char *name : glue_sections)
    if (!write_made_section(output, info, htab->glue_owner, name)) return false;
  return true;
}
