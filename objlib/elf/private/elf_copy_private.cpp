// What only ELF knows, carried from an input file into a copy of it:
// section header types, flags and links, groups, the pseudo section
// indices of absolute symbols naming the tables a writer makes anew, the
// header's flags and identification bytes, and the object attributes.

#include <unordered_map>
#include <vector>

#include "objlib/elf/elf_support.h"
#include "oxl_link.h"

namespace {

bool both_elf(const oxl *ihandle, const oxl *ohandle) {
  return ihandle->xvec->flavour == OXL_FLAVOUR_ELF && ohandle->xvec->flavour == OXL_FLAVOUR_ELF;
}

bool is_symbol_or_string_table(std::uint32_t type) { return type == SHT_SYMTAB || type == SHT_STRTAB; }

bool headers_match(const Elf_Internal_Shdr *a, const Elf_Internal_Shdr *b) {
  return a->sh_type == b->sh_type && (a->sh_flags & ~SHF_INFO_LINK) == (b->sh_flags & ~SHF_INFO_LINK) &&
         a->sh_addralign == b->sh_addralign && a->sh_entsize == b->sh_entsize &&
         (is_symbol_or_string_table(a->sh_type) || a->sh_size == b->sh_size);
}

Elf_Internal_Shdr *header_at(oxl *handle, unsigned n) {
  const elf_file_data *data = elf_data(handle);
  return n < data->section_count && data->section_headers != nullptr ? data->section_headers[n] : nullptr;
}

// The output section number whose header matches ih (the hint first).
unsigned matching_output_number(oxl *ohandle, const Elf_Internal_Shdr *ih, unsigned hint) {
  if (ih == nullptr) {
    _oxl_report_assertion("elf", __LINE__);
    return 0;
  }
  unsigned count = elf_data(ohandle)->section_count;
  if (hint < count) {
    const Elf_Internal_Shdr *oh = header_at(ohandle, hint);
    if (oh != nullptr && headers_match(oh, ih)) return hint;
  }
  for (unsigned i = 1; i < count; i++) {
    const Elf_Internal_Shdr *oh = header_at(ohandle, i);
    if (oh != nullptr && headers_match(oh, ih)) return i;
  }
  return 0;
}

}  // namespace

unsigned elf_matching_output_header(oxl *ohandle, const Elf_Internal_Shdr *ih, unsigned hint) {
  return matching_output_number(ohandle, ih, hint);
}

bool _oxl_elf_init_output_section(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec, oxl_link_info *info) {
  if (!both_elf(ihandle, ohandle)) return true;
  elf_section_private *out = elf_section_data(osec);
  const elf_section_private *in = elf_section_data(isec);
  if (out == nullptr || in == nullptr) {
    _oxl_report_assertion("elf", __LINE__);
    return true;
  }
  const bool final_link = info != nullptr && info->output_kind != OXL_OUTPUT_RELOCATABLE;
  Elf_Internal_Shdr &oh = out->own_header;
  const Elf_Internal_Shdr &ih = in->own_header;

  // These types follow the section's flags again, unless the flags say
  // the input's type still fits.
  if (oh.sh_type == SHT_PROGBITS || oh.sh_type == SHT_NOTE || oh.sh_type == SHT_NOBITS) oh.sh_type = SHT_NULL;
  if (oh.sh_type == SHT_NULL) {
    const flagword differ = osec->flags ^ isec->flags;
    if (differ == 0 || (final_link && (differ & ~(SEC_HAS_RELOCS | SEC_ONE_COPY | SEC_DUPLICATE_RULE_MASK)) == 0))
      oh.sh_type = ih.sh_type;
  }

  oh.sh_flags = ih.sh_flags & 0xfff00000u;

  const unsigned osabi_bits = (elf_data(ihandle)->elf_flags & ELF_FLAGS_GNU_OSABI_MASK) >> ELF_FLAGS_GNU_OSABI_SHIFT;
  if ((osabi_bits & elf_gnu_osabi_mbind) != 0 && (ih.sh_flags & SHF_GNU_MBIND) != 0) oh.sh_info = ih.sh_info;

  const bool linker_group = in->group_section != nullptr && (in->group_section->flags & SEC_MADE_BY_LINKER) != 0;
  // The first-member pointer is taken whether or not SHF_GROUP is set: a
  // group section carries no SHF_GROUP itself, and its copy must point back
  // to the input's members for the group's contents to be written.
  if (!(info != nullptr && info->resolve_groups) && !linker_group) {
    if ((ih.sh_flags & SHF_GROUP) != 0) oh.sh_flags |= SHF_GROUP;
    out->next_group_member = in->next_group_member;
    out->group_key = in->group_key;
  }

  if (!final_link && (ihandle->flags & OXL_FILE_DECOMPRESS) == 0) oh.sh_flags |= ih.sh_flags & SHF_COMPRESSED;

  // The linked-to section is the input's own: its output section may not
  // exist yet.
  if ((ih.sh_flags & SHF_LINK_ORDER) != 0) {
    oh.sh_flags |= SHF_LINK_ORDER;
    out->linked_section = in->linked_section;
  }

  osec->use_rela_p = isec->use_rela_p;
  return true;
}

bool _oxl_elf_copy_section_fields(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec) {
  if (!both_elf(ihandle, ohandle)) return true;
  elf_section_private *out = elf_section_data(osec);
  const elf_section_private *in = elf_section_data(isec);
  if (out == nullptr || in == nullptr) return _oxl_elf_init_output_section(ihandle, isec, ohandle, osec, nullptr);
  const Elf_Internal_Shdr &ih = in->own_header;
  out->own_header.sh_entsize = ih.sh_entsize;
  if (ih.sh_type == SHT_SYMTAB || ih.sh_type == SHT_DYNSYM || ih.sh_type == SHT_GNU_verdef ||
      ih.sh_type == SHT_GNU_verneed)
    out->own_header.sh_info = ih.sh_info;
  return _oxl_elf_init_output_section(ihandle, isec, ohandle, osec, nullptr);
}

bool _oxl_elf_copy_symbol_fields(oxl *ihandle, asymbol *isym, oxl *ohandle, asymbol *osym) {
  if (!both_elf(ihandle, ohandle) || isym == nullptr || osym == nullptr) return true;
  if (isym->owner == nullptr || isym->owner->xvec->flavour != OXL_FLAVOUR_ELF || osym->owner == nullptr ||
      osym->owner->xvec->flavour != OXL_FLAVOUR_ELF)
    return true;
  std::uint32_t shndx = elf_symbol_of(isym)->internal_elf_sym.st_shndx;
  if (shndx == 0 || isym->section == nullptr || !oxl_is_abs_section(isym->section)) return true;
  const elf_file_data *data = elf_data(ihandle);
  std::uint32_t pseudo = shndx;
  if (shndx == data->symtab_section_index)
    pseudo = ELF_PSEUDO_SYMTAB;
  else if (shndx == data->dynsym_section_index)
    pseudo = ELF_PSEUDO_DYNSYM;
  else if (shndx == data->symbol_table_header.sh_link)
    pseudo = ELF_PSEUDO_STRTAB;
  else if (shndx == data->header.shstrndx)
    pseudo = ELF_PSEUDO_SHSTRTAB;
  else
    for (const elf_section_list_node *n = data->shndx_list; n != nullptr; n = n->next)
      if (n->ndx == shndx) {
        pseudo = ELF_PSEUDO_SYMTAB_SHNDX;
        break;
      }
  elf_symbol_of(osym)->internal_elf_sym.st_shndx = pseudo;
  return true;
}

bool elf_copy_special_header_fields(oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ih, Elf_Internal_Shdr *oh,
                                    unsigned n, bool *failed) {
  // Files that keep only debugging information keep the input's links.
  if (oh->sh_type == SHT_NOBITS) {
    if (oh->sh_link == 0) oh->sh_link = ih->sh_link;
    if (oh->sh_info == 0) oh->sh_info = ih->sh_info;
    return true;
  }
  const elf_backend_data *bed = elf_backend_of(ohandle);
  if (bed->os_section_fields_copy != nullptr) {
    if (bed->os_section_fields_copy(ihandle, ohandle, ih, oh)) return true;
    // A secondary relocation section that the back end cannot carry over
    // (the output has no symbol table, or its target section is gone)
    // would be written as a RELA section that points at nothing: the copy
    // fails instead, with the back end's message and error.
    if (ih->sh_type == SHT_SECONDARY_RELOC) {
      if (failed != nullptr) *failed = true;
      return false;
    }
  }

  const unsigned icount = elf_data(ihandle)->section_count;
  bool changed = false;
  if (ih->sh_link != 0) {
    if (ih->sh_link >= icount) {
      _oxl_emit_message("%pB: invalid sh_link field (%d) in section number %d", ihandle, static_cast<int>(ih->sh_link),
                        static_cast<int>(n));
      return false;
    }
    unsigned link = matching_output_number(ohandle, header_at(ihandle, ih->sh_link), ih->sh_link);
    if (link != 0) {
      oh->sh_link = link;
      changed = true;
    } else {
      _oxl_emit_message("%pB: failed to find link section for section %d", ohandle, static_cast<int>(n));
    }
  }
  if (ih->sh_info == 0) return changed;
  if ((ih->sh_flags & SHF_INFO_LINK) == 0) {
    oh->sh_info = ih->sh_info;
    return true;
  }
  unsigned info = ih->sh_info < icount && header_at(ihandle, ih->sh_info) != nullptr
                      ? matching_output_number(ohandle, header_at(ihandle, ih->sh_info), ih->sh_info)
                      : 0;
  if (info == 0) {
    _oxl_emit_message("%pB: failed to find info section for section %d", ohandle, static_cast<int>(n));
    return changed;
  }
  oh->sh_flags |= SHF_INFO_LINK;
  oh->sh_info = info;
  return true;
}

bool _oxl_elf_copy_file_data(oxl *ihandle, oxl *ohandle) {
  if (!both_elf(ihandle, ohandle)) return true;
  elf_file_data *in = elf_data(ihandle);
  elf_file_data *out = elf_data(ohandle);
  elf_output_state *state = out->output_state;
  if (state == nullptr || !state->private_flags_set) {
    out->header.flags = in->header.flags;
    if (state != nullptr) state->private_flags_set = true;
  }
  out->gp = in->gp;
  out->header.ident[EI_OSABI] = in->header.ident[EI_OSABI];
  if (in->header.ident[EI_ABIVERSION] != 0) out->header.ident[EI_ABIVERSION] = in->header.ident[EI_ABIVERSION];
  _oxl_elf_copy_obj_attributes(ihandle, ohandle);

  if (in->section_headers == nullptr || out->section_headers == nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(ohandle);
  // The first input header sent to each output section, found once: an
  // object with a section per function has thousands of such headers.
  // Kept by the output section's number, where the section is the one its
  // number names, rather than in a map, whose nodes cost an allocation and
  // a release each; any other section's in a map of their own.
  const unsigned out_count = out->section_count;
  auto number_of = [&](const asection *o) -> unsigned {
    if (o->owner != ohandle || o->format_data == nullptr) return 0;
    const unsigned n = elf_section_data(o)->elf_index;
    if (n == 0 || n >= out_count || out->section_headers[n] == nullptr) return 0;
    return out->section_headers[n]->section == o ? n : 0;
  };
  std::vector<const Elf_Internal_Shdr *> first_by_number;
  std::unordered_map<const asection *, const Elf_Internal_Shdr *> first_input;
  bool first_input_known = false;
  for (unsigned i = 1; i < out->section_count; i++) {
    Elf_Internal_Shdr *oh = out->section_headers[i];
    if (oh == nullptr) continue;
    if (oh->sh_type != SHT_NOBITS && oh->sh_type < SHT_LOOS) continue;
    if (oh->sh_size == 0 || (oh->sh_info != 0 && oh->sh_link != 0)) continue;

    if (!first_input_known) {
      first_by_number.assign(out_count, nullptr);
      for (unsigned j = 1; j < in->section_count; j++) {
        const Elf_Internal_Shdr *ih = in->section_headers[j];
        if (ih == nullptr || ih->section == nullptr || ih->section->output_section == nullptr) continue;
        const asection *o = ih->section->output_section;
        if (unsigned n = number_of(o)) {
          if (first_by_number[n] == nullptr) first_by_number[n] = ih;
        } else {
          first_input.try_emplace(o, ih);
        }
      }
      first_input_known = true;
    }
    bool done = false;
    bool failed = false;
    if (oh->section != nullptr) {
      const Elf_Internal_Shdr *first = nullptr;
      if (unsigned n = number_of(oh->section)) {
        first = first_by_number[n];
      } else if (auto found = first_input.find(oh->section); found != first_input.end()) {
        first = found->second;
      }
      if (first != nullptr) {
        done = elf_copy_special_header_fields(ihandle, ohandle, first, oh, i, &failed);
        if (failed) return false;
      }
    }
    for (unsigned j = 1; j < in->section_count && !done; j++) {
      const Elf_Internal_Shdr *ih = in->section_headers[j];
      if (ih == nullptr) continue;
      if (oh->sh_type != SHT_NOBITS && ih->sh_type != oh->sh_type) continue;
      if ((ih->sh_flags & ~SHF_INFO_LINK) != (oh->sh_flags & ~SHF_INFO_LINK) ||
          ih->sh_addralign != oh->sh_addralign || ih->sh_entsize != oh->sh_entsize || ih->sh_size != oh->sh_size ||
          ih->sh_addr != oh->sh_addr)
        continue;
      if (ih->sh_info == oh->sh_info && ih->sh_link == oh->sh_link) continue;
      done = elf_copy_special_header_fields(ihandle, ohandle, ih, oh, i, &failed);
      if (failed) return false;
    }
    if (!done && oh->sh_type >= SHT_LOOS && bed->os_section_fields_copy != nullptr)
      bed->os_section_fields_copy(ihandle, ohandle, nullptr, oh);
  }
  return true;
}

// A section is dropped when its output section is the discarded marker (the
// absolute section in a relocatable link, none in a copy).
bool _oxl_elf_trim_groups(oxl *handle, asection *discarded) {
  for (asection *g = handle->sections; g != nullptr; g = g->next) {
    const elf_section_private *gd = elf_section_data(g);
    if (gd == nullptr || gd->own_header.sh_type != SHT_GROUP) continue;
    const bool group_dropped = g->output_section == discarded;
    oxl_size_type removed = 0;
    asection *first = gd->next_group_member;
    asection *member = first;
    // The member ring returns to its first member; a broken ring ends at
    // the count of the handle's sections.
    for (unsigned guard = 0; member != nullptr && guard <= handle->section_count; guard++) {
      elf_section_private *md = elf_section_data(member);
      const bool member_dropped = member->output_section == discarded;
      if (!member_dropped && group_dropped) {
        if (elf_section_private *od = member->output_section != nullptr ? elf_section_data(member->output_section)
                                                                          : nullptr) {
          od->own_header.sh_flags &= ~SHF_GROUP;
          od->group_key = nullptr;
        }
      } else if (member_dropped && !group_dropped) {
        removed += 4;
        if (md->rel_block.hdr != nullptr && (md->rel_block.hdr->sh_flags & SHF_GROUP) != 0) removed += 4;
        if (md->rela_block.hdr != nullptr && (md->rela_block.hdr->sh_flags & SHF_GROUP) != 0) removed += 4;
      } else {
        if (md->rel_block.hdr != nullptr && md->rel_block.hdr->sh_size == 0) removed += 4;
        if (md->rela_block.hdr != nullptr && md->rela_block.hdr->sh_size == 0) removed += 4;
      }
      member = md->next_group_member;
      if (member == first) break;
    }
    if (removed == 0) continue;
    asection *target = discarded != nullptr ? g : g->output_section;
    if (target == nullptr) continue;
    if (discarded != nullptr && g->rawsize == 0) g->rawsize = g->size;
    oxl_size_type base = discarded != nullptr ? g->rawsize : target->size;
    target->size = base > removed ? base - removed : 0;
    if (target->size <= 4) {
      target->size = 0;
      target->flags |= SEC_OMIT_FROM_OUTPUT;
    }
  }
  return true;
}

int _oxl_elf_plain_reloc_class(const oxl_link_info *, const asection *, const Elf_Internal_Rela *) { return 0; }
