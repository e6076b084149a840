// The archive branch of the copy subcommand.
#include "tests/driver/driver.h"

int driver_copy_archive(oxl *ibfd, const char *, const driver_copy_options &) {
  driver_error(ibfd->filename, "archive copy: not built yet");
  return 1;
}
