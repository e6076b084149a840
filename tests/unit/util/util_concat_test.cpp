// Joining NULL-terminated lists of strings.
#include "util/concat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(Concat, JoinNew) {
  char *s = strings_join_new("ab", "", "cd", nullptr);
  EXPECT_STREQ(s, "abcd");
  std::free(s);
  s = strings_join_new(nullptr, nullptr);
  EXPECT_STREQ(s, "");
  std::free(s);
  // The list ends at the first NULL.
  s = strings_join_new("x", nullptr, "never", nullptr);
  EXPECT_STREQ(s, "x");
  std::free(s);
}

TEST(Concat, LengthAndCopyInto) {
  EXPECT_EQ(strings_total_length("abc", "", "de", nullptr), 5u);
  EXPECT_EQ(strings_total_length(nullptr, nullptr), 0u);
  char buffer[16];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(strings_copy_into(buffer, "abc", "de", nullptr), buffer);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(strings_copy_into(buffer, nullptr, nullptr), buffer);
  EXPECT_STREQ(buffer, "");

  char shared[16];
  shared_concat_buffer = shared;
  EXPECT_EQ(strings_copy_into_shared_buffer("1", "23", nullptr), shared);
  EXPECT_STREQ(shared, "123");
  shared_concat_buffer = nullptr;
}

// The old string may be one of the pieces: it is freed only after the copy
// (the sanitizer build catches a read after free or a double free).
TEST(Concat, JoinReplacingMayReuseTheOldString) {
  char *s = strings_join_new("abc", nullptr);
  s = strings_join_replacing(s, s, "-", s, nullptr);
  EXPECT_STREQ(s, "abc-abc");
  s = strings_join_replacing(s, nullptr, nullptr);
  EXPECT_STREQ(s, "");
  std::free(s);
  s = strings_join_replacing(nullptr, "fresh", nullptr);
  EXPECT_STREQ(s, "fresh");
  std::free(s);
}

}  // namespace
