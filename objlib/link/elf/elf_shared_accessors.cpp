// The dynamic-linking facts of shared-object inputs that a link caller
// reads and sets: the DT_NEEDED name, the library class, the needed and
// run-path lists of the link, the DT_NEEDED names of a shared object, and
// whether two sections have the same ELF type.
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"

namespace {

// The accessors below test this before they touch elf_data, so a null handle, a handle of another
// flavour, one that isn't an object, or one without format data gets a neutral answer instead of a
// bad dereference.
bool is_elf_object(const oxl *handle) {
  return handle != nullptr && handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
         oxl_handle_kind(handle) == OXL_KIND_OBJECT && handle->format_data != nullptr;
}

// The class sits in elf_flags from bit 6 upward: class 5 is stored as 5 << 6 = 0x140 and shifted
// back down on reading.
constexpr unsigned kClassShift = 6;

}  // namespace

// The pointer is kept, not the text, so the string must stay valid for as long as the handle's
// name may be read.
void oxl_elf_store_soname_for_needed(oxl *handle, const char *name) {
  if (is_elf_object(handle)) elf_data(handle)->soname_text = name;
}

unsigned oxl_elf_library_class(const oxl *handle) {
  if (!is_elf_object(handle)) return 0;
  return (elf_data(handle)->elf_flags & ELF_FLAGS_LIBRARY_CLASS_MASK) >> kClassShift;
}

// The old class bits are cleared and the new ones merged in, which leaves the other flags alone. A
// class wider than four bits is cut, so 0x15 is stored as 5.
void oxl_elf_store_library_class(oxl *handle, unsigned lib_class) {
  if (!is_elf_object(handle)) return;
  std::uint32_t &flags = elf_data(handle)->elf_flags;
  flags = (flags & ~ELF_FLAGS_LIBRARY_CLASS_MASK) | ((lib_class & 0xfu) << kClassShift);
}

// The caller gets the head of the link's own list, not a copy. Null means either an empty list or
// a link without an ELF table.
oxl_needed_entry *oxl_elf_needed_libraries(oxl *, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  return htab != nullptr ? htab->needed_list : nullptr;
}

oxl_needed_entry *oxl_elf_runpath_entries(oxl *, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  return htab != nullptr ? htab->runpath_list : nullptr;
}

const char *oxl_elf_library_soname(oxl *handle) {
  return is_elf_object(handle) ? elf_data(handle)->soname_text : nullptr;
}

// A handle with no usable .dynamic section is a success with an empty list. On false, *list may
// still hold the entries read before the failure.
bool oxl_elf_read_needed_names(oxl *handle, oxl_needed_entry **list) {
  *list = nullptr;
  if (!is_elf_object(handle)) return true;
  asection *s = oxl_find_section(handle, ".dynamic");
  if (s == nullptr || s->size == 0 || (s->flags & SEC_FILE_CONTENTS) == 0) return true;
  oxl_byte *dynbuf = nullptr;
  if (!_oxl_elf_map_section_contents(handle, s, &dynbuf)) return false;
  bool ok = true;
  const std::uint32_t elfsec = _oxl_elf_section_index_of(handle, s);
  if (elfsec == SHN_BAD || elfsec >= elf_data(handle)->section_count) {
    ok = false;
  } else {
    const unsigned shlink = elf_data(handle)->section_headers[elfsec]->sh_link;
    const elf_class_info *ci = elf_class_of(handle);
    const std::uint64_t step = ci->dyn_size;
    // Comparing the bytes left, not off + step, avoids overflow and ignores a partial last entry.
    // The test of step prevents an endless loop.
    for (std::uint64_t off = 0; step != 0 && s->size - off >= step; off += step) {
      elf_dyn_entry dyn;
      ci->read_dynamic_entry(handle, dynbuf + off, &dyn);
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_NEEDED) continue;
      // The string lookup takes a 32-bit offset, so a larger value is refused before the cast
      // could cut it to a different, valid-looking one.
      const char *name = dyn.d_val > 0xffffffffu
                             ? nullptr
                             : oxl_elf_string_at(handle, shlink, static_cast<unsigned>(dyn.d_val));
      if (name == nullptr) {
        ok = false;
        break;
      }
      auto *l = static_cast<oxl_needed_entry *>(oxl_handle_alloc(handle, sizeof(oxl_needed_entry)));
      if (l == nullptr) {
        ok = false;
        break;
      }
      l->by = handle;
      l->name = name;
      // Entries go in at the head, so names read as A, B, C come back as C, B, A.
      l->next = *list;
      *list = l;
    }
  }
  _oxl_elf_munmap_section_contents(s, dynbuf);
  return ok;
}

bool _oxl_elf_same_section_type(oxl *a, asection *sa, oxl *b, asection *sb) {
  // Where the types can't be compared, because a section, a handle, ELF flavour or private data is
  // lacking, the answer is true, so false means two types known to differ.
  if (sa == nullptr || sb == nullptr) return true;
  if (a == nullptr || b == nullptr || a->xvec->flavour != OXL_FLAVOUR_ELF ||
      b->xvec->flavour != OXL_FLAVOUR_ELF)
    return true;
  const elf_section_private *da = elf_section_data(sa);
  const elf_section_private *db = elf_section_data(sb);
  if (da == nullptr || db == nullptr) return true;
  return da->own_header.sh_type == db->own_header.sh_type;
}
