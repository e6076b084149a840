// The relocation of ARM relocations within a link: the link's type
// mappings, interworking calls, calls to undefined weak symbols, refused
// types, and the section relocation with its reports (overflow with the
// symbol and the relocation's name, undefined local symbols), relocatable
// links and relocations against discarded sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm/arm_test_support.h"
#include "link/link_test_support.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"

namespace {

// Drives the ARM relocation code against a 64-byte section image held in memory, with a real
// executable link and a real ARM object behind it. The first fixture opens both, then lays out
// fake sections at fixed addresses, so expected instruction words can be worked out by hand. Its
// tests relocate one field through relocate() and check the returned status and the bytes. The
// derived fixture adds a local symbol table and passes whole relocation lists through run(), where
// outcomes also show up as strings in the shared events list, filled by the link callbacks, and as
// captured messages. SetUp clears events, so a test sees only its own link's reports.
std::vector<std::string> events;

void on_undefined(oxl_link_info *, const char *name, oxl *, asection *, oxl_vma offset, bool is_error) {
  events.push_back("undefined " + std::string(name) + " @" + std::to_string(offset) + (is_error ? " error" : ""));
}
// A non-null hash entry adds " global", so an expected string also pins down whether the overflow
// was reported for a global or a local symbol.
void on_overflow(oxl_link_info *, oxl_link_hash_entry *h, const char *name, const char *reloc_name, oxl_vma,
                 oxl *, asection *sec, oxl_vma offset) {
  events.push_back("overflow " + std::string(name) + " " + reloc_name + " " + sec->name + "@" +
                   std::to_string(offset) + (h != nullptr ? " global" : ""));
}
void on_risky(oxl_link_info *, const char *message, oxl *, asection *, oxl_vma offset) {
  events.push_back("risky " + std::string(message) + " @" + std::to_string(offset));
}
void ignore_print(const char *, ...) {}

// Filled by position: the three recording handlers sit in slots seven to nine and the print
// functions in twelve to fourteen. A callback inserted or moved in the table's type shifts them,
// so this list must change with it.
const oxl_link_callback_table callbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_undefined, on_overflow, on_risky,
    nullptr, nullptr, ignore_print, ignore_print, ignore_print, {}};

constexpr oxl_vma kText = 0x8000;   // output address of the input section

struct arm_reloc_link : ::testing::Test {
  oxl *output = nullptr;
  oxl *input = nullptr;
  oxl_link_info info{};
  std::string out_path;
  armtest::MessageCapture capture;
  asection out_text{}, text{}, data{}, out_data{}, far_sec{}, out_far{}, gone{};
  std::vector<oxl_byte> contents = std::vector<oxl_byte>(64, 0);
  Elf_Internal_Shdr saved_symtab{};
  elf_link_hash_entry **saved_hashes = nullptr;

  void SetUp() override {
    events.clear();
    output = linktest::open_arm_output("oxl_armreloc", &out_path);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, &callbacks));
    ASSERT_NE(table(), nullptr);
    input = oxl_open_for_read(armtest::fixture("armv7a-none-eabi.o").c_str(), nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
    // run() overwrites both of these in the opened object, so the originals are kept for TearDown
    // to put back.
    saved_symtab = elf_data(input)->symbol_table_header;
    saved_hashes = elf_data(input)->sym_hashes;

    out_text.name = ".text";
    out_text.vma = kText;
    text.name = ".text";
    text.owner = input;
    text.flags = SEC_OCCUPIES_MEMORY | SEC_EXECUTABLE;
    // The bound that the out-of-section tests run into: a four-byte field fits only at offsets 0
    // to 60.
    text.size = contents.size();
    text.output_section = &out_text;
    text.reloc_count = 1;
    out_data.name = ".data";
    out_data.vma = 0x20000;
    data.name = ".data";
    data.owner = input;
    data.output_section = &out_data;
    // Nonzero so that the two link kinds differ visibly: a final link sees this section at 0x20000
    // + 0x40 = 0x20040, while a relocatable link moves addends by 0x40 alone.
    data.output_offset = 0x40;
    out_far.name = ".far";
    // From 0x8000 this is almost 64 MB away, beyond the 32 MB reach of an ARM BL, so calls here
    // overflow.
    out_far.vma = 0x4000000;
    far_sec.name = ".far";
    far_sec.output_section = &out_far;
    gone.name = ".text.dropped";
    gone.owner = input;
    // An input section mapped to the absolute section is how the link marks it as discarded.
    gone.output_section = oxl_abs_section_ptr;
  }
  void TearDown() override {
    // Must come before end_link: after run() the object's header describes the test's symbols and
    // sym_hashes points into the fixture's own vector, which the object does not own.
    elf_data(input)->symbol_table_header = saved_symtab;
    elf_data(input)->sym_hashes = saved_hashes;
    linktest::end_link(output, out_path, {input});
  }
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }

  // Stores little-endian whatever the host, matching the byte order get32 reads back.
  void put32(oxl_vma at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) contents[at + i] = static_cast<oxl_byte>(v >> (8 * i));
  }
  std::uint32_t get32(oxl_vma at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | contents[at + i];
    return v;
  }
  // A 32-bit Thumb instruction is two little-endian halfwords with the leading one first in
  // memory. Swapping the halves before put32 gives that order: 0xf7fffffe is stored as the bytes
  // ff f7 fe ff.
  void put_thumb(oxl_vma at, std::uint32_t insn) {
    put32(at, (insn >> 16) | (insn << 16));
  }
  std::uint32_t get_thumb(oxl_vma at) const {
    const std::uint32_t v = get32(at);
    return (v << 16) | (v >> 16);
  }

  // Relocates one field directly, without the section loop, so the caller supplies the already
  // resolved value and the branch type. The explicit addend is zero and the symbol index is fixed
  // at 1; the addend that counts is the one already in contents, which is why tests write the
  // field first. Reports name the symbol "target", whatever h is called.
  oxl_reloc_status_type relocate(unsigned type, oxl_vma offset, oxl_vma value, arm_st_branch_type branch,
                                 elf_link_hash_entry *h = nullptr, bool *unresolved_out = nullptr) {
    Elf_Internal_Rela rel{offset, (std::uint64_t{1} << 8) | type, 0};
    bool unresolved = false;
    char *message = nullptr;
    arm_reloc_request r{elf32_arm_howto_for_type(type), input, output, &text, contents.data(), &rel, value, &info,
                        &far_sec, "target", STT_FUNC, branch, h, &unresolved, &message};
    const oxl_reloc_status_type status = elf32_arm_final_link_relocate(r);
    if (unresolved_out != nullptr) *unresolved_out = unresolved;
    return status;
  }

  // Enters the symbol in the link's own hash table as a function. A defined one is placed at the
  // start of far_sec, thus at 0x4000000; for other kinds the caller sets whatever else it needs.
  elf_link_hash_entry *global(const char *name, oxl_link_entry_kind kind) {
    elf_link_hash_entry *h = elf_entry(oxl_find_link_symbol(info.link_symbols, name, true, true, false));
    h->link_entry.kind = kind;
    h->elf_type = STT_FUNC;
    if (kind == OXL_LINK_DEFINED) {
      h->link_entry.ref.section = &far_sec;
      h->link_entry.val.value = 0;
    }
    return h;
  }
};

TEST_F(arm_reloc_link, Target1FollowsTheLinkOption) {
  EXPECT_EQ(relocate(R_ARM_TARGET1, 8, 0x9000, BRANCH_TARGET_ARM), OXL_RS_DONE);
  EXPECT_EQ(get32(8), 0x9000u);
  table()->target1_relative = 1;
  // The field must be cleared again, since the 0x9000 left by the first relocation would be read
  // as an addend.
  put32(8, 0);
  EXPECT_EQ(relocate(R_ARM_TARGET1, 8, 0x9000, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  // With the option set the word becomes relative to its place: 0x9000 with the Thumb bit, less
  // 0x8008, gives 0xff9.
  EXPECT_EQ(get32(8), 0x9001u - (kText + 8));
}

TEST_F(arm_reloc_link, AddressWordsCarryTheThumbBit) {
  put32(0, 4);
  EXPECT_EQ(relocate(R_ARM_ABS32, 0, 0x9000, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  // The Thumb bit is put on after the addend: 0x9000 + 4 = 0x9004, then 0x9005. The NOI form below
  // leaves it off.
  EXPECT_EQ(get32(0), 0x9005u);
  put32(4, 4);
  EXPECT_EQ(relocate(R_ARM_ABS32_NOI, 4, 0x9000, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  EXPECT_EQ(get32(4), 0x9004u);
}

TEST_F(arm_reloc_link, InterworkingCallsWithBlx) {
  table()->blx_allowed = 1;
  put32(0, 0xebfffffe);   // bl, addend -8
  // The offset is 0x102 - 8 = 0xfa. BLX counts in words, 0xfa >> 2 = 0x3e, and carries the
  // leftover halfword in bit 24, which turns the leading byte from fa into fb.
  EXPECT_EQ(relocate(R_ARM_CALL, 0, kText + 0x102, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0xfb00003eu);
  put_thumb(4, 0xf7fffffe);   // bl, addend -4
  // Here the offset is 0x9000 - 4 - 0x8004 = 0xff8, held in the low halfword as 0x7fc halfwords.
  EXPECT_EQ(relocate(R_ARM_THM_CALL, 4, 0x9000, BRANCH_TARGET_ARM), OXL_RS_DONE);
  EXPECT_EQ(get_thumb(4), 0xf000effcu);   // blx, offset from the word-aligned place
  put_thumb(8, 0xf7ffeffe);   // blx to a Thumb function becomes bl
  EXPECT_EQ(relocate(R_ARM_THM_CALL, 8, 0x9000, BRANCH_TARGET_THUMB), OXL_RS_DONE);
  // Bit 12 is what tells BL from BLX in the second halfword; bit 11 is also set for a short
  // forward offset such as this one.
  EXPECT_EQ(get_thumb(8) & 0x1800u, 0x1800u);
}

TEST_F(arm_reloc_link, BranchesWhoseStubWasNotPlannedCannotReach) {
  put32(0, 0xebfffffe);
  // The distance, 0xf8, is well within range. The overflow status comes from the change of
  // instruction set, which a plain BL cannot make while BLX is not allowed, and the instruction
  // must stay as it was.
  EXPECT_EQ(relocate(R_ARM_CALL, 0, kText + 0x100, BRANCH_TARGET_THUMB), OXL_RS_FIELD_OVERFLOW);
  EXPECT_EQ(get32(0), 0xebfffffeu);
  table()->blx_allowed = 1;
  put32(4, 0xeafffffe);   // a jump never becomes blx
  EXPECT_EQ(relocate(R_ARM_JUMP24, 4, kText + 0x100, BRANCH_TARGET_THUMB), OXL_RS_FIELD_OVERFLOW);
  EXPECT_EQ(get32(4), 0xeafffffeu);
  put_thumb(8, 0xf7ffbffe);   // b.w to ARM code
  EXPECT_EQ(relocate(R_ARM_THM_JUMP24, 8, kText + 0x100, BRANCH_TARGET_ARM), OXL_RS_FIELD_OVERFLOW);
}

TEST_F(arm_reloc_link, CallsToUndefinedWeakSymbolsBecomeNoOps) {
  elf_link_hash_entry *weak = global("maybe", OXL_LINK_UNDEFWEAK);
  put32(0, 0x1bfffffe);   // blne
  EXPECT_EQ(relocate(R_ARM_CALL, 0, 0, BRANCH_TARGET_ARM, weak), OXL_RS_DONE);
  // The condition field survives: the leading 1 (NE) of the call is kept in the replacement.
  EXPECT_EQ(get32(0), 0x11a00000u);   // mov r0, r0: the output names no architecture with NOP
  put_thumb(4, 0xf7fffffe);
  EXPECT_EQ(relocate(R_ARM_THM_CALL, 4, 0, BRANCH_TARGET_THUMB, weak), OXL_RS_DONE);
  const std::uint32_t thumb = get_thumb(4);
  // Either form fills the four bytes without effect: a short branch over a following 16-bit NOP,
  // or a single wide NOP.
  EXPECT_TRUE(thumb == 0xe000bf00u || thumb == 0xf3af8000u) << std::hex << thumb;
}

TEST_F(arm_reloc_link, RefusedTypesChangeNothing) {
  for (unsigned type : {unsigned{R_ARM_ALU_PCREL_7_0}, unsigned{R_ARM_ALU_PCREL_15_8},
                        unsigned{R_ARM_ALU_PCREL_23_15}, unsigned{R_ARM_SBREL32}, unsigned{R_ARM_RREL32}}) {
    // Rewritten for each type, so that one type's failure cannot spoil the check of the next.
    put32(0, 0xe28f0000);
    EXPECT_EQ(relocate(type, 0, 0x9000, BRANCH_TARGET_ARM), OXL_RS_UNSUPPORTED) << type;
    EXPECT_EQ(get32(0), 0xe28f0000u) << type;
  }
}

TEST_F(arm_reloc_link, BxRewrittenForArmV4) {
  put32(0, 0xe12fff1e);
  EXPECT_EQ(relocate(R_ARM_V4BX, 0, 0, BRANCH_TARGET_ARM), OXL_RS_DONE);
  EXPECT_EQ(get32(0), 0xe12fff1eu);
  table()->v4bx_mode = 1;
  EXPECT_EQ(relocate(R_ARM_V4BX, 0, 0, BRANCH_TARGET_ARM), OXL_RS_DONE);
  // With v4bx_mode at 1, bx lr turns into mov pc, lr, keeping the register and the condition.
  EXPECT_EQ(get32(0), 0xe1a0f00eu);
}

TEST_F(arm_reloc_link, FieldsOutsideTheSectionAreRefused) {
  // Bytes 62 to 65 would be touched, two of them past the end.
  EXPECT_EQ(relocate(R_ARM_ABS32, 62, 0x9000, BRANCH_TARGET_ARM), OXL_RS_OUTSIDE_SECTION);
  EXPECT_EQ(relocate(R_ARM_CALL, 64, 0x9000, BRANCH_TARGET_ARM), OXL_RS_OUTSIDE_SECTION);
  // Offset plus four wraps round to 2 here, so a bounds check that merely adds the field size
  // would accept it.
  EXPECT_EQ(relocate(R_ARM_THM_CALL, ~oxl_vma{0} - 1, 0x9000, BRANCH_TARGET_ARM), OXL_RS_OUTSIDE_SECTION);
  EXPECT_EQ(contents, std::vector<oxl_byte>(64, 0));
}

TEST_F(arm_reloc_link, PcRelativeWordsToSharedSymbolsAreRefusedInPie) {
  info.output_kind = OXL_OUTPUT_PIE;
  elf_link_hash_entry *shared = global("from_a_library", OXL_LINK_UNDEFINED);
  shared->def_by_shared = 1;
  put32(0, 0);
  EXPECT_EQ(relocate(R_ARM_REL32, 0, 0, BRANCH_TARGET_ARM, shared), OXL_RS_UNSUPPORTED);
  ASSERT_EQ(oxltest::messages.size(), 1u);
  // The quoted name is the one relocate() puts in the request, not the hash entry's
  // "from_a_library".
  EXPECT_NE(oxltest::messages[0].find(": relocation R_ARM_REL32 against external or undefined symbol `target' can "
                                      "not be used when making a PIE executable; recompile with -fPIC"),
            std::string::npos)
      << oxltest::messages[0];
  EXPECT_EQ(get32(0), 0u);
}

// The section relocation, with three local symbols (none, one in .data,
// one undefined) and the globals given.
struct section_case : arm_reloc_link {
  std::vector<Elf_Internal_Sym> locals = std::vector<Elf_Internal_Sym>(4);
  std::vector<asection *> local_sections = std::vector<asection *>(4, nullptr);
  std::vector<elf_link_hash_entry *> globals;

  // Symbol 3 is a section symbol of the discarded section. Symbol 2 sits in the local part of the
  // table despite its global binding, so it is looked up through locals and not through globals.
  void SetUp() override {
    arm_reloc_link::SetUp();
    locals[1].st_info = STT_SECTION;
    local_sections[1] = &data;
    locals[2].st_info = (1u << 4) | STT_NOTYPE;   // global binding, undefined
    local_sections[2] = oxl_und_section_ptr;
    locals[3].st_info = STT_SECTION;
    local_sections[3] = &gone;
  }
  // Makes the object's symbol table describe the test's vectors. sh_info, the number of locals, is
  // also the index of the first global: with the four default locals, symbol 4 is globals[0].
  // sh_size uses the 16-byte ELF32 symbol entry and so sets the highest valid index. Symbols must
  // be added before the call, as the counts and pointers are taken here.
  int run(std::vector<Elf_Internal_Rela> &rels) {
    elf_data(input)->symbol_table_header.sh_info = static_cast<std::uint32_t>(locals.size());
    elf_data(input)->symbol_table_header.sh_size = (locals.size() + globals.size()) * 16;
    elf_data(input)->sym_hashes = globals.data();
    text.reloc_count = static_cast<std::uint32_t>(rels.size());
    return elf32_arm_relocate_input_section(output, &info, input, &text, contents.data(), rels.data(),
                                            locals.data(), local_sections.data());
  }
  // Packs r_info the ELF32 way, symbol above the low eight bits and type within them; the addend
  // stays in the section contents.
  static Elf_Internal_Rela rel(oxl_vma offset, std::uint64_t symbol, unsigned type) {
    return Elf_Internal_Rela{offset, (symbol << 8) | type, 0};
  }
};

TEST_F(section_case, AnOverflowIsReportedOnceWithTheSymbolAndTheRelocation) {
  globals.push_back(global("far_away", OXL_LINK_DEFINED));
  put32(0, 0xebfffffe);
  put32(4, 0xebfffffe);
  std::vector<Elf_Internal_Rela> rels{rel(0, 4, R_ARM_CALL), rel(4, 1, R_ARM_CALL)};
  // An overflow goes to the callback and does not stop the section: the result is still 1 and the
  // second call is relocated.
  EXPECT_EQ(run(rels), 1);
  EXPECT_EQ(events, std::vector<std::string>{"overflow far_away R_ARM_CALL .text@0 global"});
  EXPECT_EQ(get32(0), 0xebfffffeu);
  // 0x20040 - 0x8004 - 8 = 0x18034, which is 0x600d words.
  EXPECT_EQ(get32(4), 0xeb00600du);   // .data+0x40 is in reach
}

TEST_F(section_case, UndefinedLocalSymbolsAreReportedByRealReferences) {
  std::vector<Elf_Internal_Rela> rels{rel(0, 2, R_ARM_ABS32), rel(4, 2, R_ARM_V4BX), rel(8, 2, R_ARM_NONE)};
  put32(4, 0xe12fff1e);
  EXPECT_EQ(run(rels), 1);
  ASSERT_FALSE(events.empty());
  // The doubled space is the symbol's empty name. The V4BX and NONE entries name the same
  // undefined symbol but do not refer to its address, so they add no event.
  EXPECT_EQ(events[0], "undefined  @0 error");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(section_case, RelocatableLinksMoveSectionSymbolAddends) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  put32(0, 8);
  put32(4, 0xebfffffe);
  put_thumb(8, 0xf7fffffe);
  std::vector<Elf_Internal_Rela> rels{rel(0, 1, R_ARM_ABS32), rel(4, 1, R_ARM_CALL), rel(8, 1, R_ARM_THM_CALL)};
  EXPECT_EQ(run(rels), 1);
  EXPECT_TRUE(events.empty());
  // Only the section's offset within its output section is added, 8 + 0x40; the output address
  // 0x20000 stays out until a final link.
  EXPECT_EQ(get32(0), 0x48u);
  EXPECT_EQ(get32(4), 0xeb00000eu);   // -2 words + 0x10 words
  // The Thumb addend is in bytes: -4 + 0x40 = 0x3c.
  EXPECT_EQ(arm_thumb_call_addend(arm_reloc_field{contents.data(), 64, 8, false}), 0x3c);
}

TEST_F(section_case, RelocationsAgainstDiscardedSectionsAreZeroed) {
  put32(0, 0x1234);
  std::vector<Elf_Internal_Rela> rels{rel(0, 3, R_ARM_ABS32)};
  EXPECT_EQ(run(rels), 1);
  EXPECT_EQ(get32(0), 0u);
  // The entry itself is cleared as well as the field, leaving type R_ARM_NONE against symbol 0.
  EXPECT_EQ(rels[0].r_info, 0u);
  EXPECT_TRUE(events.empty());
}

TEST_F(section_case, TlsRelocationsAgainstDataSymbolsWarn) {
  std::vector<Elf_Internal_Rela> rels{rel(0, 1, R_ARM_TLS_LE32)};
  // The mismatch is only a message; the section still succeeds. A section symbol has no name of
  // its own here, so the message gives the section's.
  EXPECT_EQ(run(rels), 1);
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_NE(oxltest::messages[0].find("R_ARM_TLS_LE32 used with non-TLS symbol .data"), std::string::npos)
      << oxltest::messages[0];
}

// A local symbol's name is its string, asked only by the messages that
// give it; a bad name offset is reported once, where the relocation meets
// it, before the messages of that relocation.
TEST_F(section_case, LocalNamesAreTheirStringsAndBadOffsetsAreReportedOnce) {
  const unsigned strtab = elf_data(input)->symbol_table_header.sh_link;
  const char *first = oxl_elf_string_at(input, strtab, 1);
  ASSERT_NE(first, nullptr);
  // Mirrors the fallback under test: an empty string gives way to the name of the symbol's
  // section.
  const std::string first_name = *first != '\0' ? first : ".far";
  // Five bytes past the end of the string table, so no string can start there.
  const auto bad = static_cast<std::uint32_t>(elf_data(input)->section_headers[strtab]->sh_size + 5);
  struct local { std::uint32_t name; unsigned char type; asection *sec; };
  // These follow the four default locals and become symbols 4, 5 and 6; run() then counts seven
  // locals.
  for (const local &l : {local{1, STT_FUNC, &far_sec}, local{bad, STT_OBJECT, &data}, local{bad, STT_FUNC, &far_sec}}) {
    locals.push_back(Elf_Internal_Sym{});
    locals.back().st_name = l.name;
    locals.back().st_info = l.type;
    local_sections.push_back(l.sec);
  }
  put32(0, 0xebfffffe);
  put32(8, 0xebfffffe);
  std::vector<Elf_Internal_Rela> rels{rel(0, 4, R_ARM_CALL), rel(4, 5, R_ARM_TLS_LE32), rel(8, 6, R_ARM_CALL)};
  EXPECT_EQ(run(rels), 1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "overflow " + first_name + " R_ARM_CALL .text@0");
  // Symbol 6 has an unusable name, so its section's name stands in. Only the first and last events
  // are fixed, leaving room for others from the TLS relocation between them.
  EXPECT_EQ(events.back(), "overflow .far R_ARM_CALL .text@8");
  std::vector<std::string> seen;
  for (const std::string &m : oxltest::messages) {
    if (m.find("invalid string offset") != std::string::npos) seen.push_back("bad offset");
    if (m.find("used with non-TLS symbol") != std::string::npos) seen.push_back(m.substr(m.find("used with")));
  }
  // The order matters: symbol 5's bad offset comes before its TLS message, and symbol 6 adds one
  // more. Symbol 4, with a valid name, adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"bad offset", "used with non-TLS symbol .data", "bad offset"}));
}

TEST_F(section_case, UnknownTypesStopTheSection) {
  std::vector<Elf_Internal_Rela> rels{rel(0, 1, 140)};
  // Zero means the section was abandoned, unlike overflows and undefined symbols, which are
  // reported while the result stays 1. Type 140 is the 0x8c in the message.
  EXPECT_EQ(run(rels), 0);
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_NE(oxltest::messages[0].find("unrecognized relocation type 0x8c"), std::string::npos);
}

TEST_F(section_case, SymbolIndicesBeyondTheTableStopTheSection) {
  // With four locals and no globals the last valid index is 3, so 9 must be refused before it is
  // used to look up a symbol.
  std::vector<Elf_Internal_Rela> rels{rel(0, 9, R_ARM_ABS32)};
  EXPECT_EQ(run(rels), 0);
  EXPECT_EQ(get32(0), 0u);
}

}  // namespace
