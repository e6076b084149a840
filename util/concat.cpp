// Joining NULL-terminated lists of strings.
#include "util/concat.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "util/xmalloc.h"

// The public functions here walk a variadic list with total_length, copy_all or both. Joining into
// new memory takes two passes, one to measure and one to copy, and because a va_list cannot be
// walked twice, va_start is called again between them. The first string is a named parameter
// outside the va_list, so a null first ends the walk before va_arg is reached.
char *shared_concat_buffer = nullptr;

namespace {

std::size_t total_length(const char *first, va_list args) {
  std::size_t total = 0;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *))
    total += std::strlen(s);
  return total;
}

// The end pointer moves past each piece, so nothing is rescanned. An empty list still writes the
// terminator. Pieces must not overlap the buffer, as memcpy requires.
char *copy_all(char *buffer, const char *first, va_list args) {
  char *end = buffer;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) {
    std::size_t len = std::strlen(s);
    std::memcpy(end, s, len);
    end += len;
  }
  *end = '\0';
  return buffer;
}

}  // namespace

std::size_t strings_total_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t total = total_length(first, args);
  va_end(args);
  return total;
}

char *strings_copy_into(char *buffer, const char *first, ...) {
  va_list args;
  va_start(args, first);
  copy_all(buffer, first, args);
  va_end(args);
  return buffer;
}

char *strings_copy_into_shared_buffer(const char *first, ...) {
  va_list args;
  va_start(args, first);
  copy_all(shared_concat_buffer, first, args);
  va_end(args);
  return shared_concat_buffer;
}

char *strings_join_new(const char *first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t total = total_length(first, args);
  va_end(args);
  // One extra byte for the terminator: "ab" and "cde" measure 5 and get 6.
  char *joined = static_cast<char *>(malloc_or_exit(total + 1));
  va_start(args, first);
  copy_all(joined, first, args);
  va_end(args);
  return joined;
}

// A null old is accepted, since free ignores it.
char *strings_join_replacing(char *old, const char *first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t total = total_length(first, args);
  va_end(args);
  char *joined = static_cast<char *>(malloc_or_exit(total + 1));
  va_start(args, first);
  copy_all(joined, first, args);
  va_end(args);
  // Freed only now, since old may be one of the pieces.
  std::free(old);
  return joined;
}
