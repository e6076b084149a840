// The library's printf engine: ordinary printf directives, positional
// arguments (%1$ to %9$) in any order, and the two directives of its own,
// %pA (a section, with its group) and %pB (a handle, with its archive).
//
// It works in two passes: the first learns the type of every argument slot
// from the format and fetches the values in slot order, so that positional
// directives can then use them in any order; the second prints.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "util/digits.h"

namespace {

// Expands a format by handing it piece by piece to a printf-like callback, which does the
// conversion and output. scan_arguments fills a table of at most nine typed slots, and
// print_with_arguments walks the format again and looks the values up there. Both walks must parse
// directives and count slots alike, so a change of syntax in one has to be made in the other. As
// scanning comes first, an unknown conversion is reported before anything is printed.
constexpr unsigned int MAX_ARGS = 9;

enum arg_type : int {
  ARG_NONE = 0,
  ARG_INT = 1,
  ARG_LONG = 2,
  ARG_LONG_LONG = 3,
  ARG_DOUBLE = 4,
  ARG_LONG_DOUBLE = 5,
  ARG_PTR = 6,
};

// The type tells which union member was fetched; ARG_NONE marks a slot that no directive has
// claimed.
struct doprnt_arg {
  int type;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    void *p;
  } v;
};

constexpr const char *SCAN_FUNCTION =
    "unsigned int _oxl_doprnt_scan(const char *, struct __va_list_tag *, union "
    "_oxl_doprnt_args *)";
constexpr const char *PRINT_FUNCTION =
    "int _oxl_doprnt(oxl_print_callback, void *, const char *, union _oxl_doprnt_args *)";
constexpr const char *FLAG_CHARS = "-+ #0'I";

// One digit only: %3$s names slot 2, while in %10$s the 10 is read as a width and the $ then
// raises the internal error.
bool is_positional(const char *p) { return *p >= '1' && *p <= '9' && p[1] == '$'; }

bool is_float_conversion(char c) { return std::strchr("efgEG", c) != nullptr && c != '\0'; }
bool is_int_conversion(char c) { return std::strchr("diouxXc", c) != nullptr && c != '\0'; }

// Pass 1: the type of every slot, then the values in slot order.
unsigned int scan_arguments(const char *format, va_list ap, doprnt_arg *args) {
  for (unsigned int i = 0; i < MAX_ARGS; i++) args[i].type = ARG_NONE;
  unsigned int arg_count = 0;
  const char *p = format;
  while (*p != '\0') {
    p = std::strchr(p, '%');
    if (p == nullptr) break;
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    // MAX_ARGS stands for no explicit position, as real slots run from 0 to 8.
    unsigned int positional = MAX_ARGS;
    if (is_positional(p)) {
      positional = static_cast<unsigned int>(*p - '1');
      p += 2;
    }
    p += std::strspn(p, FLAG_CHARS);
    // Width, then precision: '*' takes an int slot.
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') break;
        p++;
      }
      if (*p == '*') {
        p++;
        // A star claims its slot before the value does: in %*.*f the width is slot 0, the
        // precision slot 1 and the number slot 2.
        unsigned int slot = arg_count;
        if (is_positional(p)) {
          slot = static_cast<unsigned int>(*p - '1');
          p += 2;
        }
        if (slot >= MAX_ARGS) OXL_INTERNAL_ERROR_AT("oxl", SCAN_FUNCTION);
        args[slot].type = ARG_INT;
        arg_count++;
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    bool short_seen = false;
    int long_count = 0;
    while (*p == 'h' || *p == 'l' || *p == 'L') {
      if (*p == 'h')
        short_seen = true;
      else if (*p == 'l')
        long_count++;
      else
        long_count = 2;
      p++;
    }
    char conv = *p;
    int type;
    if (conv != '\0' && is_float_conversion(conv)) {
      type = long_count != 0 ? ARG_LONG_DOUBLE : ARG_DOUBLE;
    } else if (conv != '\0' && is_int_conversion(conv)) {
      // A short argument arrives promoted to int, so h needs no slot type of its own.
      if (short_seen || long_count == 0)
        type = ARG_INT;
      else if (long_count == 1)
        type = ARG_LONG;
      else
        type = ARG_LONG_LONG;
    } else if (conv == 's') {
      type = ARG_PTR;
    } else if (conv == 'p') {
      type = ARG_PTR;
      // The letter belongs to the directive, so a plain %p cannot be followed directly by a
      // literal A or B.
      if (p[1] == 'A' || p[1] == 'B') p++;
    } else {
      OXL_INTERNAL_ERROR_AT("oxl", SCAN_FUNCTION);
    }
    p++;
    unsigned int slot = positional != MAX_ARGS ? positional : arg_count;
    if (slot >= MAX_ARGS) OXL_INTERNAL_ERROR_AT("oxl", SCAN_FUNCTION);
    args[slot].type = type;
    arg_count++;
  }

  // arg_count is the number of claims, not the highest slot. "%2$s %1$d" makes two, and the loop
  // fetches the int, then the pointer. A lone %2$s makes one, finds slot 0 unclaimed and raises
  // the internal error; "%1$s %1$s" does so at slot 1. A gap cannot be skipped, since va_arg needs
  // the type of each value it passes.
  unsigned int used = arg_count < MAX_ARGS ? arg_count : MAX_ARGS;
  for (unsigned int i = 0; i < used; i++) {
    switch (args[i].type) {
      case ARG_INT: args[i].v.i = va_arg(ap, int); break;
      case ARG_LONG: args[i].v.l = va_arg(ap, long); break;
      case ARG_LONG_LONG: args[i].v.ll = va_arg(ap, long long); break;
      case ARG_DOUBLE: args[i].v.d = va_arg(ap, double); break;
      case ARG_LONG_DOUBLE: args[i].v.ld = va_arg(ap, long double); break;
      case ARG_PTR: args[i].v.p = va_arg(ap, void *); break;
      default: OXL_INTERNAL_ERROR_AT("oxl", SCAN_FUNCTION);
    }
  }
  return arg_count;
}

// Unsigned values pass through signed types: 4294967295 given to %u is -1 here, and the cast back
// to int at the call keeps its bits.
long long integer_of(const doprnt_arg &a) {
  switch (a.type) {
    case ARG_INT: return a.v.i;
    case ARG_LONG: return a.v.l;
    case ARG_LONG_LONG: return a.v.ll;
    default: return 0;
  }
}

// Appends the decimal absolute value of n.
void append_abs(char *&out, long long n) {
  // Negating in unsigned arithmetic is defined even for the lowest long long. The sign is dropped,
  // so -5 yields the digit 5.
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                               : static_cast<unsigned long long>(n);
  char digits[24];
  char *end = digits + sizeof digits;
  for (const char *p = digits_before<10>(end, u); p != end; ++p) *out++ = *p;
}

// A null result makes the caller print the section name alone. That covers sections without an ELF
// owner, group sections themselves, and sections with no format data.
const char *group_label(const asection *sec) {
  const oxl *owner = sec->owner;
  if (owner == nullptr || owner->xvec == nullptr || owner->xvec->flavour != OXL_FLAVOUR_ELF)
    return nullptr;
  if ((sec->flags & SEC_IS_GROUP) != 0 || sec->format_data == nullptr) return nullptr;
  return _oxl_elf_group_label(sec);
}

// Pass 2.
void print_with_arguments(oxl_print_callback callback, void *stream, const char *format,
                          doprnt_arg *args) {
  const char *p = format;
  unsigned int arg_count = 0;
  while (*p != '\0') {
    const char *percent = std::strchr(p, '%');
    if (percent == nullptr) {
      if (callback(stream, "%s", p) == -1) return;
      return;
    }
    if (percent != p) {
      int run = static_cast<int>(percent - p);
      // The precision stops the callback at the percent sign, as the literal run has no terminator
      // of its own.
      if (callback(stream, "%.*s", run, p) == -1) return;
      p = percent;
    }
    if (p[1] == '%') {
      if (callback(stream, "%%") == -1) return;
      p += 2;
      continue;
    }

    // Rebuild the directive without its positional parts.
    char directive[64];
    // The callback gets one value at a time, so positions are removed and stars become digits. The
    // 64 bytes suffice: up to 16 for the percent sign and flags, 10 each for width and precision,
    // one for the dot, modifiers up to offset 40, then the conversion and the terminator.
    char *out = directive;
    *out++ = '%';
    p++;
    unsigned int positional = MAX_ARGS;
    if (is_positional(p)) {
      positional = static_cast<unsigned int>(*p - '1');
      p += 2;
    }
    while (*p != '\0' && std::strchr(FLAG_CHARS, *p) != nullptr &&
           out < directive + 16)
      *out++ = *p++;
    // Skips flags beyond the room allowed for them, so that parsing stays in step with the first
    // pass.
    p += std::strspn(p, FLAG_CHARS);
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') break;
        *out++ = *p++;
      }
      if (*p == '*') {
        p++;
        unsigned int slot = arg_count;
        if (is_positional(p)) {
          slot = static_cast<unsigned int>(*p - '1');
          p += 2;
        }
        if (slot >= MAX_ARGS) OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
        append_abs(out, args[slot].v.i);
        arg_count++;
      } else {
        // Field widths beyond a few digits make no sense in a message.
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
          // Digits after the sixth are consumed but not copied: 12345678 becomes 123456.
          if (digits++ < 6) *out++ = *p;
          p++;
        }
      }
    }
    bool short_seen = false;
    int long_count = 0;
    while (*p == 'h' || *p == 'l' || *p == 'L') {
      if (*p == 'h')
        short_seen = true;
      else if (*p == 'l')
        long_count++;
      else
        long_count = 2;
      if (out < directive + 40) *out++ = *p;
      p++;
    }
    char conv = *p;
    if (conv == '\0') OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
    p++;
    // Resolved only after width and precision, whose stars may have advanced arg_count.
    unsigned int slot = positional != MAX_ARGS ? positional : arg_count;
    if (slot >= MAX_ARGS) OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
    arg_count++;
    const doprnt_arg &arg = args[slot];

    int result;
    // The two special directives print through a plain %s, so flags, width and precision given
    // with them have no effect.
    if (conv == 'p' && *p == 'B') {
      p++;
      const oxl *handle = static_cast<const oxl *>(arg.v.p);
      if (handle == nullptr) OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
      const oxl *archive = handle->my_archive;
      // A member of an ordinary archive prints as archive(member), but a member of a thin archive
      // prints under its own filename alone.
      if (archive != nullptr && !archive->state.is_thin_archive)
        result = callback(stream, "%s(%s)", archive->filename, handle->filename);
      else
        result = callback(stream, "%s", handle->filename);
    } else if (conv == 'p' && *p == 'A') {
      p++;
      const asection *sec = static_cast<const asection *>(arg.v.p);
      if (sec == nullptr) OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
      const char *group = group_label(sec);
      if (group != nullptr)
        result = callback(stream, "%s[%s]", sec->name, group);
      else
        result = callback(stream, "%s", sec->name);
    } else {
      *out++ = conv;
      *out = '\0';
      if (is_float_conversion(conv)) {
        long double value = arg.type == ARG_LONG_DOUBLE ? arg.v.ld : arg.v.d;
        if (long_count == 2)
          result = callback(stream, directive, value);
        else
          result = callback(stream, directive, static_cast<double>(value));
      } else if (is_int_conversion(conv)) {
        if (short_seen || long_count == 0)
          result = callback(stream, directive, static_cast<int>(integer_of(arg)));
        else
          result = callback(stream, directive, integer_of(arg));
      } else if (conv == 's' || conv == 'p') {
        result = callback(stream, directive, arg.v.p);
      } else {
        OXL_INTERNAL_ERROR_AT("oxl", PRINT_FUNCTION);
      }
    }
    // A callback result of -1 abandons the rest of the message, and _oxl_doprnt returns nothing to
    // say so.
    if (result == -1) return;
  }
}

}  // namespace

void _oxl_doprnt(oxl_print_callback callback, void *stream, const char *format, va_list ap) {
  doprnt_arg args[MAX_ARGS];
  va_list copy;
  // Fetching from a copy leaves the caller's ap where it was, and the caller still has to end it.
  va_copy(copy, ap);
  scan_arguments(format, copy, args);
  va_end(copy);
  print_with_arguments(callback, stream, format, args);
}
