// Reports with the program's name: library errors, formatted warnings and
// fatal messages. Standard output is flushed first, so that the two streams
// stay in order on a terminal.
#include <cstdarg>
#include <cstdio>

#include "tools/tool_support.h"
#include "util/xmalloc.h"

// Composes the messages on standard error from the program name, an optional subject and either
// the library's last error or the caller's formatted text. The functions that exit first report
// through the same helpers as those that return, then leave through exit_with_cleanup with status
// 1.
const char *tool_program_name = "";

namespace {

const char *program_name() { return tool_program_name != nullptr ? tool_program_name : ""; }

const char *library_error_text() {
  oxl_error_type code = oxl_last_error();
  return code == OXL_E_NONE ? "cause of error unknown" : oxl_error_text(code);
}

}  // namespace

// The error text is fetched before the flush and the writes, so these cannot change which error is
// reported.
void report_library_error(const char *name) {
  const char *text = library_error_text();
  std::fflush(stdout);
  if (name != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", program_name(), name, text);
  else
    std::fprintf(stderr, "%s: %s\n", program_name(), text);
}

void exit_on_library_error(const char *name) {
  report_library_error(name);
  exit_with_cleanup(1);
}

// Parts that are absent are left out; with all of them the line reads like "prog:
// lib.a(x.o)[.text]: details: error text". A given file_name replaces the name derived from the
// handle, and section is ignored when handle is NULL.
void report_library_error_context(const char *file_name, oxl *handle, const asection *section,
                                  const char *format, ...) {
  const char *text = library_error_text();
  std::fflush(stdout);
  std::fputs(program_name(), stderr);
  if (handle != nullptr) {
    const char *shown = file_name != nullptr ? file_name : oxl_get_archive_filename(handle);
    if (section != nullptr && section->name != nullptr)
      std::fprintf(stderr, ": %s[%s]", shown, section->name);
    else
      std::fprintf(stderr, ": %s", shown);
  } else if (file_name != nullptr) {
    std::fprintf(stderr, ": %s", file_name);
  }
  if (format != nullptr) {
    std::fputs(": ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
  }
  std::fprintf(stderr, ": %s\n", text);
}

// Adds the newline itself, so formats come without one. It uses up ap, which the caller starts and
// ends.
void report_formatted(const char *format, va_list ap) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program_name());
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
}

void exit_with_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_formatted(format, ap);
  va_end(ap);
  exit_with_cleanup(1);
}

void warn_with_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_formatted(format, ap);
  va_end(ap);
}

// Callers need no NULL check: a failed allocation is reported as a library error without a subject
// and ends the program.
void *handle_alloc_or_exit(oxl *handle, oxl_size_type size) {
  void *block = oxl_handle_alloc(handle, size);
  if (block == nullptr)
    exit_on_library_error(nullptr);
  return block;
}
