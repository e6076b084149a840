// Adding the inputs' symbols to the link.  Every input goes to its own
// vector's add_link_symbols slot, in command-line order: an object or a
// shared object adds its symbols, an archive loads the members its map
// says are needed (each reaches the load_archive_member callback, which
// traces and chains it).  The archives of a group are scanned again until
// a pass leaves the list of undefined symbols as it was.
#include <cstdio>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

void chain_input(oxl_link_info &info, oxl *handle) {
  handle->link_next = nullptr;
  *info.input_tail = handle;
  info.input_tail = &handle->link_next;
}

bool add_one(link_state &state, link_input &input) {
  oxl_clear_thread_error();
  if (input.handle->xvec->add_link_symbols(input.handle, &state.info)) return true;
  // A failure the callbacks already reported needs no second message.
  if (!state.failed || oxl_last_error() != OXL_E_NONE) driver_library_error(input.path.c_str());
  return false;
}

// A library loaded because another needs it joins the link as a shared
// object of the command line does; the trace names only the command
// line's inputs.
bool add_needed(link_state &state, link_input &input) {
  chain_input(state.info, input.handle);
  return add_one(state, input);
}

oxl_link_hash_entry *undefined_tail(const link_state &state) {
  return state.info.link_symbols != nullptr ? state.info.link_symbols->undef_tail : nullptr;
}

}  // namespace

bool link_add_symbols(link_state &state) {
  std::vector<link_input> &list = state.inputs->list;
  int depth = 0;
  std::size_t group_start = 0;
  oxl_link_hash_entry *tail_at_group_start = nullptr;
  for (std::size_t i = 0; i < list.size(); i++) {
    link_input &input = list[i];
    switch (input.kind) {
      case link_input::GROUP_START:
        if (depth++ == 0) {
          group_start = i;
          tail_at_group_start = undefined_tail(state);
        }
        continue;
      case link_input::GROUP_END: {
        if (depth == 0 || --depth > 0) continue;
        // Members loaded from later archives may need members of earlier
        // ones: scan the group's archives again while anything new is
        // left undefined.
        oxl_link_hash_entry *before = tail_at_group_start;
        while (undefined_tail(state) != before) {
          before = undefined_tail(state);
          for (std::size_t j = group_start; j < i; j++)
            if (list[j].kind == link_input::ARCHIVE && !add_one(state, list[j])) return false;
        }
        continue;
      }
      case link_input::OBJECT:
      case link_input::SHARED:
        if (state.options->trace) std::printf("%s\n", input.path.c_str());
        if (input.as_needed && input.kind == link_input::SHARED) link_mark_as_needed(input.handle);
        chain_input(state.info, input.handle);
        link_drop_duplicate_sections(state.info, input.handle);
        break;
      case link_input::ARCHIVE: break;
    }
    if (!add_one(state, input)) return false;
  }
  bool added = link_add_needed_libraries(state, add_needed);
  std::fflush(stdout);
  return added && !state.failed;
}

bool link_scan_relocations(link_state &state) {
  if (state.options->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    oxl_clear_thread_error();
    if (oxl_call_check_link_relocs(input, &state.info)) continue;
    if (!state.failed || oxl_last_error() != OXL_E_NONE) driver_library_error(link_handle_name(input).c_str());
    return false;
  }
  return !state.failed;
}
