// Printing the C++ node kinds that form names: identifiers, qualified and
// local names, templates and argument lists, template parameters, lambdas,
// constructors and destructors, operators, special names, modules and
// template heads.
#include <cstring>

#include "demangle/cxx_print.h"

// Gives 0 to 15, or -1 for any other character, which the escape scanner uses as its sign to stop.
static int cxx_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Java identifiers carry non-ASCII characters as __U<hex>_.
static void cxx_print_java_identifier(cxx_print_state *ps, const char *text, std::size_t len) {
  const char *p = text;
  const char *end = text + len;
  while (p < end) {
    // Four characters must remain: the three of the prefix and at least one to look at after it.
    if (end - p >= 4 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      const char *q = p + 3;
      unsigned long value = 0;
      while (q < end && cxx_hex_value(*q) >= 0) {
        // Growth stops once value passes 0xffff, so it never exceeds 0xfffff and a long run of
        // digits cannot overflow. The remaining digits are still consumed, and the result stays
        // too large for the check below.
        if (value <= 0xffff) value = value * 16 + static_cast<unsigned long>(cxx_hex_value(*q));
        ++q;
      }
      // "__Ue9_" gives 14 * 16 + 9 = 233 and is written as that single byte. "__U100_" gives 256,
      // which does not fit one byte, so it is left as text.
      if (q < end && *q == '_' && value <= 255) {
        cxx_out_append_char(ps, static_cast<char>(value));
        p = q + 1;
        continue;
      }
    }
    // After a rejected escape only its first character is copied, and the scan resumes at the next
    // one, so the text comes out unchanged.
    cxx_out_append_char(ps, *p);
    ++p;
  }
}

static void cxx_print_scope_separator(cxx_print_state *ps, demangle_option_bits options) {
  if (options & DEMANGLE_OPT_JAVA) cxx_out_append_char(ps, '.');
  else cxx_out_append_bytes(ps, "::", 2);
}

static void cxx_print_qualified(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_print_subtree(ps, options, cxx_left(node));
  cxx_print_scope_separator(ps, options);
  cxx_node *r = cxx_right(node);
  // A default argument is a scope of its own between the function and the entity inside it. The
  // stored number counts from zero, so 0 prints "{default arg#1}::", and printing then goes on
  // with the entity it wraps.
  if (r != nullptr && r->kind == CXX_NODE_DEFAULT_ARG) {
    cxx_out_append_text(ps, "{default arg#");
    cxx_out_append_number(ps, static_cast<long long>(r->u.numbered.num) + 1);
    cxx_out_append_bytes(ps, "}::", 3);
    r = r->u.numbered.sub;
  }
  cxx_print_subtree(ps, options, r);
}

static void cxx_print_template(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  // Modifiers pending from an enclosing type must not be printed among this template's arguments,
  // so the list is emptied here and put back at the end.
  cxx_modifier_entry *hold_mods = ps->modifiers;
  cxx_node *hold_current = ps->current_template;
  ps->modifiers = nullptr;
  // Set before the name is printed because cxx_print_conversion reads it: a conversion operator in
  // the name needs these arguments to resolve its target type.
  ps->current_template = node;
  cxx_node *name = cxx_left(node);
  // Java arrays arrive as a template called JArray, and its argument is printed as the element
  // type: JArray<T> becomes "T[]". The length is tested first so that memcmp stays within the
  // name.
  if ((options & DEMANGLE_OPT_JAVA) && name != nullptr && name->kind == CXX_NODE_NAME &&
      name->u.s.len == 6 && std::memcmp(name->u.s.text, "JArray", 6) == 0) {
    cxx_print_subtree(ps, options, cxx_right(node));
    cxx_out_append_bytes(ps, "[]", 2);
  } else {
    cxx_print_subtree(ps, options, name);
    // Keeps a name that ends in "<" apart from the bracket: "operator<" with the argument int
    // reads "operator< <int>", not "operator<<int>".
    if (ps->last_char == '<') cxx_out_append_char(ps, ' ');
    cxx_out_append_char(ps, '<');
    cxx_print_subtree(ps, options, cxx_right(node));
    // A nested template closes as "A<B<int> >", so that the two brackets do not read as a shift
    // operator.
    if (ps->last_char == '>') cxx_out_append_char(ps, ' ');
    cxx_out_append_char(ps, '>');
  }
  ps->modifiers = hold_mods;
  ps->current_template = hold_current;
}

static void cxx_print_list(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  // Length alone cannot show whether anything was printed, since a flush can bring it back to an
  // earlier value. It is therefore compared together with the flush count, here and again after
  // the separator.
  std::size_t start = ps->length;
  unsigned long start_flushes = ps->flush_count;
  if (cxx_left(node) != nullptr) cxx_print_subtree(ps, options, cxx_left(node));
  // The last element has nothing on its right, so no separator is started.
  if (cxx_right(node) == nullptr) return;
  // An element that printed nothing (an empty argument pack) gets no
  // separator after it, or the list would read "int, , int".
  if (cxx_left(node) != nullptr && ps->length == start && ps->flush_count == start_flushes) {
    cxx_print_subtree(ps, options, cxx_right(node));
    return;
  }
  // Keep ", " in the buffer so that it can be taken back when the rest
  // prints nothing (an empty argument pack).
  if (ps->length >= CXX_PRINT_BUFFER_SIZE - 2) cxx_out_flush(ps);
  cxx_out_append_bytes(ps, ", ", 2);
  std::size_t len = ps->length;
  unsigned long flushes = ps->flush_count;
  cxx_print_subtree(ps, options, cxx_right(node));
  // With length 10 before the separator and 12 after it, a rest that prints nothing leaves 12, and
  // cutting two characters returns to 10. This works only while the separator is still in the
  // buffer, hence the flush ahead of it.
  if (ps->length == len && ps->flush_count == flushes) ps->length -= 2;
}

// Makes up a name for a lambda's template parameter from its kind and its zero-based position,
// such as "$T0" for a type in first place. The head and the later uses both come here, which keeps
// the two spellings the same.
static void cxx_print_lambda_param_name(cxx_print_state *ps, std::uint32_t kind, long long index) {
  switch (kind) {
    case CXX_NODE_TYPE_PARAM_DECL: cxx_out_append_bytes(ps, "$T", 2); break;
    case CXX_NODE_VALUE_PARAM_DECL: cxx_out_append_bytes(ps, "$N", 2); break;
    case CXX_NODE_TEMPLATE_PARAM_DECL: cxx_out_append_bytes(ps, "$TT", 3); break;
    default: cxx_print_fail(ps); break;
  }
  cxx_out_append_number(ps, index);
}

static void cxx_print_template_param(cxx_print_state *ps, demangle_option_bits options,
                                     cxx_node *node) {
  long long n = node->u.index;
  // The count stands one above the number of declared parameters once the head is complete. With
  // two declared it is 3, so n = 0 and n = 1 pass, while n = 2 does not and prints as "auto:3"
  // below.
  if (ps->lambda_param_count > n + 1) {
    // A parameter of the lambda's own template head.
    cxx_node *decl = nullptr;
    // cxx_print_lambda stores its template head in the innermost frame, and the declarations are
    // chained through their right links, so n steps lead to parameter n.
    if (ps->templates != nullptr && ps->templates->tmpl != nullptr) decl = cxx_left(ps->templates->tmpl);
    for (long long i = 0; i < n && decl != nullptr; ++i) decl = cxx_right(decl);
    // A pack declaration wraps the real one. cxx_print_lambda looks through it in the same way, so
    // the use gets the name shown in the head.
    if (decl != nullptr && decl->kind == CXX_NODE_PACK_PARAM_DECL) decl = cxx_left(decl);
    if (decl == nullptr) {
      cxx_print_fail(ps);
      return;
    }
    cxx_print_lambda_param_name(ps, decl->kind, n);
    return;
  }
  // A generic lambda's "auto" parameters are template parameters without a declaration. They are
  // numbered from one, so index 0 prints "auto:1".
  if (ps->lambda_param_count != 0) {
    cxx_out_append_bytes(ps, "auto:", 5);
    cxx_out_append_number(ps, n + 1);
    return;
  }
  // The lookup finds the argument, and cxx_index_pack then narrows a pack to the element that a
  // running pack expansion has selected. Having no argument is a failure, not an empty result.
  cxx_node *arg = cxx_index_pack(ps, cxx_lookup_template_arg(ps, node));
  if (arg == nullptr) {
    cxx_print_fail(ps);
    return;
  }
  // The argument was written in the scope of the enclosing template.
  cxx_template_frame *hold = ps->templates;
  // Without the step outwards, an argument that is itself parameter 0 of the outer template would
  // be looked up in the frame it came from and would find itself again without end.
  ps->templates = hold->next;
  cxx_print_subtree(ps, options, arg);
  ps->templates = hold;
}

static void cxx_print_lambda(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_out_append_text(ps, "{lambda");
  // Lambdas can nest in each other's signatures, so the enclosing count is kept and this one
  // starts from zero. cxx_print_pack_expansion and cxx_print_template_param both read the count.
  int hold_count = ps->lambda_param_count;
  ps->lambda_param_count = 0;
  // The frame lives on this function's stack. It must be unlinked before the function returns, or
  // ps->templates would point at a dead object.
  cxx_template_frame frame{ps->templates, nullptr};
  ps->templates = &frame;
  cxx_node *sub = node->u.numbered.sub;
  if (sub != nullptr && sub->kind == CXX_NODE_TEMPLATE_HEAD) {
    // Publishes the head so that cxx_print_template_param can find the declarations while the head
    // and the signature are printed.
    frame.tmpl = sub;
    cxx_out_append_char(ps, '<');
    for (cxx_node *decl = cxx_left(sub); decl != nullptr && !ps->failed; decl = cxx_right(decl)) {
      if (ps->lambda_param_count != 0) cxx_out_append_bytes(ps, ", ", 2);
      // Raised before the declaration is printed. While declaration i is printed the count is i +
      // 1, so only parameters declared before it are treated as the lambda's own.
      ++ps->lambda_param_count;
      cxx_print_subtree(ps, options, decl);
      cxx_out_append_char(ps, ' ');
      // The name follows the kind inside a pack declaration. An empty pack declaration is given a
      // kind that cxx_print_lambda_param_name rejects, which fails the print.
      std::uint32_t kind = decl->kind;
      if (kind == CXX_NODE_PACK_PARAM_DECL)
        kind = cxx_left(decl) != nullptr ? cxx_left(decl)->kind : CXX_NODE_NAME;
      cxx_print_lambda_param_name(ps, kind, ps->lambda_param_count - 1);
    }
    cxx_out_append_char(ps, '>');
    sub = cxx_right(sub);
    // This extra one completes the count: two declarations give 3, the value the comparison in
    // cxx_print_template_param expects.
    ++ps->lambda_param_count;
  } else {
    // Without a head the count is still nonzero, which marks the parameter list as a lambda's. No
    // index satisfies the comparison with 1, so every parameter prints as "auto:" and a number.
    ps->lambda_param_count = 1;
  }
  cxx_out_append_char(ps, '(');
  cxx_print_subtree(ps, options, sub);
  // Both the count and the frame apply to the signature alone and are put back before the closing
  // text.
  ps->lambda_param_count = hold_count;
  ps->templates = frame.next;
  cxx_out_append_bytes(ps, ")#", 2);
  // The stored number counts from zero: a first lambda taking one auto parameter prints
  // "{lambda(auto:1)#1}".
  cxx_out_append_number(ps, static_cast<long long>(node->u.numbered.num) + 1);
  cxx_out_append_char(ps, '}');
}

static void cxx_print_operator_name(cxx_print_state *ps, const cxx_operator_row *row) {
  cxx_out_append_bytes(ps, "operator", 8);
  std::size_t len = static_cast<std::size_t>(row->name_len);
  // Word operators need a space, as in "operator new", while symbols follow directly, as in
  // "operator+".
  if (row->name[0] >= 'a' && row->name[0] <= 'z') cxx_out_append_char(ps, ' ');
  // A row's name may end in a space that separates it from an operand in an expression. Here no
  // operand follows, so the space is dropped.
  if (len > 0 && row->name[len - 1] == ' ') --len;
  cxx_out_append_bytes(ps, row->name, len);
}

static void cxx_print_conversion(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_out_append_bytes(ps, "operator ", 9);
  // The target type's template parameters belong to the enclosing template.
  cxx_template_frame frame{ps->templates, ps->current_template};
  // Outside a template there are no arguments to offer, so the frames are left as they are. A
  // pushed frame lives on this stack and must be unlinked before the return.
  bool pushed = ps->current_template != nullptr;
  if (pushed) ps->templates = &frame;
  cxx_print_subtree(ps, options, cxx_left(node));
  if (pushed) ps->templates = frame.next;
}

// Each text ends in the space that goes before the name. Kinds listed here are printed as the text
// followed by the left child alone; one that needs both children, like the construction vtable,
// must have its own case in cxx_print_other_name_kind. Null means that the kind is not special.
static const char *cxx_special_name_text(std::uint32_t kind) {
  switch (kind) {
    case CXX_NODE_VTABLE: return "vtable for ";
    case CXX_NODE_VTT: return "VTT for ";
    case CXX_NODE_TYPEINFO: return "typeinfo for ";
    case CXX_NODE_TYPEINFO_NAME: return "typeinfo name for ";
    case CXX_NODE_TYPEINFO_FN: return "typeinfo fn for ";
    case CXX_NODE_THUNK: return "non-virtual thunk to ";
    case CXX_NODE_VIRTUAL_THUNK: return "virtual thunk to ";
    case CXX_NODE_COVARIANT_THUNK: return "covariant return thunk to ";
    case CXX_NODE_JAVA_CLASS: return "java Class for ";
    case CXX_NODE_GUARD: return "guard variable for ";
    case CXX_NODE_TLS_INIT: return "TLS init function for ";
    case CXX_NODE_TLS_WRAPPER: return "TLS wrapper function for ";
    case CXX_NODE_HIDDEN_ALIAS: return "hidden alias for ";
    case CXX_NODE_TEMPLATE_PARAM_OBJECT: return "template parameter object for ";
    case CXX_NODE_JAVA_RESOURCE: return "java resource ";
    case CXX_NODE_GLOBAL_CTORS: return "global constructors keyed to ";
    case CXX_NODE_GLOBAL_DTORS: return "global destructors keyed to ";
    case CXX_NODE_TRANSACTION_CLONE: return "transaction clone for ";
    case CXX_NODE_NON_TRANSACTION_CLONE: return "non-transaction clone for ";
    case CXX_NODE_MODULE_INIT: return "initializer for module ";
    default: return nullptr;
  }
}

// Prints what kind of parameter it is, without a name; cxx_print_lambda adds the made-up name
// after it. The default branch stands for packs, which holds because the caller passes just the
// four declaration kinds.
static void cxx_print_param_decl(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_TYPE_PARAM_DECL:
      cxx_out_append_text(ps, "typename");
      break;
    case CXX_NODE_VALUE_PARAM_DECL:
      cxx_print_subtree(ps, options, cxx_left(node));
      break;
    case CXX_NODE_TEMPLATE_PARAM_DECL:
      cxx_out_append_text(ps, "template");
      // The left child is the nested template head, which brings its own angle brackets:
      // "template<typename> class".
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_text(ps, " class");
      break;
    default:  // CXX_NODE_PACK_PARAM_DECL
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_bytes(ps, "...", 3);
      break;
  }
}

// The commonest name kinds (qualified names, templates and their argument
// lists) are printed by functions of their own that the dispatcher of
// cxx_print.h calls straight from the guarded recursion, so that they save
// only the registers they use rather than all that the other kinds' code
// needs.
bool cxx_print_qualified_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  // The result says that the kind was handled, not that printing succeeded; a failure is recorded
  // in the print state.
  cxx_print_qualified(ps, options, node);
  return true;
}
bool cxx_print_template_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_print_template(ps, options, node);
  return true;
}
bool cxx_print_list_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_print_list(ps, options, node);
  return true;
}

// Handles the remaining name kinds. It returns false, with nothing printed, for a kind that
// neither the switch nor the special-name table knows, so that another printer can be tried.
bool cxx_print_other_name_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_NAME:
      // Escapes are decoded only in Java style; otherwise the bytes go out as stored. The
      // abbreviations in the next case are copied unchanged in either style.
      if (options & DEMANGLE_OPT_JAVA)
        cxx_print_java_identifier(ps, node->u.s.text, static_cast<std::size_t>(node->u.s.len));
      else
        cxx_out_append_bytes(ps, node->u.s.text, static_cast<std::size_t>(node->u.s.len));
      return true;
    case CXX_NODE_STD_ABBREV:
      cxx_out_append_bytes(ps, node->u.s.text, static_cast<std::size_t>(node->u.s.len));
      return true;
    case CXX_NODE_CHARACTER:
      cxx_out_append_char(ps, static_cast<char>(node->u.number & 0xff));
      return true;
    case CXX_NODE_NUMBER:
      cxx_out_append_number(ps, node->u.number);
      return true;
    case CXX_NODE_NAME_SEQUENCE:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    case CXX_NODE_TEMPLATE_PARAM:
      cxx_print_template_param(ps, options, node);
      return true;
    case CXX_NODE_LAMBDA:
      cxx_print_lambda(ps, options, node);
      return true;
    case CXX_NODE_TEMPLATE_HEAD: {
      cxx_out_append_char(ps, '<');
      cxx_node *decl = cxx_left(node);
      // The first declaration is printed ahead of the loop, so the loop can put a separator before
      // each later one: "<typename, typename>".
      cxx_print_subtree(ps, options, decl);
      for (decl = decl != nullptr ? cxx_right(decl) : nullptr; decl != nullptr && !ps->failed;
           decl = cxx_right(decl)) {
        cxx_out_append_bytes(ps, ", ", 2);
        cxx_print_subtree(ps, options, decl);
      }
      cxx_out_append_char(ps, '>');
      return true;
    }
    case CXX_NODE_TYPE_PARAM_DECL:
    case CXX_NODE_VALUE_PARAM_DECL:
    case CXX_NODE_TEMPLATE_PARAM_DECL:
    case CXX_NODE_PACK_PARAM_DECL:
      cxx_print_param_decl(ps, options, node);
      return true;
    case CXX_NODE_CTOR:
      cxx_print_subtree(ps, options, node->u.ctor.name);
      return true;
    case CXX_NODE_DTOR:
      cxx_out_append_char(ps, '~');
      cxx_print_subtree(ps, options, node->u.ctor.name);
      return true;
    case CXX_NODE_FUNCTION_PARAM:
      // Index 0 is reserved for the object pointer; the others are printed with their stored
      // number, so 1 gives "{parm#1}".
      if (node->u.index == 0) {
        cxx_out_append_bytes(ps, "this", 4);
      } else {
        cxx_out_append_bytes(ps, "{parm#", 6);
        cxx_out_append_number(ps, node->u.index);
        cxx_out_append_char(ps, '}');
      }
      return true;
    case CXX_NODE_OPERATOR:
      cxx_print_operator_name(ps, node->u.op.row);
      return true;
    case CXX_NODE_VENDOR_OPERATOR:
      cxx_out_append_bytes(ps, "operator ", 9);
      cxx_print_subtree(ps, options, node->u.vendor_op.name);
      return true;
    case CXX_NODE_CONVERSION:
      cxx_print_conversion(ps, options, node);
      return true;
    case CXX_NODE_CONSTRUCTION_VTABLE:
      cxx_out_append_text(ps, "construction vtable for ");
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_bytes(ps, "-in-", 4);
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    case CXX_NODE_REF_TEMPORARY:
      // The children are printed in reverse: the number is on the right and comes first, the
      // variable on the left comes last.
      cxx_out_append_text(ps, "reference temporary #");
      cxx_print_subtree(ps, options, cxx_right(node));
      cxx_out_append_text(ps, " for ");
      cxx_print_subtree(ps, options, cxx_left(node));
      return true;
    case CXX_NODE_UNNAMED_TYPE:
      cxx_out_append_text(ps, "{unnamed type#");
      // Stored from zero and shown from one, like the lambda numbers.
      cxx_out_append_number(ps, static_cast<long long>(node->u.number) + 1);
      cxx_out_append_char(ps, '}');
      return true;
    case CXX_NODE_ABI_TAG:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_bytes(ps, "[abi:", 5);
      cxx_print_subtree(ps, options, cxx_right(node));
      cxx_out_append_char(ps, ']');
      return true;
    case CXX_NODE_CLONE:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_text(ps, " [clone ");
      cxx_print_subtree(ps, options, cxx_right(node));
      cxx_out_append_char(ps, ']');
      return true;
    case CXX_NODE_FRIEND:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_text(ps, "[friend]");
      return true;
    case CXX_NODE_STRUCTURED_BINDING:
      cxx_out_append_char(ps, '[');
      // The node itself is the first link of the chain, with a name on each left and the next link
      // on the right. Two bindings a and b print as "[a, b]".
      for (cxx_node *b = node; b != nullptr && !ps->failed; b = cxx_right(b)) {
        if (b != node) cxx_out_append_bytes(ps, ", ", 2);
        cxx_print_subtree(ps, options, cxx_left(b));
      }
      cxx_out_append_char(ps, ']');
      return true;
    case CXX_NODE_MODULE:
      // The left child is the parent module, so nested names build up from the outermost, as in
      // "a.b". The outermost has none and gets no leading dot.
      if (cxx_left(node) != nullptr) {
        cxx_print_subtree(ps, options, cxx_left(node));
        cxx_out_append_char(ps, '.');
      }
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    case CXX_NODE_MODULE_PARTITION:
      // A partition may stand without its module's name, and then starts with the colon.
      if (cxx_left(node) != nullptr) cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, ':');
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    case CXX_NODE_MODULE_ENTITY:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, '@');
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    case CXX_NODE_CONSTRAINTS:
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_text(ps, " requires ");
      cxx_print_subtree(ps, options, cxx_right(node));
      return true;
    default: {
      // Reached by each kind without a case of its own. The table settles both whether the kind is
      // a special name and which text goes before it.
      const char *special = cxx_special_name_text(node->kind);
      if (special == nullptr) return false;
      cxx_out_append_text(ps, special);
      cxx_print_subtree(ps, options, cxx_left(node));
      return true;
    }
  }
}
