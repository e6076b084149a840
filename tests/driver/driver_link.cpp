// The link subcommand.
#include "tests/driver/driver.h"

int driver_link(int, char **) {
  driver_error(nullptr, "link: not built yet");
  return 1;
}
