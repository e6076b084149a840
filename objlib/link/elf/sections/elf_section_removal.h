// Removal of input sections before output sections are laid out: section
// garbage collection (keep what is reachable through relocations from the
// roots), link-once and COMDAT duplicate elimination, and the dropping of
// .stab, .eh_frame and .sframe entries that describe removed code.  The
// relocation cursor these share with the frame editors is loaded here.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

// The section a relocation keeps alive: a back end may replace the
// default, which answers the section the relocation's symbol lies in.
using elf_gc_mark_hook = asection *(*)(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                       elf_link_hash_entry *h, Elf_Internal_Sym *sym);

// One name of the link's list of garbage-collection roots
// (oxl_link_info::gc_root_names).
struct oxl_gc_root_name {
  oxl_gc_root_name *next;
  const char *name;
};

// The virtual-table record of a link entry (its extra_info) while
// VTINHERIT and VTENTRY relocations are gathered.
struct elf_vtable_info {
  std::uint64_t size;          // bytes of the table covered by used
  bool *used;                  // one flag per slot, after the inherited flag used[-1]
  elf_link_hash_entry *parent; // ELF_VTABLE_NO_PARENT, or NULL when not recorded
};
inline elf_link_hash_entry *const ELF_VTABLE_NO_PARENT =
    reinterpret_cast<elf_link_hash_entry *>(~std::uintptr_t{0});

// ---------------------------------------------------------------------------
// Relocation cursor
// ---------------------------------------------------------------------------

bool elf_cookie_load_symbols(elf_reloc_cookie *cookie, oxl_link_info *info, oxl *handle,
                             bool keep_memory);
bool elf_cookie_load_relocs(elf_reloc_cookie *cookie, oxl_link_info *info, asection *sec,
                            bool keep_memory);
// Frees what the cursor read for SEC (NULL: symbols only) unless it is the
// copy cached on the input.
void elf_cookie_release(elf_reloc_cookie *cookie, asection *sec);
// The number of symbols in the input's symbol table.
std::uint64_t elf_cookie_symbol_count(const elf_reloc_cookie *cookie);

// ---------------------------------------------------------------------------
// Section garbage collection
// ---------------------------------------------------------------------------

bool oxl_elf_collect_unused_sections(oxl *output, oxl_link_info *info);
asection *_oxl_elf_gc_section_of_reloc(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook,
                                       elf_reloc_cookie *cookie, bool *start_stop);
bool _oxl_elf_gc_follow_reloc(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook,
                              elf_reloc_cookie *cookie);
bool _oxl_elf_gc_keep_section(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook);
bool _oxl_elf_gc_keep_extra_sections(oxl_link_info *info, elf_gc_mark_hook hook);
asection *_oxl_elf_gc_reloc_target_default(asection *sec, oxl_link_info *info,
                                           Elf_Internal_Rela *rel, elf_link_hash_entry *h,
                                           Elf_Internal_Sym *sym);
asection *elf_gc_debug_target_section(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                      elf_link_hash_entry *h, Elf_Internal_Sym *sym);
bool elf_gc_keep_listed_symbols(oxl *output, oxl_link_info *info);
bool elf_gc_keep_dynamically_referenced(elf_link_hash_entry *h, void *info);

bool oxl_elf_note_vtable_parent(oxl *handle, asection *sec, elf_link_hash_entry *parent,
                                oxl_vma offset);
bool oxl_elf_note_vtable_slot_use(oxl *handle, asection *sec, elf_link_hash_entry *h,
                                  std::int64_t addend);
bool elf_vtable_spread_used_entries(elf_link_hash_entry *h, void *info);
// DATA is an elf_vtable_clear_state.
struct elf_vtable_clear_state {
  oxl_link_info *info;
  bool ok;
};
bool elf_vtable_clear_unused_relocs(elf_link_hash_entry *h, void *data);

// ---------------------------------------------------------------------------
// Duplicate sections and discarded entries
// ---------------------------------------------------------------------------

// One section index's symbols in an input's per-section symbol index.
struct elf_section_symbol_entry {
  std::uint64_t st_name;
  std::uint8_t st_info;
  std::uint8_t st_other;
};
static_assert(sizeof(elf_section_symbol_entry) == 16);

struct elf_section_symbol_header {
  elf_section_symbol_entry *first;   // header 0: NULL
  std::uint64_t count;               // header 0: the number of section indices
  std::uint32_t section_index;
};
static_assert(sizeof(elf_section_symbol_header) == 24);

// Header 0, then one header per section index in ascending order, then
// the entries they point into; one heap block.
using elf_section_symbol_index = elf_section_symbol_header;

bool _oxl_elf_handle_duplicate_section(oxl *handle, asection *sec, oxl_link_info *info);
bool oxl_elf_sections_define_same_symbols(asection *a, asection *b, oxl_link_info *info);
// OWNER NULL: a heap block the caller frees; else the block lives in the
// owner's memory.
elf_section_symbol_index *elf_build_section_symbol_buffer(std::uint64_t count,
                                                          Elf_Internal_Sym *symbols, oxl *owner);
bool oxl_elf_reloc_target_discarded(oxl_vma offset, void *cookie);
int oxl_elf_drop_unneeded_frame_info(oxl *output, oxl_link_info *info);
