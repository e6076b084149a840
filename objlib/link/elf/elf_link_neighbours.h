// Services of other parts of the linker that the symbol side calls and
// that this build may not hold yet.  Each is weak: a caller tests its
// address and goes without it when it is absent.
#pragma once

#include <cstdint>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/elf_link.h"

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

inline void elf_dynstr_unref(elf_link_global_state *table, std::uint64_t idx) {
  if (table->dynstr_table != nullptr)
    _oxl_elf_strtab_unref(table->dynstr_table, idx);
}
