// Creation of the per-file ELF record that hangs off every ELF handle.

#include <cstddef>

#include "objlib/elf/elf_support.h"

// Back ends embed elf_file_data first in a larger record and pass its size;
// a smaller size would hand out a record whose standard fields overrun it,
// so such a request fails instead of being served.
bool oxl_elf_new_private_data(oxl *handle, std::size_t size) {
  if (size < sizeof(elf_file_data)) {
    _oxl_report_assertion("elf", __LINE__);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  auto *data = static_cast<elf_file_data *>(oxl_handle_alloc_zeroed(handle, size));
  if (data == nullptr) return false;
  handle->format_data = data;
  const elf_backend_data *bed = elf_backend_of(handle);
  data->elf_flags = (data->elf_flags & ~ELF_FLAGS_OBJECT_ID_MASK) | (bed->private_data_id & ELF_FLAGS_OBJECT_ID_MASK);
  if (handle->state.direction != OXL_ACCESS_READ) {
    auto *out = static_cast<elf_output_state *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_output_state)));
    if (out == nullptr) return false;
    out->program_header_size = -1;
    data->output_state = out;
  }
  return true;
}

bool oxl_elf_init_object(oxl *handle) { return oxl_elf_new_private_data(handle, sizeof(elf_file_data)); }

// The vector's own object initialiser runs so that a back end's larger
// record is made for cores too.
bool oxl_elf_init_core(oxl *handle) {
  if (!handle->xvec->init_format_data[OXL_KIND_OBJECT](handle)) return false;
  auto *core = static_cast<elf_core_info *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_core_info)));
  if (core == nullptr) return false;
  elf_data(handle)->core_info = core;
  return true;
}
