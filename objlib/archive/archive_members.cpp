// Archive members as handles: members by header position (normal, thin and
// nested), the member walk, members by symbol-map index, member status, and
// the release of all of it on close.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_link.h"
#include "util/filenames.h"

namespace {

constexpr flagword kInheritedFlags = OXL_FILE_COMPRESS | OXL_FILE_DECOMPRESS | OXL_FILE_ELF_CHDR;

// Whether a thin archive's member path leads back to the archive or to one
// of the archives it was reached through: following it would open the same
// files again and again.
bool leads_back(const oxl *archive, const char *path) {
  int depth = 0;
  for (const oxl *a = archive; a != nullptr; a = a->my_archive) {
    if (++depth > OXL_ARCHIVE_NESTING_LIMIT) return true;
    // Members of normal archives carry member names, not paths.
    bool has_path = a->my_archive == nullptr || a->my_archive->state.is_thin_archive;
    if (!has_path || a->filename == nullptr) continue;
    if (path_name_compare(a->filename, path) == 0 || path_name_equal_canonical(a->filename, path)) return true;
  }
  return false;
}

// The member path made relative to the archive's directory.
const char *member_path(oxl *archive, const char *name) {
  if (name[0] == '/' || archive->filename == nullptr) return name;
  const char *base = base_name_of(archive->filename);
  std::size_t dir = static_cast<std::size_t>(base - archive->filename);
  if (dir == 0) return name;
  std::size_t len = std::strlen(name);
  auto *path = static_cast<char *>(oxl_handle_alloc(archive, dir + len + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, archive->filename, dir);
  std::memcpy(path + dir, name, len + 1);
  return path;
}

const char *target_name_of(const oxl *archive) {
  return archive->state.target_defaulted ? nullptr : archive->xvec->name;
}

// The nested archive of a thin archive named by path, opened on first use.
oxl *nested_archive(oxl *archive, const char *path) {
  for (oxl *n = archive->nested_archives; n != nullptr; n = n->archive_next)
    if (n->filename != nullptr && path_name_compare(n->filename, path) == 0) return n;
  oxl *n = oxl_open_for_read(path, target_name_of(archive));
  if (n == nullptr) return nullptr;
  n->state.lto_output = archive->state.lto_output;
  n->state.no_export = archive->state.no_export;
  n->my_archive = archive;
  if (!oxl_recognize_format(n, OXL_KIND_ARCHIVE)) {
    oxl_error_type code = oxl_last_error();
    oxl_close_handle_no_write(n);
    oxl_set_error(code);
    return nullptr;
  }
  n->archive_next = archive->nested_archives;
  archive->nested_archives = n;
  return n;
}

}  // namespace

oxl *_oxl_archive_new_member_shell(oxl *archive) { return _oxl_member_handle_create(archive); }

oxl *_oxl_archive_member_at_position(oxl *archive, file_ptr position, oxl_link_info *info) {
  if (oxl *hit = _oxl_archive_cache_lookup(archive, position)) {
    hit->state.no_export = archive->state.no_export;
    return hit;
  }
  if (oxl_move_to(archive, position, SEEK_SET) != 0) return nullptr;
  auto *hdr = static_cast<member_header_info *>(archive->xvec->read_member_header(archive));
  if (hdr == nullptr) return nullptr;

  oxl *member = nullptr;
  if (archive->state.is_thin_archive) {
    const char *path = member_path(archive, hdr->member_name);
    if (path == nullptr) {
      std::free(hdr);
      return nullptr;
    }
    if (leads_back(archive, path)) {
      std::free(hdr);
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return nullptr;
    }
    if (hdr->nested_origin > 0) {
      file_ptr origin = hdr->nested_origin;
      std::free(hdr);
      oxl *nested = nested_archive(archive, path);
      if (nested == nullptr) return nullptr;
      member = _oxl_archive_member_at_position(nested, origin, info);
      if (member == nullptr) return nullptr;
      member->proxy_origin = static_cast<std::uint64_t>(oxl_position(archive));
      member->flags |= archive->flags & kInheritedFlags;
      return member;
    }
    oxl_set_error(OXL_E_NONE);
    member = oxl_open_for_read(path, target_name_of(archive));
    if (member == nullptr) {
      // A linker says which member it could not open; other callers read
      // the error code.
      if (oxl_last_error() == OXL_E_SYSCALL && info != nullptr && info->callbacks != nullptr &&
          info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%F%P: %pB(%s): error opening thin archive member: %E\n", archive, path);
      std::free(hdr);
      if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_BAD_ARCHIVE);
      return nullptr;
    }
    member->state.lto_output = archive->state.lto_output;
    member->state.no_export = archive->state.no_export;
    member->my_archive = archive;
  } else {
    member = _oxl_archive_new_member_shell(archive);
    if (member == nullptr) {
      std::free(hdr);
      return nullptr;
    }
  }

  // The member data follows the header and a BSD 4.4 name.
  file_ptr data_position = position + OXL_AR_HEADER_SIZE + static_cast<file_ptr>(hdr->extra_size);
  member->proxy_origin = static_cast<std::uint64_t>(data_position);
  member->member_header = hdr;
  if (archive->state.is_thin_archive) {
    member->origin = 0;
  } else {
    member->origin = static_cast<std::uint64_t>(data_position);
    if (oxl_rename_handle(member, hdr->member_name) == nullptr) {
      oxl_close_handle_no_write(member);
      return nullptr;
    }
  }
  member->flags |= archive->flags & kInheritedFlags;
  member->state.linker_input = archive->state.linker_input;

  if (!archive->state.no_element_cache && !_oxl_archive_cache_add(archive, position, member)) {
    oxl_close_handle_no_write(member);
    return nullptr;
  }
  if (!archive->state.is_thin_archive)
    _oxl_archive_prefetch_member(archive, static_cast<std::uint64_t>(data_position), hdr->data_size);
  return member;
}

namespace {

// Where the header of the member after previous (the first member when
// previous is NULL) lies; false, with the error set, when that cannot be
// known.
bool next_member_position(oxl *archive, const oxl *previous, file_ptr *position) {
  const archive_private *ar = oxl_archive_data(archive);
  if (ar == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  *position = ar->first_member_position;
  if (previous != nullptr) {
    std::uint64_t start = previous->proxy_origin;
    std::uint64_t next = start;
    if (!archive->state.is_thin_archive) {
      if (previous->member_header == nullptr) {
        oxl_set_error(OXL_E_BAD_OPERATION);
        return false;
      }
      next = start + previous->member_header->data_size;
      next += next & 1;
    }
    if (next < start || next > static_cast<std::uint64_t>(INT64_MAX)) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return false;
    }
    *position = static_cast<file_ptr>(next);
  }
  return true;
}

// Closes a member without changing the error code a walk has left.
void close_keeping_error(oxl *member) {
  oxl_error_type code = oxl_last_error();
  oxl_close_handle(member);
  oxl_set_error(code);
}

}  // namespace

oxl *_oxl_archive_open_next_member(oxl *archive, oxl *previous) {
  file_ptr position;
  if (!next_member_position(archive, previous, &position)) return nullptr;
  return _oxl_archive_member_at_position(archive, position, nullptr);
}

oxl *_oxl_archive_open_member_at_index(oxl *archive, long index) {
  const archive_private *ar = oxl_archive_data(archive);
  if (ar == nullptr || index < 0 || static_cast<oxl_size_type>(index) >= ar->symbol_count) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  file_ptr position = ar->symbols[index].header_position;
  if (position < 0) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return nullptr;
  }
  return _oxl_archive_member_at_position(archive, position, nullptr);
}

oxl *oxl_next_archive_member(oxl *archive, oxl *previous) {
  if (oxl_handle_kind(archive) != OXL_KIND_ARCHIVE || archive->state.direction == OXL_ACCESS_WRITE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  if (previous == nullptr) _oxl_archive_map_for_walk(archive);
  return archive->xvec->open_next_member(archive, previous);
}

oxl *oxl_next_archive_member_replacing(oxl *archive, oxl *previous) {
  if (previous == nullptr) return oxl_next_archive_member(archive, nullptr);
  // A member of an ordinary archive, walked by the generic walk, is closed
  // before the next one is opened: the next one's records then take the
  // memory the last one's just gave back, still in the processor's
  // caches, instead of memory untouched for a member's time. Its header
  // lies after the last one's data, so the walk cannot come back to it.
  if (oxl_handle_kind(archive) == OXL_KIND_ARCHIVE && archive->state.direction != OXL_ACCESS_WRITE &&
      archive->xvec->open_next_member == _oxl_archive_open_next_member && !archive->state.is_thin_archive &&
      previous->my_archive == archive) {
    file_ptr position;
    if (!next_member_position(archive, previous, &position)) {
      close_keeping_error(previous);
      return nullptr;
    }
    close_keeping_error(previous);
    return _oxl_archive_member_at_position(archive, position, nullptr);
  }
  oxl *member = oxl_next_archive_member(archive, previous);
  if (member == previous) oxl_set_error(OXL_E_BAD_ARCHIVE);
  close_keeping_error(previous);
  return member == previous ? nullptr : member;
}

long oxl_next_armap_entry(oxl *archive, long previous, armap_symbol **entry) {
  const archive_private *ar =
      oxl_handle_kind(archive) == OXL_KIND_ARCHIVE ? oxl_archive_data(archive) : nullptr;
  if (ar == nullptr || !archive->state.has_armap) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  long next = previous < 0 ? 0 : previous + 1;
  if (static_cast<oxl_size_type>(next) >= ar->symbol_count) return -1;
  *entry = &ar->symbols[next];
  return next;
}

bool oxl_set_archive_head(oxl *archive, oxl *first) {
  archive->archive_head = first;
  return true;
}

int _oxl_archive_stat_member(oxl *member, struct stat *sb) {
  const member_header_info *hdr = member->member_header;
  if (hdr == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  struct field {
    unsigned offset, width, base;
  };
  constexpr field fields[] = {{16, 12, 10}, {28, 6, 10}, {34, 6, 10}, {40, 8, 8}};
  long values[4];
  for (int i = 0; i < 4; i++) {
    const char *p = hdr->header_copy + fields[i].offset;
    unsigned n = 0;
    while (n < fields[i].width && p[n] == ' ') n++;
    long v = 0;
    unsigned digits = 0;
    for (; n < fields[i].width; n++, digits++) {
      char c = p[n];
      if (c < '0' || c >= static_cast<char>('0' + fields[i].base)) break;
      if (v > (INT64_MAX - 9) / static_cast<long>(fields[i].base)) break;
      v = v * static_cast<long>(fields[i].base) + (c - '0');
    }
    if (digits == 0) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return -1;
    }
    values[i] = v;
  }
  std::memset(sb, 0, sizeof *sb);
  sb->st_mtime = values[0];
  sb->st_uid = static_cast<uid_t>(values[1]);
  sb->st_gid = static_cast<gid_t>(values[2]);
  sb->st_mode = static_cast<mode_t>(values[3]);
  sb->st_size = static_cast<off_t>(hdr->data_size);
  return 0;
}

bool _oxl_archive_release_on_close(oxl *handle) {
  if (oxl_handle_kind(handle) == OXL_KIND_ARCHIVE) {
    if (handle->state.direction == OXL_ACCESS_WRITE) {
      oxl *m = handle->archive_head;
      handle->archive_head = nullptr;
      while (m != nullptr) {
        oxl *next = m->archive_next;
        m->archive_next = nullptr;
        oxl_close_handle_no_write(m);
        m = next;
      }
    } else if (handle->format_data != nullptr) {
      oxl *n = handle->nested_archives;
      handle->nested_archives = nullptr;
      while (n != nullptr) {
        oxl *next = n->archive_next;
        oxl_close_handle_no_write(n);
        n = next;
      }
      _oxl_archive_close_cached_members(handle);
      if (handle->plugin_fd > 0) {
        close(handle->plugin_fd);
        handle->plugin_fd = -1;
      }
    }
  }
  _oxl_archive_unlink_member(handle);
  if (handle->state.link_output && handle->link_hash != nullptr && handle->link_hash->release_hook != nullptr)
    handle->link_hash->release_hook(handle);
  return true;
}
