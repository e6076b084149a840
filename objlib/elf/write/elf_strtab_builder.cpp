// The string-table builder of ELF output: strings get small indices while a
// file is being made, references are counted, and layout drops strings no
// one refers to and stores a string that ends another inside it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_staged_output.h"
#include "objlib/elf/write/elf_write.h"

namespace {

constexpr std::uint64_t kInitialCapacity = 64;

void report(int line) { _oxl_report_assertion("elf-strtab", line); }

// Eight characters of a string read backwards from `skip` characters
// before its end, the first of them in the top byte: as many as there are,
// zeros after the string's first character. Comparing two such numbers
// compares those characters by unsigned byte value, a string that runs out
// first coming first.
std::uint64_t backward_word(const unsigned char *s, std::int32_t len, std::int32_t skip) {
  std::uint64_t word = 0;
  if (len - skip >= 8) {
    // The eight bytes in front of the point, the one nearest it the most
    // significant: a little-endian load.
    std::memcpy(&word, s + len - skip - 8, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  const std::int32_t left = len - skip;
  if (left <= 0) return 0;
  if (len >= 7) {
    // The string's first eight bytes (its terminating zero at the latest)
    // in one load, those past the point shifted out.
    std::memcpy(&word, s, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word << (64 - 8 * left);
  }
  for (std::int32_t i = 0; i < left; i++) word |= std::uint64_t{s[left - 1 - i]} << (56 - 8 * i);
  return word;
}

// A string to be laid out, with the eight characters its group of the sort
// looks at next as a backward word.
struct suffix_sort_key {
  std::uint64_t word;
  elf_string_table_entry *entry;
};

std::uint64_t word_at(const elf_string_table_entry *e, std::int32_t depth) {
  return backward_word(reinterpret_cast<const unsigned char *>(e->root.key), e->len, depth);
}

// Orders two strings whose last `depth` characters are the same, from
// there backwards, by unsigned byte value; over an equal part the shorter
// string comes first, so every string sorts right before the strings that
// end with it. Equal words leave both strings with the same number of
// characters in them (no string holds a zero byte), and no two strings are
// the same, so a string that ends inside equal words is the shorter.
bool before_from(const elf_string_table_entry *a, const elf_string_table_entry *b, std::int32_t depth) {
  for (;; depth += 8) {
    const std::uint64_t wa = word_at(a, depth);
    const std::uint64_t wb = word_at(b, depth);
    if (wa != wb) return wa < wb;
    if (a->len - depth <= 8 || b->len - depth <= 8) return a->len < b->len;
  }
}

bool key_before_from(const suffix_sort_key &a, const suffix_sort_key &b, std::int32_t depth) {
  if (a.word != b.word) return a.word < b.word;
  if (a.entry->len - depth <= 8 || b.entry->len - depth <= 8) return a.entry->len < b.entry->len;
  return before_from(a.entry, b.entry, depth + 8);
}

// How many characters in front of their last `depth` all n strings share,
// no more than the shortest has there. Eight are compared at a time, read
// as the words are, so the bytes nearest the point sit at the top of the
// difference.
std::int32_t shared_run(const suffix_sort_key *keys, std::size_t n, std::int32_t depth) {
  const elf_string_table_entry *first = keys[0].entry;
  const auto *a = reinterpret_cast<const unsigned char *>(first->root.key) + first->len - depth;
  std::int32_t run = std::max(first->len - depth, 0);
  for (std::size_t k = 1; k < n && run > 0; k++) {
    const elf_string_table_entry *e = keys[k].entry;
    const auto *b = reinterpret_cast<const unsigned char *>(e->root.key) + e->len - depth;
    const std::int32_t cap = std::min(run, std::max(e->len - depth, 0));
    std::int32_t m = 0;
    bool differ = false;
    for (; m + 8 <= cap; m += 8) {
      std::uint64_t wa, wb;
      std::memcpy(&wa, a - m - 8, 8);
      std::memcpy(&wb, b - m - 8, 8);
      if constexpr (std::endian::native == std::endian::big) {
        wa = __builtin_bswap64(wa);
        wb = __builtin_bswap64(wb);
      }
      if (wa != wb) {
        // The equal bytes nearest the point are the difference's leading
        // zero bytes.
        m += std::countl_zero(wa ^ wb) / 8;
        differ = true;
        break;
      }
    }
    if (!differ)
      while (m < cap && a[-m - 1] == b[-m - 1]) m++;
    run = m;
  }
  return run;
}

// Moves a group whose strings share more than their last `depth`
// characters on to the end of what they share, with the words there.
std::int32_t skip_shared(suffix_sort_key *keys, std::size_t n, std::int32_t depth) {
  const std::int32_t run = shared_run(keys, n, depth);
  if (run == 0) return depth;
  depth += run;
  for (std::size_t k = 0; k < n; k++) keys[k].word = word_at(keys[k].entry, depth);
  return depth;
}

constexpr std::size_t kSmallGroup = 12;

void forget_short_strings(elf_string_table_builder *tab) {
  std::memset(tab->short_words, 0, sizeof tab->short_words);
}

// The N (at most seven) characters of a short string as one word, the
// first in the low byte, zeros above: loaded four, two and one at a time
// rather than a character a step.
std::uint64_t short_word(const unsigned char *s, std::size_t n) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::size_t at = 0;
    if ((n & 4) != 0) {
      std::uint32_t part;
      std::memcpy(&part, s, 4);
      word = part;
      at = 4;
    }
    if ((n & 2) != 0) {
      std::uint16_t part;
      std::memcpy(&part, s + at, 2);
      word |= std::uint64_t{part} << (8 * at);
      at += 2;
    }
    if ((n & 1) != 0) word |= std::uint64_t{s[at]} << (8 * at);
  } else {
    for (std::size_t k = 0; k < n; k++) word |= std::uint64_t{s[k]} << (8 * k);
  }
  return word;
}

// The slot of a short string's word.
unsigned short_slot(std::uint64_t word) {
  constexpr unsigned kSlots = sizeof(elf_string_table_builder::short_words) / sizeof(std::uint64_t);
  static_assert((kSlots & (kSlots - 1)) == 0, "a power of two");
  return static_cast<unsigned>((word * 0x9e3779b97f4a7c15) >> 32) & (kSlots - 1);
}

// Sorts n keys whose strings share their last `depth` characters, each key
// holding its string's word at that depth: a three-way partition by the
// word, the equal part sorted on at the next word. Strings that end alike
// over a long stretch (names made from the same templates) are so compared
// over that stretch once per partition step rather than once per
// comparison. The two smaller parts are sorted by a call, the largest by
// the loop, so calls nest no deeper than the log of the count; a group
// that has gone on with a part below the pivot or above it more often than
// twice that log is sorted by comparisons instead, which bounds the time
// whatever the names (going on with the equal part is bounded by the
// strings' lengths).
void sort_group(suffix_sort_key *keys, std::size_t n, std::int32_t depth, unsigned rounds_left) {
  while (n > 1) {
    if (n <= kSmallGroup || rounds_left == 0) {
      // Names made from one template agree over long stretches: each
      // comparison would walk what the whole group shares.
      depth = skip_shared(keys, n, depth);
      std::sort(keys, keys + n, [depth](const suffix_sort_key &a, const suffix_sort_key &b) {
        return key_before_from(a, b, depth);
      });
      return;
    }
    std::uint64_t x = keys[0].word, y = keys[n / 2].word, z = keys[n - 1].word;
    const std::uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      if (keys[i].word < pivot)
        std::swap(keys[lt++], keys[i++]);
      else if (keys[i].word > pivot)
        std::swap(keys[i], keys[--gt]);
      else
        i++;
    }
    suffix_sort_key *eq = keys + lt;
    const std::size_t n_lt = lt, n_eq = gt - lt, n_gt = n - gt;
    // The equal part goes on at the next word; a string that ends inside
    // this one gets the empty word there and so comes first.
    auto deepen = [&]() {
      for (std::size_t k = 0; k < n_eq; k++) eq[k].word = word_at(eq[k].entry, depth + 8);
    };
    if (n_eq == n) {
      // The whole group agrees on this word: it goes on past everything
      // its strings share rather than eight characters a step.
      depth += 8;
      depth += shared_run(keys, n, depth);
      for (std::size_t k = 0; k < n; k++) keys[k].word = word_at(keys[k].entry, depth);
      continue;
    }
    if (n_eq >= n_lt && n_eq >= n_gt) {
      sort_group(keys, n_lt, depth, rounds_left);
      sort_group(keys + gt, n_gt, depth, rounds_left);
      deepen();
      keys = eq;
      n = n_eq;
      depth += 8;
    } else {
      if (n_eq > 1) {
        deepen();
        sort_group(eq, n_eq, depth + 8, rounds_left);
      }
      // Only these steps can leave nearly the whole group to go on with.
      --rounds_left;
      if (n_lt >= n_gt) {
        sort_group(keys + gt, n_gt, depth, rounds_left);
        n = n_lt;
      } else {
        sort_group(keys, n_lt, depth, rounds_left);
        keys += gt;
        n = n_gt;
      }
    }
  }
}

unsigned rounds_for(std::size_t n) { return 2 * static_cast<unsigned>(std::bit_width(n)) + 2; }

// Buckets of this many keys or fewer are left to the partitions.
constexpr std::size_t kPartitionedBelow = 256;

unsigned byte_of(const suffix_sort_key &key, int byte) {
  return static_cast<unsigned>(key.word >> (8 * static_cast<unsigned>(byte))) & 0xff;
}

// Sorts n keys that share the bytes of their words above byte `byte` (7:
// the word's top, its string's last character).  A table's strings mostly
// differ within their last eight characters, which so take a few linear
// passes instead of the partition steps of the whole table, with no room
// beside the keys: a bucket is dealt in place into buckets by the byte,
// each sorted on at the next one (the calls nest no deeper than the eight
// bytes of a word); small buckets go to the partitions.
void sort_by_words_from(suffix_sort_key *keys, std::size_t n, int byte) {
  if (n <= kPartitionedBelow) {
    sort_group(keys, n, 0, rounds_for(n));
    return;
  }
  if (byte < 0) {
    for (std::size_t k = 0; k < n; k++) keys[k].word = word_at(keys[k].entry, 8);
    sort_group(keys, n, 8, rounds_for(n));
    return;
  }
  std::uint32_t count[256] = {};
  for (std::size_t i = 0; i < n; i++) count[byte_of(keys[i], byte)]++;
  if (count[byte_of(keys[0], byte)] == n) {
    sort_by_words_from(keys, n, byte - 1);
    return;
  }
  std::uint32_t first[256], next[256];
  std::uint32_t at = 0;
  for (unsigned d = 0; d < 256; d++) {
    first[d] = next[d] = at;
    at += count[d];
  }
  // Each key is swapped straight into the next free place of its bucket.
  for (unsigned d = 0; d < 256; d++) {
    const std::uint32_t end = first[d] + count[d];
    while (next[d] < end) {
      const unsigned to = byte_of(keys[next[d]], byte);
      if (to == d)
        next[d]++;
      else
        std::swap(keys[next[d]], keys[next[to]++]);
    }
  }
  for (unsigned d = 0; d < 256; d++)
    if (count[d] > 1) sort_by_words_from(keys + first[d], count[d], byte - 1);
}

// Sorts a table's n keys, each holding its string's last word.
void sort_all(suffix_sort_key *keys, std::size_t n) {
  if (n > UINT32_MAX)
    sort_group(keys, n, 0, rounds_for(n));
  else
    sort_by_words_from(keys, n, 7);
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
  forget_short_strings(tab);
  tab->array = static_cast<elf_string_table_entry **>(
      oxl_heap_alloc_zeroed(kInitialCapacity * sizeof(elf_string_table_entry *)));
  if (tab->array == nullptr) {
    oxl_hash_table_release(&tab->table);
    std::free(tab);
    return nullptr;
  }
  return tab;
}

void _oxl_elf_strtab_expect(elf_string_table_builder *tab, std::uint64_t count) {
  // The count may be a claim of the inputs' headers: beyond this the table
  // grows as it fills.
  constexpr std::uint64_t kMostExpected = 65536;
  if (tab == nullptr || tab->count != 1 || tab->table.count != 0 || tab->table.deferred != nullptr) return;
  if (count > kMostExpected) count = kMostExpected;
  const unsigned size = _oxl_hash_size_for(count);
  if (size <= tab->table.size) return;
  oxl_hash_table fresh;
  if (!oxl_hash_table_setup_sized(&fresh, _oxl_elf_strtab_entry_new, sizeof(elf_string_table_entry), size)) return;
  oxl_hash_table_release(&tab->table);
  tab->table = fresh;
}

void _oxl_elf_strtab_release(elf_string_table_builder *tab) {
  if (tab == nullptr) return;
  oxl_hash_table_release(&tab->table);
  std::free(tab->array);
  std::free(tab);
}

std::uint64_t _oxl_elf_strtab_insert(elf_string_table_builder *tab, const char *str, bool copy) {
  if (*str == '\0') return 0;
  if (tab->finished_size != 0) report(__LINE__);
  const std::size_t len = std::strlen(str) + 1;
  // A short string's bytes, its terminating zero and zeros after it, as one
  // word: a string met before is counted again without a search.
  std::uint64_t word = 0;
  unsigned slot = 0;
  const bool short_string = len <= sizeof word && tab->finished_size == 0;
  if (short_string) {
    word = short_word(reinterpret_cast<const unsigned char *>(str), len - 1);
    slot = short_slot(word);
    if (tab->short_words[slot] == word) {
      elf_string_table_entry *known = tab->array[tab->short_indices[slot]];
      known->refcount++;
      return known->u.index;
    }
  }
  auto *entry = reinterpret_cast<elf_string_table_entry *>(
      _oxl_hash_find_hashed(&tab->table, str, _oxl_word_hash(str, len - 1), true, copy));
  if (entry == nullptr) return ELF_STRTAB_FAILED;
  entry->refcount++;
  if (entry->len != 0) {
    if (short_string) {
      tab->short_words[slot] = word;
      tab->short_indices[slot] = entry->u.index;
    }
    return entry->u.index;
  }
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
  if (short_string) {
    tab->short_words[slot] = word;
    tab->short_indices[slot] = entry->u.index;
  }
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
  forget_short_strings(tab);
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
    if (sorted != nullptr) sorted[n++] = suffix_sort_key{word_at(e, 0), e};
  }
  if (sorted == nullptr) {
    // Without room to sort, every string keeps bytes of its own.
    for (std::uint64_t i = 1; i < tab->count; i++)
      if (tab->array[i]->refcount != 0) tab->array[i]->len++;
  } else {
    sort_all(sorted, n);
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
  // One write of the handle a string cost a buffered stream call each, and
  // the stream's small buffer a system call every few kilobytes.
  elf_staged_output out(handle);
  if (!out.put("", 1)) return false;
  for (std::uint64_t i = 1; i < tab->count; i++) {
    elf_string_table_entry *e = tab->array[i];
    if (e->refcount != 0) report(__LINE__);
    if (e->len <= 0) continue;
    auto len = static_cast<std::uint64_t>(e->len);
    if (!out.put(e->root.key, len)) return false;
    written += len;
  }
  if (!out.flush()) return false;
  if (written != tab->finished_size) report(__LINE__);
  return true;
}

bool elf_strtab_fits_name_fields(const elf_string_table_builder *tab) {
  if (_oxl_elf_strtab_total_size(tab) <= 0xffffffffu) return true;
  oxl_set_error(OXL_E_TOO_BIG);
  return false;
}
