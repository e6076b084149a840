// Separate debug files (named by .gnu_debuglink, .gnu_debugaltlink or the
// build-id note) and the stabs line lookup.
#pragma once

#include <cstdint>

#include "oxl.h"

// CRC-32 (IEEE 802.3, reflected) continued over LEN bytes; start with 0.
std::uint32_t oxl_debuglink_crc32(std::uint32_t crc, const oxl_byte *buf, long len);
// The malloc'd .gnu_debuglink contents (beginning with the name) and the
// CRC, or NULL.
char *oxl_read_debuglink(oxl *handle, std::uint32_t *crc);
// The malloc'd .gnu_debugaltlink contents and a malloc'd copy of the
// build-id bytes with their count, or NULL.
char *oxl_read_alt_debuglink(oxl *handle, oxl_size_type *build_id_len, oxl_byte **build_id);
// The handle's build-id (cached in handle memory), or NULL.
const oxl_build_id *oxl_read_build_id(oxl *handle);
// The malloc'd path of a separate debug file, or NULL.
char *oxl_find_debuglink_file(oxl *handle, const char *dir);
char *oxl_find_alt_debug_file(oxl *handle, const char *dir);
char *oxl_find_build_id_debug_file(oxl *handle, const char *dir);
// ".build-id/xx/yyyy.debug" for a build-id; malloc'd.
char *build_id_debug_path(const oxl_byte *bytes, oxl_size_type size);
asection *oxl_add_debuglink_section(oxl *handle, const char *filename);
bool oxl_fill_debuglink_section(oxl *handle, asection *sec, const char *filename);

// The candidate walk behind the three lookups.  NAME_SOURCE gives the wanted
// file name (malloc'd) and CHECK accepts a candidate path.
typedef char *(*debug_name_source)(oxl *handle, void *data);
typedef bool (*debug_candidate_check)(const char *path, void *data);
char *search_debug_file_candidates(oxl *handle, const char *dir, bool with_dirs,
                                   debug_name_source name_source, debug_candidate_check check,
                                   void *data);

// Stabs (".stab"/".stabstr") line lookup.  CACHE is the handle's
// stab_line_cache word.  FOUND says whether a position was found; false is
// answered only on a resource or relocation failure.
bool _oxl_stabs_nearest_line(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                             bool *found, const char **filename, const char **functionname,
                             unsigned int *line, void **cache);
void _oxl_stabs_free_cache(oxl *handle, void **cache);
