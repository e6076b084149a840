// Architecture records: lookups, names, the generic operations of the
// "unknown" record and the handle queries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_targets.h"

namespace {

// Handles here come from _oxl_handle_create, with no file behind them, so they are given back with
// _oxl_handle_destroy rather than closed. Holding them in a unique_ptr frees them even when an
// ASSERT leaves the test early.
struct handle_deleter {
  void operator()(oxl *handle) const { _oxl_handle_destroy(handle); }
};
using handle_ptr = std::unique_ptr<oxl, handle_deleter>;

// Sets only the target vector; the architecture stays as creation left it, which is
// oxl_unknown_arch until a test selects one.
handle_ptr handle_with(const oxl_target_ops *vec) {
  handle_ptr h(_oxl_handle_create());
  h->xvec = vec;
  return h;
}

}  // namespace

TEST(CoreArch, LookupByIdAndMachine) {
  handle_ptr h = handle_with(&srec_vec);
  EXPECT_EQ(h->arch_info, &oxl_unknown_arch);
  ASSERT_TRUE(oxl_select_arch_mach(h.get(), OXL_ARCH_ARM, 0));
  EXPECT_STREQ(oxl_handle_arch_label(h.get()), "arm");
  EXPECT_EQ(oxl_handle_arch(h.get()), 30);
  EXPECT_EQ(oxl_handle_address_bits(h.get()), 32);
  // ARM has no machine 99. The failed selection does not keep the ARM record chosen above: it puts
  // the handle back on the unknown record.
  EXPECT_FALSE(oxl_select_arch_mach(h.get(), OXL_ARCH_ARM, 99));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_EQ(h->arch_info, &oxl_unknown_arch);
  EXPECT_STREQ(oxl_arch_mach_label(30, 10), "xscale");
  // An architecture and machine pair with no record gives a fixed text, not null, so callers can
  // print the result directly.
  EXPECT_STREQ(oxl_arch_mach_label(5, 0), "UNKNOWN!");
  EXPECT_EQ(oxl_bytes_per_unit(h.get(), nullptr), 1u);
  EXPECT_EQ(oxl_arch_mach_bytes_per_unit(7, 0), 1u);
}

TEST(CoreArch, NameList) {
  const char **names = oxl_list_arch_names();
  ASSERT_NE(names, nullptr);
  int n = 0;
  while (names[n] != nullptr) n++;
  EXPECT_EQ(n, 29);
  EXPECT_STREQ(names[0], "arm");
  EXPECT_STREQ(names[n - 1], "arm_any");
  // The array is one block that the caller frees; the names in it are not freed one by one.
  std::free(names);
}

TEST(CoreArch, UnknownRecordOperations) {
  const oxl_arch_descriptor *u = &oxl_unknown_arch;
  EXPECT_TRUE(oxl_arch_match_name(u, "unknown"));
  EXPECT_TRUE(oxl_arch_match_name(u, "UNKNOWN"));
  EXPECT_TRUE(oxl_arch_match_name(u, "unknown:unknown"));
  // The match ignores case, takes the two name parts with or without the colon, and accepts a bare
  // prefix such as "unk".
  EXPECT_TRUE(oxl_arch_match_name(u, "unknownunknown"));
  EXPECT_TRUE(oxl_arch_match_name(u, "unk"));
  EXPECT_FALSE(oxl_arch_match_name(u, "arm"));
  EXPECT_EQ(oxl_arch_compat_by_mach(u, u), u);
  auto *fill = static_cast<unsigned char *>(oxl_arch_zero_fill(8, false, true));
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill[7], 0);
  std::free(fill);
}

TEST(CoreArch, CompatibleWithUnknown) {
  handle_ptr arm = handle_with(&elf32_littlearm_vec);
  ASSERT_TRUE(oxl_select_arch_mach(arm.get(), OXL_ARCH_ARM, 0));
  handle_ptr bin = handle_with(&binary_vec);
  handle_ptr srec = handle_with(&srec_vec);
  EXPECT_EQ(oxl_pick_compatible_arch(arm.get(), bin.get(), false), arm->arch_info);
  // Both other handles have the unknown architecture, yet only the binary one is accepted as it
  // is; S-records need the last argument to be true.
  EXPECT_EQ(oxl_pick_compatible_arch(arm.get(), srec.get(), false), nullptr);
  EXPECT_EQ(oxl_pick_compatible_arch(arm.get(), srec.get(), true), arm->arch_info);
  // Once a plugin has claimed the handle, its unknown architecture no longer stands in the way,
  // even with the last argument false.
  srec->state.plugin_state = OXL_PLUGIN_CLAIMED;
  EXPECT_EQ(oxl_pick_compatible_arch(srec.get(), arm.get(), false), arm->arch_info);
}

TEST(CoreArch, FindByString) {
  const oxl_arch_descriptor *r = oxl_find_arch_by_string("armv7");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->printable_name, "armv7");
  EXPECT_EQ(oxl_find_arch_by_string("no-such-arch"), nullptr);
}
