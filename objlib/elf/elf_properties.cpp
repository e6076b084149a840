// Program properties (NT_GNU_PROPERTY_TYPE_0 notes of the owner "GNU"):
// parsing into the file's list sorted by type, and finding or inserting a
// property of one type.

#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_support.h"
#include "oxl_link.h"

namespace {

// Turns GNU property notes into a list kept in increasing order of type, and writes such a list
// back as one note. The parser steps through records of type, size and data, padded to 8 bytes for
// 64-bit files and 4 otherwise, and stores them through _oxl_elf_get_property. A record with a bad
// size empties the list for the file. On the way out, the size calculation and the writer share
// record_size and both pass over dropped properties, so the space reserved agrees with the records
// written.
unsigned property_alignment(oxl *handle) { return elf_class_of(handle)->class_code == ELFCLASS64 ? 8 : 4; }

// Returns false so that the parser can drop the list and fail in one statement.
bool drop_all(oxl *handle) {
  elf_data(handle)->property_list = nullptr;
  return false;
}

}  // namespace

// Allocation failure is reported and answered with NULL ("memory
// exhausted"); reading a file never ends the process.
elf_property *_oxl_elf_get_property(oxl *handle, unsigned type, unsigned datasz) {
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF)
    _oxl_fatal_internal_error("elf-properties", __LINE__,
                              "elf_property *_oxl_elf_get_property(oxl *, unsigned int, unsigned int)");
  // Holding the address of the link instead of the node makes insertion the same at the head,
  // middle and end. Adding type 3 to a list of 1 and 5 stops at 5, with link being the next field
  // of 1.
  elf_property_list **link = &elf_data(handle)->property_list;
  for (elf_property_list *p = *link; p != nullptr; p = *link) {
    if (p->property.pr_type == type) {
      // A property found again keeps the larger of the two data sizes.
      if (p->property.pr_datasz < datasz) p->property.pr_datasz = datasz;
      return &p->property;
    }
    if (p->property.pr_type > type) break;
    link = &p->next;
  }
  auto *node = static_cast<elf_property_list *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_property_list)));
  if (node == nullptr) {
    _oxl_emit_message("%pB: out of memory in _oxl_elf_get_property", handle);
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  node->property.pr_type = type;
  node->property.pr_datasz = datasz;
  // The caller must set a real kind afterwards, because the writer treats any kind other than a
  // value or a dropped one as fatal.
  node->property.pr_kind = PROP_KIND_NONE;
  node->next = *link;
  *link = node;
  return &node->property;
}

bool _oxl_elf_parse_property_note(oxl *handle, elf_note_record *note) {
  unsigned align = property_alignment(handle);
  // At least one record header of 8 bytes is needed. A size of 12 passes for a 32-bit file but not
  // for a 64-bit one. Properties from earlier notes are kept in this case.
  if (note->descsz < 8 || note->descsz % align != 0) {
    _oxl_emit_message("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", handle, static_cast<long>(note->type),
                      static_cast<unsigned long>(note->descsz));
    return false;
  }
  const elf_backend_data *bed = elf_backend_of(handle);
  const oxl_target_ops *t = handle->xvec;
  const unsigned char *ptr = note->descdata;
  const unsigned char *end = ptr + note->descsz;
  while (ptr != end) {
    // With 4-byte alignment, 4 stray bytes can remain, too few for a record header.
    if (end - ptr < 8) {
      _oxl_emit_message("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", handle,
                        static_cast<long>(note->type), static_cast<unsigned long>(note->descsz));
      return false;
    }
    unsigned type = static_cast<unsigned>(t->hdr_get_u32(ptr));
    unsigned datasz = static_cast<unsigned>(t->hdr_get_u32(ptr + 4));
    ptr += 8;
    // Checked before any data is read, so the readers below stay within the note.
    if (datasz > static_cast<std::uint64_t>(end - ptr)) {
      _oxl_emit_message("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x", handle,
                        static_cast<long>(note->type), type, datasz);
      return drop_all(handle);
    }
    // Stays false for a type nobody recognises, which earns a warning below but does not fail the
    // note.
    bool handled = false;
    if (type == GNU_PROPERTY_STACK_SIZE || type == GNU_PROPERTY_NO_COPY_ON_PROTECTED ||
        type == GNU_PROPERTY_MEMORY_SEAL) {
      // A stack size is as wide as an address, while the other two carry no data and speak by
      // their presence alone.
      unsigned want = type == GNU_PROPERTY_STACK_SIZE ? align : 0;
      if (datasz != want) {
        if (type == GNU_PROPERTY_MEMORY_SEAL)
          _oxl_emit_message("warning: %pB: corrupt memory sealing size: 0x%x", handle, datasz);
        else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED)
          _oxl_emit_message("warning: %pB: corrupt no copy on protected size: 0x%x", handle, datasz);
        else
          _oxl_emit_message("warning: %pB: corrupt stack size: 0x%x", handle, datasz);
        return drop_all(handle);
      }
      elf_property *prop = _oxl_elf_get_property(handle, type, want);
      if (prop == nullptr) return false;
      if (type == GNU_PROPERTY_STACK_SIZE) prop->value = align == 8 ? t->hdr_get_u64(ptr) : t->hdr_get_u32(ptr);
      if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_data(handle)->elf_flags |= ELF_FLAGS_PROTECTED_COPY_FORBIDDEN;
      prop->pr_kind = PROP_KIND_VALUE;
      handled = true;
    } else if (type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_OR_HI) {
      if (datasz != 4) {
        _oxl_emit_message("error: %pB: <corrupt property (0x%x) size: 0x%x>", handle, type, datasz);
        return drop_all(handle);
      }
      elf_property *prop = _oxl_elf_get_property(handle, type, 4);
      if (prop == nullptr) return false;
      std::uint64_t value = t->hdr_get_u32(ptr);
      // Bits from repeated records of one type add up: 0x1 followed by 0x4 leaves 0x5. A new
      // property starts from zeroed memory, so the first record is stored as it is.
      prop->value |= value;
      prop->pr_kind = PROP_KIND_VALUE;
      if (type == GNU_PROPERTY_1_NEEDED && (value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS) != 0)
        elf_data(handle)->elf_flags |= ELF_FLAGS_INDIRECT_EXTERN_ACCESS | ELF_FLAGS_PROTECTED_COPY_FORBIDDEN;
      handled = true;
    } else if (type >= GNU_PROPERTY_LOPROC) {
      // A back end without a machine value cannot interpret processor-specific types, so it passes
      // over them without a warning.
      if (bed->e_machine_value == 0) {
        handled = true;
      } else if (type <= GNU_PROPERTY_HIPROC && bed->property_parse != nullptr) {
        elf_property_kind kind = bed->property_parse(handle, type, const_cast<oxl_byte *>(ptr), datasz);
        if (kind == PROP_KIND_BROKEN) return drop_all(handle);
        // A type the back end skips falls through to the warning, as does one above the processor
        // range.
        handled = kind != PROP_KIND_SKIPPED;
      }
    }
    if (!handled)
      _oxl_emit_message("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", handle,
                        static_cast<long>(note->type), type);
    // Four bytes of data take a step of 8 in a 64-bit file and 4 in a 32-bit one.
    std::uint64_t step = (static_cast<std::uint64_t>(datasz) + align - 1) & ~static_cast<std::uint64_t>(align - 1);
    // The step is compared before ptr moves, so ptr cannot jump past end, which the loop's
    // inequality test would miss.
    if (step > static_cast<std::uint64_t>(end - ptr)) return true;
    ptr += step;
  }
  return true;
}

namespace {

unsigned class_alignment(const oxl *handle) { return elf_class_of(handle)->class_code == ELFCLASS64 ? 8 : 4; }

std::uint64_t record_size(const elf_property &p, unsigned align) {
  // A stack size takes the width of the output, not of the input, so one read from a 32-bit file
  // grows from 4 bytes to 8 in a 64-bit output.
  std::uint64_t datasz = p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
  // For 4 bytes of data and 8-byte alignment, 8 + 4 + 7 = 19 rounds down to 16.
  return (8 + datasz + align - 1) & ~static_cast<std::uint64_t>(align - 1);
}

}  // namespace

oxl_size_type _oxl_elf_property_note_size(oxl *ihandle, oxl *ohandle) {
  unsigned align = class_alignment(ohandle);
  // Twelve bytes of note header and the four of "GNU" with its terminator come before the first
  // record.
  oxl_size_type size = 16;
  for (const elf_property_list *p = elf_data(ihandle)->property_list; p != nullptr; p = p->next)
    if (p->property.pr_kind != PROP_KIND_DROPPED) size += record_size(p->property, align);
  return size;
}

void elf_write_gnu_properties(oxl_link_info *info, oxl *handle, oxl_byte *contents, elf_property_list *list,
                              oxl_size_type size, unsigned align) {
  const oxl_target_ops *t = handle->xvec;
  t->hdr_put_32(4, contents);
  // The descriptor size is whatever follows the 16 leading bytes, so size must be the length of
  // the whole note.
  t->hdr_put_32(size - 16, contents + 4);
  t->hdr_put_32(NT_GNU_PROPERTY_TYPE_0, contents + 8);
  std::memcpy(contents + 12, "GNU", 4);
  oxl_size_type off = 16;
  for (const elf_property_list *p = list; p != nullptr; p = p->next) {
    const elf_property &prop = p->property;
    if (prop.pr_kind == PROP_KIND_DROPPED) continue;
    if (prop.pr_kind != PROP_KIND_VALUE)
      _oxl_fatal_internal_error("elf-properties", __LINE__,
                                "void elf_write_gnu_properties(struct oxl_link_info *, oxl *, oxl_byte *, "
                                "elf_property_list *, unsigned int, unsigned int)");
    unsigned datasz = prop.pr_type == GNU_PROPERTY_STACK_SIZE ? align : prop.pr_datasz;
    // Stops before a record that would run past the buffer.
    if (off + 8 + datasz > size) break;
    t->hdr_put_32(prop.pr_type, contents + off);
    t->hdr_put_32(datasz, contents + off + 4);
    if (datasz == 4) {
      t->hdr_put_32(prop.value, contents + off + 8);
      // The linker clears bits of this word once the note is written.
      if (info != nullptr && prop.pr_type == GNU_PROPERTY_1_NEEDED)
        info->gnu_property_1_needed_offset = static_cast<std::uint32_t>(off + 8);
    }
    else if (datasz == 8)
      t->hdr_put_64(prop.value, contents + off + 8);
    else if (datasz != 0)
      _oxl_fatal_internal_error("elf-properties", __LINE__,
                                "void elf_write_gnu_properties(struct oxl_link_info *, oxl *, oxl_byte *, "
                                "elf_property_list *, unsigned int, unsigned int)");
    off += record_size(prop, align);
  }
}

// The buffer at *ptr must come from the heap, since it may be freed and replaced here; the caller
// owns whichever block *ptr holds afterwards.
bool _oxl_elf_rewrite_property_note(oxl *ihandle, asection *isec, oxl *ohandle, oxl_byte **ptr, oxl_size_type *ptr_size) {
  asection *osec = isec->output_section;
  if (osec == nullptr) return false;
  unsigned align = class_alignment(ohandle);
  // The power is a base-two logarithm: 3 stands for 8 bytes and 2 for 4.
  osec->alignment_power = align == 8 ? 3 : 2;
  oxl_size_type size = static_cast<std::uint32_t>(osec->size);
  oxl_byte *contents = *ptr;
  // A larger buffer is needed only when the output note has outgrown the input section. The old
  // bytes are not copied, because the note is built again from the property list.
  if (isec->size < size) {
    auto *fresh = static_cast<oxl_byte *>(oxl_heap_alloc(size));
    if (fresh == nullptr) return false;
    // The old block is freed only once the new one exists, so a failed allocation leaves *ptr
    // usable.
    std::free(contents);
    contents = fresh;
    *ptr = contents;
  }
  // With no link information passed, the offset of the 1_NEEDED word is not recorded.
  elf_write_gnu_properties(nullptr, ohandle, contents, elf_data(ihandle)->property_list, size, align);
  *ptr_size = size;
  return true;
}
