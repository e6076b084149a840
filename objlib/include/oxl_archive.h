// Reading `ar` archives: the archive's private record, the symbol-map rows,
// the operations that fill the archive slots of a target vector, and the
// public member walk.
#pragma once

#include <sys/stat.h>

#include "oxl.h"

// One symbol of an archive's symbol map.
struct armap_symbol {
  const char *name;
  file_ptr header_position;   // file position of the defining member's header
};
static_assert(sizeof(armap_symbol) == 16, "a symbol-map row is 16 bytes");

// The format-private record of an archive handle.
struct archive_private {
  file_ptr first_member_position;   // 8, or the even position after the map and name table
  void *element_cache;              // the open members by position (archive_member_cache.cpp), made on first use
  armap_symbol *symbols;
  oxl_size_type symbol_count;
  char *long_names;                 // NUL-terminated names, or NULL
  oxl_size_type long_names_size;
  std::int64_t armap_timestamp;     // writer side
  file_ptr armap_date_position;     // writer side
  // The link's hashes of the map's names, one a row (0 where not yet
  // hashed), kept with the map so that the rescans of a group hash each
  // name once; NULL until a link first searches the map.
  std::uint64_t *symbol_hashes;
};

// Archive magic strings.
constexpr char OXL_ARMAG[] = "!<arch>\n";
constexpr char OXL_THINMAG[] = "!<thin>\n";
constexpr unsigned OXL_SARMAG = 8;
constexpr unsigned OXL_AR_HEADER_SIZE = 60;

// A field of the 60-byte member header: its offset and width.
struct oxl_ar_field {
  unsigned offset;
  unsigned width;
};
constexpr oxl_ar_field OXL_AR_NAME{0, 16};
constexpr oxl_ar_field OXL_AR_DATE{16, 12};
constexpr oxl_ar_field OXL_AR_UID{28, 6};
constexpr oxl_ar_field OXL_AR_GID{34, 6};
constexpr oxl_ar_field OXL_AR_MODE{40, 8};
constexpr oxl_ar_field OXL_AR_SIZE{48, 10};
constexpr oxl_ar_field OXL_AR_TERMINATOR{58, 2};

inline archive_private *oxl_archive_data(const oxl *handle) {
  return static_cast<archive_private *>(handle->format_data);
}

// Vector slots.
oxl_cleanup _oxl_archive_probe(oxl *handle);
bool _oxl_archive_init_format_data(oxl *handle);
bool _oxl_archive_read_index(oxl *handle);
bool _oxl_archive_read_index_64(oxl *handle);
bool _oxl_archive_read_long_name_table(oxl *handle);
void *_oxl_archive_read_member_header(oxl *handle);
oxl *_oxl_archive_open_next_member(oxl *archive, oxl *previous);
oxl *_oxl_archive_open_member_at_index(oxl *archive, long index);
int _oxl_archive_stat_member(oxl *member, struct stat *sb);
bool _oxl_archive_release_on_close(oxl *handle);

// The map readers.
bool _oxl_archive_read_bsd_index(oxl *handle);
bool _oxl_archive_read_sysv_index(oxl *handle);

// Public and internal operations.
oxl *oxl_next_archive_member(oxl *archive, oxl *previous);
// The member after previous, as oxl_next_archive_member gives it, taking
// previous's place: previous (a member the caller opened through the walk)
// is closed whatever the answer, and a walk that would give previous
// again ends with OXL_E_BAD_ARCHIVE. The error code the walk leaves is
// not changed by the closing.
oxl *oxl_next_archive_member_replacing(oxl *archive, oxl *previous);
member_header_info *_oxl_archive_parse_member_header(oxl *handle, const char *alt_terminator);
// Frees a member's header record, or keeps one the archive reader made for
// the next member's header.
void _oxl_archive_release_member_header(member_header_info *info);
oxl *_oxl_archive_member_at_position(oxl *archive, file_ptr position, oxl_link_info *info);
long oxl_next_armap_entry(oxl *archive, long previous, armap_symbol **entry);
oxl *_oxl_archive_cache_lookup(oxl *archive, file_ptr position);
bool _oxl_archive_cache_add(oxl *archive, file_ptr position, oxl *member);
void _oxl_archive_unlink_member(oxl *member);
// Closes every member the archive's cache holds and drops the cache.
void _oxl_archive_close_cached_members(oxl *archive);
bool oxl_set_archive_head(oxl *archive, oxl *first);
oxl *_oxl_archive_new_member_shell(oxl *archive);
// Switches a top-level archive read through the open-file cache to a
// mapping of the whole file for the member walk; false (and nothing
// changed) when it cannot.
bool _oxl_archive_map_for_walk(oxl *archive);
// How the walk's window is served: from the mapping when the file could be
// mapped and read into a buffer when not, or always read into a buffer, or
// always taken from the mapping (for tests of each path).
enum oxl_archive_walk_source { OXL_WALK_SOURCE_CHOSEN, OXL_WALK_SOURCE_READ, OXL_WALK_SOURCE_MAPPING };
void _oxl_archive_set_walk_source(oxl_archive_walk_source source);
// The count bytes at pos of an archive read through its walk's mapping,
// in place, when the mapping may be read there now (the window's checks
// of the file's size, as a read would make them); NULL when the archive
// is not read so, the bytes are not all there or so many that a read
// checks for itself. What is read so is used at once, as read bytes would
// be: a later read may move the window.
const oxl_byte *_oxl_archive_walk_bytes(oxl *archive, std::uint64_t pos, std::size_t count);
// Reads at least this long are not served in place by the walk (see
// archive_mapped_io.cpp).
constexpr std::size_t OXL_WALK_LONG_READ = 32 * 1024;
// The count bytes at pos of an archive walked through its mapping when its
// walk's present span holds them (what _oxl_archive_walk_bytes gives
// without moving its window), asked inline; NULL otherwise.
inline const oxl_byte *_oxl_archive_span_bytes(const oxl *archive, std::uint64_t pos, std::size_t count) {
  if (archive->walk_span == nullptr || count == 0 || count >= OXL_WALK_LONG_READ || pos < archive->walk_span_start ||
      pos > archive->walk_span_end || count > archive->walk_span_end - pos)
    return nullptr;
  return archive->walk_span + pos;
}
// Asks the processor to fetch, ahead of their reading, the section headers
// of the member whose data starts at data_pos (data_size bytes) and the
// header of the member after it, when the archive is read through its
// walk's mapping. Nothing is read through the walk and nothing changes.
void _oxl_archive_prefetch_member(oxl *archive, std::uint64_t data_pos, std::uint64_t data_size);
// Asks the processor to fetch the count bytes at pos (at most a couple of
// KiB of them) when the walk's mapping could show them now without moving
// its window; nothing is read and nothing changes.
void _oxl_archive_prefetch_bytes(oxl *archive, std::uint64_t pos, std::uint64_t count);
void *oxl_heap_read_checked(oxl *handle, oxl_size_type count);
void *oxl_handle_read_checked(oxl *handle, oxl_size_type count);

// One row of the symbol map being written: the symbol's name (in the
// archive's memory), the member that defines it, and the name's offset in
// the map's string table.
struct archive_map_entry {
  const char *name;
  oxl *member;
  std::int32_t string_offset;
};

// Writing: the slots of the System V forms.
bool _oxl_archive_write_output(oxl *handle);
bool _oxl_archive_build_long_name_table(oxl *handle, char **table, oxl_size_type *table_size,
                                        const char **member_name);
void oxl_dont_truncate_arname(oxl *handle, const char *filename, char *header);
bool _oxl_archive_write_index(oxl *archive, unsigned int string_size, archive_map_entry *map,
                              unsigned int count, int long_name_size);
bool _oxl_archive_write_index_64(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                 unsigned int count, int long_name_size);
bool _oxl_archive_write_member_header(oxl *archive, oxl *member);

// The BSD forms, which a vector may select instead.
bool _oxl_archive_build_bsd_long_names(oxl *handle, char **table, oxl_size_type *table_size,
                                       const char **member_name);
bool _oxl_archive_use_bsd44_names(oxl *handle, char **table, oxl_size_type *table_size,
                                  const char **member_name);
bool _oxl_archive_write_bsd44_header(oxl *archive, oxl *member);
void _oxl_archive_store_name_cut(oxl *handle, const char *filename, char *header);
void _oxl_archive_store_name_cut_keep_o(oxl *handle, const char *filename, char *header);
bool _oxl_archive_write_bsd_index(oxl *archive, unsigned int string_size, archive_map_entry *map,
                                  unsigned int count, int long_name_size);
bool _oxl_archive_refresh_bsd_index_time(oxl *archive);

// The archive slots of formats that have no archives (the simple formats).
oxl *_oxl_archiveless_open_member_at_index(oxl *archive, long index);
oxl *_oxl_archiveless_open_next_member(oxl *archive, oxl *previous);
bool _oxl_archiveless_build_long_name_table(oxl *handle, char **table, oxl_size_type *table_size,
                                            const char **member_name);
bool _oxl_archiveless_write_member_header(oxl *archive, oxl *member);
void _oxl_archiveless_store_member_name(oxl *handle, const char *filename, char *header);
bool _oxl_archiveless_write_archive_index(oxl *archive, unsigned int string_size,
                                          archive_map_entry *map, unsigned int count,
                                          int long_name_size);

// Writing helpers: a number formatted into a blank-padded header field
// (a longer text is cut to the field), and the size field, whose overflow
// is "file too big".
void oxl_pad_archive_field(char *field, std::size_t width, const char *format, long value);
bool oxl_pad_archive_size(char *field, oxl_size_type size);
// Puts the terminator at the end of a member header.
void oxl_end_archive_header(char *header);
bool _oxl_archive_compute_index(oxl *archive, int long_name_size);
// The member path p named relative to the directory of archive path a; the
// text lives in a buffer reused by the next call.
const char *_oxl_archive_relative_path(const char *p, const char *a);
bool _oxl_archive_build_long_names(oxl *handle, char **table, oxl_size_type *table_size,
                                   const char **member_name, const char *table_name,
                                   bool trailing_slash);
// The bytes a member of the list to write takes in the archive: its header
// and, unless the archive is thin, its data, rounded up to even.
std::uint64_t _oxl_archive_member_span(const oxl *archive, const oxl *member);

// Thin archives may name each other; nesting deeper than this is refused.
constexpr int OXL_ARCHIVE_NESTING_LIMIT = 16;

// The archive slots every vector that reads archives carries.
constexpr void oxl_fill_archive_read_slots(oxl_target_ops &t) {
  t.probe_format[OXL_KIND_ARCHIVE] = _oxl_archive_probe;
  t.init_format_data[OXL_KIND_ARCHIVE] = _oxl_archive_init_format_data;
  t.read_archive_index = _oxl_archive_read_index;
  t.read_long_name_table = _oxl_archive_read_long_name_table;
  t.read_member_header = _oxl_archive_read_member_header;
  t.open_next_member = _oxl_archive_open_next_member;
  t.open_member_at_index = _oxl_archive_open_member_at_index;
  t.stat_member = _oxl_archive_stat_member;
  t.release_on_close = _oxl_archive_release_on_close;
}

// The archive-writing slots of the vectors whose archives take the System V
// forms.
constexpr void oxl_fill_archive_write_slots(oxl_target_ops &t) {
  t.write_output[OXL_KIND_ARCHIVE] = _oxl_archive_write_output;
  t.build_long_name_table = _oxl_archive_build_long_name_table;
  t.store_member_name = oxl_dont_truncate_arname;
  t.write_archive_index = _oxl_archive_write_index;
  t.write_member_header = _oxl_archive_write_member_header;
  t.refresh_index_timestamp = _oxl_answer_true;
}
