// The string-table builder of ELF output: strings get small indices while a
// file is being made, references are counted, and layout drops strings no
// one refers to and stores a string that ends another inside it.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"

namespace {

constexpr std::uint64_t kInitialCapacity = 64;

void report(int line) { _oxl_report_assertion("elf-strtab", line); }

// Compares two strings from their last characters backwards, by unsigned
// byte value; over an equal part the shorter string comes first, so every
// string sorts right before the strings that end with it.
bool suffix_before(const elf_string_table_entry *a, const elf_string_table_entry *b) {
  const auto *s1 = reinterpret_cast<const unsigned char *>(a->root.key) + a->len;
  const auto *s2 = reinterpret_cast<const unsigned char *>(b->root.key) + b->len;
  std::int32_t n = std::min(a->len, b->len);
  for (std::int32_t i = 0; i < n; i++) {
    unsigned c1 = *--s1;
    unsigned c2 = *--s2;
    if (c1 != c2) return c1 < c2;
  }
  return a->len < b->len;
}

// A string to be laid out with its last sixteen characters (up to its
// start) packed last-first into two numbers, zeros after a shorter
// string's first character: ordering by the numbers orders by those
// characters read backwards with the shorter string first, so the full
// comparison is only needed between strings that end in the same sixteen.
struct suffix_sort_key {
  std::uint64_t last8;     // the last eight characters
  std::uint64_t before8;   // the eight before them
  elf_string_table_entry *entry;
};

// Characters [from, from + 8) counted from the end, packed last-first: a
// little-endian load of the eight bytes that end there puts the last of
// them highest.
std::uint64_t packed_from_end(const elf_string_table_entry *e, std::int32_t from) {
  const auto *s = reinterpret_cast<const unsigned char *>(e->root.key);
  const std::int32_t end = e->len - from;
  if (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s + end - 8, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  std::uint64_t packed = 0;
  for (std::int32_t i = 0; i < end; i++) packed |= std::uint64_t{s[end - 1 - i]} << (56 - 8 * i);
  return packed;
}

suffix_sort_key key_of(elf_string_table_entry *e) {
  return suffix_sort_key{packed_from_end(e, 0), packed_from_end(e, 8), e};
}

bool key_before(const suffix_sort_key &a, const suffix_sort_key &b) {
  if (a.last8 != b.last8) return a.last8 < b.last8;
  if (a.before8 != b.before8) return a.before8 < b.before8;
  return suffix_before(a.entry, b.entry);
}

}  // namespace

oxl_hash_entry *_oxl_elf_strtab_entry_new(oxl_hash_entry *entry, oxl_hash_table *table, const char *key) {
  if (entry == nullptr) entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(elf_string_table_entry)));
  if (entry == nullptr) return nullptr;
  entry = oxl_hash_base_entry_new(entry, table, key);
  auto *e = reinterpret_cast<elf_string_table_entry *>(entry);
  e->len = 0;
  e->refcount = 0;
  e->u.index = ~std::uint64_t{0};
  return entry;
}

elf_string_table_builder *_oxl_elf_strtab_new() {
  auto *tab = static_cast<elf_string_table_builder *>(oxl_heap_alloc(sizeof(elf_string_table_builder)));
  if (tab == nullptr) return nullptr;
  if (!oxl_hash_table_setup(&tab->table, _oxl_elf_strtab_entry_new, sizeof(elf_string_table_entry))) {
    std::free(tab);
    return nullptr;
  }
  tab->count = 1;
  tab->capacity = kInitialCapacity;
  tab->finished_size = 0;
  tab->array = static_cast<elf_string_table_entry **>(
      oxl_heap_alloc_zeroed(kInitialCapacity * sizeof(elf_string_table_entry *)));
  if (tab->array == nullptr) {
    oxl_hash_table_release(&tab->table);
    std::free(tab);
    return nullptr;
  }
  return tab;
}

void _oxl_elf_strtab_release(elf_string_table_builder *tab) {
  if (tab == nullptr) return;
  oxl_hash_table_release(&tab->table);
  std::free(tab->array);
  std::free(tab);
}

std::uint64_t _oxl_elf_strtab_insert_hashed(elf_string_table_builder *tab, const char *str, std::uint64_t hash,
                                            bool copy) {
  if (*str == '\0') return 0;
  if (tab->finished_size != 0) report(__LINE__);
  auto *entry =
      reinterpret_cast<elf_string_table_entry *>(_oxl_hash_find_hashed(&tab->table, str, hash, true, copy));
  if (entry == nullptr) return ELF_STRTAB_FAILED;
  entry->refcount++;
  if (entry->len != 0) return entry->u.index;
  std::size_t len = std::strlen(str) + 1;
  // A string this long cannot be measured by the signed length field; the
  // name fields of the file could not reach past it either.
  if (len > 0x7ffffffe) {
    report(__LINE__);
    entry->refcount--;
    oxl_set_error(OXL_E_TOO_BIG);
    return ELF_STRTAB_FAILED;
  }
  entry->len = static_cast<std::int32_t>(len);
  if (tab->count == tab->capacity) {
    std::uint64_t capacity = tab->capacity * 2;
    auto *array = static_cast<elf_string_table_entry **>(
        oxl_heap_resize_or_release(tab->array, capacity * sizeof(elf_string_table_entry *)));
    tab->array = array;
    if (array == nullptr) return ELF_STRTAB_FAILED;
    tab->capacity = capacity;
  }
  entry->u.index = tab->count;
  tab->array[tab->count++] = entry;
  return entry->u.index;
}

void _oxl_elf_strtab_ref(elf_string_table_builder *tab, std::uint64_t idx) {
  if (idx == 0 || idx == ELF_STRTAB_FAILED) return;
  if (tab->finished_size != 0) report(__LINE__);
  if (idx >= tab->count) {
    report(__LINE__);
    return;
  }
  tab->array[idx]->refcount++;
}

void _oxl_elf_strtab_unref(elf_string_table_builder *tab, std::uint64_t idx) {
  if (idx == 0 || idx == ELF_STRTAB_FAILED) return;
  if (tab->finished_size != 0) report(__LINE__);
  if (idx >= tab->count) {
    report(__LINE__);
    return;
  }
  if (tab->array[idx]->refcount == 0) report(__LINE__);
  tab->array[idx]->refcount--;
}

std::uint32_t _oxl_elf_strtab_refs_of(elf_string_table_builder *tab, std::uint64_t idx) {
  return tab->array[idx]->refcount;
}

void _oxl_elf_strtab_clear_refs(elf_string_table_builder *tab) {
  for (std::uint64_t i = 1; i < tab->count; i++) tab->array[i]->refcount = 0;
}

elf_strtab_snapshot_record *_oxl_elf_strtab_snapshot(elf_string_table_builder *tab) {
  auto *saved = static_cast<elf_strtab_snapshot_record *>(oxl_heap_alloc(tab->count * 4 + 12));
  if (saved == nullptr) return nullptr;
  saved->count = tab->count;
  for (std::uint64_t i = 1; i < tab->count; i++) saved->refcount[i - 1] = tab->array[i]->refcount;
  return saved;
}

void _oxl_elf_strtab_rollback(elf_string_table_builder *tab, elf_strtab_snapshot_record *saved) {
  if (tab->finished_size != 0) report(__LINE__);
  std::uint64_t count = saved != nullptr ? saved->count : 1;
  if (count > tab->count) {
    report(__LINE__);
    count = tab->count;
  }
  for (std::uint64_t i = 1; i < count; i++) tab->array[i]->refcount = saved->refcount[i - 1];
  for (std::uint64_t i = count; i < tab->count; i++) {
    tab->array[i]->refcount = 0;
    tab->array[i]->len = 0;
    tab->array[i] = nullptr;
  }
  tab->count = count;
}

std::uint64_t _oxl_elf_strtab_total_size(const elf_string_table_builder *tab) {
  return tab->finished_size != 0 ? tab->finished_size : tab->count;
}

std::uint64_t _oxl_elf_strtab_count(const elf_string_table_builder *tab) { return tab->count; }

void _oxl_elf_strtab_finish(elf_string_table_builder *tab) {
  auto *sorted = static_cast<suffix_sort_key *>(oxl_heap_alloc(tab->count * sizeof(suffix_sort_key)));
  std::uint64_t n = 0;
  for (std::uint64_t i = 1; i < tab->count; i++) {
    elf_string_table_entry *e = tab->array[i];
    if (e->refcount == 0) {
      e->len = 0;
      continue;
    }
    e->len--;
    if (sorted != nullptr) sorted[n++] = key_of(e);
  }
  if (sorted == nullptr) {
    // Without room to sort, every string keeps bytes of its own.
    for (std::uint64_t i = 1; i < tab->count; i++)
      if (tab->array[i]->refcount != 0) tab->array[i]->len++;
  } else {
    std::sort(sorted, sorted + n, key_before);
    elf_string_table_entry *holder = nullptr;
    for (std::uint64_t k = n; k-- > 0;) {
      elf_string_table_entry *e = sorted[k].entry;
      e->len++;
      if (holder != nullptr && e->len < holder->len &&
          std::memcmp(e->root.key, holder->root.key + holder->len - e->len, e->len - 1) == 0) {
        e->u.holder = holder;
        e->len = -e->len;
      } else {
        holder = e;
      }
    }
    std::free(sorted);
  }
  std::uint64_t offset = 1;
  for (std::uint64_t i = 1; i < tab->count; i++) {
    elf_string_table_entry *e = tab->array[i];
    if (e->refcount == 0 || e->len <= 0) continue;
    e->u.offset = offset;
    offset += static_cast<std::uint64_t>(e->len);
  }
  tab->finished_size = offset;
  for (std::uint64_t i = 1; i < tab->count; i++) {
    elf_string_table_entry *e = tab->array[i];
    if (e->refcount == 0 || e->len >= 0) continue;
    elf_string_table_entry *holder = e->u.holder;
    e->u.offset = holder->u.offset + static_cast<std::uint64_t>(holder->len) + static_cast<std::int64_t>(e->len);
  }
}

std::uint64_t _oxl_elf_strtab_offset_of(elf_string_table_builder *tab, std::uint64_t idx) {
  if (idx == 0) return 0;
  if (idx >= tab->count) {
    report(__LINE__);
    return 0;
  }
  if (tab->finished_size == 0) report(__LINE__);
  elf_string_table_entry *e = tab->array[idx];
  if (e->refcount == 0) report(__LINE__);
  e->refcount--;
  return e->u.offset;
}

const char *_oxl_elf_strtab_string_at(elf_string_table_builder *tab, std::uint64_t idx, std::uint64_t *offset) {
  if (idx == 0) return nullptr;
  if (idx >= tab->count) {
    report(__LINE__);
    return nullptr;
  }
  if (tab->finished_size == 0) report(__LINE__);
  elf_string_table_entry *e = tab->array[idx];
  if (e->refcount == 0) return nullptr;
  if (offset != nullptr) *offset = e->u.offset;
  return e->root.key;
}

bool _oxl_elf_strtab_emit(oxl *handle, elf_string_table_builder *tab) {
  std::uint64_t written = 1;
  if (oxl_write_bytes("", 1, handle) != 1) return false;
  for (std::uint64_t i = 1; i < tab->count; i++) {
    elf_string_table_entry *e = tab->array[i];
    if (e->refcount != 0) report(__LINE__);
    if (e->len <= 0) continue;
    auto len = static_cast<std::uint64_t>(e->len);
    if (oxl_write_bytes(e->root.key, len, handle) != static_cast<file_ptr>(len)) return false;
    written += len;
  }
  if (written != tab->finished_size) report(__LINE__);
  return true;
}

bool elf_strtab_fits_name_fields(const elf_string_table_builder *tab) {
  if (_oxl_elf_strtab_total_size(tab) <= 0xffffffffu) return true;
  oxl_set_error(OXL_E_TOO_BIG);
  return false;
}

std::uint64_t _oxl_elf_strtab_insert(elf_string_table_builder *tab, const char *str, bool copy) {
  if (*str == '\0') return 0;
  return _oxl_elf_strtab_insert_hashed(tab, str, oxl_hash_string(str), copy);
}
