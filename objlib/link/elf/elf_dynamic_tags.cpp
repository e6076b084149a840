// The standard dynamic tags a back end appends to .dynamic when it sizes
// the dynamic sections, with the detection of text relocations.
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"

namespace {

bool section_has_size(const asection *s) { return s != nullptr && s->size != 0; }

}  // namespace

// Returns the input section, not its output section, from the first record whose output section is
// not writable. Records whose section has no output section yet are skipped; null means no such
// record.
asection *_oxl_elf_readonly_section_with_dynrelocs(elf_link_hash_entry *h) {
  for (elf_dynamic_reloc_count *p = h->dyn_reloc_counts; p != nullptr; p = p->next) {
    asection *s = p->section->output_section;
    if (s != nullptr && (s->flags & SEC_NOT_WRITABLE) != 0) return p->section;
  }
  return nullptr;
}

// A callback for elf_walk_link_symbols, so DATA must be the link's oxl_link_info.
bool _oxl_elf_note_text_relocation(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<oxl_link_info *>(data);
  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  asection *s = _oxl_elf_readonly_section_with_dynrelocs(h);
  if (s == nullptr) return true;
  // Set ahead of the messages, since either callback may be absent and the caller goes by this bit
  // alone.
  info->dt_flags |= DF_TEXTREL;
  if (info->callbacks->print_map_info != nullptr)
    info->callbacks->print_map_info("%pB: dynamic relocation against `%pT' in read-only section `%pA'\n",
                                    s->owner, h->link_entry.root.key, s);
  if (info->textrel_check != 0 && info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n",
                                 s->owner, h->link_entry.root.key, s);
  // False marks a find, not an error: the walk hands no result back to its caller.
  return false;
}

// False means that a tag could not be appended. Addresses and sizes go in as 0, because the
// sections are still being sized.
bool _oxl_elf_append_standard_dynamic_tags(oxl *output, oxl_link_info *info, bool need_dynamic_reloc) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || !htab->dynamic_sections_made) return true;
  const auto add = [info](std::uint64_t tag, std::uint64_t value) {
    return _oxl_elf_append_dynamic_tag(info, tag, value);
  };
  using namespace elf_link_tag;
  // The dynamic loader fills in DT_DEBUG at run time for debuggers, which look for it in the
  // program and not in its libraries.
  if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE) {
    if (!add(DEBUG, 0)) return false;
  }
  if (htab->pltgot_tag_required || section_has_size(htab->plt_section)) {
    if (!add(PLTGOT, 0)) return false;
  }
  const elf_backend_data *bed = elf_backend_of(output);
  if (htab->jmprel_tags_required || section_has_size(htab->plt_reloc_section)) {
    // The value of PLTREL is itself a tag number, 7 for RELA or 17 for REL. This flag is separate
    // from the one that picks the general relocation tags below, so the two may differ.
    const bool rela = elf_backend_flag(bed, ELF_BE_RELA_FOR_PLT_AND_COPIES);
    if (!add(PLTRELSZ, 0) || !add(PLTREL, rela ? RELA : REL) || !add(JMPREL, 0)) return false;
  }
  if (htab->tlsdesc_plt_offset != 0) {
    if (!add(TLSDESC_PLT, 0) || !add(TLSDESC_GOT, 0)) return false;
  }
  if (need_dynamic_reloc) {
    const elf_class_info *ci = elf_class_of(output);
    if (elf_backend_flag(bed, ELF_BE_RELA_DEFAULT)) {
      if (!add(RELA, 0) || !add(RELASZ, 0) || !add(RELAENT, ci->rela_size)) return false;
    } else {
      if (!add(REL, 0) || !add(RELSZ, 0) || !add(RELENT, ci->rel_size)) return false;
    }
    // A bit that is already set spares the walk, and with it the per-symbol messages.
    if ((info->dt_flags & DF_TEXTREL) == 0) elf_walk_link_symbols(htab, _oxl_elf_note_text_relocation, info);
    // Tested afresh because the walk may just have set the bit.
    if ((info->dt_flags & DF_TEXTREL) != 0) {
      if (htab->ifunc_resolvers_present && info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; recompile with %s\n",
                                     info->output_kind == OXL_OUTPUT_SHARED ? "-fPIC" : "-fPIE");
      if (!add(TEXTREL, 0)) return false;
    }
  }
  return true;
}
