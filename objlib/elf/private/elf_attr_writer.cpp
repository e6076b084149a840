// Object attributes written back: the size of the attribute section the
// file's tables make, and the section's bytes.  Both walk the same tags
// through the same encoder, so the size computed first is the size written.

#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

unsigned uleb_size(std::uint64_t value) {
  unsigned n = 1;
  while (value >= 0x80) {
    value >>= 7;
    n++;
  }
  return n;
}

oxl_byte *put_uleb(oxl_byte *p, std::uint64_t value) {
  do {
    oxl_byte b = value & 0x7f;
    value >>= 7;
    if (value != 0) b |= 0x80;
    *p++ = b;
  } while (value != 0);
  return p;
}

// A text-kinded attribute without text counts as empty text.
const char *text_of(const elf_attr_value &attr) { return attr.text != nullptr ? attr.text : ""; }

bool attr_is_written(const elf_attr_value &attr) {
  if ((attr.kind & ATTR_BROKEN) != 0) return false;
  if ((attr.kind & ATTR_HAS_INT) != 0 && attr.int_value != 0) return true;
  if ((attr.kind & ATTR_HAS_TEXT) != 0 && text_of(attr)[0] != '\0') return true;
  return (attr.kind & ATTR_ALWAYS_WRITTEN) != 0;
}

// The vendor's name in the section, or NULL when the vendor has none.
const char *vendor_name(oxl *handle, unsigned vendor) {
  return vendor == ATTR_VENDOR_CPU ? elf_backend_of(handle)->attributes_vendor : "gnu";
}

// Visits the attributes of one vendor in the order they are written: the
// known tags by position (through the back end's order, when it has one),
// then the list.  Sizing and writing share this walk, so they cannot part.
template <typename Visit>
void for_each_attr(oxl *handle, unsigned vendor, Visit visit) {
  const elf_file_data *data = elf_data(handle);
  unsigned (*order)(unsigned) = elf_backend_of(handle)->attributes_order;
  const elf_attr_value *known = elf_known_attributes(data, vendor);
  for (unsigned pos = 2; pos < ATTR_KNOWN_TAGS; pos++) {
    unsigned tag = order != nullptr ? order(pos) : pos;
    if (tag < ATTR_KNOWN_TAGS) visit(tag, known[tag]);
  }
  for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr; n = n->next) visit(n->tag, n->attr);
}

std::uint64_t vendor_attrs_size(oxl *handle, unsigned vendor) {
  std::uint64_t size = 0;
  for_each_attr(handle, vendor, [&](unsigned tag, const elf_attr_value &attr) { size += elf_attr_encoded_size(tag, &attr); });
  return size;
}

// The whole vendor subsection: 4 length bytes, the name and its NUL, the
// file tag, 4 size bytes and the attributes; 0 when nothing is written.
std::uint64_t vendor_subsection_size(oxl *handle, unsigned vendor) {
  const char *name = vendor_name(handle, vendor);
  if (name == nullptr) return 0;
  std::uint64_t attrs = vendor_attrs_size(handle, vendor);
  return attrs == 0 ? 0 : attrs + std::strlen(name) + 10;
}

oxl_byte *write_vendor_subsection(oxl *handle, oxl_byte *p, unsigned vendor, std::uint64_t length) {
  const char *name = vendor_name(handle, vendor);
  std::size_t name_len = std::strlen(name);
  handle->xvec->put_32(length, p);
  p += 4;
  std::memcpy(p, name, name_len + 1);
  p += name_len + 1;
  *p++ = Tag_File;
  handle->xvec->put_32(length - name_len - 5, p);
  p += 4;
  for_each_attr(handle, vendor, [&](unsigned tag, const elf_attr_value &attr) { p = elf_attr_encode(p, tag, &attr); });
  return p;
}

}  // namespace

oxl_size_type elf_attr_encoded_size(unsigned tag, const elf_attr_value *attr) {
  if (!attr_is_written(*attr)) return 0;
  oxl_size_type size = uleb_size(tag);
  if ((attr->kind & ATTR_HAS_INT) != 0) size += uleb_size(attr->int_value);
  if ((attr->kind & ATTR_HAS_TEXT) != 0) size += std::strlen(text_of(*attr)) + 1;
  return size;
}

oxl_byte *elf_attr_encode(oxl_byte *p, unsigned tag, const elf_attr_value *attr) {
  if (!attr_is_written(*attr)) return p;
  p = put_uleb(p, tag);
  if ((attr->kind & ATTR_HAS_INT) != 0) p = put_uleb(p, attr->int_value);
  if ((attr->kind & ATTR_HAS_TEXT) != 0) {
    const char *text = text_of(*attr);
    std::size_t len = std::strlen(text) + 1;
    std::memcpy(p, text, len);
    p += len;
  }
  return p;
}

oxl_size_type oxl_elf_obj_attr_size(oxl *handle) {
  std::uint64_t size = vendor_subsection_size(handle, ATTR_VENDOR_CPU) + vendor_subsection_size(handle, ATTR_VENDOR_GNU);
  return size == 0 ? 0 : size + 1;
}

// A vendor whose attributes are all unwritten gets no subsection, the "gnu"
// one included: the size above counts none for it, and a header written
// for it anyway would run past a buffer of that size.  The size is checked
// before a byte is written, so a wrong one leaves the buffer untouched.
bool oxl_elf_set_obj_attr_contents(oxl *handle, oxl_byte *contents, oxl_vma size) {
  std::uint64_t cpu = vendor_subsection_size(handle, ATTR_VENDOR_CPU);
  std::uint64_t gnu = vendor_subsection_size(handle, ATTR_VENDOR_GNU);
  std::uint64_t want = cpu + gnu == 0 ? 0 : cpu + gnu + 1;
  if (size != want) {
    _oxl_report_assertion("elf-attrs", __LINE__);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (size == 0) return true;
  oxl_byte *p = contents;
  *p++ = 'A';
  if (cpu != 0) p = write_vendor_subsection(handle, p, ATTR_VENDOR_CPU, cpu);
  if (gnu != 0) p = write_vendor_subsection(handle, p, ATTR_VENDOR_GNU, gnu);
  if (static_cast<oxl_vma>(p - contents) != size)
    _oxl_fatal_internal_error("elf-attrs", __LINE__, "void oxl_elf_set_obj_attr_contents(oxl *, oxl_byte *, oxl_vma)");
  return true;
}
