// The merging of like sections of a link's inputs finds them both ways: in
// the list of mergeable sections the reader noted, while the input has no
// section made since, and else by walking every section of the input.
#include <gtest/gtest.h>

#include "arm/arm_link_test_support.h"
#include "objlib/elf/elf_support.h"

namespace {

struct ArmMergeSections : armlinktest::ArmLink {
  asection *strings = nullptr;    // .rodata.str1.1, mergeable
  asection *constants = nullptr;  // .rodata, not
  void SetUp() override {
    open("elf32-littlearm", "thumb.o");
    strings = oxl_find_section(input, ".rodata.str1.1");
    constants = oxl_find_section(input, ".rodata");
    ASSERT_NE(strings, nullptr);
    ASSERT_NE(constants, nullptr);
    asection *out = oxl_make_section_always_with_flags(
        output, ".rodata", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_NOT_WRITABLE);
    ASSERT_NE(out, nullptr);
    strings->output_section = out;
    constants->output_section = out;
  }
  bool merge() { return output->xvec->merge_like_sections(output, &info); }
};

TEST_F(ArmMergeSections, TheReaderNotesTheMergeableSections) {
  const elf_file_data *data = elf_data(input);
  ASSERT_FALSE(data->merge_sections.incomplete);
  // .comment and .rodata.str1.1, in the order of the section list.
  std::vector<asection *> mergeable;
  for (asection *s = input->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_MERGE) != 0) mergeable.push_back(s);
  ASSERT_EQ(mergeable.size(), 2u);
  EXPECT_EQ(std::vector<asection *>(data->merge_sections.sections,
                                    data->merge_sections.sections + data->merge_sections.count),
            mergeable);
  EXPECT_EQ(data->sections_after_header_walk, input->section_count);
}

TEST_F(ArmMergeSections, TheNotedListIsMerged) {
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_MERGE);
  EXPECT_EQ(constants->edit_kind, SEC_EDIT_PLAIN);
}

TEST_F(ArmMergeSections, WithoutAWholeListEverySectionIsWalked) {
  elf_data(input)->merge_sections.incomplete = true;
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_MERGE);
  EXPECT_EQ(constants->edit_kind, SEC_EDIT_PLAIN);
}

TEST_F(ArmMergeSections, ASectionMadeAfterTheReadingSendsTheStepToTheWalk) {
  ASSERT_NE(oxl_make_section_always_with_flags(input, ".made.later", SEC_OCCUPIES_MEMORY), nullptr);
  EXPECT_NE(elf_data(input)->sections_after_header_walk, input->section_count);
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_MERGE);
}

// A file read for anything but a link notes nothing; linked after all, its
// sections are all walked.
TEST_F(ArmMergeSections, AFileReadOutsideALinkIsWalkedWhole) {
  oxl *other = oxl_open_for_read(OXL_FIXTURES_DIR "/arm-link/thumb.o", nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(oxl_recognize_format(other, OXL_KIND_OBJECT));
  EXPECT_EQ(elf_data(other)->merge_sections.count, 0u);
  EXPECT_NE(elf_data(other)->sections_after_header_walk, other->section_count);
  asection *other_strings = oxl_find_section(other, ".rodata.str1.1");
  ASSERT_NE(other_strings, nullptr);
  other_strings->output_section = strings->output_section;
  info.input_handles = other;
  info.input_tail = &other->link_next;
  ASSERT_TRUE(merge());
  EXPECT_EQ(other_strings->edit_kind, SEC_EDIT_MERGE);
  info.input_handles = input;
  info.input_tail = &input->link_next;
  oxl_close_handle_no_write(other);
}

}  // namespace
