// Separate debug files: the CRC, the candidate paths and their order, the
// build-id path, build-id notes of any digest length, and the debug link
// whose name must end inside its section.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/owned_handle.h"
#include "oxl.h"
#include "oxl_debug_files.h"

namespace {

// Checks how a separate debug file is found for an object, either by the name and CRC in its debug
// link or by its build-id turned into a path. The candidate tests run the search on an object that
// holds nothing but a file name, with callbacks that record each path and refuse it, so they need
// no files on disk. The tests that read notes and links open fixtures instead, and one of them
// fills a temporary global directory to try both a match and a mismatch.
std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/srcfind/";
  path += name;
  return path;
}

using handle_owner = oxltest::OpenObject;

TEST(DebugLinkCrc, KnownValues) {
  const oxl_byte abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(oxl_debuglink_crc32(0, abc, 3), 0x352441c2u);
  // A running computation gives the same value.
  EXPECT_EQ(oxl_debuglink_crc32(oxl_debuglink_crc32(0, abc, 1), abc + 1, 2), 0x352441c2u);
  // With no bytes to add, or a negative length, the starting value comes back unchanged.
  EXPECT_EQ(oxl_debuglink_crc32(0x1234, abc, 0), 0x1234u);
  EXPECT_EQ(oxl_debuglink_crc32(0x1234, abc, -1), 0x1234u);
}

TEST(BuildIdPath, HexDigitsAfterTheFirstByte) {
  const oxl_byte id[] = {0x12, 0x34, 0x56, 0x78};
  char *p = build_id_debug_path(id, 4);
  EXPECT_STREQ(p, ".build-id/12/345678.debug");
  std::free(p);
  const oxl_byte one[] = {0xab};
  p = build_id_debug_path(one, 1);
  // The first byte always names the directory, so a build-id of one byte leaves no digits for the
  // file name and only the suffix remains.
  EXPECT_STREQ(p, ".build-id/ab/.debug");
  std::free(p);
}

struct recorder {
  const char *name;
  std::vector<std::string> tried;
};

char *recorded_name(oxl *, void *data) { return strdup(static_cast<recorder *>(data)->name); }
// Returning false refuses the path, so the search runs through its whole list and the recorder
// sees the full order.
bool record_candidate(const char *path, void *data) {
  static_cast<recorder *>(data)->tried.push_back(path);
  return false;
}

TEST(DebugCandidates, DebugLinkOrder) {
  oxl fake{};
  fake.filename = "/a/b/prog";   // not a real path: its canonical form is itself
  recorder r{"prog.debug", {}};
  EXPECT_EQ(search_debug_file_candidates(&fake, "/usr/local/lib/debug", true, recorded_name,
                                         record_candidate, &r),
            nullptr);
  // The places are the program's directory, its .debug directory, two built-in debug directories
  // and the caller's. Since the third argument is true, the last three are each followed by the
  // program's own directory, /a/b.
  const std::vector<std::string> want = {
      "/a/b/prog.debug",
      "/a/b/.debug/prog.debug",
      "/usr/lib/debug/a/b/prog.debug",
      "/usr/lib/debug/usr/a/b/prog.debug",
      "/usr/local/lib/debug/a/b/prog.debug",
  };
  EXPECT_EQ(r.tried, want);
}

TEST(DebugCandidates, BuildIdOrderWithoutDirectories) {
  oxl fake{};
  fake.filename = "/a/b/prog";
  recorder r{".build-id/12/345678.debug", {}};
  search_debug_file_candidates(&fake, "/usr/local/lib/debug", false, recorded_name,
                               record_candidate, &r);
  // The same five places as for a debug link, but with false as the third argument /a/b is left
  // out of all of them, so the first two paths are relative.
  const std::vector<std::string> want = {
      ".build-id/12/345678.debug",
      ".debug/.build-id/12/345678.debug",
      "/usr/lib/debug/.build-id/12/345678.debug",
      "/usr/lib/debug/usr/.build-id/12/345678.debug",
      "/usr/local/lib/debug/.build-id/12/345678.debug",
  };
  EXPECT_EQ(r.tried, want);
}

TEST(DebugCandidates, NoGlobalDirectoryMeansDot) {
  oxl fake{};
  fake.filename = "prog";
  recorder r{"prog.debug", {}};
  search_debug_file_candidates(&fake, nullptr, false, recorded_name, record_candidate, &r);
  ASSERT_EQ(r.tried.size(), 5u);
  EXPECT_EQ(r.tried[0], "prog.debug");
  // The "." used for a missing global directory is a plain prefix with no slash added, so "." and
  // "prog.debug" join to ".prog.debug".
  EXPECT_EQ(r.tried[4], ".prog.debug");
}

// In the first call both the file name and the debug name are missing, and the error for the file
// name wins. Once the file name is set, the empty debug name gives its own error. Neither call
// gets as far as trying a path.
TEST(DebugCandidates, EmptyNameAndNoFileName) {
  oxl fake{};
  recorder r{"", {}};
  EXPECT_EQ(search_debug_file_candidates(&fake, nullptr, true, recorded_name, record_candidate, &r),
            nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  fake.filename = "/x/prog";
  EXPECT_EQ(search_debug_file_candidates(&fake, nullptr, true, recorded_name, record_candidate, &r),
            nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_DEBUG_SECTION_MISSING);
  EXPECT_TRUE(r.tried.empty());
}

TEST(BuildId, ShaOneNote) {
  handle_owner f(fixture("arm.elf"));
  ASSERT_NE(f.h, nullptr);
  const oxl_build_id *id = oxl_read_build_id(f.h);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size, 20u);
  EXPECT_EQ(oxl_build_id_bytes(id)[0], 0x00);
  EXPECT_EQ(oxl_build_id_bytes(id)[1], 0x74);
}

// A note of 24 bytes (an 8-byte descriptor) is a good build-id.
TEST(BuildId, EightByteDescriptor) {
  handle_owner f(fixture("id8.elf"));
  ASSERT_NE(f.h, nullptr);
  const oxl_build_id *id = oxl_read_build_id(f.h);
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(id->size, 8u);
  const oxl_byte want[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(oxl_build_id_bytes(id), want, 8), 0);
}

TEST(BuildId, MissingNote) {
  handle_owner f(fixture("arm.o"));
  ASSERT_NE(f.h, nullptr);
  EXPECT_EQ(oxl_read_build_id(f.h), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_DEBUG_SECTION_MISSING);
}

TEST(BuildId, FoundUnderTheGlobalDirectory) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/debuglink-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  fs::create_directories(root / ".build-id/01");
  // The build-id in id8.elf is the bytes 1 to 8, so 01 names the directory and 02 to 08 the file.
  // The copy carries the same build-id and is therefore accepted.
  fs::copy_file(fixture("id8.elf"), root / ".build-id/01/02030405060708.debug");
  handle_owner f(fixture("id8.elf"));
  ASSERT_NE(f.h, nullptr);
  char *path = oxl_find_build_id_debug_file(f.h, root.c_str());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), (root / ".build-id/01/02030405060708.debug").string());
  std::free(path);
  // A file there with another build-id is not taken.
  fs::remove(root / ".build-id/01/02030405060708.debug");
  // The path still fits the build-id being looked for, but arm.elf carries a 20-byte one, so the
  // content of the file must decide and not its name.
  fs::copy_file(fixture("arm.elf"), root / ".build-id/01/02030405060708.debug");
  EXPECT_EQ(oxl_find_build_id_debug_file(f.h, root.c_str()), nullptr);
  fs::remove_all(root);
}

TEST(DebugLink, NameAndCrc) {
  handle_owner f(fixture("link-stripped.elf"));
  ASSERT_NE(f.h, nullptr);
  std::uint32_t crc = 0;
  char *link = oxl_read_debuglink(f.h, &crc);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link, "arm.debug");
  std::free(link);
  std::FILE *dbg = std::fopen(fixture("arm.debug").c_str(), "rb");
  ASSERT_NE(dbg, nullptr);
  std::vector<oxl_byte> bytes;
  int c;
  while ((c = std::fgetc(dbg)) != EOF) bytes.push_back(static_cast<oxl_byte>(c));
  std::fclose(dbg);
  // The CRC stored in the link covers the whole debug file, computed from a starting value of 0.
  EXPECT_EQ(crc, oxl_debuglink_crc32(0, bytes.data(), static_cast<long>(bytes.size())));
}

TEST(DebugLink, NameWithoutTerminatorIsRefused) {
  handle_owner f(fixture("badlink.elf"));
  ASSERT_NE(f.h, nullptr);
  std::uint32_t crc = 0;
  EXPECT_EQ(oxl_read_debuglink(f.h, &crc), nullptr);
  // The search that depends on the link must also end with no result when the name cannot be read.
  EXPECT_EQ(oxl_find_debuglink_file(f.h, nullptr), nullptr);
}

}  // namespace
