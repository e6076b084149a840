// The per-file address trie: a 256-way trie over the 64-bit address space
// whose leaves list (unit, range) pairs, so that an address lookup reaches
// only the units that may hold the address.
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

address_trie_node *address_trie_new_leaf(dwarf_arena *arena, std::uint32_t room) {
  address_trie_node *node = arena->make<address_trie_node>();
  if (node == nullptr) return nullptr;
  node->entries = arena->make_array<address_trie_entry>(room);
  if (node->entries == nullptr) return nullptr;
  node->room = room;
  node->count = 0;
  return node;
}

static address_trie_node *new_interior(dwarf_arena *arena) {
  address_trie_node *node = arena->make<address_trie_node>();
  if (node == nullptr) return nullptr;
  node->children = arena->make_array<address_trie_node *>(256);
  if (node->children == nullptr) return nullptr;
  node->room = 0;
  return node;
}

// Last address a node at DEPTH bits covers, from BASE.
static std::uint64_t node_last(std::uint64_t base, unsigned depth) {
  if (depth == 0) return ~static_cast<std::uint64_t>(0);
  if (depth >= 64) return base;
  return base + ((static_cast<std::uint64_t>(1) << (64 - depth)) - 1);
}

address_trie_node *address_trie_insert(dwarf_arena *arena, address_trie_node *node, std::uint64_t base,
                                       unsigned depth, comp_unit *unit, std::uint64_t low, std::uint64_t high) {
  if (node->room != 0) {
    for (std::uint32_t i = 0; i < node->count; i++) {
      address_trie_entry *e = &node->entries[i];
      if (e->unit != unit) continue;
      bool touch = e->low == low || e->high == high || (e->low < low && low <= e->high) ||
                   (low < e->low && e->low <= high);
      if (touch) {
        if (low < e->low) e->low = low;
        if (high > e->high) e->high = high;
        return node;
      }
    }
    if (node->count == node->room) {
      bool split = false;
      if (depth < 64) {
        std::uint64_t last = node_last(base, depth);
        for (std::uint32_t i = 0; i < node->count && !split; i++)
          if (node->entries[i].low > base || node->entries[i].high <= last) split = true;
      }
      if (split) {
        address_trie_node *interior = new_interior(arena);
        if (interior == nullptr) return nullptr;
        for (std::uint32_t i = 0; i < node->count; i++) {
          const address_trie_entry &e = node->entries[i];
          interior = address_trie_insert(arena, interior, base, depth, e.unit, e.low, e.high);
          if (interior == nullptr) return nullptr;
        }
        node = interior;
      } else {
        address_trie_node *bigger = address_trie_new_leaf(arena, node->room * 2);
        if (bigger == nullptr) return nullptr;
        std::memcpy(bigger->entries, node->entries, sizeof(address_trie_entry) * node->count);
        bigger->count = node->count;
        node = bigger;
      }
    }
    if (node->room != 0) {
      node->entries[node->count++] = address_trie_entry{unit, low, high};
      return node;
    }
  }

  // Interior node: visit the children the range touches.  Children cover 8
  // bits less, so the recursion is at most 8 levels deep.
  std::uint64_t clow = low;
  std::uint64_t chigh = high;
  if (depth > 0) {
    if (clow < base) clow = base;
    std::uint64_t last = node_last(base, depth);
    if (chigh > last) chigh = last;
  }
  if (chigh <= clow) return node;
  unsigned shift = 56 - depth;
  unsigned first = static_cast<unsigned>((clow >> shift) & 0xff);
  unsigned final = static_cast<unsigned>(((chigh - 1) >> shift) & 0xff);
  for (unsigned i = first; i <= final; i++) {
    address_trie_node *child = node->children[i];
    if (child == nullptr) {
      child = address_trie_new_leaf(arena, 16);
      if (child == nullptr) return nullptr;
    }
    child = address_trie_insert(arena, child, base + (static_cast<std::uint64_t>(i) << shift), depth + 8, unit,
                                low, high);
    if (child == nullptr) return nullptr;
    node->children[i] = child;
  }
  return node;
}
