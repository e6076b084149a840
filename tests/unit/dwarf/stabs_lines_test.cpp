// Stabs line lookup on hand-written .stab/.stabstr sections (stabs.elf; see
// tests/fixtures/srcfind/make_stabs.py for what they hold).
#include <gtest/gtest.h>

#include <string>

#include "oxl.h"
#include "oxl_debug_files.h"

namespace {

// The result serves as an expected answer too: where no function is found, the lookup must report
// the file as the very string the handle was opened with, so both have to be built here.
std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/srcfind/";
  path += name;
  return path;
}

// Each fixture owns one handle and one lookup cache, shared by its successive at() calls. A failed
// open or recognition leaves text null, so each test asserts on text before asking anything.
struct stabs_fixture {
  oxl *h = nullptr;
  void *cache = nullptr;
  asection *text = nullptr;
  explicit stabs_fixture(const char *name) {
    h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    if (h != nullptr && oxl_recognize_format(h, OXL_KIND_OBJECT)) text = oxl_find_section(h, ".text");
  }
  ~stabs_fixture() {
    // The cache goes first, since freeing it takes the handle, which must still be open.
    _oxl_stabs_free_cache(h, &cache);
    if (h != nullptr) oxl_close_handle(h);
  }
  struct answer {
    bool ok;
    bool found;
    std::string file;
    std::string function;
    unsigned line;
  };
  answer at(oxl_vma offset, asection *sec = nullptr) {
    // The results start at values a miss must not leave behind: found is true and line is 99, so a
    // test expecting false and 0 shows that the lookup stored them itself.
    bool found = true;
    const char *file = nullptr, *function = nullptr;
    unsigned line = 99;
    const bool ok = _oxl_stabs_nearest_line(h, nullptr, sec != nullptr ? sec : text, offset, &found,
                                            &file, &function, &line, &cache);
    // A null name becomes "(null)", which keeps it apart from an empty one and avoids building a
    // std::string from a null pointer.
    return {ok, found, file != nullptr ? file : "(null)", function != nullptr ? function : "(null)",
            line};
  }
};

TEST(Stabs, FunctionsFilesAndLines) {
  stabs_fixture f("stabs.elf");
  ASSERT_NE(f.text, nullptr);
  struct row {
    oxl_vma offset;
    const char *file;
    const char *function;
    unsigned line;
  };
  const row rows[] = {
      {0x0, "/src/stabs.c", "main", 5},
      {0x4, "/src/stabs.c", "main", 5},   // reuses the cached line position
      {0x8, "/src/stabs.c", "main", 6},
      {0x14, "/usr/include/x.h", "main", 40},   // include files are not joined
      {0x20, "/src/stabs.c", "helper", 12},     // the first line lies above
      {0x28, "/src/stabs.c", "helper", 13},
      {0x3c, "/src/stabs.c", "helper", 13},
  };
  for (const row &r : rows) {
    auto a = f.at(r.offset);
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.found) << std::hex << r.offset;
    EXPECT_EQ(a.file, r.file) << std::hex << r.offset;
    EXPECT_EQ(a.function, r.function) << std::hex << r.offset;
    EXPECT_EQ(a.line, r.line) << std::hex << r.offset;
  }
}

TEST(Stabs, AddressBeforeTheFirstFunction) {
  stabs_fixture f("stabs.elf");
  ASSERT_NE(f.text, nullptr);
  // With a start address of 0, the offset 0x800 is also the address looked up.
  asection low{};
  low.vma = 0;
  auto a = f.at(0x800, &low);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(a.file, fixture("stabs.elf"));
  EXPECT_EQ(a.function, "(null)");
  EXPECT_EQ(a.line, 0u);
}

TEST(Stabs, NoStringSectionFindsNothing) {
  stabs_fixture f("stabs-nostr.elf");
  ASSERT_NE(f.text, nullptr);
  auto a = f.at(0);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(a.file, fixture("stabs-nostr.elf"));
  // Asking again answers the same from the cache.
  a = f.at(0x20);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.found);
}

TEST(Stabs, NoStabsAtAll) {
  stabs_fixture f("arm.elf");
  ASSERT_NE(f.text, nullptr);
  auto a = f.at(0);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.found);
}

}  // namespace
