// Relocation, dynamic-relocation and link slots of formats that have no
// relocations or cannot take part in a link: a harmless constant, or a
// refusal with "invalid operation". The arguments are those of the slot and
// are ignored.

#include "oxl.h"

namespace {

// Records the error and hands back the slot's failure value, so that a refusing slot is a single
// return statement. The value differs with the slot's type: null, false or -1.
template <typename T>
T refuse(T result) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return result;
}

}  // namespace

const reloc_howto_type *_oxl_relocless_howto_for_code(oxl *, oxl_reloc_code) {
  return refuse<const reloc_howto_type *>(nullptr);
}

const reloc_howto_type *_oxl_relocless_howto_for_name(oxl *, const char *) {
  return refuse<const reloc_howto_type *>(nullptr);
}

// The failure value is negative because 0 would read as a valid count of no relocations. The
// arrays are not written.
long _oxl_dynless_read_dynamic_relocs(oxl *, arelent **, asymbol **) { return refuse(-1L); }

// Answers 0 without setting an error, unlike the refusing slots.
int _oxl_linkless_header_size(oxl *, oxl_link_info *) { return 0; }

// The flag behind the last pointer is not written, so a caller must look at the result first.
bool _oxl_linkless_relax_one_section(oxl *, asection *, oxl_link_info *, bool *) {
  return refuse(false);
}

// Neither the buffer passed in nor a new one is returned, so there is nothing here for the caller
// to free.
oxl_byte *_oxl_linkless_relocated_section_contents(oxl *, oxl_link_info *, oxl_link_order *,
                                                   oxl_byte *, bool, asymbol **) {
  return refuse<oxl_byte *>(nullptr);
}

bool _oxl_linkless_match_section_flags(oxl_link_info *, oxl_section_flag_info *, asection *) {
  return refuse(false);
}

// False is also the ordinary answer for a section that is no group; only the recorded error tells
// the two apart.
bool _oxl_linkless_is_section_group(oxl *, const asection *) { return refuse(false); }

const char *_oxl_linkless_section_group_name(oxl *, const asection *) {
  return refuse<const char *>(nullptr);
}

bool _oxl_linkless_discard_section_group(oxl *, asection *) { return refuse(false); }

oxl_link_hash_table *_oxl_linkless_new_link_hash_table(oxl *) {
  return refuse<oxl_link_hash_table *>(nullptr);
}

// With no result to return, this slot does nothing and leaves the error state as it was.
void _oxl_linkless_symbols_only_input(asection *, oxl_link_info *) {}

void _oxl_linkless_copy_hash_symbol_type(oxl *, oxl_link_hash_entry *, oxl_link_hash_entry *) {}

bool _oxl_linkless_may_split_section(oxl *, asection *) { return refuse(false); }

bool _oxl_linkless_handle_duplicate_section(oxl *, asection *, oxl_link_info *) {
  return refuse(false);
}

bool _oxl_linkless_allocate_common_symbol(oxl *, oxl_link_info *, oxl_link_hash_entry *) {
  return refuse(false);
}

// Null here comes with an error set, and no symbol is defined.
oxl_link_hash_entry *_oxl_linkless_provide_start_stop_symbol(oxl_link_info *, const char *,
                                                             asection *) {
  return refuse<oxl_link_hash_entry *>(nullptr);
}
