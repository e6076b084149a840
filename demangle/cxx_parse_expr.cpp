// The expression layer of the C++ grammar: template arguments and argument
// lists, literals, operator names and expressions of every arity.
#include <climits>
#include <cstring>

#include "demangle/cxx_nodes.h"

// The kind is tested first because the operator row belongs to operator nodes only. Casts and
// vendor operators therefore match no code, and callers can pass them without a check of their
// own.
static bool cxx_code_is(const cxx_node *op, const char *code) {
  return op->kind == CXX_NODE_OPERATOR && std::memcmp(op->u.op.row->code, code, 2) == 0;
}

// The flag makes "cv" read as a cast instead of the name of a conversion operator. It is put back
// on failure as well as success, so a surrounding name parse keeps its own reading.
cxx_node *cxx_parse_expression_flagged(cxx_parse_state *st) {
  int saved = st->expression_flag;
  st->expression_flag = 1;
  cxx_node *e = cxx_parse_expression(st);
  st->expression_flag = saved;
  return e;
}

// <template-arg> ::= <type> | X <expression> E | <expr-primary> | J <template-arg>* E
cxx_node *cxx_parse_template_arg(cxx_parse_state *st) {
  switch (cxx_peek(st)) {
    case 'X': {
      cxx_advance(st, 1);
      cxx_node *e = cxx_parse_expression_flagged(st);
      // The E belongs to the X and not to the expression, so it has to be consumed here.
      if (e == nullptr || !cxx_check_char(st, 'E')) return nullptr;
      return e;
    }
    case 'L':
      return cxx_parse_literal(st);
    case 'I':
    case 'J':
      // A nested pack is an argument list in itself. The letter is skipped first because the list
      // reader expects it to be gone, and the whole list then counts as one argument.
      cxx_advance(st, 1);
      return cxx_parse_template_args(st);
    default:
      return cxx_parse_type(st);
  }
}

// <template-args> ::= I <template-arg>+ [Q <requires-clause expr>] E
// (called with the opening letter already read).
cxx_node *cxx_parse_template_args(cxx_parse_state *st) {
  cxx_depth_guard guard(st);
  if (!guard.ok) return nullptr;
  // An empty list is a node with two null children, since a null result would mean failure to the
  // callers.
  if (cxx_check_char(st, 'E')) return cxx_new_node(st, CXX_NODE_TEMPLATE_ARG_LIST, nullptr, nullptr);
  // Names inside the arguments overwrite last_name, which constructors and destructors use for
  // their class. In "N3FooI3BarEC1E" the constructor must be named Foo, so the value from before
  // the list is restored at the end.
  cxx_node *saved_last_name = st->last_name;
  cxx_node *first = nullptr;
  // The tail points at the slot for the next node: first the head, then the right child of the
  // last node. The list keeps input order without a special case for its first element.
  cxx_node **tail = &first;
  while (cxx_peek(st) != 'Q' && cxx_peek(st) != 'E') {
    cxx_node *arg = cxx_parse_template_arg(st);
    if (arg == nullptr) return nullptr;
    cxx_node *node = cxx_new_node(st, CXX_NODE_TEMPLATE_ARG_LIST, arg, nullptr);
    if (node == nullptr) return nullptr;
    *tail = node;
    tail = &node->u.pair.right;
  }
  cxx_node *ret = first;
  if (cxx_check_char(st, 'Q')) {
    // The constraint wraps the finished list, so a caller may receive a constraints node in place
    // of a list node.
    ret = cxx_new_node(st, CXX_NODE_CONSTRAINTS, first, cxx_parse_expression_flagged(st));
    if (ret == nullptr) return nullptr;
  }
  if (!cxx_check_char(st, 'E')) return nullptr;
  st->last_name = saved_last_name;
  return ret;
}

// <expr-primary> ::= L <type> [n] <value> E | L <mangled-name> E | L Dn E
cxx_node *cxx_parse_literal(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'L')) return nullptr;
  cxx_node *ret;
  char c = cxx_peek(st);
  if (c == '_' || c == 'Z') {
    // An underscore only makes sense here as the start of "_Z", so another character after it
    // fails at once.
    if (c == '_' && cxx_peek_next(st) != 'Z') return nullptr;
    ret = cxx_parse_mangled_name(st, 0);
  } else {
    cxx_node *type = cxx_parse_type(st);
    if (type == nullptr) return nullptr;
    // One row of the builtin table may be closed by E with no value, and the type then stands for
    // the literal. The row is recognised by its address, so this index must follow any reordering
    // of the table.
    if (type->kind == CXX_NODE_BUILTIN && type->u.builtin.row == &cxx_builtin_types[33] &&
        cxx_check_char(st, 'E'))
      return type;
    // The sign goes into the node kind and not the text: "Lin5E" becomes a negative literal of
    // type int with the value "5".
    cxx_node_kind kind = cxx_check_char(st, 'n') ? CXX_NODE_NEGATIVE_LITERAL : CXX_NODE_LITERAL;
    const char *from = st->cursor;
    // The value is kept as raw text up to the E and never converted, so its size has no limit
    // here.
    while (cxx_peek(st) != 'E') {
      if (cxx_peek(st) == '\0') return nullptr;
      cxx_advance(st, 1);
    }
    cxx_node *value = cxx_new_name_node(st, from, st->cursor - from);
    ret = cxx_new_node(st, kind, type, value);
  }
  if (ret == nullptr || !cxx_check_char(st, 'E')) return nullptr;
  return ret;
}

// <operator-name> ::= <two-letter code> | cv <type> | v <digit> <source-name>
cxx_node *cxx_parse_operator_name(cxx_parse_state *st) {
  char c1 = cxx_next(st);
  // The second letter is read only if there was a first, so the cursor does not step past the
  // terminator.
  char c2 = c1 == '\0' ? '\0' : cxx_next(st);
  // The digit is the operand count and the name follows it: "v23foo" is the vendor operator foo
  // with two operands.
  if (c1 == 'v' && cxx_is_digit(c2))
    return cxx_new_vendor_operator_node(st, c2 - '0', cxx_parse_source_name(st));
  if (c1 == 'c' && c2 == 'v') {
    // Outside an expression "cv" names a conversion operator, inside one it is a cast. The type is
    // parsed with conversion_flag set to match, and the old value returns afterwards because these
    // can nest.
    int saved = st->conversion_flag;
    st->conversion_flag = !st->expression_flag;
    cxx_node *type = cxx_parse_type(st);
    cxx_node *ret = cxx_new_node(st, st->conversion_flag ? CXX_NODE_CONVERSION : CXX_NODE_CAST,
                                 type, nullptr);
    st->conversion_flag = saved;
    return ret;
  }
  // A binary search over [low, high). The table must stay sorted by first and then second letter,
  // since a row out of order would no longer be found.
  int low = 0;
  int high = CXX_OPERATOR_COUNT;
  while (low != high) {
    int probe = low + (high - low) / 2;
    const cxx_operator_row *row = &cxx_operator_table[probe];
    if (c1 == row->code[0] && c2 == row->code[1]) return cxx_new_operator_node(st, row);
    if (c1 < row->code[0] || (c1 == row->code[0] && c2 < row->code[1]))
      high = probe;
    else
      low = probe + 1;
  }
  return nullptr;
}

// <expression> list up to a terminator; an immediate terminator is the empty
// list.
cxx_node *cxx_parse_expression_list(cxx_parse_state *st, char terminator) {
  // The empty list is again a node without children, which keeps "no arguments" apart from a
  // failed parse.
  if (cxx_check_char(st, terminator)) return cxx_new_node(st, CXX_NODE_ARG_LIST, nullptr, nullptr);
  cxx_node *first = nullptr;
  cxx_node **tail = &first;
  // The terminator is looked for after each expression, so there are no separators. Calls end the
  // list with E, and the placement part of a new expression ends it with an underscore.
  do {
    cxx_node *e = cxx_parse_expression_flagged(st);
    if (e == nullptr) return nullptr;
    cxx_node *node = cxx_new_node(st, CXX_NODE_ARG_LIST, e, nullptr);
    if (node == nullptr) return nullptr;
    *tail = node;
    tail = &node->u.pair.right;
  } while (!cxx_check_char(st, terminator));
  return first;
}

static cxx_node *cxx_parse_name_with_args(cxx_parse_state *st, cxx_node *name) {
  if (name == nullptr) return nullptr;
  if (!cxx_check_char(st, 'I')) return name;
  return cxx_new_node(st, CXX_NODE_TEMPLATE, name, cxx_parse_template_args(st));
}

// <unresolved-name> after "sr": the new reading takes a prefix as scope and
// marks the state so that a failed demangling is retried once with the old
// reading, where the scope is a type.
static cxx_node *cxx_parse_unresolved_name(cxx_parse_state *st) {
  cxx_advance(st, 2);
  char c = cxx_peek(st);
  cxx_node *scope;
  // A nonzero state allows the prefix reading, and only for these first letters. Setting it to -1
  // records that the reading was used, so the code driving the retry can tell.
  if (st->unresolved_state != 0 &&
      (cxx_is_digit(c) || cxx_is_lower(c) || c == 'C' || c == 'L' || c == 'U')) {
    st->unresolved_state = -1;
    scope = cxx_parse_prefix(st, 0);
    // The prefix reader succeeds only with the cursor on its closing E and leaves it unread, so it
    // is consumed here before the member name.
    cxx_check_char(st, 'E');
  } else {
    scope = cxx_parse_type(st);
  }
  if (scope == nullptr) return nullptr;
  return cxx_parse_name_with_args(st, cxx_parse_unqualified_name(st, scope, nullptr));
}

static cxx_node *cxx_parse_unary(cxx_parse_state *st, cxx_node *op) {
  bool suffix = false;
  // Increment and decrement share one code for both positions. An underscore after the code marks
  // the prefix form, and its absence the suffix form.
  if (cxx_code_is(op, "pp") || cxx_code_is(op, "mm")) suffix = !cxx_check_char(st, '_');
  cxx_node *operand;
  // A cast followed by an underscore takes a whole argument list closed by E. Without the
  // underscore it has exactly one operand.
  if (op->kind == CXX_NODE_CAST && cxx_check_char(st, '_'))
    operand = cxx_parse_expression_list(st, 'E');
  else if (cxx_code_is(op, "sP"))
    operand = cxx_parse_template_args(st);
  else
    operand = cxx_parse_expression(st);
  if (operand == nullptr) return nullptr;
  // The suffix form is marked by pairing the operand with itself. Both children are the same node,
  // so a walk over this tree meets it twice.
  if (suffix) operand = cxx_new_node(st, CXX_NODE_BINARY_OPERANDS, operand, operand);
  return cxx_new_node(st, CXX_NODE_UNARY_EXPR, op, operand);
}

static cxx_node *cxx_parse_binary(cxx_parse_state *st, cxx_node *op) {
  // The branches below read the operator row, which a vendor operator does not have, so one with
  // two operands fails here.
  if (op->kind != CXX_NODE_OPERATOR) return nullptr;
  const char *code = op->u.op.row->code;
  cxx_node *first;
  // The named casts put their target type first and the expression second.
  if (cxx_code_is(op, "dc") || cxx_code_is(op, "sc") || cxx_code_is(op, "cc") ||
      cxx_code_is(op, "rc"))
    first = cxx_parse_type(st);
  else if (code[0] == 'f')
    first = cxx_parse_operator_name(st);
  else if (cxx_code_is(op, "di"))
    first = cxx_parse_unqualified_name(st, nullptr, nullptr);
  else
    first = cxx_parse_expression(st);
  if (first == nullptr) return nullptr;
  cxx_node *second;
  // A call has a callee and then arguments up to E. "cl1fLi1EE" gives f with a list holding the
  // literal 1, and the last E closes the call.
  if (cxx_code_is(op, "cl")) {
    second = cxx_parse_expression_list(st, 'E');
  } else if (cxx_code_is(op, "dt") || cxx_code_is(op, "pt")) {
    char c = cxx_peek(st);
    char n = cxx_peek_next(st);
    // After a dot or arrow comes a plain member name with optional template arguments. Only "sr"
    // or "gs" starts a qualified form, which needs the full expression reader.
    if ((c == 's' && n == 'r') || (c == 'g' && n == 's'))
      second = cxx_parse_expression(st);
    else
      second = cxx_parse_name_with_args(st, cxx_parse_unqualified_name(st, nullptr, nullptr));
  } else {
    second = cxx_parse_expression(st);
  }
  return cxx_new_node(st, CXX_NODE_BINARY_EXPR, op,
                      cxx_new_node(st, CXX_NODE_BINARY_OPERANDS, first, second));
}

static cxx_node *cxx_parse_ternary(cxx_parse_state *st, cxx_node *op) {
  // As with two operands, a vendor operator has no row to read and is refused.
  if (op->kind != CXX_NODE_OPERATOR) return nullptr;
  const char *code = op->u.op.row->code;
  cxx_node *first;
  cxx_node *second;
  cxx_node *third;
  if (cxx_code_is(op, "qu") || cxx_code_is(op, "dX")) {
    first = cxx_parse_expression(st);
    if (first == nullptr) return nullptr;
    second = cxx_parse_expression(st);
    if (second == nullptr) return nullptr;
    third = cxx_parse_expression(st);
    if (third == nullptr) return nullptr;
  } else if (code[0] == 'f') {
    first = cxx_parse_operator_name(st);
    if (first == nullptr) return nullptr;
    second = cxx_parse_expression(st);
    if (second == nullptr) return nullptr;
    third = cxx_parse_expression(st);
    if (third == nullptr) return nullptr;
  } else if (cxx_code_is(op, "nw") || cxx_code_is(op, "na")) {
    // The placement list always comes first and may be empty. "nw_iE" has no placement, the type
    // int and no initializer, while "nw_ipiLi5EE" adds the initializer list (5).
    first = cxx_parse_expression_list(st, '_');
    if (first == nullptr) return nullptr;
    second = cxx_parse_type(st);
    if (second == nullptr) return nullptr;
    if (cxx_check_char(st, 'E')) {
      // A null third operand means that no initializer was written, which differs from an empty
      // list.
      third = nullptr;
    } else if (cxx_peek(st) == 'p' && cxx_peek_next(st) == 'i') {
      cxx_advance(st, 2);
      third = cxx_parse_expression_list(st, 'E');
      if (third == nullptr) return nullptr;
    } else if (cxx_peek(st) == 'i' && cxx_peek_next(st) == 'l') {
      // The "il" stays in the input because the expression reader handles it and takes the closing
      // E along with it.
      third = cxx_parse_expression(st);
      if (third == nullptr) return nullptr;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  // A node has two children, so three operands are nested as (first, (second, third)), with the
  // operator on the left of the outer node.
  cxx_node *rest = cxx_new_node(st, CXX_NODE_TERNARY_OPERANDS_2, second, third);
  return cxx_new_node(st, CXX_NODE_TERNARY_EXPR, op,
                      cxx_new_node(st, CXX_NODE_TERNARY_OPERANDS_1, first, rest));
}

// <expression> ::= <operator> <operands> | <template-param> | <function-param>
//              ::= sr ... | sp <expr> | il/tl ... E | u ... E | <expr-primary>
cxx_node *cxx_parse_expression(cxx_parse_state *st) {
  // Operands lead straight back here, so the guard limits the depth that the input can force.
  cxx_depth_guard guard(st);
  if (!guard.ok) return nullptr;
  char c = cxx_peek(st);
  char n = cxx_peek_next(st);
  if (c == 'L') return cxx_parse_literal(st);
  if (c == 'T') return cxx_parse_template_param(st);
  // "sr" and "sp" are caught before the operator lookup because their operands do not follow the
  // general operand counts.
  if (c == 's' && n == 'r') return cxx_parse_unresolved_name(st);
  if (c == 's' && n == 'p') {
    cxx_advance(st, 2);
    return cxx_new_node(st, CXX_NODE_PACK_EXPANSION, cxx_parse_expression(st), nullptr);
  }
  if (c == 'f' && n == 'p') {
    cxx_advance(st, 2);
    // Index 0 is kept for "fpT", so the numbered parameters move up: "fp_" is 1, "fp0_" is 2 and
    // "fp1_" is 3.
    std::int64_t index;
    if (cxx_check_char(st, 'T')) {
      index = 0;
    } else if (cxx_check_char(st, '_')) {
      index = 1;
    } else {
      if (!cxx_is_digit(cxx_peek(st))) return nullptr;
      int v = cxx_parse_signed_number(st);
      // The bound keeps v + 2 within INT_MAX, so the index also fits an int.
      if (v < 0 || v >= INT_MAX - 1 || !cxx_check_char(st, '_')) return nullptr;
      index = static_cast<std::int64_t>(v) + 2;
    }
    return cxx_new_index_node(st, CXX_NODE_FUNCTION_PARAM, index);
  }
  // A name used as an operand starts with its length. An operator used as a name is announced by
  // "on", which is skipped so that the name reader starts at the operator code.
  if (cxx_is_digit(c) || (c == 'o' && n == 'n')) {
    if (c == 'o') cxx_advance(st, 2);
    return cxx_parse_name_with_args(st, cxx_parse_unqualified_name(st, nullptr, nullptr));
  }
  if ((c == 'i' || c == 't') && n == 'l') {
    cxx_advance(st, 2);
    // The type stays null for "il", which marks a braced list without a type, while "tl" must
    // supply one.
    cxx_node *type = nullptr;
    if (c == 't') {
      type = cxx_parse_type(st);
      if (type == nullptr) return nullptr;
    }
    // The first test also guards the second, which would otherwise read beyond the terminator.
    if (st->cursor[0] == '\0' || st->cursor[1] == '\0') return nullptr;
    return cxx_new_node(st, CXX_NODE_INIT_LIST, type, cxx_parse_expression_list(st, 'E'));
  }
  if (c == 'u') {
    cxx_advance(st, 1);
    cxx_node *name = cxx_parse_source_name(st);
    if (name == nullptr) return nullptr;
    // No opening letter precedes these arguments, which suits the list reader: it expects to start
    // behind that letter and runs to the E.
    return cxx_new_node(st, CXX_NODE_VENDOR_EXPR, name, cxx_parse_template_args(st));
  }

  cxx_node *op = cxx_parse_operator_name(st);
  if (op == nullptr) return nullptr;
  // This code takes a type as its operand, so it is handled before the operand count sends it to
  // the expression reader.
  if (cxx_code_is(op, "st"))
    return cxx_new_node(st, CXX_NODE_UNARY_EXPR, op, cxx_parse_type(st));
  int args;
  // The operand count comes from the table, from the digit of a vendor operator, or is one for a
  // cast. A "cv" read with the expression flag clear arrives as a conversion name, which is no
  // expression, and fails.
  switch (op->kind) {
    case CXX_NODE_OPERATOR: args = op->u.op.row->args; break;
    case CXX_NODE_VENDOR_OPERATOR: args = op->u.vendor_op.args; break;
    case CXX_NODE_CAST: args = 1; break;
    default: return nullptr;
  }
  switch (args) {
    case 0: return cxx_new_node(st, CXX_NODE_NULLARY_EXPR, op, nullptr);
    case 1: return cxx_parse_unary(st, op);
    case 2: return cxx_parse_binary(st, op);
    case 3: return cxx_parse_ternary(st, op);
    default: return nullptr;
  }
}
