// The top of the C++ grammar: mangled names with clone suffixes, encodings,
// special names (virtual tables, thunks, guard variables ...), Java
// resources and the shared lexical forms (numbers, call offsets).
#include <climits>

#include "demangle/cxx_nodes.h"

// <compact number> ::= _ | <number> _   (N + 1 for the second form); -1 fails.
int cxx_parse_compact_number(cxx_parse_state *st) {
  // "_" gives 0, "0_" gives 1 and "4_" gives 5: the bare underscore takes the value zero, so each
  // written number stands one higher than its digits.
  if (cxx_check_char(st, '_')) return 0;
  // A leading n marks a negative number, which is refused here because -1 is the result that
  // callers read as failure.
  if (cxx_peek(st) == 'n') return -1;
  int n = cxx_parse_signed_number(st);
  // INT_MAX is turned away because the n + 1 below would overflow an int.
  if (n < 0 || n == INT_MAX || !cxx_check_char(st, '_')) return -1;
  return n + 1;
}

// <call-offset> ::= h <nv-offset> _ | v <v-offset> _ <virtual offset> _
int cxx_parse_call_offset(cxx_parse_state *st, char letter) {
  // A zero letter means the h or v is still in the input. The "Th" and "Tv" cases have already
  // consumed theirs and pass it in, while "Tc" passes zero for both of its offsets.
  if (letter == '\0') letter = cxx_next(st);
  if (letter == 'h') {
    // The offset is read only to move the cursor past it. The value is dropped, so the tree shows
    // the thunk's target without its adjustment.
    cxx_parse_signed_number(st);
  } else if (letter == 'v') {
    cxx_parse_signed_number(st);
    if (!cxx_check_char(st, '_')) return 0;
    cxx_parse_signed_number(st);
  } else {
    return 0;
  }
  // Both forms need the closing underscore: "h16_" and "v0_n24_" pass, "h16" fails.
  return cxx_check_char(st, '_') ? 1 : 0;
}

// Gr <number> _ <pieces>: a Java resource name with $S, $_ and $$ escapes.
static cxx_node *cxx_parse_java_resource(cxx_parse_state *st) {
  int n = cxx_parse_signed_number(st);
  // The count includes the underscore after it, so a count of 1 would leave an empty name. In
  // "4_a$S" the count 4 leaves 3 characters: one for "a" and two for the escape.
  if (n <= 1) return nullptr;
  if (!cxx_check_char(st, '_')) return nullptr;
  long remaining = n - 1;
  cxx_node *whole = nullptr;
  while (remaining > 0) {
    cxx_node *piece;
    // The count comes from the input and may promise more text than there is, so the terminator is
    // tested before each piece.
    if (cxx_peek(st) == '\0') return nullptr;
    if (cxx_peek(st) == '$') {
      char c = cxx_peek_next(st);
      char out;
      if (c == 'S') out = '/';
      else if (c == '_') out = '.';
      else if (c == '$') out = '$';
      else return nullptr;
      cxx_advance(st, 2);
      // An escape uses up two encoded characters although it prints as one.
      remaining -= 2;
      piece = cxx_new_number_node(st, CXX_NODE_CHARACTER, out);
    } else {
      const char *from = st->cursor;
      long len = 0;
      // A plain run stops at the next dollar sign, or when the declared length is used up,
      // whichever comes first.
      while (len < remaining && from[len] != '$') {
        if (from[len] == '\0') return nullptr;
        ++len;
      }
      cxx_advance(st, static_cast<std::size_t>(len));
      remaining -= len;
      piece = cxx_new_name_node(st, from, len);
    }
    if (piece == nullptr) return nullptr;
    // Pieces chain to the left: "a", "/" and "b" become ((a, /), b), so walking left before right
    // gives them in input order.
    whole = whole == nullptr ? piece : cxx_new_node(st, CXX_NODE_NAME_SEQUENCE, whole, piece);
    if (whole == nullptr) return nullptr;
  }
  return cxx_new_node(st, CXX_NODE_JAVA_RESOURCE, whole, nullptr);
}

// GI <module name>+: the initializer of a module.
static cxx_node *cxx_parse_module_init(cxx_parse_state *st) {
  cxx_node *module = nullptr;
  // At least one module name is required, since the loop below would otherwise end with a null
  // module.
  if (cxx_peek(st) != 'W') return nullptr;
  while (cxx_check_char(st, 'W')) {
    cxx_node_kind kind = cxx_check_char(st, 'P') ? CXX_NODE_MODULE_PARTITION : CXX_NODE_MODULE;
    // Each name takes the module read so far as its left child, so "W1aW1b" gives b with a beneath
    // it. Each step is also entered as a substitution, because later back references count these
    // entries.
    module = cxx_new_node(st, kind, module, cxx_parse_source_name(st));
    if (!cxx_add_substitution(st, module)) return nullptr;
  }
  return cxx_new_node(st, CXX_NODE_MODULE_INIT, module, nullptr);
}

// <special-name> ::= T <letter> ... | G <letter> ...
cxx_node *cxx_parse_special_name(cxx_parse_state *st) {
  // Both letters are consumed before the switch, so each case starts with the cursor on its
  // operand.
  char first = cxx_next(st);
  char c = cxx_next(st);
  if (first == 'T') {
    switch (c) {
      case 'V': return cxx_new_node(st, CXX_NODE_VTABLE, cxx_parse_type(st), nullptr);
      case 'T': return cxx_new_node(st, CXX_NODE_VTT, cxx_parse_type(st), nullptr);
      case 'I': return cxx_new_node(st, CXX_NODE_TYPEINFO, cxx_parse_type(st), nullptr);
      case 'S': return cxx_new_node(st, CXX_NODE_TYPEINFO_NAME, cxx_parse_type(st), nullptr);
      case 'F': return cxx_new_node(st, CXX_NODE_TYPEINFO_FN, cxx_parse_type(st), nullptr);
      case 'J': return cxx_new_node(st, CXX_NODE_JAVA_CLASS, cxx_parse_type(st), nullptr);
      // The thread-local forms refer to a variable, so they read a name where the class tables
      // above read a type.
      case 'H': return cxx_new_node(st, CXX_NODE_TLS_INIT, cxx_parse_name(st, 0), nullptr);
      case 'W': return cxx_new_node(st, CXX_NODE_TLS_WRAPPER, cxx_parse_name(st, 0), nullptr);
      case 'A':
        return cxx_new_node(st, CXX_NODE_TEMPLATE_PARAM_OBJECT, cxx_parse_template_arg(st),
                            nullptr);
      case 'h':
        if (!cxx_parse_call_offset(st, 'h')) return nullptr;
        return cxx_new_node(st, CXX_NODE_THUNK, cxx_parse_encoding(st, 0), nullptr);
      case 'v':
        if (!cxx_parse_call_offset(st, 'v')) return nullptr;
        return cxx_new_node(st, CXX_NODE_VIRTUAL_THUNK, cxx_parse_encoding(st, 0), nullptr);
      case 'c':
        // A covariant thunk has two offsets, one after the other, and each brings its own h or v,
        // as in "Tch0_h16_".
        if (!cxx_parse_call_offset(st, '\0')) return nullptr;
        if (!cxx_parse_call_offset(st, '\0')) return nullptr;
        return cxx_new_node(st, CXX_NODE_COVARIANT_THUNK, cxx_parse_encoding(st, 0), nullptr);
      case 'C': {
        // The input gives the derived type first, but the node holds the base on the left.
        // "TC1D0_1B" yields B on the left and D on the right, and the offset 0 is checked and
        // dropped.
        cxx_node *derived = cxx_parse_type(st);
        int offset = cxx_parse_signed_number(st);
        if (offset < 0) return nullptr;
        if (!cxx_check_char(st, '_')) return nullptr;
        cxx_node *base = cxx_parse_type(st);
        return cxx_new_node(st, CXX_NODE_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return nullptr;
    }
  }
  if (first == 'G') {
    switch (c) {
      case 'V': return cxx_new_node(st, CXX_NODE_GUARD, cxx_parse_name(st, 0), nullptr);
      case 'R': {
        // The name and the number are read in separate statements because the order matters: both
        // calls move the cursor, and C++ does not fix the order in which arguments of one call are
        // evaluated.
        cxx_node *name = cxx_parse_name(st, 0);
        cxx_node *number = cxx_new_number_node(st, CXX_NODE_NUMBER, cxx_parse_signed_number(st));
        return cxx_new_node(st, CXX_NODE_REF_TEMPORARY, name, number);
      }
      case 'A': return cxx_new_node(st, CXX_NODE_HIDDEN_ALIAS, cxx_parse_encoding(st, 0), nullptr);
      case 'T':
        // "GTn" selects the non-transactional clone. Another letter after "GT" is consumed and
        // treated as a transactional clone, and only the end of the input is refused.
        if (cxx_check_char(st, 'n'))
          return cxx_new_node(st, CXX_NODE_NON_TRANSACTION_CLONE, cxx_parse_encoding(st, 0),
                              nullptr);
        if (cxx_next(st) == '\0') return nullptr;
        return cxx_new_node(st, CXX_NODE_TRANSACTION_CLONE, cxx_parse_encoding(st, 0), nullptr);
      case 'I': return cxx_parse_module_init(st);
      case 'r': return cxx_parse_java_resource(st);
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Following a chain of member-function qualifiers down to what they qualify;
// iterative, since such a chain is as long as the input allows.
static cxx_node *cxx_strip_member_qualifiers(cxx_node *n) {
  while (n != nullptr && cxx_is_member_qualifier(n)) n = cxx_left(n);
  return n;
}

// Walks to the innermost name. In a qualified or local node the right child is the entity and the
// left one only its scope, so A::A reaches the constructor node and gives true, while A::f gives
// false.
static bool cxx_names_structor_or_conversion(const cxx_node *n) {
  while (n != nullptr) {
    switch (n->kind) {
      case CXX_NODE_QUALIFIED:
      case CXX_NODE_LOCAL:
        n = cxx_right(n);
        break;
      case CXX_NODE_CTOR:
      case CXX_NODE_DTOR:
      case CXX_NODE_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Whether an encoding's function type starts with a return type: only
// template functions other than constructors, destructors and conversions
// have one.
static bool cxx_has_return_type(const cxx_node *n) {
  // Only a template at the outer end of the name counts. f<int> is a template node and has a
  // return type, but A<int>::f is a qualified node whose template sits in the scope, so it has
  // none.
  while (n != nullptr) {
    if (n->kind == CXX_NODE_LOCAL) {
      n = cxx_right(n);
    } else if (n->kind == CXX_NODE_TEMPLATE) {
      return !cxx_names_structor_or_conversion(cxx_left(n));
    } else if (cxx_is_member_qualifier(n)) {
      n = cxx_left(n);
    } else {
      return false;
    }
  }
  return false;
}

// <encoding> ::= <name> <bare-function-type> | <name> | <special-name>
cxx_node *cxx_parse_encoding(cxx_parse_state *st, int top_level) {
  // Encodings nest through local names, thunks and literals, so the guard bounds the recursion
  // that a hostile or broken input could cause.
  cxx_depth_guard guard(st);
  if (!guard.ok) return nullptr;
  char c = cxx_peek(st);
  // Special names are complete in themselves, so they skip the function type handling below.
  if (c == 'G' || c == 'T') return cxx_parse_special_name(st);

  cxx_node *name = cxx_parse_name(st, 0);
  if (name == nullptr) return nullptr;

  // Without the parameters option the parse ends after the name, leaving the parameter types
  // unread. Member qualifiers such as const belong to the signature, so they are removed too.
  if (top_level && (st->options & DEMANGLE_OPT_PARAMETERS) == 0) {
    name = cxx_strip_member_qualifiers(name);
    if (name != nullptr && name->kind == CXX_NODE_LOCAL) {
      // The function inside a local name can carry qualifiers of its own, below the local node, so
      // the right child is replaced in place.
      cxx_node *entity = cxx_strip_member_qualifiers(cxx_right(name));
      name->u.pair.right = entity;
    }
    return name;
  }

  c = cxx_peek(st);
  // Nothing follows the name of a variable. An E here closes the construct around this encoding,
  // such as a local name or a literal, and is left for that caller.
  if (c == '\0' || c == 'E') return name;

  cxx_node *return_type = nullptr;
  // An explicit J says that a return type follows, whatever the form of the name.
  if (cxx_check_char(st, 'J')) {
    return_type = cxx_parse_type(st);
    if (return_type == nullptr) return nullptr;
  } else if (cxx_has_return_type(name)) {
    // The return type has to be taken off before the parameters. In "_Z1fIiEvT_" the v is the
    // return type and T_ the parameter, whereas in "_Z1fi" the i is already the parameter.
    return_type = cxx_parse_type(st);
    if (return_type == nullptr) return nullptr;
  }
  cxx_node *params = cxx_parse_parameter_list(st);
  if (params == nullptr) return nullptr;
  // The return type of a nested local function is discarded only now, because it had to be parsed
  // to bring the cursor to the parameters.
  if (!top_level && name->kind == CXX_NODE_LOCAL) return_type = nullptr;
  cxx_node *type = cxx_new_node(st, CXX_NODE_FUNCTION_TYPE, return_type, params);
  if (type == nullptr) return nullptr;
  if (cxx_check_char(st, 'Q')) {
    // A trailing constraint wraps the function type, so the right child of the typed node may be a
    // constraints node instead of the function type itself.
    cxx_node *requires_expr = cxx_parse_expression_flagged(st);
    type = cxx_new_node(st, CXX_NODE_CONSTRAINTS, type, requires_expr);
  }
  return cxx_new_node(st, CXX_NODE_TYPED, name, type);
}

// <mangled-name> ::= _Z <encoding> [<clone-suffix>]*
cxx_node *cxx_parse_mangled_name(cxx_parse_state *st, int top_level) {
  if (top_level) {
    // The outer name must start with the underscore, while a name inside a literal may leave it
    // out: "L_Z1fE" and "LZ1fE" are both read.
    if (!cxx_check_char(st, '_')) return nullptr;
  } else {
    cxx_check_char(st, '_');
  }
  if (!cxx_check_char(st, 'Z')) return nullptr;
  cxx_node *p = cxx_parse_encoding(st, top_level);
  if (p == nullptr) return nullptr;
  // Suffixes are read only when parameters are. Otherwise the cursor still stands before the
  // parameter types, and no suffix could be found there.
  if (top_level && (st->options & DEMANGLE_OPT_PARAMETERS) != 0) {
    for (;;) {
      if (cxx_peek(st) != '.') break;
      char n = cxx_peek_next(st);
      // A dot followed by another kind of character is no suffix and stays unread.
      if (!(cxx_is_lower(n) || cxx_is_digit(n) || n == '_')) break;
      const char *from = st->cursor;
      cxx_advance(st, 1);
      while (cxx_is_lower(cxx_peek(st)) || cxx_is_digit(cxx_peek(st)) || cxx_peek(st) == '_')
        cxx_advance(st, 1);
      // Numeric parts join the suffix before them. ".isra.0.part.1" becomes two clone nodes,
      // ".isra.0" and then ".part.1", with the second wrapped around the first.
      while (cxx_peek(st) == '.' && cxx_is_digit(cxx_peek_next(st))) {
        cxx_advance(st, 1);
        while (cxx_is_digit(cxx_peek(st))) cxx_advance(st, 1);
      }
      // The text runs from the saved start, so it keeps the leading dot.
      cxx_node *suffix = cxx_new_name_node(st, from, st->cursor - from);
      p = cxx_new_node(st, CXX_NODE_CLONE, p, suffix);
      if (p == nullptr) return nullptr;
    }
  }
  return p;
}
