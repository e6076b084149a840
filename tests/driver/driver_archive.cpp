// The archive subcommand.
#include "tests/driver/driver.h"

int driver_archive(int, char **) {
  driver_error(nullptr, "archive: not built yet");
  return 1;
}
