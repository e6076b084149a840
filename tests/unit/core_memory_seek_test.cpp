// Seeking in-memory handles through the I/O dispatch: a relative seek moves
// the position once, by its offset, for input and for output; seeks that
// fail leave the position where the in-memory file puts it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "objlib/target_template.h"
#include "oxl.h"

namespace {

constexpr oxl_target_ops test_vec = oxl_make_inert_target(
    "t-memseek", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0xff, 0xff, '/', 15, 1, nullptr);

// An in-memory handle holding "0123456789abcdefghij", open for reading.
oxl *memory_input() {
  oxl *abfd = _oxl_handle_create();
  abfd->xvec = &test_vec;
  EXPECT_TRUE(oxl_switch_to_memory_output(abfd));
  EXPECT_EQ(oxl_write_bytes("0123456789abcdefghij", 20, abfd), 20);
  abfd->state.direction = OXL_ACCESS_READ;
  return abfd;
}

std::string read_two(oxl *abfd) {
  char buf[2] = {};
  EXPECT_EQ(oxl_read_bytes(buf, 2, abfd), 2);
  return std::string(buf, 2);
}

}  // namespace

TEST(CoreMemorySeek, RelativeSeeksMoveOnceByTheirOffset) {
  struct Case {
    file_ptr start;   // SEEK_SET position first
    file_ptr offset;  // then SEEK_CUR by this
    const char *next_two;
    std::uint64_t where;
  };
  const Case cases[] = {
      {0, 4, "45", 4},   // forward from the start
      {3, 5, "89", 8},   // forward from inside
      {10, -6, "45", 4}, // backward
      {2, 18, "", 20},   // to the very end
  };
  for (const Case &c : cases) {
    oxl *abfd = memory_input();
    ASSERT_EQ(oxl_move_to(abfd, c.start, SEEK_SET), 0);
    ASSERT_EQ(oxl_move_to(abfd, c.offset, SEEK_CUR), 0) << c.start << " " << c.offset;
    EXPECT_EQ(abfd->where, c.where) << c.start << " " << c.offset;
    EXPECT_EQ(oxl_position(abfd), static_cast<file_ptr>(c.where));
    if (c.next_two[0] != 0) {
      EXPECT_EQ(read_two(abfd), c.next_two);
    }
    oxl_close_handle_no_write(abfd);
  }
}

TEST(CoreMemorySeek, RelativeSeekAfterARead) {
  oxl *abfd = memory_input();
  ASSERT_EQ(oxl_move_to(abfd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_two(abfd), "01");
  ASSERT_EQ(oxl_move_to(abfd, 3, SEEK_CUR), 0);
  EXPECT_EQ(read_two(abfd), "56");
  ASSERT_EQ(oxl_move_to(abfd, -4, SEEK_CUR), 0);
  EXPECT_EQ(read_two(abfd), "34");
  oxl_close_handle_no_write(abfd);
}

TEST(CoreMemorySeek, FailedRelativeSeeks) {
  // Past the end of an input: the position stops at the size.
  oxl *abfd = memory_input();
  ASSERT_EQ(oxl_move_to(abfd, 15, SEEK_SET), 0);
  EXPECT_NE(oxl_move_to(abfd, 6, SEEK_CUR), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(abfd->where, 20u);
  // Before the start: the position goes back to 0.
  ASSERT_EQ(oxl_move_to(abfd, 5, SEEK_SET), 0);
  EXPECT_NE(oxl_move_to(abfd, -6, SEEK_CUR), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(abfd->where, 0u);
  oxl_close_handle_no_write(abfd);
}

TEST(CoreMemorySeek, RelativeSeekPastTheEndOfAnOutputGrowsIt) {
  oxl *abfd = _oxl_handle_create();
  abfd->xvec = &test_vec;
  ASSERT_TRUE(oxl_switch_to_memory_output(abfd));
  EXPECT_EQ(oxl_write_bytes("ABCD", 4, abfd), 4);
  ASSERT_EQ(oxl_move_to(abfd, 6, SEEK_CUR), 0);
  EXPECT_EQ(abfd->where, 10u);
  EXPECT_EQ(oxl_write_bytes("Z", 1, abfd), 1);
  auto *mf = static_cast<oxl_memory_file *>(abfd->iostream);
  ASSERT_EQ(mf->size, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mf->buffer), 4), "ABCD");
  for (int i = 4; i < 10; i++) EXPECT_EQ(mf->buffer[i], 0) << i;
  EXPECT_EQ(mf->buffer[10], 'Z');
  oxl_close_handle_no_write(abfd);
}
