// Joining NULL-terminated lists of strings. Every list ends at its first
// NULL argument (pass nullptr); a NULL first string means an empty list.
#pragma once

#include <cstddef>

// Caller-provided buffer for strings_copy_into_shared_buffer; nothing in
// this system sets it.
extern char *shared_concat_buffer;

// Sum of the lengths.
std::size_t strings_total_length(const char *first, ...) __attribute__((sentinel));
// The strings joined into buffer (which must be large enough), terminated.
char *strings_copy_into(char *buffer, const char *first, ...) __attribute__((sentinel));
char *strings_copy_into_shared_buffer(const char *first, ...) __attribute__((sentinel));
// A new string (malloc_or_exit) the caller frees.
char *strings_join_new(const char *first, ...) __attribute__((sentinel));
// As strings_join_new, then old is freed; old may itself be one of the pieces.
char *strings_join_replacing(char *old, const char *first, ...) __attribute__((sentinel));
