// An archive walked member by member is read without its stream: every
// member's header and every probe of every member would otherwise cost a
// seek and a read of the stream, which dominates the walk of an archive of
// many small objects. The archive is read through a window: a buffer of
// kWindowSize bytes filled by one positioned read of a duplicate of the
// file's descriptor, from which the headers of several small members are
// served. A reading through a mapping of the whole file, which needs no
// descriptor, is the fallback; the window is preferred because touching the
// pages of a fresh mapping costs a page fault for every few pages read,
// where the window's buffer is the same few pages throughout.

#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

constexpr std::size_t kWindowSize = 256 * 1024;
// Reads at least this long skip the window and go straight to the caller.
constexpr std::size_t kDirectRead = 32 * 1024;
constexpr std::uint64_t kWindowAlign = 4096;
// When the window moves forward it keeps up to this many bytes before the
// read position: a member's section headers usually lie past its string
// tables and attributes, which are read after them, and those bytes would
// otherwise be read from the file a second time.
constexpr std::uint64_t kWindowKeep = 32 * 1024;
static_assert(kWindowKeep + kWindowAlign + kDirectRead <= kWindowSize);
// Archives read through a window at once in the process (each holds a
// descriptor outside the open-file cache); further ones are mapped.
constexpr unsigned kMaxWindowed = 8;

struct mapped_archive {
  const oxl_byte *base;  // the mapping, or null when read through the window
  std::size_t size;
  struct stat status;    // of the file when it was opened for the walk
  int fd;                // the window's descriptor, or -1
  oxl_byte *window;
  std::uint64_t window_pos;
  std::size_t window_len;
};

std::atomic<unsigned> windowed_count{0};

// A released window buffer, kept for the next archive of the thread: a
// walk of many archives then touches the same pages.
struct spare_window {
  oxl_byte *buffer = nullptr;
  ~spare_window() { std::free(buffer); }
};
thread_local spare_window spare;

mapped_archive *mapping_of(oxl *handle) { return static_cast<mapped_archive *>(handle->iostream); }

// Reads count bytes at pos from the descriptor; fewer when the file ends
// first, -1 on a failed read.
file_ptr read_at(int fd, oxl_byte *buf, std::size_t count, std::uint64_t pos) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, buf + done, count - done, static_cast<off_t>(pos + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<file_ptr>(done);
}

file_ptr window_read(mapped_archive *m, oxl_byte *out, std::uint64_t pos, std::uint64_t count) {
  if (pos >= m->window_pos && pos - m->window_pos <= m->window_len &&
      count <= m->window_len - (pos - m->window_pos)) {
    std::memcpy(out, m->window + (pos - m->window_pos), count);
    return static_cast<file_ptr>(count);
  }
  if (count >= kDirectRead) return read_at(m->fd, out, count, pos);
  std::uint64_t start = pos & ~(kWindowAlign - 1);
  std::uint64_t window_end = m->window_pos + m->window_len;
  std::size_t kept = 0;
  if (pos >= window_end && m->window_len != 0) {
    // Moving forward: slide the tail of the window still near the read
    // position to the front and read only what follows it.
    std::uint64_t keep_from = pos - (pos - m->window_pos < kWindowKeep ? pos - m->window_pos : kWindowKeep);
    keep_from &= ~(kWindowAlign - 1);
    if (keep_from < window_end) {
      kept = static_cast<std::size_t>(window_end - keep_from);
      std::memmove(m->window, m->window + (keep_from - m->window_pos), kept);
      start = keep_from;
    }
  }
  std::uint64_t from = start + kept;
  std::size_t room = kWindowSize - kept;
  std::size_t want = m->size - from < room ? static_cast<std::size_t>(m->size - from) : room;
  file_ptr got = read_at(m->fd, m->window + kept, want, from);
  m->window_pos = start;
  m->window_len = kept + (got > 0 ? static_cast<std::size_t>(got) : 0);
  if (got < 0) return -1;
  std::uint64_t have = pos - start < m->window_len ? m->window_len - (pos - start) : 0;
  if (count > have) count = have;
  std::memcpy(out, m->window + (pos - start), count);
  return static_cast<file_ptr>(count);
}

file_ptr mapped_read(oxl *handle, void *buf, file_ptr nbytes) {
  mapped_archive *m = mapping_of(handle);
  std::uint64_t pos = handle->where;
  std::uint64_t count = static_cast<std::uint64_t>(nbytes);
  std::uint64_t wanted = count;
  if (pos >= m->size || count > m->size - pos) count = pos < m->size ? m->size - pos : 0;
  file_ptr got = static_cast<file_ptr>(count);
  if (count != 0) {
    if (m->base != nullptr) {
      std::memcpy(buf, m->base + pos, count);
    } else {
      got = window_read(m, static_cast<oxl_byte *>(buf), pos, count);
      if (got < 0) {
        oxl_set_error(OXL_E_SYSCALL);
        return -1;
      }
    }
  }
  // Like a stream, a read that ends early (the file is shorter than it
  // was, or than asked) says so.
  if (static_cast<std::uint64_t>(got) < wanted) oxl_set_error(OXL_E_TRUNCATED);
  return got;
}

file_ptr mapped_write(oxl *, const void *, file_ptr) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return -1;
}

file_ptr mapped_tell(oxl *handle) { return static_cast<file_ptr>(handle->where); }

// Like a stream opened for reading, a position past the end is allowed and
// reads nothing there. The caller keeps the position (`where`) itself; this
// only refuses positions before the start.
int mapped_seek(oxl *handle, file_ptr offset, int whence) {
  std::int64_t target = offset;
  if (whence == SEEK_CUR && __builtin_add_overflow(static_cast<std::int64_t>(handle->where), offset, &target))
    target = -1;
  else if (whence == SEEK_END &&
           __builtin_add_overflow(static_cast<std::int64_t>(mapping_of(handle)->size), offset, &target))
    target = -1;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int mapped_close(oxl *handle) {
  mapped_archive *m = mapping_of(handle);
  int r = 0;
  if (m != nullptr) {
    if (m->base != nullptr) r = munmap(const_cast<oxl_byte *>(m->base), m->size);
    if (m->fd >= 0) {
      if (close(m->fd) != 0) r = -1;
      windowed_count--;
      if (spare.buffer == nullptr)
        spare.buffer = m->window;
      else
        std::free(m->window);
    }
    std::free(m);
  }
  handle->iostream = nullptr;
  return r;
}

int mapped_flush(oxl *) { return 0; }

int mapped_stat(oxl *handle, struct stat *sb) {
  *sb = mapping_of(handle)->status;
  return 0;
}

// Sections of members are read by copying; the mapping is not handed out,
// since a caller would unmap what it was given.
void *mapped_map(oxl *, void *, std::size_t, int, int, file_ptr, void **, std::size_t *) {
  return reinterpret_cast<void *>(~std::uintptr_t{0});
}

const oxl_io_ops archive_mapped_io_ops = {mapped_read,  mapped_write, mapped_tell,  mapped_seek,
                                          mapped_close, mapped_flush, mapped_stat, mapped_map};

}  // namespace

bool _oxl_archive_map_for_walk(oxl *archive) {
  if (archive->my_archive != nullptr || archive->iovec != &oxl_cache_io_ops || archive->iostream == nullptr ||
      archive->state.direction != OXL_ACCESS_READ || archive->state.pinned ||
      (archive->flags & OXL_FILE_CLOSED_BY_CACHE) != 0)
    return false;
  FILE *stream = static_cast<FILE *>(archive->iostream);
  struct stat sb;
  if (fstat(fileno(stream), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0 ||
      static_cast<std::uint64_t>(sb.st_size) > SIZE_MAX)
    return false;
  auto *m = static_cast<mapped_archive *>(std::calloc(1, sizeof(mapped_archive)));
  if (m == nullptr) return false;
  std::size_t size = static_cast<std::size_t>(sb.st_size);
  m->size = size;
  m->fd = -1;
  if (windowed_count.load() < kMaxWindowed) {
    oxl_byte *window = spare.buffer != nullptr ? spare.buffer : static_cast<oxl_byte *>(std::malloc(kWindowSize));
    int fd = window != nullptr ? fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd >= 0) {
      if (window == spare.buffer) spare.buffer = nullptr;
      m->fd = fd;
      m->window = window;
      windowed_count++;
    } else if (window != spare.buffer) {
      std::free(window);
    }
  }
  if (m->fd < 0) {
    void *base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(stream), 0);
    if (base == MAP_FAILED) {
      std::free(m);
      return false;
    }
    madvise(base, size, MADV_SEQUENTIAL);
    m->base = static_cast<const oxl_byte *>(base);
  }
  m->status = sb;
  if (!oxl_cache_release_file(archive)) {
    archive->iostream = m;
    mapped_close(archive);
    archive->iostream = stream;
    return false;
  }
  archive->iovec = &archive_mapped_io_ops;
  archive->iostream = m;
  archive->state.last_io = OXL_LAST_IO_NONE;
  archive->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  // The whole-file view that recognising the archive made is not read
  // again: the walk reads through its window.
  _oxl_cache_drop_view(archive);
  return true;
}
