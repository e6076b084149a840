// Format detection over arbitrary bytes: the archive, object and core
// probes of every registered vector, then what `size -A` reads of a
// recognised file.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::init_library();
  oxl *handle = fuzz::open_bytes(data, size, "input", nullptr);
  if (handle == nullptr) return 0;
  if (!oxl_recognize_format(handle, OXL_KIND_ARCHIVE)) {
    char **matching = nullptr;
    if (oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, &matching)) {
      fuzz::walk_sizes(handle);
    } else {
      std::free(matching);
      matching = nullptr;
      if (oxl_recognize_format_listing(handle, OXL_KIND_CORE, &matching)) {
        fuzz::walk_sizes(handle);
        oxl_core_command_line(handle);
        oxl_core_signal_number(handle);
        oxl_core_process_id(handle);
      }
    }
    std::free(matching);
  }
  oxl_close_handle(handle);
  return 0;
}
