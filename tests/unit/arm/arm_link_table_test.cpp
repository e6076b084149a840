// The ARM link tables of the four vector families: PLT geometry, dynamic
// relocation form, fresh entries and stub entries, and release.
#include <gtest/gtest.h>

#include <string>

#include "link/link_test_support.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

// Opens a real output for each test and makes ARM link tables on it, either with the output's own
// vector or with a variant's, then checks what a new table and its new entries hold. The output
// keeps the table through its link_hash, so the raw pointer table() returns is good until the
// table is released or the output closed. The vector and attribute tests at the end need no table
// and read the static vectors or the output's attributes directly.
struct OutputFile {
  // Must stay declared before handle: members are initialised in this order, and handle's
  // initialiser passes the address of path.
  std::string path;
  oxl *handle = nullptr;
  explicit OutputFile(const oxl_target_ops &vec)
      : handle(linktest::open_arm_output("oxl_armlink", &path, vec.name)) {}
  // Runs when a fatal assertion leaves the test early, too, so the output is closed on that way
  // out as well.
  ~OutputFile() { linktest::end_link(handle, path); }
  // The table the given vector makes for this output (the NaCl and
  // VxWorks vectors cannot be opened by name).
  elf32_arm_link_state *table(const oxl_target_ops *vec = nullptr) {
    oxl_link_hash_table *t = (vec != nullptr ? vec : handle->xvec)->new_link_hash_table(handle);
    if (t == nullptr) return nullptr;
    // A throwaway carrier: elf32_arm_link_table takes a link info, and the table outlives this
    // one.
    oxl_link_info info{};
    info.link_symbols = t;
    return elf32_arm_link_table(&info);
  }
};

// One vector and what its new table must hold; the PLT sizes are in bytes.
struct TableCase {
  const oxl_target_ops *vec;
  std::uint64_t plt_header, plt_entry;
  // 1 for REL relocation records of 8 bytes, 0 for RELA records of 12, which carry an addend.
  std::uint8_t uses_rel;
  std::int32_t fdpic;
};

TEST(ArmLinkTable, EachFamilyHasItsPltGeometryAndRelocationForm) {
  // A header of 20 bytes is five words and an entry of 12 is three; NaCl has 16 and 4 words. The
  // FDPIC and VxWorks rows show the sizes at creation, before dynamic-section creation gives those
  // variants longer entries.
  const TableCase cases[] = {
      {&elf32_littlearm_vec, 20, 12, 1, 0},       {&elf32_bigarm_vec, 20, 12, 1, 0},
      {&elf32_littlearm_nacl_vec, 64, 16, 1, 0},  {&elf32_littlearm_fdpic_vec, 20, 12, 1, 1},
      {&elf32_bigarm_vxworks_vec, 20, 12, 0, 0},
  };
  for (const TableCase &c : cases) {
    SCOPED_TRACE(c.vec->name);
    // The output is a plain ARM one of the same byte order, and the variant's vector then makes
    // the table on it: the VxWorks row pairs an elf32_bigarm output with a VxWorks table.
    OutputFile out(c.vec->byteorder == OXL_ENDIAN_BIG ? elf32_bigarm_vec : elf32_littlearm_vec);
    ASSERT_NE(out.handle, nullptr);
    elf32_arm_link_state *htab = out.table(c.vec);
    ASSERT_NE(htab, nullptr);
    EXPECT_EQ(htab->elf.target_id, ARM_ELF_DATA);
    EXPECT_EQ(htab->plt_header_bytes, c.plt_header);
    EXPECT_EQ(htab->plt_entry_bytes, c.plt_entry);
    EXPECT_EQ(htab->uses_rel, c.uses_rel);
    EXPECT_EQ(htab->fdpic, c.fdpic);
    EXPECT_EQ(htab->vfp11_mode, VFP11_FIX_NONE);
    EXPECT_EQ(htab->stm32l4xx_mode, STM32L4XX_FIX_NONE);
    EXPECT_EQ(htab->output, out.handle);
    EXPECT_EQ(out.handle->link_hash, &htab->elf.symbol_table);
    EXPECT_EQ(htab->elf.symbol_table.release_hook, elf32_arm_free_link_table);
  }
}

// Unset offsets are all ones or -1, because 0 is a real offset: the first entry of a section
// starts there. Counts start at 0.
TEST(ArmLinkTable, FreshEntriesHaveNoOffsetsAndNoCounts) {
  OutputFile out(elf32_littlearm_vec);
  ASSERT_NE(out.handle, nullptr);
  elf32_arm_link_state *htab = out.table();
  ASSERT_NE(htab, nullptr);
  oxl_link_hash_entry *lh = oxl_find_link_symbol(&htab->elf.symbol_table, "f", true, true, false);
  ASSERT_NE(lh, nullptr);
  elf32_arm_link_entry *h = elf32_arm_entry(elf_entry(lh));
  EXPECT_EQ(h->plt_got_offset, ~std::uint64_t{0});
  EXPECT_EQ(h->tlsdesc_got_offset, ~std::uint64_t{0});
  EXPECT_EQ(h->fdpic_funcdesc_offset, -1);
  EXPECT_EQ(h->fdpic_gotfuncdesc_offset, -1);
  EXPECT_EQ(h->plt_thumb_refs + h->plt_maybe_thumb_refs, 0);
  EXPECT_EQ(h->plt_noncall_refs + h->fdpic_funcdesc_refs + h->fdpic_gotfuncdesc_refs +
                h->fdpic_gotofffuncdesc_refs,
            0u);
  EXPECT_EQ(h->got_tls_kind, GOT_UNKNOWN);
  EXPECT_EQ(h->elf.output_symbol_index, -1);
  EXPECT_EQ(h->elf.plt_use.refcount, 0);

  // Stubs live in a table of their own inside the link state, keyed by name; this lookup creates
  // the entry it returns.
  arm_stub_entry *stub = arm_stub_of(oxl_hash_find(&htab->stub_table, "__f_veneer", true, true));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->home_offset, ~std::uint64_t{0});
  EXPECT_EQ(stub->template_words, -1);
  EXPECT_EQ(stub->kind, STUB_NONE);
  EXPECT_EQ(stub->home_section, nullptr);
  EXPECT_EQ(stub->symbol_entry, nullptr);
}

TEST(ArmLinkTable, ReleaseDetachesTheTableFromTheOutput) {
  OutputFile out(elf32_littlearm_vec);
  ASSERT_NE(out.handle, nullptr);
  elf32_arm_link_state *htab = out.table();
  ASSERT_NE(htab, nullptr);
  // A stub entry is made first so that the release has a stub table with something in it.
  ASSERT_NE(oxl_hash_find(&htab->stub_table, "s", true, true), nullptr);
  // htab dangles after this call, so the checks below go through out.handle.
  elf32_arm_free_link_table(out.handle);
  EXPECT_EQ(out.handle->link_hash, nullptr);
  // A new link may start on the same output.
  EXPECT_NE(out.table(), nullptr);
}

}  // namespace

namespace {

// Only function pointers of the static vectors are compared, so no output is opened.
TEST(ArmVectors, TheVariantsMakeTheirPltSymbolsTheGenericWay) {
  for (const oxl_target_ops *vec : {&elf32_littlearm_fdpic_vec, &elf32_bigarm_fdpic_vec, &elf32_littlearm_nacl_vec,
                                    &elf32_bigarm_vxworks_vec})
    EXPECT_EQ(vec->make_synthetic_symbols, _oxl_elf_make_plt_symbols) << vec->name;
  EXPECT_NE(elf32_littlearm_vec.make_synthetic_symbols, _oxl_elf_make_plt_symbols);
  EXPECT_EQ(elf32_littlearm_vec.perform_final_link, elf32_arm_perform_final_link);
  EXPECT_EQ(elf32_littlearm_vec.new_link_hash_table, elf32_arm_new_link_table);
}

}  // namespace

// Whether an output runs only Thumb code follows its architecture profile,
// else its architecture: the M-profile ones are Thumb-only; v9-A (22),
// numbered after v8.1-M.mainline (21), is read as plainly and is not.
TEST(ArmLinkTable, ThumbOnlyOutputsFollowProfileAndArchitecture) {
  // Arch 10 appears twice: alone it is not Thumb-only, with profile 'M' it is, so a profile that
  // is present decides. The other rows without a profile test the fallback to the architecture.
  const struct {
    unsigned arch, profile;
    bool thumb_only;
  } cases[] = {
      {10, 0, false}, {11, 0, true}, {12, 0, true}, {13, 0, true}, {14, 0, false},
      {16, 0, true},  {17, 0, true}, {21, 0, true}, {22, 0, false}, {10, 'M', true},
      {22, 'A', false},
  };
  for (const auto &c : cases) {
    // A new output for each row keeps the attributes of one row, such as the 'M' profile, from
    // reaching the next.
    OutputFile out(elf32_littlearm_vec);
    ASSERT_NE(out.handle, nullptr);
    ASSERT_NE(oxl_elf_add_obj_attr_int(out.handle, ATTR_VENDOR_CPU, Tag_CPU_arch, c.arch), nullptr);
    // A profile of 0 means the tag is not written at all, which is what leads to the architecture
    // fallback.
    if (c.profile != 0) {
      ASSERT_NE(oxl_elf_add_obj_attr_int(out.handle, ATTR_VENDOR_CPU, Tag_CPU_arch_profile, c.profile), nullptr);
    }
    EXPECT_EQ(arm_attributes_thumb_only(out.handle), c.thumb_only) << "Tag_CPU_arch " << c.arch;
  }
}
