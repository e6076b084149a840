// The symbol map of an archive being written: collecting the exported
// symbols of every member, and writing them in the System V form (with
// 32-bit member positions, or 64-bit ones once a member lies at 4 GiB or
// beyond), or in the BSD form with its timestamp.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
// Where the date of a map written first lies: after the magic and the name.
constexpr file_ptr kMapDatePosition = OXL_SARMAG + OXL_AR_NAME.width;

struct heap_free {
  void operator()(void *p) const { std::free(p); }
};

// A map member being written: its header, the header position of the
// member of each entry, the body, and whether a member with entries lies at
// 4 GiB or beyond.
struct map_image {
  char hdr[OXL_AR_HEADER_SIZE];
  std::unique_ptr<std::uint64_t, heap_free> positions;
  std::unique_ptr<oxl_byte, heap_free> body;
  bool beyond = false;
};

// Places the member of each entry with the map taking map_size bytes: the
// first member's header lies after the magic, the map and the long-name
// member, and each member of the list moves the position on by its span.
// Entries come in member order, so one walk serves them all.
bool place_members(const oxl *archive, const archive_map_entry *map, unsigned int count,
                   std::uint64_t map_size, int long_name_size, map_image *img) {
  img->positions.reset(static_cast<std::uint64_t *>(oxl_heap_alloc((count == 0 ? 1 : count) * sizeof(std::uint64_t))));
  std::uint64_t *positions = img->positions.get();
  if (positions == nullptr) return false;
  const oxl *m = archive->archive_head;
  std::uint64_t pos = OXL_SARMAG + OXL_AR_HEADER_SIZE + map_size + static_cast<std::uint64_t>(long_name_size);
  for (unsigned int i = 0; i < count; i++) {
    while (m != nullptr && m != map[i].member) {
      pos += _oxl_archive_member_span(archive, m);
      m = m->archive_next;
    }
    if (m == nullptr) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    positions[i] = pos;
    if (pos >= k4GiB) img->beyond = true;
  }
  return true;
}

// The map's header, and its body zero-filled; mode_format null leaves the
// mode blank.
bool begin_map(map_image *img, const char *name, long date, long uid, long gid, const char *mode_format,
               oxl_size_type size) {
  char *hdr = img->hdr;
  std::memset(hdr, ' ', OXL_AR_HEADER_SIZE);
  std::memcpy(hdr, name, std::strlen(name));
  oxl_pad_archive_field(hdr + OXL_AR_DATE.offset, OXL_AR_DATE.width, "%ld", date);
  oxl_pad_archive_field(hdr + OXL_AR_UID.offset, OXL_AR_UID.width, "%ld", uid);
  oxl_pad_archive_field(hdr + OXL_AR_GID.offset, OXL_AR_GID.width, "%ld", gid);
  if (mode_format != nullptr) oxl_pad_archive_field(hdr + OXL_AR_MODE.offset, OXL_AR_MODE.width, mode_format, 0);
  if (!oxl_pad_archive_size(hdr + OXL_AR_SIZE.offset, size)) return false;
  oxl_end_archive_header(hdr);
  img->body.reset(static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(size)));
  return img->body != nullptr;
}

bool write_block(oxl *archive, const oxl_byte *block, oxl_size_type size) {
  return oxl_write_bytes(block, size, archive) == static_cast<file_ptr>(size);
}

// Copies the entries' names with their NULs to out.
oxl_byte *put_names(oxl_byte *out, const archive_map_entry *map, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    std::size_t len = std::strlen(map[i].name) + 1;
    std::memcpy(out, map[i].name, len);
    out += len;
  }
  return out;
}

// Writes a map member built whole: header, then body.
bool write_map(oxl *archive, const map_image &img, oxl_size_type size) {
  return write_block(archive, reinterpret_cast<const oxl_byte *>(img.hdr), OXL_AR_HEADER_SIZE) &&
         write_block(archive, img.body.get(), size);
}

// Symbols of a member that enter the map: defined, and global, weak,
// indirect, unique or common.
bool exported(const asymbol *sym) {
  if (sym->section == nullptr || oxl_is_und_section(sym->section)) return false;
  return (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_UNIQUE)) != 0 ||
         oxl_is_com_section(sym->section);
}

bool is_lto_slim_marker(const char *name) {
  return std::strcmp(name, "__gnu_lto_slim") == 0 || std::strcmp(name, "___gnu_lto_slim") == 0;
}

// Slim intermediate code carries no object code for the map; said once a
// process.
void note_plugin_needed(oxl *member) {
  static bool said = false;
  if (said) return;
  said = true;
  _oxl_emit_message("%pB: plugin needed to handle lto object", member);
}

// The map under construction: rows on the heap, names in the archive's
// memory from `first_name` on.
struct map_builder {
  archive_map_entry *rows = nullptr;
  unsigned int count = 0;
  unsigned int capacity = 0;
  std::uint64_t string_size = 0;
  void *first_name = nullptr;
  asymbol **symbols = nullptr;
  long symbols_size = 0;

  ~map_builder() {
    std::free(rows);
    std::free(symbols);
  }

  bool add(oxl *archive, oxl *member, const char *name) {
    if (count == capacity) {
      unsigned int grown = capacity == 0 ? 1024 : capacity * 2;
      if (grown <= capacity) {
        oxl_set_error(OXL_E_TOO_BIG);
        return false;
      }
      auto *bigger = static_cast<archive_map_entry *>(oxl_heap_resize(rows, grown * sizeof(archive_map_entry)));
      if (bigger == nullptr) return false;
      rows = bigger;
      capacity = grown;
    }
    std::size_t len = std::strlen(name);
    // The offsets of the map's string table are signed 32-bit numbers.
    if (string_size > static_cast<std::uint64_t>(INT32_MAX) || len + 1 > INT32_MAX - string_size) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
    auto *copy = static_cast<char *>(oxl_handle_alloc(archive, len + 1));
    if (copy == nullptr) return false;
    if (first_name == nullptr) first_name = copy;
    std::memcpy(copy, name, len + 1);
    rows[count++] = {copy, member, static_cast<std::int32_t>(string_size)};
    string_size += len + 1;
    return true;
  }

  // Adds the exported symbols of one object member.
  bool add_member(oxl *archive, oxl *member) {
    if (member->state.lto_class == OXL_LTO_SLIM_IR) note_plugin_needed(member);
    long storage = member->xvec->symtab_storage_size(member);
    if (storage < 0) return false;
    if (storage > symbols_size) {
      auto *bigger = static_cast<asymbol **>(oxl_heap_resize(symbols, static_cast<oxl_size_type>(storage)));
      if (bigger == nullptr) return false;
      symbols = bigger;
      symbols_size = storage;
    }
    if (storage == 0) return true;
    long n = member->xvec->read_symbol_table(member, symbols);
    if (n < 0) return false;
    for (long i = 0; i < n; i++) {
      const asymbol *sym = symbols[i];
      if (!exported(sym)) continue;
      if (is_lto_slim_marker(sym->name)) note_plugin_needed(member);
      if (!add(archive, member, sym->name)) return false;
    }
    return true;
  }
};

}  // namespace

bool _oxl_archive_compute_index(oxl *archive, int long_name_size) {
  // A map member left over from an archive the list was read from would
  // otherwise be written as an ordinary member after the new map.
  while (archive->archive_head != nullptr && archive->archive_head->filename != nullptr &&
         std::strcmp(archive->archive_head->filename, "__.SYMDEF") == 0) {
    oxl *dropped = archive->archive_head;
    archive->archive_head = dropped->archive_next;
    dropped->archive_next = nullptr;
    oxl_close_handle_no_write(dropped);
  }

  map_builder map;
  bool ok = true;
  for (oxl *m = archive->archive_head; m != nullptr && ok; m = m->archive_next) {
    if (!oxl_recognize_format(m, OXL_KIND_OBJECT) || (m->flags & OXL_FILE_HAS_SYMBOLS) == 0) continue;
    ok = map.add_member(archive, m);
    // The member's sections and symbols are not needed again; only its
    // bytes are, so a large archive does not hold every member's tables.
    if (!m->xvec->drop_cached_info(m)) ok = false;
  }
  if (ok)
    ok = archive->xvec->write_archive_index(archive, static_cast<unsigned int>(map.string_size), map.rows,
                                            map.count, long_name_size);
  if (map.first_name != nullptr) oxl_handle_release_from(archive, map.first_name);
  return ok;
}

bool _oxl_archive_write_index(oxl *archive, unsigned int string_size, archive_map_entry *map,
                              unsigned int count, int long_name_size) {
  std::uint64_t map_size = 4 + 4 * std::uint64_t{count} + string_size;
  map_size += map_size & 1;
  map_image img;
  if (!place_members(archive, map, count, map_size, long_name_size, &img)) return false;
  // A 32-bit position would wrap and send readers to the wrong member.
  if (img.beyond) return _oxl_archive_write_index_64(archive, string_size, map, count, long_name_size);

  long date = (archive->flags & OXL_FILE_DETERMINISTIC) != 0 ? 0 : static_cast<long>(std::time(nullptr));
  if (!begin_map(&img, "/", date, 0, 0, "%-7lo", map_size)) return false;
  oxl_byte *out = img.body.get();
  oxl_store_be32(count, out);
  out += 4;
  for (unsigned int i = 0; i < count; i++, out += 4) {
    if (img.positions.get()[i] >= k4GiB) {
      oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    oxl_store_be32(img.positions.get()[i], out);
  }
  put_names(out, map, count);
  return write_map(archive, img, map_size);
}

bool _oxl_archive_write_index_64(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                 unsigned int count, int long_name_size) {
  std::uint64_t used = 8 + 8 * std::uint64_t{count} + string_size;
  std::uint64_t map_size = (used + 7) & ~std::uint64_t{7};
  map_image img;
  if (!place_members(archive, map, count, map_size, long_name_size, &img)) return false;
  long date = (archive->flags & OXL_FILE_DETERMINISTIC) != 0 ? 0 : static_cast<long>(oxl_timestamp_now(0));
  if (!begin_map(&img, "/SYM64/", date, 0, 0, "%-7lo", map_size)) return false;
  oxl_byte *out = img.body.get();
  oxl_store_be64(count, out);
  out += 8;
  for (unsigned int i = 0; i < count; i++, out += 8) oxl_store_be64(img.positions.get()[i], out);
  put_names(out, map, count);
  return write_map(archive, img, map_size);
}

bool _oxl_archive_write_bsd_index(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                  unsigned int count, int long_name_size) {
  std::uint64_t padded_strings = string_size + (string_size & 1);
  std::uint64_t map_size = 8 + 8 * std::uint64_t{count} + padded_strings;
  map_image img;
  if (!place_members(archive, map, count, map_size, long_name_size, &img)) return false;
  if (img.beyond) return _oxl_archive_write_index_64(archive, string_size, map, count, long_name_size);

  archive_private *ar = oxl_archive_data(archive);
  long uid = 0, gid = 0;
  std::int64_t stamp = 0;
  if ((archive->flags & OXL_FILE_DETERMINISTIC) == 0) {
    struct stat sb;
    if (oxl_stat_file(archive, &sb) == 0) stamp = oxl_timestamp_now(sb.st_mtime) + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  ar->armap_timestamp = stamp;
  ar->armap_date_position = kMapDatePosition;

  if (!begin_map(&img, "__.SYMDEF", static_cast<long>(stamp), uid, gid, nullptr, map_size)) return false;
  const oxl_target_ops *t = archive->xvec;
  oxl_byte *out = img.body.get();
  t->hdr_put_32(8 * std::uint64_t{count}, out);
  out += 4;
  for (unsigned int i = 0; i < count; i++, out += 8) {
    t->hdr_put_32(static_cast<std::uint32_t>(map[i].string_offset), out);
    t->hdr_put_32(img.positions.get()[i], out + 4);
  }
  t->hdr_put_32(padded_strings, out);
  put_names(out + 4, map, count);
  return write_map(archive, img, map_size);
}

bool _oxl_archive_refresh_bsd_index_time(oxl *archive) {
  if ((archive->flags & OXL_FILE_DETERMINISTIC) != 0) return true;
  archive_private *ar = oxl_archive_data(archive);
  struct stat sb;
  if (oxl_flush_output(archive) != 0 || oxl_stat_file(archive, &sb) != 0) {
    oxl_print_error_line("Reading archive file mod timestamp");
    return true;
  }
  if (sb.st_mtime <= ar->armap_timestamp) return true;
  const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr && ar->armap_timestamp == oxl_timestamp_now(0) + 60) return true;

  ar->armap_timestamp = static_cast<std::int64_t>(sb.st_mtime) + 60;
  char date[OXL_AR_DATE.width];
  std::memset(date, ' ', sizeof date);
  oxl_pad_archive_field(date, sizeof date, "%ld", static_cast<long>(ar->armap_timestamp));
  if (oxl_move_to(archive, ar->armap_date_position, SEEK_SET) != 0 ||
      oxl_write_bytes(date, sizeof date, archive) != static_cast<file_ptr>(sizeof date)) {
    oxl_print_error_line("Writing updated armap timestamp");
    return true;
  }
  return false;
}
