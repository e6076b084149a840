// Node construction for the C++ demangler: every node of one demangling comes
// from the node array the entry point provides, so parsing never touches the
// heap and a full array fails the construct being parsed.
#include <cstring>

#include "demangle/cxx_nodes.h"

// Prepares a parse state and builds the nodes whose payload is something other than a plain pair
// of children. The state must be initialised first and then given its node and substitution
// arrays, since it starts with neither. The cxx_new_ functions draw a slot from that state through
// cxx_take_node and return null when an argument is refused or no slot is left, so failure travels
// up through the parser. The cxx_fill_ functions need no state: they write into a node the caller
// owns and report 1 or 0.
void cxx_parse_state_init(const char *text, demangle_option_bits options, std::size_t length,
                          cxx_parse_state *st) {
  st->input_start = text;
  st->input_end = text + length;
  st->options = options;
  st->cursor = text;
  // While this is null cxx_take_node yields nothing, whatever the capacity says. The array
  // attached later must hold at least node_capacity entries, because that is the only bound
  // checked.
  st->nodes = nullptr;
  st->nodes_used = 0;
  // A 10-character name allows 20 nodes here and 10 substitutions below.
  st->node_capacity = 2 * length;
  st->subs = nullptr;
  st->subs_used = 0;
  st->subs_capacity = length;
  st->last_name = nullptr;
  st->expression_flag = 0;
  st->conversion_flag = 0;
  st->unresolved_state = 1;
  st->function_type_depth = 0;
  st->parse_depth = 0;
  st->given_back = 0;
  // The allowance grows linearly with the name: 100 characters give 1024 + 8 * 100 = 1824.
  st->give_back_max = CXX_GIVE_BACK_BASE + CXX_GIVE_BACK_PER_CHAR * length;
  st->template_params_made = 0;
  st->references_made = 0;
}

cxx_node *cxx_new_std_abbrev_node(cxx_parse_state *st, const char *text, std::int32_t length) {
  cxx_node *n = cxx_take_node(st, CXX_NODE_STD_ABBREV);
  if (n == nullptr) return nullptr;
  n->u.s.text = text;
  n->u.s.len = length;
  return n;
}

cxx_node *cxx_new_builtin_node(cxx_parse_state *st, const cxx_builtin_type_row *row) {
  // Checked before a slot is taken, so the table's empty letter rows, such as the one for 'k',
  // fail without using up a node.
  if (row == nullptr || row->name == nullptr) return nullptr;
  cxx_node *n = cxx_take_node(st, CXX_NODE_BUILTIN);
  if (n == nullptr) return nullptr;
  n->u.builtin.row = row;
  return n;
}

cxx_node *cxx_new_extended_builtin_node(cxx_parse_state *st, const cxx_builtin_type_row *row,
                                        int bits, char suffix) {
  cxx_node *n = cxx_take_node(st, CXX_NODE_EXTENDED_BUILTIN);
  if (n == nullptr) return nullptr;
  n->u.builtin.row = row;
  n->u.builtin.bits = static_cast<std::int16_t>(bits);
  n->u.builtin.suffix = suffix;
  return n;
}

cxx_node *cxx_new_operator_node(cxx_parse_state *st, const cxx_operator_row *row) {
  cxx_node *n = cxx_take_node(st, CXX_NODE_OPERATOR);
  if (n == nullptr) return nullptr;
  n->u.op.row = row;
  return n;
}

cxx_node *cxx_new_vendor_operator_node(cxx_parse_state *st, int args, cxx_node *name) {
  // A null name means the sub-rule that should have produced it failed. Zero operands is accepted.
  if (name == nullptr || args < 0) return nullptr;
  cxx_node *n = cxx_take_node(st, CXX_NODE_VENDOR_OPERATOR);
  if (n == nullptr) return nullptr;
  n->u.vendor_op.args = args;
  n->u.vendor_op.name = name;
  return n;
}

// Constructors and destructors share the u.ctor payload, so only the node's kind tells them apart.
// The variant must be 1 to 5; 0 or 6 is refused before a slot is used.
static cxx_node *cxx_new_structor(cxx_parse_state *st, cxx_node_kind kind, int which,
                                  cxx_node *name) {
  if (name == nullptr || which < 1 || which > 5) return nullptr;
  cxx_node *n = cxx_take_node(st, kind);
  if (n == nullptr) return nullptr;
  n->u.ctor.kind = which;
  n->u.ctor.name = name;
  return n;
}

cxx_node *cxx_new_ctor_node(cxx_parse_state *st, int kind, cxx_node *name) {
  return cxx_new_structor(st, CXX_NODE_CTOR, kind, name);
}

cxx_node *cxx_new_dtor_node(cxx_parse_state *st, int kind, cxx_node *name) {
  return cxx_new_structor(st, CXX_NODE_DTOR, kind, name);
}

// The kind is not checked, so the caller must pass one that is read back through u.index. Passing
// CXX_NODE_TEMPLATE_PARAM also raises template_params_made inside cxx_take_node.
cxx_node *cxx_new_index_node(cxx_parse_state *st, cxx_node_kind kind, std::int64_t index) {
  cxx_node *n = cxx_take_node(st, kind);
  if (n == nullptr) return nullptr;
  n->u.index = index;
  return n;
}

cxx_node *cxx_new_number_node(cxx_parse_state *st, cxx_node_kind kind, std::int32_t value) {
  cxx_node *n = cxx_take_node(st, kind);
  if (n == nullptr) return nullptr;
  n->u.number = value;
  return n;
}

cxx_node *cxx_new_numbered_node(cxx_parse_state *st, cxx_node_kind kind, cxx_node *sub,
                                std::int32_t number) {
  if (sub == nullptr) return nullptr;
  cxx_node *n = cxx_take_node(st, kind);
  if (n == nullptr) return nullptr;
  n->u.numbered.sub = sub;
  n->u.numbered.num = number;
  return n;
}

// Filled nodes bypass cxx_take_node, which would otherwise zero these marks, and the caller's
// storage may hold leftover values.
static void cxx_clear_marks(cxx_node *node) {
  node->printing_mark = 0;
  node->counting_mark = 0;
}

int cxx_fill_name_node(cxx_node *node, const char *text, int length) {
  // A refusal returns before the first write, leaving the node as it was.
  if (node == nullptr || text == nullptr || length < 1) return 0;
  node->kind = CXX_NODE_NAME;
  node->u.s.text = text;
  node->u.s.len = length;
  cxx_clear_marks(node);
  return 1;
}

int cxx_fill_vendor_operator_node(cxx_node *node, int args, cxx_node *name) {
  if (node == nullptr || name == nullptr || args < 0) return 0;
  node->kind = CXX_NODE_VENDOR_OPERATOR;
  node->u.vendor_op.args = args;
  node->u.vendor_op.name = name;
  cxx_clear_marks(node);
  return 1;
}

int cxx_fill_ctor_node(cxx_node *node, int kind, cxx_node *name) {
  if (node == nullptr || name == nullptr || kind < 1 || kind > 5) return 0;
  node->kind = CXX_NODE_CTOR;
  node->u.ctor.kind = kind;
  node->u.ctor.name = name;
  cxx_clear_marks(node);
  return 1;
}

int cxx_fill_dtor_node(cxx_node *node, int kind, cxx_node *name) {
  if (node == nullptr || name == nullptr || kind < 1 || kind > 5) return 0;
  node->kind = CXX_NODE_DTOR;
  node->u.ctor.kind = kind;
  node->u.ctor.name = name;
  cxx_clear_marks(node);
  return 1;
}
