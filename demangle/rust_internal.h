// The working state shared by the Rust demangler's entry and legacy code
// and its v0 grammar, with the reading and printing primitives both use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demangle/demangle.h"
#include "util/short_copy.h"

constexpr std::uint32_t RUST_MAX_RECURSION = 1024;
// With the recursion limit lifted, nesting is still bounded by this many
// levels so that the stack cannot overflow; well-formed symbols stay far
// below it.
constexpr std::uint32_t RUST_HARD_RECURSION_LIMIT = 4096;
// Back references can expand a short symbol exponentially; output beyond
// this many bytes fails the name instead.
constexpr std::uint64_t RUST_MAX_OUTPUT = std::uint64_t{8} << 20;

struct rust_demangler_state {
  const char *input;  // the name after its prefix
  std::uint64_t length;
  void *sink_opaque;
  demangle_sink_fn sink;
  std::uint64_t position;
  int error;
  int skip_printing;
  int verbose;
  int version;  // 0 v0, -1 legacy
  std::uint32_t recursion;  // 0xFFFFFFFF: no limit requested
  std::uint32_t hard_depth;  // nesting depth counted always
  std::uint64_t bound_lifetimes;
  std::uint64_t printed;  // bytes delivered to the sink
  std::uint64_t binder_budget;  // lifetimes binders may still introduce
  // The string buffer behind the sink when the sink is the string sink:
  // a piece that fits its free space is copied there in place, without
  // the call a piece through the sink costs. NULL for any other sink.
  demangle_out_buffer *string_out;
};

struct rust_identifier {
  const char *ascii;  // NULL when empty
  std::uint64_t ascii_len;
  const char *punycode;  // NULL when absent
  std::uint64_t punycode_len;
};

// The character at the position, or NUL at or past the symbol's end.
inline char rust_peek(const rust_demangler_state *st) {
  return st->position < st->length ? st->input[st->position] : '\0';
}

inline bool rust_eat(rust_demangler_state *st, char c) {
  if (rust_peek(st) != c) return false;
  ++st->position;
  return true;
}

// The next character; reading past the end is an error.
inline char rust_next(rust_demangler_state *st) {
  const char c = rust_peek(st);
  if (c == '\0') {
    st->error = 1;
    return '\0';
  }
  ++st->position;
  return c;
}

// A piece for the sink, or for the string buffer when it takes it without
// growing; the pieces are many and short, so the common case is inline.
void rust_print_to_sink(rust_demangler_state *st, const char *text, std::size_t len);
inline void rust_print(rust_demangler_state *st, const char *text, std::size_t len) {
  if (st->error || st->skip_printing || len == 0) return;
  st->printed += len;
  if (st->printed > RUST_MAX_OUTPUT) {
    st->error = 1;
    return;
  }
  // A piece of up to 16 bytes is copied inline; a longer one goes through
  // the sink (the same copy while it fits) as the last call, so that the
  // inline case keeps no registers across a call.
  demangle_out_buffer *out = st->string_out;
  if (out != nullptr && out->alloc_failed == 0 && len <= 16 && out->alloc - out->len >= len) {
    short_copy(out->buf + out->len, text, len);
    out->len += len;
    return;
  }
  rust_print_to_sink(st, text, len);
}
// Most texts printed are literals ("::", "<", ", "), whose length is known
// where they are named; other NUL-terminated texts go through rust_print_text.
template <std::size_t N>
[[gnu::always_inline]] inline void rust_print(rust_demangler_state *st, const char (&text)[N]) {
  rust_print(st, text, N - 1);
}
inline void rust_print_text(rust_demangler_state *st, const char *text) {
  rust_print(st, text, std::strlen(text));
}

rust_identifier rust_read_identifier(rust_demangler_state *st);
void rust_print_identifier(rust_demangler_state *st, rust_identifier ident);

// Demangles a legacy (_ZN...E) or v0 (_R...) name into the sink: 1 when the
// name was demangled, 0 otherwise (output already delivered is not taken
// back).
int rust_demangle_with_sink(const char *name, demangle_option_bits options, demangle_sink_fn sink,
                            void *opaque);

// The body of a v0 symbol (after "_R"): a path, printed.
void rust_v0_path(rust_demangler_state *st, int in_value);
void rust_v0_type(rust_demangler_state *st);
void rust_v0_const(rust_demangler_state *st);

// What became of a punycode identifier.
enum class rust_punycode_result {
  decoded,    // *out holds the UTF-8 text
  cut_short,  // the text ended inside a number: the identifier prints nothing
  malformed,  // a bad digit, a number beyond 64 bits, or no memory
};

// Decodes a punycode identifier (RFC 3492 with the parameters of Rust
// symbols) into UTF-8. A decoded value that is no Unicode scalar value (a
// surrogate, or above U+10FFFF) is written as U+FFFD, so the text is
// always well-formed UTF-8. When decoded, *out is a malloc'd buffer of
// *out_len bytes (not NUL-terminated) that the caller frees; otherwise
// *out is NULL.
rust_punycode_result rust_punycode_decode(const char *ascii, std::size_t ascii_len, const char *punycode,
                                          std::size_t punycode_len, char **out, std::size_t *out_len);
