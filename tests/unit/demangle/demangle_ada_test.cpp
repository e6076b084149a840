// The Ada decoder: a table of encoded names and their decodings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "demangle/demangle.h"

namespace {

// Returns the decoding as a std::string, so the text the decoder allocated is released with
// std::free before the caller compares anything. A null result is recorded as a failure but does
// not end the test: the empty string stands in for it, and the remaining names are still tried.
std::string decode(const char *name) {
  std::unique_ptr<char, decltype(&std::free)> text(ada_name_decode(name), &std::free);
  EXPECT_NE(text, nullptr) << name;
  return text ? text.get() : "";
}

struct ada_case {
  const char *mangled;
  const char *expected;
};

TEST(AdaDemangle, Table) {
  // A name the decoder cannot read comes back in angle brackets rather than as null, and one that
  // already starts with a bracket is not wrapped again. The "_ada_" prefix is removed before that
  // decision, so "_ada_Hello" gives "<Hello>", while "pkg__Oxyz" is wrapped whole.
  const ada_case cases[] = {
      {"_ada_hello", "hello"},
      {"_ada_Hello", "<Hello>"},
      {"pkg__proc", "pkg.proc"},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Osubtract", "pkg.\"-\""},
      {"pkg__Oxyz", "<pkg__Oxyz>"},
      {"pkg__Oabs", "pkg.\"abs\""},
      {"pkg__One", "pkg.\"/=\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oconcat__2", "pkg.\"&\""},
      {"pkg__objSR", "pkg.obj'Read"},
      {"pkg__objSW", "pkg.obj'Write"},
      {"pkg__objSI", "pkg.obj'Input"},
      {"pkg__objSO", "pkg.obj'Output"},
      {"pkg__objSR__2", "pkg.obj'Read"},
      {"pkg__objSQ", "<pkg__objSQ>"},
      {"pkg__objDF", "pkg.obj.Finalize"},
      {"pkg__objDFxyz", "pkg.obj.Finalize"},
      {"pkg__objDA", "pkg.obj.Adjust"},
      {"pkg__objDQ", "<pkg__objDQ>"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg___size", "pkg'Size"},
      {"pkg___alignment", "pkg'Alignment"},
      {"pkg___assign", "pkg.\":=\""},
      {"pkg___other", "<pkg___other>"},
      {"foo__2", "foo"},
      {"foo__2_3", "foo"},
      {"foo__2X", "foo"},
      {"fooXbn", "foo"},
      {"foo.5", "foo"},
      {"foo.x", "<foo.x>"},
      {"work_E1s", "work"},
      {"work_E1t", "<work_E1t>"},
      {"work_B12s", "work"},
      {"taskTKB", "task"},
      {"t1TK__inner", "t1.inner"},
      {"t1TKX", "<t1TKX>"},
      {"fooP", "foo"},
      {"fooN", "foo"},
      {"fooS", "<fooS>"},
      {"fooE", "<fooE>"},
      {"foo__", "<foo__>"},
      {"Main", "<Main>"},
      {"<foo>", "<foo>"},
      {"", "<>"},
      {"a_b_c", "a_b_c"},
      {"a__b__c", "a.b.c"},
      {"_ZN3foo3barEv", "<_ZN3foo3barEv>"},
      {"main", "main"},
  };
  for (const ada_case &c : cases) EXPECT_EQ(decode(c.mangled), c.expected) << c.mangled;
}

// Names taken from the assembly GNAT writes for a small package (see
// tests/fixtures/demangle/make_ada_names.sh).
TEST(AdaDemangle, NamesFromTheCompiler) {
  // The included rows must have the shape of ada_case, the encoded name first and its decoding
  // second, each followed by a comma.
  const ada_case cases[] = {
#include "../fixtures/demangle/ada_names.inc"
  };
  for (const ada_case &c : cases) EXPECT_EQ(decode(c.mangled), c.expected) << c.mangled;
}

// A decoding may be more than eight characters longer than the name:
// "aSO__bSO" (8 characters) decodes to 17. The output must grow to fit.
TEST(AdaDemangle, OutputLongerThanNamePlusEight) {
  // Each "SO" becomes "'Output", five characters more, and "__" becomes ".", one fewer: 8 + 10 - 1
  // = 17, just past the name's length plus eight.
  EXPECT_EQ(decode("aSO__bSO"), "a'Output.b'Output");
  std::string name = "a";
  std::string expected = "a";
  // Every round adds five characters to the name and nine to the decoding, so the two end at 1001
  // and 1801 characters.
  for (int i = 0; i < 200; ++i) {
    name += "SO__b";
    expected += "'Output.b";
  }
  EXPECT_EQ(decode(name.c_str()), expected);
  // Here the text shrinks instead, from 34 characters to 13, and decoding has to go on after an
  // operator, since another one follows it directly.
  EXPECT_EQ(decode("x__Omultiply__Osubtract__Omultiply"), "x.\"*\".\"-\".\"*\"");
}

}  // namespace
