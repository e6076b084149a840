/*
 * Lets the fuzz targets open a byte buffer as if it were a file and walk what the library reads
 * from it. init_library comes first, then open_bytes, whose callbacks serve reads from the
 * caller's buffer until the handle is closed. The walkers expect a handle whose format has been
 * recognised, and discard what they read, since the point is to make the library do the reading.
 * read_symbol_tables must fill the tables before the symbol, relocation and source line walks use
 * them.
 */
#include "fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

namespace {

// Borrows the bytes and does not own them. The struct itself is on the heap and is deleted by
// stream_close.
struct byte_stream {
  const std::uint8_t *data;
  std::size_t size;
};

int print_nowhere(void *, const char *, ...) { return 0; }

// Messages still go through the library's own printing routine, but with a printer that drops its
// output, so malformed input does not flood the log.
void swallow_message(const char *format, va_list ap) {
  oxl_print_prefixed_message(print_nowhere, nullptr, format, ap);
}

void *stream_open(oxl *, void *arg) { return arg; }

// Behaves like pread: -1 for a negative argument, 0 at or past the end, and a short count near it.
// With 100 bytes, asking for 20 at offset 90 returns 10. Checking the offset first keeps the
// subtraction from wrapping.
file_ptr stream_pread(oxl *, void *cookie, void *buf, file_ptr nbytes, file_ptr offset) {
  auto *s = static_cast<byte_stream *>(cookie);
  if (offset < 0 || nbytes < 0) return -1;
  if (static_cast<std::uint64_t>(offset) >= s->size) return 0;
  std::uint64_t left = s->size - static_cast<std::uint64_t>(offset);
  if (static_cast<std::uint64_t>(nbytes) > left) nbytes = static_cast<file_ptr>(left);
  std::memcpy(buf, s->data + offset, static_cast<std::size_t>(nbytes));
  return nbytes;
}

int stream_close(oxl *, void *cookie) {
  delete static_cast<byte_stream *>(cookie);
  return 0;
}

int stream_stat(oxl *, void *cookie, struct stat *sb) {
  // Everything but the mode and size is zero, timestamps included, so results do not depend on the
  // host.
  std::memset(sb, 0, sizeof *sb);
  sb->st_mode = S_IFREG | 0644;
  sb->st_size = static_cast<off_t>(static_cast<byte_stream *>(cookie)->size);
  return 0;
}

}  // namespace

// The fuzzer calls its entry point many times in one process, so the setup runs only on the first
// call.
void init_library() {
  static bool done = false;
  if (done) return;
  done = true;
  oxl_set_message_prefix_name("fuzz");
  if (oxl_initialize() != OXL_INIT_MAGIC) std::abort();
  oxl_install_message_handler(swallow_message);
}

// The data is not copied and must stay valid until the handle is closed. If opening fails there is
// no handle to close, so the stream is deleted here.
oxl *open_bytes(const std::uint8_t *data, std::size_t size, const char *name, const char *target) {
  auto *stream = new byte_stream{data, size};
  oxl *handle = oxl_open_with_callbacks(name, target, stream_open, stream, stream_pread,
                                      stream_close, stream_stat);
  if (handle == nullptr) delete stream;
  return handle;
}

void walk_sizes(oxl *handle) {
  std::uint64_t total = 0;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    total += sec->size + std::strlen(sec->name) + sec->vma;
  }
  // Symbols are read only for files that are neither executable nor dynamic, to add up their
  // common symbols. Section symbols are left out of the sum.
  if ((handle->flags & OXL_FILE_HAS_SYMBOLS) != 0 &&
      (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0) {
    long storage = handle->xvec->symtab_storage_size(handle);
    if (storage > 0) {
      auto **symbols = static_cast<asymbol **>(std::malloc(static_cast<std::size_t>(storage)));
      long count = handle->xvec->read_symbol_table(handle, symbols);
      for (long i = 0; i < count; i++)
        if (oxl_is_com_section(symbols[i]->section) && (symbols[i]->flags & SYM_SECTION) == 0)
          total += symbols[i]->value;
      std::free(symbols);
    }
  }
  // Keep the sums observable so that nothing above is optimised away.
  asm volatile("" : : "r"(total));
}

void walk_loaded_contents(oxl *handle) {
  constexpr flagword wanted = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    // All three flags are required, so a section such as .bss, which has no bytes in the file, is
    // skipped.
    if ((sec->flags & wanted) != wanted || sec->size == 0) continue;
    oxl_byte *contents = nullptr;
    if (oxl_malloc_and_get_section(handle, sec, &contents)) std::free(contents);
  }
}

// Needs only file contents, so unlike walk_loaded_contents it also covers sections that are not
// loaded, such as debug data.
void walk_all_contents(oxl *handle) {
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_FILE_CONTENTS) == 0) continue;
    oxl_byte *contents = nullptr;
    if (oxl_read_full_section(handle, sec, &contents)) std::free(contents);
  }
}

namespace {

void walk_symbol_table(oxl *handle, asymbol **symbols, long count) {
  for (long i = 0; i < count; i++) {
    asymbol *sym = symbols[i];
    if (sym == nullptr) continue;
    bool hidden = false;
    const char *version = handle->xvec->symbol_version_text(handle, sym, false, &hidden);
    if (version != nullptr) asm volatile("" : : "r"(std::strlen(version)));
    oxl_symbol_info info;
    oxl_fill_symbol_info(handle, sym, &info);
  }
}

}  // namespace

// Each table is filled on its own, and one that reports no storage is left as the caller passed
// it. Failed reads become a count of 0, which later walks treat as empty.
void read_symbol_tables(oxl *handle, symbol_tables *tables) {
  const long storage = handle->xvec->symtab_storage_size(handle);
  if (storage > 0) {
    tables->symbols.resize(static_cast<std::size_t>(storage) / sizeof(asymbol *) + 1);
    tables->count = handle->xvec->read_symbol_table(handle, tables->symbols.data());
    if (tables->count < 0) tables->count = 0;
  }
  const long dynamic_storage = handle->xvec->dynsym_storage_size(handle);
  if (dynamic_storage > 0) {
    tables->dynamic.resize(static_cast<std::size_t>(dynamic_storage) / sizeof(asymbol *) + 1);
    tables->dynamic_count = handle->xvec->read_dynamic_symbols(handle, tables->dynamic.data());
    if (tables->dynamic_count < 0) tables->dynamic_count = 0;
  }
}

void walk_symbols_and_relocs(oxl *handle, symbol_tables *tables) {
  walk_symbol_table(handle, tables->symbols.data(), tables->count);
  walk_symbol_table(handle, tables->dynamic.data(), tables->dynamic_count);
  if (tables->count > 0) {
    for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
      const long storage = handle->xvec->relocs_storage_size(handle, sec);
      if (storage <= 0) continue;
      // Relocations are read against the static symbol table, so the caller's tables must stay
      // alive during the walk.
      std::vector<arelent *> relocs(static_cast<std::size_t>(storage) / sizeof(arelent *) + 1);
      handle->xvec->read_section_relocs(handle, sec, relocs.data(), tables->symbols.data());
    }
  }
  const long storage = handle->xvec->dynreloc_storage_size(handle);
  if (storage > 0 && tables->dynamic_count > 0) {
    std::vector<arelent *> relocs(static_cast<std::size_t>(storage) / sizeof(arelent *) + 1);
    handle->xvec->read_dynamic_relocs(handle, relocs.data(), tables->dynamic.data());
  }
}

void walk_source_lines(oxl *handle, symbol_tables *tables) {
  // Prefers the static symbols, falls back to the dynamic ones, and passes null when there are
  // neither.
  asymbol **table = tables->count > 0           ? tables->symbols.data()
                    : tables->dynamic_count > 0 ? tables->dynamic.data()
                                                : nullptr;
  int sections = 0;
  for (asection *sec = handle->sections; sec != nullptr && sections < 16; sec = sec->next) {
    if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0) continue;
    // Only sections that occupy memory count towards the limit of 16.
    sections++;
    // Probes the start and the middle: a size of 0x30 gives 0 and 0x18, while a size of 0 or 1
    // gives 0 twice.
    for (oxl_vma offset : {oxl_vma{0}, sec->size / 2}) {
      const char *file = nullptr, *function = nullptr;
      unsigned line = 0, discriminator = 0;
      if (!handle->xvec->nearest_source_line(handle, table, sec, offset, &file, &function, &line,
                                           &discriminator))
        continue;
      for (int frames = 0; frames < 64; frames++)
        if (!handle->xvec->inlining_caller_info(handle, &file, &function, &line)) break;
    }
  }
}

}  // namespace fuzz
