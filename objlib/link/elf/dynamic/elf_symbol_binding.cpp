// How a symbol binds (through the dynamic linker or inside the output),
// and the room a copy-relocated symbol takes in the output's .dynbss.
#include <cstdint>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

bool is_common_definition(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED && !h->def_by_object && !h->def_by_shared;
}

// References to the symbol bind inside the output whatever its visibility.
bool binding_stays_local(const elf_link_hash_entry *h, const oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE) return true;
  return !h->unique_binding &&
         (h->start_stop_symbol || info->bind_symbolic || (info->dynamic_list_given && !h->dynamic_wanted));
}

const elf_backend_data *owner_backend(const elf_link_global_state *htab, const oxl_link_info *info) {
  if (htab != nullptr && htab->dynamic_owner != nullptr) return elf_backend_of(htab->dynamic_owner);
  return info->output_handle != nullptr ? elf_backend_of(info->output_handle) : nullptr;
}

bool is_function(const elf_link_global_state *htab, const oxl_link_info *info, unsigned type) {
  const elf_backend_data *bed = owner_backend(htab, info);
  return bed != nullptr ? elf_is_function_type(bed, type) : type == STT_FUNC;
}

// The protected-data rule: references to protected data stay inside the
// output unless the back end knows the dynamic linker handles them.
bool protected_data_local(const oxl_link_info *info, const elf_backend_data *bed) {
  return info->protected_data_policy == 0 ||
         (info->protected_data_policy < 0 &&
          (bed == nullptr || !elf_backend_flag(bed, ELF_BE_PROTECTED_DATA_EXTERNAL)));
}

}  // namespace

bool _oxl_elf_symbol_stays_dynamic(elf_link_hash_entry *h, oxl_link_info *info,
                                   bool protected_functions_not_local) {
  if (h == nullptr) return false;
  h = elf_follow_entry(h);
  if (h == nullptr) return false;
  if (h->dynsym_index == -1 || h->made_local) return false;
  const unsigned vis = elf_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN) return false;
  elf_link_global_state *htab = elf_link_table(info);
  bool local = binding_stays_local(h, info);
  // A protected definition here binds here (a protected function may be
  // left to the dynamic linker for the sake of its address); a protected
  // symbol that the output does not define is still resolved at run time.
  if (vis == STV_PROTECTED) {
    if (htab == nullptr) return false;
    if (!(protected_functions_not_local && is_function(htab, info, h->elf_type))) local = true;
  }
  if (!h->def_by_object && !is_common_definition(h)) return true;
  return !local;
}

bool _oxl_elf_symbol_resolves_locally(elf_link_hash_entry *h, oxl_link_info *info,
                                      bool local_protected) {
  if (h == nullptr) return true;
  const unsigned vis = elf_visibility(h);
  if (vis == STV_HIDDEN || vis == STV_INTERNAL || h->made_local) return true;
  if (!is_common_definition(h) && !h->def_by_object) return false;
  if (h->dynsym_index == -1) return true;
  if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE ||
      binding_stays_local(h, info))
    return true;
  if (vis == STV_DEFAULT) return false;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || info->indirect_extern_access_count > 0) return true;
  if (protected_data_local(info, owner_backend(htab, info)) && !is_function(htab, info, h->elf_type))
    return true;
  return local_protected;
}

bool _oxl_elf_place_copy_reloc_symbol(oxl_link_info *info, elf_link_hash_entry *h, asection *dynbss) {
  asection *sec = h->link_entry.ref.section;
  std::uint32_t power = sec != nullptr ? sec->alignment_power : 0;
  if (power > 63) power = 63;
  std::uint64_t mask = power == 0 ? 0 : (std::uint64_t{1} << power) - 1;
  while ((h->link_entry.val.value & mask) != 0) {
    mask >>= 1;
    --power;
  }
  if (power > dynbss->alignment_power) {
    if (power > 62) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    dynbss->alignment_power = power;
  }
  const std::uint64_t size = dynbss->size;
  std::uint64_t place = size + mask < size ? ~std::uint64_t{0} : (size + mask) & ~mask;
  h->link_entry.ref.section = dynbss;
  h->link_entry.val.value = place;
  dynbss->size = place + h->symbol_size;

  const elf_backend_data *bed = dynbss->owner != nullptr ? elf_backend_of(dynbss->owner) : nullptr;
  if (h->protected_in_shared && protected_data_local(info, bed) &&
      info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%P: copy reloc against protected `%pT' is dangerous\n",
                                 h->link_entry.root.key);
  return true;
}

bool _oxl_elf_dynamic_undefweak_in_pie(oxl_link_info *info, elf_link_hash_entry *h) {
  if (info->output_kind == OXL_OUTPUT_PIE && h->dynsym_index == -1 &&
      h->link_entry.kind == OXL_LINK_UNDEFWEAK)
    return oxl_elf_give_dynamic_index(info, h);
  return true;
}
