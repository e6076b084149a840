// The plugin format with the test plugin built beside the tests: nothing
// happens before a plugin is named; the plugin claims its files and reports
// their symbols; files it does not claim are detected as usual; a plugin
// whose onload fails is never asked; archive members share one descriptor.
//
// Plugin state is process-wide, so the cases run in order in one test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>

#include "formats/format_test_support.h"
#include "oxl_archive.h"
#include "oxl_formats.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

const char PLUGIN_FILE[] =
    "OXLPLUGIN\n"
    "D foo\n"
    "U bar\n"
    "w weakref\n"
    "C com\n"
    "V var\n"
    "B zero\n"
    "W wdef\n";

struct SymbolView {
  std::string name;
  char letter;
};

std::vector<SymbolView> symbols_of(oxl *handle) {
  std::vector<SymbolView> out;
  long size = handle->xvec->symtab_storage_size(handle);
  if (size <= 0) return out;
  std::vector<asymbol *> table(static_cast<std::size_t>(size) / sizeof(asymbol *));
  long count = handle->xvec->read_symbol_table(handle, table.data());
  for (long i = 0; i < count; i++)
    out.push_back({table[static_cast<std::size_t>(i)]->name,
                   oxl_symbol_class_letter(table[static_cast<std::size_t>(i)])});
  return out;
}

std::string describe(const std::vector<SymbolView> &syms) {
  std::string s;
  for (const SymbolView &v : syms) s += std::string(1, v.letter) + " " + v.name + "\n";
  return s;
}

// An ar archive of the given members (names of at most 15 characters).
std::string archive_of(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string out = "!<arch>\n";
  for (const auto &m : members) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (m.first + "/").c_str(),
                  "0", "0", "0", "644", m.second.size());
    out += std::string(header, 60) + m.second;
    if (m.second.size() % 2 != 0) out += "\n";
  }
  return out;
}

int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) != -1) count++;
  return count;
}

TEST(PluginFormat, LoadClaimAndDetect) {
  ScratchDir dir;
  std::string claimed = dir.write("ir.o", PLUGIN_FILE);
  std::string junk = dir.write("junk", "not any format at all\n");
  bool ok;

  // Without a program name or a plugin the vector matches nothing.
  {
    Handle h = open_object(claimed, "plugin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
    EXPECT_FALSE(oxl_plugin_list_nonempty());
  }

  oxl_plugin_set_plugin(OXL_TEST_PLUGIN);
  EXPECT_TRUE(oxl_is_plugin_target(&plugin_vec));
  EXPECT_FALSE(oxl_is_plugin_target(&srec_vec));

  // Detection with the default target reaches the plugin vector last.
  {
    testing::internal::CaptureStdout();
    Handle h = open_object(claimed, nullptr, &ok);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << oxl_last_error();
    EXPECT_STREQ(h->xvec->name, "plugin");
    EXPECT_EQ(h->state.plugin_state, OXL_PLUGIN_CLAIMED);
    EXPECT_NE(h->flags & OXL_FILE_HAS_SYMBOLS, 0u);
    EXPECT_EQ(out, "oxl plugin: claimed " + claimed + " at 0\n");
    EXPECT_EQ(describe(symbols_of(h.get())),
              "T foo\nU bar\nw weakref\nC com\nD var\nB zero\nW wdef\n");
    EXPECT_TRUE(oxl_plugin_list_nonempty());
  }

  // Files the plugin does not claim are detected as usual.
  {
    Handle h = open_object(fixture("arm_prog.elf"), "plugin", &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(h->xvec->name, "elf32-littlearm");
    Handle j = open_object(junk, "plugin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
    EXPECT_EQ(j->state.plugin_state, OXL_PLUGIN_REFUSED);
    // Detection over every vector still finds the built-in formats.
    Handle s = open_object(fixture("prog.srec"), nullptr, &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(s->xvec->name, "srec");
    Handle e = open_object(fixture("arm_prog.elf"), nullptr, &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(e->xvec->name, "elf32-littlearm");
  }

  // A plugin whose onload fails is never asked; one that registers no
  // hook refuses the file.
  {
    setenv("OXL_TEST_PLUGIN_MODE", "fail", 1);
    Handle h = open_object(claimed, "plugin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(h->state.plugin_state, OXL_PLUGIN_UNTRIED);
    setenv("OXL_TEST_PLUGIN_MODE", "silent", 1);
    Handle s = open_object(claimed, "plugin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s->state.plugin_state, OXL_PLUGIN_REFUSED);
    unsetenv("OXL_TEST_PLUGIN_MODE");
  }

  // Without symbol types (the first add-symbols) every definition is code.
  // A file claimed before with symbol types keeps them: the types belong to
  // the claim, not to whichever plugin was loaded last.
  {
    testing::internal::CaptureStdout();
    Handle typed = open_object(claimed, "plugin", &ok);
    bool typed_ok = ok;
    setenv("OXL_TEST_PLUGIN_MODE", "v1", 1);
    Handle h = open_object(claimed, "plugin", &ok);
    testing::internal::GetCapturedStdout();
    unsetenv("OXL_TEST_PLUGIN_MODE");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(typed_ok);
    EXPECT_EQ(describe(symbols_of(h.get())),
              "T foo\nU bar\nw weakref\nC com\nT var\nT zero\nW wdef\n");
    EXPECT_EQ(describe(symbols_of(typed.get())),
              "T foo\nU bar\nw weakref\nC com\nD var\nB zero\nW wdef\n");
  }

  // An archive of two claimed members: the plugin reads both through one
  // descriptor on the archive, released when the claims are done.
  {
    std::string first = "OXLPLUGIN\nD one\n";
    std::string second = "OXLPLUGIN\nD two\nU one\n";
    std::string ar = dir.write("lib.a", archive_of({{"a.o", first}, {"b.o", second}}));
    int before = open_descriptors();
    testing::internal::CaptureStdout();
    oxl_clear_thread_error();
    Handle archive(oxl_open_for_read(ar.c_str(), "plugin"));
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(oxl_recognize_format(archive.get(), OXL_KIND_ARCHIVE)) << oxl_last_error();
    std::string seen;
    for (oxl *m = oxl_next_archive_member(archive.get(), nullptr); m != nullptr;
         m = oxl_next_archive_member(archive.get(), m)) {
      ASSERT_TRUE(oxl_recognize_format(m, OXL_KIND_OBJECT)) << oxl_last_error();
      EXPECT_STREQ(m->xvec->name, "plugin");
      seen += describe(symbols_of(m));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, "T one\nT two\nU one\n");
    EXPECT_EQ(out, "oxl plugin: claimed " + ar + " at 68\n" + "oxl plugin: claimed " + ar +
                       " at 144\n");
    EXPECT_GE(archive->plugin_fd, 0);
    EXPECT_EQ(archive->plugin_fd_users, 0u);
    archive.reset();
    EXPECT_EQ(open_descriptors(), before);
  }

  // A mixed object: the plugin's symbols, then the global symbols of the
  // object in its ".gnu_object_only" section, put in the plugin's sections.
  {
    testing::internal::CaptureStdout();
    Handle h = open_object(fixture("lto.mixed.o"), "plugin", &ok);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << oxl_last_error();
    EXPECT_STREQ(h->xvec->name, "plugin");
    EXPECT_EQ(describe(symbols_of(h.get())),
              "T plugin_sym\nT inner_func\nT use\nU inner_ref\nD inner_data\n");
  }
}

}  // namespace
