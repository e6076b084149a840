// Broken ELF files: each fixture carries one kind of damage, and the
// library must give the specified message, refuse or go on as specified,
// and never crash.

#include <gtest/gtest.h>

#include <cstdlib>

#include "elf/elf_test_support.h"
#include "objlib/elf/elf_support.h"
#include "oxl_targets.h"

using namespace elftest;

namespace {

// The request made of a fixture after it has been opened. run_step carries it out: TextRelocs and
// BigContents also expect the request itself to fail, while Symbols and DynamicSymbols leave the
// verdict to the captured messages.
enum class Step { Open, Symbols, DynamicSymbols, TextRelocs, BigContents };

struct CorruptCase {
  const char *file;
  Step step;           // what is asked of the file after opening
  // The test also uses this to pick a starting value for its result flag, so both true and false
  // are checked against what open_object reports.
  bool recognised;     // whether detection accepts it
  // Each message is looked up on its own, so their order here does not matter and further messages
  // do not fail a case.
  std::vector<std::string> messages;  // "%F" stands for the file's path
};

// Turns a message pattern into the text expected for one path: with path /d/a.o, "%F(.text): x"
// becomes "/d/a.o(.text): x". Each search starts again from the front, so the path must not
// contain "%F" itself or the loop would not end.
std::string expand(const std::string &text, const std::string &path) {
  std::string out = text;
  std::size_t at;
  while ((at = out.find("%F")) != std::string::npos) out.replace(at, 2, path);
  return out;
}

// Returns void because the ASSERT macros leave a function by a plain return. A failed one ends
// this step only; the caller still goes on to compare the messages.
void run_step(oxl *h, Step step) {
  switch (step) {
    case Step::Open:
      break;
    case Step::Symbols:
      read_symbols(h);
      break;
    case Step::DynamicSymbols:
      read_symbols(h, true);
      break;
    case Step::TextRelocs: {
      std::vector<asymbol *> syms = read_symbols(h);
      // The symbol array is closed with a null pointer before it is handed to the relocation
      // reader.
      syms.push_back(nullptr);
      asection *text = oxl_find_section(h, ".text");
      ASSERT_NE(text, nullptr);
      // The storage size is in bytes, so dividing by the pointer size gives the number of slots to
      // allocate.
      std::vector<arelent *> relocs(static_cast<std::size_t>(h->xvec->relocs_storage_size(h, text)) / sizeof(arelent *));
      EXPECT_EQ(h->xvec->read_section_relocs(h, text, relocs.data(), syms.data()), -1);
      break;
    }
    case Step::BigContents: {
      asection *big = oxl_find_section(h, ".big");
      ASSERT_NE(big, nullptr);
      // Starts as null so that the free below is harmless when the refused read allocates nothing.
      oxl_byte *buf = nullptr;
      EXPECT_FALSE(oxl_malloc_and_get_section(h, big, &buf));
      std::free(buf);
      break;
    }
  }
}

TEST(ElfCorrupt, EveryDamageGivesItsMessage) {
  const CorruptCase cases[] = {
      {"corrupt_past_end.o", Step::BigContents, true,
       {"warning: %F has a section extending past end of file", "error: %F(.big) is too large (0x10000 bytes)"}},
      {"corrupt_phalign", Step::Open, true, {"warning: %F has a program header with invalid alignment"}},
      {"corrupt_two_symtabs.o", Step::Open, true,
       {"%F: warning: multiple symbol tables detected - ignoring the table in section 5"}},
      {"corrupt_two_dynsyms.o", Step::Open, true,
       {"%F: warning: multiple dynamic symbol tables detected - ignoring the table in section 5"}},
      {"corrupt_second_relocs.o", Step::TextRelocs, true,
       {"%F: warning: secondary relocation section '.rel.text2' for section .text found - ignoring",
        "%F(.text): relocation 0 has invalid symbol index 99"}},
      {"corrupt_link_order.o", Step::Open, false, {"%F: sh_link [3] in section `.ordered' is incorrect"}},
      {"corrupt_group_size.o", Step::Open, false, {"%F: section group entry number 4 is corrupt"}},
      {"corrupt_group_member.o", Step::Open, true, {"%F: unexpected type (0x3) section `.strtab' in group [4]"}},
      {"corrupt_strtab_end.o", Step::Symbols, true, {"%F: string table [2] is corrupt"}},
      {"corrupt_strings_from_text.o", Step::Symbols, true,
       {"%F: attempt to load strings from a non-string section (number 1)"}},
      {"corrupt_xindex.o", Step::Symbols, true, {"%F symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section"}},
      {"corrupt_versym_count.so", Step::DynamicSymbols, true,
       {"%F: version count (4) does not match symbol count (5)"}},
      {"corrupt_verdef_ndx.so", Step::DynamicSymbols, true, {"%F: .gnu.version_d invalid entry"}},
      {"corrupt_verdef_aux.so", Step::DynamicSymbols, true, {"%F: .gnu.version_d invalid entry"}},
      {"corrupt_dt_strsz.so", Step::DynamicSymbols, true, {"%F: DT_STRTAB table is corrupt"}},
      {"corrupt_properties.o", Step::Open, true,
       {"warning: %F: corrupt GNU_PROPERTY_TYPE (5) size: 0x6",
        "warning: %F: corrupt GNU_PROPERTY_TYPE (5) type (0x1) datasz: 0x100",
        "warning: %F: corrupt memory sealing size: 0x4", "warning: %F: corrupt no copy on protected size: 0x4",
        "error: %F: <corrupt property (0xb0000000) size: 0x8>"}},
      {"corrupt_attr_length.o", Step::Open, true, {"%F: error: attribute section length too small: 3"}},
  };
  for (const CorruptCase &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = fixture(c.file);
    // Set up before the file is opened, since many of the expected messages belong to cases that
    // do nothing more than open it.
    MessageCapture capture;
    // Starts as the opposite of the expected answer. A recognised file begins with false, so an
    // open_object that never set the flag would fail the comparison.
    bool ok = !c.recognised;
    Handle h = open_object(path, "elf32-little", &ok);
    EXPECT_EQ(ok, c.recognised);
    // A refused file gets no further request, but its messages are still checked below.
    if (ok) run_step(h.get(), c.step);
    for (const std::string &m : c.messages) EXPECT_TRUE(capture.saw(expand(m, path))) << m << "\n" << capture.all();
  }
}

bool refuse_header(oxl *, Elf_Internal_Shdr *, const char *, unsigned) { return false; }

// The generic back end makes a section of any type; a back end whose hook
// refuses a type leaves it to the unknown-type rule.
TEST(ElfCorrupt, UnknownSectionTypeOfABackEndThatRefusesIt) {
  // The back end and the target vector are copied and only the copies changed, so tests that use
  // the shared tables are not affected.
  elf_backend_data backend = elf32_generic_backend_data;
  backend.make_section_for_header = refuse_header;
  oxl_target_ops vec = elf32_le_vec;
  vec.format_backend_data = &backend;
  const std::string path = fixture("corrupt_unknown_type.o");
  MessageCapture capture;
  // Opened without recognising the format, which leaves room to put the altered vector in place
  // before the recogniser is called directly.
  Handle h(oxl_open_for_read(path.c_str(), "elf32-little"));
  ASSERT_NE(h, nullptr);
  h->xvec = &vec;
  EXPECT_EQ(oxl_elf32_recognize_object(h.get()), nullptr);
  EXPECT_TRUE(capture.saw(path + ": unknown type [0x12345] section `.weird'")) << capture.all();
  // The shared vector goes back before the handle is closed, so closing does not run through the
  // altered copy.
  h->xvec = &elf32_le_vec;

  // The same file under the unaltered back end is the counterpart: it opens, and the odd section
  // exists.
  bool ok = false;
  Handle generic = open_object(path, "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(oxl_find_section(generic.get(), ".weird"), nullptr);
}

// The two extra relocation sections fare differently. The one named .rela.text2 stays a section
// with a type of its own and sets a mark on .text, while .rel.text2 yields no section. The count
// of 2 on .text shows that neither adds to its ordinary relocations.
TEST(ElfCorrupt, SecondaryRelaSectionIsKeptAsItsOwnType) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("corrupt_second_relocs.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  asection *second = oxl_find_section(h.get(), ".rela.text2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(elf_section_data(second)->own_header.sh_type, SHT_SECONDARY_RELOC);
  asection *text = oxl_find_section(h.get(), ".text");
  EXPECT_EQ(elf_section_data(text)->secondary_relocs_present, 1);
  EXPECT_EQ(text->reloc_count, 2u);
  EXPECT_EQ(oxl_find_section(h.get(), ".rel.text2"), nullptr);
}

// The lowest set bit of a number is a power of two: 12, binary 1100, would give 4. The file stays
// usable, with the repaired value stored in its first program header.
TEST(ElfCorrupt, PhAlignIsReplacedByItsLowestBit) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("corrupt_phalign"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(elf_data(h.get())->program_headers[0].p_align, 4u);
}

}  // namespace
