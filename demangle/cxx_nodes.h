// The C++ demangler's tree: node kinds, the node record, the constant tables
// that nodes point into, and the parse state shared by the parser files.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demangle/demangle.h"

enum cxx_node_kind : std::uint32_t {
  CXX_NODE_NAME = 0,
  CXX_NODE_QUALIFIED = 1,
  CXX_NODE_LOCAL = 2,
  CXX_NODE_TYPED = 3,
  CXX_NODE_TEMPLATE = 4,
  CXX_NODE_TEMPLATE_PARAM = 5,
  CXX_NODE_FUNCTION_PARAM = 6,
  CXX_NODE_CTOR = 7,
  CXX_NODE_DTOR = 8,
  CXX_NODE_VTABLE = 9,
  CXX_NODE_VTT = 10,
  CXX_NODE_CONSTRUCTION_VTABLE = 11,
  CXX_NODE_TYPEINFO = 12,
  CXX_NODE_TYPEINFO_NAME = 13,
  CXX_NODE_TYPEINFO_FN = 14,
  CXX_NODE_THUNK = 15,
  CXX_NODE_VIRTUAL_THUNK = 16,
  CXX_NODE_COVARIANT_THUNK = 17,
  CXX_NODE_JAVA_CLASS = 18,
  CXX_NODE_GUARD = 19,
  CXX_NODE_TLS_INIT = 20,
  CXX_NODE_TLS_WRAPPER = 21,
  CXX_NODE_REF_TEMPORARY = 22,
  CXX_NODE_HIDDEN_ALIAS = 23,
  CXX_NODE_STD_ABBREV = 24,
  CXX_NODE_RESTRICT = 25,
  CXX_NODE_VOLATILE = 26,
  CXX_NODE_CONST = 27,
  CXX_NODE_RESTRICT_MEMBER = 28,
  CXX_NODE_VOLATILE_MEMBER = 29,
  CXX_NODE_CONST_MEMBER = 30,
  CXX_NODE_LVALUE_REF_MEMBER = 31,
  CXX_NODE_RVALUE_REF_MEMBER = 32,
  CXX_NODE_EXPLICIT_OBJECT_MEMBER = 33,
  CXX_NODE_VENDOR_QUALIFIER = 34,
  CXX_NODE_POINTER = 35,
  CXX_NODE_LVALUE_REF = 36,
  CXX_NODE_RVALUE_REF = 37,
  CXX_NODE_COMPLEX = 38,
  CXX_NODE_IMAGINARY = 39,
  CXX_NODE_BUILTIN = 40,
  CXX_NODE_VENDOR_TYPE = 41,
  CXX_NODE_FUNCTION_TYPE = 42,
  CXX_NODE_ARRAY_TYPE = 43,
  CXX_NODE_MEMBER_POINTER = 44,
  CXX_NODE_FIXED_POINT = 45,
  CXX_NODE_VECTOR_TYPE = 46,
  CXX_NODE_ARG_LIST = 47,
  CXX_NODE_TEMPLATE_ARG_LIST = 48,
  CXX_NODE_TEMPLATE_PARAM_OBJECT = 49,
  CXX_NODE_INIT_LIST = 50,
  CXX_NODE_OPERATOR = 51,
  CXX_NODE_VENDOR_OPERATOR = 52,
  CXX_NODE_CAST = 53,
  CXX_NODE_CONVERSION = 54,
  CXX_NODE_NULLARY_EXPR = 55,
  CXX_NODE_UNARY_EXPR = 56,
  CXX_NODE_BINARY_EXPR = 57,
  CXX_NODE_BINARY_OPERANDS = 58,
  CXX_NODE_TERNARY_EXPR = 59,
  CXX_NODE_TERNARY_OPERANDS_1 = 60,
  CXX_NODE_TERNARY_OPERANDS_2 = 61,
  CXX_NODE_LITERAL = 62,
  CXX_NODE_NEGATIVE_LITERAL = 63,
  CXX_NODE_VENDOR_EXPR = 64,
  CXX_NODE_JAVA_RESOURCE = 65,
  CXX_NODE_NAME_SEQUENCE = 66,
  CXX_NODE_CHARACTER = 67,
  CXX_NODE_NUMBER = 68,
  CXX_NODE_DECLTYPE = 69,
  CXX_NODE_GLOBAL_CTORS = 70,
  CXX_NODE_GLOBAL_DTORS = 71,
  CXX_NODE_LAMBDA = 72,
  CXX_NODE_DEFAULT_ARG = 73,
  CXX_NODE_UNNAMED_TYPE = 74,
  CXX_NODE_TRANSACTION_CLONE = 75,
  CXX_NODE_NON_TRANSACTION_CLONE = 76,
  CXX_NODE_PACK_EXPANSION = 77,
  CXX_NODE_ABI_TAG = 78,
  CXX_NODE_TRANSACTION_SAFE = 79,
  CXX_NODE_CLONE = 80,
  CXX_NODE_FRIEND = 81,
  CXX_NODE_NOEXCEPT = 82,
  CXX_NODE_THROW_SPEC = 83,
  CXX_NODE_STRUCTURED_BINDING = 84,
  CXX_NODE_MODULE = 85,
  CXX_NODE_MODULE_PARTITION = 86,
  CXX_NODE_MODULE_ENTITY = 87,
  CXX_NODE_MODULE_INIT = 88,
  CXX_NODE_TEMPLATE_HEAD = 89,
  CXX_NODE_TYPE_PARAM_DECL = 90,
  CXX_NODE_VALUE_PARAM_DECL = 91,
  CXX_NODE_TEMPLATE_PARAM_DECL = 92,
  CXX_NODE_PACK_PARAM_DECL = 93,
  CXX_NODE_CONSTRAINTS = 94,
  CXX_NODE_EXTENDED_BUILTIN = 95,
};
constexpr std::uint32_t CXX_NODE_KIND_COUNT = 96;

enum cxx_builtin_print_class : std::int32_t {
  CXX_PRINT_DEFAULT = 0,
  CXX_PRINT_INT = 1,
  CXX_PRINT_UNSIGNED = 2,
  CXX_PRINT_LONG = 3,
  CXX_PRINT_UNSIGNED_LONG = 4,
  CXX_PRINT_LONG_LONG = 5,
  CXX_PRINT_UNSIGNED_LONG_LONG = 6,
  CXX_PRINT_BOOL = 7,
  CXX_PRINT_FLOAT = 8,
  CXX_PRINT_VOID = 9,
};

struct cxx_builtin_type_row {
  const char *name;
  std::int32_t name_len;
  const char *java_name;
  std::int32_t java_name_len;
  cxx_builtin_print_class print_class;
};

// Rows 0-25 by code letter minus 'a' (k, p, q, r, u empty); 26-35 the "D"
// codes.
extern const cxx_builtin_type_row cxx_builtin_types[36];

struct cxx_operator_row {
  const char *code;  // two characters; NULL in the end row
  const char *name;
  std::int32_t name_len;
  std::int32_t args;
};

constexpr int CXX_OPERATOR_COUNT = 73;
extern const cxx_operator_row cxx_operator_table[CXX_OPERATOR_COUNT + 1];

struct cxx_std_abbrev_row {
  char letter;
  const char *short_text;
  std::int32_t short_len;
  const char *full_text;
  std::int32_t full_len;
  const char *last_name;  // NULL for "St"
  std::int32_t last_name_len;
};

extern const cxx_std_abbrev_row cxx_std_abbrevs[7];

struct cxx_node {
  std::uint32_t kind;
  std::int32_t printing_mark;
  std::int32_t counting_mark;
  union {
    struct {
      cxx_node *left;
      cxx_node *right;
    } pair;
    struct {
      const char *text;
      std::int32_t len;
    } s;
    struct {
      const cxx_builtin_type_row *row;
      std::int16_t bits;
      char suffix;
    } builtin;
    struct {
      const cxx_operator_row *row;
    } op;
    struct {
      std::int32_t args;
      cxx_node *name;
    } vendor_op;
    struct {
      std::int32_t kind;
      cxx_node *name;
    } ctor;
    std::int64_t index;
    std::int32_t number;
    std::int32_t character;
    struct {
      cxx_node *sub;
      std::int32_t num;
    } numbered;
  } u;
};

inline cxx_node *cxx_left(const cxx_node *n) { return n->u.pair.left; }
inline cxx_node *cxx_right(const cxx_node *n) { return n->u.pair.right; }

// Kinds 28-33, 79, 82, 83: the qualifiers that belong to a member function's
// implicit object rather than to a type.
inline bool cxx_is_member_qualifier(const cxx_node *n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    case CXX_NODE_RESTRICT_MEMBER:
    case CXX_NODE_VOLATILE_MEMBER:
    case CXX_NODE_CONST_MEMBER:
    case CXX_NODE_LVALUE_REF_MEMBER:
    case CXX_NODE_RVALUE_REF_MEMBER:
    case CXX_NODE_EXPLICIT_OBJECT_MEMBER:
    case CXX_NODE_TRANSACTION_SAFE:
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
      return true;
    default:
      return false;
  }
}

// The parser's recursion depth is capped even when the caller lifts the
// input-length limit: a long run of nesting characters must not exhaust the
// stack.
constexpr int CXX_PARSE_DEPTH_MAX = 4096;

// How many characters, per character of the name, the conversion operator's
// lookahead may read again before the demangling fails. Real names give back
// a few short argument lists at most.
constexpr std::size_t CXX_GIVE_BACK_PER_CHAR = 8;
constexpr std::size_t CXX_GIVE_BACK_BASE = 1024;

struct cxx_parse_state {
  const char *input_start;
  const char *input_end;
  demangle_option_bits options;
  const char *cursor;
  cxx_node *nodes;
  std::size_t nodes_used;
  std::size_t node_capacity;
  cxx_node **subs;
  std::size_t subs_used;
  std::size_t subs_capacity;
  cxx_node *last_name;
  int expression_flag;
  int conversion_flag;
  int unresolved_state;
  int function_type_depth;
  int parse_depth;
  // Characters read and then given back by the conversion operator's
  // lookahead. Nested conversions inside its argument list are re-read each
  // time an outer one gives back, so without a cap the work doubles per level.
  std::size_t given_back;
  std::size_t give_back_max;
  // Template parameter references made; without one, no reference to a
  // template parameter exists and the printer needs no saved scopes.
  std::size_t template_params_made;
  // Lvalue and rvalue reference nodes made; without one, or without a
  // template parameter, no reference to a template parameter exists.
  std::size_t references_made;
};

// Node construction (an exhausted node array yields none). Every rule of
// the grammar makes nodes, so taking one and the generic and name nodes
// are inline: the kind is mostly a constant where a node is made, and the
// check of its children then folds to the one it needs.
[[gnu::always_inline]] inline cxx_node *cxx_take_node(cxx_parse_state *st, cxx_node_kind kind) {
  if (st->nodes == nullptr || st->nodes_used >= st->node_capacity) return nullptr;
  cxx_node *n = &st->nodes[st->nodes_used++];
  if (kind == CXX_NODE_TEMPLATE_PARAM) ++st->template_params_made;
  if (kind == CXX_NODE_LVALUE_REF || kind == CXX_NODE_RVALUE_REF) ++st->references_made;
  n->kind = kind;
  n->printing_mark = 0;
  n->counting_mark = 0;
  n->u.pair.left = nullptr;
  n->u.pair.right = nullptr;
  return n;
}

// Which children a generic node of each kind needs; the kinds with a
// payload of their own are never made as generic nodes.
enum class cxx_children_rule : std::uint8_t { left, both, any, right, refused };

constexpr cxx_children_rule cxx_children_rule_of(std::uint32_t kind) {
  switch (kind) {
    case CXX_NODE_QUALIFIED:
    case CXX_NODE_LOCAL:
    case CXX_NODE_TYPED:
    case CXX_NODE_TEMPLATE:
    case CXX_NODE_CONSTRUCTION_VTABLE:
    case CXX_NODE_VENDOR_QUALIFIER:
    case CXX_NODE_MEMBER_POINTER:
    case CXX_NODE_VECTOR_TYPE:
    case CXX_NODE_UNARY_EXPR:
    case CXX_NODE_BINARY_EXPR:
    case CXX_NODE_BINARY_OPERANDS:
    case CXX_NODE_TERNARY_EXPR:
    case CXX_NODE_TERNARY_OPERANDS_1:
    case CXX_NODE_LITERAL:
    case CXX_NODE_NEGATIVE_LITERAL:
    case CXX_NODE_VENDOR_EXPR:
    case CXX_NODE_NAME_SEQUENCE:
    case CXX_NODE_ABI_TAG:
    case CXX_NODE_CLONE:
    case CXX_NODE_MODULE_ENTITY:
    case CXX_NODE_CONSTRAINTS:
      return cxx_children_rule::both;
    case CXX_NODE_RESTRICT:
    case CXX_NODE_VOLATILE:
    case CXX_NODE_CONST:
    case CXX_NODE_RESTRICT_MEMBER:
    case CXX_NODE_VOLATILE_MEMBER:
    case CXX_NODE_CONST_MEMBER:
    case CXX_NODE_LVALUE_REF_MEMBER:
    case CXX_NODE_RVALUE_REF_MEMBER:
    case CXX_NODE_EXPLICIT_OBJECT_MEMBER:
    case CXX_NODE_FUNCTION_TYPE:
    case CXX_NODE_ARG_LIST:
    case CXX_NODE_TEMPLATE_ARG_LIST:
    case CXX_NODE_TRANSACTION_SAFE:
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
    case CXX_NODE_TYPE_PARAM_DECL:
      return cxx_children_rule::any;
    case CXX_NODE_ARRAY_TYPE:
    case CXX_NODE_INIT_LIST:
    case CXX_NODE_MODULE:
    case CXX_NODE_MODULE_PARTITION:
      return cxx_children_rule::right;
    case CXX_NODE_NAME:
    case CXX_NODE_TEMPLATE_PARAM:
    case CXX_NODE_FUNCTION_PARAM:
    case CXX_NODE_CTOR:
    case CXX_NODE_DTOR:
    case CXX_NODE_STD_ABBREV:
    case CXX_NODE_BUILTIN:
    case CXX_NODE_FIXED_POINT:
    case CXX_NODE_OPERATOR:
    case CXX_NODE_VENDOR_OPERATOR:
    case CXX_NODE_CHARACTER:
    case CXX_NODE_NUMBER:
    case CXX_NODE_LAMBDA:
    case CXX_NODE_DEFAULT_ARG:
    case CXX_NODE_UNNAMED_TYPE:
    case CXX_NODE_EXTENDED_BUILTIN:
      return cxx_children_rule::refused;
    default:
      return kind < CXX_NODE_KIND_COUNT ? cxx_children_rule::left : cxx_children_rule::refused;
  }
}

struct cxx_children_rule_table {
  cxx_children_rule rule[CXX_NODE_KIND_COUNT] = {};
  constexpr cxx_children_rule_table() {
    for (std::uint32_t kind = 0; kind < CXX_NODE_KIND_COUNT; ++kind) rule[kind] = cxx_children_rule_of(kind);
  }
};
inline constexpr cxx_children_rule_table cxx_children_rules;

// A missing child means a sub-rule failed, and the failure propagates by
// refusing the node.
[[gnu::always_inline]] inline cxx_node *cxx_new_node(cxx_parse_state *st, cxx_node_kind kind, cxx_node *left,
                                                     cxx_node *right) {
  if (kind >= CXX_NODE_KIND_COUNT) return nullptr;
  switch (cxx_children_rules.rule[kind]) {
    case cxx_children_rule::both:
      if (left == nullptr || right == nullptr) return nullptr;
      break;
    case cxx_children_rule::any:
      break;
    case cxx_children_rule::right:
      if (right == nullptr) return nullptr;
      break;
    case cxx_children_rule::left:
      if (left == nullptr) return nullptr;
      break;
    case cxx_children_rule::refused:
      return nullptr;
  }
  cxx_node *n = cxx_take_node(st, kind);
  if (n == nullptr) return nullptr;
  n->u.pair.left = left;
  n->u.pair.right = right;
  return n;
}

// A refused name still uses up the node it took: how many nodes are used
// decides where a long name's array runs out.
inline cxx_node *cxx_new_name_node(cxx_parse_state *st, const char *text, std::int64_t length) {
  cxx_node *n = cxx_take_node(st, CXX_NODE_NAME);
  if (n == nullptr || text == nullptr || length < 1 || length > INT32_MAX) return nullptr;
  n->u.s.text = text;
  n->u.s.len = static_cast<std::int32_t>(length);
  return n;
}

// length is the text's strlen: input_end points at its NUL.
void cxx_parse_state_init(const char *text, demangle_option_bits options, std::size_t length,
                          cxx_parse_state *state);

cxx_node *cxx_new_std_abbrev_node(cxx_parse_state *st, const char *text, std::int32_t length);
cxx_node *cxx_new_builtin_node(cxx_parse_state *st, const cxx_builtin_type_row *row);
cxx_node *cxx_new_extended_builtin_node(cxx_parse_state *st, const cxx_builtin_type_row *row,
                                        int bits, char suffix);
cxx_node *cxx_new_operator_node(cxx_parse_state *st, const cxx_operator_row *row);
cxx_node *cxx_new_vendor_operator_node(cxx_parse_state *st, int args, cxx_node *name);
cxx_node *cxx_new_ctor_node(cxx_parse_state *st, int kind, cxx_node *name);
cxx_node *cxx_new_dtor_node(cxx_parse_state *st, int kind, cxx_node *name);
cxx_node *cxx_new_index_node(cxx_parse_state *st, cxx_node_kind kind, std::int64_t index);
cxx_node *cxx_new_number_node(cxx_parse_state *st, cxx_node_kind kind, std::int32_t value);
cxx_node *cxx_new_numbered_node(cxx_parse_state *st, cxx_node_kind kind, cxx_node *sub,
                                std::int32_t number);

int cxx_fill_name_node(cxx_node *node, const char *text, int length);
int cxx_fill_vendor_operator_node(cxx_node *node, int args, cxx_node *name);
int cxx_fill_ctor_node(cxx_node *node, int kind, cxx_node *name);
int cxx_fill_dtor_node(cxx_node *node, int kind, cxx_node *name);

// Cursor helpers: the text is NUL-terminated and the cursor never passes the
// NUL, so looking ahead past the end gives '\0'.
inline char cxx_peek(const cxx_parse_state *st) { return *st->cursor; }
inline char cxx_peek_next(const cxx_parse_state *st) {
  return st->cursor[0] == '\0' ? '\0' : st->cursor[1];
}
inline void cxx_advance(cxx_parse_state *st, std::size_t n) {
  if (n == 1) {
    if (*st->cursor != '\0') ++st->cursor;
    return;
  }
  // Skipping an identifier: as many characters as are there, up to n. The
  // text's NUL is at input_end (its length is the text's strlen), so what
  // is left is known without looking for the NUL.
  const std::size_t left = static_cast<std::size_t>(st->input_end - st->cursor);
  st->cursor += n < left ? n : left;
}
inline char cxx_next(cxx_parse_state *st) {
  char c = *st->cursor;
  if (c != '\0') ++st->cursor;
  return c;
}
inline bool cxx_check_char(cxx_parse_state *st, char c) {
  if (*st->cursor != c) return false;
  ++st->cursor;
  return true;
}
inline bool cxx_is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool cxx_is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool cxx_is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Counts recursion through the grammar's self-embedding rules.
struct cxx_depth_guard {
  cxx_parse_state *st;
  bool ok;
  explicit cxx_depth_guard(cxx_parse_state *s) : st(s), ok(++s->parse_depth <= CXX_PARSE_DEPTH_MAX) {}
  ~cxx_depth_guard() { --st->parse_depth; }
  cxx_depth_guard(const cxx_depth_guard &) = delete;
  cxx_depth_guard &operator=(const cxx_depth_guard &) = delete;
};

// Grammar rules (one per function; each returns none on failure).
cxx_node *cxx_parse_mangled_name(cxx_parse_state *st, int top_level);
cxx_node *cxx_parse_encoding(cxx_parse_state *st, int top_level);
// <number> ::= [n] <decimal digits>; an overflow gives -1, keeping what was
// read consumed. Inline: every identifier's length is one.
inline int cxx_parse_signed_number(cxx_parse_state *st) {
  bool negative = cxx_check_char(st, 'n');
  long long value = 0;
  while (cxx_is_digit(cxx_peek(st))) {
    value = value * 10 + (cxx_peek(st) - '0');
    if (value > INT_MAX) return -1;
    cxx_advance(st, 1);
  }
  return negative ? static_cast<int>(-value) : static_cast<int>(value);
}
int cxx_parse_compact_number(cxx_parse_state *st);
int cxx_parse_call_offset(cxx_parse_state *st, char letter);
cxx_node *cxx_parse_special_name(cxx_parse_state *st);

cxx_node *cxx_parse_name(cxx_parse_state *st, int substitutable);
cxx_node *cxx_parse_prefix(cxx_parse_state *st, int substitutable);
cxx_node *cxx_parse_unqualified_name(cxx_parse_state *st, cxx_node *scope, cxx_node *module);
cxx_node *cxx_parse_source_name(cxx_parse_state *st);
int cxx_parse_discriminator(cxx_parse_state *st);
cxx_node *cxx_parse_lambda(cxx_parse_state *st);
cxx_node *cxx_parse_unnamed_type(cxx_parse_state *st);
cxx_node *cxx_parse_template_param_decl(cxx_parse_state *st, int *bad);

cxx_node *cxx_parse_type(cxx_parse_state *st);
cxx_node **cxx_parse_qualifiers(cxx_parse_state *st, cxx_node **place, int member);
cxx_node *cxx_parse_function_type(cxx_parse_state *st);
cxx_node *cxx_parse_parameter_list(cxx_parse_state *st);
cxx_node *cxx_parse_vector_type(cxx_parse_state *st);

cxx_node *cxx_parse_template_arg(cxx_parse_state *st);
cxx_node *cxx_parse_template_args(cxx_parse_state *st);
cxx_node *cxx_parse_literal(cxx_parse_state *st);
cxx_node *cxx_parse_operator_name(cxx_parse_state *st);
cxx_node *cxx_parse_expression(cxx_parse_state *st);
cxx_node *cxx_parse_expression_flagged(cxx_parse_state *st);
cxx_node *cxx_parse_expression_list(cxx_parse_state *st, char terminator);

cxx_node *cxx_parse_substitution(cxx_parse_state *st, int prefix);
cxx_node *cxx_parse_template_param(cxx_parse_state *st);
// Inline: every name, prefix and type of a name is recorded, most in a
// few instructions.
inline bool cxx_add_substitution(cxx_parse_state *st, cxx_node *node) {
  if (node == nullptr || st->subs == nullptr || st->subs_used >= st->subs_capacity) return false;
  st->subs[st->subs_used++] = node;
  return true;
}
