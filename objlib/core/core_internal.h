// Declarations shared by the core's own files and not by the rest of the
// library.
#pragma once

#include <bit>
#include <cstring>

#include "oxl.h"
#include "util/arena.h"

// The per-thread error record behind every library failure.
struct oxl_thread_error_state {
  oxl_error_type code;
  char *input_error_text;            // formatted text of the last input error
  oxl_message_capture *capture;      // NULL, a probe's head node, or OXL_CAPTURE_DROP
};

oxl_thread_error_state &_oxl_thread_state();

// _oxl_emit_message with its arguments already gathered.
void _oxl_emit_message_v(const char *format, va_list ap);

// Internal-error and assertion reports carrying the source line here. They
// name the calling source file; the _AT forms name the file text a report is
// given to carry instead.
#define OXL_INTERNAL_ERROR_AT(file, function) _oxl_fatal_internal_error(file, __LINE__, function)
#define OXL_INTERNAL_ERROR(function) OXL_INTERNAL_ERROR_AT(__FILE_NAME__, function)
#define OXL_ASSERT_AT(file, cond)                        \
  do {                                                   \
    if (!(cond)) _oxl_report_assertion(file, __LINE__);  \
  } while (0)
#define OXL_ASSERT(cond) OXL_ASSERT_AT(__FILE_NAME__, cond)
#define OXL_ASSERTION_FAILED() _oxl_report_assertion(__FILE_NAME__, __LINE__)

// The section table's bucket count.
constexpr unsigned int OXL_SECTION_TABLE_BUCKETS = 13;

// Overflow-safe test that [offset, offset + count) lies within [0, limit).
inline bool oxl_range_within(std::uint64_t offset, std::uint64_t count, std::uint64_t limit) {
  return offset <= limit && count <= limit - offset;
}

// The handle's record of lasting mappings (unmapped when it is destroyed).
bool _oxl_record_mapping(oxl *handle, void *addr, std::size_t size);
void _oxl_unmap_recorded(oxl *handle);
// Releases the whole-file view the open-file cache read a file through.
void _oxl_cache_drop_view(oxl *handle);
// Hands the caller the whole-file view when it is a mapping of size bytes
// (the caller unmaps it) and leaves the handle without a view; NULL, with
// the view left in place, when it is not.
const oxl_byte *_oxl_cache_take_view_mapping(oxl *handle, std::size_t size);
// Reads the whole of a file opened by name for reading, whose size the
// caller has from its status, into the caller's memory at dest, and makes
// that memory the handle's view: the caller keeps it alive until it drops
// the view. False (with the error set) when the handle may have no view or
// fewer bytes came.
bool _oxl_cache_read_view_into(oxl *handle, oxl_byte *dest, std::size_t size);

// The handle whose stream does the I/O for handle, and in *base the offset of
// handle's bytes in that stream.
oxl *_oxl_io_handle(oxl *handle, std::uint64_t *base);
// Writes count bytes at data, which may lie in the file view of the
// handle's contents source, at the handle's position by copying them
// from that file: 1 when written, 0 when this cannot be done (the caller
// writes them as usual), -1 on failure with the error code set.
int _oxl_copy_from_source_file(oxl *handle, const void *data, oxl_size_type count);

// Takes an entry out of its bucket (the entry's memory stays).
void _oxl_hash_remove(oxl_hash_table *table, oxl_hash_entry *entry);
// Visits the entries in the walk's order without touching the frozen bit.
void _oxl_hash_visit(oxl_hash_table *table, bool (*function)(oxl_hash_entry *, void *),
                     void *data);
// The entry of key with its hash already computed, or NULL.
oxl_hash_entry *_oxl_hash_lookup(oxl_hash_table *table, const char *key, std::uint64_t hash);
// oxl_hash_find for a key whose hash (oxl_hash_string) the caller already
// holds, as when the same names are looked up pass after pass.
oxl_hash_entry *_oxl_hash_find_hashed(oxl_hash_table *table, const char *key, std::uint64_t hash, bool create,
                                      bool copy);
// A hash of the first len characters of str for a table that nothing walks
// in bucket order and whose every find and addition hands it over through
// _oxl_hash_find_hashed, so that it need not be the library's name hash,
// which takes several dependent steps a character: eight characters are
// mixed in with one multiply.  Names of a hundred characters and more (C++
// group signatures, the output's symbol names) are so hashed for a fraction
// of that cost.
inline std::uint64_t _oxl_word_hash(const char *str, std::size_t len) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15;
  std::uint64_t h = len * kMul;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, str + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  const std::size_t rest = len - i;
  if (rest != 0 && len >= 8) {
    // The string's last eight bytes in one load, those mixed in already
    // shifted out: the same number as the characters taken one by one.
    std::memcpy(&tail, str + len - 8, 8);
    if constexpr (std::endian::native == std::endian::big) tail = __builtin_bswap64(tail);
    tail >>= 64 - 8 * rest;
  } else {
    for (std::size_t k = 0; k < rest; k++) tail |= std::uint64_t{static_cast<unsigned char>(str[i + k])} << (8 * k);
  }
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}
// A new entry of key made by the table's constructor whose entering in its
// bucket waits until the table is next looked at: then it is hashed and
// entered right after the entry of an equal key (sharing its hash), else at
// the head of its bucket, in the order of the calls. A reader that makes
// every section it meets and looks few up by name never hashes most names.
// NULL, with the error code set, for a released table or short memory.
oxl_hash_entry *_oxl_hash_defer_add(oxl_hash_table *table, const char *key);
// Whether the table holds nothing and takes nothing: never set up, or
// released (its handle's cached data dropped).
inline bool _oxl_hash_holds_no_table(const oxl_hash_table *table) {
  return table->size == 0 || (table->buckets == nullptr && table->sparse == nullptr);
}
// Sets up a table of the default size, as oxl_hash_table_setup does, whose
// entries and buckets come from memory, an arena the table does not own:
// releasing the table frees nothing, and the arena's owner frees it all at
// once. Format detection makes a handle's section tables so in the
// handle's memory (format_detect.cpp).
bool _oxl_hash_table_setup_in(oxl_hash_table *table, oxl_hash_entry_ctor newfunc, unsigned int entsize,
                              chunk_arena *memory);
// Puts e, of key, at the front of the table's deferred list.
inline oxl_hash_entry *_oxl_hash_defer_entry(oxl_hash_table *table, oxl_hash_entry *e, const char *key) {
  e->key = key;
  e->hash = 0;
  e->next = table->deferred;
  table->deferred = e;
  table->deferred_count++;
  return e;
}
// The same for a table whose constructor only clears its entries: the
// entry is a block of size bytes (at least an oxl_hash_entry) from the
// table's memory whose first cleared bytes (at least the entry's, at most
// size) are zeroed, made without a call to the constructor, so that a caller may
// keep a record of its own in the same block, and leave a part of it that
// it clears on first use untouched. Inline: a reader makes every section
// of a file so.
// BLOCK, when given, is the entry's memory, of at least SIZE bytes. A
// caller that has found the table set up (TABLE_KNOWN), and knows that
// nothing it did since could release it, does not ask again.
inline oxl_hash_entry *_oxl_hash_defer_add_zeroed(oxl_hash_table *table, const char *key, std::size_t size,
                                                  std::size_t cleared, void *block = nullptr,
                                                  bool table_known = false) {
  if (!table_known && _oxl_hash_holds_no_table(table)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (block == nullptr) block = chunk_arena_alloc(table->memory, size);
  if (block == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  std::memset(block, 0, cleared);
  return _oxl_hash_defer_entry(table, static_cast<oxl_hash_entry *>(block), key);
}
// Enters the deferred entries; false (memory exhausted) when one could not
// be, the rest then staying deferred.
bool _oxl_hash_enter_deferred(oxl_hash_table *table);
// Empties the table, keeping its size; the entries' memory stays in use.
void _oxl_hash_clear(oxl_hash_table *table);
// The table's bucket array, made first when the chain heads are still held
// sparsely; NULL (memory exhausted) when it cannot be made.
oxl_hash_entry **_oxl_hash_bucket_array(oxl_hash_table *table);

// Reads up to nbytes at pos of the size bytes held at bytes into buf, as a
// file would: a read past the end is cut short there and sets "file
// truncated". Serves the streams whose bytes live in memory.
file_ptr _oxl_read_held_bytes(const oxl_byte *bytes, oxl_size_type size, oxl_size_type pos, void *buf,
                              file_ptr nbytes);

// Answers taken from the ELF records of an ELF-flavoured handle.
unsigned int _oxl_elf_class_address_bits(const oxl *handle);
int _oxl_elf_addresses_sign_extend(const oxl *handle);
unsigned int _oxl_elf_gp_size(const oxl *handle);
void _oxl_elf_set_gp_size(oxl *handle, unsigned int size);
oxl_vma _oxl_elf_gp_value(const oxl *handle);
void _oxl_elf_set_gp_value(oxl *handle, oxl_vma value);
bool _oxl_elf_use_alternate_machine(oxl *handle, int which);
oxl_size_type _oxl_elf_target_page_size(const oxl_target_ops *target, bool common);
// The ELF writer's segment plan takes a segment record.
bool _oxl_elf_append_segment_record(oxl *handle, unsigned long type, bool flags_valid,
                                    flagword flags, bool at_valid, oxl_vma at,
                                    bool includes_filehdr, bool includes_phdrs,
                                    unsigned int count, asection **secs);
// Defined by the ELF support (the back end's image-from-memory hook).
oxl *_oxl_elf_image_from_memory(const oxl *templ, oxl_vma ehdr_vma, oxl_size_type size,
                                oxl_vma *loadbase,
                                int (*read_memory)(oxl_vma, oxl_byte *, oxl_size_type));
asymbol *_oxl_elf_group_signature(asection *group, asymbol **symbols);
void _oxl_elf_set_group_signature(asection *group, asymbol *symbol);
// The group name %pA shows for a member of a section group, or NULL.
const char *_oxl_elf_group_label(const asection *sec);
void _oxl_elf_unmap_section_mappings(oxl *handle);

// The lock a program installed with oxl_install_lock_hooks (error_state.cpp),
// null until then; once set it stays, so a path taken very often can test it
// inline and skip both oxl_take_lock and oxl_release_lock when it is null.
extern oxl_lock_fn _oxl_lock_hook;

// Gives the new section its id, index and owner, runs the target's hook and
// appends it to the list; a refused section leaves the table again. Inline
// where a reader makes every section of a file.
[[gnu::always_inline]] inline asection *_oxl_finish_new_section_inline(oxl *handle, section_hash_entry *entry,
                                                                        flagword flags) {
  asection *sec = &entry->section;
  sec->name = entry->root.key;
  sec->flags = flags;
  // Looked at once for both ends: hooks installed in between are not
  // released without having been taken.
  const bool locking = _oxl_lock_hook != nullptr;
  if (locking && !oxl_take_lock()) {
    _oxl_hash_remove(&handle->section_htab, &entry->root);
    return nullptr;
  }
  sec->id = _oxl_section_id;
  sec->index = handle->section_count;
  sec->owner = handle;
  if (handle->xvec == nullptr || !handle->xvec->on_new_section(handle, sec)) {
    if (locking) oxl_release_lock();
    _oxl_hash_remove(&handle->section_htab, &entry->root);
    return nullptr;
  }
  _oxl_section_id++;
  handle->section_count++;
  sec->prev = handle->section_last;
  sec->next = nullptr;
  if (handle->section_last != nullptr)
    handle->section_last->next = sec;
  else
    handle->sections = sec;
  handle->section_last = sec;
  if (locking && !oxl_release_lock()) return nullptr;
  return sec;
}

// What _oxl_make_section_with_data does, inline for the ELF reader, which
// makes a section so for every header of every file it reads; with BLOCK,
// one of the blocks _oxl_section_blocks handed out for DATA_SIZE and not
// yet used, the section is made there. READY: the caller has found, for
// the handle it makes many sections of, what the first tests below ask
// (a handle and a name, no output begun, a section table set up), none of
// which what it does in between can undo, so they are not asked again.
[[gnu::always_inline]] inline asection *_oxl_make_section_with_data_inline(oxl *handle, const char *name,
                                                                          std::size_t data_size,
                                                                          std::size_t cleared_size,
                                                                          void *block = nullptr,
                                                                          bool ready = false) {
  if (!ready && (handle == nullptr || name == nullptr || handle->state.output_begun)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  // The section table's constructor only clears the section, so the entry,
  // the section and the cleared part of its record are one block.
  constexpr std::size_t kEntry = sizeof(section_hash_entry);
  static_assert(kEntry % 8 == 0, "the record after the entry is as aligned as the arena's blocks");
  oxl_hash_entry *e = _oxl_hash_defer_add_zeroed(&handle->section_htab, name, kEntry + data_size, sizeof(oxl_hash_entry),
                                                 block, ready);
  if (e == nullptr) return nullptr;
  auto *entry = reinterpret_cast<section_hash_entry *>(e);
  // The section is cleared in stores made here, 256 bytes and the rest:
  // the compiler makes a clearing of its whole size at once a call, which
  // costs a reader more than the stores in every section it makes. The
  // second part's address is passed through an empty asm statement so
  // that the two are not joined into that call again.
  static_assert(sizeof(asection) > 256 && sizeof(asection) - 256 <= 256);
  auto *section_bytes = reinterpret_cast<char *>(&entry->section);
  char *section_tail = section_bytes + 256;
  std::memset(section_bytes, 0, 256);
  asm("" : "+r"(section_tail));
  std::memset(section_tail, 0, sizeof(asection) - 256);
  if (cleared_size != 0) std::memset(reinterpret_cast<char *>(entry) + kEntry, 0, cleared_size);
  if (data_size != 0) entry->section.format_data = reinterpret_cast<char *>(entry) + kEntry;
  entry->section.symbol_pending = 1;
  return _oxl_finish_new_section_inline(handle, entry, 0);
}
