// File names and paths: comparing, hashing and canonicalising names, base
// names, the current directory, directories relative to where the running
// program really lives, the temporary directory and temporary files, and
// removing only ordinary files and symbolic links.
//
// "/" is the only directory separator and names are case-sensitive, except
// in path_name_hash.
#pragma once

#include <cstddef>
#include <cstdint>

int path_name_compare(const char *a, const char *b);                   // strcmp order
int path_name_compare_prefix(const char *a, const char *b, std::size_t n);  // strncmp order
// 1 when equal; takes void pointers so that it can serve as a hash-table callback.
int path_name_equal(const void *a, const void *b);
// Case-folded hash in which "\" counts as "/".
std::uint32_t path_name_hash(const void *name);
// 1 when the canonical forms of both names are equal.
int path_name_equal_canonical(const char *a, const char *b);
// The canonical form (realpath) of path, or a copy of path when it has none;
// malloc'd, NULL only when copying fails.
char *canonical_path_dup(const char *path);

// Pointer into path after its last "/" (the whole path when there is none).
const char *base_name_of(const char *path);
inline char *base_name_of(char *path) {
  return const_cast<char *>(base_name_of(static_cast<const char *>(path)));
}
const char *base_name_slash_only(const char *path);
inline char *base_name_slash_only(char *path) {
  return const_cast<char *>(base_name_slash_only(static_cast<const char *>(path)));
}
// After a leading drive letter and the last "/" or "\".
const char *base_name_drive_aware(const char *path);
inline char *base_name_drive_aware(char *path) {
  return const_cast<char *>(base_name_drive_aware(static_cast<const char *>(path)));
}

// The current directory (cached for the run; $PWD when it names "."), or
// NULL with errno set (the failure is remembered too).
const char *current_directory_cached();

// Where target_dir lies relative to the directory of the running program,
// when that program does not sit in bin_dir: malloc'd, or NULL.
char *relative_prefix_resolving_links(const char *program, const char *bin_dir,
                                      const char *target_dir);
char *relative_prefix_keeping_links(const char *program, const char *bin_dir,
                                    const char *target_dir);
char *relative_prefix_worker(const char *program, const char *bin_dir, const char *target_dir,
                             bool resolve_links);

// Splits path into components, each keeping its run of trailing "/";
// NULL for an empty path or on exhaustion. Free with argv_free_all.
char **path_split_components(const char *path, int *count);

// The temporary directory ($TMPDIR, $TMP, $TEMP, /tmp/, /var/tmp, /tmp or
// "."), with one "/" appended; cached.
const char *temp_directory_path();
// Creates an empty file named <tmpdir><prefix or "cc">XXXXXX<suffix>; the
// caller owns the malloc'd name and removes the file. Aborts on failure.
char *temp_file_create_named(const char *prefix, const char *suffix);
char *temp_file_create(const char *suffix);

// unlink's result for a regular file or symbolic link; 1 (nothing removed)
// for anything else or when lstat fails.
int unlink_regular_or_symlink(const char *path);
