// Argument vectors (NULL-terminated arrays of heap strings, owned by the
// caller and freed with argv_free_all) and the expansion of "@<file>"
// response-file arguments.
#pragma once

#include <cstdio>

// Deep copy of a vector; NULL for NULL. Exits on exhaustion.
char **argv_duplicate(const char *const *vector);

// Frees every string and the array; accepts NULL.
void argv_free_all(char **vector);

// Splits text into words with shell-like quoting (single and double quotes,
// backslash escapes, backslash-newline joins lines). NULL for NULL; text
// with no words gives a vector holding only the terminating NULL.
char **argv_split_words(const char *text);

// Writes each word on its own line, with white space, quotes and backslashes
// escaped by a backslash and the empty word as "". Returns 0, or 1 on a
// write failure or a NULL stream.
int argv_write_quoted(const char *const *vector, std::FILE *stream);

// Replaces, from index 1 on, every "@<file>" argument by the words of that
// file, nesting included. A missing or unreadable file leaves the argument
// as it is. The caller's array is never modified: the first replacement
// works on a copy, which *argv then points to. Too many "@" arguments or a
// directory end the process with status 1.
void argv_expand_response_files(int *argc, char ***argv);

// Number of entries before the NULL; 0 for NULL.
int argv_count_entries(const char *const *vector);

// The most "@" arguments one expansion accepts (the last one is refused).
constexpr int RESPONSE_FILE_LIMIT = 2000;
