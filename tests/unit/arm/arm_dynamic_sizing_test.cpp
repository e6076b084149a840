// The sizing of an ARM dynamic link, one global symbol at a time: where its
// PLT entry goes (after the header, after a Thumb prefix), where a symbol
// a shared object defines then lives for the program, its GOT slots by
// kind and the dynamic relocations each needs, and which counted dynamic
// relocations survive; then the late sizing of a whole link: the
// interpreter, empty sections left out and contents for the others.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "link/link_test_support.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/elf/elf_support.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

struct SymbolCase {
  const char *name;
  unsigned output_kind;
  // The symbol as the scan leaves it.
  std::int64_t plt_refs, got_refs;
  std::uint8_t got_kind;
  std::int64_t maybe_thumb_refs;
  bool defined_here;       // by a regular input, else by a shared object
  std::int64_t dynsym_index;
  unsigned visibility;
  std::uint64_t dyn_count, dyn_pc_count;  // relocations counted against it in .data
  // What the sizing gives it.
  std::uint64_t plt_offset, got_offset;
  std::uint64_t plt_size, got_size, rel_plt_size, rel_got_size, rel_data_size;
  bool at_plt;             // redefined at its PLT entry
};

const SymbolCase kSymbols[] = {
    {"call to a shared function", OXL_OUTPUT_EXECUTABLE, 1, 0, 0, 0, false, 3, 0, 0, 0, 20, kNone, 32, 0, 8, 0, 0,
     true},
    {"call from Thumb without BLX", OXL_OUTPUT_EXECUTABLE, 1, 0, 0, 1, false, 3, 0, 0, 0, 24, kNone, 36, 0, 8, 0, 0,
     true},
    {"call to a program's own function", OXL_OUTPUT_EXECUTABLE, 1, 0, 0, 0, true, -1, 0, 0, 0, kNone, kNone, 0, 0,
     0, 0, 0, false},
    {"call from a shared library", OXL_OUTPUT_SHARED, 1, 0, 0, 0, true, 3, 0, 0, 0, 20, kNone, 32, 0, 8, 0, 0,
     false},
    {"GOT slot of a shared variable", OXL_OUTPUT_EXECUTABLE, 0, 1, GOT_NORMAL, 0, false, 3, 0, 0, 0, kNone, 0, 0, 4,
     0, 8, 0, false},
    {"GOT slot of a program's variable", OXL_OUTPUT_EXECUTABLE, 0, 1, GOT_NORMAL, 0, true, -1, 0, 0, 0, kNone, 0, 0,
     4, 0, 0, 0, false},
    {"GOT slot of a PIE's variable", OXL_OUTPUT_PIE, 0, 1, GOT_NORMAL, 0, true, -1, 0, 0, 0, kNone, 0, 0, 4, 0, 8, 0,
     false},
    // 8 bytes for the module and offset, then 4 for the offset alone; a
    // program knows both for its own variable, so nothing is relocated.
    {"TLS general and initial exec", OXL_OUTPUT_PIE, 0, 1, GOT_TLS_GD | GOT_TLS_IE, 0, true, -1, 0, 0, 0, kNone, 0,
     0, 12, 0, 0, 0, false},
    {"TLS general dynamic of a shared variable", OXL_OUTPUT_SHARED, 0, 1, GOT_TLS_GD, 0, false, 4, 0, 0, 0, kNone,
     0, 0, 8, 0, 16, 0, false},
    {"pc-relative references to a hidden symbol", OXL_OUTPUT_SHARED, 0, 0, 0, 0, true, -1, 2, 2, 2, kNone, kNone,
     0, 0, 0, 0, 0, false},
    {"absolute references to an exported symbol", OXL_OUTPUT_SHARED, 0, 0, 0, 0, true, 3, 0, 2, 0, kNone, kNone, 0,
     0, 0, 0, 16, false},
    {"absolute references in a program copy the variable", OXL_OUTPUT_EXECUTABLE, 0, 0, 0, 0, false, 3, 0, 2, 0,
     kNone, kNone, 0, 0, 0, 0, 0, false},
};

struct arm_dynamic_sizing : ::testing::Test {
  std::string path;
  oxl *output = nullptr;
  oxl_link_info info{};
  asection *defining = nullptr;  // where the symbols are defined
  asection *data = nullptr;      // the section their relocations are in
  asection *rel_data = nullptr;

  void open(unsigned output_kind) {
    output = linktest::open_arm_output("oxl_armdynsize", &path);
    ASSERT_NE(output, nullptr);
    info.output_handle = output;
    info.output_kind = output_kind;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    // The output stands in for the input that owns the dynamic sections.
    table()->elf.dynamic_owner = output;
    ASSERT_TRUE(elf32_arm_create_dynamic_sections(output, &info));
    table()->elf.dynamic_sections_made = 1;
    defining = oxl_make_section_always_with_flags(output, ".text.lib", SEC_OCCUPIES_MEMORY | SEC_EXECUTABLE);
    data = oxl_make_section_always_with_flags(output, ".data.in", SEC_OCCUPIES_MEMORY);
    rel_data = oxl_make_section_always_with_flags(output, ".rel.data.in", SEC_MADE_BY_LINKER);
    ASSERT_NE(defining, nullptr);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(rel_data, nullptr);
    ASSERT_NE(elf_section_data(data), nullptr);
    elf_section_data(data)->dynamic_reloc_section = rel_data;
  }
  void TearDown() override { linktest::end_link(output, path); }
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }
  // The sections the generic ELF sizing makes before the late sizing.
  asection *make_interp_and_dynamic() {
    asection *dyn = oxl_make_section_always_with_flags(output, ".dynamic", SEC_MADE_BY_LINKER | SEC_FILE_CONTENTS);
    EXPECT_NE(dyn, nullptr);
    table()->elf.dynamic_section = dyn;
    return oxl_make_section_always_with_flags(output, ".interp", SEC_MADE_BY_LINKER | SEC_FILE_CONTENTS);
  }

  elf_link_hash_entry *symbol(const SymbolCase &c) {
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        oxl_find_link_symbol(info.link_symbols, "sym", true, false, false));
    h->link_entry.kind = OXL_LINK_DEFINED;
    h->link_entry.ref.section = defining;
    h->link_entry.val.value = 0x40;
    h->def_by_object = c.defined_here;
    h->def_by_shared = !c.defined_here;
    h->ref_by_object = 1;
    h->dynsym_index = c.dynsym_index;
    h->elf_other = static_cast<std::uint8_t>(c.visibility);
    h->elf_type = c.plt_refs != 0 ? 2 : 1;
    h->plt_use.refcount = c.plt_refs;
    h->plt_needed = c.plt_refs != 0;
    h->got_use.refcount = c.got_refs;
    h->ref_outside_got = c.output_kind == OXL_OUTPUT_EXECUTABLE && c.dyn_count != 0;
    elf32_arm_link_entry *eh = elf32_arm_entry(h);
    eh->got_tls_kind = c.got_kind;
    eh->plt_maybe_thumb_refs = c.maybe_thumb_refs;
    if (c.dyn_count != 0) {
      auto *node = static_cast<elf_dynamic_reloc_count *>(
          oxl_handle_alloc_zeroed(output, sizeof(elf_dynamic_reloc_count)));
      node->section = data;
      node->count = c.dyn_count;
      node->pc_count = c.dyn_pc_count;
      h->dyn_reloc_counts = node;
    }
    return h;
  }
};

TEST_F(arm_dynamic_sizing, EachSymbolGetsItsSlotsAndRelocations) {
  for (const SymbolCase &c : kSymbols) {
    SCOPED_TRACE(c.name);
    TearDown();
    path.clear();
    output = nullptr;
    info = oxl_link_info{};
    open(c.output_kind);
    elf_link_hash_entry *h = symbol(c);
    const elf_link_global_state &e = table()->elf;
    const std::uint64_t gotplt_before = e.got_plt_section->size;
    ASSERT_TRUE(allocate_dynrelocs_for_symbol(h, &info));
    EXPECT_EQ(h->plt_use.offset, c.plt_offset);
    EXPECT_EQ(h->got_use.offset, c.got_offset);
    EXPECT_EQ(e.plt_section->size, c.plt_size);
    EXPECT_EQ(e.got_section->size, c.got_size);
    EXPECT_EQ(e.plt_reloc_section->size, c.rel_plt_size);
    EXPECT_EQ(e.got_reloc_section->size, c.rel_got_size);
    EXPECT_EQ(rel_data->size, c.rel_data_size);
    // Each PLT entry has its own .got.plt word.
    EXPECT_EQ(e.got_plt_section->size - gotplt_before, c.plt_offset != kNone ? 4u : 0u);
    if (c.plt_offset != kNone) {
      EXPECT_EQ(elf32_arm_entry(h)->plt_got_offset, gotplt_before);
    }
    if (c.at_plt) {
      EXPECT_EQ(h->link_entry.ref.section, e.plt_section);
      EXPECT_EQ(h->link_entry.val.value, c.plt_offset);
    } else {
      EXPECT_EQ(h->link_entry.ref.section, defining);
    }
  }
}

TEST_F(arm_dynamic_sizing, LateSizingOfAProgram) {
  open(OXL_OUTPUT_EXECUTABLE);
  asection *interp = make_interp_and_dynamic();
  ASSERT_NE(interp, nullptr);
  SymbolCase call = kSymbols[0];
  symbol(call);
  ASSERT_TRUE(elf32_arm_size_sections_late(output, &info));
  ASSERT_EQ(interp->size, 17u);
  EXPECT_EQ(std::memcmp(interp->contents, "/usr/lib/ld.so.1", 17), 0);
  const elf_link_global_state &e = table()->elf;
  // The entry and the header, their GOT words and relocation, zero-filled.
  for (asection *s : {e.plt_section, e.got_plt_section, e.plt_reloc_section}) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->flags & SEC_OMIT_FROM_OUTPUT, 0u);
    ASSERT_NE(s->contents, nullptr);
    EXPECT_EQ(s->contents[s->size - 1], 0);
  }
  EXPECT_EQ(e.got_plt_section->size, 16u);
  // Nothing went into the GOT or the copy-relocation room.
  for (asection *s : {e.got_section, e.got_reloc_section, e.dynbss_section, e.dynbss_reloc_section}) {
    SCOPED_TRACE(s->name);
    EXPECT_NE(s->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  }
}

TEST_F(arm_dynamic_sizing, NoInterpreterWhenTheLinkSaysSo) {
  open(OXL_OUTPUT_EXECUTABLE);
  info.no_interpreter = 1;
  asection *interp = make_interp_and_dynamic();
  ASSERT_NE(interp, nullptr);
  ASSERT_TRUE(elf32_arm_size_sections_late(output, &info));
  EXPECT_EQ(interp->size, 0u);
}

}  // namespace
