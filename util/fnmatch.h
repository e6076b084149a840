// Shell wildcard matching. fnmatch has C linkage and the C library's name and
// prototype, so it takes the place of the system's version; the flag bits
// have the same values as the system's FNM_ flags.
#pragma once

constexpr int MATCH_SLASH_LITERAL = 0x1;   // "/" matched only by a literal "/"
constexpr int MATCH_NO_ESCAPE = 0x2;       // backslash is an ordinary character
constexpr int MATCH_LEADING_PERIOD = 0x4;  // a leading "." needs a literal "."
constexpr int MATCH_LEADING_DIR = 0x8;     // pattern may stop before a "/"
constexpr int MATCH_FOLD_CASE = 0x10;      // compare through to_lower_map

constexpr int MATCH_FOUND = 0;
constexpr int MATCH_NOT_FOUND = 1;

// 0 when string matches pattern, else 1. Allocates nothing.
extern "C" int fnmatch(const char *pattern, const char *string, int flags);
