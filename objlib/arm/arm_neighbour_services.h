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

// Services the relocation of ARM sections calls and that later work builds:
// the long-branch stubs and their choice.  Each is weak; a caller tests its
// address and, when it is absent, answers what a link without that service
// can: no stub (a branch that needs one cannot reach), the plainest reading
// of the output's architecture.
struct elf32_arm_link_state;
struct elf32_arm_link_entry;
struct arm_stub_entry;
enum arm_st_branch_type : unsigned char;
enum elf32_arm_stub_type : std::uint32_t;

bool arm_target_has_thumb2(elf32_arm_link_state *table) __attribute__((weak));
bool arm_target_has_long_thumb_bl(elf32_arm_link_state *table) __attribute__((weak));
elf32_arm_stub_type arm_select_stub_kind(oxl_link_info *info, asection *input_section, const Elf_Internal_Rela *rel,
                                         unsigned char sym_type, arm_st_branch_type *branch_type,
                                         elf32_arm_link_entry *h, oxl_vma destination, asection *sym_sec,
                                         oxl *input, const char *sym_name) __attribute__((weak));
// The stub section a new stub of KIND goes into, made on first use; NULL
// after a message when there is none.
asection *arm_stub_section_for(asection **leader, asection *input_section, elf32_arm_link_state *table,
                               elf32_arm_stub_type kind) __attribute__((weak));
arm_stub_entry *arm_find_stub_for_reloc(asection *input_section, asection *sym_sec, elf32_arm_link_entry *h,
                                        const Elf_Internal_Rela *rel, elf32_arm_link_state *table,
                                        elf32_arm_stub_type kind) __attribute__((weak));

#endif
