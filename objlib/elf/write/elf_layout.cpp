// The layout of an ELF output: every section and relocation table gets its
// number, every header its links, and every piece of the file its offset,
// before anything is written.  It runs once per output handle.

#include <initializer_list>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl_link.h"


namespace {

// Turns an output handle whose sections are known into one whose headers are numbered, linked and,
// where sizes are final, placed. _oxl_elf_lay_out_file drives it: section headers are filled
// first, then elf_number_output_sections assigns indexes and builds the header table, and then
// offsets are handed out from next_file_pos. Headers whose size is not final yet get offset -1 and
// wait for elf_place_deferred_sections. Numbering has to come before linking because sh_link and
// sh_info hold section numbers, and next_file_pos in the output state carries the end of the
// placed data from one step to the next.
constexpr std::uint32_t kShndxThreshold = 0xfefe;   // SHN_LORESERVE - 2
constexpr std::uint32_t kTooManySections = 0xffffff00;

// The lowest set bit of an alignment field; 0 when the field is below 2.
std::uint64_t lowest_alignment(std::uint64_t addralign) {
  // In two's complement, ~x + 1 is -x, and x & -x keeps the lowest set bit, so an odd field such
  // as 24 (binary 11000) yields 8 and the masks in raise_to stay valid.
  return addralign >= 2 ? addralign & (~addralign + 1) : 0;
}

// The offset raised to a multiple of a power of two; -1 when that passes
// the top of the offset range.
file_ptr raise_to(file_ptr offset, std::uint64_t align) {
  if (align <= 1) return offset;
  auto off = static_cast<std::uint64_t>(offset);
  // Offset 0x35 with alignment 4 gives 0x38 & ~3 = 0x38. A sum that wraps comes out below off and
  // is refused by the next line. An incoming -1 is also turned back into -1 that way.
  std::uint64_t raised = (off + align - 1) & ~(align - 1);
  if (raised < off || raised > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<file_ptr>(raised);
}

// Keeps the header and its section in step, since filepos must name the same place as sh_offset.
// Headers without a section, such as those of relocation tables made for a section, have only the
// first.
void store_offset(Elf_Internal_Shdr *hdr, file_ptr offset) {
  hdr->sh_offset = static_cast<std::uint64_t>(offset);
  if (hdr->section != nullptr) hdr->section->filepos = offset;
}

// The result is 0 both for a missing section and for one without a number. Callers test for 0
// before storing, so a link already in the header is not wiped.
std::uint32_t number_of(oxl *handle, const char *name) {
  asection *s = oxl_find_section(handle, name);
  return s != nullptr ? elf_section_data(s)->elf_index : 0;
}

// A dropped input section has the absolute section as its output. Sections with the merge or
// symbols-only edit kind can point there too, and are not counted as discarded.
bool is_discarded(const asection *s) {
  return s->output_section != nullptr && oxl_is_abs_section(s->output_section) && !oxl_is_abs_section(s) &&
         s->edit_kind != SEC_EDIT_MERGE && s->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

void take_name_ref(elf_string_table_builder *names, const Elf_Internal_Shdr *hdr) {
  // A name of -1 is held back and is no string index yet, so there is nothing to count. It gets
  // its string in elf_place_deferred_sections.
  if (hdr->sh_name != static_cast<std::uint32_t>(-1)) _oxl_elf_strtab_ref(names, hdr->sh_name);
}

bool needs_symbol_table(oxl *handle, oxl_link_info *info) {
  if (handle->symcount != 0) return true;
  // Relocation entries carry symbol indexes, so a plain object with relocations needs a table even
  // when it has no symbols of its own. The mask also demands that neither the executable nor the
  // dynamic flag is set. During a link only symcount decides.
  return info == nullptr &&
         (handle->flags & (OXL_FILE_HAS_RELOCS | OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == OXL_FILE_HAS_RELOCS;
}

// The sh_link of a section whose contents follow another section's order.
bool link_order_target(oxl *handle, asection *s, oxl_link_info *info) {
  elf_section_private *esd = elf_section_data(s);
  asection *linked = esd->linked_section;
  if ((esd->own_header.sh_flags & SHF_LINK_ORDER) == 0 || linked == nullptr) return true;
  // A discarded target is replaced by the copy that was kept in its place. The message is printed
  // even when a replacement is found, and the call fails only when there is none.
  if (is_discarded(linked)) {
    _oxl_emit_message("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", handle, s, linked,
                      linked->owner);
    asection *kept = _oxl_elf_find_kept_section(linked, info);
    if (kept == nullptr) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    linked = kept;
    // The replacement is stored back, so code that reads linked_section later sees the kept
    // section and not the discarded one.
    esd->linked_section = kept;
  }
  if (linked->output_section == nullptr) {
    _oxl_emit_message("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'", handle, s, linked,
                      linked->owner);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  // The absolute section has no number; such a link stays empty.
  if (!oxl_is_const_section(linked->output_section) && linked->output_section->format_data != nullptr)
    esd->own_header.sh_link = elf_section_data(linked->output_section)->elf_index;
  return true;
}

// Sets the links that follow from a section's type and name. It needs final numbers in every
// section it looks up, which is why it runs in the last loop of elf_number_output_sections.
void link_by_type(oxl *handle, asection *s) {
  elf_section_private *esd = elf_section_data(s);
  Elf_Internal_Shdr *hdr = &esd->own_header;
  const elf_file_data *data = elf_data(handle);
  const char *name = s->name;
  std::uint32_t n;
  switch (hdr->sh_type) {
    case SHT_STRTAB: {
      std::size_t len = std::strlen(name);
      // A stabs string table is paired with its data section by dropping the final "str":
      // ".stabstr" has length 8, so 5 characters are copied and ".stab" is looked up. The link is
      // written into the other section's header, not into this one.
      if (std::strncmp(name, ".stab", 5) == 0 && len > 5 && std::strcmp(name + len - 3, "str") == 0) {
        char *base = static_cast<char *>(std::malloc(len - 2));
        if (base == nullptr) return;
        std::memcpy(base, name, len - 3);
        base[len - 3] = '\0';
        asection *stab = oxl_find_section(handle, base);
        std::free(base);
        if (stab != nullptr) {
          elf_section_data(stab)->own_header.sh_link = esd->elf_index;
          elf_section_data(stab)->own_header.sh_entsize = 12;
        }
      }
      break;
    }
    case SHT_REL:
    case SHT_RELA: {
      // These are relocation sections that exist as sections themselves, not the tables in
      // rel_block and rela_block. A link that is already set is kept. Loaded tables refer to the
      // dynamic symbols, because the ordinary symbol table is not in memory at run time.
      if (hdr->sh_link == 0) {
        if ((hdr->sh_flags & SHF_ALLOC) != 0) {
          if ((n = number_of(handle, ".dynsym")) != 0) hdr->sh_link = n;
        } else {
          hdr->sh_link = data->symtab_section_index;
        }
      }
      const char *prefix = hdr->sh_type == SHT_RELA ? ".rela" : ".rel";
      std::size_t plen = std::strlen(prefix);
      const elf_backend_data *bed = elf_backend_of(handle);
      // What follows the prefix names the section being relocated: ".rela.plt" asks the back end
      // about ".plt", and the back end may answer with another section. Without an answer sh_info
      // stays as it was and SHF_INFO_LINK is not added.
      if (std::strncmp(name, prefix, plen) == 0 && bed->reloc_section_target != nullptr) {
        asection *target = bed->reloc_section_target(handle, name + plen);
        if (target != nullptr && target->format_data != nullptr) {
          hdr->sh_info = elf_section_data(target)->elf_index;
          hdr->sh_flags |= SHF_INFO_LINK;
        }
      }
      break;
    }
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_GNU_versym:
      if ((n = number_of(handle, ".dynsym")) != 0) hdr->sh_link = n;
      break;
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_verdef:
    case SHT_GNU_verneed:
      if ((n = number_of(handle, ".dynstr")) != 0) hdr->sh_link = n;
      break;
    case SHT_GNU_LIBLIST:
      if ((n = number_of(handle, (hdr->sh_flags & SHF_ALLOC) != 0 ? ".dynstr" : ".gnu.libstr")) != 0) hdr->sh_link = n;
      break;
    case SHT_GROUP:
      // A group is identified by a signature symbol, so its link has to name the symbol table that
      // holds it.
      hdr->sh_link = data->symtab_section_index;
      break;
    default:
      break;
  }
}

// A relocatable file: the sections one after another from the end of the
// file header, each raised to its alignment (capped at the class's file
// alignment).
void lay_out_relocatable(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  const elf_class_info *cls = elf_class_of(handle);
  // Counting starts right after the file header, and the loop starts at 1 because entry 0 is the
  // null header, which has no place in the file.
  file_ptr off = data->header.ehsize;
  for (unsigned i = 1; i < data->section_count; i++) {
    Elf_Internal_Shdr *hdr = data->section_headers[i];
    if (elf_header_placed_late(handle, hdr)) {
      // The value -1 is the mark elf_place_deferred_sections looks for. The offset does not move
      // on here, so the sections that follow are packed as if this one were absent.
      hdr->sh_offset = static_cast<std::uint64_t>(-1);
      continue;
    }
    off = _oxl_elf_place_section_at(hdr, off, false, cls->file_align_log2);
  }
  // An overflow in the loop stays -1 through the later calls and ends up here, where the next step
  // that places something from this position reports it as OXL_E_TOO_BIG.
  data->output_state->next_file_pos = off;
  data->output_state->program_header_size = 0;
}

// The symbol table, its first extended-index table and its string table
// follow everything the layout placed.
bool place_symbol_tables(oxl *handle, elf_string_table_builder *strtab) {
  elf_file_data *data = elf_data(handle);
  file_ptr off = data->output_state->next_file_pos;
  off = _oxl_elf_place_section_at(&data->symbol_table_header, off, true, 0);
  // An extended-index table exists only for very large section counts, and an empty one takes no
  // place. Each step is skipped once an earlier one has failed, so one check at the end covers all
  // three.
  if (off != -1 && data->shndx_list != nullptr && data->shndx_list->hdr.sh_size != 0)
    off = _oxl_elf_place_section_at(&data->shndx_list->hdr, off, true, 0);
  if (off != -1) off = _oxl_elf_place_section_at(&data->symbol_strings_header, off, true, 0);
  if (off == -1) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  data->output_state->next_file_pos = off;
  if (oxl_move_to(handle, static_cast<file_ptr>(data->symbol_strings_header.sh_offset), SEEK_SET) != 0) return false;
  return _oxl_elf_strtab_emit(handle, strtab);
}

}  // namespace

elf_string_table_builder *elf_section_name_builder(oxl *handle) { return elf_data(handle)->output_state->strtab; }

bool elf_header_placed_late(oxl *handle, const Elf_Internal_Shdr *hdr) {
  const elf_file_data *data = elf_data(handle);
  // Tables made by _oxl_elf_new_reloc_header have no section and a size of 0 until the relocation
  // writer has run, so an offset given now would reserve no room for them.
  if ((hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) && hdr->section == nullptr) return true;
  // In link output the size of a section with a held-back name changes when it is compressed, and
  // CTF sections take their size and contents only when the deferred sections are placed.
  if (handle->state.link_output && hdr->section != nullptr) {
    const char *name = hdr->section->name;
    if (hdr->sh_name == static_cast<std::uint32_t>(-1) || std::strcmp(name, ".ctf") == 0 ||
        std::strncmp(name, ".ctf.", 5) == 0)
      return true;
  }
  return hdr == &data->symbol_table_header || (data->shndx_list != nullptr && hdr == &data->shndx_list->hdr) ||
         hdr == &data->symbol_strings_header || hdr == &data->section_names_header;
}

// Returns the offset just past the section, or -1 when it cannot be represented. With align set
// the full alignment is honoured; otherwise cap, a power of two, limits it, and a cap of 0 means
// no alignment at all. With a cap of 2, a section aligned to 16 at offset 0x36 goes to 0x38 and
// not to 0x40.
file_ptr _oxl_elf_place_section_at(Elf_Internal_Shdr *hdr, file_ptr offset, bool align, unsigned char cap) {
  std::uint64_t a = lowest_alignment(hdr->sh_addralign);
  if (a != 0) {
    if (align) {
      offset = raise_to(offset, a);
    } else if (cap != 0) {
      std::uint64_t capped = std::uint64_t{1} << cap;
      offset = raise_to(offset, a < capped ? a : capped);
    }
    if (offset == -1) return -1;
  }
  store_offset(hdr, offset);
  // A NOBITS section records an offset but owns no bytes in the file, so the next section may
  // start at the same place.
  if (hdr->sh_type == SHT_NOBITS) return offset;
  auto end = static_cast<std::uint64_t>(offset) + hdr->sh_size;
  if (end < hdr->sh_size || end > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<file_ptr>(end);
}

bool elf_number_output_sections(oxl *handle, oxl_link_info *info) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  elf_string_table_builder *names = out->strtab;
  std::uint32_t number = 1;

  // Groups are numbered in a pass of their own so that each comes before its members in the header
  // table, as ELF requires. A link that resolves groups skips this pass.
  if (info == nullptr || !info->resolve_groups) {
    std::uint64_t relocs = 0;
    for (asection *s = handle->sections, *next; s != nullptr; s = next) {
      // The successor is read before the body because a linker-made group is unlinked from the
      // list below.
      next = s->next;
      relocs += s->reloc_count;
      elf_section_private *esd = elf_section_data(s);
      if (esd->own_header.sh_type != SHT_GROUP) continue;
      if ((s->flags & SEC_MADE_BY_LINKER) != 0) {
        oxl_unlink_section(handle, s);
        continue;
      }
      // The group's own name is kept like every other section's.
      esd->elf_index = number++;
      take_name_ref(names, &esd->own_header);
    }
    // The flag is brought up to date before needs_symbol_table reads it further down. A stale flag
    // would add a symbol table nobody needs or leave out one that relocations refer to.
    if (relocs != 0) handle->flags |= OXL_FILE_HAS_RELOCS;
    else handle->flags &= ~OXL_FILE_HAS_RELOCS;
  }

  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    elf_section_private *esd = elf_section_data(s);
    if (esd->own_header.sh_type != SHT_GROUP) {
      esd->elf_index = number++;
      take_name_ref(names, &esd->own_header);
    }
    // A section's relocation tables take the numbers right after its own. An idx of 0 means there
    // is no such table, which is unambiguous because 0 belongs to the null header.
    for (oxl_elf_section_reloc_data *rd : {&esd->rel_block, &esd->rela_block}) {
      if (rd->hdr != nullptr) {
        rd->idx = static_cast<std::int32_t>(number++);
        take_name_ref(names, rd->hdr);
      } else {
        rd->idx = 0;
      }
    }
  }

  bool symtab = needs_symbol_table(handle, info);
  if (symtab) {
    data->symtab_section_index = number++;
    out->symtab_section_number = data->symtab_section_index;
    take_name_ref(names, &data->symbol_table_header);
    // With the symbol table at 0xfefd, the two string tables take 0xfefe and 0xfeff and the count
    // is 0xff00, so no extended table is needed. At 0xfefe the last one would reach the reserved
    // range starting at 0xff00, where a 16-bit st_shndx can no longer name a section.
    if (data->symtab_section_index + 1 > kShndxThreshold) {
      if (data->shndx_list != nullptr) _oxl_report_assertion("elf", __LINE__);
      auto *node = static_cast<elf_section_list_node *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_section_list_node)));
      if (node == nullptr) return false;
      node->ndx = number++;
      std::uint64_t name = _oxl_elf_strtab_insert(names, ".symtab_shndx", false);
      if (name == ELF_STRTAB_FAILED) return false;
      node->hdr.sh_name = static_cast<std::uint32_t>(name);
      data->shndx_list = node;
    }
    out->strtab_section_number = number++;
    take_name_ref(names, &data->symbol_strings_header);
  }
  out->shstrtab_section_number = number++;
  take_name_ref(names, &data->section_names_header);
  data->header.shstrndx = out->shstrtab_section_number;

  if (number >= kTooManySections) {
    _oxl_emit_message("%pB: too many sections: %u", handle, number);
    return false;
  }
  // The count includes the null header. With .text, .rel.text and .data as 1 to 3, the symbol
  // table is 4, its strings 5, the section names 6, and shnum is 7.
  data->header.shnum = number;
  data->section_count = number;

  auto **table = static_cast<Elf_Internal_Shdr **>(oxl_handle_alloc_zeroed(handle, sizeof(Elf_Internal_Shdr *) * number));
  if (table == nullptr) return false;
  // Entry 0 is the null header that ELF requires. The table is attached to the handle only after
  // both allocations have succeeded.
  table[0] = static_cast<Elf_Internal_Shdr *>(oxl_handle_alloc_zeroed(handle, sizeof(Elf_Internal_Shdr)));
  if (table[0] == nullptr) {
    oxl_handle_release_from(handle, table);
    return false;
  }
  data->section_headers = table;
  table[out->shstrtab_section_number] = &data->section_names_header;
  if (symtab) {
    table[data->symtab_section_index] = &data->symbol_table_header;
    // This test agrees with the one that created the extended table: its presence pushes the count
    // past 0xff00, and without it the count is at most 0xff00.
    if (number > SHN_LORESERVE_16) {
      if (data->shndx_list == nullptr) {
        _oxl_report_assertion("elf", __LINE__);
      } else {
        table[data->shndx_list->ndx] = &data->shndx_list->hdr;
        data->shndx_list->hdr.sh_link = data->symtab_section_index;
      }
    }
    table[out->strtab_section_number] = &data->symbol_strings_header;
    data->symbol_table_header.sh_link = out->strtab_section_number;
  }

  // A second walk is needed because a link may point to a section later in the list, whose number
  // was not known during the first.
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    elf_section_private *esd = elf_section_data(s);
    table[esd->elf_index] = &esd->own_header;
    for (oxl_elf_section_reloc_data *rd : {&esd->rel_block, &esd->rela_block}) {
      if (rd->hdr == nullptr) continue;
      table[rd->idx] = rd->hdr;
      // For a relocation table sh_link names the symbol table its entries index and sh_info the
      // section they apply to. SHF_INFO_LINK marks sh_info as a section number.
      rd->hdr->sh_link = data->symtab_section_index;
      rd->hdr->sh_info = esd->elf_index;
      rd->hdr->sh_flags |= SHF_INFO_LINK;
    }
    if (!link_order_target(handle, s, info)) return false;
    link_by_type(handle, s);
  }
  return true;
}

bool _oxl_elf_lay_out_file(oxl *handle, oxl_link_info *info) {
  // A second call is harmless: once output has begun the numbers and offsets are fixed and must
  // not be assigned again.
  if (handle->state.output_begun) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || data->output_state == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  elf_output_state *out = data->output_state;
  if (bed->write_start != nullptr) bed->write_start(handle, info);
  if (bed->file_header_fill == nullptr || !bed->file_header_fill(handle, info)) return false;

  elf_fill_header_arg fill{info, false};
  oxl_map_over_sections(handle, _oxl_elf_fill_section_header, &fill);
  if (fill.failed) return false;

  // Filling the headers has put names into the table. The counts restart here so that they come
  // from the headers that take a number, through take_name_ref.
  _oxl_elf_strtab_clear_refs(out->strtab);
  if (!elf_number_output_sections(handle, info)) return false;

  elf_string_table_builder *strtab = nullptr;
  // Symbols are written here only when no link is driving the output. In a link strtab stays null,
  // and the symbol tables are not placed at the end of this function.
  if (info == nullptr && needs_symbol_table(handle, info)) {
    bool relocatable = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0;
    if (!_oxl_elf_write_symbols(handle, &strtab, relocatable, info)) return false;
  }
  bool ok = true;
  if (info == nullptr) {
    bool failed = false;
    oxl_map_over_sections(handle, _oxl_elf_fill_group_contents, &failed);
    ok = !failed;
  }

  // The size and offset of the name table are left out here, because names held back until
  // compression may still be added to it.
  if (ok) {
    Elf_Internal_Shdr *names = &data->section_names_header;
    names->sh_type = SHT_STRTAB;
    names->sh_flags = bed->strtab_flags;
    names->sh_addr = 0;
    names->sh_entsize = 0;
    names->sh_link = 0;
    names->sh_info = 0;
    names->sh_addralign = 1;

    // Executables, shared objects and core files are mapped by segments, so their offsets must
    // suit the program headers. A plain object has no segments and is simply packed.
    if ((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 || oxl_handle_kind(handle) == OXL_KIND_CORE) {
      ok = elf_place_load_segments(handle, info) && assign_file_positions_for_non_load_sections(handle, info);
    } else {
      lay_out_relocatable(handle);
    }
  }
  if (ok && bed->headers_adjust != nullptr) ok = bed->headers_adjust(handle, info);
  if (ok && data->header.phnum != 0) {
    if (info != nullptr) ok = elf_check_segment_permissions(handle, info);
    // The program headers are written now, at their own offset, while section headers wait for the
    // end of the write. write_program_headers returns 0 for success.
    ok = ok && oxl_move_to(handle, static_cast<file_ptr>(data->header.phoff), SEEK_SET) == 0 &&
         elf_class_of(handle)->write_program_headers(handle, data->program_headers, data->header.phnum) == 0;
  }
  if (ok && strtab != nullptr) ok = place_symbol_tables(handle, strtab);
  // Failures after the symbols were written fall through to this point instead of returning, so
  // that the string table is released on those paths too.
  _oxl_elf_strtab_release(strtab);
  if (!ok) return false;
  // Set only after every step has succeeded, as other code takes this flag to mean that the layout
  // is complete.
  handle->state.output_begun = 1;
  return true;
}
