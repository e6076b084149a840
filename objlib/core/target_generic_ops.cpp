// Shared operations that fill the target-vector slots of formats lacking a
// feature: each answers a harmless constant or refuses with "invalid
// operation", so that every slot of every vector is callable.

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

oxl_cleanup _oxl_probe_wrong_format(oxl *) {
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return nullptr;
}

bool _oxl_refuse_operation(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool _oxl_refuse_link_step(oxl *, oxl_link_info *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

bool _oxl_answer_true(oxl *) { return true; }
bool _oxl_answer_false(oxl *, asymbol *) { return false; }
// With no private data there is nothing to merge or copy, and true lets the surrounding operation
// go on; false would make it fail.
bool _oxl_merge_private_nothing(oxl *, oxl_link_info *) { return true; }
bool _oxl_copy_private_nothing(oxl *, oxl *) { return true; }
bool _oxl_set_flags_nothing(oxl *, flagword) { return true; }
bool _oxl_copy_section_private_nothing(oxl *, asection *, oxl *, asection *) { return true; }
bool _oxl_copy_symbol_private_nothing(oxl *, asymbol *, oxl *, asymbol *) { return true; }
bool _oxl_print_private_nothing(oxl *, void *) { return true; }
bool _oxl_init_section_private_nothing(oxl *, asection *, oxl *, asection *, oxl_link_info *) {
  return true;
}

void *_oxl_archiveless_member_header(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

oxl *_oxl_archiveless_open_member_at_index(oxl *, long) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

oxl *_oxl_archiveless_open_next_member(oxl *, oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

// Success with all three outputs cleared means that no long-name table is needed, so the caller
// has no buffer to write or free.
bool _oxl_archiveless_build_long_name_table(oxl *, char **table, oxl_size_type *table_size,
                                            const char **member_name) {
  *table = nullptr;
  *table_size = 0;
  *member_name = nullptr;
  return true;
}

bool _oxl_archiveless_write_member_header(oxl *, oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

void _oxl_archiveless_store_member_name(oxl *, const char *, char *) {}

// Reports success although nothing is written.
bool _oxl_archiveless_write_archive_index(oxl *, unsigned int, archive_map_entry *, unsigned int, int) {
  return true;
}

// Zero differs from the -1 of a refused count: the generic compact symbol reader returns an empty
// result on 0 but reports absent symbols on a negative size.
long _oxl_symless_size(oxl *) { return 0; }

long _oxl_refuse_count(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return -1;
}

// Room for the NULL end marker of the relocation array.
long _oxl_relocless_size(oxl *, asection *) { return sizeof(arelent *); }

// Fills the single slot that the size function above asks for, so a walk of the array stops at
// once. A NULL array is accepted.
long _oxl_relocless_read(oxl *, asection *, arelent **relocs, asymbol **) {
  if (relocs != nullptr) *relocs = nullptr;
  return 0;
}

void _oxl_relocless_set(oxl *, asection *, arelent **, unsigned int) {}

bool _oxl_coreless_matches(oxl *, oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

char *_oxl_coreless_command(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}

// The 0 returned here and for the process id is not negative, so only the error code tells a
// refusal from a real answer.
int _oxl_coreless_signal(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return 0;
}

int _oxl_coreless_pid(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return 0;
}

bool _oxl_generic_is_section_group(oxl *, const asection *) { return false; }
const char *_oxl_generic_section_group_name(oxl *, const asection *) { return nullptr; }
// True reports the discard as done, which fits the two answers above: no section belongs to a
// group.
bool _oxl_generic_discard_section_group(oxl *, asection *) { return true; }
void _oxl_cleanup_nothing(oxl *) {}
void _oxl_do_nothing(oxl *) {}

long _oxl_answer_zero_long(oxl *) { return 0; }
int _oxl_answer_zero_int(oxl *) { return 0; }
oxl_vma _oxl_answer_zero_vma(oxl *) { return 0; }
void _oxl_answer_nothing(oxl *) {}
void *_oxl_refuse_pointer(oxl *) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return nullptr;
}
