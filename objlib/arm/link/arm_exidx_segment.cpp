// The PT_ARM_EXIDX segment of an output with a loaded exception index: the
// program-header slot it takes and its place at the head of the segment
// plan.
#include "objlib/arm/elf32_arm.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

// A loaded exception-index table of the output, or none.
asection *loaded_exidx(oxl *handle) {
  asection *sec = oxl_find_section(handle, ".ARM.exidx");
  return sec != nullptr && (sec->flags & SEC_LOADABLE) != 0 ? sec : nullptr;
}

}  // namespace

int elf32_arm_extra_phdr_count(oxl *handle, oxl_link_info *) { return loaded_exidx(handle) != nullptr ? 1 : 0; }

bool elf32_arm_add_exidx_segment(oxl *handle, oxl_link_info *) {
  asection *exidx = loaded_exidx(handle);
  if (exidx == nullptr) return true;
  elf_output_state *out = elf_data(handle)->output_state;
  for (elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next)
    if (m->type == PT_ARM_EXIDX) return true;
  elf_segment_plan *m = elf_new_segment_plan_entry(handle, 1);
  if (m == nullptr) return false;
  m->type = PT_ARM_EXIDX;
  m->section_count = 1;
  m->sections[0] = exidx;
  m->next = out->segment_map;
  out->segment_map = m;
  return true;
}
