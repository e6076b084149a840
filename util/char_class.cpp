// The character-class, case-map and hex-digit tables, computed at compile
// time from the class definitions so that no locale can change them.
#include "util/char_class.h"

#include <array>

namespace {

// Compile-time evaluation turns the rules in classes_of and the lambdas into four 256-entry
// constexpr arrays through make_table, and the macros then copy these, element by element, into
// the exported plain arrays. Lookups therefore read constant data and need no setup call first.
// Classes overlap: 'A' has CC_UPPER, CC_PRINT, CC_XDIGIT and CC_IDENT at once, so a class is
// tested with a mask, not by equality.
constexpr std::uint16_t classes_of(unsigned c) {
  std::uint16_t m = 0;
  bool digit = c >= '0' && c <= '9';
  bool lower = c >= 'a' && c <= 'z';
  bool upper = c >= 'A' && c <= 'Z';
  bool print = c >= 0x20 && c <= 0x7e;
  if (c == '\t' || c == ' ')
    m |= CC_BLANK;
  if (c < 32 || c == 127)
    m |= CC_CONTROL;
  if (digit)
    m |= CC_DIGIT;
  if (lower)
    m |= CC_LOWER;
  if (print)
    m |= CC_PRINT;
  if (print && c != ' ' && !digit && !lower && !upper)
    m |= CC_PUNCT;
  if ((c >= 9 && c <= 13) || c == ' ')
    m |= CC_SPACE;
  if (upper)
    m |= CC_UPPER;
  if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
    m |= CC_XDIGIT;
  // Digits are left out, so this bit alone marks a character that may start an identifier;
  // cc_is_ident adds CC_DIGIT for the later ones.
  if (lower || upper || c == '_')
    m |= CC_IDENT;
  if (c == '\n' || c == '\r')
    m |= CC_VSPACE;
  // NUL belongs here but not to CC_SPACE, so a loop that skips these bytes does not stop at a
  // string's terminator by itself.
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ')
    m |= CC_NVSPACE;
  return m;
}

template <typename T, typename F>
constexpr std::array<T, 256> make_table(F f) {
  std::array<T, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = f(c);
  return t;
}

constexpr auto class_values = make_table<std::uint16_t>(classes_of);
constexpr auto lower_values = make_table<unsigned char>([](unsigned c) {
  // Adds 32 to ASCII capitals only: 'A' (65) becomes 97, while 0xe9 maps to itself.
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
});
constexpr auto upper_values = make_table<unsigned char>([](unsigned c) {
  return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
});
constexpr auto hex_values = make_table<unsigned char>([](unsigned c) -> unsigned char {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned char>(c - 'a' + 10);
  // Lies outside 0 to 15, so it cannot be mistaken for a digit's value; 'f' gives 15.
  return HEX_NOT_A_DIGIT;
});

static_assert(classes_of('\t') == (CC_BLANK | CC_CONTROL | CC_SPACE | CC_NVSPACE));
static_assert(classes_of(0xe9) == 0);


}  // namespace

// Plain arrays so that the tables can be declared extern with a known size;
// filled from the constexpr arrays by aggregate copies at compile time.
#define OXL_TABLE_ROW8(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define OXL_TABLE_ROW64(t, i) \
  OXL_TABLE_ROW8(t, i), OXL_TABLE_ROW8(t, i + 8), OXL_TABLE_ROW8(t, i + 16), \
      OXL_TABLE_ROW8(t, i + 24), OXL_TABLE_ROW8(t, i + 32), OXL_TABLE_ROW8(t, i + 40), \
      OXL_TABLE_ROW8(t, i + 48), OXL_TABLE_ROW8(t, i + 56)
// Four blocks of 64 make exactly 256 initialisers; with fewer, the remaining entries would
// silently be zero.
#define OXL_TABLE_ALL(t) \
  OXL_TABLE_ROW64(t, 0), OXL_TABLE_ROW64(t, 64), OXL_TABLE_ROW64(t, 128), OXL_TABLE_ROW64(t, 192)

const std::uint16_t char_class_table[256] = {OXL_TABLE_ALL(class_values)};
const unsigned char to_lower_map[256] = {OXL_TABLE_ALL(lower_values)};
const unsigned char to_upper_map[256] = {OXL_TABLE_ALL(upper_values)};
const unsigned char hex_value_table[256] = {OXL_TABLE_ALL(hex_values)};

void hex_digit_table_setup() {}
