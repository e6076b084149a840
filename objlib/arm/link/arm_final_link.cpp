// The ARM final link: the ELF final link, then the glue and veneer
// sections the ARM back end makes itself, which are written last.
#include "objlib/arm/link/arm_link.h"
#include "objlib/link/elf/final/elf_final_link.h"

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
    if (!arm_write_glue_section(info, output, htab->glue_owner, name)) return false;
  return true;
}
