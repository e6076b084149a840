// ARM relocation howtos: rows by type, refusal of types without a row, the
// library-code map and the name search.
#include "arm/arm_test_support.h"
#include "objlib/arm/elf32_arm.h"
#include "oxl_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace armtest;

// Relocation descriptions are looked up by type number, by generic code and by name, and the three
// ways must lead to the same table rows. Unknown types must fail with an error and a message, both
// for a hand-made relocation and when a whole object file is read. The helper here packs a type
// into a relocation and returns the row found, or null after a refusal. Further tests read real
// sections through the target's own readers and sort dynamic relocations into classes.
const reloc_howto_type *howto_of(oxl *handle, unsigned type, bool *ok)
{
  arelent rel{};
  Elf_Internal_Rela rela{};
  rela.r_info = (7u << 8) | type;   // the symbol index must not matter
  *ok = elf32_arm_set_howto(handle, &rel, &rela);
  return rel.howto;
}

// Types such as 99 and 112 do have a row, but one without a name: the lookup succeeds and callers
// must be ready for a null reloc_name. The null handle is enough here because no message has to
// name a file.
TEST(ArmHowto, RowsByType)
{
  struct { unsigned type; const char *name; } rows[] = {
    {0, "R_ARM_NONE"}, {1, "R_ARM_PC24"}, {28, "R_ARM_CALL"}, {99, nullptr},
    {100, "R_ARM_GNU_VTENTRY"}, {112, nullptr}, {128, nullptr}, {129, "R_ARM_THM_TLS_DESCSEQ"},
    {131, nullptr}, {138, "R_ARM_THM_BF18"}, {160, "R_ARM_IRELATIVE"},
    {167, "R_ARM_TLS_IE32_FDPIC"}, {252, "R_ARM_RREL32"}, {255, "R_ARM_RBASE"},
  };
  MessageCapture mc;
  for (auto r : rows) {
    bool ok = false;
    const reloc_howto_type *h = howto_of(nullptr, r.type, &ok);
    ASSERT_TRUE(ok) << r.type;
    ASSERT_NE(h, nullptr) << r.type;
    EXPECT_EQ(h->reloc_number, r.type);
    if (r.name == nullptr)
      EXPECT_EQ(h->reloc_name, nullptr) << r.type;
    else
      EXPECT_STREQ(h->reloc_name, r.name);
  }
  EXPECT_TRUE(messages.empty());
}

TEST(ArmHowto, RowFields)
{
  const reloc_howto_type *thm_call = elf32_arm_howto_for_type(R_ARM_THM_CALL);
  EXPECT_EQ(thm_call->field_octets, 4u);
  EXPECT_EQ(thm_call->value_bits, 24u);
  EXPECT_EQ(thm_call->value_shift, 1u);
  EXPECT_EQ(thm_call->overflow_rule, OVERFLOW_AS_SIGNED);
  EXPECT_TRUE(thm_call->is_pc_relative);
  EXPECT_TRUE(thm_call->pc_offset_included);
  EXPECT_FALSE(thm_call->addend_in_contents);
  // The mask has as many set bits as the value: 0x7ff in the upper halfword gives 11 and 0x2fff in
  // the lower gives 13, together the 24 of value_bits.
  EXPECT_EQ(thm_call->field_mask, 0x7ff2fffu);

  const reloc_howto_type *alu = elf32_arm_howto_for_type(R_ARM_ALU_PCREL_15_8);
  EXPECT_EQ(alu->field_lsb, 8u);
  EXPECT_EQ(alu->value_bits, 12u);

  const reloc_howto_type *got = elf32_arm_howto_for_type(R_ARM_TLS_GOTDESC);
  EXPECT_EQ(got->reloc_hook, nullptr);
  EXPECT_TRUE(got->addend_in_contents);

  const reloc_howto_type *funcdesc = elf32_arm_howto_for_type(R_ARM_FUNCDESC_VALUE);
  EXPECT_EQ(funcdesc->value_bits, 64u);
  EXPECT_EQ(funcdesc->contents_addend_mask, 0u);
  EXPECT_EQ(funcdesc->field_mask, 0xffffffffu);

  const reloc_howto_type *target2 = elf32_arm_howto_for_type(R_ARM_TARGET2);
  EXPECT_FALSE(target2->is_pc_relative);
  EXPECT_TRUE(target2->pc_offset_included);

  // The type is the low byte of r_info, so 256 values cover every type a relocation can carry.
  // Gaps in the table return null and are passed over.
  for (unsigned type = 0; type < 256; ++type)
    if (const reloc_howto_type *h = elf32_arm_howto_for_type(type)) {
      EXPECT_FALSE(h->negate_value) << type;
      EXPECT_FALSE(h->install_keeps_addend) << type;
    }
}

TEST(ArmHowto, TypesWithoutRowAreRefused)
{
  oxl *handle = _oxl_handle_create();
  ASSERT_NE(handle, nullptr);
  handle->filename = "rel.o";
  // These types lie just outside the runs of rows: 138, 160, 167 and 252 are accepted above. The
  // error is cleared and ok starts true, so stale values cannot pass for a refusal.
  for (unsigned type : {139u, 159u, 168u, 251u}) {
    MessageCapture mc;
    oxl_set_error(OXL_E_NONE);
    bool ok = true;
    EXPECT_EQ(howto_of(handle, type, &ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
    char expected[64];
    std::snprintf(expected, sizeof expected, "rel.o: unsupported relocation type %#x", type);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], expected);
  }
  _oxl_handle_destroy(handle);
}

TEST(ArmHowto, Codes)
{
  struct { oxl_reloc_code code; unsigned type; } cases[] = {
    {OXL_RELOC_NONE, R_ARM_NONE},
    {OXL_RELOC_32, R_ARM_ABS32},
    {OXL_RELOC_ARM_PCREL_CALL, R_ARM_CALL},
    {OXL_RELOC_ARM_PLT32, R_ARM_PLT32},
    {OXL_RELOC_ARM_IRELATIVE, R_ARM_IRELATIVE},
    {OXL_RELOC_ARM_TLS_IE32_FDPIC, R_ARM_TLS_IE32_FDPIC},
    {OXL_RELOC_VTABLE_INHERIT, R_ARM_GNU_VTINHERIT},
    {OXL_RELOC_ARM_THUMB_BF19, R_ARM_THM_BF18},
    {OXL_RELOC_THUMB_PCREL_BRANCH7, R_ARM_THM_JUMP6},
  };
  for (auto c : cases) {
    const reloc_howto_type *h = elf32_arm_howto_for_code(nullptr, c.code);
    ASSERT_NE(h, nullptr) << c.code;
    EXPECT_EQ(h->reloc_number, c.type) << c.code;
    // The pointers are compared, so a code must lead to the very row its type leads to, not to an
    // equal copy.
    EXPECT_EQ(h, elf32_arm_howto_for_type(c.type));
  }
  // Codes of other processors and the markers find nothing.
  for (oxl_reloc_code code : {OXL_RELOC_CTOR, OXL_RELOC_64, OXL_RELOC_UNINITIALIZED, OXL_RELOC_UNUSED})
    EXPECT_EQ(elf32_arm_howto_for_code(nullptr, code), nullptr) << code;

  // Exactly the 99 codes this back end answers.
  int answered = 0;
  // The count relies on OXL_RELOC_UNUSED being the highest code. Adding or removing a mapping
  // changes the total expected below.
  for (int code = 0; code <= OXL_RELOC_UNUSED; ++code)
    answered += elf32_arm_howto_for_code(nullptr, static_cast<oxl_reloc_code>(code)) != nullptr;
  EXPECT_EQ(answered, 99);
}

// The search ignores case and compares whole names, so R_ARM_CALLX does not match R_ARM_CALL. It
// also has to step over the rows whose name is null.
TEST(ArmHowto, Names)
{
  const reloc_howto_type *call = elf32_arm_howto_for_name(nullptr, "r_arm_call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->reloc_number, R_ARM_CALL);
  const reloc_howto_type *rpc24 = elf32_arm_howto_for_name(nullptr, "R_ARM_RPC24");
  ASSERT_NE(rpc24, nullptr);
  EXPECT_EQ(rpc24, elf32_arm_howto_for_type(254));
  const reloc_howto_type *fdpic = elf32_arm_howto_for_name(nullptr, "R_ARM_GOTOFFFUNCDESC");
  ASSERT_NE(fdpic, nullptr);
  EXPECT_EQ(fdpic->reloc_number, 162u);
  EXPECT_EQ(elf32_arm_howto_for_name(nullptr, ""), nullptr);
  EXPECT_EQ(elf32_arm_howto_for_name(nullptr, "R_ARM_CALLX"), nullptr);
}

// Reads a section's relocations the way the debug readers do; -1 on failure.
long read_relocs(oxl *handle, asection *sec, std::vector<asymbol *> &symbols, std::vector<arelent *> &relocs)
{
  long storage = handle->xvec->symtab_storage_size(handle);
  // A size of zero or less falls back to 8 bytes, and one spare slot is added, so the reader
  // always gets a real array. The symbols are read first because the relocation reader takes them
  // as input.
  symbols.assign(static_cast<std::size_t>(storage > 0 ? storage : 8) / sizeof(asymbol *) + 1, nullptr);
  if (handle->xvec->read_symbol_table(handle, symbols.data()) < 0)
    return -1;
  long size = oxl_section_reloc_array_size(handle, sec);
  if (size < 0)
    return -1;
  relocs.assign(static_cast<std::size_t>(size) / sizeof(arelent *) + 1, nullptr);
  return oxl_read_section_relocs(handle, sec, relocs.data(), symbols.data());
}

TEST(ArmHowto, RelocationsOfDebugSections)
{
  handle_ptr handle = open_object("thumbv7m-debug.o");
  ASSERT_TRUE(handle);
  MessageCapture mc;
  int abs32 = 0;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_HAS_RELOCS) == 0)
      continue;
    std::vector<asymbol *> symbols;
    std::vector<arelent *> relocs;
    long count = read_relocs(handle.get(), sec, symbols, relocs);
    ASSERT_GE(count, 0) << sec->name;
    for (long i = 0; i < count; ++i) {
      ASSERT_NE(relocs[i]->howto, nullptr) << sec->name;
      ASSERT_NE(relocs[i]->howto->reloc_name, nullptr) << sec->name;
      EXPECT_EQ(std::strncmp(relocs[i]->howto->reloc_name, "R_ARM_", 6), 0) << sec->name;
      if (std::strncmp(sec->name, ".debug_", 7) == 0 && relocs[i]->howto->reloc_number == R_ARM_ABS32)
        ++abs32;
    }
  }
  // Without this check the test would also pass if no section had relocations and the loop body
  // never ran.
  EXPECT_GT(abs32, 0);
  EXPECT_TRUE(messages.empty());
}

// With no link info there is no symbol table to consult, so the type alone decides the class. Once
// an output is given, a symbol that is an indirect function overrides the type: ABS32 moves from
// class 0 to class 3.
TEST(ArmHowto, DynamicRelocationClasses)
{
  auto cls = [](const oxl_link_info *info, std::uint64_t sym, unsigned type) {
    Elf_Internal_Rela rela{};
    rela.r_info = (sym << 8) | type;
    return elf32_arm_dynamic_reloc_class(info, nullptr, &rela);
  };
  EXPECT_EQ(cls(nullptr, 0, R_ARM_RELATIVE), 1);
  EXPECT_EQ(cls(nullptr, 3, R_ARM_COPY), 2);
  EXPECT_EQ(cls(nullptr, 0, R_ARM_IRELATIVE), 3);
  EXPECT_EQ(cls(nullptr, 3, R_ARM_JUMP_SLOT), 4);
  EXPECT_EQ(cls(nullptr, 3, R_ARM_ABS32), 0);

  // With an output whose .dynsym holds an indirect function at index 1.
  handle_ptr templ = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(templ);
  handle_ptr out(oxl_make_empty_handle("out.so", templ.get()));
  ASSERT_TRUE(out);
  asection *dynsym = oxl_make_new_section(out.get(), ".dynsym");
  ASSERT_NE(dynsym, nullptr);
  // Room for two 16-byte ELF32 symbols. The one written at byte 16 has index 1, and index 9 used
  // below is past the end.
  oxl_byte symbols[32] = {};
  Elf_Internal_Sym ifunc{};
  ifunc.st_info = (1 << 4) | STT_GNU_IFUNC;
  ifunc.st_shndx = 1;
  oxl_elf32_swap_symbol_out(out.get(), &ifunc, symbols + 16, nullptr);
  dynsym->contents = symbols;
  dynsym->size = sizeof symbols;
  oxl_link_info info{};
  info.output_handle = out.get();
  MessageCapture mc;
  EXPECT_EQ(cls(&info, 1, R_ARM_ABS32), 3);
  EXPECT_EQ(cls(&info, 0, R_ARM_JUMP_SLOT), 4);
  EXPECT_TRUE(messages.empty());
  // An index past the table is reported and the type decides.
  EXPECT_EQ(cls(&info, 9, R_ARM_JUMP_SLOT), 4);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "out.so symbol number 9 references nonexistent SHT_SYMTAB_SHNDX section"});
  // The bytes belong to a local array that is destroyed before the output handle, so the section
  // must let go of them first.
  dynsym->contents = nullptr;
  dynsym->size = 0;
}

// The file opens normally and fails only when its relocations are read. A negative count could
// also come from the symbol table, so the error and the message, with 139 printed as 0x8b, pin
// down the cause.
TEST(ArmHowto, FileWithTypeWithoutRow)
{
  handle_ptr handle = open_object("reloc_type_139.o");
  ASSERT_TRUE(handle);
  asection *text = oxl_find_section(handle.get(), ".text");
  ASSERT_NE(text, nullptr);
  MessageCapture mc;
  oxl_set_error(OXL_E_NONE);
  std::vector<asymbol *> symbols;
  std::vector<arelent *> relocs;
  EXPECT_LT(read_relocs(handle.get(), text, symbols, relocs), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], fixture("reloc_type_139.o") + ": unsupported relocation type 0x8b");
}

} // namespace
