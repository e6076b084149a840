// ARM TLS relocations in a final link: the GOT entries of each dynamic
// model written once with their dynamic relocations, module-relative and
// thread-pointer-relative values, TLS descriptors and the calls to the TLS
// trampoline, and the rewriting of descriptor sequences outside shared
// libraries.
#include "arm/arm_got_test_support.h"
#include "objlib/arm/link/arm_link_table.h"

namespace {

using armgottest::kText;
using armgottest::records;
using armgottest::rel_record;

// Applies ARM TLS relocations to fields in a small text section and checks the field, the GOT
// words and the dynamic relocations that result. A test picks the kind of output, gives a symbol
// its GOT kinds and offset through tls_global or tls_local, puts an instruction or addend in the
// contents and calls relocate. The low bit of a GOT offset records that the entry is already
// written, and tlsdesc_next_index is the next free descriptor slot in .rel.plt; both outlive a
// call, so repeated references and row loops depend on them. The last tests call the sequence
// rewriter directly.
struct arm_tls : armgottest::ArmGotLink {
  // A global TLS symbol with its GOT entries at `got_offset`.
  elf_link_hash_entry *tls_global(std::uint8_t kind, std::uint64_t got_offset, std::int64_t dynsym = 5) {
    // A dynsym of -1 leaves the symbol without a dynamic symbol index, so no dynamic relocation
    // can name it.
    elf_link_hash_entry *h = global("tv", OXL_LINK_DEFINED, dynsym);
    h->got_use.offset = got_offset;
    // The kind is a set of bits, so one symbol can have a general-dynamic pair, an initial-exec
    // word and a descriptor together.
    elf32_arm_entry(h)->got_tls_kind = kind;
    return h;
  }
  void tls_local(std::uint8_t kind, std::uint64_t got_offset, std::uint64_t desc_offset = 0) {
    // Setting the offset also clears the written mark in its low bit, so a row loop that calls
    // this again gets its entry written again.
    local_got(1) = got_offset;
    locals()->local_got_tls_kinds[1] = kind;
    locals()->local_tlsdesc_got_offsets[1] = desc_offset;
  }
  // The descriptor layout: an 8-byte jump table, the descriptor first after
  // it, its relocation in the second slot of .rel.plt.
  void descriptors() {
    // The descriptor then starts at 0x31000 + 8 = 0x31008, and with 8-byte REL records slot 1 of
    // .rel.plt starts at byte 8.
    table()->tlsdesc_jump_table_bytes = 8;
    table()->tlsdesc_next_index = 1;
    table()->tls_trampoline_offset = 0x20;
  }
};

TEST_F(arm_tls, GeneralDynamicPairIsWrittenOnce) {
  dynamic_output(OXL_OUTPUT_SHARED);
  elf_link_hash_entry *h = tls_global(GOT_TLS_GD, 8);
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 0, 0x20010, h), OXL_RS_DONE);
  EXPECT_FALSE(unresolved);
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 4, 0x20010, h), OXL_RS_DONE);
  // The first reference writes one record for the module and one for the offset. The second must
  // add none, or the loader would process the same words twice.
  EXPECT_EQ(records(relgot), (std::vector<rel_record>{{0x30018, 5, R_ARM_TLS_DTPMOD32},
                                                       {0x3001c, 5, R_ARM_TLS_DTPOFF32}}));
  // Both words stay 0 because the loader fills them in, and with REL records their contents count
  // as the addend.
  EXPECT_EQ(got.word(8), 0u);
  EXPECT_EQ(got.word(12), 0u);
  EXPECT_EQ(get32(0), 0x30018u - kText);
  // Each field is relative to its own address, so the second reference to the same pair holds 4
  // less than the first.
  EXPECT_EQ(get32(4), 0x30018u - (kText + 4));
  // Offset 8 with the low bit set: the mark that made the second call skip the writing.
  EXPECT_EQ(h->got_use.offset, 9u);
}

TEST_F(arm_tls, LocalGeneralDynamicByOutput) {
  struct row {
    unsigned kind;
    std::vector<rel_record> relocs;
    std::uint32_t module;
  };
  // A local symbol's offset within its module is fixed at link time, 0x20010 - 0x20000 = 0x10, so
  // only the module number can need the loader. That record uses symbol 0, meaning the module
  // itself.
  const row rows[] = {
      {OXL_OUTPUT_SHARED, {{0x30010, 0, R_ARM_TLS_DTPMOD32}}, 0},
      {OXL_OUTPUT_EXECUTABLE, {}, 1},   // the executable is module 1
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.kind);
    dynamic_output(c.kind);
    // The count is also the position of the next record, so resetting it makes each row start with
    // an empty .rel.got.
    relgot.sec.reloc_count = 0;
    got.bytes.assign(got.bytes.size(), 0);
    tls_local(GOT_TLS_GD, 0);
    EXPECT_EQ(relocate(R_ARM_TLS_GD32, 0, 0x20010), OXL_RS_DONE);
    EXPECT_EQ(records(relgot), c.relocs);
    EXPECT_EQ(got.word(0), c.module);
    EXPECT_EQ(got.word(4), 0x10u);
  }
}

TEST_F(arm_tls, InitialExecOffsetFollowsTheThreadControlBlock) {
  // 8 bytes of control block, rounded up to the segment's alignment.
  const std::pair<unsigned, std::uint32_t> rows[] = {{3, 0x18}, {4, 0x20}};
  for (const auto &[align_power, expected] : rows) {
    tls.alignment_power = align_power;
    got.bytes.assign(got.bytes.size(), 0);
    // The field holds the addend before relocation and the result after it, so the second row
    // would otherwise add to the first row's answer.
    put32(0, 0);
    tls_local(GOT_TLS_IE, 4);
    EXPECT_EQ(relocate(R_ARM_TLS_IE32, 0, 0x20010), OXL_RS_DONE);
    EXPECT_EQ(got.word(4), expected);
    EXPECT_EQ(get32(0), 0x30014u - kText);
    EXPECT_TRUE(records(relgot).empty());
  }
}

TEST_F(arm_tls, InitialExecWordFollowsTheGeneralDynamicPair) {
  dynamic_output(OXL_OUTPUT_SHARED);
  // With both kinds the pair takes bytes 0 to 7 of the entry and the initial-exec word comes at 8,
  // which is 0x30018.
  elf_link_hash_entry *h = tls_global(GOT_TLS_GD | GOT_TLS_IE, 0);
  EXPECT_EQ(relocate(R_ARM_TLS_IE32, 0, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0x30018u - kText);
  // The first reference of either model writes the symbol's whole GOT entry, so all three records
  // appear although only the initial-exec word was asked for.
  EXPECT_EQ(records(relgot), (std::vector<rel_record>{{0x30010, 5, R_ARM_TLS_DTPMOD32},
                                                       {0x30014, 5, R_ARM_TLS_DTPOFF32},
                                                       {0x30018, 5, R_ARM_TLS_TPOFF32}}));
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 4, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(4), 0x30010u - (kText + 4));
  // The later general-dynamic reference finds the entry marked as written and only computes its
  // own field.
  EXPECT_EQ(records(relgot).size(), 3u);
}

TEST_F(arm_tls, RelaxedDescriptorsReadTheInitialExecWordAfterTheGeneralDynamicPair) {
  // An executable where general-dynamic code and a descriptor sequence
  // turned into initial-exec code both reach the symbol.
  elf_link_hash_entry *h = tls_global(GOT_TLS_GD | GOT_TLS_IE, 0, -1);
  EXPECT_EQ(relocate(R_ARM_TLS_GOTDESC, 0, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0x30018u - kText);
  // In an executable all three values are known at link time: module 1, offset 0x10 in the TLS
  // segment, and 8 + 0x10 = 0x18 from the thread pointer. No dynamic relocation is needed.
  EXPECT_EQ(got.word(0), 1u);
  EXPECT_EQ(got.word(4), 0x10u);
  EXPECT_EQ(got.word(8), 0x18u);
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 4, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(4), 0x30010u - (kText + 4));
  EXPECT_TRUE(records(relgot).empty());
}

TEST_F(arm_tls, LocalExecIsRefusedInSharedLibraries) {
  put32(0, 4);
  // The default output is not a shared library, so the offset from the thread pointer is a
  // link-time constant and is added to the 4 already in the field.
  EXPECT_EQ(relocate(R_ARM_TLS_LE32, 0, 0x20010), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0x1cu);   // 4 + 0x18
  dynamic_output(OXL_OUTPUT_SHARED);
  EXPECT_EQ(relocate(R_ARM_TLS_LE32, 0, 0x20010), OXL_RS_UNSUPPORTED);
  // A refused relocation must leave the field alone, so it still holds the result of the first
  // call.
  EXPECT_EQ(get32(0), 0x1cu);
  ASSERT_EQ(armtest::messages.size(), 1u);
  EXPECT_NE(armtest::messages[0].find("(.text+0): R_ARM_TLS_LE32 relocation not permitted in shared object"),
            std::string::npos)
      << armtest::messages[0];
}

TEST_F(arm_tls, LocalDynamicModuleIsSharedByAllReferences) {
  // One module entry serves the whole link, so its offset is kept in the table and not with a
  // symbol.
  table()->tls_ldm_got = 16;
  EXPECT_EQ(relocate(R_ARM_TLS_LDM32, 0, 0), OXL_RS_DONE);
  EXPECT_EQ(got.word(16), 1u);
  EXPECT_EQ(get32(0), 0x30020u - kText);
  EXPECT_EQ(relocate(R_ARM_TLS_LDO32, 4, 0x20014), OXL_RS_DONE);
  // The offset from the start of the module's TLS block, 0x20014 - 0x20000, without the control
  // block that the thread-pointer models add.
  EXPECT_EQ(get32(4), 0x14u);

  dynamic_output(OXL_OUTPUT_SHARED);
  got.bytes.assign(got.bytes.size(), 0);
  // The executable part above left the low bit set, and without this reset the shared library's
  // entry would count as written.
  table()->tls_ldm_got = 16;
  EXPECT_EQ(relocate(R_ARM_TLS_LDM32, 8, 0), OXL_RS_DONE);
  EXPECT_EQ(relocate(R_ARM_TLS_LDM32, 12, 0), OXL_RS_DONE);
  EXPECT_EQ(records(relgot), (std::vector<rel_record>{{0x30020, 0, R_ARM_TLS_DTPMOD32}}));
  // 16 with the written mark, which is why the two references made a single record.
  EXPECT_EQ(table()->tls_ldm_got, 17);
}

TEST_F(arm_tls, DescriptorWordsByHowTheLoaderResolvesThem) {
  struct row {
    const char *what;
    bool global;
    std::int64_t dynsym;
    unsigned char visibility;
    flagword dt_flags;
    std::uint32_t symbol;
    std::uint32_t first_word;
  };
  // For a symbol the loader looks up lazily, the first word holds its dynamic index with the top
  // bit set, and for a bound-now one it is 0. Without a symbol to look up, the word holds the
  // offset 0x10 itself.
  const row rows[] = {
      {"local", false, -1, STV_DEFAULT, 0, 0, 0x10},
      {"lazy global", true, 5, STV_DEFAULT, 0, 5, 0x80000005},
      {"bound-now global", true, 5, STV_DEFAULT, 0x8, 5, 0},
      // Resolved here: no symbol for the loader to look up, so the word
      // must carry the variable's offset.
      {"hidden global", true, 5, STV_HIDDEN, 0, 0, 0x10},
  };
  dynamic_output(OXL_OUTPUT_SHARED);
  put32(8, 0xe08f0000);   // add r0, pc, r0
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    // Sets the next slot back to 1, so that each row uses the same slot and the expected addresses
    // hold for all of them.
    descriptors();
    relplt.bytes.assign(relplt.bytes.size(), 0);
    info.dt_flags = c.dt_flags;
    elf_link_hash_entry *h = nullptr;
    if (c.global) {
      // All bits but the lowest: there is no ordinary GOT entry, and the clear low bit says the
      // descriptor is still to be written.
      h = tls_global(GOT_TLS_GDESC, ~std::uint64_t{1}, c.dynsym);
      h->elf_other = c.visibility;
      elf32_arm_entry(h)->tlsdesc_got_offset = 0;
    } else {
      tls_local(GOT_TLS_GDESC, ~std::uint64_t{1}, 0);
    }
    // Written anew in each row, because relocating replaces this distance with the result.
    put32(16, 8);   // the add is 8 bytes before the field
    EXPECT_EQ(relocate(R_ARM_TLS_GOTDESC, 16, 0x20010, h), OXL_RS_DONE);
    EXPECT_EQ(table()->tlsdesc_next_index, 2u);
    // A REL record is the address followed by the symbol index shifted left by 8 with the type in
    // the low byte. Slot 1 takes bytes 8 to 15.
    EXPECT_EQ(relplt.word(8), 0x31008u);
    EXPECT_EQ(relplt.word(12), (c.symbol << 8) | R_ARM_TLS_DESC);
    EXPECT_EQ(gotplt.word(8), c.first_word);
    EXPECT_EQ(gotplt.word(12), 0u);
    // add r0, pc, r0 at 0x8008 reads pc 0x8010: r0 becomes the descriptor.
    EXPECT_EQ(get32(16) + kText + 8 + 8, 0x31008u);
  }
}

TEST_F(arm_tls, DescriptorReferencesFindTheirInstruction) {
  struct row {
    const char *what;
    std::uint32_t distance;
    bool thumb;
    std::uint32_t insn;
    oxl_reloc_status_type status;
    oxl_vma pc_bias;   // what the instruction adds to the field to reach the descriptor
  };
  // The distance leads from the field back to the instruction, and its low bit marks Thumb, so 9
  // means a Thumb instruction 8 bytes back. The bias is 8 for pc read by an ARM add, 4 for a Thumb
  // add, and 4 for bl, whose return address is the next instruction.
  const row rows[] = {
      {"ARM add", 8, false, 0xe08f0000, OXL_RS_DONE, 8 + 8},
      {"ARM bl", 8, false, 0xeb000000, OXL_RS_DONE, 8 + 4},
      {"Thumb add", 9, true, 0x4478, OXL_RS_DONE, 8 + 4},
      {"ARM orr", 8, false, 0xe1800000, OXL_RS_UNSUPPORTED, 0},
      {"beyond the section", 0x1000, false, 0, OXL_RS_OUTSIDE_SECTION, 0},
  };
  dynamic_output(OXL_OUTPUT_SHARED);
  elf_link_hash_entry *h = tls_global(GOT_TLS_GDESC, ~std::uint64_t{1});
  elf32_arm_entry(h)->tlsdesc_got_offset = 0;
  // Called once, outside the loop: the first row writes the descriptor, and the later rows only
  // work out their fields from it.
  descriptors();
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    armtest::messages.clear();
    if (c.thumb)
      put16(8, c.insn);
    else
      put32(8, c.insn);
    put32(16, c.distance);
    EXPECT_EQ(relocate(R_ARM_TLS_GOTDESC, 16, 0x20010, h), c.status);
    if (c.status == OXL_RS_DONE) {
      EXPECT_EQ(get32(16) + kText + c.pc_bias, 0x31008u);
    }
    if (c.status == OXL_RS_UNSUPPORTED) {
      ASSERT_EQ(armtest::messages.size(), 1u);
      EXPECT_NE(armtest::messages[0].find("(.text+0x10): unexpected ARM instruction '0xe1800000' referenced by "
                                          "TLS_GOTDESC"),
                std::string::npos)
          << armtest::messages[0];
      // The distance is still in the field, so an unknown instruction is reported without
      // half-applying the relocation.
      EXPECT_EQ(get32(16), c.distance);
    }
  }
}

TEST_F(arm_tls, DescriptorOfASymbolWithAGeneralDynamicPairToo) {
  dynamic_output(OXL_OUTPUT_SHARED);
  elf_link_hash_entry *h = tls_global(GOT_TLS_GD | GOT_TLS_GDESC, 0);
  elf32_arm_entry(h)->tlsdesc_got_offset = 0;
  descriptors();
  put32(8, 0xe08f0000);
  put32(16, 8);
  EXPECT_EQ(relocate(R_ARM_TLS_GOTDESC, 16, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(16) + kText + 16, 0x31008u);
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 0, 0x20010, h), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0x30010u - kText);
  // Two records for the pair and one descriptor slot: the first reference wrote both, and the
  // general-dynamic reference afterwards added nothing.
  EXPECT_EQ(records(relgot).size(), 2u);
  EXPECT_EQ(table()->tlsdesc_next_index, 2u);
}

TEST_F(arm_tls, FullTlsRelocationSlotsAreNotWrittenPast) {
  dynamic_output(OXL_OUTPUT_SHARED);
  tls_local(GOT_TLS_GDESC, ~std::uint64_t{1}, 0);
  descriptors();
  table()->tlsdesc_next_index = 2;   // .rel.plt holds two records
  put32(8, 0xe08f0000);
  put32(16, 8);
  // Index 2 would start at byte 16 of a section with room for 16 bytes. The relocation fails
  // before anything is stored, as the checks below show for the record, the descriptor, the index
  // and the written mark.
  EXPECT_EQ(relocate(R_ARM_TLS_GOTDESC, 16, 0x20010), OXL_RS_UNSUPPORTED);
  EXPECT_EQ(relplt.bytes, std::vector<oxl_byte>(relplt.bytes.size(), 0));
  EXPECT_EQ(gotplt.bytes, std::vector<oxl_byte>(gotplt.bytes.size(), 0));
  EXPECT_EQ(table()->tlsdesc_next_index, 2u);
  EXPECT_EQ(local_got(1) & 1, 0u);
}

TEST_F(arm_tls, TrampolineCallsInSharedLibraries) {
  dynamic_output(OXL_OUTPUT_SHARED);
  elf_link_hash_entry *h = tls_global(GOT_TLS_GDESC, ~std::uint64_t{1});
  elf32_arm_entry(h)->tlsdesc_got_offset = 0;
  descriptors();
  // The trampoline is at .plt+0x20 = 0x9020, in reach of both calls.
  put32(0, 0xeb000000);
  EXPECT_EQ(relocate(R_ARM_TLS_CALL, 0, 0x20010, h), OXL_RS_DONE);
  // ARM reads pc as 0x8008, so the distance is 0x1018 and the word count 0x406, giving 0xeb000406.
  EXPECT_EQ(get32(0), 0xeb000000u | ((0x9020 - kText - 8) >> 2));
  EXPECT_EQ(relocate(R_ARM_THM_TLS_CALL, 4, 0x20010, h), OXL_RS_DONE);
  // The Thumb call at 0x8004 also reads pc as 0x8008. Of the distance 0x1018, the first halfword
  // carries 0x1000 as 1 and the second carries 0x18 as 0xc halfwords.
  EXPECT_EQ(get16(4), 0xf001u);   // blx to the ARM trampoline, 0x1018 ahead
  EXPECT_EQ(get16(6), 0xe80cu);
  // The descriptor's relocation takes the next TLS slot of .rel.plt.
  EXPECT_EQ(relplt.word(8), 0x31008u);
  EXPECT_EQ(relplt.word(12), (5u << 8) | R_ARM_TLS_DESC);
}

TEST_F(arm_tls, LocalIndexBeyondTheInputIsReported) {
  dynamic_output(OXL_OUTPUT_SHARED);
  // Index 7 is outside the input's local symbols, so it must be rejected before it is used to
  // index the local GOT arrays. The checks below confirm that neither a record nor the field was
  // written.
  EXPECT_EQ(relocate(R_ARM_TLS_GD32, 0, 0x20010, nullptr, STT_TLS, 7), OXL_RS_UNSUPPORTED);
  ASSERT_EQ(armtest::messages.size(), 1u);
  EXPECT_NE(armtest::messages[0].find(": expected symbol index in range 0..4 but found local symbol with index 7"),
            std::string::npos)
      << armtest::messages[0];
  EXPECT_TRUE(records(relgot).empty());
  EXPECT_EQ(get32(0), 0u);
}

TEST_F(arm_tls, DescriptorSequencesRelaxOutsideSharedLibraries) {
  struct row {
    unsigned type;
    bool global;
    std::uint32_t before;   // Thumb: the halfword(s), first in the high bits when two
    std::uint32_t after;
    oxl_reloc_status_type status;
  };
  // A local symbol ends up as local exec, so the call and loads turn into no-ops; a global one
  // loads its offset from the GOT, so a load must survive. For example `ldr r0, [r1, #4]` becomes
  // `ldr r0, [r1]`, and `blx r1` becomes `mov r0, r1`. A global GOTDESC field loses 8 for ARM, or
  // 5 for Thumb: the pc bias of 4 plus the mark bit.
  const row rows[] = {
      {R_ARM_TLS_GOTDESC, false, 0x10, 0, OXL_RS_PASS_ON},
      {R_ARM_TLS_GOTDESC, true, 0x11, 0xc, OXL_RS_PASS_ON},
      {R_ARM_TLS_GOTDESC, true, 0x10, 0x8, OXL_RS_PASS_ON},
      {R_ARM_TLS_CALL, false, 0xfa000000, 0xe1a00000, OXL_RS_DONE},
      {R_ARM_TLS_CALL, true, 0xfa000000, 0xe79f0000, OXL_RS_DONE},
      {R_ARM_THM_TLS_CALL, true, 0xf000e800, 0x44786800, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, false, 0xe08f0001, 0xe1a00001, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, true, 0xe08f0001, 0xe08f0001, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, false, 0xe5910004, 0xe1a00000, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, true, 0xe5910004, 0xe5910000, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, false, 0xe12fff31, 0xe1a00000, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, true, 0xe12fff31, 0xe1a00001, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, false, 0x4478, 0x46c0, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, true, 0x4478, 0x4478, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, false, 0x6848, 0x46c0, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, true, 0x6848, 0x6808, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, false, 0x4788, 0x46c0, OXL_RS_DONE},
      {R_ARM_THM_TLS_DESCSEQ, true, 0x4788, 0x4608, OXL_RS_DONE},
      {R_ARM_TLS_DESCSEQ, true, 0xe3a00000, 0xe3a00000, OXL_RS_UNSUPPORTED},
      {R_ARM_THM_TLS_DESCSEQ, true, 0x4600, 0x4600, OXL_RS_UNSUPPORTED},
  };
  elf_link_hash_entry *h = tls_global(GOT_TLS_IE, 0);
  for (const row &c : rows) {
    SCOPED_TRACE(testing::Message() << c.type << (c.global ? " global " : " local ") << std::hex << c.before);
    const bool thumb = c.type == R_ARM_THM_TLS_CALL || c.type == R_ARM_THM_TLS_DESCSEQ;
    const bool pair = c.type == R_ARM_THM_TLS_CALL;
    if (!thumb) {
      put32(0, c.before);
    } else if (pair) {
      put16(0, c.before >> 16);
      put16(2, c.before & 0xffff);
    } else {
      put16(0, c.before);
    }
    Elf_Internal_Rela rel{0, (std::uint64_t{1} << 8) | c.type, 0};
    // A null symbol entry is what tells the rewriter to treat the symbol as local.
    EXPECT_EQ(arm_relax_tls_sequence(&info, input, &text, contents.data(), &rel, c.type, c.global ? h : nullptr),
              c.status);
    // Joins a Thumb pair with the first halfword on top, matching how the rows write it.
    const std::uint32_t now = !thumb ? get32(0) : pair ? (get16(0) << 16) | get16(2) : get16(0);
    EXPECT_EQ(now, c.after);
  }
}

TEST_F(arm_tls, RelaxationNamesInstructionsItCannotRewrite) {
  // A first halfword of 0xf000 begins a 32-bit Thumb instruction, so the message shows both
  // halves, 0xf0008000. 0x4600 is a complete 16-bit instruction and is shown alone.
  const std::tuple<unsigned, std::uint32_t, std::uint32_t, const char *> rows[] = {
      {R_ARM_TLS_DESCSEQ, 0xe3a00000, 0, "unexpected ARM instruction '0xe3a00000' in TLS trampoline"},
      {R_ARM_THM_TLS_DESCSEQ, 0xf000, 0x8000, "unexpected Thumb instruction '0xf0008000' in TLS trampoline"},
      {R_ARM_THM_TLS_DESCSEQ, 0x4600, 0, "unexpected Thumb instruction '0x4600' in TLS trampoline"},
  };
  for (const auto &[type, first, second, text_expected] : rows) {
    armtest::messages.clear();
    if (type == R_ARM_TLS_DESCSEQ) {
      put32(0, first);
    } else {
      put16(0, first);
      put16(2, second);
    }
    Elf_Internal_Rela rel{0, (std::uint64_t{1} << 8) | type, 0};
    EXPECT_EQ(arm_relax_tls_sequence(&info, input, &text, contents.data(), &rel, type, nullptr),
              OXL_RS_UNSUPPORTED);
    ASSERT_EQ(armtest::messages.size(), 1u);
    EXPECT_NE(armtest::messages[0].find(std::string("(.text+0): ") + text_expected), std::string::npos)
        << armtest::messages[0];
  }
  // A field beyond the contents is neither read nor written.
  Elf_Internal_Rela rel{62, (std::uint64_t{1} << 8) | R_ARM_TLS_CALL, 0};
  // The call takes four bytes, so the check has to cover bytes 62 to 65 and not just the starting
  // offset.
  EXPECT_EQ(arm_relax_tls_sequence(&info, input, &text, contents.data(), &rel, R_ARM_TLS_CALL, nullptr),
            OXL_RS_OUTSIDE_SECTION);
}

TEST_F(arm_tls, LocalThumbCallsBecomeNops) {
  put16(0, 0xf000);
  put16(2, 0xe800);
  Elf_Internal_Rela rel{0, (std::uint64_t{1} << 8) | R_ARM_THM_TLS_CALL, 0};
  EXPECT_EQ(arm_relax_tls_sequence(&info, input, &text, contents.data(), &rel, R_ARM_THM_TLS_CALL, nullptr),
            OXL_RS_DONE);
  const std::uint32_t now = (get16(0) << 16) | get16(2);
  // Either one 32-bit nop or two 16-bit nops is accepted, since both fill the four bytes of the
  // call and do nothing.
  EXPECT_TRUE(now == 0xf3af8000u || now == 0xbf00bf00u) << std::hex << now;
}

}  // namespace
