// The generic ELF32 back end: the class record of the 32-bit class, one
// back-end record that accepts any machine, and the two target vectors
// "elf32-little" and "elf32-big" built on them.

#include "objlib/elf/elf32_target_base.h"
#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

// Every relocation of a file of unknown machine gets this description.
constexpr reloc_howto_type kUnknownHowto = [] {
  reloc_howto_type h{};
  h.reloc_number = 0;
  h.overflow_rule = OVERFLOW_NOT_CHECKED;
  h.reloc_name = "UNKNOWN";
  return h;
}();

long load_symbols(oxl *handle, asymbol **result, bool dynamic) { return elf32_load_symbol_table(handle, result, dynamic); }

}  // namespace

bool elf32_generic_rela_howto(oxl *, arelent *rel, Elf_Internal_Rela *) {
  rel->howto = &kUnknownHowto;
  return true;
}

bool elf32_generic_rel_howto(oxl *, arelent *rel, Elf_Internal_Rela *) {
  rel->howto = &kUnknownHowto;
  return true;
}

void elf32_generic_note_reloc_section(oxl *handle, asection *sec, void *failed) {
  if ((sec->flags & SEC_HAS_RELOCS) == 0) return;
  _oxl_emit_message("%pB: relocations in generic ELF (EM: %d)", handle, static_cast<int>(elf_data(handle)->header.machine));
  oxl_set_error(OXL_E_WRONG_FORMAT);
  *static_cast<bool *>(failed) = true;
}

// A machine whose relocations cannot be interpreted cannot be linked; an
// input without relocations goes to the ELF linker's symbol input.
bool elf32_generic_add_symbols(oxl *handle, oxl_link_info *info) {
  bool failed = false;
  oxl_map_over_sections(handle, elf32_generic_note_reloc_section, &failed);
  if (failed) return false;
  return oxl_elf_take_input_symbols(handle, info);
}

extern const elf_class_info elf32_generic_class_info = {
    52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, ELFCLASS32, EV_CURRENT,
    elf32_write_program_headers,      // write_program_headers
    elf32_write_headers,              // write_headers
    elf32_digest_contents,            // digest_contents
    oxl_elf32_write_relocs,           // write_reloc_section
    oxl_elf32_symbol_from_external,   // read_symbol
    oxl_elf32_swap_symbol_out,        // write_symbol
    elf32_load_reloc_table,           // load_relocs
    load_symbols,                     // load_symbols
    elf32_dyn_from_external,          // read_dynamic_entry
    elf32_dyn_to_external,            // write_dynamic_entry
    elf32_rel_from_external,          // read_rel
    elf32_rel_to_external,            // write_rel
    elf32_rela_from_external,         // read_rela
    elf32_rela_to_external,           // write_rela
};

namespace {

constexpr elf_backend_data make_generic_backend() {
  elf_backend_data b = elf32_backend_base();
  b.architecture = OXL_ARCH_UNKNOWN;
  b.private_data_id = 44;
  b.os_variant = 0;
  b.e_machine_value = EM_NONE;
  b.ei_osabi_value = 0;
  b.page_size_max = b.page_size_min = b.page_size_common = 1;
  b.load_align = 0;
  b.howto_from_rela = elf32_generic_rela_howto;
  b.howto_from_rel = elf32_generic_rel_howto;
  b.class_info = &elf32_generic_class_info;
  b.dynamic_reloc_class = _oxl_elf_plain_reloc_class;
  b.got_header_bytes = 0;
  b.flag_bits = 0x01184038;
  return b;
}

}  // namespace

extern const elf_backend_data elf32_generic_backend_data = make_generic_backend();

namespace {

// Outputs of the generic vectors are written by the generic final link.
constexpr oxl_target_ops make_generic_vec(const char *name, oxl_byte_order order,
                                          const oxl_target_ops *other) {
  oxl_target_ops t = elf32_vector_base(name, order, 2, other, &elf32_generic_backend_data);
  t.perform_final_link = _oxl_generic_perform_final_link;
  t.provide_start_stop_symbol = _oxl_generic_provide_start_stop_symbol;
  t.make_synthetic_symbols = _oxl_elf_make_plt_symbols;
  return t;
}

}  // namespace

extern const oxl_target_ops elf32_le_vec = make_generic_vec("elf32-little", OXL_ENDIAN_LITTLE, &elf32_be_vec);
extern const oxl_target_ops elf32_be_vec = make_generic_vec("elf32-big", OXL_ENDIAN_BIG, &elf32_le_vec);
