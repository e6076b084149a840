// Entry points of the C++ demangler: classify the text, parse it into a node
// tree held in per-call arrays, retry once for the ambiguous unresolved-name
// form, and print the tree through a sink.
#include <cstdlib>
#include <cstring>
#include <new>

#include "demangle/cxx_demangle.h"
#include "demangle/cxx_nodes.h"
#include "demangle/cxx_print.h"

namespace {

constexpr std::size_t cxx_default_input_max = 1024;
constexpr demangle_option_bits cxx_java_options =
    DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RETURN_AFTER;

enum class cxx_text_form { mangled, global_ctors, global_dtors, bare_type, none };

cxx_text_form cxx_classify(const char *text, demangle_option_bits options) {
  // A listing's words are mostly no symbols at all: one look at the first
  // character sends them on without comparing them with "_GLOBAL_".
  if (text[0] == '_') {
    if (text[1] == 'Z') return cxx_text_form::mangled;
    if (std::strncmp(text, "_GLOBAL_", 8) == 0 &&
        (text[8] == '.' || text[8] == '_' || text[8] == '$') &&
        (text[9] == 'I' || text[9] == 'D') && text[10] == '_')
      return text[9] == 'I' ? cxx_text_form::global_ctors : cxx_text_form::global_dtors;
  }
  if (options & DEMANGLE_OPT_TYPES) return cxx_text_form::bare_type;
  return cxx_text_form::none;
}

// The node and substitution arrays of one attempt. Small inputs use a buffer
// on the stack; larger ones, which only the no-limit option admits beyond
// 1024 characters, use the heap so that the stack stays small.
class cxx_parse_arrays {
 public:
  explicit cxx_parse_arrays(std::size_t length) {
    if (length > (SIZE_MAX / 2 - 1) / sizeof(cxx_node)) return;
    std::size_t node_bytes = 2 * length * sizeof(cxx_node);
    std::size_t bytes = node_bytes + length * sizeof(cxx_node *);
    void *block;
    if (bytes <= sizeof small_) {
      block = small_;
    } else {
      heap_ = std::malloc(bytes);
      block = heap_;
    }
    if (block == nullptr) return;
    nodes_ = static_cast<cxx_node *>(block);
    subs_ = reinterpret_cast<cxx_node **>(static_cast<char *>(block) + node_bytes);
    ok_ = true;
  }
  ~cxx_parse_arrays() { std::free(heap_); }
  cxx_parse_arrays(const cxx_parse_arrays &) = delete;
  cxx_parse_arrays &operator=(const cxx_parse_arrays &) = delete;
  bool ok() const { return ok_; }
  void attach(cxx_parse_state *st) {
    st->nodes = nodes_;
    st->subs = subs_;
  }

 private:
  alignas(cxx_node) unsigned char small_[256 * (2 * sizeof(cxx_node) + sizeof(cxx_node *))];
  void *heap_ = nullptr;
  cxx_node *nodes_ = nullptr;
  cxx_node **subs_ = nullptr;
  bool ok_ = false;
};

// Whether the tree may hold a reference to a template parameter, the only
// thing the printer's saved scopes are made for: without one, the counting
// pass that sizes them counts none. Most names with template parameters
// hold no such reference, and a look along the node array (when both
// kinds of node were made) costs less than that walk over the tree.
bool cxx_may_reference_params(const cxx_parse_state &st) {
  if (st.template_params_made == 0 || st.references_made == 0) return false;
  for (std::size_t i = 0; i < st.nodes_used; ++i) {
    const cxx_node &n = st.nodes[i];
    if ((n.kind == CXX_NODE_LVALUE_REF || n.kind == CXX_NODE_RVALUE_REF) && n.u.pair.left != nullptr &&
        n.u.pair.left->kind == CXX_NODE_TEMPLATE_PARAM)
      return true;
  }
  return false;
}

cxx_node *cxx_parse_text(cxx_parse_state *st, cxx_text_form form) {
  switch (form) {
    case cxx_text_form::mangled:
      return cxx_parse_mangled_name(st, 1);
    case cxx_text_form::bare_type:
      return cxx_parse_type(st);
    case cxx_text_form::global_ctors:
    case cxx_text_form::global_dtors: {
      cxx_advance(st, 11);
      cxx_node *inner;
      if (cxx_peek(st) == '_' && cxx_peek_next(st) == 'Z') {
        cxx_advance(st, 2);
        inner = cxx_parse_encoding(st, 0);
      } else {
        inner = cxx_new_name_node(st, st->cursor, st->input_end - st->cursor);
      }
      cxx_node *ret = cxx_new_node(
          st, form == cxx_text_form::global_ctors ? CXX_NODE_GLOBAL_CTORS : CXX_NODE_GLOBAL_DTORS,
          inner, nullptr);
      st->cursor = st->input_end;
      return ret;
    }
    case cxx_text_form::none:
      break;
  }
  return nullptr;
}

int cxx_demangle_core(const char *text, demangle_option_bits options, demangle_sink_fn sink,
                      void *opaque) {
  if (text == nullptr) return 0;
  cxx_text_form form = cxx_classify(text, options);
  if (form == cxx_text_form::none) return 0;
  std::size_t length = std::strlen(text);
  if ((options & DEMANGLE_OPT_NO_RECURSION_LIMIT) == 0 && length > cxx_default_input_max) return 0;

  int unresolved_state = 1;
  for (;;) {
    cxx_parse_state st;
    cxx_parse_state_init(text, options, length, &st);
    st.unresolved_state = unresolved_state;
    cxx_parse_arrays arrays(length);
    if (!arrays.ok()) return 0;
    arrays.attach(&st);
    cxx_node *root = cxx_parse_text(&st, form);
    if ((options & DEMANGLE_OPT_PARAMETERS) && cxx_peek(&st) != '\0') root = nullptr;
    if (root == nullptr) {
      if (st.unresolved_state == -1 && unresolved_state != 0) {
        unresolved_state = 0;
        continue;
      }
      return 0;
    }
    return cxx_print_tree_bounded(options, root, sink, opaque, cxx_print_output_limit(length),
                                  cxx_may_reference_params(st));
  }
}

}  // namespace

void cxx_string_sink(const char *text, std::size_t length, void *opaque) {
  demangle_out_buffer *out = static_cast<demangle_out_buffer *>(opaque);
  if (out->alloc_failed) return;
  if (length > SIZE_MAX - 1 - out->len) {
    std::free(out->buf);
    out->buf = nullptr;
    out->len = 0;
    out->alloc = 0;
    out->alloc_failed = 1;
    return;
  }
  std::size_t need = out->len + length + 1;
  if (need > out->alloc) {
    std::size_t size = out->alloc != 0 ? out->alloc : 2;
    while (size < need) {
      if (size > SIZE_MAX / 2) {
        size = 0;
        break;
      }
      size *= 2;
    }
    char *grown = size == 0 ? nullptr : static_cast<char *>(std::realloc(out->buf, size));
    if (grown == nullptr) {
      std::free(out->buf);
      out->buf = nullptr;
      out->len = 0;
      out->alloc = 0;
      out->alloc_failed = 1;
      return;
    }
    out->buf = grown;
    out->alloc = size;
  }
  std::memcpy(out->buf + out->len, text, length);
  out->len += length;
  out->buf[out->len] = '\0';
}

int cxx_demangle_with_sink(const char *mangled, demangle_option_bits options,
                           demangle_sink_fn sink, void *opaque) {
  return cxx_demangle_core(mangled, options, sink, opaque);
}

int java_demangle_with_sink(const char *mangled, demangle_sink_fn sink, void *opaque) {
  return cxx_demangle_core(mangled, cxx_java_options, sink, opaque);
}

bool cxx_demangle_into(const char *name, demangle_option_bits options, demangle_out_buffer *out) {
  out->len = 0;
  out->alloc_failed = 0;
  // A printed tree always reaches the sink (its last piece is flushed even
  // when empty), so the buffer then holds a NUL-terminated text.
  return cxx_demangle_core(name, options, cxx_string_sink, out) != 0 && out->alloc_failed == 0;
}

char *cxx_demangle_to_string(const char *name, demangle_option_bits options) {
  return demangle_string_of(cxx_demangle_into, name, options);
}

char *java_demangle_to_string(const char *name) {
  return cxx_demangle_to_string(name, cxx_java_options);
}

int cxx_ctor_dtor_kinds_of(const char *mangled, int *ctor_kind, int *dtor_kind) {
  *ctor_kind = 0;
  *dtor_kind = 0;
  if (mangled == nullptr) return 0;
  std::size_t length = std::strlen(mangled);
  cxx_parse_state st;
  cxx_parse_state_init(mangled, DEMANGLE_OPT_STYLE_KOV_V3, length, &st);
  cxx_parse_arrays arrays(length);
  if (!arrays.ok()) return 0;
  arrays.attach(&st);
  cxx_node *dc = cxx_parse_mangled_name(&st, 1);
  while (dc != nullptr) {
    switch (dc->kind) {
      case CXX_NODE_QUALIFIED:
      case CXX_NODE_LOCAL:
        dc = cxx_right(dc);
        break;
      case CXX_NODE_TYPED:
      case CXX_NODE_TEMPLATE:
        dc = cxx_left(dc);
        break;
      case CXX_NODE_CTOR:
        *ctor_kind = dc->u.ctor.kind;
        return 1;
      case CXX_NODE_DTOR:
        *dtor_kind = dc->u.ctor.kind;
        return 1;
      default:
        return 0;
    }
  }
  return 0;
}

int cxx_constructor_kind_of(const char *mangled) {
  int ctor = 0;
  int dtor = 0;
  return cxx_ctor_dtor_kinds_of(mangled, &ctor, &dtor) ? ctor : 0;
}

int cxx_destructor_kind_of(const char *mangled) {
  int ctor = 0;
  int dtor = 0;
  return cxx_ctor_dtor_kinds_of(mangled, &ctor, &dtor) ? dtor : 0;
}

char *cxx_print_to_string(demangle_option_bits options, cxx_node *tree, std::size_t estimate,
                          std::size_t *allocated) {
  demangle_out_buffer out{nullptr, 0, 0, 0};
  if (estimate != 0) {
    std::size_t size = 2;
    while (size < estimate && size <= SIZE_MAX / 2) size *= 2;
    out.buf = static_cast<char *>(std::malloc(size));
    if (out.buf == nullptr) out.alloc_failed = 1;
    else out.alloc = size;
  }
  int ok = cxx_print_tree(options, tree, cxx_string_sink, &out);
  if (!ok) {
    std::free(out.buf);
    if (allocated != nullptr) *allocated = 0;
    return nullptr;
  }
  if (out.alloc_failed) {
    if (allocated != nullptr) *allocated = 1;
    return nullptr;
  }
  if (allocated != nullptr) *allocated = out.alloc;
  return out.buf;
}
