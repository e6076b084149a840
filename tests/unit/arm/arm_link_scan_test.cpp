// The ARM relocation scan: PLT references counted by kind, references that
// need a symbol's own address, and the absolute MOVW/MOVT relocations a
// shared object refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "arm/arm_link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"

namespace {

struct ArmScan : armlinktest::ArmLink {
  oxltest::MessageCapture capture;

  void open(unsigned output_kind) {
    ArmLink::open("elf32-littlearm", "scan.o", output_kind);
    info.callbacks = &linktest::quiet_callbacks;
    ASSERT_TRUE(input->xvec->add_link_symbols(input, &info));
  }
  bool scan(const char *section) {
    asection *sec = oxl_find_section(input, section);
    if (sec == nullptr) return false;
    Elf_Internal_Rela *relocs = _oxl_elf_read_section_relocs(input, &info, sec, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    const bool ok = elf32_arm_check_relocs(input, &info, sec, relocs);
    if (elf_section_data(sec)->cached_relocs != relocs) std::free(relocs);
    return ok;
  }
  elf32_arm_link_entry *entry(const char *name) {
    return elf32_arm_entry(elf_entry(oxl_find_link_symbol(info.link_symbols, name, false, false, false)));
  }
};

TEST_F(ArmScan, BranchesAndAbsoluteReferencesCountTheirPltUses) {
  open(OXL_OUTPUT_EXECUTABLE);
  ASSERT_TRUE(scan(".text"));
  ASSERT_TRUE(scan(".data"));
  elf32_arm_link_entry *call = entry("ext_call");
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->elf.plt_needed);
  EXPECT_EQ(call->elf.plt_use.refcount, 1);
  EXPECT_EQ(call->plt_thumb_refs + call->plt_maybe_thumb_refs, 0);
  EXPECT_EQ(entry("ext_thumb")->plt_maybe_thumb_refs, 1);
  EXPECT_EQ(entry("ext_jump")->plt_thumb_refs, 1);
  // MOVW, MOVT and the data word all need ext_data's own address.
  elf32_arm_link_entry *data = entry("ext_data");
  EXPECT_TRUE(data->elf.ref_outside_got);
  EXPECT_TRUE(data->elf.address_equality_needed);
  EXPECT_FALSE(data->elf.plt_needed);
  EXPECT_EQ(data->plt_noncall_refs, 3u);
  EXPECT_EQ(data->elf.plt_use.refcount, 3);
  // The first input scanned owns the linker's indirect-function sections.
  elf32_arm_link_state *htab = elf32_arm_link_table(&info);
  EXPECT_EQ(htab->elf.dynamic_owner, input);
  ASSERT_NE(htab->elf.iplt_section, nullptr);
  EXPECT_STREQ(htab->elf.iplt_reloc_section->name, ".rel.iplt");
}

// A position-independent program takes the address of a symbol in an
// absolute data word as a fixed-address one does; a shared object does
// not need it.
TEST_F(ArmScan, AnAbsoluteWordInAPieNeedsTheSymbolsOwnAddress) {
  open(OXL_OUTPUT_PIE);
  ASSERT_TRUE(scan(".data"));
  EXPECT_TRUE(entry("ext_data")->elf.address_equality_needed);
}

TEST_F(ArmScan, AnAbsoluteWordInASharedObjectDoesNotNeedTheSymbolsOwnAddress) {
  open(OXL_OUTPUT_SHARED);
  ASSERT_TRUE(scan(".data"));
  EXPECT_FALSE(entry("ext_data")->elf.address_equality_needed);
}

TEST_F(ArmScan, ASharedObjectRefusesAbsoluteMovwAndMovt) {
  open(OXL_OUTPUT_SHARED);
  EXPECT_FALSE(scan(".text"));
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_NE(oxltest::messages.back().find("relocation R_ARM_MOVW_ABS_NC against `ext_data' can not be used when "
                                          "making a shared object; recompile with -fPIC"),
            std::string::npos)
      << oxltest::messages.back();
  oxltest::messages.clear();
  EXPECT_FALSE(scan(".text.local"));
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_NE(oxltest::messages.back().find("against `a local symbol'"), std::string::npos);
}

// An input's local symbols are read whole once and kept for the passes of
// the link that look at them; each is the symbol a read of that one alone
// gives.  A header that claims more locals than its table holds keeps none
// and leaves the thread's error alone: the passes then read single symbols
// as they did before.
TEST_F(ArmScan, LocalSymbolsAreKeptWholeOnceAndEachIsTheOneReadAlone) {
  open(OXL_OUTPUT_EXECUTABLE);
  Elf_Internal_Shdr &hdr = elf_data(input)->symbol_table_header;
  ASSERT_GT(hdr.sh_info, 1u);
  const Elf_Internal_Sym *kept = arm_input_local_symbols(input);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(arm_input_local_symbols(input), kept);
  for (std::uint64_t i = 0; i < hdr.sh_info; i++) {
    Elf_Internal_Sym one{};
    unsigned char external[16];
    Elf_External_Sym_Shndx shndx;
    ASSERT_NE(oxl_elf_get_elf_syms(input, &hdr, 1, i, &one, external, &shndx), nullptr);
    EXPECT_EQ(kept[i].st_value, one.st_value) << i;
    EXPECT_EQ(kept[i].st_size, one.st_size) << i;
    EXPECT_EQ(kept[i].st_name, one.st_name) << i;
    EXPECT_EQ(kept[i].st_info, one.st_info) << i;
    EXPECT_EQ(kept[i].st_other, one.st_other) << i;
    EXPECT_EQ(kept[i].st_target_internal, one.st_target_internal) << i;
    EXPECT_EQ(kept[i].st_shndx, one.st_shndx) << i;
  }
}

TEST_F(ArmScan, ALocalCountBeyondTheTableKeepsNoLocalsAndTheScanStillReadsThem) {
  open(OXL_OUTPUT_EXECUTABLE);
  Elf_Internal_Shdr &hdr = elf_data(input)->symbol_table_header;
  const std::uint64_t real = hdr.sh_info;
  hdr.sh_info = hdr.sh_size / 16 + 1;
  oxl_clear_thread_error();
  EXPECT_EQ(arm_input_local_symbols(input), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  hdr.sh_info = real;
  // Asked once, the answer stays: the scan takes the single reads.
  EXPECT_EQ(arm_input_local_symbols(input), nullptr);
  ASSERT_TRUE(scan(".text"));
  EXPECT_EQ(entry("ext_thumb")->plt_maybe_thumb_refs, 1);
}

TEST_F(ArmScan, ARelocatableLinkScansNothing) {
  open(OXL_OUTPUT_RELOCATABLE);
  ASSERT_TRUE(scan(".text"));
  EXPECT_EQ(entry("ext_call")->elf.plt_use.refcount, 0);
  EXPECT_EQ(elf32_arm_link_table(&info)->elf.iplt_section, nullptr);
}

}  // namespace
