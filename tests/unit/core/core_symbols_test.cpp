// Symbol class letters, symbol information and printed flags, local
// labels, compact symbols, core-file queries, handle queries and the
// demangling helper.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "demangle/demangle.h"
#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

// Checks symbol classification, symbol printing, core-file queries and handle queries on handles
// built in memory, without opening a file. Each test takes an owned handle from new_handle, points
// it at a constant target table, and passes in symbols that make_symbol builds on the stack,
// outside any symbol table. State such as kind and direction is written straight into the handle,
// so the order of those assignments decides which answer a call gives. The library's last error
// outlives the call that set it, so it is read right after the call under test.
struct handle_deleter {
  void operator()(oxl *handle) const { _oxl_handle_destroy(handle); }
};
using handle_ptr = std::unique_ptr<oxl, handle_deleter>;

// Built at compile time and kept for the whole run, because handles store only its address.
// LocalLabels depends on the is_local_label slot filled in here, and core_vec starts from a copy
// of this table.
constexpr oxl_target_ops sym_vec = [] {
  oxl_target_ops t = oxl_make_inert_target("t-sym", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0x12,
                                           0xff, ' ', 16, 0, nullptr);
  t.is_local_label = _oxl_generic_local_label_test;
  return t;
}();

handle_ptr new_handle() {
  handle_ptr h(_oxl_handle_create());
  h->xvec = &sym_vec;
  // Only the last component, "prog", has to agree with the core's command in CoreFiles; the
  // directories there differ on purpose.
  h->filename = "/usr/local/bin/prog";
  return h;
}

// The symbol keeps the name pointer without copying the text, so the string must outlive it. The
// value is an offset from the section's vma.
asymbol make_symbol(asection *sec, flagword flags, oxl_vma value = 0x10,
                    const char *name = "sym") {
  asymbol s{};
  s.name = name;
  s.section = sec;
  s.flags = flags;
  s.value = value;
  return s;
}

}  // namespace

TEST(CoreSymbols, ClassLetters) {
  handle_ptr h = new_handle();
  asection *text = oxl_make_new_section_with_flags(h.get(), ".text", SEC_EXECUTABLE | SEC_FILE_CONTENTS);
  asection *rodata = oxl_make_new_section_with_flags(h.get(), ".rodata",
                                                     SEC_INIT_DATA | SEC_NOT_WRITABLE | SEC_FILE_CONTENTS);
  asection *data = oxl_make_new_section_with_flags(h.get(), ".data", SEC_INIT_DATA | SEC_FILE_CONTENTS);
  asection *bss = oxl_make_new_section_with_flags(h.get(), ".bss", SEC_OCCUPIES_MEMORY);
  asection *idata = oxl_make_new_section_with_flags(h.get(), ".idata$5", SEC_INIT_DATA | SEC_FILE_CONTENTS);
  asection *idatax = oxl_make_new_section_with_flags(h.get(), ".idatax", SEC_INIT_DATA | SEC_FILE_CONTENTS);
  asection *debug = oxl_make_new_section_with_flags(h.get(), ".debug", SEC_DEBUG_INFO | SEC_FILE_CONTENTS);
  asection *scommon = oxl_make_new_section_with_flags(h.get(), ".scommon",
                                                      SEC_COMMON_SYMBOLS | SEC_SMALL_DATA_AREA);
  // Case normally follows binding: in .text a local symbol gives 't' and a global one 'T'. Some
  // classes override that: small common gives 'c' though global, and SYM_IFUNC and SYM_UNIQUE win
  // over the section's letter. Weak symbols are upper case when defined and lower case when
  // undefined, with V or v for objects. The name matters too: .idata$5 gives 'I', while .idatax
  // with the same flags gives 'D'. With no flags or no section the answer is '?'.
  struct row {
    asection *sec;
    flagword flags;
    char letter;
  } rows[] = {
      {text, SYM_LOCAL, 't'},
      {text, SYM_GLOBAL, 'T'},
      {rodata, SYM_GLOBAL, 'R'},
      {data, SYM_LOCAL, 'd'},
      {bss, SYM_GLOBAL, 'B'},
      {idata, SYM_GLOBAL, 'I'},
      {idatax, SYM_GLOBAL, 'D'},
      {debug, SYM_LOCAL, 'N'},
      {scommon, SYM_GLOBAL, 'c'},
      {oxl_com_section_ptr, SYM_GLOBAL, 'C'},
      {oxl_und_section_ptr, SYM_WEAK | SYM_OBJECT, 'v'},
      {oxl_und_section_ptr, SYM_WEAK, 'w'},
      {oxl_und_section_ptr, SYM_GLOBAL, 'U'},
      {oxl_ind_section_ptr, SYM_GLOBAL, 'I'},
      {oxl_abs_section_ptr, SYM_LOCAL, 'a'},
      {oxl_abs_section_ptr, SYM_GLOBAL, 'A'},
      {text, SYM_GLOBAL | SYM_IFUNC, 'i'},
      {data, SYM_WEAK | SYM_OBJECT, 'V'},
      {text, SYM_WEAK, 'W'},
      {data, SYM_UNIQUE, 'u'},
      {data, 0, '?'},
      {nullptr, SYM_GLOBAL, '?'},
  };
  for (const row &r : rows) {
    asymbol s = make_symbol(r.sec, r.flags);
    // The message guards against the null section of the last row, which has no name to print.
    EXPECT_EQ(oxl_symbol_class_letter(&s), r.letter) << (r.sec ? r.sec->name : "none") << r.flags;
  }
  EXPECT_EQ(oxl_symbol_class_letter(nullptr), '?');
}

TEST(CoreSymbols, InfoAndFlagColumns) {
  handle_ptr h = new_handle();
  asection *text = oxl_make_new_section_with_flags(h.get(), ".text", SEC_EXECUTABLE | SEC_FILE_CONTENTS);
  // Set before any symbol is read, since reported values add it: 0x1000 + 0x20 gives 0x1020 for
  // main.
  text->vma = 0x1000;
  oxl_symbol_info info{};
  // The value 0x44 is nonzero so that the 0 expected below can only come from the symbol being
  // undefined.
  asymbol weak_undef = make_symbol(oxl_und_section_ptr, SYM_WEAK | SYM_OBJECT, 0x44);
  oxl_fill_symbol_info(h.get(), &weak_undef, &info);
  EXPECT_EQ(info.type, 'v');
  EXPECT_EQ(info.value, 0u);
  asymbol fn = make_symbol(text, SYM_GLOBAL | SYM_FUNCTION, 0x20, "main");
  oxl_fill_symbol_info(h.get(), &fn, &info);
  EXPECT_EQ(info.type, 'T');
  EXPECT_EQ(info.value, 0x1020u);
  EXPECT_STREQ(info.name, "main");
  asymbol corrupt = make_symbol(text, SYM_LOCAL, 0, oxl_corrupt_symbol_name);
  oxl_fill_symbol_info(h.get(), &corrupt, &info);
  EXPECT_STREQ(info.name, "<corrupt>");
  EXPECT_FALSE(oxl_symbol_is_local_label(h.get(), &corrupt));

  char *buf = nullptr;
  std::size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  asymbol both = make_symbol(text, SYM_LOCAL | SYM_GLOBAL | SYM_WEAK | SYM_DEBUG | SYM_FUNCTION);
  oxl_print_symbol_value_and_flags(h.get(), f, &both);
  // The stream must be closed before buf is read, because open_memstream sets the pointer and
  // length only on a flush or close. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  // The address is 0x1000 + 0x10 in eight digits, followed by seven flag columns. Local and global
  // together show as '!', weak as 'w', three columns stay blank, then come 'd' for debug and 'F'
  // for function.
  EXPECT_STREQ(buf, "00001010 !w   dF");
  std::free(buf);
}

TEST(CoreSymbols, LocalLabels) {
  handle_ptr h = new_handle();
  asymbol dot = make_symbol(oxl_abs_section_ptr, SYM_LOCAL, 0, ".L1");
  asymbol plain = make_symbol(oxl_abs_section_ptr, SYM_LOCAL, 0, "L1");
  // The name has the local-label form, but the global flag rules it out, so the name alone does
  // not decide.
  asymbol global = make_symbol(oxl_abs_section_ptr, SYM_GLOBAL, 0, ".L2");
  EXPECT_TRUE(oxl_symbol_is_local_label(h.get(), &dot));
  EXPECT_FALSE(oxl_symbol_is_local_label(h.get(), &plain));
  EXPECT_FALSE(oxl_symbol_is_local_label(h.get(), &global));
}

TEST(CoreSymbols, CompactSymbolsOfEmptyTable) {
  handle_ptr h = new_handle();
  void *mini = nullptr;
  unsigned int size = 0;
  // Cleared first because an earlier test may have left an error behind, and an empty ordinary
  // table must report none. Asking for dynamic symbols instead gives -1 and an error.
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(_oxl_generic_read_compact_symbols(h.get(), false, &mini, &size), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(_oxl_generic_read_compact_symbols(h.get(), true, &mini, &size), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYMBOLS_ABSENT);
  asymbol s{};
  asymbol *p = &s;
  // A generic compact symbol is simply an asymbol pointer, so the conversion reads through &p and
  // returns &s itself.
  EXPECT_EQ(_oxl_generic_compact_symbol_to_symbol(h.get(), false, &p, nullptr), &s);
}

TEST(CoreSymbols, OutputSymbols) {
  handle_ptr h = new_handle();
  asymbol *none[1] = {nullptr};
  // An empty table is still refused while the handle is not yet an object open for writing.
  EXPECT_FALSE(oxl_assign_output_symbols(h.get(), none, 0));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  h->state.kind = OXL_KIND_OBJECT;
  h->state.direction = OXL_ACCESS_WRITE;
  EXPECT_TRUE(oxl_assign_output_symbols(h.get(), none, 0));
  // The handle keeps the caller's array rather than a copy, so the array must stay valid while the
  // handle uses it.
  EXPECT_EQ(h->outsymbols, none);
}

namespace {
// Writable because CoreFiles swaps the command in place; any replacement must fit in 64 bytes with
// its terminator.
char core_command[64] = "/usr/bin/prog";
char *command_of(oxl *) { return core_command; }
constexpr oxl_target_ops core_vec = [] {
  oxl_target_ops t = sym_vec;
  t.core_command_line = command_of;
  t.core_matches_program = _oxl_generic_core_matches_program;
  return t;
}();
}  // namespace

TEST(CoreQueries, CoreFiles) {
  handle_ptr core = new_handle();
  core->xvec = &core_vec;
  handle_ptr prog = new_handle();
  // prog is not a core yet, so the queries answer 0 and null and set an error.
  EXPECT_EQ(oxl_core_signal_number(prog.get()), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_EQ(oxl_core_command_line(prog.get()), nullptr);
  core->state.kind = OXL_KIND_CORE;
  // The names already match, so the archive kind alone causes this refusal; the same pair succeeds
  // once prog becomes an object.
  prog->state.kind = OXL_KIND_ARCHIVE;
  EXPECT_FALSE(oxl_core_matches_program(core.get(), prog.get()));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  prog->state.kind = OXL_KIND_OBJECT;
  EXPECT_STREQ(oxl_core_command_line(core.get()), "/usr/bin/prog");
  EXPECT_TRUE(oxl_core_matches_program(core.get(), prog.get()));
  // Arguments are not stripped: "prog arg" is compared with "prog" and differs.
  std::strcpy(core_command, "/usr/bin/prog arg");
  EXPECT_FALSE(oxl_core_matches_program(core.get(), prog.get()));
  // Restores the shared buffer so that a repeated run starts from the matching command.
  std::strcpy(core_command, "/usr/bin/prog");
}

TEST(CoreQueries, FileFlagsAndAddresses) {
  handle_ptr h = new_handle();
  h->state.kind = OXL_KIND_ARCHIVE;
  EXPECT_FALSE(oxl_change_file_flags(h.get(), OXL_FILE_EXECUTABLE));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  h->state.kind = OXL_KIND_OBJECT;
  h->state.direction = OXL_ACCESS_READ;
  EXPECT_FALSE(oxl_change_file_flags(h.get(), OXL_FILE_EXECUTABLE));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  h->state.direction = OXL_ACCESS_WRITE;
  EXPECT_TRUE(oxl_change_file_flags(h.get(), OXL_FILE_HAS_SYMBOLS));
  // The flags are stored even though the call returns false, and they replace the earlier value
  // instead of being merged with it.
  EXPECT_FALSE(oxl_change_file_flags(h.get(), OXL_FILE_DYNAMIC));
  EXPECT_EQ(h->flags, OXL_FILE_DYNAMIC);

  char buf[32];
  oxl_format_address(h.get(), buf, 0x1234);
  EXPECT_STREQ(buf, "00001234");
  // With 32-bit addresses only the low eight digits are printed, so the leading 1 is dropped.
  oxl_format_address(h.get(), buf, 0x123456789);
  EXPECT_STREQ(buf, "23456789");
  EXPECT_EQ(oxl_handle_word_bits(h.get()), 32u);
  // Static because the handle keeps a pointer to it. Only the address width differs from the
  // unknown architecture, which is enough to switch to sixteen digits and 64 bits.
  static const oxl_arch_descriptor wide = [] {
    oxl_arch_descriptor a = oxl_unknown_arch;
    a.bits_per_address = 64;
    return a;
  }();
  h->arch_info = &wide;
  oxl_format_address(h.get(), buf, 0x1234);
  EXPECT_STREQ(buf, "0000000000001234");
  EXPECT_EQ(oxl_handle_word_bits(h.get()), 64u);
  // The result has a third state, -1 with an error, so it cannot be used as a plain boolean.
  EXPECT_EQ(oxl_addresses_sign_extend(h.get()), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  const char *end = nullptr;
  // Parsing accepts the 0x prefix in base 16 and leaves end at the first character it cannot use.
  EXPECT_EQ(oxl_parse_address("0x1f,", &end, 16), 0x1fu);
  EXPECT_EQ(*end, ',');

  h->state.kind = OXL_KIND_CORE;
  EXPECT_EQ(oxl_section_reloc_array_size(h.get(), nullptr), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_EQ(oxl_target_max_page_size("srec"), 0u);
  // An unknown target gives the same 0 as srec, so 0 does not tell the two apart.
  EXPECT_EQ(oxl_target_max_page_size("no-such-target"), 0u);
}

TEST(CoreQueries, DemangleSymbol) {
  // A null expected value means the name is not mangled, even if it carries a version. For mangled
  // names, a leading dot and an @@ version are set aside and put back around the demangled text.
  struct row {
    const char *name;
    const char *expected;
  } rows[] = {
      {"_Z1fi@@VERS_1", "f(int)@@VERS_1"},
      {"._Z1fv", ".f()"},
      {"main", nullptr},
      {"main@GLIBC_2.0", nullptr},
  };
  for (const row &r : rows) {
    char *out = oxl_demangle_symbol(nullptr, r.name, DEMANGLE_OPT_PARAMETERS);
    if (r.expected == nullptr) {
      EXPECT_EQ(out, nullptr) << r.name;
    } else {
      ASSERT_NE(out, nullptr) << r.name;
      EXPECT_STREQ(out, r.expected);
    }
    // The result is the caller's to free, and free accepts the null of the unmangled rows.
    std::free(out);
  }
}
