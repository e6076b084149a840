// The per-file address trie: a 256-way trie over the 64-bit address space
// whose nodes list (unit, range) pairs, so that an address lookup reaches
// only the units that may hold the address.
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

address_trie_node *address_trie_new_leaf(dwarf_arena *arena, std::uint32_t room) {
  address_trie_node *node = arena->make<address_trie_node>();
  if (node == nullptr) return nullptr;
  node->entries = arena->make_array<address_trie_entry>(room);
  if (node->entries == nullptr) return nullptr;
  node->room = room;
  return node;
}

static address_trie_node *new_interior(dwarf_arena *arena) {
  address_trie_node *node = arena->make<address_trie_node>();
  if (node == nullptr) return nullptr;
  node->children = arena->make_array<address_trie_node *>(256);
  if (node->children == nullptr) return nullptr;
  return node;
}

// Last address a node at DEPTH bits covers, from BASE.
static std::uint64_t node_last(std::uint64_t base, unsigned depth) {
  if (depth == 0) return ~static_cast<std::uint64_t>(0);
  if (depth >= 64) return base;
  return base + ((static_cast<std::uint64_t>(1) << (64 - depth)) - 1);
}

// Widens an entry of the same unit that overlaps or touches [low, high).
static bool merge_into(address_trie_node *node, comp_unit *unit, std::uint64_t low, std::uint64_t high) {
  for (std::uint32_t i = 0; i < node->count; i++) {
    address_trie_entry *e = &node->entries[i];
    if (e->unit != unit) continue;
    bool touch = e->low == low || e->high == high || (e->low < low && low <= e->high) ||
                 (low < e->low && e->low <= high);
    if (touch) {
      if (low < e->low) e->low = low;
      if (high > e->high) e->high = high;
      return true;
    }
  }
  return false;
}

// Appends an entry, doubling the list when it is full.
static bool append_entry(dwarf_arena *arena, address_trie_node *node, comp_unit *unit, std::uint64_t low,
                         std::uint64_t high) {
  if (node->count == node->room) {
    std::uint32_t room = node->room == 0 ? 4 : node->room * 2;
    address_trie_entry *bigger = arena->make_array<address_trie_entry>(room);
    if (bigger == nullptr) return false;
    if (node->count != 0) std::memcpy(bigger, node->entries, sizeof(address_trie_entry) * node->count);
    node->entries = bigger;
    node->room = room;
  }
  node->entries[node->count++] = address_trie_entry{unit, low, high};
  return true;
}

address_trie_node *address_trie_insert(dwarf_arena *arena, address_trie_node *node, std::uint64_t base,
                                       unsigned depth, comp_unit *unit, std::uint64_t low, std::uint64_t high) {
  if (node->children == nullptr) {
    if (merge_into(node, unit, low, high)) return node;
    if (node->count < node->room) {
      node->entries[node->count++] = address_trie_entry{unit, low, high};
      return node;
    }
    // A full leaf is split when its entries do not all cover the whole of
    // it (a deeper level can tell them apart), else it grows.
    bool split = false;
    if (depth < 64) {
      std::uint64_t last = node_last(base, depth);
      for (std::uint32_t i = 0; i < node->count && !split; i++)
        if (node->entries[i].low > base || node->entries[i].high <= last) split = true;
    }
    if (!split) return append_entry(arena, node, unit, low, high) ? node : nullptr;
    address_trie_node *interior = new_interior(arena);
    if (interior == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < node->count; i++) {
      const address_trie_entry &e = node->entries[i];
      if (address_trie_insert(arena, interior, base, depth, e.unit, e.low, e.high) == nullptr) return nullptr;
    }
    node = interior;
  }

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
  if (final - first >= 2) {
    if (merge_into(node, unit, low, high)) return node;
    return append_entry(arena, node, unit, low, high) ? node : nullptr;
  }
  // One or two children: the recursion is at most 8 levels deep.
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

unsigned address_trie_lists(const address_trie_node *root, std::uint64_t address, const address_trie_node *out[9]) {
  const address_trie_node *path[9];
  unsigned n = 0;
  unsigned shift = 56;
  const address_trie_node *node = root;
  while (node != nullptr && n < 9) {
    path[n++] = node;
    if (node->children == nullptr) break;
    node = node->children[(address >> shift) & 0xff];
    if (shift == 0) {
      if (node != nullptr && n < 9) path[n++] = node;
      break;
    }
    shift -= 8;
  }
  for (unsigned i = 0; i < n; i++) out[i] = path[n - 1 - i];
  return n;
}
