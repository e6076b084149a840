// The grammar of Rust v0 symbols: paths, types, constants, lifetimes,
// binders and back references, parsed and printed in one pass.
#include <cstdint>

#include "demangle/rust_internal.h"
#include "util/digits.h"

namespace {

// One nesting level for the rule that holds it. Counting stops only at the
// hard limit when the caller lifted the ordinary one.
class rust_nesting {
 public:
  // The constructor only raises the error flag. The rule that holds the level carries on to its
  // next check, and any path, type or constant it enters then returns at once, so the descent
  // stops there.
  explicit rust_nesting(rust_demangler_state *st) : st_(st) {
    // The counter goes up before it is compared, so the destructor's decrement balances even when
    // the limit has just been passed. The value 0xFFFFFFFF marks a lifted limit and must stay
    // untouched: counting it up would wrap it to 0 and bring the limit back.
    if (st_->recursion != 0xFFFFFFFFu && ++st_->recursion > RUST_MAX_RECURSION) st_->error = 1;
    if (++st_->hard_depth > RUST_HARD_RECURSION_LIMIT) st_->error = 1;
  }
  ~rust_nesting() {
    if (st_->recursion != 0xFFFFFFFFu) --st_->recursion;
    --st_->hard_depth;
  }
  // A copy would run the destructor a second time for one level and leave both counters too low.
  rust_nesting(const rust_nesting &) = delete;
  rust_nesting &operator=(const rust_nesting &) = delete;

 private:
  rust_demangler_state *st_;
};

// Returns NULL for a letter that names no basic type. rust_v0_type relies on that to go on to the
// compound types and paths, so a letter added here takes precedence over its switch.
const char *rust_basic_type_name(char c) {
  switch (c) {
    case 'a': return "i8";
    case 'b': return "bool";
    case 'c': return "char";
    case 'd': return "f64";
    case 'e': return "str";
    case 'f': return "f32";
    case 'h': return "u8";
    case 'i': return "isize";
    case 'j': return "usize";
    case 'l': return "i32";
    case 'm': return "u32";
    case 'n': return "i128";
    case 'o': return "u128";
    case 'p': return "_";
    case 's': return "i16";
    case 't': return "u16";
    case 'u': return "()";
    case 'v': return "...";
    case 'x': return "i64";
    case 'y': return "u64";
    case 'z': return "!";
    default: return nullptr;
  }
}

// Radix 16 (every crate's disambiguator in verbose output) or 10, two
// digits a step: no digit costs a division by a variable radix, and a
// 64-bit hash takes eight steps rather than sixteen.
void print_u64(rust_demangler_state *st, std::uint64_t value, unsigned radix) {
  // 24 bytes hold the longest result, the 20 decimal digits of a full 64-bit value; hexadecimal
  // needs at most 16. The digits end at the end of the array, so the text starts at p rather than
  // at text.
  char text[24];
  char *const end = text + sizeof text;
  const char *p = radix == 16 ? digits_before<16>(end, value) : digits_before<10>(end, value);
  rust_print(st, p, static_cast<std::size_t>(end - p));
}

// The value of each base-62 digit, 0xFF for any other character.
struct rust_base62_digits {
  std::uint8_t value[256] = {};
  constexpr rust_base62_digits() {
    // Every entry starts as 0xFF and the three loops then overwrite the digits. The largest digit
    // value is 61, for 'Z', so 0xFF cannot be mistaken for one.
    for (int c = 0; c < 256; ++c) value[c] = 0xFF;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<std::uint8_t>(c - 'A' + 36);
  }
};
constexpr rust_base62_digits rust_base62_digit;

// base-62-number: "_" | [0-9a-zA-Z]* "_", the value being one more than
// the digits say. Crate disambiguators are a dozen digits long, so the
// digits are read straight from the symbol with the position held here
// rather than through the reading primitives a character at a time; the
// position and the error flag end as those would leave them.
std::uint64_t rust_read_base62(rust_demangler_state *st) {
  // A lone "_" is 0 and "0_" is 1. For "10_" the value goes 1, then 1 * 62 + 0 = 62, and the
  // closing '_' makes it 63.
  if (rust_eat(st, '_')) return 0;
  if (st->error) return 0;
  const char *in = st->input;
  std::uint64_t pos = st->position;
  std::uint64_t value = 0;
  for (;;) {
    if (pos >= st->length) {  // the symbol ends inside the number
      st->position = pos;
      st->error = 1;
      return 0;
    }
    const auto c = static_cast<unsigned char>(in[pos]);
    if (c == '_') {
      st->position = pos + 1;
      return value + 1;
    }
    const std::uint8_t digit = rust_base62_digit.value[c];
    if (digit == 0xFF) {
      // rust_next stays on a NUL but steps over any other character, and the position left behind
      // here follows the same rule.
      st->position = c == 0 ? pos : pos + 1;
      st->error = 1;
      return 0;
    }
    ++pos;
    value = value * 62 + digit;
  }
}

// The extra 1 keeps a missing tag apart from the smallest number: with tag 's', no tag gives 0,
// "s_" gives 1 and "s0_" gives 2. A failed read still returns 1, so the error flag, not the
// result, tells callers about failure.
std::uint64_t rust_read_tagged_base62(rust_demangler_state *st, char tag) {
  if (!rust_eat(st, tag)) return 0;
  return 1 + rust_read_base62(st);
}

// hex nibbles up to '_'; returns the count of digits
std::uint64_t rust_read_hex_nibbles(rust_demangler_state *st, std::uint64_t *value,
                                    const char **digits) {
  *value = 0;
  *digits = st->input + st->position;
  std::uint64_t count = 0;
  // Only the low 64 bits survive in the value once there are more than 16 digits, which is why the
  // count and the start of the digits are handed back too. "1f_" gives 1 * 16 + 15 = 31 with a
  // count of 2; a lone "_" gives a count of 0, which each caller must judge for itself.
  while (!st->error && !rust_eat(st, '_')) {
    const char c = rust_next(st);
    std::uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    else {
      st->error = 1;
      return 0;
    }
    *value = *value * 16 + d;
    ++count;
  }
  return count;
}

// A lifetime index counts outwards from the innermost bound lifetime, so an
// index beyond the lifetimes bound so far names nothing.
void rust_print_lifetime(rust_demangler_state *st, std::uint64_t index) {
  // Index 0 is the erased lifetime. It refers to no binder, so it is valid even when nothing is
  // bound.
  if (index == 0) {
    rust_print(st, "'_");
    return;
  }
  if (index > st->bound_lifetimes) {
    st->error = 1;
    return;
  }
  // Names are given from the outermost binder inwards, the reverse of the index. With three
  // lifetimes bound, index 1 has depth 2 and prints 'c, while index 3 has depth 0 and prints 'a.
  // From depth 26 on the letters run out and the number is printed, as in '_26.
  const std::uint64_t depth = st->bound_lifetimes - index;
  if (depth < 26) {
    const char text[2] = {'\'', static_cast<char>('a' + depth)};
    // The length is spelled out because this array has no terminating NUL; the overload for
    // literals would drop its last character.
    rust_print(st, text, 2);
  } else {
    rust_print(st, "'_");
    print_u64(st, depth, 10);
  }
}

// binder: G base-62-number, printed as for<'a, 'b, ...>
void rust_v0_binder(rust_demangler_state *st) {
  if (st->error) return;
  // No 'G' means no binder and prints nothing, while "G_" already introduces one lifetime.
  const std::uint64_t count = rust_read_tagged_base62(st, 'G');
  if (st->error || count == 0) return;
  // The count is read from a few characters; without a bound a short
  // symbol could ask for 2^64 lifetimes.
  if (count > st->binder_budget) {
    st->error = 1;
    return;
  }
  // The budget is set once per symbol and is not given back when a binder's scope ends, so binders
  // replayed through back references draw on it as well.
  st->binder_budget -= count;
  rust_print(st, "for<");
  // Each lifetime is bound before it is printed, so index 1 is the newest one: with none bound
  // before, a count of 2 prints "for<'a, 'b> ". The lifetimes stay bound on return, and the caller
  // has to restore bound_lifetimes where their scope ends.
  for (std::uint64_t i = 0; i < count && !st->error; ++i) {
    if (i > 0) rust_print(st, ", ");
    ++st->bound_lifetimes;
    rust_print_lifetime(st, 1);
  }
  rust_print(st, "> ");
}

// A back reference must point before the reference itself; well-formed
// symbols never refer forwards, and this stops self-reference even when
// the nesting limit is lifted.
bool rust_enter_backref(rust_demangler_state *st, std::uint64_t tag_position,
                        std::uint64_t *target) {
  *target = rust_read_base62(st);
  if (st->error) return false;
  // Both values are offsets from the start of st->input, so an accepted target can be assigned to
  // the position directly. For a 'B' at offset 10, target 9 is accepted and 10 is refused.
  if (*target >= tag_position) {
    st->error = 1;
    return false;
  }
  return true;
}

void rust_v0_generic_arg(rust_demangler_state *st) {
  if (rust_eat(st, 'L')) {
    rust_print_lifetime(st, rust_read_base62(st));
  } else if (rust_eat(st, 'K')) {
    rust_v0_const(st);
  } else {
    rust_v0_type(st);
  }
}

void rust_v0_generic_args(rust_demangler_state *st) {
  // The error test is what ends the loop on a bad argument: after an error the type and constant
  // rules return without moving the position, so the closing 'E' might never be reached.
  for (int i = 0; !st->error && !rust_eat(st, 'E'); ++i) {
    if (i > 0) rust_print(st, ", ");
    rust_v0_generic_arg(st);
  }
}

}  // namespace

// in_value says whether the path stands in an expression, where generic arguments need "::" before
// the "<". It is handed down to the parent path, but the traits named inside "<... as ...>" are
// read with 0.
void rust_v0_path(rust_demangler_state *st, int in_value) {
  if (st->error) return;
  rust_nesting nesting(st);
  // Taken before the tag is read, because a back reference is measured against the offset of its
  // own 'B'.
  const std::uint64_t tag_position = st->position;
  const char tag = rust_next(st);
  switch (tag) {
    case 'C': {  // crate root
      const std::uint64_t disambiguator = rust_read_tagged_base62(st, 's');
      const rust_identifier name = rust_read_identifier(st);
      rust_print_identifier(st, name);
      if (st->verbose) {
        rust_print(st, "[");
        print_u64(st, disambiguator, 16);
        rust_print(st, "]");
      }
      break;
    }
    case 'N': {  // nested item
      const char ns = rust_next(st);
      if (!((ns >= 'a' && ns <= 'z') || (ns >= 'A' && ns <= 'Z'))) {
        st->error = 1;
        return;
      }
      // The parent comes first in the symbol as well as in the output, so it can be printed while
      // it is parsed, with nothing buffered.
      rust_v0_path(st, in_value);
      const std::uint64_t disambiguator = rust_read_tagged_base62(st, 's');
      const rust_identifier name = rust_read_identifier(st);
      const bool empty = name.ascii == nullptr && name.punycode == nullptr;
      // An upper-case namespace marks an item without an ordinary source name. A closure with an
      // empty name and no disambiguator prints as "::{closure#0}", and one with "s_" as
      // "::{closure#1}". In a lower-case namespace an empty name adds nothing at all.
      if (ns >= 'A' && ns <= 'Z') {
        rust_print(st, "::{");
        if (ns == 'C')
          rust_print(st, "closure");
        else if (ns == 'S')
          rust_print(st, "shim");
        else
          rust_print(st, &ns, 1);
        if (!empty) {
          rust_print(st, ":");
          rust_print_identifier(st, name);
        }
        rust_print(st, "#");
        print_u64(st, disambiguator, 10);
        rust_print(st, "}");
      } else if (!empty) {
        rust_print(st, "::");
        rust_print_identifier(st, name);
      }
      break;
    }
    case 'M':  // inherent impl
    case 'X': {  // trait impl
      rust_read_tagged_base62(st, 's');
      // The impl's own path has to be parsed to get past it, but only the type and trait are
      // shown. The old flag is put back rather than cleared, since an enclosing rule may already
      // be skipping.
      const int was_skipping = st->skip_printing;
      st->skip_printing = 1;
      rust_v0_path(st, in_value);
      st->skip_printing = was_skipping;
      rust_print(st, "<");
      rust_v0_type(st);
      if (tag == 'X') {
        rust_print(st, " as ");
        rust_v0_path(st, 0);
      }
      rust_print(st, ">");
      break;
    }
    case 'Y':  // trait definition
      rust_print(st, "<");
      rust_v0_type(st);
      rust_print(st, " as ");
      rust_v0_path(st, 0);
      rust_print(st, ">");
      break;
    case 'I':  // generic arguments
      rust_v0_path(st, in_value);
      // In a value this gives "f::<u8>", elsewhere "f<u8>".
      if (in_value) rust_print(st, "::");
      rust_print(st, "<");
      rust_v0_generic_args(st);
      rust_print(st, ">");
      break;
    case 'B': {  // back reference
      std::uint64_t target = 0;
      if (!rust_enter_backref(st, tag_position, &target)) return;
      // While output is skipped there is nothing to gain from following the reference, as the
      // position already stands behind it. Otherwise the target is parsed again in place and the
      // position then returns to where the reference ended.
      if (!st->skip_printing) {
        const std::uint64_t resume = st->position;
        st->position = target;
        rust_v0_path(st, in_value);
        st->position = resume;
      }
      break;
    }
    default: st->error = 1; break;
  }
}

namespace {

// Opens "<" for the generic arguments of a dyn trait's path and reports
// whether it did, so that associated-type bindings can join the list.
int rust_v0_path_open_generics(rust_demangler_state *st) {
  if (st->error) return 0;
  rust_nesting nesting(st);
  if (st->error) return 0;
  const std::uint64_t tag_position = st->position;
  if (rust_eat(st, 'B')) {
    std::uint64_t target = 0;
    if (!rust_enter_backref(st, tag_position, &target)) return 0;
    int open = 0;
    if (!st->skip_printing) {
      const std::uint64_t resume = st->position;
      st->position = target;
      // The target has to be parsed by this same function, since only that tells whether it left a
      // "<" open for the caller to extend and close.
      open = rust_v0_path_open_generics(st);
      st->position = resume;
    }
    return open;
  }
  if (rust_eat(st, 'I')) {
    rust_v0_path(st, 0);
    rust_print(st, "<");
    rust_v0_generic_args(st);
    // The ">" is left to rust_v0_dyn_trait, which may first add bindings to the same list.
    return 1;
  }
  rust_v0_path(st, 0);
  return 0;
}

void rust_v0_dyn_trait(rust_demangler_state *st) {
  int open = rust_v0_path_open_generics(st);
  // Each binding is 'p', a name and a type. If the path left its list open, the binding joins it,
  // as in "Fn<(u8,), Output = bool>"; otherwise the first binding opens the list, as in
  // "Iterator<Item = u32>".
  while (!st->error && rust_eat(st, 'p')) {
    if (open) rust_print(st, ", ");
    else rust_print(st, "<");
    open = 1;
    rust_print_identifier(st, rust_read_identifier(st));
    rust_print(st, " = ");
    rust_v0_type(st);
  }
  if (open) rust_print(st, ">");
}

void rust_v0_function_type(rust_demangler_state *st) {
  // Lifetimes bound by this function type are visible in its arguments and return type only.
  // Without the restore at the end, later indices would resolve to the wrong names.
  const std::uint64_t saved_bound = st->bound_lifetimes;
  rust_v0_binder(st);
  if (rust_eat(st, 'U')) rust_print(st, "unsafe ");
  if (rust_eat(st, 'K')) {
    rust_identifier abi{};
    if (rust_eat(st, 'C')) {
      abi.ascii = "C";
      abi.ascii_len = 1;
    } else {
      abi = rust_read_identifier(st);
      // An ABI name has to be non-empty and plain ASCII, so a punycode part is refused.
      if (abi.ascii == nullptr || abi.punycode != nullptr) st->error = 1;
    }
    if (!st->error) {
      rust_print(st, "extern \"");
      // The ABI name "C-unwind" is written with '_' in place of '-'.
      std::uint64_t start = 0;
      for (std::uint64_t i = 0; i < abi.ascii_len; ++i) {
        if (abi.ascii[i] != '_') continue;
        rust_print(st, abi.ascii + start, static_cast<std::size_t>(i - start));
        rust_print(st, "-");
        start = i + 1;
      }
      // Prints what follows the last '_', or the whole name when it has none. For "C_unwind" the
      // loop has printed "C" and "-" and left start at 2, so "unwind" remains.
      rust_print(st, abi.ascii + start, static_cast<std::size_t>(abi.ascii_len - start));
      rust_print(st, "\" ");
    }
  }
  rust_print(st, "fn(");
  for (int i = 0; !st->error && !rust_eat(st, 'E'); ++i) {
    if (i > 0) rust_print(st, ", ");
    rust_v0_type(st);
  }
  rust_print(st, ")");
  // A unit return type is consumed without being printed, giving "fn()" rather than "fn() -> ()".
  if (!rust_eat(st, 'u')) {
    rust_print(st, " -> ");
    rust_v0_type(st);
  }
  st->bound_lifetimes = saved_bound;
}

}  // namespace

void rust_v0_type(rust_demangler_state *st) {
  if (st->error) return;
  const std::uint64_t tag_position = st->position;
  const char tag = rust_next(st);
  if (st->error) return;
  // Basic types are leaves and return before a nesting level is taken, so they don't count towards
  // the limits.
  if (const char *basic = rust_basic_type_name(tag)) {
    rust_print_text(st, basic);
    return;
  }
  rust_nesting nesting(st);
  switch (tag) {
    case 'R':
    case 'Q':
      rust_print(st, "&");
      if (rust_eat(st, 'L')) {
        const std::uint64_t lifetime = rust_read_base62(st);
        // An erased lifetime is left out, giving "&str" rather than "&'_ str". In "RL0_e" the
        // index is 1, so with one lifetime bound the result is "&'a str".
        if (lifetime != 0) {
          rust_print_lifetime(st, lifetime);
          rust_print(st, " ");
        }
      }
      if (tag == 'Q') rust_print(st, "mut ");
      rust_v0_type(st);
      break;
    case 'P':
    case 'O':
      if (tag == 'P') rust_print(st, "*const ");
      else rust_print(st, "*mut ");
      rust_v0_type(st);
      break;
    case 'A':
      rust_print(st, "[");
      rust_v0_type(st);
      rust_print(st, "; ");
      // The length is a full constant with its own type tag: "Ahj4_" prints "[u8; 4]", and in
      // verbose mode "[u8; 4: usize]".
      rust_v0_const(st);
      rust_print(st, "]");
      break;
    case 'S':
      rust_print(st, "[");
      rust_v0_type(st);
      rust_print(st, "]");
      break;
    case 'T': {
      rust_print(st, "(");
      int count = 0;
      for (; !st->error && !rust_eat(st, 'E'); ++count) {
        if (count > 0) rust_print(st, ", ");
        rust_v0_type(st);
      }
      // A tuple of one element keeps a trailing comma, "(u8,)", to set it apart from a
      // parenthesised type.
      if (count == 1) rust_print(st, ",");
      rust_print(st, ")");
      break;
    }
    case 'F': rust_v0_function_type(st); break;
    case 'D': {
      rust_print(st, "dyn ");
      const std::uint64_t saved_bound = st->bound_lifetimes;
      rust_v0_binder(st);
      for (int i = 0; !st->error && !rust_eat(st, 'E'); ++i) {
        if (i > 0) rust_print(st, " + ");
        rust_v0_dyn_trait(st);
      }
      // The binder covers the traits but not the object's own lifetime bound, so the scope is
      // closed before that lifetime is read. The 'L' is mandatory, even for an erased lifetime,
      // which prints nothing.
      st->bound_lifetimes = saved_bound;
      if (!rust_eat(st, 'L')) {
        st->error = 1;
        return;
      }
      const std::uint64_t lifetime = rust_read_base62(st);
      if (lifetime != 0) {
        rust_print(st, " + ");
        rust_print_lifetime(st, lifetime);
      }
      break;
    }
    case 'B': {
      std::uint64_t target = 0;
      if (!rust_enter_backref(st, tag_position, &target)) return;
      if (!st->skip_printing) {
        const std::uint64_t resume = st->position;
        st->position = target;
        rust_v0_type(st);
        st->position = resume;
      }
      break;
    }
    default:  // a named type: the tag begins a path
      // The tag is given back because rust_v0_path reads it again itself. A letter that starts no
      // path either is turned into an error there.
      st->position = tag_position;
      rust_v0_path(st, 0);
      break;
  }
}

namespace {

void rust_print_char_constant(rust_demangler_state *st, std::uint64_t value) {
  rust_print(st, "'");
  if (value == 9) {
    rust_print(st, "\\t");
  } else if (value == 10) {
    rust_print(st, "\\n");
  } else if (value == 13) {
    rust_print(st, "\\r");
  } else if (value >= 33 && value <= 125) {
    const char c = static_cast<char>(value);
    rust_print(st, &c, 1);
  } else {
    rust_print(st, "\\u{");
    print_u64(st, value, 16);
    rust_print(st, "}");
  }
  rust_print(st, "'");
}

}  // namespace

void rust_v0_const(rust_demangler_state *st) {
  if (st->error) return;
  rust_nesting nesting(st);
  const std::uint64_t tag_position = st->position;
  if (rust_eat(st, 'B')) {
    std::uint64_t target = 0;
    if (!rust_enter_backref(st, tag_position, &target)) return;
    if (!st->skip_printing) {
      const std::uint64_t resume = st->position;
      st->position = target;
      rust_v0_const(st);
      st->position = resume;
    }
    // Returns before the verbose suffix, because the constant at the target has already printed
    // its own.
    return;
  }
  const char tag = rust_next(st);
  std::uint64_t value = 0;
  const char *digits = nullptr;
  switch (tag) {
    case 'p': rust_print(st, "_"); return;
    case 'a':
    case 's':
    case 'l':
    case 'x':
    case 'n':
    case 'i':
      // Only the signed types accept the 'n' that marks a negative value; the digits after it are
      // the magnitude, so "ln5_" prints "-5".
      if (rust_eat(st, 'n')) rust_print(st, "-");
      [[fallthrough]];
    case 'h':
    case 't':
    case 'm':
    case 'y':
    case 'o':
    case 'j': {
      const std::uint64_t count = rust_read_hex_nibbles(st, &value, &digits);
      if (st->error) return;
      if (count == 0) {
        st->error = 1;
        return;
      }
      // Up to 16 hex digits fit in 64 bits and print in decimal. Beyond that the value has lost
      // its upper digits, so the symbol's own digits are printed behind "0x".
      if (count > 16) {
        rust_print(st, "0x");
        rust_print(st, digits, static_cast<std::size_t>(count));
      } else {
        print_u64(st, value, 10);
      }
      break;
    }
    case 'b': {
      const std::uint64_t count = rust_read_hex_nibbles(st, &value, &digits);
      if (st->error) return;
      // Exactly one digit, 0 or 1, is accepted; "b01_" is an error although its value is 1.
      if (count != 1 || value > 1) {
        st->error = 1;
        return;
      }
      if (value) rust_print(st, "true");
      else rust_print(st, "false");
      break;
    }
    case 'c': {
      const std::uint64_t count = rust_read_hex_nibbles(st, &value, &digits);
      if (st->error) return;
      // Eight digits are 32 bits, so the value reaching the printer is complete. It is not checked
      // for being a Unicode scalar value.
      if (count == 0 || count > 8) {
        st->error = 1;
        return;
      }
      rust_print_char_constant(st, value);
      break;
    }
    default: st->error = 1; return;
  }
  if (st->verbose && !st->error) {
    rust_print(st, ": ");
    // Each tag that gets this far is also a basic type letter, so the name is not NULL. A verbose
    // "l5_" becomes "5: i32". A new constant tag needs an entry in rust_basic_type_name too.
    rust_print_text(st, rust_basic_type_name(tag));
  }
}
