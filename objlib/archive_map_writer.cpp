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

#include "objlib/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

constexpr unsigned kNameWidth = 16;
constexpr unsigned kDateField = 16, kDateWidth = 12;
constexpr unsigned kUidField = 28, kUidWidth = 6;
constexpr unsigned kGidField = 34, kGidWidth = 6;
constexpr unsigned kModeField = 40, kModeWidth = 8;
constexpr unsigned kSizeField = 48;
constexpr unsigned kTerminatorField = 58;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
// Where the date of a map written first lies: after the magic and the name.
constexpr file_ptr kMapDatePosition = OXL_SARMAG + kNameWidth;

// The header of a map member; mode_format null leaves the mode blank.
bool map_header(char *hdr, const char *name, long date, long uid, long gid, const char *mode_format,
                oxl_size_type size) {
  std::memset(hdr, ' ', OXL_AR_HEADER_SIZE);
  std::memcpy(hdr, name, std::strlen(name));
  oxl_pad_archive_field(hdr + kDateField, kDateWidth, "%ld", date);
  oxl_pad_archive_field(hdr + kUidField, kUidWidth, "%ld", uid);
  oxl_pad_archive_field(hdr + kGidField, kGidWidth, "%ld", gid);
  if (mode_format != nullptr) oxl_pad_archive_field(hdr + kModeField, kModeWidth, mode_format, 0);
  if (!oxl_pad_archive_size(hdr + kSizeField, size)) return false;
  hdr[kTerminatorField] = '`';
  hdr[kTerminatorField + 1] = '\n';
  return true;
}

// The header position of the member of each map entry, in entry order: the
// first member's header lies at `first`, and each member of the list moves
// the position on by its span. Entries come in member order, so one walk
// serves them all. False when an entry names a member not in the list.
bool member_positions(const oxl *archive, const archive_map_entry *map, unsigned int count,
                      std::uint64_t first, std::uint64_t *positions) {
  const oxl *m = archive->archive_head;
  std::uint64_t pos = first;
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
  }
  return true;
}

// Positions of the entries with the map taking map_size bytes; *beyond
// tells whether a member with entries lies at 4 GiB or beyond.
std::uint64_t *entry_positions(const oxl *archive, const archive_map_entry *map, unsigned int count,
                               std::uint64_t map_size, int long_name_size, bool *beyond) {
  auto *positions = static_cast<std::uint64_t *>(oxl_heap_alloc((count == 0 ? 1 : count) * sizeof(std::uint64_t)));
  if (positions == nullptr) return nullptr;
  std::uint64_t first = OXL_SARMAG + OXL_AR_HEADER_SIZE + map_size + static_cast<std::uint64_t>(long_name_size);
  if (!member_positions(archive, map, count, first, positions)) {
    std::free(positions);
    return nullptr;
  }
  *beyond = false;
  for (unsigned int i = 0; i < count; i++)
    if (positions[i] >= k4GiB) *beyond = true;
  return positions;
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

// Writes a map member built whole in one buffer: header, then body.
bool write_map(oxl *archive, const char *hdr, const oxl_byte *body, oxl_size_type size) {
  return write_block(archive, reinterpret_cast<const oxl_byte *>(hdr), OXL_AR_HEADER_SIZE) &&
         write_block(archive, body, size);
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
  const bool pad = (map_size & 1) != 0;
  map_size += pad;
  bool beyond = false;
  std::uint64_t *positions = entry_positions(archive, map, count, map_size, long_name_size, &beyond);
  if (positions == nullptr) return false;
  if (beyond) {
    // A 32-bit position would wrap and send readers to the wrong member.
    std::free(positions);
    return _oxl_archive_write_index_64(archive, string_size, map, count, long_name_size);
  }

  long date = (archive->flags & OXL_FILE_DETERMINISTIC) != 0 ? 0 : static_cast<long>(std::time(nullptr));
  char hdr[OXL_AR_HEADER_SIZE];
  if (!map_header(hdr, "/", date, 0, 0, "%-7lo", map_size)) {
    std::free(positions);
    return false;
  }
  auto *body = static_cast<oxl_byte *>(oxl_heap_alloc(map_size));
  if (body == nullptr) {
    std::free(positions);
    return false;
  }
  oxl_store_be32(count, body);
  oxl_byte *out = body + 4;
  for (unsigned int i = 0; i < count; i++, out += 4) {
    if (positions[i] >= k4GiB) {
      std::free(positions);
      std::free(body);
      oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    oxl_store_be32(positions[i], out);
  }
  std::free(positions);
  out = put_names(out, map, count);
  if (pad) *out = 0;
  bool ok = write_map(archive, hdr, body, map_size);
  std::free(body);
  return ok;
}

bool _oxl_archive_write_index_64(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                 unsigned int count, int long_name_size) {
  std::uint64_t used = 8 + 8 * std::uint64_t{count} + string_size;
  std::uint64_t map_size = (used + 7) & ~std::uint64_t{7};
  bool beyond = false;
  std::uint64_t *positions = entry_positions(archive, map, count, map_size, long_name_size, &beyond);
  if (positions == nullptr) return false;

  long date = (archive->flags & OXL_FILE_DETERMINISTIC) != 0 ? 0 : static_cast<long>(oxl_timestamp_now(0));
  char hdr[OXL_AR_HEADER_SIZE];
  if (!map_header(hdr, "/SYM64/", date, 0, 0, "%-7lo", map_size)) {
    std::free(positions);
    return false;
  }
  auto *body = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(map_size));
  if (body == nullptr) {
    std::free(positions);
    return false;
  }
  oxl_store_be64(count, body);
  oxl_byte *out = body + 8;
  for (unsigned int i = 0; i < count; i++, out += 8) oxl_store_be64(positions[i], out);
  std::free(positions);
  put_names(out, map, count);
  bool ok = write_map(archive, hdr, body, map_size);
  std::free(body);
  return ok;
}

bool _oxl_archive_write_bsd_index(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                  unsigned int count, int long_name_size) {
  std::uint64_t padded_strings = string_size + (string_size & 1);
  std::uint64_t map_size = 8 + 8 * std::uint64_t{count} + padded_strings;
  bool beyond = false;
  std::uint64_t *positions = entry_positions(archive, map, count, map_size, long_name_size, &beyond);
  if (positions == nullptr) return false;
  if (beyond) {
    std::free(positions);
    return _oxl_archive_write_index_64(archive, string_size, map, count, long_name_size);
  }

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

  char hdr[OXL_AR_HEADER_SIZE];
  if (!map_header(hdr, "__.SYMDEF", static_cast<long>(stamp), uid, gid, nullptr, map_size)) {
    std::free(positions);
    return false;
  }
  auto *body = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(map_size));
  if (body == nullptr) {
    std::free(positions);
    return false;
  }
  const oxl_target_ops *t = archive->xvec;
  t->hdr_put_32(8 * std::uint64_t{count}, body);
  oxl_byte *out = body + 4;
  for (unsigned int i = 0; i < count; i++, out += 8) {
    t->hdr_put_32(static_cast<std::uint32_t>(map[i].string_offset), out);
    t->hdr_put_32(positions[i], out + 4);
  }
  std::free(positions);
  t->hdr_put_32(padded_strings, out);
  put_names(out + 4, map, count);
  bool ok = write_map(archive, hdr, body, map_size);
  std::free(body);
  return ok;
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
  char date[kDateWidth];
  std::memset(date, ' ', sizeof date);
  oxl_pad_archive_field(date, sizeof date, "%ld", static_cast<long>(ar->armap_timestamp));
  if (oxl_move_to(archive, ar->armap_date_position, SEEK_SET) != 0 ||
      oxl_write_bytes(date, sizeof date, archive) != static_cast<file_ptr>(sizeof date)) {
    oxl_print_error_line("Writing updated armap timestamp");
    return true;
  }
  return false;
}
