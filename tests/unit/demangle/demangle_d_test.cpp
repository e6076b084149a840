// The D demangler: tables of (mangled, expected) and the names it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "demangle/demangle.h"

namespace {

using text_ptr = std::unique_ptr<char, decltype(&std::free)>;

// The caller owns the returned text, and a null pointer means the name was refused. Callers that
// expect a decoding therefore check for null before they build a std::string from it.
text_ptr decode(const std::string &name) {
  return text_ptr(dlang_name_decode(name.c_str(), 0), &std::free);
}

struct d_case {
  const char *mangled;
  const char *expected;
};

// The count is passed separately because the array's size is lost once it becomes a pointer. A
// refused name ends the check of its table at that row, whereas a wrong decoding is reported and
// the loop goes on.
void check_table(const d_case *cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    text_ptr text = decode(cases[i].mangled);
    ASSERT_NE(text, nullptr) << cases[i].mangled;
    EXPECT_STREQ(text.get(), cases[i].expected) << cases[i].mangled;
  }
}

TEST(DDemangle, NamesAndFunctions) {
  // The letter that closes the parameters decides the ending: Z prints nothing, X prints "..."
  // straight after the last type, and Y prints it as a separate item. What follows is the return
  // type, which is left out. In "FKiJkLmZv", Ki is "ref int", Jk is "out uint", Lm is "lazy
  // ulong", Z closes the list and v is dropped.
  const d_case cases[] = {
      {"_Dmain", "D main"},
      {"_D3foo3barFZv", "foo.bar()"},
      {"_D3foo3barFiZv", "foo.bar(int)"},
      {"_D3foo3barFAyaZv", "foo.bar(immutable(char)[])"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
      {"_D3foo3barFKiJkLmZv", "foo.bar(ref int, out uint, lazy ulong)"},
      {"_D3foo3barFMiNkIKiIhZv", "foo.bar(scope int, return in ref int, in ubyte)"},
      {"_D3foo3Foo3barMxFZv", "foo.Foo.bar() const"},
      {"_D3foo3Foo3barMyFZv", "foo.Foo.bar() immutable"},
      {"_D3foo3Foo3barMONgFZv", "foo.Foo.bar() shared inout"},
      {"_D3foo3Foo6__ctorMFZC3foo3Foo", "foo.Foo.this()"},
      {"_D3foo3Foo6__dtorMFZv", "foo.Foo.~this()"},
      {"_D3foo3Foo10__postblitMFZv", "foo.Foo.this(this)"},
      {"_D3foo6__initZ", "initializer for foo"},
      {"_D3foo6__vtblZ", "vtable for foo"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo03barFZv", "foo.bar()"},
      {"_D3foo5__S123bazFZv", "foo.baz()"},
      {"_D3foo3barUZv", "foo.bar()"},
      {"_D3foo3barFNkiZv", "foo.bar(return int)"},
      {"_D3foo3barFIiZv", "foo.bar(in int)"},
      {"_D3foo3barFNaNbNiNfZv", "foo.bar()"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, Types) {
  // Some types print in another order than they are encoded: "HiAya" holds the key i first and
  // then the value Aya, but prints the value and then [int]. Attributes such as NaNb are shown for
  // a function type used as a parameter, though they are left out for the named function itself.
  const d_case cases[] = {
      {"_D3foo3barFPFZiZv", "foo.bar(int() function)"},
      {"_D3foo3barFPUZiZv", "foo.bar(extern(C) int() function)"},
      {"_D3foo3barFPFNaNbZiZv", "foo.bar(int() pure nothrow function)"},
      {"_D3foo3barFDFZvZv", "foo.bar(void() delegate)"},
      {"_D3foo3barFDxFZvZv", "foo.bar(void() delegate const)"},
      {"_D3foo3barFG4iZv", "foo.bar(int[4])"},
      {"_D3foo3barFHiAyaZv", "foo.bar(immutable(char)[][int])"},
      {"_D3foo3barFPiZv", "foo.bar(int*)"},
      {"_D3foo3barFOiZv", "foo.bar(shared(int))"},
      {"_D3foo3barFxPiZv", "foo.bar(const(int*))"},
      {"_D3foo3barFNgiZv", "foo.bar(inout(int))"},
      {"_D3foo3barFNhG4fZv", "foo.bar(__vector(float[4]))"},
      {"_D3foo3barFNnZv", "foo.bar(typeof(*null))"},
      {"_D3foo3barFnZv", "foo.bar(typeof(null))"},
      {"_D3foo3barFziZv", "foo.bar(cent)"},
      {"_D3foo3barFzkZv", "foo.bar(ucent)"},
      {"_D3foo3barFB2ihZv", "foo.bar(Tuple!(int, ubyte))"},
      {"_D3foo3barFS3std5stdio4FileZv", "foo.bar(std.stdio.File)"},
      {"_D3foo3barFC6object6ObjectZv", "foo.bar(object.Object)"},
      {"_D3foo3barFbcdefghjklmnopqrstuwZv",
       "foo.bar(bool, creal, double, real, float, byte, ubyte, ireal, uint, long, ulong, "
       "typeof(null), ifloat, idouble, cfloat, cdouble, short, ushort, wchar, dchar)"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, TemplatesAndValues) {
  // The type after V decides how a value prints: 42 becomes 42, 42u, 42L or 42uL for i, k, l and
  // m, and 97 becomes 'a' for a. String values give a byte count and then two hex digits a byte,
  // so "a3_616263" is "abc". In "S83foo3bar" the digits 83 are tried as a length first; the split
  // that works is 8, followed by the eight characters "3foo3bar".
  const d_case cases[] = {
      {"_D3foo__T3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo10__T3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo__T3barTiTAyaZ3bazFZv", "foo.bar!(int, immutable(char)[]).baz()"},
      {"_D3foo__T3barVii42Z3bazFZv", "foo.bar!(42).baz()"},
      {"_D3foo__T3barVki42Z3bazFZv", "foo.bar!(42u).baz()"},
      {"_D3foo__T3barVli42Z3bazFZv", "foo.bar!(42L).baz()"},
      {"_D3foo__T3barVmi42Z3bazFZv", "foo.bar!(42uL).baz()"},
      {"_D3foo__T3barViN5Z3bazFZv", "foo.bar!(-5).baz()"},
      {"_D3foo__T3barVai97Z3bazFZv", "foo.bar!('a').baz()"},
      {"_D3foo__T3barVai10Z3bazFZv", "foo.bar!('\\x0a').baz()"},
      {"_D3foo__T3barVui65Z3bazFZv", "foo.bar!('\\u0041').baz()"},
      {"_D3foo__T3barVwi65Z3bazFZv", "foo.bar!('\\U00000041').baz()"},
      {"_D3foo__T3barVbi1Z3bazFZv", "foo.bar!(true).baz()"},
      {"_D3foo__T3barVbi0Z3bazFZv", "foo.bar!(false).baz()"},
      {"_D3foo__T3barVAyaa3_616263Z3bazFZv", "foo.bar!(\"abc\").baz()"},
      {"_D3foo__T3barVAyuw3_616263Z3bazFZv", "foo.bar!(\"abc\"w).baz()"},
      {"_D3foo__T3barVAyaa3_0a0920Z3bazFZv", "foo.bar!(\"\\n\\t \").baz()"},
      {"_D3foo__T3barVAyaa2_01FfZ3bazFZv", "foo.bar!(\"\\x01\\xFf\").baz()"},
      {"_D3foo__T3barVAiA2i1i2Z3bazFZv", "foo.bar!([1, 2]).baz()"},
      {"_D3foo__T3barVHiiA1i1i2Z3bazFZv", "foo.bar!([1:2]).baz()"},
      {"_D3foo__T3barVS3foo1SS2i1nZ3bazFZv", "foo.bar!(foo.S(1, null)).baz()"},
      {"_D3foo__T3barVde1P3Z3bazFZv", "foo.bar!(0x1.p3).baz()"},
      {"_D3foo__T3barVdeNA8P1Z3bazFZv", "foo.bar!(-0xA.8p1).baz()"},
      {"_D3foo__T3barVdeNANZ3bazFZv", "foo.bar!(NaN).baz()"},
      {"_D3foo__T3barVdeINFZ3bazFZv", "foo.bar!(Inf).baz()"},
      {"_D3foo__T3barVdeNINFZ3bazFZv", "foo.bar!(-Inf).baz()"},
      {"_D3foo__T3barVqc1P0c2PN1Z3bazFZv", "foo.bar!(0x1.p0+0x2.p-1i).baz()"},
      {"_D3foo__T3barVPinZ3bazFZv", "foo.bar!(null).baz()"},
      {"_D3foo__T3barX3abcZ3bazFZv", "foo.bar!(abc).baz()"},
      {"_D3foo__T3barHTiZ3bazFZv", "foo.bar!(int).baz()"},
      {"_D3foo__T3barS3bazZ3quxFZv", "foo.bar!(baz).qux()"},
      {"_D3foo__T3barS_D3baz3quxFZvZ4quuxFZv", "foo.bar!(baz.qux()).quux()"},
      {"_D3foo__U3barTiZ3bazFZv", "foo.bar!(int).baz()"},
      // A symbol argument's length written right before a name that starts
      // with digits itself: the split is found from the longest length.
      {"_D3foo__T3bazS83foo3barZ3quxFZv", "foo.baz!(foo.bar).qux()"},
      {"_D3foo__T3bazSQmZ3quxFZv", "foo.baz!(foo).qux()"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, BackReferences) {
  // The letters after Q give a distance counted back from the Q itself. In the first name Q is at
  // index 6 and e means 4, which leads to index 2, the start of "3foo". In the last one, Qc at 13
  // and Qe at 15 both lead to the "Ai" at 11.
  const d_case cases[] = {
      {"_D3fooQeFZv", "foo.foo()"},
      {"_D3foo3barFAiQcZv", "foo.bar(int[], int[])"},
      {"_D3foo3barFAiQcQeZv", "foo.bar(int[], int[], int[])"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, Refused) {
  // Several rows are one step away from a valid name: the template length 11 should cover ten
  // characters, and "a3_6162" announces three bytes but holds two. The length 4294967296 is 2^32,
  // which would become 0 if it were kept in 32 bits.
  const char *refused[] = {
      "_D",
      "_Dmainx",
      "_D3foo3barFZ",
      "_D3foo3barFZvX",
      "_D3foo11__T3barTiZ3bazFZv",
      "_D3fooQaFZv",       // back reference to itself
      "_D3fooQzFZv",       // back reference before the name
      "_D3foo3barFQaZv",   // type back reference that does not move backwards
      "_D3foo3barFAiQdZv", // target of a type back reference is no type
      "_D4294967296fooFZv",
      "_D4294967295fooFZv",
      "_D3foo3barFgZ",
      "_D3foo3barFNxZv",
      "_D3foo3barFzzZv",
      "_D3foo__T3barVai97",
      "_D3foo__T3barVAyaa3_6162Z3bazFZv",
      "_D3foo__T3barVde1Z3bazFZv",
      "_ZN3foo3barEv",
      "D3foo3barFZv",
      "",
  };
  for (const char *name : refused) EXPECT_EQ(decode(name), nullptr) << name;
  // Called directly because decode takes a std::string, which cannot be built from a null pointer.
  EXPECT_EQ(dlang_name_decode(nullptr, 0), nullptr);
}

// Writes a distance in base 26, with capitals for the leading digits and a small letter for the
// last, which marks the end. The digits are produced from the last to the first: 4 gives "Qe", and
// 30 gives "QBe" (1 * 26 + 4).
std::string d_backref(std::size_t distance) {
  std::string out(1, static_cast<char>('a' + distance % 26));
  for (distance /= 26; distance > 0; distance /= 26)
    out.insert(out.begin(), static_cast<char>('A' + distance % 26));
  return "Q" + out;
}

// A function whose parameters are int, then levels tuples, each holding two
// back references to the one before it: level n expands to 2^n ints.
std::string doubling_name(int levels) {
  std::string name = "_D3foo3barFi";
  // The index of the "i", the type that the first tuple refers to.
  std::size_t previous = name.size() - 1;
  for (int level = 1; level <= levels; ++level) {
    const std::size_t here = name.size();
    name += "B2";
    // The size before appending is the index where the new Q will stand. It must be read again for
    // the second reference, which lies further on: level 1 gets distances 3 and 5, hence "B2QdQf".
    name += d_backref(name.size() - previous);
    name += d_backref(name.size() - previous);
    // The next level has to refer to the "B" that opens this tuple, so its index was saved before
    // anything was appended.
    previous = here;
  }
  return name + "Zv";
}

// Type back references can double the expansion at every level: 40 levels
// would print 2^40 types. The name must fail quickly instead.
TEST(DDemangle, ExponentialBackReferencesAreBounded) {
  // Each level adds only six characters, so this name is 254 characters long.
  EXPECT_EQ(decode(doubling_name(40)), nullptr);
  // Two levels decode in full, which shows that the generated names are well formed and that the
  // refusal above comes from the amount of expansion.
  text_ptr small = decode(doubling_name(2));
  ASSERT_NE(small, nullptr);
  EXPECT_STREQ(small.get(),
               "foo.bar(int, Tuple!(int, int), Tuple!(Tuple!(int, int), Tuple!(int, int)))");
  EXPECT_STREQ(decode("_D3foo3barFiB2QdQfZv").get(), "foo.bar(int, Tuple!(int, int))");
}

// Identifier, back-reference and template-text lengths are checked against
// what is left of the name: exactly up to the end is fine, one past fails,
// and a name of many thousands of identifiers still reads in full.
TEST(DDemangle, LengthsAgainstTheEndOfTheName) {
  EXPECT_STREQ(decode("_D3foo3barZ").get(), "foo.bar");
  // The length 4 takes "barZ", exactly the rest of the name, and leaves nothing to end it.
  EXPECT_EQ(decode("_D3foo4barZ"), nullptr);
  EXPECT_EQ(decode("_D3foo3ba"), nullptr);
  // The five characters are "abcZZ", so no Z remains to close the template arguments.
  EXPECT_EQ(decode("_D3foo__T3barX5abcZZ"), nullptr);
  // Qb leads back one character to the "3" inside the identifier "a3". Read as a length, it covers
  // "QbZ", exactly up to the end of the name. With a 4 in its place, as in the next check, one
  // character is missing.
  EXPECT_STREQ(decode("_D2a3QbZ").get(), "a3.QbZ");
  EXPECT_EQ(decode("_D2a4QbZ"), nullptr);
  std::string name = "_D";
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    name += "3foo";
    expected += i == 0 ? "foo" : ".foo";
  }
  text_ptr text = decode(name + "Z");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text.get()), expected);
}

// Deep nesting fails cleanly instead of exhausting the stack.
TEST(DDemangle, DeepNestingIsBounded) {
  std::string name = "_D3foo3barF" + std::string(100000, 'P') + "iZv";
  EXPECT_EQ(decode(name), nullptr);
  // A modest depth must still decode, so the limit cannot simply be lowered to refuse nested
  // pointers. Each P adds one star after the type.
  std::string ok = "_D3foo3barF" + std::string(50, 'P') + "iZv";
  text_ptr text = decode(ok);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text.get()), "foo.bar(int" + std::string(50, '*') + ")");
}

}  // namespace
