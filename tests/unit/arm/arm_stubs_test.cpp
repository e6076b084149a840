// ARM long-branch stubs: the template of every kind, the kind a branch gets
// from its distance, state, PIC and BLX, the keys and names of stubs, what
// the output's attributes allow, and the rewrite of a branch to its
// Cortex-A8 veneer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arm/arm_test_support.h"
#include "link/link_test_support.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"

namespace {

// Checks which long-branch stub the linker picks for an ARM or Thumb branch, what that stub looks
// like and how it is keyed and named, and how a branch is patched to reach a Cortex-A8 veneer. The
// fixture opens a new ARM output and starts an executable link on it, and table() reaches that
// link's ARM state through info. Tests first record CPU attributes on the output and set options
// in the table, then ask the library, since its answers depend on both. Tests that loop over rows
// call TearDown and SetUp by hand where one row's attributes or options must not reach the next.
struct arm_stubs : ::testing::Test {
  oxl *output = nullptr;
  oxl_link_info info{};
  std::string path;
  armtest::MessageCapture capture;

  void SetUp() override {
    output = linktest::open_arm_output("oxl_armstubs", &path);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, nullptr));
    ASSERT_NE(table(), nullptr);
  }
  void TearDown() override { linktest::end_link(output, path); }
  // Looked up on each call and not kept, because row loops replace the whole link and a saved
  // pointer would belong to the ended one.
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }
  // Must run after SetUp and before anything reads the architecture. A zero profile or thumb_isa
  // leaves that tag unset, which is how rows test an output that doesn't say. A failed ASSERT here
  // leaves only this helper, and the calling test carries on.
  void attributes(unsigned arch, unsigned profile, unsigned thumb_isa) {
    ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch, arch), nullptr);
    if (profile != 0) {
      ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile, profile), nullptr);
    }
    if (thumb_isa != 0) {
      ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_THUMB_ISA_use, thumb_isa), nullptr);
    }
  }
};

TEST(arm_stub_templates, EveryKindHasItsSizeFirstWordAndRelocatedWords) {
  struct row {
    elf32_arm_stub_type kind;
    std::int32_t size;
    std::uint32_t first;
    int relocated;
  };
  // Each row gives the template's size in bytes, its first instruction and how many of its words
  // need a relocation. A 16-bit Thumb first word such as 0x4778 is stored as a plain halfword
  // value, while a 32-bit Thumb one has its first halfword in the high bits.
  const row rows[] = {
      {STUB_ABS_ANY_MODE, 8, 0xe51ff004, 1},          {STUB_ABS_ARM_TO_THUMB_V4T, 12, 0xe59fc000, 1},
      {STUB_ABS_THUMB1_ONLY, 16, 0xb401, 1},          {STUB_ABS_THUMB_TO_THUMB_V4T, 16, 0x4778, 1},
      {STUB_ABS_THUMB_TO_ARM_V4T, 12, 0x4778, 1},     {STUB_NEAR_THUMB_TO_ARM_V4T, 8, 0x4778, 1},
      {STUB_PIC_ANY_TO_ARM, 12, 0xe59fc000, 1},       {STUB_PIC_ANY_TO_THUMB, 16, 0xe59fc004, 1},
      {STUB_PIC_THUMB_TO_THUMB_V4T, 20, 0x4778, 1},   {STUB_PIC_ARM_TO_THUMB_V4T, 16, 0xe59fc004, 1},
      {STUB_PIC_THUMB_TO_ARM_V4T, 16, 0x4778, 1},     {STUB_PIC_THUMB1_ONLY, 16, 0xb401, 1},
      {STUB_PIC_TLS_ANY, 12, 0xe59f1000, 1},          {STUB_PIC_TLS_THUMB_V4T, 16, 0x4778, 1},
      {STUB_ABS_NACL, 32, 0xe59fc00c, 1},             {STUB_PIC_NACL, 32, 0xe59fc00c, 1},
      {STUB_SECURE_GATEWAY, 8, 0xe97fe97f, 1},        {STUB_A8_COND_BRANCH, 10, 0xd001, 2},
      {STUB_A8_BRANCH, 4, 0xf000b800, 1},             {STUB_A8_BRANCH_LINK, 4, 0xf000b800, 1},
      {STUB_A8_BRANCH_LINK_EXCHANGE, 4, 0xea000000, 1}, {STUB_ABS_THUMB2_ONLY, 8, 0xf85ff000, 1},
      {STUB_MOVW_MOVT_THUMB2_ONLY, 12, 0xf2400c00, 2},
  };
  // STUB_NONE has no row, hence the minus one. A kind added to the enumeration without a row here
  // stops the test at this point.
  ASSERT_EQ(std::size(rows), std::size_t{STUB_KIND_COUNT - 1});
  EXPECT_EQ(stub_kind_table[STUB_NONE].count, 0);
  for (const row &r : rows) {
    const stub_kind_row &k = stub_kind_table[r.kind];
    ASSERT_GT(k.count, 0) << r.kind;
    EXPECT_EQ(arm_stub_template_size(k.words, k.count), r.size) << r.kind;
    EXPECT_EQ(k.words[0].value, r.first) << r.kind;
    int relocated = 0;
    for (std::int32_t i = 0; i < k.count; i++) relocated += arm_stub_word_is_relocated(k.words[i]) ? 1 : 0;
    EXPECT_EQ(relocated, r.relocated) << r.kind;
  }
  // The data words of a PIC stub carry the offset from the instruction
  // that reads them.
  EXPECT_EQ(stub_kind_table[STUB_PIC_ANY_TO_ARM].words[2].reloc_type, unsigned{R_ARM_REL32});
  // The word is at byte 8 of the stub, while an ARM instruction at byte 4 reads pc as 4 + 8 = 12.
  // The stored offset must therefore be 4 less than the distance from the word itself to the
  // target.
  EXPECT_EQ(stub_kind_table[STUB_PIC_ANY_TO_ARM].words[2].addend, -4);
  EXPECT_EQ(stub_kind_table[STUB_PIC_THUMB1_ONLY].words[6].addend, 4);
}

TEST(arm_stub_templates, WordSizesAndUnknownWordKinds) {
  armtest::MessageCapture capture;
  EXPECT_EQ(arm_stub_word_size(WORD_THUMB16), 2u);
  EXPECT_EQ(arm_stub_word_size(WORD_THUMB32), 4u);
  EXPECT_EQ(arm_stub_word_size(WORD_ARM), 4u);
  EXPECT_EQ(arm_stub_word_size(WORD_DATA), 4u);
  // The values just below and just above the word kinds give size 0 and not some default width.
  EXPECT_EQ(arm_stub_word_size(0), 0u);
  EXPECT_EQ(arm_stub_word_size(5), 0u);
}

TEST_F(arm_stubs, ArchitectureReadings) {
  struct row {
    unsigned arch, profile, thumb_isa;
    bool thumb2, long_bl;
  };
  // The two answers are separate: v6S-M lacks Thumb-2 yet has the long BL, so neither can be
  // derived from the other. The v7-A rows give the same result whether Thumb-2 is stated outright
  // (2) or left to the architecture (3).
  const row rows[] = {
      {2, 0, 1, false, false},     // v4T
      {8, 0, 2, true, true},       // v6T2
      {9, 0, 1, false, false},     // v6K
      {10, 'A', 2, true, true},    // v7-A
      {10, 'A', 3, true, true},    // Thumb-2 as the architecture has it
      {12, 'M', 3, false, true},   // v6S-M: Thumb-1 only
      {22, 0, 3, true, true},      // v9 is read as v8.1-M and the rest are
  };
  for (const row &r : rows) {
    // The attributes live on the output, so each row needs a new one. The calls stay paired with
    // those gtest makes itself: this ends the link it began, and the last link made here is ended
    // after the test.
    TearDown();
    SetUp();
    attributes(r.arch, r.profile, r.thumb_isa);
    EXPECT_EQ(arm_target_has_thumb2(table()), r.thumb2) << r.arch;
    EXPECT_EQ(arm_target_has_long_thumb_bl(table()), r.long_bl) << r.arch;
  }
}

struct selection {
  const char *what;
  unsigned arch, profile;
  bool blx, pic;
  unsigned r_type;
  // The state the symbol is marked with. The choice may change it, and `enters` holds the state
  // expected afterwards.
  arm_st_branch_type branch_type;
  bool absolute;
  // Distance from the branch instruction itself to its destination, not from the pc value that the
  // instruction reads.
  std::int64_t offset;
  elf32_arm_stub_type kind;
  arm_st_branch_type enters;
};

TEST_F(arm_stubs, KindByDistanceStateAndOptions) {
  constexpr auto ARM = BRANCH_TARGET_ARM, THUMB = BRANCH_TARGET_THUMB;
  // The limits include the pc bias. An ARM branch holds a signed 24-bit word count, so it reaches
  // 0x7fffff * 4 + 8 = 0x2000004 forwards, and BLX to Thumb gains one halfword, 0x2000006.
  // Backwards it ends at -0x2000000 + 8, which puts -0x2000000 itself out of reach. A conditional
  // Thumb branch reaches 0xffffe + 4 = 0x100002.
  const selection rows[] = {
      {"Thumb call to ARM 100 bytes away with BLX", 10, 'A', true, false, R_ARM_THM_CALL, ARM, false, 100, STUB_NONE, ARM},
      {"... without BLX, near", 10, 'A', false, false, R_ARM_THM_CALL, ARM, false, 100, STUB_NEAR_THUMB_TO_ARM_V4T, ARM},
      {"... without BLX, far", 10, 'A', false, false, R_ARM_THM_CALL, ARM, false, 0x800000, STUB_ABS_THUMB_TO_ARM_V4T, ARM},
      {"short Thumb BL, last offset", 4, 0, false, false, R_ARM_THM_CALL, THUMB, false, 0x400000, STUB_NONE, THUMB},
      {"short Thumb BL, beyond", 4, 0, false, false, R_ARM_THM_CALL, THUMB, false, 0x400002, STUB_ABS_THUMB_TO_THUMB_V4T, THUMB},
      {"long Thumb BL, last offset", 10, 'A', true, false, R_ARM_THM_CALL, THUMB, false, 0x1000000, STUB_NONE, THUMB},
      {"long Thumb BL, beyond", 10, 'A', true, false, R_ARM_THM_CALL, THUMB, false, 0x1000002, STUB_ABS_ANY_MODE, THUMB},
      {"long Thumb BL, backwards", 10, 'A', true, false, R_ARM_THM_CALL, THUMB, false, -0x1000000, STUB_ABS_ANY_MODE, THUMB},
      {"... PIC", 10, 'A', true, true, R_ARM_THM_CALL, THUMB, false, 0x1000002, STUB_PIC_ANY_TO_THUMB, THUMB},
      {"Thumb jump beyond, PIC", 10, 'A', true, true, R_ARM_THM_JUMP24, THUMB, false, 0x2000000, STUB_PIC_THUMB_TO_THUMB_V4T, THUMB},
      {"conditional Thumb branch, last offset", 10, 'A', true, false, R_ARM_THM_JUMP19, THUMB, false, 0x100002, STUB_NONE, THUMB},
      {"conditional Thumb branch, beyond", 10, 'A', true, false, R_ARM_THM_JUMP19, THUMB, false, 0x100004, STUB_ABS_THUMB_TO_THUMB_V4T, THUMB},
      {"Thumb jump to ARM", 10, 'A', true, false, R_ARM_THM_JUMP24, ARM, false, 8, STUB_NEAR_THUMB_TO_ARM_V4T, ARM},
      {"ARM call to Thumb, last offset", 10, 'A', true, false, R_ARM_CALL, THUMB, false, 0x2000006, STUB_NONE, THUMB},
      {"ARM call to Thumb, beyond", 10, 'A', true, false, R_ARM_CALL, THUMB, false, 0x2000008, STUB_ABS_ANY_MODE, THUMB},
      {"ARM call to Thumb without BLX", 2, 0, false, false, R_ARM_CALL, THUMB, false, 8, STUB_ABS_ARM_TO_THUMB_V4T, THUMB},
      {"ARM jump to Thumb, always", 10, 'A', true, false, R_ARM_JUMP24, THUMB, false, 8, STUB_ABS_ANY_MODE, THUMB},
      {"ARM jump to Thumb, PIC without BLX", 2, 0, false, true, R_ARM_JUMP24, THUMB, false, 8, STUB_PIC_ARM_TO_THUMB_V4T, THUMB},
      {"ARM call to ARM, last offset", 10, 'A', true, false, R_ARM_CALL, ARM, false, 0x2000004, STUB_NONE, ARM},
      {"ARM call to ARM, beyond", 10, 'A', true, false, R_ARM_CALL, ARM, false, 0x2000008, STUB_ABS_ANY_MODE, ARM},
      {"ARM call to ARM, backwards beyond", 10, 'A', true, true, R_ARM_CALL, ARM, false, -0x2000000, STUB_PIC_ANY_TO_ARM, ARM},
      {"M profile: Thumb call to a symbol marked ARM", 10, 'M', true, false, R_ARM_THM_CALL, ARM, false, 0x2000000, STUB_NONE, ARM},
      {"M profile: ... to an absolute one", 10, 'M', true, false, R_ARM_THM_CALL, ARM, true, 0x2000000, STUB_ABS_THUMB2_ONLY, THUMB},
      {"M profile without Thumb-2", 12, 'M', false, false, R_ARM_THM_CALL, THUMB, false, 0x2000000, STUB_ABS_THUMB1_ONLY, THUMB},
      {"M profile, PIC", 10, 'M', true, true, R_ARM_THM_CALL, THUMB, false, 0x2000000, STUB_PIC_THUMB1_ONLY, THUMB},
      {"a section symbol never gets a stub", 10, 'A', true, false, R_ARM_CALL, BRANCH_TARGET_LONG, false, 0x8000000, STUB_NONE, BRANCH_TARGET_LONG},
      {"not a branch", 10, 'A', true, false, R_ARM_ABS32, THUMB, false, 0x8000000, STUB_NONE, THUMB},
  };
  // Far enough from zero that the backward rows, down to -0x2000000, still give a positive
  // destination address.
  constexpr oxl_vma kAt = 0x4000000;
  for (const selection &r : rows) {
    TearDown();
    SetUp();
    // Architectures 8 and up, except 9 and 12, get Thumb ISA value 3 and the others get 1. So the
    // v7 rows count as Thumb-2, while 2, 4 and 12 do not.
    attributes(r.arch, r.profile, r.arch >= 8 && r.arch != 9 && r.arch != 12 ? 3 : 1);
    // Both options have to be in the table before the choice is made and before the facts are read
    // below, or the row would be tested with the defaults of a new link.
    table()->blx_allowed = r.blx;
    table()->pic_veneers = r.pic;
    asection out{}, text{}, target{};
    // These offsets put the branch exactly at kAt: output section at kAt - 0x100, input section
    // 0x80 into it, and the relocation 0x80 into that. The destination kAt + r.offset is then
    // r.offset away.
    out.vma = kAt - 0x100;
    text.output_section = &out;
    text.output_offset = 0x80;
    text.flags = SEC_EXECUTABLE;
    Elf_Internal_Rela rel{};
    rel.r_offset = 0x80;
    rel.r_info = r.r_type;
    // A copy, because the selection writes the state that the branch or stub will really enter
    // back through the pointer. An M-profile call to an absolute symbol marked ARM comes back as
    // Thumb.
    arm_st_branch_type branch_type = r.branch_type;
    const elf32_arm_stub_type kind =
        arm_select_stub_kind(&info, &text, &rel, STT_FUNC, &branch_type, nullptr, kAt + r.offset,
                             r.absolute ? oxl_abs_section_ptr : &target, nullptr, "f");
    EXPECT_EQ(kind, r.kind) << r.what;
    EXPECT_EQ(branch_type, r.enters) << r.what;

    // Stub planning settles a branch whose offset lies within its reach
    // without asking the choice: within the window the choice must say no
    // stub, and just past either end of a bounded one it must not.
    arm_stub_facts facts;
    // The facts are read once from the finished table and then serve both the reach and every
    // later choice, so they must come after the attributes and options of this row.
    ASSERT_TRUE(arm_read_stub_facts(&info, &facts));
    const arm_branch_reach reach =
        arm_branch_reach_of(facts, &text, r.r_type, STT_FUNC, r.branch_type,
                            r.absolute ? oxl_abs_section_ptr : &target, nullptr, nullptr, 0);
    // With no known reach there is no window to compare, and planning has to ask the choice
    // itself.
    if (!reach.known) continue;
    // Repeats the selection for another distance with everything else equal. The branch state
    // starts afresh on each call, since an earlier call may have changed it.
    const auto choice = [&](std::int64_t offset) {
      arm_st_branch_type type = r.branch_type;
      return arm_select_stub_kind_with(facts, &text, &rel, STT_FUNC, &type, nullptr,
                                       kAt + static_cast<oxl_vma>(offset), r.absolute ? oxl_abs_section_ptr : &target,
                                       nullptr, "f");
    };
    // Checks both directions at once: an offset inside the window must go without a stub, and one
    // outside must have needed one. A window that is too wide would silently lose stubs.
    EXPECT_EQ(r.offset >= reach.low && r.offset <= reach.high, r.kind == STUB_NONE) << r.what;
    // INT64_MIN marks a window without bounds. It has no edges to test, and reach.low - 2 would
    // overflow.
    if (reach.low == INT64_MIN) continue;
    EXPECT_EQ(choice(reach.low), STUB_NONE) << r.what;
    EXPECT_EQ(choice(reach.high), STUB_NONE) << r.what;
    // Two bytes is the smallest step between Thumb destinations, so these are the first offsets
    // past each edge.
    EXPECT_NE(choice(reach.low - 2), STUB_NONE) << r.what;
    EXPECT_NE(choice(reach.high + 2), STUB_NONE) << r.what;
  }
}

// An ARM call to Thumb that can become BLX needs no stub within BLX's
// reach, but the choice first warns of a target file that does not
// interwork: the reach is known only where no such warning is given.
TEST_F(arm_stubs, ArmCallToThumbReachFollowsTheInterworkingWarning) {
  struct row {
    const char *what;
    std::uint64_t target_flags;
    bool warns;
  };
  // The EABI version sits in the top byte of the ELF flags, so 0x05000000 is version 5 and needs
  // no interworking flag. The other two rows have version 0 and differ only in EF_ARM_INTERWORK.
  const row rows[] = {
      {"EABI version 5 target", 0x05000000, false},
      {"old-ABI target that interworks", EF_ARM_INTERWORK, false},
      {"old-ABI target without interworking", 0, true},
  };
  constexpr oxl_vma kAt = 0x4000000;
  for (const row &r : rows) {
    TearDown();
    SetUp();
    attributes(10, 'A', 3);
    table()->blx_allowed = true;
    oxl_elf_data(output)->header.flags = r.target_flags;
    asection out{}, text{}, target{};
    out.vma = kAt - 0x100;
    text.output_section = &out;
    text.output_offset = 0x80;
    text.flags = SEC_EXECUTABLE;
    // The output also stands in as the file that owns the target, so the header flags set above
    // are the ones the interworking check reads.
    target.owner = output;
    Elf_Internal_Rela rel{};
    rel.r_offset = 0x80;
    rel.r_info = R_ARM_CALL;
    arm_stub_facts facts;
    ASSERT_TRUE(arm_read_stub_facts(&info, &facts));
    const arm_branch_reach reach =
        arm_branch_reach_of(facts, &text, R_ARM_CALL, STT_FUNC, BRANCH_TARGET_THUMB, &target, nullptr, nullptr, 0);
    EXPECT_EQ(reach.known, !r.warns) << r.what;
    // Cleared here so that the count below covers the choice alone and not earlier rows.
    capture.messages().clear();
    arm_st_branch_type type = BRANCH_TARGET_THUMB;
    // The warning doesn't change the outcome: a destination 8 bytes away is in reach of BLX, so
    // all three rows get no stub.
    EXPECT_EQ(arm_select_stub_kind_with(facts, &text, &rel, STT_FUNC, &type, nullptr, kAt + 8, &target, output, "f"),
              STUB_NONE)
        << r.what;
    EXPECT_EQ(capture.messages().size(), r.warns ? 1u : 0u) << r.what;
    if (reach.known) {
      EXPECT_GE(8, reach.low) << r.what;
      EXPECT_LE(8, reach.high) << r.what;
    }
  }
}

TEST_F(arm_stubs, KeysAndNames) {
  asection leader{}, target{};
  leader.id = 0x1234;
  target.id = 0x56;
  Elf_Internal_Rela rel{};
  rel.r_info = (7u << 8) | R_ARM_CALL;
  rel.r_addend = 0x10;
  // Builds the key for the current state of rel, which the test changes between calls. The library
  // returns a malloc'd string, released here with free after it is copied.
  auto key = [&](const elf32_arm_link_entry *h, elf32_arm_stub_type kind) {
    std::unique_ptr<char, decltype(&std::free)> name(arm_make_stub_name(&leader, &target, h, &rel, kind), std::free);
    return std::string(name.get());
  };
  // The parts are the leader section's id padded to eight hex digits, the target section's id, the
  // symbol index, the addend in hex and the stub kind in decimal. Two local branches share a stub
  // only if all of these agree.
  EXPECT_EQ(key(nullptr, STUB_ABS_ANY_MODE), "00001234_56:7+10_1");
  rel.r_info = (7u << 8) | R_ARM_TLS_CALL;   // every TLS call goes to the trampoline
  EXPECT_EQ(key(nullptr, STUB_PIC_TLS_ANY), "00001234_56:0+10_13");
  elf32_arm_link_entry *h = elf32_arm_entry(
      elf_entry(oxl_find_link_symbol(info.link_symbols, "callee", true, false, false)));
  ASSERT_NE(h, nullptr);
  // For a global symbol the name replaces both the section id and the symbol index, so calls from
  // different input files can share a stub although their indexes differ.
  EXPECT_EQ(key(h, STUB_PIC_ANY_TO_THUMB), "00001234_callee+10_8");

  struct row {
    const char *symbol;
    unsigned r_type;
    arm_st_branch_type enters;
    const char *name;
  };
  // The suffix follows the change of state: from_thumb for Thumb code entering ARM, from_arm for
  // the reverse, and veneer when the state stays the same. A null symbol name becomes "unnamed".
  const row rows[] = {
      {"f", R_ARM_THM_CALL, BRANCH_TARGET_ARM, "__f_from_thumb"},
      {"f", R_ARM_THM_JUMP19, BRANCH_TARGET_ARM, "__f_from_thumb"},
      {"f", R_ARM_THM_CALL, BRANCH_TARGET_THUMB, "__f_veneer"},
      {"f", R_ARM_JUMP24, BRANCH_TARGET_THUMB, "__f_from_arm"},
      {"f", R_ARM_CALL, BRANCH_TARGET_ARM, "__f_veneer"},
      {nullptr, R_ARM_CALL, BRANCH_TARGET_ARM, "__unnamed_veneer"},
  };
  for (const row &r : rows)
    EXPECT_STREQ(arm_make_stub_symbol_name(output, r.symbol, r.r_type, r.enters), r.name) << r.name;
}

TEST_F(arm_stubs, CortexA8FixFollowsTheArchitectureUnlessGiven) {
  struct row {
    unsigned arch, profile;
    int given, result;
  };
  // A given value of -1 means the user made no choice. The fix then goes on for v7 with profile A
  // or with no profile recorded, and off for v7-R and for architecture 14. An explicit 0 or 1 is
  // kept whatever the architecture.
  const row rows[] = {{10, 'A', -1, 1}, {10, 0, -1, 1}, {10, 'R', -1, 0}, {14, 'A', -1, 0}, {10, 'R', 1, 1},
                      {10, 'A', 0, 0}};
  for (const row &r : rows) {
    TearDown();
    SetUp();
    attributes(r.arch, r.profile, 0);
    table()->fix_cortex_a8 = r.given;
    oxl_elf32_arm_default_cortex_a8_fix(output, &info);
    EXPECT_EQ(table()->fix_cortex_a8, r.result) << r.arch << " " << r.profile;
  }
}

// A branch at 0xffe of a page goes to its veneer in the next page; a veneer
// left in the branch's own page is refused.
TEST_F(arm_stubs, CortexA8BranchRewrittenToItsVeneer) {
  // The text section starts the output at 0x20000, so the branch at 0xffe is at 0x20ffe and its
  // second halfword falls in the next page. The stubs follow directly at 0x21010.
  asection out{}, text{}, stubs{};
  out.vma = 0x20000;
  text.output_section = &out;
  text.size = 0x1010;
  text.owner = output;
  stubs.output_section = &out;
  stubs.output_offset = 0x1010;
  std::vector<oxl_byte> contents(text.size, 0);
  arm_a8_write_state state{&text, contents.data()};

  struct row {
    elf32_arm_stub_type kind;
    std::uint64_t stub_offset;
    bool written;
    std::uint32_t insn;
  };
  // Thumb reads pc as 0x20ffe + 4 = 0x21002. The bl to 0x21010 spans 0xe bytes, or 7 halfwords,
  // hence 0xf807. The blx rounds pc down to 0x21000, so reaching 0x21018 takes 0x18 bytes, or 0xc
  // halfwords, hence 0xe80c.
  const row rows[] = {
      {STUB_A8_BRANCH_LINK, 0, true, 0xf000f807},       // bl 0x21010
      {STUB_A8_BRANCH, 4, true, 0xf000b809},            // b.w 0x21014
      {STUB_A8_BRANCH_LINK_EXCHANGE, 8, true, 0xf000e80c},  // blx from the word-aligned place
      {STUB_A8_BRANCH, -0x20 & 0xffffffffffffULL, false, 0},  // in the branch's own page
  };
  int n = 0;
  for (const row &r : rows) {
    std::string key = "k" + std::to_string(n++);
    // Any unused key will do, as the entry is handed straight to the rewrite and not looked up by
    // name.
    arm_stub_entry *stub = arm_stub_of(oxl_hash_find(&table()->stub_table, key.c_str(), true, true));
    ASSERT_NE(stub, nullptr);
    stub->kind = r.kind;
    stub->home_section = &stubs;
    stub->home_offset = r.written ? r.stub_offset : 0;
    // Moves the veneer to 0x20f00, in the same page as the branch at 0x20ffe. The offset is not
    // put back, so a refused row has to stay last.
    if (!r.written) stubs.output_offset = 0xf00;
    // For a Cortex-A8 stub, this section and branch_source together give the place of the branch
    // to patch.
    stub->target_section = &text;
    stub->branch_source = 0xffe;
    // Clears the previous row's instruction, so that a refused row reads back 0 only if nothing
    // was written.
    std::fill(contents.begin(), contents.end(), 0);
    EXPECT_EQ(arm_redirect_to_cortex_a8_stub(&stub->entry, &state), r.written) << r.kind;
    // Thumb-2 stores the leading halfword first, each halfword little-endian. Bytes 00 f0 07 f8
    // from 0xffe on therefore read as 0xf000f807.
    const std::uint32_t insn = (contents[0xfff] << 24) | (contents[0xffe] << 16) | (contents[0x1001] << 8) |
                               contents[0x1000];
    EXPECT_EQ(insn, r.insn) << r.kind;
    stub->kind = STUB_ABS_ANY_MODE;   // leaves the next rows alone
  }
  EXPECT_NE(capture.all().find("Cortex-A8 erratum stub is allocated in unsafe location"), std::string::npos)
      << capture.all();
}

}  // namespace
