// What an ARM link settles per input before sections are allocated:
// whether calls may switch instruction set with BLX, whether the input can
// go into a BE8 image, and the glue and BX veneers its relocations need.
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"

void arm_settle_blx(elf32_arm_link_state *htab) {
  // Only ever set: the options and the mapping-symbol pass may have set it.
  const std::uint64_t arch = oxl_elf_obj_attr_int_value(htab->output, ATTR_VENDOR_CPU, Tag_CPU_arch);
  if (htab->fix_arm1176 ? (arch == 8 || arch > 9) : arch > 2) htab->blx_allowed = 1;
}

bool oxl_elf32_arm_process_before_allocation(oxl *handle, oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  OXL_ASSERT(htab != nullptr);
  if (htab == nullptr) return true;

  arm_settle_blx(htab);

  if (htab->be8_swap_code && handle->xvec->byteorder != OXL_ENDIAN_BIG) {
    _oxl_emit_message("%pB: BE8 images only valid in big-endian mode", handle);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  return arm_scan_input_for_glue(handle, info, htab);
}
