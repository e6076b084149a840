// The print subcommand.
#include "tests/driver/driver.h"

int driver_print(int, char **) {
  driver_error(nullptr, "print: not built yet");
  return 1;
}
