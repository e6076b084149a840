// The copy subcommand.
#include "tests/driver/driver.h"

bool driver_copy_object(oxl *, oxl *, const driver_copy_options &) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

int driver_copy(int, char **) {
  driver_error(nullptr, "copy: not built yet");
  return 1;
}
