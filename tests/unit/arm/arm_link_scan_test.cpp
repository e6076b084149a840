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

TEST_F(ArmScan, ARelocatableLinkScansNothing) {
  open(OXL_OUTPUT_RELOCATABLE);
  ASSERT_TRUE(scan(".text"));
  EXPECT_EQ(entry("ext_call")->elf.plt_use.refcount, 0);
  EXPECT_EQ(elf32_arm_link_table(&info)->elf.iplt_section, nullptr);
}

}  // namespace
