// Reading ranges of a handle's file for temporary or lasting use (mapped
// when four pages or more, read otherwise), and the generic reading and
// writing of section contents as plain file ranges.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// The all-ones pointer is a third answer beside null and a real address: the mapping calls give it
// when the range cannot be mapped. Null ends the operation with a failure, while this value sends
// the callers below on to an ordinary read.
void *const MAP_UNSUPPORTED = reinterpret_cast<void *>(~std::uintptr_t{0});

// Whether size bytes from the current position lie inside the outermost
// file ("file truncated" when they do not).
bool range_in_file(oxl *handle, oxl_size_type size, file_ptr *pos_out) {
  std::uint64_t base;
  _oxl_io_handle(handle, &base);
  file_ptr pos = oxl_position(handle);
  oxl_size_type filesize = oxl_underlying_size(handle);
  // The position counts from the handle's own start, so base is added to place it in the outermost
  // file. A position of 512 in a member at 4096, with size 8192, needs 12800 bytes of file. The
  // first two tests keep that sum from going negative or wrapping.
  if (pos < 0 || static_cast<std::uint64_t>(pos) > UINT64_MAX - base ||
      !oxl_range_within(base + static_cast<std::uint64_t>(pos), size, filesize)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  *pos_out = pos;
  return true;
}

}  // namespace

// The range is checked first because touching mapped pages past the end of a file raises a signal
// instead of returning an error. A mapping starts on a page boundary, so the returned pointer can
// lie inside it; map_addr and map_size are what must be unmapped. Writes stay in the process's
// private copy.
void *map_file_range(oxl *handle, oxl_size_type size, void **map_addr, std::size_t *map_size) {
  file_ptr pos;
  if (!range_in_file(handle, size, &pos)) return nullptr;
  return oxl_map_range(handle, nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE, pos, map_addr, map_size);
}

// May return null, MAP_UNSUPPORTED or the bytes, so callers must test for both failures. A
// map_size of zero marks a heap buffer, which tells _oxl_munmap_temporary to free it.
void *map_or_read_temporary(oxl *handle, oxl_size_type size, void **map_addr,
                            std::size_t *map_size) {
  if (size >= _oxl_minimum_mmap_size) return map_file_range(handle, size, map_addr, map_size);
  oxl_size_type readable = oxl_readable_size(handle);
  // A readable size of zero skips this test; the byte count of the read then catches a short file.
  if (readable != 0 && readable < size) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  void *buf = oxl_heap_alloc(size);
  if (buf == nullptr) return nullptr;
  if (oxl_read_bytes(buf, size, handle) != static_cast<file_ptr>(size)) {
    std::free(buf);
    return nullptr;
  }
  *map_addr = buf;
  *map_size = 0;
  return buf;
}

// Takes the base and size the reader handed back, not the data pointer, which may lie inside the
// mapping. A null base is accepted, so a read into the caller's own buffer can be released the
// same way.
void _oxl_munmap_temporary(void *ptr, std::size_t map_size) {
  if (ptr == nullptr) return;
  if (map_size == 0) {
    std::free(ptr);
    return;
  }
  if (munmap(ptr, map_size) != 0)
    OXL_INTERNAL_ERROR_AT("oxl", "void _oxl_munmap_temporary(void *, size_t)");
}

// On entry size is the count wanted; on success it is the mapped length or zero, so the caller
// must keep its own count. The caller's buffer, when used, yields a null map_base and stays the
// caller's to free.
bool _oxl_mmap_read_temporary(void **data, std::size_t *size, void **map_base, oxl *handle,
                              bool final_link) {
  std::size_t want = *size;
  // In a final link a mapping replaces even a buffer the caller supplied: data then points
  // elsewhere and that buffer is left unfilled. Otherwise only a null data pointer on a handle
  // that is no plugin input permits mapping.
  bool use_map = want >= _oxl_minimum_mmap_size &&
                 (final_link || (*data == nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) == 0));
  if (use_map) {
    void *base = nullptr;
    std::size_t len = 0;
    void *mem = map_or_read_temporary(handle, want, &base, &len);
    if (mem == nullptr) return false;
    if (mem != MAP_UNSUPPORTED) {
      *data = mem;
      *map_base = base;
      *size = len;
      return true;
    }
  }
  bool allocated = false;
  if (*data == nullptr) {
    *data = oxl_heap_alloc(want);
    if (*data == nullptr) return false;
    allocated = true;
    *map_base = *data;
  } else {
    *map_base = nullptr;
  }
  *size = 0;
  if (oxl_read_bytes(*data, want, handle) != static_cast<file_ptr>(want)) {
    // Only a buffer made here is freed; a supplied one may be left partly filled.
    if (allocated) {
      std::free(*data);
      *data = nullptr;
      *map_base = nullptr;
    }
    return false;
  }
  return true;
}

// Reads rsize bytes into a block of asize from the handle's memory, so the caller must not free
// it. With asize 101 and rsize 100, the last byte is not set here and is the caller's to fill.
void *_oxl_read_into_handle_memory(oxl *handle, oxl_size_type asize, oxl_size_type rsize) {
  oxl_size_type readable = oxl_readable_size(handle);
  // Checked before allocating, so that an oversized count from a damaged file does not first claim
  // the memory.
  if (readable != 0 && readable < rsize) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  if (rsize > asize) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return nullptr;
  }
  void *mem = oxl_handle_alloc(handle, asize);
  if (mem == nullptr) return nullptr;
  if (oxl_read_bytes(mem, rsize, handle) != static_cast<file_ptr>(rsize)) {
    oxl_handle_release_from(handle, mem);
    return nullptr;
  }
  return mem;
}

void *_oxl_map_range_persistent(oxl *handle, oxl_size_type size) {
  if (size < _oxl_minimum_mmap_size) return _oxl_read_into_handle_memory(handle, size, size);
  file_ptr pos;
  if (!range_in_file(handle, size, &pos)) return nullptr;
  void *base = nullptr;
  std::size_t len = 0;
  void *mem = oxl_map_range(handle, nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE, pos, &base, &len);
  if (mem == MAP_UNSUPPORTED) return _oxl_read_into_handle_memory(handle, size, size);
  // The handle must know the base and length to unmap them later; a mapping it could not record is
  // undone at once.
  if (!_oxl_record_mapping(handle, base, len)) {
    munmap(base, len);
    return nullptr;
  }
  return mem;
}

bool _oxl_generic_get_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                       oxl_size_type count) {
  // An empty request succeeds before any check, even for a compressed section.
  if (count == 0) return true;
  if (sec->compress_status != OXL_SECTION_PLAIN) {
    _oxl_emit_message("%pB: unable to get decompressed section %pA", handle, sec);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // A mapped section receives its bytes through sec->contents, so a caller's buffer or contents
  // already present would conflict with that.
  if (sec->mmapped_p && (buffer != nullptr || sec->contents != nullptr)) {
    _oxl_emit_message("%pB: mapped section %pA has non-NULL buffer", handle, sec);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  oxl_size_type limit = oxl_section_readable_size(handle, sec);
  if (offset < 0 || sec->filepos < 0 ||
      !oxl_range_within(static_cast<std::uint64_t>(offset), count, limit)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  std::uint64_t start = static_cast<std::uint64_t>(sec->filepos);
  // Keeps filepos plus offset within a signed file position; the subtraction cannot overflow
  // because offset is known not to be negative.
  if (start > static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(offset)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  start += static_cast<std::uint64_t>(offset);
  // Other members can follow this one in the same file, so the range must end inside it: with
  // data_size 1000, a start of 900 and a count of 200 is refused. A thin archive's members are
  // files of their own.
  if (handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive &&
      handle->member_header != nullptr &&
      !oxl_range_within(start, count, handle->member_header->data_size)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (oxl_move_to(handle, static_cast<file_ptr>(start), SEEK_SET) != 0) return false;

  if (sec->mmapped_p && buffer == nullptr) {
    void *base = nullptr;
    std::size_t len = 0;
    void *mem = map_file_range(handle, count, &base, &len);
    if (mem == nullptr) return false;
    if (mem != MAP_UNSUPPORTED) {
      // The mapping lives as long as the handle.
      if (!_oxl_record_mapping(handle, base, len)) {
        munmap(base, len);
        return false;
      }
      sec->contents = static_cast<oxl_byte *>(mem);
      return true;
    }
    buffer = oxl_heap_alloc(count);
    if (buffer == nullptr) {
      if (oxl_last_error() == OXL_E_OUT_OF_MEMORY)
        _oxl_emit_message("error: %pB(%pA) is too large (%#lx bytes)", handle, sec,
                          static_cast<unsigned long>(count));
      return false;
    }
    // The caller passed no buffer, so the section is its only way to reach these bytes, as with a
    // mapping.
    sec->contents = static_cast<oxl_byte *>(buffer);
  }
  return oxl_read_bytes(buffer, count, handle) == static_cast<file_ptr>(count);
}

namespace {

// Whether sec is read as the plain range of its handle's file that start
// and size give: by the generic reader, uncompressed, not in memory, and
// (a member's) inside the member.
bool read_as_plain_range(oxl *handle, const asection *sec, std::uint64_t *start, oxl_size_type *size) {
  constexpr flagword not_plain = SEC_ZERO_READ | SEC_CONTENTS_IN_MEMORY;
  // A vector with its own reader may deliver something other than the raw file bytes, so only the
  // generic reader qualifies.
  if (handle == nullptr || handle->xvec == nullptr ||
      handle->xvec->read_section_contents != _oxl_generic_get_section_contents ||
      sec->compress_status != OXL_SECTION_PLAIN || sec->mmapped_p || sec->filepos < 0 ||
      (sec->flags & SEC_FILE_CONTENTS) == 0 || (sec->flags & not_plain) != 0)
    return false;
  *size = oxl_section_readable_size(handle, sec);
  *start = static_cast<std::uint64_t>(sec->filepos);
  // A member's section is read only from inside the member.
  return handle->my_archive == nullptr || handle->my_archive->state.is_thin_archive ||
         handle->member_header == nullptr || oxl_range_within(*start, *size, handle->member_header->data_size);
}

}  // namespace

namespace {

// For a member at base 0x1000, start 0x40 gives the view's address plus 0x1040. The pointer
// borrows from the outermost handle's view and must not be freed.
const oxl_byte *range_in_view(oxl *handle, std::uint64_t start, oxl_size_type size) {
  std::uint64_t base;
  const oxl *io = _oxl_io_handle(handle, &base);
  if (io->file_view == nullptr || start > UINT64_MAX - base || !oxl_range_within(base + start, size, io->file_view_size))
    return nullptr;
  return io->file_view + base + start;
}

}  // namespace

// Null means only that the bytes must be fetched another way; no error is set here and the file
// position stays put.
const oxl_byte *oxl_section_bytes_in_view(oxl *handle, const asection *sec) {
  std::uint64_t start;
  oxl_size_type size;
  if (!read_as_plain_range(handle, sec, &start, &size)) return nullptr;
  return range_in_view(handle, start, size);
}

const oxl_byte *oxl_bytes_in_view(oxl *handle, std::uint64_t start, oxl_size_type size) {
  if (handle == nullptr || !oxl_handle_reads(handle) || oxl_handle_writes(handle)) return nullptr;
  // A member's bytes are read only from inside the member.
  if (handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive &&
      handle->member_header != nullptr && !oxl_range_within(start, size, handle->member_header->data_size))
    return nullptr;
  return range_in_view(handle, start, size);
}

const oxl_byte *oxl_section_bytes_in_place(oxl *handle, asection *sec) {
  std::uint64_t start;
  oxl_size_type size;
  if (!read_as_plain_range(handle, sec, &start, &size) || size == 0) return nullptr;
  // The first attempt names its position; only if it fails is the handle moved and the read tried
  // from there, so a null result may leave the position changed.
  if (const oxl_byte *bytes = oxl_read_in_place_at(handle, static_cast<file_ptr>(start), size)) return bytes;
  if (oxl_move_to(handle, static_cast<file_ptr>(start), SEEK_SET) != 0) return nullptr;
  return oxl_read_in_place(handle, size);
}

bool _oxl_generic_store_section_contents(oxl *handle, asection *sec, const void *data,
                                         file_ptr offset, oxl_size_type count) {
  if (count == 0) return true;
  if (sec->filepos < 0 || offset < 0) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  std::uint64_t start = static_cast<std::uint64_t>(sec->filepos);
  if (start > static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(offset)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  // The move comes before either way of storing: the file copy takes its destination from the
  // handle's current position, as the plain write does.
  if (oxl_move_to(handle, static_cast<file_ptr>(start + static_cast<std::uint64_t>(offset)),
                  SEEK_SET) != 0)
    return false;
  if (handle->contents_source != nullptr) {
    int copied = _oxl_copy_from_source_file(handle, data, count);
    // Positive means stored and negative means failed. Zero means no bytes were copied, so the
    // write below stores the whole range.
    if (copied != 0) return copied > 0;
  }
  return oxl_write_bytes(data, count, handle) == static_cast<file_ptr>(count);
}

// Only the first character decides: "L12" is local where symbols begin with an underscore, ".L3"
// elsewhere. An empty name is never local.
bool _oxl_generic_local_label_test(oxl *handle, const char *name) {
  char lead = handle->xvec->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == lead;
}
