// Object attributes: parsing the processor vendor's and the "gnu" vendor's
// attribute subsections into the file's tables, and the queries and adders
// behind them.

#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// ULEB128 bounded by end; a value running past end stops there.
inline std::uint64_t read_uleb(const oxl_byte **p, const oxl_byte *end) {
  // Tags and most values are below 128: one byte.
  if (*p < end && (**p & 0x80) == 0) return *(*p)++;
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (*p < end) {
    oxl_byte b = *(*p)++;
    if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  return value;
}

// What a vendor's known-tag table holds before it is made.
constexpr elf_attr_value kNoKnownAttributes[ATTR_KNOWN_TAGS] = {};

elf_attr_value *attr_slot(oxl *handle, unsigned vendor, unsigned tag) {
  elf_file_data *data = elf_data(handle);
  if (tag < ATTR_KNOWN_TAGS) {
    elf_attr_value *table = elf_known_attributes_to_set(handle, vendor);
    return table != nullptr ? &table[tag] : nullptr;
  }
  auto *node = static_cast<elf_attr_list_node *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_attr_list_node)));
  if (node == nullptr) return nullptr;
  node->tag = tag;
  elf_attr_list_node **link = &data->other_attributes[vendor];
  while (*link != nullptr && (*link)->tag <= tag) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return &node->attr;
}

char *copy_text(oxl *handle, const char *text, const char *end) {
  std::size_t len = 0;
  while ((end == nullptr || text + len < end) && text[len] != '\0') len++;
  auto *out = static_cast<char *>(oxl_handle_alloc(handle, len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

elf_attr_value *add_attr(oxl *handle, unsigned vendor, unsigned tag, bool set_int, unsigned value, const char *text,
                         const char *end) {
  elf_attr_value *attr = attr_slot(handle, vendor, tag);
  if (attr == nullptr) return nullptr;
  attr->kind = static_cast<std::uint32_t>(_oxl_elf_obj_attrs_arg_type(handle, static_cast<int>(vendor), tag));
  if (set_int) attr->int_value = value;
  if (text != nullptr) {
    attr->text = copy_text(handle, text, end);
    if (attr->text == nullptr) return nullptr;
  }
  return attr;
}

void report_add_failure() { oxl_print_error_line("error adding attribute"); }

// What a tag's value holds: the "gnu" vendor's rule, and the processor
// vendor's as its back end says (integers when it says nothing).
int gnu_tag_kind(unsigned tag) {
  if (tag == Tag_compatibility) return ATTR_HAS_INT | ATTR_HAS_TEXT;
  return (tag & 1) != 0 ? ATTR_HAS_TEXT : ATTR_HAS_INT;
}

int cpu_tag_kind_or_int(int (*cpu_tag_kind)(unsigned), unsigned tag) {
  return cpu_tag_kind != nullptr ? cpu_tag_kind(tag) : static_cast<int>(ATTR_HAS_INT);
}

// Attribute sections up to this size are read without a heap copy.
constexpr std::size_t kSmallAttributeSection = 256;

struct heap_bytes {
  oxl_byte *data = nullptr;
  heap_bytes() = default;
  heap_bytes(const heap_bytes &) = delete;
  heap_bytes &operator=(const heap_bytes &) = delete;
  ~heap_bytes() { std::free(data); }
};

}  // namespace

const elf_attr_value *elf_known_attributes(const elf_file_data *data, unsigned vendor) {
  if (data == nullptr || vendor >= ATTR_VENDOR_COUNT || data->known_attribute_tables[vendor] == nullptr)
    return kNoKnownAttributes;
  return data->known_attribute_tables[vendor];
}

elf_attr_value *elf_known_attributes_to_set(oxl *handle, unsigned vendor) {
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || vendor >= ATTR_VENDOR_COUNT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  elf_attr_value *&table = data->known_attribute_tables[vendor];
  if (table == nullptr)
    table = static_cast<elf_attr_value *>(oxl_handle_alloc_zeroed(handle, sizeof(kNoKnownAttributes)));
  return table;
}

int _oxl_elf_obj_attrs_arg_type(oxl *handle, int vendor, unsigned tag) {
  if (vendor == static_cast<int>(ATTR_VENDOR_GNU)) return gnu_tag_kind(tag);
  if (vendor == static_cast<int>(ATTR_VENDOR_CPU)) return cpu_tag_kind_or_int(elf_backend_of(handle)->attributes_tag_type, tag);
  _oxl_fatal_internal_error("elf-attrs", __LINE__, "int _oxl_elf_obj_attrs_arg_type(oxl *, int, unsigned int)");
}

char *_oxl_elf_attr_strdup(oxl *handle, const char *text) { return copy_text(handle, text, nullptr); }

elf_attr_value *oxl_elf_add_obj_attr_int(oxl *handle, unsigned vendor, unsigned tag, unsigned value) {
  return add_attr(handle, vendor, tag, true, value, nullptr, nullptr);
}

elf_attr_value *oxl_elf_add_obj_attr_string(oxl *handle, unsigned vendor, unsigned tag, const char *text) {
  return add_attr(handle, vendor, tag, false, 0, text, nullptr);
}

elf_attr_value *_oxl_elf_add_obj_attr_string_bounded(oxl *handle, unsigned vendor, unsigned tag, const char *text,
                                                     const char *end) {
  return add_attr(handle, vendor, tag, false, 0, text, end);
}

elf_attr_value *oxl_elf_add_obj_attr_int_string(oxl *handle, unsigned vendor, unsigned tag, unsigned value,
                                                const char *text) {
  return add_attr(handle, vendor, tag, true, value, text, nullptr);
}

elf_attr_value *_oxl_elf_add_obj_attr_int_string_bounded(oxl *handle, unsigned vendor, unsigned tag, unsigned value,
                                                         const char *text, const char *end) {
  return add_attr(handle, vendor, tag, true, value, text, end);
}

std::uint32_t oxl_elf_obj_attr_int_value(oxl *handle, unsigned vendor, unsigned tag) {
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || vendor >= ATTR_VENDOR_COUNT) return 0;
  if (tag < ATTR_KNOWN_TAGS) return elf_known_attributes(data, vendor)[tag].int_value;
  for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr && n->tag <= tag; n = n->next)
    if (n->tag == tag) return n->attr.int_value;
  return 0;
}

const char *oxl_elf_obj_attr_string_value(oxl *handle, unsigned vendor, unsigned tag) {
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || vendor >= ATTR_VENDOR_COUNT) return nullptr;
  if (tag < ATTR_KNOWN_TAGS) return elf_known_attributes(data, vendor)[tag].text;
  for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr && n->tag <= tag; n = n->next)
    if (n->tag == tag) return n->attr.text;
  return nullptr;
}

void _oxl_elf_parse_attributes(oxl *handle, Elf_Internal_Shdr *hdr) {
  if (hdr->sh_size == 0) return;
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize != 0 && hdr->sh_size > filesize) {
    // The file still opens; the error code of the refusal must not linger
    // behind that success, so the previous code is put back.
    oxl_error_type previous = oxl_last_error();
    _oxl_emit_message("%pB: error: attribute section '%pA' too big: %#llx", handle, hdr->section,
                      static_cast<unsigned long long>(hdr->sh_size));
    oxl_set_error(previous);
    return;
  }
  asection *sec = hdr->section;
  if (sec == nullptr) return;
  // Every object of an archive has this section, and it is small: one that
  // fits is read into a buffer here rather than a heap copy.  A section the
  // file cannot hold goes the heap way, which says so.
  alignas(8) oxl_byte small[kSmallAttributeSection];
  heap_bytes copy;
  const oxl_byte *contents = nullptr;
  const oxl_size_type buffer_size = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  if (!sec->mmapped_p && buffer_size <= sizeof small && hdr->sh_size <= buffer_size &&
      !oxl_section_size_exceeds_file(handle, sec)) {
    oxl_byte *into = small;
    if (!oxl_read_full_section(handle, sec, &into)) return;
    contents = small;
  } else {
    if (!oxl_malloc_and_get_section(handle, sec, &copy.data) || copy.data == nullptr) return;
    contents = copy.data;
  }
  const oxl_byte *p = contents;
  const oxl_byte *end = contents + hdr->sh_size;
  const elf_backend_data *bed = elf_backend_of(handle);
  const char *cpu_vendor = bed->attributes_vendor;
  int (*cpu_tag_kind)(unsigned) = bed->attributes_tag_type;
  if (*p != 'A' || hdr->sh_size < 5) return;
  p++;
  while (end - p > 3) {
    std::uint64_t section_len = handle->xvec->get_u32(p);
    if (section_len == 0) break;
    if (section_len > static_cast<std::uint64_t>(end - p)) section_len = static_cast<std::uint64_t>(end - p);
    if (section_len <= 4) {
      _oxl_emit_message("%pB: error: attribute section length too small: %ld", handle, static_cast<long>(section_len));
      break;
    }
    const oxl_byte *sub_end = p + section_len;
    const char *vendor_name = reinterpret_cast<const char *>(p + 4);
    std::size_t name_max = section_len - 4;
    std::size_t name_len = strnlen(vendor_name, name_max);
    if (name_len + 1 >= name_max) break;
    int vendor = -1;
    if (cpu_vendor != nullptr && std::strcmp(vendor_name, cpu_vendor) == 0)
      vendor = ATTR_VENDOR_CPU;
    else if (std::strcmp(vendor_name, "gnu") == 0)
      vendor = ATTR_VENDOR_GNU;
    if (vendor < 0) {
      p = sub_end;
      continue;
    }
    p += 4 + name_len + 1;
    bool resume_here = false;
    elf_attr_value *known = nullptr;  // the vendor's known-tag table, once fetched
    while (p < sub_end) {
      const oxl_byte *tag_start = p;
      std::uint64_t tag = read_uleb(&p, end);
      if (end - p < 4) {
        p = end;
        resume_here = true;
        break;
      }
      std::uint64_t sub_len = handle->xvec->get_u32(p);
      p += 4;
      std::uint64_t room = static_cast<std::uint64_t>(sub_end - tag_start);
      if (sub_len > room) sub_len = room;
      const oxl_byte *subsub_end = tag_start + sub_len;
      if (subsub_end < p) {
        resume_here = true;
        break;
      }
      if (tag != Tag_File) {
        p = subsub_end;
        continue;
      }
      while (p < subsub_end) {
        unsigned atag = static_cast<unsigned>(read_uleb(&p, subsub_end));
        int kind = vendor == static_cast<int>(ATTR_VENDOR_CPU) ? cpu_tag_kind_or_int(cpu_tag_kind, atag)
                                                                : gnu_tag_kind(atag);
        switch (kind & 3) {
          case ATTR_HAS_INT | ATTR_HAS_TEXT: {
            unsigned value = static_cast<unsigned>(read_uleb(&p, subsub_end));
            const char *text = reinterpret_cast<const char *>(p);
            if (_oxl_elf_add_obj_attr_int_string_bounded(handle, static_cast<unsigned>(vendor), atag, value, text,
                                                         reinterpret_cast<const char *>(subsub_end)) == nullptr)
              report_add_failure();
            std::size_t len = strnlen(text, static_cast<std::size_t>(subsub_end - p));
            p += len < static_cast<std::size_t>(subsub_end - p) ? len + 1 : len;
            break;
          }
          case ATTR_HAS_TEXT: {
            const char *text = reinterpret_cast<const char *>(p);
            if (_oxl_elf_add_obj_attr_string_bounded(handle, static_cast<unsigned>(vendor), atag, text,
                                                     reinterpret_cast<const char *>(subsub_end)) == nullptr)
              report_add_failure();
            std::size_t len = strnlen(text, static_cast<std::size_t>(subsub_end - p));
            p += len < static_cast<std::size_t>(subsub_end - p) ? len + 1 : len;
            break;
          }
          case ATTR_HAS_INT: {
            unsigned value = static_cast<unsigned>(read_uleb(&p, subsub_end));
            // A known tag's slot is filled in place with the kind already
            // found, as adding it would: every object of an archive has a
            // dozen of these.
            if (atag < ATTR_KNOWN_TAGS) {
              if (known == nullptr) known = elf_known_attributes_to_set(handle, static_cast<unsigned>(vendor));
              if (known != nullptr) {
                known[atag].kind = static_cast<std::uint32_t>(kind);
                known[atag].int_value = value;
              } else {
                report_add_failure();
              }
            } else if (oxl_elf_add_obj_attr_int(handle, static_cast<unsigned>(vendor), atag, value) == nullptr) {
              report_add_failure();
            }
            break;
          }
          default:
            _oxl_fatal_internal_error("elf-attrs", __LINE__, "void _oxl_elf_parse_attributes(oxl *, Elf_Internal_Shdr *)");
        }
      }
    }
    if (!resume_here) p = sub_end;
  }
}
