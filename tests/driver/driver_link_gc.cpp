// Section removal in the link front end: duplicate link-once sections and
// COMDAT groups are dropped as each input joins the link (before its
// symbols are added, so that definitions in a dropped copy do not count),
// and with --gc-sections unused sections are collected once every symbol
// is in.
#include <string>
#include <string_view>

#include "objlib/link/elf/sections/elf_section_removal.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

void link_drop_duplicate_sections(oxl_link_info &info, oxl *input) {
  if ((input->flags & OXL_FILE_DYNAMIC) != 0) return;
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
    input->xvec->handle_duplicate_section(input, sec, &info);
}

namespace {

// Sections the usual ELF layout keeps whatever refers to them: what runs
// at start and exit, and the frame tables (whose relocations keep
// nothing alive by themselves).
constexpr const char *kept_prefixes[] = {".init",  ".fini",    ".init_array", ".fini_array",
                                         ".preinit_array", ".ctors", ".dtors", ".jcr",
                                         ".eh_frame", ".note.gnu.build-id"};

bool kept_by_layout(const char *name) {
  // Every input section of the link is asked, and most names (.text.,
  // .rodata., .ARM., .rel., .debug_) begin unlike every prefix: those are
  // told apart by their first two characters before their length is taken.
  bool near = false;
  for (const char *p : kept_prefixes) near |= p[0] == name[0] && p[1] == name[1];
  if (!near) return false;
  const std::string_view n = name;
  for (std::string_view p : kept_prefixes)
    if (n == p || (n.size() > p.size() && n.starts_with(p) && n[p.size()] == '.')) return true;
  return false;
}

void keep_layout_sections(link_state &state) {
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next)
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
      if (kept_by_layout(sec->name)) sec->flags |= SEC_ALWAYS_KEEP;
}

}  // namespace

bool link_collect_garbage(link_state &state) {
  if (!state.options->gc_sections) return true;
  state.info.print_gc_removals = state.options->print_gc_sections;
  keep_layout_sections(state);
  // The entry symbol's section is where the program starts: a root.
  std::string entry = state.options->entry.empty() ? "_start" : state.options->entry;
  oxl_gc_root_name root{nullptr, entry.c_str()};
  state.info.gc_root_names = &root;
  oxl_clear_thread_error();
  const bool collected = state.output->xvec->collect_unused_sections(state.output, &state.info);
  state.info.gc_root_names = nullptr;
  if (collected && !state.failed) return true;
  if (!state.failed) driver_library_error(state.options->output.c_str());
  return false;
}
