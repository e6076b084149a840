// What every fuzz entry point shares: one-time library set-up with its
// messages swallowed, and read handles over the fuzzer's bytes, so that no
// input ever touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxl.h"

namespace fuzz {

// Initialises the library once per process and routes its messages through
// the library's own formatter into nothing: formatting is exercised, the
// output is not.
void init_library();

// A read handle over [data, data + size) through the caller-stream entry
// point; the bytes must outlive the handle. `target` as for
// oxl_open_for_read (NULL: the default search).
oxl *open_bytes(const std::uint8_t *data, std::size_t size, const char *name, const char *target);

// What `size -A --common` reads of an object: its sections and their sizes,
// and the common symbols of its symbol table.
void walk_sizes(oxl *handle);

// What `strings -d` reads: the contents of every loaded section with file
// contents, decompressed where compressed.
void walk_loaded_contents(oxl *handle);

// Every section's contents through the whole-section reader, which
// decompresses compressed debug sections.
void walk_all_contents(oxl *handle);

// A handle's symbol tables. Relocations read once are kept on their
// section and point into the table they were read with, so, as in the
// programs, the tables live as long as the handle.
struct symbol_tables {
  std::vector<asymbol *> symbols;
  long count = 0;
  std::vector<asymbol *> dynamic;
  long dynamic_count = 0;
};

// Reads the static and dynamic symbol tables.
void read_symbol_tables(oxl *handle, symbol_tables *tables);

// Every symbol's version text and class, the relocations of every section
// and the dynamic relocations.
void walk_symbols_and_relocs(oxl *handle, symbol_tables *tables);

// What `srcfind -f -i` does for a few addresses of every section that
// occupies memory: the nearest source line with every inlining caller,
// given the static symbols, else the dynamic ones.
void walk_source_lines(oxl *handle, symbol_tables *tables);

}  // namespace fuzz

// The libFuzzer entry point every target defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
