// Life of the DWARF 2-5 reader's state: reporting, loading debug sections on
// demand, and giving everything back.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "objlib/dwarf/dwarf2_reader.h"

// Owns the reader's memory from the first trie leaf to the final release. dwarf2_init_state gives
// both files an empty address trie, dwarf2_load_section fills a section slot the first time it is
// asked for, and the destructor hands everything to dwarf2_release_files. Sections, units and
// caches hang off the two files, while their trie leaves come from one arena. Problems go out
// through the callbacks in stash->env, which may be absent.
dwarf2_line_table::~dwarf2_line_table() {
  for (char *p : path_cache) std::free(p);
}

dwarf2_debug::dwarf2_debug() { alt_f.is_alt = true; }

dwarf2_debug::~dwarf2_debug() { dwarf2_release_files(this); }

void dwarf2_error(dwarf2_debug *stash, const char *fmt, ...) {
  if (stash->env == nullptr || stash->env->message == nullptr) return;
  std::va_list ap;
  va_start(ap, fmt);
  stash->env->message(stash, fmt, ap);
  va_end(ap);
}

void dwarf2_fail(dwarf2_debug *stash, dwarf2_failure what) {
  if (stash->env != nullptr && stash->env->failure != nullptr) stash->env->failure(stash, what);
}

// A nonzero map_size marks a mapping, which munmap must return; other data goes to free, which
// accepts null. Resetting the slot keeps a second release from freeing twice and lets a later
// request load the section again.
static void release_section(dwarf2_section_data *sec) {
  if (sec->map_size != 0)
    munmap(sec->map_base, sec->map_size);
  else
    std::free(sec->data);
  *sec = dwarf2_section_data{};
}

static void release_file(dwarf2_debug_file *file) {
  file->units.clear();
  file->failed_units.clear();
  file->abbrev_cache.clear();
  for (dwarf2_section_data *sec : {&file->info, &file->abbrev, &file->line, &file->str, &file->str_offsets,
                                   &file->addr, &file->line_str, &file->ranges, &file->rnglists})
    release_section(sec);
  file->cursor = 0;
  file->all_units = nullptr;
  file->units_without_ranges = nullptr;
  file->oldest_unit = nullptr;
  file->shared_line_table = nullptr;
  file->trie_root = nullptr;
}

// The arena goes last, after release_file has nulled the trie roots allocated from it; the roots
// stay null until dwarf2_init_state runs again.
void dwarf2_release_files(dwarf2_debug *stash) {
  stash->function_table.clear();
  stash->variable_table.clear();
  release_file(&stash->f);
  release_file(&stash->alt_f);
  stash->line_tables.clear();
  stash->inliner_chain = nullptr;
  stash->arena.release();
}

bool dwarf2_init_state(dwarf2_debug *stash) {
  for (dwarf2_debug_file *file : {&stash->f, &stash->alt_f}) {
    file->trie_root = address_trie_new_leaf(&stash->arena, 16);
    if (file->trie_root == nullptr) {
      dwarf2_fail(stash, dwarf2_failure::out_of_memory);
      return false;
    }
  }
  return true;
}

dwarf2_section_data *dwarf2_section_slot(dwarf2_debug_file *file, unsigned row) {
  switch (row) {
    case DWARF2_ROW_ABBREV: return &file->abbrev;
    // The alternate rows share the slots of the plain ones, since FILE already tells the two
    // apart.
    case DWARF2_ROW_INFO: case DWARF2_ROW_ALT_INFO: return &file->info;
    case DWARF2_ROW_LINE: return &file->line;
    case DWARF2_ROW_RANGES: return &file->ranges;
    case DWARF2_ROW_RNGLISTS: return &file->rnglists;
    case DWARF2_ROW_STR: case DWARF2_ROW_ALT_STR: return &file->str;
    case DWARF2_ROW_STR_OFFSETS: return &file->str_offsets;
    case DWARF2_ROW_ADDR: return &file->addr;
    case DWARF2_ROW_LINE_STR: return &file->line_str;
    default: return nullptr;
  }
}

bool dwarf2_load_section(dwarf2_debug *stash, dwarf2_debug_file *file, unsigned row, std::uint64_t offset,
                         dwarf2_section_data **out) {
  dwarf2_section_data *sec = dwarf2_section_slot(file, row);
  if (sec == nullptr) return false;
  // Non-null data means already loaded. The callback fills a local copy, so a failed load leaves
  // the slot as it was.
  if (sec->data == nullptr) {
    dwarf2_section_data loaded;
    if (stash->env == nullptr || stash->env->load_section == nullptr ||
        !stash->env->load_section(stash, file, row, &loaded))
      return false;
    *sec = loaded;
  }
  // Offset 0 passes even for an empty section; with size 0x40, 0x3f passes and 0x40 fails. OUT is
  // written only on success.
  if (offset != 0 && offset >= sec->size) {
    dwarf2_error(stash, "DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                 static_cast<unsigned long>(offset), stash->section_names[row].uncompressed_name,
                 static_cast<unsigned long>(sec->size));
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return false;
  }
  *out = sec;
  return true;
}
