// Names that clang++-14 emits for tests/fixtures/cxx/real_names.cpp
// (listed in real_names.txt by make_real_names.sh); each expected text is
// written by hand from the demangling rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demangle/demangle.h"

namespace {

// Runs long, realistic symbol names through the demangler and requires the exact expected text.
// One table feeds a parameterised suite that prints names with their parameters. A separate test
// loops over a small local table with no options set, to show what disappears then. Both use this
// row type and both treat a null result as failure, so neither table can hold a name that is meant
// to be refused.
struct RealName {
  const char *mangled;
  const char *expected;
};

// Back-references are the easiest thing to get wrong when adding a row. In
// _ZN5outer3BoxINS0_IiEEEpLERKS2_, S_ is outer, S0_ is outer::Box, S1_ is outer::Box<int> and S2_
// is the complete outer::Box<outer::Box<int> >, which the operator takes by const reference. With
// the plain Box<int> one level is missing, so the same parameter is written S1_.
const RealName real_names[] = {
    // Templates nested in templates, constructors, destructors, operators.
    {"_ZN5outer3BoxINS0_IiEEE4hookEv", "outer::Box<outer::Box<int> >::hook()"},
    {"_ZN5outer3BoxINS0_IiEEEC1Ev", "outer::Box<outer::Box<int> >::Box()"},
    {"_ZN5outer3BoxINS0_IiEEEC5Ev", "outer::Box<outer::Box<int> >::Box()"},
    {"_ZN5outer3BoxINS0_IiEEED2Ev", "outer::Box<outer::Box<int> >::~Box()"},
    {"_ZN5outer3BoxINS0_IiEEEixEi", "outer::Box<outer::Box<int> >::operator[](int)"},
    {"_ZN5outer3BoxINS0_IiEEEpLERKS2_",
     "outer::Box<outer::Box<int> >::operator+=(outer::Box<outer::Box<int> > const&)"},
    {"_ZN5outer3BoxIiEpLERKS1_", "outer::Box<int>::operator+=(outer::Box<int> const&)"},
    {"_ZNK5outer3BoxINS0_IiEEE3getIdEET_S4_",
     "double outer::Box<outer::Box<int> >::get<double>(double) const"},
    {"_ZNK5outer3BoxINS0_IiEEEcvbEv", "outer::Box<outer::Box<int> >::operator bool() const"},
    {"_ZNK5outer3BoxINS0_IiEEEeqERKS2_",
     "outer::Box<outer::Box<int> >::operator==(outer::Box<outer::Box<int> > const&) const"},
    {"_ZNK5outer3BoxIiE3getIiEET_S3_", "int outer::Box<int>::get<int>(int) const"},
    {"_ZN5outer4BaseD0Ev", "outer::Base::~Base()"},
    {"_ZN5outer3OpsaSEOS0_", "outer::Ops::operator=(outer::Ops&&)"},
    {"_ZN5outer3OpslsEi", "outer::Ops::operator<<(int)"},
    {"_ZN5outer3OpsnwEm", "outer::Ops::operator new(unsigned long)"},
    {"_ZNK5outer3OpsclEi", "outer::Ops::operator()(int) const"},
    {"_ZNK5outer3OpsntEv", "outer::Ops::operator!() const"},
    {"_ZNK5outer3OpspmEMS0_i", "outer::Ops::operator->*(int outer::Ops::*) const"},
    {"_ZdlPv", "operator delete(void*)"},
    {"_ZNSaIcEC1Ev", "std::allocator<char>::allocator()"},
    // Variadic templates, decltype, declarators, standard abbreviations.
    {"_ZN5outer10count_argsIJEEEiDpOT_", "int outer::count_args<>()"},
    {"_ZN5outer10count_argsIJicEEEiDpOT_", "int outer::count_args<int, char>(int&&, char&&)"},
    {"_ZN5outer8plus_oneIiEEDTplfp_Li1EET_", "decltype ({parm#1}+(1)) outer::plus_one<int>(int)"},
    {"_ZN5outer8takes_fnEPFviERA4_iPVPKcMNS_3BoxIiEEl",
     "outer::takes_fn(void (*)(int), int (&) [4], char const* volatile*, long outer::Box<int>::*)"},
    {"_ZN5outer9std_usersERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEOSt4pairIilES4_",
     "outer::std_users(std::__cxx11::basic_string<char, std::char_traits<char>, "
     "std::allocator<char> >&, std::pair<int, long>&&, std::allocator<char>)"},
    // ABI tags.
    {"_ZN5outer6tag_fnB2x1Ec", "outer::tag_fn[abi:x1](char)"},
    {"_ZN5outer6tagged6tag_meB5cxx11Ei", "outer::tagged::tag_me[abi:cxx11](int)"},
    {"_ZN5outer5namedB5cxx11Ev", "outer::named[abi:cxx11]()"},
    {"_ZN5outer8tls_textB5cxx11E", "outer::tls_text[abi:cxx11]"},
    {"_ZN5outer4fourE", "outer::four"},
    // Local names and lambdas.
    {"_ZZN5outer7counterEvE5calls", "outer::counter()::calls"},
    {"_ZZN5outer7counterEvEN5Local5twiceEi", "outer::counter()::Local::twice(int)"},
    {"_ZZN5outer7counterEvENK3$_0clIiEEDaT_",
     "auto outer::counter()::$_0::operator()<int>(int) const"},
    {"_ZZN5outer7counterEvENK3$_1clEi", "outer::counter()::$_1::operator()(int) const"},
    {"_ZZN5outer13inline_lambdaEvENKUlT_E_clIiEEDaS0_",
     "auto outer::inline_lambda()::{lambda(auto:1)#1}::operator()<int>(int) const"},
    {"_ZZN5outer13inline_lambdaEvENKUliE_clEi",
     "outer::inline_lambda()::{lambda(int)#1}::operator()(int) const"},
    {"_ZZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE12_M_constructIPKcEEvT_S8_"
     "St20forward_iterator_tagEN6_GuardC2EPS4_",
     "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> "
     ">::_M_construct<char const*>(char const*, char const*, std::forward_iterator_tag)::_Guard::"
     "_Guard(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >*)"},
    // Special names.
    {"_ZGVZN5outer5namedB5cxx11EvE4nameB5cxx11",
     "guard variable for outer::named[abi:cxx11]()::name[abi:cxx11]"},
    {"_ZTIN5outer3BoxINS0_IiEEEE", "typeinfo for outer::Box<outer::Box<int> >"},
    {"_ZTSN5outer4BaseE", "typeinfo name for outer::Base"},
    {"_ZTTN5outer7DerivedE", "VTT for outer::Derived"},
    {"_ZTVN10__cxxabiv117__class_type_infoE", "vtable for __cxxabiv1::__class_type_info"},
    {"_ZTCN5outer4MoreE0_NS_7DerivedE", "construction vtable for outer::Derived-in-outer::More"},
    {"_ZTHN5outer8tls_textB5cxx11E", "TLS init function for outer::tls_text[abi:cxx11]"},
    {"_ZTWN5outer9tls_valueE", "TLS wrapper function for outer::tls_value"},
    {"_ZThn8_N5outer7Derived1hEv", "non-virtual thunk to outer::Derived::h()"},
    {"_ZThn8_N5outer4MoreD1Ev", "non-virtual thunk to outer::More::~More()"},
    {"_ZTv0_n24_N5outer7DerivedD0Ev", "virtual thunk to outer::Derived::~Derived()"},
    {"_ZTv0_n32_N5outer7Derived1fEv", "virtual thunk to outer::Derived::f()"},
};

class CxxRealNames : public ::testing::TestWithParam<RealName> {};

TEST_P(CxxRealNames, Demangles) {
  // The framework keeps the row alive while the test runs, so a reference is enough.
  const RealName &c = GetParam();
  char *got = cxx_demangle_to_string(c.mangled, DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_TOOL_DEFAULT);
  // Fatal on purpose: the comparison below is meaningful only for a real string, and on null there
  // is nothing to free. The mangled name is streamed because RealName has no printer, so the
  // framework would otherwise show the row as bytes.
  ASSERT_NE(got, nullptr) << c.mangled;
  // Compares characters, where EXPECT_EQ on two char pointers would compare addresses. It is
  // non-fatal, so the buffer is still freed after a mismatch.
  EXPECT_STREQ(got, c.expected) << c.mangled;
  std::free(got);
}

// Rows are numbered from 0 in table order, so a failure in Clang14/CxxRealNames.Demangles/3 points
// to the fourth entry, the D2 destructor.
INSTANTIATE_TEST_SUITE_P(Clang14, CxxRealNames, ::testing::ValuesIn(real_names));

// Without the parameters option only the name is printed, and member
// function qualifiers go with the parameters.
TEST(CxxRealNamesNoParams, NameOnly) {
  // The second row loses the most: its return type int, its parameter list and its trailing const
  // all go, leaving outer::Box<int>::get<int>. In the third row counter() keeps its parentheses,
  // because there the function is a scope enclosing the name and not the function being printed.
  const RealName cases[] = {
      {"_ZNK5outer3OpsclEi", "outer::Ops::operator()"},
      {"_ZNK5outer3BoxIiE3getIiEET_S3_", "outer::Box<int>::get<int>"},
      {"_ZZN5outer7counterEvE5calls", "outer::counter()::calls"},
      {"_ZTVN5outer4BaseE", "vtable for outer::Base"},
  };
  for (const RealName &c : cases) {
    char *got = cxx_demangle_to_string(c.mangled, 0);
    // Inside this loop a null result ends the whole test, so later rows are not tried. A wrong
    // text is only recorded, and the loop goes on to the next row.
    ASSERT_NE(got, nullptr) << c.mangled;
    EXPECT_STREQ(got, c.expected) << c.mangled;
    // Each pass owns its own string, so it must be released here before the pointer goes out of
    // scope.
    std::free(got);
  }
}

}  // namespace
