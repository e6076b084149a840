// The style table, the current style and the dispatcher that picks the
// demanglers a name is offered to.
#include "demangle/demangle.h"

#include <cstdlib>
#include <cstring>

#include "util/xmalloc.h"

const demangle_style_row demangle_style_table[8] = {
    {"none", STYLE_NONE, "Demangling disabled"},
    {"auto", STYLE_AUTO, "Automatic selection based on executable"},
    {"kov-v3", STYLE_KOV_V3, "Kov (trellis++) V3 (Itanium C++ ABI) style demangling"},
    {"java", STYLE_JAVA, "Java style demangling"},
    {"wexa", STYLE_WEXA, "WEXA style demangling"},
    {"dlang", STYLE_DLANG, "DLANG style demangling"},
    {"rust", STYLE_RUST, "Rust style demangling"},
    {nullptr, STYLE_UNKNOWN, nullptr},
};

demangle_style_code active_demangle_style = STYLE_AUTO;

demangle_style_code demangler_select_style(demangle_style_code style) {
  switch (style) {
    case STYLE_NONE:
    case STYLE_AUTO:
    case STYLE_KOV_V3:
    case STYLE_JAVA:
    case STYLE_WEXA:
    case STYLE_DLANG:
    case STYLE_RUST:
      active_demangle_style = style;
      return style;
    default:
      return STYLE_UNKNOWN;
  }
}

demangle_style_code demangler_style_from_name(const char *name) {
  if (name == nullptr) return STYLE_UNKNOWN;
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row)
    if (std::strcmp(row->name, name) == 0) return row->code;
  return STYLE_UNKNOWN;
}

namespace {

// Puts a malloc'd answer (or none) in *OUT in place of what it held.
bool adopt_answer(char *answer, demangle_out_buffer *out) {
  if (answer == nullptr) return false;
  std::free(out->buf);
  out->buf = answer;
  out->len = std::strlen(answer);
  out->alloc = out->len + 1;
  out->alloc_failed = 0;
  return true;
}

}  // namespace

bool demangle_symbol_into(const char *name, demangle_option_bits options, demangle_out_buffer *out) {
  if (active_demangle_style == STYLE_NONE) return adopt_answer(strdup_or_exit(name), out);

  // A caller that names a style of its own overrides the current one.
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    options |= static_cast<demangle_option_bits>(active_demangle_style) & DEMANGLE_STYLE_MASK;

  // Names no demangler of the style could take are refused before any is
  // asked.
  if (name != nullptr && !demangle_may_answer(name[0], options)) return false;

  const bool is_auto = (options & DEMANGLE_OPT_STYLE_AUTO) != 0;

  // Rust first: legacy Rust names are also valid Itanium names, and only
  // the Rust demangler knows to hide their hash segment.
  if (is_auto || (options & DEMANGLE_OPT_STYLE_RUST) != 0) {
    if (rust_demangle_into(name, options, out)) return true;
    if ((options & DEMANGLE_OPT_STYLE_RUST) != 0) return false;
  }
  if (is_auto || (options & DEMANGLE_OPT_STYLE_KOV_V3) != 0) {
    if (cxx_demangle_into(name, options, out)) return true;
    if ((options & DEMANGLE_OPT_STYLE_KOV_V3) != 0) return false;
  }
  if ((options & DEMANGLE_OPT_JAVA) != 0 && adopt_answer(java_demangle_to_string(name), out)) return true;
  // Ada names look like ordinary identifiers, so the automatic style never
  // offers a name to the Ada decoder.
  if ((options & DEMANGLE_OPT_STYLE_WEXA) != 0) return adopt_answer(ada_name_decode(name), out);
  if (is_auto || (options & DEMANGLE_OPT_STYLE_DLANG) != 0)
    return adopt_answer(dlang_name_decode(name, options), out);
  return false;
}

char *demangle_string_of(bool (*into)(const char *, demangle_option_bits, demangle_out_buffer *),
                         const char *name, demangle_option_bits options) {
  demangle_out_buffer out{nullptr, 0, 0, 0};
  if (!into(name, options, &out)) {
    std::free(out.buf);
    return nullptr;
  }
  return out.buf;
}

char *demangle_symbol(const char *name, demangle_option_bits options) {
  return demangle_string_of(demangle_symbol_into, name, options);
}
