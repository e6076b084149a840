// The locale-independent character classes, case maps and hex values.
#include "util/char_class.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

// Checks the character class, case and hex tables entry by entry, together with the small
// functions that answer the same questions. The tables are indexed by byte value, so u first maps
// a char to 0 to 255; where char is signed, a byte such as 0xe9 would otherwise be a negative
// index. One test walks all 256 bytes under another locale and compares totals.
unsigned char u(char c) { return static_cast<unsigned char>(c); }

TEST(CharClass, SelectedBytes) {
  const struct {
    unsigned char c;
    std::uint16_t classes;
  } cases[] = {
      {'\t', CC_BLANK | CC_CONTROL | CC_SPACE | CC_NVSPACE},
      {' ', CC_BLANK | CC_PRINT | CC_SPACE | CC_NVSPACE},
      {'\n', CC_CONTROL | CC_SPACE | CC_VSPACE},
      {'\r', CC_CONTROL | CC_SPACE | CC_VSPACE},
      {'\v', CC_CONTROL | CC_SPACE | CC_NVSPACE},
      {0, CC_CONTROL | CC_NVSPACE},
      {127, CC_CONTROL},
      {'a', CC_LOWER | CC_PRINT | CC_XDIGIT | CC_IDENT},
      {'g', CC_LOWER | CC_PRINT | CC_IDENT},
      {'F', CC_UPPER | CC_PRINT | CC_XDIGIT | CC_IDENT},
      {'7', CC_DIGIT | CC_PRINT | CC_XDIGIT},
      {'_', CC_PRINT | CC_PUNCT | CC_IDENT},
      {'~', CC_PRINT | CC_PUNCT},
      {0xe9, 0},
      {0x80, 0},
      {0xff, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(char_class_table[c.c], c.classes) << static_cast<int>(c.c);
}

TEST(CharClass, ClassSizesAndLocaleIndependence) {
  // The programs set the locale; the tables must not care.
  std::setlocale(LC_ALL, "C.UTF-8");
  int punct = 0, space = 0, high = 0;
  for (int c = 0; c < 256; ++c) {
    punct += cc_is_punct(c);
    space += cc_is_space(c);
    high += c >= 128 && char_class_table[c] != 0;
  }
  // ASCII has 94 visible characters; without 52 letters and 10 digits, 32 remain.
  EXPECT_EQ(punct, 32);
  // These are tab, newline, vertical tab, form feed, carriage return and the blank.
  EXPECT_EQ(space, 6);
  EXPECT_EQ(high, 0);
  EXPECT_TRUE(cc_is_alpha('q'));
  EXPECT_TRUE(cc_is_alnum('9'));
  EXPECT_FALSE(cc_is_alpha(static_cast<char>(0xe9)));  // signed char input is fine
  std::setlocale(LC_ALL, "C");
}

TEST(CharClass, CaseMapsAndHexValues) {
  EXPECT_EQ(to_lower_map[u('A')], 'a');
  EXPECT_EQ(to_lower_map[u('z')], 'z');
  EXPECT_EQ(to_lower_map[0xC9], 0xC9);
  EXPECT_EQ(to_upper_map[u('q')], 'Q');
  EXPECT_EQ(to_upper_map[u('@')], '@');
  EXPECT_EQ(cc_to_upper('m'), 'M');
  // The setup call comes before the first read of the hex table.
  hex_digit_table_setup();
  EXPECT_EQ(hex_value_table[u('f')], 15);
  EXPECT_EQ(hex_value_table[u('F')], 15);
  EXPECT_EQ(hex_value_table[u('0')], 0);
  EXPECT_EQ(hex_value_table[u('9')], 9);
  EXPECT_EQ(hex_value_table[u('g')], 99);
  EXPECT_EQ(hex_value(static_cast<char>(0xa0)), HEX_NOT_A_DIGIT);
}

}  // namespace
