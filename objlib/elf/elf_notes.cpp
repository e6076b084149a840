// ELF notes: the walker that splits a buffer of notes and hands each to the
// reader of its owner, the reader of a file range of notes, and the reader
// for notes of the owner "GNU".

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"

namespace {

// Splits a block of notes into records and passes each to a reader chosen by the handle's kind and
// the note's owner. Object files use only probe notes and GNU notes, while cores go through the
// owner table. A range of the file is read into a temporary buffer that is freed after the walk,
// so data to be kept is copied into memory taken from the handle. Rounding needs a power of two:
// 17 becomes 20 for 4.
std::uint64_t align_up(std::uint64_t x, std::uint64_t a) { return (x + a - 1) & ~(a - 1); }

bool keep_build_id(oxl *handle, const elf_note_record *note) {
  // An empty build-id is a failure, which also ends the walk.
  if (note->descsz == 0) return false;
  auto *id = static_cast<oxl_build_id *>(oxl_handle_alloc(handle, sizeof(oxl_build_id) + note->descsz));
  if (id == nullptr) return false;
  id->size = note->descsz;
  std::memcpy(oxl_build_id_bytes(id), note->descdata, note->descsz);
  handle->build_id = id;
  return true;
}

bool keep_probe_note(oxl *handle, const elf_note_record *note) {
  auto *p = static_cast<elf_probe_note *>(oxl_handle_alloc(handle, sizeof(elf_probe_note) + note->descsz));
  if (p == nullptr) return false;
  p->size = note->descsz;
  if (note->descsz != 0) std::memcpy(p->data, note->descdata, note->descsz);
  elf_file_data *data = elf_data(handle);
  // New notes go to the front, so the list runs in the reverse of file order.
  p->next = data->probe_note_list;
  data->probe_note_list = p;
  return true;
}

// The length leaves out the terminator, so a row matches any owner that begins with its prefix.
struct OwnerRow {
  const char *prefix;
  unsigned length;
  bool (*reader)(oxl *, elf_note_record *);
};

// The walker searches from the last row back to the first. Row 0 has length 0 and matches every
// owner, so it must stay first to serve as the fallback, and a new row means raising the walker's
// starting index of 7.
const OwnerRow kOwners[] = {
    {"", 0, elf_read_core_note},          {"FreeBSD", 7, elf_read_freebsd_core_note},
    {"NetBSD-CORE", 11, elf_read_netbsd_core_note}, {"OpenBSD", 7, elf_read_openbsd_core_note},
    {"QNX", 3, elf_read_qnx_core_note},       {"SPU/", 4, elf_read_spu_core_note},
    {"GNU", 3, elf_read_buildid_and_property_note}, {"CORE", 4, elf_read_core_owner_note},
};

}  // namespace

bool elf_read_buildid_and_property_note(oxl *handle, elf_note_record *note) {
  switch (note->type) {
    case NT_GNU_BUILD_ID:
      return keep_build_id(handle, note);
    case NT_GNU_PROPERTY_TYPE_0:
      return _oxl_elf_parse_property_note(handle, note);
    default:
      // Unknown types count as success so that the notes after them are still read.
      return true;
  }
}

bool elf_walk_note_buffer(oxl *handle, unsigned char *buf, std::uint64_t size, file_ptr offset, std::uint64_t align) {
  // Alignments from 0 to 4 are treated as 4; beyond that only 8 is accepted.
  if (align <= 4)
    align = 4;
  else if (align != 8)
    return false;
  if (size == 0) return true;
  const oxl_target_ops *t = handle->xvec;
  std::uint64_t pos = 0;
  while (true) {
    // A record starts with three 4-byte words: name size, descriptor size and type.
    if (size - pos < 12) return false;
    const unsigned char *rec = buf + pos;
    elf_note_record note;
    note.type = t->hdr_get_u32(rec + 8);
    note.namesz = t->hdr_get_u32(rec);
    note.namedata = reinterpret_cast<const char *>(rec + 12);
    if (note.namesz > size - pos - 12) return false;
    note.descsz = t->hdr_get_u32(rec + 4);
    // With an 8-byte alignment, a name of 5 bytes ends at 17 and the descriptor starts at 24.
    std::uint64_t desc = pos + align_up(12 + note.namesz, align);
    // An empty descriptor in the last note may start past the end, so its pointer is held at the
    // end of the buffer.
    note.descdata = buf + (desc < size ? desc : size);
    note.descpos = offset + static_cast<file_ptr>(desc);
    if (note.descsz != 0 && (desc >= size || note.descsz > size - desc)) return false;

    oxl_file_kind kind = oxl_handle_kind(handle);
    if (kind == OXL_KIND_OBJECT) {
      // The size of 8 includes the terminating zero, so this is an exact match and not a prefix.
      if (note.namesz == 8 && std::memcmp(note.namedata, "stapsdt", 8) == 0 && note.type == NT_STAPSDT) {
        if (!keep_probe_note(handle, &note)) return false;
      } else if (note.namesz == 4 && std::memcmp(note.namedata, "GNU", 4) == 0) {
        if (!elf_read_buildid_and_property_note(handle, &note)) return false;
      }
    } else if (kind == OXL_KIND_CORE) {
      for (int row = 7; row >= 0; row--) {
        const OwnerRow &r = kOwners[row];
        if (r.length <= note.namesz && std::memcmp(r.prefix, note.namedata, r.length) == 0) {
          if (!r.reader(handle, &note)) return false;
          break;
        }
      }
    } else {
      return true;
    }
    std::uint64_t next = desc + note.descsz;
    if (next < desc) return true;
    next = pos + align_up(next - pos, align);
    // Reaching the end is a normal finish, even when the last note lacks its padding; the second
    // test stops a walk that would not advance.
    if (next >= size || next <= pos) return true;
    pos = next;
  }
}

bool elf_read_note_range(oxl *handle, file_ptr offset, std::uint64_t size, std::uint64_t align) {
  // An all-ones size would also make size + 1 wrap to 0 in the allocation below.
  if (size == 0 || size == ~std::uint64_t{0}) return true;
  if (oxl_move_to(handle, offset, SEEK_SET) != 0) return false;
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize != 0 && filesize < size) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  auto *buf = static_cast<unsigned char *>(oxl_heap_alloc(size + 1));
  if (buf == nullptr) return false;
  if (oxl_read_bytes(buf, size, handle) != static_cast<file_ptr>(size)) {
    std::free(buf);
    return false;
  }
  // The extra zero byte stops a string read that runs off the last note.
  buf[size] = 0;
  bool ok = elf_walk_note_buffer(handle, buf, size, offset, align);
  std::free(buf);
  return ok;
}
