// The type layer of the C++ grammar: builtin, qualified, pointer, reference,
// function, array, member-pointer, vector, vendor and template-parameter
// types, decltype and pack expansions, and the qualifiers that nested names
// share with types.
#include "demangle/cxx_nodes.h"

static bool cxx_add_or_fail(cxx_parse_state *st, cxx_node *n) { return cxx_add_substitution(st, n); }

static cxx_node_kind cxx_member_form(cxx_node_kind kind) {
  switch (kind) {
    case CXX_NODE_RESTRICT: return CXX_NODE_RESTRICT_MEMBER;
    case CXX_NODE_VOLATILE: return CXX_NODE_VOLATILE_MEMBER;
    case CXX_NODE_CONST: return CXX_NODE_CONST_MEMBER;
    default: return kind;
  }
}

// <CV-qualifiers> ::= [r] [V] [K], with the exception and transaction
// qualifiers Dx, Do, DO <expr> E, Dw <type>+ E. Each new qualifier hangs in
// the previous one's L slot; the returned slot is where the qualified item
// goes.
cxx_node **cxx_parse_qualifiers(cxx_parse_state *st, cxx_node **place, int member) {
  cxx_node **start = place;
  for (;;) {
    char c = cxx_peek(st);
    char n = cxx_peek_next(st);
    cxx_node_kind kind;
    cxx_node *right = nullptr;
    if (c == 'r') {
      cxx_advance(st, 1);
      kind = member ? CXX_NODE_RESTRICT_MEMBER : CXX_NODE_RESTRICT;
    } else if (c == 'V') {
      cxx_advance(st, 1);
      kind = member ? CXX_NODE_VOLATILE_MEMBER : CXX_NODE_VOLATILE;
    } else if (c == 'K') {
      cxx_advance(st, 1);
      kind = member ? CXX_NODE_CONST_MEMBER : CXX_NODE_CONST;
    } else if (c == 'D' && n == 'x') {
      cxx_advance(st, 2);
      kind = CXX_NODE_TRANSACTION_SAFE;
    } else if (c == 'D' && n == 'o') {
      cxx_advance(st, 2);
      kind = CXX_NODE_NOEXCEPT;
    } else if (c == 'D' && n == 'O') {
      cxx_advance(st, 2);
      right = cxx_parse_expression_flagged(st);
      if (right == nullptr || !cxx_check_char(st, 'E')) return nullptr;
      kind = CXX_NODE_NOEXCEPT;
    } else if (c == 'D' && n == 'w') {
      cxx_advance(st, 2);
      right = cxx_parse_parameter_list(st);
      if (right == nullptr || !cxx_check_char(st, 'E')) return nullptr;
      kind = CXX_NODE_THROW_SPEC;
    } else {
      break;
    }
    cxx_node *q = cxx_new_node(st, kind, nullptr, right);
    if (q == nullptr) return nullptr;
    *place = q;
    place = &q->u.pair.left;
  }
  // Qualifiers in front of a function type qualify its implicit object.
  if (!member && cxx_peek(st) == 'F') {
    for (cxx_node **p = start; p != place; p = &(*p)->u.pair.left)
      (*p)->kind = cxx_member_form(static_cast<cxx_node_kind>((*p)->kind));
  }
  return place;
}

// <function-type> ::= F [Y] [J] <return type> <parameter types> [<ref-qualifier>] E
cxx_node *cxx_parse_function_type(cxx_parse_state *st) {
  if ((st->options & DEMANGLE_OPT_NO_RECURSION_LIMIT) == 0 && st->function_type_depth > 2048)
    return nullptr;
  struct depth_raise {
    int *d;
    ~depth_raise() { --*d; }
  } raise{&st->function_type_depth};
  ++st->function_type_depth;
  if (!cxx_check_char(st, 'F')) return nullptr;
  cxx_check_char(st, 'Y');
  cxx_check_char(st, 'J');
  cxx_node *ret = cxx_parse_type(st);
  if (ret == nullptr) return nullptr;
  cxx_node *params = cxx_parse_parameter_list(st);
  if (params == nullptr) return nullptr;
  cxx_node *fn = cxx_new_node(st, CXX_NODE_FUNCTION_TYPE, ret, params);
  if (fn == nullptr) return nullptr;
  if (cxx_check_char(st, 'R')) fn = cxx_new_node(st, CXX_NODE_LVALUE_REF_MEMBER, fn, nullptr);
  else if (cxx_check_char(st, 'O')) fn = cxx_new_node(st, CXX_NODE_RVALUE_REF_MEMBER, fn, nullptr);
  if (fn == nullptr || !cxx_check_char(st, 'E')) return nullptr;
  return fn;
}

// <array-type> ::= A [<dimension number> | <expression>] _ <element type>
static cxx_node *cxx_parse_array_type(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'A')) return nullptr;
  cxx_node *dim = nullptr;
  if (cxx_peek(st) != '_') {
    if (cxx_is_digit(cxx_peek(st))) {
      const char *from = st->cursor;
      while (cxx_is_digit(cxx_peek(st))) cxx_advance(st, 1);
      dim = cxx_new_name_node(st, from, st->cursor - from);
    } else {
      dim = cxx_parse_expression_flagged(st);
    }
    if (dim == nullptr) return nullptr;
  }
  if (!cxx_check_char(st, '_')) return nullptr;
  return cxx_new_node(st, CXX_NODE_ARRAY_TYPE, dim, cxx_parse_type(st));
}

// <vector-type> ::= Dv <number> _ <type> | Dv _ <expression> _ <type>
cxx_node *cxx_parse_vector_type(cxx_parse_state *st) {
  cxx_node *dim;
  if (cxx_check_char(st, '_'))
    dim = cxx_parse_expression_flagged(st);
  else
    dim = cxx_new_number_node(st, CXX_NODE_NUMBER, cxx_parse_signed_number(st));
  if (dim == nullptr || !cxx_check_char(st, '_')) return nullptr;
  return cxx_new_node(st, CXX_NODE_VECTOR_TYPE, dim, cxx_parse_type(st));
}

// A parameter list runs until the end of the encoding, a clone suffix, a
// requires-clause or the ref-qualifier that closes a function type.
cxx_node *cxx_parse_parameter_list(cxx_parse_state *st) {
  cxx_node *first = nullptr;
  cxx_node **tail = &first;
  for (;;) {
    char c = cxx_peek(st);
    if (c == '\0' || c == 'E' || c == '.' || c == 'Q') break;
    if ((c == 'R' || c == 'O') && cxx_peek_next(st) == 'E') break;
    cxx_node *type = cxx_parse_type(st);
    if (type == nullptr) return nullptr;
    cxx_node *node = cxx_new_node(st, CXX_NODE_ARG_LIST, type, nullptr);
    if (node == nullptr) return nullptr;
    *tail = node;
    tail = &node->u.pair.right;
  }
  if (first == nullptr) return nullptr;
  // A lone "v" is the empty parameter list.
  if (first->u.pair.right == nullptr && first->u.pair.left->kind == CXX_NODE_BUILTIN &&
      first->u.pair.left->u.builtin.row->print_class == CXX_PRINT_VOID)
    first->u.pair.left = nullptr;
  return first;
}

// The two-letter "D" types: decltype, pack expansions, auto, the "D" builtins,
// _Float<N> and vectors.
static cxx_node *cxx_parse_d_type(cxx_parse_state *st) {
  char c = cxx_peek_next(st);
  cxx_node *ret;
  switch (c) {
    case 'T':
    case 't': {
      cxx_advance(st, 2);
      cxx_node *expr = cxx_parse_expression_flagged(st);
      if (expr == nullptr || !cxx_check_char(st, 'E')) return nullptr;
      ret = cxx_new_node(st, CXX_NODE_DECLTYPE, expr, nullptr);
      break;
    }
    case 'p':
      cxx_advance(st, 2);
      ret = cxx_new_node(st, CXX_NODE_PACK_EXPANSION, cxx_parse_type(st), nullptr);
      break;
    case 'a': {
      cxx_advance(st, 2);
      static const char text[] = "auto";
      return cxx_new_name_node(st, text, sizeof(text) - 1);
    }
    case 'c': {
      cxx_advance(st, 2);
      static const char text[] = "decltype(auto)";
      return cxx_new_name_node(st, text, sizeof(text) - 1);
    }
    case 'f': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[26]);
    case 'd': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[27]);
    case 'e': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[28]);
    case 'h': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[29]);
    case 'u': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[30]);
    case 's': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[31]);
    case 'i': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[32]);
    case 'n': cxx_advance(st, 2); return cxx_new_builtin_node(st, &cxx_builtin_types[33]);
    case 'F': {
      cxx_advance(st, 2);
      int bits = cxx_parse_signed_number(st);
      if (cxx_check_char(st, '_'))
        return cxx_new_extended_builtin_node(st, &cxx_builtin_types[34], bits, '\0');
      if (cxx_check_char(st, 'x'))
        return cxx_new_extended_builtin_node(st, &cxx_builtin_types[34], bits, 'x');
      if (bits == 16 && cxx_check_char(st, 'b'))
        return cxx_new_builtin_node(st, &cxx_builtin_types[35]);
      return nullptr;
    }
    case 'v':
      cxx_advance(st, 2);
      ret = cxx_parse_vector_type(st);
      break;
    default:
      return nullptr;
  }
  if (!cxx_add_or_fail(st, ret)) return nullptr;
  return ret;
}

// T <template-param> [<template-args>]; inside a conversion operator's target
// type a single argument list belongs to the enclosing name, not here.
// Finding out means reading the list and giving it back; once too much has
// been given back the name fails, so nested conversions cannot make the work
// exponential.
static cxx_node *cxx_parse_template_param_type(cxx_parse_state *st) {
  cxx_node *param = cxx_parse_template_param(st);
  if (param == nullptr) return nullptr;
  if (cxx_peek(st) != 'I') return param;
  if (!st->conversion_flag) {
    if (!cxx_add_or_fail(st, param)) return nullptr;
    cxx_advance(st, 1);
    return cxx_new_node(st, CXX_NODE_TEMPLATE, param, cxx_parse_template_args(st));
  }
  if (st->given_back > st->give_back_max) return nullptr;
  const char *checkpoint = st->cursor;
  std::size_t nodes = st->nodes_used;
  std::size_t subs = st->subs_used;
  cxx_advance(st, 1);
  cxx_node *args = cxx_parse_template_args(st);
  if (args != nullptr && cxx_peek(st) == 'I') {
    if (!cxx_add_or_fail(st, param)) return nullptr;
    return cxx_new_node(st, CXX_NODE_TEMPLATE, param, args);
  }
  st->given_back += static_cast<std::size_t>(st->cursor - checkpoint);
  st->cursor = checkpoint;
  st->nodes_used = nodes;
  st->subs_used = subs;
  return param;
}

// <type> ::= <builtin-type> | <qualified-type> | <function-type>
//        ::= <class-enum-type> | <array-type> | <pointer-to-member-type>
//        ::= <template-param> | <template-template-param> <template-args>
//        ::= <decltype> | P <type> | R <type> | O <type> | C <type> | G <type>
//        ::= <substitution> | Dp <type> | Dv ... | u <source-name> | U ...
cxx_node *cxx_parse_type(cxx_parse_state *st) {
  cxx_depth_guard guard(st);
  if (!guard.ok) return nullptr;
  char c = cxx_peek(st);
  char n = cxx_peek_next(st);
  if (c == 'r' || c == 'V' || c == 'K' ||
      (c == 'D' && (n == 'x' || n == 'o' || n == 'O' || n == 'w'))) {
    cxx_node *ret = nullptr;
    cxx_node **inner = cxx_parse_qualifiers(st, &ret, 0);
    if (inner == nullptr) return nullptr;
    *inner = cxx_peek(st) == 'F' ? cxx_parse_function_type(st) : cxx_parse_type(st);
    if (*inner == nullptr) return nullptr;
    if ((*inner)->kind == CXX_NODE_LVALUE_REF_MEMBER || (*inner)->kind == CXX_NODE_RVALUE_REF_MEMBER) {
      // A ref-qualifier stays outermost so that it prints after the cv ones.
      cxx_node *ref = *inner;
      *inner = cxx_left(ref);
      ref->u.pair.left = ret;
      ret = ref;
    }
    if (!cxx_add_or_fail(st, ret)) return nullptr;
    return ret;
  }

  cxx_node *ret;
  switch (c) {
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g': case 'h':
    case 'i': case 'j': case 'l': case 'm': case 'n': case 'o': case 's': case 't':
    case 'v': case 'w': case 'x': case 'y': case 'z':
      cxx_advance(st, 1);
      return cxx_new_builtin_node(st, &cxx_builtin_types[c - 'a']);
    case 'u':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_VENDOR_TYPE, cxx_parse_source_name(st), nullptr);
      break;
    case 'U': {
      cxx_advance(st, 1);
      cxx_node *qual = cxx_parse_source_name(st);
      if (qual == nullptr) return nullptr;
      if (cxx_check_char(st, 'I')) {
        qual = cxx_new_node(st, CXX_NODE_TEMPLATE, qual, cxx_parse_template_args(st));
        if (qual == nullptr) return nullptr;
      }
      ret = cxx_new_node(st, CXX_NODE_VENDOR_QUALIFIER, cxx_parse_type(st), qual);
      break;
    }
    case 'F':
      ret = cxx_parse_function_type(st);
      break;
    case 'A':
      ret = cxx_parse_array_type(st);
      break;
    case 'M': {
      cxx_advance(st, 1);
      cxx_node *cls = cxx_parse_type(st);
      if (cls == nullptr) return nullptr;
      ret = cxx_new_node(st, CXX_NODE_MEMBER_POINTER, cls, cxx_parse_type(st));
      break;
    }
    case 'T':
      ret = cxx_parse_template_param_type(st);
      break;
    case 'P':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_POINTER, cxx_parse_type(st), nullptr);
      break;
    case 'R':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_LVALUE_REF, cxx_parse_type(st), nullptr);
      break;
    case 'O':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_RVALUE_REF, cxx_parse_type(st), nullptr);
      break;
    case 'C':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_COMPLEX, cxx_parse_type(st), nullptr);
      break;
    case 'G':
      cxx_advance(st, 1);
      ret = cxx_new_node(st, CXX_NODE_IMAGINARY, cxx_parse_type(st), nullptr);
      break;
    case 'D':
      return cxx_parse_d_type(st);
    default:
      return cxx_parse_name(st, 1);
  }
  if (!cxx_add_or_fail(st, ret)) return nullptr;
  return ret;
}
