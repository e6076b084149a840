// Symbols, string tables, symbol versions, dynamic symbols of files without
// section headers, and relocations, through the generic ELF32 vectors.

#include <gtest/gtest.h>

#include <sstream>

#include "elf/elf_test_support.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_support.h"

using namespace elftest;

namespace {

// Checks what an ELF32 reader makes of small fixture files: symbols, string lookups, version
// texts, relocations, section lists and PLT symbols. A test opens a fixture, calls through the
// handle's target vector (xvec) or the ELF helpers, and compares the records with fixed
// expectations. Symbols come first, because the relocation and PLT calls take the symbol list,
// ended by a null pointer, as their argument. Damaged fixtures are judged by the result, by the
// last error and by the messages MessageCapture collects. Tests that replace a handle's vector or
// memory put the old one back afterwards.
struct SymbolExpect {
  const char *name;
  const char *section;
  oxl_vma value;
  flagword flags;
};

TEST(ElfSymbols, ObjectSymbolsFollowTheMapping) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("i386.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  ASSERT_EQ(syms.size(), 16u);
  EXPECT_EQ(h->symcount, 16u);
  // Flags are compared as whole words, so an extra bit fails as surely as a missing one. An
  // undefined symbol has no flags at all, and a common one has SYM_OBJECT without SYM_GLOBAL.
  const SymbolExpect expect[] = {
      {"src_basic.c", "*ABS*", 0, SYM_LOCAL | SYM_FILE | SYM_DEBUG},
      {".text", ".text", 0, SYM_LOCAL | SYM_SECTION | SYM_DEBUG | SYM_SECTION_USED},
      {".debug_line_str", ".debug_line_str", 0, SYM_LOCAL | SYM_SECTION | SYM_DEBUG | SYM_SECTION_USED},
      {"add", ".text", 0, SYM_GLOBAL | SYM_FUNCTION},
      {"ext_func", "*UND*", 0, 0},
      {"global_data", ".data", 0, SYM_GLOBAL | SYM_OBJECT},
      {"msg", ".data", 4, SYM_GLOBAL | SYM_OBJECT},
      {"common_var", "*COM*", 4, SYM_OBJECT},
  };
  for (const SymbolExpect &e : expect) {
    SCOPED_TRACE(e.name);
    asymbol *s = find_symbol(syms, e.name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->section->name, e.section);
    EXPECT_EQ(s->value, e.value);
    EXPECT_EQ(s->flags, e.flags);
    EXPECT_EQ(s->owner, h.get());
  }
  // A second read makes fresh records with equal contents.
  std::vector<asymbol *> again = read_symbols(h.get());
  ASSERT_EQ(again.size(), syms.size());
  // Pointers differ while names agree, so callers must not compare symbols from two reads by
  // address.
  EXPECT_NE(again[0], syms[0]);
  EXPECT_STREQ(again[3]->name, syms[3]->name);
  EXPECT_EQ(capture.all(), "");
}

TEST(ElfSymbols, ExecutableValuesAreSectionRelative) {
  bool ok = false;
  Handle h = open_object(fixture("exe"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(h->flags & OXL_FILE_EXECUTABLE, 0u);
  std::vector<asymbol *> syms = read_symbols(h.get());
  asymbol *start = find_symbol(syms, "_start");
  ASSERT_NE(start, nullptr);
  EXPECT_STREQ(start->section->name, ".text");
  // An executable's symbol table holds addresses, and the reader subtracts the section's vma:
  // _start at 0x401280 in .text at 0x401280 becomes 0.
  EXPECT_EQ(start->value, 0u);
  EXPECT_EQ(start->section->vma, 0x401280u);
  asymbol *data = find_symbol(syms, "main_data");
  ASSERT_NE(data, nullptr);
  // Adding the vma back must give the address again, however the reader splits it between section
  // and value.
  EXPECT_EQ(data->value + data->section->vma, 0x40338cu);
  EXPECT_EQ(h->start_address, 0x401280u);
}

TEST(ElfSymbols, StringOffsetPastTheTableIsReported) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("bad_strofs.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  ASSERT_EQ(syms.size(), 16u);
  // This compares pointers, not text: a bad name must be the shared oxl_corrupt_symbol_name
  // itself, so that code can recognise it by address. The symbol stays in the list, which is why
  // the count is still 16.
  EXPECT_EQ(syms[10]->name, oxl_corrupt_symbol_name);
  EXPECT_TRUE(capture.saw(fixture("bad_strofs.o") + ": invalid string offset 32767 >= 294 for section `.strtab'"))
      << capture.all();
  // Offset 0 gives the empty string even for section index 9999, whereas any text asked of that
  // index, as with offset 1 below, gives null.
  EXPECT_STREQ(oxl_elf_string_at(h.get(), 9999, 0), "");
  EXPECT_EQ(oxl_elf_string_at(h.get(), 9999, 1), nullptr);
}

// A lookup said to be quiet must neither report nor load anything, and
// every other one reports or loads: a pass that skips the quiet lookups
// it does not need says the same as one that makes them all.
TEST(ElfSymbols, QuietStringLookupsAreTheSilentOnes) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("bad_strofs.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  const unsigned strtab = 1;   // .strtab, 294 bytes
  // Not loaded yet: a lookup would load it.
  if (elf_data(h.get())->section_headers[strtab]->contents == nullptr) {
    EXPECT_FALSE(oxl_elf_string_lookup_is_quiet(h.get(), strtab, 1));
    // A limit of 0 lets no offset pass as quiet, which agrees with the lookup above: while the
    // table is unloaded, even offset 1 is not quiet.
    EXPECT_EQ(oxl_elf_quiet_string_limit(h.get(), strtab), 0u);
  }
  ASSERT_NE(oxl_elf_load_string_table(h.get(), strtab), nullptr);
  // The limit a pass reads once for many lookups: the table's size.
  EXPECT_EQ(oxl_elf_quiet_string_limit(h.get(), strtab), 294u);
  // The 294-byte table has 293 as its last valid offset, so 293 and 294 test both sides of the
  // limit.
  const struct {
    unsigned index;
    unsigned offset;
    bool quiet;
  } cases[] = {
      {strtab, 0, true},   {strtab, 1, true},     {strtab, 293, true},
      {strtab, 294, false}, {strtab, 32767, false},
      {9999, 1, true},   // no such section: no string, nothing said
  };
  for (const auto &c : cases) {
    // The message list is shared by the whole class, so it is emptied here; otherwise one loud
    // case would make the quiet ones after it look loud.
    MessageCapture::messages().clear();
    EXPECT_EQ(oxl_elf_string_lookup_is_quiet(h.get(), c.index, c.offset), c.quiet) << c.index << "+" << c.offset;
    (void)oxl_elf_string_at(h.get(), c.index, c.offset);
    // The prediction is held against the real lookup: a message must appear exactly when the
    // lookup was not called quiet.
    EXPECT_EQ(capture.all().empty(), c.quiet) << c.index << "+" << c.offset << ": " << capture.all();
  }
}

TEST(ElfSymbols, LocalLabels) {
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  // The prefixes .L, .. and _.L_ make a name local. After L and a digit it takes the byte 1, as in
  // the fourth name; more digits or a final byte 2 do not do. An octal escape ends after three
  // digits, so the x there is a separate character.
  const struct {
    const char *name;
    bool local;
  } cases[] = {{".Lfoo", true}, {"..x", true}, {"_.L_x", true}, {"L1\001x", true},
               {"L12", false}, {"L1\002", false}, {"Lx", false}, {"foo", false}};
  for (const auto &c : cases) EXPECT_EQ(_oxl_elf_is_local_label(h.get(), c.name), c.local) << c.name;
}

struct VersionExpect {
  const char *name;
  const char *version;
  bool hidden;
};

// Looks each name up in syms and asks the handle's vector for its version text and hidden mark. A
// failed ASSERT leaves only this helper, not the calling test, and it needs the void return type.
// A name missing from syms counts as a failure.
void check_versions(oxl *h, const std::vector<asymbol *> &syms, const std::vector<VersionExpect> &expect) {
  for (const VersionExpect &e : expect) {
    SCOPED_TRACE(e.name);
    asymbol *s = find_symbol(syms, e.name);
    ASSERT_NE(s, nullptr);
    // Reset for each symbol, so a true left by the one before cannot pass for an answer.
    bool hidden = false;
    const char *v = h->xvec->symbol_version_text(h, s, true, &hidden);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, e.version);
    EXPECT_EQ(hidden, e.hidden);
  }
}

TEST(ElfVersions, DefinitionsOfSharedObjectsWithEitherHashStyle) {
  for (const char *file : {"liba_sysv.so", "liba_gnu.so", "liba_gnu_nosec.so", "liba_ppc.so", "liba_ppc_nosec.so"}) {
    SCOPED_TRACE(file);
    MessageCapture capture;
    bool ok = false;
    // The file name decides the byte order to open with and, further down, the address expected
    // for lib_data.
    bool big = std::strstr(file, "ppc") != nullptr;
    Handle h = open_object(fixture(file), big ? "elf32-big" : "elf32-little", &ok);
    ASSERT_TRUE(ok) << capture.all();
    EXPECT_NE(h->flags & OXL_FILE_DYNAMIC, 0u);
    std::vector<asymbol *> syms = read_symbols(h.get(), true);
    ASSERT_EQ(syms.size(), 4u);
    for (asymbol *s : syms) EXPECT_NE(s->flags & SYM_DYNAMIC, 0u);
    asymbol *data = find_symbol(syms, "lib_data");
    ASSERT_NE(data, nullptr);
    // The _nosec files go through the same check, so their dynamic symbols must also be bound to a
    // section called .data, with the same address as in the files with section headers.
    EXPECT_STREQ(data->section->name, ".data");
    EXPECT_EQ(data->value + data->section->vma, big ? 0x30320u : 0x3338u);
    check_versions(h.get(), syms,
                   {{"foo", "LIBA_2.0", false}, {"bar", "LIBA_1.0", false}, {"lib_data", "LIBA_1.0", false}});
    // Definition index n lies in slot n - 1. Slot 0 names the library itself, and foo, which
    // carries index 3, finds LIBA_2.0 in slot 2.
    EXPECT_EQ(elf_data(h.get())->definition_count, 3u);
    EXPECT_STREQ(elf_data(h.get())->version_definitions[0].vd_nodename, "liba.so");
    EXPECT_EQ(capture.all(), "");
  }
}

TEST(ElfVersions, NeedsOfAnExecutable) {
  for (const char *file : {"exe", "exe_nosec"}) {
    SCOPED_TRACE(file);
    bool ok = false;
    Handle h = open_object(fixture(file), "elf32-little", &ok);
    ASSERT_TRUE(ok);
    std::vector<asymbol *> syms = read_symbols(h.get(), true);
    ASSERT_EQ(syms.size(), 3u);
    // Versions that come from the needs of an executable are marked hidden, unlike those the
    // library defines for its own symbols.
    check_versions(h.get(), syms,
                   {{"foo", "LIBA_2.0", true}, {"baz", "LIBA_2.0", true}, {"lib_data", "LIBA_1.0", true}});
    elf_file_data *data = elf_data(h.get());
    ASSERT_EQ(data->need_count, 1u);
    EXPECT_STREQ(data->version_needs[0].vn_filename, "liba.so");
    // Three symbols share two auxiliary entries: foo and baz both use LIBA_2.0, and lib_data uses
    // LIBA_1.0.
    EXPECT_EQ(data->version_needs[0].vn_cnt, 2u);
  }
}

TEST(ElfVersions, DefinitionGapsAnswerCorrupt) {
  // LIBA_2.0 now claims index 5: entries 3 and 4 stay empty, and symbols
  // still carrying index 3 must not reach a missing definition.
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("verdef_gap.so"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get(), true);
  ASSERT_EQ(syms.size(), 4u);
  // The count follows the highest index claimed, not the number of records: three definitions with
  // indices 1, 2 and 5 make an array of five.
  EXPECT_EQ(elf_data(h.get())->definition_count, 5u);
  EXPECT_EQ(elf_data(h.get())->version_definitions[2].vd_nodename, nullptr);
  // foo still carries index 3, which leads to the empty slot 2, and the answer is the text
  // <corrupt> rather than null. bar, with its own definition intact, is not affected.
  check_versions(h.get(), syms, {{"foo", "<corrupt>", false}, {"bar", "LIBA_1.0", false}});
  // Index 5 leads to slot 4, where LIBA_2.0 now lies. Changing the loaded symbol is enough, since
  // the version text is worked out when asked for.
  elf_symbol_of(find_symbol(syms, "foo"))->version = 5;
  check_versions(h.get(), syms, {{"foo", "LIBA_2.0", false}});
}

TEST(ElfVersions, NeedWalkStopsAtBrokenLinks) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("verneed_bad"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get(), true);
  // One broken link in the needs fails the whole dynamic read instead of giving symbols without
  // versions. The error code checked below tells this empty list from that of a file with no
  // dynamic symbols.
  EXPECT_TRUE(syms.empty());
  EXPECT_TRUE(capture.saw(fixture("verneed_bad") + ": .gnu.version_r invalid entry")) << capture.all();
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
}

TEST(ElfVersions, StatedAuxiliaryCountsBeyondTheChainsAreCutToIt) {
  // Every Verdef and the Verneed claim 65535 auxiliary entries while their
  // chains end after one and two: the versions read as in the intact files.
  MessageCapture capture;
  bool ok = false;
  Handle lib = open_object(fixture("verdef_aux_count.so"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(lib.get(), true);
  ASSERT_EQ(syms.size(), 4u);
  check_versions(lib.get(), syms, {{"foo", "LIBA_2.0", false}, {"bar", "LIBA_1.0", false}});
  elf_file_data *defs = elf_data(lib.get());
  ASSERT_EQ(defs->definition_count, 3u);
  for (unsigned i = 0; i < 3; i++) {
    // The stored count is what the chain really held, so later code may trust vd_cnt as the length
    // of the list.
    EXPECT_EQ(defs->version_definitions[i].vd_cnt, 1u);
    EXPECT_EQ(defs->version_definitions[i].vd_auxptr->vda_nextptr, nullptr);
  }
  EXPECT_STREQ(defs->version_definitions[0].vd_nodename, "liba.so");

  Handle exe = open_object(fixture("verneed_aux_count"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  syms = read_symbols(exe.get(), true);
  ASSERT_EQ(syms.size(), 3u);
  check_versions(exe.get(), syms, {{"foo", "LIBA_2.0", true}, {"lib_data", "LIBA_1.0", true}});
  elf_file_data *needs = elf_data(exe.get());
  ASSERT_EQ(needs->need_count, 1u);
  EXPECT_EQ(needs->version_needs[0].vn_cnt, 2u);
  // The auxiliary entries form an array that is also linked: with vn_cnt at 2, entry 1 is the last
  // and its link must be null.
  EXPECT_EQ(needs->version_needs[0].vn_auxptr[1].vna_nextptr, nullptr);
  EXPECT_EQ(capture.all(), "");
}

TEST(ElfVersions, VersionWordsNeedDtVersym) {
  bool ok = false;
  Handle h = open_object(fixture("nosec_noversym.so"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(elf_data(h.get())->dynamic_version_words, nullptr);
  std::vector<asymbol *> syms = read_symbols(h.get(), true);
  ASSERT_EQ(syms.size(), 4u);
  // Without version words each symbol keeps version 0, and the text lookup below answers null,
  // which means no version, rather than <corrupt>.
  for (asymbol *s : syms) EXPECT_EQ(elf_symbol_of(s)->version, 0u);
  bool hidden = false;
  EXPECT_EQ(h->xvec->symbol_version_text(h.get(), syms[0], true, &hidden), nullptr);
}

TEST(ElfDynamic, NameOutsideDtStrszFailsTheDynamicRead) {
  // Starts as true, unlike in the other tests, so that only a write by open_object can make the
  // check below pass.
  bool ok = true;
  Handle h = open_object(fixture("nosec_badname.so"), "elf32-little", &ok);
  EXPECT_FALSE(ok);
}

TEST(ElfDynamic, StrippedFilesHaveNoSectionsButDynamicSymbols) {
  bool ok = false;
  Handle h = open_object(fixture("liba_gnu_nosec.so"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  // The count includes the null entry that opens an ELF symbol table. Reading leaves it out, so
  // the same file gives four symbols in the version test above.
  EXPECT_EQ(elf_data(h.get())->dynamic_symbol_count, 5u);
  // Room for one pointer of eight bytes is asked for even though there are no symbols: the list
  // still needs its closing null.
  EXPECT_EQ(h->xvec->symtab_storage_size(h.get()), 8);
  EXPECT_TRUE(read_symbols(h.get()).empty());
}

struct RelocExpect {
  oxl_vma address;
  const char *symbol;
  std::int64_t addend;
};

// Reads the relocations of sec and returns pointers to them. Failure and a section without
// relocations both give an empty vector, so callers that expect some must check. syms is taken by
// reference, not copied, because a relocation's sym_ptr_ptr may point into its buffer: the caller
// must keep the list alive and not let it grow while using the result.
std::vector<arelent *> read_relocs(oxl *h, asection *sec, std::vector<asymbol *> &syms) {
  long storage = h->xvec->relocs_storage_size(h, sec);
  if (storage < 0) return {};
  // The spare slot keeps the vector from being empty, so there is a real buffer to pass even when
  // the storage size is 0.
  std::vector<arelent *> relocs(static_cast<std::size_t>(storage) / sizeof(arelent *) + 1);
  // The null that ends the list has to be added before data() is taken, since push_back may move
  // the buffer.
  syms.push_back(nullptr);
  long n = h->xvec->read_section_relocs(h, sec, relocs.data(), syms.data());
  // Removed before the result is tested, so the caller gets its list back unchanged on failure
  // too. pop_back does not move the buffer, and pointers into it stay valid.
  syms.pop_back();
  if (n < 0) return {};
  relocs.resize(static_cast<std::size_t>(n));
  return relocs;
}

TEST(ElfRelocs, RelAndRelaRecordsBecomeCanonicalRelocations) {
  // An empty text list means that only the presence of relocations and the howto name are checked
  // for that file.
  const struct {
    const char *file;
    const char *target;
    std::vector<RelocExpect> text;
  } cases[] = {
      {"i386.o", "elf32-little", {{0xc, "_GLOBAL_OFFSET_TABLE_", 0}, {0x18, "ext_func", 0}, {0x1e, "global_data", 0}}},
      {"ppc.o", "elf32-big", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    bool ok = false;
    Handle h = open_object(fixture(c.file), c.target, &ok);
    ASSERT_TRUE(ok);
    std::vector<asymbol *> syms = read_symbols(h.get());
    asection *text = oxl_find_section(h.get(), ".text");
    std::vector<arelent *> relocs = read_relocs(h.get(), text, syms);
    ASSERT_FALSE(relocs.empty());
    // The generic vectors know no machine's relocation types, so each relocation gets a howto
    // named UNKNOWN.
    for (arelent *r : relocs) EXPECT_STREQ(r->howto->reloc_name, "UNKNOWN");
    if (!c.text.empty()) {
      ASSERT_EQ(relocs.size(), c.text.size());
      for (std::size_t i = 0; i < relocs.size(); i++) {
        EXPECT_EQ(relocs[i]->address, c.text[i].address);
        EXPECT_STREQ((*relocs[i]->sym_ptr_ptr)->name, c.text[i].symbol);
        // The cast gives both sides the signed type, so a negative addend would compare as one.
        EXPECT_EQ(static_cast<std::int64_t>(relocs[i]->addend), c.text[i].addend);
      }
    }
    // The relocations are read once and kept.
    arelent *first = text->relocation;
    read_relocs(h.get(), text, syms);
    EXPECT_EQ(text->relocation, first);
  }
}

TEST(ElfRelocs, RelaAddendsOfBigEndianObjects) {
  bool ok = false;
  Handle h = open_object(fixture("ppc.o"), "elf32-big", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  asection *addr = oxl_find_section(h.get(), ".debug_addr");
  std::vector<arelent *> relocs = read_relocs(h.get(), addr, syms);
  ASSERT_GE(relocs.size(), 2u);
  // Finding msg shows that the symbol index was taken from the record in the file's byte order; an
  // index with its bytes swapped would not lead there.
  bool saw_msg = false;
  for (arelent *r : relocs)
    if (std::strcmp((*r->sym_ptr_ptr)->name, "msg") == 0) saw_msg = true;
  EXPECT_TRUE(saw_msg);
}

TEST(ElfRelocs, InvalidSymbolIndexIsReportedAndBoundToAbs) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("bad_relsym.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  asection *text = oxl_find_section(h.get(), ".text");
  std::vector<arelent *> relocs = read_relocs(h.get(), text, syms);
  // The bad relocation is kept in its place, so the count is still three. The call succeeds, yet
  // it leaves an error code behind for callers that look.
  ASSERT_EQ(relocs.size(), 3u);
  // Pointer equality again: sym_ptr_ptr must be the absolute section's own slot, not a slot in
  // syms, so following it is still valid.
  EXPECT_EQ(relocs[0]->sym_ptr_ptr, oxl_abs_section_ptr->symbol_ptr_ptr);
  EXPECT_TRUE(capture.saw(fixture("bad_relsym.o") + "(.text): relocation 0 has invalid symbol index 200"))
      << capture.all();
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
}

// A section's relocations are converted straight from the file's view when
// it holds them and read through the stream otherwise: both give the same
// entries and say the same of a bad symbol index, whatever the byte order
// and record size.
TEST(ElfRelocs, EntriesFromTheViewMatchThoseReadThroughTheStream) {
  const struct {
    const char *file;
    const char *target;
    const char *section;
  } cases[] = {{"i386.o", "elf32-little", ".text"},
               {"bad_relsym.o", "elf32-little", ".text"},
               {"ppc.o", "elf32-big", ".debug_addr"},
               {"secondary_relocs.o", "elf32-little", ".text"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // Slot 0 holds the text from the view and slot 1 the text read through the stream. Addresses
    // of records differ between two handles, so only printed contents can be compared.
    std::vector<std::string> read;
    for (bool through_view : {true, false}) {
      // Made anew for each pass, so that the messages of one are not counted with those of the
      // other.
      MessageCapture capture;
      bool ok = false;
      Handle h = open_object(fixture(c.file), c.target, &ok);
      ASSERT_TRUE(ok);
      ASSERT_NE(h->file_view, nullptr);
      // The view must go before the first read, or some of the data could still come from it.
      if (!through_view) _oxl_cache_drop_view(h.get());
      std::vector<asymbol *> syms = read_symbols(h.get());
      asection *sec = oxl_find_section(h.get(), c.section);
      ASSERT_NE(sec, nullptr);
      std::vector<arelent *> relocs = read_relocs(h.get(), sec, syms);
      // Makes sure the pass took the intended way: the reads neither brought back a dropped view
      // nor let go of a present one.
      ASSERT_EQ(h->file_view == nullptr, !through_view);
      ASSERT_FALSE(relocs.empty());
      std::ostringstream out;
      for (arelent *r : relocs)
        out << std::hex << r->address << " " << r->addend << " " << r->howto->reloc_name << " "
            << (*r->sym_ptr_ptr)->name << "\n";
      // The messages join the compared text, so for bad_relsym.o both ways must also report the
      // bad index in the same words.
      out << capture.all();
      read.push_back(out.str());
    }
    EXPECT_EQ(read[0], read[1]);
  }
}

// A relocation section whose size claims far more records than the file
// holds is refused as truncated before room is made for the records.
TEST(ElfRelocs, TablesLargerThanTheFileAreRefused) {
  const struct {
    const char *file;
    const char *section;  // whose relocations are loaded
    bool dynamic;
  } cases[] = {{"huge_rel_size.o", ".text", false}, {"huge_dynrel_size", ".rel.dyn", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    bool ok = false;
    Handle h = open_object(fixture(c.file), "elf32-little", &ok);
    ASSERT_TRUE(ok);
    std::vector<asymbol *> syms = read_symbols(h.get(), c.dynamic);
    ASSERT_FALSE(syms.empty());
    syms.push_back(nullptr);
    asection *sec = oxl_find_section(h.get(), c.section);
    ASSERT_NE(sec, nullptr);
    // Cleared so that the truncation error below can only come from the call that follows.
    oxl_set_error(OXL_E_NONE);
    EXPECT_FALSE(elf32_load_reloc_table(h.get(), sec, syms.data(), c.dynamic));
    EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
    // A refused table must leave nothing on the section, as a pointer here would pass for loaded
    // relocations.
    EXPECT_EQ(sec->relocation, nullptr);
    // Asked again with the handle's memory taken away, the answer is the
    // same: the size is refused before any room is asked for.
    chunk_arena *memory = h->memory;
    h->memory = nullptr;
    EXPECT_FALSE(elf32_load_reloc_table(h.get(), sec, syms.data(), c.dynamic));
    EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
    // The checks since the memory was taken away are EXPECTs, which do not leave the test, so this
    // line is reached even when they fail. An ASSERT there would let the handle be closed without
    // its memory.
    h->memory = memory;
  }
}

TEST(ElfRelocs, DynamicRelocations) {
  bool ok = false;
  Handle h = open_object(fixture("exe"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> dyn = read_symbols(h.get(), true);
  long storage = h->xvec->dynreloc_storage_size(h.get());
  ASSERT_GT(storage, 0);
  std::vector<arelent *> relocs(static_cast<std::size_t>(storage) / sizeof(arelent *));
  dyn.push_back(nullptr);
  long n = h->xvec->read_dynamic_relocs(h.get(), relocs.data(), dyn.data());
  EXPECT_EQ(n, 3);
  Handle obj = open_object(fixture("i386.o"), "elf32-little");
  // A size of -1 with an error set means the question does not apply to a relocatable object,
  // which differs from a file that merely has no dynamic relocations.
  EXPECT_EQ(obj->xvec->dynreloc_storage_size(obj.get()), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

}  // namespace

namespace {

TEST(ElfSections, ExecutableKeepsDynamicTablesAsSections) {
  bool ok = false;
  Handle h = open_object(fixture("exe"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  // Compared as an ordered list, so the sections must come in this order as well as be complete.
  const std::vector<std::string> want = {".dynsym", ".gnu.version", ".gnu.version_r", ".gnu.hash", ".hash",
                                         ".dynstr", ".rel.dyn",     ".rel.plt",       ".eh_frame", ".text",
                                         ".plt",    ".dynamic",     ".got",           ".data",     ".got.plt",
                                         ".comment"};
  EXPECT_EQ(section_names(h.get()), want);
  asection *data = oxl_find_section(h.get(), ".data");
  EXPECT_EQ(data->vma, 0x40338cu);
  EXPECT_EQ(data->lma, 0x40338cu);
  // SEC_NOT_WRITABLE is in the mask but not in the expected value, so the test also demands that
  // .data is writable.
  EXPECT_EQ(data->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_INIT_DATA | SEC_NOT_WRITABLE),
            SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_INIT_DATA);
  EXPECT_NE(h->flags & OXL_FILE_PAGED, 0u);
  elf_file_data *ed = elf_data(h.get());
  // Section index 0 is reserved in ELF, so a nonzero index shows that the table was found.
  EXPECT_NE(ed->dynsym_section_index, 0u);
  EXPECT_NE(ed->versym_section_index, 0u);
  EXPECT_NE(ed->verneed_section_index, 0u);
  EXPECT_EQ(ed->header.phnum, 8u);
  // The size counts in-memory headers, not the records as they lie in the file: eight times
  // sizeof(elf_segment_header).
  EXPECT_EQ(oxl_elf_segment_table_size(h.get()), static_cast<long>(8 * sizeof(elf_segment_header)));
}

}  // namespace

namespace {

TEST(ElfRelocs, SingleRelocationHeaderOfASection) {
  Handle rel = open_object(fixture("i386.o"), "elf32-little");
  Handle rela = open_object(fixture("ppc.o"), "elf32-big");
  Elf_Internal_Shdr *a = _oxl_elf_single_reloc_header(oxl_find_section(rel.get(), ".text"));
  Elf_Internal_Shdr *b = _oxl_elf_single_reloc_header(oxl_find_section(rela.get(), ".text"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->sh_type, SHT_REL);
  EXPECT_EQ(b->sh_type, SHT_RELA);
  // A section without relocations has no such header, and callers must be ready for null.
  EXPECT_EQ(_oxl_elf_single_reloc_header(oxl_find_section(rel.get(), ".comment")), nullptr);
}

}  // namespace

namespace {

TEST(ElfSymbols, LargeStringTableIsReadOnceAndKept) {
  bool ok = false;
  Handle h = open_object(fixture("big_strtab.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_EQ(std::strlen(syms[0]->name), 20000u);
  EXPECT_STREQ(syms[1]->name, "tail");
  const Elf_Internal_Shdr *strtab = &elf_data(h.get())->symbol_strings_header;
  ASSERT_NE(strtab->contents, nullptr);
  std::vector<asymbol *> again = read_symbols(h.get());
  // Equal addresses, not just equal text: the records are new on a second read, but the names
  // still point to the same stored bytes, so the string table was not loaded again.
  EXPECT_EQ(again[0]->name, syms[0]->name);
}

}  // namespace

namespace {

// A PLT of a 20-byte header and 12-byte entries; the entry for relocation
// 2 is unknown.
oxl_vma twelve_byte_entries(oxl_vma i, const asection *plt, const arelent *) {
  // All ones is the mark for an unknown entry. With the PLT at vma, entries 0, 1, 3 and 4 lie at
  // vma plus 20, 32, 56 and 68.
  return i == 2 ? ~oxl_vma{0} : plt->vma + 20 + 12 * i;
}

// A vector like the handle's whose back end knows where PLT entries lie,
// and whose PLT relocations are REL.
struct PltAwareVector {
  elf_backend_data backend;
  oxl_target_ops vector;
  // Both tables are copied, so the changes below do not reach the vector that other handles use.
  explicit PltAwareVector(const oxl *h) : backend(*elf_backend_of(h)), vector(*h->xvec) {
    backend.plt_entry_value = twelve_byte_entries;
    // With this bit cleared the PLT relocations are looked for as REL, which matches the .rel.plt
    // section of the fixture.
    backend.flag_bits &= ~ELF_BE_RELA_FOR_PLT_AND_COPIES;
    // This points to a member of the same object. A copied PltAwareVector would still refer to the
    // backend of the first, so use it in place and keep it alive while a handle's xvec points to
    // it.
    vector.format_backend_data = &backend;
  }
};

}  // namespace

TEST(ElfPltSymbols, OneSymbolPerPltEntry) {
  Handle h = open_object(OXL_FIXTURES_DIR "/copy/hello-dyn", "elf32-little");
  ASSERT_TRUE(h);
  std::vector<asymbol *> dyn = read_symbols(h.get(), true);
  ASSERT_FALSE(dyn.empty());
  const long dyncount = static_cast<long>(dyn.size());
  // A pointer that is not null, so the null check after the call proves that the callee wrote it.
  asymbol *made = reinterpret_cast<asymbol *>(1);

  // The generic back end does not know its PLT's layout.
  EXPECT_EQ(h->xvec->make_synthetic_symbols(h.get(), 0, nullptr, dyncount, dyn.data(), &made), 0);
  EXPECT_EQ(made, nullptr);

  PltAwareVector aware(h.get());
  const oxl_target_ops *own = h->xvec;
  h->xvec = &aware.vector;
  // With no dynamic symbols the answer is 0 even though the back end now knows the layout.
  EXPECT_EQ(_oxl_elf_make_plt_symbols(h.get(), 0, nullptr, 0, dyn.data(), &made), 0);

  asection *relplt = oxl_find_section(h.get(), ".rel.plt");
  asection *plt = oxl_find_section(h.get(), ".plt");
  ASSERT_TRUE(relplt && plt);
  // Loaded ahead of the call so that one addend can be changed. The changed value shows up in the
  // result, so the maker has to use the relocations already kept on the section.
  ASSERT_TRUE(elf_class_of(h.get())->load_relocs(h.get(), relplt, dyn.data(), true));
  relplt->relocation[3].addend = 0x10;
  long n = _oxl_elf_make_plt_symbols(h.get(), 0, nullptr, dyncount, dyn.data(), &made);
  // Put back before the assertion below can leave the test: aware is declared after h and so is
  // destroyed first, and h would be left pointing to a dead vector.
  h->xvec = own;
  ASSERT_EQ(n, 4);
  // Relocation 2 has no known entry and gets no symbol, so index 3 follows index 1 directly.
  // Values count from the start of .plt: 20 + 12 * 3 = 56 for strlen, whose addend of 0x10 becomes
  // part of the name.
  const struct {
    const char *name;
    oxl_vma value;
  } expect[] = {{"abort@plt", 20}, {"__libc_start_main@plt", 32}, {"strlen+0x10@plt", 56}, {"printf@plt", 68}};
  for (long i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(made[i].name, expect[i].name);
    EXPECT_EQ(made[i].value, expect[i].value);
    EXPECT_EQ(made[i].section, plt);
    EXPECT_EQ(made[i].flags & (SYM_SYNTHETIC | SYM_GLOBAL), SYM_SYNTHETIC | SYM_GLOBAL);
    EXPECT_EQ(made[i].udata.p, nullptr);
  }
  // The caller owns the array and releases it with a single free, after the last use of its names.
  std::free(made);
}

TEST(ElfPltSymbols, RelocatableObjectsHaveNone) {
  Handle h = open_object(OXL_FIXTURES_DIR "/copy/hello-arm.o", "elf32-little");
  ASSERT_TRUE(h);
  // The back end knows the layout and the count passed below is 1, so neither can be the reason
  // for the 0; it has to come from the kind of file.
  PltAwareVector aware(h.get());
  const oxl_target_ops *own = h->xvec;
  h->xvec = &aware.vector;
  asymbol *made = reinterpret_cast<asymbol *>(1);
  asymbol *none[1] = {nullptr};
  EXPECT_EQ(_oxl_elf_make_plt_symbols(h.get(), 0, nullptr, 1, none, &made), 0);
  h->xvec = own;
  EXPECT_EQ(made, nullptr);
}

// A 32-bit symbol converts to the same fields whichever way its bytes are
// loaded: in place for a little-endian file, through the vector for a
// big-endian one. Reserved section indices move into the high range, an
// extended index comes from its word, and without that word the symbol
// is refused.
TEST(ElfSymbols, ExternalSymbolsConvertAlikeInEitherByteOrder) {
  struct row {
    std::uint32_t name, value, size;
    std::uint8_t info, other;
    std::uint16_t shndx;
    bool has_extended;       // an SHT_SYMTAB_SHNDX word is passed
    std::uint32_t extended;
    bool converts;
    std::uint32_t section;   // st_shndx expected
  };
  // Section numbers test the edges: 0xfeff is the last ordinary one and stays, 0xff00 is the first
  // reserved one and becomes 0xffffff00. 0xffff says that the real index is in the extended word,
  // so it gives 0x12345 with the word and a refusal without it. Values with the top bit set show
  // that nothing is sign-extended.
  const row rows[] = {
      {0, 0, 0, 0, 0, 0, false, 0, true, 0},
      {0x12345678u, 0x80000001u, 0xfedcba98u, 0x12, 0x03, 7, false, 0, true, 7},
      {1, 0xffffffffu, 4, 0x11, 0, 0xfff1, false, 0, true, 0xfffffff1u},
      {2, 16, 0, 0x03, 0, 0xff00, false, 0, true, 0xffffff00u},
      {3, 32, 8, 0x01, 0, 0xfeff, false, 0, true, 0xfeff},
      {4, 64, 0, 0x02, 0, 0xffff, true, 0x00012345u, true, 0x00012345u},
      {5, 64, 0, 0x02, 0, 0xffff, false, 0, false, 0},
  };
  struct order {
    const char *fixture;
    const char *target;
    bool big;
  };
  for (const order &o : {order{"arm_le.o", "elf32-littlearm", false}, order{"arm_be.o", "elf32-bigarm", true}}) {
    bool ok = false;
    Handle h = open_object(fixture(o.fixture), o.target, &ok);
    ASSERT_TRUE(ok) << o.fixture;
    // Byte i of the value, counted from the lowest, goes to p[i] or, for big-endian, to p[3 - i]:
    // 0x12345678 puts 0x78 in p[0] or in p[3].
    auto put32 = [&](unsigned char *p, std::uint32_t v) {
      for (int i = 0; i < 4; i++) p[o.big ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
    };
    for (const row &r : rows) {
      // One ELF32 symbol as it lies in a file: name, value and size of four bytes each, then info,
      // other and a two-byte section index.
      unsigned char bytes[16];
      unsigned char word[4];
      put32(bytes, r.name);
      put32(bytes + 4, r.value);
      put32(bytes + 8, r.size);
      bytes[12] = r.info;
      bytes[13] = r.other;
      // The two halves of the index change places by byte order: 0xfff1 has its low byte 0xf1 at
      // offset 14 in a little-endian file and at 15 in a big-endian one.
      bytes[o.big ? 15 : 14] = static_cast<unsigned char>(r.shndx);
      bytes[o.big ? 14 : 15] = static_cast<unsigned char>(r.shndx >> 8);
      put32(word, r.extended);
      Elf_Internal_Sym sym{};
      const bool converted = oxl_elf32_symbol_from_external(h.get(), bytes, r.has_extended ? word : nullptr, &sym);
      EXPECT_EQ(converted, r.converts) << o.fixture << " name " << r.name;
      // The fields of a refused symbol mean nothing, so they are not compared.
      if (!converted) continue;
      EXPECT_EQ(sym.st_name, r.name) << o.fixture;
      EXPECT_EQ(sym.st_value, r.value) << o.fixture << " name " << r.name;
      EXPECT_EQ(sym.st_size, r.size) << o.fixture << " name " << r.name;
      EXPECT_EQ(sym.st_info, r.info) << o.fixture;
      EXPECT_EQ(sym.st_other, r.other) << o.fixture;
      EXPECT_EQ(sym.st_shndx, r.section) << o.fixture << " name " << r.name;
      EXPECT_EQ(sym.st_target_internal, 0u) << o.fixture;
    }
  }
}
