// ARM EABI attributes: tag kinds, output order, unknown tags, and the merge
// of one input into an output, case by case with the exact messages.
#include "arm/arm_test_support.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/elf32_arm.h"
#include "oxl_targets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace armtest;

// An ARM object without a file, with an attribute section when asked.
handle_ptr make_handle(const char *name, bool with_attributes)
{
  // The template object is opened once, on the first call, and stays open for the whole run,
  // because each handle made here is created from it.
  static handle_ptr templ = open_object("armv7a-none-eabi.o");
  handle_ptr handle(oxl_make_empty_handle(name, templ.get()));
  // The section decides whether a merge looks at an input: InputsThatAreSkipped shows that a
  // handle without it is passed over even when its attributes are set.
  if (handle && with_attributes)
    oxl_make_new_section(handle.get(), ".ARM.attributes");
  return handle;
}

// Gives the processor-vendor attribute array, indexed by tag number. Slot 0 belongs to no tag that
// the cases set. The merge uses it as a mark that the output has been initialised, so it is 0 on a
// new handle and 1 after the first merged input.
elf_attr_value *attrs(oxl *handle) { return elf_known_attributes_to_set(handle, ATTR_VENDOR_CPU); }

// One attribute as a test writes it. The same type serves as setup and as expectation, so a row
// such as {Tag_CPU_arch, 10} sets a null text on the way in and demands a null text on the way
// out.
struct Attr {
  unsigned tag;
  std::uint32_t value;
  const char *text = nullptr;
};

// Writes straight into the attribute slots instead of going through the library's add functions,
// so a test can build any combination of values. The tag is used as an index without a check and
// must lie within the known attributes.
void set_attrs(oxl *handle, std::initializer_list<Attr> list)
{
  for (const Attr &a : list) {
    elf_attr_value &v = attrs(handle)[a.tag];
    // The kind comes from the ARM hook that KindsAndOrder checks, so a hand-made attribute is
    // typed by the same rule the backend applies.
    v.kind = static_cast<std::uint32_t>(elf32_arm_attribute_kind(a.tag));
    v.int_value = a.value;
    // The text is duplicated for the handle, so the caller's string need not outlive this call. A
    // null text also clears one set earlier for the same tag.
    v.text = a.text != nullptr ? _oxl_elf_attr_strdup(handle, a.text) : nullptr;
  }
}

// One merge of `in` into `out`. The messages must match completely and in order, while
// expected_out is checked only for the tags it lists; most refused merges therefore leave it empty
// and rely on the result and the message.
struct MergeCase {
  const char *what;
  std::vector<Attr> out;
  std::vector<Attr> in;
  bool result;
  std::vector<std::string> expected_messages;
  std::vector<Attr> expected_out;   // text nullptr means "no text"
};

// Builds a new pair of handles for each case, so no attribute carries over from one row to the
// next. Their names, out.o and in.o, are the ones the expected messages quote. A failed
// ASSERT_TRUE leaves this function and drops the remaining cases.
void run_merge_cases(const std::vector<MergeCase> &cases)
{
  for (const MergeCase &c : cases) {
    // Adds the case's description to each failure below, which would otherwise show only a line
    // shared by all rows.
    SCOPED_TRACE(c.what);
    handle_ptr out = make_handle("out.o", true);
    handle_ptr in = make_handle("in.o", true);
    ASSERT_TRUE(out && in);
    // With 0 here the merge would take the path tested in FirstInputIsCopied and copy the input,
    // and none of the per-tag rules would run.
    attrs(out.get())[0].int_value = 1;   // the output already holds a first input
    // set_attrs takes an initializer_list, which a vector cannot be turned into, so the attributes
    // are passed one at a time.
    for (const Attr &a : c.out)
      set_attrs(out.get(), {a});
    for (const Attr &a : c.in)
      set_attrs(in.get(), {a});
    // The capture starts after the setup, so the exact comparison below sees only what this merge
    // reports.
    MessageCapture mc;
    EXPECT_EQ(arm_merge_attributes_into(in.get(), out.get(), nullptr), c.result);
    EXPECT_EQ(messages, c.expected_messages);
    for (const Attr &e : c.expected_out) {
      const elf_attr_value &v = attrs(out.get())[e.tag];
      EXPECT_EQ(v.int_value, e.value) << "tag " << e.tag;
      // Null and an empty string are different results here: a null expectation means the merge
      // must have removed the text or never set one.
      if (e.text == nullptr)
        EXPECT_EQ(v.text, nullptr) << "tag " << e.tag;
      else
        EXPECT_STREQ(v.text, e.text) << "tag " << e.tag;
    }
  }
}

// Checks the kind of a tag and the order in which tags are written. Up to 31, tags 4 and 5 have
// kind 2 and the other samples kind 1; 31 is odd and still 1, so parity matters only past 32.
// There odd tags such as 33 and 67 give 2 and an even one such as 68 gives 1, with 32 and 64 as
// special cases.
TEST(ArmAttributes, KindsAndOrder)
{
  EXPECT_EQ(elf32_arm_attribute_kind(32), 3);
  EXPECT_EQ(elf32_arm_attribute_kind(64), 5);
  EXPECT_EQ(elf32_arm_attribute_kind(4), 2);
  EXPECT_EQ(elf32_arm_attribute_kind(5), 2);
  EXPECT_EQ(elf32_arm_attribute_kind(6), 1);
  EXPECT_EQ(elf32_arm_attribute_kind(31), 1);
  EXPECT_EQ(elf32_arm_attribute_kind(33), 2);
  EXPECT_EQ(elf32_arm_attribute_kind(67), 2);
  EXPECT_EQ(elf32_arm_attribute_kind(68), 1);

  // Tags 67 and 64 are moved to the front, which shifts the others. Position 4 holds tag 2 and
  // position 65 holds tag 63, a distance of two. Past the gap left by 64 the distance is one, so
  // 66 holds 65, and past the gap left by 67 it is zero, so 68 holds 68.
  EXPECT_EQ(elf32_arm_attribute_at_position(2), 67u);
  EXPECT_EQ(elf32_arm_attribute_at_position(3), 64u);
  EXPECT_EQ(elf32_arm_attribute_at_position(4), 2u);
  EXPECT_EQ(elf32_arm_attribute_at_position(65), 63u);
  EXPECT_EQ(elf32_arm_attribute_at_position(66), 65u);
  EXPECT_EQ(elf32_arm_attribute_at_position(67), 66u);
  EXPECT_EQ(elf32_arm_attribute_at_position(68), 68u);
  // Every tag 2..76 is written exactly once.
  std::vector<int> seen(77, 0);
  // There are 75 positions for 75 tags, so counting per tag shows both a tag placed twice and the
  // one it pushed out.
  for (unsigned pos = 2; pos < 77; ++pos)
    ++seen[elf32_arm_attribute_at_position(pos)];
  for (unsigned tag = 2; tag < 77; ++tag)
    EXPECT_EQ(seen[tag], 1) << tag;
}

// The ABI lets a consumer ignore an unknown tag when its number modulo 128 is 64 or more and
// requires it to understand the lower ones. Tag 73 therefore draws a warning and success, and tag
// 33 an error and failure. The hook is first called directly and then reached through a merge.
TEST(ArmAttributes, UnknownTagsFromAssembledFiles)
{
  handle_ptr optional = open_object("attr_unknown_optional.o");
  handle_ptr mandatory = open_object("attr_unknown_mandatory.o");
  ASSERT_TRUE(optional && mandatory);
  // Confirms that the files really carry the tags before the hook is asked about them. Both
  // numbers are odd and above 32, so their values are strings.
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(optional.get(), ATTR_VENDOR_CPU, 73), "opt");
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(mandatory.get(), ATTR_VENDOR_CPU, 33), "mand");
  {
    MessageCapture mc;
    EXPECT_TRUE(elf32_arm_unknown_attribute(optional.get(), 73));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "warning: " + fixture("attr_unknown_optional.o")
                               + ": unknown EABI object attribute 73");
  }
  {
    MessageCapture mc;
    // Clears the error first, so that the value read afterwards must have been set by this call.
    oxl_set_error(OXL_E_NONE);
    EXPECT_FALSE(elf32_arm_unknown_attribute(mandatory.get(), 33));
    EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], fixture("attr_unknown_mandatory.o")
                               + ": unknown mandatory EABI object attribute 33");
  }

  // Through a merge: the first input initialises the output, the second
  // brings the unknown tag and the generic merge asks the ARM hook.
  for (const char *file : {"attr_unknown_optional.o", "attr_unknown_mandatory.o"}) {
    // The file name selects both the expected result and the expected message: only the mandatory
    // tag makes the merge fail.
    const bool optional_tag = std::strstr(file, "optional") != nullptr;
    handle_ptr out = make_handle("out.o", true);
    handle_ptr first = open_object("armv7a-none-eabi.o");
    handle_ptr in = open_object(file);
    ASSERT_TRUE(out && first && in);
    MessageCapture mc;
    EXPECT_TRUE(arm_merge_attributes_into(first.get(), out.get(), nullptr));
    EXPECT_EQ(arm_merge_attributes_into(in.get(), out.get(), nullptr), optional_tag) << file;
    const std::string expected = optional_tag
        ? "warning: " + fixture(file) + ": unknown EABI object attribute 73"
        : fixture(file) + ": unknown mandatory EABI object attribute 33";
    // Searches for the message instead of comparing the whole list, because these are complete
    // assembled files whose other attributes may have something to report too.
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
        << file << ": " << (messages.empty() ? std::string("no message") : messages[0]);
  }
}

// The output's slot 0 is still 0, so the merge copies the input instead of applying the per-tag
// rules. The copy is not literal: the legacy tag is folded into the current one, and a hard-FP use
// that depends on a missing FP architecture is cleared.
TEST(ArmAttributes, FirstInputIsCopied)
{
  handle_ptr out = make_handle("out.o", true);
  handle_ptr in = make_handle("in.o", true);
  // No Tag_FP_arch is given on purpose, because that absence is what turns the hard-FP use of 3
  // into 0.
  set_attrs(in.get(), {{Tag_CPU_arch, 10}, {Tag_MPextension_use_legacy, 1}, {Tag_ABI_HardFP_use, 3}});
  MessageCapture mc;
  EXPECT_TRUE(arm_merge_attributes_into(in.get(), out.get(), nullptr));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(attrs(out.get())[0].int_value, 1u);
  EXPECT_EQ(attrs(out.get())[Tag_CPU_arch].int_value, 10u);
  // The legacy value 1 moves to the current tag and the legacy slot returns to 0, so later merges
  // have one place to look.
  EXPECT_EQ(attrs(out.get())[Tag_MPextension_use].int_value, 1u);
  EXPECT_EQ(attrs(out.get())[Tag_MPextension_use_legacy].int_value, 0u);
  // Hard-FP use "implied by the architecture" without an FP architecture.
  EXPECT_EQ(attrs(out.get())[Tag_ABI_HardFP_use].int_value, 0u);

  // A second output is needed because the first one is already initialised. The two tags disagree
  // here, 2 against 1, so neither value can stand for both and the merge is refused.
  handle_ptr out2 = make_handle("out.o", true);
  handle_ptr both = make_handle("in.o", true);
  set_attrs(both.get(), {{Tag_MPextension_use, 2}, {Tag_MPextension_use_legacy, 1}});
  MessageCapture mc2;
  EXPECT_FALSE(arm_merge_attributes_into(both.get(), out2.get(), nullptr));
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Error: in.o has both the current and legacy Tag_MPextension_use attributes"});
}

// A skipped input counts as success but must leave slot 0 of the output at 0. If it were set, the
// next real input would be merged against an empty output instead of being copied.
TEST(ArmAttributes, InputsThatAreSkipped)
{
  handle_ptr out = make_handle("out.o", true);
  handle_ptr no_section = make_handle("in.o", false);
  // The attribute is set although the section is missing, so the skip cannot be explained by an
  // input that has nothing to say.
  set_attrs(no_section.get(), {{Tag_CPU_arch, 10}});
  EXPECT_TRUE(arm_merge_attributes_into(no_section.get(), out.get(), nullptr));
  EXPECT_EQ(attrs(out.get())[0].int_value, 0u);

  handle_ptr linker_made = make_handle("in.o", true);
  // This handle has the attribute section, which leaves the flag as the reason for the skip.
  linker_made->flags |= OXL_FILE_LINKER_MADE;
  EXPECT_TRUE(arm_merge_attributes_into(linker_made.get(), out.get(), nullptr));
  EXPECT_EQ(attrs(out.get())[0].int_value, 0u);
}

// The CPU names follow the merged architecture. If the result is the input's, the input's name is
// taken; if it is the output's, the output's name stays. Merging 8 with 7 gives 10, which neither
// side had, so the name becomes "ARM v7" and the raw name is dropped.
TEST(ArmAttributes, CpuArch)
{
  // 11 is the value the cases below use for v6-M. The closing zero lets the array be copied as a C
  // string like any other attribute text.
  const char v6m_compat[] = {6, 11, 0};
  // The result is not simply the larger number: 10 with 14 gives 14, but 16 with 10 is a conflict.
  // An output of 2 with the v6-M text counts as one combined architecture. Merged with its equal
  // it keeps both parts; merged with plain 11 it becomes 11 and loses the text.
  run_merge_cases({
    {"v7 with v6-M", {{Tag_CPU_arch, 10}}, {{Tag_CPU_arch, 11}}, true, {}, {{Tag_CPU_arch, 10}}},
    {"v8-M.baseline with v7",
     {{Tag_CPU_arch, 16}}, {{Tag_CPU_arch, 10}}, false,
     {"error: conflicting CPU architectures ARM v8-M.baseline vs ARM v7 in in.o"}, {}},
    {"unknown architecture", {{Tag_CPU_arch, 10}}, {{Tag_CPU_arch, 23}}, false,
     {"error: in.o: unknown CPU architecture"}, {}},
    {"v8.2-A is never the higher of two", {{Tag_CPU_arch, 10}}, {{Tag_CPU_arch, 19}}, false,
     {"error: conflicting CPU architectures ARM v7 vs ARM v8.2-A in in.o"}, {}},
    // The pseudo architecture for v4T with v6-M has a name in messages.
    {"v4T+v6-M with v8-R",
     {{Tag_CPU_arch, 2}, {Tag_also_compatible_with, 0, v6m_compat}}, {{Tag_CPU_arch, 15}}, false,
     {"error: conflicting CPU architectures ARM v4T+v6-M vs ARM v8-R in in.o"}, {}},
    {"v4T+v6-M with the same",
     {{Tag_CPU_arch, 2}, {Tag_also_compatible_with, 0, v6m_compat}},
     {{Tag_CPU_arch, 2}, {Tag_also_compatible_with, 0, v6m_compat}}, true, {},
     {{Tag_CPU_arch, 2}, {Tag_also_compatible_with, 0, v6m_compat}}},
    {"v4T+v6-M with v6-M",
     {{Tag_CPU_arch, 2}, {Tag_also_compatible_with, 0, v6m_compat}}, {{Tag_CPU_arch, 11}}, true, {},
     {{Tag_CPU_arch, 11}, {Tag_also_compatible_with, 0, nullptr}}},
    {"names follow the input's architecture",
     {{Tag_CPU_arch, 10}, {Tag_CPU_name, 0, "cortex-a8"}},
     {{Tag_CPU_arch, 14}, {Tag_CPU_name, 0, "cortex-a53"}}, true, {},
     {{Tag_CPU_arch, 14}, {Tag_CPU_name, 0, "cortex-a53"}}},
    {"names of a third architecture come from the table",
     {{Tag_CPU_arch, 8}, {Tag_CPU_name, 0, "arm1156t2-s"}, {Tag_CPU_raw_name, 0, "ARM1156T2-S"}},
     {{Tag_CPU_arch, 7}, {Tag_CPU_name, 0, "arm1176jz-s"}}, true, {},
     {{Tag_CPU_arch, 10}, {Tag_CPU_name, 0, "ARM v7"}, {Tag_CPU_raw_name, 0, nullptr}}},
    {"names stay when the output does not change",
     {{Tag_CPU_arch, 10}, {Tag_CPU_name, 0, "cortex-a8"}},
     {{Tag_CPU_arch, 6}, {Tag_CPU_name, 0, "arm1136j-s"}}, true, {},
     {{Tag_CPU_arch, 10}, {Tag_CPU_name, 0, "cortex-a8"}}},
  });
}

// FP version and register count are merged separately, so the result may match neither side: 3 is
// v3 with 32 registers, 6 is v4 with 16, and together they give 5, v4 with 32. For a value past
// the table, such as 9, there is nothing to combine and the larger number wins.
TEST(ArmAttributes, FpArchAndDiv)
{
  // In the DIV rows 1 forbids the divide instructions and 0 leaves them to the architecture. Both
  // rows use architecture 10 and differ in profile: 'A' has no divide of its own, so the 1
  // survives, while 'R' has it, so the result is 0. An explicit 2 wins over 1.
  run_merge_cases({
    {"FP v3/32 with v4/16", {{Tag_FP_arch, 3}}, {{Tag_FP_arch, 6}}, true, {}, {{Tag_FP_arch, 5}}},
    {"FP v8/32 with v3/16", {{Tag_FP_arch, 7}}, {{Tag_FP_arch, 4}}, true, {}, {{Tag_FP_arch, 7}}},
    {"FP output 0 takes the input's with its hard-FP use",
     {}, {{Tag_FP_arch, 4}, {Tag_ABI_HardFP_use, 1}}, true, {},
     {{Tag_FP_arch, 4}, {Tag_ABI_HardFP_use, 1}}},
    {"differing hard-FP use is dropped",
     {{Tag_FP_arch, 3}, {Tag_ABI_HardFP_use, 1}}, {{Tag_FP_arch, 3}, {Tag_ABI_HardFP_use, 2}}, true, {},
     {{Tag_ABI_HardFP_use, 0}}},
    {"FP value past the table wins when larger", {{Tag_FP_arch, 5}}, {{Tag_FP_arch, 9}}, true, {},
     {{Tag_FP_arch, 9}}},
    {"DIV: input forbids, output side has no divide",
     {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'A'}}, {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'A'}, {Tag_DIV_use, 1}},
     true, {}, {{Tag_DIV_use, 1}}},
    {"DIV: input forbids, output is v7-R (divides)",
     {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'R'}}, {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'R'}, {Tag_DIV_use, 1}},
     true, {}, {{Tag_DIV_use, 0}}},
    {"DIV: input allows", {{Tag_DIV_use, 1}}, {{Tag_DIV_use, 2}}, true, {}, {{Tag_DIV_use, 2}}},
  });
}

// In these rows an "error:" message goes with a failed merge and a "warning:" with a successful
// one that keeps the output's value. The tags follow different rules: ISA use takes the larger
// number, align needed prefers 1 to 2, and virtualization combines 1 and 2 into 3 but cannot place
// 4.
TEST(ArmAttributes, OtherTags)
{
  // Not every conflict is a difference between the two sides. In the SB-relative row both hold the
  // same values, and it fails because data addressed through SB does not go with an R9 used for
  // something else. A conformance text that differs is dropped without a message.
  run_merge_cases({
    {"profiles conflict", {{Tag_CPU_arch_profile, 'A'}}, {{Tag_CPU_arch_profile, 'M'}}, false,
     {"error: in.o: conflicting architecture profiles M/A"}, {}},
    {"S takes A", {{Tag_CPU_arch_profile, 'S'}}, {{Tag_CPU_arch_profile, 'A'}}, true, {},
     {{Tag_CPU_arch_profile, 'A'}}},
    {"larger ISA use wins", {{Tag_THUMB_ISA_use, 1}}, {{Tag_THUMB_ISA_use, 2}}, true, {},
     {{Tag_THUMB_ISA_use, 2}}},
    {"align needed keeps 1 over 2", {{Tag_ABI_align_needed, 1}}, {{Tag_ABI_align_needed, 2}}, true, {},
     {{Tag_ABI_align_needed, 1}}},
    {"R9 conflict", {{Tag_ABI_PCS_R9_use, 0}}, {{Tag_ABI_PCS_R9_use, 1}}, false,
     {"error: in.o: conflicting use of R9"}, {}},
    {"SB-relative data without SB", {{Tag_ABI_PCS_R9_use, 0}, {Tag_ABI_PCS_RW_data, 2}},
     {{Tag_ABI_PCS_R9_use, 0}, {Tag_ABI_PCS_RW_data, 2}}, false,
     {"error: in.o: SB relative addressing conflicts with use of R9"}, {}},
    {"wchar_t sizes", {{Tag_ABI_PCS_wchar_t, 4}}, {{Tag_ABI_PCS_wchar_t, 2}}, true,
     {"warning: in.o uses 2-byte wchar_t yet the output is to use 4-byte wchar_t; use of wchar_t "
      "values across objects may fail"},
     {{Tag_ABI_PCS_wchar_t, 4}}},
    {"enum sizes", {{Tag_ABI_enum_size, 2}}, {{Tag_ABI_enum_size, 1}}, true,
     {"warning: in.o uses variable-size enums yet the output is to use 32-bit enums; use of enum "
      "values across objects may fail"},
     {{Tag_ABI_enum_size, 2}}},
    {"forced-wide enums take the input's", {{Tag_ABI_enum_size, 3}}, {{Tag_ABI_enum_size, 1}}, true, {},
     {{Tag_ABI_enum_size, 1}}},
    {"VFP register arguments",
     {{Tag_ABI_FP_number_model, 1}, {Tag_ABI_VFP_args, 0}}, {{Tag_ABI_FP_number_model, 1}, {Tag_ABI_VFP_args, 1}},
     false, {"error: in.o uses VFP register arguments, out.o does not"}, {}},
    {"VFP register arguments, the other way",
     {{Tag_ABI_FP_number_model, 1}, {Tag_ABI_VFP_args, 1}}, {{Tag_ABI_FP_number_model, 1}, {Tag_ABI_VFP_args, 0}},
     false, {"error: out.o uses VFP register arguments, in.o does not"}, {}},
    // A failed tag does not stop the others from being merged.
    {"iWMMXt arguments",
     {{Tag_ABI_WMMX_args, 0}, {Tag_ARM_ISA_use, 0}}, {{Tag_ABI_WMMX_args, 1}, {Tag_ARM_ISA_use, 1}},
     false, {"error: in.o uses iWMMXt register arguments, out.o does not"}, {{Tag_ARM_ISA_use, 1}}},
    {"fp16 formats", {{Tag_ABI_FP_16bit_format, 1}}, {{Tag_ABI_FP_16bit_format, 2}}, false,
     {"error: fp16 format mismatch between in.o and out.o"}, {}},
    {"virtualization", {{Tag_Virtualization_use, 1}}, {{Tag_Virtualization_use, 2}}, true, {},
     {{Tag_Virtualization_use, 3}}},
    {"virtualization conflict", {{Tag_Virtualization_use, 1}}, {{Tag_Virtualization_use, 4}}, false,
     {"error: out.o: unable to merge virtualization attributes with in.o"}, {}},
    {"platform configuration", {{Tag_PCS_config, 1}}, {{Tag_PCS_config, 2}}, true,
     {"warning: in.o: conflicting platform configuration"}, {{Tag_PCS_config, 1}}},
    {"conformance kept only when equal", {{Tag_conformance, 0, "2.09"}}, {{Tag_conformance, 0, "2.08"}},
     true, {}, {{Tag_conformance, 0, nullptr}}},
    {"DSP extension on an A-profile output", {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'A'}},
     {{Tag_CPU_arch, 10}, {Tag_CPU_arch_profile, 'A'}, {Tag_DSP_extension, 1}}, true, {},
     {{Tag_DSP_extension, 0}}},
  });
}

} // namespace
