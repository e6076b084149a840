// Printing C++ types and declarators: typed names, qualifiers, pointers and
// references (with reference collapsing), function and array declarators,
// member pointers, vectors and builtin types.
#include "demangle/cxx_print.h"

// Renders type nodes of a demangled C++ name as declarator text, where a modifier may have to
// print before, inside or after the type it applies to. cxx_print_type_kind picks the routine for
// a node; wrappers such as pointers, references and qualifiers wait on the linked list
// ps->modifiers while the type beneath them prints. Function and array types read that list to
// decide on parentheses and spacing, and have the waiting entries written around their parameters
// or bounds. Entries made here live in the stack frames of the running calls, so each call puts
// the list head back before it returns, and the printed flag keeps an entry from being written
// twice.
static bool cxx_is_cv_type(const cxx_node *n) {
  return n->kind == CXX_NODE_RESTRICT || n->kind == CXX_NODE_VOLATILE || n->kind == CXX_NODE_CONST;
}

// Writes the text of one modifier without the type it applies to. Word-like modifiers bring their
// own leading space, so they can follow whatever was printed last, while * and & attach directly.
void cxx_print_modifier(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_RESTRICT:
    case CXX_NODE_RESTRICT_MEMBER:
      cxx_out_append_text(ps, " restrict");
      return;
    case CXX_NODE_VOLATILE:
    case CXX_NODE_VOLATILE_MEMBER:
      cxx_out_append_text(ps, " volatile");
      return;
    case CXX_NODE_CONST:
    case CXX_NODE_CONST_MEMBER:
      cxx_out_append_text(ps, " const");
      return;
    // A ref-qualifier follows the parameter list and so takes a space, as in "f() &", unlike the
    // reference types further down.
    case CXX_NODE_LVALUE_REF_MEMBER:
      cxx_out_append_bytes(ps, " &", 2);
      return;
    case CXX_NODE_RVALUE_REF_MEMBER:
      cxx_out_append_bytes(ps, " &&", 3);
      return;
    // Nothing prints here because cxx_print_function_type writes this qualifier as "this " inside
    // the parameter list.
    case CXX_NODE_EXPLICIT_OBJECT_MEMBER:
      return;
    case CXX_NODE_VENDOR_QUALIFIER:
      cxx_out_append_char(ps, ' ');
      cxx_print_subtree(ps, options, cxx_right(node));
      return;
    case CXX_NODE_POINTER:
      if ((options & DEMANGLE_OPT_JAVA) == 0) cxx_out_append_char(ps, '*');
      return;
    case CXX_NODE_LVALUE_REF:
      cxx_out_append_char(ps, '&');
      return;
    case CXX_NODE_RVALUE_REF:
      cxx_out_append_bytes(ps, "&&", 2);
      return;
    case CXX_NODE_COMPLEX:
      cxx_out_append_text(ps, " _Complex");
      return;
    case CXX_NODE_IMAGINARY:
      cxx_out_append_text(ps, " _Imaginary");
      return;
    case CXX_NODE_MEMBER_POINTER:
      // Directly after an opening parenthesis no space is wanted, which gives "(A::*" rather than
      // "( A::*".
      if (ps->last_char != '(') cxx_out_append_char(ps, ' ');
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_bytes(ps, "::*", 3);
      return;
    case CXX_NODE_VECTOR_TYPE:
      cxx_out_append_text(ps, " __vector(");
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, ')');
      return;
    case CXX_NODE_TRANSACTION_SAFE:
      cxx_out_append_text(ps, " transaction_safe");
      return;
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
      cxx_out_append_text(ps, node->kind == CXX_NODE_NOEXCEPT ? " noexcept" : " throw");
      // The operand is optional: without one the bare word prints, with one it follows in
      // parentheses, as in "noexcept(x)".
      if (cxx_right(node) != nullptr) {
        cxx_out_append_char(ps, '(');
        cxx_print_subtree(ps, options, cxx_right(node));
        cxx_out_append_char(ps, ')');
      }
      return;
    // Only the name of a typed node prints here; its type, the right child, is left out.
    case CXX_NODE_TYPED:
      cxx_print_subtree(ps, options, cxx_left(node));
      return;
    // Names also wait on the modifier list, and they print as ordinary subtrees.
    default:
      cxx_print_subtree(ps, options, node);
      return;
  }
}

// A function name with its type: the name and its member-function
// qualifiers wait on the modifier stack, and the function declarator places
// them around the parameter list.
static void cxx_print_typed_name(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  constexpr int max_entries = 4;
  cxx_modifier_entry entries[max_entries];
  cxx_modifier_entry *hold = ps->modifiers;
  int count = 0;
  cxx_node *name = cxx_left(node);
  while (name != nullptr) {
    // The four slots hold the name and at most three qualifiers; a longer chain fails the print
    // instead of running past the array.
    if (count >= max_entries) {
      cxx_print_fail(ps);
      // The entries belong to this call's frame, so the list head must go back on the failure
      // paths too, or it would point at dead stack memory.
      ps->modifiers = hold;
      return;
    }
    entries[count] = cxx_modifier_entry{ps->modifiers, name, 0, ps->templates};
    ps->modifiers = &entries[count];
    ++count;
    // The first node that is not a qualifier is the name itself. Being pushed last, it sits at the
    // head of the list, above its qualifiers.
    if (!cxx_is_member_qualifier(name)) break;
    name = cxx_left(name);
  }
  if (name == nullptr) {
    cxx_print_fail(ps);
    ps->modifiers = hold;
    return;
  }
  // The node whose template arguments are in scope for the function type is
  // the one reached after the qualifiers, for a local name that of its
  // entity.
  cxx_node *reached = name;
  if (name->kind == CXX_NODE_LOCAL) {
    cxx_node *entity = cxx_right(name);
    if (entity != nullptr && entity->kind == CXX_NODE_DEFAULT_ARG) entity = entity->u.numbered.sub;
    // Qualifiers on the entity inside a local name belong to the function as well, so they join
    // the list, but below the name. With one entry in use, the local name moves from slot 0 to
    // slot 1 and the qualifier takes slot 0, whose next link still leads to the older entries.
    while (cxx_is_member_qualifier(entity)) {
      if (count >= max_entries) {
        cxx_print_fail(ps);
        ps->modifiers = hold;
        return;
      }
      // The local name's entry moves up; the qualifier takes its old place.
      entries[count] = entries[count - 1];
      entries[count].next = &entries[count - 1];
      ps->modifiers = &entries[count];
      entries[count - 1].node = entity;
      entries[count - 1].printed = 0;
      entries[count - 1].templates = ps->templates;
      ++count;
      entity = cxx_left(entity);
    }
    if (entity == nullptr) {
      cxx_print_fail(ps);
      ps->modifiers = hold;
      return;
    }
    reached = entity;
  }
  // The entries above recorded the template scope from before this frame, so the name keeps the
  // outer scope while the function type sees the arguments of the reached template.
  cxx_template_frame frame{ps->templates, reached};
  bool pushed = false;
  if (reached->kind == CXX_NODE_TEMPLATE) {
    ps->templates = &frame;
    pushed = true;
    cxx_node *args = cxx_right(reached);
    if (args != nullptr && args->kind == CXX_NODE_CONSTRAINTS) {
      // The requires-clause prints after the parameters.
      reached->u.pair.right = cxx_left(args);
      // Together with the assignments around it, this puts the constraints node between the typed
      // node and its function type, and leaves the template with its plain argument list. The tree
      // stays changed, so printing the same node again finds no constraints node here and skips
      // the step.
      args->u.pair.left = cxx_right(node);
      node->u.pair.right = args;
    }
  }
  cxx_print_subtree(ps, options, cxx_right(node));
  if (pushed) ps->templates = frame.next;
  // Whatever no declarator claimed is written now, from the head of the list down, so the name
  // comes before its qualifiers. A type that is not a function ends up here: "int" followed by "
  // x".
  while (count > 0) {
    --count;
    if (!entries[count].printed) {
      cxx_out_append_char(ps, ' ');
      cxx_print_modifier(ps, options, entries[count].node);
    }
  }
  ps->modifiers = hold;
}

// Drops a qualifier that is already pending. For const applied to const int, the inner const finds
// the outer one waiting and prints just int, so the word appears once.
static void cxx_print_cv_type(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  for (cxx_modifier_entry *m = ps->modifiers; m != nullptr; m = m->next) {
    if (m->printed) continue;
    // Only an unbroken run of qualifiers applies to the same type. A pointer in between ends the
    // search, so both words survive in "int const* const".
    if (!cxx_is_cv_type(m->node)) break;
    if (m->node->kind == node->kind) {
      cxx_print_subtree(ps, options, cxx_left(node));
      return;
    }
  }
  cxx_print_with_modifier(ps, options, node, cxx_left(node));
}

// References collapse: & & and & && and && & print "&", && && prints "&&".
// A reference to a template parameter prints in the scope where the
// parameter was first met.
static void cxx_print_reference(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_node *sub = cxx_left(node);
  cxx_template_frame *hold_templates = ps->templates;
  bool restore_templates = false;
  // A template parameter has to be resolved first, because collapsing depends on whether its
  // argument is itself a reference.
  if (ps->lambda_param_count == 0 && sub != nullptr && sub->kind == CXX_NODE_TEMPLATE_PARAM) {
    cxx_saved_scope *scope = cxx_find_saved_scope(ps, sub);
    if (scope == nullptr) {
      if (!cxx_save_scope(ps, sub)) return;
    } else {
      bool found = false;
      // Looks for an enclosing print of this parameter or of this same reference. The top frame
      // does not count for the reference, since that is the present call. When one is found the
      // current scope stays; otherwise the saved scope is used until the end of this function.
      for (cxx_component_frame *f = ps->components; f != nullptr; f = f->parent) {
        if (f->node == sub || (f->node == node && f != ps->components)) {
          found = true;
          break;
        }
      }
      if (!found) {
        ps->templates = scope->templates;
        restore_templates = true;
      }
    }
    // If the argument is a pack, the element currently being expanded is the one to test.
    cxx_node *arg = cxx_index_pack(ps, cxx_lookup_template_arg(ps, sub));
    if (arg == nullptr) {
      if (restore_templates) ps->templates = hold_templates;
      cxx_print_fail(ps);
      return;
    }
    sub = arg;
  }
  if (sub == nullptr) {
    cxx_print_fail(ps);
  } else if (sub->kind == CXX_NODE_LVALUE_REF || sub->kind == node->kind) {
    // The inner reference decides and the outer one is dropped: && applied to int& prints "int&",
    // and && applied to int&& prints "int&&".
    cxx_print_with_modifier(ps, options, sub, cxx_left(sub));
  } else if (sub->kind == CXX_NODE_RVALUE_REF) {
    // Here the outer reference is & and the inner one &&, so the inner one is skipped: & applied
    // to int&& prints "int&".
    cxx_print_with_modifier(ps, options, node, cxx_left(sub));
  } else {
    // Nothing collapses, so the original child prints, which may be the template parameter rather
    // than the argument looked up above.
    cxx_print_with_modifier(ps, options, node, cxx_left(node));
  }
  if (restore_templates) ps->templates = hold_templates;
}

// Places the return type after the parameters, leaves it out, or by default prints it first. Both
// options are cleared for everything beneath, so they affect this function type and not those
// nested in its return type or parameters.
static void cxx_print_function_type_node(cxx_print_state *ps, demangle_option_bits options,
                                         cxx_node *node) {
  demangle_option_bits reduced = options & ~(DEMANGLE_OPT_RETURN_AFTER | DEMANGLE_OPT_RETURN_OMIT);
  if (options & DEMANGLE_OPT_RETURN_AFTER) {
    cxx_print_function_type(ps, reduced, node, ps->modifiers);
    if (cxx_left(node) != nullptr) cxx_print_subtree(ps, reduced, cxx_left(node));
    return;
  }
  if ((options & DEMANGLE_OPT_RETURN_OMIT) || cxx_left(node) == nullptr) {
    cxx_print_function_type(ps, reduced, node, ps->modifiers);
    return;
  }
  // The function waits as a modifier while its return type prints. If that type is a pointer to
  // function, the inner declarator writes this one inside itself, as in "void (*f(int))(char)",
  // and the printed flag tells that nothing is left to do.
  cxx_modifier_entry entry{ps->modifiers, node, 0, ps->templates};
  ps->modifiers = &entry;
  cxx_print_subtree(ps, reduced, cxx_left(node));
  ps->modifiers = entry.next;
  if (entry.printed) return;
  cxx_out_append_char(ps, ' ');
  cxx_print_function_type(ps, reduced, node, ps->modifiers);
}

static void cxx_print_array_type_node(cxx_print_state *ps, demangle_option_bits options,
                                      cxx_node *node) {
  cxx_modifier_entry *hold = ps->modifiers;
  cxx_modifier_entry own{hold, node, 0, ps->templates};
  ps->modifiers = &own;
  // Pending cv-qualifiers apply to the element type and print after it.
  constexpr int max_copies = 3;
  cxx_modifier_entry copies[max_copies];
  int count = 0;
  for (cxx_modifier_entry *m = hold; m != nullptr; m = m->next) {
    if (m->printed) continue;
    if (!cxx_is_cv_type(m->node)) break;
    if (count >= max_copies) {
      cxx_print_fail(ps);
      ps->modifiers = hold;
      return;
    }
    // The copies go above the array's own entry, so the element type meets the qualifiers first.
    // Marking the originals printed keeps them from appearing again around the brackets: const
    // applied to an array of three int gives "int const [3]".
    copies[count] = cxx_modifier_entry{ps->modifiers, m->node, 0, m->templates};
    ps->modifiers = &copies[count];
    m->printed = 1;
    ++count;
  }
  cxx_print_subtree(ps, options, cxx_right(node));
  ps->modifiers = hold;
  // An inner declarator, such as that of a nested array, has already written these bounds.
  if (own.printed) return;
  while (count > 0) {
    --count;
    cxx_print_modifier(ps, options, copies[count].node);
  }
  cxx_print_array_type(ps, options, node, ps->modifiers);
}

// Writes the part of a function type after its return type: the waiting modifiers, in parentheses
// if needed, then the parameters and the trailing qualifiers. mods is passed separately because it
// need not equal ps->modifiers.
void cxx_print_function_type(cxx_print_state *ps, demangle_option_bits options, cxx_node *fn,
                             cxx_modifier_entry *mods) {
  bool need_paren = false;
  bool need_space = false;
  bool explicit_object = false;
  // Finds whether a pointer, reference or qualifier binds to the function itself. Without
  // parentheses, "int (*)(char)" would read as a function returning int*.
  for (cxx_modifier_entry *p = mods; p != nullptr; p = p->next) {
    if (p->printed) break;
    switch (p->node->kind) {
      case CXX_NODE_POINTER:
      case CXX_NODE_LVALUE_REF:
      case CXX_NODE_RVALUE_REF:
        need_paren = true;
        break;
      case CXX_NODE_RESTRICT:
      case CXX_NODE_VOLATILE:
      case CXX_NODE_CONST:
      case CXX_NODE_VENDOR_QUALIFIER:
      case CXX_NODE_COMPLEX:
      case CXX_NODE_IMAGINARY:
      case CXX_NODE_MEMBER_POINTER:
        need_space = true;
        need_paren = true;
        break;
      case CXX_NODE_EXPLICIT_OBJECT_MEMBER:
        explicit_object = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    // A space separates the parenthesis from the return type, but not after "(" or "*" when only a
    // pointer or reference asks for it. The next check avoids doubling a space that is already
    // there.
    if (!need_space && ps->last_char != '(' && ps->last_char != '*') need_space = true;
    if (need_space && ps->last_char != ' ') cxx_out_append_char(ps, ' ');
    cxx_out_append_char(ps, '(');
  }
  cxx_modifier_entry *hold = ps->modifiers;
  // The list is hidden while names and parameters print, so that parameter types do not pick up
  // modifiers meant for this function.
  ps->modifiers = nullptr;
  // The list is walked twice: this pass, with 0, writes what belongs before the parameters, and
  // the pass with 1 after them writes the trailing qualifiers.
  cxx_print_modifier_list(ps, options, mods, 0);
  if (need_paren) cxx_out_append_char(ps, ')');
  cxx_out_append_char(ps, '(');
  if (explicit_object) cxx_out_append_text(ps, "this ");
  if (cxx_right(fn) != nullptr) cxx_print_subtree(ps, options, cxx_right(fn));
  cxx_out_append_char(ps, ')');
  cxx_print_modifier_list(ps, options, mods, 1);
  ps->modifiers = hold;
}

// Writes the waiting modifiers and then the bounds. The first unprinted modifier decides the
// layout: a pointer gives "int (*) [3]", while an outer array prints its bounds first and the next
// follow without a space, as in "int [2][3]".
void cxx_print_array_type(cxx_print_state *ps, demangle_option_bits options, cxx_node *arr,
                          cxx_modifier_entry *mods) {
  bool need_space = true;
  if (mods != nullptr) {
    bool need_paren = false;
    for (cxx_modifier_entry *p = mods; p != nullptr; p = p->next) {
      if (p->printed) continue;
      if (p->node->kind == CXX_NODE_ARRAY_TYPE) {
        need_space = false;
      } else {
        need_paren = true;
        need_space = true;
      }
      break;
    }
    if (need_paren) cxx_out_append_bytes(ps, " (", 2);
    cxx_print_modifier_list(ps, options, mods, 0);
    if (need_paren) cxx_out_append_char(ps, ')');
  }
  if (need_space) cxx_out_append_char(ps, ' ');
  cxx_out_append_char(ps, '[');
  // An array of unknown bound has no left child and prints as "[]".
  if (cxx_left(arr) != nullptr) cxx_print_subtree(ps, options, cxx_left(arr));
  cxx_out_append_char(ps, ']');
}

// Returns false, with nothing printed, for a kind not handled here. True means the kind was
// recognised, not that printing succeeded, as failures go through cxx_print_fail.
bool cxx_print_type_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_TYPED:
      cxx_print_typed_name(ps, options, node);
      return true;
    case CXX_NODE_RESTRICT:
    case CXX_NODE_VOLATILE:
    case CXX_NODE_CONST:
      cxx_print_cv_type(ps, options, node);
      return true;
    case CXX_NODE_RESTRICT_MEMBER:
    case CXX_NODE_VOLATILE_MEMBER:
    case CXX_NODE_CONST_MEMBER:
    case CXX_NODE_LVALUE_REF_MEMBER:
    case CXX_NODE_RVALUE_REF_MEMBER:
    case CXX_NODE_EXPLICIT_OBJECT_MEMBER:
    case CXX_NODE_VENDOR_QUALIFIER:
    case CXX_NODE_POINTER:
    case CXX_NODE_COMPLEX:
    case CXX_NODE_IMAGINARY:
    case CXX_NODE_TRANSACTION_SAFE:
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
      cxx_print_with_modifier(ps, options, node, cxx_left(node));
      return true;
    case CXX_NODE_LVALUE_REF:
    case CXX_NODE_RVALUE_REF:
      cxx_print_reference(ps, options, node);
      return true;
    case CXX_NODE_MEMBER_POINTER:
    // These two keep the class or the vector size on the left and the type they modify on the
    // right, the reverse of the pointer-like kinds above.
    case CXX_NODE_VECTOR_TYPE:
      cxx_print_with_modifier(ps, options, node, cxx_right(node));
      return true;
    case CXX_NODE_BUILTIN: {
      const cxx_builtin_type_row *row = node->u.builtin.row;
      if (options & DEMANGLE_OPT_JAVA)
        cxx_out_append_bytes(ps, row->java_name, static_cast<std::size_t>(row->java_name_len));
      else
        cxx_out_append_bytes(ps, row->name, static_cast<std::size_t>(row->name_len));
      return true;
    }
    // The name is followed directly by the width in bits and an optional one-letter suffix, where
    // NUL means none. The Java option makes no difference here.
    case CXX_NODE_EXTENDED_BUILTIN: {
      const cxx_builtin_type_row *row = node->u.builtin.row;
      cxx_out_append_bytes(ps, row->name, static_cast<std::size_t>(row->name_len));
      cxx_out_append_number(ps, node->u.builtin.bits);
      if (node->u.builtin.suffix != '\0') cxx_out_append_char(ps, node->u.builtin.suffix);
      return true;
    }
    case CXX_NODE_VENDOR_TYPE:
      cxx_print_subtree(ps, options, cxx_left(node));
      return true;
    case CXX_NODE_DECLTYPE:
      cxx_out_append_text(ps, "decltype (");
      cxx_print_subtree(ps, options, cxx_left(node));
      cxx_out_append_char(ps, ')');
      return true;
    case CXX_NODE_FUNCTION_TYPE:
      cxx_print_function_type_node(ps, options, node);
      return true;
    case CXX_NODE_ARRAY_TYPE:
      cxx_print_array_type_node(ps, options, node);
      return true;
    default:
      return false;
  }
}
