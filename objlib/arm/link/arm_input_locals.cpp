// The local symbols of an ARM input, read once for the passes of a link
// that look at them.
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"

namespace {

// A failed whole read leaves the thread's error as it found it: the
// caller goes on to read the symbols it needs one by one.
void restore_error(oxl_error_type before) {
  if (oxl_last_error() == before) return;
  if (before == OXL_E_NONE) oxl_clear_thread_error();
  else oxl_set_error(before);
}

}  // namespace

const Elf_Internal_Sym *arm_input_local_symbols(oxl *input) {
  if (input == nullptr || !arm_is_arm_elf(input) || (input->flags & OXL_FILE_DYNAMIC) != 0) return nullptr;
  elf32_arm_file_data *data = elf32_arm_data(input);
  if (data->kept_locals_state == 1) return data->kept_local_symbols;
  if (data->kept_locals_state == 2) return nullptr;
  data->kept_locals_state = 2;
  elf_file_data *elf = elf_data(input);
  Elf_Internal_Shdr *hdr = &elf->symbol_table_header;
  const std::uint64_t sym_size = elf_class_of(input)->sym_size;
  const std::uint64_t count = hdr->sh_info;
  // A header that claims more locals than its table holds is left to the
  // readers of single symbols, which report what they cannot read.
  if (count == 0 || sym_size == 0 || count > hdr->sh_size / sym_size) return nullptr;
  const oxl_error_type before = oxl_last_error();
  auto *syms = static_cast<Elf_Internal_Sym *>(oxl_handle_alloc(input, count * sizeof(Elf_Internal_Sym)));
  if (syms == nullptr || oxl_elf_get_elf_syms(input, hdr, count, 0, syms, nullptr, nullptr) != syms) {
    restore_error(before);
    return nullptr;
  }
  data->kept_local_symbols = syms;
  data->kept_locals_state = 1;
  return syms;
}

const Elf_Internal_Sym *arm_input_kept_local_symbols(oxl *input) {
  if (input == nullptr || !arm_is_arm_elf(input) || (input->flags & OXL_FILE_DYNAMIC) != 0) return nullptr;
  const elf32_arm_file_data *data = elf32_arm_data(input);
  return data->kept_locals_state == 1 ? data->kept_local_symbols : nullptr;
}
