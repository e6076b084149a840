// The function that covers an address, found in an ELF symbol table: the
// fallback for function names the debug information does not give.
#include "objlib/dwarf/dwarf_readers.h"
#include "objlib/elf/elf_support.h"

namespace {

// Finds the function symbol for a code offset by one pass over the symbol table, keeping the best
// candidate so far in a record that hangs off the handle. That record is also the cache: a later
// query in the same section that falls inside the remembered function skips the pass. Symbol
// extents come from the backend's size function or a common default, and ties at one start offset
// go to the better described symbol.
struct function_cache {
  asection *section;
  asymbol *function;
  const char *filename;
  oxl_size_type code_size;
  oxl_vma code_offset;
};

// The low four bits of st_info hold the ELF symbol type, where 0 means that no type was given.
bool typed(const asymbol *sym) {
  return (reinterpret_cast<const elf_symbol_record *>(sym)->internal_elf_sym.st_info & 0xf) != 0;
}

// Among two symbols at the same code offset that both cover OFFSET, the
// better description of the function there.
bool better_fit(const asymbol *sym, oxl_size_type size, const asymbol *best, oxl_size_type best_size) {
  bool sym_fn = (sym->flags & SYM_FUNCTION) != 0;
  bool best_fn = (best->flags & SYM_FUNCTION) != 0;
  // The function flag outranks a type, and a type outranks size. With both equal the smaller
  // extent wins as the tighter description, and an exact tie keeps the earlier symbol.
  if (sym_fn != best_fn) return sym_fn;
  if (typed(sym) && !typed(best)) return true;
  if (typed(best) && !typed(sym)) return false;
  return size < best_size;
}

}  // namespace

asymbol *_oxl_elf_function_from_symbols(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                                        const char **filename, const char **functionname) {
  if (symbols == nullptr || handle == nullptr || handle->xvec->flavour != OXL_FLAVOUR_ELF || handle->format_data == nullptr)
    return nullptr;
  elf_file_data *elf = oxl_elf_data(handle);
  auto *cache = static_cast<function_cache *>(elf->function_cache);
  if (cache == nullptr) {
    cache = static_cast<function_cache *>(oxl_handle_alloc_zeroed(handle, sizeof(function_cache)));
    if (cache == nullptr) return nullptr;
    elf->function_cache = cache;
  }

  bool hit = cache->section == section && cache->function != nullptr && cache->function->value <= offset &&
             offset < cache->function->value + cache->code_size;
  if (!hit) {
    *cache = function_cache{};
    cache->section = section;
    const elf_backend_data *bed = static_cast<const elf_backend_data *>(handle->xvec->format_backend_data);
    auto size_of = bed != nullptr && bed->function_symbol_size != nullptr ? bed->function_symbol_size
                                                                          : _oxl_elf_function_extent;
    enum { nothing_seen, symbol_seen, file_after_symbol_seen } state = nothing_seen;
    const asymbol *file = nullptr;
    for (asymbol **p = symbols; *p != nullptr; p++) {
      asymbol *sym = *p;
      if ((sym->flags & SYM_FILE) != 0) {
        file = sym;
        if (state == symbol_seen) state = file_after_symbol_seen;
        continue;
      }
      if (state == nothing_seen) state = symbol_seen;
      oxl_vma code_off = 0;
      oxl_size_type size = size_of(sym, section, &code_off);
      if (size == 0) continue;
      asymbol *best = cache->function;
      // Example: with offset 0x110 and a best symbol at 0x100 of size 0x80, a symbol at 0x140 cuts
      // the size to 0x40.
      oxl_vma best_end = cache->code_offset + cache->code_size;
      if (best != nullptr && code_off > offset && code_off > cache->code_offset && code_off < best_end) {
        // A later function starts inside the best one: it ends there.
        cache->code_size = code_off - cache->code_offset;
        continue;
      }
      if (code_off > offset) continue;
      bool take;
      if (best == nullptr || code_off > cache->code_offset) {
        take = true;
      } else if (code_off < cache->code_offset) {
        take = false;
      } else if (best_end <= offset) {
        // The best one stops short of OFFSET, so an alias at the same start replaces it only by
        // reaching further.
        take = size > cache->code_size;
      } else {
        take = offset < code_off + size && better_fit(sym, size, best, cache->code_size);
      }
      if (!take) continue;
      cache->function = sym;
      cache->code_size = size;
      cache->code_offset = code_off;
      cache->filename = nullptr;
      // Local symbols follow their own file symbol, while globals come after all locals. With a.c,
      // local f, b.c, local g, global main, f gets a.c and g gets b.c, but main gets no file name.
      // A sole file symbol at the front serves globals too.
      if (file != nullptr && ((sym->flags & SYM_LOCAL) != 0 || state != file_after_symbol_seen))
        cache->filename = file->name;
    }
  }
  if (cache->function == nullptr) return nullptr;
  if (filename != nullptr) *filename = cache->filename;
  if (functionname != nullptr) *functionname = cache->function->name;
  return cache->function;
}
