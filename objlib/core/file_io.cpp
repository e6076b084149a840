// Dispatch of every read, write and seek on a handle to its I/O operations:
// member-relative positions become positions in the file that holds the
// member, reads are clipped to the member, the read/write alternation of
// host streams gets its seek, and failures become library error codes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

bool is_plain_member(const oxl *handle) {
  return handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive &&
         handle->member_header != nullptr;
}

// The count bytes at pos of the file io reads where its archive's walk can
// show them, the position moved past them; NULL otherwise. What the walk's
// present span holds is found inline; the walk is asked only for the rest
// (and may move its window for it).
inline const oxl_byte *shown_in_place(oxl *io, std::uint64_t pos, oxl_size_type count) {
  const oxl_byte *bytes = _oxl_archive_span_bytes(io, pos, count);
  if (bytes == nullptr) bytes = _oxl_archive_walk_bytes(io, pos, count);
  if (bytes == nullptr) return nullptr;
  io->state.last_io = OXL_LAST_IO_READ;
  io->where = pos + count;
  return bytes;
}

// The size of the outermost file behind source, asked for when not cached.
// Kept out of line, so that the inline answer of a cached size needs no
// room for the status query's record.
[[gnu::noinline]] oxl_size_type asked_file_size(oxl *source) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(source, &base);
  struct stat sb;
  if (io->iovec == nullptr) {
    source->cached_size = 1;
    return 0;
  }
  // A handle that writes may read back what it wrote (a final link reads
  // its symbol table for the import library): bytes still in the stream's
  // buffer count only once they reach the file.
  if (oxl_handle_writes(source) && io->iovec->flush(io) != 0) oxl_set_error(OXL_E_SYSCALL);
  int r = io->iovec->stat(io, &sb);
  if (r < 0) oxl_set_error(OXL_E_SYSCALL);
  if (r == 0 && sb.st_size > 0) {
    oxl_size_type size = static_cast<oxl_size_type>(sb.st_size);
    source->cached_size = size > 1 ? size : 0;
    return size;
  }
  source->cached_size = 1;
  return 0;
}

// The size of the outermost file behind source, cached in source. A real
// size of 1 is not cached, since 1 marks "asked and unknown". The cached
// answer is had inline: every bounds check of a member's reader asks.
inline oxl_size_type cached_file_size(oxl *source) {
  if (!oxl_handle_writes(source)) {
    if (source->cached_size > 1) return source->cached_size;
    if (source->cached_size == 1) return 0;
  }
  return asked_file_size(source);
}

}  // namespace

oxl *_oxl_io_handle(oxl *handle, std::uint64_t *base) {
  std::uint64_t sum = 0;
  while (handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive) {
    sum += handle->origin;
    handle = handle->my_archive;
  }
  *base = sum + handle->origin;
  return handle;
}

file_ptr oxl_read_bytes(void *buf, oxl_size_type count, oxl *handle) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (count > static_cast<oxl_size_type>(INT64_MAX)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return -1;
  }
  if (is_plain_member(handle)) {
    std::uint64_t pos = io->where;
    oxl_size_type size = handle->member_header->data_size;
    if (pos < base || pos - base >= size) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return -1;
    }
    if (count > size - (pos - base)) count = size - (pos - base);
  }
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  if (io->state.last_io == OXL_LAST_IO_WRITE) {
    io->state.last_io = OXL_LAST_IO_FORCE_SEEK;
    if (oxl_move_to(io, 0, SEEK_CUR) != 0) return -1;
  }
  io->state.last_io = OXL_LAST_IO_READ;
  file_ptr got = io->iovec->read(io, buf, static_cast<file_ptr>(count));
  if (got == -1) return -1;
  io->where += static_cast<std::uint64_t>(got);
  return got;
}

const oxl_byte *oxl_read_in_place(oxl *handle, oxl_size_type count) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->state.last_io == OXL_LAST_IO_WRITE) return nullptr;
  std::uint64_t pos = io->where;
  if (is_plain_member(handle)) {
    oxl_size_type size = handle->member_header->data_size;
    if (pos < base || pos - base >= size || count > size - (pos - base)) return nullptr;
  }
  return shown_in_place(io, pos, count);
}

const oxl_byte *oxl_read_in_place_at(oxl *handle, file_ptr position, oxl_size_type count) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->state.last_io == OXL_LAST_IO_WRITE || position < 0) return nullptr;
  std::uint64_t at = static_cast<std::uint64_t>(position);
  if (is_plain_member(handle)) {
    oxl_size_type size = handle->member_header->data_size;
    if (at >= size || count > size - at) return nullptr;
  }
  if (at > UINT64_MAX - base) return nullptr;
  std::uint64_t pos = base + at;
  // The walk's bytes lie inside a file no larger than the largest
  // position, so the move a caller would make to them needs no check of
  // its own, and the walk's operations have no seek to make.
  return shown_in_place(io, pos, count);
}

void oxl_prefetch_in_place_at(oxl *handle, file_ptr position, oxl_size_type count) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (position < 0) return;
  std::uint64_t at = static_cast<std::uint64_t>(position);
  if (is_plain_member(handle)) {
    oxl_size_type size = handle->member_header->data_size;
    if (at >= size) return;
    count = std::min(count, size - at);
  }
  if (at > UINT64_MAX - base) return;
  _oxl_archive_prefetch_bytes(io, base + at, count);
}

file_ptr oxl_write_bytes(const void *buf, oxl_size_type count, oxl *handle) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  if (count > static_cast<oxl_size_type>(INT64_MAX)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return -1;
  }
  if (io->state.last_io == OXL_LAST_IO_READ) {
    io->state.last_io = OXL_LAST_IO_FORCE_SEEK;
    if (oxl_move_to(io, 0, SEEK_CUR) != 0) return -1;
  }
  io->state.last_io = OXL_LAST_IO_WRITE;
  file_ptr put = io->iovec->write(io, buf, static_cast<file_ptr>(count));
  if (put != -1) io->where += static_cast<std::uint64_t>(put);
  if (put != static_cast<file_ptr>(count)) {
    // A failed write keeps the system's reason; only a short one means the
    // device is full.
    if (put >= 0) errno = ENOSPC;
    oxl_set_error(OXL_E_SYSCALL);
  }
  return put;
}

int oxl_move_to(oxl *handle, file_ptr position, int whence) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  OXL_ASSERT_AT("oxlio", whence == SEEK_SET || whence == SEEK_CUR);
  file_ptr filepos = position;
  if (whence == SEEK_SET) {
    if (position < 0 || static_cast<std::uint64_t>(position) > UINT64_MAX - base ||
        base + static_cast<std::uint64_t>(position) > static_cast<std::uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      oxl_set_error(OXL_E_TRUNCATED);
      return -1;
    }
    filepos = static_cast<file_ptr>(base + static_cast<std::uint64_t>(position));
  }
  if (io->state.last_io != OXL_LAST_IO_FORCE_SEEK &&
      ((whence == SEEK_CUR && position == 0) ||
       (whence == SEEK_SET && static_cast<std::uint64_t>(filepos) == io->where)))
    return 0;
  io->state.last_io = OXL_LAST_IO_NONE;
  int r = io->iovec->seek(io, filepos, whence);
  if (r != 0) {
    oxl_set_error(errno == EINVAL ? OXL_E_TRUNCATED : OXL_E_SYSCALL);
    return r;
  }
  if (whence == SEEK_CUR)
    io->where += static_cast<std::uint64_t>(position);
  else if (whence == SEEK_SET)
    io->where = static_cast<std::uint64_t>(filepos);
  return 0;
}

file_ptr oxl_position(oxl *handle) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) return 0;
  file_ptr t = io->iovec->tell(io);
  if (t < 0) return -1;
  io->where = static_cast<std::uint64_t>(t);
  return static_cast<file_ptr>(io->where - base);
}

int oxl_flush_output(oxl *handle) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) return 0;
  return io->iovec->flush(io);
}

int oxl_stat_file(oxl *handle, struct stat *sb) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  int r = io->iovec->stat(io, sb);
  if (r < 0) oxl_set_error(OXL_E_SYSCALL);
  return r;
}

std::int64_t oxl_file_mtime(oxl *handle) {
  if (handle->state.mtime_set) return handle->mtime;
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return 0;
  }
  struct stat sb;
  int r = io->iovec->stat(io, &sb);
  if (r < 0) {
    oxl_set_error(OXL_E_SYSCALL);
    return 0;
  }
  if (r > 0) return 0;
  handle->mtime = sb.st_mtime;
  return handle->mtime;
}

oxl_size_type oxl_underlying_size(oxl *handle) { return cached_file_size(handle); }

oxl_size_type _oxl_readable_size_asked(oxl *handle) {
  oxl_size_type limit = UINT64_MAX;
  oxl *source = handle;
  int shift = 0;
  if (is_plain_member(handle)) {
    limit = handle->member_header->data_size;
    source = handle->my_archive;
    const char *raw = handle->member_header->raw_header;
    // A compressed member may expand; eight times the archive bounds it.
    if (raw != nullptr && raw[58] == 'Z' && raw[59] == '\n') shift = 3;
  }
  oxl_size_type size = cached_file_size(source);
  if (size == 0) return 0;
  oxl_size_type shifted = size > (UINT64_MAX >> shift) ? UINT64_MAX : size << shift;
  return shifted < limit ? shifted : limit;
}

void *oxl_map_range(oxl *handle, void *addr, std::size_t len, int prot, int flags,
                    file_ptr offset, void **map_addr, std::size_t *map_len) {
  std::uint64_t base;
  oxl *io = _oxl_io_handle(handle, &base);
  if (io->iovec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return reinterpret_cast<void *>(~std::uintptr_t{0});
  }
  return io->iovec->map(io, addr, len, prot, flags, offset + static_cast<file_ptr>(base),
                        map_addr, map_len);
}

file_ptr host_ftell(FILE *stream) { return ftello(stream); }

int host_fseek(FILE *stream, file_ptr offset, int whence) { return fseeko(stream, offset, whence); }

FILE *host_fopen_cloexec(const char *path, const char *mode) {
  // The C library's 'e' opens the descriptor close-on-exec at once, which
  // saves two calls for every file opened (thousands for the members of
  // a large archive).
  char with_e[8];
  std::size_t len = std::strlen(mode);
  if (len + 2 <= sizeof with_e) {
    std::memcpy(with_e, mode, len);
    with_e[len] = 'e';
    with_e[len + 1] = '\0';
    return std::fopen(path, with_e);
  }
  FILE *f = std::fopen(path, mode);
  if (f == nullptr) return nullptr;
  int fd = fileno(f);
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  return f;
}

std::int64_t oxl_timestamp_now(std::int64_t when) {
  const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr) return static_cast<std::int64_t>(std::strtoull(epoch, nullptr, 0));
  if (when != 0) return when;
  return static_cast<std::int64_t>(std::time(nullptr));
}
