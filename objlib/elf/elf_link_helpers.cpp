// ELF helpers that symbol and line lookup reach: the function-symbol tests,
// the program-header table for outside callers, output offsets and local
// symbol values through edited sections.

#include <cstring>

#include "objlib/elf/elf_support.h"
#include "oxl_link.h"

// Helps symbol lookup, callers that want the program headers, and relocation through sections
// whose contents are edited on output. The type test ignores bit 8, so both STT_FUNC (2) and
// STT_GNU_IFUNC (10) pass. The segment functions work as a pair, one giving the buffer size and
// the other filling the buffer. The offset and value functions look at a section's edit_kind and
// hand edited sections to the matching mapper, which may move the result to another section.
bool _oxl_elf_function_symbol_type(unsigned type) { return (type & ~8u) == STT_FUNC; }

// Returns 0 when the symbol cannot stand for code in sec, and then leaves code_off unset.
oxl_size_type _oxl_elf_function_extent(const asymbol *symbol, const asection *sec, oxl_vma *code_off) {
  if ((symbol->flags & (SYM_SECTION | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL | SYM_COMPLEX_RELOC |
                        SYM_SIGNED_COMPLEX_RELOC)) != 0 ||
      symbol->section != sec)
    return 0;
  const Elf_Internal_Sym *isym = &reinterpret_cast<const elf_symbol_record *>(symbol)->internal_elf_sym;
  // Synthetic PLT symbols are bare asymbol records with no ELF symbol behind them, so st_size must
  // not be read for them.
  oxl_size_type size = (symbol->flags & SYM_SYNTHETIC) != 0 ? 0 : isym->st_size;
  if (size == 0 && (symbol->flags & (SYM_LOCAL | SYM_SYNTHETIC)) == SYM_LOCAL &&
      elf_st_type(isym->st_info) == STT_NOTYPE && elf_st_visibility(isym->st_other) == STV_HIDDEN)
    return 0;
  *code_off = symbol->value;
  // An unsized symbol counts as one byte long, which keeps 0 free to mean no function.
  return size != 0 ? size : 1;
}

long oxl_elf_segment_table_size(oxl *handle) {
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return -1;
  }
  return static_cast<long>(elf_data(handle)->header.phnum * sizeof(elf_segment_header));
}

// The buffer must hold at least oxl_elf_segment_table_size bytes. The result is the number of
// headers, or 0 when no table is loaded.
int oxl_elf_copy_segment_headers(oxl *handle, elf_segment_header *buf) {
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return -1;
  }
  elf_file_data *data = elf_data(handle);
  unsigned n = data->header.phnum;
  if (n != 0 && data->program_headers != nullptr)
    std::memcpy(buf, data->program_headers, n * sizeof(elf_segment_header));
  return static_cast<int>(data->program_headers != nullptr ? n : 0);
}

oxl_vma _oxl_elf_output_offset(oxl *ohandle, oxl_link_info *info, asection *sec, oxl_vma offset) {
  switch (sec->edit_kind) {
    case SEC_EDIT_EH_FRAME:
      return _oxl_elf_eh_frame_output_offset(ohandle, info, sec, offset);
    case SEC_EDIT_STABS:
      return _oxl_map_stab_offset(sec, elf_section_data(sec)->sec_info, offset);
    default:
      break;
  }
  if ((sec->flags & SEC_REVERSED_CONTENTS) != 0) {
    unsigned address_size = elf_class_of(sec->owner)->address_bits / 8;
    unsigned units = oxl_bytes_per_unit(sec->owner, sec);
    if (units == 0) units = 1;
    // Entries are written in reverse order. With 32 bytes, 4-byte addresses and one byte per unit,
    // offset 8 becomes 28 - 8 = 20.
    return (sec->size - address_size) / units - offset;
  }
  return offset;
}

oxl_vma _oxl_elf_merged_local_value(oxl *ohandle, Elf_Internal_Sym *sym, asection **psec, oxl_vma addend) {
  asection *sec = *psec;
  if (sec->edit_kind == SEC_EDIT_MERGE)
    return _oxl_map_offset_into_merged_section(ohandle, psec, elf_section_data(sec)->sec_info, sym->st_value + addend);
  return sym->st_value + addend;
}

Elf_Internal_Shdr *_oxl_elf_single_reloc_header(asection *sec) {
  elf_section_private *esd = elf_section_data(sec);
  // Having both headers is reported, and the REL one is then returned; having neither gives null.
  if (esd->rel_block.hdr != nullptr && esd->rela_block.hdr != nullptr) _oxl_report_assertion("elf", __LINE__);
  return esd->rel_block.hdr != nullptr ? esd->rel_block.hdr : esd->rela_block.hdr;
}

// Returns the symbol's address as if nothing had been merged, and puts the whole correction in the
// addend.
oxl_vma _oxl_elf_merged_local_addend(oxl *ohandle, Elf_Internal_Sym *sym, asection **psec, Elf_Internal_Rela *rel) {
  asection *sec = *psec;
  oxl_vma value = sec->output_offset + sec->output_section->vma + sym->st_value;
  // For a section symbol the addend picks the merged item, so the two must be mapped together.
  if ((sec->flags & SEC_MERGE) != 0 && elf_st_type(sym->st_info) == STT_SECTION && sec->edit_kind == SEC_EDIT_MERGE) {
    asection *msec = sec;
    oxl_vma addend = _oxl_map_offset_into_merged_section(ohandle, &msec, elf_section_data(sec)->sec_info,
                                                         sym->st_value + static_cast<oxl_vma>(rel->r_addend));
    if (msec != sec && (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0) sec->kept_section = msec;
    // The caller adds value back. If value is 0x1000 and the item lands at 0x20 in a section
    // placed at 0x3000, the addend becomes 0x2020 and the sum 0x3020.
    addend = addend - value + msec->output_section->vma + msec->output_offset;
    rel->r_addend = static_cast<std::int64_t>(addend);
    *psec = msec;
  }
  return value;
}
