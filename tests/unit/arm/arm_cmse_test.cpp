// ARMv8-M secure-gateway veneers: the entry functions of secure code found
// by their "__acle_se_" symbols, the special symbols refused, the check of
// an earlier import library, and the symbols an output import library
// keeps.  Inputs are in tests/fixtures/arm-cmse (make_fixtures.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/arm_link_info_access.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// The stub callback below is a plain function with no access to the fixture, so open() leaves the
// file for it here. It points to one of the fixture's inputs and is set anew by each open().
oxl *stub_file = nullptr;

// The linker's part: a stub section of the stub file in the output section.
asection *add_stub_section(const char *name, asection *, asection *output, unsigned align_power) {
  // The section is created in the stub file, not in the output, and then tied to the output
  // section by hand. The unnamed second parameter is not needed for that.
  asection *sec = oxl_make_new_section_with_flags(stub_file, name, SEC_MADE_BY_LINKER);
  if (sec == nullptr) return nullptr;
  sec->alignment_power = align_power;
  sec->output_section = output;
  return sec;
}
// Does nothing, because these tests give the one output section its address themselves and have no
// layout to redo.
void relayout() {}

// Each test calls open() first, which builds the link that htab() and veneer() look into; TearDown
// ends it. Googletest makes a new fixture for each test, so the captured messages and the link
// state start afresh.
struct ArmCmse : ::testing::Test {
  // Address of .gnu.sgstubs in the output. The slot offsets 0, 8 and 16 in the import library test
  // count from here.
  static constexpr oxl_vma kVeneers = 0x10000;
  std::string path;
  oxl *output = nullptr;
  std::vector<oxl *> inputs;
  oxl_link_info info{};
  oxltest::MessageCapture capture;
  asection *veneers = nullptr;

  // A link of the named fixtures into an output of the given architecture
  // and profile, with .gnu.sgstubs at kVeneers.
  void open(std::vector<const char *> names, unsigned arch = 17, unsigned profile = 'M') {
    // The steps build on each other: the output gets its architecture and its veneer section, then
    // the link is started on `info`, and only then are inputs chained to it and their symbols
    // added.
    output = linktest::open_arm_output("oxl_armcmse", &path);
    ASSERT_NE(output, nullptr);
    // The scan accepts special symbols according to these two attributes. The default of 17 with
    // profile 'M' passes, while 10 is refused in SpecialSymbolsNeedArmV8M.
    ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch, arch), nullptr);
    ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile, profile), nullptr);
    veneers = oxl_make_new_section_with_flags(output, ".gnu.sgstubs", SEC_EXECUTABLE);
    ASSERT_NE(veneers, nullptr);
    veneers->vma = kVeneers;
    ASSERT_TRUE(linktest::start_executable_link(output, info, &linktest::quiet_callbacks));
    for (const char *name : names) {
      oxl *input = linktest::chain_input(info, inputs, std::string(OXL_FIXTURES_DIR "/arm-cmse/") + name);
      ASSERT_NE(input, nullptr);
      ASSERT_TRUE(input->xvec->add_link_symbols(input, &info));
    }
    // The first input doubles as the owner of the stub sections, so no separate stub file has to
    // be made.
    stub_file = inputs.front();
    htab()->stub_owner = stub_file;
    htab()->add_stub_section = add_stub_section;
    htab()->relayout = relayout;
    // Every section of the inputs is in the output.
    for (oxl *input : inputs)
      for (asection *sec = input->sections; sec != nullptr; sec = sec->next) sec->output_section = veneers;
  }
  void TearDown() override { linktest::end_link(output, path, inputs); }
  elf32_arm_link_state *htab() { return elf32_arm_link_table(&info); }
  // Veneers are stored under the plain name of the entry function. The lookup does not create an
  // entry, so a null result means that the link has no such veneer.
  arm_stub_entry *veneer(const char *name) {
    oxl_hash_entry *found = oxl_hash_find(&htab()->stub_table, name, false, false);
    return found != nullptr ? arm_stub_of(found) : nullptr;
  }
  // Looks for a part of a message, because the full text starts with the path of the input.
  bool said(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ArmCmse, EachEntryFunctionGetsAVeneer) {
  open({"secure.o"});
  int added = 0;
  ASSERT_TRUE(arm_cmse_scan_input(inputs[0], &info, &added));
  EXPECT_EQ(added, 2);
  for (const char *name : {"add_one", "twice"}) {
    arm_stub_entry *stub = veneer(name);
    ASSERT_NE(stub, nullptr) << name;
    EXPECT_EQ(stub->kind, STUB_SECURE_GATEWAY);
    // All ones means that the veneer has no place in the section yet. Only veneers known from an
    // earlier import library get a fixed offset at this stage.
    EXPECT_EQ(stub->home_offset, ~std::uint64_t{0});
    EXPECT_EQ(stub->target_branch_type, BRANCH_TARGET_THUMB);
    EXPECT_STREQ(stub->local_symbol_name, name);
    EXPECT_EQ(stub->home_section, htab()->sg_stub_section);
  }
  EXPECT_EQ(veneer("twice")->target_value, 0x10u);
  // `helper` is an ordinary function without an "__acle_se_" symbol and must not become callable
  // from outside.
  EXPECT_EQ(veneer("helper"), nullptr);
  EXPECT_TRUE(oxltest::messages.empty());
}

TEST_F(ArmCmse, SpecialSymbolsNeedArmV8M) {
  // Architecture 10 is v7, so the M profile alone is not enough. Both symbols must be reported,
  // which shows that the scan goes on after the first refusal.
  open({"secure.o"}, 10, 'M');
  int added = 0;
  EXPECT_FALSE(arm_cmse_scan_input(inputs[0], &info, &added));
  EXPECT_EQ(added, 0);
  EXPECT_TRUE(said(": special symbol `__acle_se_add_one' only allowed for ARMv8-M architecture or later"));
  EXPECT_TRUE(said(": special symbol `__acle_se_twice' only allowed for ARMv8-M architecture or later"));
}

TEST_F(ArmCmse, RefusedSpecialSymbolsAreEachReported) {
  open({"bad.o"});
  int added = 0;
  EXPECT_FALSE(arm_cmse_scan_input(inputs[0], &info, &added));
  EXPECT_EQ(added, 0);
  const char *expected[] = {
      ": invalid special symbol `__acle_se_hidden'; it must be a global or weak function symbol",
      ": invalid standard symbol `inside'; it must be a global or weak function symbol",
      ": absent standard symbol `missing'",
      ": `apart' and its special symbol are in different sections",
  };
  for (const char *text : expected) EXPECT_TRUE(said(text)) << text;
  // said() ignores surplus messages, so the count makes sure that each bad symbol is reported once
  // and nothing else is.
  EXPECT_EQ(oxltest::messages.size(), 4u);
}

TEST_F(ArmCmse, AnEarlierImportLibraryKeepsItsVeneersInPlace) {
  open({"secure.o"});
  htab()->cmse_import_library = 1;
  oxl *implib = oxl_open_for_read(OXL_FIXTURES_DIR "/arm-cmse/implib.o", nullptr);
  ASSERT_NE(implib, nullptr);
  ASSERT_TRUE(oxl_recognize_format(implib, OXL_KIND_OBJECT));
  htab()->input_import_library = implib;
  int added = 0;
  // The scan comes first because the check compares the library with the veneers the scan has
  // found: `add_one` is in both, `gone` only in the library and `twice` only in the code.
  ASSERT_TRUE(arm_cmse_scan_input(inputs[0], &info, &added));
  // The kept veneers start the section; a new one only draws the notice.
  EXPECT_TRUE(arm_cmse_check_import_library(&info, &added));
  EXPECT_TRUE(said("entry function `gone' disappeared from secure code"));
  EXPECT_TRUE(said("new entry function(s) introduced but no output import library specified:"));
  EXPECT_TRUE(said("  twice"));
  // add_one keeps offset 0, gone keeps an empty slot at 8, twice follows.
  EXPECT_EQ(veneer("add_one")->home_offset, 0u);
  ASSERT_NE(veneer("gone"), nullptr);
  EXPECT_EQ(veneer("gone")->home_offset, 8u);
  // A vanished function keeps its 8-byte slot but gets no code, so the veneers after it do not
  // move and callers built against the old library still find them.
  EXPECT_EQ(veneer("gone")->template_words, 0);
  EXPECT_EQ(veneer("twice")->home_offset, ~std::uint64_t{0});
  // Two kept slots of 8 bytes end at 16, which is where new veneers may begin.
  EXPECT_EQ(htab()->sg_stub_next_offset, 16u);
  // The scan had counted 2. After the check only `twice` is new, since `add_one` has its old place
  // back.
  EXPECT_EQ(added, 1);
  // The library is not among the fixture's inputs, so the test has to close it itself.
  oxl_close_handle(implib);
}

TEST_F(ArmCmse, AnImportLibraryNeedsImportLibraryMode) {
  open({"secure.o"});
  oxl *implib = oxl_open_for_read(OXL_FIXTURES_DIR "/arm-cmse/implib.o", nullptr);
  ASSERT_NE(implib, nullptr);
  ASSERT_TRUE(oxl_recognize_format(implib, OXL_KIND_OBJECT));
  // cmse_import_library stays 0 in this test, and that mode is what the expected message is about.
  htab()->input_import_library = implib;
  // Its veneers start above .gnu.sgstubs here.
  veneers->vma = kVeneers - 0x100;
  int added = 0;
  EXPECT_FALSE(arm_cmse_check_import_library(&info, &added));
  EXPECT_TRUE(said(": --in-implib only supported for Secure Gateway import libraries"));
  oxl_close_handle(implib);
}

TEST_F(ArmCmse, TheImportLibraryListsEntryFunctionsOnly) {
  open({"secure.o"});
  asymbol add_one{}, helper{}, special{}, local{};
  add_one.name = "add_one";
  add_one.flags = SYM_GLOBAL | SYM_FUNCTION;
  helper.name = "helper";
  helper.flags = SYM_GLOBAL | SYM_FUNCTION;
  special.name = "__acle_se_add_one";
  special.flags = SYM_GLOBAL | SYM_FUNCTION;
  local.name = "twice";
  local.flags = SYM_LOCAL | SYM_FUNCTION;
  // The list ends with a null pointer that the count of 4 leaves out. `local` bears the name of a
  // real entry function but is a local symbol, so the name alone must not be enough.
  std::vector<asymbol *> syms = {&helper, &add_one, &special, &local, nullptr};
  htab()->cmse_import_library = 1;
  htab()->stub_owner = nullptr;
  EXPECT_EQ(elf32_arm_filter_entry_symbols(output, &info, syms.data(), 4), 0u);
  EXPECT_EQ(syms[0], nullptr);
  // The filter works in place and has just cut the list to nothing, so it is filled again before
  // the second call. The first call kept no symbol because there was no stub owner.
  syms = {&helper, &add_one, &special, &local, nullptr};
  htab()->stub_owner = inputs[0];
  ASSERT_EQ(elf32_arm_filter_entry_symbols(output, &info, syms.data(), 4), 1u);
  EXPECT_EQ(syms[0], &add_one);
  EXPECT_EQ(syms[1], nullptr);
}

TEST_F(ArmCmse, TheVeneerSectionIsKeptOutsideRelocatableLinks) {
  open({"secure.o"});
  // The relocatable case has to run first, because the flag stays set once the executable case has
  // added it.
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  oxl_elf32_arm_keep_veneer_output_section(&info);
  EXPECT_EQ(veneers->flags & SEC_ALWAYS_KEEP, 0u);
  info.output_kind = OXL_OUTPUT_EXECUTABLE;
  oxl_elf32_arm_keep_veneer_output_section(&info);
  EXPECT_NE(veneers->flags & SEC_ALWAYS_KEEP, 0u);
}

}  // namespace
