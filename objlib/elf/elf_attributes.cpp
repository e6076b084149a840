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
  if (tag < ATTR_KNOWN_TAGS) {
    elf_attr_value *table = elf_known_attributes_to_set(handle, vendor);
    return table != nullptr ? &table[tag] : nullptr;
  }
  elf_attr_list_node **link = elf_other_attributes_to_set(handle, vendor);
  if (link == nullptr) return nullptr;
  auto *node = static_cast<elf_attr_list_node *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_attr_list_node)));
  if (node == nullptr) return nullptr;
  node->tag = tag;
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

// Whether sec is an uncompressed section whose bytes lie inside the file of
// readable size filesize: such a section never exceeds the file, which
// every member's attribute section shows without asking
// oxl_section_size_exceeds_file.
bool plain_inside_file(const oxl *handle, const asection *sec, oxl_size_type filesize) {
  const oxl_size_type size = oxl_section_readable_size(handle, sec);
  return sec->compress_status == OXL_SECTION_PLAIN && filesize != 0 && sec->filepos >= 0 &&
         static_cast<oxl_size_type>(sec->filepos) <= filesize &&
         size <= filesize - static_cast<oxl_size_type>(sec->filepos);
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

// The members of one library nearly always carry the same attribute
// section byte for byte, so the last small section parsed is kept with the
// steps its parse took, and a section holding the same bytes under the
// same reading rules (byte order, vendor name, tag kinds) takes those
// steps again without decoding a tag. A parse that said anything (a
// message, a failure to add) is not kept: such a section is parsed anew.
// A parse of a file that had no attributes before also leaves a shared
// copy of what it made (elf_attr_share.cpp), which the next such file with
// the same bytes reads instead of taking the steps.
enum attribute_step_kind : std::uint8_t {
  STEP_KNOWN_INT,  // a known tag's integer, set in its slot
  STEP_INT,        // an integer added through the list
  STEP_TEXT,
  STEP_INT_TEXT,
};

struct attribute_step {
  std::uint8_t how;
  std::uint8_t vendor;
  std::uint16_t text;      // where the text starts, from the section's start
  std::uint32_t tag;
  std::uint32_t value;
  std::uint32_t kind;      // STEP_KNOWN_INT: the kind the slot takes
  std::uint32_t text_end;  // where the text's subsection ends
};

struct parsed_attributes {
  bool valid;
  std::uint64_t (*get_u32)(const void *);
  const char *cpu_vendor;
  int (*cpu_tag_kind)(unsigned);
  std::size_t size;
  std::size_t step_count;
  // Held while kept; NULL when the parse's file had attributes before it,
  // or when memory ran out.
  elf_shared_attributes *shared;
  oxl_byte bytes[kSmallAttributeSection];
  // Every attribute takes at least its tag's byte.
  attribute_step steps[kSmallAttributeSection];
};
// No destructor: it stays usable while the thread's other objects are
// destroyed, and its shared copy is let go of by a guard of the share's
// own (_oxl_elf_hold_until_thread_end), whose file alone then pays for the
// checks a thread-local object with a destructor brings to every access.
thread_local parsed_attributes last_parsed;

void forget_last_parsed() {
  last_parsed.valid = false;
  _oxl_elf_drop_shared_attributes(last_parsed.shared);
  last_parsed.shared = nullptr;
}

// A file that has no attributes yet, which may take a shared copy.
bool without_attributes(const elf_file_data *data) {
  if (data == nullptr || data->shared_attributes != nullptr) return false;
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++)
    if (data->known_attribute_tables[vendor] != nullptr || data->other_attributes[vendor] != nullptr) return false;
  return true;
}

// Notes the steps of a parse of a small section as it goes; spoil() says
// the parse is not to be kept.
struct attribute_recorder {
  const oxl_byte *contents;
  bool keeping;
  std::size_t count = 0;

  void spoil() { keeping = false; }
  void note(attribute_step_kind how, unsigned vendor, unsigned tag, unsigned value, std::uint32_t kind,
            const char *text, const char *text_end) {
    if (!keeping) return;
    if (count == kSmallAttributeSection) {
      keeping = false;
      return;
    }
    attribute_step &step = last_parsed.steps[count++];
    step.how = how;
    step.vendor = static_cast<std::uint8_t>(vendor);
    step.tag = tag;
    step.value = value;
    step.kind = kind;
    const char *base = reinterpret_cast<const char *>(contents);
    step.text = static_cast<std::uint16_t>(text != nullptr ? text - base : 0);
    step.text_end = static_cast<std::uint32_t>(text != nullptr ? text_end - base : 0);
  }
};

bool same_as_last_parsed(const oxl_byte *contents, std::size_t size, std::uint64_t (*get_u32)(const void *),
                         const char *cpu_vendor, int (*cpu_tag_kind)(unsigned)) {
  return last_parsed.valid && last_parsed.size == size && last_parsed.get_u32 == get_u32 &&
         last_parsed.cpu_vendor == cpu_vendor && last_parsed.cpu_tag_kind == cpu_tag_kind &&
         std::memcmp(last_parsed.bytes, contents, size) == 0;
}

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
  else if (data->shared_attributes != nullptr)
    return _oxl_elf_own_known_table(handle, vendor);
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

namespace {

// The kept parse's steps, done for handle over contents (which hold the
// kept bytes): what parsing them would do, in the same order. Out of line:
// nearly every file takes the shared copy instead (replay_attributes).
[[gnu::noinline]] void replay_steps(oxl *handle, const oxl_byte *contents) {
  const char *base = reinterpret_cast<const char *>(contents);
  elf_attr_value *known[ATTR_VENDOR_COUNT] = {};
  for (std::size_t i = 0; i < last_parsed.step_count; i++) {
    const attribute_step &step = last_parsed.steps[i];
    elf_attr_value *added = nullptr;
    switch (step.how) {
      case STEP_KNOWN_INT: {
        elf_attr_value *&table = known[step.vendor];
        if (table == nullptr) table = elf_known_attributes_to_set(handle, step.vendor);
        if (table == nullptr) {
          report_add_failure();
          continue;
        }
        table[step.tag].kind = step.kind;
        table[step.tag].int_value = step.value;
        continue;
      }
      case STEP_INT: added = oxl_elf_add_obj_attr_int(handle, step.vendor, step.tag, step.value); break;
      case STEP_TEXT:
        added = _oxl_elf_add_obj_attr_string_bounded(handle, step.vendor, step.tag, base + step.text,
                                                     base + step.text_end);
        break;
      default:
        added = _oxl_elf_add_obj_attr_int_string_bounded(handle, step.vendor, step.tag, step.value, base + step.text,
                                                         base + step.text_end);
        break;
    }
    if (added == nullptr) report_add_failure();
  }
}

// What parsing the kept bytes, which contents hold, would do for handle: a
// file without attributes yet reads the kept parse's shared copy, any other
// takes the parse's steps.
void replay_attributes(oxl *handle, const oxl_byte *contents) {
  elf_file_data *data = elf_data(handle);
  if (last_parsed.shared != nullptr && without_attributes(data))
    _oxl_elf_take_shared_attributes(data, last_parsed.shared);
  else
    replay_steps(handle, contents);
}

}  // namespace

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
  // fits is taken in place from a walked archive's mapping, or read into a
  // buffer here, rather than into a heap copy.  A section the file cannot
  // hold goes the heap way, which says so.
  alignas(8) oxl_byte small[kSmallAttributeSection];
  heap_bytes copy;
  const oxl_byte *contents = nullptr;
  const oxl_size_type buffer_size = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  bool small_section = false;
  if (!sec->mmapped_p && buffer_size <= sizeof small && hdr->sh_size <= buffer_size &&
      (plain_inside_file(handle, sec, filesize) || !oxl_section_size_exceeds_file(handle, sec))) {
    small_section = true;
    // In place only when what is read is the whole section the parse
    // walks (no raw size shorter than the size).
    if (sec->rawsize == 0) contents = oxl_section_bytes_in_place(handle, sec);
    if (contents == nullptr) {
      oxl_byte *into = small;
      if (!oxl_read_full_section(handle, sec, &into)) return;
      contents = small;
    }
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
  const std::size_t size = static_cast<std::size_t>(hdr->sh_size);
  if (small_section && same_as_last_parsed(contents, size, handle->xvec->get_u32, cpu_vendor, cpu_tag_kind)) {
    replay_attributes(handle, contents);
    return;
  }
  // The steps are noted over the kept ones, which are no longer valid.
  forget_last_parsed();
  const bool fresh = without_attributes(elf_data(handle));
  attribute_recorder recorder{contents, small_section};
  p++;
  while (end - p > 3) {
    std::uint64_t section_len = handle->xvec->get_u32(p);
    if (section_len == 0) break;
    if (section_len > static_cast<std::uint64_t>(end - p)) section_len = static_cast<std::uint64_t>(end - p);
    if (section_len <= 4) {
      _oxl_emit_message("%pB: error: attribute section length too small: %ld", handle, static_cast<long>(section_len));
      recorder.spoil();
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
            const char *text_end = reinterpret_cast<const char *>(subsub_end);
            recorder.note(STEP_INT_TEXT, static_cast<unsigned>(vendor), atag, value, 0, text, text_end);
            if (_oxl_elf_add_obj_attr_int_string_bounded(handle, static_cast<unsigned>(vendor), atag, value, text,
                                                         text_end) == nullptr) {
              report_add_failure();
              recorder.spoil();
            }
            std::size_t len = strnlen(text, static_cast<std::size_t>(subsub_end - p));
            p += len < static_cast<std::size_t>(subsub_end - p) ? len + 1 : len;
            break;
          }
          case ATTR_HAS_TEXT: {
            const char *text = reinterpret_cast<const char *>(p);
            const char *text_end = reinterpret_cast<const char *>(subsub_end);
            recorder.note(STEP_TEXT, static_cast<unsigned>(vendor), atag, 0, 0, text, text_end);
            if (_oxl_elf_add_obj_attr_string_bounded(handle, static_cast<unsigned>(vendor), atag, text, text_end) ==
                nullptr) {
              report_add_failure();
              recorder.spoil();
            }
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
              recorder.note(STEP_KNOWN_INT, static_cast<unsigned>(vendor), atag, value,
                            static_cast<std::uint32_t>(kind), nullptr, nullptr);
              if (known == nullptr) known = elf_known_attributes_to_set(handle, static_cast<unsigned>(vendor));
              if (known != nullptr) {
                known[atag].kind = static_cast<std::uint32_t>(kind);
                known[atag].int_value = value;
              } else {
                report_add_failure();
                recorder.spoil();
              }
            } else {
              recorder.note(STEP_INT, static_cast<unsigned>(vendor), atag, value, 0, nullptr, nullptr);
              if (oxl_elf_add_obj_attr_int(handle, static_cast<unsigned>(vendor), atag, value) == nullptr) {
                report_add_failure();
                recorder.spoil();
              }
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
  if (recorder.keeping) {
    std::memcpy(last_parsed.bytes, contents, size);
    last_parsed.size = size;
    last_parsed.get_u32 = handle->xvec->get_u32;
    last_parsed.cpu_vendor = cpu_vendor;
    last_parsed.cpu_tag_kind = cpu_tag_kind;
    last_parsed.step_count = recorder.count;
    if (fresh && _oxl_elf_hold_until_thread_end(&last_parsed.shared))
      last_parsed.shared = _oxl_elf_share_attributes(elf_data(handle));
    last_parsed.valid = true;
  }
}
