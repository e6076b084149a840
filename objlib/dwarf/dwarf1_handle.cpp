// The DWARF 1 reader bound to ELF handles: its state hangs off the
// handle's ELF data and its two sections come through the debug-section
// fetch.
#include <cstdlib>
#include <new>

#include "objlib/dwarf/dwarf1_reader.h"
#include "objlib/dwarf/dwarf_readers.h"
#include "objlib/elf/elf_support.h"

#include "oxl_link.h"

namespace {

// Reads a whole DWARF 1 section, relocated in relocatable objects.
bool read_dwarf1_section(oxl *handle, asection *sec, asymbol **symbols, std::uint8_t **data, std::uint64_t *size) {
  // A section with no bytes in the file is refused before any read, just like one that was not
  // found, so callers handle both through the same false.
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0) return false;
  oxl_size_type amt = oxl_section_readable_size(handle, sec);
  // The buffer passes to the caller through data. Both callers store it in the dwarf1_debug, whose
  // destructor gives it to free.
  oxl_byte *buf = oxl_read_section_relocated(handle, sec, nullptr, symbols);
  if (buf == nullptr) return false;
  *data = buf;
  *size = amt;
  return true;
}

// Called by read_rows the first time a unit needs its rows. It uses the symbols kept from the
// first lookup, so that table must still be alive then.
bool load_line(dwarf1_debug *state, std::uint8_t **data, std::uint64_t *size) {
  auto *handle = static_cast<oxl *>(state->handle);
  return read_dwarf1_section(handle, oxl_find_section(handle, ".line"), static_cast<asymbol **>(state->symbols), data,
                             size);
}

const dwarf1_env_ops handle_env = {load_line};

}  // namespace

bool _oxl_dwarf1_lookup_source_line(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                                    const char **filename, const char **functionname, unsigned int *line) {
  *filename = nullptr;
  *functionname = nullptr;
  *line = 0;
  elf_file_data *elf = oxl_elf_data(handle);
  if (elf == nullptr || section == nullptr) return false;
  auto *state = static_cast<dwarf1_debug *>(elf->dwarf1_state);
  if (state == nullptr) {
    state = new (std::nothrow) dwarf1_debug;
    if (state == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    // The state is attached before anything is loaded, so a failed load is remembered through
    // unusable and not repeated on each lookup.
    elf->dwarf1_state = state;
    state->env = &handle_env;
    state->handle = handle;
    state->symbols = symbols;
    state->big_endian = handle->xvec->byteorder == OXL_ENDIAN_BIG;
    if (!read_dwarf1_section(handle, oxl_find_section(handle, ".debug"), symbols, &state->debug_data,
                             &state->debug_size)) {
      // Without a readable ".debug" every later call answers at once.
      state->unusable = true;
      return false;
    }
  }
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned l = 0;
  // Units hold absolute addresses, so the section's vma is added first: vma 0x1000 and offset 0x20
  // look up 0x1020.
  bool found = dwarf1_find_address(state, section->vma + offset, &file, &function, &l);
  *filename = file;
  *functionname = function;
  *line = l;
  return found;
}

// Names handed out by earlier lookups point into the buffers freed here, so they end with the
// state. Clearing the slot makes a second call harmless.
void _oxl_dwarf1_release_info(oxl *, void **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  delete static_cast<dwarf1_debug *>(*slot);
  *slot = nullptr;
}
