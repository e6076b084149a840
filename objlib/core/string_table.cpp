// The writer-side string table: strings get offsets in insertion order,
// optionally shared between equal strings and optionally preceded by a 2- or
// 4-byte length, and are written out in that order.

#include <cstdlib>
#include <cstring>

#include "oxl.h"
#include "util/arena.h"

// Builds a string table in memory and writes it to a handle. Each added string becomes an entry
// holding its byte offset, and a list from first to last through the entries fixes the order of
// output. Shared strings are also reachable through the hash table, unshared ones through the list
// alone. A table is created, filled by interning, then measured or written, and released last; the
// running size is both the place of the next string and the byte count of the output.
oxl_hash_entry *strtab_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                 const char *key) {
  if (entry == nullptr) entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(strtab_entry)));
  if (entry == nullptr) return nullptr;
  entry = oxl_hash_base_entry_new(entry, table, key);
  auto *e = reinterpret_cast<strtab_entry *>(entry);
  // -1 marks an entry that the hash table has made but intern has not yet placed; real offsets
  // start at 0.
  e->offset = -1;
  e->next = nullptr;
  return entry;
}

oxl_strtab *_oxl_strtab_new() {
  auto *t = static_cast<oxl_strtab *>(oxl_heap_alloc(sizeof(oxl_strtab)));
  if (t == nullptr) return nullptr;
  if (!oxl_hash_table_setup(&t->table, strtab_entry_new, sizeof(strtab_entry))) {
    std::free(t);
    return nullptr;
  }
  t->size = 0;
  t->first = nullptr;
  t->last = nullptr;
  t->length_prefix_size = 0;
  return t;
}

oxl_strtab *_oxl_strtab_new_length_prefixed(bool wide) {
  oxl_strtab *t = _oxl_strtab_new();
  if (t != nullptr) t->length_prefix_size = wide ? 4 : 2;
  return t;
}

void _oxl_strtab_release(oxl_strtab *table) {
  if (table == nullptr) return;
  // Entries and copied keys were allocated from the hash table, the unshared ones included, so
  // none is freed singly.
  oxl_hash_table_release(&table->table);
  std::free(table);
}

std::int64_t _oxl_strtab_intern(oxl_strtab *table, const char *str, bool dedup, bool copy) {
  std::size_t len = std::strlen(str);
  // The prefix holds the length with its NUL; a string that does not fit
  // is refused rather than written with a wrong length.
  if ((table->length_prefix_size == 2 && len + 1 > 0xffff) ||
      (table->length_prefix_size == 4 && len + 1 > 0xffffffffu)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return -1;
  }
  strtab_entry *entry;
  if (dedup) {
    entry = reinterpret_cast<strtab_entry *>(oxl_hash_find(&table->table, str, true, copy));
    if (entry == nullptr) return -1;
    // An entry already placed keeps its first offset, and neither the list nor the size changes.
    if (entry->offset != -1) return entry->offset;
  } else {
    // An unshared entry is not put in the hash table, so a later shared request for the same text
    // does not find it and gets an entry of its own.
    entry = static_cast<strtab_entry *>(oxl_hash_alloc(&table->table, sizeof(strtab_entry)));
    if (entry == nullptr) return -1;
    const char *key = str;
    if (copy) {
      char *dup = static_cast<char *>(oxl_hash_alloc(&table->table, static_cast<unsigned int>(len + 1)));
      if (dup == nullptr) return -1;
      std::memcpy(dup, str, len + 1);
      key = dup;
    }
    entry->root.next = nullptr;
    entry->root.key = key;
    entry->root.hash = 0;
    entry->next = nullptr;
  }
  // The offset names the text, past its prefix. With 2-byte prefixes, "ab" gets offset 2 and
  // brings the size to 5; "c" then gets 7 and brings it to 9.
  entry->offset = static_cast<std::int64_t>(table->size + table->length_prefix_size);
  table->size += len + 1 + table->length_prefix_size;
  if (table->last != nullptr)
    table->last->next = entry;
  else
    table->first = entry;
  table->last = entry;
  return entry->offset;
}

oxl_size_type _oxl_strtab_total_size(const oxl_strtab *table) { return table->size; }

bool _oxl_strtab_write_out(oxl *handle, const oxl_strtab *table) {
  for (const strtab_entry *e = table->first; e != nullptr; e = e->next) {
    // The length is measured again here, so a key interned without copying must stay alive and
    // unchanged until the table is written.
    std::size_t len = std::strlen(e->root.key) + 1;
    if (table->length_prefix_size != 0) {
      oxl_byte prefix[4];
      if (table->length_prefix_size == 2)
        handle->xvec->put_16(len, prefix);
      else
        handle->xvec->put_32(len, prefix);
      if (oxl_write_bytes(prefix, table->length_prefix_size, handle) != table->length_prefix_size)
        return false;
    }
    if (oxl_write_bytes(e->root.key, len, handle) != static_cast<file_ptr>(len)) return false;
  }
  return true;
}
