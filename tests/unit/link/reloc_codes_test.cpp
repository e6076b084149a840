// The relocation-code vocabulary: numeric values other tables rely on, and
// the name lookup at its edges.
#include "oxl_reloc_codes.h"

#include <gtest/gtest.h>

#include <cstring>

// The ARM code map and the generic constructor howto hold these numbers.
static_assert(OXL_RELOC_32 == 2);
static_assert(OXL_RELOC_16 == 5);
static_assert(OXL_RELOC_8 == 7);
static_assert(OXL_RELOC_32_PCREL == 9);
static_assert(OXL_RELOC_NONE == 72);
static_assert(OXL_RELOC_CTOR == 610);
static_assert(OXL_RELOC_ARM_PCREL_BRANCH == 611);
static_assert(OXL_RELOC_VTABLE_INHERIT == 1522);
static_assert(OXL_RELOC_VTABLE_ENTRY == 1523);
static_assert(OXL_RELOC_LARCH_TLS_DESC_PCREL20_S2 == 2531);
static_assert(OXL_RELOC_UNUSED == 2532);
static_assert(OXL_ARELOC_BFIN_PUSH == 926);
static_assert(OXL_ARELOC_BFIN_ADDR == 945);

namespace {

struct NameCase {
  int code;
  const char *name;
};

TEST(RelocCodeName, NamesAtFixedCodes)
{
  const NameCase cases[] = {
    {0, "@@uninitialized@@"},
    {1, "OXL_RELOC_64"},
    {72, "OXL_RELOC_NONE"},
    {610, "OXL_RELOC_CTOR"},
    {611, "OXL_RELOC_ARM_PCREL_BRANCH"},
    {925, "OXL_RELOC_BFIN_PLTPC"},
    {926, "OXL_ARELOC_BFIN_PUSH"},
    {945, "OXL_ARELOC_BFIN_ADDR"},
    {946, "OXL_RELOC_D10V_10_PCREL_R"},
    {2531, "OXL_RELOC_LARCH_TLS_DESC_PCREL20_S2"},
    {2532, "@@overflow: OXL_RELOC_UNUSED@@"},
  };
  for (const NameCase &c : cases) {
    const char *name = oxl_reloc_code_name(static_cast<oxl_reloc_code>(c.code));
    ASSERT_NE(name, nullptr) << c.code;
    EXPECT_STREQ(name, c.name) << c.code;
  }
}

TEST(RelocCodeName, OutOfRangeHasNoName)
{
  for (int code : {2533, 2534, 100000, -1})
    EXPECT_EQ(oxl_reloc_code_name(static_cast<oxl_reloc_code>(code)), nullptr) << code;
}

// Only codes 926 to 945 lack the common prefix; every other kind carries it.
TEST(RelocCodeName, EveryKindIsNamed)
{
  for (int code = 1; code < OXL_RELOC_UNUSED; ++code) {
    const char *name = oxl_reloc_code_name(static_cast<oxl_reloc_code>(code));
    ASSERT_NE(name, nullptr) << code;
    const char *prefix = (code >= 926 && code <= 945) ? "OXL_ARELOC_BFIN_" : "OXL_RELOC_";
    EXPECT_EQ(std::strncmp(name, prefix, std::strlen(prefix)), 0) << code << " " << name;
  }
}

} // namespace
