// Seeking in-memory handles through the I/O dispatch: a relative seek moves
// the position once, by its offset, for input and for output; seeks that
// fail leave the position where the in-memory file puts it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

constexpr oxl_target_ops test_vec = oxl_make_inert_target(
    "t-memseek", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0xff, 0xff, '/', 15, 1, nullptr);

// An in-memory handle holding "0123456789abcdefghij", open for reading.
oxl *memory_input() {
  oxl *handle = _oxl_handle_create();
  handle->xvec = &test_vec;
  EXPECT_TRUE(oxl_switch_to_memory_output(handle));
  EXPECT_EQ(oxl_write_bytes("0123456789abcdefghij", 20, handle), 20);
  handle->state.direction = OXL_ACCESS_READ;
  return handle;
}

std::string read_two(oxl *handle) {
  char buf[2] = {};
  EXPECT_EQ(oxl_read_bytes(buf, 2, handle), 2);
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
    oxl *handle = memory_input();
    ASSERT_EQ(oxl_move_to(handle, c.start, SEEK_SET), 0);
    ASSERT_EQ(oxl_move_to(handle, c.offset, SEEK_CUR), 0) << c.start << " " << c.offset;
    EXPECT_EQ(handle->where, c.where) << c.start << " " << c.offset;
    EXPECT_EQ(oxl_position(handle), static_cast<file_ptr>(c.where));
    if (c.next_two[0] != 0) {
      EXPECT_EQ(read_two(handle), c.next_two);
    }
    oxl_close_handle_no_write(handle);
  }
}

TEST(CoreMemorySeek, RelativeSeekAfterARead) {
  oxl *handle = memory_input();
  ASSERT_EQ(oxl_move_to(handle, 0, SEEK_SET), 0);
  EXPECT_EQ(read_two(handle), "01");
  ASSERT_EQ(oxl_move_to(handle, 3, SEEK_CUR), 0);
  EXPECT_EQ(read_two(handle), "56");
  ASSERT_EQ(oxl_move_to(handle, -4, SEEK_CUR), 0);
  EXPECT_EQ(read_two(handle), "34");
  oxl_close_handle_no_write(handle);
}

TEST(CoreMemorySeek, FailedRelativeSeeks) {
  // Past the end of an input: the position stops at the size.
  oxl *handle = memory_input();
  ASSERT_EQ(oxl_move_to(handle, 15, SEEK_SET), 0);
  EXPECT_NE(oxl_move_to(handle, 6, SEEK_CUR), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(handle->where, 20u);
  // Before the start: the position goes back to 0.
  ASSERT_EQ(oxl_move_to(handle, 5, SEEK_SET), 0);
  EXPECT_NE(oxl_move_to(handle, -6, SEEK_CUR), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(handle->where, 0u);
  oxl_close_handle_no_write(handle);
}

TEST(CoreMemorySeek, RelativeSeekPastTheEndOfAnOutputGrowsIt) {
  oxl *handle = _oxl_handle_create();
  handle->xvec = &test_vec;
  ASSERT_TRUE(oxl_switch_to_memory_output(handle));
  EXPECT_EQ(oxl_write_bytes("ABCD", 4, handle), 4);
  ASSERT_EQ(oxl_move_to(handle, 6, SEEK_CUR), 0);
  EXPECT_EQ(handle->where, 10u);
  EXPECT_EQ(oxl_write_bytes("Z", 1, handle), 1);
  auto *mf = static_cast<oxl_memory_file *>(handle->iostream);
  ASSERT_EQ(mf->size, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mf->buffer), 4), "ABCD");
  for (int i = 4; i < 10; i++) EXPECT_EQ(mf->buffer[i], 0) << i;
  EXPECT_EQ(mf->buffer[10], 'Z');
  oxl_close_handle_no_write(handle);
}
