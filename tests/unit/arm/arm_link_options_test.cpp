// The ARM link options record handed to the link table, and the TARGET2
// words it accepts.
#include <gtest/gtest.h>

#include <string>

#include "link/link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/link/arm_link_table.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

// Each test opens an output, gives it a link table through make(), applies one options record to
// the pair, and reads the outcome back from the table or the output's own ARM data. The record
// starts filled in, so a test changes just the fields it studies. Applying may be repeated on the
// same table, and what an earlier call left there is still present for the next.
struct ArmLinkOptions : ::testing::Test {
  std::string path;
  oxl *output = nullptr;
  oxl_link_info info{};
  oxltest::MessageCapture capture;
  elf32_arm_link_options options{nullptr, 0, 1, "rel", 2, 1, VFP11_FIX_SCALAR, STM32L4XX_FIX_ALL,
                                 1, 1, 1, 1, 1, 1, 1, nullptr};

  // With table_vec the table comes from another vector than the output's. info must carry both
  // handles before options are applied, because htab() finds the table through it.
  void make(const oxl_target_ops &vec, const oxl_target_ops *table_vec = nullptr) {
    output = linktest::open_arm_output("oxl_armopts", &path, vec.name);
    ASSERT_NE(output, nullptr);
    info.output_handle = output;
    info.link_symbols = (table_vec != nullptr ? table_vec : &vec)->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
  }
  void TearDown() override { linktest::end_link(output, path); }
  elf32_arm_link_state *htab() { return elf32_arm_link_table(&info); }
};

TEST_F(ArmLinkOptions, EachOptionLandsInTheTableAndTheOutputsFileData) {
  make(elf32_littlearm_vec);
  oxl_elf32_arm_apply_link_options(output, &info, &options);
  elf32_arm_link_state *t = htab();
  EXPECT_EQ(t->target1_relative, 1);
  EXPECT_EQ(t->target2_type, unsigned{R_ARM_REL32});
  EXPECT_EQ(t->v4bx_mode, 2u);
  EXPECT_EQ(t->blx_allowed, 1);
  EXPECT_EQ(t->vfp11_mode, VFP11_FIX_SCALAR);
  EXPECT_EQ(t->stm32l4xx_mode, STM32L4XX_FIX_ALL);
  EXPECT_EQ(t->pic_veneers, 1);
  EXPECT_EQ(t->fix_cortex_a8, 1);
  EXPECT_EQ(t->fix_arm1176, 1);
  EXPECT_EQ(t->cmse_import_library, 1);
  EXPECT_EQ(elf32_arm_data(output)->no_enum_size_warning, 1);
  EXPECT_EQ(elf32_arm_data(output)->no_wchar_size_warning, 1);

  // Use BLX is only ever added.
  options.use_blx = 0;
  oxl_elf32_arm_apply_link_options(output, &info, &options);
  EXPECT_EQ(htab()->blx_allowed, 1);

  // BE8 reaches the table by a call of its own, not through the options record.
  oxl_elf32_arm_set_be8_code(&info, true);
  EXPECT_EQ(htab()->be8_swap_code, 1);
}

TEST_F(ArmLinkOptions, Target2WordsSelectTheirTypeAndOthersAreRefused) {
  make(elf32_littlearm_vec);
  struct {
    const char *word;
    unsigned type;
  } const cases[] = {{"abs", R_ARM_ABS32}, {"got-rel", R_ARM_GOT_PREL}, {"rel", R_ARM_REL32}};
  // "rel" comes last, so the table already holds R_ARM_REL32 when the refused word is applied
  // below.
  for (const auto &c : cases) {
    options.target2_type = c.word;
    oxl_elf32_arm_apply_link_options(output, &info, &options);
    EXPECT_EQ(htab()->target2_type, c.type) << c.word;
  }
  oxltest::messages.clear();
  // This differs from the accepted "got-rel" in case alone, so the words are matched
  // case-sensitively.
  options.target2_type = "GOT-REL";
  oxl_elf32_arm_apply_link_options(output, &info, &options);
  EXPECT_EQ(htab()->target2_type, unsigned{R_ARM_REL32});
  ASSERT_EQ(oxltest::messages.size(), 1u);
  EXPECT_NE(oxltest::messages[0].find("invalid TARGET2 relocation type 'GOT-REL'"), std::string::npos);
}

// Both options ask for something else, 0 for the veneers and "abs", which gives R_ARM_ABS32 on a
// plain ARM table, so the values expected here come from the FDPIC table and not from the record.
TEST_F(ArmLinkOptions, FdpicLinksUseGot32AndPicVeneers) {
  make(elf32_littlearm_fdpic_vec);
  options.pic_veneer = 0;
  options.target2_type = "abs";
  oxl_elf32_arm_apply_link_options(output, &info, &options);
  EXPECT_EQ(htab()->target2_type, unsigned{R_ARM_GOT32});
  EXPECT_EQ(htab()->pic_veneers, 1);
}

}  // namespace
