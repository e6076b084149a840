// Mergeable sections: which sections join a merge set, duplicate strings
// and string tails kept once, offsets mapped into the set's first section,
// the access-beyond warning, and the merged contents written out.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "oxl.h"
#include "oxl_link.h"
#include "link/genlink_test_support.h"

namespace {

using genlinktest::fixture;
using genlinktest::section_named;
std::vector<std::string> &messages = genlinktest::message_capture::texts();

// caller.o's strings: "shared string"; callee.o's: "shared string" and
// "string", both with terminators.
struct merge_fixture : ::testing::Test {
  oxl *caller = nullptr;
  oxl *callee = nullptr;
  asection *a = nullptr;
  asection *b = nullptr;
  asection output{};
  merge_set *sets = nullptr;
  void *slot_a = nullptr;
  void *slot_b = nullptr;
  genlinktest::message_capture capture;

  void SetUp() override {
    caller = oxl_open_for_read(fixture("caller.o").c_str(), nullptr);
    callee = oxl_open_for_read(fixture("callee.o").c_str(), nullptr);
    ASSERT_TRUE(caller && callee);
    ASSERT_TRUE(oxl_recognize_format(caller, OXL_KIND_OBJECT));
    ASSERT_TRUE(oxl_recognize_format(callee, OXL_KIND_OBJECT));
    a = section_named(caller, ".rodata.str1.1");
    b = section_named(callee, ".rodata.str1.1");
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->flags & SEC_MERGE, 0u);
    ASSERT_NE(a->flags & SEC_NUL_TERMINATED_STRINGS, 0u);
    output.name = ".rodata";
    for (asection *s : {a, b}) {
      s->output_section = &output;
      s->edit_kind = SEC_EDIT_MERGE;
    }
  }
  void TearDown() override {
    _oxl_release_merge_sets(sets);
    if (caller != nullptr) oxl_close_handle(caller);
    if (callee != nullptr) oxl_close_handle(callee);
  }
  void merge_both() {
    ASSERT_TRUE(_oxl_add_merge_section(caller, &sets, a, &slot_a));
    ASSERT_TRUE(_oxl_add_merge_section(callee, &sets, b, &slot_b));
    ASSERT_TRUE(slot_a && slot_b);
    ASSERT_TRUE(_oxl_build_merged_sections(caller, nullptr, sets, nullptr));
  }
  oxl_vma map(asection **psec, void *slot, oxl_vma offset) {
    return _oxl_map_offset_into_merged_section(nullptr, psec, slot, offset);
  }
};

TEST_F(merge_fixture, DuplicatesAndTailsAreKeptOnceInTheFirstSection) {
  merge_both();
  EXPECT_EQ(sets->next, nullptr);
  EXPECT_EQ(a->size, 14u);  // "shared string" and its terminator
  EXPECT_EQ(a->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  EXPECT_NE(b->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  EXPECT_NE(b->flags & SEC_ALWAYS_KEEP, 0u);

  struct { asection *sec; void *slot; oxl_vma in; oxl_vma out; } cases[] = {
      {a, slot_a, 0, 0}, {a, slot_a, 7, 7},   {b, slot_b, 0, 0},
      {b, slot_b, 3, 3}, {b, slot_b, 14, 7},  {b, slot_b, 17, 10},
  };
  for (const auto &c : cases) {
    asection *s = c.sec;
    EXPECT_EQ(map(&s, c.slot, c.in), c.out) << c.sec->owner->filename << "+" << c.in;
    EXPECT_EQ(s, a);
  }
  EXPECT_TRUE(messages.empty());
}

// tails.o's strings end alike over more than eight bytes: "the common
// tail of names" (at 0) takes "common tail of names" (25) and "tail of
// names" (73) as its tails; "other common tail of names" (46), which
// differs from it further from the end, is kept whole after it.
TEST(merge_tails, LongTailsAreFoundWhereTheyEndAlikeOverManyBytes) {
  genlinktest::message_capture capture;
  oxl *in = oxl_open_for_read(fixture("tails.o").c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(oxl_recognize_format(in, OXL_KIND_OBJECT));
  asection *sec = section_named(in, ".rodata.str1.1");
  ASSERT_NE(sec, nullptr);
  asection output{};
  output.name = ".rodata";
  sec->output_section = &output;
  sec->edit_kind = SEC_EDIT_MERGE;
  merge_set *sets = nullptr;
  void *slot = nullptr;
  ASSERT_TRUE(_oxl_add_merge_section(in, &sets, sec, &slot));
  ASSERT_TRUE(_oxl_build_merged_sections(in, nullptr, sets, nullptr));
  EXPECT_EQ(sec->size, 52u);
  const struct { oxl_vma in, out; } cases[] = {{0, 0}, {25, 4}, {46, 25}, {73, 11}, {80, 18}};
  for (const auto &c : cases) {
    asection *s = sec;
    EXPECT_EQ(_oxl_map_offset_into_merged_section(nullptr, &s, slot, c.in), c.out) << c.in;
  }
  _oxl_release_merge_sets(sets);
  oxl_close_handle(in);
}

TEST_F(merge_fixture, QueriesAtAndBeyondTheEnd) {
  merge_both();
  // The end of the first section is the end of the merged contents; the
  // end of any other member answers 0.
  asection *s = a;
  EXPECT_EQ(map(&s, slot_a, a->rawsize), a->size);
  s = b;
  EXPECT_EQ(map(&s, slot_b, b->rawsize), 0u);
  EXPECT_TRUE(messages.empty());
  s = a;
  EXPECT_EQ(map(&s, slot_a, a->rawsize + 1), a->size);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("access beyond end of merged section (15)"), std::string::npos)
      << messages[0];
  s = a;
  EXPECT_EQ(map(&s, nullptr, 5), 5u);
}

TEST_F(merge_fixture, LastStringWithoutTerminatorIsReadAsTerminated) {
  b->size = 20;  // "...string" loses its terminator
  merge_both();
  EXPECT_EQ(a->size, 14u);
  asection *s = b;
  EXPECT_EQ(map(&s, slot_b, 14), 7u);
}

TEST_F(merge_fixture, SectionsThatCannotMergeAreLeftAlone) {
  struct { const char *name; void (*spoil)(asection *); } cases[] = {
      {"relocations", [](asection *s) { s->flags |= SEC_HAS_RELOCS; }},
      {"size not a multiple of the entity", [](asection *s) { s->entsize = 8; }},
      {"no entity size", [](asection *s) { s->entsize = 0; }},
      {"excluded", [](asection *s) { s->flags |= SEC_OMIT_FROM_OUTPUT; }},
      {"no contents", [](asection *s) { s->flags &= ~SEC_FILE_CONTENTS; }},
      {"huge alignment", [](asection *s) { s->alignment_power = 40; }},
  };
  for (const auto &c : cases) {
    asection copy = *a;
    c.spoil(&copy);
    void *slot = nullptr;
    EXPECT_TRUE(_oxl_add_merge_section(caller, &sets, &copy, &slot)) << c.name;
    EXPECT_EQ(slot, nullptr) << c.name;
    EXPECT_EQ(sets, nullptr) << c.name;
  }
}

TEST_F(merge_fixture, DifferentOutputSectionsMakeDifferentSets) {
  asection other{};
  b->output_section = &other;
  merge_both();
  ASSERT_NE(sets->next, nullptr);
  EXPECT_EQ(a->size, 14u);
  EXPECT_EQ(b->size, 14u);  // "string" shares the tail of "shared string"
  EXPECT_EQ(b->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  asection *s = b;
  EXPECT_EQ(map(&s, slot_b, 14), 7u);
  EXPECT_EQ(s, b);
}

TEST_F(merge_fixture, MergedContentsAreWrittenAtTheSectionsPlace) {
  merge_both();
  std::string path = ::testing::TempDir() + "merged_sections_" + std::to_string(getpid()) + ".bin";
  oxl *out = oxl_open_for_write(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *os = oxl_make_section_always_with_flags(
      out, ".rodata", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS);
  os->vma = os->lma = 0x100;
  os->size = 2 + a->size;
  a->output_section = os;
  a->output_offset = 2;
  EXPECT_TRUE(_oxl_write_merged_section(out, b, slot_b));  // not the first: nothing
  ASSERT_TRUE(_oxl_write_merged_section(out, a, slot_a));
  ASSERT_TRUE(oxl_close_handle(out));
  std::ifstream in(path, std::ios::binary);
  std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  EXPECT_EQ(image, std::string("\0\0shared string\0", 16));
}

}  // namespace
