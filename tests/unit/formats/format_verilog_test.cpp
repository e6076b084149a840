// The Verilog hex writer: address and data lines, ordering of writes, word
// grouping for wider data, and refusals.

#include <gtest/gtest.h>

#include <unistd.h>

#include "formats/format_test_support.h"
#include "oxl_formats.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

// Each byte equals its own offset, so a dropped or misplaced byte shows in the expected text.
// Appending one char at a time also keeps the leading zero byte, which a string built from a plain
// C literal would lose.
std::string counting(int count) {
  std::string s;
  for (int i = 0; i < count; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(VerilogWrite, AddressLineThenLinesOfSixteen) {
  ScratchDir dir;
  std::string out = dir.path("v.hex");
  // Twenty bytes split into a line of 16 and a line of 4. The second line gets no address line of
  // its own, because its data follows on directly.
  ASSERT_TRUE(write_sections(out, "verilog", {{".d", LOADED_DATA, 0x100, counting(20)}}));
  EXPECT_EQ(read_file(out),
            "@00000100\r\n"
            "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n"
            "10 11 12 13\r\n");
}

TEST(VerilogWrite, WideAddressesAndOrder) {
  ScratchDir dir;
  std::string out = dir.path("v.hex");
  // The sections are handed over in falling address order and come out rising. 0x100000000 does
  // not fit in 32 bits, so its address line has 16 digits instead of 8. The .skip section has
  // SEC_FILE_CONTENTS alone and leaves no text.
  ASSERT_TRUE(write_sections(out, "verilog",
                             {{".hi", LOADED_DATA, 0x100000000ULL, "\x01"},
                              {".b", LOADED_DATA, 0x200, "\x02"},
                              {".a", LOADED_DATA, 0x100, "\x03"},
                              {".skip", SEC_FILE_CONTENTS, 0x50, "\x04"}}));
  EXPECT_EQ(read_file(out),
            "@00000100\r\n03\r\n"
            "@00000200\r\n02\r\n"
            "@0000000100000000\r\n01\r\n");
}

TEST(VerilogWrite, LaterWriteAtTheSameAddressComesFirst) {
  ScratchDir dir;
  std::string path = dir.path("v.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "verilog");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *a = oxl_make_section_always_with_flags(out, ".a", LOADED_DATA);
  a->vma = a->lma = 0x100;
  a->size = 1;
  asection *b = oxl_make_section_always_with_flags(out, ".b", LOADED_DATA);
  b->vma = b->lma = 0x200;
  b->size = 1;
  // Each non-empty write keeps a record of its own, even when it covers the same byte: storing 01,
  // 02, 03 gives 03 and 01 at 0x100, then 02 at 0x200. The zero-length write leaves no address
  // line.
  ASSERT_TRUE(oxl_store_section_contents(out, a, "\x01", 0, 1));
  ASSERT_TRUE(oxl_store_section_contents(out, b, "\x02", 0, 1));
  ASSERT_TRUE(oxl_store_section_contents(out, a, "\x03", 0, 1));
  ASSERT_TRUE(oxl_store_section_contents(out, a, "\x04", 0, 0));
  ASSERT_TRUE(oxl_close_handle(out));
  EXPECT_EQ(read_file(path), "@00000100\r\n03\r\n@00000100\r\n01\r\n@00000200\r\n02\r\n");
}

TEST(VerilogWrite, WordsOfFourBytes) {
  ScratchDir dir;
  std::string out = dir.path("v.hex");
  // The length is given because the last byte is zero and would otherwise end the string early.
  const std::string bytes("\x05\x04\x03\x02\x01\x00", 6);
  verilog_data_width = 4;
  verilog_data_byte_order = 1;
  // Addresses count words here, so byte address 8 becomes 8 / 4 = 2. Little-endian order turns 05
  // 04 03 02 into 02030405 and the short tail 01 00 into 0001; big-endian order keeps the bytes as
  // stored.
  bool little = write_sections(out, "verilog", {{".d", LOADED_DATA, 8, bytes}});
  std::string little_text = read_file(out);
  verilog_data_byte_order = 0;
  bool big = write_sections(out, "verilog", {{".d", LOADED_DATA, 8, bytes}});
  std::string big_text = read_file(out);
  // Byte address 6 is not a multiple of the word size 4, so it has no word address and the write
  // is refused.
  bool unaligned = write_sections(out, "verilog", {{".d", LOADED_DATA, 6, bytes}});
  oxl_error_type unaligned_error = oxl_last_error();
  // These settings are global. They are put back before the first ASSERT, because a failing ASSERT
  // leaves the test at once and later tests would inherit a width of 4.
  verilog_data_width = 1;
  verilog_data_byte_order = 2;
  ASSERT_TRUE(little);
  EXPECT_EQ(little_text, "@00000002\r\n02030405 0001\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big_text, "@00000002\r\n05040302 0100\r\n");
  EXPECT_FALSE(unaligned);
  EXPECT_EQ(unaligned_error, OXL_E_BAD_OPERATION);
}

TEST(VerilogWrite, FailedWritesAreReported) {
  // On Linux /dev/full opens normally but fails writes with ENOSPC, so the failure has to be
  // passed up from the writing itself.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::string bytes(65536, '\x5a');
  EXPECT_FALSE(write_sections("/dev/full", "verilog", {{".d", LOADED_DATA, 0, bytes}}));
}

// Data lines after an address line that was not written would load at the
// wrong address: the write stops at the failed address line.
TEST(VerilogWrite, FailedAddressLineStopsTheWrite) {
  ScratchDir dir;
  std::string path = dir.path("v.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "verilog");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *a = oxl_make_section_always_with_flags(out, ".a", LOADED_DATA);
  a->vma = a->lma = 0x100;
  a->size = 2;
  ASSERT_TRUE(oxl_store_section_contents(out, a, "\x01\x02", 0, 2));
  {
    RefusedWrites refused(out);
    EXPECT_FALSE(verilog_vec.write_output[OXL_KIND_OBJECT](out));
    // One attempt means that the refused address line was the last thing tried; a data line after
    // it would make the count 2.
    EXPECT_EQ(refused.attempts(), 1);
  }
  oxl_close_handle_no_write(out);
}

TEST(VerilogRead, NeverRecognised) {
  ScratchDir dir;
  std::string path = dir.write("v.hex", "@00000100\r\n00 01\r\n");
  // Clearing the error first ensures that OXL_E_WRONG_FORMAT below was set after this point.
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), "verilog"));
  ASSERT_NE(h, nullptr);
  for (unsigned k = 0; k < OXL_KIND_COUNT; k++)
    EXPECT_EQ(verilog_vec.probe_format[k](h.get()), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
}

}  // namespace
