// Small format-independent questions and settings on a handle: relocation
// arrays of a section, file flags, word size and address printing, and the
// settings that live in the ELF records, reached through the ELF support's
// accessors when it is linked in.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// An ELF-flavoured handle whose vector carries the ELF back-end records.
bool is_elf(const oxl *handle) {
  return handle != nullptr && handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
         handle->xvec->format_backend_data != nullptr;
}

// Stricter than is_elf: the kind must already be object and the format data present. An ELF
// archive or core, a handle whose format is still unknown and one whose cached data was dropped
// (which clears format_data) all answer false.
bool is_elf_object(const oxl *handle) {
  return is_elf(handle) && handle->state.kind == OXL_KIND_OBJECT && handle->format_data != nullptr;
}

// For ELF the file's class decides, not the address width oxl_handle_address_bits would report.
// Both address printers take their digit count from here, so they agree for a given handle.
bool prints_32_bits(const oxl *handle) {
  if (is_elf(handle))
    return _oxl_elf_class_address_bits(handle) <= 32;
  return oxl_handle_address_bits(handle) <= 32;
}

}  // namespace

// Returns whatever the vector's own routine answers; -1 with the error set means the kind was not
// object and the vector was not asked.
long oxl_section_reloc_array_size(oxl *handle, asection *sec) {
  if (handle->state.kind != OXL_KIND_OBJECT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  return handle->xvec->relocs_storage_size(handle, sec);
}

long oxl_read_section_relocs(oxl *handle, asection *sec, arelent **relocs, asymbol **symbols) {
  if (handle->state.kind != OXL_KIND_OBJECT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  return handle->xvec->read_section_relocs(handle, sec, relocs, symbols);
}

oxl_byte *oxl_fetch_relocated_contents(oxl *handle, oxl_link_info *info, oxl_link_order *order,
                                       oxl_byte *data, bool relocatable, asymbol **symbols) {
  // The routine comes from the vector of the input section's owner, since that format knows how to
  // apply its own relocations. With no order, no input section or no owner, the handle's own
  // vector serves.
  oxl *owner = handle;
  if (order != nullptr) {
    asection *input = _oxl_link_order_input_section(order);
    if (input != nullptr && input->owner != nullptr) owner = input->owner;
  }
  // Only the choice of routine follows the owner; the handle passed on is still the caller's.
  return owner->xvec->relocated_section_contents(handle, info, order, data, relocatable, symbols);
}

bool oxl_change_file_flags(oxl *handle, flagword flags) {
  if (handle->state.kind != OXL_KIND_OBJECT) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  if (oxl_handle_reads(handle)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // The whole word is replaced, not merged, so a bit the caller leaves out is cleared.
  handle->flags = flags;
  // Each bit must be one the vector allows: with object_flags 0x13, flags 0x11 leaves nothing over
  // and passes, while 0x21 leaves 0x20 and is refused.
  if ((flags & ~handle->xvec->object_flags) != 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  return true;
}

bool oxl_store_entry_address(oxl *handle, oxl_vma address) {
  handle->start_address = address;
  return true;
}

unsigned int oxl_handle_word_bits(const oxl *handle) {
  if (is_elf(handle))
    return _oxl_elf_class_address_bits(handle);
  // Other formats' widths are brought to one of two sizes: 16 gives 32, 40 gives 64.
  return oxl_handle_address_bits(handle) <= 32 ? 32 : 64;
}

// The answer has three states: -1 means unknown, with the error set, and it is nonzero, so a plain
// truth test would take it for yes.
int oxl_addresses_sign_extend(const oxl *handle) {
  if (is_elf(handle))
    return _oxl_elf_addresses_sign_extend(handle);
  if (handle->xvec != nullptr && std::strncmp(handle->xvec->name, "mach-o", 6) == 0) return 0;
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return -1;
}

// The buffer must hold 17 bytes: 16 digits and the terminator. The width in the format is only a
// minimum, so the 32-bit case masks first: 0xffffffff80001000 prints as 80001000 instead of 16
// digits.
void oxl_format_address(const oxl *handle, char *buffer, oxl_vma value) {
  if (prints_32_bits(handle))
    std::sprintf(buffer, "%08" PRIx64, value & 0xffffffffu);
  else
    std::sprintf(buffer, "%016" PRIx64, value);
}

void oxl_print_address(const oxl *handle, FILE *stream, oxl_vma value) {
  if (prints_32_bits(handle))
    std::fprintf(stream, "%08" PRIx64, value & 0xffffffffu);
  else
    std::fprintf(stream, "%016" PRIx64, value);
}

// Parsing follows strtoul: "12zz" in base 16 gives 0x12 with *end at "zz", and text without digits
// gives 0 with *end equal to text. A null end is allowed.
oxl_vma oxl_parse_address(const char *text, const char **end, int base) {
  char *stop = nullptr;
  oxl_vma v = std::strtoul(text, &stop, base);
  if (end != nullptr) *end = stop;
  return v;
}

// A result of 0 can also mean that the handle is not an ELF object; the setter below ignores such
// a handle silently.
unsigned int oxl_small_data_limit(const oxl *handle) {
  if (!is_elf_object(handle)) return 0;
  return _oxl_elf_gp_size(handle);
}

void oxl_set_small_data_limit(oxl *handle, unsigned int size) {
  if (is_elf_object(handle)) _oxl_elf_set_gp_size(handle, size);
}

oxl_vma _oxl_gp_register_value(const oxl *handle) {
  if (!is_elf_object(handle)) return 0;
  return _oxl_elf_gp_value(handle);
}

void _oxl_set_gp_value(oxl *handle, oxl_vma value) {
  // Null is an internal error here, although is_elf_object accepts it and _oxl_gp_register_value
  // answers 0 for it.
  if (handle == nullptr) OXL_INTERNAL_ERROR_AT("oxl", "void _oxl_set_gp_value(oxl *, oxl_vma)");
  if (is_elf_object(handle)) _oxl_elf_set_gp_value(handle, value);
}

void _oxl_store_gp_value(oxl *handle, oxl_vma value) { _oxl_set_gp_value(handle, value); }

bool oxl_use_alternate_machine_code(oxl *handle, int which) {
  if (!is_elf(handle) || handle->format_data == nullptr) return false;
  return _oxl_elf_use_alternate_machine(handle, which);
}

namespace {

oxl_size_type target_page_size(const char *name, bool common) {
  // The lookup passes no handle, as only the returned vector is needed. An unresolved name and a
  // non-ELF target both give 0.
  const oxl_target_ops *target = oxl_resolve_target(name, nullptr);
  if (target == nullptr || target->flavour != OXL_FLAVOUR_ELF)
    return 0;
  return _oxl_elf_target_page_size(target, common);
}

}  // namespace

oxl_size_type oxl_target_max_page_size(const char *target) { return target_page_size(target, false); }

oxl_size_type oxl_target_common_page_size(const char *target) {
  return target_page_size(target, true);
}

bool oxl_add_segment_record(oxl *handle, unsigned long type, bool flags_valid, flagword flags,
                            bool at_valid, oxl_vma at, bool includes_filehdr,
                            bool includes_phdrs, unsigned int count, asection **secs) {
  // Formats without segment records count as success, so a caller need not check the flavour
  // first.
  if (!is_elf(handle) || handle->format_data == nullptr) return true;
  return _oxl_elf_append_segment_record(handle, type, flags_valid, flags, at_valid, at,
                                        includes_filehdr, includes_phdrs, count, secs);
}

asymbol *oxl_group_signature_symbol(asection *group, asymbol **symbols) {
  if (group == nullptr || !is_elf(group->owner)) return nullptr;
  return _oxl_elf_group_signature(group, symbols);
}

bool oxl_set_group_signature_symbol(asection *group, asymbol *symbol) {
  // Setting needs the group's own format data as well, which the getter above does not ask for.
  if (group == nullptr || !is_elf(group->owner) || group->format_data == nullptr) return false;
  _oxl_elf_set_group_signature(group, symbol);
  return true;
}
