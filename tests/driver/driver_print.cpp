// The print subcommand: `print FILE` lists the file's private data through
// its target vector's print operation (program headers, dynamic section,
// version records, and the back end's flags) on standard output.
#include <cstdio>
#include <memory>

#include "tests/driver/driver.h"

namespace {

struct handle_closer {
  void operator()(oxl *handle) const { oxl_close_handle(handle); }
};

}  // namespace

int driver_print(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '-') {
    driver_error(nullptr, "usage: oxl-driver print FILE");
    return 1;
  }
  const char *path = argv[1];
  std::unique_ptr<oxl, handle_closer> handle(oxl_open_for_read(path, nullptr));
  if (!handle) {
    driver_library_error(path);
    return 1;
  }
  if (!oxl_recognize_format(handle.get(), OXL_KIND_OBJECT) && !oxl_recognize_format(handle.get(), OXL_KIND_CORE)) {
    driver_library_error(path);
    return 1;
  }
  oxl_clear_thread_error();
  bool ok = handle->xvec->print_private_file_data(handle.get(), stdout);
  std::fflush(stdout);
  if (!ok) {
    // A failure the library reported in its own message leaves no error
    // code to add to it.
    if (oxl_last_error() != OXL_E_NONE) driver_library_error(path);
    return 1;
  }
  return 0;
}
