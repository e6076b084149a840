// Numbers written as digits without a printf format: the programs print a
// number or more for every member, address or offset they report, and the
// parsing of a format for each cost more than the rest of the line.
#pragma once

#include <cstdint>

// The digits of v in base 8, 10 or 16 (lower case), written backwards so
// that they end at end; the result is where they begin. The caller's
// buffer holds at least 22 characters before end (a 64-bit value in octal).
template <unsigned Base>
inline char *digits_before(char *end, std::uint64_t v) {
  static_assert(Base == 8 || Base == 10 || Base == 16, "bases the programs print");
  do {
    *--end = "0123456789abcdef"[v % Base];
    v /= Base;
  } while (v != 0);
  return end;
}
