// The DWARF 1 reader on hand-made ".debug" and ".line" sections
// (tests/fixtures/dwarf/make_handmade.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objlib/dwarf/dwarf1_reader.h"

namespace {

std::vector<std::uint8_t> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint8_t *malloc_copy(const std::vector<std::uint8_t> &bytes) {
  auto *p = static_cast<std::uint8_t *>(std::malloc(bytes.size() + 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

struct line_source {
  std::vector<std::uint8_t> line;
  int loads = 0;
};

line_source *current_source;

bool load_line(dwarf1_debug *, std::uint8_t **data, std::uint64_t *size) {
  current_source->loads++;
  *data = malloc_copy(current_source->line);
  *size = current_source->line.size();
  return true;
}

const dwarf1_env_ops env = {load_line};

struct v1_fixture {
  line_source source;
  dwarf1_debug state;
  explicit v1_fixture(const std::string &name) {
    std::string dir = std::string(OXL_FIXTURES_DIR) + "/dwarf/" + name + ".sections/";
    std::vector<std::uint8_t> debug = slurp(dir + "debug");
    source.line = slurp(dir + "line");
    current_source = &source;
    state.env = &env;
    state.debug_data = malloc_copy(debug);
    state.debug_size = debug.size();
  }
};

struct v1_case {
  const char *fixture;
  std::uint64_t address;
  bool found;
  const char *file;
  unsigned line;
  const char *function;
};

void PrintTo(const v1_case &c, std::ostream *os) { *os << c.fixture << " @" << std::hex << c.address; }

class Dwarf1Lookup : public ::testing::TestWithParam<v1_case> {};

TEST_P(Dwarf1Lookup, Answers) {
  const v1_case &c = GetParam();
  v1_fixture fx(c.fixture);
  const char *file;
  const char *function;
  unsigned line;
  // Twice: the second answer comes from the units and rows kept.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(dwarf1_find_address(&fx.state, c.address, &file, &function, &line), c.found);
    if (c.file == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_STREQ(file, c.file);
    }
    EXPECT_EQ(line, c.line);
    if (c.function == nullptr) {
      EXPECT_EQ(function, nullptr);
    } else {
      ASSERT_NE(function, nullptr);
      EXPECT_STREQ(function, c.function);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handmade, Dwarf1Lookup,
    ::testing::Values(
        // Rows 0x1000 line 10, 0x1008 line 11, 0x1010 line 0 (which only
        // bounds the row before it).
        v1_case{"dwarf1-good", 0x1004, true, "old.c", 10, "first"},
        v1_case{"dwarf1-good", 0x100c, true, "old.c", 11, "first"},
        v1_case{"dwarf1-good", 0x1010, true, nullptr, 0, "first"},
        // "hidden" sits in a lexical block: only direct children count.
        v1_case{"dwarf1-good", 0x1024, true, nullptr, 0, "second"},
        v1_case{"dwarf1-good", 0x2000, false, nullptr, 0, nullptr},
        // A sibling pointing back to the unit's start must not loop.
        v1_case{"dwarf1-backward-sibling", 0x1024, true, nullptr, 0, "second"},
        v1_case{"dwarf1-backward-sibling", 0x1004, true, "old.c", 10, "first"},
        // A table claiming 4 GiB of rows: only the rows present are read.
        v1_case{"dwarf1-huge-rows", 0x1004, true, "old.c", 10, "first"},
        // A table of total length 7 has no rows.
        v1_case{"dwarf1-short-line", 0x1004, true, nullptr, 0, "first"}));

TEST(Dwarf1Reader, NoDebugSectionAnswersFalseWithoutWork) {
  dwarf1_debug state;
  state.unusable = true;
  const char *file;
  const char *function;
  unsigned line;
  EXPECT_FALSE(dwarf1_find_address(&state, 0x1000, &file, &function, &line));
  EXPECT_EQ(state.units, nullptr);
}

TEST(Dwarf1Reader, LineSectionIsLoadedOnce) {
  v1_fixture fx("dwarf1-good");
  const char *file;
  const char *function;
  unsigned line;
  ASSERT_TRUE(dwarf1_find_address(&fx.state, 0x1004, &file, &function, &line));
  ASSERT_TRUE(dwarf1_find_address(&fx.state, 0x100c, &file, &function, &line));
  EXPECT_EQ(fx.source.loads, 1);
}

TEST(Dwarf1Reader, DieParsingRefusesShortAndOversizedLengths) {
  dwarf1_debug state;
  std::vector<std::uint8_t> bytes = {4, 0, 0, 0, 0x11, 0, 0, 0};  // length 4: too short
  state.debug_data = malloc_copy(bytes);
  state.debug_size = bytes.size();
  dwarf1_die die;
  EXPECT_FALSE(dwarf1_parse_die(&state, 0, &die));
  state.debug_data[0] = 9;  // longer than the section
  EXPECT_FALSE(dwarf1_parse_die(&state, 0, &die));
  state.debug_data[0] = 5;  // a tag-0 entry
  EXPECT_TRUE(dwarf1_parse_die(&state, 0, &die));
  EXPECT_EQ(die.tag, 0);
}

}  // namespace
