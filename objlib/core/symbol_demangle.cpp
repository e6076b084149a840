// The display form of a symbol name: the decorations the demanglers do not
// understand (leading '.' and '$' runs, a version suffix from '@') are set
// aside, the rest demangled, and the decorations put back.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "oxl.h"

// Demangles the middle of a name and returns a heap string the caller frees, or NULL. If the
// middle does not demangle, NULL means that the name is to be shown as it stands, unless a
// target's leading character was dropped: then the shortened name is returned.
char *oxl_demangle_symbol(oxl *handle, const char *name, int options) {
  bool skipped_lead = false;
  // The test for an empty name matters when the leading character is 0: the terminator would match
  // it and name would step past the end.
  if (handle != nullptr && handle->xvec != nullptr && *name != '\0' &&
      *name == handle->xvec->symbol_leading_char) {
    name++;
    skipped_lead = true;
  }
  std::size_t pre_len = std::strspn(name, ".$");
  const char *rest = name + pre_len;
  const char *suffix = std::strchr(rest, '@');
  char *alloc = nullptr;
  if (suffix != nullptr) {
    std::size_t len = static_cast<std::size_t>(suffix - rest);
    alloc = static_cast<char *>(std::malloc(len + 1));
    if (alloc == nullptr) return nullptr;
    std::memcpy(alloc, rest, len);
    alloc[len] = '\0';
    rest = alloc;
  }
  char *res = demangle_symbol(rest, static_cast<demangle_option_bits>(options));
  // The suffix points into name, not into this copy, so it can still be appended below.
  std::free(alloc);

  if (res != nullptr) {
    if (pre_len == 0 && suffix == nullptr) return res;
    std::size_t res_len = std::strlen(res);
    std::size_t suf_len = suffix != nullptr ? std::strlen(suffix) : 0;
    // For ".$_Z1fv@@V2", if the middle gives "f()", the parts are 2, 3 and 4 bytes, and 10 are
    // allocated for ".$f()@@V2".
    char *out = static_cast<char *>(std::malloc(pre_len + res_len + suf_len + 1));
    if (out != nullptr) {
      std::memcpy(out, name, pre_len);
      std::memcpy(out + pre_len, res, res_len);
      if (suf_len != 0) std::memcpy(out + pre_len + res_len, suffix, suf_len);
      out[pre_len + res_len + suf_len] = '\0';
    }
    std::free(res);
    return out;
  }
  if (skipped_lead) {
    std::size_t len = std::strlen(name);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy != nullptr) std::memcpy(copy, name, len + 1);
    return copy;
  }
  return nullptr;
}
