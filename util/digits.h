// Numbers written as digits without a printf format: the programs print a
// number or more for every member, address or offset they report, and the
// parsing of a format for each cost more than the rest of the line.
#pragma once

#include <array>
#include <cstdint>

namespace digits_detail {

// The two digits of every value below Base * Base, highest first: the
// digits are written two a step, halving the divisions.
template <unsigned Base>
constexpr std::array<char, 2 * Base * Base> kDigitPairs = [] {
  std::array<char, 2 * Base * Base> pairs{};
  for (unsigned v = 0; v < Base * Base; v++) {
    pairs[2 * v] = "0123456789abcdef"[v / Base];
    pairs[2 * v + 1] = "0123456789abcdef"[v % Base];
  }
  return pairs;
}();

}  // namespace digits_detail

// The digits of v in base 8, 10 or 16 (lower case), written backwards so
// that they end at end; the result is where they begin. The caller's
// buffer holds at least 22 characters before end (a 64-bit value in octal).
template <unsigned Base>
inline char *digits_before(char *end, std::uint64_t v) {
  static_assert(Base == 8 || Base == 10 || Base == 16, "bases the programs print");
  constexpr unsigned kPair = Base * Base;
  const auto &pairs = digits_detail::kDigitPairs<Base>;
  while (v >= kPair) {
    const unsigned low = static_cast<unsigned>(v % kPair);
    v /= kPair;
    end -= 2;
    end[0] = pairs[2 * low];
    end[1] = pairs[2 * low + 1];
  }
  if (v >= Base) {
    end -= 2;
    end[0] = pairs[2 * v];
    end[1] = pairs[2 * v + 1];
  } else {
    *--end = "0123456789abcdef"[v];
  }
  return end;
}
