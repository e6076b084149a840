// Decoding of the external names the wexa Ada compiler gives its entities:
// "__" separators, quoted operator symbols, and the suffixes of tasks,
// protected subprograms, stream attributes, controlled operations,
// elaboration routines and nested subprograms.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "util/char_class.h"
#include "util/xmalloc.h"

namespace {

struct ada_operator {
  const char *encoded;
  const char *printed;
};

// Searched in order; the first row whose encoded name is a prefix wins.
constexpr ada_operator ada_operator_table[] = {
    {"Oabs", "abs"},     {"Oand", "and"},       {"Omod", "mod"},    {"Onot", "not"},
    {"Oor", "or"},       {"Orem", "rem"},       {"Oxor", "xor"},    {"Oeq", "="},
    {"One", "/="},       {"Olt", "<"},          {"Ole", "<="},      {"Ogt", ">"},
    {"Oge", ">="},       {"Oadd", "+"},         {"Osubtract", "-"}, {"Oconcat", "&"},
    {"Omultiply", "*"},  {"Odivide", "/"},      {"Oexpon", "**"},
};

struct ada_special_name {
  const char *encoded;  // follows the "__" separator
  const char *appended;
};

constexpr ada_special_name ada_special_table[] = {
    {"_elabb", "'Elab_Body"},   {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The decoded text. A decoding can be longer than its input by more than a
// fixed margin ("aSO__bSO" gives 17 characters for 8), so the buffer grows
// as needed instead of being sized from the name once.
class ada_output {
 public:
  ada_output() = default;
  ada_output(const ada_output &) = delete;
  ada_output &operator=(const ada_output &) = delete;
  ~ada_output() { std::free(text_); }

  void append(const char *s, std::size_t n) {
    if (capacity_ - used_ < n + 1) {
      std::size_t want = capacity_ == 0 ? 32 : capacity_;
      while (want - used_ < n + 1) want *= 2;
      text_ = static_cast<char *>(realloc_or_exit(text_, want));
      capacity_ = want;
    }
    std::memcpy(text_ + used_, s, n);
    used_ += n;
    text_[used_] = '\0';
  }
  void append(const char *s) { append(s, std::strlen(s)); }
  void append(char c) { append(&c, 1); }

  // Hands the NUL-terminated text to the caller.
  char *release() {
    if (text_ == nullptr) append("", 0);
    char *result = text_;
    text_ = nullptr;
    used_ = capacity_ = 0;
    return result;
  }

 private:
  char *text_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// An undecodable name comes back in angle brackets, unless it already
// begins with one.
char *ada_fallback(const char *name) {
  const std::size_t len = std::strlen(name);
  char *result = static_cast<char *>(malloc_or_exit(len + 3));
  if (name[0] == '<') {
    std::memcpy(result, name, len + 1);
  } else {
    result[0] = '<';
    std::memcpy(result + 1, name, len);
    result[len + 1] = '>';
    result[len + 2] = '\0';
  }
  return result;
}

const char *skip_x_suffix(const char *p) {
  if (*p == 'X') {
    ++p;
    while (*p == 'n' || *p == 'b') ++p;
  }
  return p;
}

// Decodes into out; false when the name is not a well-formed encoding.
bool ada_decode_into(const char *p, ada_output &out) {
  for (;;) {
    // The entity name: a lower-case word or an operator.
    if (cc_is_lower(*p)) {
      const char *start = p;
      while (cc_is_lower(*p) || cc_is_digit(*p) ||
             (*p == '_' && (cc_is_lower(p[1]) || cc_is_digit(p[1]))))
        ++p;
      out.append(start, static_cast<std::size_t>(p - start));
    } else if (*p == 'O') {
      const ada_operator *found = nullptr;
      for (const ada_operator &op : ada_operator_table)
        if (starts_with(p, op.encoded)) {
          found = &op;
          break;
        }
      if (found == nullptr) return false;
      out.append('"');
      out.append(found->printed);
      out.append('"');
      p += std::strlen(found->encoded);
    } else {
      return false;
    }

    // Suffixes, tested in this order.
    if (p[0] == 'T' && p[1] == 'K') {  // task body or a name nested in a task
      if (p[2] == 'B' && p[3] == '\0') return true;
      if (p[2] == '_' && p[3] == '_') {
        out.append('.');
        p += 4;
        continue;
      }
      return false;
    }
    if (*p == 'E') return false;
    if ((*p == 'P' || *p == 'N') && p[1] == '\0') return true;  // protected subprogram
    if (*p == 'S' && p[1] == '\0') return false;
    p = skip_x_suffix(p);  // body-nested marks
    if (*p == 'S' && p[1] != '\0' && (p[2] == '_' || p[2] == '\0')) {
      switch (p[1]) {
        case 'R': out.append("'Read"); break;
        case 'W': out.append("'Write"); break;
        case 'I': out.append("'Input"); break;
        case 'O': out.append("'Output"); break;
        default: return false;
      }
      p += 2;
    } else if (*p == 'D') {  // controlled-type operation
      if (p[1] == 'F') {
        out.append(".Finalize");
        return true;
      }
      if (p[1] == 'A') {
        out.append(".Adjust");
        return true;
      }
      return false;
    }
    if (*p == '_') {
      if (p[1] == '_') {
        p += 2;
        if (cc_is_digit(*p)) {  // overloading number
          while (cc_is_digit(*p) || (*p == '_' && cc_is_digit(p[1]))) ++p;
          p = skip_x_suffix(p);
        } else if (*p == '_' && p[1] != '_') {
          for (const ada_special_name &special : ada_special_table)
            if (starts_with(p, special.encoded)) {
              out.append(special.appended);
              return true;
            }
          return false;
        } else {
          out.append('.');
          continue;
        }
      } else if (p[1] == 'B' || p[1] == 'E') {  // entry body, barrier evaluation
        p += 2;
        while (cc_is_digit(*p)) ++p;
        return std::strcmp(p, "s") == 0;
      } else {
        return false;
      }
    }
    if (*p == '.' && cc_is_digit(p[1])) {  // nested subprogram
      ++p;
      while (cc_is_digit(*p)) ++p;
    }
    return *p == '\0';
  }
}

}  // namespace

char *ada_name_decode(const char *name) {
  if (starts_with(name, "_ada_")) name += 5;
  if (!cc_is_lower(name[0])) return ada_fallback(name);
  ada_output out;
  if (!ada_decode_into(name, out)) return ada_fallback(name);
  return out.release();
}
