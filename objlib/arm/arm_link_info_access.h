// The two reads the ARM back end makes of the link information record a
// linker passes: the output handle of the link, and whether an input
// shares the output's byte order.
#ifndef OXL_ARM_LINK_INFO_ACCESS_H
#define OXL_ARM_LINK_INFO_ACCESS_H

#include "oxl.h"
#include "oxl_link.h"

// The output handle of the link; NULL without a link or an output.
oxl *arm_link_output_handle(oxl_link_info *info);
// Whether IHANDLE shares the byte order of the link's output.
bool arm_link_byte_order_matches(oxl *ihandle, oxl_link_info *info);

#endif
