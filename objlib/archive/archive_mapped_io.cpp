// An archive walked member by member is read without its stream: every
// member's header and every probe of every member would otherwise cost a
// seek and a read of the stream, which dominates the walk of an archive of
// many small objects. The walk is served through a window of at most
// kWindowSize bytes, from which the headers of several small members are
// served, in one of two ways:
//
//  - mapped: the window is a range of a mapping of the whole file; only
//    the pages holding what is asked for (member headers, file and section
//    headers, name tables) are touched and nothing is read or copied by the
//    kernel. A page of a mapping past the end of a file cut after it was
//    mapped cannot be read (the process would get SIGBUS), so the window is
//    only placed over what a status query of the descriptor says the file
//    holds at that moment, and a read outside the window, or a long one,
//    asks again. A read past the file's present end is cut short there and
//    says "file truncated", as a positioned read would. What stays open is
//    a file cut while the walk reads inside the window it has just checked,
//    which a positioned read would answer short where the mapping faults.
//  - read: the window is a buffer filled by one positioned read of a
//    duplicate of the file's descriptor. Every byte of the window is
//    copied by the kernel, the bodies of the members that nobody asks for
//    too, so it serves only a file that could not be mapped.
//
// The mapping serves whenever there is one. The bytes a walk of objects
// needs (each member's headers and section headers, its section names and
// attributes) are about a sixth of a library of small objects, so even
// reading only them would read far more than mapping the file, which reads
// nothing; and the page faults of the pages touched cost less than the
// reads and copies of the windows (in the kernel, about 28 ms against 46 ms
// for the 163 MB of the newlib libraries on a virtual machine, whose first
// touch of a page is dear).
//
// When too many archives are walked at once to give each a descriptor, the
// mapping is read without a window.

#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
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
// Reads at least this long (section contents) are not served from the
// window, which may be older than the file: in a read window they are read
// from the file straight to the caller, in a mapped one they check the
// file's size first.
constexpr std::size_t kDirectRead = OXL_WALK_LONG_READ;
constexpr std::uint64_t kWindowAlign = 4096;
// When the window moves forward it keeps up to this many bytes before the
// read position: a member's section headers usually lie past its string
// tables and attributes, which are read after them, and those bytes would
// otherwise be read from the file a second time.
constexpr std::uint64_t kWindowKeep = 32 * 1024;
static_assert(kWindowKeep + kWindowAlign + kDirectRead <= kWindowSize);
// Archives read through a window at once in the process (each holds a
// descriptor outside the open-file cache); further ones are read from
// their mapping without one.
constexpr unsigned kMaxWindowed = 8;

// Where a member's section headers lie, as its ELF header gives it.
struct section_table {
  bool is64;
  bool big_endian;
  std::uint64_t offset;  // from the member's data
  std::uint64_t length;  // bytes of it inside the member, at most kPrefetchSpan
  std::uint64_t entry_size;
  std::uint64_t names;   // the section name table's index
};

struct mapped_archive {
  oxl *owner;            // the archive, whose walk span follows the window
  const oxl_byte *base;  // the mapping of the whole file, or null
  std::size_t size;
  struct stat status;    // of the file when it was opened for the walk
  int fd;                // the window's descriptor, or -1
  oxl_byte *window;      // the read window's buffer
  std::uint64_t window_pos;
  std::size_t window_len;
  bool window_mapped;    // the window is [window_pos, +window_len) of base
  // The section table of the member whose data starts at ahead_data_pos,
  // found when the member before it was opened (see
  // _oxl_archive_prefetch_member); ahead_valid when it was found.
  std::uint64_t ahead_data_pos;
  bool ahead_valid;
  section_table ahead;
};

std::atomic<unsigned> windowed_count{0};

// The kind of window the walk uses; tests force either.
thread_local oxl_archive_walk_source forced_source = OXL_WALK_SOURCE_CHOSEN;

// A released window buffer, kept for the next archive of the thread: a
// walk of many archives then touches the same pages.
struct spare_window {
  oxl_byte *buffer = nullptr;
  ~spare_window() { std::free(buffer); }
};
thread_local spare_window spare;

mapped_archive *mapping_of(oxl *handle) { return static_cast<mapped_archive *>(handle->iostream); }

// Tells the archive what of its file may be read in place now: the whole
// mapping without a window, a mapped window, or nothing.
void publish_span(mapped_archive *m) {
  oxl *a = m->owner;
  if (m->base != nullptr && m->fd < 0) {
    a->walk_span = m->base;
    a->walk_span_start = 0;
    a->walk_span_end = m->size;
  } else if (m->base != nullptr && m->window_mapped) {
    a->walk_span = m->base;
    a->walk_span_start = m->window_pos;
    a->walk_span_end = m->window_pos + m->window_len;
  } else {
    a->walk_span = nullptr;
    a->walk_span_start = a->walk_span_end = 0;
  }
}

void withdraw_span(oxl *archive) {
  archive->walk_span = nullptr;
  archive->walk_span_start = archive->walk_span_end = 0;
}

// Whether the next window is a mapped one: it is whenever the file is
// mapped, unless reads are forced.
bool next_window_mapped(const mapped_archive *m) {
  return m->base != nullptr && forced_source != OXL_WALK_SOURCE_READ;
}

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

// The file's present size, no more than was mapped; false when it cannot
// be had.
bool present_size(const mapped_archive *m, std::uint64_t *size) {
  struct stat now;
  if (fstat(m->fd, &now) != 0) return false;
  std::uint64_t present = now.st_size > 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
  *size = present < m->size ? present : m->size;
  return true;
}

// A long read from the mapping: it checks the file's size for itself and
// leaves the window where it is.
file_ptr mapped_long_read(mapped_archive *m, oxl_byte *out, std::uint64_t pos, std::uint64_t count) {
  std::uint64_t present;
  if (!present_size(m, &present)) return -1;
  if (pos >= present) return 0;
  if (count > present - pos) count = present - pos;
  std::memcpy(out, m->base + pos, count);
  return static_cast<file_ptr>(count);
}

// Places a mapped window for a short read at pos over what the file holds
// now and copies what of the read it holds.
file_ptr mapped_window_read(mapped_archive *m, oxl_byte *out, std::uint64_t pos, std::uint64_t count) {
  std::uint64_t present;
  if (!present_size(m, &present)) return -1;
  std::uint64_t start = (pos > kWindowKeep ? pos - kWindowKeep : 0) & ~(kWindowAlign - 1);
  std::uint64_t end = start + kWindowSize;
  if (end > present) end = present;
  if (start > end) start = end;
  m->window_pos = start;
  m->window_len = static_cast<std::size_t>(end - start);
  m->window_mapped = true;
  publish_span(m);
  if (pos >= end) return 0;
  if (count > end - pos) count = end - pos;
  std::memcpy(out, m->base + pos, count);
  return static_cast<file_ptr>(count);
}

// Fills the read window for a read at pos and copies what of the read the
// file holds.
file_ptr filled_window_read(mapped_archive *m, oxl_byte *out, std::uint64_t pos, std::uint64_t count) {
  std::uint64_t start = pos & ~(kWindowAlign - 1);
  std::uint64_t window_end = m->window_pos + m->window_len;
  std::size_t kept = 0;
  if (!m->window_mapped && pos >= window_end && m->window_len != 0) {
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
  m->window_mapped = false;
  publish_span(m);
  if (got < 0) return -1;
  std::uint64_t have = pos - start < m->window_len ? m->window_len - (pos - start) : 0;
  if (count > have) count = have;
  std::memcpy(out, m->window + (pos - start), count);
  return static_cast<file_ptr>(count);
}

file_ptr serve_read(mapped_archive *m, oxl_byte *out, std::uint64_t pos, std::uint64_t count) {
  bool inside = pos >= m->window_pos && pos - m->window_pos <= m->window_len &&
                count <= m->window_len - (pos - m->window_pos);
  if (inside && count < kDirectRead) {
    const oxl_byte *from = m->window_mapped ? m->base + pos : m->window + (pos - m->window_pos);
    std::memcpy(out, from, count);
    return static_cast<file_ptr>(count);
  }
  if (count >= kDirectRead) {
    if (m->window_mapped) return mapped_long_read(m, out, pos, count);
    return read_at(m->fd, out, count, pos);
  }
  if (next_window_mapped(m)) return mapped_window_read(m, out, pos, count);
  return filled_window_read(m, out, pos, count);
}

file_ptr mapped_read(oxl *handle, void *buf, file_ptr nbytes) {
  mapped_archive *m = mapping_of(handle);
  std::uint64_t pos = handle->where;
  std::uint64_t count = static_cast<std::uint64_t>(nbytes);
  std::uint64_t wanted = count;
  if (pos >= m->size || count > m->size - pos) count = pos < m->size ? m->size - pos : 0;
  file_ptr got = static_cast<file_ptr>(count);
  if (count != 0) {
    if (m->fd < 0) {
      std::memcpy(buf, m->base + pos, count);
    } else {
      got = serve_read(m, static_cast<oxl_byte *>(buf), pos, count);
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
  withdraw_span(handle);
  if (m != nullptr) {
    if (m->fd >= 0) {
      if (close(m->fd) != 0) r = -1;
      windowed_count--;
      if (spare.buffer == nullptr)
        spare.buffer = m->window;
      else
        std::free(m->window);
    }
    if (m->base != nullptr && munmap(const_cast<oxl_byte *>(m->base), m->size) != 0) r = -1;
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

const oxl_byte *_oxl_archive_walk_bytes(oxl *archive, std::uint64_t pos, std::size_t count) {
  if (archive->iovec != &archive_mapped_io_ops) return nullptr;
  mapped_archive *m = mapping_of(archive);
  if (m->base == nullptr || count == 0 || count >= kDirectRead || pos >= m->size || count > m->size - pos)
    return nullptr;
  // Without a window the mapping is read as it is (see mapped_read).
  if (m->fd < 0) return m->base + pos;
  auto inside = [&] {
    return m->window_mapped && pos >= m->window_pos && pos - m->window_pos <= m->window_len &&
           count <= m->window_len - (pos - m->window_pos);
  };
  if (inside()) return m->base + pos;
  // Placed as a read there would place it, over what the file holds now.
  if (!next_window_mapped(m)) return nullptr;
  oxl_byte probe;
  if (mapped_window_read(m, &probe, pos, 1) != 1) return nullptr;
  return inside() ? m->base + pos : nullptr;
}

namespace {

constexpr std::uint64_t kCacheLine = 64;
// At most this much of a member's section headers, or of its section
// names, is fetched ahead (an object of a library has a dozen or two
// section headers of 40 or 64 bytes, and its names are a few hundred
// bytes).
constexpr std::uint64_t kPrefetchSpan = 2048;
// A member's header and the ELF file header after it.
constexpr std::uint64_t kHeadSpan = 2 * kCacheLine;

void prefetch_range(const oxl_byte *base, std::uint64_t pos, std::uint64_t len) {
  for (std::uint64_t at = pos & ~(kCacheLine - 1); at < pos + len; at += kCacheLine)
    __builtin_prefetch(base + at);
}

// The count bytes at pos when the walk could read them in place now
// without moving its window; NULL otherwise.
const oxl_byte *readable_now(const mapped_archive *m, std::uint64_t pos, std::uint64_t count) {
  if (m->base == nullptr || pos > m->size || count > m->size - pos) return nullptr;
  if (m->fd >= 0 && !(m->window_mapped && pos >= m->window_pos && pos - m->window_pos <= m->window_len &&
                      count <= m->window_len - (pos - m->window_pos)))
    return nullptr;
  return m->base + pos;
}

// A field of an ELF header or section header in its byte order.
inline std::uint64_t elf_field(const oxl_byte *p, unsigned width, bool big_endian) {
  if constexpr (std::endian::native == std::endian::big) big_endian = !big_endian;
  switch (width) {
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return big_endian ? __builtin_bswap16(v) : v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return big_endian ? __builtin_bswap32(v) : v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      return big_endian ? __builtin_bswap64(v) : v;
    }
  }
}

struct member_span {
  std::uint64_t data_pos;
  std::uint64_t data_size;
};

std::uint64_t header_after(const member_span &member) {
  std::uint64_t end = member.data_pos + member.data_size;
  return end + (end & 1);
}

// The member whose header is at pos, as its header gives it, when that
// header can be read now and names no BSD long name.
bool member_at(const mapped_archive *m, std::uint64_t pos, member_span *out) {
  const oxl_byte *h = readable_now(m, pos, OXL_AR_HEADER_SIZE);
  if (h == nullptr || h[58] != '`' || h[59] != '\n' || h[0] == '#') return false;
  unsigned i = 48;
  while (i < 58 && h[i] == ' ') i++;
  std::uint64_t size = 0;
  unsigned digits = 0;
  for (; i < 58 && h[i] >= '0' && h[i] <= '9'; i++, digits++) size = size * 10 + (h[i] - '0');
  if (digits == 0) return false;
  out->data_pos = pos + OXL_AR_HEADER_SIZE;
  out->data_size = size;
  return out->data_pos <= m->size && size <= m->size - out->data_pos;
}

bool section_table_of(const mapped_archive *m, const member_span &member, section_table *t) {
  constexpr std::uint64_t kElf64Header = 64;
  if (member.data_size < kElf64Header) return false;
  const oxl_byte *e = readable_now(m, member.data_pos, kElf64Header);
  if (e == nullptr || e[0] != 0x7f || e[1] != 'E' || e[2] != 'L' || e[3] != 'F') return false;
  t->is64 = e[4] == 2;
  t->big_endian = e[5] == 2;
  t->offset = t->is64 ? elf_field(e + 0x28, 8, t->big_endian) : elf_field(e + 0x20, 4, t->big_endian);
  t->entry_size = elf_field(e + (t->is64 ? 0x3a : 0x2e), 2, t->big_endian);
  std::uint64_t count = elf_field(e + (t->is64 ? 0x3c : 0x30), 2, t->big_endian);
  if (t->offset >= member.data_size || t->entry_size < (t->is64 ? 64u : 40u)) return false;
  t->length = std::min({t->entry_size * count, member.data_size - t->offset, kPrefetchSpan});
  t->names = elf_field(e + (t->is64 ? 0x3e : 0x32), 2, t->big_endian);
  return true;
}

// The section name table of a member whose section headers can be read
// now. (Its attributes, which the walk reads too, would need a search of
// the headers: that costs more than their fetch saves.)
void prefetch_names(const mapped_archive *m, const member_span &member, const section_table &t) {
  if (t.names >= t.length / t.entry_size) return;
  const oxl_byte *entry = readable_now(m, member.data_pos + t.offset + t.names * t.entry_size, t.entry_size);
  if (entry == nullptr) return;
  std::uint64_t offset = t.is64 ? elf_field(entry + 0x18, 8, t.big_endian) : elf_field(entry + 0x10, 4, t.big_endian);
  std::uint64_t size = t.is64 ? elf_field(entry + 0x20, 8, t.big_endian) : elf_field(entry + 0x14, 4, t.big_endian);
  if (offset < member.data_size)
    prefetch_range(m->base, member.data_pos + offset, std::min({size, member.data_size - offset, kPrefetchSpan}));
}

}  // namespace

// Walking a library touches each member's header, its ELF header, its
// section headers and its section names for the first time: bytes of the
// page cache that are not in the processor's caches, whose first reading
// stalled the walk for about a sixth of its time. Their fetches are
// started ahead of their reading, so that they overlap other work, in
// three steps a member apart: when a member is opened, the header of the
// member after next, the section headers of the next one (whose file
// header was fetched a member ago) and the section names of this one
// (whose section headers were). Only what was fetched so is looked at,
// and only where the walk could read it in place now without moving its
// window; a prefetch reads nothing that can fault, and every address
// stays inside the mapping.
void _oxl_archive_prefetch_member(oxl *archive, std::uint64_t data_pos, std::uint64_t data_size) {
  // An archive inside another is read through the outer one's mapping, at
  // its origin there.
  std::uint64_t base;
  oxl *io = _oxl_io_handle(archive, &base);
  if (io->iovec != &archive_mapped_io_ops || data_pos > UINT64_MAX - base) return;
  mapped_archive *m = mapping_of(io);
  const member_span member{base + data_pos, data_size};
  if (m == nullptr || m->base == nullptr || member.data_pos > m->size || data_size > m->size - member.data_pos) return;
  // The member's section table as found when the member before it was
  // opened, or found now.
  section_table t;
  if (m->ahead_data_pos == member.data_pos ? (t = m->ahead, m->ahead_valid) : section_table_of(m, member, &t))
    prefetch_names(m, member, t);
  m->ahead_data_pos = UINT64_MAX;
  const std::uint64_t next_pos = header_after(member);
  member_span next;
  if (!member_at(m, next_pos, &next)) {
    if (next_pos < m->size) prefetch_range(m->base, next_pos, std::min(m->size - next_pos, kHeadSpan));
    return;
  }
  m->ahead_data_pos = next.data_pos;
  m->ahead_valid = section_table_of(m, next, &m->ahead);
  if (m->ahead_valid) prefetch_range(m->base, next.data_pos + m->ahead.offset, m->ahead.length);
  const std::uint64_t after_pos = header_after(next);
  if (after_pos < m->size) prefetch_range(m->base, after_pos, std::min(m->size - after_pos, kHeadSpan));
}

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
  m->owner = archive;
  m->size = size;
  m->fd = -1;
  // The mapping that recognising the archive read through serves the walk
  // too, with the pages it has touched already in place.
  m->base = _oxl_cache_take_view_mapping(archive, size);
  if (m->base == nullptr) {
    void *base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(stream), 0);
    if (base != MAP_FAILED) m->base = static_cast<const oxl_byte *>(base);
  }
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
  if (m->fd < 0 && m->base == nullptr) {
    std::free(m);
    return false;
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
  publish_span(m);
  archive->state.last_io = OXL_LAST_IO_NONE;
  archive->flags &= ~OXL_FILE_CLOSED_BY_CACHE;
  // A whole-file view that recognising the archive made and the walk did
  // not take over is not read again: the walk reads through its window or
  // its own mapping.
  _oxl_cache_drop_view(archive);
  return true;
}

void _oxl_archive_set_walk_source(oxl_archive_walk_source source) { forced_source = source; }

void _oxl_archive_prefetch_bytes(oxl *archive, std::uint64_t pos, std::uint64_t count) {
  if (archive->iovec != &archive_mapped_io_ops || count == 0) return;
  const mapped_archive *m = mapping_of(archive);
  if (m == nullptr) return;
  count = std::min(count, kPrefetchSpan);
  if (readable_now(m, pos, count) != nullptr) prefetch_range(m->base, pos, count);
}
