// The option scanner: operand policies, short and long options, long-only
// scanning, "-W word", and the exact diagnostics. The system header comes
// first on purpose: both declare getopt, and the program must get ours.
#include <unistd.h>

#include "util/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/util_test_support.h"

namespace {

// Written through the flag pointer of the "flagopt" entry. It lives at file scope because the
// table stores its address, and it keeps its value from one scan to the next.
int flag_target = 0;

// Order matters, since FlagAndIndexAreStored expects "color" at index 3 and "flagopt" at index 4.
// "version" and "verbose" share "ver", which makes that prefix ambiguous, while "vers" and "verb"
// each fit one entry. The entry with a null name ends the table.
const long_option_entry long_table[] = {
    {"version", LONG_OPT_NO_ARGUMENT, nullptr, 'V'},
    {"verbose", LONG_OPT_NO_ARGUMENT, nullptr, 'v'},
    {"output", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'o'},
    {"color", LONG_OPT_OPTIONAL_ARGUMENT, nullptr, 'c'},
    {"flagopt", LONG_OPT_NO_ARGUMENT, &flag_target, 7},
    {nullptr, 0, nullptr, 0},
};

// "versions" makes "version" a prefix of another entry.
const long_option_entry table_with_versions[] = {
    {"versions", LONG_OPT_NO_ARGUMENT, nullptr, 'S'},
    {"version", LONG_OPT_NO_ARGUMENT, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Selects which of the three scanner functions run_scan calls.
enum class entry_point { short_only, long_options, long_only };

// One complete scan: the inputs of run_scan first, then the four things it reports.
struct scan_case {
  const char *title;
  std::vector<std::string> args;  // argv[0] is "prog"
  const char *optstring;
  entry_point entry;
  const long_option_entry *table;
  bool posixly_correct;
  bool opterr_on;
  // Each result: the option character (or 1, 0, a number), "=optarg" when
  // set, and "(optopt)" after '?' and ':'.
  std::string results;
  // The scanner may reorder argv, so the order is part of the expected result.
  std::string argv_after;  // argv after the scan, blank-separated
  // Counts argv[0]. In the first row argv ends as "prog -x -y a b c" and the value is 3, the index
  // of the first operand.
  int optind_after;
  std::string messages;
};

// Reads the globals optarg and optopt, so it has to run right after the scanner call that returned
// r and before the next one. A returned 'b' with optarg "val" becomes "b=val", and an operand
// returned as 1 becomes "1=a".
std::string token_of(int r) {
  std::string t;
  // Characters 33 to 126 are visible and not blank, so they stand for themselves. Other values are
  // written in decimal, which keeps the blank-separated result readable: 0 becomes "0".
  if (r > 32 && r < 127)
    t = std::string(1, static_cast<char>(r));
  else
    t = std::to_string(r);
  if (optarg != nullptr)
    t += "=" + std::string(optarg);
  // Only these two results report an error, so optopt is left out of the other tokens. An optopt
  // of 0 shows as "?(0)".
  if (r == '?' || r == ':') {
    t += "(";
    t += optopt > 32 && optopt < 127 ? std::string(1, static_cast<char>(optopt))
                                     : std::to_string(optopt);
    t += ")";
  }
  return t;
}

// A blank goes in front of a word only once there is text before it, so the result has no blank at
// the end and an empty list gives "".
std::string join(const std::vector<std::string> &words) {
  std::string s;
  for (const auto &w : words)
    s += (s.empty() ? "" : " ") + w;
  return s;
}

// Holds strings of its own, so nothing in it points into the argv that run_scan drops on return.
struct scan_outcome {
  std::string results, argv_after, messages;
  int optind_after;
};

// The scanner keeps its state in globals and the environment, so a run sets both up first, then
// scans to the end, and only then reads back argv, optind and the messages.
scan_outcome run_scan(const std::vector<std::string> &args, const char *optstring,
                      entry_point entry, const long_option_entry *table, bool posixly_correct,
                      bool opterr_on) {
  // Both branches act, so a POSIXLY_CORRECT inherited from the shell that runs the tests cannot
  // change a row's result.
  if (posixly_correct)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  // Stays in scope until the function returns, because the scan and the read-back below both go
  // through its argv.
  utiltest::arg_vector in("prog", args);
  int argc = in.argc();
  char **argv = in.argv();

  // Zero restarts the scanner, so a position left by the preceding row is forgotten.
  // ResettingOptindRescans checks this behaviour by itself.
  optind = 0;
  opterr = opterr_on ? 1 : 0;
  // Back to its initial value, so that "(?)" shows an optopt left alone.
  optopt = '?';
  std::vector<std::string> results;
  // Capturing starts before the first scanner call and covers the whole loop, so the diagnostics
  // of one row arrive as a single string.
  testing::internal::CaptureStderr();
  // The bound turns a scanner that fails to return -1 into a failed comparison instead of a hang.
  // No row comes near 64 results; the longest has five.
  for (int guard = 0; guard < 64; ++guard) {
    int r;
    switch (entry) {
      case entry_point::short_only: r = getopt(argc, argv, optstring); break;
      case entry_point::long_options:
        r = getopt_long(argc, argv, optstring, table, nullptr);
        break;
      // Being the default, this case also guarantees that r is set on every path. The null last
      // argument means that no entry index is wanted; FlagAndIndexAreStored covers that.
      default: r = getopt_long_only(argc, argv, optstring, table, nullptr); break;
    }
    // The end marker is not recorded, so a scan without options gives an empty result string.
    if (r == -1)
      break;
    results.push_back(token_of(r));
  }
  scan_outcome out;
  // Must be fetched on every run, since GoogleTest allows only one stderr capture at a time.
  out.messages = testing::internal::GetCapturedStderr();
  out.results = join(results);
  std::vector<std::string> after;
  // Read from argv rather than args, because reordering moves the pointers in argv and leaves args
  // as it was.
  for (int i = 0; i < argc; ++i)
    after.push_back(argv[i]);
  out.argv_after = join(after);
  out.optind_after = optind;
  // Tests in one process share the environment, so the variable is not left behind for the next
  // one.
  unsetenv("POSIXLY_CORRECT");
  return out;
}

const entry_point S = entry_point::short_only;
const entry_point L = entry_point::long_options;
const entry_point LO = entry_point::long_only;

// The operand rows show the policies side by side. With "xy" the operands a, b and c move behind
// -x and -y; with "+xy" the scan stops at a and optind stays 1; with "-xy" each operand comes back
// as 1 in its place and optind ends at 6, the full count. A double dash is counted by optind but
// not returned: "prog -x -- -y a" ends at 3, the index of -y. Compare also the two ambiguous
// words: "--ver" sets optopt to 0, while "-W ver" leaves it at '?'.
const scan_case scan_cases[] = {
    // Operand policies.
    {"reorder moves operands behind options", {"a", "-x", "b", "-y", "c"}, "xy", S, nullptr,
     false, true, "x y", "prog -x -y a b c", 3, ""},
    {"plus prefix stops at the first operand", {"a", "-x", "b"}, "+xy", S, nullptr, false, true,
     "", "prog a -x b", 1, ""},
    {"minus prefix returns operands in place", {"a", "-x", "b", "-y", "c"}, "-xy", S, nullptr,
     false, true, "1=a x 1=b y 1=c", "prog a -x b -y c", 6, ""},
    {"POSIXLY_CORRECT stops at the first operand", {"-x", "a", "-y"}, "xy", S, nullptr, true,
     true, "x", "prog -x a -y", 2, ""},
    {"POSIXLY_CORRECT stops long scanning too", {"--verbose", "file", "--version"}, "", L,
     long_table, true, true, "v", "prog --verbose file --version", 2, ""},
    {"a lone dash is an operand", {"-", "-x"}, "x", S, nullptr, false, true, "x", "prog -x -", 2,
     ""},
    {"double dash ends options and is not returned", {"-x", "--", "-y", "a"}, "xy", S, nullptr,
     false, true, "x", "prog -x -- -y a", 3, ""},
    {"operands before and after double dash", {"a", "-x", "--", "b", "-y"}, "xy", S, nullptr,
     false, true, "x", "prog -x -- a b -y", 3, ""},
    {"reorder of a single operand", {"a", "-f", "b"}, "f", S, nullptr, false, true, "f",
     "prog -f a b", 2, ""},

    // Short options.
    {"clustered letters and an attached argument", {"-abc"}, "ab:c", S, nullptr, false, true,
     "a b=c", "prog -abc", 2, ""},
    {"required argument in the next element", {"-b", "val", "x"}, "ab:", S, nullptr, false,
     true, "b=val", "prog -b val x", 3, ""},
    {"optional argument only when attached", {"-afoo", "-a", "bar"}, "a::", S, nullptr, false,
     true, "a=foo a", "prog -afoo -a bar", 3, ""},
    {"unknown letter", {"-z"}, "x", S, nullptr, false, true, "?(z)", "prog -z", 2,
     "prog: invalid option -- z\n"},
    {"unknown letter under POSIXLY_CORRECT", {"-z"}, "x", S, nullptr, true, true, "?(z)",
     "prog -z", 2, "prog: illegal option -- z\n"},
    {"colon is never an option", {"-:"}, "a:", S, nullptr, false, true, "?(:)", "prog -:", 2,
     "prog: invalid option -- :\n"},
    {"semicolon of W; is never an option", {"-;"}, "W;", S, nullptr, false, true, "?(;)",
     "prog -;", 2, "prog: invalid option -- ;\n"},
    {"missing argument gives '?'", {"-a"}, "a:", S, nullptr, false, true, "?(a)", "prog -a", 2,
     "prog: option requires an argument -- a\n"},
    {"leading colon gives ':' for a missing argument", {"-a"}, ":a:", S, nullptr, false, true,
     ":(a)", "prog -a", 2, "prog: option requires an argument -- a\n"},
    {"opterr 0 keeps the result and silences it", {"-a"}, ":a:", S, nullptr, false, false,
     ":(a)", "prog -a", 2, ""},
    {"without a table --x is scanned as letters", {"--x"}, "x", S, nullptr, false, true,
     "?(-) x", "prog --x", 2, "prog: invalid option -- -\n"},

    // Long options.
    {"ambiguous prefix", {"--ver"}, "", L, long_table, false, true, "?(0)", "prog --ver", 2,
     "prog: option `--ver' is ambiguous\n"},
    {"unique prefix", {"--vers", "--verb", "--out", "f"}, "", L, long_table, false, true,
     "V v o=f", "prog --vers --verb --out f", 5, ""},
    {"exact match beats a longer entry", {"--version", "--versions"}, "", L,
     table_with_versions, false, true, "V S", "prog --version --versions", 3, ""},
    {"argument given to an option that takes none", {"--verbose=x"}, "", L, long_table, false,
     true, "?(v)", "prog --verbose=x", 2, "prog: option `--verbose' doesn't allow an argument\n"},
    {"the same, silenced", {"--verbose=x"}, "", L, long_table, false, false, "?(v)",
     "prog --verbose=x", 2, ""},
    {"required argument after = or in the next element", {"--output=a", "--output", "b"}, "",
     L, long_table, false, true, "o=a o=b", "prog --output=a --output b", 4, ""},
    {"required argument missing", {"--output"}, "", L, long_table, false, true, "?(o)",
     "prog --output", 2, "prog: option `--output' requires an argument\n"},
    {"required argument missing, colon mode", {"--output"}, ":", L, long_table, false, true,
     ":(o)", "prog --output", 2, "prog: option `--output' requires an argument\n"},
    {"optional argument only after =", {"--color", "x", "--color=red"}, "", L, long_table,
     false, true, "c c=red", "prog --color --color=red x", 3, ""},
    {"flag pointer makes the result 0", {"--flagopt"}, "", L, long_table, false, true, "0",
     "prog --flagopt", 2, ""},
    {"unknown long option", {"--nope=3"}, "", L, long_table, false, true, "?(0)",
     "prog --nope=3", 2, "prog: unrecognized option `--nope=3'\n"},
    {"long options among short ones", {"-x", "--verbose", "a", "-y"}, "xy", L, long_table,
     false, true, "x v y", "prog -x --verbose -y a", 4, ""},

    // getopt_long_only.
    {"a short letter stays short", {"-f"}, "f", LO, long_table, false, true, "f", "prog -f", 2,
     ""},
    {"a longer word is tried as a long option first", {"-flag", "-out", "x"}, "f", LO,
     long_table, false, true, "0 o=x", "prog -flag -out x", 4, ""},
    {"falls back to letters, also within the element", {"-xz"}, "xz", LO, long_table, false,
     true, "x z", "prog -xz", 2, ""},
    {"unknown word", {"-qq"}, "x", LO, long_table, false, true, "?(0)", "prog -qq", 2,
     "prog: unrecognized option `-qq'\n"},
    {"long-only argument refused", {"-verbose=1"}, "", LO, long_table, false, true, "?(v)",
     "prog -verbose=1", 2, "prog: option `-verbose' doesn't allow an argument\n"},

    // -W word.
    {"-W word in two elements and attached", {"-W", "verbose", "-Wvers"}, "W;", L, long_table,
     false, true, "v V", "prog -W verbose -Wvers", 4, ""},
    {"-W ambiguous word", {"-W", "ver", "x"}, "W;", L, long_table, false, true, "?(?)",
     "prog -W ver x", 3, "prog: option `-W ver' is ambiguous\n"},
    {"-W without a word", {"-W"}, "W;", L, long_table, false, true, "?(W)", "prog -W", 2,
     "prog: option requires an argument -- W\n"},
    {"-W unknown word", {"-W", "nothing"}, "W;", L, long_table, false, true, "W=nothing",
     "prog -W nothing", 3, ""},
    {"-W word refusing an argument", {"-Wverbose=1"}, "W;", L, long_table, false, true, "?(?)",
     "prog -Wverbose=1", 2, "prog: option `-W verbose' doesn't allow an argument\n"},
    {"-W word missing its argument", {"-Woutput"}, "W;", L, long_table, false, true, "?(?)",
     "prog -Woutput", 2, "prog: option `-Woutput' requires an argument\n"},
    {"-W word with its argument", {"-W", "output", "f"}, "W;", L, long_table, false, true,
     "o=f", "prog -W output f", 4, ""},
};

// The title alone identifies a row. It has to be in the namespace of scan_case for GoogleTest to
// find it.
void PrintTo(const scan_case &c, std::ostream *os) { *os << c.title; }

// Needs no set-up of its own, since run_scan resets the shared scanner state for each row.
class ScanCases : public testing::TestWithParam<scan_case> {};

TEST_P(ScanCases, ResultsArgvAndMessages) {
  const scan_case &c = GetParam();
  // One scan feeds four separate expectations. They do not stop at the first mismatch, so a
  // failing row shows its results, argv, optind and messages together.
  scan_outcome out =
      run_scan(c.args, c.optstring, c.entry, c.table, c.posixly_correct, c.opterr_on);
  EXPECT_EQ(out.results, c.results) << c.title;
  EXPECT_EQ(out.argv_after, c.argv_after) << c.title;
  EXPECT_EQ(out.optind_after, c.optind_after) << c.title;
  EXPECT_EQ(out.messages, c.messages) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Table, ScanCases, testing::ValuesIn(scan_cases));

TEST(OptionScanner, FlagAndIndexAreStored) {
  // Cleared first, because the "--flagopt" row of the table may already have stored 7 here.
  flag_target = 0;
  // argv needs writable char pointers, which literals do not give, so the words live in named
  // strings that outlast the scan.
  std::string a0 = "prog", a1 = "--flag", a2 = "--col=x";
  // The null at the end is the argv[argc] that main would get; the count of 3 passed below leaves
  // it out.
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  optind = 0;
  // No entry has index -1, so the values checked below must have been written by the scanner.
  int index = -1;
  // "--flag" is a prefix of "flagopt" alone. That entry has a flag pointer, so its value 7 is
  // stored there and the call returns 0.
  EXPECT_EQ(getopt_long(3, argv, "", long_table, &index), 0);
  EXPECT_EQ(flag_target, 7);
  EXPECT_EQ(index, 4);
  // An abbreviated name and an attached argument work together: "col" selects "color", whose null
  // flag pointer makes the call return 'c'.
  EXPECT_EQ(getopt_long(3, argv, "", long_table, &index), 'c');
  EXPECT_EQ(index, 3);
  EXPECT_STREQ(optarg, "x");
  EXPECT_EQ(getopt_long(3, argv, "", long_table, &index), -1);
}

TEST(OptionScanner, ResettingOptindRescans) {
  std::string a0 = "prog", a1 = "-x", a2 = "-y";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  unsetenv("POSIXLY_CORRECT");
  optind = 0;
  EXPECT_EQ(getopt(3, argv, "xy"), 'x');
  // Set back halfway through the scan, so the next call must give 'x' again and not go on to 'y'.
  optind = 0;
  EXPECT_EQ(getopt(3, argv, "xy"), 'x');
  EXPECT_EQ(getopt(3, argv, "xy"), 'y');
  EXPECT_EQ(getopt(3, argv, "xy"), -1);
  // Moving optind back is honoured.
  optind = 2;
  // A nonzero optind resumes at that element even after the scan has ended; argv[2] is "-y".
  EXPECT_EQ(getopt(3, argv, "xy"), 'y');
  EXPECT_EQ(getopt(3, argv, "xy"), -1);
}

// A call through the plain <unistd.h> declaration reaches this library's
// scanner: the grave accent of the message is ours alone.
TEST(OptionScanner, SystemDeclarationReachesOurScanner) {
  // The written-out type makes the compiler check the system signature as well. The equality then
  // shows that the plain name used throughout these tests is that same function.
  int (*system_getopt)(int, char *const *, const char *) = ::getopt;
  EXPECT_EQ(system_getopt, &getopt);
  std::string a0 = "prog", a1 = "--nope";
  char *argv[] = {a0.data(), a1.data(), nullptr};
  optind = 0;
  // Set explicitly, since a silenced row of the table leaves opterr at 0 and no message would
  // appear.
  opterr = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(getopt_long(2, argv, "", long_table, nullptr), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: unrecognized option `--nope'\n");
}

}  // namespace
