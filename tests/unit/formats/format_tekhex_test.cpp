// Tektronix extended hex: records as written, sections, symbols and sparse
// contents as read, partial reads and writes, zeros over earlier data, the
// cost of hostile files and failing writes.

#include <gtest/gtest.h>

#include <unistd.h>

#include "formats/format_test_support.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

// One record with the length filled in. The reader does not check
// checksums, so records made here carry "00".
std::string rec(char type, const std::string &payload) {
  char head[8];
  std::snprintf(head, sizeof head, "%%%02X%c00", static_cast<unsigned>(payload.size() + 5), type);
  return head + payload + "\n";
}

const char END[] = "%0781010\n";

Handle open_tekhex(ScratchDir &dir, const std::string &text, bool *ok) {
  std::string path = dir.write("t.hex", text);
  return open_object(path, nullptr, ok);
}

TEST(TekhexRead, TerminationAloneIsAnEmptyFile) {
  ScratchDir dir;
  bool ok;
  Handle h = open_tekhex(dir, END, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(h->xvec->name, "tekhex");
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(h->symcount, 0u);
}

TEST(TekhexRead, MalformedRecordsAreNotThisFormat) {
  const struct {
    const char *label;
    std::string text;
  } cases[] = {
      {"address announces 4 digits, holds 3", rec('6', "4100") + END},
      {"length below the header", std::string("%04600\n") + END},
      {"record cut short", "%1A60041000AB"},
      {"section size with bit 31", rec('3', "2.s11088000000") + END},
      {"unknown item", rec('3', "2.s5") + END},
      {"symbol name cut short", rec('3', "2.s45ab") + END},
      {"symbol without address", rec('3', "2.s42ab") + END},
      {"letter in the address", rec('6', "41G00AB") + END},
      {"letter in the section range", rec('3', "2.s13100310G") + END},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string path = dir.write("bad.hex", c.text);
    MessageCapture capture;
    oxl_clear_thread_error();
    Handle h(oxl_open_for_read(path.c_str(), "tekhex"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tekhex_vec.probe_format[OXL_KIND_OBJECT](h.get()), nullptr);
    EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
    EXPECT_EQ(h->format_data, nullptr);
    EXPECT_EQ(capture.all(), "");
  }
}

// Data records are taken as they stand: checksums are not verified, pairs
// are not checked, a lone digit at the end is dropped, and where records
// overlap the later one wins, its zeros included. Digits that cannot be a
// record length end the file.
TEST(TekhexRead, LooseDataRecordsAsTheyStand) {
  const std::string section = rec('3', "2.d14100041004");
  const struct {
    const char *label;
    std::string records;
    std::string bytes;   // the four bytes at 0x1000
  } cases[] = {
      {"checksum not verified", "%0E6FF41000AABB\n", std::string("\xAA\xBB\0\0", 4)},
      {"pair with a letter", rec('6', "41000G1"), std::string("\x31\0\0\0", 4)},
      {"odd digit count", rec('6', "41000ABC"), std::string("\xAB\0\0\0", 4)},
      {"later record overwrites, zeros too",
       rec('6', "41000AABBCCDD") + rec('6', "41001EE00"), std::string("\xAA\xEE\0\xDD", 4)},
      {"length that is no number ends the file",
       rec('6', "41000AA") + "%ZZ600" + rec('6', "41001BB"), std::string("\xAA\0\0\0", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    bool ok;
    Handle h = open_tekhex(dir, section + c.records + END, &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(h->xvec->name, "tekhex");
    asection *d = oxl_find_section(h.get(), ".d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(section_bytes(h.get(), d), c.bytes);
  }
}

TEST(TekhexRead, SparseDataAndSectionRange) {
  ScratchDir dir;
  bool ok;
  // Bytes 00 00 12 at 0x1000: only the 0x12 is stored.
  Handle h = open_tekhex(dir, rec('6', "41000000012") + rec('3', "2.d14100041003") + END, &ok);
  ASSERT_TRUE(ok);
  asection *d = oxl_find_section(h.get(), ".d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->vma, 0x1000u);
  EXPECT_EQ(d->size, 3u);
  EXPECT_EQ(d->flags, SEC_FILE_CONTENTS | SEC_LOADABLE | SEC_OCCUPIES_MEMORY);
  EXPECT_EQ(section_bytes(h.get(), d), std::string("\0\0\x12", 3));
  // A part of the section starts at its offset, not at the section start.
  char part[2];
  ASSERT_TRUE(oxl_fetch_section_contents(h.get(), d, part, 1, 2));
  EXPECT_EQ(std::string(part, 2), std::string("\0\x12", 2));
}

TEST(TekhexRead, EndBelowStartMakesAnEmptySection) {
  ScratchDir dir;
  bool ok;
  Handle h = open_tekhex(dir, rec('3', "2.s13100210") + END, &ok);
  ASSERT_TRUE(ok);
  asection *s = oxl_find_section(h.get(), ".s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vma, 0x100u);
  EXPECT_EQ(s->size, 0u);
}

TEST(TekhexRead, SymbolsKindsAndSections) {
  ScratchDir dir;
  bool ok;
  // Section .s at 0x100: data symbol d1, code symbol c1 (goes to a second
  // .s), absolute a1, local code l1.
  Handle h = open_tekhex(
      dir, rec('3', "2.s131003200" "42d13110" "32c13120" "22a13999" "72l13130") + END, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(h->flags & OXL_FILE_HAS_SYMBOLS, 0u);
  ASSERT_EQ(h->symcount, 4u);
  asymbol *syms[5];
  ASSERT_EQ(h->xvec->read_symbol_table(h.get(), syms), 4);
  EXPECT_EQ(syms[4], nullptr);
  asection *first = oxl_find_section(h.get(), ".s");
  asection *second = oxl_find_next_section_named(h.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->flags & SEC_INIT_DATA, 0u);
  EXPECT_NE(second->flags & SEC_EXECUTABLE, 0u);

  EXPECT_STREQ(syms[0]->name, "d1");
  EXPECT_EQ(syms[0]->section, first);
  EXPECT_EQ(syms[0]->flags, SYM_GLOBAL);
  EXPECT_EQ(syms[0]->value, 0x10u);
  EXPECT_STREQ(syms[1]->name, "c1");
  EXPECT_EQ(syms[1]->section, second);
  EXPECT_EQ(syms[1]->value, 0x20u);   // relative to the record's section
  EXPECT_STREQ(syms[2]->name, "a1");
  EXPECT_EQ(syms[2]->section, oxl_abs_section_ptr);
  EXPECT_STREQ(syms[3]->name, "l1");
  EXPECT_EQ(syms[3]->flags, SYM_LOCAL);
  EXPECT_EQ(syms[3]->section, second);
  // Nothing of a symbol is left unset.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(syms[i]->owner, h.get());
    EXPECT_EQ(syms[i]->udata.p, nullptr);
  }
}

TEST(TekhexWrite, SectionRecordAndTermination) {
  ScratchDir dir;
  std::string out = dir.path("w.hex");
  std::string zeros(0x20, '\0');
  ASSERT_TRUE(write_sections(out, "tekhex", {{".text", LOADED_DATA, 0x100, zeros}}));
  EXPECT_EQ(read_file(out), std::string("%1431F5.text131003120\n") + END);
}

TEST(TekhexWrite, DataBlockRoundTrip) {
  ScratchDir dir;
  bool ok;
  Handle in = open_tekhex(dir, rec('6', "41000000012") + rec('3', "2.d14100041003") + END, &ok);
  ASSERT_TRUE(ok);
  asection *d = oxl_find_section(in.get(), ".d");
  std::string bytes = section_bytes(in.get(), d);
  std::string out = dir.path("w.hex");
  ASSERT_TRUE(write_sections(out, "tekhex", {{".d", LOADED_DATA, 0x1000, bytes}}));
  // One record for the whole 32-byte block, its other bytes 00.
  EXPECT_EQ(read_file(out), "%4A61C41000" "000012" + std::string(58, '0') + "\n" +
                                "%133682.d14100041003\n" + END);
}

TEST(TekhexWrite, LongSectionNamesAndEmptySymbolNames) {
  ScratchDir dir;
  std::string path = dir.path("w.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(
      out, "abcdefghijklmnopqrst", LOADED_DATA | SEC_EXECUTABLE);
  sec->vma = sec->lma = 0;
  sec->size = 0;
  asymbol empty{out, "", 4, SYM_GLOBAL, sec, {nullptr}};
  asymbol *syms[] = {&empty, nullptr};
  ASSERT_TRUE(oxl_assign_output_symbols(out, syms, 1));
  ASSERT_TRUE(oxl_close_handle(out));
  std::string text = read_file(path);
  EXPECT_NE(text.find("0abcdefghijklmnop11010\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0abcdefghijklmnop31$14\n"), std::string::npos) << text;
}

// Symbols outside the classic classes keep their binding: a weak
// definition in code is written as a global code symbol and reads back so.
TEST(TekhexWrite, WeakSymbolsKeepTheirBinding) {
  ScratchDir dir;
  std::string path = dir.path("w.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(out, ".t", LOADED_DATA | SEC_EXECUTABLE);
  sec->vma = sec->lma = 0x40;
  sec->size = 4;
  asymbol weak{out, "w", 2, SYM_GLOBAL | SYM_WEAK, sec, {nullptr}};
  asymbol *syms[] = {&weak, nullptr};
  ASSERT_TRUE(oxl_assign_output_symbols(out, syms, 1));
  ASSERT_TRUE(oxl_close_handle(out));
  std::string text = read_file(path);
  EXPECT_NE(text.find("2.t31w242\n"), std::string::npos) << text;

  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  asymbol *read[2];
  ASSERT_EQ(h->xvec->read_symbol_table(h.get(), read), 1);
  EXPECT_STREQ(read[0]->name, "w");
  EXPECT_EQ(read[0]->flags, SYM_GLOBAL);
  EXPECT_EQ(read[0]->value, 2u);
  EXPECT_EQ(oxl_symbol_class_letter(read[0]), 'T');
}

TEST(TekhexWrite, UndefinedSymbolsCannotBeWritten) {
  ScratchDir dir;
  std::string path = dir.path("w.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asymbol undef{out, "ext", 0, 0, oxl_und_section_ptr, {nullptr}};
  asymbol *syms[] = {&undef, nullptr};
  ASSERT_TRUE(oxl_assign_output_symbols(out, syms, 1));
  EXPECT_FALSE(oxl_close_handle(out));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
}

// Writes at an offset land at vma + offset; zeros written over earlier
// bytes replace them.
TEST(TekhexWrite, OffsetsAndZerosOverEarlierData) {
  ScratchDir dir;
  std::string path = dir.path("w.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(out, ".d", LOADED_DATA);
  sec->vma = sec->lma = 0x100;
  sec->size = 6;
  ASSERT_TRUE(oxl_store_section_contents(out, sec, "\x11\x22\x33\x44", 0, 4));
  ASSERT_TRUE(oxl_store_section_contents(out, sec, "\xAA\xBB", 4, 2));
  ASSERT_TRUE(oxl_store_section_contents(out, sec, "\x00\x00", 1, 2));
  ASSERT_TRUE(oxl_close_handle(out));

  bool ok;
  Handle h = open_object(path, nullptr, &ok);
  ASSERT_TRUE(ok);
  asection *d = oxl_find_section(h.get(), ".d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(section_bytes(h.get(), d), std::string("\x11\0\0\x44\xAA\xBB", 6));
}

// A failing write is an error the caller sees; the process goes on.
TEST(TekhexWrite, ShortWriteIsAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  oxl *out = oxl_open_for_write("/dev/full", "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(out, ".d", LOADED_DATA);
  sec->vma = sec->lma = 0;
  sec->size = 65536;
  std::string bytes(65536, '\x5a');
  ASSERT_TRUE(oxl_store_section_contents(out, sec, bytes.data(), 0, bytes.size()));
  EXPECT_FALSE(oxl_close_handle(out));
}

// The first record that cannot be written ends the write with the error
// of the write; nothing more is tried and the process goes on.
TEST(TekhexWrite, FailedRecordEndsTheWrite) {
  ScratchDir dir;
  std::string path = dir.path("w.hex");
  oxl *out = oxl_open_for_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  asection *sec = oxl_make_section_always_with_flags(out, ".d", LOADED_DATA);
  sec->vma = sec->lma = 0x100;
  sec->size = 2;
  ASSERT_TRUE(oxl_store_section_contents(out, sec, "\x01\x02", 0, 2));
  {
    RefusedWrites refused(out);
    oxl_clear_thread_error();
    EXPECT_FALSE(tekhex_vec.write_output[OXL_KIND_OBJECT](out));
    EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
    EXPECT_EQ(refused.attempts(), 1);
  }
  oxl_close_handle_no_write(out);
}

// Many one-byte records far apart: the store grows with the records, not
// with a whole chunk per record.
TEST(TekhexRead, ScatteredBytesCostMemoryInProportion) {
  std::string text;
  for (unsigned i = 0; i < 4000; i++) {
    char payload[16];
    std::snprintf(payload, sizeof payload, "8%08X11", i * 0x10000u);
    text += rec('6', payload);
  }
  text += END;
  ScratchDir dir;
  bool ok;
  Handle h = open_tekhex(dir, text, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(h->alloc_size, 32 * text.size());
}

}  // namespace
