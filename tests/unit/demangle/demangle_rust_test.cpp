// The Rust demangler: legacy and v0 names, with and without the verbose
// bit, and the names it must refuse (quickly).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "demangle/demangle.h"

namespace {

using text_ptr = std::unique_ptr<char, decltype(&std::free)>;

constexpr demangle_option_bits VERBOSE = DEMANGLE_OPT_VERBOSE;
constexpr demangle_option_bits QUIET = 0;

text_ptr demangle(const std::string &name, demangle_option_bits options) {
  return text_ptr(rust_demangle_to_string(name.c_str(), options), &std::free);
}

std::string demangled(const std::string &name, demangle_option_bits options) {
  text_ptr text = demangle(name, options);
  EXPECT_NE(text, nullptr) << name;
  return text ? text.get() : "<refused>";
}

struct rust_case {
  const char *mangled;
  const char *verbose;
  const char *quiet;
};

TEST(RustDemangle, NamesFromTheCompiler) {
  const rust_case cases[] = {
#include "../fixtures/demangle/rust_names.inc"
  };
  for (const rust_case &c : cases) {
    EXPECT_EQ(demangled(c.mangled, VERBOSE), c.verbose) << c.mangled;
    EXPECT_EQ(demangled(c.mangled, QUIET), c.quiet) << c.mangled;
  }
}

TEST(RustDemangle, Legacy) {
  const rust_case cases[] = {
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE",
       "core::ptr::drop_in_place::h0123456789abcdef", "core::ptr::drop_in_place"},
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE.llvm.1234",
       "core::ptr::drop_in_place::h0123456789abcdef", "core::ptr::drop_in_place"},
      // The symbol ends at the last 'E' that ends the name or stands before
      // a '.': the suffix may itself hold dots or end in one.
      {"_ZN3foo17h0123456789abcdefE.", "foo::h0123456789abcdef", "foo"},
      {"_ZN3foo17h0123456789abcdefE.x.y.z", "foo::h0123456789abcdef", "foo"},
      {"_ZN3foo17h0123456789abcdefE.a.b", "foo::h0123456789abcdef", "foo"},
      {"_ZN3foo17h0000000000001234E", "foo::h0000000000001234", "foo"},
      {"_ZN3foo17h0123456789abcdefE", "foo::h0123456789abcdef", "foo"},
      {"_ZN4$LT$3foo17h0123456789abcdefE", "<::foo::h0123456789abcdef", "<::foo"},
      {"_ZN27_$LT$T$u20$as$u20$Trait$GT$3foo17h0123456789abcdefE",
       "<T as Trait>::foo::h0123456789abcdef", "<T as Trait>::foo"},
      {"_ZN4$ZZ$3foo17h0123456789abcdefE", "$ZZ$::foo::h0123456789abcdef", "$ZZ$::foo"},
      {"_ZN4a..b17h0123456789abcdefE", "a::b::h0123456789abcdef", "a::b"},
      {"_ZN6a.b$C$17h0123456789abcdefE", "a.b,::h0123456789abcdef", "a.b,"},
      {"_ZN8x$u1f$yz17h0123456789abcdefE", "x$u1f$yz::h0123456789abcdef", "x$u1f$yz"},
      {"_ZN25$SP$$BP$$RF$$LP$$RP$$u7e$17h0123456789abcdefE",
       "@*&()~::h0123456789abcdef", "@*&()~"},
  };
  for (const rust_case &c : cases) {
    EXPECT_EQ(demangled(c.mangled, VERBOSE), c.verbose) << c.mangled;
    EXPECT_EQ(demangled(c.mangled, QUIET), c.quiet) << c.mangled;
  }
}

TEST(RustDemangle, V0) {
  const rust_case cases[] = {
      {"_RNvC7mycrate3foo", "mycrate[0]::foo", "mycrate::foo"},
      {"_RNvC7mycrate3fooC3bar", "mycrate[0]::foo", "mycrate::foo"},
      {"_RNvCs123_7mycrate3foo", "mycrate[f85]::foo", "mycrate::foo"},
      {"_RNvC7mycrate3foo.llvm.77", "mycrate[0]::foo", "mycrate::foo"},
      {"_RNCNvC7mycrate3foo0", "mycrate[0]::foo::{closure#0}", "mycrate::foo::{closure#0}"},
      {"_RNSNvC7mycrate3foo0", "mycrate[0]::foo::{shim#0}", "mycrate::foo::{shim#0}"},
      {"_RNSNvC7mycrate3foos_6vtable", "mycrate[0]::foo::{shim:vtable#1}",
       "mycrate::foo::{shim:vtable#1}"},
      {"_RNvNtC7mycrate3bar3foo", "mycrate[0]::bar::foo", "mycrate::bar::foo"},
      {"_RINvC7mycrate3fooTlmEE", "mycrate[0]::foo::<(i32, u32)>", "mycrate::foo::<(i32, u32)>"},
      {"_RINvC7mycrate3fooKj8_E", "mycrate[0]::foo::<8: usize>", "mycrate::foo::<8>"},
      {"_RINvC7mycrate3fooKa2a_E", "mycrate[0]::foo::<42: i8>", "mycrate::foo::<42>"},
      {"_RINvC7mycrate3fooKan2a_E", "mycrate[0]::foo::<-42: i8>", "mycrate::foo::<-42>"},
      {"_RINvC7mycrate3fooKb1_E", "mycrate[0]::foo::<true: bool>", "mycrate::foo::<true>"},
      {"_RINvC7mycrate3fooKc7e_E", "mycrate[0]::foo::<'\\u{7e}': char>",
       "mycrate::foo::<'\\u{7e}'>"},
      {"_RINvC7mycrate3fooKc0a_E", "mycrate[0]::foo::<'\\n': char>", "mycrate::foo::<'\\n'>"},
      {"_RINvC7mycrate3fooKpE", "mycrate[0]::foo::<_>", "mycrate::foo::<_>"},
      {"_RINvC7mycrate3fooKy123456789abcdef01_E",
       "mycrate[0]::foo::<0x123456789abcdef01: u64>", "mycrate::foo::<0x123456789abcdef01>"},
      {"_RINvC7mycrate3fooThEE", "mycrate[0]::foo::<(u8,)>", "mycrate::foo::<(u8,)>"},
      {"_RINvC7mycrate3fooTEE", "mycrate[0]::foo::<()>", "mycrate::foo::<()>"},
      {"_RINvC7mycrate3fooShQhRL_hPhOhE", "mycrate[0]::foo::<[u8], &mut u8, &u8, *const u8, *mut u8>",
       "mycrate::foo::<[u8], &mut u8, &u8, *const u8, *mut u8>"},
      {"_RINvC7mycrate3fooFKCEuE", "mycrate[0]::foo::<extern \"C\" fn()>",
       "mycrate::foo::<extern \"C\" fn()>"},
      {"_RINvC7mycrate3fooFK8C_unwindEuE", "mycrate[0]::foo::<extern \"C-unwind\" fn()>",
       "mycrate::foo::<extern \"C-unwind\" fn()>"},
      {"_RINvC7mycrate3fooFUEhE", "mycrate[0]::foo::<unsafe fn() -> u8>",
       "mycrate::foo::<unsafe fn() -> u8>"},
      {"_RINvC7mycrate3fooFG0_RL1_hRL0_hEuE", "mycrate[0]::foo::<for<'a, 'b> fn(&'a u8, &'b u8)>",
       "mycrate::foo::<for<'a, 'b> fn(&'a u8, &'b u8)>"},
      {"_RINvC7mycrate3fooDNtC4core3AnyEL_E", "mycrate[0]::foo::<dyn core[0]::Any>",
       "mycrate::foo::<dyn core::Any>"},
      {"_RINvC7mycrate3fooL_E", "mycrate[0]::foo::<'_>", "mycrate::foo::<'_>"},
      {"_RNvC7mycrateu8gdel_5qa", "mycrate[0]::g\xc3\xb6" "del", "mycrate::g\xc3\xb6" "del"},
      {"_RNvC7mycrateu5dn32g", "mycrate[0]::\xf4\x8f\xbf\xbf", "mycrate::\xf4\x8f\xbf\xbf"},
  };
  for (const rust_case &c : cases) {
    EXPECT_EQ(demangled(c.mangled, VERBOSE), c.verbose) << c.mangled;
    EXPECT_EQ(demangled(c.mangled, QUIET), c.quiet) << c.mangled;
  }
}

TEST(RustDemangle, Refused) {
  const char *refused[] = {
      "_ZN4core3ptr13drop_in_place17h0123456789abcdefEx",
      "_ZN4core3ptr13drop_in_place17h0123456789abcdefEx.llvm",
      "_ZN3foo17h0123456789abcdefE.x.E.y",  // the last "E." ends the symbol
      "_ZN3foo17h0123456789abcdefE.llvm.E",  // and so does a final 'E'
      "_ZN.3foo17h0123456789abcdefEx",
      "_ZN.",
      "_ZN17h0123456789abcdefE",
      "_ZN3foo17h1212121212121234E",
      "_ZN3foo17h0123456789ABCDEFE",
      "_ZN3foo18h0123456789abcdef0E",
      "_ZN0017h0123456789abcdefE",
      "_ZN3f\xc3\xb6o17h0123456789abcdefE",
      "_ZN",
      "_Rn",
      "_R",
      "_Z3foov",
      "foo",
      "",
      "_RNvC7mycrate3fooX",
      "_RNvC7mycrate3fooKb2_",
      "_RINvC7mycrate3fooKb2_E",
      "_RINvC7mycrate3fooKb01_E",
      "_RINvC7mycrate3fooKc123456789_E",
      "_RINvC7mycrate3fooKjE",
      "_RINvC7mycrate3foogE",
      "_RNvC7mycrateu8gdel_5qA",  // upper case is no punycode digit
      "_RNvC7mycrate9foo",        // length past the end
      "_RNvC7mycrate3f-o",
      "_RB_",
      "_RINvC7mycrate3fooFKu5dn32gEuE",  // punycode ABI name
  };
  for (const char *name : refused) EXPECT_EQ(demangle(name, VERBOSE), nullptr) << name;
}

// A punycode part that ends inside a number prints nothing for its
// identifier, and the rest of the name is demangled as usual.
TEST(RustDemangle, TruncatedPunycodePrintsNothing) {
  EXPECT_EQ(demangled("_RNvC7mycrateu7gdel_5q", VERBOSE), "mycrate[0]::");
  EXPECT_EQ(demangled("_RNvC7mycrateu7gdel_5q", QUIET), "mycrate::");
  EXPECT_EQ(demangled("_RNvNtC7mycrateu7gdel_5q3foo", QUIET), "mycrate::::foo");
  // A whole punycode text that is one unfinished number.
  EXPECT_EQ(demangled("_RNvC7mycrateu1z", QUIET), "mycrate::");
  // A bad digit still fails the name, even in a number cut short.
  EXPECT_EQ(demangle("_RNvC7mycrateu7gdel_5Q", QUIET), nullptr);
}

// A decoded value that is no Unicode scalar value has no well-formed UTF-8
// and prints as U+FFFD; the arithmetic must not wrap.
TEST(RustDemangle, PunycodeValuesBeyondUnicode) {
  EXPECT_EQ(demangled("_RNvC7mycrateu5en32g", QUIET), "mycrate::\xef\xbf\xbd");  // U+110000
  EXPECT_EQ(demangled("_RNvC7mycrateu4ib9b", QUIET), "mycrate::\xef\xbf\xbd");   // U+D800
  EXPECT_EQ(demangled("_RNvC7mycrateu5dn32g", QUIET), "mycrate::\xf4\x8f\xbf\xbf");  // U+10FFFF
  // Digits that never end the number make the weight overflow.
  EXPECT_EQ(demangle("_RNvC7mycrateu40" + std::string(39, '9') + "a", QUIET), nullptr);
  // A second delta of 2^64 - 1 pushes the insertion index past 64 bits;
  // one less fits, and its code point prints as U+FFFD before U+0080.
  EXPECT_EQ(demangle("_RNvC7mycrateu20a927266028481558755p", QUIET), nullptr);
  EXPECT_EQ(demangled("_RNvC7mycrateu20a927266028481558755o", QUIET), "mycrate::\xef\xbf\xbd\xc2\x80");
  // Code points that keep growing past U+10FFFF all print as U+FFFD.
  std::string many = "a_";
  for (int i = 0; i < 20; ++i) many += "99999999998a";
  const std::string text = demangled("_RNvC7mycrateu" + std::to_string(many.size()) + many, QUIET);
  std::string replacements;
  for (int i = 0; i < 20; ++i) replacements += "\xef\xbf\xbd";
  std::string without_a = text;
  without_a.erase(without_a.find('a', 9), 1);
  EXPECT_EQ(without_a, "mycrate::" + replacements);
}

// A binder's count comes from a few base-62 digits; a short symbol must not
// make the demangler count to 2^64.
TEST(RustDemangle, HugeBinderCountFails) {
  EXPECT_EQ(demangle("_RINvC1a1fFGZZZZZZZZZZZ_EuE", QUIET), nullptr);
  EXPECT_EQ(demangle("_RINvC1a1fDGZZZZZZZZZZZ_NtC1a1bEL_E", VERBOSE), nullptr);
}

// A lifetime index beyond the lifetimes bound so far names nothing.
TEST(RustDemangle, UnboundLifetimeFails) {
  EXPECT_EQ(demangle("_RINvC1a1fRL0_hE", QUIET), nullptr);
  EXPECT_EQ(demangle("_RINvC1a1fFG_RL1_hEuE", QUIET), nullptr);
  EXPECT_EQ(demangle("_RINvC1a1fFRL0_hEuE", QUIET), nullptr);
  EXPECT_EQ(demangled("_RINvC1a1fFG_RL0_hEuE", QUIET), "a::f::<for<'a> fn(&'a u8)>");
  // 27 bound lifetimes: the outermost is printed by number.
  EXPECT_EQ(demangled("_RINvC1a1fFGp_RL0_hEuE", QUIET).substr(0, 14), "a::f::<for<'a,");
  EXPECT_NE(demangled("_RINvC1a1fFGp_RL0_hEuE", QUIET).find("fn(&'_26 u8)"), std::string::npos);
}

// Nesting is bounded by the ordinary limit, and by a hard one when the
// caller lifts it; self-referring back references fail either way.
TEST(RustDemangle, NestingIsBounded) {
  const std::string deep = "_RINvC1a1f" + std::string(2000, 'R') + "hE";
  EXPECT_EQ(demangle(deep, QUIET), nullptr);
  text_ptr lifted = demangle(deep, DEMANGLE_OPT_NO_RECURSION_LIMIT);
  ASSERT_NE(lifted, nullptr);
  EXPECT_EQ(std::string(lifted.get()), "a::f::<" + std::string(2000, '&') + "u8>");
  const std::string deeper = "_RINvC1a1f" + std::string(100000, 'R') + "hE";
  EXPECT_EQ(demangle(deeper, DEMANGLE_OPT_NO_RECURSION_LIMIT), nullptr);
  EXPECT_EQ(demangle("_RB_", DEMANGLE_OPT_NO_RECURSION_LIMIT), nullptr);
  EXPECT_EQ(demangle("_RINvC1a1fBa_E", DEMANGLE_OPT_NO_RECURSION_LIMIT), nullptr);
  // Function types nest through two rules a level, so the hard bound must
  // leave room for twice its depth on the stack, sanitizers included.
  const std::string functions = "_RINvC1a1f" + std::string(16000, 'F') + "hE";
  EXPECT_EQ(demangle(functions, DEMANGLE_OPT_NO_RECURSION_LIMIT), nullptr);
}

std::string base62_ref(std::size_t pos) {
  if (pos == 0) return "_";
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  for (std::size_t v = pos - 1;; v /= 62) {
    out.insert(out.begin(), digits[v % 62]);
    if (v < 62) break;
  }
  return out + "_";
}

// Each tuple refers twice to the one before it: 48 levels would print 2^48
// types. The demangler must give up instead of running for ever.
TEST(RustDemangle, ExponentialBackReferencesAreBounded) {
  std::string body = "INvC1a1fh";
  std::size_t previous = body.size() - 1;  // the "h"
  for (int level = 0; level < 48; ++level) {
    const std::size_t here = body.size();
    body += "TB" + base62_ref(previous) + "B" + base62_ref(previous) + "E";
    previous = here;
  }
  body += "E";
  EXPECT_EQ(demangle("_R" + body, QUIET), nullptr);
  EXPECT_EQ(demangled("_RINvC1a1fhTB7_B7_EE", QUIET), "a::f::<u8, (u8, u8)>");
}

// The string sink grows by doubling from 4 bytes; a long result must come
// out whole.
TEST(RustDemangle, LongResult) {
  std::string name = "_RC1a";
  std::string expected = "a";
  for (int i = 0; i < 300; ++i) {
    name.insert(2, "Nv");
    name += "5abcde";
    expected += "::abcde";
  }
  EXPECT_EQ(demangled(name, QUIET), expected);
}

}  // namespace
