// Recognition of ELF32 files through the generic vectors and the sections
// made from their section headers.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "elf/elf_test_support.h"
#include "objlib/elf/elf_support.h"
#include "oxl_archive.h"
#include "oxl_targets.h"

using namespace elftest;

namespace {

const std::vector<std::string> kI386Sections = {
    ".text",      ".data",       ".rodata.str1.1", ".debug_abbrev", ".debug_info",      ".debug_str_offsets",
    ".debug_str", ".debug_addr", ".comment",       ".note.GNU-stack", ".debug_frame", ".debug_line",
    ".debug_line_str", ".llvm_addrsig"};

struct ObjectCase {
  const char *file;
  const char *target;
  unsigned machine;
  bool rela;
  std::vector<std::string> sections;
};

TEST(ElfRecognize, ObjectsOfEveryByteOrderAndRelocationKind) {
  const std::vector<std::string> arm = {".text",          ".ARM.exidx",  ".data",       ".rodata.str1.1",
                                        ".debug_loclists", ".debug_abbrev", ".debug_info", ".debug_str_offsets",
                                        ".debug_str",     ".debug_addr", ".comment",    ".note.GNU-stack",
                                        ".ARM.attributes", ".debug_frame", ".debug_line", ".debug_line_str",
                                        ".llvm_addrsig"};
  const std::vector<std::string> ppc = {".text",      ".got2",        ".data",          ".rodata.str1.1",
                                        ".debug_loclists", ".debug_abbrev", ".debug_info", ".debug_str_offsets",
                                        ".debug_str", ".debug_addr", ".comment",       ".note.GNU-stack",
                                        ".debug_frame", ".debug_line", ".debug_line_str", ".llvm_addrsig"};
  const ObjectCase cases[] = {
      {"arm_le.o", "elf32-little", EM_ARM, false, arm},
      {"arm_be.o", "elf32-big", EM_ARM, false, arm},
      {"i386.o", "elf32-little", EM_386, false, kI386Sections},
      {"ppc.o", "elf32-big", EM_PPC, true, ppc},
  };
  for (const ObjectCase &c : cases) {
    SCOPED_TRACE(c.file);
    MessageCapture capture;
    bool ok = false;
    Handle h = open_object(fixture(c.file), c.target, &ok);
    ASSERT_TRUE(ok) << oxl_error_text(oxl_last_error());
    EXPECT_EQ(h->xvec, std::string(c.target) == "elf32-little" ? &elf32_le_vec : &elf32_be_vec);
    EXPECT_EQ(elf_data(h.get())->header.machine, c.machine);
    EXPECT_EQ(section_names(h.get()), c.sections);
    EXPECT_NE(h->flags & OXL_FILE_HAS_SYMBOLS, 0u);
    EXPECT_NE(h->flags & OXL_FILE_HAS_RELOCS, 0u);
    asection *text = oxl_find_section(h.get(), ".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE | SEC_HAS_RELOCS | SEC_FILE_CONTENTS),
              SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE | SEC_HAS_RELOCS | SEC_FILE_CONTENTS);
    EXPECT_EQ(text->alignment_power, c.machine == EM_386 ? 4u : 2u);
    const elf_section_private *esd = elf_section_data(text);
    EXPECT_EQ(esd->rela_block.hdr != nullptr, c.rela);
    EXPECT_EQ(esd->rel_block.hdr != nullptr, !c.rela);
    if (c.machine == EM_ARM) {
      // SHF_LINK_ORDER ties the exception index to the code it describes.
      asection *exidx = oxl_find_section(h.get(), ".ARM.exidx");
      ASSERT_NE(exidx, nullptr);
      EXPECT_EQ(elf_section_data(exidx)->linked_section, text);
    }
    asection *info = oxl_find_section(h.get(), ".debug_info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->flags & (SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS), SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS);
    EXPECT_EQ(capture.all(), "");
  }
}

TEST(ElfRecognize, OtherByteOrderAndSixtyFourBitFilesAreRefused) {
  // The probe itself refuses the other byte order before allocating.
  {
    Handle h(oxl_open_for_read(fixture("arm_be.o").c_str(), "elf32-little"));
    ASSERT_NE(h, nullptr);
    oxl_clear_thread_error();
    EXPECT_EQ(oxl_elf32_recognize_object(h.get()), nullptr);
    EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
    EXPECT_EQ(h->format_data, nullptr);
  }
  // Detection goes on past a wrong explicit target to a big-endian vector
  // (the ARM one wins an ARM file once it exists).
  bool ok = false;
  Handle h = open_object(fixture("arm_be.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->xvec->header_byteorder, OXL_ENDIAN_BIG);

  std::vector<unsigned char> bytes = read_file(fixture("i386.o"));
  bytes[EI_CLASS] = ELFCLASS64;
  TempFile tmp(bytes);
  h = open_object(tmp.path(), "elf32-little", &ok);
  EXPECT_FALSE(ok);
}

TEST(ElfRecognize, CorruptStringTableIndexLeavesNoSections) {
  // e_shstrndx names .text, which is no string table.
  std::vector<unsigned char> bytes = read_file(fixture("i386.o"));
  put16le(bytes, 50, 2);
  TempFile tmp(bytes);
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(tmp.path(), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(elf_data(h.get())->header.shstrndx, 0u);
  EXPECT_TRUE(capture.saw("warning: " + tmp.path() + " has a corrupt string table index")) << capture.all();
  // The link and group resolver walks only what exists.
  EXPECT_TRUE(elf_finish_section_links(h.get()));
  EXPECT_EQ(oxl_elf_section_of_index(h.get(), 2), nullptr);

  // With groups whose headers made no section, the resolver reports them
  // instead of following missing sections.
  std::vector<unsigned char> groups = read_file(fixture("comdat.o"));
  put16le(groups, 50, 2);
  TempFile gtmp(groups);
  Handle g = open_object(gtmp.path(), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g->section_count, 0u);
  EXPECT_FALSE(elf_finish_section_links(g.get()));
  EXPECT_TRUE(capture.saw(gtmp.path() + ": section group entry number 4 is corrupt")) << capture.all();
}

// A relocation section kept with its target is no section of its own; one
// that names no symbol table (sh_link 0) is made as a section, and marked
// as debugging information when the section it applies to is.
TEST(ElfRecognize, RelocationSectionsOfDebuggingSectionsAreDebugging) {
  std::vector<unsigned char> good = read_file(fixture("i386.o"));
  const std::uint32_t shoff = good[32] | good[33] << 8 | good[34] << 16 | static_cast<std::uint32_t>(good[35]) << 24;
  constexpr unsigned kRelText = 3, kRelDebugInfo = 9, kShdrSize = 40, kLink = 24;
  struct {
    const char *what;
    std::vector<unsigned> unlinked;  // headers whose sh_link is set to 0
    bool text_rel_made, debug_rel_made;
  } cases[] = {
      {"as compiled", {}, false, false},
      {"code relocations alone", {kRelText}, true, false},
      {"debugging relocations alone", {kRelDebugInfo}, false, true},
      {"both", {kRelText, kRelDebugInfo}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = good;
    for (unsigned index : c.unlinked) put32le(bytes, shoff + index * kShdrSize + kLink, 0);
    TempFile tmp(bytes);
    bool ok = false;
    Handle h = open_object(tmp.path(), "elf32-little", &ok);
    ASSERT_TRUE(ok);
    asection *rel_text = oxl_find_section(h.get(), ".rel.text");
    asection *rel_info = oxl_find_section(h.get(), ".rel.debug_info");
    ASSERT_EQ(rel_text != nullptr, c.text_rel_made);
    ASSERT_EQ(rel_info != nullptr, c.debug_rel_made);
    if (rel_text != nullptr) EXPECT_EQ(rel_text->flags & SEC_DEBUG_INFO, 0u);
    if (rel_info != nullptr) EXPECT_NE(rel_info->flags & SEC_DEBUG_INFO, 0u);
    EXPECT_EQ(elf_data(h.get())->has_info_reloc_sections, c.text_rel_made || c.debug_rel_made);
  }
}

TEST(ElfRecognize, HeaderCountsOutOfRangeAreRefused) {
  std::vector<unsigned char> good = read_file(fixture("i386.o"));
  struct Patch {
    const char *what;
    std::size_t offset;
    unsigned size;
    std::uint32_t value;
  };
  const Patch patches[] = {
      {"ET_CORE", 16, 2, ET_CORE},
      {"section header size", 46, 2, 32},
      {"section headers before the end of the file header", 32, 4, 10},
      {"table past the end of the file", 32, 4, static_cast<std::uint32_t>(good.size() - 80)},
  };
  for (const Patch &p : patches) {
    SCOPED_TRACE(p.what);
    std::vector<unsigned char> bytes = good;
    if (p.size == 2)
      put16le(bytes, p.offset, p.value);
    else
      put32le(bytes, p.offset, p.value);
    TempFile tmp(bytes);
    bool ok = true;
    Handle h = open_object(tmp.path(), "elf32-little", &ok);
    EXPECT_FALSE(ok);
  }
}

TEST(ElfRecognize, SectionsLinkedToEachOtherReportTheLoop) {
  MessageCapture capture;
  bool ok = true;
  Handle h = open_object(fixture("strtab_loop.o"), "elf32-little", &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(capture.saw(fixture("strtab_loop.o") + ": warning: loop in section dependencies detected"))
      << capture.all();
}

TEST(ElfRecognize, ComdatGroupsListTheirMembers) {
  bool ok = false;
  Handle h = open_object(fixture("comdat.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  int groups = 0;
  for (asection *s = h->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_IS_GROUP) == 0) continue;
    groups++;
    EXPECT_NE(s->flags & SEC_ONE_COPY, 0u);
    asection *member = elf_section_data(s)->next_group_member;
    ASSERT_NE(member, nullptr);
    const char *signature = elf_section_group_signature(h.get(), member);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(std::string(".text.") + signature, member->name);
    EXPECT_TRUE(h->xvec->is_section_group(h.get(), member));
    EXPECT_EQ(elf_section_data(member)->group_section, s);
  }
  EXPECT_EQ(groups, 2);
}

// A group's section and its signature symbol are read from the file's
// whole view where the handle has one and through its stream otherwise
// (a caller's descriptor); a small group goes into a buffer of the
// reader's, a larger one into a heap copy.  Every way lists the same
// members under the same signature.
TEST(ElfRecognize, GroupsReadAlikeWithAndWithoutAViewSmallAndLarge) {
  const struct {
    const char *file;
    unsigned groups;
    unsigned members;
  } cases[] = {{"comdat.o", 2, 2}, {"big_group.o", 1, 70}};
  for (const auto &c : cases) {
    for (bool by_descriptor : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (by_descriptor ? " by descriptor" : " by name"));
      const std::string path = fixture(c.file);
      oxl_clear_thread_error();
      Handle h(by_descriptor ? oxl_fdopenr(path.c_str(), "elf32-little", open(path.c_str(), O_RDONLY))
                             : oxl_open_for_read(path.c_str(), "elf32-little"));
      ASSERT_TRUE(h);
      ASSERT_TRUE(oxl_recognize_format(h.get(), OXL_KIND_OBJECT));
      EXPECT_EQ(h->file_view == nullptr, by_descriptor);
      unsigned groups = 0, members = 0;
      for (asection *s = h->sections; s != nullptr; s = s->next) {
        if ((s->flags & SEC_IS_GROUP) != 0) {
          groups++;
          EXPECT_NE(s->flags & SEC_ONE_COPY, 0u);
          continue;
        }
        const char *signature = elf_section_group_signature(h.get(), s);
        if (signature == nullptr) continue;
        members++;
        asection *group = elf_section_data(s)->group_section;
        ASSERT_NE(group, nullptr) << s->name;
        if (std::strcmp(c.file, "big_group.o") == 0)
          EXPECT_STREQ(signature, "wide") << s->name;
        else
          EXPECT_EQ(std::string(".text.") + signature, s->name);
      }
      EXPECT_EQ(groups, c.groups);
      EXPECT_EQ(members, c.members);
    }
  }
}

// A reader sets only the head of a section's ELF record and leaves the
// rest for its first use to clear, but for a link's input, whose records
// are cleared whole at once: whatever an earlier handle left in the same
// memory, every section of a file read again shows the rest clear (groups
// and their members keeping what their reading set), through the generic
// vector as through the ARM one.
TEST(ElfRecognize, SectionRecordsShowTheirRestClearOverReusedMemory) {
  const struct {
    const char *file;
    bool linker_input;
  } cases[] = {{"i386.o", false}, {"comdat.o", false}, {"i386.o", true}, {"comdat.o", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.linker_input ? " read for a link" : ""));
    {
      Handle first = open_object(fixture(c.file), "elf32-little");
      ASSERT_NE(first->sections, nullptr);
      scribble_record_rests(first.get(), sizeof(elf_section_private));
    }
    oxl_clear_thread_error();
    Handle again(oxl_open_for_read(fixture(c.file).c_str(), "elf32-little"));
    ASSERT_TRUE(again);
    again->state.linker_input = c.linker_input ? 1 : 0;
    ASSERT_TRUE(oxl_recognize_format(again.get(), OXL_KIND_OBJECT));
    unsigned seen = 0, uncleared = 0;
    for (asection *s = again->sections; s != nullptr; s = s->next, seen++) {
      EXPECT_EQ(elf_section_head_of(s)->own_header.section, s) << s->name;
      if (expect_record_rest_clear(s)) uncleared++;
    }
    EXPECT_GT(seen, 0u);
    if (c.linker_input)
      EXPECT_EQ(uncleared, 0u);
    else
      EXPECT_GT(uncleared, 0u);
  }
  // The groups were read as before.
  Handle h = open_object(fixture("comdat.o"), "elf32-little");
  unsigned members = 0;
  for (asection *s = h->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_IS_GROUP) == 0 && elf_section_group_signature(h.get(), s) != nullptr) members++;
  EXPECT_EQ(members, 2u);
}

TEST(ElfRecognize, CorruptGroupEntriesAreSkipped) {
  MessageCapture capture;
  bool ok = true;
  Handle h = open_object(fixture("bad_group.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok) << capture.all();
  const std::string file = fixture("bad_group.o");
  EXPECT_TRUE(capture.saw(file + ": invalid entry (0x999) in group [4]")) << capture.all();
  EXPECT_TRUE(capture.saw(file + ": invalid entry (0) in group [4]")) << capture.all();
  EXPECT_TRUE(capture.saw(file + ": invalid entry (0x4) in group [4]")) << capture.all();
  // The good entry of the same group is still linked.
  asection *member = oxl_find_section(h.get(), ".text._Z5twiceIiET_S0_");
  ASSERT_NE(member, nullptr);
  EXPECT_NE(elf_section_data(member)->group_section, nullptr);
}

// Builds an object with more section headers than a 16-bit count holds:
// e_shnum 0 and e_shstrndx 0xffff escape to header 0, and a symbol in the
// last section needs SHT_SYMTAB_SHNDX.
std::vector<unsigned char> many_sections_object(std::uint32_t extra) {
  const std::uint32_t first_extra = 1;
  const std::uint32_t symtab = first_extra + extra;
  const std::uint32_t strtab = symtab + 1;
  const std::uint32_t shndx = strtab + 1;
  const std::uint32_t shstrtab = shndx + 1;
  const std::uint32_t count = shstrtab + 1;
  const std::string names = std::string("\0.s\0.symtab\0.strtab\0.symtab_shndx\0.shstrtab\0", 44);
  const std::string strs = std::string("\0last\0", 6);
  std::vector<unsigned char> out(52, 0);
  auto append = [&](const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    out.insert(out.end(), b, b + n);
  };
  std::size_t names_off = out.size();
  append(names.data(), names.size());
  std::size_t strs_off = out.size();
  append(strs.data(), strs.size());
  while (out.size() % 4) out.push_back(0);
  // Symbols: the null symbol, then "last" in the last extra section.
  std::size_t syms_off = out.size();
  out.resize(out.size() + 32, 0);
  put32le(out, syms_off + 16, 1);
  out[syms_off + 16 + 12] = 0x10;  // global, no type
  put16le(out, syms_off + 16 + 14, 0xffff);
  std::size_t shndx_off = out.size();
  out.resize(out.size() + 8, 0);
  put32le(out, shndx_off + 4, extra);
  std::size_t shoff = out.size();
  out.resize(out.size() + static_cast<std::size_t>(count) * 40, 0);
  auto hdr = [&](std::uint32_t i, std::uint32_t name, std::uint32_t type, std::uint32_t off, std::uint32_t size,
                 std::uint32_t link, std::uint32_t info, std::uint32_t entsize) {
    std::size_t h = shoff + static_cast<std::size_t>(i) * 40;
    put32le(out, h, name);
    put32le(out, h + 4, type);
    put32le(out, h + 16, off);
    put32le(out, h + 20, size);
    put32le(out, h + 24, link);
    put32le(out, h + 28, info);
    put32le(out, h + 32, 1);
    put32le(out, h + 36, entsize);
  };
  hdr(0, 0, 0, 0, count, shstrtab, 0, 0);
  for (std::uint32_t i = first_extra; i < symtab; i++) hdr(i, 1, SHT_PROGBITS, 52, 0, 0, 0, 0);
  hdr(symtab, 4, SHT_SYMTAB, static_cast<std::uint32_t>(syms_off), 32, strtab, 1, 16);
  hdr(strtab, 12, SHT_STRTAB, static_cast<std::uint32_t>(strs_off), 6, 0, 0, 0);
  hdr(shndx, 20, SHT_SYMTAB_SHNDX, static_cast<std::uint32_t>(shndx_off), 8, symtab, 0, 4);
  hdr(shstrtab, 34, SHT_STRTAB, static_cast<std::uint32_t>(names_off), static_cast<std::uint32_t>(names.size()), 0, 0, 0);
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::copy(ident, ident + 16, out.begin());
  put16le(out, 16, ET_REL);
  put16le(out, 18, EM_386);
  put32le(out, 20, 1);
  put32le(out, 32, static_cast<std::uint32_t>(shoff));
  put16le(out, 40, 52);
  put16le(out, 46, 40);
  put16le(out, 48, 0);
  put16le(out, 50, 0xffff);
  return out;
}

TEST(ElfRecognize, MoreThan65280SectionsUseEscapedCountsAndShndx) {
  const std::uint32_t extra = 65300;
  TempFile tmp(many_sections_object(extra));
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(tmp.path(), "elf32-little", &ok);
  ASSERT_TRUE(ok) << oxl_error_text(oxl_last_error()) << capture.all();
  elf_file_data *data = elf_data(h.get());
  EXPECT_EQ(data->header.shnum, extra + 5);
  EXPECT_EQ(data->header.shstrndx, extra + 4);
  EXPECT_EQ(h->section_count, extra);
  std::vector<asymbol *> syms = read_symbols(h.get());
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_STREQ(syms[0]->name, "last");
  EXPECT_EQ(elf_symbol_of(syms[0])->internal_elf_sym.st_shndx, extra);
  EXPECT_EQ(syms[0]->section, oxl_elf_section_of_index(h.get(), extra));
  EXPECT_EQ(capture.all(), "");
}

void ignore_assertion(const char *, ...) {}

TEST(ElfRecognize, BackEndRecordsSmallerThanTheStandardOneAreRefused) {
  Handle h(oxl_open_for_read(fixture("i386.o").c_str(), "elf32-little"));
  ASSERT_NE(h, nullptr);
  oxl_assertion_handler previous = oxl_install_assertion_handler(ignore_assertion);
  EXPECT_FALSE(oxl_elf_new_private_data(h.get(), sizeof(elf_file_data) - 8));
  oxl_install_assertion_handler(previous);
  EXPECT_TRUE(oxl_elf_new_private_data(h.get(), sizeof(elf_file_data) + 64));
  EXPECT_EQ(elf_data(h.get())->elf_flags & ELF_FLAGS_OBJECT_ID_MASK, 44u);
  EXPECT_EQ(elf_data(h.get())->output_state, nullptr);
}

TEST(ElfSwap, SymbolIndicesAddressesAndAddends) {
  Handle h(oxl_open_for_read(fixture("i386.o").c_str(), "elf32-little"));
  ASSERT_NE(h, nullptr);
  unsigned char ext[16] = {};
  unsigned char word[4] = {};
  Elf_Internal_Sym sym{};
  ext[14] = 0xf1;
  ext[15] = 0xff;
  ASSERT_TRUE(oxl_elf32_symbol_from_external(h.get(), ext, nullptr, &sym));
  EXPECT_EQ(sym.st_shndx, SHN_ABS);
  unsigned char back[16] = {};
  oxl_elf32_swap_symbol_out(h.get(), &sym, back, nullptr);
  EXPECT_EQ(back[14], 0xf1);
  EXPECT_EQ(back[15], 0xff);

  ext[14] = ext[15] = 0xff;
  EXPECT_FALSE(oxl_elf32_symbol_from_external(h.get(), ext, nullptr, &sym));
  word[0] = 0x70;
  word[1] = 0x11;
  word[2] = 0x01;  // 70000
  ASSERT_TRUE(oxl_elf32_symbol_from_external(h.get(), ext, word, &sym));
  EXPECT_EQ(sym.st_shndx, 70000u);
  unsigned char outword[4] = {};
  oxl_elf32_swap_symbol_out(h.get(), &sym, back, outword);
  EXPECT_EQ(back[14], 0xff);
  EXPECT_EQ(outword[0], 0x70);
  EXPECT_EQ(outword[2], 0x01);

  unsigned char rela[12] = {0, 0, 0, 0, 0x01, 0x02, 0, 0, 0xfc, 0xff, 0xff, 0xff};
  Elf_Internal_Rela r{};
  elf32_rela_from_external(h.get(), rela, &r);
  EXPECT_EQ(r.r_addend, -4);
  EXPECT_EQ(elf32_reloc_symbol_index(r.r_info), 2u);
  EXPECT_EQ(elf32_pack_reloc_info(2, 0x101), 0x201u);

  unsigned char dyn[8] = {0xfe, 0xff, 0xff, 0x6f, 0, 0, 0, 0};
  elf_dyn_entry d{};
  elf32_dyn_from_external(h.get(), dyn, &d);
  EXPECT_EQ(d.d_tag, 0x6ffffffeu);
  dyn[3] = 0x80;
  dyn[0] = dyn[1] = dyn[2] = 0;
  elf32_dyn_from_external(h.get(), dyn, &d);
  EXPECT_EQ(d.d_tag, 0x80000000u);
}

// The vector's loads, called through pointers other than the plain ones,
// so that the converters take the way of a vector of loads of its own.
std::uint64_t called_le16(const void *p) { return oxl_load_le16(p); }
std::uint64_t called_le32(const void *p) { return oxl_load_le32(p); }
std::int64_t called_le32_signed(const void *p) { return oxl_load_le32_signed(p); }
std::uint64_t called_be16(const void *p) { return oxl_load_be16(p); }
std::uint64_t called_be32(const void *p) { return oxl_load_be32(p); }
std::int64_t called_be32_signed(const void *p) { return oxl_load_be32_signed(p); }

std::string file_header_text(const elf_file_header &h) {
  std::string out(reinterpret_cast<const char *>(h.ident), EI_NIDENT);
  for (std::uint64_t v : {std::uint64_t{h.type}, std::uint64_t{h.machine}, h.version, h.entry, h.phoff, h.shoff,
                          h.flags, std::uint64_t{h.ehsize}, std::uint64_t{h.phentsize}, std::uint64_t{h.phnum},
                          std::uint64_t{h.shentsize}, std::uint64_t{h.shnum}, std::uint64_t{h.shstrndx}})
    out += " " + std::to_string(v);
  return out;
}

std::string section_header_text(const Elf_Internal_Shdr &s) {
  std::string out;
  for (std::uint64_t v : {std::uint64_t{s.sh_name}, std::uint64_t{s.sh_type}, s.sh_flags, s.sh_addr, s.sh_offset,
                          s.sh_size, std::uint64_t{s.sh_link}, std::uint64_t{s.sh_info}, s.sh_addralign, s.sh_entsize})
    out += " " + std::to_string(v);
  return out + (s.section == nullptr && s.contents == nullptr ? "" : " stale");
}

// File and section headers of either byte order read alike whether the
// vector's loads are the plain ones, which the converters read inline, or
// loads of its own, which they call.
TEST(ElfSwap, HeadersReadAlikeInlineAndThroughTheVectorsLoads) {
  struct row {
    const char *file;
    const char *target;
    bool little;
  } rows[] = {{"i386.o", "elf32-little", true}, {"ppc.o", "elf32-big", false}};
  unsigned char bytes[52 + 3 * 40];
  for (std::size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    Handle h(oxl_open_for_read(fixture(r.file).c_str(), r.target));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(oxl_recognize_format(h.get(), OXL_KIND_OBJECT));
    std::vector<std::string> seen;
    const oxl_target_ops *plain = h->xvec;
    oxl_target_ops called = *plain;
    called.hdr_get_u16 = r.little ? called_le16 : called_be16;
    called.hdr_get_u32 = r.little ? called_le32 : called_be32;
    called.hdr_get_s32 = r.little ? called_le32_signed : called_be32_signed;
    for (const oxl_target_ops *vec : {plain, static_cast<const oxl_target_ops *>(&called)}) {
      h->xvec = vec;
      elf_file_header fh{};
      elf32_read_file_header(h.get(), bytes, &fh);
      Elf_Internal_Shdr sh[3];
      std::memset(static_cast<void *>(sh), 0xee, sizeof sh);
      elf32_shdrs_from_external(h.get(), bytes + 52, sh, 3);
      std::string text = file_header_text(fh);
      for (const Elf_Internal_Shdr &s : sh) text += " |" + section_header_text(s);
      seen.push_back(text);
    }
    h->xvec = plain;
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST(ElfSwap, Hashes) {
  EXPECT_EQ(elf_classic_hash(""), 0u);
  EXPECT_EQ(elf_classic_hash("printf"), 0x077905a6u);
  EXPECT_EQ(elf_hash_times33(""), 5381u);
  EXPECT_EQ(elf_hash_times33("printf"), 0x156b2bb8u);
}

}  // namespace

namespace {

TEST(ElfRecognize, ArchiveMembersThroughTheGenericVector) {
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(fixture("objects.a").c_str(), "elf32-little"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(oxl_recognize_format(h.get(), OXL_KIND_ARCHIVE));
  std::vector<std::string> names;
  for (oxl *m = oxl_next_archive_member(h.get(), nullptr); m != nullptr; m = oxl_next_archive_member(h.get(), m)) {
    ASSERT_TRUE(oxl_recognize_format(m, OXL_KIND_OBJECT));
    EXPECT_EQ(m->xvec, &elf32_le_vec);
    names.push_back(m->filename);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"i386.o", "comdat.o"}));
}

}  // namespace

namespace {

TEST(ElfSections, SymbolTableWithoutBytesIsNotRecorded) {
  bool ok = false;
  Handle h = open_object(fixture("symtab_empty.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(elf_data(h.get())->symtab_section_index, 0u);
  EXPECT_EQ(elf_data(h.get())->section_headers[2]->sh_info, 0u);
  EXPECT_EQ(h->flags & OXL_FILE_HAS_SYMBOLS, 0u);
  EXPECT_EQ(h->xvec->symtab_storage_size(h.get()), 8);
}

TEST(ElfSections, RelocationsAgainstTheDynamicTableOfAnObjectStaySections) {
  bool ok = false;
  Handle h = open_object(fixture("rel_dynsym.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  asection *rel = oxl_find_section(h.get(), ".rel.text");
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(oxl_find_section(h.get(), ".text")->reloc_count, 0u);
  EXPECT_NE(oxl_find_section(h.get(), ".dynsym"), nullptr);
  EXPECT_NE(oxl_find_section(h.get(), ".dynstr"), nullptr);
}

// A relocation section attaches to its target whether the target comes
// before it (already made) or after it (made on the spot, so ahead of the
// sections between them in the list).
TEST(ElfSections, RelocationSectionsReachTargetsBeforeAndAfterThem) {
  bool ok = false;
  Handle h = open_object(fixture("rel_order.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(section_names(h.get()), (std::vector<std::string>{".text", ".late", ".data"}));
  struct Target {
    const char *name;
    unsigned relocs;
    file_ptr rel_filepos;
  };
  const Target targets[] = {{".text", 2, 0x9c}, {".late", 3, 0x68}, {".data", 1, 0x94}};
  for (const Target &t : targets) {
    SCOPED_TRACE(t.name);
    asection *sec = oxl_find_section(h.get(), t.name);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->reloc_count, t.relocs);
    EXPECT_NE(sec->flags & SEC_HAS_RELOCS, 0u);
    EXPECT_EQ(sec->rel_filepos, t.rel_filepos);
  }
}

// The flags a non-loaded section takes from its name alone, names near
// each prefix included; a loaded one takes none of them.
TEST(ElfSections, NamesMarkDebugAndOctetSizedSections) {
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  constexpr flagword kBoth = SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS;
  struct {
    const char *name;
    std::uint64_t sh_flags;
    flagword want;
  } cases[] = {
      {".debug_info", 0, kBoth},
      {".debugx", 0, kBoth},
      {".zdebug_line", 0, kBoth},
      {".gnu.debuglto_.debug_info", 0, kBoth},
      {".gnu.debuglto_.debug", 0, 0},
      {".gnu.linkonce.wi.f", 0, kBoth | SEC_ONE_COPY},
      {".gnu.linkonce.t.f", 0, SEC_ONE_COPY},
      {".gnu.linkonce.t.f", SHF_GROUP, 0},
      {".gnu.build.attributes.x", 0, SEC_SIZES_IN_OCTETS},
      {".note.gnu.property", 0, SEC_SIZES_IN_OCTETS},
      {".note.GNU-stack", 0, 0},
      {".line", 0, SEC_DEBUG_INFO},
      {".stabstr", 0, SEC_DEBUG_INFO},
      {".gdb_index", 0, SEC_DEBUG_INFO},
      {".gdb_indexx", 0, 0},
      {".dwo", 0, 0},
      {"debug_info", 0, 0},
      {".", 0, 0},
      {"", 0, 0},
      {".debug_info", SHF_ALLOC, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Elf_Internal_Shdr hdr{};
    hdr.sh_type = SHT_PROGBITS;
    hdr.sh_flags = c.sh_flags;
    ASSERT_TRUE(_oxl_elf_section_from_header(h.get(), &hdr, c.name, 1));
    ASSERT_NE(hdr.section, nullptr);
    EXPECT_EQ(hdr.section->flags & (kBoth | SEC_ONE_COPY), c.want);
  }
}

TEST(ElfSections, SpecialSectionTable) {
  const elf_special_section_row *row = nullptr;
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  struct {
    const char *name;
    bool rela;
    std::uint32_t type;
  } cases[] = {
      {".bss.x", false, SHT_NOBITS},  {".data1", false, SHT_PROGBITS}, {".rel.text", false, SHT_REL},
      {".rela.text", true, SHT_RELA}, {".stabstr", false, SHT_STRTAB}, {".note.foo", false, SHT_NOTE},
      {".text.hot", false, SHT_PROGBITS},
  };
  for (const auto &c : cases) {
    asection fake{};
    fake.name = c.name;
    fake.use_rela_p = c.rela;
    row = _oxl_elf_special_section_attrs(h.get(), &fake);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->type, c.type) << c.name;
  }
  asection fake{};
  fake.name = ".bssx";
  EXPECT_EQ(_oxl_elf_special_section_attrs(h.get(), &fake), nullptr);
  fake.name = ".relx";
  fake.use_rela_p = 1;
  // With RELA in use a REL row matches only the exact name or name + '.'.
  row = _oxl_elf_special_section_attrs(h.get(), &fake);
  EXPECT_TRUE(row == nullptr || row->type != SHT_REL);
}

// Sections read from headers get their symbol when it is first asked for;
// it must be the symbol a section made otherwise gets at once, whether it
// is asked for before or after the section is renamed.
TEST(ElfSections, SectionSymbolsMadeOnFirstAskMatchThoseMadeAtOnce) {
  bool ok = false;
  Handle h = open_object(fixture("arm_le.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  asection *made = oxl_make_new_section(h.get(), ".made.at.once");
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made->symbol, nullptr);
  for (asection *s = h->sections; s != nullptr; s = s->next) {
    SCOPED_TRACE(s->name);
    asymbol *sym = oxl_section_symbol(s);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(oxl_section_symbol(s), sym);
    EXPECT_EQ(s->symbol, sym);
    EXPECT_EQ(oxl_section_symbol_ptr(s), s->symbol_ptr_ptr);
    EXPECT_EQ(*s->symbol_ptr_ptr, sym);
    EXPECT_EQ(sym->name, s->name);
    EXPECT_EQ(sym->section, s);
    EXPECT_EQ(sym->value, made->symbol->value);
    EXPECT_EQ(sym->flags, made->symbol->flags);
    EXPECT_EQ(sym->owner, h.get());
  }
  EXPECT_EQ(oxl_section_symbol(oxl_abs_section_ptr), oxl_abs_section_ptr->symbol);

  // A linker input's ".zdebug" sections are renamed as they are made; the
  // symbol keeps the name the section was made with, as one made at once.
  const char *const asks[] = {"before", "after"};
  for (const char *when : asks) {
    SCOPED_TRACE(when);
    oxl_clear_thread_error();
    Handle in(oxl_open_for_read(fixture("i386_zlibgnu.o").c_str(), "elf32-little"));
    ASSERT_NE(in, nullptr);
    in->flags |= OXL_FILE_DECOMPRESS;
    in->state.linker_input = 1;
    ASSERT_TRUE(oxl_recognize_format(in.get(), OXL_KIND_OBJECT));
    asection *str = oxl_find_section(in.get(), ".debug_str");
    ASSERT_NE(str, nullptr);
    asymbol *sym = oxl_section_symbol(str);
    ASSERT_NE(sym, nullptr);
    EXPECT_STREQ(sym->name, ".zdebug_str");
    if (std::strcmp(when, "after") == 0) {
      oxl_change_section_name(str, ".debug_str.renamed");
      EXPECT_EQ(oxl_section_symbol(str), sym);
      EXPECT_STREQ(sym->name, ".zdebug_str");
    }
  }
  // Renamed before any ask: the symbol still takes the name made with.
  Handle again = open_object(fixture("arm_le.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  asection *text = oxl_find_section(again.get(), ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->symbol, nullptr);
  oxl_change_section_name(text, ".text.renamed");
  ASSERT_NE(oxl_section_symbol(text), nullptr);
  EXPECT_STREQ(text->symbol->name, ".text");
}

// A link input's plain sections are made in one piece of blocks: each
// record starts a cache line, and its ELF data follows it within its own
// block, before the next record.
TEST(ElfSections, LinkInputRecordsInBlocksStartLinesAndKeepApart) {
  for (const char *file : {"arm_le.o", "i386.o", "comdat.o"}) {
    SCOPED_TRACE(file);
    oxl_clear_thread_error();
    Handle in(oxl_open_for_read(fixture(file).c_str(), "elf32-little"));
    ASSERT_NE(in, nullptr);
    in->state.linker_input = 1;
    ASSERT_TRUE(oxl_recognize_format(in.get(), OXL_KIND_OBJECT));
    const std::size_t data_size = elf_backend_of(in.get())->section_data_size;
    const std::size_t stride = _oxl_section_block_size(data_size);
    EXPECT_GE(stride, sizeof(section_hash_entry) + data_size);
    std::vector<const char *> records;
    unsigned aligned = 0;
    for (asection *s = in->sections; s != nullptr; s = s->next) {
      const char *record = reinterpret_cast<const char *>(s);
      records.push_back(record);
      if (reinterpret_cast<std::uintptr_t>(record) % 64 == 0) aligned++;
      EXPECT_EQ(static_cast<const char *>(s->format_data), record + sizeof(asection)) << s->name;
    }
    ASSERT_GE(records.size(), 2u);
    // Most come from the piece; the others (sections of other kinds, or
    // made out of their turn) are made one by one.
    EXPECT_GT(2 * aligned, records.size());
    std::sort(records.begin(), records.end());
    for (std::size_t i = 1; i < records.size(); i++)
      EXPECT_GE(static_cast<std::size_t>(records[i] - records[i - 1]), sizeof(asection) + data_size);
  }
}

// Section names are read straight from the section-name table once it is in
// memory; a name at its very end or past it, or a table without its final
// NUL, must come out as the table's own lookup answers.
TEST(ElfSections, SectionNamesAtAndPastTheEndOfTheNameTable) {
  // i386.o: 24 headers at 0x688; .strtab (index 1) holds the section names,
  // 294 bytes at 0x560; header 19 is .debug_line, made well after the first.
  constexpr std::size_t kHeaders = 0x688, kNames = 0x560, kNamesSize = 294;
  struct NameCase {
    const char *what;
    std::size_t offset;  // where the patched word lies
    std::uint32_t value;
    bool patch_byte;
    bool recognised;
    const char *name19;   // the name of section 19 when recognised
    const char *message;  // the message reported, or "" for none
  };
  const NameCase cases[] = {
      {"last byte of the table", kHeaders + 19 * 40, kNamesSize - 1, false, true, "", ""},
      {"no name", kHeaders + 19 * 40, 0, false, true, "", ""},
      {"one past the table", kHeaders + 19 * 40, kNamesSize, false, false, nullptr,
       ": invalid string offset 294 >= 294 for section `.strtab'"},
      {"far past the table", kHeaders + 19 * 40, 0x7fffffff, false, false, nullptr,
       ": invalid string offset 2147483647 >= 294 for section `.strtab'"},
      // The table is mended as it is read, and the names then hold.
      {"table without its final NUL", kNames + kNamesSize - 1, 'x', true, true, ".debug_line",
       ": string table [1] is corrupt"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = read_file(fixture("i386.o"));
    if (c.patch_byte)
      bytes[c.offset] = static_cast<unsigned char>(c.value);
    else
      put32le(bytes, c.offset, c.value);
    TempFile tmp(bytes);
    MessageCapture capture;
    bool ok = false;
    Handle h = open_object(tmp.path(), "elf32-little", &ok);
    EXPECT_EQ(ok, c.recognised) << capture.all();
    if (c.recognised) {
      asection *sec = oxl_elf_section_of_index(h.get(), 19);
      ASSERT_NE(sec, nullptr);
      EXPECT_STREQ(sec->name, c.name19);
    }
    if (c.message[0] == '\0')
      EXPECT_EQ(capture.all(), "");
    else
      EXPECT_TRUE(capture.saw(tmp.path() + c.message)) << capture.all();
  }
}

}  // namespace

namespace {

// Renames the section named FROM of i386.o to TO (no longer than FROM) in
// the name table's bytes, and gives byte 4 of its contents the value BYTE4,
// which tells slim LTO objects from fat ones, making the section at least
// the 8 bytes the classification reads.
std::vector<unsigned char> i386_with_section_renamed(const std::string &from, const std::string &to, int byte4) {
  std::vector<unsigned char> bytes = read_file(fixture("i386.o"));
  Handle first = open_object(fixture("i386.o"), "elf32-little");
  asection *sec = first != nullptr ? oxl_find_section(first.get(), from.c_str()) : nullptr;
  if (sec == nullptr || to.size() > from.size()) return {};
  const std::string needle = from + '\0';
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (at == bytes.end()) return {};
  std::fill(at, at + static_cast<std::ptrdiff_t>(from.size()), 0);
  std::copy(to.begin(), to.end(), at);
  if (byte4 >= 0) {
    bytes[static_cast<std::size_t>(sec->filepos) + 4] = static_cast<unsigned char>(byte4);
    const std::size_t header = get32le(bytes, 0x20) + std::size_t{elf_section_data(sec)->elf_index} * 40;
    if (get32le(bytes, header + 20) < 8) put32le(bytes, header + 20, 8);
  }
  return bytes;
}

TEST(ElfSections, LtoObjectsAreClassifiedByTheirSectionNames) {
  struct {
    const char *from;
    const char *to;
    int byte4;
    std::uint32_t want;
  } cases[] = {
      {".rodata.str1.1", ".gnu.lto_.lto.", 1, OXL_LTO_SLIM_IR},  // an allocated section
      {".rodata.str1.1", ".gnu.lto_.lto.", 0, OXL_LTO_FAT_IR},
      {".debug_str_offsets", ".gnu.lto_.lto.main", 7, OXL_LTO_SLIM_IR},
      {".debug_str_offsets", ".gnu_object_only", -1, OXL_LTO_MIXED},
      {".comment", ".gnu_obj", -1, OXL_LTO_PLAIN},
      {".comment", ".gnu.lto", -1, OXL_LTO_PLAIN},
      {".comment", ".gnv.lto", -1, OXL_LTO_PLAIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    std::vector<unsigned char> bytes = i386_with_section_renamed(c.from, c.to, c.byte4);
    ASSERT_FALSE(bytes.empty());
    TempFile tmp(bytes);
    bool ok = false;
    Handle h = open_object(tmp.path(), "elf32-little", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(h->state.lto_class, c.want);
    if (c.want == OXL_LTO_MIXED) {
      ASSERT_NE(h->object_only_section, nullptr);
      EXPECT_STREQ(h->object_only_section->name, c.to);
    }
  }
  bool ok = false;
  Handle mixed = open_object(OXL_FIXTURES_DIR "/formats/lto.mixed.o", "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mixed->state.lto_class, OXL_LTO_MIXED);
}

// A file whose sections all came from its headers without a ".gnu" name is
// plain without a walk of them; a section named so later, by a rename or
// by a maker other than the reader's, is still found.
TEST(ElfSections, LtoNamesGivenOutsideTheReaderAreFound) {
  enum class Way { none, rename, make };
  for (Way way : {Way::none, Way::rename, Way::make}) {
    SCOPED_TRACE(static_cast<int>(way));
    Handle h = open_object(fixture("i386.o"), "elf32-little");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state.lto_class, OXL_LTO_PLAIN);
    EXPECT_FALSE(h->state.gnu_section_named);
    asection *named = nullptr;
    if (way == Way::rename) {
      named = oxl_find_section(h.get(), ".comment");
      ASSERT_NE(named, nullptr);
      oxl_change_section_name(named, ".gnu_object_only");
    } else if (way == Way::make) {
      named = oxl_make_new_section_with_flags(h.get(), ".gnu_object_only", SEC_FILE_CONTENTS);
      ASSERT_NE(named, nullptr);
    }
    h->state.lto_class = OXL_LTO_UNCLASSIFIED;
    oxl_classify_lto_content(h.get());
    EXPECT_EQ(h->state.lto_class, way == Way::none ? OXL_LTO_PLAIN : OXL_LTO_MIXED);
    EXPECT_EQ(h->object_only_section, named);
  }
}

}  // namespace
