// I/O operations of an output file held in memory until it is closed.  A
// final link writes its output piece by piece at scattered offsets (every
// input section, the symbol table in blocks, the headers last) and reads
// some of it back; through the file's stream every such piece cost a seek,
// a write and often a read of the block around it.  Held as an image, the
// pieces are copies, and closing the handle writes the file in one go
// through the open-file cache, which reopens it by name.

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// The file's bytes so far; past size up to capacity nothing is in use.
// While pinned, a caller holds a pointer into the bytes: they do not move.
// A large image is a mapping of its own (mapped), whose bytes the kernel
// gives as zeros: those from size to zero_end were never written, and a
// write past the end need not clear them for the hole it leaves.
struct output_image {
  oxl_byte *bytes;
  oxl_size_type size;
  oxl_size_type capacity;
  bool pinned;
  bool mapped;
  oxl_size_type zero_end;
  oxl_held_output_finisher finisher;
  void *finisher_context;
};

output_image *image_of(oxl *handle) { return static_cast<output_image *>(handle->iostream); }

// Images of at least this many bytes are mapped, on huge pages where the
// system gives them to a mapping that asks (their size and alignment).
constexpr oxl_size_type kMappedImage = oxl_size_type{2} << 20;

// A zeroed mapping of capacity bytes (a multiple of kMappedImage) at an
// address aligned to kMappedImage, or NULL.
oxl_byte *map_zeroed(oxl_size_type capacity) {
  if (capacity > SIZE_MAX - kMappedImage) return nullptr;
  const std::size_t span = static_cast<std::size_t>(capacity + kMappedImage);
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kMappedImage - 1) & ~static_cast<std::uintptr_t>(kMappedImage - 1);
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + capacity) munmap(reinterpret_cast<void *>(aligned + capacity), end - aligned - capacity);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void *>(aligned), static_cast<std::size_t>(capacity), MADV_HUGEPAGE);
#endif
  return reinterpret_cast<oxl_byte *>(aligned);
}

void release_bytes(output_image *image) {
  if (image->mapped)
    munmap(image->bytes, static_cast<std::size_t>(image->capacity));
  else
    std::free(image->bytes);
  image->bytes = nullptr;
}

// Room for end bytes, doubling; false when memory is short.
bool reserve(output_image *image, oxl_size_type end) {
  if (end <= image->capacity) return true;
  if (image->pinned) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  oxl_size_type capacity = image->capacity < 65536 ? 65536 : image->capacity;
  while (capacity < end) {
    if (capacity > UINT64_MAX / 2) {
      capacity = end;
      break;
    }
    capacity *= 2;
  }
  if (capacity >= kMappedImage && capacity % kMappedImage == 0) {
    if (oxl_byte *fresh = map_zeroed(capacity)) {
      if (image->size != 0) std::memcpy(fresh, image->bytes, static_cast<std::size_t>(image->size));
      release_bytes(image);
      image->bytes = fresh;
      image->capacity = capacity;
      image->mapped = true;
      image->zero_end = capacity;
      return true;
    }
  }
  if (image->mapped) {
    // A mapping that cannot grow in place moves to the heap.
    void *p = std::malloc(capacity);
    if (p == nullptr) return false;
    if (image->size != 0) std::memcpy(p, image->bytes, static_cast<std::size_t>(image->size));
    release_bytes(image);
    image->bytes = static_cast<oxl_byte *>(p);
    image->mapped = false;
    image->zero_end = image->size;  // only the bytes in use came along
  } else {
    void *p = std::realloc(image->bytes, capacity);
    if (p == nullptr) return false;
    image->bytes = static_cast<oxl_byte *>(p);
  }
  // The heap's new bytes are not known to be zeros.
  image->zero_end = std::min(image->zero_end, image->capacity);
  image->capacity = capacity;
  return true;
}

file_ptr image_read(oxl *handle, void *buf, file_ptr nbytes) {
  output_image *image = image_of(handle);
  // As from the file: bytes past its end are not there.
  return _oxl_read_held_bytes(image->bytes, image->size, handle->where, buf, nbytes);
}

file_ptr image_write(oxl *handle, const void *buf, file_ptr nbytes) {
  output_image *image = image_of(handle);
  oxl_size_type pos = handle->where;
  oxl_size_type count = static_cast<oxl_size_type>(nbytes);
  if (count > UINT64_MAX - pos || !reserve(image, pos + count)) {
    errno = ENOMEM;
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return -1;
  }
  // A write past the end leaves a hole that reads as zeros, as in a file;
  // bytes never written since they were mapped are zeros already.
  if (pos > image->size) {
    const oxl_size_type from = std::max(image->size, image->zero_end);
    if (pos > from) std::memset(image->bytes + from, 0, pos - from);
  }
  if (count != 0) std::memcpy(image->bytes + pos, buf, count);
  if (pos + count > image->size) image->size = pos + count;
  return nbytes;
}

file_ptr image_tell(oxl *handle) { return static_cast<file_ptr>(handle->where); }

// Any position at or past the start is valid, as in a file; the file grows
// only when written there. The dispatcher (oxl_move_to) moves the position.
int image_seek(oxl *handle, file_ptr offset, int whence) {
  std::int64_t target = offset;
  if (whence == SEEK_CUR && __builtin_add_overflow(static_cast<std::int64_t>(handle->where), offset, &target))
    target = -1;
  if (whence == SEEK_END &&
      __builtin_add_overflow(static_cast<std::int64_t>(image_of(handle)->size), offset, &target))
    target = -1;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Writes the image to the file and closes it; the handle reads and writes
// through the open-file cache again.
int image_close(oxl *handle) {
  output_image *image = image_of(handle);
  handle->iostream = nullptr;
  handle->iovec = &oxl_cache_io_ops;
  handle->where = 0;
  // A file removed meanwhile (a failed link takes its output back) stays
  // removed, as the bytes of a stream on a removed file go nowhere.
  struct stat sb;
  if (image != nullptr && handle->filename != nullptr && stat(handle->filename, &sb) != 0 && errno == ENOENT) {
    release_bytes(image);
    std::free(image);
    return 0;
  }
  bool ok = image != nullptr && oxl_cache_open_file(handle) != nullptr;
  if (!ok) oxl_set_error(OXL_E_SYSCALL);
  if (ok && image->finisher != nullptr && !image->finisher(image->bytes, image->size, image->finisher_context))
    ok = false;
  if (ok && image->size != 0) {
    file_ptr put = handle->iovec->write(handle, image->bytes, static_cast<file_ptr>(image->size));
    if (put != static_cast<file_ptr>(image->size)) {
      if (put >= 0) errno = ENOSPC;
      oxl_set_error(OXL_E_SYSCALL);
      ok = false;
    }
  }
  if (image != nullptr) {
    release_bytes(image);
    std::free(image);
  }
  if (handle->iostream != nullptr && handle->iovec->close(handle) != 0) ok = false;
  return ok ? 0 : -1;
}

int image_flush(oxl *) { return 0; }

int image_stat(oxl *handle, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_mode = S_IFREG | 0644;
  sb->st_size = static_cast<off_t>(image_of(handle)->size);
  return 0;
}

void *image_map(oxl *, void *, std::size_t, int, int, file_ptr, void **, std::size_t *) {
  return reinterpret_cast<void *>(~std::uintptr_t{0});
}

const oxl_io_ops output_image_io_ops = {image_read,  image_write, image_tell, image_seek,
                                        image_close, image_flush, image_stat, image_map};

}  // namespace

namespace {

output_image *held_image(oxl *handle) {
  return handle != nullptr && handle->iovec == &output_image_io_ops && handle->iostream != nullptr
             ? image_of(handle)
             : nullptr;
}

}  // namespace

bool oxl_reserve_held_output(oxl *handle, oxl_size_type size) {
  output_image *image = held_image(handle);
  return image != nullptr && reserve(image, size);
}

oxl_byte *oxl_write_held_output_in_place(oxl *handle, file_ptr pos, const void *bytes, oxl_size_type count) {
  output_image *image = held_image(handle);
  if (image == nullptr || pos < 0 || count == 0 ||
      !oxl_range_within(static_cast<std::uint64_t>(pos), count, image->capacity))
    return nullptr;
  if (oxl_move_to(handle, pos, SEEK_SET) != 0 ||
      oxl_write_bytes(bytes, count, handle) != static_cast<file_ptr>(count))
    return nullptr;
  image->pinned = true;
  return image->bytes + pos;
}

bool oxl_finish_held_output_with(oxl *handle, oxl_held_output_finisher finisher, void *context) {
  output_image *image = held_image(handle);
  if (image == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  image->finisher = finisher;
  image->finisher_context = context;
  return true;
}

void oxl_unpin_held_output(oxl *handle) {
  if (output_image *image = held_image(handle)) image->pinned = false;
}

bool oxl_hold_output_until_close(oxl *handle) {
  if (handle == nullptr || handle->state.direction != OXL_ACCESS_WRITE || handle->iovec != &oxl_cache_io_ops ||
      handle->iostream == nullptr || handle->my_archive != nullptr || handle->where != 0 ||
      (handle->flags & OXL_FILE_IN_MEMORY) != 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  auto *image = static_cast<output_image *>(oxl_heap_alloc_zeroed(sizeof(output_image)));
  if (image == nullptr) return false;
  // The file stays created and empty; its stream is closed until the image
  // is written.
  if (handle->iovec->close(handle) != 0) {
    std::free(image);
    return false;
  }
  handle->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  handle->iostream = image;
  handle->iovec = &output_image_io_ops;
  return true;
}
