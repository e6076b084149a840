// Damaged and unusual DWARF: every message the reader prints appears on the
// input made to provoke it, and nothing crashes.  Inputs are written by
// tests/fixtures/dwarf/make_handmade.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objlib/dwarf/dwarf2_memory_source.h"
#include "objlib/dwarf/dwarf2_reader.h"

namespace {

void add_sections(std::vector<dwarf2_memory_section> *out, const std::string &fixture) {
  dwarf2_memory_add_directory(out, std::string(OXL_FIXTURES_DIR) + "/dwarf/" + fixture + ".sections");
}

bool has_message_starting(const dwarf2_memory_source &src, const std::string &prefix) {
  for (const std::string &m : src.messages)
    if (m.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string all_messages(const dwarf2_memory_source &src) {
  std::string out;
  for (const std::string &m : src.messages) out += m + "\n";
  return out;
}

struct damaged_case {
  const char *fixture;
  const char *message;  // the whole message, or its fixed start
};

void PrintTo(const damaged_case &c, std::ostream *os) { *os << c.fixture; }

class DwarfDamaged : public ::testing::TestWithParam<damaged_case> {};

TEST_P(DwarfDamaged, PrintsItsMessageAndFindsNothing) {
  const damaged_case &c = GetParam();
  dwarf2_memory_source src;
  add_sections(&src.main_sections, c.fixture);
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  dwarf2_line_answer answer{};
  // The second lookup must not crash or loop either, whatever the first left.
  for (std::uint64_t address : {0x1004, 0x1010}) dwarf2_find_address(stash.get(), address, &answer);
  EXPECT_TRUE(has_message_starting(src, c.message)) << "got:\n" << all_messages(src);
}

INSTANTIATE_TEST_SUITE_P(
    Handmade, DwarfDamaged,
    ::testing::Values(
        damaged_case{"bad-no-abbrev", "DWARF error: can't find .debug_abbrev section."},
        damaged_case{"bad-abbrev-offset", "DWARF error: offset (1024) greater than or equal to .debug_abbrev size ("},
        damaged_case{"bad-version6",
                     "DWARF error: found dwarf version '6', this reader only handles version 2, 3, 4 and 5 "
                     "information"},
        damaged_case{"bad-addrsize16",
                     "DWARF error: found address size '16', this reader can not handle sizes greater than '8'"},
        damaged_case{"bad-addrsize3",
                     "DWARF error: found address size '3', this reader can only handle address sizes '2', '4' and "
                     "'8'"},
        damaged_case{"bad-abbrev-number", "DWARF error: could not find abbrev number 7"},
        damaged_case{"bad-truncated-die", "DWARF error: info pointer extends beyond end of attributes"},
        // A DIE stepped over whole by its plan that runs out of the unit is
        // walked again form by form, which says where.
        damaged_case{"bad-plain-die-cut", "DWARF error: info pointer extends beyond end of attributes"},
        damaged_case{"bad-form", "DWARF error: invalid or unhandled FORM value: 0x2"},
        damaged_case{"bad-comp-dir-form", "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form"},
        damaged_case{"bad-indirect-loop", "DWARF error: invalid or unhandled FORM value: 0x16"},
        damaged_case{"bad-line-small", "DWARF error: line info section is too small (10)"},
        damaged_case{"bad-line-length",
                     "DWARF error: line info data is bigger (0x400) than the space remaining in the section (0x"},
        damaged_case{"bad-line-version", "DWARF error: unhandled .debug_line version 6"},
        damaged_case{"bad-line-prologue", "DWARF error: ran out of room reading prologue"},
        damaged_case{"bad-line-segsel", "DWARF error: line info unsupported segment selector size 4"},
        damaged_case{"bad-line-maxops", "DWARF error: invalid maximum operations per instruction"},
        damaged_case{"bad-line-opcodes", "DWARF error: ran out of room reading opcodes"},
        damaged_case{"bad-line-zero-formats", "DWARF error: zero format count"},
        damaged_case{"bad-line-count", "DWARF error: data count (186a0) larger than buffer size"},
        damaged_case{"bad-line-content", "DWARF error: unknown format content type 9"},
        damaged_case{"bad-line-extended", "DWARF error: mangled line number section"},
        damaged_case{"bad-line-file", "DWARF error: mangled line number section (bad file number)"},
        damaged_case{"bad-recursion", "DWARF error: abstract instance recursion detected"},
        damaged_case{"bad-ref", "DWARF error: invalid abstract instance DIE ref"},
        damaged_case{"bad-variable-spec", "DWARF error: could not find variable specification at offset 0x7000"},
        damaged_case{"bad-alt-ref", "DWARF error: unable to read alt ref 32"},
        damaged_case{"bad-locate-ref", "DWARF error: unable to locate abstract instance DIE ref "}));

// A unit given up half-way keeps answering nothing, however often asked.
TEST(DwarfDamagedRanges, TruncatedRangeListFailsTheUnitSafely) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "bad-ranges-truncated");
  auto stash = dwarf2_open_memory(&src, false);
  dwarf2_line_answer answer{};
  for (int round = 0; round < 3; round++) EXPECT_FALSE(dwarf2_find_address(stash.get(), 0x1004, &answer));
}

// Unusual but valid encodings: the answer and no message at all.
struct odd_case {
  const char *fixture;
  std::uint64_t address;
  const char *file;
  unsigned line;
  const char *function;
};

void PrintTo(const odd_case &c, std::ostream *os) { *os << c.fixture; }

class DwarfOddButValid : public ::testing::TestWithParam<odd_case> {};

TEST_P(DwarfOddButValid, AnswersWithoutMessages) {
  const odd_case &c = GetParam();
  dwarf2_memory_source src;
  add_sections(&src.main_sections, c.fixture);
  auto stash = dwarf2_open_memory(&src, false);
  ASSERT_NE(stash, nullptr);
  for (int round = 0; round < 2; round++) {
    dwarf2_line_answer answer{};
    ASSERT_TRUE(dwarf2_find_address(stash.get(), c.address, &answer));
    ASSERT_NE(answer.file, nullptr);
    EXPECT_STREQ(answer.file, c.file);
    EXPECT_EQ(answer.line, c.line);
    ASSERT_NE(answer.function, nullptr);
    EXPECT_STREQ(answer.function->name, c.function);
  }
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

INSTANTIATE_TEST_SUITE_P(
    Handmade, DwarfOddButValid,
    ::testing::Values(odd_case{"hand-good-v4", 0x1004, "/src/hand.c", 10, "hand_func"},
                      odd_case{"hand-good-v4", 0x100c, "/src/hand.c", 11, "hand_func"},
                      odd_case{"hand-good-v5", 0x1010, "/hand/hand.c", 12, "hand_func"},
                      // 64-bit DWARF: 8-byte string offsets.
                      odd_case{"hand-dwarf64", 0x1008, "/src/hand.c", 11, "wide_func"},
                      // Every kind of value a DIE without a record is stepped
                      // over by, and one form that has no step, before the function.
                      odd_case{"hand-plain-dies", 0x1004, "/src/hand.c", 10, "hand_func"},
                      // Zero bytes after the last unit end parsing silently.
                      odd_case{"hand-padding", 0x1004, "/src/hand.c", 10, "hand_func"},
                      // A vendor opcode claiming 2^40 bytes is skipped to the program's end.
                      odd_case{"hand-line-skip", 0x1004, "/src/hand.c", 10, "hand_func"},
                      // DWARF 5 with only file 0, selected by every sequence: no
                      // "bad file number" complaint about the default file 1.
                      odd_case{"hand-line-file0", 0x1004, "/hand/hand.c", 10, "hand_func"},
                      // Line advances of +-2^63 and over-long SLEB128s wrap the line
                      // register instead of overflowing it; the rows still answer.
                      odd_case{"hand-line-huge-advances", 0x1004, "/src/hand.c", 10, "hand_func"},
                      odd_case{"hand-line-huge-advances", 0x100c, "/src/hand.c", 11, "hand_func"},
                      odd_case{"hand-line-huge-advances", 0x1014, "/src/hand.c", 12, "hand_func"}));

// Row and sequence bookkeeping of the line-program decoder.
struct row_case {
  const char *fixture;
  std::uint64_t address;
  unsigned line;  // 0: no line row holds the address
};

void PrintTo(const row_case &c, std::ostream *os) { *os << c.fixture << " @" << std::hex << c.address; }

class DwarfLineRows : public ::testing::TestWithParam<row_case> {};

TEST_P(DwarfLineRows, FindTheRowHoldingTheAddress) {
  const row_case &c = GetParam();
  dwarf2_memory_source src;
  add_sections(&src.main_sections, c.fixture);
  auto stash = dwarf2_open_memory(&src, false);
  dwarf2_line_answer answer{};
  dwarf2_find_address(stash.get(), c.address, &answer);
  EXPECT_EQ(answer.line, c.line);
  EXPECT_EQ(answer.file == nullptr, c.line == 0);
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

INSTANTIATE_TEST_SUITE_P(
    Handmade, DwarfLineRows,
    ::testing::Values(
        // [0x1050, 0x1080) lies inside [0x1000, 0x1100) and is dropped.
        row_case{"hand-line-inner", 0x1060, 11}, row_case{"hand-line-inner", 0x1010, 10},
        // [0x1080, 0x1200) overlaps [0x1000, 0x1100) and starts at 0x1100.
        row_case{"hand-line-overlap", 0x1090, 11}, row_case{"hand-line-overlap", 0x1150, 60},
        row_case{"hand-line-overlap", 0x1190, 61}, row_case{"hand-line-overlap", 0x1200, 0},
        // 0x1000 came after 0x1010 and is put below it.
        row_case{"hand-line-backwards", 0x1004, 21}, row_case{"hand-line-backwards", 0x1014, 20},
        // Two operations per instruction.
        row_case{"hand-line-vliw", 0x1002, 30}, row_case{"hand-line-vliw", 0x1004, 31},
        row_case{"hand-line-vliw", 0x1006, 0}));

// Joining file names with directories (DWARF 4 numbering counts from 1).
TEST(DwarfFileNames, JoinedWithDirectories) {
  dwarf2_line_table table;
  table.comp_dir = "/src";
  table.dirs = {"inc", "/usr/include"};
  table.files = {{"a.h", 1, 0, 0}, {"a.h", 0, 0, 0}, {"a.h", 2, 0, 0}, {"/abs/b.c", 1, 0, 0}, {"c.c", 9, 0, 0}};
  EXPECT_STREQ(line_table_file_path(&table, 1), "/src/inc/a.h");
  EXPECT_STREQ(line_table_file_path(&table, 2), "/src/a.h");
  EXPECT_STREQ(line_table_file_path(&table, 3), "/usr/include/a.h");
  EXPECT_STREQ(line_table_file_path(&table, 4), "/abs/b.c");
  EXPECT_STREQ(line_table_file_path(&table, 5), "/src/c.c");
  EXPECT_STREQ(line_table_file_path(&table, 0), "<unknown>");
  EXPECT_STREQ(line_table_file_path(&table, 6), "<unknown>");
  // Repeated questions get the same string.
  EXPECT_EQ(line_table_file_path(&table, 1), line_table_file_path(&table, 1));
}

// DWARF 5: entry 0 of the directories is the compilation directory itself.
TEST(DwarfFileNames, Dwarf5DirectoryZeroIsTheCompilationDirectory) {
  dwarf2_line_table table;
  table.dwarf5_numbering = true;
  table.comp_dir = "build";
  table.dirs = {"build", "src"};
  table.files = {{"a.c", 0, 0, 0}, {"b.h", 1, 0, 0}};
  EXPECT_STREQ(line_table_file_path(&table, 0), "build/a.c");
  EXPECT_STREQ(line_table_file_path(&table, 1), "build/src/b.h");
}

TEST(DwarfOddButValid, PaddingAfterLastUnitIsSilentForMisses) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "hand-padding");
  auto stash = dwarf2_open_memory(&src, false);
  dwarf2_line_answer answer{};
  EXPECT_FALSE(dwarf2_find_address(stash.get(), 0x5000, &answer));
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

// A base-address selection entry of a 32-bit unit is 0xffffffff followed
// by the new base; the ranges after it are relative to that base.
TEST(DwarfOddButValid, RangeListBaseSelectionWithFourByteAddresses) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "hand-ranges-base");
  auto stash = dwarf2_open_memory(&src, false);
  comp_unit *unit = stash_comp_unit(stash.get(), &stash->f);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->ranges.low, 0x1000u);
  EXPECT_EQ(unit->ranges.high, 0x1020u);
  EXPECT_EQ(unit->ranges.next, nullptr);
  dwarf2_line_answer answer{};
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x1008, &answer));
  EXPECT_EQ(answer.line, 11u);
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

TEST(DwarfOddButValid, IndirectFormNamingImplicitConstReadsTheConstant) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "hand-indirect-const");
  auto stash = dwarf2_open_memory(&src, false);
  const char *file = nullptr;
  std::uint32_t line = 0;
  ASSERT_TRUE(dwarf2_find_symbol(stash.get(), "hand_func", true, 0x1000, &file, &line));
  EXPECT_EQ(line, 42u);
  EXPECT_STREQ(file, "/hand/hand.c");
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

TEST(DwarfSupplementary, NamesComeFromTheAlternateFile) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "hand-alt");
  add_sections(&src.alt_sections, "hand-alt-sup");
  auto stash = dwarf2_open_memory(&src, false);
  dwarf2_line_answer answer{};
  ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x1004, &answer));
  ASSERT_NE(answer.function, nullptr);
  EXPECT_STREQ(answer.function->name, "shared_helper");
  EXPECT_EQ(answer.function->decl_line, 77u);
  ASSERT_EQ(stash->f.units.size(), 1u);
  ASSERT_EQ(stash->f.units[0]->variables.size(), 1u);
  EXPECT_STREQ(stash->f.units[0]->variables[0]->name, "shared_helper");
  EXPECT_TRUE(src.messages.empty()) << all_messages(src);
}

// The plans by which DIEs without a record are stepped over: runs of fixed
// sizes joined (a zero-size value inside a run adds nothing), the other
// kinds one step each, and no plan for an abbreviation with a form that
// has no step.
TEST(DwarfStepPlans, JoinRunsOfFixedSizes) {
  dwarf2_memory_source src;
  add_sections(&src.main_sections, "hand-plain-dies");
  auto stash = dwarf2_open_memory(&src, false);
  comp_unit *unit = stash_comp_unit(stash.get(), &stash->f);
  ASSERT_NE(unit, nullptr);
  const dwarf2_abbrev_table *table = unit->abbrevs;
  struct plan_case {
    std::uint32_t number;
    bool has_plan;
    std::vector<std::uint8_t> steps;
  };
  const plan_case cases[] = {
      {2, true, {DWARF2_STEP_STRING, DWARF2_STEP_ADDRESS, 6}},
      {3, true, {DWARF2_STEP_STRING, 2}},
      {4, true, {DWARF2_STEP_ADDRESS, 4}},
      {5, true, {DWARF2_STEP_BLOCK_ULEB, DWARF2_STEP_OFFSET, DWARF2_STEP_BLOCK_ULEB}},
      {6, true, {1, DWARF2_STEP_LEB128}},
      {7,
       true,
       {4, DWARF2_STEP_BLOCK1, 16, DWARF2_STEP_LEB128, 10, DWARF2_STEP_LEB128, DWARF2_STEP_OFFSET}},
      {8, false, {}},
  };
  for (const plan_case &c : cases) {
    const dwarf2_abbrev *abbrev = table->find(c.number);
    ASSERT_NE(abbrev, nullptr) << c.number;
    EXPECT_EQ(abbrev->has_plan, c.has_plan) << c.number;
    if (!abbrev->has_plan) continue;
    std::vector<std::uint8_t> steps(table->steps.begin() + abbrev->first_step,
                                    table->steps.begin() + abbrev->first_step + abbrev->step_count);
    EXPECT_EQ(steps, c.steps) << c.number;
  }
}

// A declaration's DIE, which has no code addresses, is stepped over
// without a record when its names are string indices and the string
// sections are in; an inlined call below it still names it as its caller,
// the record being made then, once, for every call below it.  Named by
// string offsets, the same DIEs make their records as they are met; the
// answers are the same either way.
TEST(DwarfUnseenRecords, CallersBelowDeclarationsAnswerAlike) {
  struct call_case {
    std::uint64_t address;
    unsigned call_line;
  };
  const call_case calls[] = {{0x1004, 44}, {0x1010, 46}, {0x1018, 48}};
  struct fixture_case {
    const char *fixture;
    std::size_t functions;  // records made by the time every call was asked for
    std::size_t variables;
  };
  const fixture_case fixtures[] = {
      {"hand-unseen-caller-strx", 5, 0},
      {"hand-unseen-caller-strp", 6, 1},
  };
  for (const fixture_case &f : fixtures) {
    dwarf2_memory_source src;
    add_sections(&src.main_sections, f.fixture);
    auto stash = dwarf2_open_memory(&src, false);
    const dwarf2_function_record *caller = nullptr;
    for (const call_case &c : calls) {
      dwarf2_line_answer answer{};
      ASSERT_TRUE(dwarf2_find_address(stash.get(), c.address, &answer)) << f.fixture << " " << c.address;
      ASSERT_NE(answer.function, nullptr) << f.fixture;
      EXPECT_STREQ(answer.function->name, "inlined_callee") << f.fixture;
      const char *file = nullptr;
      const char *function = nullptr;
      std::uint32_t line = 0;
      ASSERT_TRUE(dwarf2_inliner_step(stash.get(), &file, &function, &line)) << f.fixture << " " << c.address;
      EXPECT_STREQ(function, "declared_caller") << f.fixture;
      EXPECT_STREQ(file, "/hand/hand.c") << f.fixture;
      EXPECT_EQ(line, c.call_line) << f.fixture;
      if (caller == nullptr) caller = answer.function->caller;
      EXPECT_EQ(answer.function->caller, caller) << f.fixture << " " << c.address;
      EXPECT_EQ(answer.function->caller->decl_line, 40u) << f.fixture;
      EXPECT_FALSE(dwarf2_inliner_step(stash.get(), &file, &function, &line)) << f.fixture;
    }
    dwarf2_line_answer answer{};
    ASSERT_TRUE(dwarf2_find_address(stash.get(), 0x1000, &answer)) << f.fixture;
    EXPECT_STREQ(answer.function->name, "hand_func") << f.fixture;
    ASSERT_EQ(stash->f.units.size(), 1u);
    EXPECT_EQ(stash->f.units[0]->functions.size(), f.functions) << f.fixture;
    EXPECT_EQ(stash->f.units[0]->variables.size(), f.variables) << f.fixture;
    EXPECT_TRUE(src.messages.empty()) << all_messages(src);
  }
}

// LEB128 numbers: one byte (read inline) and longer ones give the values
// the encoding says, signed ones take bit 6 of their last byte as the
// sign, and a number cut by the end of the data stops there.
TEST(DwarfLeb128, OneByteAndLongerNumbers) {
  struct leb_case {
    std::vector<std::uint8_t> bytes;
    std::size_t length;  // bytes read
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
  };
  const leb_case cases[] = {
      {{0x00}, 1, 0, 0},
      {{0x3f}, 1, 0x3f, 0x3f},
      {{0x40}, 1, 0x40, -0x40},
      {{0x7f}, 1, 0x7f, -1},
      {{0x80, 0x01}, 2, 0x80, 0x80},
      {{0xff, 0x7f}, 2, 0x3fff, -1},
      {{0x80, 0x80, 0x01}, 3, 0x4000, 0x4000},
      {{0x80}, 1, 0, 0},  // cut short
      {{}, 0, 0, 0},
  };
  for (const leb_case &c : cases) {
    const std::uint8_t *begin = c.bytes.data();
    const std::uint8_t *end = begin + c.bytes.size();
    const std::uint8_t *p = begin;
    EXPECT_EQ(dwarf2_read_uleb(&p, end), c.unsigned_value) << c.bytes.size();
    EXPECT_EQ(static_cast<std::size_t>(p - begin), c.length);
    p = begin;
    EXPECT_EQ(dwarf2_read_sleb(&p, end), c.signed_value) << c.bytes.size();
    EXPECT_EQ(static_cast<std::size_t>(p - begin), c.length);
  }
}

// Fixed-size values of every size, in both byte orders, against the bytes
// assembled one at a time; a value the data cannot hold reads as 0 and
// leaves the position at the end.
TEST(DwarfFixedValues, EverySizeInBothOrders) {
  const std::uint8_t bytes[] = {0x81, 0x02, 0xf3, 0x04, 0x95, 0x06, 0xa7, 0x08, 0xc9};
  for (bool big : {false, true}) {
    for (unsigned size = 1; size <= 8; ++size) {
      std::uint64_t want = 0;
      for (unsigned i = 0; i < size; ++i) want |= std::uint64_t{bytes[1 + i]} << (8 * (big ? size - 1 - i : i));
      const std::uint8_t *p = bytes + 1;
      EXPECT_EQ(dwarf2_read_fixed(big, size, &p, bytes + sizeof bytes), want) << "size " << size << " big " << big;
      EXPECT_EQ(p, bytes + 1 + size);
      const std::uint8_t *q = bytes + sizeof bytes - size + 1;
      EXPECT_EQ(dwarf2_read_fixed(big, size, &q, bytes + sizeof bytes), 0u) << "short, size " << size;
      EXPECT_EQ(q, bytes + sizeof bytes);
    }
  }
}

}  // namespace
