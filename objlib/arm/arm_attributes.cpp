// ARM EABI object attributes: how the generic attribute code types, orders
// and treats unknown "aeabi" tags, and the merge of one linked input's
// attributes into the output's.
#include <cstring>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/elf32_arm.h"

// Tells the generic attribute code how "aeabi" tags are typed, ordered and treated when unknown,
// and folds each linked input's attribute table into the output's. The merge starts at
// arm_merge_attributes_into: the first input with an attributes section fills the output table and
// sets entry 0 as the mark, and later inputs are merged tag by tag. The loop relies on ascending
// tag numbers, because later tags read the CPU architecture, profile and R9 values that earlier
// ones have already merged. Most conflicts are reported and remembered while the loop goes on, so
// one link can show several; an architecture conflict stops it at once.
int
elf32_arm_attribute_kind(unsigned tag)
{
  // Tag_compatibility carries a number and a text together, so it must be tested before the rules
  // below, which give one or the other.
  if (tag == Tag_compatibility)
    return ATTR_HAS_INT | ATTR_HAS_TEXT;
  if (tag == Tag_nodefaults)
    return ATTR_HAS_INT | ATTR_ALWAYS_WRITTEN;
  // Both names lie below 32, where the next rule would otherwise type them as numbers.
  if (tag == Tag_CPU_raw_name || tag == Tag_CPU_name)
    return ATTR_HAS_TEXT;
  if (tag < 32)
    return ATTR_HAS_INT;
  // From 32 upwards parity decides, so even an unknown tag can be parsed past: 67 is odd and holds
  // text, 44 is even and holds a number.
  return (tag & 1) != 0 ? ATTR_HAS_TEXT : ATTR_HAS_INT;
}

// Maps a writing position to the tag written there, as a permutation: 2 gives 67, 3 gives 64, 4 to
// 65 give 2 to 63, 66 gives 65 and 67 gives 66. Changing one range without the others would write
// a tag twice or drop one.
unsigned
elf32_arm_attribute_at_position(unsigned position)
{
  // Tag_conformance and Tag_nodefaults go before every other tag.
  if (position == 2)
    return Tag_conformance;
  if (position == 3)
    return Tag_nodefaults;
  if (position >= 4 && position <= 65)
    return position - 2;
  // The shift shrinks from two to one here because Tag_nodefaults (64), already placed at position
  // 3, has now been passed.
  if (position == 66 || position == 67)
    return position - 1;
  return position;
}

// Returns true when the link may go on. The bit is tested, not the size of the tag: 70 (0x46) only
// warns, 40 (0x28) fails, and 130 (0x82) fails too because its bit 6 is clear.
bool
elf32_arm_unknown_attribute(oxl *handle, unsigned tag)
{
  // Bit 6 of a tag marks attributes a tool may ignore.
  if ((tag & 0x40) != 0) {
    _oxl_emit_message("warning: %pB: unknown EABI object attribute %d", handle, static_cast<int>(tag));
    return true;
  }
  _oxl_emit_message("%pB: unknown mandatory EABI object attribute %d", handle, static_cast<int>(tag));
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

namespace {

using attr_table = elf_attr_value *;
using input_attr_table = const elf_attr_value *;

// The value Tag_also_compatible_with names: the text 6, v, NUL names
// Tag_CPU_arch v; anything else names nothing.
int
secondary_arch(const elf_attr_value &attr)
{
  const unsigned char *text = reinterpret_cast<const unsigned char *>(attr.text);
  // The tests run in this order so that no byte past the terminating NUL is read. A value of 128
  // or more would need a second ULEB128 byte, so it is not taken as an architecture.
  if (text == nullptr || text[0] != Tag_CPU_arch || text[1] == 0 || text[1] >= 128 || text[2] != 0)
    return -1;
  return text[1];
}

void
set_text(oxl *ohandle, elf_attr_value &attr, const char *text)
{
  // The text is duplicated through the output handle, so the output's table does not point at the
  // input's string. A null text clears the entry and leaves its kind alone.
  attr.text = text != nullptr ? _oxl_elf_attr_strdup(ohandle, text) : nullptr;
  if (attr.text != nullptr)
    attr.kind |= ATTR_HAS_TEXT;
}

// Tag_CPU_arch and the two names that go with it.  False ends the whole
// merge at once.
bool
merge_cpu_arch(oxl *ihandle, oxl *ohandle, input_attr_table in, attr_table out)
{
  // Both primary values are read before the output entry is overwritten; the choice of names
  // further down compares the merged result with these old values.
  const int in_arch = static_cast<int>(in[Tag_CPU_arch].int_value);
  const int out_arch = static_cast<int>(out[Tag_CPU_arch].int_value);
  const arm_arch_merge_result r = arm_merge_cpu_arch(out_arch, secondary_arch(out[Tag_also_compatible_with]),
                                                     in_arch, secondary_arch(in[Tag_also_compatible_with]));
  // Both failure kinds are dealt with before the first write to the output, so a refused input
  // leaves the architecture entries as they were.
  if (r.kind == arm_arch_merge_kind::unknown_arch) {
    _oxl_emit_message("error: %pB: unknown CPU architecture", ihandle);
    return false;
  }
  if (r.kind == arm_arch_merge_kind::conflict) {
    _oxl_emit_message("error: conflicting CPU architectures %s vs %s in %pB",
                      arm_attr_arch_name(r.out_effective), arm_attr_arch_name(r.in_effective), ihandle);
    return false;
  }

  out[Tag_CPU_arch].int_value = static_cast<std::uint32_t>(r.stored_arch);
  elf_attr_value &compat = out[Tag_also_compatible_with];
  switch (r.secondary) {
  case arm_secondary_action::keep:
    break;
  case arm_secondary_action::clear:
    compat.text = nullptr;
    break;
  case arm_secondary_action::set_v6m: {
    // The same three-byte form that secondary_arch accepts, so the next input's merge reads it
    // back as architecture 11.
    static constexpr char v6m[] = {static_cast<char>(Tag_CPU_arch), 11, 0};
    set_text(ohandle, compat, v6m);
    break;
  }
  }

  // The names must follow the architecture. If the result is the output's old value its names
  // stay, if it is the input's value the input's names are taken, and if it is a third value
  // neither side's names fit and both are dropped.
  if (r.stored_arch == out_arch) {
    // The output's names still describe it.
  } else if (r.stored_arch == in_arch) {
    set_text(ohandle, out[Tag_CPU_name], in[Tag_CPU_name].text);
    set_text(ohandle, out[Tag_CPU_raw_name], in[Tag_CPU_raw_name].text);
  } else {
    out[Tag_CPU_name].text = nullptr;
    out[Tag_CPU_raw_name].text = nullptr;
  }
  // Gives a nameless output the generic architecture name, also when its own names were kept but
  // absent. Values past the last named one stay without a name.
  if (out[Tag_CPU_name].text == nullptr && r.stored_arch <= ARM_CPU_ARCH_LAST_NAMED)
    set_text(ohandle, out[Tag_CPU_name], arm_attr_arch_name(r.stored_arch));
  return true;
}

// Merges Tag_FP_arch and Tag_ABI_HardFP_use as a pair, since the second only has meaning beside
// the first. That is why the main loop skips Tag_ABI_HardFP_use.
void
merge_fp_arch(input_attr_table in, attr_table out)
{
  elf_attr_value &o = out[Tag_FP_arch];
  const elf_attr_value &i = in[Tag_FP_arch];
  // An output without FP so far takes both values from the input. Its Tag_ABI_HardFP_use is
  // expected to be 0 at this point.
  if (o.int_value == 0) {
    if (out[Tag_ABI_HardFP_use].int_value != 0)
      _oxl_report_assertion(__FILE__, __LINE__);
    o.int_value = i.int_value;
    out[Tag_ABI_HardFP_use].int_value = in[Tag_ABI_HardFP_use].int_value;
    return;
  }
  if (i.int_value == 0)
    return;
  // With FP on both sides, differing values fall back to 0: 1 against 3 gives 0.
  if (in[Tag_ABI_HardFP_use].int_value != out[Tag_ABI_HardFP_use].int_value
      && (in[Tag_ABI_HardFP_use].int_value != 0 || out[Tag_ABI_HardFP_use].int_value != 0))
    out[Tag_ABI_HardFP_use].int_value = 0;
  // Above 8 a larger number simply wins, and the whole entry is copied: 7 in the output and 10 in
  // the input give 10. Together with the next test this ensures that arm_fp_arch_combine sees only
  // values from 1 to 8.
  if (i.int_value > 8 && i.int_value > o.int_value) {
    o = i;
    return;
  }
  if (o.int_value > 8 && i.int_value <= o.int_value)
    return;
  o.int_value = static_cast<std::uint32_t>(
      arm_fp_arch_combine(static_cast<int>(o.int_value), static_cast<int>(i.int_value)));
}

// The first input's attributes become the output's.
bool
take_first_attributes(oxl *ihandle, oxl *ohandle, attr_table out)
{
  bool result = true;
  _oxl_elf_copy_obj_attributes(ihandle, ohandle);
  // Set after the copy, so the mark stands whatever the copy did to entry 0. Without it the next
  // input would be taken for the first again.
  out[0].int_value = 1;   // the output's attributes are initialised

  // Moves a value found under the legacy tag to the current one and empties the legacy entry, so
  // later merges have one place to compare. If both are set and differ, the input is reported as
  // bad but the move is still made.
  elf_attr_value &legacy = out[Tag_MPextension_use_legacy];
  if (legacy.int_value != 0) {
    elf_attr_value &current = out[Tag_MPextension_use];
    if (current.int_value != 0 && current.int_value != legacy.int_value) {
      _oxl_emit_message("Error: %pB has both the current and legacy Tag_MPextension_use attributes",
                        ihandle);
      result = false;
    }
    current.kind = legacy.kind;
    current.int_value = legacy.int_value;
    legacy.kind = 0;
    legacy.int_value = 0;
  }
  // Keeps the state merge_fp_arch expects: a value of 3 without an FP architecture would trip its
  // assertion at the next input.
  if (out[Tag_ABI_HardFP_use].int_value == 3 && out[Tag_FP_arch].int_value == 0)
    out[Tag_ABI_HardFP_use].int_value = 0;
  return result;
}

// A null text equals nothing, not even another null.
bool
texts_equal(const char *a, const char *b)
{
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

bool
arm_merge_attributes_into(oxl *ihandle, oxl *ohandle, oxl_link_info *info)
{
  // Inputs the linker made itself, and inputs without an attributes section, place no demands on
  // the output. They succeed before the output table is touched, so they cannot become the first
  // input.
  if ((ihandle->flags & OXL_FILE_LINKER_MADE) != 0)
    return true;
  const char *section_name = elf_backend_of(ihandle)->attributes_section_name;
  if (section_name == nullptr || oxl_find_section(ihandle, section_name) == nullptr)
    return true;

  input_attr_table in = elf_known_attributes(oxl_elf_data(ihandle), ATTR_VENDOR_CPU);
  attr_table out = elf_known_attributes_to_set(ohandle, ATTR_VENDOR_CPU);
  if (out == nullptr)
    return false;
  if (out[0].int_value == 0)
    return take_first_attributes(ihandle, ohandle, out);

  // Conflicts clear this and the loop goes on. It must only go from true to false.
  bool result = true;

  // Tag_ABI_VFP_args first: the number model decides whether it matters.
  if (in[Tag_ABI_VFP_args].int_value != out[Tag_ABI_VFP_args].int_value) {
    // Must run before the loop, which merges Tag_ABI_FP_number_model before it reaches this tag;
    // the old number model is needed here. The input's value is taken if the output used no FP
    // yet, or if the output's 3 (fits both conventions) meets an input that uses FP. Otherwise an
    // input using FP with a value other than 3 is a conflict: output 0 against input 1 fails.
    if (out[Tag_ABI_FP_number_model].int_value == 0
        || (in[Tag_ABI_FP_number_model].int_value != 0 && out[Tag_ABI_VFP_args].int_value == 3)) {
      out[Tag_ABI_VFP_args].int_value = in[Tag_ABI_VFP_args].int_value;
    } else if (in[Tag_ABI_FP_number_model].int_value != 0 && in[Tag_ABI_VFP_args].int_value != 3) {
      if (in[Tag_ABI_VFP_args].int_value != 0)
        _oxl_emit_message("error: %pB uses VFP register arguments, %pB does not", ihandle, ohandle);
      else
        _oxl_emit_message("error: %pB uses VFP register arguments, %pB does not", ohandle, ihandle);
      result = false;
    }
  }

  const elf32_arm_file_data *out_arm = elf32_arm_data(ohandle);
  // Starts at 2 because entry 0 holds the initialised mark. The ascending order is part of the
  // logic, not just a way to visit the table.
  for (unsigned tag = 2; tag < ATTR_KNOWN_TAGS; ++tag) {
    elf_attr_value &o = out[tag];
    const elf_attr_value &i = in[tag];
    switch (tag) {
    // These are settled elsewhere or keep the output's value: the CPU names and the secondary
    // architecture go with Tag_CPU_arch, Tag_ABI_HardFP_use goes with Tag_FP_arch, and
    // Tag_compatibility is checked after the loop. The optimization goals stay as the first input
    // set them.
    case Tag_CPU_raw_name:
    case Tag_CPU_name:
    case Tag_ABI_HardFP_use:
    case Tag_ABI_VFP_args:
    case Tag_ABI_optimization_goals:
    case Tag_ABI_FP_optimization_goals:
    case Tag_compatibility:
    case Tag_nodefaults:
    case Tag_also_compatible_with:
      break;

    case Tag_CPU_arch:
      if (!merge_cpu_arch(ihandle, ohandle, in, out))
        return false;
      break;

    case Tag_CPU_arch_profile:
      // 'S' stands for either 'A' or 'R', so the more exact profile wins. An output of 'S' meeting
      // 'R' becomes 'R'; an 'A' input after that is a conflict.
      if (i.int_value != o.int_value) {
        if (o.int_value == 0) {
          o.int_value = i.int_value;
        } else if (o.int_value == 'S' && (i.int_value == 'A' || i.int_value == 'R')) {
          o.int_value = i.int_value;
        } else if (i.int_value == 0
                   || (i.int_value == 'S' && (o.int_value == 'A' || o.int_value == 'R'))) {
          // The output's profile covers the input's.
        } else {
          _oxl_emit_message("error: %pB: conflicting architecture profiles %c/%c", ihandle,
                            i.int_value != 0 ? static_cast<int>(i.int_value) : '0',
                            o.int_value != 0 ? static_cast<int>(o.int_value) : '0');
          result = false;
        }
      }
      break;

    case Tag_ARM_ISA_use:
    case Tag_THUMB_ISA_use:
    case Tag_WMMX_arch:
    case Tag_Advanced_SIMD_arch:
    case Tag_ABI_FP_rounding:
    case Tag_ABI_FP_exceptions:
    case Tag_ABI_FP_user_exceptions:
    case Tag_ABI_FP_number_model:
    case Tag_CPU_unaligned_access:
    case Tag_FP_HP_extension:
    case Tag_MPextension_use:
    case Tag_MVE_arch:
    case Tag_PAC_extension:
    case Tag_BTI_extension:
    case Tag_T2EE_use:
    case Tag_BTI_use:
    case Tag_PACRET_use:
      // For these tags a larger number asks for more, so the output takes the maximum: 1 and 2
      // give 2, in either order.
      if (i.int_value > o.int_value)
        o.int_value = i.int_value;
      break;

    case Tag_FP_arch:
      merge_fp_arch(in, out);
      break;

    case Tag_PCS_config:
      // The first nonzero value stays. A different one later only warns and does not fail the
      // merge.
      if (o.int_value == 0)
        o.int_value = i.int_value;
      else if (i.int_value != 0 && i.int_value != o.int_value)
        _oxl_emit_message("warning: %pB: conflicting platform configuration", ihandle);
      break;

    case Tag_ABI_PCS_R9_use:
      // 3 means R9 is not used, which fits with every other use. An output of 3 therefore gives
      // way to the input's value, while 0 against 1 is an error.
      if (i.int_value != o.int_value && i.int_value != 3 && o.int_value != 3) {
        _oxl_emit_message("error: %pB: conflicting use of R9", ihandle);
        result = false;
      }
      if (o.int_value == 3)
        o.int_value = i.int_value;
      break;

    case Tag_ABI_PCS_RW_data:
      // SB-relative data (2) needs R9 as the static base (1) or unused (3). The output's R9 entry
      // already includes this input, because Tag_ABI_PCS_R9_use has the lower number.
      if (i.int_value == 2 && out[Tag_ABI_PCS_R9_use].int_value != 1
          && out[Tag_ABI_PCS_R9_use].int_value != 3) {
        _oxl_emit_message("error: %pB: SB relative addressing conflicts with use of R9", ihandle);
        result = false;
      }
      if (i.int_value < o.int_value)
        o.int_value = i.int_value;
      break;

    case Tag_ABI_PCS_RO_data:
    case Tag_ABI_align_preserved:
      // The smaller number is the weaker promise, and the output can promise only what both sides
      // keep: 1 and 0 give 0.
      if (i.int_value < o.int_value)
        o.int_value = i.int_value;
      break;

    case Tag_ABI_PCS_GOT_use:
    case Tag_ABI_FP_denormal:
    case Tag_ABI_align_needed:
      o.int_value = static_cast<std::uint32_t>(
          arm_merge_ranked_tag(static_cast<int>(o.int_value), static_cast<int>(i.int_value)));
      break;

    case Tag_ABI_PCS_wchar_t:
      // The values are sizes in bytes, and 0 means no use. A 2-byte input against a 4-byte output
      // warns, unless silenced, and the output stays at 4.
      if (o.int_value == 0)
        o.int_value = i.int_value;
      else if (i.int_value != 0 && i.int_value != o.int_value && out_arm->no_wchar_size_warning == 0)
        _oxl_emit_message("warning: %pB uses %u-byte wchar_t yet the output is to use %u-byte "
                          "wchar_t; use of wchar_t values across objects may fail",
                          ihandle, i.int_value, o.int_value);
      break;

    case Tag_ABI_enum_size:
      if (i.int_value != 0) {
        // 0 and 3 do not tie the output to one enum size, so a definite size replaces them. Output
        // 3 and input 1 give 1; a later input of 2 then only warns.
        if (o.int_value == 0 || o.int_value == 3)
          o.int_value = i.int_value;
        else if (i.int_value != 3 && i.int_value != o.int_value && out_arm->no_enum_size_warning == 0)
          _oxl_emit_message("warning: %pB uses %s enums yet the output is to use %s enums; use of "
                            "enum values across objects may fail",
                            ihandle, arm_enum_size_name(i.int_value), arm_enum_size_name(o.int_value));
      }
      break;

    case Tag_ABI_WMMX_args:
      // Needs exact equality: even 0 against 1 is an error.
      if (i.int_value != o.int_value) {
        _oxl_emit_message("error: %pB uses iWMMXt register arguments, %pB does not", ihandle, ohandle);
        result = false;
      }
      break;

    case Tag_ABI_FP_16bit_format:
      if (i.int_value != 0) {
        if (o.int_value != 0 && o.int_value != i.int_value) {
          _oxl_emit_message("error: fp16 format mismatch between %pB and %pB", ihandle, ohandle);
          result = false;
        }
        // Stored after a mismatch as well, so the next input is compared with this one's format.
        o.int_value = i.int_value;
      }
      break;

    case Tag_DIV_use: {
      // The output's architecture and profile already include this input here, as both tags come
      // earlier in the loop.
      const bool out_div = arm_arch_has_divide(static_cast<int>(out[Tag_CPU_arch].int_value),
                                               static_cast<int>(out[Tag_CPU_arch_profile].int_value));
      const bool in_div = arm_arch_has_divide(static_cast<int>(in[Tag_CPU_arch].int_value),
                                              static_cast<int>(in[Tag_CPU_arch_profile].int_value));
      o.int_value = static_cast<std::uint32_t>(arm_merge_div_use(
          static_cast<int>(o.int_value), out_div, static_cast<int>(i.int_value), in_div));
      break;
    }

    case Tag_DSP_extension: {
      const std::uint32_t in_arch = in[Tag_CPU_arch].int_value;
      const std::uint32_t in_profile = in[Tag_CPU_arch_profile].int_value;
      // The input has no say if it is too old for DSP instructions (3 or below), or if it is an
      // M-profile part other than 13 whose mark is 0. Past this test it counts as using DSP: two
      // inputs of architecture 17, profile 'M' and mark 1 leave the output at 1.
      if (in_arch <= 3 || (in_profile == 'M' && in_arch != 13 && i.int_value == 0))
        break;
      const std::uint32_t out_arch = out[Tag_CPU_arch].int_value;
      const std::uint32_t out_profile = out[Tag_CPU_arch_profile].int_value;
      // DSP instructions that the output's architecture already has need no mark.
      if (out_arch >= 4
          && (out_profile == 'A' || out_profile == 'R' || out_profile == 'S' || out_arch == 13))
        o.int_value = 0;
      else
        o.int_value = 1;
      break;
    }

    case Tag_conformance:
      // Conformance can be claimed only while the inputs agree. Once cleared it stays cleared,
      // since texts_equal rejects null.
      if (!texts_equal(i.text, o.text))
        o.text = nullptr;
      break;

    case Tag_Virtualization_use:
      if (o.int_value == 0) {
        o.int_value = i.int_value;
      } else if (i.int_value != 0 && i.int_value != o.int_value) {
        // Up to 3 the values act as two bits, so 1 and 2 give 3. Larger values cannot be combined
        // this way.
        if (i.int_value <= 3 && o.int_value <= 3) {
          o.int_value = 3;
        } else {
          _oxl_emit_message("error: %pB: unable to merge virtualization attributes with %pB", ohandle,
                            ihandle);
          result = false;
        }
      }
      break;

    case Tag_MPextension_use_legacy:
      if (i.int_value != 0) {
        if (in[Tag_MPextension_use].int_value != 0
            && in[Tag_MPextension_use].int_value != i.int_value) {
          _oxl_emit_message("%pB has both the current and legacy Tag_MPextension_use attributes",
                            ihandle);
          result = false;
        }
        // Tag_MPextension_use has been merged by now, so the legacy value only needs to raise it.
        // The kind goes along with the value.
        if (i.int_value > out[Tag_MPextension_use].int_value) {
          out[Tag_MPextension_use].kind = i.kind;
          out[Tag_MPextension_use].int_value = i.int_value;
        }
      }
      break;

    default:
      // Two empty values leave nothing to ask or to change, which is what
      // most of an input's tags hold: the generic step is asked only when
      // either side says something.
      if (result && (i.int_value != 0 || i.text != nullptr || o.int_value != 0 || o.text != nullptr))
        result = _oxl_elf_merge_unknown_low_attrs(ihandle, ohandle, tag);
      break;
    }

    // An entry the output did not have takes the input's kind, so that a value merged into it is
    // known as a number or text. The skipped tags pass through here too.
    if (i.kind != 0 && o.kind == 0)
      o.kind = i.kind;
  }

  // Needs the link information, so it is left out when there is none. This check and the list
  // merge below run even after a conflict in the loop.
  if (info != nullptr && !_oxl_elf_merge_attr_compat(ihandle, info))
    return false;
  if (!_oxl_elf_merge_unknown_list_attrs(ihandle, ohandle))
    return false;
  return result;
}
