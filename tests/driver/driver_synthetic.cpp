// The synthetic subcommand: `synthetic FILE` lists, one a line, the
// symbols the file's target vector makes besides those of its symbol
// tables (for ARM programs the "@plt" symbol of each PLT entry): the
// value in hexadecimal, the section and the name.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/driver/driver.h"

namespace {

struct handle_closer {
  void operator()(oxl *handle) const { oxl_close_handle(handle); }
};

struct freer {
  void operator()(void *p) const { std::free(p); }
};

// One of the file's symbol tables; an empty one when the file has none.
bool read_table(oxl *handle, long (*storage_size)(oxl *), long (*read)(oxl *, asymbol **),
                std::unique_ptr<asymbol *[], freer> &table, long &count) {
  count = 0;
  const long storage = storage_size(handle);
  if (storage <= 0) return true;
  table.reset(static_cast<asymbol **>(std::malloc(static_cast<std::size_t>(storage))));
  if (!table) return false;
  count = read(handle, table.get());
  return count >= 0;
}

}  // namespace

int driver_synthetic(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '-') {
    driver_error(nullptr, "usage: oxl-driver synthetic FILE");
    return 1;
  }
  const char *path = argv[1];
  std::unique_ptr<oxl, handle_closer> handle(oxl_open_for_read(path, nullptr));
  if (!handle || !oxl_recognize_format(handle.get(), OXL_KIND_OBJECT)) {
    driver_library_error(path);
    return 1;
  }
  const oxl_target_ops *vec = handle->xvec;
  std::unique_ptr<asymbol *[], freer> symbols, dynamic_symbols;
  long symbol_count = 0, dynamic_count = 0;
  if (!read_table(handle.get(), vec->symtab_storage_size, vec->read_symbol_table, symbols, symbol_count) ||
      !read_table(handle.get(), vec->dynsym_storage_size, vec->read_dynamic_symbols, dynamic_symbols,
                  dynamic_count)) {
    driver_library_error(path);
    return 1;
  }
  asymbol *made = nullptr;
  const long count = vec->make_synthetic_symbols(handle.get(), symbol_count, symbols.get(), dynamic_count,
                                                 dynamic_symbols.get(), &made);
  std::unique_ptr<asymbol, freer> release(made);
  if (count < 0) {
    driver_library_error(path);
    return 1;
  }
  for (long i = 0; i < count; i++)
    std::printf("%08" PRIx64 " %s %s\n", static_cast<std::uint64_t>(made[i].value),
                made[i].section != nullptr ? made[i].section->name : "*none*", made[i].name);
  return 0;
}
