// The string-keyed hash table and the writer-side string table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxl.h"

TEST(CoreHash, KeyHashes) {
  EXPECT_EQ(oxl_hash_string(""), 0u);
  EXPECT_EQ(oxl_hash_string("a"), 0xc9a064u);
  EXPECT_EQ(oxl_hash_string("a") % 4051, 3485u);
  EXPECT_EQ(oxl_hash_string("abc"), 0x28cb346u);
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
