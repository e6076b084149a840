// S-records and symbolsrec: the writer's records byte for byte (counts,
// checksums, address widths, the "$$" symbol block), the reader's sections
// and symbols, and its messages for damaged records.

#include <gtest/gtest.h>

#include <unistd.h>

#include "formats/format_test_support.h"
#include "oxl_formats.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

// The header record carries the output file's name as given, so these
// tests write files by a short relative name inside the scratch directory.
class InDirectory {
 public:
  // Declare it after the ScratchDir: locals are destroyed in reverse order, so the process leaves
  // the directory before the ScratchDir removes it.
  explicit InDirectory(const std::string &dir) {
    // An empty old_ marks a failed getcwd; the destructor then makes no attempt to go back.
    if (getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    if (old_[0] != '\0' && chdir(old_) != 0) ADD_FAILURE() << "cannot go back to " << old_;
  }

 private:
  char old_[4096];
};

// Expects a path with a slash, as ScratchDir::path returns; without one, rfind gives npos and the
// whole string comes back.
std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

TEST(SrecWrite, EmptyFileIsHeaderAndTermination) {
  ScratchDir dir;
  // The full path registers the file for removal and serves to read it back, while the writer is
  // given only "a", so the header does not depend on the random directory name.
  std::string full = dir.path("a");
  InDirectory in(dir_of(full));
  ASSERT_TRUE(write_sections("a", "srec", {}));
  // The count covers address, data and checksum: 04 is two address bytes, the name byte 61 and the
  // checksum. The checksum is the ones' complement of the low byte of the sum: 04 + 00 + 00 + 61 =
  // 65, giving 9A.
  EXPECT_EQ(read_file(full), "S0040000619A\r\nS9030000FC\r\n");
}

TEST(SrecWrite, AddressWidthFollowsTheHighestAddress) {
  ScratchDir dir;
  std::string full = dir.path("a");
  InDirectory in(dir_of(full));
  ASSERT_TRUE(write_sections("a", "srec", {{".d", LOADED_DATA, 0x1000, "\x01\x02\x03"}}));
  EXPECT_EQ(read_file(full), "S0040000619A\r\nS1061000010203E3\r\nS9030000FC\r\n");

  // 0x12345 needs three address bytes, so the data goes out as S2 with count 07 (3 + 3 + 1), and
  // the termination record changes to S8 to match.
  ASSERT_TRUE(write_sections("a", "srec", {{".d", LOADED_DATA, 0x12345, "\x01\x02\x03"}}));
  EXPECT_EQ(read_file(full), "S0040000619A\r\nS20701234501020389\r\nS804000000FB\r\n");

  // One address past 24 bits switches every data record to S3.
  ASSERT_TRUE(write_sections("a", "srec",
                             {{".lo", LOADED_DATA, 0x1000, "\x01\x02\x03"},
                              {".hi", LOADED_DATA, 0x1000000, "\x04"}},
                             0x1000));
  // The .lo record at 0x1000 would fit S1 but takes the four-byte form too. The termination
  // becomes S7 and carries the start address 0x1000 passed as the last argument.
  EXPECT_EQ(read_file(full),
            "S0040000619A\r\nS30800001000010203E1\r\nS30601000000" "04F4\r\n"
            "S70500001000EA\r\n");
}

// The last byte may sit at 0xFFFFFFFF; a byte past 32 bits is refused
// instead of being written at an address cut to 32 bits.
TEST(SrecWrite, AddressesPast32BitsAreRefused) {
  ScratchDir dir;
  std::string full = dir.path("a");
  InDirectory in(dir_of(full));
  ASSERT_TRUE(write_sections("a", "srec", {{".top", LOADED_DATA, 0xFFFFFFFE, "\x01\x02"}}));
  EXPECT_EQ(read_file(full), "S0040000619A\r\nS307FFFFFFFE0102FA\r\nS70500000000FA\r\n");

  // With three bytes, 0xFFFFFFFE runs to 0x100000000, one past the limit. The last case starts two
  // below the top of 64 bits, so its end wraps round to a small number; a check of the end address
  // alone would let it through. The message names the start address in each case.
  const struct {
    const char *label;
    oxl_vma lma;
    const char *message;
  } cases[] = {
      {"running past 4 GiB", 0xFFFFFFFE, "a: address 0xfffffffe out of range for S-record file\n"},
      {"above 4 GiB", 0x100001000ULL, "a: address 0x100001000 out of range for S-record file\n"},
      {"wrapping around", ~oxl_vma{0} - 1, "a: address 0xfffffffffffffffe out of range for S-record file\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    MessageCapture capture;
    // The address is passed as the vma; write_sections copies it to the lma when none is given.
    EXPECT_FALSE(write_sections("a", "srec", {{".d", LOADED_DATA, c.lma, "\x01\x02\x03"}}));
    EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
    EXPECT_EQ(capture.all(), c.message);
  }
}

TEST(SrecWrite, ForcedS3AndRecordLength) {
  ScratchDir dir;
  std::string full = dir.path("a");
  InDirectory in(dir_of(full));
  // Both settings are globals shared with the other tests. The result is kept in ok and checked
  // only after they are restored, because a failing ASSERT returns at once and would leave them
  // changed.
  srec_force_s3 = true;
  srec_record_length = 2;
  bool ok = write_sections("a", "srec", {{".d", LOADED_DATA, 0x1000, "\x01\x02\x03"}});
  srec_force_s3 = false;
  srec_record_length = 16;
  ASSERT_TRUE(ok);
  // Three bytes at two a record make two records, the second at 0x1002 with count 06 (4 + 1 + 1).
  EXPECT_EQ(read_file(full),
            "S0040000619A\r\nS3070000100001" "02E5\r\nS30600001002" "03E4\r\nS70500000000FA\r\n");
}

// A record length past what the count field can say is lowered to fit (and
// kept lowered); a length of 0 writes one byte a record.
TEST(SrecWrite, RecordLengthFitsTheCountField) {
  ScratchDir dir;
  std::string full = dir.path("a");
  InDirectory in(dir_of(full));
  std::string bytes(300, '\x11');
  srec_record_length = 300;
  bool long_ok = write_sections("a", "srec", {{".d", LOADED_DATA, 0x1000, bytes}});
  // The writer stores the lowered length back in the global, so it has to be read before the next
  // assignment. The text is read early as well, since the second write replaces the same file.
  unsigned int lowered = srec_record_length;
  std::string long_text = read_file(full);
  srec_record_length = 0;
  bool short_ok = write_sections("a", "srec", {{".d", LOADED_DATA, 0x1000, "\x01\x02"}});
  std::string short_text = read_file(full);
  srec_record_length = 16;
  ASSERT_TRUE(long_ok);
  // The count field holds at most 255; two address bytes and the checksum leave 252 for data.
  EXPECT_EQ(lowered, 252u);
  // 252 data bytes: count 0xFF (address, data, checksum), then the other 48.
  std::string first = "S1FF1000" + std::string(2 * 252, '1');
  // The remaining 300 - 252 = 48 bytes start at 0x1000 + 252 = 0x10FC, with count 48 + 3 = 0x33.
  // Each 0x11 byte prints as two '1' digits.
  std::string second = "S133" "10FC" + std::string(2 * 48, '1');
  // Sums of count, address bytes and data. The first is 4555 = 0x11CB, whose low byte CB gives
  // checksum 34; the second is 1135 = 0x46F, giving 90.
  unsigned sum1 = 0xFF + 0x10 + 0x00 + 252 * 0x11, sum2 = 0x33 + 0x10 + 0xFC + 48 * 0x11;
  char c1[3], c2[3];
  std::snprintf(c1, sizeof c1, "%02X", 255 - (sum1 & 0xff));
  std::snprintf(c2, sizeof c2, "%02X", 255 - (sum2 & 0xff));
  EXPECT_EQ(long_text, "S0040000619A\r\n" + first + c1 + "\r\n" + second + c2 +
                           "\r\nS9030000FC\r\n");
  ASSERT_TRUE(short_ok);
  EXPECT_EQ(short_text, "S0040000619A\r\nS104100001EA\r\nS104100102E8\r\nS9030000FC\r\n");
}

// The handle is set up by hand because the symbols must point at the output section, which
// write_sections creates internally.
TEST(SrecWrite, SymbolBlockBeforeTheRecords) {
  ScratchDir dir;
  std::string full = dir.path("s");
  InDirectory in(dir_of(full));
  oxl *out = oxl_open_for_write("s", "symbolsrec");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(out, ".d", LOADED_DATA);
  ASSERT_NE(sec, nullptr);
  sec->vma = sec->lma = 0x1000;
  sec->size = 3;
  sec->output_section = sec;
  asymbol start{out, "start", 4, SYM_GLOBAL, sec, {nullptr}};
  asymbol debug{out, "dbg", 0, SYM_DEBUG, sec, {nullptr}};
  // The array ends in a null pointer that the count of 2 leaves out.
  asymbol *syms[] = {&start, &debug, nullptr};
  ASSERT_TRUE(oxl_assign_output_symbols(out, syms, 2));
  ASSERT_TRUE(oxl_store_section_contents(out, sec, "\x01\x02\x03", 0, 3));
  ASSERT_TRUE(oxl_close_handle(out));
  // The symbol is written with its address, section vma 0x1000 plus value 4, and the debugging
  // symbol is left out. The header record follows the block, not the other way round.
  EXPECT_EQ(read_file(full),
            "$$ s\r\n  start $1004\r\n$$ \r\n"
            "S00400007388\r\nS1061000010203E3\r\nS9030000FC\r\n");
}

// The first two data records join because 0x1003 follows 0x1002 directly, and lines may end in LF
// or CR LF. The byte at 0x1006 is contiguous as well, yet the S5 before it makes it open .sec2.
// The start address comes from the S9 record.
TEST(SrecRead, SectionsStartAddressAndIgnoredRecords) {
  ScratchDir dir;
  std::string path = dir.write("r.srec",
                               "S00600004844521B\r\n"
                               "S1061000010203E3\r\n"
                               "S1061003040506D7\n"
                               "S5030002FA\r\n"          // a count record ends the run
                               "S104100607DE\r\n"
                               "S9031000EC\r\n"
                               "garbage after the end is never read");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(h->xvec->name, "srec");
  ASSERT_EQ(h->section_count, 2u);
  asection *s1 = oxl_find_section(h.get(), ".sec1");
  asection *s2 = oxl_find_section(h.get(), ".sec2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->vma, 0x1000u);
  EXPECT_EQ(section_bytes(h.get(), s1), "\x01\x02\x03\x04\x05\x06");
  EXPECT_EQ(s2->vma, 0x1006u);
  EXPECT_EQ(section_bytes(h.get(), s2), "\x07");
  EXPECT_EQ(h->start_address, 0x1000u);
}

// S4 and S6 records between contiguous data records leave the run whole:
// the contents reader passes over them as the scanner does, where it used
// to stop at them and find the section short.
TEST(SrecRead, OtherRecordTypesInsideARunDoNotCutIt) {
  ScratchDir dir;
  std::string path = dir.write("r.srec",
                               "S1061000010203E3\r\n"
                               "S6030000FC\r\n"
                               "S1061003040506D7\r\n"
                               "S4030000FC\r\n"
                               "S104100607DE\r\n");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  // Unlike S5 in the test above, S4 and S6 do not end a run, so 3 + 3 + 1 bytes from 0x1000 form
  // one section.
  ASSERT_EQ(h->section_count, 1u);
  asection *s1 = oxl_find_section(h.get(), ".sec1");
  ASSERT_EQ(s1->size, 7u);
  EXPECT_EQ(section_bytes(h.get(), s1), "\x01\x02\x03\x04\x05\x06\x07");
}

// The second record starts at 0x1001, inside the first record's 0x1000 to 0x1002. A record extends
// a section only if it starts exactly at its end, here 0x1003, so both sections keep their own
// bytes.
TEST(SrecRead, OverlappingRecordsMakeSectionsOfTheirOwn) {
  ScratchDir dir;
  std::string path = dir.write("r.srec", "S1061000010203E3\r\nS1061001AABBCCB7\r\n");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(h->section_count, 2u);
  EXPECT_EQ(section_bytes(h.get(), oxl_find_section(h.get(), ".sec1")), "\x01\x02\x03");
  EXPECT_EQ(section_bytes(h.get(), oxl_find_section(h.get(), ".sec2")), "\xAA\xBB\xCC");
}

// Values are hexadecimal with or without the "$", a tab separates as well as a space, and one line
// may hold several symbols.
TEST(SymbolsrecRead, SymbolBlockGivesAbsoluteGlobals) {
  ScratchDir dir;
  std::string path = dir.write("r.sym",
                               "$$ mod\r\n"
                               "  start $100\r\n"
                               "  other\t$1f  third 2a\n"
                               "$$ \r\n"
                               "S1061000010203E3\r\n"
                               "S9030000FC\r\n");
  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(h->xvec->name, "symbolsrec");
  EXPECT_NE(h->flags & OXL_FILE_HAS_SYMBOLS, 0u);
  long size = h->xvec->symtab_storage_size(h.get());
  // Room for three symbols and the terminating null pointer. This must be an ASSERT, as the array
  // below has exactly four slots.
  ASSERT_EQ(size, 4 * static_cast<long>(sizeof(asymbol *)));
  asymbol *syms[4];
  ASSERT_EQ(h->xvec->read_symbol_table(h.get(), syms), 3);
  const char *names[] = {"start", "other", "third"};
  const oxl_vma values[] = {0x100, 0x1f, 0x2a};
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(syms[i]->name, names[i]);
    EXPECT_EQ(syms[i]->value, values[i]);
    EXPECT_EQ(syms[i]->flags, SYM_GLOBAL);
    EXPECT_EQ(syms[i]->section, oxl_abs_section_ptr);
  }
  EXPECT_EQ(syms[3], nullptr);
  // Data records after the closing "$$" are still read into sections.
  EXPECT_EQ(section_bytes(h.get(), oxl_find_section(h.get(), ".sec1")), "\x01\x02\x03");
}

struct BadInput {
  const char *label;
  const char *target;
  const char *text;
  const char *message;   // after "<path>"; empty: none
  oxl_error_type error;
};

// The smallest count is the address width plus one for the checksum: 3 for S1 and 5 for S3, so 2
// and 4 are refused. Unprintable characters appear in messages as three octal digits, and the
// number after the path is the line. Truncated input sets an error but prints nothing.
TEST(SrecRead, DamagedRecordsAreReported) {
  const BadInput cases[] = {
      {"count too small", "srec", "S1021000FF\r\n", ":1: byte count 2 too small",
       OXL_E_INVALID_VALUE},
      {"S3 count too small", "srec", "S1061000010203E3\r\nS3041000FF\r\n",
       ":2: byte count 4 too small", OXL_E_INVALID_VALUE},
      {"bad checksum", "srec", "S1061000010203E4\r\n", ":1: bad checksum in S-record file",
       OXL_E_INVALID_VALUE},
      {"bad termination checksum", "srec", "S1061000010203E3\r\nS9031000ED\r\n",
       ":2: bad checksum in S-record file", OXL_E_INVALID_VALUE},
      {"unexpected line", "srec", "S1061000010203E3\r\nX\r\n",
       ":2: unexpected character `X' in S-record file", OXL_E_INVALID_VALUE},
      {"control character", "srec", "S1061000010203E3\r\n\x01",
       ":2: unexpected character `\\001' in S-record file", OXL_E_INVALID_VALUE},
      {"bad count digit", "srec", "S1061000010203E3\nS1G61000010203E3\n",
       ":2: unexpected character `G' in S-record file", OXL_E_INVALID_VALUE},
      // Two digits short: the line end is read as data.
      {"odd digit count", "srec", "S10610000102E3\r\nS9030000FC\r\n",
       ":1: unexpected character `\\015' in S-record file", OXL_E_INVALID_VALUE},
      {"truncated record", "srec", "S1061000010", "", OXL_E_TRUNCATED},
      {"truncated symbol line", "symbolsrec", "$$ m\r\n  name $12", "", OXL_E_TRUNCATED},
      {"bad symbol line end", "symbolsrec", "$$ m\r\n  name $12;\r\n",
       ":2: unexpected character `;' in S-record file", OXL_E_INVALID_VALUE},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string path = dir.write("bad.srec", c.text);
    MessageCapture capture;
    // Clears the error left by the previous case, which could otherwise satisfy the check below.
    oxl_clear_thread_error();
    Handle h(oxl_open_for_read(path.c_str(), c.target));
    ASSERT_NE(h, nullptr);
    // The probe is called directly on a named target, so the error and messages come from this
    // reader and not from format detection.
    EXPECT_EQ(h->xvec->probe_format[OXL_KIND_OBJECT](h.get()), nullptr);
    EXPECT_EQ(oxl_last_error(), c.error);
    EXPECT_EQ(capture.all(), c.message[0] != '\0' ? path + c.message + "\n" : "");
    // Cleared before the Handle goes out of scope, so that closing finds no reader state from the
    // refused probe.
    h->format_data = nullptr;
  }
}

}  // namespace
