// Wildcard matching, one table of (pattern, string, flags, result). The
// system header comes first: both declare fnmatch, and ours must be used.
#include <fnmatch.h>

#include "util/fnmatch.h"

#include <gtest/gtest.h>

namespace {

// Short names keep a table row on one line. Flags are bits and combine with |, as in LP | SL.
constexpr int SL = MATCH_SLASH_LITERAL, NE = MATCH_NO_ESCAPE, LP = MATCH_LEADING_PERIOD,
              LD = MATCH_LEADING_DIR, FC = MATCH_FOLD_CASE;
constexpr int Y = MATCH_FOUND, N = MATCH_NOT_FOUND;

// One call and its exact result. The pointers refer to string literals, so copying a row is cheap
// and the text outlives the run.
struct match_case {
  const char *pattern;
  const char *string;
  int flags;
  int expected;
};

const match_case match_cases[] = {
    // Target-alias patterns as the registry uses them.
    {"arm*-*-freebsd*", "arm-gnueabi-freebsd15.1", 0, Y},
    {"arm*-*-freebsd*", "armeb-unknown-linux", 0, N},
    {"", "", 0, Y},
    {"", "a", 0, N},
    {"abc", "abc", 0, Y},
    {"abc", "abcd", 0, N},

    // Asterisks.
    {"*", "", 0, Y},
    {"a*b", "ab", 0, Y},
    {"a*b", "axb", 0, Y},
    {"a*b", "a/b", 0, Y},
    {"a*b", "axbc", 0, N},
    {"a**b", "ab", 0, Y},
    {"a*?b", "ab", 0, N},
    {"a*?b", "axb", 0, Y},
    {"*x*y", "axbxcy", 0, Y},
    {"*[0-9]", "abc7", 0, Y},

    // Question marks.
    {"a?c", "ac", 0, N},
    {"a??", "ab", 0, N},
    {"a?c", "abc", 0, Y},
    {"?*", "", 0, N},

    // Bracket expressions.
    {"[a-c]x", "bx", 0, Y},
    {"[!a-c]x", "bx", 0, N},
    {"[!a-c]x", "dx", 0, Y},
    {"[^a-c]x", "dx", 0, Y},
    {"[]]", "]", 0, Y},
    {"[!]]", "]", 0, N},
    {"[!]]", "a", 0, Y},
    {"[a-]", "-", 0, Y},
    {"[a-", "a", 0, N},
    {"[a-", "-", 0, N},
    {"[", "[", 0, N},
    {"[abc", "a", 0, N},
    {"[\\]]", "]", 0, Y},
    {"[a\\", "a", 0, N},
    {"[a\\-c]", "b", 0, N},
    {"[a\\-c]", "-", 0, Y},
    {"[a-\\c]", "b", 0, Y},
    {"[\xe0-\xef]", "\xe9", 0, Y},
    {"[a-c]", "", 0, N},

    // Escapes.
    {"\\*", "*", 0, Y},
    {"\\*", "x", 0, N},
    {"\\*", "*", NE, N},
    {"\\*", "\\abc", NE, Y},
    {"a\\", "a\\", 0, N},
    {"a\\", "a", 0, N},
    {"a\\", "a\\", NE, Y},
    {"*\\", "abc\\", 0, N},
    {"*\\c", "abc", 0, Y},

    // Folding case.
    {"ABC", "abc", FC, Y},
    {"ABC", "abc", 0, N},
    {"abc", "ABC", FC, Y},
    {"[A-C]", "b", FC, Y},
    {"*B", "aab", FC, Y},
    {"\xc9", "\xe9", FC, N},  // no case outside ASCII

    // Leading periods.
    {"*", ".profile", LP, N},
    {".*", ".profile", LP, Y},
    {"?profile", ".profile", LP, N},
    {"[.]profile", ".profile", LP, N},
    {"*", ".profile", 0, Y},
    {"a/*", "a/.x", LP | SL, N},
    {"a/.*", "a/.x", LP | SL, Y},
    {"a/*", "a/.x", LP, Y},
    {"a*", "a.x", LP, Y},

    // Slashes.
    {"a?b", "a/b", SL, N},
    {"a[/]b", "a/b", SL, N},
    {"a[!x]b", "a/b", SL, N},
    {"a/b", "a/b", SL, Y},
    {"a*/b", "ax/b", SL, Y},
    {"a*?", "a/", SL, N},
    {"*", "a/b", SL, Y},  // a final asterisk takes the rest, slashes included

    // Leading directories.
    {"foo*", "foobar/x", LD, Y},
    {"foo", "foo/bar", LD, Y},
    {"foo", "foo/bar", 0, N},
    {"foo", "foobar", LD, N},
    {"f?o", "foo/", LD, Y},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// match_case. Without it a failing row would be shown as raw bytes.
void PrintTo(const match_case &c, std::ostream *os) {
  *os << "pattern \"" << c.pattern << "\" string \"" << c.string << "\" flags " << c.flags;
}

class MatchCases : public testing::TestWithParam<match_case> {};

TEST_P(MatchCases, Result) {
  const match_case &c = GetParam();
  EXPECT_EQ(fnmatch(c.pattern, c.string, c.flags), c.expected);
}

// Instances are named by row index, so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, MatchCases, testing::ValuesIn(match_cases));

// Code built against the system header passes FNM_ values to a function of the same name, so the
// numbers must agree. MATCH_FOUND has no line here because POSIX defines a match as plain zero,
// without a macro.
TEST(Fnmatch, FlagValuesAreTheSystemOnes) {
  EXPECT_EQ(MATCH_SLASH_LITERAL, FNM_PATHNAME);
  EXPECT_EQ(MATCH_NO_ESCAPE, FNM_NOESCAPE);
  EXPECT_EQ(MATCH_LEADING_PERIOD, FNM_PERIOD);
  EXPECT_EQ(MATCH_LEADING_DIR, FNM_LEADING_DIR);
  EXPECT_EQ(MATCH_FOLD_CASE, FNM_CASEFOLD);
  EXPECT_EQ(MATCH_NOT_FOUND, FNM_NOMATCH);
}

}  // namespace
