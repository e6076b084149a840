// Value rules of the ARM EABI attribute merge that need no handle: the
// architecture combination matrix, the FP architecture pairs, the divide
// rule and the small orders and name tables.  The merge itself
// (arm_attributes.cpp) applies them to two files' attribute arrays.
#ifndef OXL_ARM_ATTR_RULES_H
#define OXL_ARM_ATTR_RULES_H

#include <cstdint>

// ARM EABI attribute tags the back end reads or merges by name (Tag_File
// and Tag_compatibility are common to every vendor and come with the ELF
// records).
enum arm_attr_tag : int {
  Tag_CPU_raw_name = 4,
  Tag_CPU_name = 5,
  Tag_CPU_arch = 6,
  Tag_CPU_arch_profile = 7,
  Tag_ARM_ISA_use = 8,
  Tag_THUMB_ISA_use = 9,
  Tag_FP_arch = 10,
  Tag_WMMX_arch = 11,
  Tag_Advanced_SIMD_arch = 12,
  Tag_PCS_config = 13,
  Tag_ABI_PCS_R9_use = 14,
  Tag_ABI_PCS_RW_data = 15,
  Tag_ABI_PCS_RO_data = 16,
  Tag_ABI_PCS_GOT_use = 17,
  Tag_ABI_PCS_wchar_t = 18,
  Tag_ABI_FP_rounding = 19,
  Tag_ABI_FP_denormal = 20,
  Tag_ABI_FP_exceptions = 21,
  Tag_ABI_FP_user_exceptions = 22,
  Tag_ABI_FP_number_model = 23,
  Tag_ABI_align_needed = 24,
  Tag_ABI_align_preserved = 25,
  Tag_ABI_enum_size = 26,
  Tag_ABI_HardFP_use = 27,
  Tag_ABI_VFP_args = 28,
  Tag_ABI_WMMX_args = 29,
  Tag_ABI_optimization_goals = 30,
  Tag_ABI_FP_optimization_goals = 31,
  Tag_CPU_unaligned_access = 34,
  Tag_FP_HP_extension = 36,
  Tag_ABI_FP_16bit_format = 38,
  Tag_MPextension_use = 42,
  Tag_DIV_use = 44,
  Tag_DSP_extension = 46,
  Tag_MVE_arch = 48,
  Tag_PAC_extension = 50,
  Tag_BTI_extension = 52,
  Tag_nodefaults = 64,
  Tag_also_compatible_with = 65,
  Tag_T2EE_use = 66,
  Tag_conformance = 67,
  Tag_Virtualization_use = 68,
  Tag_MPextension_use_legacy = 70,
  Tag_BTI_use = 74,
  Tag_PACRET_use = 76,
};

// Tag_CPU_arch values with names: 0 (pre-v4) to 22 (v9).
inline constexpr int ARM_CPU_ARCH_LAST_NAMED = 22;
// Not an EABI value: a file that is both v4T and v6-M compatible.
inline constexpr int ARM_CPU_ARCH_V4T_PLUS_V6M = 23;

// Printable name of a Tag_CPU_arch value for messages.  The pseudo value 23
// has a name of its own here; anything else unnamed gives "<unknown>", so a
// caller can never read past the table.
const char *arm_attr_arch_name(int arch);

// The combination of two Tag_CPU_arch values (each possibly 23) with
// high >= low, or -1 when they cannot be combined.
int arm_arch_combine(int high, int low);

// Outcome of combining the output's and an input's Tag_CPU_arch.
enum class arm_arch_merge_kind {
  unknown_arch,      // a value above 22: the merge fails at once
  conflict,          // no combination: the merge fails at once
  merged,
};

enum class arm_secondary_action { keep, clear, set_v6m };

struct arm_arch_merge_result {
  arm_arch_merge_kind kind;
  int stored_arch;                    // the value to store in the output
  arm_secondary_action secondary;     // what becomes of Tag_also_compatible_with
  int out_effective;                  // both sides after the v4T+v6-M folding,
  int in_effective;                   //   for the conflict message
};

// Secondary architectures are given as the value named by a file's
// Tag_also_compatible_with, or -1 when it names none.
arm_arch_merge_result arm_merge_cpu_arch(int out_arch, int out_secondary,
                                         int in_arch, int in_secondary);

// Tag_FP_arch as (version, register count) and back; 0 when no value has
// that pair.
struct arm_fp_arch_shape {
  int version;
  int registers;
};
arm_fp_arch_shape arm_fp_arch_shape_of(int value);
int arm_fp_arch_from_shape(int version, int registers);

// The result of merging two non-zero Tag_FP_arch values that are both at
// most 8: the value with the larger version and the larger register count.
int arm_fp_arch_combine(int out_value, int in_value);

// Whether a file whose Tag_CPU_arch and profile are these executes the
// integer divide instructions without Tag_DIV_use saying so.
bool arm_arch_has_divide(int arch, int profile);

// The Tag_DIV_use rule: the output's new value.
int arm_merge_div_use(int out_value, bool out_has_divide, int in_value,
                      bool in_has_divide);

// Rank of a Tag_ABI_PCS_GOT_use, Tag_ABI_FP_denormal or Tag_ABI_align_needed
// value in 0..2 (the order is 0, 2, 1).
int arm_attr_small_rank(int value);

// Merge of those three tags: the output's new value.
int arm_merge_ranked_tag(int out_value, int in_value);

// Tag_ABI_enum_size value names for messages.
const char *arm_enum_size_name(unsigned value);

#endif
