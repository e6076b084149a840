// The debug readers' fetch of one section with its relocations applied: a
// throw-away link whose only input and output is the file itself, and whose
// one link order copies the section.  Linked files and sections without
// relocations are read as stored.
#include <cstdlib>

#include "oxl.h"
#include "oxl_link.h"

namespace {

// Every report of the relocation step is swallowed: the readers cope with
// what they get, and a debug section is no reason to complain to the user.
void ignore_duplicate(oxl_link_info *, oxl_link_hash_entry *, oxl *, asection *, oxl_vma) {}
void ignore_common(oxl_link_info *, oxl_link_hash_entry *, oxl *, oxl_link_entry_kind,
                   oxl_size_type) {}
void ignore_set_element(oxl_link_info *, oxl_link_hash_entry *, oxl_reloc_code, oxl *,
                        asection *, oxl_vma) {}
void ignore_constructor(oxl_link_info *, bool, const char *, oxl *, asection *, oxl_vma) {}
void ignore_warning(oxl_link_info *, const char *, const char *, oxl *, asection *, oxl_vma) {}
void ignore_undefined(oxl_link_info *, const char *, oxl *, asection *, oxl_vma, bool) {}
void ignore_overflow(oxl_link_info *, oxl_link_hash_entry *, const char *, const char *,
                     oxl_vma, oxl *, asection *, oxl_vma) {}
void ignore_risky(oxl_link_info *, const char *, oxl *, asection *, oxl_vma) {}
void ignore_no_symbol(oxl_link_info *, const char *, oxl *, asection *, oxl_vma) {}
void ignore_print(const char *, ...) {}

const oxl_link_callback_table silent_callbacks = {
    nullptr,           ignore_duplicate, ignore_common,    ignore_set_element,
    ignore_constructor, ignore_warning,  ignore_undefined, ignore_overflow,
    ignore_risky,      ignore_no_symbol, nullptr,          ignore_print,
    nullptr,           nullptr,          {}};

struct saved_placement {
  oxl_vma output_offset;
  asection *output_section;
};

// The saved placements are indexed by each section's position in the
// handle's list, which is dense whatever the sections' own indices are;
// both walks stop at the count the array was made for.
struct placement_walk {
  saved_placement *saved;
  std::uint32_t count;
  std::uint32_t next;
};

void save_placement(oxl *, asection *sec, void *data) {
  auto *walk = static_cast<placement_walk *>(data);
  if (walk->next >= walk->count) return;
  walk->saved[walk->next++] = {sec->output_offset, sec->output_section};
  // Debug sections resolve to their own address plus the offset in them;
  // other sections that already have a place keep it.
  if (sec->output_section == nullptr || (sec->flags & SEC_DEBUG_INFO) != 0) {
    sec->output_offset = 0;
    sec->output_section = sec;
  }
}

void restore_placement(oxl *, asection *sec, void *data) {
  auto *walk = static_cast<placement_walk *>(data);
  if (walk->next >= walk->count) return;
  const saved_placement &p = walk->saved[walk->next++];
  sec->output_offset = p.output_offset;
  sec->output_section = p.output_section;
}

}  // namespace

oxl_byte *oxl_read_section_relocated(oxl *handle, asection *sec, oxl_byte *buffer,
                                     asymbol **symbols) {
  constexpr flagword kKindBits = OXL_FILE_HAS_RELOCS | OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC;
  if ((handle->flags & kKindBits) != OXL_FILE_HAS_RELOCS || (sec->flags & SEC_HAS_RELOCS) == 0) {
    oxl_byte *data = buffer;
    if (!oxl_read_full_section(handle, sec, &data)) return nullptr;
    return data;
  }

  oxl_link_info info{};
  info.output_handle = handle;
  info.input_handles = handle;
  info.input_tail = &handle->link_next;
  info.callbacks = &silent_callbacks;
  oxl *const saved_link_next = handle->link_next;
  handle->link_next = nullptr;

  info.link_symbols = _oxl_generic_new_link_hash_table(handle);
  if (info.link_symbols == nullptr) {
    handle->link_next = saved_link_next;
    return nullptr;
  }

  oxl_link_order order{};
  order.next = nullptr;
  order.order_kind = OXL_LINK_ORDER_INDIRECT;
  order.offset = 0;
  order.size = sec->size;
  order.input_section = sec;

  oxl_byte *result = nullptr;
  const std::uint32_t count = handle->section_count;
  auto *saved = static_cast<saved_placement *>(
      oxl_heap_alloc(static_cast<oxl_size_type>(count) * sizeof(saved_placement)));
  if (saved != nullptr) {
    placement_walk walk{saved, count, 0};
    oxl_map_over_sections(handle, save_placement, &walk);
    bool have_symbols = true;
    if (symbols == nullptr) {
      have_symbols = oxl_load_link_symbols(handle);
      symbols = handle->outsymbols;
    }
    if (have_symbols)
      result = oxl_fetch_relocated_contents(handle, &info, &order, buffer, false, symbols);
    placement_walk back{saved, walk.next, 0};
    oxl_map_over_sections(handle, restore_placement, &back);
    std::free(saved);
  }

  _oxl_release_link_hash_table(handle);
  handle->link_next = saved_link_next;
  return result;
}
