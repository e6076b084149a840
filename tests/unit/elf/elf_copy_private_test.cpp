// Copying ELF private data into an output: pseudo section indices of
// absolute symbols, the header's flags, identification bytes and
// attributes, section header types and flags, the links of special
// headers, and the trimming of groups whose members were dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf/elf_test_support.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

using elftest::Handle;
using elftest::MessageCapture;

Handle arm_object(const char *name) {
  return elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/" + name, nullptr);
}

Handle output_like(oxl *templ, const char *name = "out.o") { return Handle(oxl_make_empty_handle(name, templ)); }

TEST(ElfCopyPrivate, AbsoluteSymbolsNamingTables) {
  Handle in = arm_object("armv7a-none-eabi.o");
  ASSERT_TRUE(in);
  Handle out = output_like(in.get());
  const elf_file_data *d = elf_data(in.get());
  // Index 0 would make the first case the same as the later one that expects 0 to stay 0.
  ASSERT_NE(d->symtab_section_index, 0u);
  const std::uint32_t text_index = elf_section_data(oxl_find_section(in.get(), ".text"))->elf_index;
  // An absolute symbol may hold the number of a table that sits elsewhere in the output, so the
  // number is swapped for a pseudo index naming the table's role. Numbers of other sections pass
  // through. The last case repeats the symbol table's number on a symbol in a real section, where
  // it must stay.
  struct Case {
    std::uint32_t shndx;
    asection *section;
    std::uint32_t expected;
  } cases[] = {
      {d->symtab_section_index, oxl_abs_section_ptr, ELF_PSEUDO_SYMTAB},
      {d->symbol_table_header.sh_link, oxl_abs_section_ptr, ELF_PSEUDO_STRTAB},
      // clang keeps section and symbol names in one table: the string
      // table's pseudo index comes first.
      {d->header.shstrndx, oxl_abs_section_ptr,
       d->header.shstrndx == d->symbol_table_header.sh_link ? ELF_PSEUDO_STRTAB : ELF_PSEUDO_SHSTRTAB},
      {text_index, oxl_abs_section_ptr, text_index},
      {0, oxl_abs_section_ptr, 0},
      {d->symtab_section_index, in->sections, d->symtab_section_index},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shndx);
    asymbol *isym = _oxl_elf_alloc_symbol(in.get());
    asymbol *osym = _oxl_elf_alloc_symbol(out.get());
    ASSERT_TRUE(isym && osym);
    isym->section = c.section;
    elf_symbol_of(isym)->internal_elf_sym.st_shndx = c.shndx;
    // The output symbol starts with the same number, as after a plain copy, so a changed value can
    // come only from the call under test.
    elf_symbol_of(osym)->internal_elf_sym.st_shndx = c.shndx;
    EXPECT_TRUE(_oxl_elf_copy_symbol_fields(in.get(), isym, out.get(), osym));
    EXPECT_EQ(elf_symbol_of(osym)->internal_elf_sym.st_shndx, c.expected);
  }
}

TEST(ElfCopyPrivate, FileData) {
  Handle in = arm_object("osabi_linux_armv7a.o");
  ASSERT_TRUE(in);
  Handle out = output_like(in.get());
  // Distinct nonzero values are planted in the input, so the checks below cannot pass on fields
  // that were simply left zero.
  elf_data(in.get())->header.ident[EI_ABIVERSION] = 2;
  elf_data(in.get())->gp = 0x1234;
  EXPECT_TRUE(_oxl_elf_copy_file_data(in.get(), out.get()));
  const elf_file_data *o = elf_data(out.get());
  EXPECT_EQ(o->header.flags, elf_data(in.get())->header.flags);
  EXPECT_EQ(o->header.ident[EI_OSABI], elf_data(in.get())->header.ident[EI_OSABI]);
  EXPECT_EQ(o->header.ident[EI_ABIVERSION], 2);
  EXPECT_EQ(o->gp, 0x1234u);
  EXPECT_EQ(oxl_elf_obj_attr_size(out.get()), oxl_elf_obj_attr_size(in.get()));
  EXPECT_EQ(oxl_elf_obj_attr_int_value(out.get(), ATTR_VENDOR_CPU, 6), oxl_elf_obj_attr_int_value(in.get(), ATTR_VENDOR_CPU, 6));

  // Flags already set on the output stay; a zero ABI version is not copied.
  Handle second = output_like(in.get(), "second.o");
  elf_data(second.get())->header.flags = 0x77;
  elf_data(second.get())->header.ident[EI_ABIVERSION] = 5;
  // The marker that protects the output's flags lives in the output state, so that must exist
  // before it can be set.
  ASSERT_NE(elf_data(second.get())->output_state, nullptr);
  // This marker makes 0x77 count as already chosen. The input's flags would otherwise replace it,
  // as they did for the first output.
  elf_data(second.get())->output_state->private_flags_set = true;
  elf_data(in.get())->header.ident[EI_ABIVERSION] = 0;
  EXPECT_TRUE(_oxl_elf_copy_file_data(in.get(), second.get()));
  EXPECT_EQ(elf_data(second.get())->header.flags, 0x77u);
  EXPECT_EQ(elf_data(second.get())->header.ident[EI_ABIVERSION], 5);
}

TEST(ElfCopyPrivate, SectionFields) {
  Handle in = arm_object("armv7a-none-eabi.o");
  ASSERT_TRUE(in);
  Handle out = output_like(in.get());
  asection *isec = oxl_find_section(in.get(), ".ARM.exidx");
  // Either section will do, since the expectations are read from the input's own header and not
  // written out as constants.
  if (isec == nullptr) isec = oxl_find_section(in.get(), ".ARM.attributes");
  ASSERT_NE(isec, nullptr);
  asection *osec = oxl_make_new_section(out.get(), isec->name);
  ASSERT_NE(osec, nullptr);
  // Equal section flags are the condition for taking over the input's header type. The type set
  // just below is there to be overwritten.
  osec->flags = isec->flags;
  // Both bits are forced on in the input so that the copy has known flags to carry, whichever
  // section was found.
  elf_section_data(isec)->own_header.sh_flags |= 0x80000000u | SHF_LINK_ORDER;
  elf_section_data(osec)->own_header.sh_type = SHT_PROGBITS;
  isec->use_rela_p = 1;
  EXPECT_TRUE(_oxl_elf_copy_section_fields(in.get(), isec, out.get(), osec));
  const Elf_Internal_Shdr &oh = elf_section_data(osec)->own_header;
  EXPECT_EQ(oh.sh_type, elf_section_data(isec)->own_header.sh_type);
  EXPECT_EQ(oh.sh_entsize, elf_section_data(isec)->own_header.sh_entsize);
  EXPECT_EQ(oh.sh_flags & 0x80000000u, 0x80000000u);
  EXPECT_EQ(oh.sh_flags & SHF_LINK_ORDER, SHF_LINK_ORDER);
  EXPECT_EQ(oh.sh_flags & SHF_ALLOC, 0u);  // the writer sets it from the section's flags
  EXPECT_EQ(elf_section_data(osec)->linked_section, elf_section_data(isec)->linked_section);
  EXPECT_EQ(osec->use_rela_p, 1u);

  // Flags that differ make the type follow the flags again.
  asection *other = oxl_make_new_section(out.get(), "other");
  // The exclusive or flips a single flag, which is enough of a difference. The type then goes from
  // SHT_NOTE to SHT_NULL, meaning that it is still to be decided, and the input's type is not
  // taken.
  other->flags = isec->flags ^ SEC_NOT_WRITABLE;
  elf_section_data(other)->own_header.sh_type = SHT_NOTE;
  EXPECT_TRUE(_oxl_elf_copy_section_fields(in.get(), isec, out.get(), other));
  EXPECT_EQ(elf_section_data(other)->own_header.sh_type, SHT_NULL);
}

// Output section tables built by hand: [0] null, then the headers given.
void set_headers(oxl *handle, std::vector<Elf_Internal_Shdr> &store) {
  // The table of pointers belongs to the handle, but the headers stay in the caller's vector. That
  // vector must not grow or go away while the handle's headers are in use.
  auto **table = static_cast<Elf_Internal_Shdr **>(oxl_handle_alloc_zeroed(handle, sizeof(void *) * store.size()));
  for (std::size_t i = 0; i < store.size(); i++) table[i] = &store[i];
  elf_data(handle)->section_headers = table;
  elf_data(handle)->section_count = static_cast<std::uint32_t>(store.size());
}

Elf_Internal_Shdr header(std::uint32_t type, std::uint64_t size, std::uint32_t link = 0, std::uint32_t info = 0,
                         std::uint64_t flags = 0) {
  Elf_Internal_Shdr h{};
  h.sh_type = type;
  h.sh_size = size;
  h.sh_link = link;
  h.sh_info = info;
  h.sh_flags = flags;
  // One fixed alignment for all headers built here leaves type, size, links and flags as the
  // differences between them.
  h.sh_addralign = 4;
  return h;
}

TEST(ElfCopyPrivate, SpecialHeaderLinks) {
  Handle templ = arm_object("armv7a-none-eabi.o");
  Handle in = output_like(templ.get(), "in.o");
  Handle out = output_like(templ.get(), "out.o");
  // Input: 1 .strtab (size 40), 2 .symtab linked to 1, 3 a section at 9.
  std::vector<Elf_Internal_Shdr> ih = {header(0, 0), header(SHT_STRTAB, 40), header(SHT_SYMTAB, 32, 1, 2),
                                       header(SHT_PROGBITS, 8)};
  // Output: the string table grew and moved to number 2.
  std::vector<Elf_Internal_Shdr> oh = {header(0, 0), header(SHT_SYMTAB, 48), header(SHT_STRTAB, 64),
                                       header(SHT_NOBITS, 8)};
  set_headers(in.get(), ih);
  set_headers(out.get(), oh);
  MessageCapture mc;
  // Input header 2 links to number 1, a string table. The output's string table is number 2, so
  // the link becomes 2, although the sizes differ, 40 against 64.
  EXPECT_TRUE(elf_copy_special_header_fields(in.get(), out.get(), &ih[2], &oh[1], 1));
  EXPECT_EQ(oh[1].sh_link, 2u);
  EXPECT_EQ(oh[1].sh_info, 2u);  // no SHF_INFO_LINK: copied as it is

  // A NOBITS output keeps the input's values where its own are 0.
  EXPECT_TRUE(elf_copy_special_header_fields(in.get(), out.get(), &ih[2], &oh[3], 3));
  // Here the link is the input's number 1, not translated to 2 as in the call before.
  EXPECT_EQ(oh[3].sh_link, 1u);

  // Number 9 lies past the input's four headers, so there is nothing to look up, and the message
  // names the input file.
  Elf_Internal_Shdr bad = header(SHT_SYMTAB, 32, 9);
  EXPECT_FALSE(elf_copy_special_header_fields(in.get(), out.get(), &bad, &oh[1], 1));
  // A link of 0 has nothing to translate, so this case reaches the info field. SHF_INFO_LINK makes
  // 3 a section number, the input's SHT_PROGBITS section. The output has no header of that type,
  // so the message names the output file.
  Elf_Internal_Shdr info_link = header(SHT_SYMTAB, 32, 0, 3, SHF_INFO_LINK);
  EXPECT_FALSE(elf_copy_special_header_fields(in.get(), out.get(), &info_link, &oh[1], 1));
  // The number at the end of both messages is the output section number given as the last
  // argument, not the bad link.
  EXPECT_EQ(mc.messages(), (std::vector<std::string>{"in.o: invalid sh_link field (9) in section number 1",
                                                     "out.o: failed to find info section for section 1"}));
}

TEST(ElfCopyPrivate, GroupWithEveryMemberDropped) {
  Handle in = arm_object("armv7a-none-eabi.o");
  Handle out = output_like(in.get());
  asection *g = oxl_make_new_section(in.get(), ".group");
  asection *a = oxl_make_new_section(in.get(), ".text.a");
  asection *b = oxl_make_new_section(in.get(), ".text.b");
  asection *og = oxl_make_new_section(out.get(), ".group");
  ASSERT_TRUE(g && a && b && og);
  elf_section_data(g)->own_header.sh_type = SHT_GROUP;
  // Members form a ring: the group points at a, a at b, and b back at a. A walk therefore ends on
  // meeting the first member again, not on a null pointer.
  elf_section_data(g)->next_group_member = a;
  elf_section_data(a)->next_group_member = b;
  elf_section_data(b)->next_group_member = a;
  g->output_section = og;
  // A group section holds a 4-byte flag word and one 4-byte index for each member, so two members
  // give 4 + 2 * 4 = 12.
  og->size = 12;
  // A null output section is how a member is known to have been dropped.
  a->output_section = nullptr;
  b->output_section = nullptr;
  EXPECT_TRUE(_oxl_elf_trim_groups(in.get(), nullptr));
  // Taking off both indices would leave the flag word alone, 4 bytes. A group without members is
  // useless, so it shrinks to 0 and is left out of the output.
  EXPECT_EQ(og->size, 0u);
  EXPECT_NE(og->flags & SEC_OMIT_FROM_OUTPUT, 0u);
}

// An output like the program, with every section but `dropped`.
Handle program_copy(oxl *in, const char *dropped) {
  Handle out = output_like(in, "out");
  for (asection *s = in->sections; s != nullptr; s = s->next) {
    // Clearing comes before the test for the dropped name, so a skipped section ends up with null
    // and not with a pointer from an earlier use.
    s->output_section = nullptr;
    if (dropped != nullptr && std::string(s->name) == dropped) continue;
    asection *o = oxl_make_section_always_with_flags(out.get(), s->name, s->flags);
    if (o == nullptr) return Handle();
    o->size = s->size;
    // Segments are matched to sections by address and size, so the copies need the input's layout
    // before the program headers are worked out.
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    s->output_section = o;
    // An empty handle reports the failure, which callers catch by asserting on the result.
    if (!_oxl_elf_copy_section_fields(in, s, out.get(), o)) return Handle();
  }
  return out;
}

// Flattens the linked segment map in list order, so that entries can be compared with program
// headers by index. The pointers are borrowed from the output, which must stay open while they are
// used.
std::vector<const elf_segment_plan *> plan_of(oxl *out) {
  std::vector<const elf_segment_plan *> entries;
  for (const elf_segment_plan *m = elf_data(out)->output_state->segment_map; m != nullptr; m = m->next)
    entries.push_back(m);
  return entries;
}

TEST(ElfCopyPrivate, ProgramHeadersCopiedOneForOne) {
  Handle in = elftest::open_object(OXL_FIXTURES_DIR "/copy/hello-dyn", nullptr);
  ASSERT_TRUE(in);
  Handle out = program_copy(in.get(), nullptr);
  ASSERT_TRUE(out);
  ASSERT_TRUE(_oxl_elf_copy_headers(in.get(), out.get()));
  std::vector<const elf_segment_plan *> plan = plan_of(out.get());
  const elf_file_data *d = elf_data(in.get());
  // The loop indexes the plan and the program headers with one counter, so a difference in length
  // has to stop the test here.
  ASSERT_EQ(plan.size(), d->header.phnum);
  for (unsigned i = 0; i < plan.size(); i++) {
    SCOPED_TRACE(i);
    const elf_segment_header &p = d->program_headers[i];
    EXPECT_EQ(plan[i]->type, p.p_type);
    EXPECT_EQ(plan[i]->flags, p.p_flags);
    // These marks tell that the values beside them were set on purpose and are not to be worked
    // out from the sections.
    EXPECT_TRUE(plan[i]->flags_given && plan[i]->paddr_given && plan[i]->align_given);
    EXPECT_EQ(plan[i]->paddr, p.p_paddr);
    // Each entry lists the output sections of the input sections it covered.
    for (unsigned k = 0; k < plan[i]->section_count; k++) {
      const asection *o = plan[i]->sections[k];
      // The copy kept the section names, so a name leads from an output section back to its input,
      // whose header is then tested against the original segment.
      const asection *s = oxl_find_section(in.get(), o->name);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->output_section, o);
      EXPECT_TRUE(elf_segment_covers_section(&elf_section_data(s)->own_header, &p, true, false));
    }
    if (p.p_type == PT_GNU_RELRO) {
      // The size of this segment is carried over explicitly, since it cannot be recovered from the
      // sections listed in it.
      EXPECT_TRUE(plan[i]->mem_size_given);
      EXPECT_EQ(plan[i]->mem_size, p.p_memsz);
    }
  }
  // The first PT_LOAD starts with the file header and holds the table.
  const elf_segment_plan *first_load = nullptr;
  for (const elf_segment_plan *m : plan)
    if (m->type == PT_LOAD && first_load == nullptr) first_load = m;
  ASSERT_NE(first_load, nullptr);
  EXPECT_TRUE(first_load->holds_file_header && first_load->holds_program_headers);
}

TEST(ElfCopyPrivate, ProgramHeadersRebuiltWithoutADroppedSection) {
  elftest::MessageCapture mc;
  Handle in = elftest::open_object(OXL_FIXTURES_DIR "/copy/hello-dyn", nullptr);
  ASSERT_TRUE(in);
  // Losing one section means that the segments no longer match the input exactly, so the plan has
  // to be built anew from what is left.
  Handle out = program_copy(in.get(), ".note.gnu.build-id");
  ASSERT_TRUE(out);
  ASSERT_TRUE(_oxl_elf_copy_headers(in.get(), out.get()));
  std::vector<const elf_segment_plan *> plan = plan_of(out.get());
  const elf_file_data *d = elf_data(in.get());
  // Everything but PT_GNU_RELRO, whose extent only a link knows.
  ASSERT_EQ(plan.size(), d->header.phnum - 1u);
  // The plan has one entry fewer than the input has headers, so it gets its own counter, which
  // stands still when PT_GNU_RELRO is skipped.
  unsigned k = 0;
  for (unsigned i = 0; i < d->header.phnum; i++) {
    if (d->program_headers[i].p_type == PT_GNU_RELRO) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[k]->type, d->program_headers[i].p_type);
    if (plan[k]->type == PT_NOTE) {
      // The note segment must shrink to the one note that was kept, without an entry for the
      // dropped build id.
      ASSERT_EQ(plan[k]->section_count, 1u);
      EXPECT_STREQ(plan[k]->sections[0]->name, ".note.ABI-tag");
    }
    k++;
  }
  // Neither the dropped section nor the missing PT_GNU_RELRO is worth a message: the rebuild is an
  // ordinary result of the copy.
  EXPECT_TRUE(mc.messages().empty());
}

// Null arguments are enough, because the answer 0 does not depend on the relocation or its
// section.
TEST(ElfCopyPrivate, PlainRelocClass) { EXPECT_EQ(_oxl_elf_plain_reloc_class(nullptr, nullptr, nullptr), 0); }

}  // namespace
