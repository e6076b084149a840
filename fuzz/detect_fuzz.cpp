// Format detection over arbitrary bytes: the archive, object and core
// probes of every registered vector, then what `size -A` reads of a
// recognised file.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::init_library();
  oxl *abfd = fuzz::open_bytes(data, size, "input", nullptr);
  if (abfd == nullptr) return 0;
  if (!oxl_recognize_format(abfd, OXL_KIND_ARCHIVE)) {
    char **matching = nullptr;
    if (oxl_recognize_format_listing(abfd, OXL_KIND_OBJECT, &matching)) {
      fuzz::walk_sizes(abfd);
    } else {
      std::free(matching);
      matching = nullptr;
      if (oxl_recognize_format_listing(abfd, OXL_KIND_CORE, &matching)) {
        fuzz::walk_sizes(abfd);
        oxl_core_command_line(abfd);
        oxl_core_signal_number(abfd);
        oxl_core_process_id(abfd);
      }
    }
    std::free(matching);
  }
  oxl_close_handle(abfd);
  return 0;
}
