// Allocation that succeeds or ends the program, and the fatal exit path.
#include "util/xmalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The allocators below send a failed request to report_alloc_failure_and_exit, which prints this
// name and leaves through exit_with_cleanup, so their callers need no null test.
const char *alloc_failure_program_name = "";
void (*exit_cleanup_hook)(int status) = nullptr;

void set_alloc_failure_program_name(const char *name) {
  alloc_failure_program_name = name;
}

void report_alloc_failure_and_exit(std::uint64_t size) {
  // The variable is public and may have been set to null, which is treated like an empty name.
  const char *name = alloc_failure_program_name != nullptr ? alloc_failure_program_name : "";
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", name,
               *name != '\0' ? ": " : "", static_cast<unsigned long>(size));
  exit_with_cleanup(1);
}

void *malloc_or_exit(std::size_t size) {
  // malloc(0) may return null, which would be mistaken for exhaustion.
  if (size == 0)
    size = 1;
  void *block = std::malloc(size);
  if (block == nullptr)
    report_alloc_failure_and_exit(size);
  return block;
}

void *calloc_or_exit(std::size_t count, std::size_t size) {
  if (count == 0 || size == 0)
    count = size = 1;
  void *block = std::calloc(count, size);
  if (block == nullptr)
    report_alloc_failure_and_exit(static_cast<std::uint64_t>(count) * size);
  return block;
}

void *realloc_or_exit(void *block, std::size_t size) {
  // Keeps a zero size from reaching realloc, where it could free the block.
  if (size == 0)
    size = 1;
  void *grown = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (grown == nullptr)
    report_alloc_failure_and_exit(size);
  return grown;
}

char *strdup_or_exit(const char *string) {
  // The extra byte is the terminating NUL, which memcpy copies along with the text.
  std::size_t len = std::strlen(string) + 1;
  char *copy = static_cast<char *>(malloc_or_exit(len));
  std::memcpy(copy, string, len);
  return copy;
}

void exit_with_cleanup(int status) {
  // The hook runs before std::exit, so before the atexit handlers.
  if (exit_cleanup_hook != nullptr)
    exit_cleanup_hook(status);
  std::exit(status);
}

const char *error_text_of(int errnum) {
  // Room for "undocumented error #" and any int with its sign.
  static char unknown_text[sizeof "undocumented error #" + 12];
  const char *text = std::strerror(errnum);
  if (text == nullptr) {
    // The longest case fits: 20 characters of text, 11 for -2147483648 and the NUL make 32 of the
    // 33 bytes.
    std::snprintf(unknown_text, sizeof unknown_text, "undocumented error #%d", errnum);
    return unknown_text;
  }
  return text;
}
