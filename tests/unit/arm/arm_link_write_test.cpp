// The ARM section-writing hooks: BE8 code swapped span by span while data
// stays, a section's map serving one write, and the PLT header recognised
// by its first word.
#include <gtest/gtest.h>

#include <vector>

#include "arm/arm_link_test_support.h"
#include "objlib/arm/link/arm_section_output.h"

namespace {

struct ArmWrite : armlinktest::ArmLink {
  void SetUp() override { open("elf32-bigarm", "exidx.o"); }
};

TEST_F(ArmWrite, Be8SwapsArmWordsAndThumbHalfwordsButNotData) {
  htab()->be8_swap_code = 1;
  asection *sec = oxl_find_section(input, ".text.d");
  ASSERT_NE(sec, nullptr);
  const oxl_size_type saved = sec->size;
  sec->size = 15;
  // ARM word, Thumb halfword, data word, then a Thumb span whose odd
  // trailing byte stays as it is.
  ASSERT_TRUE(arm_add_mapping_entry(sec, 12, 't'));
  ASSERT_TRUE(arm_add_mapping_entry(sec, 0, 'a'));
  ASSERT_TRUE(arm_add_mapping_entry(sec, 4, 't'));
  ASSERT_TRUE(arm_add_mapping_entry(sec, 6, 'd'));
  std::vector<oxl_byte> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_FALSE(elf32_arm_write_section(output, &info, sec, bytes.data()));
  const std::vector<oxl_byte> wanted = {4, 3, 2, 1, 6, 5, 7, 8, 9, 10, 11, 12, 14, 13, 15};
  EXPECT_EQ(bytes, wanted);

  // The map served its write: a second write leaves the bytes alone.
  auto *extra = elf32_arm_section_record(sec);
  EXPECT_EQ(extra->map_count, 0u);
  EXPECT_FALSE(elf32_arm_write_section(output, &info, sec, bytes.data()));
  EXPECT_EQ(bytes, wanted);
  sec->size = saved;
}

TEST_F(ArmWrite, AConsumedMapTakesNoEntry) {
  asection *sec = oxl_find_section(input, ".text.a");
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(arm_add_mapping_entry(sec, 0, 'a'));
  std::vector<oxl_byte> bytes = {1, 2, 3, 4};
  EXPECT_FALSE(elf32_arm_write_section(output, &info, sec, bytes.data()));
  auto *extra = elf32_arm_section_record(sec);
  ASSERT_EQ(extra->map_capacity, ARM_MAP_CONSUMED);
  // The written section's map is gone: an entry added after is dropped.
  EXPECT_TRUE(arm_add_mapping_entry(sec, 0, 'd'));
  EXPECT_EQ(extra->map_count, 0u);
  EXPECT_EQ(extra->map, nullptr);
}

TEST_F(ArmWrite, Be8SwapStopsAtTheSectionEnd) {
  htab()->be8_swap_code = 1;
  asection *sec = oxl_find_section(input, ".text.d");
  ASSERT_NE(sec, nullptr);
  const oxl_size_type saved = sec->size;
  sec->size = 8;
  // The data span an input puts past the end leaves the code before it
  // to the end of the section.
  ASSERT_TRUE(arm_add_mapping_entry(sec, 0, 'a'));
  ASSERT_TRUE(arm_add_mapping_entry(sec, 64, 'd'));
  std::vector<oxl_byte> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(elf32_arm_write_section(output, &info, sec, bytes.data()));
  EXPECT_EQ(bytes, (std::vector<oxl_byte>{4, 3, 2, 1, 8, 7, 6, 5}));
  sec->size = saved;
}

TEST_F(ArmWrite, WithoutBe8CodeIsLeftAsItIs) {
  asection *sec = oxl_find_section(input, ".text.a");
  ASSERT_TRUE(arm_add_mapping_entry(sec, 0, 'a'));
  std::vector<oxl_byte> bytes = {1, 2, 3, 4};
  EXPECT_FALSE(elf32_arm_write_section(output, &info, sec, bytes.data()));
  EXPECT_EQ(bytes, (std::vector<oxl_byte>{1, 2, 3, 4}));
}

TEST(ArmPltProbe, TheFirstWordTellsTheHeaderSize) {
  oxl *handle = oxl_open_for_read(OXL_FIXTURES_DIR "/arm-link/exidx.o", nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  const oxl_byte arm[] = {0x04, 0xe0, 0x2d, 0xe5};
  const oxl_byte thumb[] = {0x00, 0xb5, 0xdf, 0xf8};
  const oxl_byte other[] = {0, 0, 0, 0};
  EXPECT_EQ(arm_plt_header_size_probe(handle, arm, 4), 20);
  EXPECT_EQ(arm_plt_header_size_probe(handle, thumb, 4), 16);
  EXPECT_EQ(arm_plt_header_size_probe(handle, other, 4), -1);
  EXPECT_EQ(arm_plt_header_size_probe(handle, arm, 3), -1);
  oxl_close_handle(handle);
}

}  // namespace
