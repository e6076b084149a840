// Table-driven tests of the C++ demangler: (mangled, options, expected text
// or none), grouped by grammar area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demangle/cxx_demangle.h"
#include "demangle/demangle.h"

namespace {

// Checks the demangler by comparing its whole output text with an expected string, or by expecting
// refusal. Every table row is a Case that pairs a mangled string with an option word, and all the
// tables are instantiated on one fixture, CxxTable, whose single body hands the row to check. That
// helper demangles, compares and releases the result, so rows share no state and can run in any
// order. Two plain tests at the end cover what the tables cannot express: the separate Java entry
// point, and the functions that classify constructors and destructors by number.
constexpr demangle_option_bits P = DEMANGLE_OPT_PARAMETERS;
// Spells out standard abbreviations: _ZNSs4sizeEv prints std::string::size() under P alone, but
// the full std::basic_string<...>::size() under P | V.
constexpr demangle_option_bits V = DEMANGLE_OPT_VERBOSE;
// Lets a bare type stand as the whole input: "i" is refused under P and gives "int" under P | T.
// It does not admit everything, since "T_" names a template parameter with no template around it
// and is still refused.
constexpr demangle_option_bits T = DEMANGLE_OPT_TYPES;
// Moves the return type behind the parameter list with no space between, so _Z1fIiEvv prints
// f<int>()void.
constexpr demangle_option_bits RA = DEMANGLE_OPT_RETURN_AFTER;
// Drops the return type of the outermost function only. In _Z1fIiEvPFivE the leading void goes,
// while the int returned by the function pointer parameter stays: f<int>(int (*)()).
constexpr demangle_option_bits RO = DEMANGLE_OPT_RETURN_OMIT;

// Rows are brace-initialised by position, so the field order must match the tables. The pointers
// refer to string literals, which live for the whole run, so copying a row is cheap and leaves
// nothing to free.
struct Case {
  const char *mangled;
  // The word also decides whether leftover input matters, not just how names print: _Z1fvX is
  // refused under P because of the stray X, yet gives "f" under 0. That is why the same name can
  // appear in two rows with different results.
  demangle_option_bits options;
  const char *expected;  // nullptr: not demangled
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case. Without it a failing row would be shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.mangled << " / 0x" << std::hex << c.options; }

// Turns a null result into visible text, because building a std::string from a null pointer is
// undefined. It also keeps a refusal distinct from a successful but empty result.
std::string show(const char *s) { return s == nullptr ? std::string("<none>") : std::string(s); }

// Expectations here are non-fatal, so a mismatch still reaches the release of the buffer below.
void check(const Case &c) {
  char *got = cxx_demangle_to_string(c.mangled, c.options);
  EXPECT_EQ(show(got), show(c.expected)) << "input " << c.mangled << " options 0x" << std::hex
                                         << c.options;
  // The caller owns the returned string and gives it back with free. For a refused name the
  // pointer is null, and freeing null does nothing.
  std::free(got);
}

// Carries no state of its own. Several tables can share it because each instantiation below has
// its own prefix, which must stay unique within this suite.
class CxxTable : public ::testing::TestWithParam<Case> {};
TEST_P(CxxTable, Demangles) { check(GetParam()); }

// Entry points, options, global constructor forms and bare types.
const Case entry_cases[] = {
    {"_Z1fv", P, "f()"},
    {"_Z1fv", 0, "f"},
    {"_Z1fvX", P, nullptr},
    {"_Z1fvX", 0, "f"},
    {"_GLOBAL__I_foo", P, "global constructors keyed to foo"},
    {"_GLOBAL__D__Z3barv", P, "global destructors keyed to bar()"},
    {"_GLOBAL__sub_I_x", P, nullptr},
    {"_GLOBAL__sub_I_x", P | T, nullptr},
    {"i", P, nullptr},
    {"i", P | T, "int"},
    {"Pc", P | T, "char*"},
    {"PFvvE", P | T, "void (*)()"},
    {"T_", P | T, nullptr},
    {"", P, nullptr},
    {"_Z", P, nullptr},
    {"foo", P, nullptr},
};
// Test names end in the row's index, so Entry/CxxTable.Demangles/0 is the first row, _Z1fv under
// P. Inserting a row in the middle renumbers those after it, which matters to anyone filtering by
// name.
INSTANTIATE_TEST_SUITE_P(Entry, CxxTable, ::testing::ValuesIn(entry_cases));

// Mangled names, encodings, clone suffixes and special names.
const Case encoding_cases[] = {
    {"_Z3foov.constprop.0", P, "foo() [clone .constprop.0]"},
    {"_Z3foov.isra.0.cold", P, "foo() [clone .isra.0] [clone .cold]"},
    {"_Z3foov.constprop.0", 0, "foo"},
    {"_Z3foov.isra.0.cold", 0, "foo"},
    {"_ZTV3Foo", P, "vtable for Foo"},
    {"_ZTT3Foo", P, "VTT for Foo"},
    {"_ZTI3Foo", P, "typeinfo for Foo"},
    {"_ZTS3Foo", P, "typeinfo name for Foo"},
    {"_ZTCN1A1BE0_1C", P, "construction vtable for C-in-A::B"},
    {"_ZThn8_N3Foo3barEv", P, "non-virtual thunk to Foo::bar()"},
    {"_ZTv0_n24_N3Foo3barEv", P, "virtual thunk to Foo::bar()"},
    {"_ZTch0_h8_N3Foo3barEv", P, "covariant return thunk to Foo::bar()"},
    {"_ZGVZ3foovE1x", P, "guard variable for foo()::x"},
    {"_ZGR1x_", P, nullptr},
    {"_ZGR1x_", 0, "reference temporary #0 for x"},
    {"_ZGIW3foo", P, "initializer for module foo"},
    {"_ZTH1x", P, "TLS init function for x"},
    {"_ZTW1x", P, "TLS wrapper function for x"},
    {"_ZGTt1fv", P, "transaction clone for f()"},
    {"_ZGTn1fv", P, "non-transaction clone for f()"},
    {"_ZGA1fv", P, "hidden alias for f()"},
    {"_ZN3FoocviEv", P, "Foo::operator int()"},
    {"_ZN1AIiE1fIcEEvT_", P, "void A<int>::f<char>(char)"},
    {"_ZNK3Foo3barEv", 0, "Foo::bar"},
    {"_Z1fIiEvv", 0, "f<int>"},
    {"_ZGr5_a$Sb", P, "java resource a/b"},
    {"_ZGr4_a$Sb", P, nullptr},
    {"_ZGr4_a$Sb", 0, "java resource a/"},
    {"_ZGr3_$X", P, nullptr},
    {"_ZTX3Foo", P, nullptr},
};
// The resource rows show how a length is counted. In _ZGr5_a$Sb the 5 covers the underscore and
// a$Sb, and $S stands for a slash, giving a/b. With 4 the b falls outside the name: under P that
// leftover makes the whole input fail, while under 0 it is ignored and a/ is printed.
INSTANTIATE_TEST_SUITE_P(Encoding, CxxTable, ::testing::ValuesIn(encoding_cases));

// Names, prefixes and unqualified names.
const Case name_cases[] = {
    {"_ZN12_GLOBAL__N_13fooEv", P, "(anonymous namespace)::foo()"},
    {"_ZZ4mainE1x", P, "main::x"},
    {"_ZZ1fvEs", P, "f()::string literal"},
    {"_ZZ1fvEd_1x", P, "f()::{default arg#1}::x"},
    {"_ZZ4mainENKUlvE_clEv", P, "main::{lambda()#1}::operator()() const"},
    {"_ZN3FooC1Ev", P, "Foo::Foo()"},
    {"_ZN3FooD0Ev", P, "Foo::~Foo()"},
    {"_ZN3FooD3Ev", P, nullptr},
    {"_ZNSsC1Ev", P,
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {"_ZNSsC1Ev", P | V,
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {"_Z3fooB5cxx11v", P, "foo[abi:cxx11]()"},
    {"_ZW1M1fv", P, "f@M()"},
    {"_ZW1MWP1P1fv", P, "f@M:P()"},
    {"_ZN1AF1fEv", P, "A::f[friend]()"},
    {"_ZDC1a1bE", P, "[a, b]"},
    {"_Z9foo", P, nullptr},
    {"_ZN3FooUt_E", P, "Foo::{unnamed type#1}"},
    {"_ZN3FooUt0_E", P, "Foo::{unnamed type#2}"},
    {"_ZN1A1BC2Ev", P, "A::B::B()"},
    {"_ZN1AIiEC1Ev", P, "A<int>::A()"},
    {"_ZZ1fvE1x_0", P, "f()::x"},
    {"_ZZ1fvE1x__12_", P, "f()::x"},
    {"_ZZ1fvE1x__12", P, nullptr},
};
// Numbers in these names are not printed as written. Ut_ is the first unnamed type and Ut0_ the
// second, so a written number is two less than the printed one. Discriminators such as _0 or __12_
// are parsed but left out of the text, yet __12 without its closing underscore is refused. _Z9foo
// fails because its length promises nine characters and only three follow.
INSTANTIATE_TEST_SUITE_P(Names, CxxTable, ::testing::ValuesIn(name_cases));

// Types, qualifiers and builtin types.
const Case type_cases[] = {
    {"_Z1fPKc", P, "f(char const*)"},
    {"_Z1fKi", P, "f(int const)"},
    {"_Z1fiv", P, "f(int, void)"},
    {"_Z1fPFviE", P, "f(void (*)(int))"},
    {"_Z1fM1AFvvE", P, "f(void (A::*)())"},
    {"_Z1fA10_i", P, "f(int [10])"},
    {"_Z1fRA10_i", P, "f(int (&) [10])"},
    {"_Z1fDn", P, "f(decltype(nullptr))"},
    {"_Z1fDF16_", P, "f(_Float16)"},
    {"_Z1fDF32x", P, "f(_Float32x)"},
    {"_Z1fDF16b", P, "f(std::bfloat16_t)"},
    {"_Z1fDF32b", P, nullptr},
    {"_Z1fDv4_f", P, "f(float __vector(4))"},
    {"_Z1fU8__vectori", P, "f(int __vector)"},
    {"_ZNKR3Foo3barEv", P, "Foo::bar() const &"},
    {"_Z1fk", P, nullptr},
    {"_Z1fRKi", P, "f(int const&)"},
    {"_Z1fPA10_i", P, "f(int (*) [10])"},
    {"_Z1fKA10_i", P, "f(int const [10])"},
    {"_Z1fM1AKFvvE", P, "f(void (A::*)() const)"},
    {"_ZNK3Foo3getEv", P, "Foo::get() const"},
    {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
    // A template parameter and references, none of them to the parameter
    // itself (the counting pass is skipped), and one that is.
    {"_Z1fIiEvRKT_", P, "void f<int>(int const&)"},
    {"_Z1fIiEvT_Ri", P, "void f<int>(int, int&)"},
    {"_Z1fIiEvRiOT_", P, "void f<int>(int&, int&&)"},
    {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
    {"_Z1fPDOLb1EEFvvE", P, "f(void (*)() noexcept(true))"},
    {"_Z1fPDwiEFvvE", P, "f(void (*)() throw(int))"},
    {"_Z1fPDxFvvE", P, "f(void (*)() transaction_safe)"},
    {"_ZNH1S3fooES_", P, "S::foo(this S)"},
    {"_Z1fIiEvv", P | RO, "f<int>()"},
    {"_Z1fIiEvv", P | RA, "f<int>()void"},
    {"_Z1fIiEvPFivE", P | RO, "f<int>(int (*)())"},
    {"_Z1fIiEvPFivE", P | RA, "f<int>(int (*)())void"},
    {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
    {"_Z1fOi", P, "f(int&&)"},
    {"_Z1fCd", P, "f(double _Complex)"},
    {"_Z1fGd", P, "f(double _Imaginary)"},
    {"_Z1fPVKi", P, "f(int const volatile*)"},
    {"_Z1fu3foo", P, "f(foo)"},
    {"_Z1fDa", P, "f(auto)"},
    {"_Z1fDc", P, "f(decltype(auto))"},
    {"_Z1fDiDsDu", P, "f(char32_t, char16_t, char8_t)"},
    {"_Z1fz", P, "f(...)"},
    {"_Z1fM1Ai", P, "f(int A::*)"},
    {"_Z1fM1AKFvvRE", P, "f(void (A::*)() const &)"},
    {"_Z1fM1AFvvOE", P, "f(void (A::*)() &&)"},
    {"_Z1fPFPivE", P, "f(int* (*)())"},
    {"_Z1fRA2_A3_i", P, "f(int (&) [2][3])"},
    {"_Z1fPKA3_i", P, "f(int const (*) [3])"},
    {"_Z1fAstT__i", P, nullptr},
};
// A void disappears only when it is the sole parameter: _Z1fv is f(), but _Z1fiv is f(int, void).
// References collapse as in the language: in _Z1fIRiEvOT_ the argument is int&, and adding && to
// it still prints int&. Pointers and references to arrays need parentheses, hence int (*) [10]
// beside the plain int [10].
INSTANTIATE_TEST_SUITE_P(Types, CxxTable, ::testing::ValuesIn(type_cases));

// Template arguments, literals, operators and expressions.
const Case expression_cases[] = {
    {"_Z1fILi3EEvv", P, "void f<3>()"},
    {"_Z1fILin3EEvv", P, "void f<-3>()"},
    {"_Z1fILj3EEvv", P, "void f<3u>()"},
    {"_Z1fILm3EEvv", P, "void f<3ul>()"},
    {"_Z1fILy3EEvv", P, "void f<3ull>()"},
    {"_Z1fILl3EEvv", P, "void f<3l>()"},
    {"_Z1fILx3EEvv", P, "void f<3ll>()"},
    {"_Z1fILb1EEvv", P, "void f<true>()"},
    {"_Z1fILb0EEvv", P, "void f<false>()"},
    {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
    {"_Z1fILDnEEvv", P, "void f<decltype(nullptr)>()"},
    {"_Z1fIXadL_ZN1A1gEvEEEvv", P, "void f<&A::g>()"},
    {"_Z1fIiEDTcl1gfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTplfp_Li1EET_", P, "decltype ({parm#1}+(1)) f<int>(int)"},
    {"_Z1fIiEDTgtfp_Li1EET_", P, "decltype (({parm#1}>(1))) f<int>(int)"},
    {"_Z1fIiEDTcvT_fp_ET_", P, "decltype ((int){parm#1}) f<int>(int)"},
    {"_Z1fILi3ELi4EEvv", P, "void f<3, 4>()"},
    {"_Z1fIJEEvv", P, "void f<>()"},
    {"_Z1fIXzzLi1EEEvv", P, nullptr},
    {"_Z1fIJiEEDTfrplfp_EDpT_", P, "decltype (({parm#1}+...)) f<int>(int)"},
    {"_Z1fIJEEvDpT_", P, "void f<>()"},
    {"_Z1fIJEEviDpT_i", P, "void f<>(int, int)"},
    {"_Z1fIJEEvDpT_i", P, "void f<>(int)"},
    {"_Z1fIJEEviDpT_", P, "void f<>(int)"},
    {"_Z1fIiJEiEvv", P, "void f<int, int>()"},
    {"_Z1fIJiiEEvAsZT__i", P, "void f<int, int>(int [2])"},
    {"_Z1fIiEvAstT__i", P, "void f<int>(int [sizeof (int)])"},
    {"_Z1fIiEDTnw_T_EET_", P, "decltype (new int) f<int>(int)"},
    {"_Z1fIiEDTtl1Adi1xLi1EEET_", P, "decltype (A{.x=(1)}) f<int>(int)"},
    {"_Z1fIiJEEvv", P, "void f<int>()"},
    {"_ZN3FooplERKS_", P, "Foo::operator+(Foo const&)"},
    {"_ZN3FoonwEm", P, "Foo::operator new(unsigned long)"},
    {"_ZN3FooclEv", P, "Foo::operator()()"},
    {"_ZN3FoodaEPv", P, "Foo::operator delete[](void*)"},
    {"_ZN1AcvT_IiEEv", P, "A::operator int<int>()"},
    {"_Z1fIiEDTscT_fp_ET_", P, "decltype (static_cast<int>({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTixfp_Li0EET_", P, "decltype ({parm#1}[0]) f<int>(int)"},
    {"_Z1fIiEDTqufp_Li1ELi2EET_", P, "decltype ({parm#1}?(1) : (2)) f<int>(int)"},
    {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
    {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
    {"_Z1fIiEDTngfp_ET_", P, "decltype (-{parm#1}) f<int>(int)"},
    {"_Z1fIiEDTdtfp_1xET_", P, "decltype ({parm#1}.x) f<int>(int)"},
    {"_Z1fIiEDTflplfp_ET_", P, "decltype ((...+{parm#1})) f<int>(int)"},
    {"_Z1fIiEDTfLplfp_fp_ET_", P, "decltype (({parm#1}+...+{parm#1})) f<int>(int)"},
    {"_Z1fILd3ff0000000000000EEvv", P, "void f<(double)[3ff0000000000000]>()"},
    {"_Z1fIiEDTsrT_1xET_", P, "decltype (int::x) f<int>(int)"},
    {"_Z1fIiEDTsr1A1xET_", P, "decltype (A::x) f<int>(int)"},
    {"_Z1fIiEDTtwLi1EET_", P, "decltype (throw (1)) f<int>(int)"},
    {"_Z1fIiEDTtrET_", P, "decltype (throw) f<int>(int)"},
    {"_Z1fIiEDTcl1gspfp_EET_", P, "decltype (g({parm#1}...)) f<int>(int)"},
    {"_Zli3_kmPKc", P, "operator\"\" _km(char const*)"},
    {"_ZN1Av11xEi", P, "A::operator x(int)"},
    {"_Z1fIiQLb1EEvv", P, "void f<int>() requires true"},
    {"_Z1fIiEvvQLb1E", P, "void f<int>() requires true"},
    {"_Z1fIiEDTnw_T_piLi1EEET_", P, "decltype (new int(1)) f<int>(int)"},
    {"_Z1fIiEDTnwfp__T_EET_", P, "decltype (new ({parm#1}) int) f<int>(int)"},
    {"_Z1fIiEDTsZfp_ET_", P, "decltype (0) f<int>(int)"},
    {"_Z1fIJiiEEDTsPDpT_EEDpT_", P, "decltype (2) f<int, int>(int, int)"},
    {"_Z1fIiEDTdcPT_fp_ET_", P, "decltype (dynamic_cast<int*>({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTcmfp_fp_ET_", P, "decltype ({parm#1},{parm#1}) f<int>(int)"},
    {"_Z1fIiEDTadsrT_1xET_", P, "decltype (&int::x) f<int>(int)"},
    {"_Z1fIiEDTnxfp_ET_", P, "decltype (noexcept({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTu6vendorXfp_EEET_", P, "decltype (vendor({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTilLi1ELi2EEET_", P, "decltype ({1, 2}) f<int>(int)"},
};
// Integer literals take a suffix from their type code, so j, m and y turn 3 into 3u, 3ul and 3ull,
// while a char literal prints as a cast. A greater-than expression gets an extra pair of
// parentheses, which keeps it from reading as the end of a template argument list. Empty packs
// must vanish together with their comma: _Z1fIJEEviDpT_i prints f<>(int, int), with no gap between
// the two.
INSTANTIATE_TEST_SUITE_P(Expressions, CxxTable, ::testing::ValuesIn(expression_cases));

// Substitutions and standard abbreviations.
const Case substitution_cases[] = {
    {"_Z1fPiS_", P, "f(int*, int*)"},
    {"_Z1fN1A1BES0_", P, "f(A::B, A::B)"},
    {"_Z1fS_", P, nullptr},
    {"_ZSt4cout", P, "std::cout"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi", P,
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {"_Z1fSs", P, "f(std::string)"},
    {"_Z1fSs", P | V, "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
    {"_ZNSs4sizeEv", P, "std::string::size()"},
    {"_ZNSs4sizeEv", P | V,
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::size()"},
    {"_Z1fSiSoSd", P, "f(std::istream, std::ostream, std::iostream)"},
    {"_Z1fSaIcESbIcE", P, "f(std::allocator<char>, std::basic_string<char>)"},
    {"_ZNSt3foo3barEv", P, "std::foo::bar()"},
    // Sequence ids in base 36: S9_ is entry 10, SA_ 11, SZ_ 36, S10_ 37.
    {"_Z1fP1AP1BP1CP1DP1EP1FP1GP1HP1IP1JP1KS9_", P,
     "f(A*, B*, C*, D*, E*, F*, G*, H*, I*, J*, K*, F)"},
    {"_Z1fP1AP1BP1CP1DP1EP1FP1GP1HP1IP1JP1KSA_", P,
     "f(A*, B*, C*, D*, E*, F*, G*, H*, I*, J*, K*, F*)"},
    {"_Z1fSA_", P, nullptr},
    {"_Z1fiS1_", P, nullptr},
    // Ids that wrap 32 bits must not reach an existing entry.
    {"_Z1fP1AP1BS1Z141Z_", P, nullptr},
    {"_Z1fP1AP1BS1Z141Y_", P, nullptr},
    {"_Z1fP1AP1BSZZZZZZZZZZZZZZZZZZZZ_", P, nullptr},
    {"_Z1fP1AS-_", P, nullptr},
    {"_ZNSaIcEC1Ev", P, "std::allocator<char>::allocator()"},
    {"_ZNSt8ios_base4InitC1Ev", P, "std::ios_base::Init::Init()"},
};
// Entries are numbered as the parser meets them, S_ being the first and S0_ the second. Builtin
// types are not entered, so in _Z1fPiS_ the first entry is int*. Each P1A adds two entries, the
// class and then its pointer. In the long rows F is therefore entry 10 and F* entry 11 counting
// from 0, which is why S9_ gives F and SA_ gives F*.
INSTANTIATE_TEST_SUITE_P(Substitutions, CxxTable, ::testing::ValuesIn(substitution_cases));

// Printing names, templates, lambdas.
const Case print_name_cases[] = {
    {"_ZN1AIN1BIiEEE1fEv", P, "A<B<int> >::f()"},
    {"_Z1fI1AIiEEvv", P, "void f<A<int> >()"},
    {"_ZZ1fvENKUlT_E_clIiEEDaS_", P, "auto f()::{lambda(auto:1)#1}::operator()<int>(int) const"},
    {"_ZZ1fvENKUlTyT_E_clIiEEDaS_", P,
     "auto f()::{lambda<typename $T0>($T0)#1}::operator()<int>(int) const"},
    {"_ZZ1fvENKUlTpTyTyvE_clEv", P,
     "f()::{lambda<typename... $T0, typename $T1>()#1}::operator()() const"},
    {"_ZZ1fvENKUlTnivE_clEv", P, "f()::{lambda<int $N0>()#1}::operator()() const"},
    {"_ZZ1fvENKUlTtTyEvE_clEv", P,
     "f()::{lambda<template<typename> class $TT0>()#1}::operator()() const"},
    {"_ZN3FooUt_E", P, "Foo::{unnamed type#1}"},
    {"_ZN1AIiEC2ERKS0_", P, "A<int>::A(A<int> const&)"},
    {"_ZN1AD2Ev", P, "A::~A()"},
    {"_ZN3Foo3barIiEEvT_", P, "void Foo::bar<int>(int)"},
    {"_ZN1AIiE1fEv", P | DEMANGLE_OPT_JAVA, "A<int>.f()"},
};
// Inside a lambda's own signature T_ stays symbolic and prints as auto:1, while the call operator
// around it shows the real argument int. Explicit lambda template parameters get invented names by
// sort: $T0 for a type, $N0 for a value and $TT0 for a template.
INSTANTIATE_TEST_SUITE_P(PrintNames, CxxTable, ::testing::ValuesIn(print_name_cases));

// The Java entry point takes no option word. One pointer is reused throughout, so each string has
// to be released before the next call overwrites it.
TEST(CxxJava, JavaForm) {
  char *s = java_demangle_to_string("_ZN4java4lang6String6lengthEv");
  EXPECT_EQ(show(s), "java.lang.String.length()");
  std::free(s);
  // The J before the signature marks a return type, which Java form prints after the parentheses.
  // Here i is the return type and v the empty parameter list, giving length()int.
  s = java_demangle_to_string("_ZN4java4lang6String6lengthEJiv");
  EXPECT_EQ(show(s), "java.lang.String.length()int");
  std::free(s);
  // The length 6 covers __U41_, an escape holding a hexadecimal character code. 0x41 is the letter
  // A, so the method name prints as A.
  s = java_demangle_to_string("_ZN1A6__U41_Ev");
  EXPECT_EQ(show(s), "A.A()");
  std::free(s);
  // Java has no pointer syntax, so the P leaves no star behind. S_ refers back to A, which makes
  // the parameter A.B.
  s = java_demangle_to_string("_ZN1A1fEPNS_1BE");
  EXPECT_EQ(show(s), "A.f(A.B)");
  std::free(s);
  // Builtin codes take Java names: b is boolean and c is byte, where the C++ form would say bool
  // and char. The first code after J is the return type, so byte is the parameter.
  s = java_demangle_to_string("_ZN1A1fEJbc");
  EXPECT_EQ(show(s), "A.f(byte)boolean");
  std::free(s);
}

TEST(CxxCtorDtor, Kinds) {
  // Constructor kinds equal the digit in the name: C1 gives 1 and C2 gives 2.
  EXPECT_EQ(cxx_constructor_kind_of("_ZN3FooC2Ev"), 2);
  // Zero means no constructor was found, so a destructor yields 0 here just as an ordinary
  // function does below.
  EXPECT_EQ(cxx_constructor_kind_of("_ZN3FooD0Ev"), 0);
  // Destructor kinds are shifted up by one for D0, D1 and D2, giving 1, 2 and 3. Otherwise D0
  // could not be told from the 0 that means no destructor.
  EXPECT_EQ(cxx_destructor_kind_of("_ZN3FooD0Ev"), 1);
  EXPECT_EQ(cxx_destructor_kind_of("_ZN3FooD2Ev"), 3);
  EXPECT_EQ(cxx_destructor_kind_of("_ZN3FooD1Ev"), 2);
  EXPECT_EQ(cxx_constructor_kind_of("_ZN1AIiEC1Ev"), 1);
  EXPECT_EQ(cxx_constructor_kind_of("_ZN3Foo3barEv"), 0);
  // Text that is not a mangled name gives the same 0 as a valid name without a constructor, so a
  // caller cannot tell the two apart by this result.
  EXPECT_EQ(cxx_constructor_kind_of("not mangled"), 0);
  // Both start at a value that no expectation below uses, so an output the call forgets to write
  // shows up as a failure.
  int c = 7;
  int d = 7;
  // Returns 1 when either kind is found and fills in both outputs, setting the one that does not
  // apply to 0. D4 reports 4, so the shift by one seen for D0 to D2 does not extend to it.
  EXPECT_EQ(cxx_ctor_dtor_kinds_of("_ZNK3FooD4Ev", &c, &d), 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 4);
}

}  // namespace
