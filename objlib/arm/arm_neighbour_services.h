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

// The ARM link records the services below name.
struct elf32_arm_link_state;
struct elf32_arm_link_entry;
struct arm_stub_entry;
enum arm_st_branch_type : unsigned char;
enum elf32_arm_stub_type : std::uint32_t;


#endif
