// Interworking glue and BX veneers: what the scan before allocation
// reserves for the ARMv4T start code of tests/fixtures/arm-glue and its
// Thumb functions, the glue and veneer words written on first use, the
// branch sent to the glue, and the inputs and states that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

std::uint32_t le32(const oxl_byte *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A link of start_armv4t.o (ARM, the glue owner) and thumb_armv4t.o into
// an output of the given vector; glue sections placed at kGlue.
struct glue_link {
  static constexpr oxl_vma kGlue = 0x9000;
  static constexpr oxl_vma kText = 0x8000;
  std::string path;
  oxl *output = nullptr;
  std::vector<oxl *> inputs;
  oxl_link_info info{};
  asection out_text{};

  glue_link() = default;
  glue_link(const glue_link &) = delete;
  glue_link &operator=(const glue_link &) = delete;

  void open(unsigned output_kind = OXL_OUTPUT_EXECUTABLE, const char *vector = "elf32-littlearm") {
    output = linktest::open_arm_output("oxl_armglue", &path, vector);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, &linktest::quiet_callbacks));
    info.output_kind = output_kind;
    out_text.name = ".text";
    out_text.vma = kText;
  }
  // Opens the two fixtures and adds their symbols; the first owns the glue.
  void add_inputs(const char *arm = "start_armv4t.o", const char *thumb = "thumb_armv4t.o") {
    for (const char *name : {arm, thumb}) {
      oxl *input = linktest::chain_input(info, inputs, std::string(OXL_FIXTURES_DIR "/arm-glue/") + name);
      ASSERT_NE(input, nullptr);
      ASSERT_TRUE(input->xvec->add_link_symbols(input, &info));
    }
    // As dynamic sizing leaves them: no PLT entry for either.
    for (const char *name : {"thumb_twice", "thumb_hello"})
      elf_entry(symbol(name))->plt_use.offset = static_cast<std::uint64_t>(-1);
    ASSERT_TRUE(oxl_elf32_arm_create_glue_sections(inputs[0], &info));
    ASSERT_TRUE(oxl_elf32_arm_choose_glue_owner(inputs[0], &info));
  }
  bool process() {
    for (oxl *input : inputs)
      if (!oxl_elf32_arm_process_before_allocation(input, &info)) return false;
    return oxl_elf32_arm_allocate_glue_contents(&info);
  }
  // The owner's glue section placed in the output at kGlue.
  asection *placed(const char *name) {
    asection *sec = oxl_find_linker_made_section(inputs[0], name);
    if (sec != nullptr) {
      sec->output_section = &out_text;
      sec->output_offset = kGlue - kText;
    }
    return sec;
  }
  ~glue_link() { linktest::end_link(output, path, inputs); }
  elf32_arm_link_state *htab() { return elf32_arm_link_table(&info); }
  oxl_link_hash_entry *symbol(const char *name) {
    return oxl_find_link_symbol(info.link_symbols, name, false, false, false);
  }
};

struct ArmGlue : ::testing::Test, glue_link {
  oxltest::MessageCapture capture;
};

TEST_F(ArmGlue, TheScanReservesGlueForArmCallsToThumbAndOneVeneerPerRegister) {
  open();
  add_inputs();
  htab()->v4bx_mode = 2;
  ASSERT_TRUE(process());
  // Two old-style calls into Thumb code, 12 bytes each without BLX.
  EXPECT_EQ(htab()->arm_to_thumb_glue_bytes, 24u);
  oxl_link_hash_entry *twice = symbol("__thumb_twice_from_arm");
  oxl_link_hash_entry *hello = symbol("__thumb_hello_from_arm");
  ASSERT_NE(twice, nullptr);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(twice->val.value, 1u);    // not written yet
  EXPECT_EQ(hello->val.value, 13u);
  EXPECT_EQ(elf_entry(twice)->elf_type, STT_FUNC);
  EXPECT_TRUE(elf_entry(twice)->made_local);
  // One BX return marked for the fix: a veneer for lr.
  EXPECT_EQ(htab()->bx_veneer_bytes, 12u);
  EXPECT_EQ(htab()->bx_veneer_offsets[14], 2u);
  ASSERT_NE(symbol("__bx_r14"), nullptr);
  asection *glue = oxl_find_linker_made_section(inputs[0], ".glue_7");
  ASSERT_NE(glue, nullptr);
  EXPECT_EQ(glue->size, 24u);
  ASSERT_NE(glue->contents, nullptr);
  EXPECT_EQ(glue->flags, 0x10411bu);
  // Nothing went into Thumb-to-ARM glue or the erratum veneers.
  EXPECT_NE(oxl_find_linker_made_section(inputs[0], ".glue_7t")->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  EXPECT_NE(oxl_find_linker_made_section(inputs[0], ".vfp11_veneer")->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  // Scanning again reserves nothing more.
  ASSERT_TRUE(process());
  EXPECT_EQ(htab()->arm_to_thumb_glue_bytes, 24u);
  EXPECT_EQ(htab()->bx_veneer_bytes, 12u);
}

// The relocation scan notes which sections hold relocations that can need
// glue; the glue scan after it reads only those again and must reserve
// what it reserves without the notes.
TEST_F(ArmGlue, AfterTheRelocationScanOnlySectionsThatCanNeedGlueAreReadAndTheGlueIsTheSame) {
  open();
  add_inputs();
  htab()->v4bx_mode = 2;
  for (oxl *input : inputs) ASSERT_TRUE(_oxl_elf_scan_relocs_for_link(input, &info));
  const struct {
    int input;
    const char *section;
    std::uint8_t notes;
  } cases[] = {
      {0, ".text", ARM_RELOCS_SCANNED | ARM_RELOCS_MAY_NEED_GLUE},  // PC24 calls and a V4BX
      {1, ".text", ARM_RELOCS_SCANNED},                             // one ABS32
  };
  for (const auto &c : cases) {
    asection *sec = oxl_find_section(inputs[c.input], c.section);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(arm_section_extra(sec)->reloc_notes, c.notes) << c.input << c.section;
  }
  // The Thumb input, every section of it with relocations seen without
  // one that can need glue, is passed by whole; the ARM one is walked.
  EXPECT_EQ(elf32_arm_data(inputs[1])->glue_free_sections, elf_data(inputs[1])->sections_with_relocs);
  EXPECT_LT(elf32_arm_data(inputs[0])->glue_free_sections, elf_data(inputs[0])->sections_with_relocs);
  ASSERT_TRUE(process());
  EXPECT_EQ(htab()->arm_to_thumb_glue_bytes, 24u);
  EXPECT_NE(symbol("__thumb_twice_from_arm"), nullptr);
  EXPECT_NE(symbol("__thumb_hello_from_arm"), nullptr);
  EXPECT_EQ(htab()->bx_veneer_bytes, 12u);
  EXPECT_EQ(htab()->bx_veneer_offsets[14], 2u);
}

TEST_F(ArmGlue, WhatTheLinkKindAndOptionsLeaveOut) {
  struct row {
    unsigned output_kind;
    unsigned v4bx_mode;
    bool hello_in_plt;
    bool sections;
    std::uint64_t glue_bytes, veneer_bytes;
  };
  const row rows[] = {
      {OXL_OUTPUT_EXECUTABLE, 1, false, true, 24, 0},   // the plain BX rewrite needs no veneer
      {OXL_OUTPUT_PIE, 0, false, true, 32, 0},          // 16-byte position-independent glue
      {OXL_OUTPUT_PIE, 0, true, true, 16, 0},           // a call through the PLT needs none
      {OXL_OUTPUT_RELOCATABLE, 2, false, false, 0, 0},  // nothing made or reserved
  };
  for (const row &r : rows) {
    glue_link l;
    SCOPED_TRACE(r.output_kind);
    l.open(r.output_kind);
    l.add_inputs();
    l.htab()->v4bx_mode = r.v4bx_mode;
    if (r.hello_in_plt) {
      ASSERT_NE(l.htab()->elf.plt_section, nullptr);
      elf_entry(l.symbol("thumb_hello"))->plt_use.offset = 0;
    }
    ASSERT_TRUE(l.process());
    EXPECT_EQ(oxl_find_linker_made_section(l.inputs[0], ".glue_7") != nullptr, r.sections);
    EXPECT_EQ(l.htab()->glue_owner != nullptr, r.sections);
    EXPECT_EQ(l.htab()->arm_to_thumb_glue_bytes, r.glue_bytes);
    EXPECT_EQ(l.htab()->bx_veneer_bytes, r.veneer_bytes);
  }
}

TEST_F(ArmGlue, ABxBeyondItsSectionFailsTheScan) {
  open();
  add_inputs();
  htab()->v4bx_mode = 2;
  // The BX return lies at 0x24: a section that ends before it holds no
  // instruction there to read.
  asection *text = oxl_find_section(inputs[0], ".text");
  ASSERT_NE(text, nullptr);
  text->size = 0x24;
  EXPECT_FALSE(oxl_elf32_arm_process_before_allocation(inputs[0], &info));
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_NE(oxltest::messages.back().find("R_ARM_V4BX relocation outside the section"), std::string::npos)
      << oxltest::messages.back();
  EXPECT_EQ(htab()->bx_veneer_bytes, 0u);
}

TEST_F(ArmGlue, GlueWordsByOutputAndTheBranchSentToThem) {
  struct row {
    unsigned output_kind;
    bool blx;
    std::vector<std::uint32_t> words;   // the first entry, the data word last
  };
  const oxl_vma target = 0x8100;
  const row rows[] = {
      {OXL_OUTPUT_EXECUTABLE, false, {0xe59fc000, 0xe12fff1c, 0x8101}},
      {OXL_OUTPUT_EXECUTABLE, true, {0xe51ff004, 0x8101}},
      {OXL_OUTPUT_PIE, true, {0xe59fc004, 0xe08cc00f, 0xe12fff1c, static_cast<std::uint32_t>((0x8100 - (kGlue + 12)) | 1)}},
  };
  for (const row &r : rows) {
    glue_link l;
    SCOPED_TRACE(r.words.size());
    l.open(r.output_kind);
    l.add_inputs();
    l.htab()->blx_allowed = r.blx;
    ASSERT_TRUE(l.process());
    asection *glue = l.placed(".glue_7");
    ASSERT_NE(glue, nullptr);
    ASSERT_EQ(glue->size, 2 * 4 * r.words.size());

    asection caller{};
    caller.output_section = &l.out_text;
    caller.output_offset = 0x10;
    oxl_byte field[4] = {0xfe, 0xff, 0xff, 0xeb};   // bl, addend -8
    char *message = nullptr;
    ASSERT_TRUE(arm_branch_to_arm_to_thumb_glue(&l.info, "thumb_twice", l.inputs[0], l.output, &caller, field, nullptr, 4,
                                                -8, target, &message));
    for (std::size_t i = 0; i < r.words.size(); i++) EXPECT_EQ(le32(glue->contents + 4 * i), r.words[i]) << i;
    // bl from kText + 0x14 to the entry at kGlue.
    EXPECT_EQ(le32(field), 0xeb000000u | ((kGlue - (kText + 0x14) - 8) >> 2));
    EXPECT_EQ(l.symbol("__thumb_twice_from_arm")->val.value, 0u);
    // The second call finds the entry written and leaves it alone.
    glue->contents[0] = 0;
    ASSERT_TRUE(arm_branch_to_arm_to_thumb_glue(&l.info, "thumb_twice", l.inputs[0], l.output, &caller, field, nullptr, 4,
                                                -8, target, &message));
    EXPECT_EQ(glue->contents[0], 0);
  }
}

TEST_F(ArmGlue, CallsWithoutReservedGlueAreRefused) {
  open();
  add_inputs();
  ASSERT_TRUE(process());
  placed(".glue_7");
  asection caller{};
  caller.output_section = &out_text;
  oxl_byte field[4] = {0xfe, 0xff, 0xff, 0xeb};
  char *message = nullptr;
  EXPECT_FALSE(arm_branch_to_arm_to_thumb_glue(&info, "elsewhere", inputs[0], output, &caller, field, nullptr, 0, -8,
                                               0x8100, &message));
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "unable to find ARM glue '__elsewhere_from_arm' for 'elsewhere'");
  EXPECT_EQ(le32(field), 0xebfffffeu);
  message = nullptr;
  EXPECT_EQ(arm_lookup_thumb_to_arm_glue(&info, "arm_add_one", &message), nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "unable to find Thumb glue '__arm_add_one_from_thumb' for 'arm_add_one'");
}

TEST_F(ArmGlue, BxVeneersAreWrittenOnceAtTheirReservedPlace) {
  open();
  add_inputs();
  htab()->v4bx_mode = 2;
  ASSERT_TRUE(process());
  asection *veneers = placed(".v4_bx");
  ASSERT_NE(veneers, nullptr);
  oxl_vma address = 0;
  ASSERT_TRUE(arm_v4bx_veneer_lookup(&info, 14, &address));
  EXPECT_EQ(address, kGlue);
  EXPECT_EQ(le32(veneers->contents), 0xe31e0001u);
  EXPECT_EQ(le32(veneers->contents + 4), 0x01a0f00eu);
  EXPECT_EQ(le32(veneers->contents + 8), 0xe12fff1eu);
  EXPECT_EQ(htab()->bx_veneer_offsets[14], 3u);
  // r3's veneer, reserved by hand after lr's.
  veneers->size = 24;
  std::vector<oxl_byte> bigger(24, 0);
  veneers->contents = bigger.data();
  htab()->bx_veneer_offsets[3] = 12 | 2;
  EXPECT_EQ(arm_v4bx_veneer_address(&info, 3), kGlue + 12);
  EXPECT_EQ(le32(veneers->contents + 12), 0xe3130001u);
  EXPECT_EQ(le32(veneers->contents + 16), 0x01a0f003u);
  EXPECT_EQ(le32(veneers->contents + 20), 0xe12fff13u);
  // A register without a veneer, or one reserved past the section, gets none.
  oxltest::messages.clear();
  EXPECT_FALSE(arm_v4bx_veneer_lookup(&info, 5, &address));
  htab()->bx_veneer_offsets[6] = 24 | 2;
  EXPECT_FALSE(arm_v4bx_veneer_lookup(&info, 6, &address));
  EXPECT_FALSE(arm_v4bx_veneer_lookup(&info, 15, &address));
  EXPECT_EQ(oxltest::messages.size(), 3u);
  veneers->contents = nullptr;
}

TEST_F(ArmGlue, TheArmNopIsKnownByArchitecture) {
  const struct {
    unsigned arch;
    bool nop;
  } rows[] = {{2, false}, {8, true}, {9, true}, {10, true}, {11, false}, {14, true}, {15, true},
              {18, false}, {21, false}, {22, true}, {23, false}};
  open();
  for (const auto &r : rows) {
    ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch, r.arch), nullptr);
    EXPECT_EQ(arm_target_has_arm_nop(htab()), r.nop) << r.arch;
  }
}

}  // namespace
