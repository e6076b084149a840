// The import library a link may write beside its output: an object of the
// output's target and machine whose only contents are the output's
// exported symbols, each as an absolute symbol at its final address.
#include <cstdlib>
#include <cstring>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// Frees only the pointer array, not the symbols it points at, so each early return in
// elf_write_import_library releases the array without its own cleanup.
struct symbol_array_owner {
  asymbol **symbols = nullptr;
  ~symbol_array_owner() { std::free(symbols); }
};

// A refused architecture is tolerated only when the output's target was not defaulted and the
// import library already reports the same architecture; a machine number it does not accept is
// then no failure.
bool take_output_identity(oxl *output, oxl *implib) {
  if (!oxl_make_format(implib, OXL_KIND_OBJECT)) return false;
  if (!oxl_store_entry_address(implib, 0) ||
      !oxl_change_file_flags(implib, output->flags & ~(OXL_FILE_HAS_RELOCS | OXL_FILE_EXECUTABLE)))
    return false;
  const int arch = oxl_handle_arch(output);
  if (!implib->xvec->set_architecture(implib, arch, oxl_handle_mach(output)) &&
      (output->state.target_defaulted || oxl_handle_arch(implib) != arch))
    return false;
  return true;
}

}  // namespace

// A failure at any step before the close leaves info->import_library set, so the handle still
// belongs to the link; once cleared, it must not be used again.
bool elf_write_import_library(oxl *output, oxl_link_info *info) {
  oxl *implib = info->import_library;
  if (implib == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (!take_output_identity(output, implib)) return false;

  // A size in bytes for the pointer array, not a symbol count; negative means failure, and the
  // count comes from the read below.
  const long storage = output->xvec->symtab_storage_size(output);
  if (storage < 0) return false;
  symbol_array_owner owner;
  owner.symbols = static_cast<asymbol **>(oxl_heap_alloc(static_cast<oxl_size_type>(storage)));
  if (owner.symbols == nullptr) return false;
  const long count = output->xvec->read_symbol_table(output, owner.symbols);
  if (count < 0) return false;

  if (!output->xvec->copy_private_headers(output, implib)) return false;

  const elf_backend_data *bed = elf_backend_of(output);
  // Either filter leaves the symbols it keeps at the front of owner.symbols, and only those first
  // entries are read from here on.
  const unsigned kept =
      bed->implib_symbols_filter != nullptr
          ? bed->implib_symbols_filter(output, info, owner.symbols, static_cast<unsigned>(count))
          : _oxl_elf_keep_defined_globals(output, info, owner.symbols,
                                          static_cast<unsigned>(count));
  if (kept == 0) {
    oxl_set_error(OXL_E_SYMBOLS_ABSENT);
    _oxl_emit_message("%pB: no symbol found for import library", implib);
    return false;
  }

  // Allocated on the import library's handle, as are the records, so they outlive owner's array;
  // the extra slot holds the terminating null.
  auto **copies =
      static_cast<asymbol **>(oxl_handle_alloc(implib, (kept + 1) * sizeof(asymbol *)));
  if (copies == nullptr) return false;
  for (unsigned i = 0; i < kept; i++) {
    const auto *from = reinterpret_cast<const elf_symbol_record *>(owner.symbols[i]);
    auto *to = static_cast<elf_symbol_record *>(oxl_handle_alloc(implib, sizeof(elf_symbol_record)));
    if (to == nullptr) return false;
    std::memcpy(to, from, sizeof *to);
    // Taken from the source record, because the copy's section is about to become the absolute
    // one. A value of 0x10 in a section at 0x4000 becomes 0x4010; without a section the base is 0.
    const oxl_vma base = from->symbol.section != nullptr ? from->symbol.section->vma : 0;
    to->symbol.owner = implib;
    to->symbol.section = oxl_abs_section_ptr;
    to->symbol.value += base;
    to->internal_elf_sym.st_shndx = SHN_ABS;
    to->internal_elf_sym.st_value += base;
    copies[i] = &to->symbol;
  }
  copies[kept] = nullptr;
  if (!oxl_assign_output_symbols(implib, copies, kept)) return false;

  if (!output->xvec->copy_private_file_data(output, implib)) return false;
  // Closing releases the handle whatever its result: the link no longer
  // holds it.
  info->import_library = nullptr;
  return oxl_close_handle(implib);
}
