// The splay tree: ordering queries against a reference map, replacement
// and release of keys and values, erasure, in-order walks of deep trees,
// and destruction.
#include "util/splay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace {

// Exercises splay maps through create, put, get, erase, walk and destroy; each test that needs a
// map makes and destroys its own. Integers go in through k and come back through key_of, which
// turns a null node into an empty optional. The visitors collect and stop_at_five reach their
// state through the walk's data pointer. The release callbacks get no such pointer, so they record
// into two vectors shared by the whole file, which a test must clear before relying on their
// contents.
splay_key k(long v) { return static_cast<splay_key>(v); }

std::optional<long> key_of(const splay_map_node *n) {
  if (n == nullptr)
    return std::nullopt;
  // Cutting the word to 32 bits before widening restores the sign: a low half of 0xfffffffb comes
  // back as -5.
  return static_cast<long>(static_cast<std::int32_t>(n->key));
}

TEST(SplayMap, EmptyMapQueries) {
  splay_map *m = splay_map_create(compare_int_keys, nullptr, nullptr);
  EXPECT_EQ(splay_map_get(m, k(1)), nullptr);
  EXPECT_EQ(splay_map_before(m, k(1)), nullptr);
  EXPECT_EQ(splay_map_after(m, k(1)), nullptr);
  EXPECT_EQ(splay_map_first(m), nullptr);
  EXPECT_EQ(splay_map_last(m), nullptr);
  // Nothing is asserted here: the erase of an absent key passes by returning normally.
  splay_map_erase(m, k(1));
  splay_map_destroy(m);
}

TEST(SplayMap, NeighboursOfOneTwoThree) {
  splay_map *m = splay_map_create(compare_int_keys, nullptr, nullptr);
  for (long v : {1, 2, 3})
    splay_map_put(m, k(v), static_cast<splay_value>(v * 10));
  // Both neighbour queries are strict: key 2 is in the map, yet the answers are 1 and 3.
  EXPECT_EQ(key_of(splay_map_before(m, k(2))), 1);
  EXPECT_EQ(key_of(splay_map_after(m, k(2))), 3);
  EXPECT_EQ(key_of(splay_map_before(m, k(1))), std::nullopt);
  EXPECT_EQ(key_of(splay_map_after(m, k(3))), std::nullopt);
  EXPECT_EQ(splay_map_get(m, k(2))->value, 20u);
  splay_map_destroy(m);
}

// Ordering queries over random keys (with negatives, compared as signed
// 32-bit ints) agree with std::map after every kind of operation.
TEST(SplayMap, OrderingQueriesMatchAReferenceMap) {
  std::mt19937 rng(7);
  // Only 1001 distinct keys over 4000 steps, so replacements, hits and misses all come up often.
  std::uniform_int_distribution<int> keys(-500, 500);
  splay_map *m = splay_map_create(compare_int_keys, nullptr, nullptr);
  std::map<int, int> ref;
  for (int step = 0; step < 4000; ++step) {
    int key = keys(rng);
    // Two of the four cases insert and one erases, which keeps the map populated while it changes.
    switch (rng() % 4) {
      case 0:
      case 1:
        splay_map_put(m, k(key), static_cast<splay_value>(step));
        ref[key] = step;
        break;
      case 2:
        splay_map_erase(m, k(key));
        ref.erase(key);
        break;
      default: {
        splay_map_node *n = splay_map_get(m, k(key));
        auto it = ref.find(key);
        // Presence must agree first; after this, a non-null n guarantees that it may be
        // dereferenced.
        ASSERT_EQ(n != nullptr, it != ref.end());
        if (n != nullptr) {
          ASSERT_EQ(n->value, static_cast<splay_value>(it->second));
        }
      }
    }
    // upper_bound is the first key above key; lower_bound is the first not below it, so the entry
    // before that is the nearest smaller key. With {2, 5, 9} and key 5 the answers are 9 and 2;
    // with the absent key 6 they are 9 and 5.
    auto after = ref.upper_bound(key);
    auto before = ref.lower_bound(key);
    ASSERT_EQ(key_of(splay_map_after(m, k(key))),
              after == ref.end() ? std::nullopt : std::optional<long>(after->first));
    // The begin() check comes first because std::prev of begin() is undefined.
    ASSERT_EQ(key_of(splay_map_before(m, k(key))),
              before == ref.begin() ? std::nullopt : std::optional<long>(std::prev(before)->first));
    ASSERT_EQ(key_of(splay_map_first(m)),
              ref.empty() ? std::nullopt : std::optional<long>(ref.begin()->first));
    ASSERT_EQ(key_of(splay_map_last(m)),
              ref.empty() ? std::nullopt : std::optional<long>(ref.rbegin()->first));
  }
  splay_map_destroy(m);
}

// Returning 0 keeps the walk going. The node must not be null, since the optional is dereferenced
// unchecked.
int collect(splay_map_node *n, void *data) {
  static_cast<std::vector<long> *>(data)->push_back(*key_of(n));
  return 0;
}

TEST(SplayMap, InOrderWalkOfADeepChain) {
  splay_map *m = splay_map_create(compare_int_keys, nullptr, nullptr);
  // Ascending insertion leaves a chain of left children 1000 deep, more
  // than the walk's first stack holds.
  for (long v = 1; v <= 1000; ++v)
    splay_map_put(m, k(v), 0);
  std::vector<long> seen;
  EXPECT_EQ(splay_map_visit_in_order(m, collect, &seen), 0);
  // A fatal assertion, because the loop below indexes seen up to 999.
  ASSERT_EQ(seen.size(), 1000u);
  for (long v = 1; v <= 1000; ++v)
    ASSERT_EQ(seen[v - 1], v);
  splay_map_destroy(m);
}

int stop_at_five(splay_map_node *n, void *data) {
  // Counted before the key is tested, so the visit that stops the walk is included.
  ++*static_cast<int *>(data);
  return *key_of(n) == 5 ? 55 : 0;
}

TEST(SplayMap, WalkStopsWithTheVisitorsResult) {
  splay_map *m = splay_map_create(compare_int_keys, nullptr, nullptr);
  for (long v : {9, 3, 5, 1, 7})
    splay_map_put(m, k(v), 0);
  int visits = 0;
  EXPECT_EQ(splay_map_visit_in_order(m, stop_at_five, &visits), 55);
  // In order the keys are 1, 3, 5, 7, 9, so the walk ends on its third visit.
  EXPECT_EQ(visits, 3);
  splay_map_destroy(m);
}

std::vector<splay_key> released_keys, released_values;
void note_key(splay_key key) { released_keys.push_back(key); }
void note_value(splay_value value) { released_values.push_back(value); }

TEST(SplayMap, PuttingAnExistingKeyReleasesTheOldPair) {
  released_keys.clear();
  released_values.clear();
  // Equal keys held in distinct strings.
  char a1[] = "alpha", a2[] = "alpha", b[] = "beta";
  splay_map *m = splay_map_create(compare_string_keys, note_key, note_value);
  splay_map_node *first = splay_map_put(m, reinterpret_cast<splay_key>(a1), 1);
  splay_map_put(m, reinterpret_cast<splay_key>(b), 2);
  splay_map_node *again = splay_map_put(m, reinterpret_cast<splay_key>(a2), 3);
  // An equal key reuses its node, so the pointer from the first put still holds after other
  // insertions.
  EXPECT_EQ(again, first);
  // The node adopts the new key pointer even though the strings compare equal, which is why a1 is
  // the one released.
  EXPECT_EQ(again->key, reinterpret_cast<splay_key>(a2));
  EXPECT_EQ(again->value, 3u);
  EXPECT_EQ(released_keys, std::vector<splay_key>{reinterpret_cast<splay_key>(a1)});
  EXPECT_EQ(released_values, std::vector<splay_value>{1});
  // Storing the very same words again releases nothing.
  splay_map_put(m, reinterpret_cast<splay_key>(a2), 3);
  EXPECT_EQ(released_keys.size(), 1u);
  EXPECT_EQ(released_values.size(), 1u);
  splay_map_destroy(m);
  // One pair was released by the replacement; destruction adds the two still stored, a2 and b.
  EXPECT_EQ(released_keys.size(), 3u);
  EXPECT_EQ(released_values.size(), 3u);
}

TEST(SplayMap, EraseReleasesAndReshapes) {
  released_keys.clear();
  released_values.clear();
  splay_map *m = splay_map_create(compare_int_keys, note_key, note_value);
  splay_map_put(m, k(4), 40);
  splay_map_erase(m, k(4));
  // Erasing the only node must leave the root null, so the map can be filled again below.
  EXPECT_EQ(m->root, nullptr);
  EXPECT_EQ(released_keys, std::vector<splay_key>{k(4)});
  EXPECT_EQ(released_values, std::vector<splay_value>{40});

  for (long v : {1, 2, 3, 4, 5})
    splay_map_put(m, k(v), static_cast<splay_value>(v));
  splay_map_erase(m, k(9));  // missing: nothing released
  EXPECT_EQ(released_keys.size(), 1u);
  // Key 3 has neighbours on both sides, so the walk below shows that neither side was lost when it
  // went.
  splay_map_erase(m, k(3));
  std::vector<long> seen;
  splay_map_visit_in_order(m, collect, &seen);
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 5}));
  splay_map_erase(m, k(1));  // the smallest: no left subtree
  // collect only appends, so the earlier walk's keys must be dropped first.
  seen.clear();
  splay_map_visit_in_order(m, collect, &seen);
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 5}));
  splay_map_destroy(m);
}

TEST(SplayMap, DestroyReleasesEachKeyAndValueOnce) {
  splay_map *m = splay_map_create(compare_pointer_keys, release_key_with_free,
                                  release_key_with_free);
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    void *key = std::malloc(4);
    void *value = std::malloc(4);
    // The map now owns both blocks; the test never frees them itself.
    splay_map_put(m, reinterpret_cast<splay_key>(key), reinterpret_cast<splay_value>(value));
    // Lookups splay random nodes to the top, varying the shape.
    splay_map_get(m, reinterpret_cast<splay_key>(key) ^ (rng() & 0xff));
  }
  // The sanitizer build reports any block not freed exactly once.
  splay_map_destroy(m);
}

TEST(SplayMap, Comparators) {
  EXPECT_EQ(compare_int_keys(k(-1), k(1)), -1);
  EXPECT_EQ(compare_int_keys(k(0xffffffff), k(0)), -1);  // -1 as a 32-bit int
  EXPECT_EQ(compare_int_keys(k(7), k(7)), 0);
  // Pointer keys compare as unsigned words, so the word that is -1 as an int is the largest here.
  EXPECT_EQ(compare_pointer_keys(k(-1), k(1)), 1);  // all ones as a word
  EXPECT_EQ(compare_pointer_keys(k(1), k(2)), -1);
  const char *x = "abc", *y = "abd";
  // Only the sign is checked, not an exact value.
  EXPECT_LT(compare_string_keys(reinterpret_cast<splay_key>(x), reinterpret_cast<splay_key>(y)),
            0);
}

struct counting_allocator {
  int allocations = 0, releases = 0;
};
void *count_allocate(std::size_t size, void *context) {
  ++static_cast<counting_allocator *>(context)->allocations;
  return std::malloc(size);
}
// Adds 100 rather than 1, so a single counter tells map header allocations from node allocations.
void *count_header_allocate(std::size_t size, void *context) {
  static_cast<counting_allocator *>(context)->allocations += 100;
  return std::malloc(size);
}
void count_release(void *block, void *context) {
  ++static_cast<counting_allocator *>(context)->releases;
  std::free(block);
}

TEST(SplayMap, CustomAllocators) {
  counting_allocator c;
  splay_map *m = splay_map_create_custom(compare_int_keys, nullptr, nullptr, count_allocate,
                                         count_release, &c);
  for (long v = 0; v < 10; ++v)
    splay_map_put(m, k(v), 0);
  splay_map_destroy(m);
  // Ten nodes plus one block for the map itself.
  EXPECT_EQ(c.allocations, 11);
  EXPECT_EQ(c.releases, 11);

  counting_allocator s;
  m = splay_map_create_split_alloc(compare_int_keys, nullptr, nullptr, count_header_allocate,
                                   count_allocate, count_release, &s);
  splay_map_put(m, k(1), 0);
  splay_map_put(m, k(2), 0);
  splay_map_destroy(m);
  // One header at 100 plus two nodes at 1 each; a header sent to the node allocator would give 3.
  EXPECT_EQ(s.allocations, 102);
  // The same release function serves the header and both nodes.
  EXPECT_EQ(s.releases, 3);
}

}  // namespace
