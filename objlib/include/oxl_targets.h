// The target vectors this build registers, in probe order, and the ARM
// variants reached only through their twins' other_endian_target.
#pragma once

#include "oxl.h"

extern const oxl_target_ops elf32_littlearm_vec;
extern const oxl_target_ops elf32_littlearm_fdpic_vec;
extern const oxl_target_ops elf32_bigarm_vec;
extern const oxl_target_ops elf32_bigarm_fdpic_vec;
extern const oxl_target_ops elf32_le_vec;
extern const oxl_target_ops elf32_be_vec;
extern const oxl_target_ops srec_vec;
extern const oxl_target_ops symbolsrec_vec;
extern const oxl_target_ops verilog_vec;
extern const oxl_target_ops tekhex_vec;
extern const oxl_target_ops binary_vec;
extern const oxl_target_ops ihex_vec;
extern const oxl_target_ops plugin_vec;

// Number of registered vectors (the registry holds one more, the NULL end).
constexpr int OXL_REGISTERED_TARGET_COUNT = 13;
