// What the ARM back end reads of the link information a linker passes.
#ifndef OXL_ARM_NEIGHBOUR_SERVICES_H
#define OXL_ARM_NEIGHBOUR_SERVICES_H

#include <cstddef>
#include <cstdint>

#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

// The link information record a linker passes (arm_link_output.cpp): the
// output handle of the link (NULL without one) and the check that an input
// shares the output's byte order.
oxl *arm_link_output_handle(oxl_link_info *info);
bool arm_link_byte_order_matches(oxl *ibfd, oxl_link_info *info);

// ELF linker services the ARM link hooks call and that are built beside
// them.  Each is weak; without it the hook does what a link without that
// service would: no dynamic sections, no garbage collection, no final link.
struct elf_link_hash_entry;
bool oxl_elf_note_vtable_parent(oxl *abfd, asection *sec, elf_link_hash_entry *parent, oxl_vma offset)
    __attribute__((weak));
bool oxl_elf_note_vtable_slot_use(oxl *abfd, asection *sec, elf_link_hash_entry *h, std::int64_t addend)
    __attribute__((weak));
asection *_oxl_elf_gc_reloc_target_default(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                           elf_link_hash_entry *h, Elf_Internal_Sym *sym) __attribute__((weak));
bool _oxl_elf_gc_keep_section(oxl_link_info *info, asection *sec,
                              asection *(*hook)(asection *, oxl_link_info *, Elf_Internal_Rela *,
                                                elf_link_hash_entry *, Elf_Internal_Sym *)) __attribute__((weak));
bool _oxl_elf_gc_keep_extra_sections(oxl_link_info *info,
                                     asection *(*hook)(asection *, oxl_link_info *, Elf_Internal_Rela *,
                                                       elf_link_hash_entry *, Elf_Internal_Sym *))
    __attribute__((weak));
bool oxl_elf_final_link(oxl *output, oxl_link_info *info) __attribute__((weak));

#endif
