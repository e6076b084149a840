// The output handle of a link, as the ARM merges need it.
#include "objlib/arm/elf32_arm.h"

oxl *
arm_link_output_handle(oxl_link_info *info)
{
  // The link information record belongs to the generic linker, which this
  // build does not carry yet; until it does, no link reaches the merges
  // with an output handle.
  (void)info;
  return nullptr;
}

bool
arm_link_byte_order_matches(oxl *ibfd, oxl_link_info *info)
{
  // Without the generic linker there is no output byte order to compare.
  (void)ibfd;
  (void)info;
  return true;
}
