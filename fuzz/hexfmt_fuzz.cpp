// The text and raw formats, which detection never offers unasked (binary)
// or which accept almost anything (hex records): the first byte names the
// vector, the rest is the file. Recognition reads every record; then the
// sections, their contents and the symbols are walked.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

namespace {

constexpr const char *vectors[] = {"ihex", "srec", "symbolsrec", "tekhex", "binary"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::init_library();
  const char *target = vectors[data[0] % (sizeof vectors / sizeof vectors[0])];
  oxl *handle = fuzz::open_bytes(data + 1, size - 1, "input.hex", target);
  if (handle == nullptr) return 0;
  if (oxl_recognize_format(handle, OXL_KIND_OBJECT)) {
    fuzz::walk_sizes(handle);
    fuzz::walk_loaded_contents(handle);
    fuzz::symbol_tables tables;
    fuzz::read_symbol_tables(handle, &tables);
    fuzz::walk_symbols_and_relocs(handle, &tables);
    oxl_close_handle(handle);
    return 0;
  }
  oxl_close_handle(handle);
  return 0;
}
