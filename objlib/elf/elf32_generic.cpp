// The generic ELF32 back end: the class record of the 32-bit class, one
// back-end record that accepts any machine, and the two target vectors
// "elf32-little" and "elf32-big" built on them.

#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"
#include "objlib/target_template.h"
#include "oxl_archive.h"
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

long load_symbols(oxl *abfd, asymbol **result, bool dynamic) { return elf32_load_symbol_table(abfd, result, dynamic); }

}  // namespace

bool elf32_generic_rela_howto(oxl *, arelent *rel, Elf_Internal_Rela *) {
  rel->howto = &kUnknownHowto;
  return true;
}

bool elf32_generic_rel_howto(oxl *, arelent *rel, Elf_Internal_Rela *) {
  rel->howto = &kUnknownHowto;
  return true;
}

void elf32_generic_note_reloc_section(oxl *abfd, asection *sec, void *failed) {
  if ((sec->flags & SEC_HAS_RELOCS) == 0) return;
  _oxl_emit_message("%pB: relocations in generic ELF (EM: %d)", abfd, static_cast<int>(elf_data(abfd)->header.machine));
  oxl_set_error(OXL_E_WRONG_FORMAT);
  *static_cast<bool *>(failed) = true;
}

// A machine whose relocations cannot be interpreted cannot be linked; an
// input without relocations goes to the ELF linker's symbol input.
bool elf32_generic_add_symbols(oxl *abfd, oxl_link_info *info) {
  bool failed = false;
  oxl_map_over_sections(abfd, elf32_generic_note_reloc_section, &failed);
  if (failed) return false;
  if (oxl_elf_take_input_symbols == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  return oxl_elf_take_input_symbols(abfd, info);
}

extern const elf_class_info elf32_generic_class_info = {
    52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, ELFCLASS32, EV_CURRENT,
    nullptr,                          // write_program_headers
    nullptr,                          // write_headers
    nullptr,                          // digest_contents
    nullptr,                          // write_reloc_section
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
  elf_backend_data b{};
  b.architecture = OXL_ARCH_UNKNOWN;
  b.private_data_id = 44;
  b.os_variant = 0;
  b.e_machine_value = EM_NONE;
  b.ei_osabi_value = 0;
  b.page_size_max = b.page_size_min = b.page_size_common = 1;
  b.load_align = 0;
  b.dyn_created_section_flags = 0x104103;
  b.howto_from_rela = elf32_generic_rela_howto;
  b.howto_from_rel = elf32_generic_rel_howto;
  b.make_section_for_header = _oxl_elf_section_from_header;
  b.special_section_attrs = _oxl_elf_special_section_attrs;
  b.make_section_for_segment = _oxl_elf_section_from_segment;
  b.function_type_test = _oxl_elf_function_symbol_type;
  b.function_symbol_size = _oxl_elf_function_extent;
  b.os_section_fields_copy = _oxl_elf_os_fields_copy;
  b.link_order_error_report = _oxl_emit_message;
  b.class_info = &elf32_generic_class_info;
  b.got_header_bytes = 0;
  b.attributes_section_type = SHT_GNU_ATTRIBUTES;
  b.secondary_relocs_init = _oxl_elf_secondary_relocs_setup;
  b.secondary_relocs_read = _oxl_elf_secondary_relocs_load;
  b.secondary_relocs_write = _oxl_elf_secondary_relocs_emit;
  b.static_tls_align = 1;
  b.stack_segment_align = 16;
  b.strtab_flags = 0;
  b.flag_bits = 0x01184038;
  oxl_fill_elf_core_hooks(b);
  return b;
}

}  // namespace

extern const elf_backend_data elf32_generic_backend_data = make_generic_backend();

namespace {

constexpr oxl_target_ops make_generic_vec(const char *name, oxl_byte_order order, const oxl_target_ops *other) {
  oxl_target_ops t = oxl_make_inert_target(name, OXL_FLAVOUR_ELF, order, 0xcec1ff, 0x3c1a13f, '/', 15, 2, other);
  t.probe_format[OXL_KIND_OBJECT] = oxl_elf32_recognize_object;
  t.init_format_data[OXL_KIND_OBJECT] = oxl_elf_init_object;
  t.init_format_data[OXL_KIND_CORE] = oxl_elf_init_core;
  oxl_fill_archive_read_slots(t);
  t.refresh_index_timestamp = _oxl_answer_true;
  t.drop_cached_info = _oxl_elf_release_cached_info;
  t.on_new_section = _oxl_elf_on_new_section;
  t.read_section_contents = _oxl_generic_get_section_contents;
  t.symtab_storage_size = _oxl_elf_symtab_storage;
  t.read_symbol_table = _oxl_elf_read_symbols;
  t.new_symbol = _oxl_elf_alloc_symbol;
  t.symbol_info = _oxl_elf_symbol_info;
  t.symbol_version_text = _oxl_elf_symbol_version_text;
  t.is_local_label = _oxl_elf_is_local_label;
  t.is_special_symbol = _oxl_answer_false;
  t.symbol_line_numbers = _oxl_elf_get_lineno;
  t.nearest_source_line = _oxl_elf_lookup_source_line;
  t.nearest_source_line_alt = _oxl_elf_lookup_source_line_alt;
  t.symbol_source_line = _oxl_elf_symbol_source_line;
  t.inlining_caller_info = _oxl_elf_inliner_info;
  t.new_debug_symbol = _oxl_symless_new_debug_symbol;
  t.read_compact_symbols = _oxl_generic_read_compact_symbols;
  t.compact_symbol_to_symbol = _oxl_generic_compact_symbol_to_symbol;
  t.relocs_storage_size = _oxl_elf_relocs_storage;
  t.read_section_relocs = _oxl_elf_collect_section_relocs;
  t.set_section_relocs = _oxl_generic_set_section_relocs;
  t.howto_for_code = _oxl_generic_howto_for_code;
  t.relocated_section_contents = _oxl_generic_relocated_section_contents;
  t.relax_one_section = _oxl_generic_relax_one_section;
  t.new_link_hash_table = _oxl_generic_new_link_hash_table;
  t.symbols_only_input = _oxl_generic_symbols_only_input;
  t.copy_hash_symbol_type = _oxl_generic_copy_hash_symbol_type;
  t.merge_like_sections = _oxl_generic_merge_like_sections;
  t.set_architecture = _oxl_elf_choose_architecture;
  t.write_section_contents = _oxl_elf_store_section_contents;
  t.header_size = _oxl_elf_headers_size;
  t.is_section_group = elf_section_in_group;
  t.section_group_name = elf_section_group_signature;
  t.discard_section_group = _oxl_generic_discard_section_group;
  t.dynsym_storage_size = _oxl_elf_dynsym_storage;
  t.read_dynamic_symbols = _oxl_elf_read_dynamic_symbols;
  t.dynreloc_storage_size = _oxl_elf_dynrelocs_storage;
  t.read_dynamic_relocs = _oxl_elf_read_dynamic_relocs;
  t.add_link_symbols = elf32_generic_add_symbols;
  t.format_backend_data = &elf32_generic_backend_data;
  oxl_fill_archive_read_slots(t);
  oxl_fill_elf_core_slots(t);
  return t;
}

}  // namespace

extern const oxl_target_ops elf32_le_vec = make_generic_vec("elf32-little", OXL_ENDIAN_LITTLE, &elf32_be_vec);
extern const oxl_target_ops elf32_be_vec = make_generic_vec("elf32-big", OXL_ENDIAN_BIG, &elf32_le_vec);
