// The library's string-keyed chained hash table. Entries, copied keys and
// bucket arrays live in the table's arena and are freed with it; users
// extend the entry through their own constructor and entry size.

#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "util/arena.h"

namespace {

// The largest prime below each power of two from 2^5 to 2^32.
constexpr std::uint32_t hash_primes[] = {
    31,        61,        127,       251,       509,        1021,       2039,
    4093,      8191,      16381,     32749,     65521,      131071,     262139,
    524287,    1048573,   2097143,   4194301,   8388593,    16777213,   33554393,
    67108859,  134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u,
};

unsigned int default_bucket_count = 4051;

// The smallest prime of the table greater than n, or 0 when there is none.
std::uint32_t prime_above(std::uint64_t n) {
  for (std::uint32_t p : hash_primes)
    if (p > n) return p;
  return 0;
}

// Format detection gives every handle a fresh section table of the default
// size (4051 buckets) for each snapshot; allocating and clearing 32 KiB for
// every member of a large archive costs more than reading the member. A
// released table of at least this many buckets therefore keeps its arena
// and bucket array for the next table of its size, and clears only the
// buckets it used, as long as it used few and never grew.
constexpr std::uint32_t kReuseMinBuckets = 1024;
constexpr std::uint32_t kTouchLog = 32;

}  // namespace

struct oxl_hash_reuse {
  oxl_hash_entry **buckets;  // the table's first bucket array
  std::uint32_t size;
  std::uint32_t touched_count;  // beyond kTouchLog: any bucket may be in use
  std::uint32_t touched[kTouchLog];
  void *mark;  // the arena is freed back to here, keeping the array
};

namespace {

// One released table body per thread, ready for the next table.
struct spare_table {
  chunk_arena *memory = nullptr;
  oxl_hash_reuse *reuse = nullptr;
  ~spare_table() { chunk_arena_destroy(memory); }
};
thread_local spare_table spare;

void note_bucket(oxl_hash_table *table, std::uint32_t idx) {
  oxl_hash_reuse *r = table->reuse;
  if (r == nullptr) return;
  if (r->touched_count < kTouchLog) r->touched[r->touched_count] = idx;
  if (r->touched_count <= kTouchLog) r->touched_count++;
}

// Takes the spare body when it has the size asked for.
bool take_spare(oxl_hash_table *table, std::uint32_t size) {
  if (spare.memory == nullptr || spare.reuse->size != size) return false;
  table->memory = spare.memory;
  table->buckets = spare.reuse->buckets;
  table->reuse = spare.reuse;
  table->reuse->touched_count = 0;
  spare.memory = nullptr;
  spare.reuse = nullptr;
  return true;
}

// Keeps a released table's body as the spare when it can be cleared
// cheaply; false when the caller must free it.
bool keep_as_spare(oxl_hash_table *table) {
  oxl_hash_reuse *r = table->reuse;
  if (r == nullptr || spare.memory != nullptr || table->buckets != r->buckets || table->size != r->size ||
      r->touched_count > kTouchLog)
    return false;
  for (std::uint32_t i = 0; i < r->touched_count; i++) r->buckets[r->touched[i]] = nullptr;
  chunk_arena_release_to(table->memory, r->mark);
  r->mark = chunk_arena_alloc(table->memory, 1);
  if (r->mark == nullptr) return false;
  spare.memory = table->memory;
  spare.reuse = r;
  return true;
}

void grow(oxl_hash_table *table) {
  std::uint32_t new_size = prime_above(table->size);
  oxl_hash_entry **fresh = nullptr;
  if (new_size != 0) {
    std::uint64_t bytes = std::uint64_t{new_size} * sizeof(oxl_hash_entry *);
    fresh = static_cast<oxl_hash_entry **>(chunk_arena_alloc(table->memory, bytes));
  }
  if (fresh == nullptr) {
    // Keep working with longer chains.
    table->frozen = 1;
    return;
  }
  std::memset(fresh, 0, std::uint64_t{new_size} * sizeof(oxl_hash_entry *));
  for (std::uint32_t i = 0; i < table->size; i++) {
    oxl_hash_entry *chain = table->buckets[i];
    while (chain != nullptr) {
      // Entries of equal hash (equal keys) move together and keep their order.
      oxl_hash_entry *run_end = chain;
      while (run_end->next != nullptr && run_end->next->hash == chain->hash) run_end = run_end->next;
      oxl_hash_entry *rest = run_end->next;
      std::uint32_t idx = static_cast<std::uint32_t>(chain->hash % new_size);
      run_end->next = fresh[idx];
      fresh[idx] = chain;
      chain = rest;
    }
  }
  table->buckets = fresh;
  table->size = new_size;
}

}  // namespace

std::uint64_t oxl_hash_string(const char *key) {
  std::uint64_t h = 0;
  std::size_t len = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; p++) {
    h += std::uint64_t{*p} * 0x20001;
    h ^= h >> 2;
    len++;
  }
  h += static_cast<std::uint32_t>(static_cast<std::uint32_t>(len) * 0x20001u);
  h ^= h >> 2;
  return h;
}

bool oxl_hash_table_setup_sized(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                                unsigned int entsize, unsigned int size) {
  table->reuse = nullptr;
  if (size >= kReuseMinBuckets && take_spare(table, size)) {
    table->newfunc = newfunc;
    table->size = size;
    table->count = 0;
    table->entsize = entsize;
    table->frozen = 0;
    return true;
  }
  table->memory = chunk_arena_create();
  if (table->memory == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  // A count of 0 still gets one bucket, so that every key has a bucket.
  if (size == 0) size = 1;
  std::uint64_t bytes = std::uint64_t{size} * sizeof(oxl_hash_entry *);
  table->buckets = static_cast<oxl_hash_entry **>(chunk_arena_alloc(table->memory, bytes));
  if (table->buckets == nullptr) {
    chunk_arena_destroy(table->memory);
    table->memory = nullptr;
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  std::memset(table->buckets, 0, bytes);
  if (size >= kReuseMinBuckets) {
    // Without room for the record the table is simply not reused.
    auto *r = static_cast<oxl_hash_reuse *>(chunk_arena_alloc(table->memory, sizeof(oxl_hash_reuse)));
    void *mark = r != nullptr ? chunk_arena_alloc(table->memory, 1) : nullptr;
    if (mark != nullptr) {
      r->buckets = table->buckets;
      r->size = size;
      r->touched_count = 0;
      r->mark = mark;
      table->reuse = r;
    }
  }
  table->newfunc = newfunc;
  table->size = size;
  table->count = 0;
  table->entsize = entsize;
  table->frozen = 0;
  return true;
}

bool oxl_hash_table_setup(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                          unsigned int entsize) {
  return oxl_hash_table_setup_sized(table, newfunc, entsize, default_bucket_count);
}

void oxl_hash_table_release(oxl_hash_table *table) {
  if (table->memory != nullptr && !keep_as_spare(table)) chunk_arena_destroy(table->memory);
  table->reuse = nullptr;
  table->memory = nullptr;
  table->buckets = nullptr;
  table->size = 0;
  table->count = 0;
}

oxl_hash_entry *oxl_hash_find(oxl_hash_table *table, const char *key, bool create, bool copy) {
  if (key == nullptr) {
    _oxl_report_assertion("hash", __LINE__);
    return nullptr;
  }
  // A released table (its handle's cached data dropped) holds nothing.
  if (table->buckets == nullptr || table->size == 0) {
    if (create) oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  std::uint64_t h = oxl_hash_string(key);
  for (oxl_hash_entry *e = table->buckets[h % table->size]; e != nullptr; e = e->next)
    if (e->hash == h && std::strcmp(e->key, key) == 0) return e;
  if (!create) return nullptr;
  if (copy) {
    std::size_t len = std::strlen(key) + 1;
    char *dup = static_cast<char *>(oxl_hash_alloc(table, static_cast<unsigned int>(len)));
    if (dup == nullptr) return nullptr;
    std::memcpy(dup, key, len);
    key = dup;
  }
  oxl_hash_entry *e = oxl_hash_add(table, key, h);
  if (e == nullptr) oxl_set_error(OXL_E_OUT_OF_MEMORY);
  return e;
}

oxl_hash_entry *oxl_hash_add(oxl_hash_table *table, const char *key, std::uint64_t hash) {
  if (table->buckets == nullptr || table->size == 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  oxl_hash_entry *e = table->newfunc(nullptr, table, key);
  if (e == nullptr) return nullptr;
  e->key = key;
  e->hash = hash;
  std::uint32_t idx = static_cast<std::uint32_t>(hash % table->size);
  e->next = table->buckets[idx];
  table->buckets[idx] = e;
  note_bucket(table, idx);
  table->count++;
  if (!table->frozen && table->count > table->size * 3 / 4) grow(table);
  return e;
}

void oxl_hash_rename(oxl_hash_table *table, const char *key, oxl_hash_entry *entry) {
  oxl_hash_entry **slot = &table->buckets[entry->hash % table->size];
  while (*slot != nullptr && *slot != entry) slot = &(*slot)->next;
  if (*slot == nullptr)
    OXL_INTERNAL_ERROR_AT("hash",
                       "void oxl_hash_rename(struct oxl_hash_table *, const char *, struct "
                       "oxl_hash_entry *)");
  *slot = entry->next;
  entry->key = key;
  entry->hash = oxl_hash_string(key);
  std::uint32_t idx = static_cast<std::uint32_t>(entry->hash % table->size);
  entry->next = table->buckets[idx];
  table->buckets[idx] = entry;
  note_bucket(table, idx);
}

void oxl_hash_replace(oxl_hash_table *table, oxl_hash_entry *old_entry,
                      oxl_hash_entry *new_entry) {
  oxl_hash_entry **slot = &table->buckets[old_entry->hash % table->size];
  while (*slot != nullptr && *slot != old_entry) slot = &(*slot)->next;
  if (*slot == nullptr)
    OXL_INTERNAL_ERROR_AT("hash",
                       "void oxl_hash_replace(struct oxl_hash_table *, struct oxl_hash_entry "
                       "*, struct oxl_hash_entry *)");
  *slot = new_entry;
}

void _oxl_hash_remove(oxl_hash_table *table, oxl_hash_entry *entry) {
  if (table->buckets == nullptr || table->size == 0) return;
  oxl_hash_entry **slot = &table->buckets[entry->hash % table->size];
  while (*slot != nullptr && *slot != entry) slot = &(*slot)->next;
  if (*slot == nullptr) return;
  *slot = entry->next;
  table->count--;
}

void *oxl_hash_alloc(oxl_hash_table *table, unsigned int size) {
  void *p = chunk_arena_alloc(table->memory, size != 0 ? size : 8);
  if (p == nullptr && size != 0) oxl_set_error(OXL_E_OUT_OF_MEMORY);
  return p;
}

oxl_hash_entry *oxl_hash_base_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                        const char *) {
  if (entry != nullptr) return entry;
  return static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(oxl_hash_entry)));
}

void oxl_hash_walk(oxl_hash_table *table, bool (*function)(oxl_hash_entry *, void *),
                   void *data) {
  std::uint32_t was_frozen = table->frozen;
  table->frozen = 1;
  for (std::uint32_t i = 0; i < table->size; i++)
    for (oxl_hash_entry *e = table->buckets[i]; e != nullptr; e = e->next)
      if (!function(e, data)) {
        table->frozen = was_frozen;
        return;
      }
  table->frozen = was_frozen;
}

unsigned int oxl_hash_default_size_set(unsigned int count) {
  std::uint64_t wanted = count == 0 ? 1 : count;
  if (wanted > 0x4000000) wanted = 0x4000000;
  std::uint32_t p = prime_above(wanted - 1);
  if (p != 0) default_bucket_count = p;
  return default_bucket_count;
}
