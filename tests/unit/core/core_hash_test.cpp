// The string-keyed hash table and the writer-side string table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "objlib/core/core_internal.h"
#include "oxl.h"

TEST(CoreHash, KeyHashes) {
  EXPECT_EQ(oxl_hash_string(""), 0u);
  EXPECT_EQ(oxl_hash_string("a"), 0xc9a064u);
  EXPECT_EQ(oxl_hash_string("a") % 4051, 3485u);
  EXPECT_EQ(oxl_hash_string("abc"), 0x28cb346u);
}

// The hash taken four characters a step matches the character-by-character
// definition for every length of tail after the last step, and for bytes
// above 0x7f.
TEST(CoreHash, KeyHashesOfEveryTailLength) {
  const auto model = [](const std::string &key) {
    std::uint64_t h = 0;
    for (unsigned char c : key) {
      h += std::uint64_t{c} * 0x20001;
      h ^= h >> 2;
    }
    h += static_cast<std::uint32_t>(static_cast<std::uint32_t>(key.size()) * 0x20001u);
    return h ^ (h >> 2);
  };
  std::string key;
  for (int n = 0; n <= 300; n++) {
    EXPECT_EQ(oxl_hash_string(key.c_str()), model(key)) << n;
    key.push_back(static_cast<char>(1 + (n * 97 + 13) % 255));
  }
}

TEST(CoreHash, GrowsFrom31To61) {
  oxl_hash_table t;
  ASSERT_TRUE(oxl_hash_table_setup_sized(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry), 31));
  std::vector<std::string> keys;
  for (int i = 0; i < 30; i++) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 23; i++) ASSERT_NE(oxl_hash_find(&t, keys[i].c_str(), true, true), nullptr);
  EXPECT_EQ(t.size, 31u);
  ASSERT_NE(oxl_hash_find(&t, keys[23].c_str(), true, true), nullptr);
  EXPECT_EQ(t.size, 61u);
  EXPECT_EQ(t.count, 24u);
  for (int i = 0; i < 24; i++) {
    oxl_hash_entry *e = oxl_hash_find(&t, keys[i].c_str(), false, false);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_STREQ(e->key, keys[i].c_str());
    EXPECT_NE(e->key, keys[i].c_str());  // copied
  }
  EXPECT_EQ(oxl_hash_find(&t, "absent", false, false), nullptr);

  int visited = 0;
  oxl_hash_walk(&t, [](oxl_hash_entry *, void *n) { return ++*static_cast<int *>(n) < 10; },
                &visited);
  EXPECT_EQ(visited, 10);
  EXPECT_EQ(t.frozen, 0u);
  oxl_hash_table_release(&t);
}

TEST(CoreHash, RenameAndReplace) {
  oxl_hash_table t;
  ASSERT_TRUE(oxl_hash_table_setup(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry)));
  oxl_hash_entry *e = oxl_hash_find(&t, "before", true, false);
  oxl_hash_rename(&t, "after", e);
  EXPECT_EQ(oxl_hash_find(&t, "before", false, false), nullptr);
  EXPECT_EQ(oxl_hash_find(&t, "after", false, false), e);
  auto *other = static_cast<oxl_hash_entry *>(oxl_hash_alloc(&t, sizeof(oxl_hash_entry)));
  *other = *e;
  oxl_hash_replace(&t, e, other);
  EXPECT_EQ(oxl_hash_find(&t, "after", false, false), other);
  oxl_hash_table_release(&t);
}

TEST(CoreHash, DefaultSize) {
  EXPECT_EQ(oxl_hash_default_size_set(0), 31u);
  EXPECT_EQ(oxl_hash_default_size_set(0x7fffffff), 134217689u);
  EXPECT_EQ(oxl_hash_default_size_set(4051), 4093u);
  EXPECT_EQ(oxl_hash_default_size_set(4094), 8191u);
}

TEST(CoreStrtab, OffsetsAndSharing) {
  struct row {
    int prefix;  // 0 none, 2, 4
    std::int64_t second_abc;
    std::int64_t first;
  } rows[] = {{0, 4, 0}, {2, 6, 2}, {4, 8, 4}};
  for (const row &r : rows) {
    oxl_strtab *t = r.prefix == 0 ? _oxl_strtab_new() : _oxl_strtab_new_length_prefixed(r.prefix == 4);
    ASSERT_NE(t, nullptr);
    std::int64_t first = _oxl_strtab_intern(t, "abc", true, true);
    EXPECT_EQ(first, r.first);
    EXPECT_EQ(_oxl_strtab_intern(t, "abc", true, true), first);
    EXPECT_EQ(_oxl_strtab_intern(t, "abc", false, true), first + r.second_abc);
    EXPECT_EQ(_oxl_strtab_total_size(t), static_cast<oxl_size_type>(2 * (4 + r.prefix)));
    _oxl_strtab_release(t);
  }
}

TEST(CoreStrtab, TooLongForTwoBytePrefixIsRefused) {
  oxl_strtab *t = _oxl_strtab_new_length_prefixed(false);
  std::string fits(0xfffe, 'a');
  std::string too_long(0xffff, 'b');
  EXPECT_EQ(_oxl_strtab_intern(t, fits.c_str(), false, false), 2);
  EXPECT_EQ(_oxl_strtab_intern(t, too_long.c_str(), false, false), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_EQ(_oxl_strtab_total_size(t), 0x10001u);
  _oxl_strtab_release(t);

  oxl_strtab *wide = _oxl_strtab_new_length_prefixed(true);
  EXPECT_EQ(_oxl_strtab_intern(wide, too_long.c_str(), false, false), 4);
  _oxl_strtab_release(wide);
}

TEST(CoreHash, ReleasedTableHoldsNothing) {
  oxl_hash_table t;
  ASSERT_TRUE(oxl_hash_table_setup(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry)));
  oxl_hash_find(&t, "x", true, true);
  oxl_hash_table_release(&t);
  EXPECT_EQ(oxl_hash_find(&t, "x", false, false), nullptr);
  EXPECT_EQ(oxl_hash_find(&t, "x", true, true), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

TEST(CoreHash, SectionLookupAfterCachedDataDropped) {
  oxl *handle = _oxl_handle_create();
  handle->filename = "dropped.o";
  ASSERT_TRUE(_oxl_generic_drop_cached_info(handle));
  EXPECT_EQ(handle->memory, nullptr);
  EXPECT_EQ(oxl_find_section(handle, ".text"), nullptr);
  EXPECT_STREQ(handle->filename, "dropped.o");
  _oxl_handle_destroy(handle);
}

namespace {

// The chains as the table is defined to hold them: one list per bucket,
// front first, a new entry in front, growth moving runs of equal hash
// bucket by bucket. A large table keeps its chain heads in another form
// while it is small; every order it shows must be this one.
struct chain_model {
  std::vector<std::vector<oxl_hash_entry *>> chains;
  std::uint32_t count = 0;

  explicit chain_model(std::uint32_t size) : chains(size) {}
  std::uint32_t size() const { return static_cast<std::uint32_t>(chains.size()); }
  std::vector<oxl_hash_entry *> &chain(std::uint64_t hash) { return chains[hash % size()]; }
  void push_front(oxl_hash_entry *e) {
    auto &c = chain(e->hash);
    c.insert(c.begin(), e);
  }
  void unlink(oxl_hash_entry *e) {
    auto &c = chain(e->hash);
    c.erase(std::find(c.begin(), c.end(), e));
  }
  void grow_to(std::uint32_t new_size) {
    std::vector<std::vector<oxl_hash_entry *>> fresh(new_size);
    for (const auto &c : chains)
      for (std::size_t i = 0; i < c.size();) {
        std::size_t end = i + 1;
        while (end < c.size() && c[end]->hash == c[i]->hash) end++;
        auto &to = fresh[c[i]->hash % new_size];
        to.insert(to.begin(), c.begin() + static_cast<std::ptrdiff_t>(i), c.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
      }
    chains = std::move(fresh);
  }
  std::vector<oxl_hash_entry *> walk_order() const {
    std::vector<oxl_hash_entry *> out;
    for (const auto &c : chains) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

std::vector<oxl_hash_entry *> walk_order(oxl_hash_table *t) {
  std::vector<oxl_hash_entry *> out;
  oxl_hash_walk(
      t,
      [](oxl_hash_entry *e, void *v) {
        static_cast<std::vector<oxl_hash_entry *> *>(v)->push_back(e);
        return true;
      },
      &out);
  return out;
}

// Keys that fall into few buckets of a table of `size` buckets: every
// `spread`-th bucket gets `per_bucket` keys, so a run fills chains
// rather than buckets.
std::vector<std::string> keys_in_buckets(std::uint32_t size, std::uint32_t spread, int per_bucket, int wanted,
                                         const char *prefix) {
  std::vector<std::string> out;
  std::vector<int> filled(size, 0);
  for (int i = 0; static_cast<int>(out.size()) < wanted; i++) {
    std::string k = prefix + std::to_string(i);
    std::uint32_t b = static_cast<std::uint32_t>(oxl_hash_string(k.c_str()) % size);
    if (b % spread == 0 && filled[b] < per_bucket) {
      filled[b]++;
      out.push_back(k);
    }
  }
  return out;
}

}  // namespace

// Adds, duplicate adds, renames, removals, a freeze and growth on tables
// large and small, checking after every step that the walk, the finds, the
// size and the count are those of the chains as defined.
TEST(CoreHash, ChainsAndWalkMatchTheDefinedOrderThroughGrowth) {
  struct scenario {
    const char *name;
    std::uint32_t size;
    std::uint32_t spread;  // keys land only in buckets that are multiples of this
    int per_bucket;
    int keys;  // enough to pass the growth point where the size allows
  } scenarios[] = {
      {"small table, array from the start", 31, 1, 4, 40},
      {"large table, keys spread out", 4051, 1, 1, 3200},
      {"large table, long chains in few buckets", 4051, 7, 40, 3200},
      {"smallest table kept sparse", 256, 1, 3, 260},
      {"few keys, never leaves the small form", 4051, 1, 2, 12},
  };
  for (const scenario &sc : scenarios) {
    SCOPED_TRACE(sc.name);
    oxl_hash_table t;
    ASSERT_TRUE(oxl_hash_table_setup_sized(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry), sc.size));
    chain_model m(sc.size);
    std::vector<std::string> keys = keys_in_buckets(sc.size, sc.spread, sc.per_bucket, sc.keys, "key");
    std::vector<oxl_hash_entry *> live;
    auto check = [&](const char *step) {
      SCOPED_TRACE(step);
      ASSERT_EQ(t.size, m.size());
      ASSERT_EQ(t.count, m.count);
      ASSERT_EQ(walk_order(&t), m.walk_order());
      for (oxl_hash_entry *e : live) {
        // The first entry of the key in its chain is the one found.
        oxl_hash_entry *first = nullptr;
        for (oxl_hash_entry *c : m.chain(e->hash))
          if (std::strcmp(c->key, e->key) == 0) {
            first = c;
            break;
          }
        ASSERT_EQ(oxl_hash_find(&t, e->key, false, false), first) << e->key;
      }
    };
    auto add = [&](oxl_hash_entry *e) {
      live.push_back(e);
      m.push_front(e);
      m.count++;
      if (t.size != m.size()) m.grow_to(t.size);
    };

    for (std::size_t i = 0; i < keys.size(); i++) {
      std::uint32_t before = t.size;
      oxl_hash_entry *e = oxl_hash_find(&t, keys[i].c_str(), true, true);
      ASSERT_NE(e, nullptr);
      add(e);
      // Growth comes exactly when the count passes three quarters of the size.
      ASSERT_EQ(t.size != before, m.count > before * 3 / 4) << i;
      if (i % 97 == 0 || i + 1 == keys.size() || t.size != before) check("add");
      if (i == 5) {
        // A second entry of an existing key goes in front of the first.
        oxl_hash_entry *dup = oxl_hash_add(&t, live[2]->key, live[2]->hash);
        ASSERT_NE(dup, nullptr);
        add(dup);
        check("duplicate");
        // A rename moves the entry to the front of its new chain.
        m.unlink(live[1]);
        oxl_hash_rename(&t, "renamed-key", live[1]);
        m.push_front(live[1]);
        check("rename");
        // A removal leaves the rest of the chain in order.
        m.unlink(live[3]);
        _oxl_hash_remove(&t, live[3]);
        m.count--;
        live.erase(live.begin() + 3);
        check("remove");
      }
    }

    // Frozen, the table keeps its size however full it gets.
    std::uint32_t frozen_size = t.size;
    t.frozen = 1;
    std::vector<std::string> more = keys_in_buckets(t.size, 1, 8, static_cast<int>(t.size), "more");
    for (const std::string &k : more) add(oxl_hash_find(&t, k.c_str(), true, true));
    EXPECT_EQ(t.size, frozen_size);
    check("frozen");
    t.frozen = 0;
    std::uint32_t before = t.size;
    add(oxl_hash_find(&t, "after-thaw", true, true));
    EXPECT_GT(t.size, before);
    check("thawed");
    oxl_hash_table_release(&t);
  }
}

// A walk of a table still in its small form sees a chain that the visit
// starts in a later bucket, and not one started in a bucket it has passed,
// as a walk of the bucket array does; emptying the table keeps its size.
TEST(CoreHash, WalkSeesChainsAddedAheadOfIt) {
  oxl_hash_table t;
  ASSERT_TRUE(oxl_hash_table_setup(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry)));
  auto bucket = [&](const std::string &k) { return oxl_hash_string(k.c_str()) % t.size; };
  std::string middle = "m0";
  for (int i = 0; bucket(middle) < t.size / 3 || bucket(middle) > 2 * t.size / 3; i++)
    middle = "m" + std::to_string(i);
  std::string ahead, behind;
  for (int i = 0; ahead.empty() || behind.empty(); i++) {
    std::string k = "x" + std::to_string(i);
    if (bucket(k) > bucket(middle) && ahead.empty()) ahead = k;
    if (bucket(k) < bucket(middle) && behind.empty()) behind = k;
  }
  ASSERT_NE(oxl_hash_find(&t, middle.c_str(), true, true), nullptr);
  struct walk_state {
    oxl_hash_table *t;
    std::string middle, ahead, behind;
    std::vector<std::string> seen;
  } w{&t, middle, ahead, behind, {}};
  oxl_hash_walk(
      &t,
      [](oxl_hash_entry *e, void *v) {
        auto *w = static_cast<walk_state *>(v);
        w->seen.push_back(e->key);
        if (w->middle == e->key) {
          oxl_hash_find(w->t, w->behind.c_str(), true, true);
          oxl_hash_find(w->t, w->ahead.c_str(), true, true);
        }
        return true;
      },
      &w);
  EXPECT_EQ(w.seen, (std::vector<std::string>{middle, ahead}));
  EXPECT_EQ(t.count, 3u);

  std::uint32_t size = t.size;
  _oxl_hash_clear(&t);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.size, size);
  EXPECT_TRUE(walk_order(&t).empty());
  EXPECT_EQ(oxl_hash_find(&t, middle.c_str(), false, false), nullptr);
  ASSERT_NE(oxl_hash_find(&t, ahead.c_str(), true, true), nullptr);
  EXPECT_EQ(walk_order(&t).size(), 1u);
  oxl_hash_table_release(&t);
}

// Callers that keep a name's hash (the archive pass over a map, the output
// symbol table given a link symbol's entry) look up through it; the table
// must answer as for the name itself, and an entry's kept hash must stay
// that of its key through growth and renaming.
TEST(CoreHash, LookupWithKeptHashMatchesLookupByName) {
  oxl_hash_table t;
  ASSERT_TRUE(oxl_hash_table_setup_sized(&t, oxl_hash_base_entry_new, sizeof(oxl_hash_entry), 31));
  std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("_ZN4name" + std::to_string(i) + "Ev");
  for (int i = 0; i < 40; i++) {
    const char *key = keys[i].c_str();
    oxl_hash_entry *e = i % 2 == 0 ? oxl_hash_find(&t, key, true, true)
                                   : _oxl_hash_find_hashed(&t, key, oxl_hash_string(key), true, true);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->hash, oxl_hash_string(key)) << i;
  }
  EXPECT_GT(t.size, 31u);  // grown on the way
  for (int i = 0; i < 40; i++) {
    const char *key = keys[i].c_str();
    oxl_hash_entry *e = oxl_hash_find(&t, key, false, false);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(_oxl_hash_find_hashed(&t, key, e->hash, false, false), e) << i;
    EXPECT_EQ(_oxl_hash_find_hashed(&t, key, e->hash, true, true), e) << i;  // found, not made again
  }
  EXPECT_EQ(t.count, 40u);
  EXPECT_EQ(_oxl_hash_find_hashed(&t, "absent", oxl_hash_string("absent"), false, false), nullptr);

  oxl_hash_entry *e = oxl_hash_find(&t, keys[3].c_str(), false, false);
  oxl_hash_rename(&t, "renamed", e);
  EXPECT_EQ(e->hash, oxl_hash_string("renamed"));
  EXPECT_EQ(_oxl_hash_find_hashed(&t, "renamed", e->hash, false, false), e);

  // A released table holds nothing and makes nothing.
  oxl_hash_table_release(&t);
  EXPECT_EQ(_oxl_hash_find_hashed(&t, "renamed", oxl_hash_string("renamed"), true, true), nullptr);
}
