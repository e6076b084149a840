// The two reads the ARM back end makes of the link information record a
// linker passes.
#include "objlib/arm/arm_link_info_access.h"

#include "objlib/arm/elf32_arm.h"
#include "oxl_link.h"

oxl *
arm_link_output_handle(oxl_link_info *info)
{
  return info != nullptr ? info->output_handle : nullptr;
}

bool
arm_link_byte_order_matches(oxl *ihandle, oxl_link_info *info)
{
  return _oxl_check_byte_order_match(ihandle, info);
}
