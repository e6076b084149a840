// The open-file cache: it owns every host stream the library opens by
// name, keeps at most an eighth of the process's open-file limit (at least
// 10) open, closes the least recently used one when another is needed, and
// reopens a closed one (same mode, same position) when its handle is used
// again. Streams over a caller's descriptor or FILE are entered but never
// closed by it.
//
// A file the cache opened by name for reading only is read from a view of
// the whole file, made when the handle is first used (a mapping, or for a
// small file one read into memory): a read is a copy from memory at the
// handle's position and a seek only moves that position. The headers,
// tables, relocations and section contents that a link reads in many small
// pieces all over its inputs then cost no system call, where the stream
// seeks and refills its buffer for each. The view outlives the stream, so a
// file the cache has closed is read on without being reopened (asking for
// its status or a mapping of it still reopens it). Files that
// have no view (not regular files, empty ones, or refused by mmap) are read
// through the stream.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

constexpr std::size_t READ_CHUNK = 0x800000;
// A file smaller than this is read whole into memory by one read when its
// view is made; a larger one is mapped. A mapping costs more system calls
// (map, unmap) and a page fault than reading a small file does.
constexpr std::size_t VIEW_READ_LIMIT = 64 * 1024;
constexpr const char *LOOKUP_FUNCTION = "FILE *oxl_cache_lookup_worker(oxl *, enum cache_flag)";

oxl *ring_head;             // most recently used
std::uint32_t open_count;
int open_limit;             // 0 until first needed

int cache_limit() {
  if (open_limit == 0) {
    long limit;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      limit = static_cast<long>(rl.rlim_cur);
    else
      limit = sysconf(_SC_OPEN_MAX);
    limit /= 8;
    open_limit = limit <= 10 ? 10 : static_cast<int>(limit > INT32_MAX ? INT32_MAX : limit);
  }
  return open_limit;
}

void ring_insert_head(oxl *handle) {
  if (ring_head == nullptr) {
    handle->lru_newer = handle->lru_older = handle;
  } else {
    handle->lru_older = ring_head;
    handle->lru_newer = ring_head->lru_newer;
    ring_head->lru_newer->lru_older = handle;
    ring_head->lru_newer = handle;
  }
  ring_head = handle;
}

void ring_unlink(oxl *handle) {
  if (handle->lru_older == nullptr) return;
  if (handle->lru_older == handle) {
    ring_head = nullptr;
  } else {
    handle->lru_newer->lru_older = handle->lru_older;
    handle->lru_older->lru_newer = handle->lru_newer;
    if (ring_head == handle) ring_head = handle->lru_older;
  }
  handle->lru_newer = handle->lru_older = nullptr;
}

FILE *stream_of(oxl *handle) { return static_cast<FILE *>(handle->iostream); }

// Closes a cached stream; the handle leaves the ring.
bool close_stream(oxl *handle, bool remember_position) {
  FILE *f = stream_of(handle);
  // A handle read through its view keeps its position itself; the
  // stream's own was never moved.
  if (remember_position && handle->file_view == nullptr) {
    file_ptr pos = ftello(f);
    if (pos >= 0) handle->where = static_cast<std::uint64_t>(pos);
  }
  bool ok = std::fclose(f) == 0;
  if (!ok) oxl_set_error(OXL_E_SYSCALL);
  if (handle->state.pinned)
    handle->state.pinned = 0;
  else
    ring_unlink(handle);
  handle->iostream = nullptr;
  OXL_ASSERT_AT("cache", open_count > 0);
  if (open_count > 0) open_count--;
  handle->flags |= OXL_FILE_CLOSED_BY_CACHE;
  return ok;
}

bool evict_oldest() {
  if (ring_head == nullptr) return true;
  oxl *start = ring_head->lru_newer;
  oxl *h = start;
  do {
    if (h->state.cacheable) return close_stream(h, true);
    h = h->lru_newer;
  } while (h != start);
  return true;
}

bool enter_locked(oxl *handle) {
  OXL_ASSERT_AT("cache", handle->iostream != nullptr);
  if (open_count >= static_cast<std::uint32_t>(cache_limit()) && !evict_oldest()) return false;
  handle->iovec = &oxl_cache_io_ops;
  ring_insert_head(handle);
  handle->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  open_count++;
  return true;
}

bool drop_entry(oxl *handle) {
  if (handle->iovec != &oxl_cache_io_ops || handle->iostream == nullptr) return true;
  return close_stream(handle, false);
}

FILE *open_file_locked(oxl *handle) {
  handle->state.cacheable = 1;
  if (open_count >= static_cast<std::uint32_t>(cache_limit()) && !evict_oldest()) return nullptr;
  FILE *f;
  if (!oxl_handle_writes(handle)) {
    f = host_fopen_cloexec(handle->filename, "r");
  } else if (handle->state.opened_once) {
    f = host_fopen_cloexec(handle->filename, "r+");
    if (f == nullptr) f = host_fopen_cloexec(handle->filename, "w+");
  } else {
    struct stat sb;
    if (stat(handle->filename, &sb) == 0 && sb.st_size != 0 &&
        (S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode)))
      unlink(handle->filename);
    f = host_fopen_cloexec(handle->filename, "w+");
    handle->state.opened_once = 1;
  }
  if (f == nullptr) {
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  handle->iostream = f;
  if (!enter_locked(handle)) return nullptr;
  return f;
}

bool is_plain_member(const oxl *handle) {
  return handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive;
}

// The stream of a handle for one of the cache's operations.
FILE *stream_for(oxl *handle, unsigned int flags) {
  if (handle == ring_head && handle->iostream != nullptr) return stream_of(handle);
  return oxl_cache_lookup_worker(handle, flags);
}

// Reads count bytes at position 0 of the descriptor; false when fewer came.
bool read_whole(int fd, void *buf, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, static_cast<char *>(buf) + done, count - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The whole-file view of a handle, made on its first use when the handle
// may have one; NULL when it is read through its stream, with *no_stream
// set when that stream could not be had either (already reported, so the
// caller fails without asking again).
const oxl_byte *view_of(oxl *handle, bool *no_stream) {
  if (handle->file_view != nullptr || handle->state.file_view_tried) return handle->file_view;
  handle->state.file_view_tried = 1;
  // Only files opened by name for reading: a caller's stream or descriptor
  // keeps its own position, and a file being written changes under us.
  if (handle->state.direction != OXL_ACCESS_READ || !handle->state.cacheable ||
      (handle->flags & OXL_FILE_IN_MEMORY) != 0)
    return nullptr;
  FILE *f = stream_for(handle, cache_normal);
  if (f == nullptr) {
    // A later use tries again, as it would reopen the stream again.
    handle->state.file_view_tried = 0;
    *no_stream = true;
    return nullptr;
  }
  struct stat sb;
  if (fstat(fileno(f), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0 ||
      static_cast<std::uint64_t>(sb.st_size) > SIZE_MAX)
    return nullptr;
  std::size_t size = static_cast<std::size_t>(sb.st_size);
  void *base;
  if (size < VIEW_READ_LIMIT) {
    base = std::malloc(size);
    if (base == nullptr) return nullptr;
    if (!read_whole(fileno(f), base, size)) {
      std::free(base);
      return nullptr;
    }
  } else {
    base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(f), 0);
    if (base == MAP_FAILED) return nullptr;
  }
  handle->file_view = static_cast<const oxl_byte *>(base);
  handle->file_view_size = size;
  return handle->file_view;
}

// A read from the view at the handle's position; like the stream, a
// read that meets the end of the file returns what there is and says
// "file truncated".
file_ptr view_read(oxl *handle, const oxl_byte *view, void *buf, file_ptr nbytes) {
  std::uint64_t pos = handle->where;
  std::uint64_t size = handle->file_view_size;
  std::uint64_t count = static_cast<std::uint64_t>(nbytes);
  std::uint64_t left = pos < size ? size - pos : 0;
  if (count > left) {
    count = left;
    oxl_set_error(OXL_E_TRUNCATED);
  }
  if (count != 0) std::memcpy(buf, view + pos, static_cast<std::size_t>(count));
  return static_cast<file_ptr>(count);
}

// A seek over the view: as on a stream opened for reading, any position
// from 0 on is allowed (beyond the end it reads nothing). The dispatch
// keeps the position; only one before the start is refused.
int view_seek(oxl *handle, file_ptr offset, int whence) {
  std::int64_t target = offset;
  if (whence == SEEK_CUR && __builtin_add_overflow(static_cast<std::int64_t>(handle->where), offset, &target))
    target = -1;
  else if (whence == SEEK_END &&
           __builtin_add_overflow(static_cast<std::int64_t>(handle->file_view_size), offset, &target))
    target = -1;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

struct lock_guard {
  bool ok;
  lock_guard() : ok(oxl_take_lock()) {}
  ~lock_guard() {
    if (ok) oxl_release_lock();
  }
};

file_ptr cache_read(oxl *handle, void *buf, file_ptr nbytes) {
  lock_guard lock;
  if (!lock.ok) return -1;
  bool no_stream = false;
  if (const oxl_byte *view = view_of(handle, &no_stream)) return view_read(handle, view, buf, nbytes);
  if (no_stream) return -1;
  FILE *f = stream_for(handle, cache_normal);
  if (f == nullptr) return -1;
  auto *p = static_cast<char *>(buf);
  file_ptr total = 0;
  while (total < nbytes) {
    std::size_t want = static_cast<std::size_t>(nbytes - total);
    if (want > READ_CHUNK) want = READ_CHUNK;
    std::size_t got = std::fread(p + total, 1, want, f);
    total += static_cast<file_ptr>(got);
    if (got < want) {
      oxl_set_error(std::ferror(f) ? OXL_E_SYSCALL : OXL_E_TRUNCATED);
      break;
    }
  }
  return total;
}

file_ptr cache_write(oxl *handle, const void *buf, file_ptr nbytes) {
  lock_guard lock;
  if (!lock.ok) return -1;
  FILE *f = stream_for(handle, cache_normal);
  if (f == nullptr) return -1;
  std::size_t put = std::fwrite(buf, 1, static_cast<std::size_t>(nbytes), f);
  if (put < static_cast<std::size_t>(nbytes) && std::ferror(f)) {
    oxl_set_error(OXL_E_SYSCALL);
    return -1;
  }
  return static_cast<file_ptr>(put);
}

file_ptr cache_tell(oxl *handle) {
  lock_guard lock;
  if (!lock.ok) return -1;
  bool no_stream = false;
  if (view_of(handle, &no_stream) != nullptr || no_stream) return static_cast<file_ptr>(handle->where);
  FILE *f = stream_for(handle, cache_skip_reopen);
  if (f == nullptr) return static_cast<file_ptr>(handle->where);
  return ftello(f);
}

int cache_seek(oxl *handle, file_ptr offset, int whence) {
  lock_guard lock;
  if (!lock.ok) return -1;
  bool no_stream = false;
  if (view_of(handle, &no_stream) != nullptr) return view_seek(handle, offset, whence);
  if (no_stream) return -1;
  FILE *f = stream_for(handle, whence == SEEK_CUR ? cache_normal : cache_skip_reposition);
  if (f == nullptr) return -1;
  return fseeko(f, offset, whence);
}

int cache_close(oxl *handle) {
  lock_guard lock;
  if (!lock.ok) return -1;
  return drop_entry(handle) ? 0 : -1;
}

int cache_flush(oxl *handle) {
  lock_guard lock;
  if (!lock.ok) return -1;
  FILE *f = stream_for(handle, cache_skip_reopen);
  if (f == nullptr) return 0;
  int r = std::fflush(f);
  if (r < 0) oxl_set_error(OXL_E_SYSCALL);
  return r;
}

int cache_stat(oxl *handle, struct stat *sb) {
  lock_guard lock;
  if (!lock.ok) return -1;
  FILE *f = stream_for(handle, cache_ignore_reposition_error);
  if (f == nullptr) return -1;
  int r = fstat(fileno(f), sb);
  if (r < 0) oxl_set_error(OXL_E_SYSCALL);
  return r;
}

void *cache_map(oxl *handle, void *addr, std::size_t len, int prot, int flags, file_ptr offset,
                void **map_addr, std::size_t *map_len) {
  lock_guard lock;
  if (!lock.ok) return reinterpret_cast<void *>(~std::uintptr_t{0});
  return cache_bmmap(handle, addr, len, prot, flags, offset, map_addr, map_len);
}

}  // namespace

const oxl_io_ops oxl_cache_io_ops = {cache_read,  cache_write, cache_tell, cache_seek,
                                     cache_close, cache_flush, cache_stat, cache_map};

int oxl_cache_limit() { return cache_limit(); }

std::uint32_t oxl_cache_open_count() { return open_count; }

bool oxl_cache_enter(oxl *handle) {
  if (!oxl_take_lock()) return false;
  bool ok = enter_locked(handle);
  return oxl_release_lock() && ok;
}

bool oxl_cache_release_file(oxl *handle) {
  if (!oxl_take_lock()) return false;
  bool ok = drop_entry(handle);
  return oxl_release_lock() && ok;
}

bool oxl_cache_release_all() {
  if (!oxl_take_lock()) return false;
  bool ok = true;
  while (ring_head != nullptr) {
    if (!drop_entry(ring_head)) {
      ok = false;
      break;
    }
  }
  return oxl_release_lock() && ok;
}

FILE *oxl_cache_open_file(oxl *handle) {
  if (!oxl_take_lock()) return nullptr;
  FILE *f = open_file_locked(handle);
  if (!oxl_release_lock()) return nullptr;
  return f;
}

FILE *oxl_cache_lookup_worker(oxl *handle, unsigned int flags) {
  if ((handle->flags & OXL_FILE_IN_MEMORY) != 0 || is_plain_member(handle))
    OXL_INTERNAL_ERROR_AT("cache", LOOKUP_FUNCTION);
  if (handle->state.pinned) {
    if (handle->iostream == nullptr) OXL_INTERNAL_ERROR_AT("cache", LOOKUP_FUNCTION);
    return stream_of(handle);
  }
  if (handle->iostream != nullptr) {
    if (handle != ring_head) {
      ring_unlink(handle);
      ring_insert_head(handle);
    }
    return stream_of(handle);
  }
  if ((flags & cache_skip_reopen) != 0) return nullptr;
  bool failed = open_file_locked(handle) == nullptr;
  if (!failed && (flags & cache_skip_reposition) == 0) {
    if (fseeko(stream_of(handle), static_cast<off_t>(handle->where), SEEK_SET) != 0 &&
        (flags & cache_ignore_reposition_error) == 0) {
      oxl_set_error(OXL_E_SYSCALL);
      failed = true;
    }
  }
  if (failed) {
    _oxl_emit_message("reopening %pB: %s", handle, oxl_error_text(oxl_last_error()));
    return nullptr;
  }
  return stream_of(handle);
}

bool oxl_cache_pin_file(oxl *handle, bool pin, bool *previous) {
  if (!oxl_take_lock()) return false;
  if (previous != nullptr) *previous = handle->state.pinned;
  bool ok = true;
  if (pin != static_cast<bool>(handle->state.pinned) && handle->iovec == &oxl_cache_io_ops &&
      (handle->flags & OXL_FILE_IN_MEMORY) == 0 && !is_plain_member(handle)) {
    if (pin) {
      FILE *f = stream_for(handle, cache_normal);
      if (f == nullptr) {
        ok = false;
      } else {
        ring_unlink(handle);
        handle->state.pinned = 1;
      }
    } else {
      handle->state.pinned = 0;
      if (handle->iostream != nullptr) ring_insert_head(handle);
    }
  }
  return oxl_release_lock() && ok;
}

bool _oxl_cache_read_view_into(oxl *handle, oxl_byte *dest, std::size_t size) {
  lock_guard lock;
  if (!lock.ok) return false;
  if (handle->file_view != nullptr || handle->state.file_view_tried || size == 0 ||
      handle->state.direction != OXL_ACCESS_READ || !handle->state.cacheable ||
      (handle->flags & OXL_FILE_IN_MEMORY) != 0 || handle->iovec != &oxl_cache_io_ops) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  FILE *f = stream_for(handle, cache_normal);
  if (f == nullptr) return false;
  errno = 0;
  if (!read_whole(fileno(f), dest, size)) {
    // A file that ends early has shrunk since its status was taken.
    oxl_set_error(errno != 0 ? OXL_E_SYSCALL : OXL_E_TRUNCATED);
    return false;
  }
  handle->file_view = dest;
  handle->file_view_size = size;
  handle->state.file_view_tried = 1;
  handle->state.file_view_lent = 1;
  // The caller's status gave the size; a later size query needs no other.
  if (size > 1) handle->cached_size = size;
  return true;
}

void _oxl_cache_drop_view(oxl *handle) {
  if (handle->file_view == nullptr) return;
  void *view = const_cast<oxl_byte *>(handle->file_view);
  if (handle->state.file_view_lent) {
    // The lender takes its memory back; a later read makes a view of the
    // handle's own, as on first use.
    handle->state.file_view_lent = 0;
    handle->state.file_view_tried = 0;
  } else if (handle->file_view_size < VIEW_READ_LIMIT)
    std::free(view);
  else
    munmap(view, static_cast<std::size_t>(handle->file_view_size));
  handle->file_view = nullptr;
  handle->file_view_size = 0;
  // The view's reads moved only the handle's position, never its stream's,
  // and the dispatch skips a seek to the position it believes the stream
  // has: put the stream there before it serves reads again. A stream that
  // cannot be put there is closed, to be reopened at that position.
  if (handle->iovec != &oxl_cache_io_ops || handle->iostream == nullptr) return;
  lock_guard lock;
  if (!lock.ok || handle->iostream == nullptr ||
      fseeko(stream_of(handle), static_cast<off_t>(handle->where), SEEK_SET) == 0)
    return;
  if (handle->state.pinned)
    handle->state.last_io = OXL_LAST_IO_FORCE_SEEK;
  else
    drop_entry(handle);
}

const oxl_byte *_oxl_cache_take_view_mapping(oxl *handle, std::size_t size) {
  if (handle->file_view == nullptr || handle->state.file_view_lent || handle->file_view_size < VIEW_READ_LIMIT ||
      handle->file_view_size != size)
    return nullptr;
  const oxl_byte *view = handle->file_view;
  handle->file_view = nullptr;
  handle->file_view_size = 0;
  return view;
}

void *cache_bmmap(oxl *handle, void *addr, std::size_t len, int prot, int flags, file_ptr offset,
                  void **map_addr, std::size_t *map_len) {
  void *failed = reinterpret_cast<void *>(~std::uintptr_t{0});
  if ((handle->flags & OXL_FILE_IN_MEMORY) != 0)
    OXL_INTERNAL_ERROR_AT("cache",
                       "void *cache_bmmap(struct oxl *, void *, size_t, int, int, file_ptr, "
                       "void **, size_t *)");
  FILE *f = oxl_cache_lookup_worker(handle, cache_ignore_reposition_error);
  if (f == nullptr || offset < 0) return failed;
  file_ptr start = offset & ~static_cast<file_ptr>(_oxl_pagesize_mask);
  std::size_t delta = static_cast<std::size_t>(offset - start);
  if (len > SIZE_MAX - delta - _oxl_pagesize) return failed;
  std::size_t maplen = (len + delta + _oxl_pagesize_mask) & ~_oxl_pagesize_mask;
  void *base = mmap(addr, maplen, prot, flags, fileno(f), start);
  if (base == MAP_FAILED) {
    oxl_set_error(OXL_E_SYSCALL);
    return failed;
  }
  *map_addr = base;
  *map_len = maplen;
  return static_cast<char *>(base) + delta;
}
