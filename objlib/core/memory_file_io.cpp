// I/O operations of in-memory handles: the stream is an oxl_memory_file
// whose buffer grows in 128-byte steps and is zero past the logical size.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

// Serves reads, writes and seeks from a heap buffer, reached through the oxl_memory_io_ops table.
// Reads and writes start at handle->where but do not advance it, and writes or seeks past the end
// go through grow_to, which keeps spare capacity zeroed. The copy here is limited to the bytes
// held: size 100, pos 90 and nbytes 20 copies 10, sets OXL_E_TRUNCATED and returns 10. Testing pos
// > size first keeps size - pos from wrapping.
file_ptr _oxl_read_held_bytes(const oxl_byte *bytes, oxl_size_type size, oxl_size_type pos, void *buf,
                              file_ptr nbytes) {
  oxl_size_type count = static_cast<oxl_size_type>(nbytes);
  if (pos > size || count > size - pos) {
    oxl_set_error(OXL_E_TRUNCATED);
    count = pos < size ? size - pos : 0;
  }
  if (count != 0) std::memcpy(buf, bytes + pos, count);
  return static_cast<file_ptr>(count);
}

namespace {

constexpr oxl_size_type STEP = 128;

// Rounds up to a multiple of 128: 0 stays 0, 1 gives 128, 129 gives 256. The mask works only while
// STEP is a power of two.
oxl_size_type capacity_for(oxl_size_type size) { return (size + STEP - 1) & ~(STEP - 1); }

oxl_memory_file *memory_file(oxl *handle) { return static_cast<oxl_memory_file *>(handle->iostream); }

// Grows the logical size to new_size, zero-filling; false (size 0, buffer
// freed) when the buffer cannot grow.
bool grow_to(oxl_memory_file *mf, oxl_size_type new_size) {
  if (new_size > UINT64_MAX - STEP) {
    std::free(mf->buffer);
    mf->buffer = nullptr;
    mf->size = 0;
    return false;
  }
  // Capacity is not stored but derived from the size, so the buffer must have been allocated with
  // this same rounding. Growth within it, say from 100 to 120, needs no clearing because the tail
  // is already zero.
  oxl_size_type old_cap = capacity_for(mf->size);
  oxl_size_type new_cap = capacity_for(new_size);
  if (new_cap > old_cap) {
    void *p = std::realloc(mf->buffer, new_cap);
    if (p == nullptr) {
      // A failed realloc leaves the old block alive, so it is freed here and the held contents are
      // lost.
      std::free(mf->buffer);
      mf->buffer = nullptr;
      mf->size = 0;
      return false;
    }
    mf->buffer = static_cast<oxl_byte *>(p);
    std::memset(mf->buffer + old_cap, 0, new_cap - old_cap);
  }
  mf->size = new_size;
  return true;
}

file_ptr mem_read(oxl *handle, void *buf, file_ptr nbytes) {
  oxl_memory_file *mf = memory_file(handle);
  return _oxl_read_held_bytes(mf->buffer, mf->size, handle->where, buf, nbytes);
}

file_ptr mem_write(oxl *handle, const void *buf, file_ptr nbytes) {
  oxl_memory_file *mf = memory_file(handle);
  oxl_size_type pos = handle->where;
  oxl_size_type count = static_cast<oxl_size_type>(nbytes);
  // Keeps pos + count from wrapping to a small value that would pass the size test below.
  if (count > UINT64_MAX - pos) return 0;
  if (pos + count > mf->size && !grow_to(mf, pos + count)) return 0;
  if (count != 0) std::memcpy(mf->buffer + pos, buf, count);
  return nbytes;
}

file_ptr mem_tell(oxl *handle) { return static_cast<file_ptr>(handle->where); }

int mem_seek(oxl *handle, file_ptr offset, int whence) {
  oxl_memory_file *mf = memory_file(handle);
  std::int64_t target;
  if (whence == SEEK_CUR) {
    if (__builtin_add_overflow(static_cast<std::int64_t>(handle->where), offset, &target))
      target = -1;
  } else if (whence == SEEK_END) {
    if (__builtin_add_overflow(static_cast<std::int64_t>(mf->size), offset, &target))
      target = -1;
  } else {
    target = offset;
  }
  if (target < 0) {
    handle->where = 0;
    errno = EINVAL;
    return -1;
  }
  // On success the dispatcher (oxl_move_to) moves the position itself, so
  // it is left alone here: setting it too would move a SEEK_CUR twice.
  oxl_size_type t = static_cast<oxl_size_type>(target);
  if (t <= mf->size) return 0;
  // Past the end, a writable handle grows with zeros, while any other is left at the end and the
  // seek fails.
  if (!oxl_handle_writes(handle)) {
    handle->where = mf->size;
    errno = EINVAL;
    oxl_set_error(OXL_E_TRUNCATED);
    return -1;
  }
  if (!grow_to(mf, t)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int mem_close(oxl *handle) {
  oxl_memory_file *mf = memory_file(handle);
  if (mf != nullptr) {
    std::free(mf->buffer);
    std::free(mf);
  }
  handle->iostream = nullptr;
  return 0;
}

int mem_flush(oxl *) { return 0; }

int mem_stat(oxl *handle, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(memory_file(handle)->size);
  return 0;
}

// All ones is the value of MAP_FAILED on Linux, so a request to map reads as a failed mmap.
void *mem_map(oxl *, void *, std::size_t, int, int, file_ptr, void **, std::size_t *) {
  return reinterpret_cast<void *>(~std::uintptr_t{0});
}

}  // namespace

// The initialisers are positional, so their order must match the members of oxl_io_ops.
const oxl_io_ops oxl_memory_io_ops = {mem_read,  mem_write, mem_tell, mem_seek,
                                      mem_close, mem_flush, mem_stat, mem_map};
