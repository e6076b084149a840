// Copying section contents from an input's file straight into an output's
// file. A copy of an object stores each section's bytes as they lie in
// the input; for a large section, writing them from the input's view
// passes every byte through the process (each page of the view faulted
// in, then copied into the output's page cache), where the kernel copies
// the file range itself, on some file systems by sharing the blocks.
// Small stores stay in the output stream's buffer, which gathers many of
// them into one write.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// Below this a store is cheaper through the stream's buffer than a flush,
// a copy and a seek of its own.
constexpr oxl_size_type MIN_FILE_COPY = 64 * 1024;

struct lock_guard {
  bool ok;
  lock_guard() : ok(oxl_take_lock()) {}
  ~lock_guard() {
    if (ok) oxl_release_lock();
  }
};

// Writes the bytes at data to fd at pos; false with errno set when the
// file does not take them all.
bool write_all_at(int fd, const oxl_byte *data, std::uint64_t count, std::uint64_t pos) {
  while (count != 0) {
    std::size_t chunk = count > 0x40000000 ? 0x40000000 : static_cast<std::size_t>(count);
    ssize_t put = pwrite(fd, data, chunk, static_cast<off_t>(pos));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return false;
    }
    data += put;
    count -= static_cast<std::uint64_t>(put);
    pos += static_cast<std::uint64_t>(put);
  }
  return true;
}

// Whether a failed copy before any byte moved means only that these two
// files cannot be copied between by the kernel (the caller then writes).
bool copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY || err == EPERM;
}

}  // namespace

void oxl_set_contents_source(oxl *ohandle, oxl *ihandle) {
  if (ohandle != nullptr) ohandle->contents_source = ihandle;
}

int _oxl_copy_from_source_file(oxl *handle, const void *data, oxl_size_type count) {
  if (count < MIN_FILE_COPY || handle->my_archive != nullptr) return 0;
  std::uint64_t src_base;
  oxl *src = _oxl_io_handle(handle->contents_source, &src_base);
  const auto *bytes = static_cast<const oxl_byte *>(data);
  const oxl_byte *view = src->file_view;
  if (view == nullptr || bytes < view || static_cast<std::uint64_t>(bytes - view) > src->file_view_size ||
      count > src->file_view_size - static_cast<std::uint64_t>(bytes - view))
    return 0;
  if (handle->iovec != &oxl_cache_io_ops || src->iovec != &oxl_cache_io_ops || src == handle) return 0;

  lock_guard lock;
  if (!lock.ok) return -1;
  // Only the input's own stream is copied from: one the cache has closed
  // would be reopened by name, and the name may since have become another
  // file (an output written over its own input replaces it).
  FILE *in = oxl_cache_lookup_worker(src, cache_skip_reopen);
  if (in == nullptr) return 0;
  FILE *out = oxl_cache_lookup_worker(handle, cache_normal);
  if (out == nullptr) return -1;
  // What the stream holds goes first, so that the file has every byte
  // stored before these, in order.
  if (std::fflush(out) != 0) {
    oxl_set_error(OXL_E_SYSCALL);
    return -1;
  }
  int in_fd = fileno(in);
  int out_fd = fileno(out);
  std::uint64_t start = handle->where;
  loff_t in_pos = static_cast<loff_t>(bytes - view);
  loff_t out_pos = static_cast<loff_t>(start);
  std::uint64_t left = count;
  while (left != 0) {
    std::size_t chunk = left > 0x40000000 ? 0x40000000 : static_cast<std::size_t>(left);
    ssize_t moved = copy_file_range(in_fd, &in_pos, out_fd, &out_pos, chunk, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && left == count && copy_unsupported(errno)) return 0;
    // The file came short of its view, or the copy stopped part way: the
    // rest is written from the view.
    if (moved <= 0) break;
    left -= static_cast<std::uint64_t>(moved);
  }
  if (left != 0 && !write_all_at(out_fd, bytes + (count - left), left, start + (count - left))) {
    oxl_set_error(OXL_E_SYSCALL);
    return -1;
  }
  // The stream goes on after the copied bytes, as after a write of them.
  if (fseeko(out, static_cast<off_t>(start + count), SEEK_SET) != 0) {
    oxl_set_error(OXL_E_SYSCALL);
    return -1;
  }
  handle->where = start + count;
  handle->state.last_io = OXL_LAST_IO_WRITE;
  return 1;
}
