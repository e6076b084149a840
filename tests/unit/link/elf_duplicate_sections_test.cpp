// Duplicate link-once sections and COMDAT groups: the inline function and
// template that two clang objects share are kept once, the later copies
// discarded with the kept section remembered; old-style .gnu.linkonce
// sections are matched by key; the per-section symbol index and the
// predicate that tells frame editors a relocation refers to removed code.
#include "link/elf_removal_test_support.h"

namespace {

using gcdup_test::removal_link;

asection *group_of(oxl *h, const char *member) {
  return elf_section_data(oxl_find_section(h, member))->group_section;
}

TEST_F(removal_link, CommonGroupsOfTwoObjectsAreKeptOnce) {
  oxl *a = add("comdat_a.o");
  oxl *b = add("comdat_b.o");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (const char *member : {".text._Z5twicei", ".text._Z6thriceIiET_S0_"}) {
    asection *ga = group_of(a, member);
    asection *gb = group_of(b, member);
    ASSERT_NE(ga, nullptr) << member;
    ASSERT_NE(gb, nullptr) << member;
    EXPECT_EQ(ga->output_section, nullptr) << member;
    EXPECT_EQ(gb->output_section, oxl_abs_section_ptr) << member;
    EXPECT_EQ(gb->kept_section, ga) << member;
    asection *mb = oxl_find_section(b, member);
    EXPECT_EQ(mb->output_section, oxl_abs_section_ptr) << member;
    EXPECT_EQ(mb->kept_section, ga) << member;
    // The exception index of the discarded copy goes with it.
    std::string exidx = std::string(".ARM.exidx") + member;
    EXPECT_EQ(oxl_find_section(b, exidx.c_str())->output_section, oxl_abs_section_ptr) << member;
    // The kept section found for the discarded member is the first copy.
    EXPECT_EQ(_oxl_elf_find_kept_section(mb, &info), oxl_find_section(a, member)) << member;
  }
  // The functions of each object stay, and the shared ones are defined once.
  EXPECT_EQ(oxl_find_section(b, ".text._Z5use_bi")->output_section, nullptr);
  EXPECT_TRUE(gcdup_test::duplicates.empty());
}

TEST_F(removal_link, TheHandlerAnswersWhetherTheSectionIsDiscarded) {
  oxl *a = open("comdat_a.o");
  oxl *b = open("comdat_b.o");
  asection *ga = group_of(a, ".text._Z5twicei");
  asection *gb = group_of(b, ".text._Z5twicei");
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(a, ga, &info));
  EXPECT_TRUE(_oxl_elf_handle_duplicate_section(b, gb, &info));
  // Again: it is discarded already.
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(b, gb, &info));
  // A group member and a section that is not link-once are left alone.
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(b, oxl_find_section(b, ".text._Z5twicei"), &info));
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(b, oxl_find_section(b, ".text._Z5use_bi"), &info));
}

TEST_F(removal_link, LinkOnceSectionsAreMatchedByTheirKey) {
  oxl *a = open("linkonce_a.o");
  oxl *b = open("linkonce_b.o");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  asection *ta = oxl_find_section(a, ".gnu.linkonce.t.lf");
  asection *ra = oxl_find_section(a, ".gnu.linkonce.r.lf");
  ASSERT_NE(ta->flags & SEC_ONE_COPY, 0u);
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(a, ta, &info));
  // The read-only part of the same input stays beside its code.
  EXPECT_FALSE(_oxl_elf_handle_duplicate_section(a, ra, &info));
  asection *tb = oxl_find_section(b, ".gnu.linkonce.t.lf");
  asection *rb = oxl_find_section(b, ".gnu.linkonce.r.lf");
  EXPECT_TRUE(_oxl_elf_handle_duplicate_section(b, tb, &info));
  EXPECT_EQ(tb->kept_section, ta);
  EXPECT_TRUE(_oxl_elf_handle_duplicate_section(b, rb, &info));
  EXPECT_EQ(rb->kept_section, ra);
}

TEST_F(removal_link, SectionsDefineTheSameSymbolsWhenNamesAndBindingsAgree) {
  oxl *a = open("comdat_a.o");
  oxl *b = open("comdat_b.o");
  asection *twice_a = oxl_find_section(a, ".text._Z5twicei");
  asection *twice_b = oxl_find_section(b, ".text._Z5twicei");
  EXPECT_TRUE(oxl_elf_sections_define_same_symbols(twice_a, twice_b, &info));
  // Without link information the index is not kept: the plain arrays decide.
  EXPECT_TRUE(oxl_elf_sections_define_same_symbols(twice_a, twice_b, nullptr));
  EXPECT_FALSE(oxl_elf_sections_define_same_symbols(twice_a, oxl_find_section(b, ".text._Z5use_bi"),
                                                    &info));
  EXPECT_FALSE(oxl_elf_sections_define_same_symbols(
      twice_a, oxl_find_section(b, ".text._Z6thriceIiET_S0_"), &info));
}

TEST(section_symbol_index, GroupsSymbolsBySectionInTableOrder) {
  Elf_Internal_Sym syms[5] = {};
  const std::uint32_t shndx[5] = {0, 7, 3, 7, 3};
  for (int i = 0; i < 5; i++) {
    syms[i].st_shndx = shndx[i];
    syms[i].st_name = 10 + i;
    syms[i].st_other = static_cast<unsigned char>(i);
  }
  elf_section_symbol_index *index = elf_build_section_symbol_buffer(5, syms, nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index[0].first, nullptr);
  ASSERT_EQ(index[0].count, 2u);
  EXPECT_EQ(index[1].section_index, 3u);
  ASSERT_EQ(index[1].count, 2u);
  EXPECT_EQ(index[1].first[0].st_name, 12u);
  EXPECT_EQ(index[1].first[1].st_name, 14u);
  EXPECT_EQ(index[2].section_index, 7u);
  ASSERT_EQ(index[2].count, 2u);
  EXPECT_EQ(index[2].first[0].st_other, 1u);
  EXPECT_EQ(index[2].first[1].st_other, 3u);
  std::free(index);
}

TEST_F(removal_link, ARelocationToDiscardedCodeIsFoundAtItsOffset) {
  oxl *a = add("comdat_a.o");
  oxl *b = add("comdat_b.o");
  ASSERT_NE(b, nullptr);
  // The exception index of b's discarded twice() refers to that code.
  asection *exidx = oxl_find_section(b, ".ARM.exidx.text._Z5twicei");
  elf_reloc_cookie cookie{};
  ASSERT_TRUE(elf_cookie_load_relocs(&cookie, &info, exidx, false));
  ASSERT_NE(cookie.rels, cookie.relend);
  const oxl_vma at = cookie.rels[0].r_offset;
  EXPECT_TRUE(oxl_elf_reloc_target_discarded(at, &cookie));
  cookie.rel = cookie.rels;
  EXPECT_FALSE(oxl_elf_reloc_target_discarded(at + 1, &cookie));
  elf_cookie_release(&cookie, exidx);
  // The exception index of a kept function refers to kept code.
  asection *kept = oxl_find_section(a, ".ARM.exidx.text._Z5twicei");
  ASSERT_TRUE(elf_cookie_load_relocs(&cookie, &info, kept, false));
  EXPECT_FALSE(oxl_elf_reloc_target_discarded(cookie.rels[0].r_offset, &cookie));
  elf_cookie_release(&cookie, kept);
}

}  // namespace
