// The services shared by the programs: reports, file checks, temporary
// files, member names and paths, numbers and mode strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "oxl.h"
#include "tools/tool_support.h"

namespace {

// Calls the helpers of tools/tool_support.h directly and compares their return values, the files
// they make and the text they print. The fixture names the program "prog", so the reports start
// with "prog:", and gives its tests a fresh directory under /tmp that is removed afterwards. Error
// reports take their text from the library's last error, which is global state, so the tests set
// it before the reports that read it. Archives and members are built by hand with a few fields
// filled in, and output meant for a FILE goes to a memory stream or is captured.
class ToolSupport : public testing::Test {
 protected:
  void SetUp() override {
    tool_program_name = "prog";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/toolsupport-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The removal is recursive because tests leave files, a FIFO and directories behind; the
    // quotes keep the path one shell word.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// The buffer holds exactly one type character and nine permission characters. There is no room for
// a terminator, so the string is built with an explicit length.
std::string mode_string(unsigned long mode) {
  char buf[10];
  format_mode_string(mode, buf);
  return std::string(buf, 10);
}

TEST(FormatModeString, TypesPermissionsAndSpecialBits) {
  EXPECT_EQ(mode_string(0100755), "-rwxr-xr-x");
  EXPECT_EQ(mode_string(041777), "drwxrwxrwt");
  // The set-user-ID bit shares the owner's execute column: 0104644 has it without execute and
  // shows a capital S, 0104744 has both and shows a small s.
  EXPECT_EQ(mode_string(0104644), "-rwSr--r--");
  EXPECT_EQ(mode_string(0104744), "-rwsr--r--");
  EXPECT_EQ(mode_string(0102755), "-rwxr-sr-x");
  EXPECT_EQ(mode_string(0102745), "-rwxr-Sr-x");
  // The sticky bit shares the last column in the same way: without execute for others it is T
  // here, with it 041777 ends in t.
  EXPECT_EQ(mode_string(0101644), "-rw-r--r-T");
  EXPECT_EQ(mode_string(0120777), "lrwxrwxrwx");
  EXPECT_EQ(mode_string(010600), "prw-------");
  EXPECT_EQ(mode_string(020620), "crw--w----");
  EXPECT_EQ(mode_string(060660), "brw-rw----");
  EXPECT_EQ(mode_string(0140777), "srwxrwxrwx");
  EXPECT_EQ(mode_string(0), "----------");
}

// Only a whole component equal to ".." is refused, wherever it stands: "a//.." fails in spite of
// the doubled slash, while "a/..b" and "..." pass because the dots are part of a longer name. The
// empty path passes too.
TEST(IsSafeMemberPath, RefusesAbsolutePathsAndParentComponents) {
  struct {
    const char *path;
    bool safe;
  } cases[] = {
      {"/etc/passwd", false}, {"../x", false}, {"a/../b", false}, {"a//..", false},
      {"..", false},          {"a/..b", true}, {"./x", true},     {"", true},
      {"...", true},          {".x/y", true},  {"a//b/", true},   {"x/..y/z", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_safe_member_path(c.path), c.safe) << c.path;
}

TEST_F(ToolSupport, TempFileNearAPath) {
  int fd = -1;
  std::string target = path("file");
  char *name = make_temp_file_near(target.c_str(), &fd);
  ASSERT_NE(name, nullptr);
  EXPECT_GE(fd, 0);
  std::string made = name;
  // After the directory and its slash come eight characters, the first two being "st".
  EXPECT_EQ(made.size(), dir_.size() + 1 + 8);
  EXPECT_EQ(made.substr(0, dir_.size() + 3), dir_ + "/st");
  struct stat st;
  EXPECT_EQ(stat(name, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The descriptor and the name both belong to the caller and are released separately.
  close(fd);
  std::free(name);

  char *dirname = make_temp_dir_near(target.c_str());
  ASSERT_NE(dirname, nullptr);
  EXPECT_EQ(stat(dirname, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::free(dirname);

  // A bare name: the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  name = make_temp_file_near("bare", &fd);
  // The old directory is restored before the result is checked, because a failed ASSERT returns at
  // once and would leave the process inside a directory that TearDown removes.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::strncmp(name, "st", 2), 0);
  // The name has no directory part here, only the same eight characters.
  EXPECT_EQ(std::strlen(name), 8u);
  close(fd);
  std::free(name);
}

// The parent directory does not exist, so neither a file nor a directory can be made. The error is
// cleared between the two calls so that the second check cannot pass on what the first call left.
TEST_F(ToolSupport, TempFileFailureSetsTheLibraryError) {
  int fd = -1;
  oxl_set_error(OXL_E_NONE);
  std::string target = path("missing-dir/file");
  EXPECT_EQ(make_temp_file_near(target.c_str(), &fd), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(make_temp_dir_near(target.c_str()), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
}

TEST_F(ToolSupport, RegularFileSize) {
  std::string empty = path("empty");
  std::string data = path("data");
  std::string fifo = path("fifo");
  std::FILE *f = std::fopen(empty.c_str(), "w");
  std::fclose(f);
  f = std::fopen(data.c_str(), "w");
  std::fputs("12345", f);
  std::fclose(f);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = path("missing");
  // A component below an ordinary file makes the lookup fail with ENOTDIR instead of ENOENT, which
  // leads to a different message from that of the missing file.
  std::string below_file = data + "/x";

  testing::internal::CaptureStderr();
  EXPECT_EQ(query_regular_file_size(empty.c_str()), 0);
  EXPECT_EQ(query_regular_file_size(data.c_str()), 5);
  // A null name gives -1 like the other failures, but without any message; an empty file gives 0,
  // which is not a failure.
  EXPECT_EQ(query_regular_file_size(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(query_regular_file_size(fifo.c_str()), -1);
  EXPECT_EQ(query_regular_file_size(dir_.c_str()), -1);
  EXPECT_EQ(query_regular_file_size(missing.c_str()), -1);
  EXPECT_EQ(query_regular_file_size(below_file.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: Warning: '" + fifo + "' is not an ordinary file\n" +
            "prog: Warning: '" + dir_ + "' is a directory\n" +
            "prog: '" + missing + "': No such file\n" +
            "prog: Warning: could not locate '" + below_file + "'.  reason: " + std::strerror(ENOTDIR) + "\n");
}

// With no error set, the report says that the cause is unknown. A null file name drops the name
// and its colon from the line.
TEST_F(ToolSupport, LibraryErrorReports) {
  testing::internal::CaptureStderr();
  oxl_set_error(OXL_E_NONE);
  report_library_error(nullptr);
  report_library_error("file.o");
  oxl_set_error(OXL_E_WRONG_FORMAT);
  report_library_error("file.o");
  // The expected text is asked from the library, so the test does not depend on its wording.
  std::string wrong = oxl_error_text(OXL_E_WRONG_FORMAT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: cause of error unknown\nprog: file.o: cause of error unknown\nprog: file.o: " + wrong + "\n");
  oxl_set_error(OXL_E_NONE);
}

TEST_F(ToolSupport, ContextReports) {
  // Value initialisation clears the fields not set here, my_archive among them, so the member
  // belongs to no archive.
  oxl member{};
  member.filename = "x.o";
  asection sec{};
  sec.name = ".data";
  oxl_set_error(OXL_E_TRUNCATED);
  std::string text = oxl_error_text(OXL_E_TRUNCATED);
  testing::internal::CaptureStderr();
  // With a null file name the member's own name is used. The section follows in brackets and the
  // formatted message stands before the error text.
  report_library_error_context(nullptr, &member, &sec, "reading %d bytes", 12);
  // A given name wins over the member's: the line says given.o, not x.o.
  report_library_error_context("given.o", &member, nullptr, nullptr);
  report_library_error_context("plain.o", nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: x.o[.data]: reading 12 bytes: " + text + "\nprog: given.o: " + text + "\nprog: plain.o: " + text +
                "\n");
  oxl_set_error(OXL_E_NONE);
}

TEST_F(ToolSupport, WarningsAndFatalMessages) {
  testing::internal::CaptureStderr();
  warn_with_message("'%s' has %d problems", "f", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: 'f' has 2 problems\n");
  // The call ends the process, so it runs in a child. The anchors require this one line to be all
  // that the child writes to stderr.
  EXPECT_EXIT(exit_with_message("fatal error: %s", "liboxl ABI mismatch"), testing::ExitedWithCode(1),
              "^prog: fatal error: liboxl ABI mismatch\n$");
}

TEST_F(ToolSupport, NumbersInCConventions) {
  EXPECT_EQ(parse_number_or_exit("0x10", "size"), 16u);
  EXPECT_EQ(parse_number_or_exit("010", "size"), 8u);
  // This is 2^64 - 1, the largest 64-bit value, which must come through unclipped.
  EXPECT_EQ(parse_number_or_exit("18446744073709551615", "size"), 18446744073709551615ull);
  // Valid leading digits are not enough: the trailing z makes the whole argument bad. The second
  // argument only labels the message.
  EXPECT_EXIT(parse_number_or_exit("12z", "alignment"), testing::ExitedWithCode(1),
              "^prog: alignment: bad number: 12z\n$");
}

TEST_F(ToolSupport, ArchiveMemberNames) {
  oxl archive{};
  archive.filename = "lib.a";
  oxl member{};
  member.filename = "x.o";
  member.my_archive = &archive;
  EXPECT_STREQ(oxl_get_archive_filename(&member), "lib.a(x.o)");
  // Longer names grow the buffer.
  std::string long_archive(300, 'a');
  std::string long_member(500, 'm');
  archive.filename = long_archive.c_str();
  member.filename = long_member.c_str();
  // The result has 300 + 1 + 500 + 1 = 802 characters. It is not freed here, since it lies in a
  // buffer that the function keeps.
  EXPECT_EQ(std::string(oxl_get_archive_filename(&member)), long_archive + "(" + long_member + ")");
  // A thin archive's member goes by its own path; so does a plain file.
  archive.state.is_thin_archive = 1;
  // The flag is set on the archive, not on the member, and the archive name and parentheses
  // disappear.
  member.filename = "dir/y.o";
  EXPECT_STREQ(oxl_get_archive_filename(&member), "dir/y.o");
  member.my_archive = nullptr;
  EXPECT_STREQ(oxl_get_archive_filename(&member), "dir/y.o");
}

TEST_F(ToolSupport, MatchingFormatsAndTargetLists) {
  char **list = static_cast<char **>(std::malloc(3 * sizeof(char *)));
  // The names are string literals, hence the casts; only the array itself is on the heap. The null
  // entry ends the list.
  list[0] = const_cast<char *>("elf32-littlearm");
  list[1] = const_cast<char *>("elf32-little");
  list[2] = nullptr;
  testing::internal::CaptureStderr();
  print_matching_formats(list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: Matching formats: elf32-littlearm elf32-little\n");

  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  print_supported_targets("prog", out);
  print_supported_targets(nullptr, out);
  // The stream sets text and size for good when it is closed, so they are read only after this;
  // the buffer is then the caller's to free.
  std::fclose(out);
  std::string lines(text, size);
  std::free(text);
  std::string first = lines.substr(0, lines.find('\n') + 1);
  std::string second = lines.substr(first.size());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind("prog: supported targets: elf32-littlearm ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("Supported targets: elf32-littlearm ", 0), 0u) << second;
  // "targets:" is spelled alike in both lines, so cutting there drops the differing openings and
  // compares the full lists. Anything printed after the second line would also fail here.
  EXPECT_EQ(first.substr(first.find("targets:")), second.substr(second.find("targets:")));
}

// The result is read from the global oxl_default_target, as the call itself returns nothing that
// is checked.
TEST_F(ToolSupport, ConfiguredDefaultTarget) {
  ASSERT_EQ(oxl_initialize(), OXL_INIT_MAGIC);
  set_configured_default_target();
  ASSERT_NE(oxl_default_target, nullptr);
  EXPECT_STREQ(oxl_default_target->name, "elf32-littlearm");
}

}  // namespace

namespace {

// Every group of the table holds at least one target, however narrow the
// line.
TEST_F(ToolSupport, TargetTableWithNarrowColumns) {
  ASSERT_EQ(oxl_initialize(), OXL_INIT_MAGIC);
  // Ten columns are fewer than the 15 characters of "elf32-littlearm", so not even one name fits
  // the line.
  setenv("COLUMNS", "10", 1);
  testing::internal::CaptureStdout();
  int error = print_target_arch_matrix();
  std::string out = testing::internal::GetCapturedStdout();
  // The variable is removed before the assertions, so a failure does not leave it set for later
  // tests.
  unsetenv("COLUMNS");
  ASSERT_EQ(error, 0) << out;
  EXPECT_EQ(out.rfind("OXL header file version (Kov Marlwood) 2.44\nelf32-littlearm\n (header little endian, data little endian)\n", 0), 0u)
      << out.substr(0, 200);
  // One target per group: a header line of blanks and one name.
  const char **names = oxl_list_target_names();
  for (const char **n = names; *n != nullptr; ++n) {
    // The blanks around the name keep it from matching inside a longer one, as elf32-little would
    // in elf32-littlearm.
    std::string header = std::string(" ") + *n + " \n";
    EXPECT_NE(out.find(header), std::string::npos) << *n;
  }
  // Only the array is freed, not the names in it.
  std::free(names);
}

}  // namespace

namespace {

TEST(ArchiveMemberNameDeathTest, NullHandleIsFatal) {
  tool_program_name = "prog";
  // The text quotes the asserted condition, so a different spelling of that condition fails the
  // test.
  EXPECT_DEATH(oxl_get_archive_filename(nullptr), "Assertion `handle != NULL' failed");
}

}  // namespace

namespace {

int fake_stat_member(oxl *, struct stat *sb) {
  // Clearing first gives the fields not set below a fixed value of 0.
  std::memset(sb, 0, sizeof *sb);
  sb->st_mode = 0100644;
  sb->st_uid = 1001;
  sb->st_gid = 20;
  sb->st_size = 1234;
  // 1970 had 365 days, so 366 whole days after its start is one day into 1971. The product,
  // 31622400, fits in an int.
  sb->st_mtime = 86400 * 366;  // 2 January 1971, 00:00 UTC
  return 0;
}

// The buffer stays untouched, so a caller must not read it after the -1.
int failing_stat_member(oxl *, struct stat *) { return -1; }

std::string member_line(oxl *member, int verbose, bool show_offset) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  print_archive_member_line(out, member, verbose, show_offset);
  std::fclose(out);
  std::string line(text, size);
  std::free(text);
  return line;
}

TEST(ArchiveMemberLine, VerboseLineAndOffsets) {
  // The expected line shows 00:00, which holds only in UTC; tzset makes the new zone take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  static oxl_target_ops ops{};
  ops.stat_member = fake_stat_member;
  oxl archive{};
  archive.filename = "lib.a";
  // Only the archive gets the operations table. The member's own xvec stays null, so the status
  // has to be fetched through the archive.
  archive.xvec = &ops;
  oxl member{};
  member.filename = "x.o";
  member.my_archive = &archive;
  member.origin = 0x44;
  member.proxy_origin = 0x8;
  // The nine permission characters appear without the leading type character that
  // format_mode_string gives.
  EXPECT_EQ(member_line(&member, 1, false), "rw-r--r-- 1001/20   1234 Jan  2 00:00 1971 x.o\n");
  EXPECT_EQ(member_line(&member, 0, true), "x.o 0x44\n");
  // A member of a thin archive is shown at its header's position.
  member.state.is_thin_archive = 1;
  // The flag is set on the member itself here, and proxy_origin replaces origin.
  EXPECT_EQ(member_line(&member, 0, true), "x.o 0x8\n");
  // No offset when it is 0; no details when the status cannot be had.
  member.proxy_origin = 0;
  // The archive holds the table's address, so the swap takes effect at once.
  ops.stat_member = failing_stat_member;
  EXPECT_EQ(member_line(&member, 1, true), "x.o\n");
}

}  // namespace
