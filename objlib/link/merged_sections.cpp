// Mergeable sections: input sections of strings or fixed-size constants
// that agree in kind, entity size, alignment and output section form a
// set; the set keeps one copy of every distinct entity (strings may share
// the tail of a longer one), lays the survivors out in the set's first
// section, maps every input offset to its survivor and writes the result.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_support.h"
#include "oxl.h"
#include "oxl_link.h"

// An entry and its bytes are one allocation from the table's memory, with the bytes right behind
// the structure. While strings are sorted, len is for a time without the terminator.
struct merge_string_entry {
  std::uint32_t len;         // bytes, terminator included
  std::uint32_t alignment;   // bytes; 0 once it became the tail of another
  // suffix_of holds only while alignment is 0, between the finding of tails and the placement;
  // after that output_offset is the valid member.
  union {
    oxl_vma output_offset;
    merge_string_entry *suffix_of;
  } u;
  merge_string_entry *next;  // insertion order
  // the bytes follow
};

// An open-addressed table: keys and values are parallel arrays, and a collision moves on to the
// next bucket. The list from first to last keeps insertion order, which sets the layout of the
// output.
struct merge_string_table {
  oxl_hash_table base;       // its memory and entity count
  merge_string_entry *first;
  merge_string_entry *last;
  std::uint32_t entity_size;
  bool strings;
  std::uint32_t bucket_count;
  // Zero can mark an empty bucket because an entity is at least one byte long, so the low half of
  // a real key is never zero.
  std::uint64_t *keys;       // hash << 32 | length; 0 empty
  merge_string_entry **values;
};

namespace {

// Bucket counts have to be powers of two, as buckets are chosen by masking with the count minus
// one.
constexpr std::uint32_t kInitialBuckets = 8192;
constexpr std::uint32_t kFewestBuckets = 16;
constexpr std::uint32_t kMapGrowth = 2048;

oxl_byte *entity_bytes(merge_string_entry *e) { return reinterpret_cast<oxl_byte *>(e + 1); }
const oxl_byte *entity_bytes(const merge_string_entry *e) {
  return reinterpret_cast<const oxl_byte *>(e + 1);
}

// Loading in a fixed byte order gives the same hash, and so the same buckets, on every host.
std::uint32_t word_at(const oxl_byte *p) { return oxl_load_le32(p); }

std::uint32_t fold(std::uint64_t product) {
  return static_cast<std::uint32_t>(product >> 32) ^ static_cast<std::uint32_t>(product);
}

}  // namespace

// The 32-bit hash of an entity's bytes.
std::uint32_t merge_entity_hash(const oxl_byte *p, std::uint32_t len) {
  constexpr std::uint64_t K = 0xa08228ad;
  std::uint32_t h = 0;
  std::uint32_t r = len;
  if (len >= 8) {
    std::uint32_t s = len * 0x9e3779b1u;
    // Eight bytes are taken per round and the remaining count r is mixed in, so equal words at
    // different places contribute differently. What is left, 0 to 7 bytes, is handled after the
    // loop.
    while (r > 7) {
      const std::uint32_t a = (r + 0x396cfeb8u) ^ word_at(p);
      const std::uint32_t b = (r + 0xbe4ba423u) ^ word_at(p + 4);
      s += fold(static_cast<std::uint64_t>(a) * b);
      p += 8;
      r -= 8;
    }
    const std::uint32_t x = s ^ (s >> 7);
    h = fold(x * K);
    if (r == 0) return h;
  }
  if (r >= 4) {
    const std::uint32_t a = word_at(p);
    // The second word ends at the last byte and may overlap the first: with 5 bytes left the words
    // cover bytes 0 to 3 and 1 to 4. All the rest is hashed without reading past the end.
    const std::uint32_t b = word_at(p + r - 4);
    const std::uint32_t v = (r + a) ^ (a >> 7);
    h += fold(v * K + (b ^ (b >> 7)));
  } else if (r >= 1) {
    // For 1 to 3 bytes the middle, first and last are picked, which between them cover every byte:
    // with 3 these are p[1], p[0] and p[2], with 1 it is p[0] three times.
    const std::uint32_t v = (static_cast<std::uint32_t>(p[r / 2]) << 24) |
                            (static_cast<std::uint32_t>(p[0]) << 16) | (r << 8) | p[r - 1];
    const std::uint32_t x = v ^ (v >> 7);
    h += fold(x * K);
  }
  return h;
}

namespace {

// How many entities a table of n buckets holds before it grows.
std::uint32_t entity_limit(std::uint32_t n) {
  // The multiplication and shift give two thirds of n, then rounded down to an even number: 16
  // buckets hold 10 entities and 8192 hold 5460. The free buckets that remain are what ends a
  // probe for a missing entity.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * 0xaaaaaaabu) >> 32) & ~1u;
}

// The first buckets of a table, made when its set is built: enough for
// WANTED entities (a bound the set's sizes give), never more than the
// usual first count. A set of a few constants then touches a few hundred
// bytes instead of the usual 128 KiB, and a big one starts as before.
bool make_buckets(merge_string_table *t, std::uint64_t wanted) {
  // For 20 wanted entities 16 buckets are too few, holding 10, and 32 will do, holding exactly 20.
  // A low estimate does no harm, since intern_entity grows the table when needed.
  std::uint32_t n = kFewestBuckets;
  while (n < kInitialBuckets && entity_limit(n) < wanted) n *= 2;
  // Both arrays come from the base table's memory and go away with it, so they are not freed
  // separately.
  t->keys = static_cast<std::uint64_t *>(oxl_hash_alloc(&t->base, n * sizeof(std::uint64_t)));
  t->values = static_cast<merge_string_entry **>(oxl_hash_alloc(&t->base, n * sizeof(merge_string_entry *)));
  if (t->keys == nullptr || t->values == nullptr) return false;
  std::memset(t->keys, 0, n * sizeof(std::uint64_t));
  std::memset(t->values, 0, n * sizeof(merge_string_entry *));
  t->bucket_count = n;
  return true;
}

// Twice the buckets, every entry moved to its first free bucket.
bool grow_buckets(merge_string_table *t, std::uint32_t wanted_count) {
  std::uint32_t n = t->bucket_count;
  while (entity_limit(n) < wanted_count) {
    // Doubling from here would wrap the 32-bit count to zero.
    if (n >= 0x80000000u) return false;
    n *= 2;
  }
  auto *keys = static_cast<std::uint64_t *>(oxl_hash_alloc(&t->base, n * sizeof(std::uint64_t)));
  auto *values = static_cast<merge_string_entry **>(
      oxl_hash_alloc(&t->base, n * sizeof(merge_string_entry *)));
  if (keys == nullptr || values == nullptr) return false;
  std::memset(keys, 0, n * sizeof(std::uint64_t));
  std::memset(values, 0, n * sizeof(merge_string_entry *));
  const std::uint32_t mask = n - 1;
  for (std::uint32_t i = 0; i < t->bucket_count; ++i) {
    if (t->keys[i] == 0) continue;
    // The hash is the upper half of the stored key, so entities move without their bytes being
    // read again. They are known to be distinct, so the first free bucket will do. The old arrays
    // stay in the table's memory until it is released.
    std::uint32_t b = static_cast<std::uint32_t>(t->keys[i] >> 32) & mask;
    while (keys[b] != 0) b = (b + 1) & mask;
    keys[b] = t->keys[i];
    values[b] = t->values[i];
  }
  t->keys = keys;
  t->values = values;
  t->bucket_count = n;
  return true;
}

// The table's entity with these bytes, made when missing; NULL on failure.
merge_string_entry *intern_entity(merge_string_table *t, const oxl_byte *bytes, std::uint32_t len,
                                  std::uint32_t alignment) {
  // A table that did not get its buckets from _oxl_build_merged_sections receives the usual first
  // count here.
  if (t->keys == nullptr && !make_buckets(t, kInitialBuckets)) return nullptr;
  const std::uint32_t hash = merge_entity_hash(bytes, len);
  const std::uint64_t key = (static_cast<std::uint64_t>(hash) << 32) | len;
  std::uint32_t mask = t->bucket_count - 1;
  std::uint32_t b = hash & mask;
  while (t->keys[b] != 0) {
    merge_string_entry *e = t->values[b];
    // An equal key means equal hash and equal length, so the comparison of bytes stays within both
    // entities.
    if (t->keys[b] == key && std::memcmp(entity_bytes(e), bytes, len) == 0) {
      // The one copy has to serve all its users, so it takes on the strictest alignment asked for.
      if (alignment > e->alignment) e->alignment = alignment;
      return e;
    }
    b = (b + 1) & mask;
  }
  // The allocator is given an unsigned size; the test keeps the sum of header and length from
  // wrapping.
  if (len > UINT32_MAX - sizeof(merge_string_entry)) return nullptr;
  auto *e = static_cast<merge_string_entry *>(
      oxl_hash_alloc(&t->base, static_cast<unsigned>(sizeof(merge_string_entry) + len)));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, sizeof *e);
  std::memcpy(entity_bytes(e), bytes, len);
  e->len = len;

  // Growth is considered only after a miss, so finding duplicates never enlarges the table. The
  // bucket found above belongs to the old arrays and must be searched for again with the new mask.
  if (t->base.count + 1 > entity_limit(t->bucket_count)) {
    if (!grow_buckets(t, t->base.count + 1)) return nullptr;
    mask = t->bucket_count - 1;
    b = hash & mask;
    while (t->keys[b] != 0) b = (b + 1) & mask;
  }
  t->keys[b] = key;
  t->values[b] = e;
  t->base.count++;
  e->alignment = alignment;
  // Appending at the end keeps the list in order of first appearance.
  if (t->last != nullptr)
    t->last->next = e;
  else
    t->first = e;
  t->last = e;
  return e;
}

bool append_map_entry(merge_section_info *m, std::uint32_t *capacity, std::uint32_t offset,
                      std::uint64_t target) {
  // The map grows in steps of 2048, starting from a capacity of 0. Each array's pointer is stored
  // as soon as its realloc succeeds, so after a failure m still owns valid arrays, which
  // drop_member can free.
  if (m->map_count + 1 >= *capacity) {
    if (*capacity > UINT32_MAX - kMapGrowth) return false;
    const std::uint32_t n = *capacity + kMapGrowth;
    auto *offs = static_cast<std::uint32_t *>(std::realloc(m->map_offsets, n * sizeof(std::uint32_t)));
    if (offs == nullptr) return false;
    m->map_offsets = offs;
    auto *tgts = static_cast<std::uint64_t *>(std::realloc(m->map_targets, n * sizeof(std::uint64_t)));
    if (tgts == nullptr) return false;
    m->map_targets = tgts;
    *capacity = n;
  }
  m->map_offsets[m->map_count] = offset;
  m->map_targets[m->map_count] = target;
  m->map_count++;
  return true;
}

// Length of the entity at OFF: the entity size, or a string through its
// terminator (the buffer ends in one extra zero entity).
std::uint32_t entity_length(const merge_string_table *t, const oxl_byte *buf, std::uint64_t off) {
  const std::uint32_t w = t->entity_size;
  if (!t->strings) return w;
  std::uint64_t p = off;
  if (w == 1) {
    while (buf[p] != 0) ++p;
    return static_cast<std::uint32_t>(p - off + 1);
  }
  // Wide strings are scanned one unit at a time, and only a unit whose bytes are all zero ends
  // them. With w = 2 the bytes 61 00 62 00 00 00 end at the unit at 4, which gives length 6.
  for (;; p += w) {
    bool zero = true;
    for (std::uint32_t k = 0; k < w && zero; ++k) zero = buf[p + k] == 0;
    if (zero) break;
  }
  return static_cast<std::uint32_t>(p - off + w);
}

// Reads one member's entities into its set's table; false when it must
// drop out of merging.
bool record_member(oxl *handle, merge_set *set, merge_section_info *m) {
  asection *s = m->section;
  merge_string_table *t = set->table;
  const oxl_size_type size = s->size;
  const oxl_size_type extra = t->strings ? t->entity_size : 0;
  // A plain section claiming more bytes than its file can hold is refused before that size is
  // allocated.
  if (s->compress_status == OXL_SECTION_PLAIN && oxl_section_size_exceeds_file(handle, s)) return false;
  auto *buf = static_cast<oxl_byte *>(oxl_heap_alloc(size + extra));
  if (buf == nullptr) return false;
  // The input size is kept in rawsize because size is later replaced by the merged one; offset
  // lookups are checked against rawsize.
  s->rawsize = size;
  // The extra zero unit ends a last string that has no terminator of its own, so the scan in
  // entity_length cannot leave the buffer.
  if (extra != 0) std::memset(buf + size, 0, extra);
  if (!oxl_read_full_section(handle, s, &buf)) {
    std::free(buf);
    return false;
  }

  const std::uint64_t max_align = 1ull << s->alignment_power;
  std::uint32_t capacity = 0;
  bool ok = true;
  for (std::uint64_t off = 0; off < size && ok;) {
    const std::uint32_t len = entity_length(t, buf, off);
    // An entity needs no more alignment than it had in the input, which is the lowest set bit of
    // its offset, capped at the section's. In a section aligned to 8, offset 12 gives 4, offset 16
    // gives 8, and offset 0 gets the full 8.
    std::uint64_t align = off == 0 ? max_align : off & (~off + 1);
    if (align > max_align) align = max_align;
    merge_string_entry *e = intern_entity(t, buf + off, len, static_cast<std::uint32_t>(align));
    // Until prepare_map runs, the target is the entry's address, since its output offset is not
    // known yet.
    ok = e != nullptr &&
         append_map_entry(m, &capacity, static_cast<std::uint32_t>(off), reinterpret_cast<std::uintptr_t>(e));
    off += len;
  }
  // A closing entry at the section's end goes into the arrays after the last entity.
  ok = ok && append_map_entry(m, &capacity, static_cast<std::uint32_t>(size), 0);
  std::free(buf);
  if (!ok) return false;
  m->map_count--;  // the sentinel is not counted
  // Trim to what is used; a failed shrink keeps the larger arrays.
  const std::uint32_t used = m->map_count + 1;
  if (auto *o = static_cast<std::uint32_t *>(std::realloc(m->map_offsets, used * sizeof(std::uint32_t))))
    m->map_offsets = o;
  if (auto *g = static_cast<std::uint64_t *>(std::realloc(m->map_targets, used * sizeof(std::uint64_t))))
    m->map_targets = g;
  return true;
}

void drop_member(oxl *handle, merge_section_info *m, void (*remove)(oxl *, asection *)) {
  std::free(m->map_offsets);
  std::free(m->map_targets);
  m->map_offsets = nullptr;
  m->map_targets = nullptr;
  m->map_count = 0;
  // Clearing the caller's slot cuts the section off from merging. The record itself stays in the
  // set's chain, so later walks over the chain still meet it, with no map.
  if (m->caller_slot != nullptr) *m->caller_slot = nullptr;
  if (remove != nullptr) remove(handle, m->section);
}

// Orders two strings from their ends backwards by unsigned byte value, the
// one that runs out first coming first.  Eight bytes at a time where both
// have them: loaded little-endian, the byte nearest the end is the most
// significant, so the numbers compare as the bytes do one by one.
int compare_backwards(const merge_string_entry *a, const merge_string_entry *b) {
  // Both pointers start just past the last byte and move down together, as far as the shorter
  // string reaches.
  const oxl_byte *s = entity_bytes(a) + a->len;
  const oxl_byte *t = entity_bytes(b) + b->len;
  std::uint32_t n = a->len < b->len ? a->len : b->len;
  for (; n >= 8; n -= 8) {
    s -= 8;
    t -= 8;
    std::uint64_t x, y;
    std::memcpy(&x, s, 8);
    std::memcpy(&y, t, 8);
    if constexpr (std::endian::native == std::endian::big) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  while (n-- > 0) {
    const int c = static_cast<int>(*--s) - static_cast<int>(*--t);
    if (c != 0) return c;
  }
  // One string is a tail of the other here, and the shorter comes first: "abc" against "xabc"
  // gives 3 - 4 = -1. The backward pass of the tail merge relies on this order.
  return static_cast<int>(a->len) - static_cast<int>(b->len);
}

}  // namespace

int tail_merge_compare(const void *pa, const void *pb) {
  return compare_backwards(*static_cast<merge_string_entry *const *>(pa),
                           *static_cast<merge_string_entry *const *>(pb));
}

int tail_merge_compare_aligned(const void *pa, const void *pb) {
  const merge_string_entry *a = *static_cast<merge_string_entry *const *>(pa);
  const merge_string_entry *b = *static_cast<merge_string_entry *const *>(pb);
  // One mask serves both strings, so this order is meant for entries of equal alignment, a power
  // of two. Strings are grouped by length modulo the alignment, because one can be the tail of
  // another only if their lengths differ by a multiple of it: with alignment 4, lengths 9 and 5
  // can share, 9 and 6 cannot.
  const std::uint32_t mask = a->alignment - 1;
  const std::uint32_t x = a->len & mask;
  const std::uint32_t y = b->len & mask;
  if (x != y) return x < y ? -1 : 1;
  return compare_backwards(a, b);
}

namespace {

// Strings: shares tails, then places the survivors; false when the sort
// array cannot be had.
bool tail_merge_and_place(merge_set *set) {
  merge_string_table *t = set->table;
  const std::uint32_t w = t->entity_size;
  auto **array =
      static_cast<merge_string_entry **>(oxl_heap_alloc(t->base.count * sizeof(merge_string_entry *)));
  if (array == nullptr) return false;
  std::size_t n = 0;
  std::uint32_t common_align = 0;
  // Grouping by length needs one alignment common to all entries and helps only when that exceeds
  // the entity size. In the other cases the plain backward order is used.
  bool mixed = false;
  for (merge_string_entry *e = t->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;
    if (n == 0)
      common_align = e->alignment;
    else if (e->alignment != common_align)
      mixed = true;
    // The terminator is taken off for the sort, as it is the same at the end of every string. The
    // pass below puts it back on each entry.
    e->len -= w;
    array[n++] = e;
  }
  // A stable sort, as the library's qsort is, so that the order (and
  // which string ends which) holds whatever the comparisons tie on; with
  // the comparisons inline rather than called through a pointer.
  if (n > 0 && !mixed && common_align > w)
    std::stable_sort(array, array + n, [](const merge_string_entry *a, const merge_string_entry *b) {
      return tail_merge_compare_aligned(&a, &b) < 0;
    });
  else if (n > 0)
    std::stable_sort(array, array + n, [](const merge_string_entry *a, const merge_string_entry *b) {
      return compare_backwards(a, b) < 0;
    });

  if (n > 0) {
    // After the sort a tail stands before the longer strings that end with it, so the pass runs
    // from the last entry down, with e as the latest survivor. An entry that cannot share becomes
    // the new e, so suffix_of always names a survivor.
    merge_string_entry *e = array[n - 1];
    e->len += w;
    for (std::size_t i = n - 1; i-- > 0;) {
      merge_string_entry *c = array[i];
      c->len += w;
      // Sharing needs three things: the longer string is aligned at least as strictly, the tail
      // starts at a multiple of its own alignment within it, and the bytes match. With "abc" and
      // "bc" at alignment 1, lengths 4 and 3 put the tail at byte 1.
      if (e->alignment >= c->alignment && c->alignment != 0 &&
          (e->len - c->len) % c->alignment == 0 && c->len < e->len &&
          std::memcmp(entity_bytes(e) + (e->len - c->len), entity_bytes(c), c->len) == 0) {
        c->u.suffix_of = e;
        c->alignment = 0;
      } else {
        e = c;
      }
    }
  }
  std::free(array);

  // Survivors are placed in order of first appearance and not in sorted order. An entity of 6
  // bytes at 0 is followed by one aligned to 4 at offset 8.
  oxl_vma size = 0;
  for (merge_string_entry *e = t->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;
    size = (size + e->alignment - 1) & ~static_cast<oxl_vma>(e->alignment - 1);
    e->u.output_offset = size;
    size += e->len;
  }
  // The whole set is laid out in its first member's section, which takes the merged size.
  set->chain->section->size = size;

  // Tails leave the list, so the writer does not see them, but the input maps still point at their
  // entries and need an output offset from them.
  merge_string_entry **link = &t->first;
  t->last = nullptr;
  for (merge_string_entry *e = t->first; e != nullptr;) {
    merge_string_entry *next = e->next;
    if (e->alignment == 0) {
      *link = next;
      // The longer string is a survivor: placed above, never a suffix.
      merge_string_entry *longer = e->u.suffix_of;
      if (e->len != 0) {
        e->alignment = longer->alignment;
        // With "abc" at offset 8 and length 4, "bc" of length 3 lands at 8 + (4 - 3) = 9. This
        // assignment overwrites suffix_of in the union, so the longer string had to be read out
        // before.
        e->u.output_offset = longer->u.output_offset + (longer->len - e->len);
      }
      e->next = nullptr;
    } else {
      link = &e->next;
      t->last = e;
    }
    e = next;
  }
  OXL_ASSERT_AT("merge.c", set->chain->first_entity == nullptr);
  set->chain->first_entity = t->first;
  return true;
}

// Constants share no tails: duplicates were already dropped on entry to the table, and each
// remaining value is placed at its alignment in order of first appearance.
void place_fixed(merge_set *set) {
  merge_string_table *t = set->table;
  OXL_ASSERT_AT("merge.c", set->chain->first_entity == nullptr);
  set->chain->first_entity = t->first;
  oxl_vma size = 0;
  for (merge_string_entry *e = t->first; e != nullptr; e = e->next) {
    const oxl_vma a = e->alignment != 0 ? e->alignment : 1;
    size = (size + a - 1) & ~(a - 1);
    e->u.output_offset = size;
    size += e->len;
  }
  set->chain->section->size = size;
}

// The map targets become output offsets, and the 32-byte block index is
// built; fast_state 2 when ready.
void prepare_map(merge_section_info *m) {
  // The state leaves 0 before the targets are converted, since the conversion must run only once:
  // a second pass would take offsets for addresses. If the index cannot be allocated the state
  // stays at 1.
  m->fast_state = 1;
  for (std::uint32_t i = 0; i < m->map_count; ++i) {
    auto *e = reinterpret_cast<merge_string_entry *>(static_cast<std::uintptr_t>(m->map_targets[i]));
    m->map_targets[i] = e != nullptr ? e->u.output_offset : 0;
  }
  const oxl_size_type raw = m->section->rawsize;
  const oxl_size_type blocks = raw / 32 + 1;
  m->low_bound = static_cast<std::uint32_t *>(oxl_heap_alloc_zeroed(blocks * sizeof(std::uint32_t)));
  if (m->low_bound == nullptr) return;
  // Each slot holds the number of entities starting at or before the block's first byte. With
  // entities at 0, 10 and 40, block 0 gets 1 and block 1, starting at 32, gets 2. As i only moves
  // forward, the index is built in a single pass.
  std::uint32_t i = 0;
  for (oxl_size_type block = 0; block * 32 < raw; ++block) {
    while (i < m->map_count && m->map_offsets[i] <= block * 32) ++i;
    m->low_bound[block] = i;
  }
  m->fast_state = 2;
}

}  // namespace

merge_string_table *new_merge_string_table(unsigned int entity_size, bool strings) {
  auto *t = static_cast<merge_string_table *>(oxl_heap_alloc_zeroed(sizeof(merge_string_table)));
  if (t == nullptr) return nullptr;
  // The base table is set up for its memory and its count; entities are found through keys and
  // values instead.
  if (!oxl_hash_table_setup_sized(&t->base, oxl_hash_base_entry_new, sizeof(oxl_hash_entry),
                                  kInitialBuckets)) {
    std::free(t);
    return nullptr;
  }
  t->entity_size = entity_size;
  t->strings = strings;
  // The buckets wait for the set's build, when its members' sizes are known.
  return t;
}

bool _oxl_add_merge_section(oxl *handle, merge_set **sets, asection *sec, void **slot) {
  if ((handle->flags & OXL_FILE_DYNAMIC) != 0 || (sec->flags & SEC_MERGE) == 0)
    OXL_INTERNAL_ERROR_AT("merge.c", "_oxl_add_merge_section");
  const unsigned units = oxl_bytes_per_unit(handle, sec);
  const std::uint64_t shift = static_cast<std::uint64_t>(sec->alignment_power) * units;
  // A section that does not suit merging is no error: the result is true and the slot is left
  // untouched. The size limit comes from the 32-bit offsets of the map, and the shift limit keeps
  // the alignment within 32 bits.
  if (sec->size == 0 || (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 ||
      (sec->flags & SEC_FILE_CONTENTS) == 0 || sec->entsize == 0 || sec->size % sec->entsize != 0 ||
      (sec->flags & SEC_HAS_RELOCS) != 0 || sec->size > 0xffffffffu || shift >= 32)
    return true;
  const std::uint32_t align = 1u << shift;
  const std::uint32_t es = sec->entsize;
  const bool strings = (sec->flags & SEC_NUL_TERMINATED_STRINGS) != 0;
  // Entities smaller than the alignment are accepted only for strings whose unit is a power of
  // two. Larger ones must be a multiple of it: size 12 passes with alignment 4 and is turned away
  // with 8.
  if (es < align && (!strings || (es & (es - 1)) != 0)) return true;
  if (es > align && es % align != 0) return true;

  auto *m = static_cast<merge_section_info *>(oxl_handle_alloc_zeroed(handle, sizeof(merge_section_info)));
  if (m == nullptr) {
    *slot = nullptr;
    return false;
  }
  *slot = m;
  m->section = sec;
  // The slot's address is kept so that drop_member can clear it if the section falls out of
  // merging later.
  m->caller_slot = slot;

  constexpr flagword kKind = SEC_MERGE | SEC_NUL_TERMINATED_STRINGS;
  merge_set *set = *sets;
  for (; set != nullptr; set = set->next) {
    // Comparing with the first member is enough, since every later one was admitted by the same
    // comparison.
    const asection *f = set->chain != nullptr ? set->chain->section : nullptr;
    if (f != nullptr && (f->flags & kKind) == (sec->flags & kKind) && f->entsize == es &&
        f->alignment_power == sec->alignment_power && f->output_section == sec->output_section)
      break;
  }
  if (set == nullptr) {
    set = static_cast<merge_set *>(oxl_handle_alloc_zeroed(handle, sizeof(merge_set)));
    if (set == nullptr) return false;
    set->chain_end = &set->chain;
    set->table = new_merge_string_table(es, strings);
    if (set->table == nullptr) return false;
    set->next = *sets;
    *sets = set;
  }
  *set->chain_end = m;
  // chain_end points at the null link at the end of the chain, so members are added in call order
  // without a walk. The first one stays the representative.
  set->chain_end = &m->next;
  m->set = set;
  m->representative = set->chain->section;
  return true;
}

bool _oxl_build_merged_sections(oxl *handle, oxl_link_info *, merge_set *sets,
                                void (*remove)(oxl *, asection *)) {
  for (merge_set *set = sets; set != nullptr; set = set->next) {
    if (set->chain == nullptr) continue;
    merge_string_table *t = set->table;
    if (t->keys == nullptr) {
      // A member holds at most one entity a unit of its entity size.
      std::uint64_t bound = 0;
      for (merge_section_info *m = set->chain; m != nullptr; m = m->next)
        bound += m->section->size / (t->entity_size == 0 ? 1 : t->entity_size);
      if (!make_buckets(t, bound)) return false;
    }
    // pad holds the alignment for as long as every member's size is a multiple of it, and turns to
    // 0 for good at the first that is not. With alignment 4 and inputs of 8 and 12 bytes, a merged
    // size of 13 is rounded up to 16; an input of 10 bytes would leave it at 13.
    oxl_vma pad = 1;
    for (merge_section_info *m = set->chain; m != nullptr; m = m->next) {
      asection *s = m->section;
      if ((s->flags & SEC_OMIT_FROM_OUTPUT) != 0 || !record_member(s->owner, set, m)) {
        drop_member(handle, m, remove);
        continue;
      }
      if (pad != 0) {
        pad = oxl_vma{1} << s->alignment_power;
        const unsigned units = oxl_bytes_per_unit(s->owner, s);
        if ((s->size / (units == 0 ? 1 : units)) % pad != 0) pad = 0;
      }
    }
    // No entity was recorded, so there is nothing to lay out.
    if (set->table->base.count == 0) continue;
    if (set->table->strings) {
      if (!tail_merge_and_place(set)) return false;
    } else {
      place_fixed(set);
    }
    asection *rep = set->chain->section;
    if (pad != 0) rep->size = (rep->size + pad - 1) & ~(pad - 1);
    // Only the first member has first_entity set. The other sections still marked as merged have
    // no bytes to contribute and are left out of the output.
    for (merge_section_info *m = set->chain; m != nullptr; m = m->next)
      if (m->first_entity == nullptr && m->section->edit_kind == SEC_EDIT_MERGE)
        m->section->flags |= SEC_OMIT_FROM_OUTPUT | SEC_ALWAYS_KEEP;
  }
  return true;
}

oxl_vma _oxl_map_offset_into_merged_section(oxl *, asection **psec, void *info, oxl_vma offset) {
  auto *m = static_cast<merge_section_info *>(info);
  if (m == nullptr) return offset;
  asection *s = *psec;
  // The offset just past the end is allowed without a message. It maps to the end of the merged
  // data for the section that holds it and to 0 for the others, and *psec is not changed.
  if (offset >= s->rawsize) {
    if (offset > s->rawsize)
      _oxl_emit_message("%pB: access beyond end of merged section (%ld)", s->owner,
                        static_cast<long>(offset));
    return m->first_entity != nullptr ? s->size : 0;
  }
  // The map is converted at the first lookup, which must therefore come after
  // _oxl_build_merged_sections has placed the entities.
  if (m->fast_state == 0) prepare_map(m);
  if (m->fast_state != 2 || m->map_count == 0) return offset;
  // The block index gives a starting point, the scan stops at the first entity beyond the offset,
  // and one step back is the entity that contains it. With entities at 0, 10 and 40, offset 45
  // starts at 2, stops at 3 and steps back to 2, so the result is that entity's target plus 5.
  std::uint32_t i = m->low_bound[offset / 32];
  *psec = m->representative;
  while (i < m->map_count && m->map_offsets[i] <= offset) ++i;
  if (i > 0) --i;
  return m->map_targets[i] + offset - m->map_offsets[i];
}

bool _oxl_write_merged_section(oxl *output, asection *sec, void *info) {
  auto *m = static_cast<merge_section_info *>(info);
  if (m == nullptr) return false;
  // Members other than the set's first have no entity list; their data is written with the first,
  // so this counts as success.
  if (m->first_entity == nullptr) return true;
  OXL_ASSERT_AT("merge.c", m->section == sec);
  OXL_ASSERT_AT("merge.c", m->set != nullptr && m->set->chain == m);
  asection *os = sec->output_section;
  if (os == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }

  // The whole merged section is built in memory, then handed to the
  // output's own writer (or to the buffer of a section to be compressed).
  const oxl_size_type size = sec->size;
  auto *buf = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(size == 0 ? 1 : size));
  if (buf == nullptr) return false;
  oxl_size_type written = 0;
  for (merge_string_entry *e = m->first_entity; e != nullptr; e = e->next) {
    if (e->len == 0) continue;
    OXL_ASSERT_AT("merge.c", e->alignment != 0);
    const oxl_size_type a = e->alignment != 0 ? e->alignment : 1;
    // The position is worked out again with the same rounding, order and alignments as in the
    // placement, so each entity lands on its output_offset. Gaps stay zero from the allocation.
    const oxl_size_type at = (written + a - 1) & ~(a - 1);
    if (!oxl_range_within(at, e->len, size)) {
      std::free(buf);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    std::memcpy(buf + at, entity_bytes(e), e->len);
    written = at + e->len;
  }

  const unsigned units = oxl_bytes_per_unit(output, os);
  const oxl_vma where = sec->output_offset * (units == 0 ? 1 : units);
  bool ok;
  // A file offset of all ones marks a section whose bytes are gathered in the header's contents
  // buffer. That buffer must exist already, and the range is checked against the output section's
  // size before copying.
  if (output->xvec->flavour == OXL_FLAVOUR_ELF && os->format_data != nullptr &&
      elf_section_data(os)->own_header.sh_offset == static_cast<std::uint64_t>(-1)) {
    Elf_Internal_Shdr *hdr = &elf_section_data(os)->own_header;
    if (hdr->contents == nullptr) OXL_INTERNAL_ERROR_AT("merge.c", "_oxl_write_merged_section");
    ok = oxl_range_within(where, size, os->size);
    if (ok) std::memcpy(hdr->contents + where, buf, size);
  } else if (output->xvec->flavour == OXL_FLAVOUR_ELF) {
    // Other ELF sections are written straight to the file at their position; a short write counts
    // as failure.
    ok = oxl_move_to(output, os->filepos + static_cast<file_ptr>(where), SEEK_SET) == 0 &&
         oxl_write_bytes(buf, size, output) == static_cast<file_ptr>(size);
  } else {
    ok = oxl_store_section_contents(output, os, buf, static_cast<file_ptr>(where), size);
  }
  std::free(buf);
  return ok;
}

void _oxl_release_merge_sets(merge_set *sets) {
  for (merge_set *set = sets; set != nullptr; set = set->next) {
    // Only the heap arrays are freed here. The set and member records came from a handle's memory
    // and remain, with their pointers cleared so that a second call finds nothing to free.
    for (merge_section_info *m = set->chain; m != nullptr; m = m->next) {
      std::free(m->low_bound);
      std::free(m->map_targets);
      std::free(m->map_offsets);
      m->low_bound = nullptr;
      m->map_targets = nullptr;
      m->map_offsets = nullptr;
    }
    if (set->table != nullptr) {
      // This gives up the entities and the bucket arrays together, as they were allocated from the
      // base table; the structure around it can be freed only afterwards.
      oxl_hash_table_release(&set->table->base);
      std::free(set->table);
      set->table = nullptr;
    }
  }
}
