// Messages and output-file cleanup shared by every subcommand.
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/driver.h"

// Reports errors on standard error and removes unfinished output files. Standard output is flushed
// first, so text already printed appears before the message.
void driver_error(const char *file, const char *format, ...) {
  std::fflush(stdout);
  std::fputs("oxl-driver: ", stderr);
  if (file != nullptr) std::fprintf(stderr, "%s: ", file);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void driver_library_error(const char *file) { driver_error(file, "%s", oxl_error_text(oxl_last_error())); }

// Only a regular file is unlinked, so an output such as /dev/null is left in place.
void driver_remove_output(const char *path) {
  struct stat sb;
  if (path != nullptr && *path != '\0' && ::stat(path, &sb) == 0 && S_ISREG(sb.st_mode)) ::unlink(path);
}

driver_output_guard::~driver_output_guard() {
  if (!kept_) driver_remove_output(path_.c_str());
}
