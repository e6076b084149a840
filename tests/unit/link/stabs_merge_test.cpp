// Stabs merging: one unit header for the whole link, a header file
// included again collapsing to an exclusion entry, entries of deleted
// functions dropped, offsets mapped to the output, bad string indexes
// refused, and the merged string table written.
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

constexpr oxl_vma kRemoved = static_cast<oxl_vma>(-1);

// Three objects with the stabs of one unit each (stabs1.o: a.c, stabs2.o:
// b.c, stabs3.o: c.c with a bad string index); each unit is a header
// entry, N_SO, N_BINCL "hdr.h", two entries of the header, N_EINCL, N_FUN
// "f:F1" and its closing N_FUN.
struct stabs_fixture : ::testing::Test {
  std::vector<oxl *> inputs;
  stab_link_info sinfo{};
  // Where the next unit's strings start in the input's ".stabstr", kept
  // across the ".stab" sections of one input.
  oxl_size_type string_offset = 0;
  genlinktest::message_capture capture;

  void TearDown() override {
    if (sinfo.strings != nullptr) _oxl_strtab_release(sinfo.strings);
    if (sinfo.includes != nullptr) {
      oxl_hash_table_release(sinfo.includes);
      std::free(sinfo.includes);
    }
    for (oxl *h : inputs) oxl_close_handle(h);
  }
  oxl *open(const char *name) {
    oxl *h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return nullptr;
    EXPECT_TRUE(oxl_recognize_format(h, OXL_KIND_OBJECT));
    inputs.push_back(h);
    return h;
  }
  // stabs1.o and stabs2.o merged in that order.
  oxl *one = nullptr;
  oxl *two = nullptr;
  void *info1 = nullptr;
  void *info2 = nullptr;
  void merge_units_a_and_b() {
    one = open("stabs1.o");
    two = open("stabs2.o");
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(merge(one, &info1));
    ASSERT_TRUE(merge(two, &info2));
  }
  bool merge(oxl *h, void **info) {
    string_offset = 0;
    return _oxl_merge_section_stabs(h, &sinfo, section_named(h, ".stab"),
                                    section_named(h, ".stabstr"), info, &string_offset);
  }
};

TEST_F(stabs_fixture, RepeatedHeaderBecomesAnExclusion) {
  ASSERT_NO_FATAL_FAILURE(merge_units_a_and_b());
  asection *t1 = section_named(one, ".stab");
  asection *t2 = section_named(two, ".stab");
  EXPECT_EQ(t1->size, 96u);
  // b.c loses its unit header, the header's two entries and its N_EINCL.
  EXPECT_EQ(t2->size, 48u);
  EXPECT_NE(section_named(one, ".stabstr")->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  EXPECT_NE(section_named(two, ".stabstr")->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  // "", a.c, hdr.h, t:(1,2), u:(1,3)=*(1,2), f:F1, b.c
  EXPECT_EQ(sinfo.stabstr->size, 43u);
  EXPECT_EQ(string_offset, 39u);

  auto *rec = static_cast<stab_section_info *>(info2);
  ASSERT_NE(rec->exclusions, nullptr);
  EXPECT_EQ(rec->exclusions->type, 0xc2);
  EXPECT_EQ(rec->exclusions->offset, 24u);
  // The checksum leaves out the file numbers after "(": the text summed
  // is the same for both units.
  std::uint64_t sum = 0;
  for (char c : std::string("t:(,2)u:(,3)=*(,2)")) sum += static_cast<unsigned char>(c);
  EXPECT_EQ(rec->exclusions->value, sum);
  EXPECT_EQ(static_cast<stab_section_info *>(info1)->exclusions->type, 0x82);

  struct { oxl_vma in, out; } cases[] = {
      {0, kRemoved}, {12, 0}, {24, 12}, {36, kRemoved}, {40, kRemoved},
      {60, kRemoved}, {72, 24}, {84, 36}, {96, 48}, {100, 52},
  };
  for (const auto &c : cases) EXPECT_EQ(_oxl_map_stab_offset(t2, info2, c.in), c.out) << c.in;
  EXPECT_EQ(_oxl_map_stab_offset(t2, nullptr, 40), 40u);
}

TEST_F(stabs_fixture, BadStringIndexIsRefused) {
  oxl *three = open("stabs3.o");
  ASSERT_NE(three, nullptr);
  void *info = nullptr;
  oxl_clear_thread_error();
  EXPECT_FALSE(merge(three, &info));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("+0x60): stabs entry has invalid string index"),
            std::string::npos)
      << messages[0];
}

bool delete_every_function(oxl_vma, void *cookie) {
  ++*static_cast<int *>(cookie);
  return true;
}

TEST_F(stabs_fixture, DeletedFunctionLosesItsEntries) {
  one = open("stabs1.o");
  ASSERT_NE(one, nullptr);
  void *info = nullptr;
  ASSERT_TRUE(merge(one, &info));
  asection *t = section_named(one, ".stab");
  int asked = 0;
  EXPECT_TRUE(_oxl_strip_section_stabs(one, t, info, delete_every_function, &asked));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t->size, 72u);
  EXPECT_EQ(_oxl_map_stab_offset(t, info, 72), kRemoved);
  EXPECT_EQ(_oxl_map_stab_offset(t, info, 84), kRemoved);
  EXPECT_EQ(_oxl_map_stab_offset(t, info, 60), 60u);
  // Nothing more to strip the second time.
  EXPECT_FALSE(_oxl_strip_section_stabs(one, t, info, delete_every_function, &asked));
}

TEST_F(stabs_fixture, EmittedSectionAndStringTable) {
  ASSERT_NO_FATAL_FAILURE(merge_units_a_and_b());

  std::string path = ::testing::TempDir() + "stabs_merge_" + std::to_string(getpid()) + ".bin";
  oxl *out = oxl_open_for_write(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  constexpr flagword kLoaded = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;
  asection *stab = oxl_make_section_always_with_flags(out, ".stab", kLoaded);
  asection *str = oxl_make_section_always_with_flags(out, ".stabstr", kLoaded);
  asection *t1 = section_named(one, ".stab");
  asection *t2 = section_named(two, ".stab");
  stab->vma = stab->lma = 0;
  stab->size = t1->size + t2->size;
  str->vma = str->lma = 0x100;
  str->size = sinfo.stabstr->size;
  t1->output_section = t2->output_section = stab;
  t2->output_offset = t1->size;
  sinfo.stabstr->output_section = str;

  for (auto [h, t, info] : {std::tuple{one, t1, &info1}, std::tuple{two, t2, &info2}}) {
    oxl_byte *contents = nullptr;
    ASSERT_TRUE(oxl_malloc_and_get_section(h, t, &contents));
    EXPECT_TRUE(_oxl_emit_section_stabs(out, &sinfo, t, info, contents));
    std::free(contents);
  }
  ASSERT_TRUE(_oxl_emit_stab_string_table(out, &sinfo));
  EXPECT_EQ(sinfo.strings, nullptr);
  ASSERT_TRUE(oxl_close_handle(out));
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  ASSERT_EQ(image.size(), 0x100u + 43);

  auto word = [&](std::size_t at) {
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24;
  };
  // The surviving unit header counts the entries and the merged strings.
  EXPECT_EQ(image[4], 0);
  EXPECT_EQ(word(8), 43);
  EXPECT_EQ(image[6] | image[7] << 8, 12 - 1);
  // b.c's entries follow a.c's; its N_SO names "b.c", its N_BINCL is now
  // an exclusion.
  const std::size_t b = 96;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[0x100 + word(b)])), "b.c");
  EXPECT_EQ(image[b + 12 + 4], 0xc2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[0x100 + word(b + 12)])), "hdr.h");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[0x100 + word(b + 24)])), "f:F1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[0x100 + word(12)])), "a.c");
}

}  // namespace
