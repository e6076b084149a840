// Services of the ELF support that this back end calls and that the ELF
// support does not provide yet.  They are referenced weakly, so the ARM
// vectors link and read files while the ELF write, copy, print, core-note
// and attribute-merge services are still missing; every caller tests
// ARM_SERVICE_PRESENT first and does without the service when it is absent.
// An entry is removed here once the owning header declares it.
#ifndef OXL_ARM_NEIGHBOUR_SERVICES_H
#define OXL_ARM_NEIGHBOUR_SERVICES_H

#include <cstddef>

#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"

#define ARM_WEAK_SERVICE __attribute__((weak))
#define ARM_SERVICE_PRESENT(fn) (&(fn) != nullptr)


// The link information record a linker passes (arm_link_output.cpp): the
// output handle of the link (NULL without one) and the check that an input
// shares the output's byte order.
oxl *arm_link_output_handle(oxl_link_info *info);
bool arm_link_byte_order_matches(oxl *ibfd, oxl_link_info *info);


#endif
