// The output symbol table: the symbols ordered locals first with a symbol
// for every section that needs one, converted to ELF symbols with their
// names in a string-table builder, and the output index of every symbol
// recorded for the relocation and group writers.

#include <cstdlib>
#include <cstring>

#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

// Guards every use of elf_symbol_of in this file. Synthetic symbols, and symbols owned by a handle
// of another flavour or one without ELF data, carry no ELF record, so callers fall back to the
// generic flags and values.
bool is_elf_symbol(const asymbol *sym) {
  const oxl *owner = sym->owner;
  return (sym->flags & SYM_SYNTHETIC) == 0 && owner != nullptr && owner->xvec != nullptr &&
         owner->xvec->flavour == OXL_FLAVOUR_ELF && owner->format_data != nullptr;
}

// A section counts as discarded when it was mapped to the absolute section without being absolute
// itself. Merged and symbols-only sections are excepted, so their symbols stay in the table.
bool is_discarded(const asection *s) {
  return s->output_section != nullptr && oxl_is_abs_section(s->output_section) && !oxl_is_abs_section(s) &&
         s->edit_kind != SEC_EDIT_MERGE && s->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

// Decides which symbols get no entry. The counting and placing loops both ask it, so its answer
// must not change between them. It also filters out null sections, which convert_symbol relies on
// when it dereferences the section.
bool symbol_is_ignored(const asymbol *sym) {
  const asection *sec = sym->section;
  if (sec == nullptr) return true;
  // A section symbol survives only when marked as used and when its section starts its output
  // section. One at output offset 0x40 is dropped, and _oxl_elf_symbol_index_for then resolves it
  // to the output section's symbol.
  if ((sym->flags & SYM_SECTION) != 0 && ((sym->flags & SYM_SECTION_USED) == 0 || sec->output_offset != 0))
    return true;
  return is_discarded(sec);
}

// The output section a symbol's section stands for in handle.
asection *output_of(oxl *handle, asection *sec) {
  if (sec->owner != handle && sec->output_section != nullptr) return sec->output_section;
  return sec;
}

// The slot of a section in the section-symbol array, or -1 when it has none.
long slot_of(oxl *handle, asection *sec, std::uint32_t count) {
  asection *out = output_of(handle, sec);
  // Constant sections, sections of another handle and sections without ELF data have no section
  // number in this output, so they cannot index the array.
  if (out == nullptr || oxl_is_const_section(out) || out->owner != handle || out->format_data == nullptr) return -1;
  std::uint32_t n = elf_section_data(out)->elf_index;
  return n < count ? static_cast<long>(n) : -1;
}

// Works in two passes: it first counts locals and globals, then places each symbol at a position
// computed from those counts. Section numbers must already be assigned, because they index the
// section-symbol array. On success the handle's symbol list is replaced by the ordered one.
bool order_output_symbols(oxl *handle, std::uint32_t *local_count) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  std::uint32_t slots = data->section_count;
  auto **sect_syms = static_cast<asymbol **>(oxl_handle_alloc_zeroed(handle, sizeof(asymbol *) * (slots + 1)));
  if (sect_syms == nullptr) return false;
  out->section_symbols = sect_syms;
  out->section_symbol_count = slots;

  asymbol **syms = handle->outsymbols;
  std::uint32_t symcount = handle->symcount;
  // Records symbols already in the list that can stand for a whole output section: used, value 0
  // and at output offset 0. If several fit one slot, the last one wins. The conditions imply that
  // symbol_is_ignored keeps them, so each recorded symbol later receives an index.
  for (std::uint32_t i = 0; i < symcount; i++) {
    asymbol *sym = syms[i];
    if ((sym->flags & (SYM_SECTION | SYM_SECTION_USED)) != (SYM_SECTION | SYM_SECTION_USED) || sym->value != 0 ||
        sym->section == nullptr || oxl_is_abs_section(sym->section) || sym->section->output_offset != 0 ||
        is_discarded(sym->section))
      continue;
    long slot = slot_of(handle, sym->section, slots);
    if (slot >= 0) sect_syms[slot] = sym;
  }

  std::uint64_t locals = 0, globals = 0;
  for (std::uint32_t i = 0; i < symcount; i++) {
    if (symbol_is_ignored(syms[i])) continue;
    if (elf_symbol_is_global(handle, syms[i])) globals++;
    else locals++;
  }
  // Sections whose slot no symbol of the list fills get their own symbol.
  auto takes_own_symbol = [&](asection *s) {
    // A section symbol is added only while its slot is empty; otherwise the output would hold two
    // symbols for the same section.
    if (oxl_section_symbol(s) == nullptr || symbol_is_ignored(s->symbol)) return false;
    long slot = slot_of(handle, s, slots);
    return slot >= 0 && sect_syms[slot] == nullptr;
  };
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if (!takes_own_symbol(s)) continue;
    if (elf_symbol_is_global(handle, s->symbol)) globals++;
    else locals++;
  }
  std::uint64_t total = locals + globals;
  // Every symbol's 16-byte entry must be reachable through 32-bit offsets
  // and its index through the relocation's 24-bit symbol field.
  if ((total + 1) * elf_class_of(handle)->sym_size > 0xffffffffu) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  // The extra element holds the null pointer that ends the list.
  auto **ordered = static_cast<asymbol **>(oxl_handle_alloc(handle, sizeof(asymbol *) * (total + 1)));
  if (ordered == nullptr) return false;
  // Globals start right after the last local. With 3 locals and 2 globals, locals fill positions 0
  // to 2 and globals 3 and 4.
  std::uint64_t next_local = 0, next_global = locals;
  auto place = [&](asymbol *sym) {
    std::uint64_t &pos = elf_symbol_is_global(handle, sym) ? next_global : next_local;
    ordered[pos] = sym;
    // The stored index is one more than the array position, because entry 0 of an ELF symbol table
    // is the null symbol. The symbol at position 3 gets index 4, and an index of 0 is free to mean
    // that the symbol was not placed.
    sym->udata.i = ++pos;
  };
  for (std::uint32_t i = 0; i < symcount; i++)
    if (!symbol_is_ignored(syms[i])) place(syms[i]);
  // Must select the same sections as the counting loop above, or the local and global ranges would
  // overlap or leave holes. Filling the slot lets _oxl_elf_symbol_index_for find the symbol
  // through its section.
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if (!takes_own_symbol(s)) continue;
    sect_syms[slot_of(handle, s, slots)] = s->symbol;
    place(s->symbol);
  }
  ordered[total] = nullptr;
  handle->outsymbols = ordered;
  handle->symcount = static_cast<std::uint32_t>(total);
  *local_count = static_cast<std::uint32_t>(locals);
  return true;
}

// Pseudo indices stand for the tables the writer creates itself. Their section numbers differ
// between input and output, so the number is looked up in the output handle.
std::uint32_t pseudo_index_target(oxl *handle, std::uint32_t shndx) {
  elf_file_data *data = elf_data(handle);
  switch (shndx) {
    case ELF_PSEUDO_SYMTAB: return data->symtab_section_index;
    case ELF_PSEUDO_DYNSYM: return data->dynsym_section_index;
    case ELF_PSEUDO_STRTAB: return data->output_state->strtab_section_number;
    case ELF_PSEUDO_SHSTRTAB: return data->output_state->shstrtab_section_number;
    default: return data->shndx_list != nullptr ? data->shndx_list->ndx : SHN_ABS;
  }
}

// The st_shndx of an absolute symbol copied from another ELF file.
std::uint32_t absolute_index(oxl *handle, std::uint32_t shndx) {
  const elf_backend_data *bed = elf_backend_of(handle);
  // This range is tested first because the tests below treat the remaining reserved values
  // differently.
  if (shndx >= ELF_PSEUDO_SYMTAB && shndx <= ELF_PSEUDO_SYMTAB_SHNDX) return pseudo_index_target(handle, shndx);
  if (shndx == SHN_ABS || shndx == SHN_COMMON) return SHN_ABS;
  if (shndx >= SHN_LORESERVE && shndx < ELF_PSEUDO_SYMTAB) {
    // The backend receives a pointer and may replace the index; without the hook the reserved
    // value is kept unchanged.
    if (bed->os_symbol_shndx != nullptr) bed->os_symbol_shndx(handle, &shndx);
    return shndx;
  }
  if (shndx > ELF_PSEUDO_SYMTAB_SHNDX && shndx < SHN_XINDEX) {
    _oxl_emit_message("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.", handle, shndx);
    return SHN_ABS;
  }
  // Ordinary section numbers end here. They refer to the numbering of the input file and mean
  // nothing in this output.
  return SHN_ABS;
}

// The first matching flag wins, so a thread-local function becomes STT_TLS. A thread-local section
// then overrides the flags, and the backend hook has the last word here, though symbol_binding may
// still replace the type for section, common and file symbols.
unsigned symbol_type(oxl *handle, asymbol *sym, const asection *sec) {
  const elf_backend_data *bed = elf_backend_of(handle);
  flagword f = sym->flags;
  unsigned type = STT_NOTYPE;
  if ((f & SYM_THREAD_LOCAL) != 0) type = STT_TLS;
  else if ((f & SYM_IFUNC) != 0) type = STT_GNU_IFUNC;
  else if ((f & SYM_FUNCTION) != 0) type = STT_FUNC;
  else if ((f & SYM_OBJECT) != 0) type = STT_OBJECT;
  else if ((f & SYM_COMPLEX_RELOC) != 0) type = STT_RELC;
  else if ((f & SYM_SIGNED_COMPLEX_RELOC) != 0) type = STT_SRELC;
  if (sec != nullptr && (sec->flags & SEC_PER_THREAD) != 0) type = STT_TLS;
  if (bed->output_symbol_type != nullptr && is_elf_symbol(sym))
    type = static_cast<unsigned>(bed->output_symbol_type(&elf_symbol_of(sym)->internal_elf_sym, static_cast<int>(type)));
  return type;
}

// The order of the tests settles conflicting flags: section symbols come first, then common,
// undefined and file symbols, and only then the plain binding flags. A symbol with no binding flag
// ends up local.
unsigned symbol_binding(oxl *handle, asymbol *sym, bool common, unsigned *type) {
  flagword f = sym->flags;
  if ((f & SYM_SECTION) != 0) {
    *type = STT_SECTION;
    return (f & SYM_GLOBAL) != 0 ? STB_GLOBAL : STB_LOCAL;
  }
  if (common) {
    if ((f & SYM_THREAD_LOCAL) != 0) *type = STT_TLS;
    else if ((handle->flags & OXL_FILE_CONVERT_COMMON) != 0)
      *type = (handle->flags & OXL_FILE_USE_STT_COMMON) != 0 ? STT_COMMON : STT_OBJECT;
    else *type = (f & SYM_ELF_COMMON) != 0 ? STT_COMMON : STT_OBJECT;
    return STB_GLOBAL;
  }
  // An undefined symbol cannot be local, since another file has to supply it; only the weak flag
  // changes its binding.
  if (oxl_is_und_section(sym->section)) return (f & SYM_WEAK) != 0 ? STB_WEAK : STB_GLOBAL;
  if ((f & SYM_FILE) != 0) {
    *type = STT_FILE;
    return STB_LOCAL;
  }
  if ((f & SYM_LOCAL) != 0) return STB_LOCAL;
  if ((f & SYM_UNIQUE) != 0) return STB_GNU_UNIQUE;
  if ((f & SYM_WEAK) != 0) return STB_WEAK;
  if ((f & SYM_GLOBAL) != 0) return STB_GLOBAL;
  return STB_LOCAL;
}

// Converts one symbol; false on a symbol whose section has no place in
// the output.
bool convert_symbol(oxl *handle, asymbol *sym, bool relocatable, bool keep_section_names,
                    elf_string_table_builder *strtab, Elf_Internal_Sym *out) {
  asection *sec = sym->section;
  bool common = (sym->flags & SYM_SECTION) == 0 && oxl_is_com_section(sec);
  const Elf_Internal_Sym *esym = is_elf_symbol(sym) ? &elf_symbol_of(sym)->internal_elf_sym : nullptr;

  // Local section symbols are written without a name unless the backend asks for names, which
  // keeps section names out of the string table.
  if ((sym->flags & SYM_SECTION) != 0 && !elf_symbol_is_global(handle, sym) && !keep_section_names) {
    out->st_name = 0;
  } else {
    std::uint64_t idx = _oxl_elf_strtab_insert(strtab, sym->name != nullptr ? sym->name : "", false);
    if (idx == ELF_STRTAB_FAILED) return false;
    // This is the builder's index, not yet a file offset. _oxl_elf_write_symbols translates it
    // once the table is finished.
    out->st_name = static_cast<std::uint32_t>(idx);
  }

  if (common) {
    // For a common symbol the generic value is its size, while ELF keeps the size in st_size and
    // the required alignment in st_value.
    out->st_size = sym->value;
    // An alignment recorded in the ELF input is preferred. Otherwise the size is rounded up to a
    // power of two, at most 16: size 5 gives 8, size 9 gives 16 and size 100 gives 16.
    if (esym != nullptr && esym->st_value != 0) out->st_value = esym->st_value;
    else if (sym->value >= 16) out->st_value = 16;
    else out->st_value = oxl_vma{1} << oxl_ceil_log2(sym->value);
    out->st_shndx = _oxl_elf_section_index_of(handle, sec);
  } else {
    oxl_vma value = sym->value;
    // From here sec is the output section, so the address and the index below both refer to the
    // output.
    if (sec->output_section != nullptr) {
      value += sec->output_offset;
      sec = sec->output_section;
    }
    // Relocatable output keeps values relative to the section; otherwise they are addresses. Value
    // 0x10 at output offset 0x200 in a section at 0x8000 gives 0x210 or 0x8210.
    if (!relocatable) value += sec->vma;
    out->st_value = value;
    out->st_size = esym != nullptr ? esym->st_size : 0;
    // An absolute symbol from an ELF file may have carried a special index that the generic
    // section cannot express, so the original index is consulted.
    if (oxl_is_abs_section(sec) && esym != nullptr && esym->st_shndx != 0) {
      out->st_shndx = absolute_index(handle, esym->st_shndx);
    } else {
      std::uint32_t shndx = _oxl_elf_section_index_of(handle, sec);
      if (shndx == SHN_BAD) {
        // A section unknown to the output may still have a counterpart of the same name there; the
        // conversion fails only if that one has no index either.
        asection *same = oxl_find_section(handle, sec->name);
        if (same != nullptr) shndx = _oxl_elf_section_index_of(handle, same);
        if (shndx == SHN_BAD) {
          _oxl_emit_message("unable to find equivalent output section for symbol '%s' from section '%s'",
                            sym->name != nullptr ? sym->name : "<Local sym>", sec->name);
          oxl_set_error(OXL_E_BAD_OPERATION);
          return false;
        }
      }
      out->st_shndx = shndx;
    }
  }

  // The type comes from the symbol's original section, because sec may by now point to the output
  // section.
  unsigned type = symbol_type(handle, sym, sym->section);
  unsigned bind = symbol_binding(handle, sym, common, &type);
  out->st_info = static_cast<unsigned char>(elf_st_info(bind, type));
  out->st_other = esym != nullptr ? esym->st_other : 0;
  out->st_target_internal = esym != nullptr ? esym->st_target_internal : 0;
  elf_file_data *data = elf_data(handle);
  // Notes on the handle that the output uses GNU extensions. The bits are only ever added, so one
  // such symbol is enough.
  if (type == STT_GNU_IFUNC) data->elf_flags |= elf_gnu_osabi_ifunc << ELF_FLAGS_GNU_OSABI_SHIFT;
  if (bind == STB_GNU_UNIQUE) data->elf_flags |= elf_gnu_osabi_unique << ELF_FLAGS_GNU_OSABI_SHIFT;
  return true;
}

}  // namespace

// Undefined and common symbols count as global even with no binding flag set. A backend test
// replaces this rule entirely. Counting and placing both depend on it, so it must answer the same
// for a symbol each time.
bool elf_symbol_is_global(oxl *handle, asymbol *sym) {
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->global_symbol_test != nullptr) return bed->global_symbol_test(handle, sym);
  return (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0 || oxl_is_und_section(sym->section) ||
         oxl_is_com_section(sym->section);
}

// Orders the symbols, converts them while collecting names, finishes the string table and only
// then writes the entries, since name offsets are unknown until then. On success the caller
// receives the string-table builder; every failure after its creation releases it.
bool _oxl_elf_write_symbols(oxl *handle, elf_string_table_builder **out_strtab, bool relocatable,
                            oxl_link_info *) {
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  std::uint32_t locals = 0;
  if (!order_output_symbols(handle, &locals)) return false;
  elf_string_table_builder *strtab = _oxl_elf_strtab_new();
  if (strtab == nullptr) return false;

  // Read after the ordering, which replaced the list and its count. The null symbol is not
  // included, hence the count + 1 below.
  std::uint64_t count = handle->symcount;
  Elf_Internal_Shdr *symhdr = &data->symbol_table_header;
  symhdr->sh_type = SHT_SYMTAB;
  symhdr->sh_entsize = cls->sym_size;
  symhdr->sh_size = cls->sym_size * (count + 1);
  // ELF requires sh_info to be the index of the first non-local symbol: 3 locals plus the null
  // symbol give 4.
  symhdr->sh_info = locals + 1;
  symhdr->sh_addralign = std::uint64_t{1} << cls->file_align_log2;
  data->symbol_strings_header.sh_type = SHT_STRTAB;

  auto *buf = static_cast<unsigned char *>(oxl_handle_alloc(handle, symhdr->sh_size));
  if (buf == nullptr) {
    _oxl_elf_strtab_release(strtab);
    return false;
  }
  symhdr->contents = buf;
  unsigned char *shndx_buf = nullptr;
  // The extended index table runs parallel to the symbol table, with one 4-byte word per symbol,
  // null symbol included.
  if (data->shndx_list != nullptr && data->shndx_list->hdr.sh_name != 0) {
    Elf_Internal_Shdr *xh = &data->shndx_list->hdr;
    shndx_buf = static_cast<unsigned char *>(oxl_handle_alloc_zeroed(handle, (count + 1) * 4));
    if (shndx_buf == nullptr) {
      _oxl_elf_strtab_release(strtab);
      return false;
    }
    xh->contents = shndx_buf;
    xh->sh_type = SHT_SYMTAB_SHNDX;
    xh->sh_size = (count + 1) * 4;
    xh->sh_addralign = 4;
    xh->sh_entsize = 4;
  }

  // Zeroed memory makes entry 0 the null symbol without further work; converted symbols start at
  // entry 1, matching the indices stored by the ordering.
  auto *isyms = static_cast<Elf_Internal_Sym *>(std::calloc(count + 1, sizeof(Elf_Internal_Sym)));
  if (isyms == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    _oxl_elf_strtab_release(strtab);
    return false;
  }
  bool keep_names = bed->local_section_symbols_get_names != nullptr && bed->local_section_symbols_get_names(handle);
  for (std::uint64_t i = 0; i < count; i++) {
    if (!convert_symbol(handle, handle->outsymbols[i], relocatable, keep_names, strtab, &isyms[i + 1])) {
      std::free(isyms);
      _oxl_elf_strtab_release(strtab);
      return false;
    }
  }
  _oxl_elf_strtab_finish(strtab);
  if (!elf_strtab_fits_name_fields(strtab)) {
    std::free(isyms);
    _oxl_elf_strtab_release(strtab);
    return false;
  }
  for (std::uint64_t i = 0; i <= count; i++) {
    Elf_Internal_Sym *s = &isyms[i];
    // Index 0 stays 0, which covers the null symbol and unnamed section symbols.
    if (s->st_name != 0) s->st_name = static_cast<std::uint32_t>(_oxl_elf_strtab_offset_of(strtab, s->st_name));
    cls->write_symbol(handle, s, buf + i * cls->sym_size, shndx_buf != nullptr ? shndx_buf + i * 4 : nullptr);
  }
  std::free(isyms);

  Elf_Internal_Shdr *strhdr = &data->symbol_strings_header;
  strhdr->sh_size = _oxl_elf_strtab_total_size(strtab);
  strhdr->sh_type = SHT_STRTAB;
  strhdr->sh_flags = bed->strtab_flags;
  strhdr->sh_addr = 0;
  strhdr->sh_entsize = 0;
  strhdr->sh_link = 0;
  strhdr->sh_info = 0;
  strhdr->sh_addralign = 1;
  *out_strtab = strtab;
  return true;
}

// Valid only after _oxl_elf_write_symbols has assigned the indices. A section symbol that got no
// entry of its own borrows the one recorded for its output section; anything else without an index
// is an error and gives -1.
long _oxl_elf_symbol_index_for(oxl *handle, asymbol **symp) {
  asymbol *sym = *symp;
  auto idx = static_cast<std::uint32_t>(sym->udata.i);
  if (idx == 0 && (sym->flags & SYM_SECTION) != 0 && sym->section != nullptr) {
    asection *sec = output_of(handle, sym->section);
    const elf_output_state *out = elf_data(handle)->output_state;
    if (sec != nullptr && sec->owner == handle && sec->format_data != nullptr && out->section_symbols != nullptr) {
      std::uint32_t n = elf_section_data(sec)->elf_index;
      // The bound and null checks cover sections whose slot was never filled; the index then stays
      // 0 and the error below is reported.
      if (n < out->section_symbol_count && out->section_symbols[n] != nullptr)
        idx = static_cast<std::uint32_t>(out->section_symbols[n]->udata.i);
    }
  }
  if (idx == 0) {
    _oxl_emit_message("%pB: symbol `%s' required but not present", handle, sym->name != nullptr ? sym->name : "");
    oxl_set_error(OXL_E_SYMBOLS_ABSENT);
    return -1;
  }
  return idx;
}

long _oxl_elf_reloc_symbol_index(oxl *handle, asymbol **symp) {
  const asymbol *sym = *symp;
  // A relocation against the absolute section's own symbol names no symbol.
  if (oxl_is_abs_section(sym->section) && sym->value == 0 && (sym->flags & SYM_COMPLEX_RELOC) == 0) return 0;
  return _oxl_elf_symbol_index_for(handle, symp);
}

// Compacts the array in place, keeping the order of globals that the link itself defines, strongly
// or weakly, and dropping those provided by the linker or a script.
unsigned _oxl_elf_keep_defined_globals(oxl *handle, oxl_link_info *info, asymbol **syms, unsigned count) {
  unsigned kept = 0;
  for (unsigned i = 0; i < count; i++) {
    asymbol *sym = syms[i];
    if (!elf_symbol_is_global(handle, sym)) continue;
    oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, sym->name, false, false, false);
    if (h == nullptr || (h->kind != OXL_LINK_DEFINED && h->kind != OXL_LINK_DEFWEAK) || h->linker_provided ||
        h->script_provided)
      continue;
    syms[kept++] = sym;
  }
  // The terminator is written only when something was dropped, because with all entries kept it
  // would land one past the count elements.
  if (kept < count) syms[kept] = nullptr;
  return kept;
}
