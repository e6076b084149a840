// The demanglers: the first byte picks the options, the rest is a name (or,
// for the filter, a text). Every demangler is called directly, C++ with and
// without the recursion limit, and then the dispatcher runs over the text
// the way the `unmangle` filter splits it into symbol runs.
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <string>

#include "demangle/demangle.h"

namespace {

constexpr demangle_style_code styles[] = {STYLE_AUTO, STYLE_KOV_V3, STYLE_JAVA, STYLE_WEXA,
                                          STYLE_DLANG, STYLE_RUST, STYLE_AUTO, STYLE_KOV_V3};

void release(char *text) { std::free(text); }

bool is_symbol_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.';
}

// One run, with the filter's prefix handling: a leading '.' or '$' is
// skipped, and with -_ one underscore after it.
void filter_one(const std::string &name, demangle_option_bits options, bool strip_underscore) {
  std::size_t skip = (name[0] == '.' || name[0] == '$') ? 1 : 0;
  if (strip_underscore && name[skip] == '_') ++skip;
  release(demangle_symbol(name.c_str() + skip, options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  const std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *text = name.c_str();  // stops at the first NUL, as a C string does

  const demangle_option_bits common = ((selector & 0x08) ? DEMANGLE_OPT_PARAMETERS : 0) |
                                      ((selector & 0x10) ? DEMANGLE_OPT_VERBOSE : 0) |
                                      ((selector & 0x20) ? DEMANGLE_OPT_TYPES : 0);
  release(cxx_demangle_to_string(text, common));
  release(cxx_demangle_to_string(text, common | DEMANGLE_OPT_NO_RECURSION_LIMIT));
  release(cxx_demangle_to_string(text, common | DEMANGLE_OPT_JAVA));
  release(rust_demangle_to_string(text, common));
  release(dlang_name_decode(text, common));
  release(ada_name_decode(text));
  release(java_demangle_to_string(text));

  // The filter: the style picked by the selector, over every run of symbol
  // characters.
  active_demangle_style = STYLE_AUTO;
  demangler_select_style(styles[selector & 7]);
  demangle_option_bits options = DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_TOOL_DEFAULT |
                                 ((selector & 0x10) ? 0 : DEMANGLE_OPT_VERBOSE) |
                                 ((selector & 0x40) ? DEMANGLE_OPT_NO_RECURSION_LIMIT : 0) |
                                 ((selector & 0x20) ? DEMANGLE_OPT_TYPES : 0);
  const bool strip_underscore = (selector & 0x80) != 0;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!is_symbol_char(static_cast<unsigned char>(name[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < name.size() && is_symbol_char(static_cast<unsigned char>(name[j]))) ++j;
    filter_one(name.substr(i, j - i), options, strip_underscore);
    i = j;
  }
  active_demangle_style = STYLE_AUTO;
  return 0;
}
