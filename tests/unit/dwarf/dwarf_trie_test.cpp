// The address trie that maps addresses to the units that may hold them.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "objlib/dwarf/dwarf2_reader.h"

namespace {

struct trie_fixture {
  dwarf_arena arena;
  address_trie_node *root = address_trie_new_leaf(&arena, 16);
  std::vector<comp_unit> units = std::vector<comp_unit>(64);

  void insert(unsigned unit, std::uint64_t low, std::uint64_t high) {
    root = address_trie_insert(&arena, root, 0, 0, &units[unit], low, high);
    ASSERT_NE(root, nullptr);
  }
  // The units whose entries on the lookup path contain ADDRESS.
  std::set<const comp_unit *> holders(std::uint64_t address) {
    const address_trie_node *lists[9];
    unsigned n = address_trie_lists(root, address, lists);
    std::set<const comp_unit *> out;
    for (unsigned l = 0; l < n; l++)
      for (std::uint32_t i = 0; i < lists[l]->count; i++)
        if (lists[l]->entries[i].low <= address && address < lists[l]->entries[i].high)
          out.insert(lists[l]->entries[i].unit);
    return out;
  }
  std::size_t entry_count(const address_trie_node *node) {
    if (node == nullptr) return 0;
    std::size_t n = node->count;
    if (node->children != nullptr)
      for (int i = 0; i < 256; i++) n += entry_count(node->children[i]);
    return n;
  }
};

TEST(DwarfAddressTrie, SeventeenRangesMakeTheRootInterior) {
  trie_fixture t;
  for (unsigned i = 0; i < 17; i++) t.insert(i, 0x1000 + i * 0x100, 0x1000 + i * 0x100 + 0x80);
  ASSERT_NE(t.root->children, nullptr);
  // All of them lie under the child for top byte 0x00.
  EXPECT_NE(t.root->children[0], nullptr);
  for (int i = 1; i < 256; i++) EXPECT_EQ(t.root->children[i], nullptr);
  for (unsigned i = 0; i < 17; i++) {
    EXPECT_EQ(t.holders(0x1000 + i * 0x100 + 0x10), std::set<const comp_unit *>{&t.units[i]});
    EXPECT_TRUE(t.holders(0x1000 + i * 0x100 + 0x90).empty());
  }
}

TEST(DwarfAddressTrie, TouchingRangesOfOneUnitMerge) {
  trie_fixture t;
  t.insert(0, 0x10, 0x20);
  t.insert(0, 0x20, 0x30);
  EXPECT_EQ(t.root->count, 1u);
  EXPECT_EQ(t.root->entries[0].low, 0x10u);
  EXPECT_EQ(t.root->entries[0].high, 0x30u);
}

// Wide ranges over many narrow ones stay a few entries each: the cost of a
// range does not grow with the number of trie nodes it spans.
TEST(DwarfAddressTrie, WideRangesStaySmall) {
  trie_fixture t;
  for (unsigned i = 0; i < 40; i++)
    for (std::uint64_t k = 0; k < 20; k++) t.insert(i, (k << 40) + i * 0x1000, (k << 40) + i * 0x1000 + 0x10);
  std::size_t before = t.entry_count(t.root);
  for (unsigned i = 40; i < 64; i++) t.insert(i, 0x100, ~0ull - i);
  EXPECT_LE(t.entry_count(t.root), before + 24 * 16);
  std::set<const comp_unit *> at = t.holders((5ull << 40) + 3 * 0x1000 + 4);
  EXPECT_EQ(at.size(), 25u);
  EXPECT_TRUE(at.count(&t.units[3]));
  EXPECT_TRUE(at.count(&t.units[63]));
}

}  // namespace
