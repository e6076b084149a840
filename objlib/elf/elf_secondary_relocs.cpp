// Secondary relocation sections: a second RELA section for one target is
// kept as a section of its own type, its relocations read into a separate
// array when the target's are read, and written back after them.

#include <cstdio>
#include <cstdlib>

#include "objlib/elf/elf_support.h"
#include "objlib/elf/write/elf_write.h"

// Carries secondary relocations from an input file to an output file. On reading, the RELA header
// is retyped to SHT_SECONDARY_RELOC, and the loader later finds such sections by that type and by
// the target's index in sh_info, leaving a converted array on each. On copying, the output section
// takes over the same array pointer, its type goes back to SHT_RELA, and its link and target index
// are set for the output. The writer then finds it by those two fields and encodes the array into
// hdr->contents. The array is shared, so it must stay alive until the output's records are
// encoded.
bool _oxl_elf_secondary_relocs_setup(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index) {
  if (hdr->sh_type != SHT_RELA) return false;
  // Changed before the section is made, so that it is created under the type the loader looks for.
  hdr->sh_type = SHT_SECONDARY_RELOC;
  return _oxl_elf_section_from_header(handle, hdr, name, index);
}

// Most failures are remembered in result while the loop goes on, so one bad section does not keep
// the others from loading; a missing howto hook returns at once.
bool _oxl_elf_secondary_relocs_load(oxl *handle, asection *sec, asymbol **symbols, bool dynamic) {
  if (elf_section_data(sec)->secondary_relocs_present == 0) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  bool result = true;
  std::uint32_t target_index = elf_section_data(sec)->elf_index;
  std::uint64_t symcount = dynamic ? elf_data(handle)->dynamic_symcount : handle->symcount;
  bool section_relative = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0;
  for (asection *rs = handle->sections; rs != nullptr; rs = rs->next) {
    Elf_Internal_Shdr *hdr = &elf_section_data(rs)->own_header;
    // sh_info of a relocation section holds the index of the section it applies to, which ties rs
    // to sec.
    if (hdr->sh_type != SHT_SECONDARY_RELOC || hdr->sh_info != target_index) continue;
    std::uint64_t entsize = hdr->sh_entsize;
    // A section with any other record size is passed over without making the load fail.
    if (entsize != cls->rel_size && entsize != cls->rela_size) continue;
    if (bed->howto_from_rela == nullptr) return false;
    oxl_size_type filesize = oxl_readable_size(handle);
    // Comparing with the space left avoids offset + size, which could wrap. With a file of 1000
    // bytes, offset 900 and size 200, 200 exceeds the remaining 100 and is refused. The first test
    // keeps the subtraction from going below zero.
    if (filesize != 0 && (hdr->sh_offset > filesize || hdr->sh_size > filesize - hdr->sh_offset)) {
      oxl_set_error(OXL_E_TRUNCATED);
      result = false;
      continue;
    }
    std::uint64_t count = hdr->sh_size / entsize;
    if (count >= (std::uint64_t{1} << 59)) {
      oxl_set_error(OXL_E_TOO_BIG);
      result = false;
      continue;
    }
    auto *buf = static_cast<unsigned char *>(oxl_heap_alloc(hdr->sh_size == 0 ? 1 : hdr->sh_size));
    if (buf == nullptr) {
      result = false;
      continue;
    }
    // Taken from the handle because the section keeps it after this function returns; buf is
    // scratch and is freed on each path.
    auto *relents = static_cast<arelent *>(oxl_handle_alloc_zeroed(handle, count * sizeof(arelent) + 1));
    if (relents == nullptr || oxl_move_to(handle, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0 ||
        oxl_read_bytes(buf, hdr->sh_size, handle) != static_cast<file_ptr>(hdr->sh_size)) {
      std::free(buf);
      result = false;
      continue;
    }
    for (std::uint64_t i = 0; i < count; i++) {
      Elf_Internal_Rela rela;
      if (entsize == cls->rela_size)
        cls->read_rela(handle, buf + i * entsize, &rela);
      else
        cls->read_rel(handle, buf + i * entsize, &rela);
      arelent *r = &relents[i];
      r->address = section_relative ? rela.r_offset - sec->vma : rela.r_offset;
      // The 32-bit ELF layout has the symbol index above an 8-bit type: 0x0502 is symbol 5, type
      // 2.
      std::uint64_t symndx = rela.r_info >> 8;
      if (symndx == 0) {
        r->sym_ptr_ptr = oxl_abs_section_ptr->symbol_ptr_ptr;
      } else if (symndx > symcount || symbols == nullptr) {
        _oxl_emit_message("%pB(%pA): relocation %lu has invalid symbol index %lu", handle, sec,
                          static_cast<unsigned long>(i), static_cast<unsigned long>(symndx));
        oxl_set_error(OXL_E_INVALID_VALUE);
        result = false;
        r->sym_ptr_ptr = oxl_abs_section_ptr->symbol_ptr_ptr;
      } else {
        r->sym_ptr_ptr = symbols + symndx - 1;
        (*r->sym_ptr_ptr)->flags |= SYM_MAPPING;
      }
      r->addend = static_cast<oxl_vma>(rela.r_addend);
      // A record without a howto keeps its place in the array, and the writer reports it again if
      // it finds the howto still null.
      if (!bed->howto_from_rela(handle, r, &rela) || r->howto == nullptr) result = false;
    }
    std::free(buf);
    // Stored even when single records failed, so entry i still stands for record i. A section that
    // could not be read gets no array.
    elf_section_data(rs)->secondary_reloc_array = relents;
  }
  return result;
}

// Header types other than the secondary one need nothing here and count as success.
bool _oxl_elf_os_fields_copy(const oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ihdr, Elf_Internal_Shdr *ohdr) {
  if (ihdr == nullptr) return false;
  if (ihdr->sh_type != SHT_SECONDARY_RELOC) return true;
  if (ihdr->section == nullptr || ohdr->section == nullptr) return false;
  elf_section_private *oesd = elf_section_data(ohdr->section);
  if (oesd->secondary_reloc_array != nullptr) _oxl_report_assertion("elf", __LINE__);
  // Only the pointer is handed on; the input and output sections now refer to the same entries.
  oesd->secondary_reloc_array = elf_section_data(ihdr->section)->secondary_reloc_array;
  ohdr->sh_type = SHT_RELA;
  // The records will be numbered by the output's symbols, so the link must name the output's
  // symbol table, whose index has to be set by now.
  ohdr->sh_link = elf_data(ohandle)->symtab_section_index;
  if (ohdr->sh_link == 0) {
    _oxl_emit_message("%pB(%pA): link section cannot be set because the output file does not have a symbol table",
                      ohandle, ohdr->section);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  const elf_file_data *idata = elf_data(ihandle);
  // Section 0 is ELF's reserved null entry, so with 10 sections the valid targets are 1 to 9. This
  // also guards the array access below.
  if (ihdr->sh_info == 0 || ihdr->sh_info >= idata->section_count) {
    _oxl_emit_message("%pB(%pA): info section index is invalid", ohandle, ohdr->section);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  // The target is followed from input index to input section to output section: if input section 4
  // goes to output section 7, sh_info becomes 7.
  asection *isec = idata->section_headers[ihdr->sh_info]->section;
  if (isec == nullptr || isec->output_section == nullptr) {
    _oxl_emit_message("%pB(%pA): info section index cannot be set because the section is not in the output", ohandle,
                      ohdr->section);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  elf_section_private *target = elf_section_data(isec->output_section);
  if (target == nullptr) {
    _oxl_report_assertion("elf", __LINE__);
    return false;
  }
  ohdr->sh_info = target->elf_index;
  // The mark goes on the section being relocated, not on the one that holds the records.
  target->secondary_relocs_present = 1;
  return true;
}

namespace {

// The output index of a secondary relocation's symbol: its user word, read
// as the signed 32-bit index it holds once the output's symbols are
// ordered. A negative word is answered as it is; the rest are numbered as
// the ordinary relocation writer numbers them (0 for the absolute section's
// symbol, the section-symbol rule, and -1 with a report for a symbol that
// has no place in the output).
long secondary_symbol_index(oxl *handle, asymbol *sym) {
  // Only the low 32 bits count: 0xffffffff is read as -1, whatever lies above them.
  const auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(sym->udata.i));
  if (word < 0) return word;
  return _oxl_elf_reloc_symbol_index(handle, &sym);
}

}  // namespace

// Encodes the records into memory held by the header. Failures are collected in result, and a bad
// record is still written in some form so that the later ones keep their positions.
bool _oxl_elf_secondary_relocs_emit(oxl *handle, asection *sec) {
  if (sec == nullptr) return false;
  const elf_class_info *cls = elf_class_of(handle);
  // Undoes the loader's subtraction: address 0x10 in a section at 0x8000 is written as 0x8010.
  oxl_vma bias = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 ? sec->vma : 0;
  bool result = true;
  std::uint32_t target_index = elf_section_data(sec)->elf_index;
  for (asection *rs = handle->sections; rs != nullptr; rs = rs->next) {
    Elf_Internal_Shdr *hdr = &elf_section_data(rs)->own_header;
    if (hdr->sh_type != SHT_RELA || hdr->sh_info != target_index) continue;
    std::uint64_t entsize = hdr->sh_entsize;
    const char *problem = nullptr;
    // Contents already present mean the section has been encoded before. The zero test must stand
    // before the division by entsize below.
    if (hdr->contents != nullptr)
      problem = "%pB(%pA): error: secondary reloc section processed twice";
    else if (entsize == 0)
      problem = "%pB(%pA): error: secondary reloc section has zero sized entries";
    else if (entsize != cls->rel_size && entsize != cls->rela_size)
      problem = "%pB(%pA): error: secondary reloc section has non-standard sized entries";
    if (problem != nullptr) {
      _oxl_emit_message(problem, handle, rs);
      oxl_set_error(OXL_E_INVALID_VALUE);
      result = false;
      continue;
    }
    std::uint64_t count = hdr->sh_size / entsize;
    // Trims the size to whole records, so 100 bytes of 12-byte records become 96 and no unwritten
    // tail is left.
    hdr->sh_size = count * entsize;
    if (count == 0) {
      _oxl_emit_message("%pB(%pA): error: secondary reloc section is empty!", handle, rs);
      oxl_set_error(OXL_E_INVALID_VALUE);
      result = false;
      continue;
    }
    hdr->contents = static_cast<unsigned char *>(oxl_handle_alloc(handle, hdr->sh_size));
    if (hdr->contents == nullptr) continue;
    auto *relents = static_cast<arelent *>(elf_section_data(rs)->secondary_reloc_array);
    // The array is there only if the input's load stored one and the copy step passed it on.
    if (relents == nullptr) {
      _oxl_emit_message("%pB(%pA): error: internal relocs missing for secondary reloc section", handle, rs);
      oxl_set_error(OXL_E_INVALID_VALUE);
      result = false;
      continue;
    }
    // Remembers the previous symbol, so a run of relocations against one symbol looks its index up
    // once.
    const asymbol *last = nullptr;
    long last_index = 0;
    for (std::uint64_t i = 0; i < count; i++) {
      arelent *r = &relents[i];
      asymbol *sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : nullptr;
      long n = 0;
      if (sym == nullptr) {
        n = 0;
      } else if (sym == last) {
        n = last_index;
      } else {
        n = secondary_symbol_index(handle, sym);
        if (n < 0) {
          _oxl_emit_message("%pB(%pA): error: secondary reloc %lu references a missing symbol", handle, rs,
                            static_cast<unsigned long>(i));
          oxl_set_error(OXL_E_INVALID_VALUE);
          result = false;
          n = 0;
        }
      }
      // Stored after a missing symbol's index has become 0, so a run of relocations against that
      // symbol is reported once.
      last = sym;
      last_index = n;
      // A symbol of a file of another format reaches the output only when
      // its relocation has a howto of the output's own.
      if (sym != nullptr && sym->owner != nullptr && sym->owner->xvec != handle->xvec &&
          !_oxl_elf_retarget_reloc_howto(handle, r)) {
        _oxl_emit_message("%pB(%pA): error: secondary reloc %lu references a deleted symbol", handle, rs,
                          static_cast<unsigned long>(i));
        oxl_set_error(OXL_E_INVALID_VALUE);
        result = false;
        n = 0;
      }
      Elf_Internal_Rela rela;
      rela.r_offset = r->address + bias;
      if (r->howto == nullptr) {
        _oxl_emit_message("%pB(%pA): error: secondary reloc %lu is of an unknown type", handle, rs,
                          static_cast<unsigned long>(i));
        oxl_set_error(OXL_E_INVALID_VALUE);
        result = false;
        // Symbol 0 and type 0: the record still fills its slot.
        rela.r_info = 0;
      } else {
        // The mask keeps the type within its 8 bits, so it cannot spill into the symbol index:
        // symbol 5 and type 2 pack to 0x502.
        rela.r_info = elf32_pack_reloc_info(static_cast<std::uint64_t>(n), r->howto->reloc_number & 0xff);
      }
      rela.r_addend = static_cast<std::int64_t>(r->addend);
      if (entsize == cls->rela_size)
        cls->write_rela(handle, &rela, hdr->contents + i * entsize);
      else
        cls->write_rel(handle, &rela, hdr->contents + i * entsize);
    }
  }
  return result;
}
