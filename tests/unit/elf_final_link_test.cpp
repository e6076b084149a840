// Steps of the ELF final link that stand on their own: complex-relocation
// expressions over constants, the place, local and global symbols and
// output sections, with malformed and hostile expressions refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "message_capture.h"
#include "objlib/core_internal.h"
#include "objlib/link/elf/final/elf_final_link.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Checks how the ELF final link evaluates prefix expressions such as "+:#1:#2", both the values it
// gives and the errors it reports. The fixture opens a scratch ARM output and a fixture object,
// enters the object's symbols in the link hash table, gives the output sections fixed addresses
// and loads the object's local symbols. Each step relies on the one before it: the hash table must
// exist before symbols are added. The tests then mostly go through eval(), which supplies this
// state, and use saw() to search the captured messages.
void ignore_print(const char *, ...) {}
// Just the three variadic slots get a function, and it drops its text. The other function slots
// are null, so a test must stay on paths that call none of them.
const oxl_link_callback_table callbacks = {
    nullptr, nullptr, nullptr, nullptr,      nullptr,      nullptr,      nullptr,
    nullptr, nullptr, nullptr, nullptr,      ignore_print, ignore_print, ignore_print, {}};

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
    char tmpl[] = "/tmp/oxl_finallink_XXXXXX";
    // mkstemp is used for its unique name. The descriptor is closed at once because the library
    // opens the path itself; TearDown removes the file.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    out_path = tmpl;
    output = oxl_open_for_write(out_path.c_str(), "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(oxl_make_format(output, OXL_KIND_OBJECT));
    info.output_handle = output;
    info.callbacks = &callbacks;
    info.output_kind = OXL_OUTPUT_EXECUTABLE;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    // The tail points at the slot that takes the next input. It starts at the list head and moves
    // to input->link_next once the input is stored, so the list holds this one input.
    info.input_tail = &info.input_handles;
    flinfo.link_info = &info;
    flinfo.output = output;

    input = oxl_open_for_read(OXL_FIXTURES_DIR "/elflink/main.o", nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
    *info.input_tail = input;
    info.input_tail = &input->link_next;
    ASSERT_TRUE(input->xvec->add_link_symbols(input, &info));

    // The expected values rest on these addresses and sizes: "S5:.data" gives 0x20000, and
    // "S9:.data.end" adds the size to give 0x20040.
    asection *data = oxl_make_section_always(output, ".data");
    data->vma = 0x20000;
    data->size = 0x40;
    asection *text = oxl_make_section_always(output, ".text");
    text->vma = 0x8000;
    text->size = 0x100;
    asection *in_text = oxl_find_section(input, ".text");
    ASSERT_NE(in_text, nullptr);
    // A symbol at value v in the input's .text ends up at 0x8000 + 0x10 + v, so main at 0x8010 has
    // value 0 and $d.1 at 0x8048 has value 0x38.
    in_text->output_section = text;
    in_text->output_offset = 0x10;

    Elf_Internal_Shdr *symtab = &elf_data(input)->symbol_table_header;
    // In an ELF symbol table sh_info is the index of the first non-local symbol, so it is also the
    // number of locals, counting the null entry.
    locals.resize(symtab->sh_info);
    ASSERT_NE(oxl_elf_get_elf_syms(input, symtab, locals.size(), 0, locals.data(), nullptr,
                                   nullptr),
              nullptr);
    // Every local is mapped to .text whatever its own section index says. flinfo keeps a bare
    // pointer into the vector, which must not be resized afterwards.
    local_sections.assign(locals.size(), in_text);
    flinfo.local_sections = local_sections.data();
  }
  void TearDown() override {
    // The hook takes the output handle, so the hash table is released while that handle is still
    // open.
    if (output->link_hash != nullptr) output->link_hash->release_hook(output);
    oxl_close_handle(input);
    oxl_close_handle_no_write(output);
    std::remove(out_path.c_str());
  }

  // The place is fixed at 0x8004, which is why "-:.:#4" gives 0x8000. The cursor is local, so how
  // much text was consumed is not visible to the caller.
  bool eval(const std::string &text, oxl_vma *value, bool is_signed = false) {
    const char *cursor = text.c_str();
    return elf_evaluate_expression_symbol(value, &cursor, input, &flinfo, 0x8004, locals.data(),
                                          locals.size(), is_signed);
  }
  bool saw(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

struct expression_case {
  const char *text;
  bool is_signed;
  oxl_vma value;
};

TEST_F(final_link, ExpressionsEvaluateToTheirValues) {
  // Operators come first and operands follow after colons; "#" starts a hex number, so "#64" is
  // 100. The edge cases are shifts of 64 or more, which give 0, or all ones for a negative signed
  // value, and the most negative number divided by -1, which wraps to itself with remainder 0.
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
    // Some cases expect 0, the starting value, so for them the check of the return value is what
    // shows that evaluation took place.
    oxl_vma value = 0;
    EXPECT_TRUE(eval(c.text, &value, c.is_signed)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(final_link, TheCursorStopsAfterTheExpression) {
  const std::string text = "+:#1:#2 rest";
  const char *cursor = text.c_str();
  oxl_vma value = 0;
  // No symbols and a place of 0 are enough here, because the text holds only constants.
  ASSERT_TRUE(elf_evaluate_expression_symbol(&value, &cursor, input, &flinfo, 0, nullptr, 0,
                                             false));
  EXPECT_STREQ(cursor, " rest");
}

struct failing_case {
  const char *text;
  oxl_error_type error;
  const char *message;
};

TEST_F(final_link, BadExpressionsFailWithTheirErrors) {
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
    // Cleared for each case, since the first two expect the same message and a leftover from one
    // would satisfy the other.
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
  std::string too_long = "+:#1:";
  // This makes 5 + 4092 = 4097 characters, one more than the longest text accepted in the next
  // test.
  too_long.append(4092, '#');
  // At 4096 characters the length alone is acceptable, so it is the nesting of 4095 operators that
  // is refused.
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
  // 6 + 4090 gives exactly 4096 characters; the zeros add nothing, so the sum stays 1.
  std::string longest = "+:#1:#";
  longest.append(4090, '0');
  // An even number of complements cancels out, which leaves 5.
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
  // $d.1 exists only as a local, so with the local names unusable there is no global to fall back
  // on.
  EXPECT_FALSE(eval("s4:$d.1", &value));
}

}  // namespace
