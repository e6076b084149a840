// Steps of the ELF final link that stand on their own: complex-relocation
// expressions over constants, the place, local and global symbols and
// output sections, with malformed and hostile expressions refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "link/link_test_support.h"
#include "core/message_capture.h"
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/final/elf_dynamic_final_values.h"
#include "objlib/link/elf/final/elf_final_link.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Fixture that builds just enough of a link by hand for expressions to be evaluated: an ARM output
// with two placed sections, one real input whose .text is mapped into it, and the input's local
// symbols already read. The addresses chosen in SetUp are the ones the expected values below are
// worked from.
struct final_link : ::testing::Test {
  oxl *output = nullptr;
  oxl *input = nullptr;
  oxl_link_info info{};
  elf_final_link_info flinfo{};
  std::string out_path;
  oxltest::MessageCapture capture;
  std::vector<Elf_Internal_Sym> locals;
  std::vector<asection *> local_sections;

  void SetUp() override {
    output = linktest::open_arm_output("oxl_finallink", &out_path);
    ASSERT_NE(output, nullptr);
    info.output_handle = output;
    info.callbacks = &linktest::quiet_callbacks;
    info.output_kind = OXL_OUTPUT_EXECUTABLE;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    // The tail starts at the list head, so storing through it makes main.o the first input. It
    // then moves to that input's link_next, ready for another. The symbols are added only after
    // this, and the hash table must exist by then.
    info.input_tail = &info.input_handles;
    flinfo.link_info = &info;
    flinfo.output = output;

    input = oxl_open_for_read(OXL_FIXTURES_DIR "/elflink/main.o", nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
    *info.input_tail = input;
    info.input_tail = &input->link_next;
    ASSERT_TRUE(input->xvec->add_link_symbols(input, &info));

    // The span is 0x20000 up to 0x20040. The name .data.end in an expression resolves to the
    // address plus the size, so both fields matter to the tests.
    asection *data = oxl_make_section_always(output, ".data");
    data->vma = 0x20000;
    data->size = 0x40;
    asection *text = oxl_make_section_always(output, ".text");
    text->vma = 0x8000;
    text->size = 0x100;
    asection *in_text = oxl_find_section(input, ".text");
    ASSERT_NE(in_text, nullptr);
    // An input symbol's final address is the output section's vma, plus this offset, plus its
    // value in the input section. For main that is 0x8000 + 0x10 + 0 = 0x8010, and for $d.1 it is
    // 0x8000 + 0x10 + 0x38 = 0x8048.
    in_text->output_section = text;
    in_text->output_offset = 0x10;

    Elf_Internal_Shdr *symtab = &elf_data(input)->symbol_table_header;
    // In an ELF symbol table sh_info is one more than the index of the last local symbol, so it
    // serves as the count of locals, the null symbol included.
    locals.resize(symtab->sh_info);
    ASSERT_NE(oxl_elf_get_elf_syms(input, symtab, locals.size(), 0, locals.data(), nullptr,
                                   nullptr),
              nullptr);
    // Runs parallel to locals, one section per symbol index. Each entry is set to .text whatever
    // section the symbol really belongs to, so a test that expects a true address has to name a
    // local of .text.
    local_sections.assign(locals.size(), in_text);
    flinfo.local_sections = local_sections.data();
  }
  void TearDown() override { linktest::end_link(output, out_path, {input}); }

  // Evaluates with the place fixed at 0x8004, which is what a dot in the expression stands for.
  // The cursor is dropped on return, so text left over after the expression goes unnoticed here;
  // the cursor test calls the evaluator itself for that reason.
  bool eval(const std::string &text, oxl_vma *value, bool is_signed = false) {
    const char *cursor = text.c_str();
    return elf_evaluate_expression_symbol(value, &cursor, input, &flinfo, 0x8004, locals.data(),
                                          locals.size(), is_signed);
  }
  // Looks for a part of a message, so a prefix or suffix around the expected words does not
  // matter. The messages are shared by the whole test and have to be cleared between cases that
  // could match the same text.
  bool saw(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

// One expression in prefix form with its result. An operator comes before its operands, with
// colons between them; # starts a hexadecimal constant; s and S name a symbol and a section,
// followed by the length of the name, a colon and the name itself.
struct expression_case {
  const char *text;
  bool is_signed;
  oxl_vma value;
};

// Covers the operators under signed and unsigned evaluation, then the place, sections, locals and
// globals, and last a nested mix: main plus the start of .text is 0x8010 + 0x8000 = 0x10010.
TEST_F(final_link, ExpressionsEvaluateToTheirValues) {
  // Constants are hexadecimal, so the shift by #64 is by 100 and #40 is 64. Shifts of 64 or more,
  // undefined in C++, must give 0, or all ones when a negative value is shifted right as signed.
  // By #3c, 60 bits, the top bit alone becomes 8 unsigned and -8, that is ~7, signed. The lowest
  // signed value divided by -1 does not fit either: the quotient wraps to itself and the remainder
  // is 0. Subtraction wraps too: 0x10 - 0x20 is ~0xf.
  const expression_case cases[] = {
      {"+:#10:#20", false, 0x30},
      {"-:#10:#20", false, ~oxl_vma{0xf}},
      {"<<:#1:#64", false, 0},
      {"<<:#1:#3f", false, oxl_vma{1} << 63},
      {">>:#8000000000000000:#40", true, ~oxl_vma{0}},
      {">>:#8000000000000000:#40", false, 0},
      {">>:#8000000000000000:#3c", true, ~oxl_vma{7}},
      {">>:#8000000000000000:#3c", false, 8},
      {"<:#ffffffffffffffff:#1", true, 1},
      {"<:#ffffffffffffffff:#1", false, 0},
      {"/:#ffffffffffffffff:#ffffffffffffffff", false, 1},
      {"/:#8000000000000000:#ffffffffffffffff", true, oxl_vma{1} << 63},
      {"%:#8000000000000000:#ffffffffffffffff", true, 0},
      {"%:#11:#4", false, 1},
      {"0-#5", false, 0 - oxl_vma{5}},
      {"~#0", false, ~oxl_vma{0}},
      {"!:#0", false, 1},
      {"&&:#1:#0", false, 0},
      {"||:#0:#2", false, 1},
      {"==:#3:#3", false, 1},
      {"!=:#3:#3", false, 0},
      {"^:#ff:#f", false, 0xf0},
      {"|:#f0:#f", false, 0xff},
      {"&:#f0:#ff", false, 0xf0},
      {"*:#3:#5", false, 15},
      {"-:.:#4", false, 0x8000},
      {"S5:.data", false, 0x20000},
      {"S9:.data.end", false, 0x20040},
      {"s4:main", false, 0x8010},
      {"s4:$d.1", false, 0x8048},
      {"+:s4:main:S5:.text", false, 0x10010},
  };
  for (const expression_case &c : cases) {
    oxl_vma value = 0;
    // Non-fatal checks with the expression text attached, so one run reports each failing case
    // instead of stopping at the first.
    EXPECT_TRUE(eval(c.text, &value, c.is_signed)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(final_link, TheCursorStopsAfterTheExpression) {
  const std::string text = "+:#1:#2 rest";
  const char *cursor = text.c_str();
  oxl_vma value = 0;
  // Constants need no symbols, so a null table with a count of 0 is enough. Reading the second
  // constant stops at the space, which leaves the cursor seven characters in, on the space itself.
  ASSERT_TRUE(elf_evaluate_expression_symbol(&value, &cursor, input, &flinfo, 0, nullptr, 0,
                                             false));
  EXPECT_STREQ(cursor, " rest");
}

// An expression that must be refused, with the error code it leaves. A null message means that
// only the code is checked; otherwise the text must also appear among the captured messages.
struct failing_case {
  const char *text;
  oxl_error_type error;
  const char *message;
};

TEST_F(final_link, BadExpressionsFailWithTheirErrors) {
  // Well-formed expressions that cannot be given a value, such as a division by zero or an unknown
  // name, end in OXL_E_INVALID_VALUE. Text that cannot be parsed, including an unknown operator or
  // a missing operand, ends in OXL_E_BAD_OPERATION.
  const failing_case cases[] = {
      {"/:#10:#0", OXL_E_INVALID_VALUE, "division by zero"},
      {"%:#10:#0", OXL_E_INVALID_VALUE, "division by zero"},
      {"s3:foo", OXL_E_INVALID_VALUE, "undefined symbol reference in complex symbol: foo"},
      {"S3:foo", OXL_E_INVALID_VALUE, "undefined section reference in complex symbol: foo"},
      {"?:#1", OXL_E_BAD_OPERATION, "unknown operator '?' in complex symbol"},
      {"", OXL_E_BAD_OPERATION, nullptr},
      {"+:#1", OXL_E_BAD_OPERATION, nullptr},
      {"+:#1:", OXL_E_BAD_OPERATION, nullptr},
      {"~", OXL_E_BAD_OPERATION, nullptr},
      // A name running past the end of the text, a length with no
      // separator, and lengths too large to be names.
      {"s9:main", OXL_E_BAD_OPERATION, nullptr},
      {"s4", OXL_E_BAD_OPERATION, nullptr},
      {"s4096:x", OXL_E_BAD_OPERATION, nullptr},
      {"s99999999999999999999999:x", OXL_E_BAD_OPERATION, nullptr},
  };
  for (const failing_case &c : cases) {
    // Both the messages and the last error outlive a call. Without this reset, a case could pass
    // on what the case before it left behind: the two divisions by zero expect the same code and
    // the same text.
    oxltest::messages.clear();
    oxl_set_error(OXL_E_NONE);
    oxl_vma value = 0;
    EXPECT_FALSE(eval(c.text, &value)) << c.text;
    EXPECT_EQ(oxl_last_error(), c.error) << c.text;
    if (c.message != nullptr) {
      EXPECT_TRUE(saw(c.message)) << c.text;
    }
  }
}

TEST_F(final_link, OverlongAndTooDeeplyNestedExpressionsAreRefused) {
  // The five leading characters and 4092 more make 4097, one above the longest text the next test
  // shows to be accepted.
  std::string too_long = "+:#1:";
  too_long.append(4092, '#');
  // With its last character this is 4096 long, a length that is still accepted, so it is the 4095
  // nested operators that this text puts to the test.
  std::string too_deep(4095, '~');
  too_deep.push_back('#');
  for (const std::string *text : {&too_long, &too_deep}) {
    oxl_set_error(OXL_E_NONE);
    oxl_vma value = 0;
    EXPECT_FALSE(eval(*text, &value));
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  }
}

TEST_F(final_link, ExpressionsOfTheLimitsAreAccepted) {
  // Six characters and 4090 zeros make exactly 4096. The zeros are one long constant of value 0,
  // so the sum is 1.
  std::string longest = "+:#1:#";
  longest.append(4090, '0');
  // An even number of complements cancels out, so 200 of them give back the 5. An odd count would
  // give ~5.
  std::string nested(200, '~');
  nested.append("#5");
  oxl_vma value = 0;
  EXPECT_TRUE(eval(longest, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(eval(nested, &value));
  EXPECT_EQ(value, 5u);
}

TEST_F(final_link, LocalNamesOutsideTheStringTableNameNothing) {
  // A local symbol whose name offset lies past the string table is passed
  // over; the global of the same name is used instead.
  for (Elf_Internal_Sym &sym : locals) sym.st_name = 0x7fffffff;
  oxl_vma value = 0;
  EXPECT_TRUE(eval("s4:main", &value));
  EXPECT_EQ(value, 0x8010u);
  // The name $d.1 belongs to a local symbol alone, so once the local names are unreadable there is
  // no global to fall back on and the evaluation fails.
  EXPECT_FALSE(eval("s4:$d.1", &value));
}

// The driver and its pass over .dynamic, on an output of their own.
struct final_link_driver : ::testing::Test {
  oxl *output = nullptr;
  oxl_link_info info{};
  std::string out_path;
  oxltest::MessageCapture capture;

  // Leaves info.link_symbols unset, because the tests differ in whether they want the ELF table or
  // the generic one. Each test must create its table before it starts the link.
  void SetUp() override {
    output = linktest::open_arm_output("oxl_finallink", &out_path);
    ASSERT_NE(output, nullptr);
    info.output_handle = output;
    info.callbacks = &linktest::quiet_callbacks;
    info.input_tail = &info.input_handles;
  }
  // Passes no inputs on, so a test that opens one has to close it itself.
  void TearDown() override { linktest::end_link(output, out_path); }
  bool saw(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // Walks the output's section list and compares pointers. A section dropped by the link can still
  // be asked about, and its name and flags read, since dropping it only takes it off the list.
  bool in_output(const asection *sec) const {
    for (const asection *s = output->sections; s != nullptr; s = s->next)
      if (s == sec) return true;
    return false;
  }
};

TEST_F(final_link_driver, AGenericLinkTableIsRefusedWithoutTouchingTheOutput) {
  info.link_symbols = _oxl_generic_new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  oxl_make_section_always(output, ".text");
  // The refusal has to come before any output work: output_begun stays false and the one section
  // made above is still counted.
  EXPECT_FALSE(oxl_elf_final_link(output, &info));
  EXPECT_FALSE(output->state.output_begun);
  EXPECT_EQ(output->section_count, 1u);
}

TEST_F(final_link_driver, EmptyAttributeAndGroupSectionsLeaveARelocatableOutput) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  asection *text = oxl_make_section_always_with_flags(
      output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_EXECUTABLE);
  asection *attrs = oxl_make_section_always_with_flags(output, ".ARM.attributes",
                                                        SEC_FILE_CONTENTS);
  asection *gnu_attrs = oxl_make_section_always_with_flags(output, ".gnu.attributes",
                                                           SEC_FILE_CONTENTS);
  asection *group = oxl_make_section_always_with_flags(output, ".group",
                                                       SEC_IS_GROUP | SEC_FILE_CONTENTS);
  ASSERT_NE(group, nullptr);
  // The attribute sections are dropped although they start out with a size of 8, while the group
  // keeps its size of 0. The next test gives the group a size as well, and there the link fails
  // instead of dropping it.
  attrs->size = gnu_attrs->size = 8;
  ASSERT_TRUE(oxl_elf_final_link(output, &info)) << oxl_error_text(oxl_last_error());
  EXPECT_TRUE(in_output(text));
  for (asection *gone : {attrs, gnu_attrs, group}) {
    EXPECT_FALSE(in_output(gone)) << gone->name;
    EXPECT_NE(gone->flags & SEC_OMIT_FROM_OUTPUT, 0u) << gone->name;
  }
  EXPECT_EQ(output->section_count, 1u);
  // The null symbol and the section symbol of .text.
  EXPECT_EQ(elf_data(output)->symbol_table_header.sh_size, 2u * 16);
}

TEST_F(final_link_driver, AGroupThatNoSymbolNamesFailsWithACause) {
  // A relocatable output's group whose signature symbol was not written:
  // the group cannot be named, and the failure says so.
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  asection *group = oxl_make_section_always_with_flags(output, ".group", SEC_IS_GROUP | SEC_FILE_CONTENTS);
  ASSERT_NE(group, nullptr);
  // Group contents are 32-bit words, a flag word followed by member indices, so 8 bytes make a
  // group with one member.
  group->size = 8;
  oxl_clear_thread_error();
  EXPECT_FALSE(oxl_elf_final_link(output, &info));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNREPRESENTABLE);
}

// A stripped executable ends with no symbol table at all: the size is 0, so not even the null
// symbol is there, unlike the relocatable output above, which keeps two entries.
TEST_F(final_link_driver, StrippedOutputsGetNoSymbolTable) {
  info.output_kind = OXL_OUTPUT_EXECUTABLE;
  info.strip_rule = 3;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  output->flags |= OXL_FILE_EXECUTABLE | OXL_FILE_PAGED;
  oxl_make_section_always_with_flags(
      output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_EXECUTABLE);
  ASSERT_TRUE(oxl_elf_final_link(output, &info)) << oxl_error_text(oxl_last_error());
  EXPECT_EQ(output->symcount, 0u);
  EXPECT_EQ(elf_data(output)->symbol_table_header.sh_size, 0u);
}

// The link of a back end that sizes its GOT from the reference counts
// alone: the offsets are given out, then the output is written; a table
// that is no ELF one stops before the output is touched.
TEST_F(final_link_driver, GotOffsetsFromCountsThenTheFinalLink) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.link_symbols = _oxl_generic_new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  EXPECT_FALSE(oxl_elf_got_offsets_then_final_link(output, &info));
  EXPECT_FALSE(output->state.output_begun);
  // The hook is given the output handle and not the table, so the generic table has to be released
  // before the ELF one takes its place.
  info.link_symbols->release_hook(output);

  info.link_symbols = output->xvec->new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  elf_link_hash_entry *used = elf_entry(oxl_find_link_symbol(info.link_symbols, "used", true, true, false));
  elf_link_hash_entry *unused = elf_entry(oxl_find_link_symbol(info.link_symbols, "unused", true, true, false));
  ASSERT_NE(used, nullptr);
  ASSERT_NE(unused, nullptr);
  // got_use carries the reference count into the call and the GOT offset out of it. The symbol
  // with two references gets the first offset, 0; the one with none gets -1, read back below
  // through the refcount member.
  used->got_use.refcount = 2;
  unused->got_use.refcount = 0;
  oxl_make_section_always_with_flags(
      output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_EXECUTABLE);
  ASSERT_TRUE(oxl_elf_got_offsets_then_final_link(output, &info)) << oxl_error_text(oxl_last_error());
  EXPECT_EQ(used->got_use.offset, 0u);  // the ARM GOT header is in .got.plt
  EXPECT_EQ(unused->got_use.refcount, -1);
  EXPECT_TRUE(output->state.output_begun);
}

TEST_F(final_link_driver, AnInputOfAnotherClassIsNamedWithBothClasses) {
  // The input claims the 64-bit class through a copy of its vector; its
  // section then goes through the generic copy, which refuses it.
  oxl *input = oxl_open_for_read(OXL_FIXTURES_DIR "/elflink/main.o", nullptr);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
  // The vector points to the back-end data, which points to the class data, so all three are
  // copied and relinked. Only the copies change, and the real target's tables, which the output
  // also uses, stay as they were. Being static, the copies outlast any pointer to them kept by the
  // input.
  static elf_class_info wide_class;
  static elf_backend_data wide_backend;
  static oxl_target_ops wide_vec;
  wide_class = *elf_class_of(input);
  wide_class.class_code = 2;
  wide_backend = *elf_backend_of(input);
  wide_backend.class_info = &wide_class;
  wide_vec = *input->xvec;
  wide_vec.format_backend_data = &wide_backend;
  const oxl_target_ops *own_vec = input->xvec;
  input->xvec = &wide_vec;

  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  *info.input_tail = input;
  asection *text = oxl_make_section_always_with_flags(
      output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_EXECUTABLE);
  asection *in_text = oxl_find_section(input, ".text");
  ASSERT_NE(in_text, nullptr);
  in_text->output_section = text;
  in_text->output_offset = 0;
  text->size = in_text->size;
  // A hand-made link order stands in for the section mapping of a real link. It tells the final
  // link to fill all of the output .text from the input's .text, which is how the mismatched input
  // reaches the copying code.
  oxl_link_order *order = oxl_append_link_order(output, text);
  ASSERT_NE(order, nullptr);
  order->order_kind = OXL_LINK_ORDER_INDIRECT;
  order->input_section = in_text;
  order->size = in_text->size;

  EXPECT_FALSE(oxl_elf_final_link(output, &info));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  EXPECT_TRUE(saw("file class ELFCLASS64 incompatible with ELFCLASS32"));
  // The input gets its own vector back before it is closed. The hash table is released here too,
  // and the output's pointer to it is cleared so that nothing later follows it.
  input->xvec = own_vec;
  output->link_hash->release_hook(output);
  output->link_hash = nullptr;
  oxl_close_handle(input);
}

// An import library whose file refuses its bytes: closing it fails, and
// the failure is reported by the file's name, the handle being released
// with the close.
TEST_F(final_link_driver, AnImportLibraryThatCannotBeWrittenIsNamedAfterItsRelease) {
  // On Linux this device opens for writing but fails each write as if the disk were full, which
  // provokes the failure without filling a real disk. Systems without it skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  ASSERT_NE(info.link_symbols, nullptr);
  asection *text = oxl_make_section_always_with_flags(
      output, ".text", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_EXECUTABLE);
  ASSERT_NE(text, nullptr);
  text->size = 4;
  oxl_link_hash_entry *entry = oxl_find_link_symbol(info.link_symbols, "entry", true, false, false);
  ASSERT_NE(entry, nullptr);
  // A defined symbol at the start of .text gives the import library something to hold.
  entry->kind = OXL_LINK_DEFINED;
  entry->ref.section = text;
  entry->val.value = 0;
  info.import_library = oxl_open_for_write("/dev/full", output->xvec->name);
  ASSERT_NE(info.import_library, nullptr);

  EXPECT_FALSE(oxl_elf_final_link(output, &info));
  EXPECT_TRUE(saw("/dev/full: failed to generate import library"));
  // The final link has closed the handle even though it failed, and it must clear the pointer so
  // that the caller does not close it again. The line after this is reached with a handle only
  // when this check has failed.
  EXPECT_EQ(info.import_library, nullptr);
  if (info.import_library != nullptr) oxl_close_handle_no_write(info.import_library);
}

// The .dynamic rewriting on a table whose dynamic owner is the output
// itself: each linker-made section is its own output section.
struct dynamic_rewrite : final_link_driver {
  elf_link_global_state *table = nullptr;
  asection *dynamic = nullptr;

  void SetUp() override {
    // This override hides the base version, so it has to be called by hand, and first: the hash
    // table below is made from the output that it opens.
    final_link_driver::SetUp();
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    table = elf_link_table(&info);
    table->dynamic_sections_made = 1;
    table->dynamic_owner = output;
  }
  // Makes a section that is its own output section, so addresses in it come straight from its vma.
  // With .text at 0x8000, a symbol of value 0x20 ends up at 0x8020.
  asection *made(const char *name, oxl_vma vma, oxl_size_type size) {
    asection *sec = oxl_make_section_always_with_flags(output, name, SEC_MADE_BY_LINKER);
    sec->vma = vma;
    sec->size = size;
    sec->output_section = sec;
    return sec;
  }
  // Replaces the contents of .dynamic with the given entries, encoded as the output's ELF class
  // lays them out. It may be called again within a test: the section is made once, and the old
  // contents are freed, which on the first call is a harmless free of null.
  void entries(std::vector<elf_dyn_entry> list) {
    const elf_class_info *cls = elf_class_of(output);
    if (dynamic == nullptr) dynamic = made(".dynamic", 0x3000, 0);
    std::free(dynamic->contents);
    dynamic->size = list.size() * cls->dyn_size;
    dynamic->contents = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(dynamic->size));
    for (std::size_t i = 0; i < list.size(); i++)
      cls->write_dynamic_entry(output, &list[i], dynamic->contents + i * cls->dyn_size);
    table->dynamic_section = dynamic;
  }
  // The inverse of entries(): the count comes from the section size divided by the entry size, and
  // the bytes are decoded again, so the tests compare what was really written.
  std::vector<elf_dyn_entry> read() const {
    const elf_class_info *cls = elf_class_of(output);
    std::vector<elf_dyn_entry> list(dynamic->size / cls->dyn_size);
    for (std::size_t i = 0; i < list.size(); i++)
      cls->read_dynamic_entry(output, dynamic->contents + i * cls->dyn_size, &list[i]);
    return list;
  }
};

constexpr std::uint64_t DT_RELCOUNT = 0x6ffffffa, DT_RELR = 36, DT_RELRSZ = 35, DT_RELRENT = 37;
constexpr std::uint64_t DT_INIT = 12, DT_FINI = 13, DT_INIT_ARRAY = 25, DT_INIT_ARRAYSZ = 27;

TEST_F(dynamic_rewrite, SpareNullEntriesTakeTheRelativeCountAndTheRelrTriple) {
  made(".dynstr", 0x1000, 0x20);
  asection *relr = made(".relr.dyn", 0x2000, 0x10);
  table->relr_section = relr;
  asection *sorted = made(".rel.dyn", 0x2800, 0x40);
  elf_section_data(sorted)->own_header.sh_type = SHT_REL;
  entries({{DT_STRTAB, 0}, {DT_NULL, 0}, {DT_NULL, 0}, {DT_NULL, 0}, {DT_NULL, 0}});
  // The first null entry takes the relative count of 3, and the next three take the address, size
  // and entry size of .relr.dyn. The entry that was not null keeps its place and only gets its
  // value, the address of .dynstr. With a header type of SHT_REL the count goes under DT_RELCOUNT,
  // the tag for tables without addends.
  ASSERT_TRUE(elf_rewrite_dynamic_entries(output, &info, table, 3, sorted, 4));
  std::vector<elf_dyn_entry> got = read();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {DT_STRTAB, 0x1000}, {DT_RELCOUNT, 3}, {DT_RELR, 0x2000}, {DT_RELRSZ, 0x10}, {DT_RELRENT, 4}};
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].d_tag, want[i].first) << i;
    EXPECT_EQ(got[i].d_val, want[i].second) << i;
  }
}

TEST_F(dynamic_rewrite, TheRelrTripleIsWrittenOnlyWhereThreeEntriesFit) {
  table->relr_section = made(".relr.dyn", 0x2000, 0x10);
  asection *sorted = made(".rel.dyn", 0x2800, 0x40);
  elf_section_data(sorted)->own_header.sh_type = SHT_REL;
  entries({{DT_NULL, 0}, {DT_NULL, 0}, {DT_NULL, 0}});
  // Of the three null entries one goes to the relative count. The two left are too few for the
  // triple, which is written whole or not at all, so both stay null and the call still succeeds.
  ASSERT_TRUE(elf_rewrite_dynamic_entries(output, &info, table, 3, sorted, 4));
  std::vector<elf_dyn_entry> got = read();
  EXPECT_EQ(got[0].d_tag, DT_RELCOUNT);
  EXPECT_EQ(got[1].d_tag, DT_NULL);
  EXPECT_EQ(got[2].d_tag, DT_NULL);
}

TEST_F(dynamic_rewrite, InitAndArraysTakeTheirAddressesAndSizes) {
  asection *text = made(".text", 0x8000, 0x100);
  asection *init_array = made(".init_array", 0x9000, 0);
  oxl_link_hash_entry *init = oxl_find_link_symbol(info.link_symbols, "_init", true, true, false);
  init->kind = OXL_LINK_DEFINED;
  init->ref.section = text;
  init->val.value = 0x20;
  // The symbol exists but has no definition, so there is no address to store. DT_FINI starts at 2
  // so that an untouched entry can be told from one set to 0.
  oxl_find_link_symbol(info.link_symbols, "_fini", true, true, false)->kind = OXL_LINK_UNDEFINED;
  info.init_function_name = "_init";
  info.fini_function_name = "_fini";
  // The starting values differ from the expected ones where an entry must change: 1 becomes
  // 0x8020, and the size 5 becomes 0, the real size of .init_array. That empty section brings a
  // warning, but the call still succeeds.
  entries({{DT_INIT, 1}, {DT_FINI, 2}, {DT_INIT_ARRAY, 0}, {DT_INIT_ARRAYSZ, 5}});
  ASSERT_TRUE(elf_rewrite_dynamic_entries(output, &info, table, 0, nullptr, 0));
  std::vector<elf_dyn_entry> got = read();
  EXPECT_EQ(got[0].d_val, 0x8020u);
  EXPECT_EQ(got[1].d_val, 2u);  // an undefined DT_FINI function leaves the entry
  EXPECT_EQ(got[2].d_val, init_array->vma);
  EXPECT_EQ(got[3].d_val, 0u);
  EXPECT_TRUE(saw("warning: .init_array section has zero size"));
}

TEST_F(dynamic_rewrite, MissingAndNoteSectionsFailTheLink) {
  entries({{DT_GNU_HASH, 0}});
  EXPECT_FALSE(elf_rewrite_dynamic_entries(output, &info, table, 0, nullptr, 0));
  EXPECT_TRUE(saw("could not find section .gnu.hash"));

  asection *hash = made(".hash", 0x400, 8);
  elf_section_data(hash)->own_header.sh_type = SHT_NOTE;
  // Replaces the DT_GNU_HASH entry, which would otherwise fail again for its missing section and
  // hide the case under test. Here the section exists but its header type is SHT_NOTE. The message
  // is worded as a warning, yet the call fails.
  entries({{DT_HASH, 0}});
  oxl_set_error(OXL_E_NONE);
  EXPECT_FALSE(elf_rewrite_dynamic_entries(output, &info, table, 0, nullptr, 0));
  EXPECT_TRUE(saw("warning: section '.hash' is being made into a note"));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNREPRESENTABLE);
}

}  // namespace
