// The ARM back end's hooks around writing an ELF output: the
// identification fields and float-ABI flags of the file header, and the
// note refreshed before the file is finished.

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

constexpr unsigned ELFOSABI_ARM = 97;
constexpr unsigned Tag_ABI_VFP_args = 28;

// A segment all of whose sections are pure code may be executed but not
// read.
void mark_pure_code_segments(oxl *handle) {
  for (elf_segment_plan *m = elf_data(handle)->output_state->segment_map; m != nullptr; m = m->next) {
    if (m->section_count == 0) continue;
    bool pure = true;
    for (unsigned i = 0; i < m->section_count && pure; i++)
      pure = (elf_section_data(m->sections[i])->own_header.sh_flags & SHF_ARM_PURECODE) != 0;
    if (pure) {
      m->flags = PF_X;
      m->flags_given = 1;
    }
  }
}

}  // namespace

void elf32_arm_write_start(oxl *, oxl_link_info *info) {
  // An output written outside a link has no glue to make.
  if (info != nullptr) arm_make_all_export_glue(info);
}

bool elf32_arm_fill_file_header(oxl *handle, oxl_link_info *info) {
  if (!_oxl_elf_fill_file_header(handle, info)) return false;
  elf_file_header *h = &elf_data(handle)->header;
  if (arm_eabi_version(h->flags) == 0) h->ident[EI_OSABI] = ELFOSABI_ARM;
  h->ident[EI_ABIVERSION] = 0;
  // A BE8 image keeps its code little-endian in a big-endian file; only
  // this flag tells a loader to run it so.
  if (const elf32_arm_link_state *htab = info != nullptr ? elf32_arm_link_table(info) : nullptr;
      htab != nullptr && htab->be8_swap_code != 0)
    h->flags |= EF_ARM_BE8;
  if (arm_eabi_version(h->flags) == 5 && (h->type == ET_EXEC || h->type == ET_DYN)) {
    bool hard = oxl_elf_obj_attr_int_value(handle, ATTR_VENDOR_CPU, Tag_ABI_VFP_args) == 1;
    h->flags |= hard ? EF_ARM_ABI_FLOAT_HARD : EF_ARM_ABI_FLOAT_SOFT;
  }
  mark_pure_code_segments(handle);
  return true;
}

bool elf32_arm_write_finish(oxl *handle) {
  oxl_arm_refresh_arch_note(handle, ".note.gnu.arm.ident");
  return _oxl_elf_write_finish_default(handle);
}
