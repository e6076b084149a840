// Open-addressing hash table with double hashing over prime-sized slot
// arrays, and the hash functions callers give it.
#include "util/open_hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/xmalloc.h"

namespace {

// One row per table size. The remainders by the prime and by the prime less
// two (the probe step) are taken with precomputed 64-bit reciprocals: for a
// 32-bit dividend, the low 64 bits of reciprocal x dividend, multiplied by
// the divisor, carry the exact remainder in their high 64 bits.
struct prime_row {
  std::uint32_t prime;
  std::uint32_t shift;  // ceil(log2 prime) - 1
  std::uint64_t inverse;
  std::uint64_t inverse_less_two;
};

// This is 2^64 / d rounded up, for the odd divisors used here. Dividing UINT64_MAX avoids the
// constant 2^64, which does not fit in 64 bits.
constexpr std::uint64_t reciprocal(std::uint32_t d) { return UINT64_MAX / d + 1; }

constexpr std::uint32_t shift_of(std::uint32_t p) {
  std::uint32_t bits = 0;
  while (bits < 32 && (std::uint64_t{1} << bits) < p)
    ++bits;
  return bits - 1;
}

constexpr prime_row row(std::uint32_t p) { return {p, shift_of(p), reciprocal(p), reciprocal(p - 2)}; }

// The rows must stay in ascending order, because open_hash_prime_index_for searches them by
// halving. Each prime is about twice the one before it, so growth by one row roughly doubles the
// array.
constexpr prime_row prime_table[] = {
    row(7),         row(13),        row(31),        row(61),        row(127),
    row(251),       row(509),       row(1021),      row(2039),      row(4093),
    row(8191),      row(16381),     row(32749),     row(65521),     row(131071),
    row(262139),    row(524287),    row(1048573),   row(2097143),   row(4194301),
    row(8388593),   row(16777213),  row(33554393),  row(67108859),  row(134217689),
    row(268435399), row(536870909), row(1073741789), row(2147483647), row(4294967291u),
};
constexpr std::uint32_t prime_count = sizeof prime_table / sizeof prime_table[0];
static_assert(prime_count == 30);
static_assert(prime_table[0].shift == 2 && prime_table[29].shift == 31);

inline std::uint32_t exact_mod(std::uint32_t x, std::uint64_t inverse, std::uint32_t divisor) {
  // The product is meant to wrap: what is left is the fraction of x / divisor, scaled by 2^64. For
  // x = 10 and divisor 7 it is about 3/7 of 2^64, and multiplying by 7 brings out the remainder 3.
  // The second product needs 128 bits.
  std::uint64_t low = inverse * x;
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * divisor) >> 64);
}

inline std::size_t first_probe(const open_hash_table *t, std::uint32_t h) {
  const prime_row &r = prime_table[t->prime_index];
  return exact_mod(h, r.inverse, r.prime);
}

inline std::size_t probe_step(const open_hash_table *t, std::uint32_t h) {
  const prime_row &r = prime_table[t->prime_index];
  // The result lies between 1 and prime - 2. It is therefore not zero and shares no factor with
  // the prime, so repeated steps reach every slot before one is visited twice. Being smaller than
  // the table, it also lets the probe loops wrap with a single subtraction.
  return 1 + exact_mod(h, r.inverse_less_two, r.prime - 2);
}

inline bool holds_element(const void *entry) {
  return entry != OPEN_HASH_EMPTY && entry != OPEN_HASH_DELETED;
}

void **allocate_slots(open_hash_table *t, std::size_t count) {
  // The slots are not initialised after this call, so the allocator has to return zeroed memory,
  // as calloc does, for them to read as empty.
  if (t->allocate_with_context != nullptr)
    return static_cast<void **>(t->allocate_with_context(t->alloc_context, count, sizeof(void *)));
  return static_cast<void **>(t->allocate(count, sizeof(void *)));
}

void release_block(open_hash_table *t, void *block) {
  // When neither release function is set, the block is left alone, which suits an allocator that
  // frees its memory as a whole.
  if (t->release != nullptr)
    t->release(block);
  else if (t->release_with_context != nullptr)
    t->release_with_context(t->alloc_context, block);
}

void fill_header(open_hash_table *t, void **slots, std::uint32_t index, open_hash_hash_fn hash,
                 open_hash_equal_fn equal, open_hash_dispose_fn dispose) {
  t->hash = hash;
  t->equal = equal;
  t->dispose = dispose;
  t->slots = slots;
  t->slot_count = prime_table[index].prime;
  t->element_count = 0;
  t->deleted_count = 0;
  t->searches = 0;
  t->collisions = 0;
  // All the allocator fields are cleared here, so the creating functions must set theirs after
  // this call.
  t->allocate = nullptr;
  t->release = nullptr;
  t->alloc_context = nullptr;
  t->allocate_with_context = nullptr;
  t->release_with_context = nullptr;
  t->prime_index = index;
}

void dispose_all(open_hash_table *t) {
  if (t->dispose == nullptr)
    return;
  // The slots keep their old pointers afterwards, so callers must free or clear the array before
  // the table is used again.
  for (std::size_t i = t->slot_count; i-- > 0;)
    if (holds_element(t->slots[i]))
      t->dispose(t->slots[i]);
}

}  // namespace

std::uint32_t open_hash_prime_index_for(std::uint64_t wanted) {
  std::uint32_t low = 0, high = prime_count;
  // The search narrows to the first row whose prime is not below the request: 0 gives 7, 13 gives
  // 13 and 14 gives 31.
  while (low != high) {
    std::uint32_t mid = low + (high - low) / 2;
    if (wanted > prime_table[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  // This is reached only for requests above 4294967291, the last prime.
  if (low == prime_count) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(wanted));
    std::abort();
  }
  return low;
}

std::uint32_t open_hash_prime_at(std::uint32_t index) { return prime_table[index].prime; }

open_hash_table *open_hash_create_split_alloc(std::size_t size, open_hash_hash_fn hash,
                                              open_hash_equal_fn equal,
                                              open_hash_dispose_fn dispose,
                                              open_hash_alloc_fn header_allocate,
                                              open_hash_alloc_fn slot_allocate,
                                              open_hash_release_fn release) {
  // The size is a minimum number of slots, not of elements. Asking for 100 gives 127 slots, and
  // insertion resizes once 96 of them are in use.
  std::uint32_t index = open_hash_prime_index_for(size);
  auto *t = static_cast<open_hash_table *>(header_allocate(1, sizeof(open_hash_table)));
  if (t == nullptr)
    return nullptr;
  auto **slots = static_cast<void **>(slot_allocate(prime_table[index].prime, sizeof(void *)));
  if (slots == nullptr) {
    // The header is given back before NULL is returned. One release function serves both blocks,
    // so it must accept memory from either allocator.
    if (release != nullptr)
      release(t);
    return nullptr;
  }
  fill_header(t, slots, index, hash, equal, dispose);
  t->allocate = slot_allocate;
  t->release = release;
  return t;
}

open_hash_table *open_hash_create_custom(std::size_t size, open_hash_hash_fn hash,
                                         open_hash_equal_fn equal, open_hash_dispose_fn dispose,
                                         open_hash_alloc_fn allocate, open_hash_release_fn release) {
  return open_hash_create_split_alloc(size, hash, equal, dispose, allocate, allocate, release);
}

open_hash_table *open_hash_create_with_context(std::size_t size, open_hash_hash_fn hash,
                                               open_hash_equal_fn equal,
                                               open_hash_dispose_fn dispose, void *context,
                                               open_hash_ctx_alloc_fn allocate,
                                               open_hash_ctx_release_fn release) {
  // The row is chosen before anything is allocated, since this call aborts on a size beyond the
  // largest prime.
  std::uint32_t index = open_hash_prime_index_for(size);
  auto *t = static_cast<open_hash_table *>(allocate(context, 1, sizeof(open_hash_table)));
  if (t == nullptr)
    return nullptr;
  auto **slots =
      static_cast<void **>(allocate(context, prime_table[index].prime, sizeof(void *)));
  if (slots == nullptr) {
    if (release != nullptr)
      release(context, t);
    return nullptr;
  }
  fill_header(t, slots, index, hash, equal, dispose);
  t->alloc_context = context;
  t->allocate_with_context = allocate;
  t->release_with_context = release;
  return t;
}

void open_hash_set_callbacks(open_hash_table *table, open_hash_hash_fn hash,
                             open_hash_equal_fn equal, open_hash_dispose_fn dispose,
                             void *context, open_hash_ctx_alloc_fn allocate,
                             open_hash_ctx_release_fn release) {
  // Elements already in the table are not moved. A new hash function must give them the same
  // values as the old one, or later searches will start in the wrong place.
  table->hash = hash;
  table->equal = equal;
  table->dispose = dispose;
  table->alloc_context = context;
  table->allocate_with_context = allocate;
  table->release_with_context = release;
}

open_hash_table *open_hash_create_default(std::size_t size, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_dispose_fn dispose) {
  return open_hash_create_custom(size, hash, equal, dispose, calloc_or_exit, std::free);
}

open_hash_table *open_hash_create_or_null(std::size_t size, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_dispose_fn dispose) {
  // Since calloc reports failure with a null pointer, creation can return NULL here, and so can an
  // insertion that needs a larger array.
  return open_hash_create_custom(size, hash, equal, dispose, std::calloc, std::free);
}

void open_hash_destroy(open_hash_table *table) {
  if (table == nullptr)
    return;
  // The order matters: disposing reads the slots, and releasing the slots reads the function
  // pointers in the header, so the header goes last.
  dispose_all(table);
  void **slots = table->slots;
  release_block(table, slots);
  release_block(table, table);
}

void open_hash_clear(open_hash_table *table) {
  dispose_all(table);
  // With 8-byte pointers the limit is 131072 slots. A table of 131071 is cleared in place, while
  // one of 262139 is replaced by the smallest row with at least 128 slots, which has 251.
  constexpr std::size_t large_table = 1024 * 1024 / sizeof(void *);
  void **smaller = nullptr;
  std::uint32_t smaller_index = 0;
  if (table->slot_count > large_table) {
    // The new array is obtained before the old one goes, so that a failed
    // allocation leaves a usable (if large) table instead of none.
    smaller_index = open_hash_prime_index_for(1024 / sizeof(void *));
    smaller = allocate_slots(table, prime_table[smaller_index].prime);
  }
  if (smaller != nullptr) {
    release_block(table, table->slots);
    table->slots = smaller;
    table->slot_count = prime_table[smaller_index].prime;
    table->prime_index = smaller_index;
  } else {
    // Zero bytes are what an empty slot looks like, the same state that a zeroing allocator
    // delivers. This also removes the deleted marks.
    std::memset(table->slots, 0, table->slot_count * sizeof(void *));
  }
  table->element_count = 0;
  table->deleted_count = 0;
}

bool open_hash_resize(open_hash_table *table) {
  // element_count includes deleted slots, so the difference is the number of elements really
  // present.
  std::size_t live = table->element_count - table->deleted_count;
  std::size_t old_count = table->slot_count;
  std::uint32_t index = table->prime_index;
  // The size is kept if the live elements fill at most half of the table and, above 32 slots, at
  // least an eighth. With 31 slots, 24 live elements lead to 61 slots, but 12 live and 12 deleted
  // are rehashed into 31 just to drop the deleted marks. With 1021 slots and 20 live, the table
  // shrinks to 61.
  if (!(old_count >= 2 * live && (old_count <= 32 || 8 * live >= old_count)))
    index = open_hash_prime_index_for(2 * static_cast<std::uint64_t>(live));
  std::size_t new_count = prime_table[index].prime;
  void **fresh = allocate_slots(table, new_count);
  // Nothing in the table has changed up to this point, so after a failure it is still usable as
  // before.
  if (fresh == nullptr)
    return false;
  void **old_slots = table->slots;
  // The header is switched before the elements are placed, because first_probe and probe_step take
  // the prime from it.
  table->slots = fresh;
  table->slot_count = new_count;
  table->prime_index = index;
  table->element_count = live;
  table->deleted_count = 0;
  for (std::size_t i = 0; i < old_count; ++i) {
    void *element = old_slots[i];
    if (!holds_element(element))
      continue;
    // The hash function is called on stored elements here and on probes elsewhere, so it must give
    // the same value for an element and for a probe that equals it.
    std::uint32_t h = table->hash(element);
    std::size_t at = first_probe(table, h);
    // The elements are known to differ and the new array has no deleted marks, so a free slot is
    // all that is sought and equal is not called. Pointers to slots of the old array are invalid
    // after this.
    if (fresh[at] != OPEN_HASH_EMPTY) {
      std::size_t step = probe_step(table, h);
      do {
        at += step;
        if (at >= new_count)
          at -= new_count;
      } while (fresh[at] != OPEN_HASH_EMPTY);
    }
    fresh[at] = element;
  }
  release_block(table, old_slots);
  return true;
}

void *open_hash_find_hashed(open_hash_table *table, const void *probe, std::uint32_t hash) {
  // The caller's hash must be what the table's own hash function gives for the probe. On a miss
  // the result is OPEN_HASH_EMPTY.
  ++table->searches;
  std::size_t count = table->slot_count;
  std::size_t at = first_probe(table, hash);
  void *entry = table->slots[at];
  if (entry == OPEN_HASH_EMPTY || (entry != OPEN_HASH_DELETED && table->equal(entry, probe)))
    return entry;
  std::size_t step = probe_step(table, hash);
  // The loop has no counter: it relies on an empty slot being somewhere on the path. The
  // three-quarters limit applied on insertion guarantees one. Deleted slots are passed over, since
  // the element may have been placed beyond them.
  for (;;) {
    ++table->collisions;
    at += step;
    if (at >= count)
      at -= count;
    entry = table->slots[at];
    if (entry == OPEN_HASH_EMPTY || (entry != OPEN_HASH_DELETED && table->equal(entry, probe)))
      return entry;
  }
}

void *open_hash_find(open_hash_table *table, const void *probe) {
  return open_hash_find_hashed(table, probe, table->hash(probe));
}

void **open_hash_slot_for_hashed(open_hash_table *table, const void *probe, std::uint32_t hash,
                                 int mode) {
  // The check counts deleted slots too, because they lengthen searches as live ones do. In a table
  // of 7, the sixth insertion still fits (5 * 4 < 21), leaving one slot empty, and the seventh
  // first moves six live elements to 13 slots. Resizing precedes the search, so the returned
  // pointer belongs to the current array.
  if (mode == OPEN_HASH_INSERT && table->element_count * 4 >= table->slot_count * 3 &&
      !open_hash_resize(table))
    return nullptr;
  ++table->searches;
  std::size_t count = table->slot_count;
  std::size_t at = first_probe(table, hash);
  std::size_t step = 0;
  void **first_deleted = nullptr;
  for (;;) {
    void *entry = table->slots[at];
    if (entry == OPEN_HASH_EMPTY)
      break;
    if (entry == OPEN_HASH_DELETED) {
      // The first deleted slot is only remembered. The search must still run to an empty slot, or
      // an equal element further along would be entered twice.
      if (first_deleted == nullptr)
        first_deleted = &table->slots[at];
    } else if (table->equal(entry, probe)) {
      return &table->slots[at];
    }
    // Zero means not yet computed, as a real step is at least 1. The second remainder is thus
    // taken only after a first miss.
    if (step == 0)
      step = probe_step(table, hash);
    ++table->collisions;
    at += step;
    if (at >= count)
      at -= count;
  }
  if (mode != OPEN_HASH_INSERT)
    return nullptr;
  if (first_deleted != nullptr) {
    // The deleted slot was still part of element_count, so only deleted_count changes. The slot is
    // made empty to show the caller that no equal element was found.
    --table->deleted_count;
    *first_deleted = OPEN_HASH_EMPTY;
    return first_deleted;
  }
  // The element is counted before it is stored. The caller must fill the returned slot, or the
  // count will be one too high.
  ++table->element_count;
  return &table->slots[at];
}

void **open_hash_slot_for(open_hash_table *table, const void *probe, int mode) {
  return open_hash_slot_for_hashed(table, probe, table->hash(probe), mode);
}

void open_hash_remove_hashed(open_hash_table *table, const void *probe, std::uint32_t hash) {
  void **slot = open_hash_slot_for_hashed(table, probe, hash, OPEN_HASH_FIND);
  if (slot == nullptr)
    return;
  if (table->dispose != nullptr)
    table->dispose(*slot);
  *slot = OPEN_HASH_DELETED;
  // The slot is marked as deleted and not emptied, because an empty slot would end the searches
  // for elements placed further along the same path. It stays in element_count until it is reused
  // or the table is resized or cleared.
  ++table->deleted_count;
}

void open_hash_remove(open_hash_table *table, const void *probe) {
  open_hash_remove_hashed(table, probe, table->hash(probe));
}

void open_hash_vacate_slot(open_hash_table *table, void **slot) {
  // The slot must lie in the current array and hold an element. A pointer kept from before a
  // resize does not meet this condition.
  if (slot < table->slots || slot >= table->slots + table->slot_count || !holds_element(*slot))
    std::abort();
  if (table->dispose != nullptr)
    table->dispose(*slot);
  *slot = OPEN_HASH_DELETED;
  ++table->deleted_count;
}

void open_hash_walk_no_resize(open_hash_table *table, open_hash_visit_fn visitor, void *context) {
  // The visitor gets the address of the slot, so it can pass it to open_hash_vacate_slot, which
  // moves no other element. It must not insert: a resize would rearrange the elements under the
  // running index. Returning 0 ends the walk.
  for (std::size_t i = 0; i < table->slot_count; ++i)
    if (holds_element(table->slots[i]) && visitor(&table->slots[i], context) == 0)
      break;
}

void open_hash_walk(open_hash_table *table, open_hash_visit_fn visitor, void *context) {
  // With 61 slots and 7 live elements, 56 is below 61, so the table is rebuilt with 31 slots
  // before the walk. Slot pointers obtained earlier are then invalid; callers that hold some need
  // open_hash_walk_no_resize.
  std::size_t live = table->element_count - table->deleted_count;
  // A sparse table is compacted first; when that fails the walk goes on over
  // the table as it is.
  if (table->slot_count > 32 && 8 * live < table->slot_count)
    open_hash_resize(table);
  open_hash_walk_no_resize(table, visitor, context);
}

std::size_t open_hash_slot_count(const open_hash_table *table) { return table->slot_count; }

std::size_t open_hash_live_count(const open_hash_table *table) {
  return table->element_count - table->deleted_count;
}

double open_hash_collision_ratio(const open_hash_table *table) {
  // The ratio is the mean number of extra probes per search and can exceed 1. The counters run on
  // through clearing and resizing.
  if (table->searches == 0)
    return 0.0;
  return static_cast<double>(table->collisions) / table->searches;
}

std::uint32_t string_hash_default(const void *string) {
  std::uint32_t r = 0;
  // Reading bytes as unsigned gives the same hash whether plain char is signed or not. The
  // arithmetic wraps modulo 2^32: "a" gives 97 - 113, which is 4294967280.
  for (const auto *p = static_cast<const unsigned char *>(string); *p != '\0'; ++p)
    r = r * 67 + *p - 113;
  return r;
}

int string_equal_default(const void *a, const void *b) {
  // The sense is the reverse of strcmp: non-zero means equal, as the table's searches expect.
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

namespace {

// Bob Jenkins' 1996 mixing step.
inline void jenkins_mix(std::uint32_t &a, std::uint32_t &b, std::uint32_t &c) {
  // Each step changes one word using the other two as they stand at that moment, and the
  // subtractions wrap. Changing the order or a shift count would change every hash value computed
  // through it.
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

constexpr std::uint32_t golden_ratio = 0x9e3779b9;

inline std::uint32_t le32(const unsigned char *p) {
  // Assembling the word from bytes works at any alignment and gives the same value on every byte
  // order: 01 02 03 04 becomes 0x04030201.
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::uint32_t pointer_hash_default(const void *pointer) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  // Both halves of the address enter the mix, so pointers that differ only in their upper 32 bits
  // are still told apart.
  std::uint32_t a = golden_ratio + static_cast<std::uint32_t>(v >> 32);
  std::uint32_t b = golden_ratio + static_cast<std::uint32_t>(v);
  std::uint32_t c = 0x42135234;
  jenkins_mix(a, b, c);
  return c;
}

int pointer_equal_default(const void *a, const void *b) { return a == b; }

open_hash_hash_fn open_hash_pointer_hash = pointer_hash_default;
open_hash_equal_fn open_hash_pointer_equal = pointer_equal_default;

std::uint32_t block_hash_mix(const void *bytes, std::size_t length, std::uint32_t seed) {
  const auto *k = static_cast<const unsigned char *>(bytes);
  // Passing the result for one block as the seed for the next chains them, so a key held in
  // several pieces can be hashed piece by piece.
  std::uint32_t a = golden_ratio, b = golden_ratio, c = seed;
  std::size_t left = length;
  for (; left >= 12; left -= 12, k += 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    jenkins_mix(a, b, c);
  }
  // Adding the length separates blocks that differ only in zero bytes at the end, which add
  // nothing to a, b or c below.
  c += static_cast<std::uint32_t>(length);
  // The low byte of c is taken by the length.
  switch (left) {
    case 11: c += std::uint32_t{k[10]} << 24; [[fallthrough]];
    case 10: c += std::uint32_t{k[9]} << 16; [[fallthrough]];
    case 9: c += std::uint32_t{k[8]} << 8; [[fallthrough]];
    case 8: b += std::uint32_t{k[7]} << 24; [[fallthrough]];
    case 7: b += std::uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += std::uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += std::uint32_t{k[3]} << 24; [[fallthrough]];
    case 3: a += std::uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += std::uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  jenkins_mix(a, b, c);
  return c;
}
