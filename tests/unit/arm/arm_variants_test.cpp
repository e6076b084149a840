// The NaCl, VxWorks and FDPIC hooks of the ARM back end: NaCl code
// segments padded to a page and the headers moved into read-only data,
// NaCl @plt addresses, the VxWorks __GOTT_ symbols, unloaded PLT
// relocations, section-relative output relocations and TLS dynamic tags,
// and the FDPIC section symbols kept in .dynsym.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arm/arm_variant_output.h"
#include "core/message_capture.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

struct arm_variants : ::testing::Test, armlinktest::VariantOutput {
  oxltest::MessageCapture capture;
  std::vector<std::unique_ptr<asection>> sections;

  void open(const oxl_target_ops &vec, unsigned output_kind) {
    close_output();
    ASSERT_NO_FATAL_FAILURE(open_output(vec, output_kind));
  }
  void TearDown() override { close_output(); }
  asection *section(const char *name, oxl_vma vma, oxl_size_type size, flagword flags) {
    sections.push_back(std::make_unique<asection>());
    asection *s = sections.back().get();
    s->name = name;
    s->vma = s->lma = vma;
    s->size = size;
    s->flags = flags | SEC_OCCUPIES_MEMORY | SEC_LOADABLE;
    s->owner = output;
    return s;
  }
  // Appends a PT_LOAD segment of SECS to the output's plan.
  elf_segment_plan *load(std::initializer_list<asection *> secs) {
    elf_segment_plan *m = elf_new_segment_plan_entry(output, static_cast<unsigned>(secs.size()));
    m->type = PT_LOAD;
    for (asection *s : secs) m->sections[m->section_count++] = s;
    elf_segment_plan **tail = &elf_data(output)->output_state->segment_map;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = m;
    return m;
  }
  std::vector<elf_segment_plan *> plan() const {
    std::vector<elf_segment_plan *> v;
    for (elf_segment_plan *m = elf_data(output)->output_state->segment_map; m != nullptr; m = m->next) v.push_back(m);
    return v;
  }
};

constexpr flagword kCode = SEC_EXECUTABLE | SEC_NOT_WRITABLE;
constexpr flagword kReadOnly = SEC_NOT_WRITABLE;

// A code segment that starts on a page and ends inside one gets a code fill
// to the page's end; one that does not start on a page, or already ends on
// one, gets none.
TEST_F(arm_variants, NaClCodeSegmentsEndOnAPage) {
  const struct {
    const char *name;
    oxl_vma start, end;
    oxl_size_type fill;
  } cases[] = {
      {"ends inside a page", 0x20000, 0x20e10, 0x1f0},
      {"starts inside a page", 0x20010, 0x20e10, 0},
      {"ends on a page", 0x20000, 0x22000, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(elf32_littlearm_nacl_vec, OXL_OUTPUT_EXECUTABLE);
    asection *text = section(".text", c.start, c.end - c.start, kCode);
    load({text});
    ASSERT_TRUE(nacl_pad_code_segments(output, nullptr));
    const elf_segment_plan *m = plan().front();
    if (c.fill == 0) {
      EXPECT_EQ(m->section_count, 1u);
      continue;
    }
    ASSERT_EQ(m->section_count, 2u);
    EXPECT_EQ(m->sections[0], text);
    const asection *fill = m->sections[1];
    EXPECT_EQ(fill->vma, c.end);
    EXPECT_EQ(fill->lma, c.end);
    EXPECT_EQ(fill->size, c.fill);
    EXPECT_EQ(fill->flags, 0x10001bu);
    EXPECT_EQ(fill->owner, nullptr);
    EXPECT_EQ(elf_section_data(fill)->own_header.sh_type, SHT_PROGBITS);
    EXPECT_EQ(elf_section_data(fill)->own_header.sh_flags, std::uint64_t{SHF_ALLOC | SHF_EXECINSTR});
  }
}

// The headers leave the code segment for the first read-only data segment
// with room for them before its first section; the code segment then
// follows the last loaded segment, and empty loaded segments go.
TEST_F(arm_variants, NaClHeadersMoveIntoReadOnlyData) {
  open(elf32_littlearm_nacl_vec, OXL_OUTPUT_EXECUTABLE);
  elf_segment_plan *code = load({section(".text", 0x20000, 0x1000, kCode)});
  code->holds_file_header = code->holds_program_headers = 1;
  load({});
  elf_segment_plan *low_rodata = load({section(".rodata", 0x10000010, 0x40, kReadOnly)});
  elf_segment_plan *rodata = load({section(".rodata.2", 0x10001100, 0x40, kReadOnly)});
  elf_segment_plan *data = load({section(".data", 0x10002000, 0x40, 0)});
  ASSERT_TRUE(nacl_pad_code_segments(output, nullptr));
  // 52 + 5 × 32 bytes of headers do not fit before 0x...010, they do
  // before 0x...100.
  const std::vector<elf_segment_plan *> expected = {low_rodata, rodata, data, code};
  EXPECT_EQ(plan(), expected);
  for (elf_segment_plan *m : plan()) {
    EXPECT_EQ(m->holds_file_header, m == rodata ? 1u : 0u);
    EXPECT_EQ(m->holds_program_headers, m == rodata ? 1u : 0u);
    EXPECT_EQ(m->unsorted_lma, 1u);
  }
}

TEST_F(arm_variants, NaClWithoutReadOnlyDataKeepsItsHeaders) {
  open(elf32_littlearm_nacl_vec, OXL_OUTPUT_EXECUTABLE);
  elf_segment_plan *code = load({section(".text", 0x20000, 0x1000, kCode)});
  code->holds_file_header = 1;
  load({section(".data", 0x30000, 0x40, 0)});
  ASSERT_TRUE(nacl_pad_code_segments(output, nullptr));
  EXPECT_EQ(plan().front(), code);
  EXPECT_EQ(code->holds_file_header, 1u);
  EXPECT_EQ(code->unsorted_lma, 0u);
}

TEST_F(arm_variants, NaClPltSymbolsFollowTheSixteenByteEntries) {
  asection plt{};
  plt.vma = 0x8000;
  EXPECT_EQ(elf32_arm_plt_entry_value(0, &plt, nullptr), 0x8040u);
  EXPECT_EQ(elf32_arm_plt_entry_value(3, &plt, nullptr), 0x8070u);
  // Only NaCl's entries are all alike from the first; the others make no
  // @plt symbols of their own through the generic reader.
  const auto record = [](const oxl_target_ops &vec) {
    return static_cast<const elf_backend_data *>(vec.format_backend_data);
  };
  EXPECT_EQ(record(elf32_littlearm_nacl_vec)->plt_entry_value, elf32_arm_plt_entry_value);
  EXPECT_EQ(record(elf32_littlearm_fdpic_vec)->plt_entry_value, nullptr);
  EXPECT_EQ(record(elf32_littlearm_vxworks_vec)->plt_entry_value, nullptr);
}

// __GOTT_BASE__ and __GOTT_INDEX__ become weak in position-independent
// links and from shared inputs; other names and other links keep their
// binding.
TEST_F(arm_variants, VxWorksGottSymbolsBecomeWeakInPicLinks) {
  const struct {
    const char *name;
    unsigned output_kind;
    bool weak;
  } cases[] = {
      {"__GOTT_BASE__", OXL_OUTPUT_SHARED, true},
      {"__GOTT_INDEX__", OXL_OUTPUT_PIE, true},
      {"__GOTT_BASE__", OXL_OUTPUT_EXECUTABLE, false},
      {"__GOTT_BASE", OXL_OUTPUT_SHARED, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(elf32_littlearm_vxworks_vec, c.output_kind);
    Elf_Internal_Sym sym{};
    sym.st_info = (STB_GLOBAL << 4) | STT_OBJECT;
    const char *name = c.name;
    flagword flags = SYM_GLOBAL;
    asection *sec = oxl_und_section_ptr;
    oxl_vma value = 0;
    ASSERT_TRUE(output->xvec->format_backend_data != nullptr);
    ASSERT_TRUE(elf_backend_of(output)->link_symbol_added(output, &info, &sym, &name, &flags, &sec, &value));
    EXPECT_EQ(sym.st_info >> 4, c.weak ? STB_WEAK : STB_GLOBAL);
    EXPECT_EQ(sym.st_info & 0xf, STT_OBJECT);
    EXPECT_EQ((flags & SYM_WEAK) != 0, c.weak);
  }
}

// Only a VxWorks executable keeps an unloaded copy of its PLT relocations.
TEST_F(arm_variants, VxWorksUnloadedPltRelocationsOnlyInExecutables) {
  for (unsigned kind : {OXL_OUTPUT_EXECUTABLE, OXL_OUTPUT_SHARED}) {
    open(elf32_littlearm_vxworks_vec, kind);
    asection *unloaded = nullptr;
    ASSERT_TRUE(vxworks_make_dynamic_sections(output, &info, &unloaded));
    if (kind == OXL_OUTPUT_SHARED) {
      EXPECT_EQ(unloaded, nullptr);
      EXPECT_EQ(oxl_find_section(output, ".rela.plt.unloaded"), nullptr);
    } else {
      ASSERT_NE(unloaded, nullptr);
      EXPECT_STREQ(unloaded->name, ".rela.plt.unloaded");
      EXPECT_EQ(unloaded->alignment_power, 2u);
    }
  }
}

// In an executable, a relocation against a symbol a shared library defines
// is rewritten against the symbol's output section.
TEST_F(arm_variants, VxWorksOutputRelocationsBecomeSectionRelative) {
  open(elf32_littlearm_vxworks_vec, OXL_OUTPUT_EXECUTABLE);
  output->flags |= OXL_FILE_EXECUTABLE;
  asection out_data{};
  out_data.target_index = 7;
  asection lib_data{};
  lib_data.output_section = &out_data;
  lib_data.output_offset = 0x20;
  elf_link_hash_entry from_lib{}, local{};
  from_lib.link_entry.kind = OXL_LINK_DEFINED;
  from_lib.link_entry.ref.section = &lib_data;
  from_lib.link_entry.val.value = 0x100;
  from_lib.def_by_shared = 1;
  local = from_lib;
  local.def_by_object = 1;
  Elf_Internal_Rela relocs[2] = {{0x10, (5u << 8) | 2, 4}, {0x14, (6u << 8) | 2, 8}};
  elf_link_hash_entry *hashes[2] = {&from_lib, &local};
  Elf_Internal_Shdr hdr{};
  hdr.sh_entsize = 12;
  hdr.sh_size = 24;
  // The output's RELA block that receives them.
  std::vector<oxl_byte> written(24);
  Elf_Internal_Shdr out_hdr{};
  out_hdr.sh_entsize = 12;
  out_hdr.sh_size = written.size();
  out_hdr.contents = written.data();
  elf_section_private out_text_data{};
  out_text_data.rela_block.hdr = &out_hdr;
  asection out_text{};
  out_text.format_data = &out_text_data;
  asection input{};
  input.output_section = &out_text;
  ASSERT_TRUE(vxworks_relocs_output(output, &input, &hdr, relocs, hashes)) << capture.all();
  EXPECT_EQ(oxl_load_le32(written.data() + 4), (7u << 8) | 2);
  EXPECT_EQ(oxl_load_le32(written.data() + 8), 4u + 0x100 + 0x20);
  EXPECT_EQ(oxl_load_le32(written.data() + 16), (6u << 8) | 2);
  EXPECT_EQ(relocs[0].r_info, (7u << 8) | 2);
  EXPECT_EQ(relocs[0].r_addend, 4 + 0x100 + 0x20);
  EXPECT_EQ(hashes[0], nullptr);
  EXPECT_EQ(relocs[1].r_info, (6u << 8) | 2);
  EXPECT_EQ(hashes[1], &local);
  EXPECT_EQ(from_lib.in_output_reloc, 1u);
  EXPECT_EQ(local.in_output_reloc, 1u);
}

TEST_F(arm_variants, VxWorksTlsTagsTakeTheirSectionsValues) {
  open(elf32_littlearm_vxworks_vec, OXL_OUTPUT_EXECUTABLE);
  asection *tls = oxl_make_section_always_with_flags(output, ".tls_data", SEC_OCCUPIES_MEMORY);
  ASSERT_NE(tls, nullptr);
  tls->vma = 0x9000;
  tls->size = 0x24;
  tls->alignment_power = 3;
  const struct {
    std::uint64_t tag;
    bool known;
    std::uint64_t value;
  } cases[] = {{0x60000010, true, 0x9000}, {0x60000011, true, 0x24}, {0x60000015, true, 8}, {1, false, 0}};
  for (const auto &c : cases) {
    elf_dyn_entry dyn{c.tag, 0};
    EXPECT_EQ(vxworks_fill_tls_dynamic_tag(output, &dyn), c.known) << c.tag;
    EXPECT_EQ(dyn.d_val, c.value) << c.tag;
  }
}

// FDPIC keeps the symbols of null, PROGBITS and NOBITS output sections.
TEST_F(arm_variants, FdpicSectionSymbolsInDynsym) {
  open(elf32_littlearm_fdpic_vec, OXL_OUTPUT_SHARED);
  const struct {
    unsigned type;
    bool omitted;
  } cases[] = {{SHT_NULL, false}, {SHT_PROGBITS, false}, {SHT_NOBITS, false}, {SHT_NOTE, true}, {SHT_DYNAMIC, true}};
  for (const auto &c : cases) {
    asection *s = oxl_make_section_always_with_flags(output, ".s", SEC_OCCUPIES_MEMORY);
    ASSERT_NE(s, nullptr);
    elf_section_data(s)->own_header.sh_type = c.type;
    EXPECT_EQ(elf_backend_of(output)->section_dynsym_omitted(output, &info, s), c.omitted) << c.type;
  }
}

}  // namespace
