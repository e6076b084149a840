// The ARM options a linker hands over before a link, and where each one
// lands in the ARM link table.
#include <cstring>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"

// Copies the linker's option record into the ARM link table, and its two warning switches into the
// ARM data of the output. The table must exist already and its fdpic flag must be final, because
// that flag overrides both the TARGET2 choice and the veneer style. Without an ARM table or a
// record nothing is changed. The BE8 code-swap flag has a setter of its own, which likewise does
// nothing for a link of another kind.
void oxl_elf32_arm_apply_link_options(oxl *output, oxl_link_info *info, const elf32_arm_link_options *options) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || options == nullptr) return;
  htab->target1_relative = options->target1_is_rel;
  if (htab->fdpic) {
    htab->target2_type = R_ARM_GOT32;
  } else if (options->target2_type != nullptr && std::strcmp(options->target2_type, "rel") == 0) {
    htab->target2_type = R_ARM_REL32;
  } else if (options->target2_type != nullptr && std::strcmp(options->target2_type, "abs") == 0) {
    htab->target2_type = R_ARM_ABS32;
  } else if (options->target2_type != nullptr && std::strcmp(options->target2_type, "got-rel") == 0) {
    htab->target2_type = R_ARM_GOT_PREL;
  } else {
    // An unknown or null name leaves target2_type as it was; FDPIC links ignore the name and never
    // get here.
    _oxl_emit_message("invalid TARGET2 relocation type '%s'",
                      options->target2_type != nullptr ? options->target2_type : "");
  }
  htab->v4bx_mode = static_cast<std::uint32_t>(options->fix_v4bx);
  // OR-ed in, so the option can allow BLX but cannot withdraw a permission already set.
  htab->blx_allowed |= options->use_blx;
  htab->vfp11_mode = options->vfp11_denorm_fix;
  htab->stm32l4xx_mode = options->stm32l4xx_fix;
  htab->pic_veneers = htab->fdpic ? 1 : options->pic_veneer;
  htab->fix_cortex_a8 = options->fix_cortex_a8;
  htab->fix_arm1176 = options->fix_arm1176;
  htab->cmse_import_library = options->cmse_implib;
  htab->input_import_library = options->in_implib;

  OXL_ASSERT(output != nullptr && arm_is_arm_elf(output));
  if (output == nullptr || !arm_is_arm_elf(output)) return;
  elf32_arm_data(output)->no_enum_size_warning = options->no_enum_size_warning;
  elf32_arm_data(output)->no_wchar_size_warning = options->no_wchar_size_warning;
}

void oxl_elf32_arm_set_be8_code(oxl_link_info *info, bool flag) {
  if (elf32_arm_link_state *htab = elf32_arm_link_table(info)) htab->be8_swap_code = flag ? 1 : 0;
}
