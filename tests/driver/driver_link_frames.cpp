// The exception-frame steps of a link.  Before sections are placed, a
// link that asks for --eh-frame-hdr gets the linker-made .eh_frame_hdr
// section (in the first ELF input, as the section is the link's own).
// Once sections are placed and before addresses are final, the inputs'
// .eh_frame sections are parsed and edited (duplicate CIEs shared, FDEs
// of discarded code dropped) and .eh_frame_hdr is sized, so that the
// addresses are given to the edited sizes.
#include <cstdlib>
#include <cstring>

#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

bool elf_output(const link_state &state) {
  return state.output->xvec->flavour == OXL_FLAVOUR_ELF && elf_link_table(&state.info) != nullptr;
}

}  // namespace

bool link_make_frame_sections(link_state &state) {
  if (!elf_output(state) || !state.options->eh_frame_hdr || state.info.output_kind == OXL_OUTPUT_RELOCATABLE)
    return true;
  oxl *owner = nullptr;
  for (oxl *input = state.info.input_handles; input != nullptr && owner == nullptr; input = input->link_next)
    if (input->xvec->flavour == OXL_FLAVOUR_ELF && (input->flags & OXL_FILE_DYNAMIC) == 0) owner = input;
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(&state.info);
  if (owner == nullptr || hdr == nullptr) return true;
  asection *sec = oxl_make_new_section_with_flags(
      owner, ".eh_frame_hdr",
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY | SEC_NOT_WRITABLE |
          SEC_MADE_BY_LINKER);
  if (sec == nullptr) {
    driver_library_error(link_handle_name(owner).c_str());
    return false;
  }
  sec->alignment_power = 2;
  hdr->hdr_section = sec;
  return true;
}

bool link_edit_frames(link_state &state) {
  if (!elf_output(state)) return true;
  oxl_link_info *info = &state.info;
  oxl_link_hash_entry *mark =
      oxl_find_link_symbol(info->link_symbols, "__GNU_EH_FRAME_HDR", false, false, false);
  bool decided = mark != nullptr && mark->kind == OXL_LINK_DEFINED;
  if (!decided && !_oxl_elf_decide_eh_frame_hdr(info)) {
    driver_library_error(state.options->output.c_str());
    return false;
  }
  if (oxl_elf_drop_unneeded_frame_info(state.output, info) < 0) {
    driver_error(state.options->output.c_str(), ".eh_frame/.stab edit failed");
    return false;
  }
  return true;
}
