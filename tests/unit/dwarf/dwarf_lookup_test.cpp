// Address lookups of the DWARF 2-5 reader on debug sections of clang-14
// builds, fed from memory.
#include <gtest/gtest.h>

#include <string>

#include "objlib/dwarf/dwarf2_memory_source.h"
#include "objlib/dwarf/dwarf2_reader.h"

namespace {

// The dumped sections of one fixture program.
dwarf2_memory_source load_fixture(const std::string &name) {
  dwarf2_memory_source src;
  // The directory name is the fixture name with ".sections" added, so "arm-v2-O0.elf" is read from
  // dwarf/arm-v2-O0.elf.sections. Only main_sections is filled; the source has no alternate file's
  // sections.
  dwarf2_memory_add_directory(&src.main_sections, std::string(OXL_FIXTURES_DIR) + "/dwarf/" + name + ".sections");
  return src;
}

// One expected result of dwarf2_inliner_step: the calling function, with the file and line of the
// call inside it.
struct chain_step {
  const char *file;
  const char *function;
  unsigned line;
};

// The expected answer for one address. The function is the innermost one there, and chain lists
// its callers from the inside out; an empty chain means the function was not inlined at that
// address.
struct lookup_case {
  const char *fixture;
  std::uint64_t address;
  const char *file;
  unsigned line;
  const char *function;
  std::vector<chain_step> chain;
  // Defaulted so that only rows checking discriminators need to give one; the other rows then
  // expect 0.
  unsigned discriminator = 0;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// lookup_case. Without it a failing case would not be shown as a readable fixture name and hex
// address.
void PrintTo(const lookup_case &c, std::ostream *os) { *os << c.fixture << " @" << std::hex << c.address; }

class DwarfLookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(DwarfLookup, FindsFileLineFunctionAndInlineChain) {
  const lookup_case &c = GetParam();
  // Declared before the stash and so destroyed after it: the reader is handed a pointer to the
  // source, and its messages are read back from there below.
  dwarf2_memory_source src = load_fixture(c.fixture);
  // The second argument is the byte order: false for little-endian sections, true for big-endian
  // ones.
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  dwarf2_line_answer answer{};
  ASSERT_TRUE(dwarf2_find_address(stash.get(), c.address, &answer));
  ASSERT_NE(answer.file, nullptr);
  EXPECT_STREQ(answer.file, c.file);
  EXPECT_EQ(answer.line, c.line);
  EXPECT_EQ(answer.discriminator, c.discriminator);
  // An ASSERT, not an EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(answer.function, nullptr);
  EXPECT_STREQ(answer.function->name, c.function);
  // The stash itself remembers how far the walk has come. Each call moves one caller outwards from
  // the latest dwarf2_find_address on that stash, so no other lookup may come between these steps.
  for (const chain_step &step : c.chain) {
    const char *file = nullptr;
    const char *function = nullptr;
    std::uint32_t line = 0;
    ASSERT_TRUE(dwarf2_inliner_step(stash.get(), &file, &function, &line));
    EXPECT_STREQ(file, step.file);
    EXPECT_STREQ(function, step.function);
    EXPECT_EQ(line, step.line);
  }
  const char *file;
  const char *function;
  std::uint32_t line;
  // One step more than the chain holds must fail, which catches a chain that is too long. For
  // scale called from twice called from compute, two steps succeed and this third one finds
  // nothing; for an empty chain this is the first step.
  EXPECT_FALSE(dwarf2_inliner_step(stash.get(), &file, &function, &line));
  // The streamed operand is evaluated only when the check fails, and then messages has at least
  // one entry, so front() is never called on an empty list.
  EXPECT_TRUE(src.messages.empty()) << src.messages.front();
}

const char main_c[] = "/fixtures/src/main.c";
const char shapes_c[] = "/fixtures/src/shapes.c";
const char shapes_h[] = "/fixtures/src/shapes.h";
const char types_cpp[] = "/fixtures/src/types.cpp";

INSTANTIATE_TEST_SUITE_P(
    Clang14, DwarfLookup,
    ::testing::Values(
        lookup_case{"arm-v2-O0.elf", 0x2013c, shapes_h, 3, "scale", {{main_c, "twice", 8}, {main_c, "compute", 14}}},
        lookup_case{"arm-v2-O0.elf", 0x20124, main_c, 13, "compute", {}},
        lookup_case{"arm-v2-O0.elf", 0x2019c, shapes_c, 4, "area", {}},
        lookup_case{"arm-v2-O2.elf", 0x2013c, main_c, 18, "main", {}},
        lookup_case{"arm-v2-O2.elf", 0x20124, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"arm-v2-O2.elf", 0x20170, main_c, 19, "main", {}},
        lookup_case{"arm-v2-O2.elf", 0x2019c, shapes_c, 6, "area", {}},
        lookup_case{"arm-v3-O0.elf", 0x2013c, shapes_h, 3, "scale", {{main_c, "twice", 8}, {main_c, "compute", 14}}},
        lookup_case{"arm-v3-O0.elf", 0x20124, main_c, 13, "compute", {}},
        lookup_case{"arm-v3-O0.elf", 0x2019c, shapes_c, 4, "area", {}},
        lookup_case{"arm-v3-O2.elf", 0x2013c, main_c, 18, "main", {}},
        lookup_case{"arm-v3-O2.elf", 0x20124, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"arm-v3-O2.elf", 0x20170, main_c, 19, "main", {}},
        lookup_case{"arm-v3-O2.elf", 0x2019c, shapes_c, 6, "area", {}},
        lookup_case{"arm-v4-O0.elf", 0x2013c, shapes_h, 3, "scale", {{main_c, "twice", 8}, {main_c, "compute", 14}}},
        lookup_case{"arm-v4-O0.elf", 0x20124, main_c, 13, "compute", {}},
        lookup_case{"arm-v4-O0.elf", 0x2019c, shapes_c, 4, "area", {}},
        lookup_case{"arm-v4-O2.elf", 0x2013c, main_c, 18, "main", {}},
        lookup_case{"arm-v4-O2.elf", 0x20124, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"arm-v4-O2.elf", 0x20170, main_c, 19, "main", {}},
        lookup_case{"arm-v4-O2.elf", 0x2019c, shapes_c, 6, "area", {}},
        lookup_case{"arm-v5-O0.elf", 0x2013c, shapes_h, 3, "scale", {{main_c, "twice", 8}, {main_c, "compute", 14}}},
        lookup_case{"arm-v5-O0.elf", 0x20124, main_c, 13, "compute", {}},
        lookup_case{"arm-v5-O0.elf", 0x2019c, shapes_c, 4, "area", {}},
        lookup_case{"arm-v5-O2.elf", 0x2013c, main_c, 18, "main", {}},
        lookup_case{"arm-v5-O2.elf", 0x20124, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"arm-v5-O2.elf", 0x20170, main_c, 19, "main", {}},
        lookup_case{"arm-v5-O2.elf", 0x2019c, shapes_c, 6, "area", {}},
        lookup_case{"arm-v5-O2.elf", 0x2016c, main_c, 14, "compute", {{main_c, "main", 19}}},
        lookup_case{"arm-v5-O2.elf", 0x20180, shapes_c, 0, "area", {}},
        lookup_case{"thumb-v4-O2.elf", 0x20122, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"thumb-v4-O2.elf", 0x20130, main_c, 18, "main", {}},
        lookup_case{"thumb-v4-O2.elf", 0x20140, main_c, 14, "compute", {{main_c, "main", 19}}},
        lookup_case{"thumb-v4-O2.elf", 0x20160, shapes_c, 8, "area", {}},
        lookup_case{"types-v4.elf", 0x200f4, types_cpp, 7, "_ZN3geo7measureERK5point", {}},
        lookup_case{"types-v4.elf", 0x20118, types_cpp, 10, "main", {}},
        lookup_case{"types-v4.elf", 0x20154, types_cpp, 3, "_ZNK5point3sumEv", {}},
        lookup_case{"relative-v4.elf", 0x2010c, "build/src/main.c", 13, "compute", {}},
        lookup_case{"thumb-v5-O2.elf", 0x20122, main_c, 8, "twice", {{main_c, "compute", 14}}},
        lookup_case{"thumb-v5-O2.elf", 0x20130, main_c, 18, "main", {}},
        lookup_case{"thumb-v5-O2.elf", 0x20140, main_c, 14, "compute", {{main_c, "main", 19}}},
        lookup_case{"thumb-v5-O2.elf", 0x20160, shapes_c, 8, "area", {}},
        lookup_case{"types-v5.elf", 0x200f4, types_cpp, 7, "_ZN3geo7measureERK5point", {}},
        lookup_case{"types-v5.elf", 0x20118, types_cpp, 10, "main", {}},
        lookup_case{"types-v5.elf", 0x20154, types_cpp, 3, "_ZNK5point3sumEv", {}},
        lookup_case{"relative-v5.elf", 0x2010c, "build/src/main.c", 13, "compute", {}},
        lookup_case{"lto-v5.elf", 0x20118, "/fixtures/src/lto_blend.c", 5, "blend", {{"/fixtures/src/lto_main.c", "main", 8}}},
        lookup_case{"lto-v5.elf", 0x20104, "/fixtures/src/lto_main.c", 6, "main", {}},
        lookup_case{"discrim-v5.elf", 0x20194, shapes_c, 6, "area", {}, 2},
        lookup_case{"discrim-v5.elf", 0x20198, shapes_c, 7, "area", {}, 0}));

}  // namespace

namespace {

TEST(DwarfLookupEdges, EndOfSequenceAndGapsFindNothing) {
  dwarf2_memory_source src = load_fixture("arm-v5-O2.elf");
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  dwarf2_line_answer answer{};
  // 0x201b0 is the address of the last unit's end_sequence row.
  EXPECT_FALSE(dwarf2_find_address(stash.get(), 0x201b0, &answer));
  // An address no unit covers. The lookup after these two misses must still succeed, so a miss may
  // not spoil the stash.
  EXPECT_FALSE(dwarf2_find_address(stash.get(), 0x1000, &answer));
  // Four bytes before the end_sequence address, still inside the last row: a sequence holds its
  // addresses up to but not including its end.
  EXPECT_TRUE(dwarf2_find_address(stash.get(), 0x201ac, &answer));
  EXPECT_TRUE(src.messages.empty());
}

// Units are read on demand and kept in f.units, so the size of that list shows how far parsing has
// gone after each lookup.
TEST(DwarfLookupEdges, OnlyTheUnitsNeededAreParsed) {
  dwarf2_memory_source src = load_fixture("arm-v5-O2.elf");
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  dwarf2_line_answer answer{};
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x2010c, &answer));
  EXPECT_EQ(stash->f.units.size(), 1u);
  // This address belongs to src/shapes.c, the second unit, so the reader has to go one unit
  // further.
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x20190, &answer));
  EXPECT_EQ(stash->f.units.size(), 2u);
  // Back in the first unit: found through the address trie, nothing new parsed.
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x20110, &answer));
  EXPECT_STREQ(answer.function->name, "compute");
  EXPECT_EQ(stash->f.units.size(), 2u);
}

TEST(DwarfLookupEdges, SymbolLookupGivesDeclarationPosition) {
  dwarf2_memory_source src = load_fixture("arm-v5-O0.elf");
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  const char *file = nullptr;
  std::uint32_t line = 0;
  // The flag says whether the symbol is a function (true) or a variable (false). The address is
  // passed along with the name.
  ASSERT_TRUE(dwarf2_find_symbol(stash.get(), "area", true, 0x20194, &file, &line));
  EXPECT_STREQ(file, "/fixtures/src/shapes.c");
  EXPECT_EQ(line, 3u);
  // More than the threshold of lookups switches to the name tables; the
  // answers stay the same.
  for (int i = 0; i < 150; i++) {
    ASSERT_TRUE(dwarf2_find_symbol(stash.get(), "compute", true, 0x2010c, &file, &line));
    EXPECT_EQ(line, 11u);
  }
  // By now 151 symbol lookups have been made on this stash, the one for area and 150 for compute;
  // state 1 shows that the name tables are in use.
  EXPECT_EQ(stash->name_table_state, 1u);
  EXPECT_STREQ(file, "/fixtures/src/main.c");
}

}  // namespace

namespace {

// clang's DWARF 5 unit DIE names the unit by a string index before it
// gives DW_AT_str_offsets_base; the name is resolved once the DIE is read.
TEST(DwarfUnits, StringIndexBeforeItsBaseStillNamesTheUnit) {
  for (const char *fixture : {"arm-v5-O2.elf", "thumb-v5-O2.elf", "arm-v4-O2.elf"}) {
    // The checks are the same in each round, so the trace is what tells which fixture failed.
    SCOPED_TRACE(fixture);
    dwarf2_memory_source src = load_fixture(fixture);
    auto stash = dwarf2_open_memory(&src, false);
    ASSERT_NE(stash, nullptr);
    // Each call reads the next unit in section order, without any address lookup, and returns null
    // once there are none left.
    comp_unit *first = stash_comp_unit(stash.get(), &stash->f);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->name, nullptr);
    // The unit keeps its name as written in the DIE. Joining it to comp_dir happens only for line
    // table paths, where "/fixtures" and "src/main.c" give "/fixtures/src/main.c".
    EXPECT_STREQ(first->name, "src/main.c");
    ASSERT_NE(first->comp_dir, nullptr);
    EXPECT_STREQ(first->comp_dir, "/fixtures");
    comp_unit *second = stash_comp_unit(stash.get(), &stash->f);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "src/shapes.c");
    EXPECT_EQ(stash_comp_unit(stash.get(), &stash->f), nullptr);
  }
}

// A global's address comes from DW_OP_addr (DWARF 4) or, in DWARF 5, from
// DW_OP_addrx through .debug_addr.
TEST(DwarfVariables, StaticAddressByAddrAndAddrx) {
  for (const char *fixture : {"arm-v4-O2.elf", "arm-v5-O2.elf"}) {
    SCOPED_TRACE(fixture);
    dwarf2_memory_source src = load_fixture(fixture);
    auto stash = dwarf2_open_memory(&src, false);
    ASSERT_NE(stash, nullptr);
    const char *file = nullptr;
    std::uint32_t line = 0;
    ASSERT_TRUE(dwarf2_find_symbol(stash.get(), "counter", false, 0x301b0, &file, &line));
    EXPECT_STREQ(file, "/fixtures/src/main.c");
    EXPECT_EQ(line, 3u);
    // The name alone is not enough: four bytes past the variable's address the same name must not
    // match.
    EXPECT_FALSE(dwarf2_find_symbol(stash.get(), "counter", false, 0x301b4, &file, &line));
  }
}

TEST(DwarfSectionNames, CompressedNamesFollowTheUsualRule) {
  // The table is read by fixed index here, so inserting or removing an entry ahead of these moves
  // them and breaks the checks.
  EXPECT_STREQ(dwarf_debug_section_names[12].uncompressed_name, ".debug_rnglists");
  EXPECT_STREQ(dwarf_debug_section_names[12].compressed_name, ".zdebug_rnglists");
  EXPECT_STREQ(dwarf_debug_section_names[22].compressed_name, ".zebug_srcinfo");
  EXPECT_EQ(dwarf_debug_section_names[27].uncompressed_name, nullptr);
}

}  // namespace

namespace {

TEST(DwarfByteOrder, BigEndianUnitsAndLinePrograms) {
  dwarf2_memory_source src = load_fixture("armeb-v4-O0.o");
  auto stash = dwarf2_open_memory(&src, true);
  ASSERT_NE(stash, nullptr);
  dwarf2_line_answer answer{};
  // This gives the same function, line and first caller as 0x2013c in the little-endian O0 builds.
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x30, &answer));
  EXPECT_STREQ(answer.file, shapes_h);
  EXPECT_EQ(answer.line, 3u);
  ASSERT_NE(answer.function, nullptr);
  EXPECT_STREQ(answer.function->name, "scale");
  const char *file;
  const char *function;
  std::uint32_t line;
  ASSERT_TRUE(dwarf2_inliner_step(stash.get(), &file, &function, &line));
  EXPECT_STREQ(function, "twice");
  EXPECT_EQ(line, 8u);
  // A new lookup may start before the caller chain of the last one has been walked to its end.
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x20, &answer));
  EXPECT_EQ(answer.line, 14u);
  EXPECT_TRUE(src.messages.empty());
}

// The function holding an address is the one with the smallest range that
// holds it, whether its ranges lie close together (the lookup can tell
// from the table alone that an address is past them) or more than 4 GiB
// apart (it must read the ranges).
TEST(DwarfFunctionLookup, SmallestRangeWinsWithNearAndFarRanges) {
  // The unit is built by hand in the state of one already read, with an empty line table and
  // scanned set, so the lookup works from the functions listed below and no sections are needed.
  dwarf2_debug stash;
  dwarf2_line_table lines;
  comp_unit unit;
  unit.stash = &stash;
  unit.file = &stash.f;
  unit.has_line_program = true;
  unit.line_table = &lines;
  unit.scanned = true;
  // A range is the next pointer, the low address and the high address, with the high one excluded.
  // A record holds its first range itself and links to further ones, so these must outlive the
  // lookups.
  dwarf2_range far_part{nullptr, 0x200000000, 0x200000010};
  dwarf2_range split_part{nullptr, 0x1200, 0x1210};
  dwarf2_function_record wide{};
  wide.name = "wide";
  wide.tag = DW_TAG_subprogram;
  wide.ranges = {&far_part, 0x1000, 0x1100};
  dwarf2_function_record inner{};
  inner.name = "inner";
  inner.tag = DW_TAG_subprogram;
  inner.ranges = {nullptr, 0x1040, 0x1080};
  dwarf2_function_record split{};
  split.name = "split";
  split.tag = DW_TAG_subprogram;
  split.ranges = {&split_part, 0x1000, 0x1010};
  // wide comes first although it overlaps both others, so taking the first match would answer
  // wrongly at 0x1008 and 0x1050.
  unit.functions = {&wide, &inner, &split};
  // At 0x1008 both wide's first range (0x100 bytes) and split's (0x10) match, so split wins; at
  // 0x1050 inner's 0x40 bytes beat wide. 0x1150 falls in the gap between split's two ranges, and
  // 0x1210 and 0x200000010 are excluded high ends.
  const struct {
    std::uint64_t address;
    const char *function;  // nullptr: none
  } cases[] = {
      {0x1008, "split"},      {0x1050, "inner"}, {0x1090, "wide"},       {0x1150, nullptr},
      {0x1205, "split"},      {0x1210, nullptr}, {0x200000005, "wide"}, {0x200000010, nullptr},
      {0xfff, nullptr},
  };
  for (const auto &c : cases) {
    // A fresh answer for each address, so a function found in one round cannot pass for the result
    // of the next.
    dwarf2_line_answer answer{};
    // The result of the call is not checked, since the line table has no rows; only the function
    // in the answer matters here.
    comp_unit_address_lookup(&unit, c.address, &answer);
    if (c.function == nullptr) {
      EXPECT_EQ(answer.function, nullptr) << std::hex << c.address;
    } else {
      ASSERT_NE(answer.function, nullptr) << std::hex << c.address;
      EXPECT_STREQ(answer.function->name, c.function) << std::hex << c.address;
    }
  }
}

}  // namespace
