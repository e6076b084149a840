// The registry, target lookup by name and configuration triplet, the
// default target and KOVTARGET, and the slot fillers of absent features.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_targets.h"

namespace {

// Checks the order of the target registry, the ways a target is found by name or triplet, how the
// default is chosen, and what the slots of absent features return. Lookups return the registered
// tables themselves, so results are compared by address. The default target and the KOVTARGET
// variable are shared by the whole process, so the test that changes them holds a default_guard,
// which puts the default back and clears the variable on leaving.
struct default_guard {
  // Captured on construction, so the guard must be declared before anything changes the default.
  const oxl_target_ops *saved = oxl_default_target;
  ~default_guard() {
    oxl_default_target = saved;
    unsetenv("KOVTARGET");
  }
};

}  // namespace

TEST(CoreTargets, RegistryOrder) {
  const char *names[] = {"elf32-littlearm", "elf32-littlearm-fdpic", "elf32-bigarm",
                         "elf32-bigarm-fdpic", "elf32-little", "elf32-big", "srec",
                         "symbolsrec", "verilog", "tekhex", "binary", "ihex", "plugin"};
  // The assertion below stops the test on null, since the loop reads through the list.
  const char **list = oxl_list_target_names();
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 13; i++) {
    EXPECT_STREQ(list[i], names[i]);
    EXPECT_STREQ(registered_targets[i]->name, names[i]);
  }
  EXPECT_EQ(list[13], nullptr);
  EXPECT_EQ(registered_targets[13], nullptr);
  // Only the array is freed; the name strings are not the caller's.
  std::free(list);
  // The opposite-endian link stays within a variant: plain pairs with plain and fdpic with fdpic.
  EXPECT_EQ(elf32_littlearm_vec.other_endian_target, &elf32_bigarm_vec);
  EXPECT_EQ(elf32_bigarm_fdpic_vec.other_endian_target, &elf32_littlearm_fdpic_vec);
  EXPECT_EQ(elf32_littlearm_fdpic_vec.match_priority, 128);
  EXPECT_EQ(binary_vec.match_priority, 255);
  // The walk returns the target for which the callback answers true.
  EXPECT_EQ(oxl_each_target([](const oxl_target_ops *t, void *) {
              return t->flavour == OXL_FLAVOUR_IHEX;
            }, nullptr),
            &ihex_vec);
}

TEST(CoreTargets, LookupByNameAndTriplet) {
  // A name may be a registered target or a configuration triplet. In triplets the CPU part sets
  // the byte order: armeb and armv6b give the big-endian table, arm and armv7 the little-endian
  // one.
  struct row {
    const char *name;
    const oxl_target_ops *vec;
  } rows[] = {
      {"elf32-bigarm", &elf32_bigarm_vec},
      {"srec", &srec_vec},
      {"arm-unknown-freebsd15.1", &elf32_littlearm_vec},
      {"armeb-unknown-netbsd", &elf32_bigarm_vec},
      {"armv7-unknown-linux-gnueabihf", &elf32_littlearm_vec},
      {"armeb-none-eabi", &elf32_bigarm_vec},
      {"armv6b-unknown-freebsd13", &elf32_bigarm_vec},
      {"arm-unknown-netbsd", &elf32_littlearm_vec},
  };
  for (const row &r : rows) EXPECT_EQ(oxl_lookup_target_name(r.name), r.vec) << r.name;
  // Matching is case-sensitive, and extra text after a registered name is not ignored.
  for (const char *bad : {"x86_64-pc-linux", "elf32-littlearm-nacl", "", "ELF32-BIGARM"}) {
    EXPECT_EQ(oxl_lookup_target_name(bad), nullptr) << bad;
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_TARGET);
    EXPECT_STREQ(oxl_error_text(oxl_last_error()), "invalid oxl target");
  }
}

TEST(CoreTargets, DefaultTargetAndKovtarget) {
  default_guard guard;
  // The caller's environment may already set it, which would replace the default expected next.
  unsetenv("KOVTARGET");
  oxl *handle = _oxl_handle_create();
  EXPECT_EQ(oxl_resolve_target(nullptr, handle), oxl_default_target);
  EXPECT_TRUE(handle->state.target_defaulted);
  EXPECT_EQ(handle->xvec, oxl_default_target);
  EXPECT_EQ(oxl_resolve_target("default", nullptr), oxl_default_target);

  // An explicit name clears the target_defaulted flag left by the previous lookup on this handle.
  EXPECT_EQ(oxl_resolve_target("srec", handle), &srec_vec);
  EXPECT_FALSE(handle->state.target_defaulted);
  EXPECT_EQ(handle->xvec, &srec_vec);
  EXPECT_EQ(oxl_resolve_target("bogus", handle), nullptr);

  // The variable is consulted when no name is given, and a target found through it does not count
  // as defaulted.
  setenv("KOVTARGET", "elf32-bigarm", 1);
  EXPECT_EQ(oxl_resolve_target(nullptr, handle), &elf32_bigarm_vec);
  EXPECT_FALSE(handle->state.target_defaulted);
  _oxl_handle_destroy(handle);

  EXPECT_TRUE(oxl_choose_default_target("armeb-unknown-netbsd"));
  EXPECT_EQ(oxl_default_target, &elf32_bigarm_vec);
  EXPECT_TRUE(oxl_choose_default_target("elf32-bigarm"));
  // A failed choice leaves the previous default in place.
  EXPECT_FALSE(oxl_choose_default_target("x86_64-pc-linux"));
  EXPECT_EQ(oxl_default_target, &elf32_bigarm_vec);
}

TEST(CoreTargets, Details) {
  // The starting values differ from the expected ones, so each check proves the call wrote its
  // output.
  bool big = true;
  int prefix = 5;
  const char *arch = "x";
  ASSERT_TRUE(oxl_target_details("elf32-littlearm", nullptr, &big, &prefix, &arch));
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(arch, nullptr);
  ASSERT_TRUE(oxl_target_details("elf32-bigarm", nullptr, &big, &prefix, &arch));
  EXPECT_TRUE(big);
  // Outputs are written on failure too: big was true after the previous call and becomes false,
  // and prefix becomes -1.
  EXPECT_FALSE(oxl_target_details("nothing", nullptr, &big, &prefix, &arch));
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, -1);
}

TEST(CoreTargets, FlavourNames) {
  EXPECT_STREQ(oxl_flavour_name(OXL_FLAVOUR_UNKNOWN), "unknown file format");
  EXPECT_STREQ(oxl_flavour_name(OXL_FLAVOUR_ELF), "ELF");
  EXPECT_STREQ(oxl_flavour_name(OXL_FLAVOUR_SYM), "SYM");
}

TEST(CoreTargetsDeathTest, FlavourOutOfRange) {
  // The call ends the process, so it runs in a child. The pattern is matched against its standard
  // error, with the star and parentheses escaped to be taken literally.
  EXPECT_EXIT(oxl_flavour_name(static_cast<oxl_flavour>(18)), testing::ExitedWithCode(1),
              "internal error.*const char \\*oxl_flavour_name\\(enum oxl_flavour\\)");
}

TEST(CoreTargets, AbsentFeatureSlots) {
  constexpr oxl_target_ops inert = oxl_make_inert_target(
      "t-inert", OXL_FLAVOUR_VERILOG, OXL_ENDIAN_UNKNOWN, 2, 0x173, ' ', 16, 0, nullptr);
  oxl *handle = _oxl_handle_create();
  handle->xvec = &inert;
  // The slots are called while this array is initialised. Refusal takes the form of the return
  // type: null for pointers, -1 for sizes and counts, false for booleans, and 0 for the signal
  // number.
  struct check {
    const char *what;
    bool refused;
  } checks[] = {
      {"howto_for_code", inert.howto_for_code(handle, OXL_RELOC_32) == nullptr},
      {"howto_for_name", inert.howto_for_name(handle, "R_ARM_ABS32") == nullptr},
      {"read_dynamic_relocs", inert.read_dynamic_relocs(handle, nullptr, nullptr) == -1},
      {"new_link_hash_table", inert.new_link_hash_table(handle) == nullptr},
      {"relax", !inert.relax_one_section(handle, nullptr, nullptr, nullptr)},
      {"dynsym_storage_size", inert.dynsym_storage_size(handle) == -1},
      {"core_signal_number", inert.core_signal_number(handle) == 0},
      {"set_architecture", !inert.set_architecture(handle, 30, 0)},
  };
  for (const check &c : checks) {
    oxl_set_error(OXL_E_NONE);
    EXPECT_TRUE(c.refused) << c.what;
  }
  oxl_set_error(OXL_E_NONE);
  inert.symbols_only_input(nullptr, nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(inert.header_size(handle, nullptr), 0);
  EXPECT_EQ(inert.howto_for_code(handle, OXL_RELOC_32), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  // Starts as a non-null marker that is never dereferenced, so the null found later proves the
  // reader wrote it. The 8 bytes requested are room for one pointer, the terminator of an empty
  // list.
  arelent *relocs[1] = {reinterpret_cast<arelent *>(1)};
  EXPECT_EQ(inert.relocs_storage_size(handle, nullptr), 8);
  EXPECT_EQ(inert.read_section_relocs(handle, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
  _oxl_handle_destroy(handle);
}
