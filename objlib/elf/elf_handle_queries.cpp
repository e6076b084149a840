// The handle queries and settings whose answers live in the ELF records of
// an ELF-flavoured handle: the class record's address size, the back end's
// constants, the per-file data, and the per-section group and mapping data.

#include <sys/mman.h>

#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "oxl.h"

namespace {

// Answers questions about an ELF handle from three places: the back end's constants, the per-file
// data and the per-section data. The two overloads here fetch the constants from a handle or from
// a target vector, and callers test the result for null before using it. The gp accessors go
// straight to the per-file data, so that data must exist before they are called. The group
// functions read and set section data, and the unmapping pass releases section contents that were
// mapped from a file.
const elf_backend_data *backend_of(const oxl *handle) {
  return handle->xvec != nullptr ? elf_backend_of(handle) : nullptr;
}

const elf_backend_data *backend_of(const oxl_target_ops *target) {
  return static_cast<const elf_backend_data *>(target->format_backend_data);
}

}  // namespace

unsigned int _oxl_elf_class_address_bits(const oxl *handle) {
  const elf_backend_data *bed = backend_of(handle);
  // Without class information the answer falls back to 32 bits.
  if (bed == nullptr || bed->class_info == nullptr) return 32;
  return bed->class_info->address_bits;
}

int _oxl_elf_addresses_sign_extend(const oxl *handle) {
  const elf_backend_data *bed = backend_of(handle);
  return bed != nullptr && elf_backend_flag(bed, ELF_BE_ADDRESSES_SIGN_EXTEND) ? 1 : 0;
}

unsigned int _oxl_elf_gp_size(const oxl *handle) { return elf_data(handle)->gp_size; }

void _oxl_elf_set_gp_size(oxl *handle, unsigned int size) { elf_data(handle)->gp_size = size; }

oxl_vma _oxl_elf_gp_value(const oxl *handle) { return elf_data(handle)->gp; }

void _oxl_elf_set_gp_value(oxl *handle, oxl_vma value) { elf_data(handle)->gp = value; }

// Puts the main machine code (0) or one of the two alternates (1 and 2) in the header held in
// memory; other choices fail and leave the header alone.
bool _oxl_elf_use_alternate_machine(oxl *handle, int which) {
  const elf_backend_data *bed = backend_of(handle);
  elf_file_data *data = elf_data(handle);
  if (bed == nullptr || data == nullptr) return false;
  std::uint32_t code;
  switch (which) {
    case 0: code = bed->e_machine_value; break;
    case 1: code = bed->e_machine_alt_1; break;
    case 2: code = bed->e_machine_alt_2; break;
    default: return false;
  }
  // A zero alternate means the back end has none, while a zero main code is accepted.
  if (which != 0 && code == 0) return false;
  data->header.machine = static_cast<std::uint16_t>(code);
  return true;
}

oxl_size_type _oxl_elf_target_page_size(const oxl_target_ops *target, bool common) {
  const elf_backend_data *bed = backend_of(target);
  if (bed == nullptr) return 0;
  return common ? bed->page_size_common : bed->page_size_max;
}

asymbol *_oxl_elf_group_signature(asection *group, asymbol **symbols) {
  const elf_section_private *esd = elf_section_data(group);
  const elf_file_data *data = elf_data(group->owner);
  const elf_backend_data *bed = backend_of(group->owner);
  if (esd == nullptr || data == nullptr || bed == nullptr || bed->class_info == nullptr ||
      symbols == nullptr)
    return nullptr;
  // The group's sh_info is an index into the table named by sh_link, so it means nothing here
  // unless that is the file's symbol table.
  if (esd->own_header.sh_link != data->symtab_section_index) return nullptr;
  std::uint32_t info = esd->own_header.sh_info;
  std::uint64_t sym_size = bed->class_info->sym_size;
  // With 160 bytes of symbols at 16 bytes each there are 10 entries, so indexes 1 to 9 pass. The
  // zero test comes first to guard the division.
  if (sym_size == 0 || info < 1 || info >= data->symbol_table_header.sh_size / sym_size)
    return nullptr;
  // The caller's array leaves out ELF's null symbol 0, so index 5 is found at symbols[4].
  return symbols[info - 1];
}

void _oxl_elf_set_group_signature(asection *group, asymbol *symbol) {
  elf_section_data(group)->group_signature_symbol = symbol;
}

const char *_oxl_elf_group_label(const asection *sec) {
  const elf_section_private *esd = elf_section_data(sec);
  // A section without a next member is not in a group, whatever its key holds.
  if (esd == nullptr || esd->next_group_member == nullptr) return nullptr;
  return esd->group_key;
}

// Clears the pointers and the flag along with each mapping, so a second call passes over the
// section instead of unmapping the same range again.
void _oxl_elf_unmap_section_mappings(oxl *handle) {
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    elf_section_private *esd = elf_section_data(s);
    if (!s->mmapped_p || esd == nullptr || esd->mapped_address == nullptr) continue;
    munmap(esd->mapped_address, esd->mapped_length);
    esd->mapped_address = nullptr;
    esd->mapped_length = 0;
    s->contents = nullptr;
    s->mmapped_p = 0;
  }
}

oxl_link_info *_oxl_elf_output_link_info(const oxl *handle) {
  // The flavour, kind and data tests come before elf_data, because only then is the per-file
  // record known to be an ELF one.
  if (handle == nullptr || handle->xvec == nullptr || handle->xvec->flavour != OXL_FLAVOUR_ELF ||
      handle->xvec->format_backend_data == nullptr || handle->state.kind != OXL_KIND_OBJECT ||
      handle->format_data == nullptr)
    return nullptr;
  const elf_output_state *out = elf_data(handle)->output_state;
  // Handles opened for reading get no output state from oxl_elf_new_private_data, so they answer
  // null.
  return out != nullptr ? out->link_info : nullptr;
}
