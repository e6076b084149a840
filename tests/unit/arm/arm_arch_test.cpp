// ARM architecture records, processor-name matching, the architecture note
// names and the ARM special symbol names.
#include "objlib/arm/arm_arch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Finds a row by exact, case-sensitive printable name and returns a pointer into arm_arch_rows
// itself, so tests can compare results by address. An unknown name gives nullptr, and callers use
// the result unchecked, so the name they pass must be in the table.
const oxl_arch_descriptor *row_named(const char *name)
{
  for (const oxl_arch_descriptor &row : arm_arch_rows)
    if (std::strcmp(row.printable_name, name) == 0)
      return &row;
  return nullptr;
}

TEST(ArmArch, RowsAreChainedInListOrder)
{
  const oxl_arch_descriptor *first = &arm_arch_rows[0];
  EXPECT_STREQ(first->printable_name, "arm");
  EXPECT_TRUE(first->is_default);
  int count = 0;
  const oxl_arch_descriptor *last = nullptr;
  // Follows the next links rather than the array index, so a link that skips a row or ends early
  // shows up in the count and in the last row seen.
  for (const oxl_arch_descriptor *r = first; r != nullptr; r = r->next) {
    EXPECT_EQ(r->arch, OXL_ARCH_ARM);
    EXPECT_EQ(r->bits_per_word, 32);
    EXPECT_EQ(r->bits_per_address, 32);
    EXPECT_EQ(r->bits_per_byte, 8);
    EXPECT_EQ(r->section_align_power, 4);
    EXPECT_STREQ(r->arch_name, "arm");
    // Ties the default flag to the head of the chain: the first row must have it and no later row
    // may.
    EXPECT_EQ(r->is_default, r == first) << r->printable_name;
    EXPECT_NE(r->mach, 11u);
    last = r;
    ++count;
  }
  EXPECT_EQ(count, 29);
  EXPECT_STREQ(last->printable_name, "arm_any");
  EXPECT_EQ(last->mach, 0u);
  EXPECT_EQ(row_named("armv7")->mach, 19u);
  EXPECT_EQ(row_named("armv9-a")->mach, 28u);
  EXPECT_EQ(row_named("iwmmxt")->mach, 12u);
}

TEST(ArmArch, Compatibility)
{
  const oxl_arch_descriptor *arm = row_named("arm");
  const oxl_arch_descriptor *v5te = row_named("armv5te");
  const oxl_arch_descriptor *v7 = row_named("armv7");
  const oxl_arch_descriptor *v4t = row_named("armv4t");
  // Both argument orders are tried because the result must not depend on which side comes first:
  // machine 19 of armv7 wins over armv5te either way.
  EXPECT_EQ(oxl_arm_arch_compatible(v5te, v7), v7);
  EXPECT_EQ(oxl_arm_arch_compatible(v7, v5te), v7);
  EXPECT_EQ(oxl_arm_arch_compatible(arm, v4t), v4t);
  EXPECT_EQ(oxl_arm_arch_compatible(v4t, arm), v4t);
  EXPECT_EQ(oxl_arm_arch_compatible(v7, v7), v7);
  // The copy differs from armv7 only in its arch number, so the nullptr below can only come from
  // the architecture check, not from the machine numbers.
  oxl_arch_descriptor other = *v7;
  other.arch = 5;
  EXPECT_EQ(oxl_arm_arch_compatible(v7, &other), nullptr);
}

TEST(ArmArch, NameMatching)
{
  // Each case asks whether one record answers to one name. Case is ignored, and the part before a
  // colon may be "arm", a shorter start of it such as "ar", or empty, while "armx" and "thumb" are
  // refused. A bare "ARM" selects the default record alone, not every ARM row.
  struct { const char *name; const char *record; bool match; } cases[] = {
    {"cortex-a9", "armv7", true},
    {"arm:cortex-a9", "armv7", true},
    {"ARM:Cortex-A9", "armv7", true},
    {"ar:cortex-a9", "armv7", true},
    {":cortex-a9", "armv7", true},
    {"cortex-a9", "armv6", false},
    {"thumb:cortex-a9", "armv7", false},
    {"armx:cortex-a9", "armv7", false},
    {"ARMV7", "armv7", true},
    {"ARM", "arm", true},
    {"ARM", "armv7", false},
    {"ARM", "arm_any", false},
    {"arm_any", "arm_any", true},
    {"arm_any", "arm", true},        // through the processor table, machine 0
    {"arm_any", "armv4", false},
    {"ep9312", "armv4t", true},
    {"arm:arm", "arm", true},
    {"nonsense", "arm", false},
  };
  for (auto c : cases)
    EXPECT_EQ(oxl_arm_arch_matches_name(row_named(c.record), c.name), c.match)
        << c.name << " vs " << c.record;

  // cortex-a9 names exactly one record.
  int matches = 0;
  // Each match adds 1 to the sum, so a second record answering to the same processor would make it
  // 2.
  for (const oxl_arch_descriptor &row : arm_arch_rows)
    matches += oxl_arm_arch_matches_name(&row, "arm:cortex-a9");
  EXPECT_EQ(matches, 1);
}

TEST(ArmArch, ProcessorTable)
{
  EXPECT_EQ(arm_cpu_machine("XScale"), 10);
  EXPECT_EQ(arm_cpu_machine("cortex-a710"), 28);
  EXPECT_EQ(arm_cpu_machine("cortex-m0plus"), 21);
  // An unknown processor gives -1 because 0 is itself a valid machine number.
  EXPECT_EQ(arm_cpu_machine("cortex-m99"), -1);
}

TEST(ArmArch, NoteNames)
{
  // The second argument is the name's length, without a NUL. Reading and writing are not inverse:
  // "ep9312" reads as 6, but 6 is written as "armv4t".
  EXPECT_EQ(arm_machine_of_note_name("ep9312", 6), 6u);
  EXPECT_EQ(arm_machine_of_note_name("XScale", 6), 10u);
  EXPECT_EQ(arm_machine_of_note_name("xscale", 6), 0u);     // exact comparison
  EXPECT_EQ(arm_machine_of_note_name("armv3M", 6), 4u);
  EXPECT_EQ(arm_machine_of_note_name("armv5tex", 7), 9u);   // only the given length counts
  EXPECT_STREQ(arm_note_name_of_machine(1), "armv2");
  EXPECT_STREQ(arm_note_name_of_machine(6), "armv4t");
  EXPECT_STREQ(arm_note_name_of_machine(10), "XScale");
  // No row in the chain has machine 11, and it has no note name either.
  EXPECT_STREQ(arm_note_name_of_machine(11), "unknown");
  EXPECT_STREQ(arm_note_name_of_machine(13), "iWMMXt2");
  EXPECT_STREQ(arm_note_name_of_machine(23), "unknown");
  EXPECT_STREQ(arm_note_name_of_machine(0), "unknown");
}

TEST(ArmArch, SpecialSymbols)
{
  // The second field is a mask of accepted kinds, so "$t" passes as a mapping symbol but fails as
  // a tagging one. After "$" and one letter the name must end or go on with a dot: "$d.foo"
  // passes, "$ab" does not.
  struct { const char *name; unsigned kinds; bool special; } cases[] = {
    {"$a", ARM_SPECIAL_SYM_MAPPING, true},
    {"$d.foo", ARM_SPECIAL_SYM_MAPPING, true},
    {"$t", ARM_SPECIAL_SYM_MAPPING, true},
    {"$t", ARM_SPECIAL_SYM_TAGGING, false},
    {"$x", ARM_SPECIAL_SYM_MAPPING, false},
    {"$x", ARM_SPECIAL_SYM_OTHER, true},
    {"$z", ARM_SPECIAL_SYM_OTHER, true},
    {"$f", ARM_SPECIAL_SYM_TAGGING, true},
    {"$m.1", ARM_SPECIAL_SYM_ANY, true},
    {"$A", ARM_SPECIAL_SYM_ANY, false},
    {"$ab", ARM_SPECIAL_SYM_ANY, false},
    {"$", ARM_SPECIAL_SYM_ANY, false},
    {"a$", ARM_SPECIAL_SYM_ANY, false},
    {"", ARM_SPECIAL_SYM_ANY, false},
  };
  for (auto c : cases)
    EXPECT_EQ(oxl_arm_special_symbol_test(c.name, c.kinds), c.special) << c.name;
  // A null name must be answered with false, just like the empty one in the table.
  EXPECT_FALSE(oxl_arm_special_symbol_test(nullptr, ARM_SPECIAL_SYM_ANY));
}

} // namespace
