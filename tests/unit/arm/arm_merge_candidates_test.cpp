// The merging of like sections of a link's inputs, both ways it finds
// them: by walking every section of every input, and from the list of
// candidates a caller that placed the sections gives.
#include <gtest/gtest.h>

#include "arm/arm_link_test_support.h"

namespace {

struct ArmMergeCandidates : armlinktest::ArmLink {
  asection *strings = nullptr;   // .rodata.str1.1, mergeable
  asection *constants = nullptr; // .rodata, not
  void SetUp() override {
    open("elf32-littlearm", "thumb.o");
    strings = oxl_find_section(input, ".rodata.str1.1");
    constants = oxl_find_section(input, ".rodata");
    ASSERT_NE(strings, nullptr);
    ASSERT_NE(constants, nullptr);
    ASSERT_NE(strings->flags & SEC_MERGE, 0u);
    asection *out = oxl_make_section_always_with_flags(output, ".rodata", SEC_OCCUPIES_MEMORY | SEC_LOADABLE |
                                                                             SEC_FILE_CONTENTS | SEC_NOT_WRITABLE);
    ASSERT_NE(out, nullptr);
    strings->output_section = out;
    constants->output_section = out;
  }
  bool merge() { return output->xvec->merge_like_sections(output, &info); }
};

TEST_F(ArmMergeCandidates, TheWalkFindsTheMergeableSection) {
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_MERGE);
  EXPECT_EQ(constants->edit_kind, SEC_EDIT_PLAIN);
}

TEST_F(ArmMergeCandidates, AListOfCandidatesIsTakenForTheWalk) {
  // Only what the list names is looked at; what cannot be merged is passed
  // over in it as in the walk.
  asection *const listed[] = {constants, strings};
  info.merge_candidates = listed;
  info.merge_candidate_count = 2;
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_MERGE);
  EXPECT_EQ(constants->edit_kind, SEC_EDIT_PLAIN);
}

TEST_F(ArmMergeCandidates, AnEmptyListMergesNothing) {
  asection *const none[1] = {nullptr};
  info.merge_candidates = none;
  info.merge_candidate_count = 0;
  ASSERT_TRUE(merge());
  EXPECT_EQ(strings->edit_kind, SEC_EDIT_PLAIN);
}

}  // namespace
