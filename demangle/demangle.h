// The demanglers' public interface: the option word, the style codes and
// table, the dispatcher, and the sink types through which the C++ and Rust
// demanglers deliver their text.
#pragma once

#include <cstddef>
#include <cstdint>

using demangle_option_bits = std::uint32_t;

constexpr demangle_option_bits DEMANGLE_OPT_PARAMETERS = 0x1;
constexpr demangle_option_bits DEMANGLE_OPT_TOOL_DEFAULT = 0x2;
constexpr demangle_option_bits DEMANGLE_OPT_JAVA = 0x4;
constexpr demangle_option_bits DEMANGLE_OPT_VERBOSE = 0x8;
constexpr demangle_option_bits DEMANGLE_OPT_TYPES = 0x10;
constexpr demangle_option_bits DEMANGLE_OPT_RETURN_AFTER = 0x20;
constexpr demangle_option_bits DEMANGLE_OPT_RETURN_OMIT = 0x40;
constexpr demangle_option_bits DEMANGLE_OPT_STYLE_AUTO = 0x100;
constexpr demangle_option_bits DEMANGLE_OPT_STYLE_KOV_V3 = 0x4000;
constexpr demangle_option_bits DEMANGLE_OPT_STYLE_WEXA = 0x8000;
constexpr demangle_option_bits DEMANGLE_OPT_STYLE_DLANG = 0x10000;
constexpr demangle_option_bits DEMANGLE_OPT_STYLE_RUST = 0x20000;
constexpr demangle_option_bits DEMANGLE_OPT_NO_RECURSION_LIMIT = 0x40000;
// java 0x4, auto 0x100, kov-v3 0x4000, wexa 0x8000, dlang 0x10000, rust 0x20000
constexpr demangle_option_bits DEMANGLE_STYLE_MASK = 0x3c104;

enum demangle_style_code : std::int32_t {
  STYLE_NONE = -1,
  STYLE_UNKNOWN = 0,
  STYLE_AUTO = 0x100,
  STYLE_KOV_V3 = 0x4000,
  STYLE_JAVA = 0x4,
  STYLE_WEXA = 0x8000,
  STYLE_DLANG = 0x10000,
  STYLE_RUST = 0x20000,
};

struct demangle_style_row {
  const char *name;
  demangle_style_code code;
  const char *description;
};

// Seven rows and an end row whose name and description are NULL.
extern const demangle_style_row demangle_style_table[8];

extern demangle_style_code active_demangle_style;

// Text pieces of a result; the text is not NUL-terminated.
using demangle_sink_fn = void (*)(const char *text, std::size_t len, void *opaque);

// A growable result string filled through a sink. Once alloc_failed is set,
// further appends do nothing.
struct demangle_out_buffer {
  char *buf;
  std::size_t len;
  std::size_t alloc;
  int alloc_failed;
};

// Whether a name that begins with FIRST may be answered under OPTIONS and
// the current style. Every demangler but the Ada decoder (and the style
// none, which answers everything) wants a name led by '_' (the Rust ones
// "_R" or "_ZN", the C++ and Java ones "_Z" or "_GLOBAL_", the D one "_D"),
// unless bare types are asked for; a filter over a listing, whose words are
// mostly no symbols, echoes those without offering them to the dispatcher.
inline bool demangle_may_answer(char first, demangle_option_bits options) {
  if (first == '_' || active_demangle_style == STYLE_NONE) return true;
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    options |= static_cast<demangle_option_bits>(active_demangle_style) & DEMANGLE_STYLE_MASK;
  return (options & (DEMANGLE_OPT_TYPES | DEMANGLE_OPT_STYLE_WEXA)) != 0;
}

demangle_style_code demangler_select_style(demangle_style_code style);
demangle_style_code demangler_style_from_name(const char *name);

// The dispatcher: a malloc'd NUL-terminated string the caller frees, or
// NULL when no demangler accepted the name.
char *demangle_symbol(const char *name, demangle_option_bits options);

// The same answer in *OUT, emptied first and kept by the caller from one
// name to the next (its buf is malloc'd; the caller frees it at the end),
// so that a filter over many names allocates only while its names grow.
// The text in out->buf[0, out->len) is followed by a NUL. False when no
// demangler accepted the name; *OUT may then hold anything.
bool demangle_symbol_into(const char *name, demangle_option_bits options, demangle_out_buffer *out);

// The demanglers the dispatcher calls; each returns a malloc'd string or NULL
// (ada_name_decode never returns NULL).
char *rust_demangle_to_string(const char *name, demangle_option_bits options);
char *cxx_demangle_to_string(const char *name, demangle_option_bits options);
// Their answers written into *OUT as demangle_symbol_into writes its own.
bool rust_demangle_into(const char *name, demangle_option_bits options, demangle_out_buffer *out);
bool cxx_demangle_into(const char *name, demangle_option_bits options, demangle_out_buffer *out);

// The string form of one of the buffer forms above: a fresh buffer's text,
// handed to the caller, or NULL.
char *demangle_string_of(bool (*into)(const char *, demangle_option_bits, demangle_out_buffer *),
                         const char *name, demangle_option_bits options);
char *java_demangle_to_string(const char *name);
char *ada_name_decode(const char *name);
char *dlang_name_decode(const char *name, demangle_option_bits options);
