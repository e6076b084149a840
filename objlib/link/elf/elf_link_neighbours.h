// Services of other parts of the linker that the symbol side calls and
// that this build may not hold yet.  Each is weak: a caller tests its
// address and goes without it (no dynamic index, no merged sections) when
// it is absent.
#pragma once

#include <cstdint>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/elf_link.h"

// Linker-made dynamic sections and dynamic symbols.
bool _oxl_elf_make_dynamic_link_sections(oxl *abfd, oxl_link_info *info) __attribute__((weak));
bool oxl_elf_give_dynamic_index(oxl_link_info *info, elf_link_hash_entry *h) __attribute__((weak));
bool _oxl_elf_append_dynamic_tag(oxl_link_info *info, std::uint64_t tag, std::uint64_t value)
    __attribute__((weak));

// The version number the sizing of the dynamic sections gives a
// version-script node (a symbol's version_info.script_node).
std::uint32_t elf_version_node_number(const void *node) __attribute__((weak));

// Duplicate sections.
bool oxl_elf_sections_define_same_symbols(asection *a, asection *b, oxl_link_info *info)
    __attribute__((weak));

// Garbage collection: the section a relocation reaches and the marking
// that follows it; reading an input's symbols into a cookie.
asection *_oxl_elf_gc_section_of_reloc(oxl_link_info *info, asection *sec,
                                       asection *(*hook)(asection *, oxl_link_info *,
                                                         Elf_Internal_Rela *, elf_link_hash_entry *,
                                                         Elf_Internal_Sym *),
                                       elf_reloc_cookie *cookie, bool *start_stop)
    __attribute__((weak));
bool _oxl_elf_gc_follow_reloc(oxl_link_info *info, asection *sec,
                              asection *(*hook)(asection *, oxl_link_info *, Elf_Internal_Rela *,
                                                elf_link_hash_entry *, Elf_Internal_Sym *),
                              elf_reloc_cookie *cookie) __attribute__((weak));
bool elf_cookie_load_symbols(elf_reloc_cookie *cookie, oxl_link_info *info, oxl *abfd,
                             bool keep_memory) __attribute__((weak));

// Dropping of frame information that describes discarded code (.stab,
// .eh_frame, .sframe), with the sizing of .eh_frame_hdr.
int oxl_elf_drop_unneeded_frame_info(oxl *output, oxl_link_info *info) __attribute__((weak));

// Dynamic symbols: whether references to a symbol bind inside the output.
bool _oxl_elf_symbol_resolves_locally(elf_link_hash_entry *h, oxl_link_info *info,
                                      bool local_protected) __attribute__((weak));

// The two calls that go through a weak service or, without it, answer
// what a link without that service would.
inline bool elf_give_dynamic_index(oxl_link_info *info, elf_link_hash_entry *h) {
  return &oxl_elf_give_dynamic_index == nullptr || oxl_elf_give_dynamic_index(info, h);
}
inline bool elf_make_dynamic_sections(oxl *abfd, oxl_link_info *info) {
  return &_oxl_elf_make_dynamic_link_sections == nullptr ||
         _oxl_elf_make_dynamic_link_sections(abfd, info);
}
inline void elf_dynstr_unref(elf_link_global_state *table, std::uint64_t idx) {
  if (table->dynstr_table != nullptr)
    _oxl_elf_strtab_unref(table->dynstr_table, idx);
}
