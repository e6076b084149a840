// The open-file cache: it owns every host stream the library opens by
// name, keeps at most an eighth of the process's open-file limit (at least
// 10) open, closes the least recently used one when another is needed, and
// reopens a closed one (same mode, same position) when its handle is used
// again. Streams over a caller's descriptor or FILE are entered but never
// closed by it.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "objlib/core_internal.h"
#include "oxl.h"

namespace {

// Serves reads, writes, seeks and mappings through the table oxl_cache_io_ops, opening and closing
// the host streams behind the handles as needed. An operation takes the library lock and asks
// stream_for for a live FILE; a handle that lost its stream goes through oxl_cache_lookup_worker
// to open_file_locked and back to its saved position. Open handles form one circular list for the
// process, with open_count beside it. Helpers such as close_stream and enter_locked take no lock
// themselves and count on the caller holding it.
constexpr std::size_t READ_CHUNK = 0x800000;
constexpr const char *LOOKUP_FUNCTION = "FILE *oxl_cache_lookup_worker(oxl *, enum cache_flag)";

// The list is circular, so ring_head->lru_newer wraps round to the least recently used handle:
// entering A, B, then C leaves C at the head and A at ring_head->lru_newer. A handle outside the
// list has both links null.
oxl *ring_head;             // most recently used
// Includes pinned handles, which are not in the ring, so an empty ring does not mean a count of
// zero.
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
    // A limit of 1024 gives 128 streams; 64 gives 8, which is raised to 10. A sysconf result of -1
    // divides to 0 and also ends up at 10.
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
  if (remember_position) {
    // The position has to be taken before fclose. If ftello fails, the earlier value of where
    // stays.
    file_ptr pos = ftello(f);
    if (pos >= 0) handle->where = static_cast<std::uint64_t>(pos);
  }
  bool ok = std::fclose(f) == 0;
  if (!ok) oxl_set_error(OXL_E_SYSCALL);
  // The bookkeeping runs even when fclose fails, because the FILE may not be used again after
  // either result.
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

// Walks from the least recently used handle toward the head and closes the first cacheable one,
// saving its position for the reopen. Finding none also returns true, so the limit is soft and the
// caller opens one more stream. False means that the close failed.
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

// The caller must have set iostream already. Room is made before the handle joins the ring, so it
// cannot be chosen for eviction by its own entry.
bool enter_locked(oxl *handle) {
  OXL_ASSERT_AT("cache", handle->iostream != nullptr);
  if (open_count >= static_cast<std::uint32_t>(cache_limit()) && !evict_oldest()) return false;
  handle->iovec = &oxl_cache_io_ops;
  ring_insert_head(handle);
  handle->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  open_count++;
  return true;
}

// A handle with another I/O table, or one whose stream is already closed, counts as success.
// Unlike an eviction, this does not save the position.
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
    // A reopen must not truncate what was written before, hence "r+" first; "w+" is tried only
    // when that fails, for instance because the file is gone.
    f = host_fopen_cloexec(handle->filename, "r+");
    if (f == nullptr) f = host_fopen_cloexec(handle->filename, "w+");
  } else {
    struct stat sb;
    // A non-empty existing output is unlinked first, so that other hard links and open descriptors
    // keep the old contents. An empty file is opened in place.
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

// Holds the library lock for the scope of one operation. Test ok before doing anything else; when
// the lock was not taken, the destructor releases nothing.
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
  FILE *f = stream_for(handle, cache_normal);
  if (f == nullptr) return -1;
  auto *p = static_cast<char *>(buf);
  file_ptr total = 0;
  // A 20 MiB request is read as 8, 8 and 4 MiB. A short chunk ends the loop and the bytes read so
  // far are returned with the error set, so callers must compare the count and not just test for
  // -1.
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
  // Asking for the position does not reopen a closed stream; the saved value answers it.
  FILE *f = stream_for(handle, cache_skip_reopen);
  if (f == nullptr) return static_cast<file_ptr>(handle->where);
  return ftello(f);
}

int cache_seek(oxl *handle, file_ptr offset, int whence) {
  lock_guard lock;
  if (!lock.ok) return -1;
  // Only SEEK_CUR depends on the old position, so the other modes skip restoring it after a
  // reopen.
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
  // fclose already flushed the data when the stream was closed.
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
  // The release stands first in the expression so that the lock is given up even when ok is false.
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
  // Closing the head unlinks it, which moves the loop on. Pinned handles are not in the ring and
  // stay open.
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

// Takes no lock; the caller must hold it. The flags matter only when the stream is closed.
// In-memory handles and members of ordinary archives have no stream here and raise an internal
// error.
FILE *oxl_cache_lookup_worker(oxl *handle, unsigned int flags) {
  if ((handle->flags & OXL_FILE_IN_MEMORY) != 0 || is_plain_member(handle))
    OXL_INTERNAL_ERROR_AT("cache", LOOKUP_FUNCTION);
  // A pinned handle must not get back into the ring, so it returns before the relinking below.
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

// Pinning takes the handle out of the ring, where evict_oldest cannot find it; unpinning puts it
// back at the head. The old state goes to previous even when nothing changes, so a caller can
// restore it later.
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

// Takes no lock; cache_map is the locked way in. Unmapping needs *map_addr and *map_len, since the
// returned pointer may lie inside the first page.
void *cache_bmmap(oxl *handle, void *addr, std::size_t len, int prot, int flags, file_ptr offset,
                  void **map_addr, std::size_t *map_len) {
  void *failed = reinterpret_cast<void *>(~std::uintptr_t{0});
  if ((handle->flags & OXL_FILE_IN_MEMORY) != 0)
    OXL_INTERNAL_ERROR_AT("cache",
                       "void *cache_bmmap(struct oxl *, void *, size_t, int, int, file_ptr, "
                       "void **, size_t *)");
  FILE *f = oxl_cache_lookup_worker(handle, cache_ignore_reposition_error);
  if (f == nullptr || offset < 0) return failed;
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 and len 100 give start
  // 4096, delta 904 and maplen 4096, and the result is base + 904.
  file_ptr start = offset & ~static_cast<file_ptr>(_oxl_pagesize_mask);
  std::size_t delta = static_cast<std::size_t>(offset - start);
  // Keeps the rounding below from wrapping to a small length.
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
