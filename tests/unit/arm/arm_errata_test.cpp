// The VFP11 and STM32L4XX erratum workarounds: which instructions the
// scans find (and where they must not look), the veneers and branches
// written once addresses are known, and inputs that would lead a scan out
// of its section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "arm/arm_link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stub_plan.h"
#include "objlib/elf/elf_support.h"

namespace {

// Emits the low byte first, so 0xE1A00000 becomes 00 00 A0 E1, whatever the byte order of the
// host.
std::vector<oxl_byte> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<oxl_byte> bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<oxl_byte>(w >> (8 * i)));
  return bytes;
}

// Thumb code: each value is one halfword, stored little-endian.
std::vector<oxl_byte> le_halves(std::initializer_list<std::uint32_t> halves) {
  // A 32-bit Thumb instruction is passed as two values, leading halfword first. 0xE8B003FE is
  // given as 0xE8B0, 0x03FE and stored as B0 E8 FE 03, which differs from what le_words would
  // store.
  std::vector<oxl_byte> bytes;
  for (std::uint32_t h : halves) {
    bytes.push_back(static_cast<oxl_byte>(h));
    bytes.push_back(static_cast<oxl_byte>(h >> 8));
  }
  return bytes;
}

// ARM encodings of the VFP instructions the tables use.
constexpr std::uint32_t VMLA_S0_S1_S2 = 0xEE000A81;
// s1 is an input of VMLA_S0_S1_S2, so this write after it makes a hazard. VADD_S2_S3_S4 does the
// same through s2.
constexpr std::uint32_t VADD_S1_S3_S4 = 0xEE710A82;
constexpr std::uint32_t VADD_S2_S3_S4 = 0xEE311A82;
constexpr std::uint32_t VSQRT_S1_S5 = 0xEEF10AE2;
constexpr std::uint32_t VCVT_S0_D1 = 0xEEB70BC1;
constexpr std::uint32_t VCVT_D0_S2 = 0xEEB70AC1;
constexpr std::uint32_t VMUL_S8_S9_S10 = 0xEE244A85;
constexpr std::uint32_t VLDR_S9 = 0xEDD04A00;
constexpr std::uint32_t VLDR_D1 = 0xED901B00;
constexpr std::uint32_t VLDR_S2 = 0xED901A00;
constexpr std::uint32_t MOV_R0_R0 = 0xE1A00000;
// This has the shape of a coprocessor load, but its P, U and W bits are all clear, an addressing
// mode that no VFP load has. The decoder has to reject it and not report a register write.
constexpr std::uint32_t LOAD_MODE_0 = 0x0C100A00;

// Each row gives one instruction word and the three things the hazard scan needs from it: the
// pipeline, the registers written and the registers read.
TEST(ArmVfp11Decode, PipesWritesAndInputs) {
  const struct {
    std::uint32_t insn;
    oxl_arm_vfp11_pipe pipe;
    // One bit for each single-precision register, s0 in bit 0. A double covers two bits, so d2 is
    // 0x30, and a list running past s31 is cut there: 255 words from s1 give 0xFFFFFFFE.
    std::uint32_t mask;
    // Singles are numbered from 0 and doubles from 32, so d2 and d3 appear as 34 and 35.
    std::vector<int> inputs;
  } cases[] = {
      {VMLA_S0_S1_S2, VFP11_PIPE_MULTIPLY, 0x1, {0, 1, 2}},
      {0xEE100AC1, VFP11_PIPE_MULTIPLY, 0x1, {0, 1, 2}},           // vnmla.f32 s0, s1, s2
      {VADD_S1_S3_S4, VFP11_PIPE_MULTIPLY, 0x2, {3, 4}},
      {0xEE221B03, VFP11_PIPE_MULTIPLY, 0xC, {34, 35}},            // vmul.f64 d1, d2, d3
      {0xEE822A83, VFP11_PIPE_DIVIDE, 0x10, {5, 6}},               // vdiv.f32 s4, s5, s6
      {VSQRT_S1_S5, VFP11_PIPE_DIVIDE, 0x2, {}},
      {VCVT_S0_D1, VFP11_PIPE_MULTIPLY, 0x3, {33}},
      {VCVT_D0_S2, VFP11_PIPE_MULTIPLY, 0x1, {}},
      {0xEEB40A60, VFP11_PIPE_MULTIPLY, 0x0, {}},                  // vcmp.f32 s0, s1
      {0xEC410B12, VFP11_PIPE_LOAD_STORE, 0x30, {}},               // vmov d2, r0, r1
      {0xEC410A13, VFP11_PIPE_LOAD_STORE, 0xC0, {}},               // vmov s6, s7, r0, r1
      {0xEC510B12, VFP11_PIPE_LOAD_STORE, 0x0, {}},                // vmov r0, r1, d2
      {0xEC902A04, VFP11_PIPE_LOAD_STORE, 0xF0, {}},               // vldmia r0, {s4-s7}
      {0xECB01B04, VFP11_PIPE_LOAD_STORE, 0x3C, {}},               // vldmia r0!, {d1-d2}
      {0xEDD02A00, VFP11_PIPE_LOAD_STORE, 0x20, {}},               // vldr s5, [r0]
      {0xEE010A90, VFP11_PIPE_LOAD_STORE, 0x8, {}},                // vmov s3, r0
      {0xECDF0AFF, VFP11_PIPE_LOAD_STORE, 0xFFFFFFFE, {}},         // vldmia of 255 words from s1
      {0xEDC00A00, VFP11_PIPE_INVALID, 0x0, {}},                   // vstr s1, [r0]
      {0xEEF10A10, VFP11_PIPE_INVALID, 0x0, {}},                   // vmrs r0, fpscr
      {LOAD_MODE_0, VFP11_PIPE_INVALID, 0x0, {}},                  // no load: just a word
      {0xFE000A81, VFP11_PIPE_INVALID, 0x0, {}},                   // unconditional space
      {MOV_R0_R0, VFP11_PIPE_INVALID, 0x0, {}},
  };
  for (const auto &c : cases) {
    std::uint32_t mask = 0;
    int inputs[3] = {-1, -1, -1};
    // The decoder must set the count even for words it rejects, because the count bounds the range
    // copied out of inputs below.
    int count = -1;
    EXPECT_EQ(oxl_arm_vfp11_insn_decode(c.insn, &mask, inputs, &count), c.pipe) << std::hex << c.insn;
    EXPECT_EQ(mask, c.mask) << std::hex << c.insn;
    EXPECT_EQ(std::vector<int>(inputs, inputs + count), c.inputs) << std::hex << c.insn;
  }
}

// A candidate is reported when a following instruction overwrites one of its inputs. Scalar mode
// looks one instruction ahead and vector mode two, so VMLA, MOV, VADD to s2 is a hit at 0 only in
// vector mode.
TEST(ArmVfp11Scan, FindsTheInstructionsAVeneerMustTakeOver) {
  const struct {
    const char *what;
    std::uint32_t mode;
    std::vector<std::uint32_t> words;
    std::uint64_t end;  // of the run; 0: all the words
    // Offsets of the candidates, not of the overwriting instructions. In the abandoned-candidate
    // row the VMLA at 4 comes to nothing, but the VMUL at 8 reads s9, which the load at 12
    // overwrites, so the answer is 8.
    std::vector<std::uint64_t> found;
  } cases[] = {
      {"next overwrites an input", VFP11_FIX_SCALAR, {VMLA_S0_S1_S2, VADD_S1_S3_S4}, 0, {0}},
      {"next overwrites an input (vector)", VFP11_FIX_VECTOR, {VMLA_S0_S1_S2, VADD_S1_S3_S4}, 0, {0}},
      {"one between (scalar)", VFP11_FIX_SCALAR, {VMLA_S0_S1_S2, MOV_R0_R0, VADD_S2_S3_S4}, 0, {}},
      {"one between (vector)", VFP11_FIX_VECTOR, {VMLA_S0_S1_S2, MOV_R0_R0, VADD_S2_S3_S4}, 0, {0}},
      {"two between (vector)", VFP11_FIX_VECTOR, {VMLA_S0_S1_S2, MOV_R0_R0, MOV_R0_R0, VADD_S2_S3_S4}, 0, {}},
      {"an abandoned candidate's successor is one too", VFP11_FIX_VECTOR,
       {MOV_R0_R0, VMLA_S0_S1_S2, VMUL_S8_S9_S10, VLDR_S9}, 0, {8}},
      {"a square root reads nothing", VFP11_FIX_SCALAR, {VSQRT_S1_S5, VLDR_S2}, 0, {}},
      {"a square root's write counts", VFP11_FIX_SCALAR, {VMLA_S0_S1_S2, VSQRT_S1_S5}, 0, {0}},
      {"double to single reads its source", VFP11_FIX_SCALAR, {VCVT_S0_D1, VLDR_D1}, 0, {0}},
      {"single to double reads nothing", VFP11_FIX_SCALAR, {VCVT_D0_S2, VLDR_S2}, 0, {}},
      {"a word that is no load", VFP11_FIX_SCALAR, {LOAD_MODE_0, VMLA_S0_S1_S2, LOAD_MODE_0}, 0, {}},
      {"the run ends inside the overwrite", VFP11_FIX_SCALAR, {VMLA_S0_S1_S2, VADD_S1_S3_S4}, 7, {}},
      {"the run ends inside the candidate", VFP11_FIX_SCALAR, {VMLA_S0_S1_S2}, 3, {}},
  };
  for (const auto &c : cases) {
    std::vector<oxl_byte> bytes;
    for (std::uint32_t w : c.words) {
      const std::vector<oxl_byte> one = le_words({w});
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    std::vector<std::uint64_t> found;
    // An end that is not a multiple of four cuts off the last word. With 7 the VADD in bytes 4 to
    // 7 is incomplete and must not be read, so the VMLA before it is no hit.
    arm_vfp11_scan_run(bytes.data(), {0, c.end != 0 ? c.end : bytes.size()}, false, c.mode, found);
    EXPECT_EQ(found, c.found) << c.what;
  }
}

TEST(ArmVfp11Scan, ReadsBigEndianCodeInItsOrder) {
  // The same VMLA and VADD as in the first row of the table above, stored high byte first, so the
  // same hit at 0 is expected.
  const std::vector<oxl_byte> bytes = {0xEE, 0x00, 0x0A, 0x81, 0xEE, 0x71, 0x0A, 0x82};
  std::vector<std::uint64_t> found;
  arm_vfp11_scan_run(bytes.data(), {0, 8}, true, VFP11_FIX_SCALAR, found);
  EXPECT_EQ(found, std::vector<std::uint64_t>{0});
}

// A span runs from its start to the start of the next span or to the end of the section, whichever
// comes first. With code at 0, data at 4 and code at 8 in 16 bytes, the code runs are 0 to 4 and 8
// to 16.
TEST(ArmCodeRuns, SpansAreJoinedSplitAndKeptInTheSection) {
  const struct {
    const char *what;
    // Span starts may lie at or beyond the section size, as they come from symbols in the input.
    // Such spans must yield no run and must not stretch the one before them.
    std::vector<arm_mapping_span> map;
    std::uint64_t size;
    char type;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  } cases[] = {
      {"one span to the end", {{0, 'a'}}, 12, 'a', {{0, 12}}},
      {"data splits code", {{0, 'a'}, {4, 'd'}, {8, 'a'}}, 16, 'a', {{0, 4}, {8, 16}}},
      {"neighbours of a kind join", {{0, 'a'}, {8, 'a'}}, 16, 'a', {{0, 16}}},
      {"only the kind asked for", {{0, 't'}, {6, 'a'}, {10, 'd'}}, 16, 't', {{0, 6}}},
      {"a span past the end", {{0, 'a'}, {64, 'a'}}, 16, 'a', {{0, 16}}},
      {"the next span past the end", {{8, 'a'}, {64, 'd'}}, 16, 'a', {{8, 16}}},
      {"a span at the end", {{0, 'd'}, {16, 'a'}}, 16, 'a', {}},
      {"empty spans", {{4, 'a'}, {4, 'd'}}, 16, 'a', {}},
  };
  for (const auto &c : cases) {
    // The table is const while extra.map takes a writable pointer, so each case works on a copy.
    // The copy must outlive the call to arm_code_runs.
    std::vector<arm_mapping_span> map = c.map;
    elf32_arm_section_extra extra{};
    extra.map = map.data();
    extra.map_count = static_cast<std::uint32_t>(map.size());
    extra.map_capacity = extra.map_count;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (const arm_code_run &run : arm_code_runs(&extra, c.size, c.type)) runs.emplace_back(run.start, run.end);
    EXPECT_EQ(runs, c.runs) << c.what;
  }
}

// Encodings of the Thumb-2 loads the STM32L4XX tables use.
constexpr std::uint32_t LDMIA_R0W_R1_R9 = 0xE8B003FE;   // ldmia.w r0!, {r1-r9}
// The mask 0x01FE names eight registers, which the default mode leaves alone; only
// STM32L4XX_FIX_ALL reports this load. The nine registers of 0x03FE are past the limit.
constexpr std::uint32_t LDMIA_R0_R1_R8 = 0xE89001FE;    // ldmia.w r0, {r1-r8}
constexpr std::uint32_t VLDMIA_R0W_S0_S19 = 0xECB00A14;  // vldmia r0!, {s0-s19}

// Only the instruction form counts here, not the number of registers or the write-back. Stores and
// single-register loads have to come out as STM32_LOAD_NONE.
TEST(ArmStm32l4xx, RecognisesTheLoadsItSplits) {
  const struct {
    std::uint32_t insn;
    arm_stm32_load_kind kind;
  } cases[] = {
      {LDMIA_R0W_R1_R9, STM32_LOAD_LDMIA},
      {LDMIA_R0_R1_R8, STM32_LOAD_LDMIA},
      {0xE93003FE, STM32_LOAD_LDMDB},       // ldmdb r0!, {r1-r9}
      {VLDMIA_R0W_S0_S19, STM32_LOAD_VLDM},
      {0xEC900A14, STM32_LOAD_VLDM},        // vldmia r0, {s0-s19}
      {0xED300A14, STM32_LOAD_VLDM},        // vldmdb r0!, {s0-s19}
      {0xED900A00, STM32_LOAD_NONE},        // vldr s0, [r0]
      {0xE8A003FE, STM32_LOAD_NONE},        // stmia r0!, {r1-r9}
      {0xF8D00000, STM32_LOAD_NONE},        // ldr.w r0, [r0]
  };
  // The word has the leading Thumb halfword in its upper half, the form in which the scan also
  // reports its hits.
  for (const auto &c : cases) EXPECT_EQ(arm_stm32l4xx_load_kind(c.insn), c.kind) << std::hex << c.insn;
}

// The scan has to follow instruction lengths and IT blocks to tell where each load stands. A run
// that ends between the halves of a load gives no hit for it.
TEST(ArmStm32l4xx, ScanFindsLoadsAndTheirPlaceInItBlocks) {
  const struct {
    const char *what;
    std::uint32_t mode;
    std::vector<std::uint32_t> halves;
    std::uint64_t end;  // of the run; 0: all of it
    // The last field is true only for a load with more of its IT block after it. After 0xBF04,
    // which covers two instructions, a load in the first slot gets true; a load in the last slot
    // or after the block gets false.
    std::vector<arm_stm32l4xx_hit> found;
  } cases[] = {
      {"nine registers", STM32L4XX_FIX_DEFAULT, {0xE8B0, 0x03FE, 0x4770}, 0, {{0, LDMIA_R0W_R1_R9, false}}},
      {"eight registers", STM32L4XX_FIX_DEFAULT, {0xE890, 0x01FE}, 0, {}},
      {"eight registers, all mode", STM32L4XX_FIX_ALL, {0xE890, 0x01FE}, 0, {{0, LDMIA_R0_R1_R8, false}}},
      {"twenty words", STM32L4XX_FIX_DEFAULT, {0x4770, 0xECB0, 0x0A14}, 0, {{2, VLDMIA_R0W_S0_S19, false}}},
      {"last of an IT block", STM32L4XX_FIX_DEFAULT, {0xBF08, 0xE8B0, 0x03FE}, 0, {{2, LDMIA_R0W_R1_R9, false}}},
      {"first of two in an IT block", STM32L4XX_FIX_DEFAULT, {0xBF04, 0xE8B0, 0x03FE, 0x4608}, 0,
       {{2, LDMIA_R0W_R1_R9, true}}},
      {"after the IT block", STM32L4XX_FIX_DEFAULT, {0xBF04, 0x4608, 0x4608, 0xE8B0, 0x03FE}, 0,
       {{6, LDMIA_R0W_R1_R9, false}}},
      {"the run ends inside the load", STM32L4XX_FIX_DEFAULT, {0x4770, 0xE8B0, 0x03FE}, 4, {}},
      {"a first halfword at the end", STM32L4XX_FIX_DEFAULT, {0x4770, 0xE8B0}, 0, {}},
  };
  for (const auto &c : cases) {
    std::vector<oxl_byte> bytes;
    for (std::uint32_t h : c.halves) {
      const std::vector<oxl_byte> one = le_halves({h});
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    std::vector<arm_stm32l4xx_hit> found;
    arm_stm32l4xx_scan_run(bytes.data(), {0, c.end != 0 ? c.end : bytes.size()}, false, c.mode, found);
    // The sizes must agree before the loop indexes both lists, so this is an assertion that ends
    // the test.
    ASSERT_EQ(found.size(), c.found.size()) << c.what;
    for (std::size_t i = 0; i < found.size(); i++) {
      EXPECT_EQ(found[i].offset, c.found[i].offset) << c.what;
      EXPECT_EQ(found[i].insn, c.found[i].insn) << c.what;
      EXPECT_EQ(found[i].in_it_block, c.found[i].in_it_block) << c.what;
    }
  }
}

// Handed to arm_stm32l4xx_make_veneer as the routine that stores the halfwords of the veneer, here
// in little-endian order.
void store_le16(std::uint64_t v, void *p) { oxl_store_le16(v, p); }

// The veneer at 0x2000 of a load at 0x1000: its halfwords.
TEST(ArmStm32l4xx, VeneersSplitLoadsAndBranchBack) {
  // B.W from 0x2000 + position to 0x1004.
  auto back_from = [](std::uint32_t pos) -> std::vector<std::uint32_t> {
    // Thumb reads PC as the branch address plus 4. From position 4 the distance is 0x1004 - 0x2008
    // = -0x1004, which encodes as 0xF7FE, 0xBFFE; each further two bytes lower the second halfword
    // by one. A position outside the list yields no halfwords and makes the comparison fail.
    switch (pos) {
      case 4: return {0xF7FE, 0xBFFE};
      case 8: return {0xF7FE, 0xBFFC};
      case 10: return {0xF7FE, 0xBFFB};
      case 12: return {0xF7FE, 0xBFFA};
      case 16: return {0xF7FE, 0xBFF8};
      default: return {};
    }
  };
  // Joins the pieces of a veneer in order. The argument of back_from has to equal the byte length
  // of the pieces before it, as that is where the branch stands.
  auto cat = [](std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Undefined instructions fill a veneer up to its fixed size, 16 bytes for LDM and 24 for VLDM.
  // Where the branch back ends at byte 14, the 16-bit form 0xDE00 fills the last halfword.
  const std::vector<std::uint32_t> udf = {0xF7F0, 0xA000};
  const struct {
    const char *what;
    std::uint32_t insn;
    // Split core loads part at r7: the mask 0x03FE becomes 0x007E and 0x0380. Ascending loads take
    // the low part first and LDMDB the high part, since its base moves down. VLDM goes in steps of
    // eight words, so s0-s19 is 8 + 8 + 4, and without write-back 80 bytes are taken off the base
    // again. A load that includes pc needs no branch back.
    std::vector<std::uint32_t> halves;  // empty: refused
  } cases[] = {
      {"ldmia r0!, {r1-r9}", LDMIA_R0W_R1_R9, cat({{0xE8B0, 0x007E, 0xE8B0, 0x0380}, back_from(8), udf})},
      {"ldmia r0, {r1-r8}", LDMIA_R0_R1_R8, cat({{0xE890, 0x01FE}, back_from(4), udf, udf})},
      {"ldmia r0, {r1-r9}: r7 takes the base", 0xE89003FE,
       cat({{0x4607, 0xE8B7, 0x007E, 0xE897, 0x0380}, back_from(10), {0xDE00}})},
      {"ldmia r0, {r0-r7, r9}: r7 takes the base", 0xE89002FF,
       cat({{0x4607, 0xE8B7, 0x007F, 0xE897, 0x0280}, back_from(10), {0xDE00}})},
      {"ldmia r9, {r0-r7, r9}: the base is its own scratch", 0xE89902FF,
       cat({{0xE8B9, 0x007F, 0xE899, 0x0280}, back_from(8), udf})},
      {"ldmia r0!, {r1-r7, r9, pc}: no branch back", 0xE8B082FE,
       cat({{0xE8B0, 0x007E, 0xE8B0, 0x8280}, udf, udf})},
      {"ldmdb r0!, {r1-r9}", 0xE93003FE, cat({{0xE930, 0x0380, 0xE930, 0x007E}, back_from(8), udf})},
      {"ldmdb r0, {r1-r9}", 0xE91003FE,
       cat({{0x4601, 0xE931, 0x0380, 0xE911, 0x007E}, back_from(10), {0xDE00}})},
      {"ldmdb r0, {r1-r7, r9, pc}", 0xE91082FE,
       cat({{0xF1A0, 0x0724, 0xE8B7, 0x007E, 0xE897, 0x8280}, udf})},
      {"vldmia r0!, {s0-s19}", VLDMIA_R0W_S0_S19,
       cat({{0xECB0, 0x0A08, 0xECB0, 0x4A08, 0xECB0, 0x8A04}, back_from(12), udf, udf})},
      {"vldmia r0, {s0-s19}: the base goes back", 0xEC900A14,
       cat({{0xECB0, 0x0A08, 0xECB0, 0x4A08, 0xECB0, 0x8A04, 0xF1A0, 0x0050}, back_from(16), udf})},
      {"vldmdb r0!, {s0-s19}: highest registers first", 0xED300A14,
       cat({{0xED30, 0x8A04, 0xED30, 0x4A08, 0xED30, 0x0A08}, back_from(12), udf, udf})},
      {"ldmia r0!, {r0-r8}: base loaded and written back", 0xE8B001FF, {}},
      {"ldmia r0, {r1-r7, lr, pc}", 0xE890C0FE, {}},
      {"vldmia r0!, {s0-s63}: more than the veneer holds", 0xECB00A40, {}},
  };
  for (const auto &c : cases) {
    // 24 bytes is the larger of the two veneer sizes. The 0xAA fill shows whether a 16-byte LDM
    // veneer writes beyond its end.
    std::vector<oxl_byte> veneer(24, 0xAA);
    const bool made = arm_stm32l4xx_make_veneer(c.insn, 0x1000, 0x2000, veneer.data(), store_le16);
    EXPECT_EQ(made, !c.halves.empty()) << c.what;
    // A refused load has no expected halfwords, so only the return value is checked for it.
    if (!made) continue;
    std::vector<std::uint32_t> halves;
    for (std::size_t i = 0; i < c.halves.size(); i++) halves.push_back(veneer[2 * i] | veneer[2 * i + 1] << 8);
    EXPECT_EQ(halves, c.halves) << c.what;
    // Nothing past the veneer's own size.
    for (std::size_t i = c.halves.size() * 2; i < veneer.size(); i++) EXPECT_EQ(veneer[i], 0xAA) << c.what;
  }
}

// Whole inputs: an ARM or Thumb fixture linked as its own glue owner, its
// code sections in one output section one after the other.
std::vector<std::string> printed;
// Formats what the library passes the link callbacks: the directives the
// erratum messages use, %X shown as it is.
void record_print_error(const char *format, ...) {
  // Directives are matched by prefix after the percent sign. One that is not handled here is
  // dropped without taking its argument, which would put the later arguments out of step, so a new
  // directive in the messages needs its own branch.
  std::string out;
  va_list ap;
  va_start(ap, format);
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const std::string rest = p + 1;
    auto starts = [&](const char *d) { return rest.rfind(d, 0) == 0; };
    if (starts("X")) {
      out += "%X";
    } else if (starts("pB")) {
      // Only the part after the last slash is kept, so the expected text does not depend on the
      // directory of the fixtures.
      const char *name = va_arg(ap, oxl *)->filename;
      out += std::strrchr(name, '/') != nullptr ? std::strrchr(name, '/') + 1 : name;
      p++;
    } else if (starts("pA")) {
      out += va_arg(ap, asection *)->name;
      // Skips the second letter of the directive; the shared step at the end of the loop body
      // skips the first.
      p++;
    } else if (starts("#x")) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%#x", va_arg(ap, unsigned));
      out += buffer;
      p++;
    } else if (starts("s")) {
      out += va_arg(ap, const char *);
    }
    p++;
  }
  va_end(ap);
  printed.push_back(out);
}

// The tests follow the order of a real link: link() opens the fixture, place() gives addresses,
// the scan records hazards and sizes the veneer section, place() runs again, the fix step resolves
// the veneer symbols, and elf32_arm_write_section patches the bytes.
struct ErratumLink : armlinktest::ArmLink {
  // info.callbacks points at this member, so it has to live as long as info does.
  oxl_link_callback_table callbacks{};
  asection *out_text = nullptr;
  asection *veneers = nullptr;

  void link(const char *fixture, const char *veneer_section) {
    open("elf32-littlearm", fixture, OXL_OUTPUT_EXECUTABLE, "arm-errata");
    printed.clear();
    callbacks.print_error = record_print_error;
    info.callbacks = &callbacks;
    // The scan looks for the veneer section through the glue owner; with none set it fails, as
    // Vfp11WithoutVeneerSectionTheScanFails shows.
    htab()->glue_owner = input;
    veneers = oxl_make_section_always_with_flags(input, veneer_section, 0x10411b);
    ASSERT_NE(veneers, nullptr);
    out_text = oxl_make_section_always_with_flags(output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE);
    ASSERT_NE(out_text, nullptr);
    out_text->vma = 0x8000;
    // The scans work on the code and data spans these symbols give, so they have to be read before
    // any scan.
    oxl_elf32_arm_read_mapping_symbols(input);
  }
  // Places every code section (the veneers last) in .text.
  void place() {
    std::uint64_t at = 0;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      // The veneers are held back for the end, so their growth during the scan does not move the
      // code sections already placed.
      if ((sec->flags & SEC_EXECUTABLE) == 0 || sec == veneers) continue;
      sec->output_section = out_text;
      sec->output_offset = at;
      // Rounds up to a multiple of four, so a Thumb section of 10 bytes takes 12 and the next
      // section starts word-aligned.
      at += (sec->size + 3) & ~std::uint64_t{3};
    }
    veneers->output_section = out_text;
    veneers->output_offset = at;
  }
  // Reads the section as it is in the input. Edits made by elf32_arm_write_section go to the
  // caller's buffer, so a second call gives the original bytes for comparison.
  std::vector<oxl_byte> contents(asection *sec) {
    std::vector<oxl_byte> bytes(sec->size);
    if (!bytes.empty()) {
      EXPECT_TRUE(oxl_fetch_section_contents(input, sec, bytes.data(), 0, sec->size));
    }
    return bytes;
  }
  // Adds the counts of both errata; each test runs one kind of scan, so the other adds nothing. A
  // name the fixture lacks also counts as 0.
  std::uint32_t count(const char *name) {
    asection *sec = oxl_find_section(input, name);
    if (sec == nullptr) return 0;
    return arm_section_extra(sec)->vfp11_erratum_count + arm_section_extra(sec)->stm32l4xx_erratum_count;
  }
  // Looks the name up without creating it. An entry of whatever kind is enough, so this shows that
  // the name was entered, not that it has a value.
  bool defined(const char *name) {
    return oxl_find_link_symbol(info.link_symbols, name, false, false, false) != nullptr;
  }
};

TEST_F(ErratumLink, Vfp11VeneersOnlyWhereCodeRunsOn) {
  link("vfp11.o", ".vfp11_veneer");
  const struct {
    std::uint32_t mode;
    std::uint32_t next, gap, pool, end;
  } cases[] = {{VFP11_FIX_SCALAR, 1, 0, 0, 0}, {VFP11_FIX_VECTOR, 1, 1, 0, 0}};
  for (const auto &c : cases) {
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      // The scan adds to what a section already holds, so the records of the previous mode are
      // dropped before the next pass.
      arm_section_extra(sec)->vfp11_erratum_count = 0;
      arm_section_extra(sec)->vfp11_errata = nullptr;
    }
    place();
    htab()->vfp11_mode = c.mode;
    // The link-wide count is not reset, because it numbers the veneers. The scalar pass makes
    // veneer 0 and the vector pass veneers 1 and 2, hence the difference taken below.
    const std::uint32_t before = htab()->vfp11_fix_count;
    ASSERT_TRUE(oxl_elf32_arm_find_vfp11_hazards(input, &info));
    EXPECT_EQ(count(".text.next"), c.next);
    EXPECT_EQ(count(".text.gap"), c.gap);
    EXPECT_EQ(count(".text.pool"), c.pool);
    EXPECT_EQ(count(".text.end") + count(".text.start"), c.end);
    EXPECT_EQ(htab()->vfp11_fix_count - before, c.next + c.gap);
  }
  // Each VFP11 veneer is two words: the instruction moved out of line and the branch back.
  EXPECT_EQ(veneers->size, 8u * htab()->vfp11_fix_count);
  EXPECT_TRUE(defined("__vfp11_veneer_0"));
  EXPECT_TRUE(defined("__vfp11_veneer_0_r"));
  EXPECT_TRUE(defined("$a"));
  // Numbers are never given twice.
  EXPECT_TRUE(defined("__vfp11_veneer_2_r"));
}

TEST_F(ErratumLink, Vfp11BranchAndVeneerAreWrittenAtTheirAddresses) {
  link("vfp11.o", ".vfp11_veneer");
  htab()->vfp11_mode = VFP11_FIX_SCALAR;
  place();
  ASSERT_TRUE(oxl_elf32_arm_find_vfp11_hazards(input, &info));
  // The scan has given the veneer section its size, so the layout is done again before the fix
  // step turns veneer symbols into addresses.
  place();
  ASSERT_TRUE(oxl_elf32_arm_vfp11_fix_veneer_locations(input, &info));
  EXPECT_TRUE(printed.empty());

  asection *next = oxl_find_section(input, ".text.next");
  std::vector<oxl_byte> code = contents(next);
  // The buffer is patched in place; the section contents held by the input are not what is
  // compared.
  elf32_arm_write_section(output, &info, next, code.data());
  // The instruction at .text.next+0 branches to the veneer.
  const std::uint64_t insn = next->output_section->vma + next->output_offset;
  const std::uint64_t veneer = veneers->output_section->vma + veneers->output_offset;
  // An ARM branch holds a signed count of words from its own address plus 8, in the low 24 bits.
  const std::uint32_t to = static_cast<std::uint32_t>((veneer - insn - 8) >> 2) & 0xFFFFFF;
  // Only the first word changes, to an unconditional B. The VADD and the return after it must stay
  // as they were.
  EXPECT_EQ(code, le_words({0xEA000000u | to, VADD_S1_S3_S4, 0xE12FFF1E}));

  std::vector<oxl_byte> bytes(veneers->size);
  elf32_arm_write_section(output, &info, veneers, bytes.data());
  // The branch back is the second word of the veneer, so PC reads as veneer + 4 + 8. Its target is
  // insn + 4, the instruction after the one that was moved.
  const std::uint32_t back = static_cast<std::uint32_t>((insn + 4 - veneer - 12) >> 2) & 0xFFFFFF;
  EXPECT_EQ(bytes, le_words({VMLA_S0_S1_S2, 0xEA000000u | back}));
}

TEST_F(ErratumLink, Vfp11MissingVeneerSymbolFailsTheLink) {
  link("vfp11.o", ".vfp11_veneer");
  htab()->vfp11_mode = VFP11_FIX_SCALAR;
  place();
  ASSERT_TRUE(oxl_elf32_arm_find_vfp11_hazards(input, &info));
  // The veneer's section left the output.
  oxl_find_link_symbol(info.link_symbols, "__vfp11_veneer_0", false, false, false)->kind = OXL_LINK_UNDEFINED;
  EXPECT_FALSE(oxl_elf32_arm_vfp11_fix_veneer_locations(input, &info));
  // One message only: the symbol __vfp11_veneer_0_r for the way back is still defined and gives no
  // complaint.
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("unable to find VFP11 veneer `__vfp11_veneer_0'"), std::string::npos) << printed[0];
  // The message has to open with %X, which record_print_error keeps as text so that it can be
  // checked here.
  EXPECT_EQ(printed[0].rfind("%X", 0), 0u);
  // The unresolved branch is left alone.
  asection *next = oxl_find_section(input, ".text.next");
  std::vector<oxl_byte> code = contents(next);
  const std::vector<oxl_byte> original = code;
  elf32_arm_write_section(output, &info, next, code.data());
  EXPECT_EQ(code, original);
}

TEST_F(ErratumLink, Vfp11WithoutVeneerSectionTheScanFails) {
  link("vfp11.o", ".vfp11_veneer");
  htab()->glue_owner = nullptr;
  htab()->vfp11_mode = VFP11_FIX_SCALAR;
  place();
  EXPECT_FALSE(oxl_elf32_arm_find_vfp11_hazards(input, &info));
  // Off, nothing is looked at.
  htab()->vfp11_mode = VFP11_FIX_NONE;
  // The glue owner is still null at this point, so success shows that the scan returns before it
  // needs the veneer section.
  EXPECT_TRUE(oxl_elf32_arm_find_vfp11_hazards(input, &info));
}

TEST_F(ErratumLink, Vfp11FixSettingFollowsTheArchitecture) {
  link("vfp11.o", ".vfp11_veneer");
  const struct {
    unsigned arch;
    // The default settles to no fix in both rows that use it. A mode chosen explicitly is kept,
    // and for architecture value 10 it also draws a warning.
    std::uint32_t mode, settled;
    bool warns;
  } cases[] = {
      {6, VFP11_FIX_DEFAULT, VFP11_FIX_NONE, false},
      {6, VFP11_FIX_VECTOR, VFP11_FIX_VECTOR, false},
      {10, VFP11_FIX_DEFAULT, VFP11_FIX_NONE, false},
      {10, VFP11_FIX_SCALAR, VFP11_FIX_SCALAR, true},
  };
  for (const auto &c : cases) {
    oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, 6, c.arch);
    htab()->vfp11_mode = c.mode;
    // Created anew in each round, so the message count covers only this case.
    oxltest::MessageCapture capture;
    oxl_elf32_arm_check_vfp11_fix_setting(output, &info);
    EXPECT_EQ(htab()->vfp11_mode, c.settled) << c.arch;
    EXPECT_EQ(capture.messages().size(), c.warns ? 1u : 0u) << c.arch;
  }
}

TEST_F(ErratumLink, Stm32l4xxVeneersAndTheItBlockError) {
  link("stm32.o", ".text.stm32l4xx_veneer");
  htab()->stm32l4xx_mode = STM32L4XX_FIX_DEFAULT;
  place();
  // The scan returns true even though one load cannot be given a veneer; that failure is reported
  // through print_error and checked below.
  ASSERT_TRUE(oxl_elf32_arm_find_stm32l4xx_hazards(input, &info));
  // The nine-register load and the VLDM; the eight-register load stays.
  EXPECT_EQ(count(".text.loads"), 2u);
  // In the IT blocks: the last slot gets one, the first slot an error.
  EXPECT_EQ(count(".text.it"), 1u);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0],
            "%Xstm32.o(.text.it+0x8): error: multiple load detected in non-last IT block instruction: STM32L4XX "
            "veneer cannot be generated; use trellis option -mrestrict-it to generate only one instruction per "
            "IT block\n");
  // 16 bytes for the nine-register load, 24 for the VLDM and 16 for the load in the last IT slot.
  // The load that drew the error takes no room.
  EXPECT_EQ(veneers->size, 16u + 24u + 16u);
  EXPECT_TRUE(defined("$t"));

  place();
  ASSERT_TRUE(oxl_elf32_arm_stm32l4xx_fix_veneer_locations(input, &info));
  asection *loads = oxl_find_section(input, ".text.loads");
  std::vector<oxl_byte> code = contents(loads);
  elf32_arm_write_section(output, &info, loads, code.data());
  // Both loads became B.W; the eight-register load and the return stay.
  const std::vector<oxl_byte> original = contents(loads);
  // code[1] is the high byte of the first halfword, and the mask keeps the five leading bits,
  // 11110, of a 32-bit Thumb branch. The sign bit below them depends on the distance and is left
  // out.
  EXPECT_EQ((code[1] & 0xF8), 0xF0);
  // The high byte of the second halfword: bits 15, 14 and 12 must read 1, 0, 1 for B.W. Bit 13
  // belongs to the offset, so 0xD0 masks it out.
  EXPECT_EQ((code[3] & 0xD0), 0x90);
  EXPECT_TRUE(std::equal(code.begin() + 4, code.begin() + 8, original.begin() + 4));
  // The VLDM stands at offset 8, after the two four-byte loads, and gets the same two checks.
  EXPECT_EQ((code[9] & 0xF8), 0xF0);
  EXPECT_EQ((code[11] & 0xD0), 0x90);

  std::vector<oxl_byte> bytes(veneers->size, 0);
  elf32_arm_write_section(output, &info, veneers, bytes.data());
  // Veneers were numbered in scan order and laid out in it: the first
  // (the nine-register load) splits at r7.
  const std::uint64_t first =
      oxl_find_link_symbol(info.link_symbols, "__stm32l4xx_veneer_0", false, false, false)->val.value;
  // Only the two split loads are compared, 0x007E for r1-r6 and 0x0380 for r7-r9. The branch back
  // that follows depends on the layout.
  EXPECT_EQ(std::vector<oxl_byte>(bytes.begin() + first, bytes.begin() + first + 8),
            le_halves({0xE8B0, 0x007E, 0xE8B0, 0x0380}));
}

}  // namespace

// The Cortex-A8 scan decodes a section's Thumb code once and keeps where
// its branches are for the later layouts stub planning tries: with the kept
// decoding every layout must give the fixes a fresh scan gives, including
// after the branches have moved off the ends of their pages and back.
TEST_F(ErratumLink, CortexA8SitesKeptAcrossLayoutsGiveTheFixesOfAFreshScan) {
  open("elf32-littlearm", "a8.o", OXL_OUTPUT_EXECUTABLE, "arm-stubs");
  out_text = oxl_make_section_always_with_flags(output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE);
  ASSERT_NE(out_text, nullptr);
  oxl_elf32_arm_read_mapping_symbols(input);
  asection *text = oxl_find_section(input, ".text");
  ASSERT_NE(text, nullptr);
  text->output_section = out_text;
  // With the section at offset 0, changing the address of out_text is enough to move each branch
  // relative to its page.
  text->output_offset = 0;

  const auto offsets = [](const std::vector<a8_fix_plan> &fixes) {
    std::vector<std::uint64_t> at;
    for (const a8_fix_plan &fix : fixes) at.push_back(fix.offset);
    return at;
  };
  // Shared by all the layouts below, so only the first scan has to decode the section and the
  // later ones start from the stored sites.
  a8_input_sites kept;
  // A fix is due when a 32-bit branch starts in the last halfword of a 4 KiB page. At 0x20000 the
  // branch at 0xffe stands at 0x20ffe and crosses into the next page; at 0x20002 it starts at
  // 0x21000 and does not. The last layout puts the branches back on page ends after a layout
  // without fixes.
  const struct {
    oxl_vma vma;
    std::vector<std::uint64_t> fixed;  // offsets of the branches given veneers
  } layouts[] = {{0x20002, {}}, {0x20000, {0xffe, 0x1ffe}}, {0x20004, {}}, {0x21000, {0xffe, 0x1ffe}}};
  for (const auto &layout : layouts) {
    out_text->vma = layout.vma;
    std::vector<a8_branch_candidate> candidates;
    std::vector<a8_fix_plan> with_kept, fresh;
    ASSERT_TRUE(arm_a8_scan_input(input, &info, candidates, with_kept, kept));
    // Empty on each pass, which forces a full decoding and gives the result the kept sites are
    // measured against.
    a8_input_sites none;
    ASSERT_TRUE(arm_a8_scan_input(input, &info, candidates, fresh, none));
    EXPECT_EQ(offsets(with_kept), layout.fixed) << std::hex << layout.vma;
    EXPECT_EQ(offsets(with_kept), offsets(fresh)) << std::hex << layout.vma;
    // The checks above do not stop the test when the lists differ in length, so the loop is
    // bounded by both.
    for (std::size_t i = 0; i < with_kept.size() && i < fresh.size(); i++) {
      EXPECT_EQ(with_kept[i].branch_insn, fresh[i].branch_insn);
      EXPECT_EQ(with_kept[i].target_offset, fresh[i].target_offset);
      EXPECT_EQ(with_kept[i].kind, fresh[i].kind);
    }
  }
  EXPECT_EQ(kept.sections.size(), 1u);  // .text, decoded once
}
