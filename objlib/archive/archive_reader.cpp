// Reading an archive's own structure: the magic, the symbol maps (BSD,
// System V 32-bit and 64-bit), the long-name table and member headers.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/core/spare_block.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

// Turns the leading part of an archive into the tables that member access relies on. The probe
// checks the magic, sets up the format data, then runs the target's index reader and long-name
// reader in that order. A reader here that consumes a special member moves first_member_position
// past it, so the next one starts at the right header. Map, name-table and ordinary member headers
// go through one parser, which resolves long names only once their table is loaded. Maps and names
// live in the handle's memory, while header records are heap blocks, with a freed one kept for
// reuse.
constexpr unsigned kNameField = 16;
// Byte offsets inside a member header: the size digits fill bytes 48 to 57, and the two terminator
// bytes follow at 58 and 59.
constexpr unsigned kSizeField = 48;
constexpr unsigned kTerminator = 58;

// A short read is "wrong format" unless the system failed.
void set_unless_syscall(oxl_error_type code) {
  // A system failure already recorded is kept, so the caller sees the real cause rather than a
  // complaint about the archive.
  if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(code);
}

bool read_exact(oxl *handle, void *buf, oxl_size_type count) {
  return oxl_read_bytes(buf, count, handle) == static_cast<file_ptr>(count);
}

// Members start on even positions: 81 becomes 82, and 82 stays.
file_ptr round_even(file_ptr pos) { return pos + (pos & 1); }

// Decimal digits from text[0..limit), after leading blanks. False when no
// digit is there or the value overflows; *used gets the characters eaten.
bool parse_decimal(const char *text, std::size_t limit, std::uint64_t *value, std::size_t *used) {
  std::size_t i = 0;
  while (i < limit && text[i] == ' ') i++;
  // A plus sign is accepted before the digits and counts as eaten, but a sign alone still fails
  // below because no digit follows it.
  if (i < limit && text[i] == '+') i++;
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < limit && text[i] >= '0' && text[i] <= '9') {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Nineteen digits cannot overflow (a header's size field has ten).
    if (limit > 19 && v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    i++;
  }
  if (i == start) return false;
  *value = v;
  // Blanks and sign are included, so text + *used is the first character after the number: for "
  // 42:" it is 4, the colon.
  if (used != nullptr) *used = i;
  return true;
}

// Compares the whole 16-byte field: the name, then nothing but blanks. Thus "/" matches neither
// "//" nor "/SYM64/", which share its first character. The name must not be longer than the field.
bool name_field_is(const char *field, const char *name) {
  std::size_t n = std::strlen(name);
  if (std::memcmp(field, name, n) != 0) return false;
  for (std::size_t i = n; i < kNameField; i++)
    if (field[i] != ' ') return false;
  return true;
}

// Caps the target's limit at the field width, and takes 0 as the full width, so that the name
// searches in the header parser stay inside the field.
unsigned max_name_length(const oxl *handle) {
  unsigned n = handle->xvec->ar_max_namelen;
  return n == 0 || n > kNameField ? kNameField : n;
}

// Gives back what a failed map read kept in the handle.
bool drop_map(oxl *handle, void *block) {
  // The rows and their names lie in memory released below, so the pointers are cleared first. The
  // constant false result lets a failing reader return this call directly.
  archive_private *ar = oxl_archive_data(handle);
  ar->symbols = nullptr;
  ar->symbol_count = 0;
  ar->symbol_hashes = nullptr;
  if (block != nullptr) oxl_handle_release_from(handle, block);
  return false;
}

// Keeps a map read in full: its rows, and the first member, which follows
// the map at the next even position. On failure the map is given back.
bool keep_map(oxl *handle, armap_symbol *rows, oxl_size_type count, void *block) {
  archive_private *ar = oxl_archive_data(handle);
  ar->symbols = rows;
  ar->symbol_count = count;
  ar->symbol_hashes = nullptr;
  // The handle must stand just past the last byte of the map here, since the first member's
  // position is taken from where reading stopped.
  file_ptr pos = oxl_position(handle);
  if (pos < 0) return drop_map(handle, block);
  ar->first_member_position = round_even(pos);
  return true;
}

}  // namespace

// Reads count bytes into a heap block that the caller frees. The count is compared with the
// readable size before allocating, so a corrupt length fails early instead of asking for a huge
// block; a readable size of 0 sets no limit. A count of 0 still allocates one byte, which keeps
// NULL meaning failure.
void *oxl_heap_read_checked(oxl *handle, oxl_size_type count) {
  oxl_size_type limit = oxl_readable_size(handle);
  if (limit != 0 && limit < count) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  void *buf = oxl_heap_alloc(count == 0 ? 1 : count);
  if (buf == nullptr) return nullptr;
  if (!read_exact(handle, buf, count)) {
    std::free(buf);
    set_unless_syscall(OXL_E_TRUNCATED);
    return nullptr;
  }
  return buf;
}

// Works like oxl_heap_read_checked, but the block belongs to the handle, so it must go back
// through oxl_handle_release_from and not through free.
void *oxl_handle_read_checked(oxl *handle, oxl_size_type count) {
  oxl_size_type limit = oxl_readable_size(handle);
  if (limit != 0 && limit < count) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  void *buf = oxl_handle_alloc(handle, count == 0 ? 1 : count);
  if (buf == nullptr) return nullptr;
  if (!read_exact(handle, buf, count)) {
    oxl_handle_release_from(handle, buf);
    set_unless_syscall(OXL_E_TRUNCATED);
    return nullptr;
  }
  return buf;
}

bool _oxl_archive_init_format_data(oxl *handle) {
  auto *ar = static_cast<archive_private *>(oxl_handle_alloc_zeroed(handle, sizeof(archive_private)));
  if (ar == nullptr) return false;
  handle->format_data = ar;
  return true;
}

namespace {

// The last member header record freed, when it has room for a short name,
// is kept for the next member (spare_block.h).
struct member_header_kind {};
// The name room of a reusable record: every short name and most long ones.
constexpr std::size_t kReusableNameRoom = 96;

// A record with room for tail bytes after it, or NULL.
member_header_info *new_member_header(std::size_t tail) {
  // The tail counts the closing NUL, so a name of 95 characters still fits a reusable record,
  // while one of 96 gets a block of its own size.
  if (tail > kReusableNameRoom) {
    auto *info = static_cast<member_header_info *>(oxl_heap_alloc(sizeof(member_header_info) + tail));
    if (info != nullptr) info->reusable = false;
    return info;
  }
  auto *info = static_cast<member_header_info *>(spare_block<member_header_kind>::take());
  // The full name room is allocated even for a tiny tail, because the next member to take this
  // record may need all 96 bytes.
  if (info == nullptr)
    info = static_cast<member_header_info *>(oxl_heap_alloc(sizeof(member_header_info) + kReusableNameRoom));
  // Set on both paths, as a fresh block holds no defined value and
  // _oxl_archive_release_member_header decides by this flag.
  if (info != nullptr) info->reusable = true;
  return info;
}

}  // namespace

void _oxl_archive_release_member_header(member_header_info *info) {
  // A record that the spare slot does not accept falls through to free, as do those with names too
  // long for reuse.
  if (info != nullptr && info->reusable && spare_block<member_header_kind>::keep(info)) return;
  std::free(info);
}

// Reads one header at the current position and returns a heap record with the name resolved, or
// NULL with the error set. The name comes from one of three places: the long-name table, the bytes
// after the header (BSD "#1/n"), or the name field itself. On success the handle stands at the
// member's data, after any BSD name. A long name is only pointed to, so the record must not
// outlive the table.
member_header_info *_oxl_archive_parse_member_header(oxl *handle, const char *alt_terminator) {
  // A walk through the archive's mapping parses the header where it lies.
  char read_header[OXL_AR_HEADER_SIZE];
  const char *hdr = reinterpret_cast<const char *>(oxl_read_in_place(handle, OXL_AR_HEADER_SIZE));
  if (hdr == nullptr) {
    if (!read_exact(handle, read_header, sizeof read_header)) {
      // Running out of bytes here is how a walk over the members ends, so it gets its own code and
      // not the one for a damaged archive.
      set_unless_syscall(OXL_E_END_OF_ARCHIVE);
      return nullptr;
    }
    hdr = read_header;
  }
  // An alternative terminator must supply at least two characters, since exactly two are compared.
  const char *want = alt_terminator != nullptr ? alt_terminator : "`\n";
  if (hdr[kTerminator] != want[0] || hdr[kTerminator + 1] != want[1]) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return nullptr;
  }
  std::uint64_t size;
  // Ten characters are looked at, and parsing stops at the first one that is not a digit, so
  // "1234" padded with blanks gives 1234.
  if (!parse_decimal(hdr + kSizeField, kTerminator - kSizeField, &size, nullptr)) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return nullptr;
  }

  const archive_private *ar = oxl_archive_data(handle);
  const bool has_table = ar != nullptr && ar->long_names != nullptr;
  const unsigned maxlen = max_name_length(handle);
  const char *long_name = nullptr;
  std::uint64_t origin = 0;
  std::uint64_t extra = 0;
  std::size_t plain_length = 0;

  // With a table loaded, a name starting with '/' is a reference into it, and so is one starting
  // with a blank that has no slash in the name field. Without a table both are read as plain
  // names, which is what lets the map readers parse the "/" header.
  bool long_form = false;
  if (has_table) {
    if (hdr[0] == '/') {
      long_form = true;
    } else if (hdr[0] == ' ' && std::memchr(hdr, '/', maxlen) == nullptr) {
      long_form = true;
    }
  }

  if (long_form) {
    std::uint64_t index = 0;
    // One character, the leading slash or blank, is already passed. If no digit follows it, the
    // index stays 0 and the first table entry is used.
    std::size_t used = 1;
    if (hdr[1] >= '0' && hdr[1] <= '9') {
      if (!parse_decimal(hdr + 1, kTerminator - 1, &index, &used)) {
        oxl_set_error(OXL_E_BAD_ARCHIVE);
        return nullptr;
      }
      // parse_decimal counted from hdr + 1, so the leading character is added back: for "/123:456"
      // it ate 3, and used becomes 4, the place of the colon.
      used += 1;
    }
    if (index >= ar->long_names_size) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return nullptr;
    }
    // In a thin archive, a number after the colon is the header position of the member inside a
    // nested archive. "/123:456" thus means the archive named at table offset 123, and its member
    // at 456. The position is bounded because it is stored as a signed file_ptr.
    if (handle->state.is_thin_archive && used < kTerminator && hdr[used] == ':') {
      std::size_t more = 0;
      if (!parse_decimal(hdr + used + 1, kTerminator - used - 1, &origin, &more) ||
          origin > static_cast<std::uint64_t>(INT64_MAX)) {
        oxl_set_error(OXL_E_BAD_ARCHIVE);
        return nullptr;
      }
    }
    long_name = ar->long_names + index;
  } else if (hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && hdr[3] >= '0' && hdr[3] <= '9') {
    // The size field of a "#1/n" member covers the name and the data together, so a name longer
    // than the size is rejected; otherwise size - extra below would wrap around.
    if (!parse_decimal(hdr + 3, kNameField - 3, &extra, nullptr) || extra > size) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return nullptr;
    }
    oxl_size_type limit = oxl_readable_size(handle);
    if (limit != 0 && limit < extra) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return nullptr;
    }
    plain_length = static_cast<std::size_t>(extra);
  } else {
    // The order of the searches matters: a slash is looked for before a blank, so "my file.o/"
    // keeps its blank and gives 9 characters. A name with none of the three ends fills the whole
    // width.
    const void *end = std::memchr(hdr, '\0', maxlen);
    if (end == nullptr) end = std::memchr(hdr, '/', maxlen);
    if (end == nullptr) end = std::memchr(hdr, ' ', maxlen);
    plain_length = end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - hdr) : maxlen;
  }

  // A long name needs no room in the record, as it stays in the table; other names need their
  // length plus a NUL.
  std::size_t tail = long_form ? 0 : plain_length + 1;
  // Every field is set here (the name below): the allocator's zeroed
  // blocks bypass its per-thread cache, and a walk makes one per member.
  member_header_info *info = new_member_header(tail);
  if (info == nullptr) return nullptr;
  info->element_cache = nullptr;
  info->cache_key = 0;
  // Copied before a BSD name is read, so the record does not depend on the mapping or on the local
  // buffer that hdr points to.
  std::memcpy(info->header_copy, hdr, OXL_AR_HEADER_SIZE);
  info->raw_header = info->header_copy;
  // For "#1/20" with a size of 120, the data is 100 bytes and extra_size is 20, which
  // _oxl_archive_member_at_position adds to find where the data starts.
  info->data_size = size - extra;
  info->extra_size = extra;
  info->nested_origin = static_cast<file_ptr>(origin);
  // The name bytes sit directly behind the record in the same block, so freeing the record frees
  // the name too.
  char *own_name = reinterpret_cast<char *>(info + 1);
  if (long_form) {
    info->member_name = const_cast<char *>(long_name);
  } else if (extra != 0) {
    if (!read_exact(handle, own_name, extra)) {
      std::free(info);
      set_unless_syscall(OXL_E_END_OF_ARCHIVE);
      return nullptr;
    }
    own_name[extra] = '\0';
    info->member_name = own_name;
  } else {
    std::memcpy(own_name, hdr, plain_length);
    own_name[plain_length] = '\0';
    info->member_name = own_name;
  }
  return info;
}

void *_oxl_archive_read_member_header(oxl *handle) { return _oxl_archive_parse_member_header(handle, nullptr); }

// Loads a BSD map: a 32-bit byte count of the rows, rows of 8 bytes (name offset, header
// position), a 32-bit string table size, then the strings. Numbers are in the target's byte order.
// The raw bytes stay in the handle, because the names in the finished rows point into them.
bool _oxl_archive_read_bsd_index(oxl *handle) {
  member_header_info *info = _oxl_archive_parse_member_header(handle, nullptr);
  if (info == nullptr) return false;
  oxl_size_type size = info->data_size;
  std::free(info);
  // The two 32-bit counts alone take 8 bytes, and the subtractions of 8 from size below rely on
  // this.
  if (size < 8) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  // One more byte than the map, so that the string table always ends in NUL.
  oxl_size_type limit = oxl_readable_size(handle);
  if (limit != 0 && limit < size) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  auto *raw = static_cast<oxl_byte *>(oxl_handle_alloc(handle, size + 1));
  if (raw == nullptr) return false;
  if (!read_exact(handle, raw, size)) {
    set_unless_syscall(OXL_E_TRUNCATED);
    return drop_map(handle, raw);
  }
  raw[size] = 0;
  const oxl_target_ops *t = handle->xvec;
  std::uint64_t count = t->hdr_get_u32(raw);
  if (count > size - 8 || count % 8 != 0) {
    // A map in the other byte order.
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return drop_map(handle, raw);
  }
  std::uint64_t symbols = count / 8;
  // The stored string table size is skipped and the real one computed: a map of 44 bytes with a
  // count of 16 has 2 rows and 44 - 8 - 16 = 20 bytes of strings.
  std::uint64_t strings_size = size - 8 - count;
  const char *strings = reinterpret_cast<const char *>(raw + 8 + count);
  if (symbols > UINT64_MAX / sizeof(armap_symbol)) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return drop_map(handle, raw);
  }
  auto *rows = static_cast<armap_symbol *>(oxl_handle_alloc(handle, symbols * sizeof(armap_symbol)));
  if (rows == nullptr) return drop_map(handle, raw);
  const oxl_byte *def = raw + 4;
  for (std::uint64_t i = 0; i < symbols; i++, def += 8) {
    std::uint64_t name_offset = t->hdr_get_u32(def);
    // A name must also end inside the string table, or it would run on into
    // whatever follows the map.
    if (name_offset >= strings_size ||
        std::memchr(strings + name_offset, '\0', strings_size - name_offset) == nullptr) {
      oxl_set_error(OXL_E_BAD_ARCHIVE);
      return drop_map(handle, raw);
    }
    rows[i].name = strings + name_offset;
    rows[i].header_position = static_cast<file_ptr>(t->hdr_get_u32(def + 4));
  }
  if (!keep_map(handle, rows, symbols, raw)) return false;
  handle->state.has_armap = 1;
  return true;
}

// Loads a System V map: a big-endian 32-bit symbol count, that many 32-bit header positions, then
// the names one after another in the same order. Rows and strings share one handle block, with the
// rows in front.
bool _oxl_archive_read_sysv_index(oxl *handle) {
  archive_private *ar = oxl_archive_data(handle);
  member_header_info *info = _oxl_archive_parse_member_header(handle, nullptr);
  if (info == nullptr) return false;
  oxl_size_type size = info->data_size;
  std::free(info);
  oxl_byte word[4];
  if (!read_exact(handle, word, sizeof word)) {
    set_unless_syscall(OXL_E_BAD_ARCHIVE);
    return false;
  }
  std::uint64_t n = oxl_load_be32(word);
  oxl_size_type limit = oxl_readable_size(handle);
  // Dividing the space instead of multiplying n avoids overflow, and size < 4 is tested first so
  // that size - 4 cannot wrap.
  if (size < 4 || (limit != 0 && limit < size) || (size - 4) / 4 < n) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  // With a size of 40 and 3 symbols, the positions take 12 bytes and the strings 24; the block is
  // then 48 bytes of rows, 24 of strings and 1 for the closing NUL.
  std::uint64_t offsets_size = 4 * n;
  std::uint64_t strings_size = size - 4 - offsets_size;
  std::uint64_t rows_size = 16 * n;
  if (rows_size / 16 != n || rows_size + strings_size < rows_size || rows_size + strings_size + 1 == 0) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  // The raw positions are needed only until the rows are filled, so they go on the heap and are
  // freed on each way out instead of staying with the handle.
  auto *offsets = static_cast<oxl_byte *>(oxl_heap_read_checked(handle, offsets_size));
  if (offsets == nullptr) return false;
  auto *block = static_cast<oxl_byte *>(oxl_handle_alloc(handle, rows_size + strings_size + 1));
  if (block == nullptr) {
    std::free(offsets);
    return false;
  }
  char *strings = reinterpret_cast<char *>(block + rows_size);
  if (!read_exact(handle, strings, strings_size)) {
    std::free(offsets);
    set_unless_syscall(OXL_E_BAD_ARCHIVE);
    return drop_map(handle, block);
  }
  strings[strings_size] = '\0';
  auto *rows = reinterpret_cast<armap_symbol *>(block);
  const char *cursor = strings;
  const char *end = strings + strings_size;
  for (std::uint64_t i = 0; i < n; i++) {
    rows[i].header_position = static_cast<file_ptr>(oxl_load_be32(offsets + 4 * i));
    rows[i].name = cursor;
    std::size_t len = std::strlen(cursor);
    // If there are fewer names than symbols, the cursor stops at the added NUL and the remaining
    // rows get empty names. With "foo" and "bar" for 3 symbols, the third name is empty and
    // nothing past the block is read.
    cursor = cursor + len < end ? cursor + len + 1 : end;
  }
  std::free(offsets);
  if (!keep_map(handle, rows, n, block)) return false;
  // Goes to the rounded position, since the map may have ended on an odd byte and the header
  // parsed next starts on the even one.
  if (oxl_move_to(handle, ar->first_member_position, SEEK_SET) != 0) return drop_map(handle, block);
  handle->state.has_armap = 1;

  // A second map member directly after the first is skipped with it.
  oxl_error_type saved = oxl_last_error();
  member_header_info *next = _oxl_archive_parse_member_header(handle, nullptr);
  if (next != nullptr) {
    // The parse above is only a look ahead. A failed parse, as when the map is the last member,
    // leaves the position alone, and the saved error code is put back below.
    if (next->header_copy[0] == '/' && next->header_copy[1] == ' ') {
      std::uint64_t skip = OXL_AR_HEADER_SIZE + next->data_size;
      // The padding byte belongs to the skipped member, so first_member_position stays even.
      skip += skip & 1;
      ar->first_member_position += static_cast<file_ptr>(skip);
    }
    std::free(next);
  }
  oxl_set_error(saved);
  return true;
}

// Loads a "/SYM64/" map from the current position; it has the System V layout with 64-bit
// big-endian numbers. A "/" map is handed to _oxl_archive_read_index, and an end of file or
// another name means no map, which is a success.
bool _oxl_archive_read_index_64(oxl *handle) {
  char name[kNameField];
  file_ptr got = oxl_read_bytes(name, sizeof name, handle);
  if (got == 0) return true;
  if (got != static_cast<file_ptr>(sizeof name) || oxl_move_to(handle, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0)
    return false;
  if (name_field_is(name, "/")) return _oxl_archive_read_index(handle);
  if (!name_field_is(name, "/SYM64/")) {
    handle->state.has_armap = 0;
    return true;
  }
  member_header_info *info = _oxl_archive_parse_member_header(handle, nullptr);
  if (info == nullptr) return false;
  oxl_size_type size = info->data_size;
  std::free(info);
  oxl_size_type limit = oxl_readable_size(handle);
  if (limit != 0 && limit < size) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  oxl_byte word[8];
  if (!read_exact(handle, word, sizeof word)) {
    set_unless_syscall(OXL_E_BAD_ARCHIVE);
    return false;
  }
  std::uint64_t n = oxl_load_be64(word);
  // The bound of 2^60 keeps 8 * n and 16 * n below 2^64, so the sizes computed from n cannot wrap.
  if (n >= (std::uint64_t{1} << 60) || size < 8 || (size - 8) / 8 < n) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  std::uint64_t strings_size = size - 8 * n - 8;
  std::uint64_t rows_size = 16 * n;
  if (rows_size + strings_size + 1 <= rows_size) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  auto *block = static_cast<oxl_byte *>(oxl_handle_alloc(handle, rows_size + strings_size + 1));
  if (block == nullptr) return false;
  auto *offsets = static_cast<oxl_byte *>(oxl_handle_alloc(handle, 8 * n == 0 ? 1 : 8 * n));
  if (offsets == nullptr) return drop_map(handle, block);
  char *strings = reinterpret_cast<char *>(block + rows_size);
  if (!read_exact(handle, offsets, 8 * n) || !read_exact(handle, strings, strings_size)) {
    set_unless_syscall(OXL_E_BAD_ARCHIVE);
    return drop_map(handle, block);
  }
  strings[strings_size] = '\0';
  auto *rows = reinterpret_cast<armap_symbol *>(block);
  const char *cursor = strings;
  const char *end = strings + strings_size;
  for (std::uint64_t i = 0; i < n; i++) {
    std::uint64_t where = oxl_load_be64(offsets + 8 * i);
    // A position too large for file_ptr is stored as -1 and not refused here, so the rest of the
    // map stays usable; _oxl_archive_open_member_at_index reports an error for a negative
    // position.
    rows[i].header_position = where > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<file_ptr>(where);
    rows[i].name = cursor;
    std::size_t len = std::strlen(cursor);
    cursor = cursor + len < end ? cursor + len + 1 : end;
  }
  if (!keep_map(handle, rows, n, block)) return false;
  handle->state.has_armap = 1;
  return true;
}

// Chooses the map reader by the name of the first member. The name is read and then stepped back
// over, because the chosen reader parses the whole header again. An archive that ends right after
// its magic succeeds without a map.
bool _oxl_archive_read_index(oxl *handle) {
  archive_private *ar = oxl_archive_data(handle);
  if (oxl_move_to(handle, ar->first_member_position, SEEK_SET) != 0) return false;
  char name[kNameField];
  file_ptr got = oxl_read_bytes(name, sizeof name, handle);
  if (got == 0) return true;
  if (got != static_cast<file_ptr>(sizeof name) || oxl_move_to(handle, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0)
    return false;

  if (name_field_is(name, "__.SYMDEF") || name_field_is(name, "__.SYMDEF/")) return _oxl_archive_read_bsd_index(handle);
  if (name_field_is(name, "#1/20")) {
    // BSD archives may keep the map's name after the header. The 20 name bytes are read along with
    // the header, then all of it is stepped back over, and the extra byte holds a NUL in case the
    // name fills all 20.
    char bsd[OXL_AR_HEADER_SIZE + 21];
    if (!read_exact(handle, bsd, OXL_AR_HEADER_SIZE + 20)) return false;
    if (oxl_move_to(handle, -static_cast<file_ptr>(OXL_AR_HEADER_SIZE + 20), SEEK_CUR) != 0) return false;
    bsd[OXL_AR_HEADER_SIZE + 20] = '\0';
    const char *n = bsd + OXL_AR_HEADER_SIZE;
    if (std::strcmp(n, "__.SYMDEF SORTED") == 0 || std::strcmp(n, "__.SYMDEF") == 0)
      return _oxl_archive_read_bsd_index(handle);
  } else if (name_field_is(name, "/")) {
    return _oxl_archive_read_sysv_index(handle);
  } else if (name_field_is(name, "/SYM64/")) {
    return _oxl_archive_read_index_64(handle);
  }
  handle->state.has_armap = 0;
  return true;
}

// Loads the long-name table if it is the next member, and otherwise leaves first_member_position
// as it is. Must run after the index reader, which has moved that position past the map.
bool _oxl_archive_read_long_name_table(oxl *handle) {
  archive_private *ar = oxl_archive_data(handle);
  if (oxl_move_to(handle, ar->first_member_position, SEEK_SET) != 0) return false;
  char name[kNameField];
  // Too few bytes for a name field mean that no member follows, so having no table is not an
  // error.
  if (oxl_read_bytes(name, sizeof name, handle) != static_cast<file_ptr>(sizeof name)) return true;
  if (oxl_move_to(handle, -static_cast<file_ptr>(sizeof name), SEEK_CUR) != 0) return false;
  if (!name_field_is(name, "//") && !name_field_is(name, "ARFILENAMES/")) {
    ar->long_names = nullptr;
    ar->long_names_size = 0;
    return true;
  }
  member_header_info *info = _oxl_archive_parse_member_header(handle, nullptr);
  if (info == nullptr) return false;
  oxl_size_type size = info->data_size;
  std::free(info);
  oxl_size_type limit = oxl_readable_size(handle);
  // The largest possible size is refused because size + 1 would wrap to 0.
  if (size == ~oxl_size_type{0} || (limit != 0 && limit < size)) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return false;
  }
  auto *text = static_cast<char *>(oxl_handle_alloc(handle, size + 1));
  if (text == nullptr) return false;
  if (!read_exact(handle, text, size)) {
    set_unless_syscall(OXL_E_BAD_ARCHIVE);
    oxl_handle_release_from(handle, text);
    return false;
  }
  // Backslashes become slashes first, so that a name's end is then found
  // as a slash before its newline either way; both are found by the C
  // library's search, as a library's table is tens of kilobytes of names.
  char *const text_end = text + size;
  // Ends are overwritten in place, so offsets in headers stay valid: in "a.o/\nb.o/\n" the second
  // name still starts at 5, where "/5" looks for it.
  for (char *p = text; (p = static_cast<char *>(std::memchr(p, '\\', static_cast<std::size_t>(text_end - p)))) != nullptr;)
    *p++ = '/';
  for (char *p = text; (p = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(text_end - p)))) != nullptr;
       p++) {
    // Only the slash right before the newline is an end mark, so slashes within a thin archive's
    // paths survive. The test p > text keeps a newline at the very start from reading before the
    // buffer.
    if (p > text && p[-1] == '/')
      p[-1] = '\0';
    else
      *p = '\0';
  }
  // Closes a last entry that has no newline, so a name taken at an index below long_names_size
  // ends inside the block.
  text[size] = '\0';
  ar->long_names = text;
  ar->long_names_size = size;
  file_ptr pos = oxl_position(handle);
  if (pos < 0) return false;
  ar->first_member_position = round_even(pos);
  return true;
}

// Decides whether the handle is an archive and loads its tables. NULL means no match, with the
// error set. A non-NULL result means a match, though the error code may still say that the first
// member belongs to another target.
oxl_cleanup _oxl_archive_probe(oxl *handle) {
  char magic[OXL_SARMAG];
  if (!read_exact(handle, magic, sizeof magic)) {
    set_unless_syscall(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  if (std::memcmp(magic, OXL_THINMAG, OXL_SARMAG) == 0) {
    handle->state.is_thin_archive = 1;
  } else if (std::memcmp(magic, OXL_ARMAG, OXL_SARMAG) == 0) {
    handle->state.is_thin_archive = 0;
  } else {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  // Cleared before the readers run, since some of their early successful returns, as for an
  // archive without members, do not touch it.
  handle->state.has_armap = 0;
  if (!handle->xvec->init_format_data[OXL_KIND_ARCHIVE](handle)) return nullptr;
  archive_private *ar = oxl_archive_data(handle);
  ar->first_member_position = OXL_SARMAG;
  if (!handle->xvec->read_archive_index(handle) || !handle->xvec->read_long_name_table(handle)) {
    set_unless_syscall(OXL_E_WRONG_FORMAT);
    oxl_handle_release_from(handle, ar);
    // oxl_archive_data must not yield the released block, and _oxl_archive_release_on_close tests
    // this pointer before releasing members.
    handle->format_data = nullptr;
    return nullptr;
  }

  oxl_error_type verdict = OXL_E_NONE;
  // The first member is tried only when the target was a default choice and the archive has a map,
  // as a sign of holding objects. If that member is recognized under a different target, the
  // default was probably not the right one.
  if (handle->state.target_defaulted && handle->state.has_armap) {
    std::uint32_t saved_bit = handle->state.no_element_cache;
    // Keeps this trial member out of the element cache, as it is closed again below; the archive's
    // own setting is restored right after the open.
    handle->state.no_element_cache = 1;
    oxl *first = handle->xvec->open_next_member(handle, nullptr);
    handle->state.no_element_cache = saved_bit;
    if (first != nullptr) {
      first->state.target_defaulted = 0;
      if (oxl_recognize_format(first, OXL_KIND_OBJECT) && first->xvec != handle->xvec)
        verdict = OXL_E_WRONG_MEMBER_FORMAT;
      oxl_close_handle(first);
    }
  }
  // Whatever the member's probes left behind is no verdict on this archive.
  oxl_set_error(verdict);
  return _oxl_cleanup_nothing;
}
