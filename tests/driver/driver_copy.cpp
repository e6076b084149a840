// The copy subcommand.
#include "tests/driver/driver.h"

int driver_copy(int, char **) {
  driver_error(nullptr, "copy: not built yet");
  return 1;
}
