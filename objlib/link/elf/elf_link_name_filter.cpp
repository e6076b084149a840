// The link table's name filter: a bitmap with two bits set for the hash of
// every name the table holds (see elf_link_name_filter in elf_link.h).
// Bits are never cleared: an entry dropped again (an as-needed library
// given back) leaves its bits behind, which only sends its name to the
// table for an answer.
#include <cstdlib>

#include "objlib/link/elf/elf_link.h"

namespace {

// 2^17 bits (16 KiB): a link of ten thousand names has about one name in
// sixty of those it asks about pass the filter without being in the table.
constexpr unsigned kBitsLog2 = 17;
constexpr std::size_t kWords = (std::size_t{1} << kBitsLog2) / 64;

// The two bits of a hash, from two multiplications so that they do not
// depend on the same bits of it (the table's buckets take the hash modulo
// their count).
std::uint64_t first_bit(std::uint64_t hash) { return (hash * 0x9e3779b97f4a7c15ull) >> (64 - kBitsLog2); }
std::uint64_t second_bit(std::uint64_t hash) { return (hash * 0xc2b2ae3d27d4eb4full) >> (64 - kBitsLog2); }

void set_bits(std::uint64_t *bits, std::uint64_t hash) {
  const std::uint64_t a = first_bit(hash), b = second_bit(hash);
  bits[a / 64] |= std::uint64_t{1} << (a % 64);
  bits[b / 64] |= std::uint64_t{1} << (b % 64);
}

}  // namespace

void elf_name_filter_settle(elf_link_global_state *table) {
  elf_link_name_filter &f = table->name_filter;
  if (f.pending == nullptr) return;
  // An entry added to the table's deferred list gets its hash only when
  // the list is entered: from then on no name is ruled out.
  if (table->symbol_table.table.deferred != nullptr) f.unusable = true;
  if (f.bits != nullptr && !f.unusable) set_bits(f.bits, f.pending->link_entry.root.hash);
  f.pending = nullptr;
}

void elf_name_filter_note_entry(elf_link_global_state *table, elf_link_hash_entry *h) {
  elf_link_name_filter &f = table->name_filter;
  if (f.unusable) return;
  elf_name_filter_settle(table);
  if (f.bits == nullptr) {
    f.bits = static_cast<std::uint64_t *>(std::calloc(kWords, sizeof(std::uint64_t)));
    // Without the bitmap from the first entry on, no name can be ruled out.
    if (f.bits == nullptr) {
      f.unusable = true;
      return;
    }
  }
  f.pending = h;
}

bool elf_name_filter_may_hold(elf_link_global_state *table, std::uint64_t hash) {
  elf_link_name_filter &f = table->name_filter;
  // An entry waiting to be entered in the table has no hash yet.
  if (f.unusable || table->symbol_table.table.deferred != nullptr) return true;
  elf_name_filter_settle(table);
  if (f.bits == nullptr) return true;
  const std::uint64_t a = first_bit(hash), b = second_bit(hash);
  return (f.bits[a / 64] >> (a % 64) & 1) != 0 && (f.bits[b / 64] >> (b % 64) & 1) != 0;
}

void elf_name_filter_drop_pending(elf_link_global_state *table) { table->name_filter.pending = nullptr; }

void elf_name_filter_release(elf_link_global_state *table) {
  std::free(table->name_filter.bits);
  table->name_filter = {};
}
