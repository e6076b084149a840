// Writing an archive: the header of each member made from the file system
// or from an in-memory member, the magic, the symbol map, the long-name
// table, and each member's header and data, in the order of the list to
// write.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "util/digits.h"

namespace {

// Member headers and data are written through one buffer of at most this
// size.
constexpr oxl_size_type kStageSize = 256 * 1024;
// The address space kept for the members' bytes and the stage; only what
// is filled is ever backed by memory.
constexpr std::size_t kImageReserve = std::size_t{256} << 20;

bool write_all(oxl *handle, const void *buf, oxl_size_type count) {
  return oxl_write_bytes(buf, count, handle) == static_cast<file_ptr>(count);
}

// A member file the library opened by name for reading, with nothing read
// yet: its status comes from its open stream and its bytes can be read
// whole into the member image.
bool is_unread_member_file(const oxl *member) {
  return member->my_archive == nullptr && member->iovec == &oxl_cache_io_ops &&
         member->state.direction == OXL_ACCESS_READ && member->state.cacheable &&
         (member->flags & OXL_FILE_IN_MEMORY) == 0 && member->file_view == nullptr &&
         !member->state.file_view_tried;
}

// The members' bytes, each read once into one region as its header is
// made, and lent to the member as the view it is recognised and searched
// for symbols in. Each member's bytes lie where they lie in the archive:
// room for its header before them and for its padding byte after, so that
// the members one after another go out from the region as they are. Many
// small members would otherwise each take fresh heap for their bytes, and
// on virtual machines the first touch of each fresh page costs more than
// the work done in it; one region marked for huge pages is backed a large
// page at a time and its untouched rest costs address space only. The
// stage the rest of the output goes through follows the members in the
// same region. A member that does not fit is read as usual.
class member_image {
 public:
  explicit member_image(oxl *archive) : archive_(archive) {
    void *p = mmap(nullptr, kImageReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<oxl_byte *>(p);
#ifdef MADV_HUGEPAGE
    // Where the system has no huge pages the region stays in small ones.
    madvise(p, kImageReserve, MADV_HUGEPAGE);
#endif
  }
  member_image(const member_image &) = delete;
  member_image &operator=(const member_image &) = delete;
  // The members give their views back before the memory goes.
  ~member_image() {
    if (base_ == nullptr) return;
    for (oxl *m = archive_->archive_head; m != nullptr; m = m->archive_next)
      if (m->state.file_view_lent && m->file_view >= base_ && m->file_view < base_ + kImageReserve)
        _oxl_cache_drop_view(m);
    munmap(base_, kImageReserve);
  }

  // Reads a member of the size its status gave into the next free place.
  // False only on a failed read; a member that does not fit is left to be
  // read as usual.
  bool take(oxl *member, oxl_size_type size) {
    // Room for the header, the bytes and a padding byte.
    std::size_t room = kImageReserve - used_;
    if (base_ == nullptr || size == 0 || room < OXL_AR_HEADER_SIZE + 1 || size > room - OXL_AR_HEADER_SIZE - 1)
      return true;
    oxl_byte *data = base_ + used_ + OXL_AR_HEADER_SIZE;
    if (!_oxl_cache_read_view_into(member, data, static_cast<std::size_t>(size))) return false;
    used_ += OXL_AR_HEADER_SIZE + static_cast<std::size_t>(size) + (size & 1);
    return true;
  }

  // The place of a member in the region, header first, when its bytes of
  // the given size are there; NULL when not.
  oxl_byte *slot_of(const oxl *member, oxl_size_type size) const {
    if (base_ == nullptr || !member->state.file_view_lent || member->file_view_size != size) return nullptr;
    const oxl_byte *view = member->file_view;
    if (view < base_ + OXL_AR_HEADER_SIZE || view >= base_ + used_) return nullptr;
    return const_cast<oxl_byte *>(view) - OXL_AR_HEADER_SIZE;
  }

  // Room for the stage after the members, or NULL when there is none.
  oxl_byte *spare(oxl_size_type size) {
    if (base_ == nullptr || size > kImageReserve - used_) return nullptr;
    return base_ + used_;
  }

 private:
  oxl *archive_;
  oxl_byte *base_ = nullptr;
  std::size_t used_ = 0;
};

// The header of a member that has none yet: from its in-memory buffer or
// from the file it names, fixed dates, ids and mode for deterministic
// output, and the name the vector stores. A member file opened by name is
// asked for its status through its open stream (the file it names) and
// its bytes go into the image.
bool make_member_header(oxl *archive, oxl *member, member_image *image) {
  std::int64_t date;
  long uid, gid;
  unsigned long mode;
  oxl_size_type size;
  if ((member->flags & OXL_FILE_IN_MEMORY) != 0) {
    date = oxl_timestamp_now(0);
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
    mode = 0644;
    size = static_cast<const oxl_memory_file *>(member->iostream)->size;
  } else {
    struct stat sb;
    bool unread = is_unread_member_file(member);
    if (member->filename == nullptr || (unread ? oxl_stat_file(member, &sb) : stat(member->filename, &sb)) != 0) {
      oxl_set_error(OXL_E_SYSCALL);
      return false;
    }
    if (unread && S_ISREG(sb.st_mode) && sb.st_size > 0 && !image->take(member, static_cast<oxl_size_type>(sb.st_size)))
      return false;
    date = oxl_timestamp_now(sb.st_mtime);
    uid = static_cast<long>(sb.st_uid);
    gid = static_cast<long>(sb.st_gid);
    mode = sb.st_mode;
    size = static_cast<oxl_size_type>(sb.st_size);
  }
  if ((archive->flags & OXL_FILE_DETERMINISTIC) != 0) {
    date = 0;
    uid = 0;
    gid = 0;
    mode = 0644;
  }

  auto *info = static_cast<member_header_info *>(oxl_heap_alloc_zeroed(sizeof(member_header_info)));
  if (info == nullptr) return false;
  char *hdr = info->header_copy;
  std::memset(hdr, ' ', OXL_AR_HEADER_SIZE);
  oxl_pad_archive_field(hdr + OXL_AR_DATE.offset, OXL_AR_DATE.width, "%-12ld", static_cast<long>(date));
  oxl_pad_archive_field(hdr + OXL_AR_UID.offset, OXL_AR_UID.width, "%ld", uid);
  oxl_pad_archive_field(hdr + OXL_AR_GID.offset, OXL_AR_GID.width, "%ld", gid);
  oxl_pad_archive_field(hdr + OXL_AR_MODE.offset, OXL_AR_MODE.width, "%-8lo", static_cast<long>(mode));
  if (!oxl_pad_archive_size(hdr + OXL_AR_SIZE.offset, size)) {
    std::free(info);
    return false;
  }
  oxl_end_archive_header(hdr);
  info->raw_header = hdr;
  info->data_size = size;
  member->member_header = info;
  archive->xvec->store_member_name(archive, member->filename, hdr);
  return true;
}

// Reports a failure met while handling a member against that member.
bool member_failed(oxl *member) {
  oxl_error_type code = oxl_last_error();
  // An error already reported against a member keeps its text.
  if (code != OXL_E_INPUT_ERROR) oxl_set_input_error(member, code);
  return false;
}

bool write_long_name_member(oxl *archive, const char *table, oxl_size_type size, const char *name) {
  char hdr[OXL_AR_HEADER_SIZE];
  std::memset(hdr, ' ', sizeof hdr);
  std::size_t len = std::strlen(name);
  std::memcpy(hdr, name, len < OXL_AR_NAME.width ? len : OXL_AR_NAME.width);
  if (!oxl_pad_archive_size(hdr + OXL_AR_SIZE.offset, size + (size & 1))) return false;
  oxl_end_archive_header(hdr);
  if (!write_all(archive, hdr, sizeof hdr) || !write_all(archive, table, size)) return false;
  return (size & 1) == 0 || write_all(archive, "\n", 1);
}

// Member headers, data and padding go out through one staging buffer, so
// that an archive of many small members takes a few large writes rather
// than one or more for every member. The buffer is reused from start to end
// of the archive, so its pages are touched once.
class output_stage {
 public:
  // Without room of the caller's, the buffer comes from the heap.
  output_stage(oxl *archive, oxl_size_type capacity, oxl_byte *room)
      : archive_(archive), buffer_(room), capacity_(capacity), owned_(room == nullptr) {
    if (owned_) buffer_ = static_cast<oxl_byte *>(oxl_heap_alloc(capacity == 0 ? 1 : capacity));
  }
  output_stage(const output_stage &) = delete;
  output_stage &operator=(const output_stage &) = delete;
  ~output_stage() {
    if (owned_) std::free(buffer_);
  }
  bool ok() const { return buffer_ != nullptr; }

  // Writes what is held: the buffer's bytes or a run in place (never both).
  bool flush() { return flush_buffer() && flush_run(); }

  bool put(const void *bytes, oxl_size_type count) {
    if (!flush_run()) return false;
    if (count > capacity_ - used_ && !flush()) return false;
    if (count > capacity_) return write_all(archive_, bytes, count);
    std::memcpy(buffer_ + used_, bytes, count);
    used_ += count;
    return true;
  }

  // Bytes already laid out as the archive has them go out from where they
  // are, without a copy; a run of them grows while they follow one another.
  bool put_in_place(const oxl_byte *bytes, oxl_size_type count) {
    if (!flush_buffer()) return false;
    if (run_start_ != nullptr && run_end_ == bytes) {
      run_end_ += count;
      return true;
    }
    if (!flush_run()) return false;
    run_start_ = bytes;
    run_end_ = bytes + count;
    return true;
  }

  // Reads the member's data into the buffer, flushing as it fills.
  bool take_member_data(oxl *member, oxl_size_type size) {
    if (!flush_run()) return false;
    if (oxl_move_to(member, 0, SEEK_SET) != 0) return false;
    while (size > 0) {
      if (used_ == capacity_ && !flush()) return false;
      oxl_size_type piece = capacity_ - used_ < size ? capacity_ - used_ : size;
      if (oxl_read_bytes(buffer_ + used_, piece, member) != static_cast<file_ptr>(piece)) {
        if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(OXL_E_TRUNCATED);
        return false;
      }
      used_ += piece;
      size -= piece;
    }
    return true;
  }

 private:
  oxl *archive_;
  oxl_byte *buffer_ = nullptr;
  oxl_size_type capacity_;
  bool owned_;
  oxl_size_type used_ = 0;
  const oxl_byte *run_start_ = nullptr;
  const oxl_byte *run_end_ = nullptr;

  bool flush_buffer() {
    if (used_ != 0 && !write_all(archive_, buffer_, used_)) return false;
    used_ = 0;
    return true;
  }

  bool flush_run() {
    if (run_start_ != nullptr && !write_all(archive_, run_start_, static_cast<oxl_size_type>(run_end_ - run_start_)))
      return false;
    run_start_ = run_end_ = nullptr;
    return true;
  }
};

// Writes one member's header and (unless the archive is thin) its data.
// The usual header is the member's 60-byte copy; with the member's bytes
// in the image it is put in its place there, before them, and the padding
// after, and all goes out from there. Otherwise the header goes through
// the stage, and a vector's own header writer writes for itself after a
// flush.
bool write_member(oxl *archive, oxl *member, output_stage *stage, const member_image &image) {
  const oxl_target_ops *t = archive->xvec;
  bool usual_header = t->write_member_header == _oxl_archive_write_member_header && member->member_header != nullptr;
  if (usual_header && !archive->state.is_thin_archive) {
    oxl_size_type size = member->member_header->data_size;
    if (oxl_byte *slot = image.slot_of(member, size)) {
      std::memcpy(slot, member->member_header->header_copy, OXL_AR_HEADER_SIZE);
      if ((size & 1) != 0) slot[OXL_AR_HEADER_SIZE + size] = '\n';
      return stage->put_in_place(slot, OXL_AR_HEADER_SIZE + size + (size & 1));
    }
  }
  if (usual_header) {
    if (!stage->put(member->member_header->header_copy, OXL_AR_HEADER_SIZE)) return false;
  } else if (!stage->flush() || !t->write_member_header(archive, member)) {
    return false;
  }
  if (archive->state.is_thin_archive) return true;
  oxl_size_type size = member->member_header->data_size;
  if (!stage->take_member_data(member, size)) return false;
  return (size & 1) == 0 || stage->put("\n", 1);
}

// Formats one number as snprintf would with the header formats, which are
// "%ld", "%lu" and "%lo", each with an optional "-" and width: five fields
// of every member header went through the C library's whole printf
// machinery. Any other format goes to snprintf.
int format_header_number(char *text, std::size_t size, const char *format, long value) {
  const char *f = format;
  bool left = false;
  unsigned width = 0;
  if (*f++ != '%') return std::snprintf(text, size, format, value);
  if (*f == '-') {
    left = true;
    f++;
  }
  // Zeros for padding are snprintf's.
  if (*f == '0') return std::snprintf(text, size, format, value);
  while (*f >= '0' && *f <= '9' && width < 100) width = width * 10 + static_cast<unsigned>(*f++ - '0');
  char conv = f[0] == 'l' ? f[1] : '\0';
  if ((conv != 'd' && conv != 'u' && conv != 'o') || f[2] != '\0')
    return std::snprintf(text, size, format, value);
  char digits[24];
  char *end = digits + sizeof digits;
  bool negative = conv == 'd' && value < 0;
  unsigned long rest = static_cast<unsigned long>(value);
  if (negative) rest = 0 - rest;
  const char *first = conv == 'o' ? digits_before<8>(end, rest) : digits_before<10>(end, rest);
  std::size_t count = static_cast<std::size_t>(end - first);
  std::size_t len = count + (negative ? 1 : 0);
  std::size_t total = len < width ? width : len;
  if (total + 1 > size) return std::snprintf(text, size, format, value);
  char *out = text;
  if (!left)
    for (std::size_t i = len; i < total; i++) *out++ = ' ';
  if (negative) *out++ = '-';
  std::memcpy(out, first, count);
  out += count;
  if (left)
    for (std::size_t i = len; i < total; i++) *out++ = ' ';
  *out = '\0';
  return static_cast<int>(total);
}

// The member files are not read again once they are written, and their
// streams are closed now, newest first: the C library finds a stream it
// closes by walking its list of open streams from the newest, so closing
// thousands of members oldest first, as the archive would, walks that list
// once for each. A member used again later is reopened.
void release_member_streams(oxl *archive) {
  std::vector<oxl *> members;
  for (oxl *m = archive->archive_head; m != nullptr; m = m->archive_next)
    if (m->iovec == &oxl_cache_io_ops && m->iostream != nullptr && !m->state.pinned) members.push_back(m);
  for (auto it = members.rbegin(); it != members.rend(); ++it) oxl_cache_release_file(*it);
}

}  // namespace

void oxl_pad_archive_field(char *field, std::size_t width, const char *format, long value) {
  char text[32];
  int n = format_header_number(text, sizeof text, format, value);
  std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (len > sizeof text - 1) len = sizeof text - 1;
  if (len > width) len = width;
  std::memcpy(field, text, len);
}

bool oxl_pad_archive_size(char *field, oxl_size_type size) {
  char text[32];
  int n = format_header_number(text, sizeof text, "%-10lu", static_cast<long>(size));
  if (n < 0 || static_cast<std::size_t>(n) > OXL_AR_SIZE.width) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  std::memcpy(field, text, static_cast<std::size_t>(n));
  return true;
}

void oxl_end_archive_header(char *header) {
  header[OXL_AR_TERMINATOR.offset] = '`';
  header[OXL_AR_TERMINATOR.offset + 1] = '\n';
}

std::uint64_t _oxl_archive_member_span(const oxl *archive, const oxl *member) {
  const member_header_info *hdr = member->member_header;
  std::uint64_t span = OXL_AR_HEADER_SIZE;
  if (hdr != nullptr) {
    span += hdr->extra_size;
    if (!archive->state.is_thin_archive) span += hdr->data_size;
  }
  return span + (span & 1);
}

bool _oxl_archive_write_member_header(oxl *archive, oxl *member) {
  if (member->member_header == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  return write_all(archive, member->member_header->header_copy, OXL_AR_HEADER_SIZE);
}

bool _oxl_archive_write_output(oxl *archive) {
  const oxl_target_ops *t = archive->xvec;
  bool has_objects = false;
  member_image image(archive);
  for (oxl *m = archive->archive_head; m != nullptr; m = m->archive_next) {
    if (oxl_handle_writes(m)) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return member_failed(m);
    }
    if (m->member_header == nullptr && !make_member_header(archive, m, &image)) return member_failed(m);
    if (archive->state.has_armap && !has_objects && oxl_recognize_format(m, OXL_KIND_OBJECT))
      has_objects = true;
  }

  char *table = nullptr;
  oxl_size_type table_size = 0;
  const char *table_name = nullptr;
  if (!t->build_long_name_table(archive, &table, &table_size, &table_name)) return false;

  if (oxl_move_to(archive, 0, SEEK_SET) != 0) return false;
  if (!write_all(archive, archive->state.is_thin_archive ? OXL_THINMAG : OXL_ARMAG, OXL_SARMAG))
    return false;

  bool map_written = false;
  if (archive->state.has_armap && has_objects) {
    std::uint64_t long_name_size = table != nullptr ? OXL_AR_HEADER_SIZE + table_size + (table_size & 1) : 0;
    if (long_name_size > static_cast<std::uint64_t>(INT32_MAX)) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
    if (!_oxl_archive_compute_index(archive, static_cast<int>(long_name_size))) return false;
    map_written = true;
  }

  if (table != nullptr && !write_long_name_member(archive, table, table_size, table_name)) return false;

  // The stage need not outgrow what the members take.
  oxl_size_type stage_size = 0;
  for (oxl *m = archive->archive_head; m != nullptr && stage_size < kStageSize; m = m->archive_next)
    stage_size += _oxl_archive_member_span(archive, m);
  if (stage_size > kStageSize) stage_size = kStageSize;
  output_stage stage(archive, stage_size, image.spare(stage_size));
  if (!stage.ok()) return false;
  oxl *last = nullptr;
  for (oxl *m = archive->archive_head; m != nullptr; m = m->archive_next) {
    if (!write_member(archive, m, &stage, image)) return member_failed(m);
    last = m;
  }
  if (!stage.flush()) return member_failed(last);
  release_member_streams(archive);

  if (map_written) {
    for (int tries = 0; tries < 5; tries++) {
      if (t->refresh_index_timestamp(archive)) break;
      _oxl_emit_message("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}
