// The C++ printer's machinery: the 256-byte output buffer in front of the
// sink, the guarded recursion, the counting pass, template argument lookup,
// saved scopes, argument packs and the list of pending modifiers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "demangle/cxx_print.h"
#include "util/digits.h"

std::uint64_t cxx_print_output_limit(std::size_t input_length) {
  const std::uint64_t base = std::uint64_t{1} << 22;
  if (input_length > (UINT64_MAX - base) / 64) return UINT64_MAX;
  return base + 64 * static_cast<std::uint64_t>(input_length);
}

void cxx_out_flush(cxx_print_state *ps) {
  ps->buffer[ps->length] = '\0';
  ps->sink(ps->buffer, ps->length, ps->opaque);
  ps->length = 0;
  ++ps->flush_count;
}

// The general case of cxx_out_append_bytes: text longer than 16 bytes or
// than the room left, copied in pieces with a flush whenever the buffer
// fills (a text that fits is one piece).
[[gnu::noinline]] void cxx_out_append_bytes_slow(cxx_print_state *ps, const char *text, std::size_t length) {
  if (length == 0) return;
  std::size_t left = length;
  while (left > 0) {
    if (ps->length == CXX_PRINT_BUFFER_SIZE - 1) cxx_out_flush(ps);
    std::size_t room = CXX_PRINT_BUFFER_SIZE - 1 - ps->length;
    std::size_t n = left < room ? left : room;
    std::memcpy(ps->buffer + ps->length, text, n);
    ps->length += n;
    text += n;
    left -= n;
  }
  ps->last_char = text[-1];
  ps->output_total += length;
  if (ps->output_total > ps->output_limit) cxx_print_fail(ps);
}

// Decimal digits written backwards, two a step, from the end of a local
// buffer: the same text as "%lld", without a formatted-output call per
// number.
void cxx_out_append_number(cxx_print_state *ps, long long value) {
  char digits[24];
  char *const end = digits + sizeof digits;
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char *p = digits_before<10>(end, magnitude);
  if (value < 0) *--p = '-';
  cxx_out_append_bytes(ps, p, static_cast<std::size_t>(end - p));
}

// The kinds that only the type printer knows and the name printer refuses:
// most nodes of a demangled signature are types, and sending them straight
// to their printer spares a call that would only say no.
constexpr std::uint32_t cxx_type_only_kinds[] = {
    CXX_NODE_TYPED,
    CXX_NODE_RESTRICT,
    CXX_NODE_VOLATILE,
    CXX_NODE_CONST,
    CXX_NODE_RESTRICT_MEMBER,
    CXX_NODE_VOLATILE_MEMBER,
    CXX_NODE_CONST_MEMBER,
    CXX_NODE_LVALUE_REF_MEMBER,
    CXX_NODE_RVALUE_REF_MEMBER,
    CXX_NODE_EXPLICIT_OBJECT_MEMBER,
    CXX_NODE_VENDOR_QUALIFIER,
    CXX_NODE_POINTER,
    CXX_NODE_LVALUE_REF,
    CXX_NODE_RVALUE_REF,
    CXX_NODE_COMPLEX,
    CXX_NODE_IMAGINARY,
    CXX_NODE_BUILTIN,
    CXX_NODE_VENDOR_TYPE,
    CXX_NODE_FUNCTION_TYPE,
    CXX_NODE_ARRAY_TYPE,
    CXX_NODE_MEMBER_POINTER,
    CXX_NODE_VECTOR_TYPE,
    CXX_NODE_DECLTYPE,
    CXX_NODE_TRANSACTION_SAFE,
    CXX_NODE_NOEXCEPT,
    CXX_NODE_THROW_SPEC,
    CXX_NODE_EXTENDED_BUILTIN,
};

constexpr std::uint64_t cxx_kind_mask(unsigned word) {
  std::uint64_t mask = 0;
  for (std::uint32_t kind : cxx_type_only_kinds)
    if (kind / 64 == word) mask |= std::uint64_t{1} << (kind % 64);
  return mask;
}

static_assert(CXX_NODE_KIND_COUNT <= 128, "node kinds fit two mask words");
constexpr std::uint64_t cxx_type_only_mask[2] = {cxx_kind_mask(0), cxx_kind_mask(1)};

static constexpr bool cxx_is_type_only_kind(std::uint32_t kind) {
  return kind < 128 && ((cxx_type_only_mask[kind / 64] >> (kind % 64)) & 1) != 0;
}

// One node through the printer of its family; shared by cxx_print_node and
// the guarded recursion so that printing a node costs one call, not two.
static inline void cxx_dispatch_node(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  if (ps->failed) return;
  if (cxx_is_type_only_kind(node->kind)) {
    if (cxx_print_type_kind(ps, options, node)) return;
  } else {
    if (cxx_print_name_kind(ps, options, node)) return;
    if (cxx_print_type_kind(ps, options, node)) return;
  }
  if (cxx_print_expression_kind(ps, options, node)) return;
  // Operand pairs, casts, default arguments and the reserved kind print only
  // as parts of their parents.
  cxx_print_fail(ps);
}

void cxx_print_node(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_dispatch_node(ps, options, node);
}

// The printer of each kind for the guarded recursion: the commonest name
// kinds go straight to their own printers and the type kinds to the type
// printer, the other kinds to the chain of families above, so that the
// commonest nodes cost no call that only switches on the kind. An entry
// that gives the node back (false) leaves it to the expression printer, as
// the chain does after the type printer.
using cxx_kind_printer = bool (*)(cxx_print_state *, demangle_option_bits, cxx_node *);

static bool cxx_print_through_families(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  cxx_dispatch_node(ps, options, node);
  return true;
}

struct cxx_kind_printer_table {
  cxx_kind_printer printer[CXX_NODE_KIND_COUNT] = {};
  constexpr cxx_kind_printer_table() {
    for (std::uint32_t kind = 0; kind < CXX_NODE_KIND_COUNT; ++kind)
      printer[kind] = cxx_is_type_only_kind(kind) ? cxx_print_type_kind : cxx_print_through_families;
    printer[CXX_NODE_QUALIFIED] = cxx_print_qualified_kind;
    printer[CXX_NODE_LOCAL] = cxx_print_qualified_kind;
    printer[CXX_NODE_TEMPLATE] = cxx_print_template_kind;
    printer[CXX_NODE_ARG_LIST] = cxx_print_list_kind;
    printer[CXX_NODE_TEMPLATE_ARG_LIST] = cxx_print_list_kind;
  }
};
constexpr cxx_kind_printer_table cxx_kind_printers;

// A node with parts, printed with its place on the path of components and
// its mark kept. Out of line, so that the leaf path of cxx_print_subtree
// saves and restores no registers.
[[gnu::noinline]] static void cxx_print_composite(cxx_print_state *ps, demangle_option_bits options,
                                                  cxx_node *node) {
  ++node->printing_mark;
  ++ps->depth;
  cxx_component_frame frame{node, ps->components};
  ps->components = &frame;
  if (!ps->failed) {
    if (node->kind >= CXX_NODE_KIND_COUNT) cxx_print_through_families(ps, options, node);
    else if (!cxx_kind_printers.printer[node->kind](ps, options, node) &&
             !cxx_print_expression_kind(ps, options, node))
      cxx_print_fail(ps);
  }
  ps->components = frame.parent;
  --node->printing_mark;
  --ps->depth;
}

// Guarded recursion: a node may be on the current path at most twice (a
// back-reference leading into itself fails instead of looping), the depth is
// bounded, and so is the total amount of work.
void cxx_print_subtree(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  if (node == nullptr || node->printing_mark >= 2 || ps->depth > CXX_PRINT_DEPTH_MAX ||
      ++ps->work > ps->work_limit) {
    cxx_print_fail(ps);
    return;
  }
  // A plain name, the commonest node, is a leaf: nothing printed under it
  // looks at the path of components or at its marks, so it skips keeping
  // them.
  if (node->kind == CXX_NODE_NAME && (options & DEMANGLE_OPT_JAVA) == 0) {
    if (!ps->failed) cxx_out_append_bytes(ps, node->u.s.text, static_cast<std::size_t>(node->u.s.len));
    return;
  }
  cxx_print_composite(ps, options, node);
}

// Counts the template nodes and the references to template parameters, which
// size the saved-scope tables. Chains through name payloads are followed in a
// loop; only the two-child descent recurses.
void cxx_count_templates_and_scopes(cxx_print_state *ps, cxx_node *node, int depth) {
  for (;;) {
    if (node == nullptr || node->counting_mark >= 2 || depth > 1024) return;
    ++node->counting_mark;
    switch (node->kind) {
      case CXX_NODE_NAME:
      case CXX_NODE_TEMPLATE_PARAM:
      case CXX_NODE_FUNCTION_PARAM:
      case CXX_NODE_STD_ABBREV:
      case CXX_NODE_BUILTIN:
      case CXX_NODE_FIXED_POINT:
      case CXX_NODE_OPERATOR:
      case CXX_NODE_CHARACTER:
      case CXX_NODE_NUMBER:
      case CXX_NODE_UNNAMED_TYPE:
      case CXX_NODE_STRUCTURED_BINDING:
      case CXX_NODE_MODULE:
      case CXX_NODE_MODULE_PARTITION:
      case CXX_NODE_MODULE_INIT:
      case CXX_NODE_TEMPLATE_HEAD:
      case CXX_NODE_TYPE_PARAM_DECL:
      case CXX_NODE_VALUE_PARAM_DECL:
      case CXX_NODE_TEMPLATE_PARAM_DECL:
      case CXX_NODE_PACK_PARAM_DECL:
      case CXX_NODE_EXTENDED_BUILTIN:
        return;
      case CXX_NODE_CTOR:
      case CXX_NODE_DTOR:
        node = node->u.ctor.name;
        continue;
      case CXX_NODE_VENDOR_OPERATOR:
        node = node->u.vendor_op.name;
        continue;
      case CXX_NODE_GLOBAL_CTORS:
      case CXX_NODE_GLOBAL_DTORS:
      case CXX_NODE_FRIEND:
      case CXX_NODE_MODULE_ENTITY:
        node = cxx_left(node);
        continue;
      case CXX_NODE_LAMBDA:
      case CXX_NODE_DEFAULT_ARG:
        node = node->u.numbered.sub;
        continue;
      case CXX_NODE_TEMPLATE:
        ++ps->templates_counted;
        break;
      case CXX_NODE_LVALUE_REF:
      case CXX_NODE_RVALUE_REF:
        if (cxx_left(node) != nullptr && cxx_left(node)->kind == CXX_NODE_TEMPLATE_PARAM)
          ++ps->scopes_counted;
        break;
      default:
        break;
    }
    if (depth > 2048) return;
    cxx_count_templates_and_scopes(ps, cxx_left(node), depth + 1);
    node = cxx_right(node);
    ++depth;
  }
}

// Walks over lists and tables count as printing work too, so that many
// references into long lists cannot make a print quadratic without bound.
static bool cxx_charge_work(cxx_print_state *ps, std::uint64_t steps) {
  ps->work += steps;
  if (ps->work > ps->work_limit) {
    cxx_print_fail(ps);
    return false;
  }
  return true;
}

static cxx_node *cxx_list_element(cxx_print_state *ps, cxx_node *list, std::int64_t index) {
  while (list != nullptr) {
    if (list->kind != CXX_NODE_TEMPLATE_ARG_LIST) return nullptr;
    if (index <= 0) return cxx_left(list);
    if (!cxx_charge_work(ps, 1)) return nullptr;
    --index;
    list = cxx_right(list);
  }
  return nullptr;
}

cxx_node *cxx_lookup_template_arg(cxx_print_state *ps, cxx_node *param) {
  if (ps->templates == nullptr) {
    cxx_print_fail(ps);
    return nullptr;
  }
  cxx_node *tmpl = ps->templates->tmpl;
  if (tmpl == nullptr) return nullptr;
  cxx_node *list = cxx_right(tmpl);
  if (param->u.index < 0) return list;
  return cxx_list_element(ps, list, param->u.index);
}

cxx_node *cxx_index_pack(cxx_print_state *ps, cxx_node *arg) {
  if (arg == nullptr || arg->kind != CXX_NODE_TEMPLATE_ARG_LIST || ps->pack_index < 0) return arg;
  return cxx_list_element(ps, arg, ps->pack_index);
}

cxx_saved_scope *cxx_find_saved_scope(cxx_print_state *ps, cxx_node *param) {
  if (!cxx_charge_work(ps, ps->scopes_used)) return nullptr;
  for (std::size_t i = 0; i < ps->scopes_used; ++i)
    if (ps->scopes[i].param == param) return &ps->scopes[i];
  return nullptr;
}

// Records the template chain in force where a parameter was first met, so
// that a back-reference to it prints the same argument elsewhere. The copies
// count against the capacity templates x scopes of the counting pass.
bool cxx_save_scope(cxx_print_state *ps, cxx_node *param) {
  if (ps->scopes_used >= ps->scopes_capacity) {
    cxx_print_fail(ps);
    return false;
  }
  std::size_t chain = 0;
  for (cxx_template_frame *t = ps->templates; t != nullptr; t = t->next) ++chain;
  if (!cxx_charge_work(ps, chain)) return false;
  if (chain > ps->copies_capacity - ps->copies_used) {
    cxx_print_fail(ps);
    return false;
  }
  cxx_saved_scope *scope = &ps->scopes[ps->scopes_used];
  scope->param = param;
  scope->templates = nullptr;
  scope->storage = nullptr;
  if (chain > 0) {
    scope->storage = new (std::nothrow) cxx_template_frame[chain];
    if (scope->storage == nullptr) {
      cxx_print_fail(ps);
      return false;
    }
  }
  ++ps->scopes_used;
  ps->copies_used += chain;
  cxx_template_frame **tail = &scope->templates;
  std::size_t i = 0;
  for (cxx_template_frame *t = ps->templates; t != nullptr; t = t->next, ++i) {
    cxx_template_frame *copy = &scope->storage[i];
    copy->tmpl = t->tmpl;
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
  }
  return true;
}

static cxx_node *cxx_find_pack_at(cxx_print_state *ps, cxx_node *node, int depth) {
  while (node != nullptr && depth <= 2048) {
    if (!cxx_charge_work(ps, 1)) return nullptr;
    switch (node->kind) {
      case CXX_NODE_NAME:
      case CXX_NODE_FUNCTION_PARAM:
      case CXX_NODE_STD_ABBREV:
      case CXX_NODE_BUILTIN:
      case CXX_NODE_OPERATOR:
      case CXX_NODE_CHARACTER:
      case CXX_NODE_NUMBER:
      case CXX_NODE_LAMBDA:
      case CXX_NODE_DEFAULT_ARG:
      case CXX_NODE_UNNAMED_TYPE:
      case CXX_NODE_PACK_EXPANSION:
      case CXX_NODE_ABI_TAG:
      case CXX_NODE_EXTENDED_BUILTIN:
      case CXX_NODE_FIXED_POINT:
        return nullptr;
      case CXX_NODE_TEMPLATE_PARAM: {
        if (ps->templates == nullptr) {
          cxx_print_fail(ps);
          return nullptr;
        }
        cxx_node *a = cxx_lookup_template_arg(ps, node);
        if (a != nullptr && a->kind == CXX_NODE_TEMPLATE_ARG_LIST) return a;
        return nullptr;
      }
      case CXX_NODE_CTOR:
      case CXX_NODE_DTOR:
        node = node->u.ctor.name;
        break;
      case CXX_NODE_VENDOR_OPERATOR:
        node = node->u.vendor_op.name;
        break;
      default: {
        cxx_node *found = cxx_find_pack_at(ps, cxx_left(node), depth + 1);
        if (found != nullptr) return found;
        node = cxx_right(node);
        ++depth;
        break;
      }
    }
  }
  return nullptr;
}

cxx_node *cxx_find_pack(cxx_print_state *ps, cxx_node *node) { return cxx_find_pack_at(ps, node, 0); }

int cxx_pack_length(cxx_print_state *ps, cxx_node *pack) {
  int count = 0;
  while (pack != nullptr && pack->kind == CXX_NODE_TEMPLATE_ARG_LIST && cxx_left(pack) != nullptr) {
    ++count;
    pack = cxx_right(pack);
  }
  cxx_charge_work(ps, static_cast<std::uint64_t>(count));
  return count;
}

int cxx_count_pack_args(cxx_print_state *ps, cxx_node *list) {
  int count = 0;
  while (list != nullptr && list->kind == CXX_NODE_TEMPLATE_ARG_LIST && cxx_left(list) != nullptr) {
    cxx_node *elem = cxx_left(list);
    if (elem->kind == CXX_NODE_PACK_EXPANSION)
      count += cxx_pack_length(ps, cxx_find_pack(ps, cxx_left(elem)));
    else
      ++count;
    if (!cxx_charge_work(ps, 1)) break;
    list = cxx_right(list);
  }
  return count;
}

// Modifier protocol: the modifier waits on the stack while its inner type
// prints; a declarator inside (function or array) may print it in its place.
void cxx_print_with_modifier(cxx_print_state *ps, demangle_option_bits options, cxx_node *modifier,
                             cxx_node *inner) {
  cxx_modifier_entry entry{ps->modifiers, modifier, 0, ps->templates};
  ps->modifiers = &entry;
  cxx_print_subtree(ps, options, inner);
  if (!entry.printed) cxx_print_modifier(ps, options, modifier);
  ps->modifiers = entry.next;
}

void cxx_print_modifier_list(cxx_print_state *ps, demangle_option_bits options,
                             cxx_modifier_entry *mods, int suffix) {
  for (; mods != nullptr && !ps->failed; mods = mods->next) {
    if (mods->printed) continue;
    if (!suffix && cxx_is_member_qualifier(mods->node)) continue;
    mods->printed = 1;
    cxx_template_frame *hold_templates = ps->templates;
    ps->templates = mods->templates;
    cxx_node *node = mods->node;
    if (node->kind == CXX_NODE_FUNCTION_TYPE) {
      cxx_print_function_type(ps, options, node, mods->next);
      ps->templates = hold_templates;
      return;
    }
    if (node->kind == CXX_NODE_ARRAY_TYPE) {
      cxx_print_array_type(ps, options, node, mods->next);
      ps->templates = hold_templates;
      return;
    }
    if (node->kind == CXX_NODE_LOCAL) {
      cxx_modifier_entry *hold_mods = ps->modifiers;
      ps->modifiers = nullptr;
      cxx_print_subtree(ps, options, cxx_left(node));
      ps->modifiers = hold_mods;
      if (options & DEMANGLE_OPT_JAVA) cxx_out_append_char(ps, '.');
      else cxx_out_append_bytes(ps, "::", 2);
      cxx_node *entity = cxx_right(node);
      if (entity != nullptr && entity->kind == CXX_NODE_DEFAULT_ARG) {
        cxx_out_append_text(ps, "{default arg#");
        cxx_out_append_number(ps, static_cast<long long>(entity->u.numbered.num) + 1);
        cxx_out_append_bytes(ps, "}::", 3);
        entity = entity->u.numbered.sub;
      }
      while (cxx_is_member_qualifier(entity)) entity = cxx_left(entity);
      cxx_print_subtree(ps, options, entity);
      ps->templates = hold_templates;
      return;
    }
    cxx_print_modifier(ps, options, node);
    ps->templates = hold_templates;
  }
}

std::size_t cxx_template_copy_capacity(std::size_t templates, std::size_t scopes) {
  if (templates != 0 && scopes > SIZE_MAX / templates) return SIZE_MAX;
  return templates * scopes;
}

static void cxx_free_scopes(cxx_print_state *ps, bool heap_table) {
  for (std::size_t i = 0; i < ps->scopes_used; ++i) delete[] ps->scopes[i].storage;
  if (heap_table) std::free(ps->scopes);
  ps->scopes = nullptr;
}

int cxx_print_tree_bounded(demangle_option_bits options, cxx_node *root, demangle_sink_fn sink,
                           void *opaque, std::uint64_t output_limit, bool may_reference_params) {
  cxx_print_state ps;
  ps.length = 0;
  ps.last_char = '\0';
  ps.sink = sink;
  ps.opaque = opaque;
  ps.templates = nullptr;
  ps.modifiers = nullptr;
  ps.failed = 0;
  ps.depth = 0;
  ps.lambda_param_count = 0;
  ps.pack_index = 0;
  ps.flush_count = 0;
  ps.components = nullptr;
  ps.scopes = nullptr;
  ps.scopes_used = 0;
  ps.scopes_capacity = 0;
  ps.copies_used = 0;
  ps.copies_capacity = 0;
  ps.current_template = nullptr;
  ps.templates_counted = 0;
  ps.scopes_counted = 0;
  ps.output_total = 0;
  ps.output_limit = output_limit;
  ps.work = 0;
  ps.work_limit = output_limit;

  // Without a template parameter there is no reference to one: no scope
  // is counted, and the copy capacity, a product with that count, is none
  // whatever the template count.
  if (may_reference_params) cxx_count_templates_and_scopes(&ps, root, 0);
  // The template-copy capacity is a product of two counts, each bounded by
  // twice the node count; it is computed without overflow and the copies are
  // allocated only as saved scopes need them.
  std::size_t scopes = ps.scopes_counted;
  ps.copies_capacity = cxx_template_copy_capacity(ps.templates_counted, scopes);
  ps.scopes_capacity = scopes;
  // Most names need few saved scopes; those fit a small local table.
  cxx_saved_scope local_scopes[8];
  bool heap_scopes = scopes > sizeof local_scopes / sizeof local_scopes[0];
  ps.scopes = heap_scopes ? static_cast<cxx_saved_scope *>(std::calloc(scopes, sizeof(cxx_saved_scope)))
                          : local_scopes;
  if (ps.scopes == nullptr) {
    ps.failed = 1;
  } else {
    cxx_print_subtree(&ps, options, root);
  }
  cxx_out_flush(&ps);
  if (ps.scopes != nullptr) cxx_free_scopes(&ps, heap_scopes);
  return ps.failed ? 0 : 1;
}

int cxx_print_tree(demangle_option_bits options, cxx_node *root, demangle_sink_fn sink,
                   void *opaque) {
  return cxx_print_tree_bounded(options, root, sink, opaque, cxx_print_output_limit(0));
}
