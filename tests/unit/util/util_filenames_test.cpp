// File names and paths: hashing and comparing, base names, splitting,
// relocated prefixes, canonical paths, the current directory, temporary
// files and guarded removal. Process-wide caches are exercised in forked
// children.
#include "util/filenames.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/argv.h"
#include "util/util_test_support.h"

namespace {

using namespace utiltest;

// Tests util/filenames.h, with tables of cases for the functions that work on text and a scratch
// directory for those that look at the disk. The fixture resolves links in its directory's path,
// so expected canonical paths can be built from dir_. The temporary directory and the current
// directory are cached for the life of the process, so their tests run in forked children, where
// changes to the cache, the environment and the working directory end with the child. A child
// prints its findings to stderr, and the parent compares them.
TEST(FileNames, CompareAndHash) {
  // The hash ignores case and treats both slashes alike, while equality respects case. That is
  // allowed: equal names must hash alike, but names that hash alike need not be equal.
  EXPECT_EQ(path_name_hash("A\\B"), path_name_hash("a/b"));
  EXPECT_NE(path_name_hash("a/b"), path_name_hash("a/c"));
  EXPECT_EQ(path_name_hash(""), 0u);
  EXPECT_EQ(path_name_equal("a/b", "a/b"), 1);
  EXPECT_EQ(path_name_equal("a/b", "A/b"), 0);  // case matters
  EXPECT_LT(path_name_compare("a", "b"), 0);
  // Three characters cover only "abc"; the fourth brings in x against y.
  EXPECT_EQ(path_name_compare_prefix("abcx", "abcy", 3), 0);
  EXPECT_NE(path_name_compare_prefix("abcx", "abcy", 4), 0);
}

TEST(FileNames, BaseNames) {
  // The base is what follows the last slash, so a trailing slash leaves an empty name. The
  // drive-aware form also cuts at a backslash and after "c:": "dir\\sub/x\\y" gives "x\\y" in the
  // first column and "y" in the second.
  const struct {
    const char *path, *base, *drive_aware;
  } cases[] = {
      {"/usr/lib/", "", ""},
      {"name", "name", "name"},
      {"/usr/lib/libc.a", "libc.a", "libc.a"},
      {"c:dir\\file", "c:dir\\file", "file"},
      {"c:file", "c:file", "file"},
      {"dir\\sub/x\\y", "x\\y", "y"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(base_name_of(c.path), c.base) << c.path;
    EXPECT_STREQ(base_name_slash_only(c.path), c.base) << c.path;
    EXPECT_STREQ(base_name_drive_aware(c.path), c.drive_aware) << c.path;
  }
  char buffer[] = "/a/b";
  char *base = base_name_of(buffer);
  // The result points into the argument, here at the b, so it must not be freed and lives only as
  // long as the buffer.
  EXPECT_EQ(base, buffer + 3);
}

std::vector<std::string> words_of(char **v) {
  std::vector<std::string> out;
  for (char **p = v; p != nullptr && *p != nullptr; ++p)
    out.emplace_back(*p);
  return out;
}

TEST(FileNames, SplitComponents) {
  // Each part keeps the slashes that follow it, and a leading run of slashes is a part of its own,
  // so joining the parts gives back the path: "/" + "usr//" + "lib/" + "x".
  const struct {
    const char *path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/usr//lib/x", {"/", "usr//", "lib/", "x"}},
      {"a/b/", {"a/", "b/"}},
      {"x", {"x"}},
      {"///", {"///"}},
      {"/usr/local/bin", {"/", "usr/", "local/", "bin"}},
  };
  for (const auto &c : cases) {
    // Starting from -1 shows whether the count was written at all.
    int count = -1;
    char **v = path_split_components(c.path, &count);
    ASSERT_NE(v, nullptr) << c.path;
    EXPECT_EQ(words_of(v), c.parts) << c.path;
    EXPECT_EQ(count, static_cast<int>(c.parts.size())) << c.path;
    argv_free_all(v);
  }
  // An empty path gives null instead of an empty vector, and the count may be left out.
  EXPECT_EQ(path_split_components("", nullptr), nullptr);
  char **v = path_split_components("a/b", nullptr);
  EXPECT_EQ(words_of(v), (std::vector<std::string>{"a/", "b"}));
  argv_free_all(v);
}

TEST(FileNames, RelativePrefixes) {
  // The result is the program's directory, one ".." for each bin directory not shared with the
  // target, then the rest of the target. /usr/bin and /usr/share/locale share /usr, so /opt/x/prog
  // gives /opt/x/ + ../ + share/locale. A program already in the bin directory gives NULL when bin
  // is written with its closing slash, but a path when it is not, as rows two and three show.
  const struct {
    const char *program, *bin, *target, *expected;  // expected NULL: none
  } cases[] = {
      {"/opt/tools/bin/prog", "/usr/local/bin", "/usr/local/lib", "/opt/tools/bin/../lib"},
      {"/usr/local/bin/prog", "/usr/local/bin/", "/usr/local/lib/", nullptr},
      {"/usr/local/bin/prog", "/usr/local/bin", "/usr/local/lib", "/usr/local/bin/../lib"},
      {"/opt/x/prog", "/usr/bin", "/usr/share/locale", "/opt/x/../share/locale"},
      {"/opt/x/prog", "usr/bin", "/usr/lib", nullptr},  // nothing in common
      {"/opt/x/prog", "/usr/bin", nullptr, nullptr},
      {nullptr, "/usr/bin", "/usr/lib", nullptr},
  };
  for (const auto &c : cases) {
    for (bool resolve : {false, true}) {
      char *got = resolve ? relative_prefix_resolving_links(c.program, c.bin, c.target)
                          : relative_prefix_keeping_links(c.program, c.bin, c.target);
      if (c.expected == nullptr)
        EXPECT_EQ(got, nullptr) << (c.program ? c.program : "(null)") << " " << c.bin;
      else
        EXPECT_STREQ(got, c.expected) << c.program << " " << c.bin;
      std::free(got);
    }
  }
}

// A scratch directory, removed afterwards.
class ScratchDir : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // /tmp may itself be a link. Canonical results are compared with dir_, so it must hold the
    // resolved path.
    char *real = realpath(tmpl, nullptr);
    dir_ = real;
    std::free(real);
  }
  void TearDown() override {
    // The chmod lets rm enter directories that a test has closed. Its errors are hidden, and after
    // the semicolon only the status of rm counts.
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string touch(const std::string &name, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fclose(f);
    // The mode is set explicitly because the one fopen gives depends on the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(ScratchDir, ProgramFoundAlongPathAndLinksResolved) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/real/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/linked").c_str(), 0755), 0);
  touch("real/bin/prog", 0755);
  touch("linked/notexec", 0644);
  ASSERT_EQ(symlink((dir_ + "/real/bin/prog").c_str(), (dir_ + "/linked/prog").c_str()), 0);

  // The value is copied, since the pointer from getenv may no longer be valid after setenv.
  std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // An empty entry and a directory without the program come first.
  std::string path = ":/nonexistent:" + dir_ + "/linked/";
  setenv("PATH", path.c_str(), 1);
  char *keep = relative_prefix_keeping_links("prog", "/usr/bin", "/usr/lib");
  char *resolve = relative_prefix_resolving_links("prog", "/usr/bin", "/usr/lib");
  // Found but not executable: the bare name stays; with no directories of
  // its own, only the climb from the bin directory remains.
  char *plain = relative_prefix_keeping_links("notexec", "/usr/bin", "/usr/lib");
  // PATH is put back before the checks, so a failing one cannot leave the test's value behind.
  setenv("PATH", saved.c_str(), 1);

  // A null result is turned into text first, since building a std::string from null is undefined.
  EXPECT_EQ(keep != nullptr ? std::string(keep) : "(null)", dir_ + "/linked/../lib");
  // The link is followed to real/bin/prog, so the prefix starts from the directory of the real
  // file, not of the link.
  EXPECT_EQ(resolve != nullptr ? std::string(resolve) : "(null)", dir_ + "/real/bin/../lib");
  EXPECT_STREQ(plain, "../lib");
  std::free(keep);
  std::free(resolve);
  std::free(plain);
}

// Paths longer than 1024 bytes, up to the host's limit, canonicalise whole.
TEST_F(ScratchDir, CanonicalPathsLongerThanAKilobyte) {
  std::string component(100, 'd');
  std::string deep = dir_;
  // Fourteen levels of 101 bytes add 1414 bytes. They are made one at a time because mkdir creates
  // only the last component.
  for (int i = 0; i < 14; ++i) {
    deep += "/" + component;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_GT(deep.size(), 1024u);
  // This steps up and back into the last directory and adds "/./", so it names the same place as
  // deep in other words.
  std::string roundabout = deep + "/../" + component + "/./";
  char *canonical = canonical_path_dup(roundabout.c_str());
  ASSERT_NE(canonical, nullptr);
  EXPECT_EQ(std::string(canonical), deep);
  std::free(canonical);
  EXPECT_EQ(path_name_equal_canonical(roundabout.c_str(), deep.c_str()), 1);
  EXPECT_EQ(path_name_equal_canonical(deep.c_str(), dir_.c_str()), 0);
  // A path that does not exist stays as it is.
  char *missing = canonical_path_dup("no/such/../path");
  EXPECT_STREQ(missing, "no/such/../path");
  std::free(missing);
}

TEST_F(ScratchDir, UnlinkOnlyFilesAndLinks) {
  std::string file = touch("file");
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
  struct stat st;
  // A directory is refused with 1 and must still be there afterwards.
  EXPECT_EQ(unlink_regular_or_symlink(sub.c_str()), 1);
  EXPECT_EQ(stat(sub.c_str(), &st), 0);
  // The link goes although it leads to a directory: the kind of the link itself counts, not that
  // of its target, which stays.
  EXPECT_EQ(unlink_regular_or_symlink(link.c_str()), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(unlink_regular_or_symlink(file.c_str()), 0);
  EXPECT_NE(lstat(file.c_str(), &st), 0);
  // The file is already gone, so the same call now reports failure.
  EXPECT_EQ(unlink_regular_or_symlink(file.c_str()), 1);
}

// Drops settings inherited from whoever runs the tests, which would otherwise decide the
// directory. It is called only in forked children, so the parent keeps its environment.
void clear_temp_variables() {
  unsetenv("TMPDIR");
  unsetenv("TMP");
  unsetenv("TEMP");
}

TEST_F(ScratchDir, TemporaryFilesInTmpByDefault) {
  struct stat st;
  if (stat("/tmp", &st) != 0 || access("/tmp/", R_OK | W_OK | X_OK) != 0)
    GTEST_SKIP() << "/tmp is not usable here";
  child_outcome out = run_in_child([] {
    clear_temp_variables();
    char *name = temp_file_create(".o");
    std::fprintf(stderr, "%s|%s", temp_directory_path(), name);
    // The file lies directly in /tmp, where the fixture's cleanup does not reach.
    unlink(name);
  });
  ASSERT_EQ(out.status, 0);
  std::size_t bar = out.err.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(out.err.substr(0, bar), "/tmp//");
  std::string name = out.err.substr(bar + 1);
  // The name is six characters of directory, "cc", six filled-in characters and the suffix, 16 in
  // all.
  EXPECT_EQ(name.size(), std::string("/tmp//ccXXXXXX.o").size()) << name;
  EXPECT_EQ(name.rfind("/tmp//cc", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 2), ".o");
}

TEST_F(ScratchDir, TemporaryDirectoryFromTheEnvironment) {
  std::string d = dir_;
  child_outcome out = run_in_child([&] {
    clear_temp_variables();
    setenv("TMPDIR", "/nonexistent/dir", 1);  // unusable: passed over
    setenv("TMP", d.c_str(), 1);
    char *name = temp_file_create_named("pre", nullptr);
    struct stat st;
    bool empty_file = stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    std::fprintf(stderr, "%s|%s|%d", temp_directory_path(), name, empty_file);
  });
  ASSERT_EQ(out.status, 0);
  std::string expected_dir = dir_ + "/";
  EXPECT_EQ(out.err.substr(0, expected_dir.size() + 1), expected_dir + "|");
  std::string rest = out.err.substr(expected_dir.size() + 1);
  EXPECT_EQ(rest.rfind(expected_dir + "pre", 0), 0u) << rest;
  // After the directory come "pre" (3), six filled-in characters and the "|1" that says the file
  // exists and is empty (2).
  EXPECT_EQ(rest.size(), expected_dir.size() + 3 + 6 + 2) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 2), "|1");
}

TEST_F(ScratchDir, TemporaryFileFailureAborts) {
  std::string d = dir_ + "/gone";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  child_outcome out = run_in_child([&] {
    clear_temp_variables();
    setenv("TMPDIR", d.c_str(), 1);
    // This call fixes the choice. If it were first made after the rmdir, the vanished directory
    // would be passed over and the file would be created elsewhere.
    temp_directory_path();  // cached while the directory exists
    rmdir(d.c_str());
    temp_file_create(nullptr);
  });
  // A child ended by a signal is reported as the negated signal number.
  EXPECT_EQ(out.status, -SIGABRT);
  EXPECT_EQ(out.err.rfind("Cannot create temporary file in " + d + "/: " + std::strerror(ENOENT) +
                              "\n",
                          0),
            0u)
      << out.err;
}

TEST_F(ScratchDir, CurrentDirectoryTrustsPwdOnlyWhenItNamesDot) {
  ASSERT_EQ(mkdir((dir_ + "/here").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ + "/here").c_str(), (dir_ + "/alias").c_str()), 0);
  const struct {
    std::string pwd;  // empty: unset
    std::string expected;
  } cases[] = {
      {dir_ + "/alias", dir_ + "/alias"},  // a link naming "." is kept as given
      {"/", dir_ + "/here"},               // another directory: getcwd
      {"alias", dir_ + "/here"},           // not absolute
      {"", dir_ + "/here"},
  };
  // Each case needs its own child, because the first answer is kept for the rest of the process.
  for (const auto &c : cases) {
    std::string here = dir_ + "/here";
    child_outcome out = run_in_child([&] {
      // Status 3 marks a failed preparation, and _exit leaves without running the exit handlers
      // inherited from the parent.
      if (chdir(here.c_str()) != 0)
        _exit(3);
      if (c.pwd.empty())
        unsetenv("PWD");
      else
        setenv("PWD", c.pwd.c_str(), 1);
      const char *first = current_directory_cached();
      const char *second = current_directory_cached();
      // Comparing the pointers, not the text, shows that the second call returned the stored
      // string.
      std::fprintf(stderr, "%s|%d", first != nullptr ? first : "(null)", first == second);
    });
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, c.expected + "|1") << c.pwd;
  }
}

TEST_F(ScratchDir, CurrentDirectoryFailureIsRemembered) {
  std::string doomed = dir_ + "/doomed";
  ASSERT_EQ(mkdir(doomed.c_str(), 0755), 0);
  child_outcome out = run_in_child([&] {
    unsetenv("PWD");
    // The directory is removed while it is the current one, so getcwd has no path to return and
    // fails with ENOENT. PWD is unset so that it cannot supply an answer.
    if (chdir(doomed.c_str()) != 0 || rmdir(doomed.c_str()) != 0)
      _exit(3);
    errno = 0;
    const char *first = current_directory_cached();
    int first_errno = errno;
    // errno is cleared again so that the second ENOENT must come from the second call, which has
    // to restore it along with the null result.
    errno = 0;
    const char *second = current_directory_cached();
    std::fprintf(stderr, "%d %d %d %d", first == nullptr, first_errno == ENOENT,
                 second == nullptr, errno == ENOENT);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "1 1 1 1");
}

}  // namespace
