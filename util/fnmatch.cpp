// Shell wildcard matching: "?", "*", bracket expressions and backslash
// escapes, with the flags of the system's fnmatch.
#include "util/fnmatch.h"

#include "util/char_class.h"

namespace {

struct match_context {
  int flags;
  const char *string_start;

  unsigned char fold(unsigned char c) const {
    return (flags & MATCH_FOLD_CASE) != 0 ? to_lower_map[c] : c;
  }
  bool escapes() const { return (flags & MATCH_NO_ESCAPE) == 0; }
  bool slash_literal() const { return (flags & MATCH_SLASH_LITERAL) != 0; }
  // A leading "." (of the string, or of a file name after "/") that only a
  // literal "." may match.
  bool protected_period(const unsigned char *n) const {
    if (*n != '.' || (flags & MATCH_LEADING_PERIOD) == 0)
      return false;
    const auto *start = reinterpret_cast<const unsigned char *>(string_start);
    return n == start || (slash_literal() && n[-1] == '/');
  }
};

int match_from(const unsigned char *p, const unsigned char *n, const match_context &cx);

// A bracket expression at p (just after "["), against the string character
// sc. Returns the pattern position after "]", or NULL when the expression
// does not match sc or is not terminated.
const unsigned char *match_bracket(const unsigned char *p, unsigned char sc,
                                   const match_context &cx) {
  bool negate = *p == '!' || *p == '^';
  if (negate)
    ++p;
  sc = cx.fold(sc);
  bool matched = false;
  // The first member is taken literally, so "]" right after "[" is a member.
  for (bool first = true;; first = false) {
    unsigned char m = *p++;
    if (m == '\0')
      return nullptr;
    if (m == ']' && !first)
      break;
    if (m == '\\' && cx.escapes() && (m = *p++) == '\0')
      return nullptr;
    if (cx.slash_literal() && m == '/')
      return nullptr;
    unsigned char lo = cx.fold(m), hi = lo;
    if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
      unsigned char e = p[1];
      p += 2;
      if (e == '\\' && cx.escapes() && (e = *p++) == '\0')
        return nullptr;
      hi = cx.fold(e);
    }
    if (lo <= sc && sc <= hi)
      matched = true;
  }
  return matched != negate ? p : nullptr;
}

// After "*": the absorbed "*" and "?" run, then every later start position
// for the rest of the pattern.
int match_star(const unsigned char *p, const unsigned char *n, const match_context &cx) {
  if (cx.protected_period(n))
    return MATCH_NOT_FOUND;
  unsigned char c = *p++;
  for (; c == '?' || c == '*'; c = *p++) {
    if (cx.slash_literal() && *n == '/')
      return MATCH_NOT_FOUND;
    if (c == '?') {
      if (*n == '\0')
        return MATCH_NOT_FOUND;
      ++n;
    }
  }
  if (c == '\0')
    return MATCH_FOUND;
  unsigned char c1 = cx.fold(c == '\\' && cx.escapes() ? *p : c);
  --p;
  match_context inner = {cx.flags & ~MATCH_LEADING_PERIOD, cx.string_start};
  for (; *n != '\0'; ++n)
    if ((c == '[' || cx.fold(*n) == c1) && match_from(p, n, inner) == MATCH_FOUND)
      return MATCH_FOUND;
  return MATCH_NOT_FOUND;
}

int match_from(const unsigned char *p, const unsigned char *n, const match_context &cx) {
  for (unsigned char c; (c = *p++) != '\0';) {
    c = cx.fold(c);
    switch (c) {
      case '?':
        if (*n == '\0' || (cx.slash_literal() && *n == '/') || cx.protected_period(n))
          return MATCH_NOT_FOUND;
        ++n;
        break;
      case '*':
        return match_star(p, n, cx);
      case '[':
        if (*n == '\0' || cx.protected_period(n) || (cx.slash_literal() && *n == '/'))
          return MATCH_NOT_FOUND;
        p = match_bracket(p, *n, cx);
        if (p == nullptr)
          return MATCH_NOT_FOUND;
        ++n;
        break;
      case '\\':
        if (cx.escapes()) {
          c = *p++;
          if (c == '\0')
            return MATCH_NOT_FOUND;
          c = cx.fold(c);
        }
        if (cx.fold(*n) != c)
          return MATCH_NOT_FOUND;
        ++n;
        break;
      default:
        if (cx.fold(*n) != c)
          return MATCH_NOT_FOUND;
        ++n;
        break;
    }
  }
  if (*n == '\0' || ((cx.flags & MATCH_LEADING_DIR) != 0 && *n == '/'))
    return MATCH_FOUND;
  return MATCH_NOT_FOUND;
}

}  // namespace

extern "C" int fnmatch(const char *pattern, const char *string, int flags) {
  match_context cx = {flags, string};
  return match_from(reinterpret_cast<const unsigned char *>(pattern),
                    reinterpret_cast<const unsigned char *>(string), cx);
}
