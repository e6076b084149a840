// The loadable sections of an ARM executable written through each writable
// simple format and read back: addresses and contents survive (Verilog hex,
// which the library only writes, is read back by the test). Raw binary
// also gets its own cases (symbols, layout, detection).

#include <gtest/gtest.h>

#include <map>

#include "formats/format_test_support.h"
#include "oxl_targets.h"

using namespace fmttest;

namespace {

// Takes the memory-occupying sections of an ARM executable, with their contents and both
// addresses, writes them in each format and compares what comes back. The parameterized test
// reopens the file through the library and looks bytes up by address or, for Tektronix hex, by
// section name. For symbolsrec it also hands write_sections a callback that attaches the
// executable's global symbols. Verilog output goes through a small parser in the test instead, and
// raw binary has further tests for its symbols, empty input and file layout.
std::vector<OutSection> loadable_sections_of(oxl *elf) {
  std::vector<OutSection> out;
  for (asection *s = elf->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_OCCUPIES_MEMORY) == 0) continue;
    OutSection o{s->name, s->flags, s->vma, section_bytes(elf, s), s->lma};
    out.push_back(o);
  }
  return out;
}

// The bytes of [address, address + count) from the read-back sections.
std::string bytes_at(oxl *handle, oxl_vma address, std::size_t count) {
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    // The range must lie within one section; it is not pieced together from neighbours. The lower
    // bound is tested first because the unsigned subtraction would wrap otherwise. In a section at
    // 0x100 of size 0x20, 8 bytes at 0x118 just fit and 9 do not.
    if (address < s->vma || address - s->vma + count > s->size) continue;
    std::string out(count, '\0');
    if (!oxl_fetch_section_contents(handle, s, out.data(), static_cast<file_ptr>(address - s->vma),
                                    count))
      return "<unreadable>";
    return out;
  }
  // Failures come back as text, so the caller's comparison fails and prints the cause.
  return "<no section>";
}

// Global symbols of the executable, as output symbols of the written file.
struct SymbolCopy {
  // Must stay open as long as the copies are used, since their names point to strings of its
  // symbols.
  oxl *elf;
  std::vector<asymbol> symbols;
  std::vector<asymbol *> pointers;
  std::vector<oxl_vma> addresses;   // kept: the written handle goes with its sections
};

void copy_global_symbols(oxl *out, void *data) {
  auto *copy = static_cast<SymbolCopy *>(data);
  long size = copy->elf->xvec->symtab_storage_size(copy->elf);
  // The reported size is in bytes and is turned into a number of pointers, with one slot to spare.
  // A zero or negative size still leaves a usable buffer.
  std::vector<asymbol *> in(static_cast<std::size_t>(size > 0 ? size : 8) / sizeof(asymbol *) + 1);
  long count = copy->elf->xvec->read_symbol_table(copy->elf, in.data());
  copy->symbols.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (long i = 0; i < count; i++) {
    asymbol *s = in[static_cast<std::size_t>(i)];
    if ((s->flags & SYM_GLOBAL) == 0 || s->section == nullptr) continue;
    asection *osec = oxl_find_section(out, s->section->name);
    if (osec == nullptr) continue;
    // The section stands as its own output section, so code that goes through output_section finds
    // it.
    osec->output_section = osec;
    copy->symbols.push_back(asymbol{out, s->name, s->value, SYM_GLOBAL, osec, {nullptr}});
    // The symbol's value stays relative to its section, while the expected address is absolute and
    // uses the load address, where the S-records place the bytes.
    copy->addresses.push_back(s->value + osec->lma);
  }
  // Pointers are taken only after the vector has stopped growing, since growth could move the
  // symbols. The closing null is not included in the count passed on.
  for (asymbol &s : copy->symbols) copy->pointers.push_back(&s);
  copy->pointers.push_back(nullptr);
  oxl_assign_output_symbols(out, copy->pointers.data(),
                            static_cast<unsigned int>(copy->symbols.size()));
}

class RoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(RoundTrip, LoadableSectionsSurvive) {
  const char *target = GetParam();
  bool ok;
  Handle elf = open_object(fixture("arm_prog.elf"), nullptr, &ok);
  ASSERT_TRUE(ok);
  std::vector<OutSection> sections = loadable_sections_of(elf.get());
  ASSERT_EQ(sections.size(), 3u);   // .text, .rodata, .data

  ScratchDir dir;
  std::string out = dir.path("out");
  SymbolCopy symbols{elf.get(), {}, {}, {}};
  bool with_symbols = std::string(target) == "symbolsrec";
  ASSERT_TRUE(write_sections(out, target, sections, elf->start_address, nullptr, 0,
                             with_symbols ? copy_global_symbols : nullptr, &symbols))
      << oxl_last_error();
  bool binary = std::string(target) == "binary";
  // Detection never chooses raw binary, so it has to be named. For the others the name check below
  // also shows that detection tells the formats apart, such as symbolsrec from srec.
  Handle back = open_object(out, binary ? "binary" : nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(back->xvec->name, target);

  bool tekhex = std::string(target) == "tekhex";
  for (const OutSection &s : sections) {
    SCOPED_TRACE(s.name);
    if (binary) {
      // Raw binary keeps no addresses and reads back from 0, so the load address 0x8000
      // corresponds to offset 0.
      EXPECT_EQ(bytes_at(back.get(), s.lma - 0x8000, s.bytes.size()), s.bytes);
    } else if (tekhex) {
      // Tektronix hex keeps section names and their (virtual) addresses.
      asection *t = oxl_find_section(back.get(), s.name);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->vma, s.vma);
      EXPECT_EQ(section_bytes(back.get(), t), s.bytes);
    } else {
      EXPECT_EQ(bytes_at(back.get(), s.lma, s.bytes.size()), s.bytes);
    }
  }
  if (!binary && !tekhex) {
    EXPECT_EQ(back->start_address, elf->start_address);
  }
  if (with_symbols) {
    // Each global symbol comes back absolute at its address.
    ASSERT_FALSE(symbols.symbols.empty());
    // One slot more than the symbol count, for the null that ends the table.
    std::vector<asymbol *> read(back->symcount + 1);
    ASSERT_EQ(back->xvec->read_symbol_table(back.get(), read.data()),
              static_cast<long>(symbols.symbols.size()));
    // Symbols are matched by position, so the format must also keep the order in which they were
    // written.
    for (std::size_t i = 0; i < symbols.symbols.size(); i++) {
      EXPECT_STREQ(read[i]->name, symbols.symbols[i].name);
      EXPECT_EQ(read[i]->value, symbols.addresses[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values("srec", "symbolsrec", "ihex", "tekhex", "binary"));

// Verilog hex cannot be read back through the library, so the test reads
// it: each '@' line sets the address, each data line holds blank-separated
// bytes at the following addresses.
bool parse_verilog(const std::string &text, std::map<oxl_vma, unsigned char> *image) {
  oxl_vma address = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    // Each line has to end in CRLF, the last one included, or the text is refused.
    if (end == std::string::npos) return false;
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (!line.empty() && line[0] == '@') {
      address = std::stoull(line.substr(1), nullptr, 16);
      continue;
    }
    for (std::size_t i = 0; i < line.size(); i += 3) {
      // Each step takes two digits and a separator. In "AA BB" the second byte ends the line and
      // needs no blank after it, while "AA B" fails because a digit is missing.
      if (i + 2 > line.size() || (i + 2 < line.size() && line[i + 2] != ' ')) return false;
      (*image)[address++] = static_cast<unsigned char>(std::stoul(line.substr(i, 2), nullptr, 16));
    }
  }
  return true;
}

TEST(VerilogRoundTrip, LoadableSectionsAtTheirLoadAddresses) {
  bool ok;
  Handle elf = open_object(fixture("arm_prog.elf"), nullptr, &ok);
  ASSERT_TRUE(ok);
  std::vector<OutSection> sections = loadable_sections_of(elf.get());
  ScratchDir dir;
  std::string out = dir.path("out.v");
  ASSERT_TRUE(write_sections(out, "verilog", sections)) << oxl_last_error();
  std::map<oxl_vma, unsigned char> image;
  ASSERT_TRUE(parse_verilog(read_file(out), &image));
  std::size_t total = 0;
  for (const OutSection &s : sections) {
    SCOPED_TRACE(s.name);
    std::string got;
    for (std::size_t i = 0; i < s.bytes.size(); i++) {
      auto it = image.find(s.lma + i);
      // Stopping at the first missing byte leaves the string short, so the comparison below fails.
      if (it == image.end()) break;
      got.push_back(static_cast<char>(it->second));
    }
    EXPECT_EQ(got, s.bytes);
    total += s.bytes.size();
  }
  // Equal counts show that the file holds no bytes outside the sections and that no two sections
  // share an address.
  EXPECT_EQ(image.size(), total);
}

TEST(BinaryRead, SymbolsNamedAfterTheFile) {
  ScratchDir dir;
  std::string path = dir.write("a-b.bin", "0123456789");
  bool ok;
  Handle h = open_object(path, "binary", &ok);
  ASSERT_TRUE(ok);
  asection *data = oxl_find_section(h.get(), ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size, 10u);
  EXPECT_EQ(data->flags, 0x123u);
  EXPECT_EQ(section_bytes(h.get(), data), "0123456789");

  // The symbol names use the whole path, directories included, with an underscore for each
  // character that is not a letter or digit; the file name part becomes a_b_bin.
  std::string stem = "_binary_" + path;
  for (char &c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // Room for four 8-byte pointers: three symbols and the closing null.
  ASSERT_EQ(h->xvec->symtab_storage_size(h.get()), 32);
  asymbol *syms[4];
  ASSERT_EQ(h->xvec->read_symbol_table(h.get(), syms), 3);
  EXPECT_EQ(syms[0]->name, stem + "_start");
  EXPECT_EQ(syms[0]->value, 0u);
  EXPECT_EQ(syms[0]->section, data);
  EXPECT_EQ(syms[1]->name, stem + "_end");
  EXPECT_EQ(syms[1]->value, 10u);
  EXPECT_EQ(syms[2]->name, stem + "_size");
  EXPECT_EQ(syms[2]->value, 10u);
  // _end and _size both have the value 10, but _size is absolute, so it does not move when .data
  // is placed elsewhere.
  EXPECT_EQ(syms[2]->section, oxl_abs_section_ptr);
  EXPECT_EQ(syms[3], nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(syms[i]->flags, SYM_GLOBAL);
}

TEST(BinaryRead, EmptyFileAndDetection) {
  ScratchDir dir;
  bool ok;
  Handle empty = open_object(dir.write("empty", ""), "binary", &ok);
  ASSERT_TRUE(ok);
  // An empty file still gets its .data section, with size 0.
  EXPECT_EQ(oxl_find_section(empty.get(), ".data")->size, 0u);
  // Detection never picks raw binary.
  Handle junk = open_object(dir.write("junk", "just some bytes\n"), nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
}

TEST(BinaryWrite, FileOffsetsFollowLoadAddresses) {
  ScratchDir dir;
  MessageCapture capture;
  std::string out = dir.path("img.bin");
  // The lowest loadable address, 0x1000, becomes offset 0, so .b lands at 0x2000. .c is not
  // loadable and does not lower that base; its address 0 lies before it, which gives a negative
  // offset. The write then warns, leaves out CC and still succeeds.
  ASSERT_TRUE(write_sections(out, "binary",
                             {{".a", LOADED_DATA, 0x1000, "AA"},
                              {".b", LOADED_DATA, 0x3000, "BB"},
                              {".c", SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS, 0, "CC"}}));
  // The gap between the two sections is filled with zeros, which makes the file 0x2002 bytes long.
  std::string expect = "AA" + std::string(0x2000 - 2, '\0') + "BB";
  EXPECT_EQ(read_file(out), expect);
  EXPECT_EQ(capture.all(), "warning: writing section `.c' at huge (ie negative) file offset\n");
}

}  // namespace
