// What every ELF32 target starts from: a back-end record with the generic
// ELF hooks, and a vector whose slots read ELF objects, core files and
// archives, their sections, symbols, source lines, relocations, groups and
// dynamic tables, and link through the generic operations.  A back end sets
// its machine and its own hooks over these, so that its differences from
// generic ELF are all that its vectors spell out.
#pragma once

#include <cstdint>

#include "objlib/elf/elf_core.h"
#include "objlib/elf/elf_support.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/core/target_template.h"
#include "oxl_archive.h"
#include "oxl_link.h"

// Returns the record by value so that a back end can change its copy and still build a
// compile-time constant, as make_generic_backend does. The machine number, page sizes, relocation
// lookups and class_info are not set here and must come from the caller.
constexpr elf_backend_data elf32_backend_base() {
  elf_backend_data b{};
  b.section_data_size = sizeof(elf_section_private);
  b.dyn_created_section_flags = 0x104103;
  b.make_section_for_header = _oxl_elf_section_from_header;
  b.special_section_attrs = _oxl_elf_special_section_attrs;
  b.make_section_for_segment = _oxl_elf_section_from_segment;
  b.function_type_test = _oxl_elf_function_symbol_type;
  b.function_symbol_size = _oxl_elf_function_extent;
  b.os_section_fields_copy = _oxl_elf_os_fields_copy;
  b.link_order_error_report = _oxl_emit_message;
  b.attributes_section_type = SHT_GNU_ATTRIBUTES;
  // These three handle one kind of data at setup, on input and on output. A back end that replaces
  // one should check that it still agrees with the other two.
  b.secondary_relocs_init = _oxl_elf_secondary_relocs_setup;
  b.secondary_relocs_read = _oxl_elf_secondary_relocs_load;
  b.secondary_relocs_write = _oxl_elf_secondary_relocs_emit;
  b.archive_member_symbol_find = elf_lookup_archive_map_name;
  b.reloc_vectors_compatible = _oxl_elf_same_vector_relocs;
  b.as_needed_event = _oxl_elf_report_as_needed;
  b.indirect_symbol_copy = _oxl_elf_move_indirect_symbol_data;
  b.symbol_make_local = _oxl_elf_make_symbol_local;
  b.section_dynsym_omitted = _oxl_elf_section_symbol_not_dynamic_default;
  b.version_dependency_add = _oxl_elf_require_relr_libc_version;
  b.hash_section_included = _oxl_elf_symbol_goes_in_hash_default;
  b.relocs_output = _oxl_elf_write_output_relocs;
  b.discarded_symbol_action = _oxl_elf_discarded_reloc_policy_default;
  // The test, the index and the section describe the same common symbols. A back end with a
  // further common index has to consider all three hooks together.
  b.common_symbol_test = _oxl_elf_is_common_index;
  b.common_section_number = _oxl_elf_common_index_default;
  b.common_section_get = _oxl_elf_common_section_default;
  b.got_entry_bytes = _oxl_elf_got_entry_size_default;
  b.link_properties_prepare = _oxl_elf_link_prepare_properties;
  b.write_finish = _oxl_elf_write_finish_default;
  b.headers_adjust = _oxl_elf_adjust_headers_default;
  b.file_header_fill = _oxl_elf_fill_file_header;
  b.reloc_section_target = _oxl_elf_reloc_section_target;
  b.unwind_pointer_size = _oxl_elf_eh_frame_pointer_size_default;
  // One default answers both pc-relative questions, but they are separate hooks: changing the
  // answer for unwind pointers leaves the one for LSDA pointers as it was.
  b.unwind_pcrel_ok = _oxl_elf_eh_relative_allowed_default;
  b.unwind_lsda_pcrel_ok = _oxl_elf_eh_relative_allowed_default;
  b.unwind_address_encode = _oxl_elf_eh_encode_address_default;
  b.gc_roots_mark = elf_gc_keep_listed_symbols;
  b.gc_exported_mark = elf_gc_keep_dynamically_referenced;
  b.gc_reloc_section = _oxl_elf_gc_reloc_target_default;
  b.gc_more_sections_mark = _oxl_elf_gc_keep_extra_sections;
  // An alignment of 1 asks for nothing beyond byte alignment.
  b.static_tls_align = 1;
  b.stack_segment_align = 16;
  b.strtab_flags = 0;
  // Runs after the assignments above, so a hook that it sets replaces one set earlier in this
  // function.
  oxl_fill_elf_core_hooks(b);
  return b;
}

// Builds a vector by overwriting the slots of an inert one. The back-end record is held by
// address, so it must live as long as the vector. The twin is passed by address too, which lets
// two vectors name each other, as elf32_le_vec and elf32_be_vec do.
constexpr oxl_target_ops elf32_vector_base(const char *name, oxl_byte_order order, std::uint8_t priority,
                                           const oxl_target_ops *twin, const elf_backend_data *backend) {
  // This must come first: it fills the whole vector, and a slot that nothing below assigns keeps
  // its inert entry.
  oxl_target_ops t =
      oxl_make_inert_target(name, OXL_FLAVOUR_ELF, order, 0xcec1ff, 0x3c1a13f, '/', 15, priority, twin);
  t.probe_format[OXL_KIND_OBJECT] = oxl_elf32_recognize_object;
  t.init_format_data[OXL_KIND_OBJECT] = oxl_elf_init_object;
  t.init_format_data[OXL_KIND_CORE] = oxl_elf_init_core;
  t.refresh_index_timestamp = _oxl_answer_true;
  t.write_output[OXL_KIND_OBJECT] = _oxl_elf_write_object;
  t.write_output[OXL_KIND_CORE] = _oxl_elf_write_core;

  t.drop_cached_info = _oxl_elf_release_cached_info;
  t.on_new_section = _oxl_elf_on_new_section;
  t.read_section_contents = _oxl_generic_get_section_contents;

  // The caller sizes its buffer from the first slot and has the second fill it. A replacement for
  // either must keep the reported size large enough for what the reader stores.
  t.symtab_storage_size = _oxl_elf_symtab_storage;
  t.read_symbol_table = _oxl_elf_read_symbols;
  t.new_symbol = _oxl_elf_alloc_symbol;
  t.symbol_info = _oxl_elf_symbol_info;
  t.symbol_version_text = _oxl_elf_symbol_version_text;
  t.is_local_label = _oxl_elf_is_local_label;
  t.is_special_symbol = _oxl_answer_false;
  t.print_symbol_entry = _oxl_elf_print_symbol_entry;
  t.symbol_line_numbers = _oxl_elf_get_lineno;
  t.nearest_source_line = _oxl_elf_lookup_source_line;
  t.nearest_source_line_alt = _oxl_elf_lookup_source_line_alt;
  t.symbol_source_line = _oxl_elf_symbol_source_line;
  t.inlining_caller_info = _oxl_elf_inliner_info;
  t.new_debug_symbol = _oxl_symless_new_debug_symbol;
  // The second slot interprets the records that the first one returns, so the two have to be
  // replaced as a pair.
  t.read_compact_symbols = _oxl_generic_read_compact_symbols;
  t.compact_symbol_to_symbol = _oxl_generic_compact_symbol_to_symbol;

  t.relocs_storage_size = _oxl_elf_relocs_storage;
  t.read_section_relocs = _oxl_elf_collect_section_relocs;
  t.set_section_relocs = _oxl_generic_set_section_relocs;
  t.howto_for_code = _oxl_generic_howto_for_code;

  t.relocated_section_contents = _oxl_generic_relocated_section_contents;
  t.relax_one_section = _oxl_generic_relax_one_section;
  // The link slots from here on mix generic and ELF operations. A back end that links through its
  // own hash table must also replace the slots that work on that table. perform_final_link is not
  // assigned in this function; make_generic_vec sets it itself.
  t.new_link_hash_table = _oxl_generic_new_link_hash_table;
  // This default fails with OXL_E_WRONG_FORMAT as soon as a section has SEC_HAS_RELOCS set. A back
  // end that understands its relocations must replace it, or its ordinary object files cannot be
  // linked.
  t.add_link_symbols = elf32_generic_add_symbols;
  t.symbols_only_input = _oxl_generic_symbols_only_input;
  t.copy_hash_symbol_type = _oxl_generic_copy_hash_symbol_type;
  t.may_split_section = _oxl_generic_may_split_section;
  t.merge_like_sections = _oxl_generic_merge_like_sections;
  t.allocate_common_symbol = _oxl_generic_allocate_common_symbol;
  t.check_link_relocs = _oxl_elf_scan_relocs_for_link;
  t.collect_unused_sections = oxl_elf_collect_unused_sections;
  t.handle_duplicate_section = _oxl_elf_handle_duplicate_section;
  t.match_section_flags = oxl_elf_match_section_flags;
  t.hide_link_symbol = _oxl_elf_hide_symbol_for_script;

  t.print_private_file_data = _oxl_elf_print_file_data;
  t.copy_private_file_data = _oxl_elf_copy_file_data;
  t.init_output_section_data = _oxl_elf_init_output_section;
  t.copy_private_section_fields = _oxl_elf_copy_section_fields;
  t.copy_private_symbol_fields = _oxl_elf_copy_symbol_fields;
  t.copy_private_headers = _oxl_elf_copy_headers;

  t.set_architecture = _oxl_elf_choose_architecture;
  t.write_section_contents = _oxl_elf_store_section_contents;
  t.header_size = _oxl_elf_headers_size;

  t.is_section_group = elf_section_in_group;
  t.section_group_name = elf_section_group_signature;
  t.discard_section_group = _oxl_generic_discard_section_group;

  // The dynamic symbols and relocations follow the same pattern as the static ones: ask for the
  // storage size, then read.
  t.dynsym_storage_size = _oxl_elf_dynsym_storage;
  t.read_dynamic_symbols = _oxl_elf_read_dynamic_symbols;
  t.dynreloc_storage_size = _oxl_elf_dynrelocs_storage;
  t.read_dynamic_relocs = _oxl_elf_read_dynamic_relocs;

  // Ties the vector to its record, so several vectors, such as one for each byte order, can share
  // one set of hooks.
  t.format_backend_data = backend;
  // The fill steps come last, so their slots win over those assigned above. A back end must make
  // its own changes after this function returns, as make_generic_vec does.
  oxl_fill_archive_read_slots(t);
  oxl_fill_archive_write_slots(t);
  oxl_fill_elf_core_slots(t);
  return t;
}
