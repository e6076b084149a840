// Argument vectors: word splitting with shell-like quoting, quoted output,
// and "@<file>" expansion with its limits.
#include "util/argv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/util_test_support.h"

namespace {

using namespace utiltest;

// Exercises util/argv.h in three steps: splitting text into words, writing words as quoted text,
// and replacing "@file" arguments by the words in the file. Vectors end with a null entry, and
// words_of copies one into strings that can be compared whole, a null vector giving no words. The
// ResponseFiles fixture keeps its files in a scratch directory and expands in the test process,
// while cases that may end the program go through expand_in_child, which hands back the exit
// status and stderr.
std::vector<std::string> words_of(char **vector) {
  std::vector<std::string> words;
  for (char **p = vector; p != nullptr && *p != nullptr; ++p)
    words.emplace_back(*p);
  return words;
}

using words = std::vector<std::string>;

struct split_case {
  const char *text;
  words expected;
};

// Inside double quotes a backslash stays before b but is dropped before $, a quote or another
// backslash; inside single quotes it stays. Backslash-newline vanishes, so "one" and "two" become
// "onetwo". Empty quotes make an empty word, quoted and plain parts that touch form one word, and
// an open quote runs to the end of the text.
const split_case split_cases[] = {
    {"a b 'c d' g\\ h", {"a", "b", "c d", "g h"}},
    {"\"a\\b\" \"a\\$b\"", {"a\\b", "a$b"}},
    {"\"q\\\"q\" 'single\\kept' \"d\\\\\"", {"q\"q", "single\\kept", "d\\"}},
    {"one\\\ntwo", {"onetwo"}},
    {"'' \"\" x", {"", "", "x"}},
    {"  \t\n\v\f\r ", {}},
    {"", {}},
    {"mixed'quo'\"ting\"done", {"mixedquotingdone"}},
    {"'unterminated quote", {"unterminated quote"}},
    {"trailing\\", {"trailing"}},
    {"\"a\nb\"\nc", {"a\nb", "c"}},
};

TEST(ArgvSplit, QuotingAndWhiteSpace) {
  for (const split_case &c : split_cases) {
    char **v = argv_split_words(c.text);
    // Blank or empty text still gives a vector, one with no words; only null text gives null.
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(words_of(v), c.expected) << c.text;
    EXPECT_EQ(argv_count_entries(v), static_cast<int>(c.expected.size()));
    argv_free_all(v);
  }
  EXPECT_EQ(argv_split_words(nullptr), nullptr);
}

TEST(ArgvSplit, ManyWordsGrowTheVector) {
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "w" + std::to_string(i) + " ";
  char **v = argv_split_words(text.c_str());
  // This must be a fatal check, since entry 99 is read next and a shorter vector would be overrun.
  ASSERT_EQ(argv_count_entries(v), 100);
  EXPECT_STREQ(v[99], "w99");
  argv_free_all(v);
}

TEST(ArgvVector, DuplicateCountAndFree) {
  const char *src[] = {"a", "", "c", nullptr};
  char **copy = argv_duplicate(src);
  EXPECT_EQ(words_of(copy), (words{"a", "", "c"}));
  // The strings are copied along with the array. That lets argv_free_all release the copy, while
  // src points to literals.
  EXPECT_NE(copy[0], src[0]);
  EXPECT_EQ(argv_count_entries(copy), 3);
  argv_free_all(copy);
  EXPECT_EQ(argv_duplicate(nullptr), nullptr);
  EXPECT_EQ(argv_count_entries(nullptr), 0);
  argv_free_all(nullptr);
}

TEST(ArgvWrite, EscapesAndEmptyWords) {
  const char *v[] = {"a b", "", "q'\"\\", "tab\there", nullptr};
  char *text = nullptr;
  std::size_t len = 0;
  std::FILE *f = open_memstream(&text, &len);
  ASSERT_EQ(argv_write_quoted(v, f), 0);
  std::fclose(f);
  // Each word ends with a newline. Blanks, tabs, quotes and backslashes get a backslash in front,
  // and the empty word is written as two quotes, or it would be lost on reading.
  EXPECT_EQ(std::string(text, len), "a\\ b\n\"\"\nq\\'\\\"\\\\\ntab\\\there\n");
  std::free(text);
  EXPECT_EQ(argv_write_quoted(v, nullptr), 1);
}

TEST(ArgvWrite, WriteFailureIsReported) {
  std::FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // /dev/full opens normally but fails on writing. Without a buffer the failure shows during the
  // call; otherwise the short word could sit in the buffer until fclose, after the result is
  // known.
  std::setvbuf(full, nullptr, _IONBF, 0);
  const char *v[] = {"word", nullptr};
  EXPECT_EQ(argv_write_quoted(v, full), 1);
  std::fclose(full);
}

// What is written splits back into the same words (backslash-newline
// excepted: it joins lines).
TEST(ArgvWrite, RoundTripsThroughSplit) {
  const char *v[] = {"a b", "", "it's", "\"q\"", "back\\slash", "nl\nx", nullptr};
  char *text = nullptr;
  std::size_t len = 0;
  std::FILE *f = open_memstream(&text, &len);
  ASSERT_EQ(argv_write_quoted(v, f), 0);
  std::fclose(f);
  // Closing the stream has left a terminating null after the text, so it can be passed on as a
  // string.
  char **back = argv_split_words(text);
  EXPECT_EQ(words_of(back), (words{"a b", "", "it's", "\"q\"", "back\\slash", "nlx"}));
  argv_free_all(back);
  std::free(text);
}

// A scratch directory for response files, removed afterwards.
class ResponseFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util_argv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Writes the contents by length, replacing a file of the same name, and returns the full path,
  // ready to follow an "@".
  std::string write(const std::string &name, const std::string &contents) {
    std::string path = dir_ + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    return path;
  }

  // Expands args (argv[0] is "prog") and returns the result; checks that
  // the caller's vector was left alone.
  words expand(const words &args) {
    arg_vector in("prog", args);
    // The pointers are copied before the call so that an entry replaced in the caller's array
    // shows up afterwards.
    std::vector<char *> before = in.pointers();
    int argc = in.argc();
    char **v = in.argv();
    argv_expand_response_files(&argc, &v);
    EXPECT_EQ(in.pointers(), before) << "the caller's array was modified";
    words out = words_of(v);
    EXPECT_EQ(static_cast<int>(out.size()), argc);
    // Expansion puts a new vector in v only when something was replaced. Only that one may be
    // freed; the original belongs to in.
    if (v != in.argv())
      argv_free_all(v);
    return out;
  }

  std::string dir_;
};

TEST_F(ResponseFiles, WordsReplaceTheArgument) {
  std::string f = write("f", "p q");
  EXPECT_EQ(expand({"-x", "@" + f, "-y"}), (words{"prog", "-x", "p", "q", "-y"}));
}

TEST_F(ResponseFiles, QuotingInsideTheFile) {
  std::string f = write("f", "a b 'c d' g\\ h\n\"a\\b\" \"a\\$b\"\n");
  EXPECT_EQ(expand({"@" + f}), (words{"prog", "a", "b", "c d", "g h", "a\\b", "a$b"}));
}

// Words taken from a file are themselves looked at: outer first yields "x @inner y", and the
// "@inner" inside it is then replaced by "p q".
TEST_F(ResponseFiles, NestedFilesExpandInTurn) {
  std::string inner = write("inner", "p q");
  std::string outer = write("outer", "x @" + inner + " y");
  EXPECT_EQ(expand({"@" + outer, "z"}), (words{"prog", "x", "p", "q", "y", "z"}));
}

// Files without words contribute nothing, so five entries with the program name shrink to three.
TEST_F(ResponseFiles, EmptyFileRemovesTheArgument) {
  std::string f = write("empty", "");
  std::string blank = write("blank", " \n\t ");
  EXPECT_EQ(expand({"a", "@" + f, "b", "@" + blank}), (words{"prog", "a", "b"}));
}

TEST_F(ResponseFiles, UnusableArgumentsStayAsTheyAre) {
  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The program name is never expanded; a missing file and a bare "@" stay;
  // a FIFO without a writer neither blocks nor expands.
  std::string self = write("prog0", "never");
  words args = {"@" + dir_ + "/missing", "@", "@" + fifo};
  // The program name points to a real file, so expanding it by mistake would bring in the word
  // "never".
  arg_vector in("@" + self, args);
  int argc = in.argc();
  char **v = in.argv();
  argv_expand_response_files(&argc, &v);
  EXPECT_EQ(v, in.argv()) << "nothing replaced, so no copy";
  EXPECT_EQ(argc, 4);
  EXPECT_EQ(words_of(v), in.strings());
}

TEST_F(ResponseFiles, ProgramNameOnlyIsLeftAlone) {
  std::string f = write("f", "x");
  std::string a0 = "@" + f;
  char *argv[] = {a0.data(), nullptr};
  int argc = 1;
  char **v = argv;
  argv_expand_response_files(&argc, &v);
  EXPECT_EQ(v, argv);
  EXPECT_EQ(argc, 1);
}

// Expands prog followed by args in a child; the status is 0 when the
// expansion returned.
child_outcome expand_in_child(const words &args) {
  // A refusal ends the process, so the expansion runs in a child. The result is not freed because
  // the child ends right after.
  return run_in_child([&] {
    arg_vector in("prog", args);
    int argc = in.argc();
    char **v = in.argv();
    argv_expand_response_files(&argc, &v);
  });
}

TEST_F(ResponseFiles, DirectoryIsRefused) {
  child_outcome out = expand_in_child({"a", "@" + dir_});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "prog: error: @-file refers to a directory\n");
}

TEST_F(ResponseFiles, SelfIncludingFileHitsTheLimit) {
  // The path is built before the file is written, because the contents must name the file itself.
  // Each round yields "x" and the same argument again, so only the count stops it.
  std::string f = dir_ + "/loop";
  write("loop", "x @" + f);
  child_outcome out = expand_in_child({"@" + f});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "prog: error: too many @-files encountered\n");
}

// Every "@" argument counts, also those left unchanged: 1999 are accepted,
// the 2000th is refused.
TEST_F(ResponseFiles, TheTwoThousandthAtArgumentIsRefused) {
  // The file is missing, so the arguments stay as they are and nothing but the count can cause a
  // refusal.
  words under(RESPONSE_FILE_LIMIT - 1, "@" + dir_ + "/missing");
  child_outcome ok = expand_in_child(under);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  words at_limit(RESPONSE_FILE_LIMIT, "@" + dir_ + "/missing");
  child_outcome refused = expand_in_child(at_limit);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "prog: error: too many @-files encountered\n");
}

}  // namespace
