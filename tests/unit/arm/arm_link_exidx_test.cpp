// Completing the exception-index coverage of ARM code sections: redundant
// entries dropped, merged inline entries, EXIDX_CANTUNWIND entries added
// where code has no unwind information, and nothing dropped or added at
// the end of a relocatable link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm/arm_link_test_support.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"

namespace {

struct ArmExidx : armlinktest::ArmLink {
  void SetUp() override { open("elf32-littlearm", "exidx.o"); }
  asection *sec(const char *name) { return oxl_find_section(input, name); }
  asection *exidx(char code) { return sec((std::string(".ARM.exidx.text.") + code).c_str()); }
  bool cover(const std::string &codes, bool merge) {
    std::vector<asection *> list;
    for (char c : codes) list.push_back(sec((std::string(".text.") + c).c_str()));
    return oxl_elf32_arm_complete_exidx_coverage(list.data(), static_cast<unsigned>(list.size()), &info, merge);
  }
  // The edits of an exidx section as "d<index>" and "a" words.
  std::string edits(asection *s) {
    std::string out;
    auto *extra = elf32_arm_section_record(s);
    for (exidx_edit *e = extra->u.edits.exidx_edits_head; e != nullptr; e = e->next)
      out += e->type == EXIDX_EDIT_DELETE ? "d" + std::to_string(e->index) + " " : std::string("a ");
    return out;
  }
};

TEST_F(ArmExidx, RedundantEntriesGoAndTheTableEndsWithCantunwind) {
  ASSERT_TRUE(cover("abcdef", true));
  // a's cantunwind stays; b's repeats it; d's inline entry stays and e's
  // equal one is merged into it; the end needs a cantunwind after e.
  EXPECT_EQ(edits(exidx('a')), "");
  EXPECT_EQ(edits(exidx('b')), "d0 ");
  EXPECT_EQ(exidx('b')->size, 0u);
  EXPECT_EQ(exidx('b')->rawsize, 8u);
  EXPECT_EQ(edits(exidx('d')), "");
  EXPECT_EQ(edits(exidx('e')), "d0 a ");
  EXPECT_EQ(exidx('e')->size, 8u);
  EXPECT_EQ(elf32_arm_section_record(exidx('e'))->extra_reloc_count, 1u);
  // The code sections point at their tables.
  EXPECT_EQ(elf32_arm_section_record(sec(".text.d"))->u.linked_exidx, exidx('d'));
}

TEST_F(ArmExidx, TheReaderNotesTheTablesAndTheWalkWithoutItsListFindsTheSame) {
  // The reader noted the file's tables in the order of its sections.
  elf_noted_sections &noted = elf32_arm_data(input)->exidx_sections;
  ASSERT_FALSE(noted.incomplete);
  std::vector<asection *> tables;
  for (asection *s = input->sections; s != nullptr; s = s->next)
    if (elf_section_head_of(s)->own_header.sh_type == SHT_ARM_EXIDX) tables.push_back(s);
  ASSERT_EQ(std::vector<asection *>(noted.sections, noted.sections + noted.count), tables);
  // So are the sections that describe others, which are the same here.
  const elf_noted_sections &describing = elf_data(input)->link_order_sections;
  ASSERT_FALSE(describing.incomplete);
  EXPECT_EQ(std::vector<asection *>(describing.sections, describing.sections + describing.count), tables);
  // A list that could not be kept whole is not used: every section is
  // visited instead, with the same links and edits.
  noted.incomplete = true;
  ASSERT_TRUE(cover("abcdef", true));
  for (char c : std::string("abcdef"))
    EXPECT_EQ(elf32_arm_section_record(sec((std::string(".text.") + c).c_str()))->u.linked_exidx,
              c == 'c' || c == 'f' ? nullptr : exidx(c))
        << c;
  EXPECT_EQ(edits(exidx('b')), "d0 ");
  EXPECT_EQ(edits(exidx('e')), "d0 a ");
}

TEST_F(ArmExidx, ATableNamingAnotherTableIsNotLinkedToIt) {
  // a's table names d's table instead of a's code: d's table keeps its
  // edits (none), which would otherwise share their place with the link.
  elf_section_head_of(exidx('a'))->own_header.sh_link = elf_section_head_of(exidx('d'))->elf_index;
  ASSERT_TRUE(cover("abcdef", true));
  EXPECT_EQ(elf32_arm_section_record(exidx('d'))->u.edits.exidx_edits_head, nullptr);
  EXPECT_EQ(edits(exidx('d')), "");
}

TEST_F(ArmExidx, InlineEntriesMergeOnlyWhenAsked) {
  ASSERT_TRUE(cover("de", false));
  EXPECT_EQ(edits(exidx('e')), "a ");
  EXPECT_EQ(exidx('e')->size, 16u);
}

TEST_F(ArmExidx, CodeWithoutUnwindDataGetsCantunwindAfterThePreviousTable) {
  // c follows d's unwind data: d's table gets a cantunwind for what follows;
  // the empty f gets nothing.
  ASSERT_TRUE(cover("dfc", true));
  EXPECT_EQ(edits(exidx('d')), "a ");
  EXPECT_EQ(exidx('d')->size, 16u);
}

TEST_F(ArmExidx, ARelocatableLinkDropsNothingAndAddsNothingAtTheEnd) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  ASSERT_TRUE(cover("abde", true));
  EXPECT_EQ(edits(exidx('b')), "");
  EXPECT_EQ(edits(exidx('e')), "");
  EXPECT_EQ(exidx('e')->size, 8u);
}

}  // namespace
