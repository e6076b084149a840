// The "binary" target vector: a whole file read as one ".data" section, and
// the loadable sections of an output handle written as a memory image at
// file offsets relative to the lowest load address. Detection never picks
// it; only a caller that names "binary" gets it.

#include <cstdio>
#include <cstring>

#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_targets.h"
#include "util/char_class.h"
#include "objlib/link/generic_link_slots.h"

namespace {

oxl_cleanup binary_probe_object(oxl *handle) {
  // Any file at all would match, so only an explicit request may have it.
  if (handle->state.target_defaulted) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  handle->symcount = 3;
  struct stat sb;
  if (oxl_stat_file(handle, &sb) != 0) {
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  constexpr flagword data_flags =
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_INIT_DATA | SEC_FILE_CONTENTS;
  asection *sec = oxl_make_new_section_with_flags(handle, ".data", data_flags);
  if (sec == nullptr) return nullptr;
  sec->vma = 0;
  sec->lma = 0;
  sec->size = sb.st_size > 0 ? static_cast<oxl_size_type>(sb.st_size) : 0;
  sec->filepos = 0;
  handle->format_data = sec;
  return _oxl_cleanup_nothing;
}

bool binary_read_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                  oxl_size_type count) {
  if (count == 0) return true;
  if (offset < 0 || sec->filepos > INT64_MAX - offset) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  if (oxl_move_to(handle, sec->filepos + offset, SEEK_SET) != 0) return false;
  return oxl_read_bytes(buffer, count, handle) == static_cast<file_ptr>(count);
}

long binary_symtab_storage_size(oxl *) { return 4 * sizeof(asymbol *); }

// "_binary_NAME_SUFFIX" in handle memory, every character that is neither a
// letter nor a digit turned into '_'; the empty name when memory runs out.
const char *binary_symbol_name(oxl *handle, const char *suffix, std::size_t extra) {
  const char *file = handle->filename != nullptr ? handle->filename : "";
  std::size_t size = std::strlen(file) + extra;
  char *name = static_cast<char *>(oxl_handle_alloc(handle, size));
  if (name == nullptr) return "";
  std::snprintf(name, size, "_binary_%s_%s", file, suffix);
  for (char *p = name; *p != '\0'; p++)
    if (!cc_is_alnum(*p)) *p = '_';
  return name;
}

long binary_read_symbol_table(oxl *handle, asymbol **symbols) {
  auto *syms = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, 3 * sizeof(asymbol)));
  if (syms == nullptr) return -1;
  auto *sec = static_cast<asection *>(handle->format_data);
  oxl_size_type size = sec != nullptr ? sec->size : 0;
  syms[0] = asymbol{handle, binary_symbol_name(handle, "start", 15), 0, SYM_GLOBAL, sec, {nullptr}};
  syms[1] = asymbol{handle, binary_symbol_name(handle, "end", 13), size, SYM_GLOBAL, sec, {nullptr}};
  syms[2] = asymbol{handle, binary_symbol_name(handle, "size", 14), size, SYM_GLOBAL,
                    oxl_abs_section_ptr, {nullptr}};
  for (int i = 0; i < 3; i++) symbols[i] = &syms[i];
  symbols[3] = nullptr;
  return 3;
}

// Sections with contents that take up memory in the image.
bool binary_section_in_image(const asection *sec, flagword mask) {
  return (sec->flags & mask) == (SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS) && sec->size != 0;
}

// File positions follow the load addresses, relative to the lowest load
// address of a loadable section with contents.
void binary_lay_out(oxl *handle) {
  constexpr flagword load_mask = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS |
                                 SEC_SKIP_LOAD;
  bool found = false;
  oxl_vma base = 0;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if ((s->flags & load_mask) != (SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS) ||
        s->size == 0)
      continue;
    if (!found || s->lma < base) {
      base = s->lma;
      found = true;
    }
  }
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    unsigned int opb = oxl_bytes_per_unit(handle, s);
    s->filepos = static_cast<file_ptr>((s->lma - base) * opb);
    if (binary_section_in_image(s, SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS | SEC_SKIP_LOAD) &&
        s->filepos < 0)
      _oxl_emit_message("warning: writing section `%pA' at huge (ie negative) file offset", s);
  }
}

bool binary_write_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                   oxl_size_type count) {
  if (count == 0) return true;
  if (!handle->state.output_begun) {
    binary_lay_out(handle);
    handle->state.output_begun = 1;
  }
  if ((sec->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE)) != (SEC_OCCUPIES_MEMORY | SEC_LOADABLE) ||
      (sec->flags & SEC_SKIP_LOAD) != 0)
    return true;
  return _oxl_generic_store_section_contents(handle, sec, data, offset, count);
}

constexpr oxl_target_ops make_binary_vec() {
  oxl_target_ops t = oxl_make_inert_target("binary", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_UNKNOWN, 0x2,
                                           0x173, ' ', 16, 255, nullptr);
  t.probe_format[OXL_KIND_OBJECT] = binary_probe_object;
  t.init_format_data[OXL_KIND_OBJECT] = _oxl_answer_true;
  t.write_output[OXL_KIND_OBJECT] = _oxl_answer_true;
  t.read_section_contents = binary_read_section_contents;
  t.symtab_storage_size = binary_symtab_storage_size;
  t.read_symbol_table = binary_read_symbol_table;
  t.symbol_info = oxl_fill_symbol_info;
  t.write_section_contents = binary_write_section_contents;
  oxl_set_generic_link_slots(t);
  t.stat_member = _oxl_archive_stat_member;
  return t;
}

}  // namespace

extern const oxl_target_ops binary_vec = make_binary_vec();
