// Format-independent symbol services: the symbol record constructor, class
// letters and printed flag columns of listings, the symbol-information
// record, local labels, output symbol tables, the compact symbol form, and
// the stubs of formats without symbols.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "util/char_class.h"

// Classifies, prints and hands over symbols using only the common symbol record and the handle's
// target vector. The class letter is worked out from the section first and the symbol flags
// second, and the symbol-information record is then built on that letter. The compact form is an
// array of symbol pointers: the reader fills it through the target vector and the converter takes
// one element back out. The functions at the end serve formats without symbols, giving an empty
// answer or an error.
const char oxl_corrupt_symbol_name[] = "";

namespace {

struct name_class {
  const char *prefix;
  char letter;
};

constexpr name_class section_name_classes[] = {
    {".drectve", 'i'},
    {".edata", 'e'},
    {".idata", 'i'},
    {".pdata", 'p'},
};

char symbol_class_from_section_name(const char *name) {
  for (const name_class &row : section_name_classes) {
    // The prefix must be followed by the end of the name, '.', '$' or a digit. So ".idata$2" gives
    // 'i', while ".idatax" matches no row and falls to '?', which sends the caller to the section
    // flags.
    std::size_t len = std::strlen(row.prefix);
    if (std::strncmp(name, row.prefix, len) != 0) continue;
    char next = name[len];
    if (next == '\0' || next == '.' || next == '$' || (next >= '0' && next <= '9'))
      return row.letter;
  }
  return '?';
}

char symbol_class_from_section_flags(flagword flags) {
  if ((flags & SEC_EXECUTABLE) != 0) return 't';
  // Initialised data is settled before the contents test, so it cannot come out as 'b' or 's', and
  // read-only wins over small data.
  if ((flags & SEC_INIT_DATA) != 0) {
    if ((flags & SEC_NOT_WRITABLE) != 0) return 'r';
    if ((flags & SEC_SMALL_DATA_AREA) != 0) return 'g';
    return 'd';
  }
  if ((flags & SEC_FILE_CONTENTS) == 0) return (flags & SEC_SMALL_DATA_AREA) != 0 ? 's' : 'b';
  if ((flags & SEC_DEBUG_INFO) != 0) return 'N';
  if ((flags & SEC_NOT_WRITABLE) != 0) return 'n';
  return '?';
}


long refuse_long() {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return -1;
}

}  // namespace

asymbol *_oxl_generic_new_symbol(oxl *handle) {
  auto *sym = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, sizeof(asymbol)));
  // The other fields stay zero. With no section yet, the class letter of a new symbol is '?'.
  if (sym != nullptr) sym->owner = handle;
  return sym;
}

char oxl_symbol_class_letter(const asymbol *symbol) {
  if (symbol == nullptr || symbol->section == nullptr) return '?';
  const asection *sec = symbol->section;
  flagword f = symbol->flags;
  // The special sections are tested before the symbol flags, since they decide what those flags
  // mean: a weak symbol gives 'w' or 'v' when undefined and 'W' or 'V' when defined.
  if ((sec->flags & SEC_COMMON_SYMBOLS) != 0)
    return (sec->flags & SEC_SMALL_DATA_AREA) != 0 ? 'c' : 'C';
  if (oxl_is_und_section(sec)) {
    if ((f & SYM_WEAK) != 0) return (f & SYM_OBJECT) != 0 ? 'v' : 'w';
    return 'U';
  }
  if (oxl_is_ind_section(sec)) return 'I';
  if ((f & SYM_IFUNC) != 0) return 'i';
  if ((f & SYM_WEAK) != 0) return (f & SYM_OBJECT) != 0 ? 'V' : 'W';
  if ((f & SYM_UNIQUE) != 0) return 'u';
  // Weak, unique and indirect-function symbols have returned by now, so they need neither the
  // local nor the global flag to get a letter.
  if ((f & (SYM_LOCAL | SYM_GLOBAL)) == 0) return '?';
  char c;
  if (oxl_is_abs_section(sec)) {
    c = 'a';
  } else {
    c = symbol_class_from_section_name(sec->name);
    if (c == '?') c = symbol_class_from_section_flags(sec->flags);
  }
  // Case carries the binding for the letters chosen just above: a global symbol in executable code
  // turns 't' into 'T'. 'N' and '?' read the same for both bindings.
  if ((f & SYM_GLOBAL) != 0) c = static_cast<char>(cc_to_upper(c));
  return c;
}

bool oxl_class_letter_is_undefined(int letter) {
  // Lower-case 'v' and 'w' belong here but 'V' and 'W' do not, so the letter must not be
  // case-folded before this test.
  return letter == 'U' || letter == 'v' || letter == 'w';
}

void oxl_fill_symbol_info(oxl *, asymbol *symbol, oxl_symbol_info *info) {
  info->type = oxl_symbol_class_letter(symbol);
  // An undefined symbol has no address, so its value is reported as 0 whatever the record holds.
  if (oxl_class_letter_is_undefined(info->type))
    info->value = 0;
  else
    info->value = symbol->section->vma + symbol->value;
  info->name = symbol->name == oxl_corrupt_symbol_name ? "<corrupt>" : symbol->name;
}

void oxl_print_symbol_value_and_flags(oxl *handle, void *stream, asymbol *symbol) {
  FILE *f = static_cast<FILE *>(stream);
  oxl_vma value = symbol->value;
  if (symbol->section != nullptr) value += symbol->section->vma;
  oxl_print_address(handle, f, value);
  flagword fl = symbol->flags;
  char c1 = ' ';
  // Both bindings at once is a contradiction and is shown as '!', so this test has to come before
  // the single ones.
  if ((fl & SYM_LOCAL) != 0 && (fl & SYM_GLOBAL) != 0)
    c1 = '!';
  else if ((fl & SYM_LOCAL) != 0)
    c1 = 'l';
  else if ((fl & SYM_GLOBAL) != 0)
    c1 = 'g';
  else if ((fl & SYM_UNIQUE) != 0)
    c1 = 'u';
  char c5 = (fl & SYM_INDIRECT) != 0 ? 'I' : (fl & SYM_IFUNC) != 0 ? 'i' : ' ';
  char c6 = (fl & SYM_DEBUG) != 0 ? 'd' : (fl & SYM_DYNAMIC) != 0 ? 'D' : ' ';
  char c7 = (fl & SYM_FUNCTION) != 0 ? 'F'
            : (fl & SYM_FILE) != 0   ? 'f'
            : (fl & SYM_OBJECT) != 0 ? 'O'
                                     : ' ';
  // Each column keeps its place by printing a blank when unset. A plain global function prints a
  // space, 'g', five blanks and 'F'.
  std::fprintf(f, " %c%c%c%c%c%c%c", c1, (fl & SYM_WEAK) != 0 ? 'w' : ' ',
               (fl & SYM_CONSTRUCTOR) != 0 ? 'C' : ' ', (fl & SYM_WARNING) != 0 ? 'W' : ' ', c5,
               c6, c7);
}

bool oxl_symbol_is_local_label(oxl *handle, asymbol *symbol) {
  if ((symbol->flags & (SYM_GLOBAL | SYM_WEAK | SYM_SECTION | SYM_FILE)) != 0) return false;
  // The placeholder for a corrupt name is recognised by its address, not its text, so a copy of it
  // would not be caught here.
  if (symbol->name == nullptr || symbol->name == oxl_corrupt_symbol_name) return false;
  return handle->xvec->is_local_label(handle, symbol->name);
}

bool oxl_assign_output_symbols(oxl *handle, asymbol **symbols, unsigned int count) {
  if (handle->state.kind != OXL_KIND_OBJECT || oxl_handle_reads(handle)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // The array is kept by pointer, not copied, so it must outlive the handle's use of it.
  handle->outsymbols = symbols;
  handle->symcount = count;
  return true;
}

long _oxl_generic_read_compact_symbols(oxl *handle, bool dynamic, void **minisyms,
                                       unsigned int *size) {
  long storage = dynamic ? handle->xvec->dynsym_storage_size(handle)
                         : handle->xvec->symtab_storage_size(handle);
  // A failure in sizing, allocating or reading is reported as absent symbols, replacing any
  // earlier error code.
  if (storage < 0) {
    oxl_set_error(OXL_E_SYMBOLS_ABSENT);
    return -1;
  }
  if (storage == 0) return 0;
  auto **syms = static_cast<asymbol **>(oxl_heap_alloc(static_cast<oxl_size_type>(storage)));
  if (syms == nullptr) {
    oxl_set_error(OXL_E_SYMBOLS_ABSENT);
    return -1;
  }
  long count = dynamic ? handle->xvec->read_dynamic_symbols(handle, syms)
                       : handle->xvec->read_symbol_table(handle, syms);
  if (count < 0) {
    std::free(syms);
    oxl_set_error(OXL_E_SYMBOLS_ABSENT);
    return -1;
  }
  // An empty result frees the array and leaves both outputs untouched, so callers may look at them
  // only when the count is positive. With a positive count the array passes to the caller.
  if (count == 0) {
    std::free(syms);
    return 0;
  }
  *minisyms = syms;
  *size = sizeof(asymbol *);
  return count;
}

asymbol *_oxl_generic_compact_symbol_to_symbol(oxl *, bool, const void *minisym, asymbol *) {
  // The element is itself a pointer to the full symbol, so nothing is converted and the caller's
  // scratch symbol is not used.
  return *static_cast<asymbol *const *>(minisym);
}

// Having no symbols counts as success here: the list gets its NULL end marker and the count is 0.
// The compact reader below refuses instead.
long _oxl_symless_read_symbol_table(oxl *, asymbol **symbols) {
  if (symbols != nullptr) *symbols = nullptr;
  return 0;
}

void _oxl_symless_print_symbol_entry(oxl *, void *, asymbol *, int) {}

// The record is left as it was, so a caller must not expect its fields to be filled.
void _oxl_symless_symbol_info(oxl *, asymbol *, oxl_symbol_info *) {}

const char *_oxl_symless_symbol_version_text(oxl *, asymbol *, bool, bool *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

bool _oxl_symless_is_local_label(oxl *, const char *) { return false; }

alent *_oxl_symless_symbol_line_numbers(oxl *, asymbol *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

bool _oxl_symless_nearest_source_line(oxl *, asymbol **, asection *, oxl_vma, const char **,
                                      const char **, unsigned int *, unsigned int *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool _oxl_symless_nearest_source_line_alt(oxl *, const char *, asymbol **, asection *, oxl_vma,
                                          const char **, const char **, unsigned int *,
                                          unsigned int *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool _oxl_symless_symbol_source_line(oxl *, asymbol **, asymbol *, const char **,
                                     unsigned int *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool _oxl_symless_inlining_caller_info(oxl *, const char **, const char **, unsigned int *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

asymbol *_oxl_symless_new_debug_symbol(oxl *, void *, unsigned long) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

long _oxl_symless_read_compact_symbols(oxl *, bool, void **, unsigned int *) {
  return refuse_long();
}

asymbol *_oxl_symless_compact_symbol_to_symbol(oxl *, bool, const void *, asymbol *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

long _oxl_symless_make_synthetic_symbols(oxl *, long, asymbol **, long, asymbol **, asymbol **) {
  return refuse_long();
}
