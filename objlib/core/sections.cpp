// A handle's sections: the section table (a string hash table whose entries
// hold the records, equal names chained side by side), the list in creation
// order, the four process-wide standard sections, and reading and writing
// section contents independently of the format.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// Makes, finds, renames and unlinks sections, and checks requests for their contents before
// passing them to the handle's format vector. Section-making calls enter the name in the handle's
// hash table and hand the entry to finish_new_section. Names added by the deferred route are not
// chained yet, so code that walks a chain first calls _oxl_hash_enter_deferred. The first
// successful store of contents sets output_begun; from then on new sections and size changes are
// refused, so the layout has to be settled before contents are written.
constexpr asection make_standard_section(const char *name, std::uint32_t id, flagword flags,
                                         asection *self, asymbol *symbol,
                                         asymbol **symbol_ptr) {
  asection s{};
  s.name = name;
  s.id = id;
  s.flags = flags;
  s.gc_mark = 1;
  // A standard section is its own output section, so following output_section from it leads back
  // to it.
  s.output_section = self;
  s.symbol = symbol;
  s.symbol_ptr_ptr = symbol_ptr;
  return s;
}

// The section is picked here by its id, while oxl_standard_sections picks its symbol by position.
// The two agree only while the ids run from 0 to 3 in the order COM, UND, ABS, IND.
asymbol standard_symbols[4] = {
    {nullptr, "*COM*", 0, SYM_SECTION, &oxl_standard_sections[OXL_COM_SECTION_ID], {nullptr}},
    {nullptr, "*UND*", 0, SYM_SECTION, &oxl_standard_sections[OXL_UND_SECTION_ID], {nullptr}},
    {nullptr, "*ABS*", 0, SYM_SECTION, &oxl_standard_sections[OXL_ABS_SECTION_ID], {nullptr}},
    {nullptr, "*IND*", 0, SYM_SECTION, &oxl_standard_sections[OXL_IND_SECTION_ID], {nullptr}},
};
asymbol *standard_symbol_ptrs[4] = {&standard_symbols[0], &standard_symbols[1],
                                    &standard_symbols[2], &standard_symbols[3]};

// Steps back from the embedded record to the entry around it. The standard sections are plain
// array elements with no entry, so callers rule them out with oxl_is_const_section first.
section_hash_entry *entry_of(asection *sec) {
  return reinterpret_cast<section_hash_entry *>(reinterpret_cast<char *>(sec) -
                                                offsetof(section_hash_entry, section));
}

asection *standard_section_named(const char *name) {
  for (asection &s : oxl_standard_sections)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

asection *finish_new_section(oxl *handle, section_hash_entry *entry, flagword flags) {
  oxl_note_section_name(handle, entry->root.key);
  return _oxl_finish_new_section_inline(handle, entry, flags);
}

// Sets the error itself when it returns true, so callers need only return null.
bool output_begun(oxl *handle) {
  if (handle->state.output_begun) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return true;
  }
  return false;
}

}  // namespace

asection oxl_standard_sections[4] = {
    make_standard_section("*COM*", OXL_COM_SECTION_ID, SEC_COMMON_SYMBOLS,
                          &oxl_standard_sections[0], &standard_symbols[0], &standard_symbol_ptrs[0]),
    make_standard_section("*UND*", OXL_UND_SECTION_ID, 0, &oxl_standard_sections[1],
                          &standard_symbols[1], &standard_symbol_ptrs[1]),
    make_standard_section("*ABS*", OXL_ABS_SECTION_ID, 0, &oxl_standard_sections[2],
                          &standard_symbols[2], &standard_symbol_ptrs[2]),
    make_standard_section("*IND*", OXL_IND_SECTION_ID, 0, &oxl_standard_sections[3],
                          &standard_symbols[3], &standard_symbol_ptrs[3]),
};

// One counter for the whole process, starting apart from the ids of the standard sections.
std::uint32_t _oxl_section_id = OXL_FIRST_SECTION_ID;

oxl_hash_entry *_oxl_section_entry_new(oxl_hash_entry *entry, oxl_hash_table *table, const char *) {
  // The table gives the entry its key, hash and link.
  if (entry == nullptr)
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(section_hash_entry)));
  if (entry == nullptr) return nullptr;
  // Only the section part is cleared; the table fills in the root itself.
  std::memset(&reinterpret_cast<section_hash_entry *>(entry)->section, 0, sizeof(asection));
  return entry;
}

// Looks in the handle's own table, which does not hold the four standard records; callers that
// care about those names ask standard_section_named as well.
asection *oxl_find_section(oxl *handle, const char *name) {
  if (name == nullptr) return nullptr;
  oxl_hash_entry *e = oxl_hash_find(&handle->section_htab, name, false, false);
  return e != nullptr ? &reinterpret_cast<section_hash_entry *>(e)->section : nullptr;
}

// Searches the rest of sec's own chain first, then the handles that follow handle on link_next.
// Passing a null handle keeps the search within the file that owns sec.
asection *oxl_find_next_section_named(oxl *handle, asection *sec) {
  if (sec == nullptr || oxl_is_const_section(sec)) return nullptr;
  // A section of the same name may still be waiting to be chained, and the walk below would miss
  // it.
  if (sec->owner != nullptr && !_oxl_hash_enter_deferred(&sec->owner->section_htab)) return nullptr;
  section_hash_entry *entry = entry_of(sec);
  // The chain can hold other names too; comparing hashes first spares most string comparisons.
  for (oxl_hash_entry *e = entry->root.next; e != nullptr; e = e->next)
    if (e->hash == entry->root.hash && std::strcmp(e->key, entry->root.key) == 0)
      return &reinterpret_cast<section_hash_entry *>(e)->section;
  if (handle != nullptr)
    for (oxl *next = handle->link_next; next != nullptr; next = next->link_next)
      if (asection *s = oxl_find_section(next, sec->name)) return s;
  return nullptr;
}

// Offers the sections of this name to predicate one after another until it accepts one. Null means
// that none was accepted, or that the deferred names could not be entered.
asection *oxl_find_section_if(oxl *handle, const char *name,
                              bool (*predicate)(oxl *, asection *, void *), void *data) {
  if (name == nullptr) return nullptr;
  if (!_oxl_hash_enter_deferred(&handle->section_htab)) return nullptr;
  oxl_hash_entry *first = oxl_hash_find(&handle->section_htab, name, false, false);
  for (oxl_hash_entry *e = first; e != nullptr; e = e->next) {
    // The lookup has already matched the first entry, so only later ones are compared.
    if (e != first && (e->hash != first->hash || std::strcmp(e->key, name) != 0)) continue;
    asection *s = &reinterpret_cast<section_hash_entry *>(e)->section;
    if (predicate(handle, s, data)) return s;
  }
  return nullptr;
}

// An input section that merely shares the name is passed over.
asection *oxl_find_linker_made_section(oxl *handle, const char *name) {
  return oxl_find_section_if(
      handle, name,
      [](oxl *, asection *s, void *) { return (s->flags & SEC_MADE_BY_LINKER) != 0; }, nullptr);
}

asection *oxl_first_section_where(oxl *handle, bool (*predicate)(oxl *, asection *, void *),
                                  void *data) {
  for (asection *s = handle->sections; s != nullptr; s = s->next)
    if (predicate(handle, s, data)) return s;
  return nullptr;
}

// The callback must not unlink the section it is given: next is read after it returns, and
// oxl_unlink_section sets it to null, which would end the walk there.
void oxl_map_over_sections(oxl *handle, void (*function)(oxl *, asection *, void *), void *data) {
  std::uint32_t walked = 0;
  for (asection *s = handle->sections; s != nullptr; s = s->next, walked++) function(handle, s, data);
  if (walked != handle->section_count)
    OXL_INTERNAL_ERROR_AT("section",
                       "void oxl_map_over_sections(oxl *, void (*)(oxl *, asection *, void *), "
                       "void *)");
}

// The name is not reserved: until a section is made with it, another call starting from the same
// number returns the same name.
char *oxl_get_unique_section_name(oxl *handle, const char *templat, int *count) {
  constexpr const char *FUNCTION = "char *oxl_get_unique_section_name(oxl *, const char *, int *)";
  long num = count != nullptr ? *count : 1;
  std::size_t len = std::strlen(templat);
  // Eight more bytes hold the dot, up to six digits and the terminator, which is why numbers from
  // 1000000 on are refused below.
  char *name = static_cast<char *>(oxl_handle_alloc(handle, len + 8));
  if (name == nullptr) return nullptr;
  while (true) {
    if (num >= 1000000 || num < 0) OXL_INTERNAL_ERROR_AT("section", FUNCTION);
    std::snprintf(name, len + 8, "%s.%ld", templat, num++);
    if (oxl_find_section(handle, name) == nullptr) break;
  }
  // Stores the number after the one used. With ".text" and a count of 1, if ".text.1" is taken the
  // result is ".text.2" and the count becomes 3, so the next call skips the names already tried.
  if (count != nullptr) *count = static_cast<int>(num);
  return name;
}

// Makes a section only under a new name. A standard name or one already in the table gives null
// without an error being set here, so a caller can't rely on the error code to recognise a clash.
asection *oxl_make_new_section_with_flags(oxl *handle, const char *name, flagword flags) {
  if (handle == nullptr || name == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (output_begun(handle)) return nullptr;
  if (standard_section_named(name) != nullptr) return nullptr;
  if (oxl_find_section(handle, name) != nullptr) return nullptr;
  oxl_hash_entry *e = oxl_hash_find(&handle->section_htab, name, true, false);
  if (e == nullptr) return nullptr;
  return finish_new_section(handle, reinterpret_cast<section_hash_entry *>(e), flags);
}

asection *oxl_make_new_section(oxl *handle, const char *name) {
  return oxl_make_new_section_with_flags(handle, name, 0);
}

// Unlike oxl_make_new_section_with_flags, this accepts a name that is already in use and makes a
// further section beside the earlier one.
asection *oxl_make_section_always_with_flags(oxl *handle, const char *name, flagword flags) {
  if (handle == nullptr || name == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (output_begun(handle)) return nullptr;
  // Readers make every section of a file this way and look few of them up
  // by name, so the name is hashed and chained right after an existing
  // entry of the name only when the table is next looked at.
  oxl_hash_entry *e = _oxl_hash_defer_add(&handle->section_htab, name);
  if (e == nullptr) return nullptr;
  return finish_new_section(handle, reinterpret_cast<section_hash_entry *>(e), flags);
}

asection *oxl_make_section_always(oxl *handle, const char *name) {
  return oxl_make_section_always_with_flags(handle, name, 0);
}

namespace {

// The blocks of a piece start their section records on a cache line and
// span whole lines: a link's walks over every input section read each
// record at the same few places, which then fall on as few lines as they
// can, instead of on one line more for the records a line boundary cuts.
constexpr std::size_t kSectionLine = 64;
// A record placed on a line boundary therefore also meets the arena's alignment.
static_assert(kSectionLine % CHUNK_ARENA_ALIGN == 0);

}  // namespace

// Rounds entry plus data up to whole lines: a sum of 192 stays 192, and 200 becomes 256.
std::size_t _oxl_section_block_size(std::size_t data_size) {
  return (sizeof(section_hash_entry) + data_size + (kSectionLine - 1)) & ~(kSectionLine - 1);
}

// Returns one piece for count blocks. The caller steps through it by _oxl_section_block_size of
// the same data_size; as that is a multiple of the line, aligning the first record aligns the
// others.
void *_oxl_section_blocks(oxl *handle, std::size_t count, std::size_t data_size) {
  const std::size_t one = _oxl_section_block_size(data_size);
  // From the memory the section table makes its entries in, so that the
  // records live exactly as long as records made one by one would.
  chunk_arena *memory = handle->section_htab.memory;
  // The division keeps count * one + kSectionLine from overflowing. A count of zero is refused as
  // well.
  if (memory == nullptr || _oxl_hash_holds_no_table(&handle->section_htab) || count == 0 ||
      count > (SIZE_MAX - kSectionLine) / one) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  // A line more than the blocks, for the first record to start on one.
  auto *piece = static_cast<char *>(chunk_arena_alloc(memory, count * one + kSectionLine));
  if (piece == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  constexpr std::size_t kRecordAt = offsetof(section_hash_entry, section);
  const auto record = reinterpret_cast<std::uintptr_t>(piece) + kRecordAt;
  // The section record, not the start of the entry, is put on the boundary. A record that would
  // fall at address 1040 moves 48 bytes to 1088; the shift is at most 63, which the spare line
  // covers.
  return piece + (((record + kSectionLine - 1) & ~std::uintptr_t{kSectionLine - 1}) - record);
}

asection *_oxl_make_section_with_data(oxl *handle, const char *name, std::size_t data_size,
                                      std::size_t cleared_size) {
  return _oxl_make_section_with_data_inline(handle, name, data_size, cleared_size);
}

// Tries the standard sections, then the handle's own, and only then makes one. A standard name
// thus yields the record shared by the whole process. Once output has begun the call fails even
// for a section that exists.
asection *oxl_get_or_make_section(oxl *handle, const char *name) {
  if (handle == nullptr || name == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (output_begun(handle)) return nullptr;
  if (asection *s = standard_section_named(name)) return s;
  if (asection *s = oxl_find_section(handle, name)) return s;
  oxl_hash_entry *e = oxl_hash_find(&handle->section_htab, name, true, false);
  if (e == nullptr) return nullptr;
  return finish_new_section(handle, reinterpret_cast<section_hash_entry *>(e), 0);
}

// Replaces the whole flag word, so a caller adding one flag must pass the old flags along with it.
bool oxl_assign_section_flags(asection *sec, flagword flags) {
  sec->flags = flags;
  return true;
}

void oxl_change_section_name(asection *sec, const char *name) {
  // A section symbol made later would take the new name, while one made
  // with its section keeps the name it was made with.
  if (sec->symbol == nullptr && sec->symbol_pending) static_cast<void>(oxl_section_symbol(sec));
  // The entry is moved to the new name in the table, or lookups would go on finding it under the
  // old one. Standard sections have no entry to move.
  if (sec->owner != nullptr && !oxl_is_const_section(sec))
    oxl_hash_rename(&sec->owner->section_htab, name, &entry_of(sec)->root);
  if (sec->owner != nullptr) oxl_note_section_name(sec->owner, name);
  // The pointer is stored as given, so the string must live as long as the section uses it.
  sec->name = name;
}

// Standard sections have no owner and are refused. The size is fixed once output begins, because
// stores are range-checked against it.
bool oxl_assign_section_size(asection *sec, oxl_size_type size) {
  if (sec->owner == nullptr || sec->owner->state.output_begun) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  sec->size = size;
  return true;
}

bool _oxl_generic_on_new_section(oxl *handle, asection *sec) {
  asymbol *sym = handle->xvec->new_symbol(handle);
  if (sym == nullptr) return false;
  sym->name = sec->name;
  sym->value = 0;
  sym->section = sec;
  sym->flags = SYM_SECTION;
  sec->symbol = sym;
  // Points at the section's own field, so a later change of sec->symbol is seen through
  // symbol_ptr_ptr too.
  sec->symbol_ptr_ptr = &sec->symbol;
  sec->symbol_pending = 0;
  return true;
}

// Makes a pending symbol on first request. If that fails symbol_pending stays set, so a later call
// tries again.
asymbol *oxl_section_symbol(asection *sec) {
  if (sec == nullptr) return nullptr;
  if (sec->symbol == nullptr && sec->symbol_pending && sec->owner != nullptr &&
      sec->owner->xvec != nullptr && !_oxl_generic_on_new_section(sec->owner, sec))
    return nullptr;
  return sec->symbol;
}

asymbol **oxl_section_symbol_ptr(asection *sec) {
  // The symbol has to be asked for first, because making a pending one is what sets
  // symbol_ptr_ptr.
  return oxl_section_symbol(sec) != nullptr ? sec->symbol_ptr_ptr : nullptr;
}

// Takes the section off the list only; its table entry stays and oxl_find_section still finds it.
// The section must be on the list: a second call would see both links null and empty the handle's
// list.
void oxl_unlink_section(oxl *handle, asection *sec) {
  if (sec->prev != nullptr) sec->prev->next = sec->next;
  else handle->sections = sec->next;
  if (sec->next != nullptr) sec->next->prev = sec->prev;
  else handle->section_last = sec->prev;
  sec->next = sec->prev = nullptr;
  handle->section_count--;
}

// List and table are emptied together, since a name left in the table would make
// oxl_make_new_section_with_flags refuse it.
void oxl_reset_section_list(oxl *handle) {
  handle->section_count = 0;
  handle->sections = nullptr;
  handle->section_last = nullptr;
  // An empty table has nothing to clear; format detection resets the
  // table before every vector it tries, most of which make no section.
  _oxl_hash_clear(&handle->section_htab);
}

bool oxl_fetch_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                oxl_size_type count) {
  // An empty read succeeds before anything else is looked at, even with a null section or buffer.
  if (count == 0) return true;
  if (sec == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  // A null buffer is accepted only for a section marked mmapped_p, and the format vector then
  // deals with the request.
  if (buffer == nullptr) {
    if (!sec->mmapped_p) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (handle == nullptr || handle->xvec == nullptr) return false;
    return handle->xvec->read_section_contents(handle, sec, nullptr, offset, count);
  }
  // Sections without file contents read as zeros, and the vector is not called.
  if ((sec->flags & SEC_ZERO_READ) != 0 || (sec->flags & SEC_FILE_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  oxl_size_type limit = oxl_section_readable_size(handle, sec);
  // The sign is tested before the cast, which would turn a negative offset into a huge positive
  // one.
  if (offset < 0 || !oxl_range_within(static_cast<std::uint64_t>(offset), count, limit)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  if ((sec->flags & SEC_CONTENTS_IN_MEMORY) == 0) {
    if (handle == nullptr || handle->xvec == nullptr) return false;
    return handle->xvec->read_section_contents(handle, sec, buffer, offset, count);
  }
  if (sec->contents != nullptr) {
    std::memcpy(buffer, sec->contents + offset, count);
    return true;
  }
  // The flag promised bytes in memory but there are none. This call fails, but with the flag
  // cleared the next read goes to the format vector instead.
  sec->flags &= ~(SEC_CONTENTS_IN_MEMORY | SEC_ZERO_READ);
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool oxl_store_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                oxl_size_type count) {
  if ((sec->flags & SEC_FILE_CONTENTS) == 0) {
    oxl_set_error(OXL_E_NO_SECTION_CONTENTS);
    return false;
  }
  if (offset < 0 || !oxl_range_within(static_cast<std::uint64_t>(offset), count, sec->size)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  if (handle == nullptr || handle->xvec == nullptr || !oxl_handle_writes(handle)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // Keeps the copy in memory in step with what is written. The copy is skipped when data already
  // is that memory, and memmove allows for data that partly overlaps it.
  if ((sec->flags & SEC_CONTENTS_IN_MEMORY) != 0 && sec->contents != nullptr &&
      sec->contents + offset != data && count != 0)
    std::memmove(sec->contents + offset, data, count);
  if (!handle->xvec->write_section_contents(handle, sec, data, offset, count)) return false;
  // Set only after the vector succeeds, so a failed write does not by itself freeze the layout. A
  // successful store of zero bytes does.
  handle->state.output_begun = 1;
  return true;
}

bool oxl_malloc_and_get_section(oxl *handle, asection *sec, oxl_byte **buf) {
  if (sec->mmapped_p)
    OXL_INTERNAL_ERROR_AT("section", "_Bool oxl_malloc_and_get_section(oxl *, sec_ptr, oxl_byte **)");
  *buf = nullptr;
  return oxl_read_full_section(handle, sec, buf);
}

// True means that the section can't fit in the file, with the error set. False also covers
// sections whose size can't be judged, such as those not read from the file or a file size of 0.
bool oxl_section_size_exceeds_file(oxl *handle, asection *sec) {
  oxl_size_type size = oxl_section_readable_size(handle, sec);
  if (size == 0) return false;
  if ((sec->flags & SEC_FILE_CONTENTS) == 0 ||
      (sec->flags & (SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER)) != 0 ||
      handle->xvec->flavour == OXL_FLAVOUR_MMO)
    return false;
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize == 0) return false;
  if (sec->compress_status == OXL_SECTION_INFLATE_ZLIB ||
      sec->compress_status == OXL_SECTION_INFLATE_ZSTD) {
    // Compression ratios beyond 10:1 are not believed.
    if (filesize < size / 10) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return true;
    }
    // The file holds the compressed bytes, so from here on their size is what must fit.
    size = sec->compressed_size;
  }
  // The position is checked first so that the subtraction can't wrap. In a file of 1000 bytes, a
  // section at 900 may have 100 bytes; with 101 it is reported as truncated.
  if (sec->filepos < 0 || static_cast<oxl_size_type>(sec->filepos) > filesize ||
      size > filesize - static_cast<oxl_size_type>(sec->filepos)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return true;
  }
  return false;
}
