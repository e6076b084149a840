// Evaluation of complex-relocation expressions: the name of an STT_RELC or
// STT_SRELC symbol is a prefix-notation expression over constants, the
// place, symbols and sections, and its value stands for the symbol's value
// when the relocation is applied.
#include <cstring>
#include <string>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// The longest expression accepted, and how deeply operators may nest in
// it: each level costs a stack frame, so the depth is bounded well below
// what the length alone would allow.
constexpr std::size_t MAX_EXPRESSION_LENGTH = 4096;
constexpr unsigned MAX_EXPRESSION_DEPTH = 256;

// The order of the enumerators carries no meaning; the order of operators[] decides which spelling
// is matched first.
enum class op_kind : std::uint8_t {
  negate, shift_left, shift_right, equal, not_equal, less_equal, greater_equal, logical_and,
  logical_or, complement, logical_not, multiply, divide, remainder, bit_xor, bit_or, bit_and,
  add, subtract, less, greater,
};

// A unary entry makes evaluate() read one operand, and apply() then receives zero as its unused
// second argument.
struct op_entry {
  const char *text;
  op_kind kind;
  bool binary;
};

// Tried in this order: two-character operators before their one-character
// prefixes.
constexpr op_entry operators[] = {
    {"0-", op_kind::negate, false},       {"<<", op_kind::shift_left, true},
    {">>", op_kind::shift_right, true},   {"==", op_kind::equal, true},
    {"!=", op_kind::not_equal, true},     {"<=", op_kind::less_equal, true},
    {">=", op_kind::greater_equal, true}, {"&&", op_kind::logical_and, true},
    {"||", op_kind::logical_or, true},    {"~", op_kind::complement, false},
    {"!", op_kind::logical_not, false},   {"*", op_kind::multiply, true},
    {"/", op_kind::divide, true},         {"%", op_kind::remainder, true},
    {"^", op_kind::bit_xor, true},        {"|", op_kind::bit_or, true},
    {"&", op_kind::bit_and, true},        {"+", op_kind::add, true},
    {"-", op_kind::subtract, true},       {"<", op_kind::less, true},
    {">", op_kind::greater, true},
};

// The fields stay fixed while one expression is evaluated. Progress through the text lives in the
// cursor argument, so nested calls share the same inputs.
struct evaluator {
  oxl *input;
  elf_final_link_info *flinfo;
  oxl_vma place;
  // Indexed in step with flinfo->local_sections, so entry i of one belongs to entry i of the
  // other.
  Elf_Internal_Sym *local_syms;
  std::uint64_t local_count;
  // Matters for right shift, division, remainder and the ordering comparisons; the other operators
  // produce the same bits either way.
  bool is_signed;

  bool evaluate(oxl_vma *result, const char **cursor, unsigned depth);
  bool operand_name(const char **cursor, std::size_t remaining, std::string *name);
  bool apply(op_kind kind, oxl_vma a, oxl_vma b, oxl_vma *result) const;
};

// The -1 for other characters, the terminating NUL included, is what ends the constant scan in
// evaluate().
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fail_malformed() {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

// The decimal length, the separator and the name of a symbol or section
// operand, all within the remaining text.
bool evaluator::operand_name(const char **cursor, std::size_t remaining, std::string *name) {
  // The cursor is on the s or S, which is skipped. For "s3:foo:#1" the loop reads 3, the colon is
  // passed, the name becomes "foo" and the cursor ends on the colon after it.
  const char *p = *cursor + 1;
  const char *end = *cursor + remaining;
  std::size_t len = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    len = len * 10 + static_cast<std::size_t>(*p - '0');
    // Tested after each digit, so len is below the limit before each multiplication and a long run
    // of digits cannot overflow it.
    if (len >= MAX_EXPRESSION_LENGTH) return fail_malformed();
    ++p;
  }
  if (p >= end) return fail_malformed();
  ++p;  // the separator
  // The name is taken by count, not by delimiter, so it may itself contain colons or operator
  // characters; the count must therefore fit in the text that is left.
  if (len > static_cast<std::size_t>(end - p)) return fail_malformed();
  name->assign(p, len);
  *cursor = p + len;
  return true;
}

// Arithmetic is done on the unsigned values, where overflow wraps instead of being undefined. The
// result is stored only on success.
bool evaluator::apply(op_kind kind, oxl_vma a, oxl_vma b, oxl_vma *result) const {
  const auto sa = static_cast<std::int64_t>(a);
  const auto sb = static_cast<std::int64_t>(b);
  oxl_vma r = 0;
  switch (kind) {
    case op_kind::negate: r = 0 - a; break;
    // C++ leaves shifts by the full width or more undefined, so they are answered separately. The
    // count is compared as unsigned even in signed mode, so a negative count also gives 0.
    case op_kind::shift_left: r = b > 63 ? 0 : a << b; break;
    case op_kind::shift_right:
      // A signed value keeps filling with its sign: -8 shifted by 70 gives all ones, and 8 shifted
      // by 70 gives 0.
      if (b > 63)
        r = is_signed && sa < 0 ? ~oxl_vma{0} : 0;
      else
        r = is_signed ? static_cast<oxl_vma>(sa >> b) : a >> b;
      break;
    case op_kind::equal: r = a == b; break;
    case op_kind::not_equal: r = a != b; break;
    case op_kind::less_equal: r = is_signed ? sa <= sb : a <= b; break;
    case op_kind::greater_equal: r = is_signed ? sa >= sb : a >= b; break;
    // Both operands were evaluated before this point, so there is no short circuit: an undefined
    // symbol on the right fails the expression even when the left side is zero.
    case op_kind::logical_and: r = a != 0 && b != 0; break;
    case op_kind::logical_or: r = a != 0 || b != 0; break;
    case op_kind::complement: r = ~a; break;
    case op_kind::logical_not: r = a == 0; break;
    case op_kind::multiply: r = a * b; break;
    case op_kind::divide:
    case op_kind::remainder:
      if (b == 0) {
        _oxl_emit_message("division by zero");
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      if (!is_signed)
        r = kind == op_kind::divide ? a / b : a % b;
      else if (sb == -1)
        // The one signed quotient that does not fit wraps to itself.
        r = kind == op_kind::divide ? 0 - a : 0;
      else
        r = static_cast<oxl_vma>(kind == op_kind::divide ? sa / sb : sa % sb);
      break;
    case op_kind::bit_xor: r = a ^ b; break;
    case op_kind::bit_or: r = a | b; break;
    case op_kind::bit_and: r = a & b; break;
    case op_kind::add: r = a + b; break;
    case op_kind::subtract: r = a - b; break;
    case op_kind::less: r = is_signed ? sa < sb : a < b; break;
    case op_kind::greater: r = is_signed ? sa > sb : a > b; break;
  }
  *result = r;
  return true;
}

// Reads one expression and moves the cursor just past it. With foo at 0x1000, "+:s3:foo:#10"
// matches the plus, reads foo as the first operand and hexadecimal 10 as the second, and yields
// 0x1010.
bool evaluator::evaluate(oxl_vma *result, const char **cursor, unsigned depth) {
  const char *text = *cursor;
  // Scanning stops one character past the limit, which is enough to tell an overlong text from one
  // of exactly the permitted length.
  const std::size_t remaining = strnlen(text, MAX_EXPRESSION_LENGTH + 1);
  // An empty text fails here, which is also how a missing operand is caught. The outermost call
  // has depth 0, so an operand below 256 nested operators is still accepted.
  if (remaining < 1 || remaining > MAX_EXPRESSION_LENGTH || depth > MAX_EXPRESSION_DEPTH)
    return fail_malformed();

  switch (text[0]) {
    case '.':
      *result = place;
      *cursor = text + 1;
      return true;
    case '#': {
      const char *p = text + 1;
      oxl_vma v = 0;
      // Digits are hexadecimal without a prefix: "#1F" gives 31. A lone '#' gives 0, and beyond 16
      // significant digits the highest ones are shifted out.
      for (int d; (d = hex_digit(*p)) >= 0; ++p) v = (v << 4) | static_cast<oxl_vma>(d);
      *result = v;
      *cursor = p;
      return true;
    }
    case 's':
    case 'S': {
      std::string name;
      if (!operand_name(cursor, remaining, &name)) return false;
      asection *sections = flinfo->output->sections;
      bool found;
      // The letter sets only which lookup goes first; the other is the fallback, so the choice
      // matters when a symbol and a section share a name.
      if (text[0] == 's')
        found = elf_expression_symbol_value(name.c_str(), input, flinfo, result, local_syms,
                                            local_count) ||
                elf_expression_section_value(name.c_str(), sections, result, input);
      else
        found = elf_expression_section_value(name.c_str(), sections, result, input) ||
                elf_expression_symbol_value(name.c_str(), input, flinfo, result, local_syms,
                                            local_count);
      if (found) return true;
      _oxl_emit_message("undefined %s reference in complex symbol: %s",
                        text[0] == 's' ? "symbol" : "section", name.c_str());
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    default: break;
  }

  // The first matching entry decides. A negative constant is written "0-:#5"; a bare "0" matches
  // nothing, since constants start with '#'.
  for (const op_entry &op : operators) {
    const std::size_t len = std::strlen(op.text);
    if (std::strncmp(text, op.text, len) != 0) continue;
    const char *p = text + len;
    if (*p == ':') ++p;
    oxl_vma a = 0;
    oxl_vma b = 0;
    if (!evaluate(&a, &p, depth + 1)) return false;
    if (op.binary) {
      // One character between the operands is skipped whatever it is. At the end of the text the
      // pointer stays on the NUL, so the next call sees an empty operand and fails.
      if (*p != '\0') ++p;
      if (!evaluate(&b, &p, depth + 1)) return false;
    }
    *cursor = p;
    return apply(op.kind, a, b, result);
  }
  _oxl_emit_message("unknown operator '%c' in complex symbol", text[0]);
  return fail_malformed();
}

}  // namespace

// Text after the expression is not an error here; the cursor shows the caller where reading
// stopped.
bool elf_evaluate_expression_symbol(oxl_vma *result, const char **cursor, oxl *input,
                                    elf_final_link_info *flinfo, oxl_vma place,
                                    Elf_Internal_Sym *local_syms, std::uint64_t local_count,
                                    bool is_signed) {
  evaluator ev{input, flinfo, place, local_syms, local_count, is_signed};
  return ev.evaluate(result, cursor, 0);
}

bool elf_expression_section_value(const char *name, asection *sections, oxl_vma *result,
                                  oxl *input) {
  // Whole names are tried over the entire list first, so a section really called "foo.end" wins
  // over the end of "foo".
  for (asection *s = sections; s != nullptr; s = s->next)
    if (s->name != nullptr && std::strcmp(s->name, name) == 0) {
      *result = s->vma;
      return true;
    }
  // The suffix ".end" asks for the address just past a section. With vma 0x1000, size 0x40 and one
  // byte per unit, ".text.end" gives 0x1040; the division turns the size into address units.
  for (asection *s = sections; s != nullptr; s = s->next) {
    if (s->name == nullptr) continue;
    const std::size_t len = std::strlen(s->name);
    // A match over len characters proves that name is at least that long, so name + len still
    // points into the string.
    if (std::strncmp(s->name, name, len) == 0 && std::strncmp(name + len, ".end", 4) == 0) {
      *result = s->vma + s->size / oxl_bytes_per_unit(input, s);
      return true;
    }
  }
  return false;
}

// Locals of the input are searched before the link's symbol table, so a local hides a global of
// the same name.
bool elf_expression_symbol_value(const char *name, oxl *input, elf_final_link_info *flinfo,
                                 oxl_vma *result, Elf_Internal_Sym *local_syms,
                                 std::uint64_t local_count) {
  const unsigned strtab = elf_data(input)->symbol_table_header.sh_link;
  for (std::uint64_t i = 0; i < local_count; ++i) {
    Elf_Internal_Sym *sym = &local_syms[i];
    // The binding sits in the upper four bits of st_info and is 0 for local symbols, so larger
    // values are not locals.
    if (sym->st_info > 15) continue;
    // A name outside the string table names nothing.
    const char *sym_name = oxl_elf_string_at(input, strtab, sym->st_name);
    if (sym_name == nullptr || std::strcmp(sym_name, name) != 0) continue;
    asection *sec = flinfo->local_sections != nullptr ? flinfo->local_sections[i] : nullptr;
    // A local without a place in the output is passed over rather than failing, so a later local
    // or a global of that name can still match.
    if (sec == nullptr || sec->output_section == nullptr) continue;
    *result = _oxl_elf_merged_local_value(flinfo->output, sym, &sec, 0) + sec->output_offset +
              sec->output_section->vma;
    return true;
  }
  oxl_link_hash_entry *h =
      oxl_find_link_symbol(flinfo->link_info->link_symbols, name, false, false, true);
  // Other kinds have no section and value to add up. Returning false without an error lets
  // evaluate() try its other lookup.
  if (h == nullptr || (h->kind != OXL_LINK_DEFINED && h->kind != OXL_LINK_DEFWEAK)) return false;
  asection *sec = h->ref.section;
  *result = h->val.value + sec->output_offset +
            (sec->output_section != nullptr ? sec->output_section->vma : 0);
  return true;
}
