// Target-vector operations shared by every ELF vector: source-line lookup,
// architecture setting, header sizing, writing section contents, releasing
// cached data; the mapping of a section to its ELF index; reading section
// contents through a mapping.

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "objlib/dwarf/dwarf_readers.h"
#include "objlib/elf/elf_support.h"
#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"
#include "oxl_debug_files.h"

bool _oxl_elf_lookup_source_line_alt(oxl *handle, const char *alt_filename, asymbol **symbols, asection *sec,
                                     oxl_vma offset, const char **filename, const char **functionname,
                                     unsigned *line, unsigned *discriminator) {
  elf_file_data *data = elf_data(handle);
  if (_oxl_dwarf2_lookup_source_line_alt(handle, alt_filename, symbols, nullptr, sec, offset, filename, functionname,
                                         line, discriminator, dwarf_debug_section_names, &data->dwarf2_state) != 0)
    return true;
  if (_oxl_dwarf1_lookup_source_line(handle, symbols, sec, offset, filename, functionname, line)) {
    // The DWARF 1 reader can give a line without a function name. The symbols then supply the
    // name, and the file name is requested from them just when DWARF 1 left it null, so a file
    // name already found is not overwritten.
    if (*functionname == nullptr)
      _oxl_elf_function_from_symbols(handle, symbols, sec, offset, *filename != nullptr ? nullptr : filename,
                                     functionname);
    return true;
  }
  bool found = false;
  // A false return here is a failure of the stabs reader and ends the lookup. Finding nothing is
  // reported through found instead, and lets the symbol fallback run.
  if (!_oxl_stabs_nearest_line(handle, symbols, sec, offset, &found, filename, functionname, line,
                               &data->stabs_state))
    return false;
  // A stabs hit with neither a function nor a line tells the caller too little, so the search goes
  // on to the symbols.
  if (found && (*functionname != nullptr || *line != 0)) return true;
  if (symbols == nullptr) return false;
  if (_oxl_elf_function_from_symbols(handle, symbols, sec, offset, filename, functionname) == nullptr) return false;
  *line = 0;
  return true;
}

bool _oxl_elf_lookup_source_line(oxl *handle, asymbol **symbols, asection *sec, oxl_vma offset, const char **filename,
                                 const char **functionname, unsigned *line, unsigned *discriminator) {
  return _oxl_elf_lookup_source_line_alt(handle, nullptr, symbols, sec, offset, filename, functionname, line,
                                         discriminator);
}

// Asks DWARF 2 for the line of the symbol itself instead of a section and offset, hence the null
// section and zero offset. It shares dwarf2_state with the address lookups, and has no fallback to
// the older formats.
bool _oxl_elf_symbol_source_line(oxl *handle, asymbol **symbols, asymbol *symbol, const char **filename,
                                 unsigned *line) {
  return _oxl_dwarf2_lookup_source_line(handle, symbols, symbol, nullptr, 0, filename, nullptr, line, nullptr,
                                        dwarf_debug_section_names, &elf_data(handle)->dwarf2_state) != 0;
}

// Works from what the DWARF 2 reader holds in dwarf2_state, so it follows a source-line lookup on
// the same handle.
bool _oxl_elf_inliner_info(oxl *handle, const char **filename, const char **functionname, unsigned *line) {
  return _oxl_dwarf2_inliner_info(handle, filename, functionname, line, &elf_data(handle)->dwarf2_state);
}

// ELF vectors have no such line table; a call ends in an internal error.
alent *_oxl_elf_get_lineno(oxl *, asymbol *) {
  _oxl_fatal_internal_error("elf", __LINE__, "alent *_oxl_elf_get_lineno(oxl *, asymbol *)");
}

// An architecture of 0 on either side acts as a wildcard. Two different nonzero values are refused
// before the handle's architecture is touched.
bool _oxl_elf_choose_architecture(oxl *handle, int arch, std::uint64_t machine) {
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->architecture != 0 && arch != 0 && static_cast<std::uint32_t>(arch) != bed->architecture) return false;
  return oxl_select_arch_mach(handle, arch, machine);
}

// Gives the bytes that the ELF header and program headers take at the start of the output.
// Relocatable output has no program headers, so the ELF header size alone is returned. With ELF64
// sizes of 64 and 56, a map of three segments gives 64 + 3 * 56 = 232.
int _oxl_elf_headers_size(oxl *handle, oxl_link_info *info) {
  const elf_class_info *cls = elf_class_of(handle);
  if (info != nullptr && info->output_kind == OXL_OUTPUT_RELOCATABLE) return cls->ehdr_size;
  elf_output_state *out = elf_data(handle)->output_state;
  if (out == nullptr) return cls->ehdr_size;
  // The value -1 means not yet computed. The first result is stored and reused, so segments added
  // to the map afterwards do not change the answer. With an empty map the size comes from
  // get_program_header_size.
  if (out->program_header_size == -1) {
    unsigned entries = 0;
    for (const elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next) entries++;
    out->program_header_size = entries != 0 ? static_cast<long>(entries) * cls->phdr_size
                                            : static_cast<long>(get_program_header_size(handle, info));
  }
  return cls->ehdr_size + static_cast<int>(out->program_header_size);
}

bool _oxl_elf_store_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                     oxl_size_type count) {
  // The first write fixes the file layout, since section offsets must be known before data can be
  // placed. This comes before the zero-count test, so even an empty write triggers the layout.
  if (!handle->state.output_begun && !_oxl_elf_lay_out_file(handle, nullptr)) return false;
  if (count == 0) return true;
  elf_section_private *esd = elf_section_data(sec);
  Elf_Internal_Shdr *hdr = &esd->own_header;
  // An offset of -1 marks a section without a place in the file yet. Its data is gathered in
  // hdr->contents; a section that has an offset is written straight through.
  if (hdr->sh_offset != static_cast<std::uint64_t>(-1))
    return _oxl_generic_store_section_contents(handle, sec, data, offset, count);
  // CTF data without a file offset is dropped here and success is reported, so callers need no
  // special case.
  if (std::strcmp(sec->name, ".ctf") == 0 || elf_name_has_prefix(sec->name, ".ctf.")) return true;
  // The offset is compared with the size first, so the subtraction cannot wrap. With a size of 100
  // and an offset of 96, 4 bytes are accepted and 8 are refused.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > hdr->sh_size ||
      count > hdr->sh_size - static_cast<std::uint64_t>(offset)) {
    _oxl_emit_message("%pB:%pA: error: attempting to write over the end of the section", handle, sec);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (hdr->contents == nullptr) {
    _oxl_emit_message("%pB:%pA: error: attempting to write section into an empty buffer", handle, sec);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  std::memcpy(hdr->contents + offset, data, count);
  return true;
}

// Drops what can be rebuilt from the file, then hands over to the generic release. The ELF part
// runs just for objects and cores with format data, as other kinds do not hold an elf_file_data
// there.
bool _oxl_elf_release_cached_info(oxl *handle) {
  oxl_file_kind kind = oxl_handle_kind(handle);
  if ((kind == OXL_KIND_OBJECT || kind == OXL_KIND_CORE) && handle->format_data != nullptr) {
    elf_file_data *data = elf_data(handle);
    if (data->output_state != nullptr) {
      _oxl_elf_strtab_release(data->output_state->strtab);
      // Cleared so that a second release does not see the freed table.
      data->output_state->strtab = nullptr;
    }
    _oxl_dwarf2_release_info(handle, &data->dwarf2_state);
    _oxl_dwarf1_release_info(handle, &data->dwarf1_state);
    _oxl_stabs_free_cache(handle, &data->stabs_state);
    _oxl_elf_release_shared_attributes(handle);
    // The raw symbol table lives in handle memory; dropping the pointer
    // lets a later request start afresh.
    data->symbol_table_header.contents = nullptr;
  }
  return _oxl_generic_drop_cached_info(handle);
}

// Prefers the index already assigned to the section. An elf_index of 0 counts as unassigned, and
// the absolute, common and undefined pseudo-sections then map to their reserved SHN values.
std::uint32_t _oxl_elf_section_index_of(oxl *handle, asection *sec) {
  const elf_section_head *esd = elf_section_head_of(sec);
  if (esd != nullptr && esd->elf_index != 0) return esd->elf_index;
  std::uint32_t index;
  if (oxl_is_abs_section(sec))
    index = SHN_ABS;
  else if (oxl_is_com_section(sec))
    index = SHN_COMMON;
  else if (oxl_is_und_section(sec))
    index = SHN_UNDEF;
  else
    index = SHN_BAD;
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->special_section_index != nullptr) {
    // The backend hook works on a copy, so an index it changes before returning false is
    // discarded. It runs even when a standard index was found, and may replace it or supply one
    // for a section left at SHN_BAD.
    std::uint32_t v = index;
    if (bed->special_section_index(handle, sec, &v)) index = v;
  }
  if (index == SHN_BAD) oxl_set_error(OXL_E_UNREPRESENTABLE);
  return index;
}

bool elf_mmap_section_contents(oxl *handle, asection *sec, oxl_byte **buf) {
  const elf_backend_data *bed = elf_backend_of(handle);
  // For a handle opened just for writing, rawsize is not compared. Otherwise a rawsize that
  // differs from size rules out mapping, because the bytes in the file then do not match the
  // section's current size.
  bool write_only = oxl_handle_writes(handle) && !oxl_handle_reads(handle);
  bool size_ok = write_only ? true : (sec->rawsize == 0 || sec->rawsize == sec->size);
  if (elf_backend_flag(bed, ELF_BE_MMAP_CONTENTS) && sec->compress_status == OXL_SECTION_PLAIN &&
      (sec->flags & SEC_MADE_BY_LINKER) == 0 && size_ok && sec->size >= _oxl_minimum_mmap_size) {
    // An eligible section that already has contents must have got them from an earlier call, which
    // marked it mapped. Contents without the mark are an internal error, and so is the mark
    // without contents.
    if (sec->contents != nullptr) {
      if (!sec->mmapped_p)
        _oxl_fatal_internal_error("elf", __LINE__, "_Bool elf_mmap_section_contents(oxl *, sec_ptr, oxl_byte **)");
      *buf = sec->contents;
      return true;
    }
    if (sec->mmapped_p)
      _oxl_fatal_internal_error("elf", __LINE__, "_Bool elf_mmap_section_contents(oxl *, sec_ptr, oxl_byte **)");
    sec->mmapped_p = 1;
    handle->state.sections_mapped = 1;
    *buf = nullptr;
  }
  if (!oxl_read_full_section(handle, sec, buf)) return false;
  // The flag is tested again after the read: a section marked as mapped hands out its own contents
  // pointer, whatever buffer the caller passed in.
  if (sec->mmapped_p) *buf = sec->contents;
  return true;
}

bool _oxl_elf_map_section_contents(oxl *handle, asection *sec, oxl_byte **buf) {
  *buf = nullptr;
  return elf_mmap_section_contents(handle, sec, buf);
}

// The final link passes its own buffer, as large as any input section:
// the contents are read into it unless they are mapped.
bool _oxl_elf_link_map_section_contents(oxl *handle, asection *sec, oxl_byte **buf) {
  return elf_mmap_section_contents(handle, sec, buf);
}

// Undoes a mapping or frees a heap buffer, depending on mmapped_p. A null pointer is accepted.
// Contents that the section header also points to are left alone, because the header still uses
// them.
void _oxl_elf_munmap_section_contents(asection *sec, void *contents) {
  if (contents == nullptr) return;
  if (sec->mmapped_p) {
    elf_section_private *esd = elf_section_data(sec);
    if (contents == esd->own_header.contents) return;
    // The recorded address and length are used instead of contents, since munmap needs the
    // page-aligned start of the mapping. Clearing all four fields lets the section be mapped
    // again. A marked section without a mapping is left as it is, and its contents are not freed
    // here.
    if (esd->mapped_address != nullptr) {
      if (munmap(esd->mapped_address, esd->mapped_length) != 0)
        _oxl_fatal_internal_error("elf", __LINE__, "void _oxl_elf_munmap_section_contents(asection *, void *)");
      sec->mmapped_p = 0;
      sec->contents = nullptr;
      esd->mapped_address = nullptr;
      esd->mapped_length = 0;
    }
    return;
  }
  std::free(contents);
}

// Counterpart for the final link. An unmapped section was read into the linker's own buffer, so
// nothing is freed in that case.
void _oxl_elf_link_munmap_section_contents(asection *sec) {
  if (!sec->mmapped_p) return;
  elf_section_private *esd = elf_section_data(sec);
  if (esd->mapped_address != nullptr) {
    if (munmap(esd->mapped_address, esd->mapped_length) != 0)
      _oxl_fatal_internal_error("elf", __LINE__, "void _oxl_elf_link_munmap_section_contents(asection *)");
    sec->mmapped_p = 0;
    sec->contents = nullptr;
    esd->mapped_address = nullptr;
    esd->mapped_length = 0;
  }
}

bool _oxl_elf_no_info_to_howto(oxl *, arelent *, Elf_Internal_Rela *) {
  _oxl_fatal_internal_error("elf", __LINE__, "_Bool _oxl_elf_no_info_to_howto(oxl *, arelent *, Elf_Internal_Rela *)");
}

// Default handler for ELF relocations. It does the small adjustments ELF needs and returns
// OXL_RS_PASS_ON to leave the actual calculation to the caller.
oxl_reloc_status_type oxl_elf_plain_reloc_fn(oxl *, arelent *reloc, asymbol *symbol, void *, asection *input_section,
                                             oxl *output, char **) {
  if (output != nullptr) {
    // Relocatable output: only the place moves with the input section.
    if ((symbol->flags & SYM_SECTION) == 0 && (!reloc->howto->addend_in_contents || reloc->addend == 0)) {
      reloc->address += input_section->output_offset;
      return OXL_RS_DONE;
    }
    return OXL_RS_PASS_ON;
  }
  // The debug adjustment below applies to absolute relocations in a final link. Subtracting the
  // output section's address cancels its later addition: with an address of 0x1000, a reference
  // 0x20 into the section yields 0x20 and not 0x1020.
  if (reloc->howto->is_pc_relative) return OXL_RS_PASS_ON;
  // Debugging sections refer to each other by offsets, not addresses.
  asection *target = symbol->section;
  if (target != nullptr && (target->flags & SEC_DEBUG_INFO) != 0 && (input_section->flags & SEC_DEBUG_INFO) != 0 &&
      target->output_section != nullptr)
    reloc->addend -= target->output_section->vma;
  return OXL_RS_PASS_ON;
}

// These relocations change no bytes in the section, so reporting success is all there is to do.
oxl_reloc_status_type _oxl_elf_vtable_reloc_noop(oxl *, arelent *, asymbol *, void *, asection *, oxl *, char **) {
  return OXL_RS_DONE;
}

// Replaces the howto of a relocation that came from another target vector with this vector's
// equivalent, found by field width and PC-relativity. A symbol owned by a file with the same
// vector needs no change.
bool _oxl_elf_retarget_reloc_howto(oxl *handle, arelent *reloc) {
  const asymbol *sym = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
  if (sym != nullptr && sym->owner != nullptr && sym->owner->xvec == handle->xvec) return true;
  const reloc_howto_type *old = reloc->howto;
  // Stays -1 for a missing howto or a width without a generic code, which leads to the unsupported
  // error below.
  int code = -1;
  if (old != nullptr) {
    if (old->is_pc_relative) {
      switch (old->value_bits) {
        case 8: code = OXL_RELOC_8_PCREL; break;
        case 12: code = OXL_RELOC_12_PCREL; break;
        case 16: code = OXL_RELOC_16_PCREL; break;
        case 24: code = OXL_RELOC_24_PCREL; break;
        case 32: code = OXL_RELOC_32_PCREL; break;
        case 64: code = OXL_RELOC_64_PCREL; break;
        default: break;
      }
    } else {
      switch (old->value_bits) {
        case 8: code = OXL_RELOC_8; break;
        case 14: code = OXL_RELOC_14; break;
        case 16: code = OXL_RELOC_16; break;
        case 26: code = OXL_RELOC_26; break;
        case 32: code = OXL_RELOC_32; break;
        case 64: code = OXL_RELOC_64; break;
        default: break;
      }
    }
  }
  const reloc_howto_type *howto =
      code >= 0 ? handle->xvec->howto_for_code(handle, static_cast<oxl_reloc_code>(code)) : nullptr;
  if (howto == nullptr) {
    _oxl_emit_message("%pB: %s unsupported", handle, old != nullptr && old->reloc_name != nullptr ? old->reloc_name : "");
    oxl_set_error(OXL_E_UNSUPPORTED);
    return false;
  }
  // A non-null howto implies a code was chosen, which implies old is non-null. If the two howtos
  // disagree on whether the PC offset is included, the address moves into or out of the addend:
  // address 0x10 and addend -4 become 0xc when the new howto includes it.
  if (old->is_pc_relative && old->pc_offset_included != howto->pc_offset_included) {
    if (howto->pc_offset_included)
      reloc->addend += reloc->address;
    else
      reloc->addend -= reloc->address;
  }
  reloc->howto = howto;
  return true;
}
