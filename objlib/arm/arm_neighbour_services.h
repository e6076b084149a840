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
bool arm_link_byte_order_matches(oxl *ihandle, oxl_link_info *info);

#endif
