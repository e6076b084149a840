// The link slots of the formats that the generic linker serves (binary,
// Intel hex, S-records, symbolsrec, Tektronix hex, plugin): inputs add
// their symbols to a generic link table and the output is written by the
// generic final link through link orders.
#pragma once

#include "oxl.h"
#include "oxl_link.h"

constexpr void oxl_set_generic_link_slots(oxl_target_ops &t) {
  t.relocated_section_contents = _oxl_generic_relocated_section_contents;
  t.relax_one_section = _oxl_generic_relax_one_section;
  t.new_link_hash_table = _oxl_generic_new_link_hash_table;
  t.add_link_symbols = _oxl_generic_add_link_symbols;
  t.symbols_only_input = _oxl_generic_symbols_only_input;
  t.copy_hash_symbol_type = _oxl_generic_copy_hash_symbol_type;
  t.perform_final_link = _oxl_generic_perform_final_link;
  t.may_split_section = _oxl_generic_may_split_section;
  t.check_link_relocs = _oxl_generic_check_link_relocs;
  t.collect_unused_sections = _oxl_generic_collect_unused_sections;
  t.match_section_flags = _oxl_generic_match_section_flags;
  t.merge_like_sections = _oxl_generic_merge_like_sections;
  t.handle_duplicate_section = _oxl_generic_handle_duplicate_section;
  t.allocate_common_symbol = _oxl_generic_allocate_common_symbol;
  t.hide_link_symbol = _oxl_generic_hide_link_symbol;
  t.provide_start_stop_symbol = _oxl_generic_provide_start_stop_symbol;
}
