// Locale-independent character classes, case maps and hexadecimal digit
// values: they behave the same whatever locale the program sets, and bytes
// 128 to 255 belong to no class.
#pragma once

#include <cstdint>

constexpr std::uint16_t CC_BLANK = 0x1;     // TAB, blank
constexpr std::uint16_t CC_CONTROL = 0x2;   // 0-31, 127
constexpr std::uint16_t CC_DIGIT = 0x4;     // 0-9
constexpr std::uint16_t CC_LOWER = 0x8;     // a-z
constexpr std::uint16_t CC_PRINT = 0x10;    // 0x20-0x7E
constexpr std::uint16_t CC_PUNCT = 0x20;    // printable, not alphanumeric, not blank
constexpr std::uint16_t CC_SPACE = 0x40;    // TAB, LF, VT, FF, CR, blank
constexpr std::uint16_t CC_UPPER = 0x80;    // A-Z
constexpr std::uint16_t CC_XDIGIT = 0x100;  // 0-9, A-F, a-f
constexpr std::uint16_t CC_IDENT = 0x200;   // A-Z, a-z, underscore
constexpr std::uint16_t CC_VSPACE = 0x400;  // LF, CR
constexpr std::uint16_t CC_NVSPACE = 0x800; // NUL, TAB, VT, FF, blank
constexpr std::uint16_t CC_ALPHA = CC_LOWER | CC_UPPER;
constexpr std::uint16_t CC_ALNUM = CC_ALPHA | CC_DIGIT;

extern const std::uint16_t char_class_table[256];
extern const unsigned char to_lower_map[256];
extern const unsigned char to_upper_map[256];
// 0-15 for hexadecimal digits, HEX_NOT_A_DIGIT for every other byte.
extern const unsigned char hex_value_table[256];
constexpr unsigned char HEX_NOT_A_DIGIT = 99;

// The tables are constant data; this exists for callers that expect to set
// the hex table up, and does nothing.
void hex_digit_table_setup();

// Class tests take the byte as an unsigned value (a plain char may be signed).
inline bool cc_test(int c, std::uint16_t mask) {
  return (char_class_table[static_cast<unsigned char>(c)] & mask) != 0;
}
inline bool cc_is_alpha(int c) { return cc_test(c, CC_ALPHA); }
inline bool cc_is_alnum(int c) { return cc_test(c, CC_ALNUM); }
inline bool cc_is_digit(int c) { return cc_test(c, CC_DIGIT); }
inline bool cc_is_lower(int c) { return cc_test(c, CC_LOWER); }
inline bool cc_is_upper(int c) { return cc_test(c, CC_UPPER); }
inline bool cc_is_print(int c) { return cc_test(c, CC_PRINT); }
inline bool cc_is_punct(int c) { return cc_test(c, CC_PUNCT); }
inline bool cc_is_space(int c) { return cc_test(c, CC_SPACE); }
inline bool cc_is_blank(int c) { return cc_test(c, CC_BLANK); }
inline bool cc_is_control(int c) { return cc_test(c, CC_CONTROL); }
inline bool cc_is_xdigit(int c) { return cc_test(c, CC_XDIGIT); }
inline bool cc_is_ident(int c) { return cc_test(c, CC_IDENT | CC_DIGIT); }
inline bool cc_is_ident_start(int c) { return cc_test(c, CC_IDENT); }
inline int cc_to_lower(int c) { return to_lower_map[static_cast<unsigned char>(c)]; }
inline int cc_to_upper(int c) { return to_upper_map[static_cast<unsigned char>(c)]; }
inline int hex_value(int c) { return hex_value_table[static_cast<unsigned char>(c)]; }
