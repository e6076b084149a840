// The plugin directories: with a program name, the plugins in
// lib/oxl-plugins beside the program's bin directory are found, registered
// and offered the file. Plugin state is process-wide, so this runs alone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "formats/format_test_support.h"
#include "oxl_formats.h"

using namespace fmttest;

namespace {

TEST(PluginSearch, ProgramDirectoryPluginsClaimFiles) {
  char root_template[] = "/tmp/oxl-plugin-root-XXXXXX";
  // mkdtemp fills in the template in place and returns a pointer to it, so root needs no free but
  // lives only as long as root_template.
  char *root = mkdtemp(root_template);
  ASSERT_NE(root, nullptr);
  std::string bin = std::string(root) + "/bin";
  std::string lib = std::string(root) + "/lib";
  std::string plugins = lib + "/oxl-plugins";
  std::string program = bin + "/prog";
  std::string link = plugins + "/test_plugin.so";
  std::string input = std::string(root) + "/ir.o";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
  FILE *f = std::fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(symlink(OXL_TEST_PLUGIN, link.c_str()), 0);
  f = std::fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("OXLPLUGIN\nD found\n", f);
  std::fclose(f);

  // The name has to be set before the file is opened, because the plugin directory is derived from
  // it.
  oxl_plugin_set_program_name(program.c_str());
  testing::internal::CaptureStdout();
  bool ok;
  {
    Handle h = open_object(input, nullptr, &ok);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << oxl_last_error();
    // A failed detection is only recorded, not asserted, so that the removal of the temporary tree
    // below still runs.
    if (ok) {
      EXPECT_STREQ(h->xvec->name, "plugin");
    }
    EXPECT_EQ(out, "oxl plugin: claimed " + input + " at 0\n");
    EXPECT_TRUE(oxl_plugin_list_nonempty());
  }

  // rmdir removes only empty directories, so the contents go first and the root last. Unlinking
  // the symlink leaves the real plugin in place.
  unlink(input.c_str());
  unlink(link.c_str());
  rmdir(plugins.c_str());
  rmdir(lib.c_str());
  unlink(program.c_str());
  rmdir(bin.c_str());
  rmdir(root);
}

}  // namespace
