// An archive walked member by member is read through one read-only mapping
// of the whole file instead of its stream: every member's header and every
// probe of every member would otherwise cost a seek and a read of the
// stream, which dominates the walk of an archive of many small objects.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

struct mapped_archive {
  const oxl_byte *base;
  std::size_t size;
  struct stat status;   // of the file when it was mapped
};

mapped_archive *mapping_of(oxl *abfd) { return static_cast<mapped_archive *>(abfd->iostream); }

file_ptr mapped_read(oxl *abfd, void *buf, file_ptr nbytes) {
  const mapped_archive *m = mapping_of(abfd);
  std::uint64_t pos = abfd->where;
  std::uint64_t count = static_cast<std::uint64_t>(nbytes);
  if (pos >= m->size || count > m->size - pos) {
    oxl_set_error(OXL_E_TRUNCATED);
    count = pos < m->size ? m->size - pos : 0;
  }
  if (count != 0) std::memcpy(buf, m->base + pos, count);
  return static_cast<file_ptr>(count);
}

file_ptr mapped_write(oxl *, const void *, file_ptr) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return -1;
}

file_ptr mapped_tell(oxl *abfd) { return static_cast<file_ptr>(abfd->where); }

// Like a stream opened for reading, a position past the end is allowed and
// reads nothing there. The caller keeps the position (`where`) itself; this
// only refuses positions before the start.
int mapped_seek(oxl *abfd, file_ptr offset, int whence) {
  std::int64_t target = offset;
  if (whence == SEEK_CUR && __builtin_add_overflow(static_cast<std::int64_t>(abfd->where), offset, &target))
    target = -1;
  else if (whence == SEEK_END &&
           __builtin_add_overflow(static_cast<std::int64_t>(mapping_of(abfd)->size), offset, &target))
    target = -1;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int mapped_close(oxl *abfd) {
  mapped_archive *m = mapping_of(abfd);
  int r = 0;
  if (m != nullptr) {
    if (m->size != 0) r = munmap(const_cast<oxl_byte *>(m->base), m->size);
    std::free(m);
  }
  abfd->iostream = nullptr;
  return r;
}

int mapped_flush(oxl *) { return 0; }

int mapped_stat(oxl *abfd, struct stat *sb) {
  *sb = mapping_of(abfd)->status;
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
  void *base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(stream), 0);
  if (base == MAP_FAILED) {
    std::free(m);
    return false;
  }
  madvise(base, size, MADV_SEQUENTIAL);
  m->base = static_cast<const oxl_byte *>(base);
  m->size = size;
  m->status = sb;
  if (!oxl_cache_release_file(archive)) {
    munmap(base, size);
    std::free(m);
    return false;
  }
  archive->iovec = &archive_mapped_io_ops;
  archive->iostream = m;
  archive->state.last_io = OXL_LAST_IO_NONE;
  archive->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  return true;
}
