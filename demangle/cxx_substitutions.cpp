// The compression side of the C++ grammar: the substitution table, the
// standard abbreviations (St, Sa, Sb, Ss, Si, So, Sd) and template parameter
// references.
#include <cstdint>

#include "demangle/cxx_nodes.h"

// <substitution> ::= S_ | S <seq-id> _ | St | Sa | Sb | Ss | Si | So | Sd
// The sequence id is unsigned base 36; it is checked against overflow at
// every digit and against the number of entries, so no wrapped value can
// reach an existing entry.
cxx_node *cxx_parse_substitution(cxx_parse_state *st, int prefix) {
  if (!cxx_check_char(st, 'S')) return nullptr;
  char c = cxx_peek(st);
  if (c == '_' || cxx_is_digit(c) || cxx_is_upper(c)) {
    std::uint64_t entry = 0;
    if (c != '_') {
      std::uint64_t id = 0;
      while (cxx_peek(st) != '_') {
        char d = cxx_peek(st);
        std::uint64_t v;
        if (cxx_is_digit(d)) v = static_cast<std::uint64_t>(d - '0');
        else if (cxx_is_upper(d)) v = static_cast<std::uint64_t>(d - 'A' + 10);
        else return nullptr;
        id = id * 36 + v;
        if (id > UINT32_MAX) return nullptr;
        cxx_advance(st, 1);
      }
      entry = id + 1;
    }
    cxx_advance(st, 1);
    if (entry >= st->subs_used) return nullptr;
    return st->subs[entry];
  }

  const cxx_std_abbrev_row *row = nullptr;
  for (const cxx_std_abbrev_row &r : cxx_std_abbrevs) {
    if (r.letter == c) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return nullptr;
  cxx_advance(st, 1);
  bool full = (st->options & DEMANGLE_OPT_VERBOSE) != 0;
  if (prefix && (cxx_peek(st) == 'C' || cxx_peek(st) == 'D')) full = true;
  if (row->last_name != nullptr)
    st->last_name = cxx_new_std_abbrev_node(st, row->last_name, row->last_name_len);
  cxx_node *ret = full ? cxx_new_std_abbrev_node(st, row->full_text, row->full_len)
                       : cxx_new_std_abbrev_node(st, row->short_text, row->short_len);
  if (ret == nullptr) return nullptr;
  if (cxx_peek(st) == 'B') {
    cxx_node *saved = st->last_name;
    while (cxx_check_char(st, 'B')) {
      ret = cxx_new_node(st, CXX_NODE_ABI_TAG, ret, cxx_parse_source_name(st));
      if (ret == nullptr) return nullptr;
    }
    st->last_name = saved;
    if (!cxx_add_substitution(st, ret)) return nullptr;
  }
  return ret;
}

// <template-param> ::= T_ | T <number> _
cxx_node *cxx_parse_template_param(cxx_parse_state *st) {
  if (!cxx_check_char(st, 'T')) return nullptr;
  std::int64_t index = 0;
  if (!cxx_check_char(st, '_')) {
    if (cxx_peek(st) == 'n') return nullptr;
    int n = cxx_parse_signed_number(st);
    if (n < 0 || !cxx_check_char(st, '_')) return nullptr;
    index = static_cast<std::int64_t>(n) + 1;
  }
  return cxx_new_index_node(st, CXX_NODE_TEMPLATE_PARAM, index);
}
