// The last sizing step before addresses are fixed: .dynsym is numbered
// and sized, .gnu.version sized, the SysV .hash header and the whole
// .gnu.hash section built (which fixes the order of the hashed symbols at
// the end of .dynsym), .dynstr finished, and every string reference
// already written turned from a .dynstr index into its final offset.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Bucket counts of a SysV or GNU hash table without a size search.
constexpr std::uint64_t kBucketCounts[] = {1,    3,    17,   37,   67,   97,    131,   197,
                                           263,  521,  1031, 2053, 4099, 8209, 16411, 32771, 0};

// The hashed name: a versioned entry's name without its version.
bool hashed_name(const elf_link_hash_entry *h, std::string &buffer, const char **name) {
  *name = h->link_entry.root.key;
  // Cutting at the first '@' makes both foo@V1 and foo@@V1 hash as foo, the name a lookup uses.
  // The result may point into the caller's buffer, which has to outlive it.
  if (h->version_kind == ELF_VERSION_VERSIONED || h->version_kind == ELF_VERSION_HIDDEN) {
    const char *at = std::strchr(*name, '@');
    if (at != nullptr) {
      buffer.assign(*name, static_cast<std::size_t>(at - *name));
      *name = buffer.c_str();
    }
  }
  return true;
}

// A write cursor over an array with one slot for each numbered dynamic symbol; failed tells
// build_sysv_hash that the walk met more symbols than that.
struct sysv_collector {
  std::uint64_t *next;
  std::uint64_t *end;
  bool failed;
};

// Walk callback that stores a symbol's hash twice: in the array, from which the bucket count is
// chosen, and in the entry itself. Symbols without a dynamic index are passed over.
bool gather_sysv_hash_value(elf_link_hash_entry *h, void *data) {
  auto *c = static_cast<sysv_collector *>(data);
  if (h->dynsym_index == -1) return true;
  std::string buffer;
  const char *name;
  hashed_name(h, buffer, &name);
  const std::uint64_t hash = elf_classic_hash(name);
  if (c->next == c->end) {
    // More dynamic symbols than numbered: the table is inconsistent.
    _oxl_report_assertion("elflink.c", __LINE__);
    c->failed = true;
    return false;
  }
  *c->next++ = hash;
  h->alias_or_hash.hash = hash;
  return true;
}

// State carried through two walks of the symbols. The first gathers hashes, the code between the
// walks gives each non-empty bucket a range of .dynsym indexes, and the second puts the symbols
// into those ranges.
struct gnu_hash_builder {
  oxl *output;
  const elf_backend_data *bed;
  std::uint64_t hashed;
  std::uint64_t mask_bits;
  std::vector<std::uint64_t> walk_hashes;     // in walk order
  // Filled under the index a symbol has during the first walk, so the second walk must read it
  // before it changes that index.
  std::vector<std::uint64_t> index_hashes;    // by dynamic index
  std::vector<std::uint64_t> bucket_next;     // next .dynsym index of each bucket
  std::vector<std::uint64_t> bucket_left;     // symbols still to place per bucket
  std::vector<std::uint64_t> bloom;
  oxl_byte *chain;
  // Stays -1 until a hashed symbol is seen. Unhashed symbols below this index need not move.
  std::int64_t lowest_index;
  std::uint64_t buckets;
  // Equal to count - hashed, because the hashed symbols take the end of .dynsym.
  std::uint64_t first_hashed;
  std::uint64_t next_unhashed;
  unsigned shift1;
  unsigned shift2;
  // Selects a bit within one bloom word: 63 for 64-bit words, 31 for 32-bit ones.
  std::uint64_t mask;
  std::uint64_t count;
  bool failed;
};

// Both walks have to get the same answer for a symbol, or the per-bucket counts would not match
// the symbols placed.
bool goes_in_hash(const gnu_hash_builder *b, elf_link_hash_entry *h) {
  return b->bed->hash_section_included != nullptr ? b->bed->hash_section_included(h)
                                                  : _oxl_elf_symbol_goes_in_hash_default(h);
}

bool gather_bloom_hash_value(elf_link_hash_entry *h, void *data) {
  auto *b = static_cast<gnu_hash_builder *>(data);
  if (h->dynsym_index == -1 || !goes_in_hash(b, h)) return true;
  // The index is about to be used as a subscript into index_hashes, which has count elements.
  if (static_cast<std::uint64_t>(h->dynsym_index) >= b->count) {
    _oxl_report_assertion("elflink.c", __LINE__);
    b->failed = true;
    return false;
  }
  std::string buffer;
  const char *name;
  hashed_name(h, buffer, &name);
  const std::uint64_t hash = elf_hash_times33(name);
  b->walk_hashes.push_back(hash);
  b->index_hashes[static_cast<std::size_t>(h->dynsym_index)] = hash;
  ++b->hashed;
  if (b->lowest_index == -1 || h->dynsym_index < b->lowest_index) b->lowest_index = h->dynsym_index;
  return true;
}

// Second walk: renumbers symbols so that the hashed ones end .dynsym, grouped by bucket, and fills
// the bloom words and chain. With count 6, hashed symbols at 1, 3 and 5 and unhashed ones at 2 and
// 4, first_hashed is 3 and next_unhashed starts at 1: the unhashed symbols become 1 and 2, and the
// hashed ones share 3 to 5.
bool place_bloom_hash_symbol(elf_link_hash_entry *h, void *data) {
  auto *b = static_cast<gnu_hash_builder *>(data);
  if (h->dynsym_index == -1) return true;
  if (!goes_in_hash(b, h)) {
    if (h->dynsym_index >= b->lowest_index) {
      // With this hook the position is handed to the back end and the symbol keeps its dynamic
      // index.
      if (b->bed->xhash_position_record != nullptr) {
        std::uint64_t position = 0;
        b->bed->xhash_position_record(h, &position);
        ++b->next_unhashed;
      } else {
        h->dynsym_index = static_cast<std::int64_t>(b->next_unhashed++);
      }
    }
    return true;
  }
  const std::uint64_t h32 = b->index_hashes[static_cast<std::size_t>(h->dynsym_index)];
  const std::uint64_t bucket = h32 % b->buckets;
  // With 64-bit words and 256 mask bits the word is (h32 >> 6) & 3, and the bits set in it are h32
  // & 63 and (h32 >> 8) & 63. A lookup that finds either bit clear can skip the chain.
  const std::uint64_t word = (h32 >> b->shift1) & ((b->mask_bits >> b->shift1) - 1);
  b->bloom[word] |= std::uint64_t{1} << (h32 & b->mask);
  b->bloom[word] |= std::uint64_t{1} << ((h32 >> b->shift2) & b->mask);
  // Bit 0 of a chain word is not part of the hash: it marks the last symbol of a bucket, which is
  // the one that brings bucket_left to 0.
  std::uint64_t value = h32 & ~std::uint64_t{1};
  if (--b->bucket_left[bucket] == 0) value |= 1;
  // The chain has words for hashed symbols alone, so its slots count from first_hashed.
  const std::uint64_t slot = b->bucket_next[bucket] - b->first_hashed;
  b->output->xvec->put_32(value, b->chain + slot * 4);
  if (b->bed->xhash_position_record != nullptr) {
    std::uint64_t position = b->bucket_next[bucket];
    b->bed->xhash_position_record(h, &position);
  } else {
    h->dynsym_index = static_cast<std::int64_t>(b->bucket_next[bucket]);
  }
  ++b->bucket_next[bucket];
  return true;
}

// The position of the highest set bit counted from 1: 0 gives 0, 10 gives 4.
std::uint64_t bit_length(std::uint64_t n) {
  std::uint64_t bits = 0;
  while (n != 0) ++bits, n >>= 1;
  return bits;
}

// The .gnu.hash section of the owner.
bool build_gnu_hash(oxl *output, oxl_link_info *info, std::uint64_t count) {
  elf_link_global_state *htab = elf_link_table(info);
  const elf_backend_data *bed = elf_backend_of(output);
  const unsigned address_bits = bed->class_info->address_bits;
  gnu_hash_builder b{};
  b.output = output;
  b.bed = bed;
  b.count = count;
  b.lowest_index = -1;
  b.index_hashes.assign(static_cast<std::size_t>(count), 0);
  b.walk_hashes.reserve(static_cast<std::size_t>(count));
  elf_walk_link_symbols(htab, gather_bloom_hash_value, &b);
  if (b.failed) return false;
  // For .gnu.hash the choice is at least 1 even with no symbols, so 0 means that memory ran out.
  b.buckets = elf_choose_bucket_count(info, b.walk_hashes.data(), b.hashed, true);
  if (b.buckets == 0) return false;
  asection *s = oxl_find_linker_made_section(
      htab->dynamic_owner, bed->xhash_position_record != nullptr ? ".MIPS.xhash" : ".gnu.hash");
  if (s == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return true;
  }
  const unsigned word_bytes = address_bits / 8;
  // With nothing to hash the section is still well formed: four header words, one bloom word and
  // one bucket, 28 bytes for 64-bit addresses. The zeroed bloom word turns away any lookup.
  if (b.hashed == 0) {
    if (b.lowest_index != -1) _oxl_report_assertion("elflink.c", __LINE__);
    s->size = 5 * 4 + word_bytes;
    s->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, s->size));
    if (s->contents == nullptr) return false;
    output->xvec->put_32(1, s->contents);
    output->xvec->put_32(1, s->contents + 4);
    output->xvec->put_32(1, s->contents + 8);
    return true;
  }
  if (b.lowest_index == -1) _oxl_report_assertion("elflink.c", __LINE__);
  const elf_gnu_hash_shape shape = elf_gnu_hash_shape_for(b.hashed, address_bits);
  b.shift1 = shape.shift1;
  b.shift2 = shape.bloom_bits_log2;
  b.mask = (std::uint64_t{1} << b.shift1) - 1;
  b.mask_bits = shape.mask_bits;
  b.bloom.assign(static_cast<std::size_t>(shape.bloom_words), 0);
  b.bucket_left.assign(static_cast<std::size_t>(b.buckets), 0);
  b.bucket_next.assign(static_cast<std::size_t>(b.buckets), 0);
  b.first_hashed = count - b.hashed;
  for (std::uint64_t hv : b.walk_hashes) ++b.bucket_left[static_cast<std::size_t>(hv % b.buckets)];
  // Buckets get consecutive index ranges in bucket order. Counts of 2, 0 and 3 with first_hashed 5
  // start at 5, nowhere and 7, and next ends at 10, which must equal count.
  std::uint64_t next = b.first_hashed;
  for (std::uint64_t i = 0; i < b.buckets; ++i)
    if (b.bucket_left[i] != 0) {
      b.bucket_next[i] = next;
      next += b.bucket_left[i];
    }
  if (next != count) _oxl_report_assertion("elflink.c", __LINE__);

  // Four header words, the buckets, a chain word per hashed symbol, and the bloom words, whose
  // bytes are mask_bits / 8. Ten hashed symbols, 3 buckets and 64 mask bits take (4 + 3 + 10) * 4
  // + 8 = 76 bytes.
  s->size = (4 + b.buckets + b.hashed) * 4 + b.mask_bits / 8;
  s->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, s->size));
  if (s->contents == nullptr) return false;
  oxl_byte *p = s->contents;
  output->xvec->put_32(b.buckets, p);
  output->xvec->put_32(b.first_hashed, p + 4);
  output->xvec->put_32(shape.bloom_words, p + 8);
  output->xvec->put_32(b.shift2, p + 12);
  oxl_byte *bucket_words = p + 16 + shape.bloom_words * word_bytes;
  // Must come before the second walk, which advances bucket_next and counts bucket_left down to 0.
  // An empty bucket is written as 0.
  for (std::uint64_t i = 0; i < b.buckets; ++i)
    output->xvec->put_32(b.bucket_left[i] != 0 ? b.bucket_next[i] : 0, bucket_words + i * 4);
  b.chain = bucket_words + b.buckets * 4;
  b.next_unhashed = static_cast<std::uint64_t>(b.lowest_index);
  elf_walk_link_symbols(htab, place_bloom_hash_symbol, &b);
  // The bloom words are complete only after the walk, so they are stored last.
  for (std::uint64_t i = 0; i < shape.bloom_words; ++i) {
    oxl_byte *w = p + 16 + i * word_bytes;
    if (word_bytes == 8) output->xvec->put_64(b.bloom[i], w);
    else output->xvec->put_32(b.bloom[i], w);
  }
  return true;
}

// The SysV .hash header: bucket and chain counts; the final link fills in
// the buckets and chains.
bool build_sysv_hash(oxl *output, oxl_link_info *info, std::uint64_t count) {
  elf_link_global_state *htab = elf_link_table(info);
  // Sized for the numbered symbols, an upper bound on the hashes. A failed allocation here throws
  // and is caught in oxl_elf_size_dynsym_hash_dynstr.
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(count));
  sysv_collector c{hashes.data(), hashes.data() + hashes.size(), false};
  elf_walk_link_symbols(htab, gather_sysv_hash_value, &c);
  if (c.failed) return false;
  const std::uint64_t hashed = static_cast<std::uint64_t>(c.next - hashes.data());
  std::uint64_t buckets = elf_choose_bucket_count(info, hashes.data(), hashed, false);
  // The dynamic loader divides by the bucket count: a table always has one.
  if (buckets == 0) {
    if (hashed != 0) return false;
    buckets = 1;
  }
  htab->hash_bucket_count = buckets;
  asection *s = oxl_find_linker_made_section(htab->dynamic_owner, ".hash");
  if (s == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return true;
  }
  // An entry size already set in the section's header wins over the usual word size of the ELF
  // class.
  const unsigned entsize = elf_section_data(s) != nullptr && elf_section_head_of(s)->own_header.sh_entsize != 0
                               ? static_cast<unsigned>(elf_section_head_of(s)->own_header.sh_entsize)
                               : elf_class_of(output)->hash_word_size;
  // Two header words, the buckets, and a chain word for each .dynsym slot, hashed or not. With
  // 4-byte words, 17 buckets and 20 symbols that is 4 * (2 + 17 + 20) = 156 bytes.
  s->size = entsize * (2 + buckets + count);
  s->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, s->size));
  if (s->contents == nullptr) return false;
  const oxl_target_ops *t = output->xvec;
  switch (entsize) {
    case 1: s->contents[0] = static_cast<oxl_byte>(buckets), s->contents[1] = static_cast<oxl_byte>(count); break;
    case 2: t->put_16(buckets, s->contents), t->put_16(count, s->contents + 2); break;
    case 4: t->put_32(buckets, s->contents), t->put_32(count, s->contents + 4); break;
    case 8: t->put_64(buckets, s->contents), t->put_64(count, s->contents + 8); break;
    default:
      OXL_INTERNAL_ERROR_AT("elflink.c", "_Bool oxl_elf_size_dynsym_hash_dynstr(oxl *, struct oxl_link_info *)");
  }
  return true;
}

// Tags whose value is a string in .dynstr. A tag missing here would keep its builder index in the
// output in place of an offset.
bool rewrites_string(std::uint64_t tag) {
  return tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH || tag == DT_AUDIT ||
         tag == DT_DEPAUDIT || tag == DT_AUXILIARY || tag == DT_FILTER;
}

// Turns the .dynstr indexes already written into final offsets.
void rewrite_string_references(oxl *output, elf_link_global_state *htab, std::uint64_t strsz) {
  // Runs once, after the string table is finished: each index read is overwritten with its offset,
  // and a second pass would take those offsets for indexes.
  elf_string_table_builder *tab = htab->dynstr_table;
  oxl *owner = htab->dynamic_owner;
  const elf_class_info *ci = elf_class_of(owner);
  asection *dyn = htab->dynamic_section;
  if (dyn != nullptr && dyn->contents != nullptr) {
    for (std::uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(owner, dyn->contents + off, &e);
      if (rewrites_string(e.d_tag)) e.d_val = _oxl_elf_strtab_offset_of(tab, e.d_val);
      else if (e.d_tag == DT_STRSZ) e.d_val = strsz;
      else continue;
      ci->write_dynamic_entry(owner, &e, dyn->contents + off);
    }
  }
  for (elf_local_dynamic_entry *e = htab->local_dynamic_list; e != nullptr; e = e->next)
    e->isym.st_name = static_cast<std::uint32_t>(_oxl_elf_strtab_offset_of(tab, e->isym.st_name));
  elf_walk_link_symbols(htab, elf_convert_dynstr_index_to_offset, tab);

  const oxl_target_ops *t = output->xvec;
  elf_file_data *ed = elf_data(output);
  asection *verdef = oxl_find_linker_made_section(owner, ".gnu.version_d");
  // Walks the 20-byte definition records. The count is at byte 6, the distance to the name records
  // at 12 and the distance to the next definition at 16.
  if (ed->definition_count != 0 && verdef != nullptr && verdef->contents != nullptr) {
    const oxl_byte *end = verdef->contents + verdef->size;
    for (oxl_byte *p = verdef->contents; p + 20 <= end;) {
      const std::uint64_t cnt = t->get_u16(p + 6);
      const std::uint64_t aux = t->get_u32(p + 12);
      const std::uint64_t next = t->get_u32(p + 16);
      // The 8-byte name records are taken as packed right behind their definition, with the string
      // in the first word.
      if (aux == 20) {
        oxl_byte *a = p + 20;
        for (std::uint64_t i = 0; i < cnt && a + 8 <= end; ++i, a += 8)
          t->put_32(_oxl_elf_strtab_offset_of(tab, t->get_u32(a)), a);
      }
      // A zero distance ends the list, and one that would leave the section stops the walk.
      if (next == 0 || next > static_cast<std::uint64_t>(end - p)) break;
      p += next;
    }
  }
  asection *verneed = oxl_find_linker_made_section(owner, ".gnu.version_r");
  // The needs are 16-byte records with the library name at byte 4. Their version records, also 16
  // bytes, hold the name at 8 and are followed by the distance at 12.
  if (ed->need_count != 0 && verneed != nullptr && verneed->contents != nullptr) {
    const oxl_byte *end = verneed->contents + verneed->size;
    for (oxl_byte *p = verneed->contents; p + 16 <= end;) {
      t->put_32(_oxl_elf_strtab_offset_of(tab, t->get_u32(p + 4)), p + 4);
      std::uint64_t aux_off = t->get_u32(p + 8);
      for (oxl_byte *a = p + aux_off; aux_off != 0 && a + 16 <= end;) {
        t->put_32(_oxl_elf_strtab_offset_of(tab, t->get_u32(a + 8)), a + 8);
        aux_off = t->get_u32(a + 12);
        if (aux_off == 0 || aux_off > static_cast<std::uint64_t>(end - a)) break;
        a += aux_off;
      }
      const std::uint64_t next = t->get_u32(p + 12);
      if (next == 0 || next > static_cast<std::uint64_t>(end - p)) break;
      p += next;
    }
  }
}

}  // namespace

// Sizes the bloom filter from the bit length of the count, one step larger when the second-highest
// bit is set. For 64-bit addresses, 10 symbols (binary 1010) give 4 + 2 = 6, so 64 bits in one
// word; 12 (1100) give 4 + 3 = 7, so 128 bits in two words.
elf_gnu_hash_shape elf_gnu_hash_shape_for(std::uint64_t hashed, unsigned address_bits) {
  elf_gnu_hash_shape shape{};
  const std::uint64_t bits = bit_length(hashed);
  if (hashed < 4) shape.bloom_bits_log2 = 5;
  else if (((hashed >> (bits - 2)) & 1) != 0) shape.bloom_bits_log2 = static_cast<unsigned>(bits + 3);
  else shape.bloom_bits_log2 = static_cast<unsigned>(bits + 2);
  // A filter must fill at least one address-sized word, or the shift below would go negative.
  if (address_bits == 64 && shape.bloom_bits_log2 == 5) shape.bloom_bits_log2 = 6;
  shape.shift1 = address_bits == 64 ? 6 : 5;
  shape.mask_bits = std::uint64_t{1} << shape.bloom_bits_log2;
  shape.bloom_words = std::uint64_t{1} << (shape.bloom_bits_log2 - shape.shift1);
  return shape;
}

// A hash table serves lookups of definitions, so local and undefined symbols stay out.
bool _oxl_elf_symbol_goes_in_hash_default(elf_link_hash_entry *h) {
  if (h->made_local) return false;
  const unsigned kind = h->link_entry.kind;
  if (kind == OXL_LINK_UNDEFINED || kind == OXL_LINK_UNDEFWEAK) return false;
  // A definition whose section has no place in the output is not one this output can offer.
  if ((kind == OXL_LINK_DEFINED || kind == OXL_LINK_DEFWEAK) &&
      (h->link_entry.ref.section == nullptr || h->link_entry.ref.section->output_section == nullptr))
    return false;
  return true;
}

// Picks the number of buckets for n hashes. Without the size search it is the largest table entry
// not above n: 20 gives 17, 100 gives 97, and anything from 32771 up gives 32771. The search tries
// counts from about n / 4 up to 2n and keeps the cheapest. A result of 0 means no memory, or an
// empty SysV table under the search.
std::uint64_t elf_choose_bucket_count(oxl_link_info *info, const std::uint64_t *hashes,
                                      std::uint64_t n, bool gnu_hash) {
  if (!info->optimize_hash_size) {
    std::uint64_t best = 1;
    for (std::size_t i = 0; kBucketCounts[i] != 0 && kBucketCounts[i] <= n; ++i) best = kBucketCounts[i];
    if (gnu_hash && best == 1) best = 2;
    return best;
  }
  elf_link_global_state *htab = elf_link_table(info);
  const elf_class_info *ci = htab != nullptr && htab->dynamic_owner != nullptr
                                 ? elf_class_of(htab->dynamic_owner)
                                 : elf_class_of(info->output_handle);
  const std::uint64_t word = ci->hash_word_size;
  std::uint64_t minimum = n <= 3 ? 1 : n / 4;
  if (gnu_hash && minimum < 2) minimum = 2;
  const std::uint64_t maximum = 2 * n;
  // The fallback when no candidate is better. 2n is a multiple of 32 just when n is one of 16, so
  // adding 1 keeps the .gnu.hash value clear of the multiples the loop skips.
  std::uint64_t best = maximum + ((gnu_hash && n % 16 == 0) ? 1 : 0);
  if (maximum == 0) return best;
  std::vector<std::uint64_t> counts;
  try {
    counts.resize(static_cast<std::size_t>(maximum));
  } catch (...) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return 0;
  }
  const std::uint64_t dynsym = htab != nullptr ? htab->dynsym_count : n;
  std::uint64_t best_cost = ~std::uint64_t{0};
  unsigned no_gain = 0;
  for (std::uint64_t i = minimum; i < maximum; ++i) {
    if (gnu_hash && i % 32 == 0) continue;
    std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(i), 0);
    for (std::uint64_t j = 0; j < n; ++j) ++counts[static_cast<std::size_t>(hashes[j] % i)];
    // The cost starts from the fixed words and adds the square of each chain length, so uneven
    // buckets cost more: chains of 3 and 1 add 10, two chains of 2 add 8.
    std::uint64_t cost = (dynsym + 2) * word;
    for (std::uint64_t j = 0; j < i; ++j) cost += counts[static_cast<std::size_t>(j)] * counts[static_cast<std::size_t>(j)];
    // Penalises tables by the 4096-byte pages their buckets span. With 4-byte words, 1500 buckets
    // give a scale of 2 and so four times the cost.
    const std::uint64_t scale = i / (4096 / word) + 1;
    cost *= scale * scale;
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
      no_gain = 0;
    } else if (++no_gain == 100) {
      break;
    }
  }
  return best;
}

// Numbers the dynamic symbols first, since the sizes of .gnu.version, .dynsym and both hash
// sections follow from that count. The string table is finished after them, and the closing
// DT_NULL entries come last.
bool oxl_elf_size_dynsym_hash_dynstr(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(output);
  if (bed->index_sections_choose != nullptr) bed->index_sections_choose(output, info);
  // Some back ends need the symbols renumbered even without dynamic sections; they go on to the
  // numbering and leave right after it.
  if (!htab->dynamic_sections_made && !elf_backend_flag(bed, ELF_BE_DYNSYMS_ALWAYS_RENUMBERED)) return true;
  std::uint64_t section_symbols = 0;
  const std::uint64_t count = _oxl_elf_number_dynamic_symbols(output, info, &section_symbols);
  if (!htab->dynamic_sections_made) return true;
  oxl *owner = htab->dynamic_owner;

  asection *versym = oxl_find_linker_made_section(owner, ".gnu.version");
  if (versym == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
  } else if ((versym->flags & SEC_OMIT_FROM_OUTPUT) == 0) {
    // One 16-bit version word for each dynamic symbol.
    versym->size = count * 2;
    versym->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, versym->size));
    if (versym->contents == nullptr ||
        !_oxl_elf_append_dynamic_tag(info, DT_VERSYM, 0))
      return false;
  }
  asection *dynsym = htab->dynsym_section;
  if (dynsym == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
  } else {
    dynsym->size = count * bed->class_info->sym_size;
    dynsym->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, dynsym->size));
    if (dynsym->contents == nullptr) return false;
  }

  htab->hash_bucket_count = 0;
  try {
    // The .hash step writes just the two counts, which the renumbering by .gnu.hash does not
    // change, so it can go first.
    if (info->emit_sysv_hash && !build_sysv_hash(output, info, count)) return false;
    if (info->emit_gnu_hash && !build_gnu_hash(output, info, count)) return false;
  } catch (const std::bad_alloc &) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }

  asection *dynstr = oxl_find_linker_made_section(owner, ".dynstr");
  if (dynstr == nullptr) _oxl_report_assertion("elflink.c", __LINE__);
  // Offsets and the total size are asked for only once the table is finished; DT_STRSZ and the
  // .dynstr size both take that total.
  _oxl_elf_strtab_finish(htab->dynstr_table);
  const std::uint64_t strsz = _oxl_elf_strtab_total_size(htab->dynstr_table);
  rewrite_string_references(output, htab, strsz);
  if (dynstr != nullptr) dynstr->size = strsz;

  // The bound is inclusive, so there is one terminator besides the spares: a spare count of 5
  // appends six. They hold no string, so they can follow the rewrite.
  for (std::uint32_t i = 0; i <= info->spare_dt_null_count; ++i)
    if (!_oxl_elf_append_dynamic_tag(info, DT_NULL, 0)) return false;
  return true;
}
