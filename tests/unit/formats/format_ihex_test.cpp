// Intel hex: the writer's records byte for byte, the reader's sections and
// start address, and its messages for damaged records.

#include <gtest/gtest.h>

#include "formats/format_test_support.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

// Tests Intel hex in both directions. Writer tests pass sections to write_sections and compare the
// resulting text exactly, while reader tests put records in a scratch file, open it and check
// sections, bytes and start address. Damaged input goes through expect_probe, which calls the
// format's probe directly so that its own error and messages can be compared. The last tests use
// an image of an ARM executable, first against the ELF file itself and then with single changes
// made to its text.
std::string bytes_from(int first, int count) {
  std::string s;
  for (int i = 0; i < count; i++) s.push_back(static_cast<char>(first + i));
  return s;
}

TEST(IhexWrite, RecordsNeverCrossA64KWindow) {
  ScratchDir dir;
  std::string out = dir.path("w.hex");
  // At 0x2FFF8 only 8 bytes fit before the 16-bit offset would wrap. The other 12 (0C) follow a
  // new segment record, whose value times 16 is the base: 3000 gives 0x30000. The checksum makes
  // each record sum to zero modulo 256: 02+02+20 is 0x24, hence DC.
  ASSERT_TRUE(write_sections(out, "ihex", {{".data", LOADED_DATA, 0x2FFF8, bytes_from(0, 20)}}));
  EXPECT_EQ(read_file(out),
            ":020000022000DC\r\n"
            ":08FFF8000001020304050607E5\r\n"   // 8 bytes up to the window's end
            ":020000023000CC\r\n"
            ":0C00000008090A0B0C0D0E0F1011121352\r\n"
            ":00000001FF\r\n");
}

TEST(IhexWrite, LinearBaseAndStartAddresses) {
  ScratchDir dir;
  std::string out = dir.path("w.hex");
  // The address is beyond what a segment base can reach, so a type 04 record carries the upper
  // half, 1234, and the data record the lower half, 5678.
  ASSERT_TRUE(write_sections(out, "ihex", {{".data", LOADED_DATA, 0x12345678, "\x01\x02"}}));
  EXPECT_EQ(read_file(out),
            ":020000041234B4\r\n"
            ":0256780001022D\r\n"
            ":00000001FF\r\n");

  std::string start = dir.path("s.hex");
  // A small start address is written as a type 03 record with segment 0 and offset 1234. The
  // larger one below needs the 32-bit type 05 record.
  ASSERT_TRUE(write_sections(start, "ihex", {}, 0x1234));
  EXPECT_EQ(read_file(start), ":0400000300001234B3\r\n:00000001FF\r\n");
  ASSERT_TRUE(write_sections(start, "ihex", {}, 0x12345678));
  EXPECT_EQ(read_file(start), ":0400000512345678E3\r\n:00000001FF\r\n");
}

TEST(IhexWrite, SectionsComeOutInAddressOrderAndUnloadedOnesAreLeftOut) {
  ScratchDir dir;
  std::string out = dir.path("w.hex");
  // The sections are given out of order on purpose. .note has contents but is not loadable, so its
  // byte CC must not appear.
  ASSERT_TRUE(write_sections(out, "ihex",
                             {{".b", LOADED_DATA, 0x20, "\xBB"},
                              {".a", LOADED_DATA, 0x10, "\xAA"},
                              {".note", SEC_FILE_CONTENTS, 0x0, "\xCC"}}));
  EXPECT_EQ(read_file(out),
            ":01001000AA45\r\n"
            ":01002000BB24\r\n"
            ":00000001FF\r\n");
}

TEST(IhexWrite, SixtyFourBitAddressIsRefused) {
  ScratchDir dir;
  MessageCapture capture;
  std::string out = dir.path("w.hex");
  // The address needs 33 bits, one more than a linear base and an offset can express together.
  EXPECT_FALSE(write_sections(out, "ihex", {{".d", LOADED_DATA, 0x123456789ULL, "\x01"}}));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_EQ(capture.all(), out + " 64-bit address 0x123456789 out of range for Intel Hex file\n");
}

TEST(IhexRead, ContiguousRecordsMakeOneSection) {
  ScratchDir dir;
  // The first two records cover 0x00 to 0x1F without a break and join into .sec1. The gap up to
  // 0x30 starts .sec2. One line ends in a bare newline, which the reader must accept as well.
  std::string path = dir.write("r.hex",
                               ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                               ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
                               ":01003000AA25\n"
                               ":00123401B9\r\n");
  bool ok;
  // No target is named, so this also checks that detection picks Intel hex.
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(h->xvec->name, "ihex");
  ASSERT_EQ(h->section_count, 2u);
  asection *s1 = oxl_find_section(h.get(), ".sec1");
  asection *s2 = oxl_find_section(h.get(), ".sec2");
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s1->vma, 0u);
  EXPECT_EQ(s1->flags, SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS);
  EXPECT_EQ(section_bytes(h.get(), s1), bytes_from(0, 32));
  EXPECT_EQ(s2->vma, 0x30u);
  EXPECT_EQ(section_bytes(h.get(), s2), "\xAA");
  // The end record gives the start address when nothing set it before.
  EXPECT_EQ(h->start_address, 0x1234u);
  // Part of a section, from an offset.
  char part[3];
  // Offset 17 is the second byte of the second record, so the read has to pass over the whole
  // first record.
  ASSERT_TRUE(oxl_fetch_section_contents(h.get(), s1, part, 17, 3));
  EXPECT_EQ(std::string(part, 3), bytes_from(17, 3));
}

TEST(IhexRead, BaseRecordsAndStartRecords) {
  ScratchDir dir;
  std::string path = dir.write("r.hex",
                               ":020000021000EC\r\n"      // segment base 0x10000
                               ":0100100011DE\r\n"
                               ":02000004000AF0\r\n"      // linear base 0xA0000
                               ":0100200022BD\r\n"
                               ":0400000512345678E3\r\n"
                               ":00000001FF\r\n");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(h->section_count, 2u);
  // The segment value 1000 is multiplied by 16 to give 0x10000, and the record's offset 0x10 is
  // added.
  EXPECT_EQ(oxl_find_section(h.get(), ".sec1")->vma, 0x10010u);
  // A linear base does not cancel the segment base set earlier; the two add up, which puts this
  // byte at 0xB0020.
  EXPECT_EQ(oxl_find_section(h.get(), ".sec2")->vma, 0xA0000u + 0x10000u + 0x20u);
  // The type 05 record has already set the start, so the end record's zero address leaves it
  // alone.
  EXPECT_EQ(h->start_address, 0x12345678u);
}

TEST(IhexRead, OverlappingRecordsKeepTheirOwnBytes) {
  ScratchDir dir;
  std::string path = dir.write("r.hex",
                               ":0400000001020304F2\r\n"
                               ":04000200AABBCCDDEC\r\n");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  // The second record starts at 2, inside the first record's range of 0 to 3 and not at its end,
  // so it opens a new section. Addresses 2 and 3 thus hold 03 04 in .sec1 and AA BB in .sec2.
  ASSERT_EQ(h->section_count, 2u);
  EXPECT_EQ(section_bytes(h.get(), oxl_find_section(h.get(), ".sec1")), "\x01\x02\x03\x04");
  EXPECT_EQ(section_bytes(h.get(), oxl_find_section(h.get(), ".sec2")), "\xAA\xBB\xCC\xDD");
}

// One input for expect_probe. The message leaves out its final newline, which expect_probe adds.
struct BadInput {
  const char *label;
  const char *text;
  const char *message;   // after "<path>"; empty: none
  oxl_error_type error;
};

// Probes `text` as Intel hex: with OXL_E_NONE it must be taken; otherwise
// refused with that error and `message` after the path (empty: no message).
void expect_probe(const std::string &text, const char *message, oxl_error_type error) {
  ScratchDir dir;
  std::string path = dir.write("bad.hex", text);
  MessageCapture capture;
  // Cleared so that the error compared below comes from this probe and not from an earlier case.
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), "ihex"));
  ASSERT_NE(h, nullptr);
  // The probe is called directly instead of through format recognition, so the kind is set by hand
  // for the call and put back afterwards.
  h->state.kind = OXL_KIND_OBJECT;
  oxl_cleanup matched = ihex_vec.probe_format[OXL_KIND_OBJECT](h.get());
  h->state.kind = OXL_KIND_UNKNOWN;
  if (error == OXL_E_NONE) {
    EXPECT_NE(matched, nullptr);
    // The handle is of unknown kind again, so its format data is detached before the handle is
    // destroyed.
    h->format_data = nullptr;
    return;
  }
  EXPECT_EQ(matched, nullptr);
  EXPECT_EQ(oxl_last_error(), error);
  // Comparing the whole capture means that a second message, or any message where none is
  // expected, fails the case.
  EXPECT_EQ(capture.all(), message[0] != '\0' ? path + message + "\n" : "");
}

TEST(IhexRead, DamagedRecordsAreReported) {
  // The length cases carry correct checksums, so the length alone is at fault. In the first case
  // the bytes 01 00 00 00 01 sum to 2, which calls for FE (254) where FF (255) stands. Line ends
  // appear in octal, so a carriage return is \015. Truncation sets an error but prints nothing.
  const BadInput cases[] = {
      {"bad checksum", ":0100000001FF\r\n",
       ":1: bad checksum in Intel Hex file (expected 254, found 255)", OXL_E_INVALID_VALUE},
      {"control character", ":0100000001FE\r\n\x07", ":2: unexpected character `\\007' in Intel Hex file",
       OXL_E_INVALID_VALUE},
      {"stray letter in data", ":010000000GFE\r\n", ":1: unexpected character `G' in Intel Hex file",
       OXL_E_INVALID_VALUE},
      // One digit short: the reader takes the line end as the last digit.
      {"odd digit count", ":0100000001F\r\n", ":1: unexpected character `\\015' in Intel Hex file",
       OXL_E_INVALID_VALUE},
      {"truncated record", ":10000000000102", "", OXL_E_TRUNCATED},
      {"segment record length", ":03000002000000FB\r\n",
       ":1: bad extended address record length in Intel Hex file", OXL_E_INVALID_VALUE},
      {"start segment length", ":020000030000FB\r\n",
       ":1: bad extended start address length in Intel Hex file", OXL_E_INVALID_VALUE},
      {"linear record length", ":0100000400FB\r\n",
       ":1: bad extended linear address record length in Intel Hex file", OXL_E_INVALID_VALUE},
      {"start linear length", ":0100000500FA\r\n",
       ":1: bad extended linear start address length in Intel Hex file", OXL_E_INVALID_VALUE},
      {"end record alone", ":00000001FF\r\n", "", OXL_E_NONE},
      {"unknown later type", ":0100000001FE\r\n:00000006FA\r\n",
       ":2: unrecognized ihex type 6 in Intel Hex file", OXL_E_INVALID_VALUE},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.label);
    expect_probe(c.text, c.message, c.error);
  }
}

TEST(IhexRead, FirstRecordDecidesTheFormat) {
  ScratchDir dir;
  // In turn: a header cut short, an unknown type, a wrong first character and a non-hex digit in
  // the address. In a first record these mean another format; an unknown type in a later record is
  // reported as damage instead, as in the test above.
  for (const char *text : {":01000", ":000000060A\r\n", "S1030000FC\r\n", ":00Z00001FF\r\n"}) {
    SCOPED_TRACE(text);
    std::string path = dir.write("x.hex", text);
    oxl_clear_thread_error();
    Handle h(oxl_open_for_read(path.c_str(), "ihex"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ihex_vec.probe_format[OXL_KIND_OBJECT](h.get()), nullptr);
    EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  }
}

// The image llvm-objcopy writes of the ARM executable: .text and .rodata
// are contiguous and read back as one section, .data at its load address.
TEST(IhexRead, ObjcopyImageOfTheArmExecutable) {
  bool ok;
  Handle elf = open_object(fixture("arm_prog.elf"), nullptr, &ok);
  ASSERT_TRUE(ok);
  Handle hex = open_object(fixture("arm_prog.ihex"), nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(hex->xvec->name, "ihex");
  EXPECT_EQ(hex->start_address, elf->start_address);
  ASSERT_EQ(hex->section_count, 2u);
  asection *code = oxl_find_section(hex.get(), ".sec1");
  asection *data = oxl_find_section(hex.get(), ".sec2");
  asection *text = oxl_find_section(elf.get(), ".text");
  asection *rodata = oxl_find_section(elf.get(), ".rodata");
  asection *edata = oxl_find_section(elf.get(), ".data");
  ASSERT_TRUE(code && data && text && rodata && edata);
  // Intel hex has room for one address per byte, so the section's vma is the ELF section's load
  // address.
  EXPECT_EQ(code->vma, text->lma);
  EXPECT_EQ(section_bytes(hex.get(), code),
            section_bytes(elf.get(), text) + section_bytes(elf.get(), rodata));
  EXPECT_EQ(data->vma, edata->lma);
  EXPECT_EQ(section_bytes(hex.get(), data), section_bytes(elf.get(), edata));
}

// llvm-objcopy's image of the ARM executable, damaged one way at a time:
// the messages name the damaged line.
TEST(IhexRead, DamagedObjcopyImage) {
  const std::string image = read_file(fixture("arm_prog.ihex"));
  ASSERT_FALSE(image.empty());
  // The start of line n (from 1) of the image.
  auto line_start = [&image](int n) {
    std::size_t pos = 0;
    // The image must have at least n lines. With a newline missing, find returns npos, and adding
    // 1 would wrap the position back to 0.
    for (int i = 1; i < n; i++) pos = image.find('\n', pos) + 1;
    return pos;
  };
  // Finds the carriage return, so the two characters before it are the record's checksum.
  auto line_end = [&image, &line_start](int n) { return image.find('\r', line_start(n)); };
  // Works on a copy, so each case starts from the intact image. A count of 0 inserts, and an empty
  // string deletes.
  auto replaced = [&image](std::size_t pos, std::size_t count, const std::string &with) {
    return std::string(image).replace(pos, count, with);
  };
  const std::string line9 = image.substr(line_start(9), line_start(10) - line_start(9));
  const struct {
    const char *label;
    std::string text;
    const char *message;   // after "<path>"; empty: none
    oxl_error_type error;
  } cases[] = {
      {"checksum off by one", replaced(line_end(3) - 2, 2, "7E"),
       ":3: bad checksum in Intel Hex file (expected 125, found 126)", OXL_E_INVALID_VALUE},
      {"letter in the data", replaced(line_start(2) + 12, 1, "x"),
       ":2: unexpected character `x' in Intel Hex file", OXL_E_INVALID_VALUE},
      {"digit missing", replaced(line_start(5) + 20, 1, ""),
       ":5: unexpected character `\\015' in Intel Hex file", OXL_E_INVALID_VALUE},
      {"cut inside a record", image.substr(0, line_start(7) + 20), "", OXL_E_TRUNCATED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    expect_probe(c.text, c.message, c.error);
  }

  // The first .data record repeated after the last one: the repeat is a
  // section of its own over the same addresses, with its own bytes.
  ScratchDir dir;
  std::string path = dir.write("again.hex", replaced(line_start(11), 0, line9));
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(h->section_count, 3u);
  asection *data = oxl_find_section(h.get(), ".sec2");
  asection *again = oxl_find_section(h.get(), ".sec3");
  ASSERT_TRUE(data && again);
  EXPECT_EQ(again->vma, data->vma);
  EXPECT_EQ(again->size, 16u);
  EXPECT_EQ(section_bytes(h.get(), again), section_bytes(h.get(), data).substr(0, 16));
}

}  // namespace
