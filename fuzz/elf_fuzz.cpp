// ELF objects through the generic and ARM vectors: recognition (which reads
// the section headers, notes, attributes and property notes), then what
// `size -A --common`, `strings -d` and `srcfind` read: sections, symbols with
// their versions, dynamic symbols (also of files without section headers),
// relocations, and the contents of every section, decompressed.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::init_library();
  oxl *abfd = fuzz::open_bytes(data, size, "input.o", nullptr);
  if (abfd == nullptr) return 0;
  char **matching = nullptr;
  if (oxl_recognize_format_listing(abfd, OXL_KIND_OBJECT, &matching) ||
      (std::free(matching), matching = nullptr,
       oxl_recognize_format_listing(abfd, OXL_KIND_CORE, &matching))) {
    fuzz::walk_sizes(abfd);
    fuzz::walk_loaded_contents(abfd);
    fuzz::symbol_tables tables;
    fuzz::read_symbol_tables(abfd, &tables);
    fuzz::walk_symbols_and_relocs(abfd, &tables);
    fuzz::walk_all_contents(abfd);
    if (oxl_handle_kind(abfd) == OXL_KIND_OBJECT) fuzz::walk_source_lines(abfd, &tables);
    oxl_close_handle(abfd);
    abfd = nullptr;
  }
  std::free(matching);
  if (abfd != nullptr) oxl_close_handle(abfd);
  return 0;
}
