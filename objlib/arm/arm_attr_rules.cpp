// Value rules of the ARM EABI attribute merge.
#include "objlib/arm/arm_attr_rules.h"

#include <array>
#include <cstddef>

namespace {

// Indexed directly by the Tag_CPU_arch value, so the order is fixed: entry 10 must stay "ARM v7".
// An array given too few names would still compile, with null pointers at its end.
constexpr std::array<const char *, ARM_CPU_ARCH_LAST_NAMED + 1> arch_names = {
  "Pre v4", "ARM v4", "ARM v4T", "ARM v5T", "ARM v5TE", "ARM v5TEJ",
  "ARM v6", "ARM v6KZ", "ARM v6T2", "ARM v6K", "ARM v7", "ARM v6-M",
  "ARM v6S-M", "ARM v7E-M", "ARM v8", "ARM v8-R", "ARM v8-M.baseline",
  "ARM v8-M.mainline", "ARM v8.1-A", "ARM v8.2-A", "ARM v8.3-A",
  "ARM v8.1-M.mainline", "ARM v9",
};

constexpr int X = -1;   // the two architectures cannot be combined
// 24 values, 0 to 23; it serves both as the row count and as the length of each row.
constexpr int kRowWidth = ARM_CPU_ARCH_V4T_PLUS_V6M + 1;
using combine_row = std::array<signed char, kRowWidth>;

// Rows for a higher value h of 8 and above, indexed by the lower value l
// (0..h); entries past h are never read.  Values 18 to 20 (v8.1-A to v8.3-A)
// have no row: combining them as the higher value always fails.
constexpr combine_row absent_row = [] {
  combine_row r{};
  r.fill(X);
  return r;
}();

constexpr combine_row fill_row(int value, int through)
{
  combine_row r = absent_row;
  for (int l = 0; l <= through; ++l)
    r[l] = static_cast<signed char>(value);
  return r;
}

// Rows not assigned here stay all X. Rows 0 to 7 are among them because arm_merge_cpu_arch settles
// those values before any lookup. A braced row shorter than the width ends in zeros rather than X,
// which only the low <= high check in arm_arch_combine keeps from being read as architecture 0.
constexpr std::array<combine_row, kRowWidth> combine_rows = [] {
  std::array<combine_row, kRowWidth> rows{};
  rows.fill(absent_row);
  // The result may be neither input: 8 (v6T2) with 7 (v6KZ) needs 10 (v7).
  rows[8] = {8, 8, 8, 8, 8, 8, 8, 10, 8};
  rows[9] = {9, 9, 9, 9, 9, 9, 9, 7, 10, 9};
  rows[10] = fill_row(10, 10);
  rows[11] = {X, X, 9, 9, 9, 9, 9, 7, 10, 9, 10, 11};
  rows[12] = {X, X, 9, 9, 9, 9, 9, 7, 10, 9, 10, 12, 12};
  rows[13] = fill_row(13, 13);
  rows[13][0] = rows[13][1] = X;
  rows[14] = fill_row(14, 14);
  rows[15] = fill_row(15, 15);
  // The one entry of this row where the lower value wins: v8-R with v8 gives 14.
  rows[15][14] = 14;
  rows[16] = {X, X, X, X, X, X, X, X, X, X, X, 16, 16, X, X, X, 16};
  rows[17] = {X, X, X, X, X, X, X, X, X, X, 17, 17, 17, 17, X, X, 17, 17};
  rows[21] = {X, X, X, X, X, X, X, X, X, X, 21, 21, 21, 21, X, X,
              21, 21, X, X, X, 21};
  rows[22] = fill_row(22, 22);
  // The pseudo architecture gives way to whatever it is combined with, so 23 with 10 yields 10; 23
  // comes out only when both sides are 23.
  rows[23] = {X, X, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, X,
              16, 17, X, X, X, 21, 22, 23};
  return rows;
}();

// Tag_FP_arch 0..8 as (version, register count).
constexpr std::array<arm_fp_arch_shape, 9> fp_arch_shapes = {{
  {0, 0}, {1, 16}, {2, 16}, {3, 32}, {3, 16}, {4, 32}, {4, 16}, {8, 32}, {8, 16},
}};

constexpr std::array<const char *, 4> enum_size_names = {
  "", "variable-size", "32-bit", "",
};

} // namespace

const char *
arm_attr_arch_name(int arch)
{
  if (arch >= 0 && arch <= ARM_CPU_ARCH_LAST_NAMED)
    return arch_names[static_cast<std::size_t>(arch)];
  if (arch == ARM_CPU_ARCH_V4T_PLUS_V6M)
    return "ARM v4T+v6-M";
  return "<unknown>";
}

int
arm_arch_combine(int high, int low)
{
  // The caller must sort the pair; a reversed one is refused like a conflict.
  if (high < 0 || high >= kRowWidth || low < 0 || low > high)
    return X;
  return combine_rows[static_cast<std::size_t>(high)][static_cast<std::size_t>(low)];
}

arm_arch_merge_result
arm_merge_cpu_arch(int out_arch, int out_secondary, int in_arch, int in_secondary)
{
  // Prefilled with the output's own value, so a failing return leaves stored_arch as it was.
  arm_arch_merge_result r{arm_arch_merge_kind::merged, out_arch,
                          arm_secondary_action::keep, out_arch, in_arch};
  // Also turns away a raw 23, which may arise only from the fold below.
  if (out_arch > ARM_CPU_ARCH_LAST_NAMED || in_arch > ARM_CPU_ARCH_LAST_NAMED
      || out_arch < 0 || in_arch < 0) {
    r.kind = arm_arch_merge_kind::unknown_arch;
    return r;
  }

  // A v4T file also compatible with v6-M (or the reverse) combines as the
  // pseudo architecture that stands for both.
  auto fold = [](int arch, int secondary) {
    if ((arch == 2 && secondary == 11) || (arch == 11 && secondary == 2))
      return ARM_CPU_ARCH_V4T_PLUS_V6M;
    return arch;
  };
  const int out_v = fold(out_arch, out_secondary);
  const int in_v = fold(in_arch, in_secondary);
  // Recorded before the lookup so that a conflict still reports both folded values.
  r.out_effective = out_v;
  r.in_effective = in_v;

  const int high = out_v > in_v ? out_v : in_v;
  const int low = out_v > in_v ? in_v : out_v;
  // Up to v6KZ the higher value simply wins, and a secondary the output already names survives.
  if (high <= 7) {
    r.stored_arch = high;
    r.secondary = out_secondary >= 0 ? arm_secondary_action::keep
                                     : arm_secondary_action::clear;
    return r;
  }
  const int combined = arm_arch_combine(high, low);
  if (combined < 0) {
    r.kind = arm_arch_merge_kind::conflict;
    return r;
  }
  // 23 must never be stored; it is split back into v4T plus a secondary of v6-M.
  if (combined == ARM_CPU_ARCH_V4T_PLUS_V6M) {
    r.stored_arch = 2;
    r.secondary = arm_secondary_action::set_v6m;
  } else {
    r.stored_arch = combined;
    r.secondary = arm_secondary_action::clear;
  }
  return r;
}

arm_fp_arch_shape
arm_fp_arch_shape_of(int value)
{
  if (value < 0 || value >= static_cast<int>(fp_arch_shapes.size()))
    return {0, 0};
  return fp_arch_shapes[static_cast<std::size_t>(value)];
}

int
arm_fp_arch_from_shape(int version, int registers)
{
  // Every pair arm_fp_arch_combine builds from values 0 to 8 is in the table, since 32 registers
  // occur only from version 3 up. Example: 3 is (3, 32) and 6 is (4, 16), giving (4, 32), which is
  // value 5.
  for (std::size_t i = 0; i < fp_arch_shapes.size(); ++i)
    if (fp_arch_shapes[i].version == version && fp_arch_shapes[i].registers == registers)
      return static_cast<int>(i);
  return 0;
}

int
arm_fp_arch_combine(int out_value, int in_value)
{
  const arm_fp_arch_shape a = arm_fp_arch_shape_of(out_value);
  const arm_fp_arch_shape b = arm_fp_arch_shape_of(in_value);
  return arm_fp_arch_from_shape(a.version > b.version ? a.version : b.version,
                                a.registers > b.registers ? a.registers : b.registers);
}

bool
arm_arch_has_divide(int arch, int profile)
{
  // Values 11 and 12 (v6-M, v6S-M) fall between the two tests and give false.
  return (arch == 10 && (profile == 'M' || profile == 'R')) || arch >= 13;
}

int
arm_merge_div_use(int out_value, bool out_has_divide, int in_value, bool in_has_divide)
{
  int result = out_value;
  if (in_value != out_value) {
    // An input of 1 replaces only an output of 0 whose architecture lacks divide; with divide, the
    // 0 stays.
    if (in_value == 1) {
      if (out_value == 1 || (out_value == 0 && !out_has_divide))
        result = 1;
    } else if (out_value == 1) {
      // Mirror case: an output of 1 yields to an input of 0 only if that input's architecture has
      // divide.
      if (in_value != 0 || in_has_divide)
        result = in_value;
    }
  }
  // An input of 2 overrides whatever was chosen above.
  if (in_value == 2)
    result = 2;
  return result;
}

int
arm_attr_small_rank(int value)
{
  static constexpr int ranks[] = {0, 2, 1};
  return (value >= 0 && value <= 2) ? ranks[value] : value;
}

int
arm_merge_ranked_tag(int out_value, int in_value)
{
  // Values above 2 compare as plain numbers and beat the ranked ones: output 1 with input 4 gives
  // 4. Within 0 to 2 rank decides, so output 2 with input 1 gives 1.
  if (in_value > 2)
    return in_value > out_value ? in_value : out_value;
  if (out_value <= 2 && arm_attr_small_rank(in_value) > arm_attr_small_rank(out_value))
    return in_value;
  return out_value;
}

const char *
arm_enum_size_name(unsigned value)
{
  return value < enum_size_names.size() ? enum_size_names[value] : "<unknown>";
}
