// Recognition of ARM ELF files: the vector chosen, the machine from the
// architecture note or Tag_CPU_arch, Thumb function symbols, mapping
// symbols, and the twin and registry relations of the eight vectors.
#include "arm/arm_test_support.h"
#include "elf/elf_test_support.h"
#include "objlib/arm/arm_arch.h"
#include "objlib/arm/elf32_arm.h"
#include "oxl_targets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace armtest;

// The format and its arguments are dropped and a fixed word is stored, since the tests ask only
// whether the list is empty. One assertion is enough to fail their messages.empty() checks.
void capture_assertion(const char *, ...) { messages.push_back("assertion"); }

// Keeps the assertions the library raises among the captured messages.
struct AssertionCapture {
  // Installing hands back the handler that was active, so this one initialiser both switches
  // handlers and saves what the destructor puts back, even when an ASSERT macro leaves the test
  // early.
  oxl_assertion_handler previous = oxl_install_assertion_handler(capture_assertion);
  ~AssertionCapture() { oxl_install_assertion_handler(previous); }
};

struct RecognitionCase {
  const char *file;
  const char *vector;
  std::uint64_t machine;
};

// The files are opened with no target name, so the vector is the outcome of detection and not
// something the test asked for. Opening must stay silent too: a captured message or assertion
// fails the case even if vector and machine are right.
TEST(ArmRecognize, ClangObjects)
{
  const RecognitionCase cases[] = {
    {"armv7a-none-eabi.o", "elf32-littlearm", 19},
    {"armebv7a-none-eabi.o", "elf32-bigarm", 19},
    {"thumbv7m-none-eabi.o", "elf32-littlearm", 19},
    {"armv4t-none-eabi.o", "elf32-littlearm", 6},
    // The default vector takes any EI_OSABI and wins detection at once.
    {"fdpic_armv7a.o", "elf32-littlearm", 19},
    {"osabi_linux_armv7a.o", "elf32-littlearm", 19},
  };
  for (const RecognitionCase &c : cases) {
    MessageCapture mc;
    AssertionCapture ac;
    handle_ptr handle = open_object(c.file);
    ASSERT_TRUE(handle) << c.file << ": " << oxl_error_text(oxl_last_error());
    EXPECT_STREQ(handle->xvec->name, c.vector) << c.file;
    EXPECT_EQ(oxl_handle_arch(handle.get()), OXL_ARCH_ARM) << c.file;
    EXPECT_EQ(oxl_handle_mach(handle.get()), c.machine) << c.file;
    EXPECT_TRUE(messages.empty()) << c.file << ": " << (messages.empty() ? "" : messages[0]);
  }
}

// A target name given to open_object is a first choice and not a demand: the open still succeeds
// when that vector refuses the file. A non-null handle therefore proves nothing about the vector,
// and each case has to look at xvec->name.
TEST(ArmRecognize, FdpicVectorNeedsItsOsabi)
{
  // Named explicitly, the FDPIC vector takes a file with EI_OSABI 65 ...
  handle_ptr fdpic = open_object("fdpic_armv7a.o", "elf32-littlearm-fdpic");
  ASSERT_TRUE(fdpic);
  EXPECT_STREQ(fdpic->xvec->name, "elf32-littlearm-fdpic");
  EXPECT_EQ(oxl_handle_mach(fdpic.get()), 19u);
  // ... and refuses any other, which detection then gives to the plain vector.
  for (const char *file : {"osabi_linux_armv7a.o", "armv7a-none-eabi.o"}) {
    handle_ptr other = open_object(file, "elf32-littlearm-fdpic");
    ASSERT_TRUE(other) << file;
    EXPECT_STREQ(other->xvec->name, "elf32-littlearm") << file;
  }
  handle_ptr big = open_object("armebv7a-none-eabi.o", "elf32-bigarm-fdpic");
  ASSERT_TRUE(big);
  EXPECT_STREQ(big->xvec->name, "elf32-bigarm");
}

TEST(ArmRecognize, MachineFromAttributesAndNote)
{
  // The mapping is not one to one: three files share 23, and the two whose names carry cpu_arch_4
  // end at 13 and 9. The note case appears in both byte orders and has to give 6 in each.
  const RecognitionCase cases[] = {
    {"cpu_arch_10.o", "elf32-littlearm", 19},
    // v8.1-A to v8.3-A are valid: they take the closest record, armv8-a,
    // without an assertion report.
    {"cpu_arch_18.o", "elf32-littlearm", 23},
    {"cpu_arch_19.o", "elf32-littlearm", 23},
    {"cpu_arch_20.o", "elf32-littlearm", 23},
    {"cpu_arch_21.o", "elf32-littlearm", 27},
    {"cpu_arch_22.o", "elf32-littlearm", 28},
    {"cpu_arch_4_xscale_wmmx2.o", "elf32-littlearm", 13},
    {"cpu_arch_4_xscale_case.o", "elf32-littlearm", 9},
    // The note wins over Tag_CPU_arch 10.
    {"arch_note_ep9312.o", "elf32-littlearm", 6},
    {"be_arch_note_ep9312.o", "elf32-bigarm", 6},
    // A note whose description runs past the section names nothing.
    {"arch_note_huge_desc.o", "elf32-littlearm", 4},
  };
  for (const RecognitionCase &c : cases) {
    MessageCapture mc;
    AssertionCapture ac;
    handle_ptr handle = open_object(c.file);
    ASSERT_TRUE(handle) << c.file;
    EXPECT_STREQ(handle->xvec->name, c.vector) << c.file;
    EXPECT_EQ(oxl_handle_mach(handle.get()), c.machine) << c.file;
    EXPECT_TRUE(messages.empty()) << c.file << ": " << (messages.empty() ? "" : messages[0]);
  }
}

TEST(ArmRecognize, UnregisteredVariantsAreNotTargets)
{
  for (const char *name : {"elf32-littlearm-nacl", "elf32-bigarm-nacl", "elf32-littlearm-vxworks",
                           "elf32-bigarm-vxworks"}) {
    // The error code outlives a call, so it is cleared first; the code read below then comes from
    // this open and not from an earlier turn of the loop.
    oxl_set_error(OXL_E_NONE);
    // A null handle is the expected result here. ClangObjects opens the same file successfully,
    // which leaves the target name as the cause of the failure.
    handle_ptr handle(oxl_open_for_read(fixture("armv7a-none-eabi.o").c_str(), name));
    EXPECT_FALSE(handle) << name;
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_TARGET) << name;
    EXPECT_STREQ(oxl_error_text(OXL_E_BAD_TARGET), "invalid oxl target");
  }
}

TEST(ArmRecognize, TwinsAndRegistry)
{
  // Each pair is checked from both sides, because a link from little to big says nothing about the
  // link back.
  EXPECT_EQ(elf32_littlearm_vec.other_endian_target, &elf32_bigarm_vec);
  EXPECT_EQ(elf32_bigarm_vec.other_endian_target, &elf32_littlearm_vec);
  EXPECT_EQ(elf32_littlearm_fdpic_vec.other_endian_target, &elf32_bigarm_fdpic_vec);
  EXPECT_EQ(elf32_bigarm_fdpic_vec.other_endian_target, &elf32_littlearm_fdpic_vec);
  EXPECT_EQ(elf32_littlearm_nacl_vec.other_endian_target, &elf32_bigarm_nacl_vec);
  EXPECT_EQ(elf32_bigarm_nacl_vec.other_endian_target, &elf32_littlearm_nacl_vec);
  EXPECT_EQ(elf32_littlearm_vxworks_vec.other_endian_target, &elf32_bigarm_vxworks_vec);
  EXPECT_EQ(elf32_bigarm_vxworks_vec.other_endian_target, &elf32_littlearm_vxworks_vec);
  EXPECT_STREQ(elf32_bigarm_nacl_vec.name, "elf32-bigarm-nacl");

  // Order counts as well as membership: entry i of the registry has to be entry i here, each plain
  // vector directly before its FDPIC partner. Entries after the fourth are not looked at.
  const oxl_target_ops *const expected[] = {&elf32_littlearm_vec, &elf32_littlearm_fdpic_vec,
                                            &elf32_bigarm_vec, &elf32_bigarm_fdpic_vec};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(registered_targets[i], expected[i]) << i;

  for (const oxl_target_ops *v : {&elf32_littlearm_vec, &elf32_bigarm_vec, &elf32_littlearm_fdpic_vec,
                                  &elf32_bigarm_fdpic_vec, &elf32_littlearm_nacl_vec,
                                  &elf32_bigarm_nacl_vec, &elf32_littlearm_vxworks_vec,
                                  &elf32_bigarm_vxworks_vec}) {
    EXPECT_EQ(v->flavour, OXL_FLAVOUR_ELF) << v->name;
    EXPECT_EQ(v->object_flags, 0xcec1ffu) << v->name;
    EXPECT_EQ(v->section_flags, 0x3c1a13fu) << v->name;
    EXPECT_EQ(v->ar_pad_char, '/') << v->name;
    EXPECT_EQ(v->ar_max_namelen, 15) << v->name;
    EXPECT_EQ(v->keep_unused_section_symbols, 1) << v->name;
    // strstr gives null for a name without fdpic, so elf32-bigarm-fdpic expects 128 and
    // elf32-bigarm-nacl expects 1. The expectation hangs on the vector's name.
    EXPECT_EQ(v->match_priority, std::strstr(v->name, "fdpic") ? 128 : 1) << v->name;
    const auto *bed = static_cast<const elf_backend_data *>(v->format_backend_data);
    EXPECT_EQ(bed->e_machine_value, 40u);
    EXPECT_EQ(bed->class_info->read_symbol, elf32_arm_read_symbol);
    EXPECT_EQ(bed->class_info->write_symbol, elf32_arm_write_symbol);
    EXPECT_EQ(bed->class_info->sym_size, 16);
  }
  auto bed = [](const oxl_target_ops &v) { return static_cast<const elf_backend_data *>(v.format_backend_data); };
  // Plain and FDPIC vectors share one flag word, so ei_osabi_value 65 is what sets FDPIC apart
  // here. The nacl word differs from the plain one in bits 14 and 15 (0x4684 against 0x8684), the
  // vxworks word in bits 2 to 5 and 11 (0x4684 against 0x4eb8).
  EXPECT_EQ(bed(elf32_littlearm_vec)->flag_bits, 0x113e4684u);
  EXPECT_EQ(bed(elf32_littlearm_fdpic_vec)->flag_bits, 0x113e4684u);
  EXPECT_EQ(bed(elf32_littlearm_fdpic_vec)->ei_osabi_value, 65u);
  EXPECT_EQ(bed(elf32_littlearm_nacl_vec)->flag_bits, 0x113e8684u);
  EXPECT_EQ(bed(elf32_littlearm_nacl_vec)->os_variant, 3u);
  EXPECT_EQ(bed(elf32_littlearm_vxworks_vec)->flag_bits, 0x113e4eb8u);
  EXPECT_EQ(bed(elf32_littlearm_vxworks_vec)->os_variant, 2u);
  // This is the hook that ExceptionIndexLinkOnCopy calls directly; the plain vector must have it
  // and the nacl vector must not.
  EXPECT_EQ(bed(elf32_littlearm_vec)->os_section_fields_copy, elf32_arm_copy_os_section_fields);
  EXPECT_NE(bed(elf32_littlearm_nacl_vec)->os_section_fields_copy, elf32_arm_copy_os_section_fields);
}

// Reads the handle's symbols into a vector the handle outlives.
std::vector<asymbol *> read_symbols(oxl *handle, std::vector<asymbol *> &storage)
{
  long size = handle->xvec->symtab_storage_size(handle);
  EXPECT_GT(size, 0);
  storage.assign(static_cast<std::size_t>(size) / sizeof(asymbol *) + 1, nullptr);
  long count = handle->xvec->read_symbol_table(handle, storage.data());
  EXPECT_GE(count, 0);
  // EXPECT_GE does not stop the function, so a negative count is turned into 0 here; adding it to
  // begin() would form an invalid range. The null slots after the last symbol are left out of the
  // result.
  return std::vector<asymbol *>(storage.begin(), storage.begin() + (count > 0 ? count : 0));
}

TEST(ArmRecognize, ThumbFunctionsAndMappingSymbols)
{
  handle_ptr handle = open_object("thumbv7m-none-eabi.o");
  ASSERT_TRUE(handle);
  std::vector<asymbol *> storage;
  // These record that the loop met both kinds of symbol. Without them a file with neither would
  // pass with nothing checked.
  bool saw_entry = false, saw_mapping = false;
  for (asymbol *sym : read_symbols(handle.get(), storage)) {
    const Elf_Internal_Sym &esym = elf_symbol_of(sym)->internal_elf_sym;
    if (std::strcmp(sym->name, "entry") == 0) {
      saw_entry = true;
      // The file says 0x1: a Thumb function at 0.
      EXPECT_EQ(sym->value, 0u);
      EXPECT_EQ(esym.st_value, 0u);
      EXPECT_EQ(esym.st_target_internal, BRANCH_TARGET_THUMB);
    }
    if (std::strncmp(sym->name, "$t", 2) == 0) {
      saw_mapping = true;
      EXPECT_NE(sym->flags & SYM_MAPPING, 0u) << sym->name;
    }
  }
  EXPECT_TRUE(saw_entry);
  EXPECT_TRUE(saw_mapping);
}

// The generic writer stores each case just as given, the ARM reader interprets the bytes, the ARM
// writer stores that result, and the generic reader shows what was stored. Crossing the two pairs
// matters: an ARM writer checked only by the ARM reader could hide two errors that cancel out.
TEST(ArmRecognize, SymbolSwaps)
{
  handle_ptr handle = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(handle);
  // info and written_info are whole st_info bytes, with the binding in the high four bits and the
  // type in the low four: 0x12 is a global STT_FUNC. read_type is the type alone.
  struct Case {
    unsigned char info;
    oxl_vma value;
    std::uint32_t shndx;
    oxl_vma read_value;
    unsigned char read_type;
    arm_st_branch_type branch;
    oxl_vma written_value;
    unsigned char written_info;
  } cases[] = {
    // Global Thumb function at 0x8001.
    {0x12, 0x8001, 1, 0x8000, STT_FUNC, BRANCH_TARGET_THUMB, 0x8001, 0x12},
    // ARM function.
    {0x12, 0x8000, 1, 0x8000, STT_FUNC, BRANCH_TARGET_ARM, 0x8000, 0x12},
    // Thumb indirect function keeps its type.
    {0x1a, 0x41, 1, 0x40, STT_GNU_IFUNC, BRANCH_TARGET_THUMB, 0x41, 0x1a},
    // Undefined Thumb function: written with bit 0 clear.
    {0x12, 0x1, 0, 0x0, STT_FUNC, BRANCH_TARGET_THUMB, 0x0, 0x12},
    // STT_ARM_TFUNC reads as a Thumb STT_FUNC with its value unchanged.
    {0x1d, 0x100, 1, 0x100, STT_FUNC, BRANCH_TARGET_THUMB, 0x101, 0x12},
    {0x03, 0x0, 1, 0x0, STT_SECTION, BRANCH_TARGET_LONG, 0x0, 0x03},
    {0x11, 0x7, 1, 0x7, STT_OBJECT, BRANCH_TARGET_UNKNOWN, 0x7, 0x11},
  };
  for (const Case &c : cases) {
    Elf_Internal_Sym in{};
    in.st_info = c.info;
    in.st_value = c.value;
    in.st_shndx = c.shndx;
    in.st_name = 1;
    unsigned char raw[16];
    oxl_elf32_swap_symbol_out(handle.get(), &in, raw, nullptr);
    Elf_Internal_Sym out{};
    ASSERT_TRUE(elf32_arm_read_symbol(handle.get(), raw, nullptr, &out));
    EXPECT_EQ(out.st_value, c.read_value) << int(c.info) << "/" << c.value;
    EXPECT_EQ(out.st_info & 0xf, c.read_type) << int(c.info);
    EXPECT_EQ(out.st_target_internal, c.branch) << int(c.info);

    // The input is the symbol as read, branch type included. For info 0x1d at 0x100 the reader
    // gave a Thumb STT_FUNC at 0x100, so the writer stores 0x101 with info 0x12: the old type does
    // not come back, and bit 0 carries the Thumb mark instead.
    elf32_arm_write_symbol(handle.get(), &out, raw, nullptr);
    Elf_Internal_Sym back{};
    ASSERT_TRUE(oxl_elf32_symbol_from_external(handle.get(), raw, nullptr, &back));
    EXPECT_EQ(back.st_value, c.written_value) << int(c.info);
    EXPECT_EQ(back.st_info, c.written_info) << int(c.info);
  }
}

// The mark depends on the name, the symbol's section and the kind of file together. The names
// marked here are $ and one of a, d or x, followed by the end or a dot. Each false row breaks one
// condition and keeps the others.
TEST(ArmRecognize, MappingMarkOnlyInRelocatableFiles)
{
  handle_ptr handle = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(handle);
  asection *text = oxl_find_section(handle.get(), ".text");
  ASSERT_NE(text, nullptr);
  struct { const char *name; asection *section; flagword file_flags; bool marked; } cases[] = {
    {"$a", text, 0, true},
    {"$a.1", text, 0, true},
    {"$x", text, 0, true},
    {"$d.foo", text, 0, true},
    {"$ab", text, 0, false},
    {"$f", text, 0, false},
    {"$a", oxl_abs_section_ptr, 0, false},
    {"$a", text, OXL_FILE_EXECUTABLE, false},
    {"$t", text, OXL_FILE_DYNAMIC, false},
  };
  const flagword saved = handle->flags;
  for (auto c : cases) {
    elf_symbol_record sym{};
    sym.symbol.name = c.name;
    sym.symbol.section = c.section;
    // Built from the saved flags each time, so OXL_FILE_EXECUTABLE from one row does not carry
    // over to the OXL_FILE_DYNAMIC row.
    handle->flags = saved | c.file_flags;
    elf32_arm_mark_mapping_symbol(handle.get(), &sym);
    EXPECT_EQ((sym.symbol.flags & SYM_MAPPING) != 0, c.marked) << c.name << " " << c.file_flags;
  }
  handle->flags = saved;
}

// The first half changes one symbol step by step, so each expectation depends on the settings made
// before it. The size hook answers 0 for a symbol that does not count as a function.
TEST(ArmRecognize, FunctionSizeAndOutputTypes)
{
  handle_ptr handle = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(handle);
  asection *text = oxl_find_section(handle.get(), ".text");
  ASSERT_NE(text, nullptr);
  elf_symbol_record sym{};
  sym.symbol.section = text;
  sym.symbol.value = 0x20;
  sym.symbol.name = "local_label";
  sym.symbol.flags = SYM_LOCAL;
  sym.internal_elf_sym.st_info = STT_NOTYPE;   // local, no type, size 0
  oxl_vma where = 0;
  // A result of 0 would read as a refusal, so an accepted symbol of size 0 reports 1.
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, text, &where), 1u);
  EXPECT_EQ(where, 0x20u);
  sym.internal_elf_sym.st_other = STV_HIDDEN;
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, text, &where), 0u);
  // Visibility goes back to the default first, so that the mapping name alone is what refuses the
  // symbol.
  sym.internal_elf_sym.st_other = 0;
  sym.symbol.name = "$t.1";
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, text, &where), 0u);
  sym.symbol.name = "f";
  // The binding sits in the high four bits: 1 << 4 with STT_FUNC makes 0x12, a global function.
  // Its own size of 12 is then returned unchanged.
  sym.internal_elf_sym.st_info = (1 << 4) | STT_FUNC;
  sym.internal_elf_sym.st_size = 12;
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, text, &where), 12u);
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, nullptr, &where), 0u);
  sym.internal_elf_sym.st_info = (1 << 4) | STT_OBJECT;
  EXPECT_EQ(elf32_arm_function_symbol_size(&sym.symbol, text, &where), 0u);

  Elf_Internal_Sym s{};
  s.st_info = STT_ARM_TFUNC;
  EXPECT_EQ(elf32_arm_output_symbol_type(&s, STT_FUNC), static_cast<int>(STT_ARM_TFUNC));
  s.st_info = STT_ARM_16BIT;
  EXPECT_EQ(elf32_arm_output_symbol_type(&s, STT_FUNC), static_cast<int>(STT_ARM_16BIT));
  EXPECT_EQ(elf32_arm_output_symbol_type(&s, STT_OBJECT), static_cast<int>(STT_OBJECT));
  EXPECT_EQ(elf32_arm_output_symbol_type(&s, STT_TLS), static_cast<int>(STT_TLS));
  s.st_info = STT_FUNC;
  EXPECT_EQ(elf32_arm_output_symbol_type(&s, STT_NOTYPE), static_cast<int>(STT_NOTYPE));
}

TEST(ArmRecognize, SectionTypesAndFlags)
{
  handle_ptr handle = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(handle);
  EXPECT_NE(oxl_find_section(handle.get(), ".ARM.exidx"), nullptr);
  EXPECT_NE(oxl_find_section(handle.get(), ".ARM.attributes"), nullptr);

  asection sec{};
  Elf_Internal_Shdr hdr{};
  // The hook receives only the header and reaches the section through this pointer, so it has to
  // be set before the call.
  hdr.section = &sec;
  hdr.sh_flags = SHF_ARM_PURECODE;
  EXPECT_TRUE(elf32_arm_translate_section_flags(&hdr));
  EXPECT_NE(sec.flags & SEC_PURE_CODE, 0u);

  Elf_Internal_Shdr out{};
  // The section's flags still hold SEC_PURE_CODE from the step above, and that is where
  // SHF_ARM_PURECODE in the new header comes from. The .ARM.exidx prefix of the name accounts for
  // the type and for SHF_LINK_ORDER.
  sec.name = ".ARM.exidx.text.f";
  EXPECT_TRUE(elf32_arm_fill_section_header(handle.get(), &out, &sec));
  EXPECT_EQ(out.sh_type, SHT_ARM_EXIDX);
  EXPECT_EQ(out.sh_flags, SHF_LINK_ORDER | SHF_ARM_PURECODE);
  // Starting at 1 shows that the value is replaced and not combined: or-ing would leave
  // 0x20000001.
  flagword value = 1;
  EXPECT_TRUE(elf32_arm_section_flag_value("SHF_ARM_PURECODE", &value));
  EXPECT_EQ(value, 0x20000000u);
  // A refused name also clears the value, which held 0x20000000 until this call.
  EXPECT_FALSE(elf32_arm_section_flag_value("SHF_ALLOC", &value));
  EXPECT_EQ(value, 0u);
}

} // namespace

namespace {

// The headers are built by hand: slot 3 is the exception index, slot 1 the text candidate and slot
// 2 a section in between. The hook searches the output handle's header table for the link, so that
// table has to be in place before the call.
TEST(ArmRecognize, ExceptionIndexLinkOnCopy)
{
  handle_ptr templ = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(templ);
  handle_ptr out(oxl_make_empty_handle("out.o", templ.get()));
  ASSERT_TRUE(out);
  Elf_Internal_Shdr headers[4] = {};
  Elf_Internal_Shdr *table[4] = {&headers[0], &headers[1], &headers[2], &headers[3]};
  elf_file_data *data = oxl_elf_data(out.get());
  data->section_headers = table;
  data->section_count = 4;

  // flags is what the index header ends with: 0x82 is SHF_ALLOC (0x2) with SHF_LINK_ORDER (0x80),
  // and 0x282 adds SHF_GROUP (0x200), which the index takes over from the text header it is linked
  // to.
  struct Case {
    std::uint64_t text_flags;
    std::uint32_t text_type;
    bool result;
    std::uint32_t link;
    std::uint64_t flags;
  } cases[] = {
    // The nearest executable PROGBITS header before the index is its link.
    {SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS, true, 1, 0x82},
    {SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, SHT_PROGBITS, true, 1, 0x282},
    // None: sh_link stays as it was.
    {SHF_ALLOC, SHT_PROGBITS, false, 77, 0x82},
    {SHF_ALLOC | SHF_EXECINSTR, 8 /* SHT_NOBITS */, false, 77, 0x82},
  };
  for (const Case &c : cases) {
    headers[1].sh_type = c.text_type;
    headers[1].sh_flags = c.text_flags;
    // Slot 2 is nearer to the index but lacks SHF_EXECINSTR, so the search has to step over it to
    // reach slot 1.
    headers[2].sh_type = SHT_PROGBITS;
    headers[2].sh_flags = SHF_ALLOC;
    headers[3] = Elf_Internal_Shdr{};
    headers[3].sh_type = SHT_ARM_EXIDX;
    // 77 lies outside the table of four, so finding it afterwards shows that the link was left
    // alone.
    headers[3].sh_link = 77;
    headers[3].sh_info = 5;
    // The input header is null, so the link has to come from the output side. False means that no
    // link was found; sh_flags and sh_info are rewritten even then, as the next checks show.
    EXPECT_EQ(elf32_arm_copy_os_section_fields(templ.get(), out.get(), nullptr, &headers[3]), c.result);
    EXPECT_EQ(headers[3].sh_link, c.link);
    EXPECT_EQ(headers[3].sh_flags, c.flags);
    EXPECT_EQ(headers[3].sh_info, 0u);
  }

  Elf_Internal_Shdr preempt{};
  preempt.sh_type = SHT_ARM_PREEMPTMAP;
  // The three lowest flag bits go in and SHF_ALLOC alone comes out; the flags are replaced
  // although the call answers false.
  preempt.sh_flags = 0x7;
  EXPECT_FALSE(elf32_arm_copy_os_section_fields(templ.get(), out.get(), nullptr, &preempt));
  EXPECT_EQ(preempt.sh_flags, 0x2u);
  Elf_Internal_Shdr other{};
  other.sh_type = SHT_PROGBITS;
  EXPECT_FALSE(elf32_arm_copy_os_section_fields(templ.get(), out.get(), nullptr, &other));
  // headers and table end with this function, so the handle must let go of them before it is
  // closed.
  data->section_headers = nullptr;
  data->section_count = 0;
}

} // namespace

namespace {

// A reader leaves the rest of a section's record past its head uncleared,
// the ELF fields and the ARM part, for its first use to clear: whatever an
// earlier handle left in the same memory, every section of a file read
// again shows that part clear, while a section made another way starts
// clear too.
TEST(ArmRecognize, SectionRecordsShowTheirArmPartClear)
{
  const char *file = "armv7a-none-eabi.o";
  {
    // The inner block closes this handle before the file is opened again, which gives the second
    // read a chance to get the same memory.
    handle_ptr first = open_object(file);
    ASSERT_TRUE(first);
    elftest::scribble_record_rests(first.get(), sizeof(elf32_arm_section_extra));
  }
  handle_ptr again = open_object(file);
  ASSERT_TRUE(again);
  // uncleared guards the test itself: if the reader cleared each record at once, the checks in the
  // loop would pass without ever reaching the lazy path.
  unsigned seen = 0, uncleared = 0;
  for (asection *s = again->sections; s != nullptr; s = s->next, seen++) {
    // The ARM part is reached first, through the ARM accessors alone.
    const bool was_uncleared = s->rest_uncleared;
    // This accessor has to do the clearing itself before it reads the count. The flag was saved
    // beforehand because this call resets it.
    EXPECT_EQ(elf32_arm_extra_reloc_count(s), 0u) << s->name;
    EXPECT_FALSE(s->rest_uncleared) << s->name;
    const elf32_arm_section_extra *extra = elf32_arm_section_record(s);
    EXPECT_EQ(extra->map_count, 0u) << s->name;
    EXPECT_EQ(extra->map_capacity, 0u) << s->name;
    EXPECT_EQ(extra->vfp11_erratum_count, 0u) << s->name;
    EXPECT_EQ(extra->stm32l4xx_erratum_count, 0u) << s->name;
    EXPECT_EQ(extra->reloc_notes, 0u) << s->name;
    EXPECT_EQ(extra->map, nullptr) << s->name;
    EXPECT_EQ(extra->vfp11_errata, nullptr) << s->name;
    EXPECT_EQ(extra->stm32l4xx_errata, nullptr) << s->name;
    EXPECT_EQ(extra->u.edits.exidx_edits_head, nullptr) << s->name;
    EXPECT_EQ(extra->u.edits.exidx_edits_tail, nullptr) << s->name;
    EXPECT_FALSE(extra->u.edits.output_relocs_noted) << s->name;
    elftest::expect_record_rest_clear(s);
    // The head is the reader's.
    EXPECT_EQ(elf_section_head_of(s)->own_header.section, s) << s->name;
    uncleared += was_uncleared ? 1 : 0;
  }
  EXPECT_GT(seen, 0u);
  // The lazy clearing was what cleared them.
  EXPECT_GT(uncleared, 0u);

  // A section made after reading, not by the reader, starts clear whole.
  asection *made = oxl_make_new_section_with_flags(again.get(), ".made.later", SEC_FILE_CONTENTS);
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->rest_uncleared);
  EXPECT_EQ(elf32_arm_section_record(made)->map, nullptr);
  elftest::expect_record_rest_clear(made);
}

}  // namespace
