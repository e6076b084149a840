// The C++ demangler's printer: its state, the frames that live on the
// printing functions' stacks, and the functions the printer files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demangle/cxx_nodes.h"
#include "util/short_copy.h"

struct cxx_template_frame {
  cxx_template_frame *next;
  cxx_node *tmpl;  // a template, a template head, or none for a plain lambda
};

struct cxx_modifier_entry {
  cxx_modifier_entry *next;
  cxx_node *node;
  int printed;
  cxx_template_frame *templates;
};

struct cxx_saved_scope {
  cxx_node *param;
  cxx_template_frame *templates;
  cxx_template_frame *storage;  // the copies, owned by this scope
};

struct cxx_component_frame {
  cxx_node *node;
  cxx_component_frame *parent;
};

constexpr int CXX_PRINT_BUFFER_SIZE = 256;
constexpr int CXX_PRINT_DEPTH_MAX = 1024;

struct cxx_print_state {
  char buffer[CXX_PRINT_BUFFER_SIZE];
  std::size_t length;
  char last_char;
  demangle_sink_fn sink;
  void *opaque;
  cxx_template_frame *templates;
  cxx_modifier_entry *modifiers;
  int failed;
  int depth;
  int lambda_param_count;
  int pack_index;
  unsigned long flush_count;
  cxx_component_frame *components;
  cxx_saved_scope *scopes;
  std::size_t scopes_used;
  std::size_t scopes_capacity;
  std::size_t copies_used;
  std::size_t copies_capacity;
  cxx_node *current_template;
  std::size_t templates_counted;
  std::size_t scopes_counted;
  // Bounds on the whole walk: back-references can make the output grow
  // exponentially with the input, so a print that exceeds them fails.
  std::uint64_t output_total;
  std::uint64_t output_limit;
  std::uint64_t work;
  std::uint64_t work_limit;
};

// The printer's fixed bounds for a tree parsed from input_length characters.
std::uint64_t cxx_print_output_limit(std::size_t input_length);

int cxx_print_tree(demangle_option_bits options, cxx_node *root, demangle_sink_fn sink,
                   void *opaque);
// may_reference_params false promises that the tree holds no reference
// (lvalue or rvalue) to a template parameter node, which spares the
// counting pass: the saved scopes it sizes are only ever made for those.
int cxx_print_tree_bounded(demangle_option_bits options, cxx_node *root, demangle_sink_fn sink,
                           void *opaque, std::uint64_t output_limit,
                           bool may_reference_params = true);
void cxx_print_subtree(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
void cxx_print_node(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);

void cxx_out_flush(cxx_print_state *ps);
inline void cxx_print_fail(cxx_print_state *ps) { ps->failed = 1; }

// Appending is the printer's innermost operation, so the common case (the
// text fits in what is left of the buffer) is inline; the buffer is flushed
// only when it is full and more text follows, exactly as if the text were
// appended a character at a time.
void cxx_out_append_bytes_slow(cxx_print_state *ps, const char *text, std::size_t length);

inline void cxx_out_append_char(cxx_print_state *ps, char c) {
  if (ps->length == CXX_PRINT_BUFFER_SIZE - 1) cxx_out_flush(ps);
  ps->buffer[ps->length++] = c;
  ps->last_char = c;
  if (++ps->output_total > ps->output_limit) cxx_print_fail(ps);
}

[[gnu::always_inline]] inline void cxx_out_append_bytes(cxx_print_state *ps, const char *text,
                                                        std::size_t length) {
  // A piece of 1 to 16 bytes that fits is copied inline; anything else
  // (empty, longer, or more than the room left) is a call at the end, so
  // that the inline case keeps no registers across a call.
  if (length - 1 >= 16 || length > CXX_PRINT_BUFFER_SIZE - 1 - ps->length) {
    cxx_out_append_bytes_slow(ps, text, length);
    return;
  }
  short_copy(ps->buffer + ps->length, text, length);
  ps->length += length;
  ps->last_char = text[length - 1];
  ps->output_total += length;
  if (ps->output_total > ps->output_limit) cxx_print_fail(ps);
}

inline void cxx_out_append_text(cxx_print_state *ps, const char *text) {
  cxx_out_append_bytes(ps, text, std::strlen(text));
}

void cxx_out_append_number(cxx_print_state *ps, long long value);

void cxx_count_templates_and_scopes(cxx_print_state *ps, cxx_node *node, int depth);
cxx_node *cxx_lookup_template_arg(cxx_print_state *ps, cxx_node *param);
cxx_node *cxx_index_pack(cxx_print_state *ps, cxx_node *arg);
cxx_saved_scope *cxx_find_saved_scope(cxx_print_state *ps, cxx_node *param);
bool cxx_save_scope(cxx_print_state *ps, cxx_node *param);
// templates x scopes, saturating instead of wrapping; the copies themselves
// are allocated as saved scopes need them, never all at once.
std::size_t cxx_template_copy_capacity(std::size_t templates, std::size_t scopes);
cxx_node *cxx_find_pack(cxx_print_state *ps, cxx_node *node);
int cxx_pack_length(cxx_print_state *ps, cxx_node *pack);
int cxx_count_pack_args(cxx_print_state *ps, cxx_node *list);

// Modifier protocol and declarators.
void cxx_print_with_modifier(cxx_print_state *ps, demangle_option_bits options, cxx_node *modifier,
                             cxx_node *inner);
void cxx_print_modifier(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
void cxx_print_modifier_list(cxx_print_state *ps, demangle_option_bits options,
                             cxx_modifier_entry *mods, int suffix);
void cxx_print_function_type(cxx_print_state *ps, demangle_option_bits options, cxx_node *fn,
                             cxx_modifier_entry *mods);
void cxx_print_array_type(cxx_print_state *ps, demangle_option_bits options, cxx_node *arr,
                          cxx_modifier_entry *mods);

// Per-family printers dispatched from cxx_print_node; each returns false when
// the kind is not its own.
[[gnu::noinline]] bool cxx_print_qualified_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
[[gnu::noinline]] bool cxx_print_template_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
[[gnu::noinline]] bool cxx_print_list_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
[[gnu::noinline]] bool cxx_print_other_name_kind(cxx_print_state *ps, demangle_option_bits options,
                                                 cxx_node *node);
inline bool cxx_print_name_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node) {
  switch (node->kind) {
    case CXX_NODE_QUALIFIED:
    case CXX_NODE_LOCAL:
      return cxx_print_qualified_kind(ps, options, node);
    case CXX_NODE_TEMPLATE:
      return cxx_print_template_kind(ps, options, node);
    case CXX_NODE_ARG_LIST:
    case CXX_NODE_TEMPLATE_ARG_LIST:
      return cxx_print_list_kind(ps, options, node);
    default:
      return cxx_print_other_name_kind(ps, options, node);
  }
}
bool cxx_print_type_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
bool cxx_print_expression_kind(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
void cxx_print_subexpression(cxx_print_state *ps, demangle_option_bits options, cxx_node *node);
