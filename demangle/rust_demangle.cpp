// The Rust demangler's entry points, recognition of legacy and v0 names,
// the whole legacy form, identifiers (with their "$" escapes and punycode)
// and the string sink that collects the output.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "demangle/rust_internal.h"

void rust_print_to_sink(rust_demangler_state *st, const char *text, std::size_t len) {
  st->sink(text, len, st->sink_opaque);
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
int lower_hex_value(char c) { return is_ascii_digit(c) ? c - '0' : c - 'a' + 10; }

// The legacy hash: 'h' and 16 lower-case hex digits, using at least five
// different digit values (a real hash is never that regular).
bool rust_legacy_hash_ok(const rust_identifier &ident) {
  if (ident.ascii == nullptr || ident.ascii_len != 17 || ident.ascii[0] != 'h') return false;
  unsigned seen = 0;
  for (int i = 1; i < 17; ++i) {
    const char c = ident.ascii[i];
    if (!is_lower_hex(c)) return false;
    seen |= 1u << lower_hex_value(c);
  }
  int distinct = 0;
  for (; seen != 0; seen &= seen - 1) ++distinct;
  return distinct >= 5;
}

// One legacy escape at text[0] == '$'; returns its length and the printed
// character, or 0 when it is none.
std::size_t legacy_escape(const char *text, std::size_t len, char *printed) {
  struct escape {
    const char *code;
    char c;
  };
  static constexpr escape escapes[] = {
      {"$C$", ','},  {"$SP$", '@'}, {"$BP$", '*'}, {"$RF$", '&'}, {"$LT$", '<'},
      {"$GT$", '>'}, {"$LP$", '('}, {"$RP$", ')'},
  };
  for (const escape &e : escapes) {
    const std::size_t n = std::strlen(e.code);
    if (len >= n && std::memcmp(text, e.code, n) == 0) {
      *printed = e.c;
      return n;
    }
  }
  if (len >= 5 && text[1] == 'u' && is_lower_hex(text[2]) && is_lower_hex(text[3]) &&
      text[4] == '$') {
    const int code = lower_hex_value(text[2]) * 16 + lower_hex_value(text[3]);
    if (code >= 0x20 && code <= 0x7F) {
      *printed = static_cast<char>(code);
      return 5;
    }
  }
  return 0;
}

void rust_print_legacy_identifier(rust_demangler_state *st, const char *text, std::size_t len) {
  if (len >= 2 && text[0] == '_' && text[1] == '$') {
    ++text;
    --len;
  }
  while (len > 0) {
    if (text[0] == '$') {
      char c = 0;
      const std::size_t n = legacy_escape(text, len, &c);
      if (n == 0) {
        rust_print(st, text, len);
        return;
      }
      rust_print(st, &c, 1);
      text += n;
      len -= n;
    } else if (text[0] == '.') {
      if (len >= 2 && text[1] == '.') {
        rust_print(st, "::");
        text += 2;
        len -= 2;
      } else {
        rust_print(st, ".");
        ++text;
        --len;
      }
    } else {
      std::size_t n = 0;
      while (n < len && text[n] != '$' && text[n] != '.') ++n;
      rust_print(st, text, n);
      text += n;
      len -= n;
    }
  }
}

void rust_string_sink(const char *text, std::size_t len, void *opaque) {
  auto *out = static_cast<demangle_out_buffer *>(opaque);
  if (out->alloc_failed) return;
  if (out->alloc - out->len < len) {
    if (out->len > SIZE_MAX - len) {
      out->alloc_failed = 1;
      return;
    }
    const std::size_t need = out->len + len;
    std::size_t size = out->alloc == 0 ? 4 : out->alloc;
    while (size < need) {
      if (size > SIZE_MAX / 2) {
        out->alloc_failed = 1;
        return;
      }
      size *= 2;
    }
    char *grown = static_cast<char *>(std::realloc(out->buf, size));
    if (grown == nullptr) {
      std::free(out->buf);
      out->buf = nullptr;
      out->len = out->alloc = 0;
      out->alloc_failed = 1;
      return;
    }
    out->buf = grown;
    out->alloc = size;
  }
  std::memcpy(out->buf + out->len, text, len);
  out->len += len;
}

// Symbol characters: v0 names use letters, digits and '_'; legacy names
// also '$', '.', ':' and '@'.
struct rust_char_table {
  bool member[256] = {};
  constexpr explicit rust_char_table(bool legacy) {
    for (int c = 'a'; c <= 'z'; ++c) member[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) member[c] = true;
    for (int c = '0'; c <= '9'; ++c) member[c] = true;
    member[static_cast<unsigned char>('_')] = true;
    if (legacy) {
      member[static_cast<unsigned char>('$')] = true;
      member[static_cast<unsigned char>('.')] = true;
      member[static_cast<unsigned char>(':')] = true;
      member[static_cast<unsigned char>('@')] = true;
    }
  }
  constexpr bool operator[](unsigned char c) const { return member[c]; }
};
constexpr rust_char_table rust_v0_char(false);
constexpr rust_char_table rust_legacy_char(true);

// The legacy symbol ends at the last 'E' that ends the name or is followed
// by a '.' suffix (".llvm.1234" and the like), and its last segment must
// look like a hash: "17h" 19 characters before that 'E'. On success the
// length becomes that of the symbol without the 'E'.
//
// Most names offered here are Itanium names with no such 'E', so the search
// goes from dot to dot (memrchr) rather than through every character.
bool rust_legacy_find_end(rust_demangler_state *st) {
  const char *input = st->input;
  if (st->length == 0) return false;
  std::uint64_t end = st->length - 1;
  if (input[end] != 'E') {
    const char *dot = input + st->length;
    for (;;) {
      dot = static_cast<const char *>(memrchr(input, '.', static_cast<std::size_t>(dot - input)));
      if (dot == nullptr) return false;
      if (dot > input && dot[-1] == 'E') break;
    }
    end = static_cast<std::uint64_t>(dot - input) - 1;
  }
  if (end < 20 || std::memcmp(st->input + end - 19, "17h", 3) != 0) return false;
  st->length = end;
  return true;
}

int rust_demangle_legacy(rust_demangler_state *st) {
  rust_identifier last{};
  while (st->position < st->length) {
    last = rust_read_identifier(st);
    if (st->error || last.ascii == nullptr) return 0;
  }
  if (!rust_legacy_hash_ok(last)) return 0;

  st->position = 0;
  if (!st->verbose) st->length -= 19;
  do {
    if (st->position > 0) rust_print(st, "::");
    rust_print_identifier(st, rust_read_identifier(st));
  } while (!st->error && st->position < st->length);
  return st->error ? 0 : 1;
}

}  // namespace

rust_identifier rust_read_identifier(rust_demangler_state *st) {
  rust_identifier ident{};
  const bool is_punycode = st->version == 0 && rust_eat(st, 'u');
  const char first = rust_next(st);
  if (!is_ascii_digit(first)) {
    st->error = 1;
    return ident;
  }
  std::uint64_t len = static_cast<std::uint64_t>(first - '0');
  if (first != '0') {
    while (is_ascii_digit(rust_peek(st))) {
      len = len * 10 + static_cast<std::uint64_t>(rust_next(st) - '0');
      if (len > st->length) {  // longer than the symbol: no need to read on
        st->error = 1;
        return ident;
      }
    }
  }
  if (st->version == 0) rust_eat(st, '_');
  if (len > st->length - st->position) {
    st->error = 1;
    return ident;
  }
  const char *text = st->input + st->position;
  st->position += len;
  if (is_punycode) {
    std::uint64_t split = len;
    while (split > 0 && text[split - 1] != '_') --split;
    if (split == 0) {
      ident.punycode = text;
      ident.punycode_len = len;
    } else {
      ident.ascii = text;
      ident.ascii_len = split - 1;
      ident.punycode = text + split;
      ident.punycode_len = len - split;
    }
    if (ident.punycode_len == 0) {
      st->error = 1;
      return ident;
    }
  } else {
    ident.ascii = text;
    ident.ascii_len = len;
  }
  if (ident.ascii_len == 0) ident.ascii = nullptr;
  return ident;
}

void rust_print_identifier(rust_demangler_state *st, rust_identifier ident) {
  if (st->error || st->skip_printing) return;
  if (st->version == -1) {
    rust_print_legacy_identifier(st, ident.ascii, ident.ascii == nullptr ? 0 : ident.ascii_len);
    return;
  }
  if (ident.punycode == nullptr) {
    if (ident.ascii != nullptr) rust_print(st, ident.ascii, ident.ascii_len);
    return;
  }
  char *text = nullptr;
  std::size_t len = 0;
  switch (rust_punycode_decode(ident.ascii, ident.ascii == nullptr ? 0 : ident.ascii_len, ident.punycode,
                               ident.punycode_len, &text, &len)) {
    case rust_punycode_result::decoded:
      rust_print(st, text, len);
      std::free(text);
      return;
    // A text that ends inside a number leaves its identifier unprinted; the
    // rest of the name is read and printed as usual.
    case rust_punycode_result::cut_short: return;
    case rust_punycode_result::malformed: st->error = 1; return;
  }
}

int rust_demangle_with_sink(const char *name, demangle_option_bits options, demangle_sink_fn sink,
                            void *opaque) {
  // Most names offered are no Rust names: they are sent back before the
  // state is set up.
  if (name == nullptr || name[0] != '_') return 0;
  const char *input;
  int version;
  if (name[1] == 'R') {
    input = name + 2;
    version = 0;
    if (!(input[0] >= 'A' && input[0] <= 'Z')) return 0;
  } else if (name[1] == 'Z' && name[2] == 'N') {
    input = name + 3;
    version = -1;
    if (input[0] == '\0') return 0;
  } else {
    return 0;
  }
  rust_demangler_state st{};
  st.input = input;
  st.version = version;
  st.sink = sink;
  st.sink_opaque = opaque;
  st.string_out = sink == rust_string_sink ? static_cast<demangle_out_buffer *>(opaque) : nullptr;
  st.verbose = (options & DEMANGLE_OPT_VERBOSE) != 0;
  st.recursion = (options & DEMANGLE_OPT_NO_RECURSION_LIMIT) != 0 ? 0xFFFFFFFFu : 0;

  // Where the symbol ends: v0 at the first '.', legacy at its final 'E'
  // (checked before the characters are, as most Itanium names fail there).
  std::uint64_t len = 0;  // every character of it is checked, suffix included
  if (st.version == 0) {
    // One pass finds the end and checks the characters before it: neither
    // NUL nor '.' is a v0 symbol character, so the first character outside
    // the alphabet is the end when it is one of them and a refusal
    // otherwise.
    const auto *in = reinterpret_cast<const unsigned char *>(st.input);
    while (rust_v0_char[in[len]]) ++len;
    if (in[len] != '\0' && in[len] != '.') return 0;
    st.length = len;
  } else {
    len = std::strlen(st.input);
    st.length = len;
    if (!rust_legacy_find_end(&st)) return 0;
    for (std::uint64_t i = 0; i < len; ++i)
      if (!rust_legacy_char[static_cast<unsigned char>(st.input[i])]) return 0;
  }
  st.binder_budget = 4 * len + 64;

  if (st.version == -1) return rust_demangle_legacy(&st);

  rust_v0_path(&st, 1);
  if (!st.error && st.position < st.length) {
    // The instantiating crate is read but never shown.
    st.skip_printing = 1;
    rust_v0_path(&st, 0);
  }
  return !st.error && st.position == st.length ? 1 : 0;
}

bool rust_demangle_into(const char *name, demangle_option_bits options, demangle_out_buffer *out) {
  out->len = 0;
  out->alloc_failed = 0;
  if (!rust_demangle_with_sink(name, options, rust_string_sink, out)) return false;
  rust_string_sink("", 1, out);
  if (out->alloc_failed) return false;
  --out->len;  // the NUL stays after the text
  return true;
}

char *rust_demangle_to_string(const char *name, demangle_option_bits options) {
  return demangle_string_of(rust_demangle_into, name, options);
}
