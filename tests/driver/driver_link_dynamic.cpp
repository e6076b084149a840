// Sizing of the dynamic sections, between the placing of input sections
// and the assigning of addresses, as a linker does it: every shared object
// that stayed in the link gets its DT_NEEDED entry, then the ELF linker
// decides exports, versions and the .dynamic entries, numbers .dynsym and
// builds the hash tables and .dynstr.  The interpreter section gets the
// dynamic linker's name, and output sections whose inputs all went away
// (version sections without versions) leave the output.  A relocatable
// link runs the same sizing step for what it does there: trimming the
// section groups of dropped members and marking the stack note.
#include <algorithm>
#include <cstring>

#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// The spare DT_NULL entries the linker leaves for tools that add tags.
constexpr std::uint32_t kSpareDynamicTags = 5;

bool is_loaded(const elf_link_global_state *htab, const oxl *input) {
  for (const elf_loaded_shared *l = htab->loaded_shared_list; l != nullptr; l = l->next)
    if (l->handle == input) return true;
  return false;
}

bool add_needed_libraries(link_state &state, elf_link_global_state *htab) {
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if ((input->flags & OXL_FILE_DYNAMIC) == 0 || !is_loaded(htab, input)) continue;
    if (oxl_elf_add_needed_library(input, &state.info) < 0) {
      driver_library_error(link_handle_name(input).c_str());
      return false;
    }
  }
  return true;
}

bool fill_interpreter(link_state &state, asection *interp) {
  if (interp == nullptr || state.options->dynamic_linker.empty()) return true;
  const std::string &path = state.options->dynamic_linker;
  auto *contents = static_cast<oxl_byte *>(oxl_handle_alloc(state.output, path.size() + 1));
  if (contents == nullptr) {
    driver_library_error(state.options->output.c_str());
    return false;
  }
  std::memcpy(contents, path.c_str(), path.size() + 1);
  interp->contents = contents;
  interp->size = path.size() + 1;
  return true;
}

// Takes omitted inputs out of their output sections, and output sections
// left without inputs out of the output.
void drop_omitted_sections(link_state &state) {
  bool changed = false;
  for (link_output_section &out : state.outputs) {
    auto omitted = [](asection *sec) { return (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0; };
    if (std::none_of(out.inputs.begin(), out.inputs.end(), omitted)) continue;
    for (asection *sec : out.inputs)
      if (omitted(sec)) sec->output_section = oxl_abs_section_ptr;
    out.inputs.erase(std::remove_if(out.inputs.begin(), out.inputs.end(), omitted), out.inputs.end());
    link_chain_inputs(out);
    changed = true;
  }
  if (!changed) return;
  state.outputs.erase(std::remove_if(state.outputs.begin(), state.outputs.end(),
                                     [](const link_output_section &out) { return out.inputs.empty(); }),
                      state.outputs.end());
  for (std::size_t i = 0; i < state.outputs.size(); i++) {
    asection *sec = state.outputs[i].section;
    sec->prev = i == 0 ? nullptr : state.outputs[i - 1].section;
    sec->next = i + 1 < state.outputs.size() ? state.outputs[i + 1].section : nullptr;
    sec->index = static_cast<std::uint32_t>(i);
  }
  state.output->sections = state.outputs.empty() ? nullptr : state.outputs.front().section;
  state.output->section_last = state.outputs.empty() ? nullptr : state.outputs.back().section;
  state.output->section_count = static_cast<std::uint32_t>(state.outputs.size());
}

}  // namespace

bool link_size_dynamic_sections(link_state &state) {
  elf_link_global_state *htab = elf_link_table(&state.info);
  if (htab == nullptr) return true;
  const char *output_name = state.options->output.c_str();
  // A relocatable output has no dynamic sections, but the same step trims
  // the section groups of what was dropped and marks the stack note the
  // inputs ask for.
  const bool relocatable = state.info.output_kind == OXL_OUTPUT_RELOCATABLE;
  const char *soname = nullptr;
  const char *rpath = nullptr;
  if (!relocatable) {
    if (!add_needed_libraries(state, htab)) return false;
    state.info.spare_dt_null_count = kSpareDynamicTags;
    if (state.info.output_kind == OXL_OUTPUT_SHARED && !state.options->soname.empty())
      soname = state.options->soname.c_str();
    if (!state.options->rpath.empty()) rpath = state.options->rpath.c_str();
    _oxl_elf_find_tls_section(state.output, &state.info);
  }
  asection *interp = nullptr;
  oxl_clear_thread_error();
  if (!oxl_elf_prepare_dynamic_sections(state.output, soname, rpath, nullptr, nullptr, nullptr, nullptr,
                                        &state.info, &interp) ||
      (!relocatable && !fill_interpreter(state, interp))) {
    if (!state.failed) driver_library_error(output_name);
    return false;
  }
  // Output sections that sizing emptied leave before .dynsym is numbered,
  // so no section symbol is numbered for a section the output lacks.
  drop_omitted_sections(state);
  if (relocatable) return true;
  if (!oxl_elf_size_dynsym_hash_dynstr(state.output, &state.info)) {
    if (!state.failed) driver_library_error(output_name);
    return false;
  }
  drop_omitted_sections(state);
  return true;
}
