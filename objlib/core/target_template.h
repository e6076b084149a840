// A complete target vector whose every slot is callable and answers as a
// format without any feature would: probes say "file in wrong format",
// operations that need the format refuse with "invalid operation". Vectors
// that are not built yet, and test registries, start from it and replace
// the slots they care about.
#pragma once

#include "oxl.h"
#include "oxl_archive.h"

// The byte-swap slots, of data and of headers, for one byte order; any
// order but big-endian gets the little-endian ones.
constexpr void oxl_set_byte_order_slots(oxl_target_ops &t, oxl_byte_order order) {
  // Each line gives a data slot and its hdr_ twin the same function. A format whose headers are
  // stored in another order than its data has to replace the hdr_ slots after this call.
  if (order == OXL_ENDIAN_BIG) {
    t.get_u64 = t.hdr_get_u64 = oxl_load_be64;
    t.get_s64 = t.hdr_get_s64 = oxl_load_be64_signed;
    t.put_64 = t.hdr_put_64 = oxl_store_be64;
    t.get_u32 = t.hdr_get_u32 = oxl_load_be32;
    t.get_s32 = t.hdr_get_s32 = oxl_load_be32_signed;
    t.put_32 = t.hdr_put_32 = oxl_store_be32;
    t.get_u16 = t.hdr_get_u16 = oxl_load_be16;
    t.get_s16 = t.hdr_get_s16 = oxl_load_be16_signed;
    t.put_16 = t.hdr_put_16 = oxl_store_be16;
  } else {
    t.get_u64 = t.hdr_get_u64 = oxl_load_le64;
    t.get_s64 = t.hdr_get_s64 = oxl_load_le64_signed;
    t.put_64 = t.hdr_put_64 = oxl_store_le64;
    t.get_u32 = t.hdr_get_u32 = oxl_load_le32;
    t.get_s32 = t.hdr_get_s32 = oxl_load_le32_signed;
    t.put_32 = t.hdr_put_32 = oxl_store_le32;
    t.get_u16 = t.hdr_get_u16 = oxl_load_le16;
    t.get_s16 = t.hdr_get_s16 = oxl_load_le16_signed;
    t.put_16 = t.hdr_put_16 = oxl_store_le16;
  }
}

// Fills a vector slot by slot and returns it by value. Being constexpr, it can initialise a
// constant vector, and a caller that needs a few real slots can assign them in its own copy
// afterwards.
constexpr oxl_target_ops oxl_make_inert_target(const char *name, oxl_flavour flavour,
                                               oxl_byte_order order, flagword object_flags,
                                               flagword section_flags, char ar_pad,
                                               std::uint8_t ar_max_namelen,
                                               std::uint8_t match_priority,
                                               const oxl_target_ops *other_endian) {
  // Value-initialisation makes a member that is not assigned below zero or null. A slot added to
  // oxl_target_ops therefore needs its own line here, or calling it would go through a null
  // pointer.
  oxl_target_ops t{};
  t.name = name;
  t.flavour = flavour;
  t.byteorder = order;
  // Data and headers start with one order. Changing only byteorder or header_byteorder later
  // leaves the swap slots as they are, so the fields and the slots have to be changed together.
  t.header_byteorder = order;
  t.object_flags = object_flags;
  t.section_flags = section_flags;
  t.symbol_leading_char = 0;
  t.ar_pad_char = ar_pad;
  t.ar_max_namelen = ar_max_namelen;
  t.match_priority = match_priority;
  t.keep_unused_section_symbols = 1;

  // Works from the order argument, not from the two fields set above, and must come before any
  // caller's replacement of single swap slots, since it overwrites all of them.
  oxl_set_byte_order_slots(t, order);

  // These three slots are arrays indexed by kind. Running to OXL_KIND_COUNT fills each element, so
  // a kind added to the enumeration gets the same wrong-format probe and the same refusals without
  // a change here.
  for (unsigned k = 0; k < OXL_KIND_COUNT; k++) {
    t.probe_format[k] = _oxl_probe_wrong_format;
    t.init_format_data[k] = _oxl_refuse_operation;
    t.write_output[k] = _oxl_refuse_operation;
  }

  // Closing, dropping cached data, adding a section and reading section contents get the generic
  // or plain true answers instead of a refusal, unlike the writing slots further down.
  t.release_on_close = _oxl_answer_true;
  t.drop_cached_info = _oxl_generic_drop_cached_info;
  t.on_new_section = _oxl_generic_on_new_section;
  t.read_section_contents = _oxl_generic_get_section_contents;

  // The private-data slots share a do-nothing family, so a format without private data needs no
  // special case in the code that copies or merges files.
  t.copy_private_file_data = _oxl_copy_private_nothing;
  t.merge_private_file_data = _oxl_merge_private_nothing;
  t.init_output_section_data = _oxl_init_section_private_nothing;
  t.copy_private_section_fields = _oxl_copy_section_private_nothing;
  t.copy_private_symbol_fields = _oxl_copy_symbol_private_nothing;
  t.copy_private_headers = _oxl_copy_private_nothing;
  t.set_format_flags = _oxl_set_flags_nothing;
  t.print_private_file_data = _oxl_print_private_nothing;

  t.core_command_line = _oxl_coreless_command;
  t.core_signal_number = _oxl_coreless_signal;
  t.core_matches_program = _oxl_coreless_matches;
  t.core_process_id = _oxl_coreless_pid;

  // One refusing function can serve several slots only while their parameter and result types are
  // the same. If one of these slots changes its signature, the shared assignment stops compiling
  // and the slot needs a function of its own.
  t.read_archive_index = _oxl_refuse_operation;
  t.read_long_name_table = _oxl_refuse_operation;
  t.build_long_name_table = _oxl_archiveless_build_long_name_table;
  t.store_member_name = _oxl_archiveless_store_member_name;
  t.write_archive_index = _oxl_archiveless_write_archive_index;
  t.read_member_header = _oxl_archiveless_member_header;
  t.write_member_header = _oxl_archiveless_write_member_header;
  t.open_next_member = _oxl_archiveless_open_next_member;
  t.open_member_at_index = _oxl_archiveless_open_member_at_index;
  t.stat_member = _oxl_archive_stat_member;
  t.refresh_index_timestamp = _oxl_refuse_operation;

  t.symtab_storage_size = _oxl_symless_size;
  // The same reader is installed for read_dynamic_symbols below, so a format that replaces this
  // slot does not change the dynamic one with it.
  t.read_symbol_table = _oxl_symless_read_symbol_table;
  t.new_symbol = _oxl_generic_new_symbol;
  t.print_symbol_entry = _oxl_symless_print_symbol_entry;
  t.symbol_info = _oxl_symless_symbol_info;
  t.symbol_version_text = _oxl_symless_symbol_version_text;
  t.is_local_label = _oxl_symless_is_local_label;
  t.is_special_symbol = _oxl_answer_false;
  t.symbol_line_numbers = _oxl_symless_symbol_line_numbers;
  t.nearest_source_line = _oxl_symless_nearest_source_line;
  t.nearest_source_line_alt = _oxl_symless_nearest_source_line_alt;
  t.symbol_source_line = _oxl_symless_symbol_source_line;
  t.inlining_caller_info = _oxl_symless_inlining_caller_info;
  t.new_debug_symbol = _oxl_symless_new_debug_symbol;
  t.read_compact_symbols = _oxl_symless_read_compact_symbols;
  t.compact_symbol_to_symbol = _oxl_symless_compact_symbol_to_symbol;

  t.relocs_storage_size = _oxl_relocless_size;
  t.read_section_relocs = _oxl_relocless_read;
  t.set_section_relocs = _oxl_relocless_set;
  t.howto_for_code = _oxl_relocless_howto_for_code;
  t.howto_for_name = _oxl_relocless_howto_for_name;

  t.set_architecture = oxl_arch_set_refused;
  // The unary plus turns the captureless lambda into an ordinary function pointer. Writing
  // contents sets OXL_E_BAD_OPERATION and returns false whatever the section, offset or size, even
  // for zero bytes.
  t.write_section_contents = +[](oxl *, asection *, const void *, file_ptr, oxl_size_type) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  };

  t.header_size = _oxl_linkless_header_size;
  t.relocated_section_contents = _oxl_linkless_relocated_section_contents;
  t.relax_one_section = _oxl_linkless_relax_one_section;
  t.new_link_hash_table = _oxl_linkless_new_link_hash_table;
  // The link steps that report success or failure share one refusing function, while the slots
  // between them have functions of their own types.
  t.add_link_symbols = _oxl_refuse_link_step;
  t.symbols_only_input = _oxl_linkless_symbols_only_input;
  t.copy_hash_symbol_type = _oxl_linkless_copy_hash_symbol_type;
  t.perform_final_link = _oxl_refuse_link_step;
  t.may_split_section = _oxl_linkless_may_split_section;
  t.check_link_relocs = _oxl_refuse_link_step;
  t.collect_unused_sections = _oxl_refuse_link_step;
  t.match_section_flags = _oxl_linkless_match_section_flags;
  t.merge_like_sections = _oxl_refuse_link_step;
  t.is_section_group = _oxl_generic_is_section_group;
  t.section_group_name = _oxl_generic_section_group_name;
  t.discard_section_group = _oxl_generic_discard_section_group;
  t.handle_duplicate_section = _oxl_linkless_handle_duplicate_section;
  t.allocate_common_symbol = _oxl_linkless_allocate_common_symbol;
  // The slot returns nothing, so it has no way to refuse; it leaves the link hash entry unchanged.
  t.hide_link_symbol = +[](oxl *, oxl_link_info *, oxl_link_hash_entry *) {};
  t.provide_start_stop_symbol = _oxl_linkless_provide_start_stop_symbol;

  t.dynsym_storage_size = _oxl_refuse_count;
  t.read_dynamic_symbols = _oxl_symless_read_symbol_table;
  t.make_synthetic_symbols = _oxl_symless_make_synthetic_symbols;
  t.dynreloc_storage_size = _oxl_refuse_count;
  t.read_dynamic_relocs = _oxl_dynless_read_dynamic_relocs;

  // Only the address is kept. The opposite-endian vector has to live as long as this one is used,
  // and two vectors can name each other through declarations.
  t.other_endian_target = other_endian;
  // Code that casts this pointer to a format's own backend table must not run on an inert vector;
  // a real format sets it together with the slots that use it.
  t.format_backend_data = nullptr;
  return t;
}
