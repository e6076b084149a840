// Limits and hostile inputs of the C++ demangler: the input-length limit and
// the option that lifts it, stack safety of deep nesting, the bound on
// exponential output, substitution ids, and the sink's chunking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demangle/cxx_demangle.h"
#include "demangle/cxx_nodes.h"
#include "demangle/cxx_print.h"
#include "demangle/demangle.h"

namespace {

constexpr demangle_option_bits P = DEMANGLE_OPT_PARAMETERS;
constexpr demangle_option_bits T = DEMANGLE_OPT_TYPES;
constexpr demangle_option_bits NOLIMIT = DEMANGLE_OPT_NO_RECURSION_LIMIT;

std::string demangle(const std::string &s, demangle_option_bits options) {
  char *got = cxx_demangle_to_string(s.c_str(), options);
  std::string out = got == nullptr ? std::string("<none>") : std::string(got);
  std::free(got);
  return out;
}

struct Pieces {
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
};

void collect(const char *text, std::size_t length, void *opaque) {
  (void)text;
  Pieces *p = static_cast<Pieces *>(opaque);
  p->lengths.push_back(length);
  p->total += length;
}

TEST(CxxLimits, InputLengthLimit) {
  // 1024 characters are accepted, 1025 only with the no-limit option.
  std::string at_limit = "_Z1018" + std::string(1018, 'a');
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_EQ(demangle(at_limit, 0), std::string(1018, 'a'));
  std::string over = "_Z1019" + std::string(1019, 'a');
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_EQ(demangle(over, 0), "<none>");
  EXPECT_EQ(demangle(over, NOLIMIT), std::string(1019, 'a'));
}

TEST(CxxLimits, PrinterDepthLimit) {
  // 1000 pointers print; 1100 parse under the no-limit option but exceed the
  // printer's 1024 nested levels.
  EXPECT_EQ(demangle(std::string(1000, 'P') + "i", T | P), "int" + std::string(1000, '*'));
  EXPECT_EQ(demangle(std::string(1100, 'P') + "i", NOLIMIT | T | P), "<none>");
}

TEST(CxxLimits, DeepNestingWithoutLimitKeepsTheStack) {
  // The no-limit option lifts the input length, not stack safety: each of
  // these is refused by the parser's depth cap instead of overflowing.
  const std::size_t n = 1000000;
  EXPECT_EQ(demangle(std::string(n, 'P') + "i", NOLIMIT | T | P), "<none>");
  EXPECT_EQ(demangle("_Z1f" + std::string(n, 'P') + "i", NOLIMIT | P), "<none>");
  std::string nested;
  for (std::size_t i = 0; i < n / 4; ++i) nested += "1AI";
  EXPECT_EQ(demangle("_Z1f" + nested, NOLIMIT | P), "<none>");
  std::string local;
  for (std::size_t i = 0; i < n / 2; ++i) local += "Z";
  EXPECT_EQ(demangle("_Z" + local, NOLIMIT | P), "<none>");
  std::string expr = "_Z1fIX";
  for (std::size_t i = 0; i < n / 2; ++i) expr += "ng";
  EXPECT_EQ(demangle(expr + "Li1EEEvv", NOLIMIT | P), "<none>");
  std::string fns;
  for (std::size_t i = 0; i < n / 2; ++i) fns += "PF";
  EXPECT_EQ(demangle("_Z1f" + fns, NOLIMIT | P), "<none>");
  std::string quals = "_ZN";
  for (std::size_t i = 0; i < n; ++i) quals += "K";
  // A long qualifier chain is walked in loops; printing refuses more than
  // four qualifier levels on one function name.
  EXPECT_EQ(demangle(quals + "1A1fEv", NOLIMIT | P), "<none>");
  EXPECT_EQ(demangle(quals + "1A1fEv", NOLIMIT), "A::f");
}

// f(A<int, int>, A<S0_, S0_>, A<S1_, S1_>, ...): every level prints the one
// before it twice, so the output doubles per level.
std::string doubling_name(int levels) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "_Z1f1AIiiE";
  for (int k = 2; k <= levels; ++k) {
    int id = k - 2;
    std::string ref = "S";
    if (id >= 36) ref += digits[id / 36];
    ref += digits[id % 36];
    ref += "_";
    s += "S_I" + ref + ref + "E";
  }
  return s;
}

TEST(CxxLimits, ExponentialOutputIsBounded) {
  EXPECT_EQ(demangle(doubling_name(3), P),
            "f(A<int, int>, A<A<int, int>, A<int, int> >, "
            "A<A<A<int, int>, A<int, int> >, A<A<int, int>, A<int, int> > >)");
  std::string big = doubling_name(90);
  ASSERT_LE(big.size(), 1024u);
  EXPECT_EQ(demangle(big, P), "<none>");
  // The sink form stops too, after a bounded amount of text.
  Pieces pieces;
  EXPECT_EQ(cxx_demangle_with_sink(big.c_str(), P, collect, &pieces), 0);
  EXPECT_LT(pieces.total, std::size_t{16} << 20);
}

// A conversion operator's target type T_ followed by an argument list is
// read ahead to see whether a second list follows, and given back when none
// does. Conversions nested in that list are read again each time, doubling
// the work per level; past a budget the name fails instead.
TEST(CxxLimits, NestedConversionLookaheadIsBounded) {
  EXPECT_EQ(demangle("_ZN1AcvT_IiEEv", P), "A::operator int<int>()");
  EXPECT_EQ(demangle("_ZN1AcvT_IiEIcEEv", P), "A::operator char<int><char>()");
  std::string nested = "_Z";
  for (int k = 0; k < 60; ++k) nested += "N1AcvT_I";
  nested += "iE";
  EXPECT_EQ(demangle(nested, P), "<none>");
  EXPECT_EQ(demangle(nested, P | NOLIMIT), "<none>");
  // The fuzzer's input, a mixture of such conversions.
  const std::string found =
      "_ZN1AcvT_IN1AcvT_IN1AcvT_IN1AcvT_IZ2NAcvvT_IZcvT_IZZ2NDcvvT_I1ZcvvT_IN1AcvT_IN1AcvT_IcvT_IN1Ac"
      "vT_IDcvvT_I1ZcvvT_IN1AcvT_IN1AcvT_IcvT_IN1AcvT_IN1AcvT_IN1AcvT_IZ2NAcvvT_IZcvT_IZZ2NDcvvT_I1Zc"
      "vvT_DxF";
  EXPECT_EQ(demangle(found, P | T), "<none>");
  EXPECT_EQ(demangle(found, P | T | NOLIMIT), "<none>");
}

TEST(CxxLimits, SubstitutionIdsAreCheckedAgainstTheTable) {
  // A and A* are entries 0 and 1; B and B* 2 and 3.
  EXPECT_EQ(demangle("_Z1fP1AP1BS2_", P), "f(A*, B*, B*)");
  EXPECT_EQ(demangle("_Z1fP1AP1BS3_", P), "<none>");
  // Ids whose 32-bit wrap would land on an existing entry.
  EXPECT_EQ(demangle("_Z1fP1AP1BS1Z141Z3_", P), "<none>");
  EXPECT_EQ(demangle("_Z1fP1AP1BS1Z141Z4_", P), "<none>");
  EXPECT_EQ(demangle("_Z1fP1AP1BS1Z141Z5_", P), "<none>");
  EXPECT_EQ(demangle("_Z1fP1AP1BSZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ_", P), "<none>");
  EXPECT_EQ(demangle("_Z1fP1AP1BS0", P), "<none>");
}

TEST(CxxLimits, TemplateScopesOfManyReferences) {
  // References to template parameters save the template chain in force;
  // many of them under nested templates stay within the counted capacity.
  EXPECT_EQ(demangle("_ZN1AIiE1fIcEEvRT_OS2_RS2_", P), "void A<int>::f<char>(char&, char&&, char&)");
  EXPECT_EQ(demangle("_Z1fIJicEEvDpRT_", P), "void f<int, char>(int&, char&)");
}

TEST(CxxLimits, TemplateCopyCapacityDoesNotWrap) {
  EXPECT_EQ(cxx_template_copy_capacity(0, 5), 0u);
  EXPECT_EQ(cxx_template_copy_capacity(3, 4), 12u);
  EXPECT_EQ(cxx_template_copy_capacity(SIZE_MAX / 2, 3), SIZE_MAX);
  EXPECT_EQ(cxx_template_copy_capacity(std::size_t{1} << 33, std::size_t{1} << 33), SIZE_MAX);
}

// Every prefix of a set of real names, and every one-character deletion,
// is demangled or refused without a memory error (run under sanitizers).
TEST(CxxLimits, TruncatedAndMutatedNamesAreHandled) {
  const char *names[] = {
      "_ZN5outer3BoxINS0_IiEEE3getIdEET_S4_",
      "_ZZN5outer13inline_lambdaEvENKUlT_E_clIiEEDaS0_",
      "_ZN5outer9std_usersERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEOSt4pairIilES4_",
      "_ZN5outer10count_argsIJicEEEiDpOT_",
      "_Z1fIiEDTtl1Adi1xLi1EEET_",
      "_ZTCN5outer4MoreE0_NS_7DerivedE",
      "_ZZ1fvENKUlTpTyTyvE_clEv",
      "_ZGr5_a$Sb",
      "_Z1fIJiEEDTfrplfp_EDpT_",
      "_ZNH1S3fooES_",
  };
  const demangle_option_bits option_words[] = {0, P, P | DEMANGLE_OPT_VERBOSE, 0x25, P | T};
  for (const char *name : names) {
    std::string full(name);
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
      std::string prefix = full.substr(0, cut);
      std::string deleted = full;
      if (cut < full.size()) deleted.erase(cut, 1);
      for (demangle_option_bits o : option_words) {
        demangle(prefix, o);
        demangle(deleted, o);
      }
    }
  }
}

TEST(CxxSink, PiecesOf255) {
  struct {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } const cases[] = {
      {255, {255}},
      {256, {255, 1}},
      {510, {255, 255}},
  };
  for (const auto &c : cases) {
    std::string name = "_Z" + std::to_string(c.length) + std::string(c.length, 'x');
    Pieces pieces;
    ASSERT_EQ(cxx_demangle_with_sink(name.c_str(), 0, collect, &pieces), 1) << c.length;
    EXPECT_EQ(pieces.lengths, c.pieces) << c.length;
  }
}

TEST(CxxSink, EmptyOutputStillCallsTheSink) {
  // An empty argument list prints nothing; the final call has length 0.
  cxx_node list;
  list.kind = CXX_NODE_TEMPLATE_ARG_LIST;
  list.printing_mark = list.counting_mark = 0;
  list.u.pair.left = list.u.pair.right = nullptr;
  Pieces pieces;
  EXPECT_EQ(cxx_print_tree(0, &list, collect, &pieces), 1);
  EXPECT_EQ(pieces.lengths, (std::vector<std::size_t>{0}));
}

TEST(CxxSink, StringSinkFailureDropsEverything) {
  demangle_out_buffer out{nullptr, 0, 0, 0};
  cxx_string_sink("abc", 3, &out);
  EXPECT_EQ(out.len, 3u);
  EXPECT_EQ(out.alloc, 4u);
  EXPECT_STREQ(out.buf, "abc");
  cxx_string_sink("defgh", 5, &out);
  EXPECT_EQ(out.alloc, 16u);
  EXPECT_STREQ(out.buf, "abcdefgh");
  // A piece that cannot be held frees the buffer and sets the flag.
  cxx_string_sink("x", SIZE_MAX - 2, &out);
  EXPECT_EQ(out.alloc_failed, 1);
  EXPECT_EQ(out.buf, nullptr);
  EXPECT_EQ(out.len, 0u);
  cxx_string_sink("more", 4, &out);
  EXPECT_EQ(out.buf, nullptr);
}

TEST(CxxPrintToString, HandBuiltTree) {
  cxx_node name;
  ASSERT_EQ(cxx_fill_name_node(&name, "Widget", 6), 1);
  cxx_node ctor;
  ASSERT_EQ(cxx_fill_ctor_node(&ctor, 1, &name), 1);
  cxx_node dtor;
  ASSERT_EQ(cxx_fill_dtor_node(&dtor, 2, &name), 1);
  EXPECT_EQ(cxx_fill_ctor_node(&ctor, 6, &name), 0);
  EXPECT_EQ(cxx_fill_name_node(&name, "x", 0), 0);
  EXPECT_EQ(cxx_fill_vendor_operator_node(&ctor, -1, &name), 0);
  std::size_t size = 0;
  char *s = cxx_print_to_string(0, &dtor, 100, &size);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "~Widget");
  EXPECT_EQ(size, 128u);
  std::free(s);
  cxx_node cast;
  cast.kind = CXX_NODE_CAST;
  cast.printing_mark = cast.counting_mark = 0;
  cast.u.pair.left = &name;
  cast.u.pair.right = nullptr;
  size = 7;
  EXPECT_EQ(cxx_print_to_string(0, &cast, 0, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
