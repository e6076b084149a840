// Opening handles, the I/O dispatch over cached files, memory buffers and
// caller callbacks, archive-member clipping, file ranges and closing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/message_capture.h"
#include "objlib/core/core_internal.h"
#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

constexpr oxl_target_ops test_vec = oxl_make_inert_target(
    "t-io", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0xff, 0xff, '/', 15, 1, nullptr);

class TempFile {
 public:
  explicit TempFile(const std::string &contents) {
    int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_); }
  const char *path() const { return path_; }

 private:
  char path_[64] = "/tmp/core_io_XXXXXX";
};

// An output of the test target opened by name at a fresh path made from
// the template `path` (XXXXXX at its end), or NULL.
oxl *open_test_output(char *path) {
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  oxl *handle = oxl_open_for_write(path, nullptr);
  if (handle != nullptr) handle->xvec = &test_vec;
  return handle;
}

std::string file_contents(const char *path) {
  std::string bytes;
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

TEST(CoreOpen, OpenersAndDirections) {
  TempFile f("0123456789");
  struct row {
    const char *mode;
    oxl_access_mode direction;
  } rows[] = {{"r", OXL_ACCESS_READ}, {"r+", OXL_ACCESS_BOTH}, {"a+", OXL_ACCESS_BOTH},
              {"a", OXL_ACCESS_WRITE}};
  for (const row &r : rows) {
    oxl *handle = oxl_open_path(f.path(), nullptr, r.mode, -1);
    ASSERT_NE(handle, nullptr) << r.mode;
    EXPECT_EQ(handle->state.direction, r.direction) << r.mode;
    EXPECT_TRUE(handle->state.cacheable);
    EXPECT_TRUE(handle->state.opened_once);
    oxl_close_handle_no_write(handle);
  }

  EXPECT_EQ(oxl_open_for_read("/nonexistent/file", nullptr), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
  EXPECT_EQ(oxl_open_for_read(f.path(), "no-such-target"), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_TARGET);
}

TEST(CoreOpen, ConsecutiveIds) {
  TempFile f("x");
  oxl *a = oxl_open_for_read(f.path(), nullptr);
  oxl *b = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, a->id + 1);
  oxl_close_handle(a);
  oxl_close_handle(b);
}

TEST(CoreOpen, StreamsAreCloseOnExec) {
  TempFile f("abc");
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  int fd = fileno(static_cast<FILE *>(handle->iostream));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  oxl_close_handle(handle);
}

TEST(CoreOpen, DescriptorModes) {
  TempFile f("descriptor");
  int rd = open(f.path(), O_RDONLY);
  oxl *handle = oxl_fdopenr(f.path(), nullptr, rd);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->state.direction, OXL_ACCESS_READ);
  EXPECT_FALSE(handle->state.cacheable);
  char buf[4];
  EXPECT_EQ(oxl_read_bytes(buf, 4, handle), 4);
  EXPECT_EQ(std::memcmp(buf, "desc", 4), 0);
  oxl_close_handle(handle);

  int rw = open(f.path(), O_RDWR);
  handle = oxl_fdopenr(f.path(), nullptr, rw);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->state.direction, OXL_ACCESS_BOTH);
  oxl_close_handle_no_write(handle);

  // A write-only descriptor cannot serve a reader.
  int wr = open(f.path(), O_WRONLY);
  EXPECT_EQ(oxl_fdopenr(f.path(), nullptr, wr), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
  EXPECT_EQ(fcntl(wr, F_GETFD), -1);  // closed

  // A read-only descriptor cannot serve a writer.
  rd = open(f.path(), O_RDONLY);
  EXPECT_EQ(oxl_descriptor_open_write(f.path(), nullptr, rd), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);

  EXPECT_EQ(oxl_fdopenr(f.path(), nullptr, 999), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
}

TEST(CoreOpen, CallerStream) {
  TempFile f("stream!");
  FILE *stream = std::fopen(f.path(), "r");
  oxl *handle = oxl_stream_open_read(f.path(), nullptr, stream);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->state.cacheable);
  char buf[7];
  EXPECT_EQ(oxl_read_bytes(buf, 7, handle), 7);
  EXPECT_EQ(std::memcmp(buf, "stream!", 7), 0);
  oxl_close_handle(handle);
}

TEST(CoreIo, WriteThenReadSeeksBetween) {
  TempFile f("ABCDEFGH");
  oxl *handle = oxl_open_path(f.path(), nullptr, "r+", -1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(oxl_write_bytes("xy", 2, handle), 2);
  char buf[3] = {};
  EXPECT_EQ(oxl_read_bytes(buf, 3, handle), 3);
  EXPECT_EQ(std::string(buf, 3), "CDE");
  EXPECT_EQ(oxl_position(handle), 5);
  oxl_close_handle_no_write(handle);
}

TEST(CoreIo, ShortReadAtEndIsTruncated) {
  TempFile f("12345");
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  char buf[10];
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(oxl_read_bytes(buf, 10, handle), 5);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  oxl_close_handle(handle);
}

// A file opened by name for reading is read from a mapping of the whole
// file: the positions the dispatch keeps are the only ones, the stream is
// never moved, and the end of the file reads short as on a stream.
TEST(CoreIo, ReadOnlyFilesAreReadFromAMapping) {
  TempFile f(digits(50));
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  char buf[16] = {};
  ASSERT_EQ(oxl_move_to(handle, 12, SEEK_SET), 0);
  ASSERT_EQ(oxl_read_bytes(buf, 3, handle), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  ASSERT_NE(handle->file_view, nullptr);
  EXPECT_EQ(handle->file_view_size, 50u);
  ASSERT_EQ(oxl_move_to(handle, 10, SEEK_CUR), 0);
  EXPECT_EQ(oxl_position(handle), 25);
  ASSERT_EQ(oxl_read_bytes(buf, 2, handle), 2);
  EXPECT_EQ(std::string(buf, 2), "56");
  EXPECT_EQ(ftello(static_cast<FILE *>(handle->iostream)), 0);

  // Across the end: what there is, and "file truncated"; past it: nothing.
  ASSERT_EQ(oxl_move_to(handle, 45, SEEK_SET), 0);
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(oxl_read_bytes(buf, 10, handle), 5);
  EXPECT_EQ(std::string(buf, 5), "56789");
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  ASSERT_EQ(oxl_move_to(handle, 60, SEEK_SET), 0);
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(oxl_read_bytes(buf, 1, handle), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  // Before the start: refused, and the position stays.
  EXPECT_NE(oxl_move_to(handle, -61, SEEK_CUR), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(oxl_position(handle), 60);
  oxl_close_handle(handle);
}

// A handle whose view is dropped reads on through its stream from where
// the view's reads had left it, whether the next read follows a move to
// that same position, a move elsewhere, or no move at all: the stream
// itself never moved while the view served the reads.
TEST(CoreIo, DroppedViewLeavesTheStreamAtTheHandlesPosition) {
  TempFile f(digits(50));
  struct row {
    const char *what;
    file_ptr move_to;  // -1: read on without a move
    const char *expect;
  } rows[] = {
      {"read on", -1, "234"},
      {"move to the same place", 22, "234"},
      {"move back", 5, "567"},
      {"move to the start", 0, "012"},
  };
  for (const row &r : rows) {
    oxl *handle = oxl_open_for_read(f.path(), nullptr);
    ASSERT_NE(handle, nullptr) << r.what;
    char buf[4] = {};
    ASSERT_EQ(oxl_move_to(handle, 20, SEEK_SET), 0) << r.what;
    ASSERT_EQ(oxl_read_bytes(buf, 2, handle), 2) << r.what;
    ASSERT_NE(handle->file_view, nullptr) << r.what;
    _oxl_cache_drop_view(handle);
    EXPECT_EQ(handle->file_view, nullptr) << r.what;
    if (r.move_to >= 0) ASSERT_EQ(oxl_move_to(handle, r.move_to, SEEK_SET), 0) << r.what;
    ASSERT_EQ(oxl_read_bytes(buf, 3, handle), 3) << r.what;
    EXPECT_EQ(std::string(buf, 3), r.expect) << r.what;
    oxl_close_handle(handle);
  }
}

// A caller that already holds a file's bytes (an archive writer reading
// its members into one region) lends them as the handle's view: reads come
// from the caller's memory, and once the caller takes it back the handle
// reads on from a view of its own, at the position it had.
TEST(CoreIo, ViewLentByTheCallerIsReadThenGivenBack) {
  TempFile f(digits(50));
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  std::vector<oxl_byte> lent(50, 0);
  ASSERT_TRUE(_oxl_cache_read_view_into(handle, lent.data(), lent.size()));
  EXPECT_EQ(std::string(lent.begin(), lent.end()), digits(50));
  EXPECT_EQ(handle->file_view, lent.data());
  // The file is not read again: a byte changed in the lent memory is what
  // a read sees.
  lent[13] = 'x';
  char buf[4] = {};
  ASSERT_EQ(oxl_move_to(handle, 12, SEEK_SET), 0);
  ASSERT_EQ(oxl_read_bytes(buf, 3, handle), 3);
  EXPECT_EQ(std::string(buf, 3), "2x4");
  // A handle with a view is not lent another.
  std::vector<oxl_byte> other(50);
  EXPECT_FALSE(_oxl_cache_read_view_into(handle, other.data(), other.size()));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);

  _oxl_cache_drop_view(handle);
  EXPECT_EQ(handle->file_view, nullptr);
  std::fill(lent.begin(), lent.end(), 0);
  ASSERT_EQ(oxl_read_bytes(buf, 3, handle), 3);
  EXPECT_EQ(std::string(buf, 3), "567");
  ASSERT_NE(handle->file_view, nullptr);
  EXPECT_NE(handle->file_view, lent.data());
  oxl_close_handle(handle);

  // More bytes than the file holds: refused, and no view is left behind.
  oxl *shorter = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(shorter, nullptr);
  std::vector<oxl_byte> big(60);
  EXPECT_FALSE(_oxl_cache_read_view_into(shorter, big.data(), big.size()));
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(shorter->file_view, nullptr);
  ASSERT_EQ(oxl_read_bytes(buf, 3, shorter), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  oxl_close_handle(shorter);

  // A caller's descriptor keeps its own position and is never lent a view.
  oxl *fd_handle = oxl_fdopenr(f.path(), nullptr, open(f.path(), O_RDONLY));
  ASSERT_NE(fd_handle, nullptr);
  EXPECT_FALSE(_oxl_cache_read_view_into(fd_handle, other.data(), other.size()));
  EXPECT_EQ(fd_handle->file_view, nullptr);
  oxl_close_handle(fd_handle);
}

// Handles that keep reading through their stream: a caller's stream or
// descriptor (whose position is the caller's), a file open for writing
// too, an empty file and a device.
TEST(CoreIo, StreamsThatAreNotMapped) {
  TempFile f("not mapped");
  TempFile empty("");
  struct row {
    const char *what;
    oxl *handle;
  } rows[] = {
      {"caller stream", oxl_stream_open_read(f.path(), nullptr, std::fopen(f.path(), "r"))},
      {"descriptor", oxl_fdopenr(f.path(), nullptr, open(f.path(), O_RDONLY))},
      {"read and write", oxl_open_path(f.path(), nullptr, "r+", -1)},
      {"empty file", oxl_open_for_read(empty.path(), nullptr)},
      {"device", oxl_open_for_read("/dev/zero", nullptr)},
  };
  for (const row &r : rows) {
    ASSERT_NE(r.handle, nullptr) << r.what;
    char buf[3] = {};
    file_ptr got = oxl_read_bytes(buf, 3, r.handle);
    EXPECT_EQ(r.handle->file_view, nullptr) << r.what;
    if (std::strcmp(r.what, "empty file") == 0) {
      EXPECT_EQ(got, 0);
    } else if (std::strcmp(r.what, "device") == 0) {
      EXPECT_EQ(got, 3);
      EXPECT_EQ(std::string(buf, 3), std::string(3, '\0'));
    } else {
      EXPECT_EQ(got, 3) << r.what;
      EXPECT_EQ(std::string(buf, 3), "not") << r.what;
    }
    oxl_close_handle_no_write(r.handle);
  }
}

TEST(CoreIo, FailedWriteKeepsTheSystemError) {
  TempFile f("read only stream");
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  errno = 0;
  EXPECT_EQ(oxl_write_bytes("abc", 3, handle), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
  EXPECT_EQ(errno, EBADF);
  oxl_close_handle(handle);
}

namespace {

// A caller-callback stream whose every read fails with the given errno.
file_ptr failing_pread(oxl *, void *cookie, void *, file_ptr, file_ptr) {
  errno = *static_cast<int *>(cookie);
  return -1;
}
void *failing_open(oxl *, void *arg) { return arg; }
int failing_close(oxl *, void *) { return 0; }

}  // namespace

// A read that fails hands back -1 with the system's own reason in errno;
// nothing on the way turns it into ENOSPC, which only a short write means.
TEST(CoreIo, FailedReadKeepsTheSystemError) {
  for (int reason : {EIO, EBADF, EINTR}) {
    int cookie = reason;
    oxl *handle = oxl_open_with_callbacks("failing", nullptr, failing_open, &cookie, failing_pread,
                                        failing_close, nullptr);
    ASSERT_NE(handle, nullptr);
    char buf[8];
    errno = 0;
    EXPECT_EQ(oxl_read_bytes(buf, sizeof buf, handle), -1) << reason;
    EXPECT_EQ(errno, reason);
    EXPECT_EQ(oxl_position(handle), 0) << reason;
    oxl_close_handle(handle);
  }

  // A host stream over a directory: the read fails in the stream itself.
  char dir[] = "/tmp/core_io_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  FILE *stream = std::fopen(dir, "r");
  if (stream != nullptr) {
    oxl *handle = oxl_stream_open_read(dir, nullptr, stream);
    ASSERT_NE(handle, nullptr);
    char buf[8];
    errno = 0;
    oxl_set_error(OXL_E_NONE);
    EXPECT_EQ(oxl_read_bytes(buf, sizeof buf, handle), 0);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
    oxl_close_handle(handle);
  }
  rmdir(dir);
}

TEST(CoreIo, UnderlyingSize) {
  struct row {
    std::size_t size;
    oxl_size_type expected;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}, {100, 100}};
  for (const row &r : rows) {
    TempFile f(std::string(r.size, 'q'));
    oxl *handle = oxl_open_for_read(f.path(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(oxl_underlying_size(handle), r.expected) << r.size;
    EXPECT_EQ(oxl_underlying_size(handle), r.expected) << r.size << " (cached)";
    EXPECT_EQ(oxl_readable_size(handle), r.expected) << r.size;
    oxl_close_handle(handle);
  }
}

TEST(CoreIo, ArchiveMemberReadsAreClipped) {
  TempFile f(digits(1000));
  oxl *archive = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(archive, nullptr);
  oxl *member = _oxl_member_handle_create(archive);
  ASSERT_NE(member, nullptr);
  member->filename = "m.o";
  member->origin = 100;
  auto *info = static_cast<member_header_info *>(std::calloc(1, sizeof(member_header_info)));
  std::memset(info->header_copy, ' ', sizeof info->header_copy);
  info->raw_header = info->header_copy;
  info->data_size = 100;
  member->member_header = info;

  char buf[100];
  ASSERT_EQ(oxl_move_to(member, 40, SEEK_SET), 0);
  EXPECT_EQ(oxl_read_bytes(buf, 100, member), 60);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(oxl_position(member), 100);
  EXPECT_EQ(oxl_read_bytes(buf, 1, member), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);

  EXPECT_EQ(oxl_readable_size(member), 100u);
  // Asked again once the archive's size is known, and for a member said
  // to run past the archive's end.
  EXPECT_EQ(oxl_readable_size(member), 100u);
  info->data_size = 5000;
  EXPECT_EQ(oxl_readable_size(member), 1000u);
  info->data_size = 1000000;
  info->header_copy[58] = 'Z';
  info->header_copy[59] = '\n';
  EXPECT_EQ(oxl_readable_size(member), 8000u);

  _oxl_handle_destroy(member);
  oxl_close_handle(archive);
}

TEST(CoreMemoryFile, GrowsIn128ByteStepsWithZeros) {
  oxl *handle = _oxl_handle_create();
  handle->xvec = &test_vec;
  ASSERT_TRUE(oxl_switch_to_memory_output(handle));
  EXPECT_FALSE(oxl_switch_to_memory_output(handle));
  EXPECT_EQ(handle->flags & OXL_FILE_IN_MEMORY, OXL_FILE_IN_MEMORY);
  EXPECT_EQ(oxl_write_bytes("A", 1, handle), 1);
  ASSERT_EQ(oxl_move_to(handle, 1000, SEEK_SET), 0);
  std::string data(200, 'z');
  EXPECT_EQ(oxl_write_bytes(data.data(), 200, handle), 200);
  auto *mf = static_cast<oxl_memory_file *>(handle->iostream);
  EXPECT_EQ(mf->size, 1200u);
  EXPECT_EQ(mf->buffer[0], 'A');
  for (int i = 1; i < 1000; i++) ASSERT_EQ(mf->buffer[i], 0) << i;
  for (int i = 1200; i < 1280; i++) ASSERT_EQ(mf->buffer[i], 0) << i;
  struct stat sb;
  EXPECT_EQ(oxl_stat_file(handle, &sb), 0);
  EXPECT_EQ(sb.st_size, 1200);

  // Read back as an input: past the end is truncated.
  handle->state.direction = OXL_ACCESS_READ;
  ASSERT_EQ(oxl_move_to(handle, 1190, SEEK_SET), 0);
  char buf[20];
  EXPECT_EQ(oxl_read_bytes(buf, 20, handle), 10);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_NE(oxl_move_to(handle, 5000, SEEK_SET), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  EXPECT_EQ(handle->where, 1200u);

  // Members of in-memory archives cannot be made.
  EXPECT_EQ(_oxl_member_handle_create(handle), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_ARCHIVE);
  oxl_close_handle_no_write(handle);
}

namespace {

struct callback_file {
  std::string data;
  bool closed = false;
  int closes = 0;
};

void *cb_open(oxl *, void *arg) { return arg; }
file_ptr cb_pread(oxl *, void *cookie, void *buf, file_ptr n, file_ptr off) {
  auto *f = static_cast<callback_file *>(cookie);
  if (off >= static_cast<file_ptr>(f->data.size())) return 0;
  file_ptr left = static_cast<file_ptr>(f->data.size()) - off;
  if (n > left) n = left;
  std::memcpy(buf, f->data.data() + off, static_cast<std::size_t>(n));
  return n;
}
int cb_close(oxl *, void *cookie) {
  static_cast<callback_file *>(cookie)->closed = true;
  static_cast<callback_file *>(cookie)->closes++;
  return 0;
}
int cb_stat(oxl *, void *cookie, struct stat *sb) {
  sb->st_size = static_cast<off_t>(static_cast<callback_file *>(cookie)->data.size());
  return 0;
}

}  // namespace

TEST(CoreCallbacks, ReadsThroughCallerFunctions) {
  callback_file file{"hello callbacks", false};
  oxl *handle = oxl_open_with_callbacks("cb", nullptr, cb_open, &file, cb_pread, cb_close, cb_stat);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->state.direction, OXL_ACCESS_READ);
  char buf[5];
  ASSERT_EQ(oxl_move_to(handle, 6, SEEK_SET), 0);
  EXPECT_EQ(oxl_read_bytes(buf, 5, handle), 5);
  EXPECT_EQ(std::string(buf, 5), "callb");
  EXPECT_EQ(oxl_position(handle), 11);
  EXPECT_EQ(oxl_underlying_size(handle), 15u);
  EXPECT_EQ(oxl_write_bytes("x", 1, handle), -1);
  oxl_close_handle(handle);
  EXPECT_TRUE(file.closed);

  EXPECT_EQ(oxl_open_with_callbacks("cb", nullptr, cb_open, nullptr, cb_pread, cb_close, cb_stat),
            nullptr);
}

TEST(CoreRanges, FourPagesOrMoreAreMapped) {
  ASSERT_GT(_oxl_pagesize, 0u);
  std::size_t threshold = _oxl_minimum_mmap_size;
  EXPECT_EQ(threshold, 4 * _oxl_pagesize);
  TempFile f(digits(threshold + 100));
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  for (std::size_t want : {threshold - 1, threshold}) {
    ASSERT_EQ(oxl_move_to(handle, 3, SEEK_SET), 0);
    void *data = nullptr;
    void *base = nullptr;
    std::size_t size = want;
    ASSERT_TRUE(_oxl_mmap_read_temporary(&data, &size, &base, handle, false)) << want;
    EXPECT_EQ(size != 0, want == threshold) << want;
    EXPECT_EQ(std::memcmp(data, "3456", 4), 0);
    _oxl_munmap_temporary(base, size);
  }
  // A range past the end of the file is refused.
  ASSERT_EQ(oxl_move_to(handle, 200, SEEK_SET), 0);
  void *data = nullptr;
  void *base = nullptr;
  std::size_t size = threshold;
  EXPECT_FALSE(_oxl_mmap_read_temporary(&data, &size, &base, handle, false));
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);

  // Lasting ranges are mapped and recorded on the handle.
  ASSERT_EQ(oxl_move_to(handle, 10, SEEK_SET), 0);
  auto *p = static_cast<const char *>(_oxl_map_range_persistent(handle, threshold));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123", 4), 0);
  ASSERT_NE(handle->mmap_pages, nullptr);
  EXPECT_EQ(handle->mmap_pages->count, 1u);
  oxl_close_handle(handle);
}

TEST(CoreClose, ExecutableOutputGetsExecuteBits) {
  char path[] = "/tmp/core_exec_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  chmod(path, 0644);
  mode_t old = umask(022);
  oxl *handle = oxl_open_for_write(path, nullptr);
  ASSERT_NE(handle, nullptr);
  handle->xvec = &test_vec;
  handle->flags |= OXL_FILE_EXECUTABLE;
  EXPECT_EQ(oxl_write_bytes("x", 1, handle), 1);
  EXPECT_TRUE(oxl_close_handle_no_write(handle));
  umask(old);
  struct stat sb;
  ASSERT_EQ(stat(path, &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  unlink(path);
}

TEST(CoreHandle, MakeFormatAndKindNames) {
  oxl *handle = _oxl_handle_create();
  constexpr oxl_target_ops writable = [] {
    oxl_target_ops t = test_vec;
    t.init_format_data[OXL_KIND_OBJECT] = _oxl_answer_true;
    return t;
  }();
  handle->xvec = &writable;
  EXPECT_FALSE(oxl_make_format(handle, OXL_KIND_CORE));  // init refused
  EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_UNKNOWN);
  EXPECT_TRUE(oxl_make_format(handle, OXL_KIND_OBJECT));
  EXPECT_TRUE(oxl_make_format(handle, OXL_KIND_OBJECT));
  EXPECT_FALSE(oxl_make_format(handle, OXL_KIND_ARCHIVE));
  handle->state.direction = OXL_ACCESS_READ;
  EXPECT_FALSE(oxl_make_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  _oxl_handle_destroy(handle);
  EXPECT_STREQ(oxl_format_kind_name(OXL_KIND_ARCHIVE), "archive");
  EXPECT_STREQ(oxl_format_kind_name(static_cast<oxl_file_kind>(9)), "invalid");
}

TEST(CoreHandle, Timestamp) {
  setenv("SOURCE_DATE_EPOCH", "0x10", 1);
  EXPECT_EQ(oxl_timestamp_now(12345), 16);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(oxl_timestamp_now(12345), 12345);
}

TEST(CoreHandle, MemoryOutputReopenedAsInput) {
  constexpr oxl_target_ops writer = [] {
    oxl_target_ops t = test_vec;
    t.init_format_data[OXL_KIND_OBJECT] = _oxl_answer_true;
    t.write_output[OXL_KIND_OBJECT] = _oxl_answer_true;
    return t;
  }();
  oxl *handle = _oxl_handle_create();
  handle->xvec = &writer;
  handle->filename = "mem";
  ASSERT_TRUE(oxl_switch_to_memory_output(handle));
  ASSERT_TRUE(oxl_make_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_write_bytes("0123456789", 10, handle), 10);
  handle->state.no_export = 1;
  EXPECT_TRUE(oxl_reopen_as_input(handle));
  EXPECT_EQ(handle->state.direction, OXL_ACCESS_READ);
  EXPECT_TRUE(handle->state.target_defaulted);
  EXPECT_TRUE(handle->state.no_export);
  EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_UNKNOWN);  // nothing recognises ten digits
  ASSERT_EQ(oxl_move_to(handle, 2, SEEK_SET), 0);
  char buf[3];
  EXPECT_EQ(oxl_read_bytes(buf, 3, handle), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_FALSE(oxl_reopen_as_input(handle));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  oxl_close_handle_no_write(handle);
}

TEST(CoreHandle, ObjectOnlySectionDumpedToTemporaryFile) {
  TempFile f("....OBJECT-ONLY-BYTES....");
  oxl *handle = oxl_open_for_read(f.path(), nullptr);
  ASSERT_NE(handle, nullptr);
  handle->xvec = &test_vec;
  asection *s = oxl_make_new_section_with_flags(handle, ".gnu_object_only", SEC_FILE_CONTENTS);
  s->filepos = 4;
  s->size = 17;
  handle->object_only_section = s;
  char *path = oxl_dump_object_only_section(handle);
  ASSERT_NE(path, nullptr);
  std::string name(path);
  EXPECT_EQ(name.substr(name.size() - 11), ".obj-only.o");
  FILE *out = std::fopen(path, "r");
  ASSERT_NE(out, nullptr);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, out), 17u);
  std::fclose(out);
  EXPECT_STREQ(buf, "OBJECT-ONLY-BYTES");
  unlink(path);
  std::free(path);
  oxl_close_handle(handle);
}

TEST(CoreCallbacks, ClosingAMemberLeavesTheArchiveStreamOpen) {
  std::string bytes(200, 'a');
  bytes += "member-bytes";
  callback_file file{bytes, false, 0};
  oxl *archive =
      oxl_open_with_callbacks("lib.a", nullptr, cb_open, &file, cb_pread, cb_close, cb_stat);
  ASSERT_NE(archive, nullptr);
  oxl *member = _oxl_member_handle_create(archive);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->iostream, archive->iostream);
  member->origin = 200;
  ASSERT_EQ(oxl_move_to(member, 0, SEEK_SET), 0);
  char buf[6];
  EXPECT_EQ(oxl_read_bytes(buf, 6, member), 6);
  EXPECT_EQ(std::string(buf, 6), "member");
  EXPECT_TRUE(oxl_close_handle(member));
  EXPECT_EQ(file.closes, 0);
  ASSERT_EQ(oxl_move_to(archive, 0, SEEK_SET), 0);
  EXPECT_EQ(oxl_read_bytes(buf, 1, archive), 1);
  EXPECT_TRUE(oxl_close_handle(archive));
  EXPECT_EQ(file.closes, 1);
}

// An output held in memory until it is closed reads, reports its size and
// ends up on disk as the same output written through its stream: the same
// steps run on both and every answer and the files are compared. A seek
// past the end alone does not lengthen the file; a write there leaves a
// hole of zeros.
TEST(CoreIo, OutputHeldUntilCloseMatchesTheStream) {
  enum op_kind { kWrite, kSeek, kRead, kSize };
  struct step {
    op_kind op;
    file_ptr position;  // for kSeek
    std::string bytes;  // for kWrite
    std::size_t count;  // for kRead
  };
  const std::string big(70000, 'b');
  const step steps[] = {
      {kWrite, 0, "HEADER", 0},  {kSeek, 100, "", 0}, {kWrite, 0, "A", 0},   {kSeek, 50, "", 0},
      {kWrite, 0, "mid", 0},     {kSeek, 2, "", 0},   {kRead, 0, "", 8},     {kWrite, 0, "xy", 0},
      {kSize, 0, "", 0},         {kSeek, 90, "", 0},  {kRead, 0, "", 20},    {kSeek, 5000, "", 0},
      {kSize, 0, "", 0},         {kSeek, 3, "", 0},   {kWrite, 0, big, 0},   {kSeek, 69990, "", 0},
      {kRead, 0, "", 16},        {kSize, 0, "", 0},
      // Far enough out that the image is a zeroed mapping of its own: the
      // holes read as zeros, and the bytes stay when it moves to a larger
      // one.
      {kSeek, 3000000, "", 0},   {kWrite, 0, "far", 0}, {kSeek, 2999990, "", 0}, {kRead, 0, "", 20},
      {kSeek, 69995, "", 0},     {kRead, 0, "", 16},    {kSeek, 5000000, "", 0}, {kWrite, 0, "farther", 0},
      {kSeek, 2999995, "", 0},   {kRead, 0, "", 12},    {kSeek, 4999990, "", 0}, {kRead, 0, "", 20},
      {kSize, 0, "", 0},
  };
  struct run {
    std::vector<std::string> answers;
    std::string file;
  };
  auto play = [&](bool held) {
    run r;
    char path[] = "/tmp/core_held_XXXXXX";
    oxl *handle = open_test_output(path);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return r;
    if (held) EXPECT_TRUE(oxl_hold_output_until_close(handle));
    for (const step &s : steps) {
      oxl_set_error(OXL_E_NONE);
      std::string answer;
      if (s.op == kWrite) {
        answer = std::to_string(oxl_write_bytes(s.bytes.data(), s.bytes.size(), handle));
      } else if (s.op == kSeek) {
        answer = std::to_string(oxl_move_to(handle, s.position, SEEK_SET));
      } else if (s.op == kRead) {
        std::string buf(s.count, '?');
        file_ptr got = oxl_read_bytes(buf.data(), s.count, handle);
        answer = std::to_string(got) + ":" + buf.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
      } else {
        answer = std::to_string(oxl_readable_size(handle));
      }
      answer += " error " + std::to_string(oxl_last_error()) + " at " + std::to_string(oxl_position(handle));
      r.answers.push_back(answer);
    }
    EXPECT_TRUE(oxl_close_handle_no_write(handle));
    r.file = file_contents(path);
    unlink(path);
    return r;
  };
  run streamed = play(false);
  run held = play(true);
  ASSERT_EQ(held.answers.size(), streamed.answers.size());
  for (std::size_t i = 0; i < held.answers.size(); i++) EXPECT_EQ(held.answers[i], streamed.answers[i]) << "step " << i;
  EXPECT_EQ(held.file.size(), 5000007u);
  EXPECT_TRUE(held.file == streamed.file);
  EXPECT_EQ(held.file.substr(0, 6), "HEAbbb");
  EXPECT_EQ(held.file[60], 'b');
  EXPECT_EQ(held.file.substr(2999999, 5), std::string(1, '\0') + "far" + std::string(1, '\0'));

  // An output removed before it is closed (a failed link takes it back)
  // is not made again by the close.
  char gone[] = "/tmp/core_gone_XXXXXX";
  oxl *removed = open_test_output(gone);
  ASSERT_NE(removed, nullptr);
  ASSERT_TRUE(oxl_hold_output_until_close(removed));
  EXPECT_EQ(oxl_write_bytes("lost", 4, removed), 4);
  unlink(gone);
  EXPECT_TRUE(oxl_close_handle_no_write(removed));
  EXPECT_NE(access(gone, F_OK), 0);

  // Only an output opened by name can be held.
  TempFile input("12345");
  oxl *reader = oxl_open_for_read(input.path(), nullptr);
  ASSERT_NE(reader, nullptr);
  oxl_set_error(OXL_E_NONE);
  EXPECT_FALSE(oxl_hold_output_until_close(reader));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  char buf[5];
  EXPECT_EQ(oxl_read_bytes(buf, 5, reader), 5);
  oxl_close_handle(reader);
}

// Bytes written in place into a held output's reserved room are changed
// where they lie and reach the file so; the image does not move while
// they are in use (a write that would grow it fails), and moves again once
// they are let go. Outside the room, or for a handle not held, nothing is
// placed and the caller writes as usual.
TEST(CoreIo, HeldOutputBytesChangedInPlace) {
  char path[] = "/tmp/core_inplace_XXXXXX";
  oxl *out = open_test_output(path);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(oxl_write_held_output_in_place(out, 0, "abcd", 4), nullptr);   // not held yet
  EXPECT_FALSE(oxl_reserve_held_output(out, 100));
  ASSERT_TRUE(oxl_hold_output_until_close(out));
  ASSERT_TRUE(oxl_reserve_held_output(out, 200000));
  oxl_byte *at = oxl_write_held_output_in_place(out, 10, "abcd", 4);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(oxl_position(out), 14);
  at[1] = 'B';
  // Writes inside the room do not move the bytes.
  ASSERT_EQ(oxl_move_to(out, 150000, SEEK_SET), 0);
  EXPECT_EQ(oxl_write_bytes("z", 1, out), 1);
  at[2] = 'C';
  // Beyond it the image would move: refused while pinned.
  {
    oxltest::MessageCapture capture;
    ASSERT_EQ(oxl_move_to(out, 300000, SEEK_SET), 0);
    EXPECT_EQ(oxl_write_bytes("q", 1, out), -1);
  }
  oxl_unpin_held_output(out);
  EXPECT_EQ(oxl_write_bytes("q", 1, out), 1);
  // Outside the room nothing is placed.
  EXPECT_EQ(oxl_write_held_output_in_place(out, file_ptr{1} << 24, "no", 2), nullptr);
  EXPECT_EQ(oxl_write_held_output_in_place(out, -1, "no", 2), nullptr);
  EXPECT_TRUE(oxl_close_handle_no_write(out));
  const std::string file = file_contents(path);
  unlink(path);
  ASSERT_EQ(file.size(), 300001u);
  EXPECT_EQ(file.substr(0, 14), std::string(10, '\0') + "aBCd");
  EXPECT_EQ(file[150000], 'z');
  EXPECT_EQ(file[300000], 'q');
}

// A held output's finisher sees the whole image once, as the close is
// about to write it, and what it changes there is what the file gets;
// a finisher that fails fails the close with nothing written. A handle
// not held takes no finisher.
TEST(CoreIo, HeldOutputFinisherEditsTheImageBeforeItIsWritten) {
  struct seen {
    std::string image;
    int calls;
    bool succeed;
  };
  auto finisher = [](oxl_byte *bytes, oxl_size_type size, void *context) {
    auto *s = static_cast<seen *>(context);
    s->calls++;
    s->image.assign(reinterpret_cast<const char *>(bytes), size);
    if (size > 2) bytes[1] = 'X';
    return s->succeed;
  };
  for (bool succeed : {true, false}) {
    char path[] = "/tmp/core_finish_XXXXXX";
    oxl *out = open_test_output(path);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(oxl_finish_held_output_with(out, finisher, nullptr));   // not held yet
    ASSERT_TRUE(oxl_hold_output_until_close(out));
    seen s{"", 0, succeed};
    ASSERT_TRUE(oxl_finish_held_output_with(out, finisher, &s));
    EXPECT_EQ(oxl_write_bytes("abc", 3, out), 3);
    ASSERT_EQ(oxl_move_to(out, 6, SEEK_SET), 0);
    EXPECT_EQ(oxl_write_bytes("z", 1, out), 1);
    EXPECT_EQ(oxl_close_handle_no_write(out), succeed) << succeed;
    const std::string file = file_contents(path);
    unlink(path);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.image, std::string("abc\0\0\0z", 7));
    EXPECT_EQ(file, succeed ? std::string("aXc\0\0\0z", 7) : std::string()) << succeed;
  }
}
