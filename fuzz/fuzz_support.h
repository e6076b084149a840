// What every fuzz entry point shares: one-time library set-up with its
// messages swallowed, and read handles over the fuzzer's bytes, so that no
// input ever touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>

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
void walk_sizes(oxl *abfd);

// What `strings -d` reads: the contents of every loaded section with file
// contents, decompressed where compressed.
void walk_loaded_contents(oxl *abfd);

// Every section's contents through the whole-section reader, which
// decompresses compressed debug sections.
void walk_all_contents(oxl *abfd);

// Static and dynamic symbols with their version texts, the relocations of
// every section and the dynamic relocations.
void walk_symbols_and_relocs(oxl *abfd);

}  // namespace fuzz

// The libFuzzer entry point every target defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
