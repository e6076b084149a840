// The D language ABI demangler: "_D" names to D declarations.
//
// A recursive-descent parser: every rule takes the output buffer, the
// position in the name and the shared context, appends its text and returns
// the position after what it consumed, or nullptr on failure. The name is
// NUL-terminated, so looking one or two characters ahead is always safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "util/char_class.h"
#include "util/xmalloc.h"

namespace {

constexpr std::uint64_t DLANG_NUMBER_MAX = 4294967295u;

// Hostile names can nest without end or, through type back references that
// each point at a pair of earlier back references, expand exponentially.
// These bounds stop both long before the stack or the memory run out; a
// name that hits one fails and is shown as it is.
// Trying a nested function type and taking it back, and trying every split
// of an old-style template symbol length, also multiply the work without any
// back reference; the step bound keeps that to a fraction of a second even
// in instrumented builds, far above what real names need.
constexpr unsigned DLANG_MAX_DEPTH = 1024;
constexpr std::size_t DLANG_MAX_OUTPUT = std::size_t{8} << 20;
constexpr std::uint64_t DLANG_MAX_STEPS = std::uint64_t{1} << 15;

struct dlang_context {
  const char *name;         // the whole mangled name; back references count from it
  std::size_t length;
  std::int64_t last_backref;  // position of the type back reference being expanded
  std::size_t appended = 0;   // bytes appended to any buffer so far
  std::uint64_t steps = 0;    // rule invocations so far
  unsigned depth = 0;
  bool limit_hit = false;
};

// Characters left in the name from p on (p always points into the name).
// Lengths are checked against this rather than a fresh strlen, which would
// rescan the rest of a long name for every identifier.
std::size_t dlang_rest(const char *p, const dlang_context *ctx) {
  return ctx->length - static_cast<std::size_t>(p - ctx->name);
}

// Growable text that can be appended to and prepended to; no NUL until the
// result is made.
class dlang_buffer {
 public:
  explicit dlang_buffer(dlang_context *ctx) : ctx_(ctx) {}
  dlang_buffer(const dlang_buffer &) = delete;
  dlang_buffer &operator=(const dlang_buffer &) = delete;
  ~dlang_buffer() { std::free(start_); }

  std::size_t size() const { return static_cast<std::size_t>(end_ - start_); }
  const char *data() const { return start_; }

  void append(const char *s, std::size_t n) {
    if (n == 0 || !charge(n)) return;
    make_room(n);
    std::memcpy(end_, s, n);
    end_ += n;
  }
  void append(const char *s) { append(s, std::strlen(s)); }
  void append(const dlang_buffer &other) { append(other.start_, other.size()); }

  void prepend(const char *s) {
    const std::size_t n = std::strlen(s);
    if (n == 0 || !charge(n)) return;
    make_room(n);
    std::memmove(start_ + n, start_, size());
    std::memcpy(start_, s, n);
    end_ += n;
  }

  // Cuts the text to n bytes; a length beyond the text is ignored.
  void set_length(std::size_t n) {
    if (n < size()) end_ = start_ + n;
  }

  // The text with one NUL appended, handed to the caller.
  char *release_string() {
    make_room(1);
    *end_ = '\0';
    char *result = start_;
    start_ = end_ = limit_ = nullptr;
    return result;
  }

 private:
  bool charge(std::size_t n) {
    ctx_->appended += n;
    if (ctx_->appended > DLANG_MAX_OUTPUT) ctx_->limit_hit = true;
    return !ctx_->limit_hit;
  }
  // First allocation: the larger of n and 32; later: 2 x (used + n).
  void make_room(std::size_t n) {
    if (start_ == nullptr) {
      const std::size_t want = n > 32 ? n : 32;
      start_ = end_ = static_cast<char *>(malloc_or_exit(want));
      limit_ = start_ + want;
    } else if (static_cast<std::size_t>(limit_ - end_) < n) {
      const std::size_t used = size();
      const std::size_t want = 2 * (used + n);
      start_ = static_cast<char *>(realloc_or_exit(start_, want));
      end_ = start_ + used;
      limit_ = start_ + want;
    }
  }

  dlang_context *ctx_;
  char *start_ = nullptr;
  char *end_ = nullptr;
  char *limit_ = nullptr;
};

// Counts one nesting level and one step for the rule that holds it; a rule
// whose guard is not ok fails at once.
class dlang_depth_guard {
 public:
  explicit dlang_depth_guard(dlang_context *ctx) : ctx_(ctx) {
    ++ctx_->depth;
    ++ctx_->steps;
    if (ctx_->depth > DLANG_MAX_DEPTH || ctx_->steps > DLANG_MAX_STEPS) ctx_->limit_hit = true;
  }
  ~dlang_depth_guard() { --ctx_->depth; }
  dlang_depth_guard(const dlang_depth_guard &) = delete;
  dlang_depth_guard &operator=(const dlang_depth_guard &) = delete;
  bool ok() const { return !ctx_->limit_hit; }

 private:
  dlang_context *ctx_;
};

const char *dlang_type_text(dlang_buffer &out, const char *p, dlang_context *ctx);
const char *dlang_function_type_text(dlang_buffer &out, const char *p, dlang_context *ctx);
const char *dlang_qualified_name(dlang_buffer &out, const char *p, dlang_context *ctx,
                                 bool suffix_modifiers);
const char *dlang_mangled_symbol(dlang_buffer &out, const char *p, dlang_context *ctx);
const char *dlang_identifier_text(dlang_buffer &out, const char *p, dlang_context *ctx);
const char *dlang_value_text(dlang_buffer &out, const char *p, dlang_context *ctx,
                             const dlang_buffer *type_name, char type_letter);

// number: digit+, at most DLANG_NUMBER_MAX, and not the last thing in the name
const char *dlang_number(const char *p, std::uint64_t *value) {
  if (p == nullptr || !cc_is_digit(*p)) return nullptr;
  std::uint64_t v = 0;
  while (cc_is_digit(*p)) {
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > DLANG_NUMBER_MAX) return nullptr;
    ++p;
  }
  if (*p == '\0') return nullptr;
  *value = v;
  return p;
}

// back-reference number: [A-Z]* [a-z], base 26, most significant first
const char *dlang_backref_number(const char *p, std::int64_t *value) {
  std::uint64_t v = 0;
  while (cc_is_upper(*p)) {
    if (v > 0x9D89D89D89D89D7u) return nullptr;
    v = v * 26 + static_cast<std::uint64_t>(*p - 'A');
    ++p;
  }
  if (!cc_is_lower(*p)) return nullptr;
  if (v > 0x9D89D89D89D89D7u) return nullptr;
  v = v * 26 + static_cast<std::uint64_t>(*p - 'a');
  *value = static_cast<std::int64_t>(v);
  return p + 1;
}

// back reference: 'Q' number; the target lies that many characters before the 'Q'
const char *dlang_backref(const char *p, const char **target, const dlang_context *ctx) {
  if (*p != 'Q') return nullptr;
  const char *q = p;
  std::int64_t distance = 0;
  p = dlang_backref_number(p + 1, &distance);
  if (p == nullptr) return nullptr;
  if (distance <= 0 || distance > q - ctx->name) return nullptr;
  *target = q - distance;
  return p;
}

bool dlang_is_call_convention(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}

// symbol-name start: a digit, __T, __U, or a back reference to a digit
bool dlang_is_symbol_name(const char *p, const dlang_context *ctx) {
  if (cc_is_digit(*p)) return true;
  if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U')) return true;
  if (*p != 'Q') return false;
  const char *target = nullptr;
  return dlang_backref(p, &target, ctx) != nullptr && cc_is_digit(*target);
}

// The identifier text of a plain name; constructors, destructors and the
// compiler-made tables read as D writes them.
const char *dlang_plain_name(dlang_buffer &out, const char *p, std::uint64_t len) {
  struct special {
    std::uint64_t len;
    const char *compared;
    const char *text;
    bool prepend;
    std::size_t consumed;
  };
  static constexpr special specials[] = {
      {6, "__ctor", "this", false, 6},
      {6, "__dtor", "~this", false, 6},
      {6, "__initZ", "initializer for ", true, 6},
      {6, "__vtblZ", "vtable for ", true, 6},
      {7, "__ClassZ", "ClassInfo for ", true, 7},
      {10, "__postblitMFZ", "this(this)", false, 13},
      {11, "__InterfaceZ", "Interface for ", true, 11},
      {12, "__ModuleInfoZ", "ModuleInfo for ", true, 12},
  };
  for (const special &s : specials) {
    if (s.len != len || std::strncmp(p, s.compared, std::strlen(s.compared)) != 0) continue;
    if (s.prepend) {
      // The qualified name has already put a '.' before this identifier.
      out.prepend(s.text);
      if (out.size() > 0) out.set_length(out.size() - 1);
    } else {
      out.append(s.text);
    }
    return p + s.consumed;
  }
  out.append(p, static_cast<std::size_t>(len));
  return p + len;
}

// Q number, pointing at a length and a plain name
const char *dlang_symbol_backref(dlang_buffer &out, const char *p, dlang_context *ctx) {
  const char *target = nullptr;
  p = dlang_backref(p, &target, ctx);
  if (p == nullptr) return nullptr;
  std::uint64_t len = 0;
  const char *text = dlang_number(target, &len);
  if (text == nullptr || len == 0 || len > dlang_rest(text, ctx)) return nullptr;
  if (dlang_plain_name(out, text, len) == nullptr) return nullptr;
  return p;
}

// Q number as a type: must point strictly backwards from the reference being
// expanded, so that expansion cannot loop.
const char *dlang_backref_type(dlang_buffer &out, const char *p, dlang_context *ctx,
                               bool as_function) {
  const std::int64_t here = p - ctx->name;
  if (here >= ctx->last_backref) return nullptr;
  const std::int64_t saved = ctx->last_backref;
  ctx->last_backref = here;
  const char *target = nullptr;
  p = dlang_backref(p, &target, ctx);
  if (p != nullptr) {
    const char *r = as_function ? dlang_function_type_text(out, target, ctx)
                                : dlang_type_text(out, target, ctx);
    if (r == nullptr) p = nullptr;
  }
  ctx->last_backref = saved;
  return p;
}

// calling convention: F | U | W | V | R | Y
const char *dlang_linkage_prefix(dlang_buffer *out, const char *p) {
  const char *text = nullptr;
  switch (*p) {
    case 'F': text = ""; break;
    case 'U': text = "extern(C) "; break;
    case 'W': text = "extern(Windows) "; break;
    case 'V': text = "extern(Pascal) "; break;
    case 'R': text = "extern(C++) "; break;
    case 'Y': text = "extern(Objective-C) "; break;
    default: return nullptr;
  }
  if (out != nullptr) out->append(text);
  return p + 1;
}

// attributes: (N letter)*; Ng, Nh, Nk and Nn begin a parameter instead
const char *dlang_function_attributes(dlang_buffer *out, const char *p) {
  while (*p == 'N') {
    const char *text = nullptr;
    switch (p[1]) {
      case 'a': text = "pure "; break;
      case 'b': text = "nothrow "; break;
      case 'c': text = "ref "; break;
      case 'd': text = "@property "; break;
      case 'e': text = "@trusted "; break;
      case 'f': text = "@safe "; break;
      case 'i': text = "@nogc "; break;
      case 'j': text = "return "; break;
      case 'l': text = "scope "; break;
      case 'm': text = "@live "; break;
      case 'g':
      case 'h':
      case 'k':
      case 'n': return p;
      default: return nullptr;
    }
    if (out != nullptr) out->append(text);
    p += 2;
  }
  return p;
}

// type modifiers: x | y | O modifiers | Ng modifiers | nothing
const char *dlang_modifier_suffixes(dlang_buffer &out, const char *p) {
  for (;;) {
    switch (*p) {
      case 'x': out.append(" const"); return p + 1;
      case 'y': out.append(" immutable"); return p + 1;
      case 'O':
        out.append(" shared");
        ++p;
        break;
      case 'N':
        if (p[1] != 'g') return nullptr;
        out.append(" inout");
        p += 2;
        break;
      default: return p;
    }
  }
}

// parameters: (param ",")* then X | Y | Z
const char *dlang_parameter_list(dlang_buffer &out, const char *p, dlang_context *ctx) {
  bool first = true;
  while (p != nullptr && *p != '\0') {
    switch (*p) {
      case 'X': out.append("..."); return p + 1;
      case 'Y':
        out.append(first ? "..." : ", ...");
        return p + 1;
      case 'Z': return p + 1;
      default: break;
    }
    if (!first) out.append(", ");
    first = false;
    if (*p == 'M') {
      ++p;
      out.append("scope ");
    }
    if (p[0] == 'N' && p[1] == 'k') {
      p += 2;
      out.append("return ");
    }
    switch (*p) {
      case 'I':
        ++p;
        out.append("in ");
        if (*p == 'K') {
          ++p;
          out.append("ref ");
        }
        break;
      case 'J': ++p; out.append("out "); break;
      case 'K': ++p; out.append("ref "); break;
      case 'L': ++p; out.append("lazy "); break;
      default: break;
    }
    p = dlang_type_text(out, p, ctx);
  }
  return p;
}

// function type without return type: convention attributes parameters;
// convention and attributes go to their own buffers when given
const char *dlang_function_args(dlang_buffer &args, dlang_buffer *conv, dlang_buffer *attrs,
                                const char *p, dlang_context *ctx) {
  p = dlang_linkage_prefix(conv, p);
  if (p == nullptr) return nullptr;
  p = dlang_function_attributes(attrs, p);
  if (p == nullptr) return nullptr;
  args.append("(");
  p = dlang_parameter_list(args, p, ctx);
  args.append(")");
  return p;
}

// function type: convention attributes parameters return-type, printed as
// convention return-type (parameters) " " attributes
const char *dlang_function_type_text(dlang_buffer &out, const char *p, dlang_context *ctx) {
  dlang_depth_guard guard(ctx);
  if (!guard.ok() || p == nullptr || *p == '\0') return nullptr;
  dlang_buffer attrs(ctx), args(ctx), ret(ctx);
  p = dlang_function_args(args, &out, &attrs, p, ctx);
  if (p == nullptr) return nullptr;
  p = dlang_type_text(ret, p, ctx);
  if (p == nullptr) return nullptr;
  out.append(ret);
  out.append(args);
  out.append(" ");
  out.append(attrs);
  return p;
}

// B count type{count}
const char *dlang_tuple_type(dlang_buffer &out, const char *p, dlang_context *ctx) {
  std::uint64_t count = 0;
  p = dlang_number(p, &count);
  if (p == nullptr) return nullptr;
  out.append("Tuple!(");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) out.append(", ");
    p = dlang_type_text(out, p, ctx);
    if (p == nullptr) return nullptr;
  }
  out.append(")");
  return p;
}

const char *dlang_basic_type(char c, char next) {
  static constexpr const char *names[] = {
      "char",   "bool",    "creal",  "double", "real",   "float",  "byte",
      "ubyte",  "int",     "ireal",  "uint",   "long",   "ulong",  "typeof(null)",
      "ifloat", "idouble", "cfloat", "cdouble", "short", "ushort", "wchar",
      "void",   "dchar",
  };
  if (c >= 'a' && c <= 'w') return names[c - 'a'];
  if (c == 'z' && next == 'i') return "cent";
  if (c == 'z' && next == 'k') return "ucent";
  return nullptr;
}

const char *dlang_wrapped_type(dlang_buffer &out, const char *p, dlang_context *ctx,
                               const char *open) {
  out.append(open);
  p = dlang_type_text(out, p, ctx);
  out.append(")");
  return p;
}

const char *dlang_type_text(dlang_buffer &out, const char *p, dlang_context *ctx) {
  dlang_depth_guard guard(ctx);
  if (!guard.ok() || p == nullptr || *p == '\0') return nullptr;
  switch (*p) {
    case 'O': return dlang_wrapped_type(out, p + 1, ctx, "shared(");
    case 'x': return dlang_wrapped_type(out, p + 1, ctx, "const(");
    case 'y': return dlang_wrapped_type(out, p + 1, ctx, "immutable(");
    case 'N':
      switch (p[1]) {
        case 'g': return dlang_wrapped_type(out, p + 2, ctx, "inout(");
        case 'h': return dlang_wrapped_type(out, p + 2, ctx, "__vector(");
        case 'n': out.append("typeof(*null)"); return p + 2;
        default: return nullptr;
      }
    case 'A':  // dynamic array
      p = dlang_type_text(out, p + 1, ctx);
      out.append("[]");
      return p;
    case 'G': {  // static array: digits type
      const char *digits = ++p;
      while (cc_is_digit(*p)) ++p;
      const std::size_t ndigits = static_cast<std::size_t>(p - digits);
      p = dlang_type_text(out, p, ctx);
      out.append("[");
      out.append(digits, ndigits);
      out.append("]");
      return p;
    }
    case 'H': {  // associative array: key value
      dlang_buffer key(ctx);
      p = dlang_type_text(key, p + 1, ctx);
      if (p == nullptr) return nullptr;
      p = dlang_type_text(out, p, ctx);
      out.append("[");
      out.append(key);
      out.append("]");
      return p;
    }
    case 'P':  // pointer, or pointer to function
      if (!dlang_is_call_convention(p[1])) {
        p = dlang_type_text(out, p + 1, ctx);
        out.append("*");
        return p;
      }
      ++p;
      [[fallthrough]];
    case 'F':
    case 'U':
    case 'W':
    case 'V':
    case 'R':
    case 'Y':
      p = dlang_function_type_text(out, p, ctx);
      out.append("function");
      return p;
    case 'C':  // class, struct, enum, typedef
    case 'S':
    case 'E':
    case 'T': return dlang_qualified_name(out, p + 1, ctx, false);
    case 'D': {  // delegate: modifiers function-type
      dlang_buffer mods(ctx);
      p = dlang_modifier_suffixes(mods, p + 1);
      if (p == nullptr) return nullptr;
      if (*p == 'Q')
        p = dlang_backref_type(out, p, ctx, true);
      else
        p = dlang_function_type_text(out, p, ctx);
      out.append("delegate");
      out.append(mods);
      return p;
    }
    case 'B': return dlang_tuple_type(out, p + 1, ctx);
    case 'Q': return dlang_backref_type(out, p, ctx, false);
    default: {
      const char *name = dlang_basic_type(p[0], p[1]);
      if (name == nullptr) return nullptr;
      out.append(name);
      return p + (p[0] == 'z' ? 2 : 1);
    }
  }
}

// integer value, printed by the type letter it belongs to
const char *dlang_integer_value(dlang_buffer &out, const char *p, char type_letter) {
  static const char hex[] = "0123456789abcdef";
  switch (type_letter) {
    case 'a':
    case 'u':
    case 'w': {
      std::uint64_t v = 0;
      p = dlang_number(p, &v);
      if (p == nullptr) return nullptr;
      out.append("'");
      if (type_letter == 'a' && v >= 32 && v <= 126) {
        const char c = static_cast<char>(v);
        out.append(&c, 1);
      } else {
        const char *prefix = type_letter == 'a' ? "\\x" : type_letter == 'u' ? "\\u" : "\\U";
        const int width = type_letter == 'a' ? 2 : type_letter == 'u' ? 4 : 8;
        char digits[16];
        int n = 0;
        for (std::uint64_t x = v; x != 0 || n < width; x >>= 4) digits[n++] = hex[x & 0xf];
        out.append(prefix);
        while (n > 0) out.append(&digits[--n], 1);
      }
      out.append("'");
      return p;
    }
    case 'b': {
      std::uint64_t v = 0;
      p = dlang_number(p, &v);
      if (p == nullptr) return nullptr;
      out.append(v != 0 ? "true" : "false");
      return p;
    }
    default: {
      const char *digits = p;
      while (cc_is_digit(*p)) ++p;
      if (p == digits) return nullptr;
      out.append(digits, static_cast<std::size_t>(p - digits));
      switch (type_letter) {
        case 'h':
        case 't':
        case 'k': out.append("u"); break;
        case 'l': out.append("L"); break;
        case 'm': out.append("uL"); break;
        default: break;
      }
      return p;
    }
  }
}

// real: NAN | INF | NINF | N? hexdigit hexdigit* P N? digit*
const char *dlang_real_value(dlang_buffer &out, const char *p) {
  if (std::strncmp(p, "NAN", 3) == 0) {
    out.append("NaN");
    return p + 3;
  }
  if (std::strncmp(p, "INF", 3) == 0) {
    out.append("Inf");
    return p + 3;
  }
  if (std::strncmp(p, "NINF", 4) == 0) {
    out.append("-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    out.append("-");
    ++p;
  }
  if (!cc_is_xdigit(*p)) return nullptr;
  out.append("0x");
  out.append(p, 1);
  out.append(".");
  ++p;
  const char *start = p;
  while (cc_is_xdigit(*p)) ++p;
  out.append(start, static_cast<std::size_t>(p - start));
  if (*p != 'P') return nullptr;
  out.append("p");
  ++p;
  if (*p == 'N') {
    out.append("-");
    ++p;
  }
  start = p;
  while (cc_is_digit(*p)) ++p;
  out.append(start, static_cast<std::size_t>(p - start));
  return p;
}

int dlang_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// string: (a | w | d) count '_' hex-pair{count}
const char *dlang_string_value(dlang_buffer &out, const char *p) {
  const char kind = *p++;
  std::uint64_t count = 0;
  p = dlang_number(p, &count);
  if (p == nullptr || *p != '_') return nullptr;
  ++p;
  out.append("\"");
  for (std::uint64_t i = 0; i < count; ++i) {
    const int hi = dlang_hex_digit(p[0]);
    if (hi < 0) return nullptr;
    const int lo = dlang_hex_digit(p[1]);
    if (lo < 0) return nullptr;
    const int c = hi * 16 + lo;
    switch (c) {
      case ' ': out.append(" "); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (cc_is_print(c)) {
          const char ch = static_cast<char>(c);
          out.append(&ch, 1);
        } else {
          out.append("\\x");
          out.append(p, 2);
        }
        break;
    }
    p += 2;
  }
  out.append("\"");
  if (kind != 'a') out.append(&kind, 1);
  return p;
}

// count value{count}, or count (value value){count} for an associative array
const char *dlang_array_value(dlang_buffer &out, const char *p, dlang_context *ctx,
                              bool associative) {
  std::uint64_t count = 0;
  p = dlang_number(p, &count);
  if (p == nullptr) return nullptr;
  out.append("[");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) out.append(", ");
    p = dlang_value_text(out, p, ctx, nullptr, '\0');
    if (p == nullptr) return nullptr;
    if (associative) {
      out.append(":");
      p = dlang_value_text(out, p, ctx, nullptr, '\0');
      if (p == nullptr) return nullptr;
    }
  }
  out.append("]");
  return p;
}

const char *dlang_struct_value(dlang_buffer &out, const char *p, dlang_context *ctx,
                               const dlang_buffer *type_name) {
  std::uint64_t count = 0;
  p = dlang_number(p, &count);
  if (p == nullptr) return nullptr;
  if (type_name != nullptr) out.append(*type_name);
  out.append("(");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) out.append(", ");
    p = dlang_value_text(out, p, ctx, nullptr, '\0');
    if (p == nullptr) return nullptr;
  }
  out.append(")");
  return p;
}

const char *dlang_value_text(dlang_buffer &out, const char *p, dlang_context *ctx,
                             const dlang_buffer *type_name, char type_letter) {
  dlang_depth_guard guard(ctx);
  if (!guard.ok() || p == nullptr || *p == '\0') return nullptr;
  switch (*p) {
    case 'n': out.append("null"); return p + 1;
    case 'N':
      out.append("-");
      return dlang_integer_value(out, p + 1, type_letter);
    case 'i': ++p; return dlang_integer_value(out, p, type_letter);
    case 'e': return dlang_real_value(out, p + 1);
    case 'c':
      p = dlang_real_value(out, p + 1);
      if (p == nullptr) return nullptr;
      out.append("+");
      if (*p != 'c') return nullptr;
      p = dlang_real_value(out, p + 1);
      if (p == nullptr) return nullptr;
      out.append("i");
      return p;
    case 'a':
    case 'w':
    case 'd': return dlang_string_value(out, p);
    case 'A': return dlang_array_value(out, p + 1, ctx, type_letter == 'H');
    case 'S': return dlang_struct_value(out, p + 1, ctx, type_name);
    case 'f':
      ++p;
      if (p[0] != '_' || p[1] != 'D' || !dlang_is_symbol_name(p + 2, ctx)) return nullptr;
      return dlang_mangled_symbol(out, p, ctx);
    default:
      if (cc_is_digit(*p)) return dlang_integer_value(out, p, type_letter);
      return nullptr;
  }
}

// A symbol template argument after 'S'. Old compilers wrote the symbol's
// length right before a name that may itself begin with digits, so the
// split between the two numbers is found by trying the longest length first.
const char *dlang_template_symbol(dlang_buffer &out, const char *p, dlang_context *ctx) {
  if (p[0] == '_' && p[1] == 'D' && dlang_is_symbol_name(p + 2, ctx))
    return dlang_mangled_symbol(out, p, ctx);
  if (*p == 'Q') return dlang_qualified_name(out, p, ctx, false);
  const char *digits = p;
  std::uint64_t len = 0;
  const char *candidate = dlang_number(p, &len);
  if (candidate == nullptr || len == 0) return nullptr;
  for (;;) {
    const std::size_t saved = out.size();
    const bool last = len == 0;
    const char *r = nullptr;
    if (dlang_is_symbol_name(candidate, ctx))
      r = dlang_qualified_name(out, candidate, ctx, false);
    else if (candidate[0] == '_' && candidate[1] == 'D' && dlang_is_symbol_name(candidate + 2, ctx))
      r = dlang_mangled_symbol(out, candidate, ctx);
    else if (last)
      r = candidate;
    if (r != nullptr && (last || static_cast<std::uint64_t>(r - candidate) == len)) return r;
    out.set_length(saved);
    if (last || candidate == digits || ctx->limit_hit) return nullptr;
    len /= 10;
    --candidate;
  }
}

// template arguments: (H? (S symbol | T type | V type value | X length chars))* Z
const char *dlang_template_args(dlang_buffer &out, const char *p, dlang_context *ctx) {
  bool first = true;
  while (p != nullptr && *p != '\0') {
    if (*p == 'Z') return p + 1;
    if (!first) out.append(", ");
    first = false;
    if (*p == 'H') ++p;  // specialisation
    switch (*p) {
      case 'S': p = dlang_template_symbol(out, p + 1, ctx); break;
      case 'T': p = dlang_type_text(out, p + 1, ctx); break;
      case 'V': {
        ++p;
        char type_letter = *p;
        if (type_letter == 'Q') {
          const char *target = nullptr;
          if (dlang_backref(p, &target, ctx) == nullptr) return nullptr;
          type_letter = *target;
        }
        dlang_buffer type_name(ctx);
        p = dlang_type_text(type_name, p, ctx);
        if (p == nullptr) return nullptr;
        p = dlang_value_text(out, p, ctx, &type_name, type_letter);
        break;
      }
      case 'X': {
        std::uint64_t len = 0;
        p = dlang_number(p + 1, &len);
        if (p == nullptr || len > dlang_rest(p, ctx)) return nullptr;
        out.append(p, static_cast<std::size_t>(len));
        p += len;
        break;
      }
      default: return nullptr;
    }
  }
  return p;
}

// template instance: (__T | __U) identifier arguments, with the length given
// before it checked when there was one (expected < 0: none)
const char *dlang_template_instance(dlang_buffer &out, const char *p, dlang_context *ctx,
                                    std::int64_t expected) {
  const char *start = p;
  p += 3;
  if (!dlang_is_symbol_name(p, ctx) || *p == '0') return nullptr;
  p = dlang_identifier_text(out, p, ctx);
  if (p == nullptr) return nullptr;
  dlang_buffer args(ctx);
  p = dlang_template_args(args, p, ctx);
  out.append("!(");
  out.append(args);
  out.append(")");
  if (p != nullptr && expected >= 0 && p - start != expected) return nullptr;
  return p;
}

const char *dlang_identifier_text(dlang_buffer &out, const char *p, dlang_context *ctx) {
  for (;;) {
    if (*p == 'Q') return dlang_symbol_backref(out, p, ctx);
    if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U'))
      return dlang_template_instance(out, p, ctx, -1);
    std::uint64_t len = 0;
    p = dlang_number(p, &len);
    if (p == nullptr || len == 0 || len > dlang_rest(p, ctx)) return nullptr;
    if (len >= 5 && p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U'))
      return dlang_template_instance(out, p, ctx, static_cast<std::int64_t>(len));
    if (len >= 4 && std::strncmp(p, "__S", 3) == 0) {
      // A parent the compiler adds to make local names unique: skipped.
      bool all_digits = true;
      for (std::uint64_t i = 3; i < len; ++i) all_digits = all_digits && cc_is_digit(p[i]);
      if (all_digits) {
        p += len;
        continue;
      }
    }
    return dlang_plain_name(out, p, len);
  }
}

const char *dlang_qualified_name(dlang_buffer &out, const char *p, dlang_context *ctx,
                                 bool suffix_modifiers) {
  dlang_depth_guard guard(ctx);
  if (!guard.ok()) return nullptr;
  std::size_t count = 0;
  do {
    if (*p == '0') {  // anonymous segments
      while (*p == '0') ++p;
      continue;
    }
    if (count++ > 0) out.append(".");
    p = dlang_identifier_text(out, p, ctx);
    if (p == nullptr) return nullptr;
    if (*p == 'M' || dlang_is_call_convention(*p)) {
      // Possibly the function type of a nested symbol; taken back when it
      // does not parse or runs to the end of the name.
      const char *start = p;
      const std::size_t saved = out.size();
      dlang_buffer mods(ctx);
      if (*p == 'M') p = dlang_modifier_suffixes(mods, p + 1);
      if (p != nullptr) p = dlang_function_args(out, nullptr, nullptr, p, ctx);
      if (p != nullptr && suffix_modifiers) out.append(mods);
      if (p == nullptr || *p == '\0') {
        out.set_length(saved);
        p = start;
      }
    }
    if (ctx->limit_hit) return nullptr;
  } while (dlang_is_symbol_name(p, ctx));
  return p;
}

// mangled symbol: _D qualified-name (Z | type)
const char *dlang_mangled_symbol(dlang_buffer &out, const char *p, dlang_context *ctx) {
  dlang_depth_guard guard(ctx);
  if (!guard.ok()) return nullptr;
  p = dlang_qualified_name(out, p + 2, ctx, true);
  if (p == nullptr) return nullptr;
  if (*p == 'Z') return p + 1;  // artificial symbols have no type
  dlang_buffer type(ctx);
  return dlang_type_text(type, p, ctx);
}

}  // namespace

char *dlang_name_decode(const char *name, demangle_option_bits) {
  if (name == nullptr || name[0] != '_' || name[1] != 'D') return nullptr;
  if (std::strcmp(name, "_Dmain") == 0) return strdup_or_exit("D main");
  dlang_context ctx;
  ctx.name = name;
  ctx.length = std::strlen(name);
  ctx.last_backref = static_cast<std::int64_t>(ctx.length);
  dlang_buffer out(&ctx);
  const char *end = dlang_mangled_symbol(out, name, &ctx);
  if (end == nullptr || *end != '\0' || ctx.limit_hit || out.size() == 0) return nullptr;
  return out.release_string();
}
