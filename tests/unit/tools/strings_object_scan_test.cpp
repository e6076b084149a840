// `strings -d` on object files: which sections are scanned, and what
// happens when closing the object fails after its sections were printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "oxl.h"
#include "tools/strings_object_scan.h"
#include "tools/strings_scan.h"
#include "tools/strings_settings.h"
#include "tools/tool_support.h"

namespace {

const std::string fixtures = std::string(OXL_FIXTURES_DIR) + "/strings/";

// Runs the section scan with offsets in hexadecimal, capturing its output.
struct scan_result {
  bool handled;
  std::string out;
  std::string err;
};

scan_result scan_sections(const std::string &path) {
  strings_config = strings_settings{};
  strings_config.show_offsets = true;
  strings_config.offset_radix = 16;
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  strings_set_output_stream(out);
  testing::internal::CaptureStderr();
  bool handled = strings_scan_object_sections(path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  strings_set_output_stream(nullptr);
  std::fclose(out);
  scan_result r{handled, std::string(text, size), err};
  std::free(text);
  return r;
}

class StringsObjectScan : public testing::Test {
 protected:
  void SetUp() override {
    tool_program_name = "strings";
    ASSERT_EQ(oxl_initialize(), OXL_INIT_MAGIC);
  }
  void TearDown() override { strings_set_object_closer(nullptr); }
};

TEST_F(StringsObjectScan, ScansTheLoadedSectionsAtTheirFileOffsets) {
  scan_result r = scan_sections(fixtures + "data_sections.o");
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.out, "     34 read-only text in rodata\n     4d writable text in data\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StringsObjectScan, LeavesOtherFilesToTheWholeFileScan) {
  for (const char *name : {"bss_only.o", "mixed.bin", "no-such-file"}) {
    scan_result r = scan_sections(fixtures + name);
    EXPECT_FALSE(r.handled) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

// Closes the object, then reports failure as a failing stream close would.
bool close_then_fail(oxl *handle) {
  oxl_close_handle(handle);
  oxl_set_error(OXL_E_TRUNCATED);
  return false;
}

void install_failing_close() { strings_set_object_closer(close_then_fail); }

// The runs were printed already: a failing close is reported, and the
// file is not handed back for a second, whole-file scan.
TEST_F(StringsObjectScan, FailingCloseAfterPrintingKeepsTheFileDone) {
  install_failing_close();
  std::string path = fixtures + "data_sections.o";
  scan_result r = scan_sections(path);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.out, "     34 read-only text in rodata\n     4d writable text in data\n");
  EXPECT_EQ(r.err, "strings: " + path + ": " + oxl_error_text(OXL_E_TRUNCATED) + "\n");
}

TEST_F(StringsObjectScan, FailingCloseWithNothingScannedFallsBack) {
  install_failing_close();
  std::string path = fixtures + "bss_only.o";
  scan_result r = scan_sections(path);
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "strings: " + path + ": " + oxl_error_text(OXL_E_TRUNCATED) + "\n");
}

}  // namespace
