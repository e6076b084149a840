// Printing C++ expressions: the operand rule, unary, binary and ternary
// expressions with their special forms (casts, calls, subscripts, sizeof of
// packs, new-expressions, folds, field initializers), literals, vendor
// expressions, initializer lists and pack expansions.
#include <cstring>

#include "demangle/cxx_print.h"

// Reads exactly two bytes of each code, so code must point to at least two. Null and non-operator
// nodes give false, which lets callers test op without checking its kind first. Case counts: "dx"
// and "dX" are different operators.
static bool cxx_op_code_is(const cxx_node *op, const char *code) {
  return op != nullptr && op->kind == CXX_NODE_OPERATOR &&
         std::memcmp(op->u.op.row->code, code, 2) == 0;
}

// Names, qualified names, function parameters and initializer lists stand
// bare; every other operand is parenthesised.
void cxx_print_subexpression(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  // A null node fails this test and takes the parenthesised path, where cxx_print_subtree decides
  // what null means.
  if (node != nullptr && (node->kind == CXX_NODE_NAME || node->kind == CXX_NODE_QUALIFIED ||
                          node->kind == CXX_NODE_FUNCTION_PARAM || node->kind == CXX_NODE_INIT_LIST)) {
    cxx_print_subtree(ps, options, node);
    return;
  }
  cxx_out_append_char(ps, '(');
  cxx_print_subtree(ps, options, node);
  cxx_out_append_char(ps, ')');
}

// Writes the bare symbol for use inside an expression. The name printer's case for the same node
// kind would put "operator" in front, so an operator node must not go to cxx_print_subtree from
// here. Other kinds do go there.
static void cxx_print_expr_operator(cxx_print_state *ps, demangle_option_bits options, cxx_node *op) {
  if (op != nullptr && op->kind == CXX_NODE_OPERATOR) {
    cxx_out_append_bytes(ps, op->u.op.row->name, static_cast<std::size_t>(op->u.op.row->name_len));
    return;
  }
  cxx_print_subtree(ps, options, op);
}

// (... op pack), (pack op ...), (a op ... op b): whole packs, no spaces.
static bool cxx_print_fold_expression(cxx_print_state *ps, demangle_option_bits options,
                                      cxx_node *node) {
  cxx_node *op = cxx_left(node);
  // Returning false before any output lets cxx_print_binary and cxx_print_ternary offer their
  // nodes here first and then carry on with the other forms.
  if (op == nullptr || op->kind != CXX_NODE_OPERATOR || op->u.op.row->code[0] != 'f') return false;
  cxx_node *operands = cxx_right(node);
  cxx_node *inner = cxx_left(operands);
  cxx_node *pattern = cxx_right(operands);
  int hold_index = ps->pack_index;
  // An enclosing pack expansion may have selected one element. A fold names the pack as a whole,
  // so that selection is put aside here and put back after the switch.
  ps->pack_index = -1;
  switch (op->u.op.row->code[1]) {
    case 'l':
      // With the operator "+" and a pattern named x, this case gives "(...+x)" and the next one
      // "(x+...)".
      cxx_out_append_bytes(ps, "(...", 4);
      cxx_print_expr_operator(ps, options, inner);
      cxx_print_subexpression(ps, options, pattern);
      cxx_out_append_char(ps, ')');
      break;
    case 'r':
      cxx_out_append_char(ps, '(');
      cxx_print_subexpression(ps, options, pattern);
      cxx_print_expr_operator(ps, options, inner);
      cxx_out_append_bytes(ps, "...)", 4);
      break;
    default:  // fL, fR
      // The two-sided folds need both operands, which come paired in this node kind; a, "+" and b
      // give "(a+...+b)". On a mismatch the code breaks instead of returning, so that pack_index
      // is still restored.
      if (pattern == nullptr || pattern->kind != CXX_NODE_TERNARY_OPERANDS_2) {
        cxx_print_fail(ps);
        break;
      }
      cxx_out_append_char(ps, '(');
      cxx_print_subexpression(ps, options, cxx_left(pattern));
      cxx_print_expr_operator(ps, options, inner);
      cxx_out_append_bytes(ps, "...", 3);
      cxx_print_expr_operator(ps, options, inner);
      cxx_print_subexpression(ps, options, cxx_right(pattern));
      cxx_out_append_char(ps, ')');
      break;
  }
  ps->pack_index = hold_index;
  return true;
}

static bool cxx_is_field_init(const cxx_node *node) {
  if (node == nullptr ||
      (node->kind != CXX_NODE_BINARY_EXPR && node->kind != CXX_NODE_TERNARY_EXPR))
    return false;
  // These three codes share one layout, so cxx_print_field_init can use this test both for the
  // node it is given and for a designator nested in its value.
  cxx_node *op = cxx_left(node);
  return cxx_op_code_is(op, "di") || cxx_op_code_is(op, "dx") || cxx_op_code_is(op, "dX");
}

// Designated initializers: .field=value, [index]=value, [first ... last]=value.
static bool cxx_print_field_init(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  if (!cxx_is_field_init(node)) return false;
  cxx_node *op = cxx_left(node);
  // The field form opens with "." and needs no closing mark; both index forms are closed by "]"
  // further down.
  bool is_field = cxx_op_code_is(op, "di");
  cxx_node *operands = cxx_right(node);
  cxx_node *first = cxx_left(operands);
  cxx_node *second = cxx_right(operands);
  cxx_out_append_char(ps, is_field ? '.' : '[');
  cxx_print_subtree(ps, options, first);
  // The range form carries one operand more: second holds the last index on its left and the value
  // on its right. For [a ... b]=v, first is a and second is the pair (b, v), so second is narrowed
  // to v before the shared code below.
  if (cxx_op_code_is(op, "dX")) {
    cxx_out_append_bytes(ps, " ... ", 5);
    if (second == nullptr) {
      cxx_print_fail(ps);
      // Still true after the failure, because part of the initializer has been printed and the
      // caller must not go on to print the node as an ordinary expression.
      return true;
    }
    cxx_print_subtree(ps, options, cxx_left(second));
    second = cxx_right(second);
  }
  if (!is_field) cxx_out_append_char(ps, ']');
  // A designator nested in the value continues the chain and supplies the "=" itself: .a holding
  // .b=v prints ".a.b=v", not ".a=.b=v".
  if (cxx_is_field_init(second)) {
    cxx_print_subtree(ps, options, second);
  } else {
    cxx_out_append_char(ps, '=');
    // The operand rule applies to the value, so a name stays bare while the int literal 5 comes
    // out as "=(5)".
    cxx_print_subexpression(ps, options, second);
  }
  return true;
}

// The special forms are tried from the most specific down, and each returns once it has printed.
// Precondition: op is not null, and neither is operand when op is an operator node, since their
// kinds are read directly.
static void cxx_print_unary(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_node *op = cxx_left(node);
  cxx_node *operand = cxx_right(node);
  // The target type sits in the cast node itself, not among the operands. The name x cast to int
  // prints "(int)x".
  if (op->kind == CXX_NODE_CAST) {
    cxx_out_append_char(ps, '(');
    cxx_print_subtree(ps, options, cxx_left(op));
    cxx_out_append_char(ps, ')');
    cxx_print_subexpression(ps, options, operand);
    return;
  }
  if (op->kind != CXX_NODE_OPERATOR) {
    cxx_print_expr_operator(ps, options, op);
    cxx_print_subexpression(ps, options, operand);
    return;
  }
  // &A::f names the member without its parameter list.
  if (cxx_op_code_is(op, "ad") && operand->kind == CXX_NODE_TYPED && cxx_left(operand) != nullptr &&
      cxx_left(operand)->kind == CXX_NODE_QUALIFIED && cxx_right(operand) != nullptr &&
      cxx_right(operand)->kind == CXX_NODE_FUNCTION_TYPE)
    operand = cxx_left(operand);
  // An operand pair under a unary node marks the postfix form. Its left member is printed before
  // the symbol, so x with "++" gives "x++"; the right member is not printed.
  if (operand->kind == CXX_NODE_BINARY_OPERANDS) {
    cxx_print_subexpression(ps, options, cxx_left(operand));
    cxx_print_expr_operator(ps, options, op);
    return;
  }
  // The answer replaces the expression: for a pack of three elements "3" is printed and no
  // operator name. Both counting forms must therefore return before the operator is written below.
  if (cxx_op_code_is(op, "sZ")) {
    cxx_out_append_number(ps, cxx_pack_length(ps, cxx_find_pack(ps, operand)));
    return;
  }
  // Here the operand is a list of arguments that may contain packs, so cxx_count_pack_args works
  // out the total instead of the length of a single pack.
  if (cxx_op_code_is(op, "sP")) {
    cxx_out_append_number(ps, cxx_count_pack_args(ps, operand));
    return;
  }
  cxx_print_expr_operator(ps, options, op);
  // The operand rule would leave a name bare and run it into the operator, so these two write the
  // parentheses themselves and print the operand with cxx_print_subtree to avoid a second pair.
  if (cxx_op_code_is(op, "st") || cxx_op_code_is(op, "nx")) {
    cxx_out_append_char(ps, '(');
    cxx_print_subtree(ps, options, operand);
    cxx_out_append_char(ps, ')');
  } else if (cxx_op_code_is(op, "gs")) {
    // The global-scope prefix belongs directly in front of its operand. The operand rule would put
    // parentheses between them for anything but the few bare kinds.
    cxx_print_subtree(ps, options, operand);
  } else {
    cxx_print_subexpression(ps, options, operand);
  }
}

static void cxx_print_binary(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_node *op = cxx_left(node);
  cxx_node *operands = cxx_right(node);
  // Checked before either child is read, because everything below relies on this pair.
  if (operands == nullptr || operands->kind != CXX_NODE_BINARY_OPERANDS) {
    cxx_print_fail(ps);
    return;
  }
  cxx_node *first = cxx_left(operands);
  cxx_node *second = cxx_right(operands);
  // The named casts take a type first and a value second, as in "static_cast<T>(x)". Their own
  // delimiters enclose both parts, so neither goes through the operand rule.
  if (cxx_op_code_is(op, "dc") || cxx_op_code_is(op, "sc") || cxx_op_code_is(op, "cc") ||
      cxx_op_code_is(op, "rc")) {
    cxx_print_expr_operator(ps, options, op);
    cxx_out_append_char(ps, '<');
    cxx_print_subtree(ps, options, first);
    cxx_out_append_bytes(ps, ">(", 2);
    cxx_print_subtree(ps, options, second);
    cxx_out_append_char(ps, ')');
    return;
  }
  // Folds and designated initializers also arrive as binary nodes. Both helpers print nothing when
  // they return false, so trying them in turn is harmless, but they must come before the infix
  // output starts.
  if (cxx_print_fold_expression(ps, options, node)) return;
  if (cxx_print_field_init(ps, options, node)) return;
  // A ">" inside a template argument list would end it.
  bool greater = op->kind == CXX_NODE_OPERATOR && op->u.op.row->name_len == 1 &&
                 op->u.op.row->name[0] == '>';
  // With operands a and b this gives "(a>b)". The matching parenthesis is written at the very end,
  // so a return added in between would leave it open.
  if (greater) cxx_out_append_char(ps, '(');
  bool call = cxx_op_code_is(op, "cl");
  // A callee that carries its function type is printed by name alone; otherwise its parameter list
  // would appear in front of the call's arguments.
  if (call && first->kind == CXX_NODE_TYPED) {
    if (cxx_right(first) == nullptr || cxx_right(first)->kind != CXX_NODE_FUNCTION_TYPE)
      cxx_print_fail(ps);
    cxx_print_subexpression(ps, options, cxx_left(first));
  } else {
    cxx_print_subexpression(ps, options, first);
  }
  if (cxx_op_code_is(op, "ix")) {
    cxx_out_append_char(ps, '[');
    cxx_print_subtree(ps, options, second);
    cxx_out_append_char(ps, ']');
  } else {
    // A call has no symbol between its parts. The parentheses around its arguments come from the
    // operand rule, which encloses every kind outside its short bare list.
    if (!call) cxx_print_expr_operator(ps, options, op);
    cxx_print_subexpression(ps, options, second);
  }
  if (greater) cxx_out_append_char(ps, ')');
}

static void cxx_print_ternary(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_node *op = cxx_left(node);
  cxx_node *operands = cxx_right(node);
  // Three operands are stored as two nested pairs, (first, (second, third)). Both levels are
  // checked here so that the reads below can follow them.
  if (operands == nullptr || operands->kind != CXX_NODE_TERNARY_OPERANDS_1 ||
      cxx_right(operands) == nullptr ||
      cxx_right(operands)->kind != CXX_NODE_TERNARY_OPERANDS_2) {
    cxx_print_fail(ps);
    return;
  }
  if (cxx_print_fold_expression(ps, options, node)) return;
  if (cxx_print_field_init(ps, options, node)) return;
  cxx_node *first = cxx_left(operands);
  cxx_node *second = cxx_left(cxx_right(operands));
  cxx_node *third = cxx_right(cxx_right(operands));
  // The symbol gets no added spaces while the colon does.
  if (cxx_op_code_is(op, "qu")) {
    cxx_print_subexpression(ps, options, first);
    cxx_print_expr_operator(ps, options, op);
    cxx_print_subexpression(ps, options, second);
    cxx_out_append_text(ps, " : ");
    cxx_print_subexpression(ps, options, third);
    return;
  }
  // Whatever is left is printed as a new-expression without looking at the operator code, so a
  // further ternary operator needs its own branch above this line.
  cxx_out_append_text(ps, "new ");
  // The placement list can be present but empty, which shows as a null left child; testing first
  // alone would print an empty "()" after "new".
  if (first != nullptr && cxx_left(first) != nullptr) {
    cxx_print_subexpression(ps, options, first);
    cxx_out_append_char(ps, ' ');
  }
  cxx_print_subtree(ps, options, second);
  // A null third means that no initializer was written. An empty one is a node, and so still gets
  // its parentheses.
  if (third != nullptr) cxx_print_subexpression(ps, options, third);
}

static void cxx_print_literal(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_node *type = cxx_left(node);
  cxx_node *value = cxx_right(node);
  bool negative = node->kind == CXX_NODE_NEGATIVE_LITERAL;
  if (type->kind == CXX_NODE_BUILTIN) {
    cxx_builtin_print_class cls = type->u.builtin.row->print_class;
    // The range test relies on the integer print classes being declared in one run, from
    // CXX_PRINT_INT to CXX_PRINT_UNSIGNED_LONG_LONG. A class inserted between them would be
    // printed as an integer without a suffix.
    if (cls >= CXX_PRINT_INT && cls <= CXX_PRINT_UNSIGNED_LONG_LONG && value->kind == CXX_NODE_NAME) {
      if (negative) cxx_out_append_char(ps, '-');
      cxx_print_subtree(ps, options, value);
      // The suffix stands in for the type: a negative long long 5 prints "-5ll" and an unsigned 5
      // prints "5u". Plain int falls to the default and gets none.
      switch (cls) {
        case CXX_PRINT_UNSIGNED: cxx_out_append_char(ps, 'u'); break;
        case CXX_PRINT_LONG: cxx_out_append_char(ps, 'l'); break;
        case CXX_PRINT_UNSIGNED_LONG: cxx_out_append_bytes(ps, "ul", 2); break;
        case CXX_PRINT_LONG_LONG: cxx_out_append_bytes(ps, "ll", 2); break;
        case CXX_PRINT_UNSIGNED_LONG_LONG: cxx_out_append_bytes(ps, "ull", 3); break;
        default: break;
      }
      return;
    }
    // Other bool values, such as 2 or a negative one, have no keyword and fall through to the cast
    // form, giving "(bool)2".
    if (cls == CXX_PRINT_BOOL && !negative && value->kind == CXX_NODE_NAME && value->u.s.len == 1 &&
        (value->u.s.text[0] == '0' || value->u.s.text[0] == '1')) {
      cxx_out_append_text(ps, value->u.s.text[0] == '0' ? "false" : "true");
      return;
    }
  }
  // The general form is a cast in front of the value. A floating value is copied as it is stored,
  // without conversion, and the square brackets set it apart from an ordinary number. The sign
  // goes before the bracket.
  bool is_float = type->kind == CXX_NODE_BUILTIN && type->u.builtin.row->print_class == CXX_PRINT_FLOAT;
  cxx_out_append_char(ps, '(');
  cxx_print_subtree(ps, options, type);
  cxx_out_append_char(ps, ')');
  if (negative) cxx_out_append_char(ps, '-');
  if (is_float) cxx_out_append_char(ps, '[');
  cxx_print_subtree(ps, options, value);
  if (is_float) cxx_out_append_char(ps, ']');
}

static void cxx_print_pack_expansion(cxx_print_state *ps, demangle_option_bits options,
                                     cxx_node *node) {
  cxx_node *pattern = cxx_left(node);
  // Inside a lambda's parameter list template parameters print as placeholders and have no
  // arguments to expand, so the pattern is printed once with "..." after it, as it is when no pack
  // is found.
  cxx_node *pack = ps->lambda_param_count != 0 ? nullptr : cxx_find_pack(ps, pattern);
  if (pack == nullptr) {
    cxx_print_subexpression(ps, options, pattern);
    cxx_out_append_bytes(ps, "...", 3);
    return;
  }
  int length = cxx_pack_length(ps, pack);
  // A pack of int and char under a plain parameter pattern prints "int, char". An empty pack
  // prints nothing at all, a case cxx_print_list watches for to drop its separator.
  for (int i = 0; i < length && !ps->failed; ++i) {
    if (i != 0) cxx_out_append_bytes(ps, ", ", 2);
    // The index is all that changes between rounds: the same pattern is printed again, and the
    // template parameters in it take element i.
    ps->pack_index = i;
    cxx_print_subtree(ps, options, pattern);
  }
}

// False means that the kind is not an expression and nothing was printed. True means only that the
// kind was handled; failures are recorded in the print state.
bool cxx_print_expression_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_NULLARY_EXPR:
      cxx_print_expr_operator(ps, options, cxx_left(node));
      return true;
    case CXX_NODE_UNARY_EXPR:
      cxx_print_unary(ps, options, node);
      return true;
    case CXX_NODE_BINARY_EXPR:
      cxx_print_binary(ps, options, node);
      return true;
    case CXX_NODE_TERNARY_EXPR:
      cxx_print_ternary(ps, options, node);
      return true;
    case CXX_NODE_LITERAL:
    case CXX_NODE_NEGATIVE_LITERAL:
      cxx_print_literal(ps, options, node);
      return true;
    case CXX_NODE_VENDOR_EXPR:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, '(');
      cxx_print_subtree(ps, options, cxx_right(node));
      cxx_out_append_char(ps, ')');
      return true;
    case CXX_NODE_INIT_LIST:
      // The type is optional: with it the list reads "T{a, b}", without it "{a, b}".
      if (cxx_left(node) != nullptr) cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, '{');
      cxx_print_subtree(ps, options, cxx_right(node));
      cxx_out_append_char(ps, '}');
      return true;
    case CXX_NODE_PACK_EXPANSION:
      cxx_print_pack_expansion(ps, options, node);
      return true;
    default:
      return false;
  }
}
