// Link-once sections and COMDAT groups: of the input sections that carry
// the same key only the first is linked; a later one is discarded and
// remembers the section kept in its place.  A single-member group and an
// old-style ".gnu.linkonce." section stand for each other when they
// define the same symbols.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Decides whether a link-once section or group is linked or dropped in favour of one met earlier.
// _oxl_elf_handle_duplicate_section takes the list stored under the section's key and tries a
// direct match. Failing that, it pairs plain sections with one-member groups and records the
// section on the list. The pairing compares symbols by name, st_info and st_other, taken from an
// index kept on each input or else from the whole symbol table. The list and the inputs'
// symbol_buffer carry over between calls, so the order in which sections are handed in decides
// which one is kept.
constexpr char kLinkOncePrefix[] = ".gnu.linkonce.";
// sizeof counts the terminating NUL, so one is taken off: 15 - 1 = 14.
constexpr std::size_t kLinkOnceLength = sizeof kLinkOncePrefix - 1;

bool is_group(const asection *sec) { return (sec->flags & SEC_IS_GROUP) != 0; }

bool is_plugin_input(const asection *sec) {
  return sec->owner != nullptr && (sec->owner->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}

asection *first_member(const asection *group) { return elf_section_data(group)->next_group_member; }

// The only member of GROUP's ring, or NULL when it has none or several.
asection *single_member(const asection *group) {
  asection *first = first_member(group);
  // Members form a ring, so a sole member is its own successor. With members A and B, A points to
  // B and the answer is NULL.
  if (first == nullptr || elf_section_data(first)->next_group_member != first) return nullptr;
  return first;
}

// Gives the string under which duplicates meet. A group uses the key stored on its first member. A
// link-once name loses the prefix and everything up to the next dot, so ".gnu.linkonce.t.foo"
// yields "foo" and meets a group whose key is "foo". Any other name is used whole. The result
// points into an existing string and must not be freed.
const char *duplicate_key(const asection *sec) {
  if (is_group(sec)) {
    asection *first = first_member(sec);
    if (first != nullptr && elf_section_data(first)->group_key != nullptr)
      return elf_section_data(first)->group_key;
  }
  const char *name = sec->name;
  if (std::strncmp(name, kLinkOncePrefix, kLinkOnceLength) == 0) {
    const char *dot = std::strchr(name + kLinkOnceLength, '.');
    if (dot != nullptr) return dot + 1;
  }
  return name;
}

// The absolute section as output_section is the mark of a discarded section, which the entry point
// tests both on the way in and for its result.
void discard(asection *sec, asection *kept) {
  sec->output_section = oxl_abs_section_ptr;
  sec->kept_section = kept;
}

// Both sections already share a key. Two groups need nothing more, but two plain sections must
// also have equal names: ".gnu.linkonce.t.foo" and ".gnu.linkonce.r.foo" share "foo" without being
// copies of each other. A plugin input on either side matches whatever its kind or name.
bool matches(const asection *sec, const asection *linked) {
  if (is_plugin_input(sec) || is_plugin_input(linked)) return true;
  if (is_group(sec) != is_group(linked)) return false;
  return is_group(sec) || std::strcmp(sec->name, linked->name) == 0;
}

// One symbol of a section with its name, for comparing two sections.
struct named_symbol {
  const elf_section_symbol_entry *entry;
  const char *name;
};

bool by_name_then_position(const named_symbol &a, const named_symbol &b) {
  const int c = std::strcmp(a.name, b.name);
  if (c != 0) return c < 0;
  // Equal names fall back to table order, which keeps the sort repeatable. Both pointers must lie
  // in the same entries array.
  return a.entry < b.entry;
}

// The entries of section index SHNDX in INDEX, by binary search.
const elf_section_symbol_header *find_section_entries(const elf_section_symbol_index *index,
                                                      std::uint32_t shndx) {
  // index[0] describes no section; its count is the number of headers that follow. The search
  // therefore covers index[1] to index[count], which the builder laid out by rising section index.
  const elf_section_symbol_header *first = index + 1;
  const elf_section_symbol_header *last = first + index[0].count;
  const elf_section_symbol_header *it = std::lower_bound(
      first, last, shndx,
      [](const elf_section_symbol_header &h, std::uint32_t v) { return h.section_index < v; });
  return it != last && it->section_index == shndx ? it : nullptr;
}

// The symbols of one section, named, sorted by name; false when one has
// no readable name.
bool collect_named(oxl *handle, const elf_section_symbol_entry *entries, std::uint64_t count,
                   bool skip_section_symbols, std::vector<named_symbol> &out) {
  const unsigned strtab = elf_data(handle)->symbol_table_header.sh_link;
  for (std::uint64_t i = 0; i < count; i++) {
    const elf_section_symbol_entry &e = entries[i];
    if (skip_section_symbols && elf_st_type(e.st_info) == STT_SECTION) continue;
    // The lookup takes an unsigned offset, so a larger st_name is refused here; 0x100000001 would
    // otherwise be cut down to 1 and name the wrong string.
    const char *name =
        e.st_name > 0xffffffffu ? nullptr
                                : oxl_elf_string_at(handle, strtab, static_cast<unsigned>(e.st_name));
    if (name == nullptr) return false;
    out.push_back({&e, name});
  }
  std::sort(out.begin(), out.end(), by_name_then_position);
  return true;
}

// Both lists must already be sorted by collect_named, since they are compared pair by pair. Two
// empty lists do not count as equal: sections without symbols give no evidence that they stand for
// each other.
bool same_named_symbols(const std::vector<named_symbol> &a, const std::vector<named_symbol> &b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (a[i].entry->st_info != b[i].entry->st_info ||
        a[i].entry->st_other != b[i].entry->st_other || std::strcmp(a[i].name, b[i].name) != 0)
      return false;
  return true;
}

// A heap block of a section's symbols in the index's entry form.
struct section_symbols {
  std::vector<elf_section_symbol_entry> entries;
};

void plain_section_symbols(const Elf_Internal_Sym *syms, std::uint64_t count, std::uint32_t shndx,
                           section_symbols &out) {
  for (std::uint64_t i = 0; i < count; i++)
    if (syms[i].st_shndx == shndx)
      out.entries.push_back({syms[i].st_name, syms[i].st_info, syms[i].st_other});
}

std::uint64_t symbol_count(oxl *handle) {
  // A table of 240 bytes with 24-byte symbols holds 10. A symbol size of zero yields no symbols
  // instead of a division by zero.
  const unsigned size = elf_class_of(handle)->sym_size;
  return size == 0 ? 0 : elf_data(handle)->symbol_table_header.sh_size / size;
}

// The input's symbols in host form, read whole (the caller frees them).
Elf_Internal_Sym *read_symbols(oxl *handle) {
  return oxl_elf_get_elf_syms(handle, &elf_data(handle)->symbol_table_header, symbol_count(handle), 0,
                              nullptr, nullptr, nullptr);
}

// The input's per-section symbol index, built and kept on it when the
// link allows; NULL when it is not kept.
elf_section_symbol_index *cached_index(oxl *handle, oxl_link_info *info, bool build) {
  elf_file_data *ed = elf_data(handle);
  // An index that already exists is returned whatever the other conditions say. A NULL result is
  // not an error; it sends the caller to the full symbol read.
  if (ed->symbol_buffer != nullptr || !build || info == nullptr || info->reduce_memory)
    return static_cast<elf_section_symbol_index *>(ed->symbol_buffer);
  Elf_Internal_Sym *syms = read_symbols(handle);
  if (syms == nullptr) return nullptr;
  ed->symbol_buffer = elf_build_section_symbol_buffer(symbol_count(handle), syms, handle);
  // The index holds copies of the name offset, info and other fields, so the host-form symbols can
  // go as soon as it is built.
  std::free(syms);
  return static_cast<elf_section_symbol_index *>(ed->symbol_buffer);
}

bool index_entries(const elf_section_symbol_index *index, std::uint32_t shndx,
                   section_symbols &out) {
  const elf_section_symbol_header *h = find_section_entries(index, shndx);
  // No header means the section has no symbols. OUT stays empty, and same_named_symbols then
  // refuses the match.
  if (h == nullptr) return true;
  out.entries.assign(h->first, h->first + h->count);
  return true;
}

}  // namespace

// Builds one block: a leading header with the section count, one header per section that has
// symbols, then the entries grouped by section. For symbols in sections 3, 5, 0 and 3 the result
// is headers[0].count = 2, headers[1] for section 3 with two entries, and headers[2] for section 5
// with one. With an OWNER the block is allocated on that handle, otherwise on the heap. NULL means
// the allocation failed.
elf_section_symbol_index *elf_build_section_symbol_buffer(std::uint64_t count,
                                                          Elf_Internal_Sym *symbols, oxl *owner) {
  std::vector<const Elf_Internal_Sym *> order;
  for (std::uint64_t i = 0; i < count; i++)
    if (symbols[i].st_shndx != 0) order.push_back(&symbols[i]);
  // By section index, then by position in the table.
  std::stable_sort(order.begin(), order.end(), [](const Elf_Internal_Sym *a, const Elf_Internal_Sym *b) {
    return a->st_shndx < b->st_shndx;
  });
  std::uint64_t sections = 0;
  for (std::size_t i = 0; i < order.size(); i++)
    if (i == 0 || order[i]->st_shndx != order[i - 1]->st_shndx) sections++;
  const oxl_size_type bytes = (sections + 1) * sizeof(elf_section_symbol_header) +
                              order.size() * sizeof(elf_section_symbol_entry);
  void *block = owner != nullptr ? oxl_handle_alloc_zeroed(owner, bytes) : oxl_heap_alloc_zeroed(bytes);
  if (block == nullptr) return nullptr;
  auto *headers = static_cast<elf_section_symbol_header *>(block);
  // The entries start right behind the last header, so the entry type must not need stricter
  // alignment than the header type.
  auto *entries = reinterpret_cast<elf_section_symbol_entry *>(headers + sections + 1);
  headers[0] = {nullptr, sections, 0};
  std::uint64_t h = 0, filled = 0;
  for (std::size_t i = 0; i < order.size(); i++) {
    // A change of section index opens the next header, pointing at the entry about to be written;
    // its count then grows with each symbol of that section.
    if (i == 0 || order[i]->st_shndx != order[i - 1]->st_shndx)
      headers[++h] = {entries + i, 0, order[i]->st_shndx};
    headers[h].count++;
    entries[i] = {order[i]->st_name, order[i]->st_info, order[i]->st_other};
    filled++;
  }
  if (h != sections || filled != order.size()) _oxl_report_assertion("elflink.c", 8647);
  return headers;
}

// Says whether two sections define the same set of named symbols. Each doubtful case, such as a
// non-ELF owner, differing section types, a missing section index or an unreadable name, answers
// false, so the caller does not discard on weak evidence.
bool oxl_elf_sections_define_same_symbols(asection *a, asection *b, oxl_link_info *info) {
  oxl *ia = a->owner;
  oxl *ib = b->owner;
  if (ia == nullptr || ib == nullptr || ia->xvec->flavour != OXL_FLAVOUR_ELF ||
      ib->xvec->flavour != OXL_FLAVOUR_ELF || ia->format_data == nullptr ||
      ib->format_data == nullptr)
    return false;
  if (elf_section_head_of(a)->own_header.sh_type != elf_section_head_of(b)->own_header.sh_type)
    return false;
  const std::uint32_t sa = _oxl_elf_section_index_of(ia, a);
  const std::uint32_t sb = _oxl_elf_section_index_of(ib, b);
  if (sa == SHN_BAD || sb == SHN_BAD) return false;
  if (symbol_count(ia) == 0 || symbol_count(ib) == 0) return false;
  const bool a_grouped = (elf_section_head_of(a)->own_header.sh_flags & SHF_GROUP) != 0;
  const bool b_grouped = (elf_section_head_of(b)->own_header.sh_flags & SHF_GROUP) != 0;
  // Section symbols count when A is debugging information and both or neither of the two are in a
  // group. Skipping them there could leave an empty list, which never matches.
  const bool skip_section_symbols = !((a->flags & SEC_DEBUG_INFO) != 0 && a_grouped == b_grouped);

  // The named lists built below point into these two vectors, so the vectors must stay unchanged
  // until the comparison is done.
  section_symbols ea, eb;
  elf_section_symbol_index *xa = cached_index(ia, info, true);
  // One index alone is no use, because both sides then go through the full read; so the second is
  // not requested when the first is missing.
  elf_section_symbol_index *xb = xa != nullptr ? cached_index(ib, info, true) : nullptr;
  if (xa != nullptr && xb != nullptr) {
    index_entries(xa, sa, ea);
    index_entries(xb, sb, eb);
  } else {
    Elf_Internal_Sym *syms_a = read_symbols(ia);
    if (syms_a == nullptr) return false;
    Elf_Internal_Sym *syms_b = read_symbols(ib);
    if (syms_b == nullptr) {
      std::free(syms_a);
      return false;
    }
    plain_section_symbols(syms_a, symbol_count(ia), sa, ea);
    plain_section_symbols(syms_b, symbol_count(ib), sb, eb);
    std::free(syms_a);
    std::free(syms_b);
  }
  std::vector<named_symbol> na, nb;
  if (!collect_named(ia, ea.entries.data(), ea.entries.size(), skip_section_symbols, na) ||
      !collect_named(ib, eb.entries.data(), eb.entries.size(), skip_section_symbols, nb))
    return false;
  return same_named_symbols(na, nb);
}

// Returns true when SEC has been discarded as a duplicate. Sections that are already discarded,
// lack SEC_ONE_COPY or belong to a group return false and are never put on the list.
bool _oxl_elf_handle_duplicate_section(oxl *handle, asection *sec, oxl_link_info *info) {
  if (sec->output_section != nullptr && oxl_is_abs_section(sec->output_section)) return false;
  if ((sec->flags & SEC_ONE_COPY) == 0) return false;
  elf_section_private *esd = elf_section_data(sec);
  // A member shares the fate of its group, which is handled when the group section itself comes
  // in.
  if (esd == nullptr || esd->group_section != nullptr) return false;

  already_linked_entry *entry = oxl_find_already_linked(duplicate_key(sec));
  if (entry == nullptr) {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: already_linked_table: %E\n");
    return false;
  }
  for (already_linked_node *l = entry->linked_sections; l != nullptr; l = l->next) {
    // The first match settles the matter: whatever the resolver answers, the function returns
    // without adding SEC to the list.
    if (!matches(sec, l->section)) continue;
    const bool resolved = _oxl_resolve_duplicate_section(sec, l, info);
    if (!is_group(sec) || !resolved) return resolved;
    asection *first = first_member(sec);
    // A discarded group takes its members along, each pointing at the section kept in its place.
    // The walk ends on returning to the first member or at a NULL link.
    for (asection *m = first; m != nullptr;) {
      discard(m, l->section);
      m = elf_section_data(m)->next_group_member;
      if (m == first) break;
    }
    return true;
  }

  // No direct match was found, so a plain section is now tried against the sole member of each
  // listed group, and a one-member group against each listed plain section.
  if (!is_group(sec)) {
    for (already_linked_node *l = entry->linked_sections; l != nullptr; l = l->next) {
      if (!is_group(l->section)) continue;
      asection *member = single_member(l->section);
      if (member != nullptr && oxl_elf_sections_define_same_symbols(member, sec, info)) {
        discard(sec, member);
        break;
      }
    }
  } else if (asection *only = single_member(sec)) {
    for (already_linked_node *l = entry->linked_sections; l != nullptr; l = l->next) {
      if (is_group(l->section) || !oxl_elf_sections_define_same_symbols(l->section, only, info))
        continue;
      // Both the member and the group section have to be dropped; discarding just the member would
      // leave the group section itself in the link.
      discard(only, l->section);
      discard(sec, l->section);
      break;
    }
  }
  // A ".gnu.linkonce.r." section goes with the ".gnu.linkonce.t." section of the same key. If the
  // first such code section on the list came from another input, the data is discarded too; if it
  // came from this one, the data stays.
  if (!is_group(sec) && !elf_section_is_discarded(sec) &&
      std::strncmp(sec->name, ".gnu.linkonce.r.", 16) == 0) {
    for (already_linked_node *l = entry->linked_sections; l != nullptr; l = l->next) {
      if (is_group(l->section) || std::strncmp(l->section->name, ".gnu.linkonce.t.", 16) != 0)
        continue;
      if (l->section->owner != handle) discard(sec, l->section);
      break;
    }
  }

  // This is also reached after one of the discards above, so the result is read from
  // output_section rather than assumed.
  if (!oxl_add_already_linked(entry, sec) && info != nullptr && info->callbacks != nullptr &&
      info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%F%P: already_linked_table: %E\n");
  return sec->output_section != nullptr && oxl_is_abs_section(sec->output_section);
}
