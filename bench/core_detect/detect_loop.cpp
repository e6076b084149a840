// Opens, detects and closes the named files over and over, and reports how
// long one open-detect-close cycle takes on average.
//
// Usage: detect_loop <count> <file>...
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "oxl.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s count file...\n", argv[0]);
    return 1;
  }
  if (oxl_initialize() != 272) return 1;
  long count = std::strtol(argv[1], nullptr, 10);
  long recognised = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; i++) {
    const char *path = argv[2 + i % (argc - 2)];
    oxl *handle = oxl_open_for_read(path, nullptr);
    if (handle == nullptr) {
      oxl_print_error_line(path);
      return 1;
    }
    if (oxl_recognize_format(handle, OXL_KIND_OBJECT)) recognised++;
    oxl_close_handle(handle);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld cycles, %ld recognised, %.3f s, %.2f us per cycle\n", count, recognised,
              seconds, seconds * 1e6 / static_cast<double>(count));
  return recognised == count ? 0 : 1;
}
