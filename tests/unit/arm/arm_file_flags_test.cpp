// The ARM e_flags word: merge of linked inputs, set, copy and print.
#include "arm/arm_test_support.h"
#include "objlib/arm/elf32_arm.h"
#include "oxl_link.h"
#include "oxl_targets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace armtest;

// An ARM object without a file whose first section is code or data.
handle_ptr make_handle(const char *name, bool code_first)
{
  // One fixture object is opened on the first call and kept for the whole run. It serves every
  // handle made here as the template.
  static handle_ptr templ = open_object("armv7a-none-eabi.o");
  handle_ptr handle(oxl_make_empty_handle(name, templ.get()));
  if (!handle)
    return handle;
  // The two sets differ only in SEC_EXECUTABLE, so that bit and the section name are all that
  // separates a code input from a data input.
  const flagword code = SEC_LOADABLE | SEC_EXECUTABLE | SEC_FILE_CONTENTS | SEC_OCCUPIES_MEMORY;
  const flagword data = SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_OCCUPIES_MEMORY;
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 0);
  // This section with no flags comes first in every handle, also in the data-only row, whose merge
  // must still succeed.
  oxl_make_new_section_with_flags(handle.get(), ".glue_7", 0);
  oxl_make_new_section_with_flags(handle.get(), code_first ? ".text" : ".data", code_first ? code : data);
  return handle;
}

// Returns a reference, so the tests both plant a word and read the result through it.
std::uint64_t &flags_of(oxl *handle) { return oxl_elf_data(handle)->header.flags; }
// Sets the marker only and leaves the word alone. Together with flags_of it puts an output in the
// state of having already taken flags.
void mark_set(oxl *handle) { oxl_elf_data(handle)->output_state->private_flags_set = true; }

struct MergeCase {
  const char *what;
  std::uint64_t out_flags;
  std::uint64_t in_flags;
  bool code_first;
  bool result;
  std::vector<std::string> expected;
};

TEST(ArmFileFlags, Merge)
{
  // The top byte holds the EABI version, so 0x05000000 is version 5, and a zero top byte marks the
  // legacy rows. Legacy 0x18 is 0x8 for APCS-26 plus 0x10 for float registers, which is why that
  // row expects two errors. Versions 4 and 5 mix in both directions, while 3 into 5 is refused.
  const MergeCase cases[] = {
    {"EABI 4 into 5", 0x05000000, 0x04000000, true, true, {}},
    {"EABI 5 into 4", 0x04000000, 0x05000000, true, true, {}},
    {"EABI 3 into 5", 0x05000000, 0x03000000, true, false,
     {"error: source object in.o has EABI version 3, but target out.o has EABI version 5"}},
    {"EABI 2 into 5, data only", 0x05000000, 0x02000000, false, true, {}},
    {"legacy APCS-26 into APCS-32, all checks run", 0x0, 0x18, true, false,
     {"error: in.o is compiled for APCS-26, whereas target out.o uses APCS-32",
      "error: in.o passes floats in float registers, whereas out.o passes them in integer registers"}},
    {"legacy VFP and soft FP", 0x200, 0x400, true, false,
     {"error: in.o uses VFP instructions, whereas out.o does not"}},
    {"legacy hardware FP", 0x200, 0x0, true, false,
     {"error: in.o uses hardware FP, whereas out.o uses software FP"}},
    {"legacy interworking only warns", 0x0, 0x4, true, true,
     {"warning: in.o supports interworking, whereas out.o does not"}},
    {"legacy missing interworking", 0x4, 0x0, true, true,
     {"warning: in.o does not support interworking, whereas out.o does"}},
    {"BE8 input", 0x05000000, 0x05800000, true, false, {"error: in.o is already in final BE8 format"}},
    {"equal words", 0x05000400, 0x05000400, true, true, {}},
  };
  for (const MergeCase &c : cases) {
    SCOPED_TRACE(c.what);
    handle_ptr out = make_handle("out.o", true);
    handle_ptr in = make_handle("in.o", c.code_first);
    ASSERT_TRUE(out && in);
    flags_of(out.get()) = c.out_flags;
    // Without the marker the output would count as unset and take over a nonzero input word, and
    // no conflict would be reported.
    mark_set(out.get());
    flags_of(in.get()) = c.in_flags;
    // A new capture for each row, as the comparison below needs the list to hold this row's
    // messages alone.
    MessageCapture mc;
    EXPECT_EQ(arm_merge_file_flags_into(in.get(), out.get(), nullptr), c.result);
    // Compares the whole list in order, so an empty expectation demands silence, and a merge that
    // stopped at its first error would fail the APCS-26 row.
    EXPECT_EQ(messages, c.expected);
  }
}

TEST(ArmFileFlags, MergeIntoUnsetOutput)
{
  handle_ptr out = make_handle("out.o", true);
  handle_ptr zero = make_handle("zero.o", true);
  EXPECT_TRUE(arm_merge_file_flags_into(zero.get(), out.get(), nullptr));
  // A zero word merged into an unset output succeeds but leaves it unset, so the next input can
  // still decide the flags.
  EXPECT_FALSE(oxl_elf_data(out.get())->output_state->private_flags_set);

  handle_ptr in = make_handle("in.o", true);
  flags_of(in.get()) = 0x05000400;
  EXPECT_TRUE(arm_merge_file_flags_into(in.get(), out.get(), nullptr));
  EXPECT_TRUE(oxl_elf_data(out.get())->output_state->private_flags_set);
  EXPECT_EQ(flags_of(out.get()), 0x05000400u);
}

TEST(ArmFileFlags, MergeThroughTheLinkSlot)
{
  handle_ptr out = make_handle("out.o", true);
  handle_ptr in = make_handle("in.o", true);
  flags_of(in.get()) = 0x05000400;
  oxl_link_info info{};
  info.output_handle = out.get();
  EXPECT_TRUE(out->xvec->merge_private_file_data(in.get(), &info));
  EXPECT_EQ(flags_of(out.get()), 0x05000400u);

  // Inputs of the other byte order are refused before anything is merged.
  handle_ptr big = make_handle("big.o", true);
  // Only the vector is exchanged, which is enough to make the input count as big endian.
  big->xvec = &elf32_bigarm_vec;
  // Differs from the 0x05000400 already merged, so a word taken over despite the refusal would
  // show in the last check of the output.
  flags_of(big.get()) = 0x05000200;
  MessageCapture mc;
  EXPECT_FALSE(out->xvec->merge_private_file_data(big.get(), &info));
  EXPECT_EQ(messages, std::vector<std::string>{
                          "big.o: compiled for a big endian system and target is little endian"});
  EXPECT_EQ(flags_of(out.get()), 0x05000400u);

  // Without an output there is nothing to merge into.
  oxl_link_info empty{};
  EXPECT_TRUE(out->xvec->merge_private_file_data(in.get(), &empty));
}

TEST(ArmFileFlags, Copy)
{
  // The copied field is the output word expected afterwards, also where the copy is refused: with
  // 0x8 in the output and 0x0 in the input the call fails and 0x8 stays. Interworking survives
  // only if both have it, but the warning comes only when the output loses it.
  struct Case {
    const char *what;
    bool out_set;
    std::uint64_t out_flags, in_flags;
    bool result;
    std::uint64_t copied;
    std::vector<std::string> expected;
  } cases[] = {
    {"unset output takes the word", false, 0x4, 0x05000400, true, 0x05000400, {}},
    {"EABI output takes the word", true, 0x05000000, 0x05000400, true, 0x05000400, {}},
    {"legacy interworking output loses it", true, 0x4, 0x0, true, 0x0,
     {"warning: clearing the interworking flag of out.o because non-interworking code in in.o has "
      "been linked with it"}},
    {"legacy input loses interworking silently", true, 0x0, 0x4, true, 0x0, {}},
    {"legacy position independence dropped", true, 0x0, 0x20, true, 0x0, {}},
    {"legacy APCS-26 differs", true, 0x8, 0x0, false, 0x8, {}},
    {"legacy float registers differ", true, 0x0, 0x10, false, 0x0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    handle_ptr out = make_handle("out.o", true);
    handle_ptr in = make_handle("in.o", true);
    flags_of(out.get()) = c.out_flags;
    // The first row skips this, so its old 0x4 is replaced outright instead of being compared with
    // the input.
    if (c.out_set)
      mark_set(out.get());
    flags_of(in.get()) = c.in_flags;
    MessageCapture mc;
    EXPECT_EQ(elf32_arm_copy_file_flags(in.get(), out.get()), c.result);
    EXPECT_EQ(flags_of(out.get()), c.copied);
    EXPECT_EQ(messages, c.expected);
  }
}

TEST(ArmFileFlags, Set)
{
  handle_ptr handle = make_handle("set.o", true);
  MessageCapture mc;
  EXPECT_TRUE(elf32_arm_set_file_flags(handle.get(), 0x4));
  // The first call fixes the word. A later one that differs in the interworking bit still returns
  // true, but brings a warning and leaves 0x4 stored.
  EXPECT_TRUE(elf32_arm_set_file_flags(handle.get(), 0x0));
  EXPECT_EQ(flags_of(handle.get()), 0x4u);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "warning: clearing the interworking flag of set.o due to outside request"});

  handle_ptr other = make_handle("other.o", true);
  // The same capture serves both halves, so the first warning has to go before the second is
  // compared.
  messages.clear();
  // Setting zero counts as setting: the following request for 0x4 is turned down with a warning.
  EXPECT_TRUE(elf32_arm_set_file_flags(other.get(), 0x0));
  EXPECT_TRUE(elf32_arm_set_file_flags(other.get(), 0x4));
  EXPECT_EQ(flags_of(other.get()), 0x0u);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "warning: not setting interworking flag of other.o since it has already "
                          "been specified as non-interworking"});
}

std::string printed(std::uint64_t flags, unsigned osabi)
{
  char *text = nullptr;
  std::size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  arm_print_flags_text(out, flags, osabi);
  // The stream's buffer pointer and size are only dependable after a flush or close, so the close
  // must come before the string is built. The buffer then belongs to the caller and is freed once
  // copied.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ArmFileFlags, Print)
{
  // The version decides what the low bits mean: 0x4 prints as interworking in a legacy word but as
  // a sorted symbol table in version 2. Clear bits can print too, as APCS-32 and the FPA format do
  // for 0x24. The FDPIC text comes from the OS ABI value 65, not from the word.
  struct { std::uint64_t flags; unsigned osabi; const char *text; } cases[] = {
    {0x24, 0,
     "private flags = 0x24: [interworking enabled] [APCS-32] [FPA float format] [position independent]\n"},
    {0x5000400, 0, "private flags = 0x5000400: [Version5 EABI] [hard-float ABI]\n"},
    {0x5000200, 65, "private flags = 0x5000200: [Version5 EABI] [soft-float ABI] [FDPIC ABI supplement]\n"},
    {0x4800000, 0, "private flags = 0x4800000: [Version4 EABI] [BE8]\n"},
    {0x200001c, 0,
     "private flags = 0x200001c: [Version2 EABI] [sorted symbol table] [dynamic symbols use segment index] "
     "[mapping symbols precede others]\n"},
    {0x1000000, 0, "private flags = 0x1000000: [Version1 EABI] [unsorted symbol table]\n"},
    {0x3000021, 0, "private flags = 0x3000021: [Version3 EABI] [relocatable executable] [position independent]\n"},
    {0x5000002, 0, "private flags = 0x5000002: [Version5 EABI] <Unrecognised flag bits set>\n"},
    {0x9000000, 0, "private flags = 0x9000000: <EABI version unrecognised>\n"},
  };
  for (auto c : cases)
    EXPECT_EQ(printed(c.flags, c.osabi), c.text);
}

} // namespace
