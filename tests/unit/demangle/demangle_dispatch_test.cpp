// The style table, the current style and the dispatcher's choice of
// demanglers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "demangle/demangle.h"

namespace {

using text_ptr = std::unique_ptr<char, decltype(&std::free)>;

text_ptr dispatch(const char *name, demangle_option_bits options) {
  return text_ptr(demangle_symbol(name, options), &std::free);
}

// Each test starts from, and leaves, the automatic style.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { demangler_select_style(STYLE_AUTO); }
  void TearDown() override { demangler_select_style(STYLE_AUTO); }
};

TEST_F(Dispatch, StyleTable) {
  const struct {
    const char *name;
    demangle_style_code code;
  } rows[] = {{"none", STYLE_NONE},   {"auto", STYLE_AUTO},   {"kov-v3", STYLE_KOV_V3},
              {"java", STYLE_JAVA},   {"wexa", STYLE_WEXA},   {"dlang", STYLE_DLANG},
              {"rust", STYLE_RUST}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_STREQ(demangle_style_table[i].name, rows[i].name);
    EXPECT_EQ(demangle_style_table[i].code, rows[i].code);
    EXPECT_NE(demangle_style_table[i].description, nullptr);
    EXPECT_EQ(demangler_style_from_name(rows[i].name), rows[i].code);
  }
  EXPECT_EQ(demangle_style_table[7].name, nullptr);
  EXPECT_EQ(demangle_style_table[7].code, STYLE_UNKNOWN);
  EXPECT_EQ(demangler_style_from_name("Auto"), STYLE_UNKNOWN);
  EXPECT_EQ(demangler_style_from_name(""), STYLE_UNKNOWN);
  EXPECT_EQ(demangler_style_from_name("gnu-v3"), STYLE_UNKNOWN);
}

TEST_F(Dispatch, SelectStyle) {
  EXPECT_EQ(demangler_select_style(static_cast<demangle_style_code>(0x8)), STYLE_UNKNOWN);
  EXPECT_EQ(active_demangle_style, STYLE_AUTO);
  EXPECT_EQ(demangler_select_style(STYLE_UNKNOWN), STYLE_UNKNOWN);
  EXPECT_EQ(active_demangle_style, STYLE_AUTO);
  EXPECT_EQ(demangler_select_style(STYLE_RUST), STYLE_RUST);
  EXPECT_EQ(active_demangle_style, STYLE_RUST);
  EXPECT_EQ(demangler_select_style(STYLE_NONE), STYLE_NONE);
  EXPECT_EQ(active_demangle_style, STYLE_NONE);
}

TEST_F(Dispatch, StyleNoneCopies) {
  demangler_select_style(STYLE_NONE);
  text_ptr copy = dispatch("_ZN3foo3barEv", 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy.get(), "_ZN3foo3barEv");
  copy = dispatch("not mangled", DEMANGLE_OPT_STYLE_RUST);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy.get(), "not mangled");
}

TEST_F(Dispatch, AutomaticOrder) {
  // Rust first: the legacy name is also a valid Itanium name.
  EXPECT_STREQ(dispatch("_ZN4core3ptr13drop_in_place17h0123456789abcdefE", 0).get(),
               "core::ptr::drop_in_place");
  EXPECT_STREQ(dispatch("_ZN3foo3barEv", DEMANGLE_OPT_PARAMETERS).get(), "foo::bar()");
  EXPECT_STREQ(dispatch("_D3foo3barFZv", 0).get(), "foo.bar()");
  EXPECT_STREQ(dispatch("_RNvC7mycrate3foo", 0).get(), "mycrate::foo");
  // Ada is never tried automatically.
  EXPECT_EQ(dispatch("pkg__Oadd", 0), nullptr);
  EXPECT_EQ(dispatch("main", 0), nullptr);
}

TEST_F(Dispatch, ExplicitStyleBitsOverrideTheCurrentStyle) {
  demangler_select_style(STYLE_DLANG);
  EXPECT_EQ(dispatch("_ZN3foo3barEv", 0), nullptr);
  EXPECT_STREQ(dispatch("_ZN3foo3barEv", DEMANGLE_OPT_STYLE_KOV_V3 | DEMANGLE_OPT_PARAMETERS).get(),
               "foo::bar()");
}

TEST_F(Dispatch, RustStyleStopsAtRust) {
  EXPECT_EQ(dispatch("_ZN3foo3barEv", DEMANGLE_OPT_STYLE_RUST), nullptr);
  EXPECT_EQ(dispatch("_D3foo3barFZv", DEMANGLE_OPT_STYLE_RUST), nullptr);
  demangler_select_style(STYLE_RUST);
  EXPECT_STREQ(dispatch("_RNvC7mycrate3foo", 0).get(), "mycrate::foo");
  EXPECT_EQ(dispatch("_ZN3foo3barEv", 0), nullptr);
}

TEST_F(Dispatch, KovStyleStopsAtCxx) {
  EXPECT_EQ(dispatch("_D3foo3barFZv", DEMANGLE_OPT_STYLE_KOV_V3), nullptr);
  // The legacy Rust name is an Itanium name too; without the Rust demangler
  // its hash segment is part of the name.
  text_ptr text = dispatch("_ZN4core3ptr13drop_in_place17h0123456789abcdefE",
                           DEMANGLE_OPT_STYLE_KOV_V3);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::strstr(text.get(), "h0123456789abcdef"), nullptr);
}

TEST_F(Dispatch, WexaAlwaysAnswers) {
  EXPECT_STREQ(dispatch("_ZN3foo3barEv", DEMANGLE_OPT_STYLE_WEXA).get(), "<_ZN3foo3barEv>");
  EXPECT_STREQ(dispatch("main", DEMANGLE_OPT_STYLE_WEXA).get(), "main");
  demangler_select_style(STYLE_WEXA);
  EXPECT_STREQ(dispatch("pkg__Oadd", 0).get(), "pkg.\"+\"");
}

TEST_F(Dispatch, DlangStyle) {
  EXPECT_STREQ(dispatch("_Dmain", DEMANGLE_OPT_STYLE_DLANG).get(), "D main");
  EXPECT_EQ(dispatch("_ZN3foo3barEv", DEMANGLE_OPT_STYLE_DLANG), nullptr);
}

TEST_F(Dispatch, JavaOnlyTriesJava) {
  EXPECT_EQ(dispatch("_D3foo3barFZv", DEMANGLE_OPT_JAVA), nullptr);
  EXPECT_EQ(dispatch("_RNvC7mycrate3foo", DEMANGLE_OPT_JAVA), nullptr);
}

}  // namespace

// One buffer kept across names, as a filter keeps it: every answer is the
// one a fresh string gets, whatever the names before it left in the
// buffer (a longer answer, a name refused half-way through its printing,
// an answer taken over from another decoder), and a refusal is a refusal.
TEST_F(Dispatch, KeptBufferAnswersAsFreshStrings) {
  const std::string long_name =
      "_ZN" + std::string("9namespace") + std::string(40, 'x').insert(0, "40") + "3fooINS_3barIiEEEEvT_";
  // A Rust answer longer than any before it: the kept buffer grows while
  // the pieces before and after the growth are copied into it in place.
  const std::string long_rust = "_RNvNtC7mycrate6module300" + std::string(300, 'r');
  const struct {
    demangle_style_code style;
    const char *name;
    demangle_option_bits options;
  } cases[] = {
      {STYLE_AUTO, long_name.c_str(), DEMANGLE_OPT_PARAMETERS},
      {STYLE_AUTO, "_ZN3foo3barEv", DEMANGLE_OPT_PARAMETERS},
      {STYLE_AUTO, "_RNvC7mycrate3foo", 0},
      {STYLE_AUTO, "_ZN4core3ptr13drop_in_place17h0123456789abcdefE", 0},
      {STYLE_AUTO, "_Z1fILi1EEvv", DEMANGLE_OPT_PARAMETERS},
      {STYLE_AUTO, "_ZN3foo3barE.", DEMANGLE_OPT_PARAMETERS},
      {STYLE_AUTO, "_D3foo3barFZv", 0},
      {STYLE_AUTO, "main", 0},
      {STYLE_AUTO, "_Z1fv", DEMANGLE_OPT_PARAMETERS},
      {STYLE_WEXA, "pkg__Oadd", 0},
      {STYLE_AUTO, "_RNvNtC7mycrate6module8function", 0},
      {STYLE_AUTO, long_rust.c_str(), 0},
      {STYLE_NONE, "_ZN3foo3barEv", 0},
      {STYLE_AUTO, "_ZN3foo3barEv", DEMANGLE_OPT_STYLE_KOV_V3 | DEMANGLE_OPT_PARAMETERS},
      {STYLE_AUTO, "_ZN3foo3barEv", DEMANGLE_OPT_STYLE_RUST},
  };
  demangle_out_buffer kept{nullptr, 0, 0, 0};
  for (int round = 0; round < 2; ++round) {
    for (const auto &c : cases) {
      demangler_select_style(c.style);
      text_ptr fresh = dispatch(c.name, c.options);
      const bool answered = demangle_symbol_into(c.name, c.options, &kept);
      ASSERT_EQ(answered, fresh != nullptr) << c.name;
      if (!answered) continue;
      EXPECT_STREQ(kept.buf, fresh.get()) << c.name;
      EXPECT_EQ(kept.len, std::strlen(fresh.get())) << c.name;
    }
  }
  std::free(kept.buf);
}
