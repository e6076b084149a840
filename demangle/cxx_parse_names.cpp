// The name layer of the C++ grammar: nested, local, unscoped and
// "std"-qualified names, prefixes, unqualified names (source names,
// operators, constructors and destructors, lambdas, unnamed types, modules,
// ABI tags), discriminators and lambda template parameter declarations.
#include <cstring>

#include "demangle/cxx_nodes.h"

static cxx_node *cxx_parse_template_args_at_i(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'I')) return nullptr;
  return cxx_parse_template_args(st);
}

// <nested-name> ::= N [<CV-qualifiers>] [<ref-qualifier>] <prefix> E
//               ::= N H <prefix> E   (explicit object parameter)
static cxx_node *cxx_parse_nested_name(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'N')) return nullptr;
  cxx_node *top = nullptr;
  // Qualifiers come before the name in the input but wrap it in the tree. The place variable is
  // the slot inside the innermost qualifier, where the prefix is stored once it is known.
  cxx_node **place = &top;
  cxx_node *outer = nullptr;
  // The explicit object form excludes cv and ref qualifiers, so those are looked for only in the
  // other branch.
  if (cxx_check_char(st, 'H')) {
    outer = cxx_new_node(st, CXX_NODE_EXPLICIT_OBJECT_MEMBER, nullptr, nullptr);
    if (outer == nullptr) return nullptr;
  } else {
    place = cxx_parse_qualifiers(st, &top, 1);
    if (place == nullptr) return nullptr;
    // The ref-qualifier is read after the cv-qualifiers but ends up outside them: "NKR1A1fE" gives
    // the reference node around const around A::f.
    if (cxx_check_char(st, 'R')) {
      outer = cxx_new_node(st, CXX_NODE_LVALUE_REF_MEMBER, nullptr, nullptr);
      if (outer == nullptr) return nullptr;
    } else if (cxx_check_char(st, 'O')) {
      outer = cxx_new_node(st, CXX_NODE_RVALUE_REF_MEMBER, nullptr, nullptr);
      if (outer == nullptr) return nullptr;
    }
  }
  cxx_node *prefix = cxx_parse_prefix(st, 1);
  if (prefix == nullptr) return nullptr;
  *place = prefix;
  // The wrapper was made empty above and is filled only now, because top is not complete until the
  // prefix has been stored through place.
  if (outer != nullptr) {
    outer->u.pair.left = top;
    top = outer;
  }
  if (!cxx_check_char(st, 'E')) return nullptr;
  return top;
}

// <local-name> ::= Z <encoding> E <entity name> [<discriminator>]
//              ::= Z <encoding> E s [<discriminator>]
//              ::= Z <encoding> E d [<number>] _ <entity name>
static cxx_node *cxx_parse_local_name(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'Z')) return nullptr;
  // The enclosing function is parsed as a nested encoding, so its parameters are read whatever the
  // options say.
  cxx_node *encoding = cxx_parse_encoding(st, 0);
  if (encoding == nullptr || !cxx_check_char(st, 'E')) return nullptr;
  cxx_node *entity;
  if (cxx_check_char(st, 's')) {
    // The discriminator has to be consumed, but its value is not kept, so string literals in one
    // function look alike.
    if (!cxx_parse_discriminator(st)) return nullptr;
    static const char literal[] = "string literal";
    entity = cxx_new_name_node(st, literal, sizeof(literal) - 1);
  } else {
    // -1 means that no default argument is involved. "d_" gives 0 and "d0_" gives 1, so zero is a
    // real value and the test below has to be number >= 0.
    int number = -1;
    if (cxx_check_char(st, 'd')) {
      number = cxx_parse_compact_number(st);
      if (number < 0) return nullptr;
    }
    entity = cxx_parse_name(st, 0);
    if (entity == nullptr) return nullptr;
    // Lambdas and unnamed types already end with a number of their own, so no discriminator is
    // looked for after them.
    if (entity->kind != CXX_NODE_LAMBDA && entity->kind != CXX_NODE_UNNAMED_TYPE &&
        !cxx_parse_discriminator(st))
      return nullptr;
    if (number >= 0) entity = cxx_new_numbered_node(st, CXX_NODE_DEFAULT_ARG, entity, number);
  }
  if (entity == nullptr) return nullptr;
  // A local entity's function is named without its return type.
  if (encoding->kind == CXX_NODE_TYPED && cxx_right(encoding) != nullptr &&
      cxx_right(encoding)->kind == CXX_NODE_FUNCTION_TYPE)
    cxx_right(encoding)->u.pair.left = nullptr;
  // The left child is the enclosing function and the right one the entity. Other code follows the
  // right side to find what is really being named.
  return cxx_new_node(st, CXX_NODE_LOCAL, encoding, entity);
}

// <name> ::= <nested-name> | <local-name> | <unscoped-name>
//        ::= <unscoped-template-name> <template-args> | St <unqualified-name>
cxx_node *cxx_parse_name(cxx_parse_state *st, int substitutable) {
  cxx_depth_guard guard(st);
  if (!guard.ok) return nullptr;
  cxx_node *dc = nullptr;
  char c = cxx_peek(st);
  switch (c) {
    case 'N':
      dc = cxx_parse_nested_name(st);
      break;
    case 'Z':
      dc = cxx_parse_local_name(st);
      break;
    case 'U':
      dc = cxx_parse_unqualified_name(st, nullptr, nullptr);
      break;
    case 'S': {
      cxx_node *scope = nullptr;
      bool saw_std = false;
      // "St" is the fixed abbreviation for the std scope and not an entry of the substitution
      // table, so it is handled before the substitution reader.
      if (cxx_peek_next(st) == 't') {
        cxx_advance(st, 2);
        static const char std_text[] = "std";
        scope = cxx_new_name_node(st, std_text, 3);
        if (scope == nullptr) return nullptr;
        saw_std = true;
      }
      // After "St" another S can only introduce a module. Anything else is an ordinary name inside
      // std.
      if (saw_std && cxx_peek(st) != 'S') {
        dc = cxx_parse_unqualified_name(st, scope, nullptr);
        break;
      }
      cxx_node *sub = cxx_parse_substitution(st, 0);
      if (sub == nullptr) return nullptr;
      if (sub->kind == CXX_NODE_MODULE || sub->kind == CXX_NODE_MODULE_PARTITION) {
        // The scope is std if "St" came first and null otherwise, so one call serves both cases.
        dc = cxx_parse_unqualified_name(st, scope, sub);
        break;
      }
      if (saw_std) return nullptr;
      // A substitution is already in the table, so it is returned without being added again. With
      // arguments the specialization is a new entity, and only that is added below.
      if (cxx_peek(st) != 'I') return sub;
      dc = cxx_new_node(st, CXX_NODE_TEMPLATE, sub, cxx_parse_template_args_at_i(st));
      if (dc == nullptr) return nullptr;
      if (substitutable && !cxx_add_substitution(st, dc)) return nullptr;
      return dc;
    }
    default:
      dc = cxx_parse_unqualified_name(st, nullptr, nullptr);
      break;
  }
  if (dc == nullptr) return nullptr;
  // The template name is entered before its arguments are parsed, since arguments may add entries
  // of their own. For a substitutable "1fIiE" the name f comes first and f<int> second, and later
  // back references rely on that numbering.
  if (cxx_peek(st) == 'I') {
    if (!cxx_add_substitution(st, dc)) return nullptr;
    dc = cxx_new_node(st, CXX_NODE_TEMPLATE, dc, cxx_parse_template_args_at_i(st));
    if (dc == nullptr) return nullptr;
  }
  if (substitutable && !cxx_add_substitution(st, dc)) return nullptr;
  return dc;
}

// <prefix> ::= <prefix> <unqualified-name> | <template-prefix> <template-args>
//          ::= <template-param> | <decltype> | <substitution> | # empty
cxx_node *cxx_parse_prefix(cxx_parse_state *st, int substitutable) {
  // Each round extends so_far by one component, with the old value as the scope or template of the
  // new one. It is null only until the first component is read.
  cxx_node *so_far = nullptr;
  for (;;) {
    char c = cxx_peek(st);
    // A prefix always ends at an E, so reaching the end of the input is a failure.
    if (c == '\0') return nullptr;
    // This marker adds nothing to the tree and is no component, so the loop restarts without
    // entering a substitution.
    if (c == 'M') {
      cxx_advance(st, 1);
      continue;
    }
    char n = cxx_peek_next(st);
    // "DT" and "Dt" are told apart from destructors and structured bindings by their second
    // letter. A decltype can only begin a prefix, never follow a scope.
    if (c == 'D' && (n == 'T' || n == 't')) {
      if (so_far != nullptr) return nullptr;
      so_far = cxx_parse_type(st);
    } else if (c == 'I') {
      // Template arguments need something to apply to, so they cannot come first.
      if (so_far == nullptr) return nullptr;
      so_far = cxx_new_node(st, CXX_NODE_TEMPLATE, so_far, cxx_parse_template_args_at_i(st));
    } else if (c == 'T') {
      // A template parameter, too, is valid only as the first component.
      if (so_far != nullptr) return nullptr;
      so_far = cxx_parse_template_param(st);
    } else if (c == 'S') {
      cxx_node *sub = cxx_parse_substitution(st, 1);
      if (sub == nullptr) return nullptr;
      // A module is no scope in itself but belongs to the name that follows, so it may appear
      // after other components.
      if (sub->kind == CXX_NODE_MODULE || sub->kind == CXX_NODE_MODULE_PARTITION) {
        so_far = cxx_parse_unqualified_name(st, so_far, sub);
      } else {
        if (so_far != nullptr) return nullptr;
        so_far = sub;
        // The entry is already in the table, so this skips adding it again. It also skips the test
        // for E, so a further component must follow: the E would reach the name reader and fail.
        continue;
      }
    } else {
      so_far = cxx_parse_unqualified_name(st, so_far, nullptr);
    }
    if (so_far == nullptr) return nullptr;
    // The E is left for the caller, and the full name is not entered here. "N1A1B1CE" adds A and
    // A::B, and the name reader adds A::B::C itself if it is substitutable.
    if (cxx_peek(st) == 'E') return so_far;
    if (substitutable && !cxx_add_substitution(st, so_far)) return nullptr;
  }
}

// <ctor-dtor-name> ::= C1..C5 | CI1 <type> | CI2 <type> | D0 | D1 | D2 | D4 | D5
static cxx_node *cxx_parse_ctor_dtor_name(cxx_parse_state *st) {
  if (cxx_check_char(st, 'C')) {
    bool inheriting = cxx_check_char(st, 'I');
    char d = cxx_next(st);
    if (d < '1' || d > '5') return nullptr;
    // The type of an inheriting constructor is parsed only to move past it and does not appear in
    // the tree.
    if (inheriting && cxx_parse_type(st) == nullptr) return nullptr;
    // The encoding has no class name of its own. It is taken from the source name read last, so
    // "N1AC1E" is a constructor of A, and without such a name the parse fails.
    if (st->last_name == nullptr) return nullptr;
    return cxx_new_ctor_node(st, d - '0', st->last_name);
  }
  if (cxx_check_char(st, 'D')) {
    char d = cxx_next(st);
    int kind;
    // Digits 0 to 2 move up by one while 4 and 5 keep their value, so the kinds run from 1 to 5
    // and zero is never used. A 3 is refused.
    switch (d) {
      case '0': kind = 1; break;
      case '1': kind = 2; break;
      case '2': kind = 3; break;
      case '4': kind = 4; break;
      case '5': kind = 5; break;
      default: return nullptr;
    }
    if (st->last_name == nullptr) return nullptr;
    return cxx_new_dtor_node(st, kind, st->last_name);
  }
  return nullptr;
}

// DC <source-name>+ E: a structured binding declaration.
static cxx_node *cxx_parse_structured_binding(cxx_parse_state *st) {
  cxx_node *first = nullptr;
  cxx_node **tail = &first;
  // At least one name is required, since the E is checked only after each: "DC1a1bE" gives the
  // list a, b.
  do {
    cxx_node *name = cxx_parse_source_name(st);
    cxx_node *node = cxx_new_node(st, CXX_NODE_STRUCTURED_BINDING, name, nullptr);
    if (node == nullptr) return nullptr;
    *tail = node;
    tail = &node->u.pair.right;
  } while (!cxx_check_char(st, 'E'));
  return first;
}

// <unqualified-name> ::= [<module-name>] [F] <operator-name> [<abi-tags>]
//                    ::= <ctor-dtor-name> | <source-name> | <unnamed-type-name>
//                    ::= DC <source-name>+ E | L <source-name> [<discriminator>]
cxx_node *cxx_parse_unqualified_name(cxx_parse_state *st, cxx_node *scope, cxx_node *module) {
  // Module names may follow a module passed in by the caller. Each new one takes the earlier as
  // its left child, so they extend that module.
  while (cxx_check_char(st, 'W')) {
    cxx_node_kind kind = cxx_check_char(st, 'P') ? CXX_NODE_MODULE_PARTITION : CXX_NODE_MODULE;
    module = cxx_new_node(st, kind, module, cxx_parse_source_name(st));
    if (!cxx_add_substitution(st, module)) return nullptr;
  }
  // The F comes first in the input, but the friend node is built near the end so that it also
  // encloses the module and the tags.
  bool is_friend = cxx_check_char(st, 'F');
  cxx_node *ret = nullptr;
  char c = cxx_peek(st);
  char n = cxx_peek_next(st);
  if (cxx_is_digit(c)) {
    ret = cxx_parse_source_name(st);
  } else if (cxx_is_lower(c)) {
    int saved_expression = st->expression_flag;
    bool operator_word = c == 'o' && n == 'n';
    if (operator_word) {
      cxx_advance(st, 2);
      // Behind "on" stands an operator name even within an expression. Clearing the flag makes
      // "cv" a conversion operator there and not a cast.
      st->expression_flag = 0;
    }
    ret = cxx_parse_operator_name(st);
    if (operator_word) st->expression_flag = saved_expression;
    // A literal operator is followed by its suffix as a source name, which the operator reader
    // does not take: in "li2_x" the suffix is _x.
    if (ret != nullptr && ret->kind == CXX_NODE_OPERATOR &&
        std::memcmp(ret->u.op.row->code, "li", 2) == 0)
      ret = cxx_new_node(st, CXX_NODE_UNARY_EXPR, ret, cxx_parse_source_name(st));
  } else if (c == 'D' && n == 'C') {
    cxx_advance(st, 2);
    ret = cxx_parse_structured_binding(st);
  } else if (c == 'C' || c == 'D') {
    ret = cxx_parse_ctor_dtor_name(st);
  } else if (c == 'L') {
    // The L is dropped from the tree, and so is the discriminator, which is read only to reach the
    // text behind it.
    cxx_advance(st, 1);
    ret = cxx_parse_source_name(st);
    if (ret == nullptr || !cxx_parse_discriminator(st)) return nullptr;
  } else if (c == 'U') {
    if (n == 't') ret = cxx_parse_unnamed_type(st);
    else if (n == 'l') ret = cxx_parse_lambda(st);
    else return nullptr;
  } else {
    return nullptr;
  }
  if (ret == nullptr) return nullptr;
  if (module != nullptr) {
    ret = cxx_new_node(st, CXX_NODE_MODULE_ENTITY, ret, module);
    if (ret == nullptr) return nullptr;
  }
  if (cxx_peek(st) == 'B') {
    // Tags are source names and overwrite last_name. Restoring it lets a constructor after
    // "3FooB5cxx11" still take the name Foo and not the tag.
    cxx_node *saved = st->last_name;
    while (cxx_check_char(st, 'B')) {
      ret = cxx_new_node(st, CXX_NODE_ABI_TAG, ret, cxx_parse_source_name(st));
      if (ret == nullptr) return nullptr;
    }
    st->last_name = saved;
  }
  if (is_friend) {
    ret = cxx_new_node(st, CXX_NODE_FRIEND, ret, nullptr);
    if (ret == nullptr) return nullptr;
  }
  // The scope goes on last, so module, tags and friend mark apply to this component and not to the
  // whole qualified name.
  if (scope != nullptr) ret = cxx_new_node(st, CXX_NODE_QUALIFIED, scope, ret);
  return ret;
}

// <source-name> ::= <positive length number> <identifier>
cxx_node *cxx_parse_source_name(cxx_parse_state *st) {
  int len = cxx_parse_signed_number(st);
  // A zero or negative length fails here, before last_name is touched.
  if (len < 1) return nullptr;
  cxx_node *ret = nullptr;
  // The length is compared with the remaining input before any text is read. If it is too long,
  // ret stays null and the function returns null through the normal path.
  if (st->input_end - st->cursor >= len) {
    const char *text = st->cursor;
    cxx_advance(st, static_cast<std::size_t>(len));
    if ((st->options & DEMANGLE_OPT_JAVA) != 0 && cxx_peek(st) == '$') cxx_advance(st, 1);
    // The anonymous namespace is encoded as _GLOBAL_[._$]N...
    if (len >= 10 && std::memcmp(text, "_GLOBAL_", 8) == 0 &&
        (text[8] == '.' || text[8] == '_' || text[8] == '$') && text[9] == 'N') {
      // The length test of at least 10 covers the reads of text[8] and text[9]. The replacement
      // stands for the whole name, so its varying tail is not shown.
      static const char anon[] = "(anonymous namespace)";
      ret = cxx_new_name_node(st, anon, sizeof(anon) - 1);
    } else {
      ret = cxx_new_name_node(st, text, len);
    }
  }
  // Every name read is recorded here for a constructor or destructor that may follow. A name that
  // runs past the input records null, so those cannot pick up an older one.
  st->last_name = ret;
  return ret;
}

// <discriminator> ::= _ <digit> | __ <number> _   (absent is fine)
int cxx_parse_discriminator(cxx_parse_state *st) {
  // No underscore means no discriminator, which counts as success and leaves the cursor in place.
  if (!cxx_check_char(st, '_')) return 1;
  bool two = cxx_check_char(st, '_');
  int n = cxx_parse_signed_number(st);
  if (n < 0) return 0;
  // The closing underscore is required only after a double one with a value of ten or more: "_3"
  // and "__12_" pass, "__12" fails. The value itself is not passed on.
  if (two && n >= 10 && !cxx_check_char(st, '_')) return 0;
  return 1;
}

// <template-param-decl> ::= Ty | Tn <type> | Tt <template-param-decl>+ E
//                       ::= Tp <template-param-decl>
cxx_node *cxx_parse_template_param_decl(cxx_parse_state *st, int *bad) {
  // A null result has two meanings. With bad still clear there is no declaration here and a
  // caller's loop simply ends; with bad set the parse has failed. The function never clears bad,
  // so callers must start it at zero.
  cxx_depth_guard guard(st);
  if (!guard.ok) {
    *bad = 1;
    return nullptr;
  }
  if (cxx_peek(st) != 'T') return nullptr;
  char c = cxx_peek_next(st);
  switch (c) {
    case 'y': {
      cxx_advance(st, 2);
      // The right child stays null in each declaration because the lists of declarations use it as
      // the link to the next one.
      cxx_node *n = cxx_new_node(st, CXX_NODE_TYPE_PARAM_DECL, nullptr, nullptr);
      if (n == nullptr) *bad = 1;
      return n;
    }
    case 'n': {
      cxx_advance(st, 2);
      cxx_node *n = cxx_new_node(st, CXX_NODE_VALUE_PARAM_DECL, cxx_parse_type(st), nullptr);
      if (n == nullptr) *bad = 1;
      return n;
    }
    case 't': {
      cxx_advance(st, 2);
      cxx_node *first = nullptr;
      cxx_node *last = nullptr;
      for (;;) {
        cxx_node *d = cxx_parse_template_param_decl(st, bad);
        // The flag is tested before the null result, since a failed declaration also returns null
        // and would otherwise pass for the end of the list.
        if (*bad) return nullptr;
        if (d == nullptr) break;
        if (first == nullptr) first = d;
        else last->u.pair.right = d;
        last = d;
      }
      // The inner declarations hang below a head of their own, which keeps their links apart from
      // the list that this declaration joins.
      cxx_node *head = cxx_new_node(st, CXX_NODE_TEMPLATE_HEAD, first, nullptr);
      if (head == nullptr || !cxx_check_char(st, 'E')) {
        *bad = 1;
        return nullptr;
      }
      cxx_node *n = cxx_new_node(st, CXX_NODE_TEMPLATE_PARAM_DECL, head, nullptr);
      if (n == nullptr) *bad = 1;
      return n;
    }
    case 'p': {
      cxx_advance(st, 2);
      // A pack wraps a single declaration of any of these forms, read by the same function, so the
      // depth guard covers this nesting as well.
      cxx_node *inner = cxx_parse_template_param_decl(st, bad);
      cxx_node *n = cxx_new_node(st, CXX_NODE_PACK_PARAM_DECL, inner, nullptr);
      if (n == nullptr) *bad = 1;
      return n;
    }
    default:
      return nullptr;
  }
}

// <closure-type-name> ::= Ul <template-param-decl>* <lambda-sig> E [<number>] _
cxx_node *cxx_parse_lambda(cxx_parse_state *st) {
  if (cxx_peek(st) != 'U' || cxx_peek_next(st) != 'l') return nullptr;
  cxx_advance(st, 2);
  cxx_node *first = nullptr;
  cxx_node *last = nullptr;
  for (;;) {
    int bad = 0;
    // Other letters after a T leave the cursor untouched. In "UlT_E_" the "T_" is therefore not
    // taken as a declaration and remains as the type of the first parameter.
    cxx_node *d = cxx_parse_template_param_decl(st, &bad);
    if (bad) return nullptr;
    if (d == nullptr) break;
    if (first == nullptr) first = d;
    else last->u.pair.right = d;
    last = d;
  }
  // A lambda without explicit template parameters gets no head at all, so the lambda node may hold
  // either a head or a bare parameter list.
  cxx_node *head = nullptr;
  if (first != nullptr) {
    head = cxx_new_node(st, CXX_NODE_TEMPLATE_HEAD, first, nullptr);
    if (head == nullptr) return nullptr;
  }
  cxx_node *params = cxx_parse_parameter_list(st);
  if (params == nullptr) return nullptr;
  cxx_node *sub = params;
  if (head != nullptr) {
    // The head carries the declarations on the left and the parameters on the right, and takes the
    // place of the parameter list in the lambda node.
    head->u.pair.right = params;
    sub = head;
  }
  if (!cxx_check_char(st, 'E')) return nullptr;
  // The number separates lambdas of one scope: "UlvE_" is 0 and "UlvE0_" is 1.
  int number = cxx_parse_compact_number(st);
  if (number < 0) return nullptr;
  return cxx_new_numbered_node(st, CXX_NODE_LAMBDA, sub, number);
}

// <unnamed-type-name> ::= Ut [<number>] _
cxx_node *cxx_parse_unnamed_type(cxx_parse_state *st) {
  if (cxx_peek(st) != 'U' || cxx_peek_next(st) != 't') return nullptr;
  cxx_advance(st, 2);
  int number = cxx_parse_compact_number(st);
  if (number < 0) return nullptr;
  cxx_node *n = cxx_new_number_node(st, CXX_NODE_UNNAMED_TYPE, number);
  // The type is entered as a substitution as soon as it is complete, so that later back references
  // count it.
  if (!cxx_add_substitution(st, n)) return nullptr;
  return n;
}
