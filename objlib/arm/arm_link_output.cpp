// What the ARM merges need of the link information record a linker passes.
#include "objlib/arm/elf32_arm.h"
#include "oxl_link.h"

oxl *
arm_link_output_handle(oxl_link_info *info)
{
  return info != nullptr ? info->output_handle : nullptr;
}

bool
arm_link_byte_order_matches(oxl *ibfd, oxl_link_info *info)
{
  if (ARM_SERVICE_PRESENT(_oxl_check_byte_order_match))
    return _oxl_check_byte_order_match(ibfd, info);

  // The generic linker's check, for builds that do not carry it: the data
  // byte orders must agree unless either is unknown.
  const oxl *obfd = arm_link_output_handle(info);
  if (obfd == nullptr)
    return true;
  const oxl_byte_order in = ibfd->xvec->byteorder;
  const oxl_byte_order out = obfd->xvec->byteorder;
  if (in == out || in == OXL_ENDIAN_UNKNOWN || out == OXL_ENDIAN_UNKNOWN)
    return true;
  if (in == OXL_ENDIAN_BIG)
    _oxl_emit_message("%pB: compiled for a big endian system and target is little endian", ibfd);
  else
    _oxl_emit_message("%pB: compiled for a little endian system and target is big endian", ibfd);
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return false;
}
