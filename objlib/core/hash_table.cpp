// The library's string-keyed chained hash table. Entries, copied keys and
// bucket arrays live in the table's arena and are freed with it; users
// extend the entry through their own constructor and entry size.

#include <algorithm>
#include <array>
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
// size (4051 buckets) for each attempt, and an archive member keeps one for
// the whole link; clearing and faulting in 32 KiB for each costs more than
// reading the member, which names a few dozen sections. A table of at least
// kSparseMinBuckets buckets therefore starts with its chain heads in a small
// open-addressed index keyed by bucket number. The chains themselves are
// the same as with the array (an entry goes to the front of its bucket's
// chain), so finds, walks, renames and growth see the same order; the index
// doubles while it stays far smaller than the array, and then the array is
// made from it and used from then on.
constexpr std::uint32_t kSparseMinBuckets = 256;
constexpr std::uint32_t kSparseFirstSlots = 16;
constexpr std::uint32_t kSparseMaxSlots = 256;
constexpr std::uint32_t kNoBucket = 0xffffffffu;  // above every bucket number

struct sparse_slot {
  std::uint32_t bucket;  // kNoBucket while the slot is free
  oxl_hash_entry *head;  // NULL once the bucket's chain has emptied
};

}  // namespace

struct oxl_hash_sparse_heads {
  std::uint32_t capacity;  // a power of two
  std::uint32_t used;      // slots holding a bucket number
  // The slots follow the record.
};

namespace {

sparse_slot *slots_of(oxl_hash_sparse_heads *s) { return reinterpret_cast<sparse_slot *>(s + 1); }

// An index of capacity slots, all free, or NULL.
oxl_hash_sparse_heads *new_sparse(oxl_hash_table *table, std::uint32_t capacity) {
  std::uint64_t bytes = sizeof(oxl_hash_sparse_heads) + std::uint64_t{capacity} * sizeof(sparse_slot);
  auto *s = static_cast<oxl_hash_sparse_heads *>(chunk_arena_alloc(table->memory, bytes));
  if (s == nullptr) return nullptr;
  s->capacity = capacity;
  s->used = 0;
  sparse_slot *slots = slots_of(s);
  for (std::uint32_t i = 0; i < capacity; i++) slots[i] = {kNoBucket, nullptr};
  return s;
}

// The slot of a bucket, or the free slot where it would go.
sparse_slot *probe(oxl_hash_sparse_heads *s, std::uint32_t bucket) {
  sparse_slot *slots = slots_of(s);
  std::uint32_t mask = s->capacity - 1;
  for (std::uint32_t i = bucket & mask;; i = (i + 1) & mask)
    if (slots[i].bucket == bucket || slots[i].bucket == kNoBucket) return &slots[i];
}

// Makes the bucket array from the sparse heads; false when memory is short,
// leaving the table as it was.
bool materialize(oxl_hash_table *table) {
  std::uint64_t bytes = std::uint64_t{table->size} * sizeof(oxl_hash_entry *);
  auto *array = static_cast<oxl_hash_entry **>(chunk_arena_alloc(table->memory, bytes));
  if (array == nullptr) return false;
  std::memset(array, 0, bytes);
  oxl_hash_sparse_heads *s = table->sparse;
  sparse_slot *slots = slots_of(s);
  for (std::uint32_t i = 0; i < s->capacity; i++)
    if (slots[i].bucket != kNoBucket) array[slots[i].bucket] = slots[i].head;
  table->buckets = array;
  table->sparse = nullptr;
  return true;
}

// Room for one more bucket in the sparse heads: a doubled index while it
// stays within a quarter of the array's bytes, else the array itself.
bool widen(oxl_hash_table *table) {
  oxl_hash_sparse_heads *old = table->sparse;
  std::uint64_t capacity = std::uint64_t{old->capacity} * 2;
  if (capacity > kSparseMaxSlots ||
      capacity * sizeof(sparse_slot) * 4 > std::uint64_t{table->size} * sizeof(oxl_hash_entry *))
    return materialize(table);
  oxl_hash_sparse_heads *s = new_sparse(table, static_cast<std::uint32_t>(capacity));
  if (s == nullptr) return materialize(table);
  sparse_slot *slots = slots_of(old);
  for (std::uint32_t i = 0; i < old->capacity; i++) {
    // A bucket whose chain emptied needs no slot.
    if (slots[i].bucket == kNoBucket || slots[i].head == nullptr) continue;
    *probe(s, slots[i].bucket) = slots[i];
    s->used++;
  }
  table->sparse = s;
  return true;
}

// The head of a bucket's chain.
oxl_hash_entry *chain_of(const oxl_hash_table *table, std::uint32_t bucket) {
  if (table->sparse == nullptr) return table->buckets[bucket];
  sparse_slot *slot = probe(table->sparse, bucket);
  return slot->bucket == bucket ? slot->head : nullptr;
}

// Where the head of a bucket's chain is kept, made when missing; NULL when
// memory is short. The place moves when the index widens, so it is asked
// for again after every insertion.
oxl_hash_entry **head_of(oxl_hash_table *table, std::uint32_t bucket) {
  while (table->sparse != nullptr) {
    oxl_hash_sparse_heads *s = table->sparse;
    sparse_slot *slot = probe(s, bucket);
    if (slot->bucket == bucket) return &slot->head;
    // Keep a quarter of the slots free so that probes stay short.
    if ((s->used + 1) * 4 <= s->capacity * 3) {
      slot->bucket = bucket;
      slot->head = nullptr;
      s->used++;
      return &slot->head;
    }
    if (!widen(table)) return nullptr;
  }
  return &table->buckets[bucket];
}

// The place holding the pointer to entry in its chain, or NULL.
oxl_hash_entry **link_to(oxl_hash_table *table, oxl_hash_entry *entry) {
  std::uint32_t bucket = static_cast<std::uint32_t>(entry->hash % table->size);
  oxl_hash_entry **slot;
  if (table->sparse != nullptr) {
    sparse_slot *s = probe(table->sparse, bucket);
    if (s->bucket != bucket) return nullptr;
    slot = &s->head;
  } else {
    slot = &table->buckets[bucket];
  }
  while (*slot != nullptr && *slot != entry) slot = &(*slot)->next;
  return *slot != nullptr ? slot : nullptr;
}

bool holds_no_table(const oxl_hash_table *table) { return _oxl_hash_holds_no_table(table); }

void grow(oxl_hash_table *table) {
  std::uint32_t new_size = prime_above(table->size);
  oxl_hash_entry **fresh = nullptr;
  if (new_size != 0 && (table->sparse == nullptr || materialize(table))) {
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

// The buckets of the sparse heads from `from` on, in ascending order (a
// chain that has emptied included); their number.
std::uint32_t sparse_buckets_from(oxl_hash_sparse_heads *s, std::uint32_t from,
                                  std::uint32_t (&out)[kSparseMaxSlots]) {
  std::uint32_t n = 0;
  sparse_slot *slots = slots_of(s);
  for (std::uint32_t i = 0; i < s->capacity; i++)
    if (slots[i].bucket != kNoBucket && slots[i].bucket >= from) out[n++] = slots[i].bucket;
  std::sort(out, out + n);
  return n;
}

// Calls function on every entry in bucket order, each chain from its head,
// until it returns false. A chain the function starts in a bucket not yet
// reached is visited, as it is when the buckets are an array: the sparse
// order is taken again whenever the index changed under the walk.
bool visit(oxl_hash_table *table, bool (*function)(oxl_hash_entry *, void *), void *data) {
  std::uint32_t i = 0;
  while (i < table->size) {
    if (table->sparse == nullptr) {
      for (oxl_hash_entry *e = table->buckets[i]; e != nullptr; e = e->next)
        if (!function(e, data)) return false;
      i++;
      continue;
    }
    oxl_hash_sparse_heads *s = table->sparse;
    std::uint32_t used = s->used;
    std::uint32_t order[kSparseMaxSlots];
    std::uint32_t n = sparse_buckets_from(s, i, order);
    if (n == 0) return true;
    for (std::uint32_t k = 0; k < n; k++) {
      for (oxl_hash_entry *e = chain_of(table, order[k]); e != nullptr; e = e->next)
        if (!function(e, data)) return false;
      i = order[k] + 1;
      if (table->sparse != s || s->used != used) break;
      if (k + 1 == n) return true;
    }
  }
  return true;
}

// The entry of key in the buckets' chains, or NULL.
oxl_hash_entry *chain_lookup(const oxl_hash_table *table, const char *key, std::uint64_t hash) {
  if (holds_no_table(table)) return nullptr;
  for (oxl_hash_entry *e = chain_of(table, static_cast<std::uint32_t>(hash % table->size)); e != nullptr;
       e = e->next)
    if (e->hash == hash && std::strcmp(e->key, key) == 0) return e;
  return nullptr;
}

// A deferred list this short is searched by comparing keys rather than
// entered: a handle's few sections are mostly looked up by name a few times
// or not at all (size asks for one name a file, a link for a few), and
// comparing a name with a dozen others costs about what hashing that one
// name does, far less than hashing them all.
constexpr std::uint32_t kDeferredSearchLimit = 16;
// A longer list is searched for its first few finds too: a link asks each
// input for three names (its stabs, attributes and dynamic sections), and
// entering the list hashes every name (C++ section names run to a hundred
// characters). Its first search walks the list once and keeps the first
// eight bytes of every key with its entry in one array, which the later
// searches read in order instead of following the list's links from entry
// to entry, each a miss in the cache. After these finds the list is
// entered, so a table asked for many names pays little more than entering
// at once.
constexpr std::uint32_t kLongListSearches = 4;

}  // namespace

// The keys of a long deferred list from its newest entry when the array
// was made (entries deferred since then come before it) to its oldest.
struct oxl_hash_deferred_keys {
  oxl_hash_entry *newest;
  std::uint32_t count;
  // count key_row records follow, newest first.
};

namespace {

struct key_row {
  std::uint64_t prefix;  // the key's first eight bytes, zero after its end
  oxl_hash_entry *entry;
};

key_row *rows_of(oxl_hash_deferred_keys *keys) { return reinterpret_cast<key_row *>(keys + 1); }

std::uint64_t key_prefix(const char *key) {
  std::uint64_t prefix = 0;
  for (unsigned i = 0; i < 8 && key[i] != '\0'; i++) prefix |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
  return prefix;
}

bool same_key(const char *a, const char *b) {
  // Most section names share their first character, few their second.
  return a[0] == b[0] && (a[0] == '\0' || (a[1] == b[1] && std::strcmp(a, b) == 0));
}

// The key array of the whole deferred list, or NULL when memory is short.
oxl_hash_deferred_keys *index_deferred(oxl_hash_table *table) {
  const std::uint64_t bytes = sizeof(oxl_hash_deferred_keys) + std::uint64_t{table->deferred_count} * sizeof(key_row);
  auto *keys = static_cast<oxl_hash_deferred_keys *>(chunk_arena_alloc(table->memory, bytes));
  if (keys == nullptr) return nullptr;
  key_row *rows = rows_of(keys);
  std::uint32_t n = 0;
  for (oxl_hash_entry *e = table->deferred; e != nullptr && n < table->deferred_count; e = e->next)
    rows[n++] = {key_prefix(e->key), e};
  keys->newest = table->deferred;
  keys->count = n;
  return keys;
}

// Whether the deferred list may be searched; *found is then its oldest
// entry of key (the one a lookup finds once the list is entered, as later
// equal keys are entered after it) or NULL. A long list's search is
// counted against its budget.
bool search_deferred(oxl_hash_table *table, const char *key, oxl_hash_entry **found) {
  oxl_hash_entry *oldest = nullptr;
  oxl_hash_entry *e = table->deferred;
  if (table->deferred_count > kDeferredSearchLimit) {
    if (table->deferred_searches >= kLongListSearches) return false;
    table->deferred_searches++;
    if (table->deferred_keys == nullptr) table->deferred_keys = index_deferred(table);
    if (oxl_hash_deferred_keys *keys = table->deferred_keys) {
      for (; e != nullptr && e != keys->newest; e = e->next)
        if (same_key(e->key, key)) oldest = e;
      // Every row is older than the entries deferred after the array was
      // made, and the rows go newest first: the last match is the oldest.
      const std::uint64_t want = key_prefix(key);
      const key_row *rows = rows_of(keys);
      for (std::uint32_t i = 0; i < keys->count; i++)
        if (rows[i].prefix == want && std::strcmp(rows[i].entry->key, key) == 0) oldest = rows[i].entry;
      *found = oldest;
      return true;
    }
  }
  for (; e != nullptr; e = e->next)
    if (same_key(e->key, key)) oldest = e;
  *found = oldest;
  return true;
}

// The list is empty again (entered, cleared or given up).
void forget_deferred(oxl_hash_table *table) {
  table->deferred = nullptr;
  table->deferred_count = 0;
  table->deferred_searches = 0;
  table->deferred_keys = nullptr;
}

// Enters one deferred entry: right after the entry of an equal key, or at
// the head of its bucket with the growth of an addition; false when memory
// is short, the entry left out.
bool enter_one(oxl_hash_table *table, oxl_hash_entry *e) {
  std::uint64_t hash = oxl_hash_string(e->key);
  e->hash = hash;
  if (oxl_hash_entry *existing = chain_lookup(table, e->key, hash)) {
    e->next = existing->next;
    existing->next = e;
    table->count++;
    return true;
  }
  oxl_hash_entry **head = head_of(table, static_cast<std::uint32_t>(hash % table->size));
  if (head == nullptr) return false;
  e->next = *head;
  *head = e;
  table->count++;
  if (!table->frozen && table->count > table->size * 3 / 4) grow(table);
  return true;
}

// Turns a list chained through the entries' next links around.
oxl_hash_entry *reversed(oxl_hash_entry *list) {
  oxl_hash_entry *out = nullptr;
  while (list != nullptr) {
    oxl_hash_entry *next = list->next;
    list->next = out;
    out = list;
    list = next;
  }
  return out;
}

// Enters the deferred entries oldest first, as their additions would have
// been made; on short memory the entries not entered stay deferred.
bool enter_deferred(oxl_hash_table *table) {
  oxl_hash_entry *e = reversed(table->deferred);
  forget_deferred(table);
  while (e != nullptr) {
    oxl_hash_entry *next = e->next;
    if (!enter_one(table, e)) {
      table->deferred = reversed(e);
      for (oxl_hash_entry *left = table->deferred; left != nullptr; left = left->next) table->deferred_count++;
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    e = next;
  }
  return true;
}

// Every operation but the few that understand the deferred list starts here.
bool settle(oxl_hash_table *table) { return table->deferred == nullptr || enter_deferred(table); }

}  // namespace

namespace {

// What each character adds to the hash, its value times 0x20001: one read
// that the step adds straight from memory, where the multiply is made a
// shift, an or and a copy.
constexpr std::array<std::uint64_t, 256> kCharTerms = [] {
  std::array<std::uint64_t, 256> terms{};
  for (unsigned c = 0; c < 256; c++) terms[c] = std::uint64_t{c} * 0x20001;
  return terms;
}();

}  // namespace

std::uint64_t oxl_hash_string(const char *key) {
  // The length is found first by the library's vector scan, so that the
  // characters go through a counted loop four at a time instead of each
  // being tested for the end: a link hashes every global name it reads,
  // C++ names of a hundred characters among them.
  const auto *p = reinterpret_cast<const unsigned char *>(key);
  const std::size_t len = std::strlen(key);
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    h += kCharTerms[p[i]];
    h ^= h >> 2;
    h += kCharTerms[p[i + 1]];
    h ^= h >> 2;
    h += kCharTerms[p[i + 2]];
    h ^= h >> 2;
    h += kCharTerms[p[i + 3]];
    h ^= h >> 2;
  }
  for (; i < len; i++) {
    h += kCharTerms[p[i]];
    h ^= h >> 2;
  }
  h += static_cast<std::uint32_t>(static_cast<std::uint32_t>(len) * 0x20001u);
  h ^= h >> 2;
  return h;
}

namespace {

// Sets up a table of size buckets (0 counts as 1) in the memory it has been
// given; false, with nothing taken from the memory, when that is exhausted.
bool setup_in_memory(oxl_hash_table *table, oxl_hash_entry_ctor newfunc, unsigned int entsize, unsigned int size) {
  table->buckets = nullptr;
  table->sparse = nullptr;
  forget_deferred(table);
  // A count of 0 still gets one bucket, so that every key has a bucket.
  if (size == 0) size = 1;
  if (size >= kSparseMinBuckets) table->sparse = new_sparse(table, kSparseFirstSlots);
  if (table->sparse == nullptr) {
    std::uint64_t bytes = std::uint64_t{size} * sizeof(oxl_hash_entry *);
    table->buckets = static_cast<oxl_hash_entry **>(chunk_arena_alloc(table->memory, bytes));
    if (table->buckets == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    std::memset(table->buckets, 0, bytes);
  }
  table->newfunc = newfunc;
  table->size = size;
  table->count = 0;
  table->entsize = entsize;
  table->frozen = 0;
  return true;
}

}  // namespace

bool oxl_hash_table_setup_sized(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                                unsigned int entsize, unsigned int size) {
  table->memory = chunk_arena_create();
  table->borrows_memory = 0;
  if (table->memory == nullptr) {
    table->buckets = nullptr;
    table->sparse = nullptr;
    forget_deferred(table);
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  if (!setup_in_memory(table, newfunc, entsize, size)) {
    chunk_arena_destroy(table->memory);
    table->memory = nullptr;
    return false;
  }
  return true;
}

bool _oxl_hash_table_setup_in(oxl_hash_table *table, oxl_hash_entry_ctor newfunc, unsigned int entsize,
                              chunk_arena *memory) {
  table->memory = memory;
  table->borrows_memory = 1;
  if (memory != nullptr && setup_in_memory(table, newfunc, entsize, default_bucket_count)) return true;
  if (memory == nullptr) oxl_set_error(OXL_E_OUT_OF_MEMORY);
  table->memory = nullptr;
  table->borrows_memory = 0;
  table->buckets = nullptr;
  table->sparse = nullptr;
  forget_deferred(table);
  return false;
}

bool oxl_hash_table_setup(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                          unsigned int entsize) {
  return oxl_hash_table_setup_sized(table, newfunc, entsize, default_bucket_count);
}

void oxl_hash_table_release(oxl_hash_table *table) {
  if (table->memory != nullptr && !table->borrows_memory) chunk_arena_destroy(table->memory);
  table->borrows_memory = 0;
  table->sparse = nullptr;
  forget_deferred(table);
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
  // Only deferred entries: a short list is searched without a hash.
  if (!create && table->count == 0 && table->deferred != nullptr) {
    oxl_hash_entry *found;
    if (search_deferred(table, key, &found)) return found;
  }
  return _oxl_hash_find_hashed(table, key, oxl_hash_string(key), create, copy);
}

oxl_hash_entry *_oxl_hash_find_hashed(oxl_hash_table *table, const char *key, std::uint64_t h, bool create,
                                      bool copy) {
  if (key == nullptr) {
    _oxl_report_assertion("hash", __LINE__);
    return nullptr;
  }
  // A released table (its handle's cached data dropped) holds nothing.
  if (holds_no_table(table)) {
    if (create) oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (oxl_hash_entry *e = _oxl_hash_lookup(table, key, h)) return e;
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

oxl_hash_entry *_oxl_hash_lookup(oxl_hash_table *table, const char *key, std::uint64_t hash) {
  if (table->deferred != nullptr) {
    // An entered entry of the key comes before every deferred one.
    oxl_hash_entry *found;
    if (search_deferred(table, key, &found)) {
      oxl_hash_entry *entered = chain_lookup(table, key, hash);
      return entered != nullptr ? entered : found;
    }
    if (!enter_deferred(table)) return nullptr;
  }
  return chain_lookup(table, key, hash);
}

oxl_hash_entry *_oxl_hash_defer_add(oxl_hash_table *table, const char *key) {
  if (holds_no_table(table)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  oxl_hash_entry *e = table->newfunc(nullptr, table, key);
  if (e == nullptr) return nullptr;
  return _oxl_hash_defer_entry(table, e, key);
}

bool _oxl_hash_enter_deferred(oxl_hash_table *table) { return settle(table); }

oxl_hash_entry *oxl_hash_add(oxl_hash_table *table, const char *key, std::uint64_t hash) {
  if (holds_no_table(table)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (!settle(table)) return nullptr;
  oxl_hash_entry *e = table->newfunc(nullptr, table, key);
  if (e == nullptr) return nullptr;
  oxl_hash_entry **head = head_of(table, static_cast<std::uint32_t>(hash % table->size));
  if (head == nullptr) return nullptr;
  e->key = key;
  e->hash = hash;
  e->next = *head;
  *head = e;
  table->count++;
  if (!table->frozen && table->count > table->size * 3 / 4) grow(table);
  return e;
}

void oxl_hash_rename(oxl_hash_table *table, const char *key, oxl_hash_entry *entry) {
  settle(table);
  oxl_hash_entry **slot = link_to(table, entry);
  if (slot == nullptr)
    OXL_INTERNAL_ERROR_AT("hash",
                       "void oxl_hash_rename(struct oxl_hash_table *, const char *, struct "
                       "oxl_hash_entry *)");
  *slot = entry->next;
  entry->key = key;
  entry->hash = oxl_hash_string(key);
  oxl_hash_entry **head = head_of(table, static_cast<std::uint32_t>(entry->hash % table->size));
  if (head == nullptr)
    OXL_INTERNAL_ERROR_AT("hash",
                       "void oxl_hash_rename(struct oxl_hash_table *, const char *, struct "
                       "oxl_hash_entry *)");
  entry->next = *head;
  *head = entry;
}

void oxl_hash_replace(oxl_hash_table *table, oxl_hash_entry *old_entry,
                      oxl_hash_entry *new_entry) {
  settle(table);
  oxl_hash_entry **slot = link_to(table, old_entry);
  if (slot == nullptr)
    OXL_INTERNAL_ERROR_AT("hash",
                       "void oxl_hash_replace(struct oxl_hash_table *, struct oxl_hash_entry "
                       "*, struct oxl_hash_entry *)");
  *slot = new_entry;
}

void _oxl_hash_remove(oxl_hash_table *table, oxl_hash_entry *entry) {
  if (holds_no_table(table)) return;
  // A deferred entry (a refused new section is the newest) just leaves
  // the list.
  for (oxl_hash_entry **link = &table->deferred; *link != nullptr; link = &(*link)->next)
    if (*link == entry) {
      *link = entry->next;
      table->deferred_count--;
      // The key array may hold the entry.
      table->deferred_keys = nullptr;
      return;
    }
  settle(table);
  oxl_hash_entry **slot = link_to(table, entry);
  if (slot == nullptr) return;
  *slot = entry->next;
  table->count--;
}

void _oxl_hash_clear(oxl_hash_table *table) {
  forget_deferred(table);
  if (table->count != 0) {
    if (table->sparse != nullptr) {
      oxl_hash_sparse_heads *s = table->sparse;
      sparse_slot *slots = slots_of(s);
      for (std::uint32_t i = 0; i < s->capacity; i++) slots[i] = {kNoBucket, nullptr};
      s->used = 0;
    } else if (table->buckets != nullptr) {
      std::memset(table->buckets, 0, sizeof(oxl_hash_entry *) * table->size);
    }
  }
  table->count = 0;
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
  settle(table);
  std::uint32_t was_frozen = table->frozen;
  table->frozen = 1;
  visit(table, function, data);
  table->frozen = was_frozen;
}

void _oxl_hash_visit(oxl_hash_table *table, bool (*function)(oxl_hash_entry *, void *),
                     void *data) {
  if (!holds_no_table(table) && settle(table)) visit(table, function, data);
}

oxl_hash_entry **_oxl_hash_bucket_array(oxl_hash_table *table) {
  if (!settle(table)) return nullptr;
  if (table->sparse != nullptr && !materialize(table)) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  return table->buckets;
}

unsigned int _oxl_hash_size_for(std::uint64_t count) {
  if (count > std::uint64_t{0xffffffff} / 4) return 0;
  return prime_above(count * 4 / 3);
}

unsigned int oxl_hash_default_size_set(unsigned int count) {
  std::uint64_t wanted = count == 0 ? 1 : count;
  if (wanted > 0x4000000) wanted = 0x4000000;
  std::uint32_t p = prime_above(wanted - 1);
  if (p != 0) default_bucket_count = p;
  return default_bucket_count;
}
