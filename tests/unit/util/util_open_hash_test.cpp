// The open-addressing hash table: prime sizes, probe positions, growth,
// deleted markers, clearing, walking, allocator failures, and the hash
// functions' values.
#include "util/open_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// An element whose hash is chosen by the test, so that probe sequences and
// collisions can be arranged.
struct item {
  // Returned unchanged by hash_item, so a test picks the first slot directly: hash 10 in a table
  // of 1021 slots goes to slot 10.
  std::uint32_t hash;
  // The only thing equal_item compares. Items with one hash and different ids therefore collide
  // without being equal.
  int id;
};

std::uint32_t hash_item(const void *e) { return static_cast<const item *>(e)->hash; }
// Ignores the hash, so items with the same id must also be given the same hash, or a lookup would
// probe other slots and miss.
int equal_item(const void *a, const void *b) {
  return static_cast<const item *>(a)->id == static_cast<const item *>(b)->id;
}

// Shared by the tests, so one that checks it sets it to zero first.
int disposed = 0;
// Only counts. The elements are locals or deque members and must not be freed here.
void count_dispose(void *) { ++disposed; }

// Valid only for a slot of the current array, so it has to be used before a later insertion can
// resize the table.
std::size_t index_of(const open_hash_table *t, void **slot) {
  return static_cast<std::size_t>(slot - t->slots);
}

// Finding the slot and filling it are separate steps, and the caller does the second. The table
// keeps the address, so the element must stay where it is; tests that build elements as they go
// use a deque, whose push_back does not move existing ones.
void insert(open_hash_table *t, item *e) {
  void **slot = open_hash_slot_for(t, e, OPEN_HASH_INSERT);
  ASSERT_NE(slot, nullptr);
  *slot = e;
}

TEST(OpenHash, SizesArePrimesAtLeastTheWantedSize) {
  // The wanted sizes sit around the steps: 7 is met exactly, 8 needs 13, and 65522 is one more
  // than the table size 65521 and so needs 131071.
  const struct {
    std::size_t wanted, slots;
  } cases[] = {{0, 7}, {1, 7}, {7, 7}, {8, 13}, {128, 251}, {5000, 8191}, {65522, 131071}};
  for (const auto &c : cases) {
    open_hash_table *t = open_hash_create_default(c.wanted, hash_item, equal_item, nullptr);
    EXPECT_EQ(open_hash_slot_count(t), c.slots) << c.wanted;
    EXPECT_EQ(open_hash_prime_at(t->prime_index), c.slots);
    EXPECT_EQ(open_hash_live_count(t), 0u);
    // No search has been made yet, and the ratio must still come out as 0.0.
    EXPECT_EQ(open_hash_collision_ratio(t), 0.0);
    open_hash_destroy(t);
  }
  // 4294967291 is the largest prime below 2^32 and the last size available. A request for 2^31
  // already leads to it.
  EXPECT_EQ(open_hash_prime_at(open_hash_prime_index_for(4294967291u)), 4294967291u);
  EXPECT_EQ(open_hash_prime_at(open_hash_prime_index_for(2147483648u)), 4294967291u);
}

TEST(OpenHashDeath, NoPrimeBigEnough) {
  // One above the largest prime. The call runs in a child process, whose stderr must begin with
  // this message.
  EXPECT_DEATH(open_hash_prime_index_for(4294967292u),
               "^Cannot find prime bigger than 4294967292\n");
}

// The first probe is h mod p, the second adds 1 + h mod (p - 2): checked
// with hashes at the edges of the 32-bit range for several table sizes.
TEST(OpenHash, ProbePositions) {
  // Each value is itself a table size, so a table created for p has exactly p slots and the
  // expected indexes hold.
  const std::size_t sizes[] = {7, 13, 61, 1021, 65521, 1048573};
  std::vector<std::uint32_t> hashes = {0, 1, 5, 6, 7, 12, 1020, 1021, 0x7fffffff, 0x80000000,
                                       0xfffffffe, 0xffffffff, 0x9e3779b9, 4294967291u};
  // A fixed seed with 32-bit wraparound gives the same 50 extra hashes on every run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 50; ++i)
    hashes.push_back(x = x * 1103515245 + 12345);
  for (std::size_t p : sizes) {
    for (std::uint32_t h : hashes) {
      open_hash_table *t = open_hash_create_or_null(p, hash_item, equal_item, nullptr);
      ASSERT_NE(t, nullptr);
      // The same hash with different ids makes b collide with a, which forces the second probe.
      item a = {h, 1}, b = {h, 2};
      void **first = open_hash_slot_for(t, &a, OPEN_HASH_INSERT);
      ASSERT_EQ(index_of(t, first), h % p) << p << " " << h;
      *first = &a;
      void **second = open_hash_slot_for(t, &b, OPEN_HASH_INSERT);
      // For h = 12 and p = 7 the first slot is 5, the step is 1 + 12 % 5 = 3, and the second slot
      // is 8 % 7 = 1. The step lies between 1 and p - 2, so it cannot lead back to the occupied
      // slot.
      ASSERT_EQ(index_of(t, second), (h % p + 1 + h % (p - 2)) % p) << p << " " << h;
      *second = &b;
      EXPECT_EQ(open_hash_find(t, &b), &b);
      open_hash_destroy(t);
    }
  }
}

TEST(OpenHash, GrowsWhenThreeQuartersFull) {
  std::deque<item> items;
  // Five of 7 slots is 71 percent and six is 86 percent, so only the second round is over the
  // limit when the extra element arrives.
  for (int n : {5, 6}) {
    open_hash_table *t = open_hash_create_default(7, hash_item, equal_item, nullptr);
    for (int i = 0; i < n; ++i) {
      items.push_back({static_cast<std::uint32_t>(i * 7919), i});
      insert(t, &items.back());
    }
    // The sixth insertion finds five elements and does not grow the table. The check looks at the
    // count before the new element is added.
    ASSERT_EQ(open_hash_slot_count(t), 7u);
    items.push_back({99, 99});
    insert(t, &items.back());
    EXPECT_EQ(open_hash_slot_count(t), n == 6 ? 13u : 7u) << n;
    for (int i = 0; i < n; ++i) {
      // A separate object with the same hash and id, so the lookup has to go by value and not by
      // address.
      item probe = {static_cast<std::uint32_t>(i * 7919), i};
      EXPECT_NE(open_hash_find(t, &probe), nullptr);
    }
    open_hash_destroy(t);
  }
}

TEST(OpenHash, DeletedMarkersCountTowardGrowth) {
  std::deque<item> items;
  open_hash_table *t = open_hash_create_default(7, hash_item, equal_item, nullptr);
  // Hashes 0 to 5 fall into slots 0 to 5, so the six fill the table up to its limit without
  // colliding.
  for (int i = 0; i < 6; ++i) {
    items.push_back({static_cast<std::uint32_t>(i), i});
    insert(t, &items.back());
  }
  open_hash_remove(t, &items[0]);
  EXPECT_EQ(open_hash_live_count(t), 5u);
  // element_count still includes the deleted marker; the live count is 6 - 1 = 5.
  EXPECT_EQ(t->element_count, 6u);
  EXPECT_EQ(t->deleted_count, 1u);
  items.push_back({42, 42});
  // Five live elements alone would not cause growth, but the marker makes it six and the table is
  // resized.
  insert(t, &items.back());
  // The resize dropped the marker; five live and the new one remain.
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(open_hash_live_count(t), 6u);
  EXPECT_EQ(open_hash_slot_count(t), 13u);
  open_hash_destroy(t);
}

TEST(OpenHash, RemovalKeepsLaterProbesReachable) {
  disposed = 0;
  open_hash_table *t = open_hash_create_default(61, hash_item, equal_item, count_dispose);
  // With hash 17 in 61 slots the first goes to slot 17 and the second to 17 + 18 = 35. The others
  // have to probe past both.
  item chain[4] = {{17, 0}, {17, 1}, {17, 2}, {17, 3}};
  for (item &e : chain)
    insert(t, &e);
  // The slot gets a marker and does not become empty, because an empty slot would end the searches
  // for chain[2] and chain[3] too early.
  open_hash_remove(t, &chain[1]);
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(open_hash_find(t, &chain[1]), nullptr);
  EXPECT_EQ(open_hash_find(t, &chain[2]), &chain[2]);
  EXPECT_EQ(open_hash_find(t, &chain[3]), &chain[3]);
  open_hash_remove(t, &chain[1]);  // already gone: nothing happens
  EXPECT_EQ(disposed, 1);
  // In find mode an absent element gives null, not a free slot.
  EXPECT_EQ(open_hash_slot_for(t, &chain[1], OPEN_HASH_FIND), nullptr);
  EXPECT_GT(open_hash_collision_ratio(t), 0.0);
  open_hash_destroy(t);
  // One call came from the removal and three from destroying the table; the marker is not disposed
  // of.
  EXPECT_EQ(disposed, 4);
}

TEST(OpenHash, InsertionReusesTheDeletedSlot) {
  open_hash_table *t = open_hash_create_default(61, hash_item, equal_item, nullptr);
  item chain[3] = {{5, 0}, {5, 1}, {5, 2}};
  for (item &e : chain)
    insert(t, &e);
  // Removal does not move the array, so this pointer can still be read afterwards.
  void **gone = open_hash_slot_for(t, &chain[0], OPEN_HASH_FIND);
  open_hash_remove(t, &chain[0]);
  ASSERT_EQ(*gone, OPEN_HASH_DELETED);
  item fresh = {5, 9};
  void **slot = open_hash_slot_for(t, &fresh, OPEN_HASH_INSERT);
  // The search remembers the marker but cannot stop there, since an equal element might lie
  // further along the probe sequence.
  EXPECT_EQ(slot, gone);
  EXPECT_EQ(*slot, OPEN_HASH_EMPTY);
  *slot = &fresh;
  // Reuse turns the marker back into a counted element, so the total stays at 3 while the deleted
  // count drops to 0.
  EXPECT_EQ(t->element_count, 3u);
  EXPECT_EQ(t->deleted_count, 0u);
  // An equal element is found, not duplicated.
  EXPECT_EQ(*open_hash_slot_for(t, &chain[2], OPEN_HASH_INSERT), &chain[2]);
  open_hash_destroy(t);
}

TEST(OpenHash, VacateSlot) {
  disposed = 0;
  open_hash_table *t = open_hash_create_default(7, hash_item, equal_item, count_dispose);
  item e = {3, 3};
  insert(t, &e);
  // Takes the slot itself, so an element already located is removed without a second search.
  open_hash_vacate_slot(t, open_hash_slot_for(t, &e, OPEN_HASH_FIND));
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(open_hash_find(t, &e), nullptr);
  EXPECT_EQ(open_hash_live_count(t), 0u);
  open_hash_destroy(t);
}

TEST(OpenHashDeath, VacatingAForeignOrEmptySlotAborts) {
  open_hash_table *t = open_hash_create_default(7, hash_item, equal_item, nullptr);
  void *outside = nullptr;
  // The empty pattern accepts any output; only the death of the process is required. It happens in
  // a child, so t remains usable here.
  EXPECT_DEATH(open_hash_vacate_slot(t, &outside), "");
  // This slot belongs to the table but holds no element, which must be refused as well.
  EXPECT_DEATH(open_hash_vacate_slot(t, &t->slots[0]), "");
  open_hash_destroy(t);
}

TEST(OpenHash, StringAndPointerHashes) {
  EXPECT_EQ(string_hash_default(""), 0u);
  // A single 'a' gives 97 - 113 = -16, which wraps to 4294967280 in 32 bits. The next line shows
  // that each further character first multiplies the hash by 67.
  EXPECT_EQ(string_hash_default("a"), 4294967280u);
  EXPECT_EQ(string_hash_default("ab"), (97u - 113u) * 67u + 98u - 113u);
  // The byte must be read as unsigned: 255 - 113 is 142, while a signed char would give -1 - 113.
  EXPECT_EQ(string_hash_default("\xff"), 255u - 113u);
  EXPECT_EQ(string_equal_default("abc", "abc"), 1);
  EXPECT_EQ(string_equal_default("abc", "abd"), 0);

  EXPECT_EQ(pointer_hash_default(reinterpret_cast<void *>(std::uintptr_t{0x123456789abcdef0})),
            0x694dd297u);
  // A null pointer is hashed like any other value and does not give zero.
  EXPECT_EQ(pointer_hash_default(nullptr), 0x07383ed5u);
  int a, b;
  EXPECT_EQ(pointer_equal_default(&a, &a), 1);
  EXPECT_EQ(pointer_equal_default(&a, &b), 0);
  EXPECT_EQ(open_hash_pointer_hash, &pointer_hash_default);
  EXPECT_EQ(open_hash_pointer_equal, &pointer_equal_default);
}

TEST(OpenHash, BlockHashValues) {
  unsigned char seq[23];
  for (int i = 0; i < 23; ++i)
    seq[i] = static_cast<unsigned char>(i);
  std::string xs(35, 'x');
  // Lengths cover the block boundaries: 3 bytes are all tail, 12 fill one block exactly, and 35
  // make two blocks with an 11-byte tail.
  const struct {
    const void *bytes;
    std::size_t len;
    std::uint32_t seed, expected;
  } cases[] = {
      {"", 0, 0, 0xbd49d10d},
      {"abc", 3, 0, 0x251e4793},
      {"hello, world", 12, 7, 0x106d55e5},
      {seq, 23, 0x12345678, 0x66db9d7f},  // a block and an 11-byte tail
      {xs.data(), 35, 1, 0xc64ad7dc},
  };
  for (const auto &c : cases)
    EXPECT_EQ(block_hash_mix(c.bytes, c.len, c.seed), c.expected) << c.len;
}

TEST(OpenHash, ClearShrinksAVeryLargeTable) {
  disposed = 0;
  open_hash_table *t = open_hash_create_default(262139, hash_item, equal_item, count_dispose);
  ASSERT_EQ(open_hash_slot_count(t), 262139u);
  item e[3] = {{1, 1}, {2, 2}, {3, 3}};
  for (item &x : e)
    insert(t, &x);
  // Clearing drops the elements but must keep the search statistics.
  std::uint32_t searches = t->searches;
  open_hash_clear(t);
  EXPECT_EQ(disposed, 3);
  EXPECT_EQ(open_hash_slot_count(t), 251u);
  EXPECT_EQ(t->element_count, 0u);
  EXPECT_EQ(t->searches, searches);
  insert(t, &e[0]);
  EXPECT_EQ(open_hash_find(t, &e[0]), &e[0]);
  open_hash_destroy(t);
}

// A context allocator that counts its calls and can be told to fail.
struct test_allocator {
  int allocations = 0;
  int releases = 0;
  int fail_after = -1;  // allocations still allowed; -1: never fail
};

// A positive fail_after counts down to zero, and from then on calls fail: with 1, the first call
// succeeds and the second returns null. Failed calls are not counted as allocations.
void *context_allocate(void *context, std::size_t count, std::size_t size) {
  auto *a = static_cast<test_allocator *>(context);
  if (a->fail_after == 0)
    return nullptr;
  if (a->fail_after > 0)
    --a->fail_after;
  ++a->allocations;
  return std::calloc(count, size);
}

void context_release(void *context, void *block) {
  ++static_cast<test_allocator *>(context)->releases;
  std::free(block);
}

TEST(OpenHash, ClearKeepsTheOldArrayWhenTheSmallerOneCannotBeHad) {
  test_allocator alloc;
  open_hash_table *t = open_hash_create_with_context(262139, hash_item, equal_item, nullptr,
                                                     &alloc, context_allocate, context_release);
  ASSERT_NE(t, nullptr);
  item e = {1, 1};
  insert(t, &e);
  alloc.fail_after = 0;
  // The smaller array is refused, so the old one must be emptied and kept at its full size.
  open_hash_clear(t);
  EXPECT_EQ(open_hash_slot_count(t), 262139u);
  EXPECT_EQ(open_hash_find(t, &e), nullptr);
  // The old array is still in use, so nothing may have been released yet.
  EXPECT_EQ(alloc.releases, 0);
  alloc.fail_after = -1;
  insert(t, &e);
  EXPECT_EQ(open_hash_find(t, &e), &e);
  open_hash_destroy(t);
  // The header and the one slot array, each released once by the destroy.
  EXPECT_EQ(alloc.allocations, 2);
  EXPECT_EQ(alloc.releases, 2);
}

TEST(OpenHash, FailedGrowthLeavesTheTableIntact) {
  test_allocator alloc;
  open_hash_table *t = open_hash_create_with_context(7, hash_item, equal_item, nullptr, &alloc,
                                                     context_allocate, context_release);
  item e[7];
  for (int i = 0; i < 6; ++i) {
    e[i] = {static_cast<std::uint32_t>(i), i};
    insert(t, &e[i]);
  }
  alloc.fail_after = 0;
  e[6] = {6, 6};
  // One of the 7 slots is still free, but the insertion needs growth first and reports its failure
  // with null.
  EXPECT_EQ(open_hash_slot_for(t, &e[6], OPEN_HASH_INSERT), nullptr);
  EXPECT_EQ(open_hash_slot_count(t), 7u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(open_hash_find(t, &e[i]), &e[i]);
  alloc.fail_after = -1;
  // The same insertion succeeds once memory can be had, so the failed attempt left no damage
  // behind.
  insert(t, &e[6]);
  EXPECT_EQ(open_hash_slot_count(t), 13u);
  open_hash_destroy(t);
  EXPECT_EQ(alloc.allocations, alloc.releases);
}

TEST(OpenHash, CreationFailureReleasesTheHeader) {
  test_allocator alloc;
  alloc.fail_after = 1;  // the header succeeds, the slot array fails
  EXPECT_EQ(open_hash_create_with_context(7, hash_item, equal_item, nullptr, &alloc,
                                          context_allocate, context_release),
            nullptr);
  // The refused slot array is not counted, so this is the header alone, and the release below
  // gives it back.
  EXPECT_EQ(alloc.allocations, 1);
  EXPECT_EQ(alloc.releases, 1);
}

int header_calls = 0, slot_calls = 0;
void *header_alloc(std::size_t n, std::size_t s) {
  ++header_calls;
  return std::calloc(n, s);
}
void *slot_alloc(std::size_t n, std::size_t s) {
  ++slot_calls;
  return std::calloc(n, s);
}

TEST(OpenHash, SplitAllocatorsAndReplacedCallbacks) {
  open_hash_table *t = open_hash_create_split_alloc(7, hash_item, equal_item, nullptr,
                                                    header_alloc, slot_alloc, std::free);
  ASSERT_NE(t, nullptr);
  // Creation takes one block from each allocator, the header from the first and the slots from the
  // second.
  EXPECT_EQ(header_calls, 1);
  EXPECT_EQ(slot_calls, 1);
  std::deque<item> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back({static_cast<std::uint32_t>(i), i});
    insert(t, &items.back());
  }
  items.push_back({100, 100});
  insert(t, &items.back());  // the resize takes its array from the slot allocator
  EXPECT_EQ(header_calls, 1);
  EXPECT_EQ(slot_calls, 2);

  disposed = 0;
  // The dispose function is put in after seven elements were stored without one, and still applies
  // to all of them on destroy.
  open_hash_set_callbacks(t, hash_item, equal_item, count_dispose, nullptr, nullptr, nullptr);
  open_hash_destroy(t);
  EXPECT_EQ(disposed, 7);
}

struct walk_log {
  std::vector<int> ids;
  std::size_t stop_after;
};

// Nonzero continues the walk and zero ends it. With stop_after 1 the first visit makes the size 1,
// the comparison fails, and the walk stops.
int record_item(void **slot, void *context) {
  auto *log = static_cast<walk_log *>(context);
  log->ids.push_back(static_cast<item *>(*slot)->id);
  return log->ids.size() < log->stop_after;
}

TEST(OpenHash, WalkVisitsInSlotOrderAndStops) {
  open_hash_table *t = open_hash_create_default(1000, hash_item, equal_item, nullptr);
  ASSERT_EQ(open_hash_slot_count(t), 1021u);
  // Slots equal hashes in a table this large, so slot order is 10, 20, 30 and the ids come out as
  // 1, 2, 3 although they were inserted as 3, 1, 2.
  item e[3] = {{30, 3}, {10, 1}, {20, 2}};
  for (item &x : e)
    insert(t, &x);
  // The limit of 100 lies above the three elements, so this walk runs to its end.
  walk_log all = {{}, 100};
  open_hash_walk_no_resize(t, record_item, &all);
  EXPECT_EQ(all.ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(open_hash_slot_count(t), 1021u);

  walk_log first = {{}, 1};
  open_hash_walk(t, record_item, &first);
  // Only the number of visits is checked. In 7 slots hash 30 lands in slot 2 and hash 10 in slot
  // 3, so the order is no longer 1, 2, 3.
  EXPECT_EQ(first.ids.size(), 1u);
  // Three live elements in 1021 slots is sparse: the walk compacted it.
  EXPECT_EQ(open_hash_slot_count(t), 7u);
  for (item &x : e)
    EXPECT_EQ(open_hash_find(t, &x), &x);
  open_hash_destroy(t);
}

}  // namespace
