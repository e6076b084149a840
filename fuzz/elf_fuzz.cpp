// ELF objects through the generic and ARM vectors: recognition (which reads
// the section headers, notes, attributes and property notes), then what
// `size -A --common`, `strings -d` and `srcfind` read: sections, symbols with
// their versions, dynamic symbols (also of files without section headers),
// relocations, and the contents of every section, decompressed.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::init_library();
  oxl *handle = fuzz::open_bytes(data, size, "input.o", nullptr);
  if (handle == nullptr) return 0;
  char **matching = nullptr;
  if (oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, &matching) ||
      (std::free(matching), matching = nullptr,
       oxl_recognize_format_listing(handle, OXL_KIND_CORE, &matching))) {
    fuzz::walk_sizes(handle);
    fuzz::walk_loaded_contents(handle);
    fuzz::symbol_tables tables;
    fuzz::read_symbol_tables(handle, &tables);
    fuzz::walk_symbols_and_relocs(handle, &tables);
    fuzz::walk_all_contents(handle);
    if (oxl_handle_kind(handle) == OXL_KIND_OBJECT) fuzz::walk_source_lines(handle, &tables);
    oxl_close_handle(handle);
    handle = nullptr;
  }
  std::free(matching);
  if (handle != nullptr) oxl_close_handle(handle);
  return 0;
}
