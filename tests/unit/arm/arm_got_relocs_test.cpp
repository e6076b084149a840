// ARM GOT and FDPIC relocations in a final link: GOT entries written once
// with the relocation or .rofixup word the loader needs, indirect functions
// reached through their PLT GOT slot, FDPIC function descriptors, and the
// services that append dynamic relocations and .rofixup words without ever
// writing past the room sizing left.
#include "arm/arm_got_test_support.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"

namespace {

using armgottest::kText;
using armgottest::records;
using armgottest::rel_record;

// The tests apply relocations to a zero-filled ARM link, then read back the relocated field in
// .text, the GOT words and the records appended to .rel.got, .rel.iplt or .rofixup. A test first
// stores an entry's offset, as sizing would, and then relocates; the low bit of that offset marks
// the entry as written, so a second relocation reuses it. The fixture adds a code section at
// 0x9000 whose functions sit at 0x9100. The GOT section starts at 0x30010, so offset 8 is address
// 0x30018.
struct arm_got : armgottest::ArmGotLink {
  // The output section that holds the functions, with its dynamic symbol.
  asection out_code{}, code{};
  elf_section_private out_code_data{};

  void SetUp() override {
    armgottest::ArmGotLink::SetUp();
    out_code.name = ".text";
    out_code.vma = 0x9000;
    out_code.format_data = &out_code_data;
    code.name = ".text";
    code.output_section = &out_code;
  }
  // global() resets a symbol to STT_TLS with PLT and GOT offsets of all ones, so the type is
  // replaced after that call. The same name finds the same entry again, and its descriptor offsets
  // are not reset.
  elf_link_hash_entry *function(const char *name, std::int64_t dynsym, unsigned visibility = STV_DEFAULT) {
    elf_link_hash_entry *h = global(name, OXL_LINK_DEFINED, dynsym);
    h->elf_type = STT_FUNC;
    h->elf_other = visibility;
    return h;
  }
  oxl_reloc_status_type relocate_function(unsigned type, oxl_vma offset, elf_link_hash_entry *h,
                                          std::uint64_t symbol = 1) {
    return relocate(type, offset, 0x9100, h, STT_FUNC, symbol, &code);
  }
};

// The GOT word holds 0x9001, the address with the Thumb bit set. A REL record has no addend field,
// so the loader takes the addend from that word. The second relocation finds the entry written and
// adds no record.
TEST_F(arm_got, LocalEntryInASharedLibraryIsRelative) {
  dynamic_output(OXL_OUTPUT_SHARED);
  local_got(1) = 4;
  EXPECT_EQ(relocate(R_ARM_GOT_PREL, 0, 0x9000, nullptr, STT_OBJECT, 1, nullptr, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  EXPECT_EQ(relocate(R_ARM_GOT_PREL, 4, 0x9000, nullptr, STT_OBJECT, 1, nullptr, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  EXPECT_EQ(got.word(4), 0x9001u);
  EXPECT_EQ(records(relgot), (std::vector<rel_record>{{0x30014, 0, R_ARM_RELATIVE}}));
  EXPECT_EQ(get32(0), 0x30014u - kText);
  EXPECT_EQ(get32(4), 0x30014u - (kText + 4));
}

// A preemptible symbol leaves a zero word and a GLOB_DAT record, since the loader supplies its
// address. A hidden one is bound now but moves with the library, hence RELATIVE over 0x9100. A
// hidden undefined weak symbol must stay 0, so no record may add the load address to it, and the
// executable needs none.
TEST_F(arm_got, GlobalEntriesByHowTheSymbolBinds) {
  struct row {
    const char *what;
    unsigned output;
    oxl_link_entry_kind kind;
    std::int64_t dynsym;
    unsigned visibility;
    std::vector<rel_record> relocs;
    std::uint32_t word;
    bool unresolved;
  };
  const row rows[] = {
      {"preemptible", OXL_OUTPUT_SHARED, OXL_LINK_DEFINED, 7, STV_DEFAULT, {{0x30018, 7, R_ARM_GLOB_DAT}}, 0, false},
      {"hidden undefined weak", OXL_OUTPUT_SHARED, OXL_LINK_UNDEFWEAK, -1, STV_HIDDEN, {}, 0, true},
      {"hidden", OXL_OUTPUT_SHARED, OXL_LINK_DEFINED, -1, STV_HIDDEN, {{0x30018, 0, R_ARM_RELATIVE}}, 0x9100, true},
      {"in an executable", OXL_OUTPUT_EXECUTABLE, OXL_LINK_DEFINED, -1, STV_DEFAULT, {}, 0x9100, true},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    dynamic_output(c.output);
    // The rows share one link and one symbol, so leftovers are cleared here. Assigning the same
    // size keeps the buffer that the section's contents pointer refers to.
    relgot.sec.reloc_count = 0;
    got.bytes.assign(got.bytes.size(), 0);
    put32(0, 0);
    elf_link_hash_entry *h = global("g", c.kind, c.dynsym);
    h->elf_type = STT_OBJECT;
    h->elf_other = c.visibility;
    h->got_use.offset = 8;
    EXPECT_EQ(relocate(R_ARM_GOT32, 0, c.kind == OXL_LINK_DEFINED ? 0x9100 : 0, h, STT_OBJECT), OXL_RS_DONE);
    EXPECT_EQ(records(relgot), c.relocs);
    EXPECT_EQ(got.word(8), c.word);
    EXPECT_EQ(unresolved, c.unresolved);
    // Relative to the start of the GOT's output section.
    EXPECT_EQ(get32(0), 0x18u);
    EXPECT_EQ(h->got_use.offset, 9u);
  }
}

TEST_F(arm_got, LocalIndirectFunctionUsesItsPltGotSlot) {
  arm_local_iplt_info record{};
  record.plt_use.offset = 1;   // its IPLT entry is written
  record.arm.plt_got_offset = 4;
  locals()->local_iplt_info[1] = &record;
  local_got(1) = 0;
  EXPECT_EQ(relocate(R_ARM_GOT_PREL, 0, 0x9100, nullptr, 10), OXL_RS_DONE);
  // The slot at offset 4 of .igot.plt is 0x32004, so the field gets 0x32004 - 0x8000 = 0x2a004.
  // The ordinary GOT entry stays unwritten and unmarked.
  EXPECT_EQ(get32(0), 0x32004u - kText);
  EXPECT_TRUE(records(relgot).empty());
  EXPECT_EQ(got.bytes, std::vector<oxl_byte>(got.bytes.size(), 0));
  EXPECT_EQ(local_got(1), 0u);
  // The record lives on this stack frame, so the input must not still point to it during TearDown.
  locals()->local_iplt_info[1] = nullptr;
}

// The GOT words hold link-time addresses, and .rofixup lists where the loader must adjust them.
// Three relocations share two entries, so there are two fixup words.
TEST_F(arm_got, StaticFdpicEntriesAreMarkedInRofixup) {
  table()->fdpic = 1;
  local_got(1) = 0;
  elf_link_hash_entry *h = global("g", OXL_LINK_DEFINED, -1);
  h->got_use.offset = 4;
  EXPECT_EQ(relocate(R_ARM_GOT32, 0, 0x9100, nullptr, STT_OBJECT), OXL_RS_DONE);
  EXPECT_EQ(relocate(R_ARM_GOT32, 4, 0x9200, h, STT_OBJECT), OXL_RS_DONE);
  EXPECT_EQ(relocate(R_ARM_GOT32, 8, 0x9200, h, STT_OBJECT), OXL_RS_DONE);
  EXPECT_EQ(rofixup.sec.reloc_count, 2u);
  EXPECT_EQ(rofixup.word(0), 0x30010u);
  EXPECT_EQ(rofixup.word(4), 0x30014u);
  EXPECT_EQ(got.word(0), 0x9100u);
  EXPECT_EQ(got.word(4), 0x9200u);
  EXPECT_TRUE(records(relgot).empty());
}

TEST_F(arm_got, FunctionDescriptorOfAHiddenFunctionInASharedLibrary) {
  dynamic_output(OXL_OUTPUT_SHARED);
  table()->fdpic = 1;
  out_code_data.dynamic_symbol_index = 3;
  elf_link_hash_entry *h = function("f", -1, STV_HIDDEN);
  elf32_arm_entry(h)->fdpic_funcdesc_offset = 8;
  EXPECT_EQ(relocate_function(R_ARM_FUNCDESC, 0, h), OXL_RS_DONE);
  EXPECT_EQ(relocate_function(R_ARM_FUNCDESC, 4, h), OXL_RS_DONE);
  // The first relocation records its own field and then the descriptor, against section symbol 3.
  // The second finds the descriptor written and records just its field, which makes three of the
  // four records that fit.
  EXPECT_EQ(records(relgot), (std::vector<rel_record>{{kText, 0, R_ARM_RELATIVE},
                                                       {0x30018, 3, R_ARM_FUNCDESC_VALUE},
                                                       {kText + 4, 0, R_ARM_RELATIVE}}));
  EXPECT_EQ(got.word(8), 0x100u);   // the function's offset in its output section
  EXPECT_EQ(got.word(12), 0xffffffffu);
  EXPECT_EQ(get32(0), 0x30018u);
  EXPECT_EQ(get32(4), 0x30018u);
  EXPECT_EQ(elf32_arm_entry(h)->fdpic_funcdesc_offset, 9);
}

TEST_F(arm_got, GotWordOfAStaticFdpicDescriptor) {
  table()->fdpic = 1;
  elf_link_hash_entry *h = function("f", -1);
  elf32_arm_entry(h)->fdpic_funcdesc_offset = 8;
  elf32_arm_entry(h)->fdpic_gotfuncdesc_offset = 4;
  EXPECT_EQ(relocate_function(R_ARM_GOTFUNCDESC, 0, h), OXL_RS_DONE);
  EXPECT_EQ(relocate_function(R_ARM_GOTFUNCDESC, 4, h), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0x14u);
  EXPECT_EQ(got.word(4), 0x30018u);   // the descriptor's address
  EXPECT_EQ(got.word(8), 0x9100u);    // its entry point
  // Both descriptor words need a fixup, and so does the GOT word that points to them. The second
  // relocation adds none because the entry and the descriptor are already written.
  EXPECT_EQ(rofixup.sec.reloc_count, 3u);
  EXPECT_EQ(rofixup.word(0), 0x30018u);
  EXPECT_EQ(rofixup.word(4), 0x3001cu);
  EXPECT_EQ(rofixup.word(8), 0x30014u);
  EXPECT_TRUE(records(relgot).empty());
}

// The shared library row fails because the output section's dynamic symbol index is still 0, and
// local index 9 lies beyond the input's four local symbols. A refusal must leave the field at
// 0x1234 and .rofixup empty.
TEST_F(arm_got, DescriptorOffsetsThatCannotBeGiven) {
  struct row {
    const char *what;
    unsigned output;
    std::int64_t dynsym;
    std::uint64_t symbol;
    bool global;
    const char *message;
  };
  const row rows[] = {
      {"exported", OXL_OUTPUT_EXECUTABLE, 4, 1, true, "invalid dynamic index"},
      {"no section index", OXL_OUTPUT_SHARED, -1, 1, true, "no dynamic index information available"},
      {"local beyond the input", OXL_OUTPUT_EXECUTABLE, -1, 9, false, "local symbol index too big"},
  };
  table()->fdpic = 1;
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    info.output_kind = c.output;
    elf_link_hash_entry *h = c.global ? function("f", c.dynsym) : nullptr;
    if (h != nullptr) elf32_arm_entry(h)->fdpic_funcdesc_offset = 8;
    put32(0, 0x1234);
    EXPECT_EQ(relocate_function(R_ARM_GOTOFFFUNCDESC, 0, h, c.symbol), OXL_RS_RISKY);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(get32(0), 0x1234u);
    EXPECT_EQ(rofixup.sec.reloc_count, 0u);
  }
}

TEST_F(arm_got, DynamicRelocationsGoWhereSizingLeftRoom) {
  // A static executable's IFUNC relocation goes with the IPLT.
  Elf_Internal_Rela irelative{0x32000, R_ARM_IRELATIVE, 0};
  EXPECT_TRUE(elf32_arm_add_dynreloc(output, &info, nullptr, &irelative));
  EXPECT_EQ(records(reliplt), (std::vector<rel_record>{{0x32000, 0, R_ARM_IRELATIVE}}));

  Elf_Internal_Rela relative{0x30010, R_ARM_RELATIVE, 0};
  EXPECT_FALSE(elf32_arm_add_dynreloc(output, &info, nullptr, &relative));
  relgot.sec.reloc_count = 4;   // all four records taken
  EXPECT_FALSE(elf32_arm_add_dynreloc(output, &info, &relgot.sec, &relative));
  EXPECT_EQ(relgot.sec.reloc_count, 4u);
  EXPECT_EQ(relgot.bytes, std::vector<oxl_byte>(relgot.bytes.size(), 0));
  ASSERT_EQ(armtest::messages.size(), 2u);
  EXPECT_NE(armtest::messages[1].find("internal error: elf32_arm_add_dynreloc"), std::string::npos)
      << armtest::messages[1];

  // The 16 bytes of .rofixup hold four words, so a fifth would land at byte 16, past the end.
  rofixup.sec.reloc_count = 4;
  EXPECT_FALSE(arm_append_rofixup(output, &rofixup.sec, 0x30010));
  EXPECT_EQ(rofixup.sec.reloc_count, 4u);
  EXPECT_EQ(rofixup.bytes, std::vector<oxl_byte>(rofixup.bytes.size(), 0));
}

// The offset must stay 4, not 5: if a failed append marked the entry as written, later relocations
// would use an entry that lacks its record.
TEST_F(arm_got, AFullGotRelocationSectionFailsTheRelocation) {
  dynamic_output(OXL_OUTPUT_SHARED);
  local_got(1) = 4;
  relgot.sec.reloc_count = 4;
  EXPECT_EQ(relocate(R_ARM_GOT_PREL, 0, 0x9000, nullptr, STT_OBJECT), OXL_RS_UNSUPPORTED);
  EXPECT_EQ(local_got(1), 4u);
  EXPECT_EQ(relgot.bytes, std::vector<oxl_byte>(relgot.bytes.size(), 0));
}

}  // namespace
