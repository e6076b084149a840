// How a symbol binds (through the dynamic linker or inside the output),
// the room of a copy-relocated symbol, the first TLS output section, and
// the entries of .dynamic: appending one, adding a DT_NEEDED library, and
// dropping the empty dynamic relocation sections with the PLT tags that
// would point at them.
#include <cstdlib>
#include <cstring>

#include "objlib/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// A defined entry that neither an object nor a shared library is flagged as defining is taken for
// a common symbol given room by the linker. Both predicates below count it as defined inside the
// output.
bool is_common_definition(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED && !h->def_by_object && !h->def_by_shared;
}

// References to the symbol bind inside the output whatever its visibility.
bool binding_stays_local(const elf_link_hash_entry *h, const oxl_link_info *info) {
  // An executable comes first in the dynamic linker's symbol search, so nothing can pre-empt its
  // own definitions.
  if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE) return true;
  // Elsewhere a unique symbol has to stay open to pre-emption, so it overrides the three reasons
  // on the right for binding locally.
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
  // Policy 0 forces local and a positive policy forces external. A negative one leaves it to the
  // back end's flag, with local as the answer when there is no back end.
  return info->protected_data_policy == 0 ||
         (info->protected_data_policy < 0 &&
          (bed == nullptr || !elf_backend_flag(bed, ELF_BE_PROTECTED_DATA_EXTERNAL)));
}

void omit(asection *sec) {
  sec->flags |= SEC_OMIT_FROM_OUTPUT;
  sec->output_section = oxl_abs_section_ptr;
}

}  // namespace

// True when references must go through the dynamic linker. It judges the entry that h finally
// leads to, and an entry with no dynamic index, made local, hidden or internal is out before its
// definition is looked at.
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
  if (vis == STV_PROTECTED) {
    if (htab == nullptr) return false;
    if (!(protected_functions_not_local && is_function(htab, info, h->elf_type))) return false;
  }
  // Without a definition in the output the address is known only at run time, so the local binding
  // rules do not matter. With one, the symbol is dynamic just when it can be pre-empted.
  if (!h->def_by_object && !is_common_definition(h)) return true;
  return !local;
}

// Tells whether a reference can be bound at link time. Unlike the predicate above, it judges h as
// given and does not follow it to another entry; a null h counts as local.
bool _oxl_elf_symbol_resolves_locally(elf_link_hash_entry *h, oxl_link_info *info,
                                      bool local_protected) {
  if (h == nullptr) return true;
  const unsigned vis = elf_visibility(h);
  if (vis == STV_HIDDEN || vis == STV_INTERNAL || h->made_local) return true;
  if (!is_common_definition(h) && !h->def_by_object) return false;
  // Defined here but absent from .dynsym, so no other module can find the symbol to pre-empt it.
  if (h->dynsym_index == -1) return true;
  if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE ||
      binding_stays_local(h, info))
    return true;
  // Hidden and internal symbols left earlier, so past this line the symbol is protected.
  if (vis == STV_DEFAULT) return false;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || info->indirect_extern_access_count > 0) return true;
  if (protected_data_local(info, owner_backend(htab, info)) && !is_function(htab, info, h->elf_type))
    return true;
  // A protected function, or protected data the policy treats as external, is left to the caller's
  // choice.
  return local_protected;
}

// Gives a copy-relocated symbol its room in dynbss. The symbol's own alignment is not recorded, so
// the search starts from its section's alignment and lowers it until the symbol's value is a
// multiple. With power 5 and value 0x1008, masks 31 and 15 leave a remainder and 7 does not, so
// the power is 3; a dynbss size of 0x14 then places the symbol at 0x18.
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
  // This is a warning and the copy is still made. The library binds protected data to its own
  // original, so the two can come to hold different values.
  if (h->protected_in_shared && protected_data_local(info, bed) &&
      info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%P: copy reloc against protected `%pT' is dangerous\n",
                                 h->link_entry.root.key);
  return true;
}

// The index lets the dynamic linker still find a definition at run time. Other symbols are left as
// they are and count as success.
bool _oxl_elf_dynamic_undefweak_in_pie(oxl_link_info *info, elf_link_hash_entry *h) {
  if (info->output_kind == OXL_OUTPUT_PIE && h->dynsym_index == -1 &&
      h->link_entry.kind == OXL_LINK_UNDEFWEAK)
    return oxl_elf_give_dynamic_index(info, h);
  return true;
}

asection *_oxl_elf_find_tls_section(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  asection *tls = nullptr;
  for (asection *sec = output->sections; sec != nullptr; sec = sec->next)
    if ((sec->flags & SEC_PER_THREAD) != 0) {
      tls = sec;
      break;
    }
  if (tls != nullptr) {
    // The TLS segment starts at the first section, so that section takes the largest alignment of
    // the unbroken run of TLS sections: powers 3, 5 and 4 make it 5.
    std::uint32_t power = tls->alignment_power;
    for (asection *sec = tls->next; sec != nullptr && (sec->flags & SEC_PER_THREAD) != 0; sec = sec->next)
      if (sec->alignment_power > power) power = sec->alignment_power;
    tls->alignment_power = power;
  }
  if (htab != nullptr) htab->tls_section = tls;
  return tls;
}

// The contents grow by realloc, so they must be heap memory, and a pointer into them may go stale
// across a call. The size is raised last, so a failed append leaves the entries as they were.
bool _oxl_elf_append_dynamic_tag(oxl_link_info *info, std::uint64_t tag, std::uint64_t value) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (tag == elf_link_tag::REL || tag == elf_link_tag::RELA) htab->dynamic_relocs_present = 1;
  asection *dyn = htab->dynamic_section;
  if (dyn == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return false;
  }
  const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
  const std::uint64_t old = dyn->size;
  auto *grown = static_cast<oxl_byte *>(std::realloc(dyn->contents, old + ci->dyn_size));
  if (grown == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  dyn->contents = grown;
  const elf_dyn_entry entry{tag, value};
  ci->write_dynamic_entry(htab->dynamic_owner, &entry, grown + old);
  dyn->size = old + ci->dyn_size;
  return true;
}

// Returns 0 when the entry is added, 1 when .dynamic already has it and -1 on failure. The search
// compares .dynstr indexes, so it has to run before oxl_elf_size_dynsym_hash_dynstr turns them
// into offsets.
int oxl_elf_add_needed_library(oxl *input, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || !elf_choose_dynamic_owner(input, info)) return -1;
  const char *name = elf_data(input)->dt_needed_name;
  if (name == nullptr) name = input->filename;
  const std::uint64_t index = _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  if (index == static_cast<std::uint64_t>(-1)) return -1;
  // A count of 1 means the string is new, so no entry can name it yet. A higher count may come
  // from another user of the same string, so the entries themselves are searched.
  if (_oxl_elf_strtab_refs_of(htab->dynstr_table, index) != 1 && htab->dynamic_section != nullptr &&
      htab->dynamic_section->contents != nullptr) {
    asection *dyn = htab->dynamic_section;
    const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
    for (std::uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(htab->dynamic_owner, dyn->contents + off, &e);
      if (e.d_tag == DT_NEEDED && e.d_val == index) {
        // Gives back the reference taken by the insert above; the entry found holds its own.
        _oxl_elf_strtab_unref(htab->dynstr_table, index);
        return 1;
      }
    }
  }
  if (!_oxl_elf_make_dynamic_link_sections(htab->dynamic_owner, info) ||
      !_oxl_elf_append_dynamic_tag(info, DT_NEEDED, index))
    return -1;
  return 0;
}

bool _oxl_elf_drop_empty_dynamic_relocs(oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dynamic_owner == nullptr || htab->dynamic_section == nullptr) return true;
  oxl *output = info->output_handle;
  asection *plt_out = htab->plt_section != nullptr ? htab->plt_section->output_section : nullptr;
  asection *pltrel_out =
      htab->plt_reloc_section != nullptr ? htab->plt_reloc_section->output_section : nullptr;
  bool stripped = false;
  bool plt_dropped = false;
  for (asection *sec = output->sections, *next = nullptr; sec != nullptr; sec = next) {
    next = sec->next;
    if (sec->size != 0) continue;
    const bool reldyn = std::strcmp(sec->name, ".rela.dyn") == 0 || std::strcmp(sec->name, ".rel.dyn") == 0;
    const bool is_plt = plt_out != nullptr && sec == plt_out;
    const bool is_pltrel = pltrel_out != nullptr && sec == pltrel_out;
    if (!reldyn && !is_plt && !is_pltrel) continue;
    oxl_unlink_section(output, sec);
    stripped = true;
    // The three cases are tested separately because one output section can match several, as when
    // the PLT relocations are placed in .rela.dyn.
    if (reldyn) omit(sec);
    if (is_plt) {
      omit(htab->plt_section);
      plt_dropped = true;
    }
    if (is_pltrel) omit(htab->plt_reloc_section);
  }
  asection *dyn = htab->dynamic_section;
  if (plt_dropped && dyn->size != 0 && dyn->contents != nullptr) {
    const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
    const std::uint64_t step = ci->dyn_size;
    // The size stays: what lies past END repeats the last entry.
    std::uint64_t end = dyn->size - dyn->size % step;
    for (std::uint64_t off = 0; off + step <= end;) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(htab->dynamic_owner, dyn->contents + off, &e);
      if (e.d_tag == elf_link_tag::PLTRELSZ || e.d_tag == elf_link_tag::PLTREL ||
          e.d_tag == elf_link_tag::JMPREL) {
        // The following entries move down and the offset stays, since the next entry now sits in
        // this slot. A list A P P P N, with P the PLT tags and N the ending DT_NULL, becomes A N N
        // N N.
        std::memmove(dyn->contents + off, dyn->contents + off + step, end - off - step);
        end -= step;
        continue;
      }
      off += step;
    }
  }
  if (!stripped) return true;
  elf_output_state *os = elf_data(output)->output_state;
  // The old map may still name the unlinked sections, so it is cleared and built again from those
  // that remain.
  if (os != nullptr) os->segment_map = nullptr;
  bool relayout = false;
  return _oxl_elf_build_segment_map(output, info, &relayout);
}
