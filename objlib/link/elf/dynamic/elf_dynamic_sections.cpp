// The sections of a dynamic output that no input supplies, made once per
// link inside one input (the dynamic owner), the symbols the linker
// defines at their starts, and the places of global and local symbols in
// .dynsym and of their names in .dynstr.
#include <cstdlib>
#include <cstring>
#include <string>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

bool is_shared(const oxl *handle) { return (handle->flags & OXL_FILE_DYNAMIC) != 0; }
bool is_plugin(const oxl *handle) { return (handle->flags & OXL_FILE_PLUGIN_INPUT) != 0; }
// Callers read elf_data() straight after this test, so it demands the private data as well as the
// ELF flavour.
bool is_elf(const oxl *handle) {
  return handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF && handle->format_data != nullptr;
}
// The mark is looked up on the first section alone, so an input with no sections answers false.
bool symbols_only(const oxl *handle) {
  return handle->sections != nullptr && handle->sections->edit_kind == SEC_EDIT_SYMBOLS_ONLY;
}
bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}
bool is_undefined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_UNDEFINED || h->link_entry.kind == OXL_LINK_UNDEFWEAK;
}

// One linker-made section of the owner with FLAGS; ALIGN < 0 leaves the
// alignment alone.
asection *make_section(oxl *owner, const char *name, flagword flags, int align) {
  asection *sec = oxl_make_section_always_with_flags(owner, name, flags);
  if (sec == nullptr) return nullptr;
  if (align >= 0) {
    if (align > 62) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return nullptr;
    }
    sec->alignment_power = static_cast<std::uint32_t>(align);
  }
  return sec;
}

// The size goes both into the section and into the ELF header kept beside it, so the two agree. A
// section without ELF private data gets just the first.
void set_entry_size(asection *sec, unsigned size) {
  sec->entsize = size;
  if (elf_section_private *esd = elf_section_data(sec)) esd->own_header.sh_entsize = size;
}

const char *reloc_name(const elf_backend_data *bed, const char *rela, const char *rel) {
  return elf_backend_flag(bed, ELF_BE_RELA_FOR_PLT_AND_COPIES) ? rela : rel;
}

bool is_executable_output(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
}

// Before an owner is chosen the output's backend stands in. The result can still be null when
// there is neither an owner nor an output.
const elf_backend_data *owner_backend(const elf_link_global_state *htab, const oxl_link_info *info) {
  if (htab->dynamic_owner != nullptr) return elf_backend_of(htab->dynamic_owner);
  return info->output_handle != nullptr ? elf_backend_of(info->output_handle) : nullptr;
}

// The minor number N of a "GLIBC_2.N" version name, -1 when none follows.
long glibc_minor(const char *name) {
  const char *p = name + std::strlen("GLIBC_2.");
  long n = -1;
  for (int digits = 0; *p >= '0' && *p <= '9' && digits < 9; ++p, ++digits)
    n = (n < 0 ? 0 : n * 10) + (*p - '0');
  return n;
}

bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The first call settles the owner and later calls keep it, whatever candidate they bring. A
// shared library or plugin input is a poor home for new sections, so the inputs are searched in
// link order for a better one. When none fits, the candidate is used after all.
bool elf_choose_dynamic_owner(oxl *candidate, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dynamic_owner == nullptr) {
    oxl *owner = candidate;
    if (is_shared(candidate) || is_plugin(candidate)) {
      for (oxl *in = info->input_handles; in != nullptr; in = in->link_next) {
        if (is_shared(in) || is_plugin(in) || (in->flags & OXL_FILE_LINKER_MADE) != 0) continue;
        // The owner's backend decides section flags, alignments and relocation names, so an input
        // for another target can't serve. is_elf has to come first, as elf_data(in) is read in the
        // second half.
        if (!is_elf(in) || (elf_data(in)->elf_flags & ELF_FLAGS_OBJECT_ID_MASK) != htab->target_id)
          continue;
        if (symbols_only(in)) continue;
        owner = in;
        break;
      }
    }
    htab->dynamic_owner = owner;
  }
  // Tested apart from the owner because oxl_elf_give_dynamic_index and
  // oxl_elf_add_local_dynamic_entry may have made the table already. Replacing it would invalidate
  // the name indexes they stored.
  if (htab->dynstr_table == nullptr) {
    htab->dynstr_table = _oxl_elf_strtab_new();
    if (htab->dynstr_table == nullptr) return false;
  }
  return true;
}

// Makes the sections common to the targets, then hands over to the backend for the rest. The
// dynamic_sections_made flag keeps a later call from making the same names again. It is set at the
// very end, so a call that fails part way isn't recorded as done.
bool _oxl_elf_make_dynamic_link_sections(oxl *input, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dynamic_sections_made) return true;
  if (!elf_choose_dynamic_owner(input, info)) return false;
  // The owner can differ from the input passed in, so everything below is attached to the owner
  // and uses its backend.
  oxl *owner = htab->dynamic_owner;
  const elf_backend_data *bed = elf_backend_of(owner);
  const elf_class_info *ci = bed->class_info;
  const flagword f = bed->dyn_created_section_flags;
  const int falign = ci->file_align_log2;

  // Position-independent executables count as executables here. A shared library gets no .interp,
  // since the program that loads it has already named the interpreter.
  if (is_executable_output(info) && !info->no_interpreter &&
      make_section(owner, ".interp", f | SEC_NOT_WRITABLE, -1) == nullptr)
    return false;
  // .gnu.version holds 16-bit entries, hence alignment 1, meaning 2 bytes. The other two follow
  // the file alignment of the ELF class.
  if (make_section(owner, ".gnu.version_d", f | SEC_NOT_WRITABLE, falign) == nullptr ||
      make_section(owner, ".gnu.version", f | SEC_NOT_WRITABLE, 1) == nullptr ||
      make_section(owner, ".gnu.version_r", f | SEC_NOT_WRITABLE, falign) == nullptr)
    return false;
  htab->dynsym_section = make_section(owner, ".dynsym", f | SEC_NOT_WRITABLE, falign);
  if (htab->dynsym_section == nullptr ||
      make_section(owner, ".dynstr", f | SEC_NOT_WRITABLE, -1) == nullptr)
    return false;
  // This section stays writable, unlike its neighbours, because the dynamic loader may store into
  // it at run time, for example in the DT_DEBUG entry.
  htab->dynamic_section = make_section(owner, ".dynamic", f, falign);
  if (htab->dynamic_section == nullptr) return false;

  // The section has to exist first, as the symbol is defined at its offset 0.
  htab->dynamic_symbol = _oxl_elf_define_linker_made_symbol(owner, info, htab->dynamic_section, "_DYNAMIC");
  if (htab->dynamic_symbol == nullptr) return false;

  if (info->emit_sysv_hash) {
    asection *s = make_section(owner, ".hash", f | SEC_NOT_WRITABLE, falign);
    if (s == nullptr) return false;
    set_entry_size(s, ci->hash_word_size);
  }
  // A backend that sets xhash_position_record gets no .gnu.hash from here.
  if (info->emit_gnu_hash && bed->xhash_position_record == nullptr) {
    asection *s = make_section(owner, ".gnu.hash", f | SEC_NOT_WRITABLE, falign);
    if (s == nullptr) return false;
    // In 64-bit files .gnu.hash mixes 64-bit filter words with 32-bit buckets and chains, so no
    // single entry size is true and 0 is stored. In 32-bit files each word is 4 bytes.
    set_entry_size(s, ci->address_bits == 64 ? 0 : 4);
  }
  if (info->relr_relocations) {
    htab->relr_section = make_section(owner, ".relr.dyn", f | SEC_NOT_WRITABLE, falign);
    if (htab->relr_section == nullptr) return false;
  }

  if (bed->dynamic_sections_create == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // The hook runs after the shared sections are made, so it can rely on the dynamic_owner,
  // dynsym_section and dynamic_section fields being filled.
  if (!bed->dynamic_sections_create(owner, info)) return false;
  htab->dynamic_sections_made = 1;
  return true;
}

// Makes the PLT and its relocation section, then the GOT, then the sections for variables copied
// out of shared libraries. Nothing here tests whether the PLT or copy sections already exist, so
// it must run once per link; only the GOT step tolerates a repeat.
bool _oxl_elf_make_plt_and_copy_sections(oxl *owner, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  const elf_backend_data *bed = elf_backend_of(owner);
  const int falign = bed->class_info->file_align_log2;
  const flagword f = bed->dyn_created_section_flags;

  flagword pltflags = f;
  // A PLT without file contents loses the load, code and contents bits but keeps whatever memory
  // bit the backend's flags carry. Otherwise it is ordinary loaded code.
  if (elf_backend_flag(bed, ELF_BE_PLT_WITHOUT_CONTENTS))
    pltflags &= ~(SEC_EXECUTABLE | SEC_LOADABLE | SEC_FILE_CONTENTS);
  else
    pltflags |= SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE;
  if (elf_backend_flag(bed, ELF_BE_PLT_WRITE_PROTECTED)) pltflags |= SEC_NOT_WRITABLE;
  // The alignment is packed as a power of two inside flag_bits, so it is masked out and then
  // shifted down. A field value of 4 asks for 16 bytes.
  const int pltalign = static_cast<int>((bed->flag_bits & ELF_BE_PLT_ALIGNMENT_LOG2_MASK) >>
                                        ELF_BE_PLT_ALIGNMENT_LOG2_SHIFT);
  htab->plt_section = make_section(owner, ".plt", pltflags, pltalign);
  if (htab->plt_section == nullptr) return false;
  if (elf_backend_flag(bed, ELF_BE_PLT_SYMBOL_WANTED)) {
    htab->plt_symbol = _oxl_elf_define_linker_made_symbol(owner, info, htab->plt_section,
                                                          "_PROCEDURE_LINKAGE_TABLE_");
    if (htab->plt_symbol == nullptr) return false;
  }
  htab->plt_reloc_section =
      make_section(owner, reloc_name(bed, ".rela.plt", ".rel.plt"), f | SEC_NOT_WRITABLE, falign);
  if (htab->plt_reloc_section == nullptr) return false;
  // An earlier caller may have made the GOT already, in which case this succeeds without doing
  // anything.
  if (!_oxl_elf_make_got_sections(owner, info)) return false;

  // Targets that don't want .dynbss are finished here, and the copy section fields of the link
  // state are left as they were.
  if (!elf_backend_flag(bed, ELF_BE_DYNBSS_WANTED)) return true;
  // This doesn't use the backend's flags: it is memory without file contents, filled at run time
  // by copy relocations. No alignment is set here.
  htab->dynbss_section = make_section(owner, ".dynbss", SEC_OCCUPIES_MEMORY | SEC_MADE_BY_LINKER, -1);
  if (htab->dynbss_section == nullptr) return false;
  const bool relro = elf_backend_flag(bed, ELF_BE_DYNRELRO_WANTED);
  if (relro) {
    // Holds copies of variables that should become read-only once relocation is done, so it is
    // made with the ordinary data flags and not as .dynbss is.
    htab->relro_copy_section = make_section(owner, ".data.rel.ro", f, -1);
    if (htab->relro_copy_section == nullptr) return false;
  }
  // Copy relocations belong to executables. Other outputs still get the data sections above, but
  // no relocation sections for them.
  if (is_executable_output(info)) {
    htab->dynbss_reloc_section =
        make_section(owner, reloc_name(bed, ".rela.bss", ".rel.bss"), f | SEC_NOT_WRITABLE, falign);
    if (htab->dynbss_reloc_section == nullptr) return false;
    if (relro) {
      htab->relro_copy_reloc_section =
          make_section(owner, reloc_name(bed, ".rela.data.rel.ro", ".rel.data.rel.ro"),
                       f | SEC_NOT_WRITABLE, falign);
      if (htab->relro_copy_reloc_section == nullptr) return false;
    }
  }
  return true;
}

// Safe to repeat: got_section being set means the work was done. The relocation section is made
// first, then .got, then .got.plt where the target splits the table.
bool _oxl_elf_make_got_sections(oxl *owner, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->got_section != nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(owner);
  const int falign = bed->class_info->file_align_log2;
  const flagword f = bed->dyn_created_section_flags;
  htab->got_reloc_section =
      make_section(owner, reloc_name(bed, ".rela.got", ".rel.got"), f | SEC_NOT_WRITABLE, falign);
  if (htab->got_reloc_section == nullptr) return false;
  htab->got_section = make_section(owner, ".got", f, falign);
  if (htab->got_section == nullptr) return false;
  asection *last = htab->got_section;
  if (elf_backend_flag(bed, ELF_BE_GOT_PLT_WANTED)) {
    htab->got_plt_section = make_section(owner, ".got.plt", f, falign);
    if (htab->got_plt_section == nullptr) return false;
    last = htab->got_plt_section;
  }
  // The reserved header goes in the last section made. With 24 header bytes and .got.plt wanted,
  // .got.plt grows by 24 and .got is unchanged; without .got.plt the 24 bytes go to .got.
  last->size += bed->got_header_bytes;
  if (elf_backend_flag(bed, ELF_BE_GOT_SYMBOL_WANTED)) {
    // The symbol marks the section that carries the header, so it points at .got.plt when that
    // exists and at .got otherwise.
    htab->got_symbol = _oxl_elf_define_linker_made_symbol(owner, info, last, "_GLOBAL_OFFSET_TABLE_");
    if (htab->got_symbol == nullptr) return false;
  }
  return true;
}

// Defines NAME as a global at offset 0 of SEC, then makes it hidden and local so that other
// modules can't bind to it. Returns null on failure. Callers keep the entry in the link state.
elf_link_hash_entry *_oxl_elf_define_linker_made_symbol(oxl *owner, oxl_link_info *info,
                                                        asection *sec, const char *name) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return nullptr;
  oxl_link_hash_entry *bh = oxl_find_link_symbol(info->link_symbols, name, false, false, false);
  // An entry left under this name by an input is put back to new, so its former state doesn't
  // compete with the linker's own definition. The same entry is handed to the add routine through
  // bh.
  if (bh != nullptr) bh->kind = OXL_LINK_NEW;
  const elf_backend_data *bed = elf_backend_of(owner);
  if (!_oxl_generic_link_add_one_symbol(info, owner, name, SYM_GLOBAL, sec, 0, nullptr, false,
                                        elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME), &bh))
    return nullptr;
  if (bh == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return nullptr;
  }
  elf_link_hash_entry *h = elf_entry(bh);
  h->link_entry.linker_provided = 1;
  h->def_by_object = 1;
  h->made_by_non_elf = 0;
  h->elf_type = STT_OBJECT;
  // The low two bits of elf_other are the visibility and the rest must survive. A value of 0x83,
  // protected, becomes 0x82, hidden. Internal visibility is stricter than hidden and is left
  // alone.
  if (elf_visibility(h) != STV_INTERNAL) h->elf_other = (h->elf_other & ~3u) | STV_HIDDEN;
  elf_force_local(info, bed, h);
  return h;
}

// Reserves a .dynsym place and a .dynstr name for H. True doesn't promise an index: plugin and
// hidden definitions also return true without one, so a caller that needs the index must look at
// dynsym_index. -1 there means none yet.
bool oxl_elf_give_dynamic_index(oxl_link_info *info, elf_link_hash_entry *h) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (h->dynsym_index != -1) return true;
  if (is_defined(h) && h->link_entry.ref.section != nullptr &&
      h->link_entry.ref.section->owner != nullptr && is_plugin(h->link_entry.ref.section->owner))
    return true;
  const unsigned vis = elf_visibility(h);
  // A hidden or internal definition can't be seen from other modules and is made local instead. An
  // undefined symbol of that visibility still goes on to get an index.
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && !is_undefined(h)) {
    h->made_local = 1;
    return true;
  }
  if (htab->dynstr_table == nullptr) {
    htab->dynstr_table = _oxl_elf_strtab_new();
    if (htab->dynstr_table == nullptr) return false;
  }
  // Versioned names enter .dynstr without their version: .gnu.version says
  // which version a dynamic symbol has.
  const char *name = h->link_entry.root.key;
  const char *at = std::strchr(name, '@');
  std::uint64_t index;
  if (at == nullptr) {
    index = _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  } else {
    // "foo@@V2" enters as "foo". The shortened string dies at the end of this block, so the table
    // must not hold on to its pointer, whereas the name in the other branch belongs to the
    // symbol's own entry.
    std::string plain(name, static_cast<std::size_t>(at - name));
    index = _oxl_elf_strtab_insert(htab->dynstr_table, plain.c_str(), true);
  }
  // Checked before the count moves, so a failed insertion leaves no gap in the numbering. With a
  // count of 5 the symbol gets index 5 and the count becomes 6.
  if (index == static_cast<std::uint64_t>(-1)) return false;
  h->dynsym_index = static_cast<std::int64_t>(htab->dynsym_count++);
  h->dynstr_offset = index;
  return true;
}

// Prepares NAME for a definition by the linker script: clears its old state, marks it as defined
// by a regular object, and gives it a dynamic index where other modules may need it. It doesn't
// set the value. Without an ELF link table there is nothing to do, which counts as success.
bool oxl_elf_note_script_assignment(oxl *, oxl_link_info *info, const char *name, bool provide,
                                    bool hidden) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return true;
  elf_link_hash_entry *h =
      elf_entry(oxl_find_link_symbol(info->link_symbols, name, !provide, true, false));
  // A PROVIDE looks the name up without creating it, so a missing entry means nobody uses it and
  // that is success. For a plain assignment the lookup creates the entry, so null is a failure.
  if (h == nullptr) return provide;
  // A warning entry merely wraps the real symbol, which is the one to change.
  if (h->link_entry.kind == OXL_LINK_WARNING) h = elf_entry(h->link_entry.ref.target);

  if (h->version_kind == ELF_VERSION_UNKNOWN) {
    // The last '@' decides. In "foo@V1" the character before it is 'o', giving a hidden version;
    // in "foo@@V1" it is another '@', giving the default version.
    const char *at = std::strrchr(name, '@');
    if (at != nullptr)
      h->version_kind = (at != name && at[-1] != '@') ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
  }

  const bool relocatable = info->output_kind == OXL_OUTPUT_RELOCATABLE;
  // The flag is cleared below, so this export decision is made once for each symbol. It covers
  // data symbols when dynamic data is asked for, and names on the dynamic list.
  if (h->made_by_non_elf) {
    if (!h->dynamic_wanted && !relocatable) {
      const bool wanted = (info->dynamic_data && (h->elf_type == STT_OBJECT || h->elf_type == STT_COMMON)) ||
                          elf_dynamic_list_matches(info, name);
      if (wanted) {
        h->dynamic_wanted = 1;
        h->link_entry.ref_from_shared = 1;
      }
    }
    h->made_by_non_elf = 0;
  }

  const elf_backend_data *bed = owner_backend(htab, info);
  switch (h->link_entry.kind) {
    case OXL_LINK_UNDEFINED:
    case OXL_LINK_UNDEFWEAK: {
      oxl_link_hash_table *t = info->link_symbols;
      // The tail of the undefined list has a null next pointer, so it has to be recognised by
      // comparing it with undef_tail.
      const bool listed = h->link_entry.undef_next != nullptr || t->undef_tail == &h->link_entry;
      h->link_entry.kind = OXL_LINK_NEW;
      // The list may hold just undefined symbols, so an entry whose kind has changed must be
      // pruned from it.
      if (listed) oxl_prune_undefined_list(t);
      break;
    }
    case OXL_LINK_NEW:
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK:
    case OXL_LINK_COMMON: break;
    case OXL_LINK_INDIRECT: {
      // The chain must be followed before the kinds change, as H stops being indirect two lines
      // down.
      elf_link_hash_entry *final_entry = elf_follow_entry(h);
      if (final_entry == nullptr) return false;
      h->link_entry.kind = OXL_LINK_UNDEFINED;
      // The indirection is turned round. If "foo" pointed to "foo@@V1", then "foo@@V1" now points
      // to "foo", which the script is about to define, and the gathered flags are merged into
      // "foo".
      final_entry->link_entry.kind = OXL_LINK_INDIRECT;
      final_entry->link_entry.ref.target = &h->link_entry;
      elf_copy_indirect(info, bed, h, final_entry);
      break;
    }
    default:
      _oxl_report_assertion("elflink.c", __LINE__);
      return false;
  }

  // The definition so far came from a shared library and the script's replaces it. A provided
  // symbol goes back to undefined so that the script's value is taken, and the library's version
  // no longer applies. This must come before def_by_object is set, or the test could not succeed.
  if (h->def_by_shared && !h->def_by_object) {
    if (provide) h->link_entry.kind = OXL_LINK_UNDEFINED;
    h->version_info.verdef = nullptr;
  }
  // Keeps the symbol through garbage collection even if no input refers to it.
  h->gc_mark = 1;
  h->def_by_object = 1;
  if (hidden) {
    if (elf_visibility(h) != STV_INTERNAL) h->elf_other = (h->elf_other & ~3u) | STV_HIDDEN;
    elf_force_local(info, bed, h);
  }
  const unsigned vis = elf_visibility(h);
  // A symbol may have received its index before it became hidden, so it is made local here too.
  if (!relocatable && h->dynsym_index != -1 && (vis == STV_HIDDEN || vis == STV_INTERNAL))
    h->made_local = 1;
  // Other modules can see the symbol when a shared library defines or refers to it, or when the
  // output is itself a shared library.
  if ((h->def_by_shared || h->ref_by_shared || info->output_kind == OXL_OUTPUT_SHARED) &&
      !h->made_local && h->dynsym_index == -1) {
    if (!oxl_elf_give_dynamic_index(info, h)) return false;
    // A weak alias and its real definition name the same object, so the definition has to be
    // dynamic as well.
    if (h->weak_alias_entry) {
      elf_link_hash_entry *def = h->alias_or_hash.alias;
      // The walk stops at the first entry that isn't a weak alias. The limit of one more than the
      // number of symbols, 4 for 3 symbols, ends it even when the links form a ring that doesn't
      // pass through H.
      const std::uint64_t limit = std::uint64_t{info->link_symbols->table.count} + 1;
      for (std::uint64_t n = 0; def != nullptr && def->weak_alias_entry && def != h && n < limit; ++n)
        def = def->alias_or_hash.alias;
      if (def != nullptr && !def->weak_alias_entry && def->dynsym_index == -1 &&
          !oxl_elf_give_dynamic_index(info, def))
        return false;
    }
  }
  return true;
}

// Records a local symbol of INPUT for .dynsym. Returns 1 when it is recorded now or was before, 2
// when its section doesn't reach the output, and 0 on failure. The entry's memory belongs to
// INPUT.
int oxl_elf_add_local_dynamic_entry(oxl_link_info *info, oxl *input, std::int64_t symndx) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return 0;
  for (elf_local_dynamic_entry *e = htab->local_dynamic_list; e != nullptr; e = e->next)
    if (e->input == input && e->input_index == symndx) return 1;
  if (!is_elf(input) || symndx < 0) return 0;
  auto *entry = static_cast<elf_local_dynamic_entry *>(
      oxl_handle_alloc_zeroed(input, sizeof(elf_local_dynamic_entry)));
  if (entry == nullptr) return 0;
  elf_file_data *ed = elf_data(input);
  Elf_Internal_Shdr *symtab = &ed->symbol_table_header;
  // Reads one symbol, number symndx, straight into the new entry.
  if (oxl_elf_get_elf_syms(input, symtab, 1, static_cast<std::size_t>(symndx), &entry->isym,
                           nullptr, nullptr) == nullptr)
    return 0;
  const std::uint32_t shndx = entry->isym.st_shndx;
  // Undefined and reserved indexes, such as absolute, name no real section, so there is no output
  // section to check.
  if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE) {
    asection *sec = oxl_elf_section_of_index(input, shndx);
    if (sec == nullptr || sec->output_section == nullptr || oxl_is_abs_section(sec->output_section))
      return 2;
  }
  const char *name = oxl_elf_string_at(input, symtab->sh_link, entry->isym.st_name);
  if (name == nullptr) return 0;
  if (htab->dynstr_table == nullptr) {
    htab->dynstr_table = _oxl_elf_strtab_new();
    if (htab->dynstr_table == nullptr) return 0;
  }
  const std::uint64_t index = _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  if (index == static_cast<std::uint64_t>(-1)) return 0;
  // From here st_name is an index in the link's .dynstr table and no longer an offset in the
  // input's strings, so the name had to be fetched first.
  entry->isym.st_name = static_cast<std::uint32_t>(index);
  entry->next = htab->local_dynamic_list;
  htab->local_dynamic_list = entry;
  entry->input = input;
  entry->input_index = symndx;
  // The place is counted now but not numbered. ELF wants local symbols ahead of global ones in
  // .dynsym, so the number can't be taken from the running count as it is for globals.
  entry->dynsym_index = -1;
  htab->dynsym_count++;
  // The high four bits are the binding and the low four the type. A global function, 0x12, becomes
  // a local function, 0x02.
  entry->isym.st_info = static_cast<unsigned char>((STB_LOCAL << 4) | (entry->isym.st_info & 0xf));
  return 1;
}

// -1 means either that the symbol was never recorded or that it has not been numbered yet.
std::int64_t _oxl_elf_find_local_dynamic_index(oxl_link_info *info, oxl *input, std::int64_t symndx) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return -1;
  for (elf_local_dynamic_entry *e = htab->local_dynamic_list; e != nullptr; e = e->next)
    if (e->input == input && e->input_index == symndx) return e->dynsym_index;
  return -1;
}

// True means the section's symbol is left out of .dynsym.
bool _oxl_elf_section_symbol_not_dynamic_default(oxl *, oxl_link_info *info, asection *sec) {
  elf_section_private *esd = elf_section_data(sec);
  const std::uint32_t type = esd != nullptr ? esd->own_header.sh_type : SHT_NULL;
  // SHT_NULL passes as well, since the type may not have been settled yet. Types other than
  // program data and zero-filled data are left out.
  if (type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS) return true;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  // Once a text section has been picked to carry symbols, it and the data section are the two that
  // keep theirs.
  if (htab->text_symbol_section != nullptr)
    return sec != htab->text_symbol_section && sec != htab->data_symbol_section;
  if (htab->dynamic_owner == nullptr) return false;
  // Without such a pick, an output section is left out when the linker-made section of the same
  // name ended up in it.
  asection *made = oxl_find_linker_made_section(htab->dynamic_owner, sec->name);
  return made != nullptr && made->output_section == sec;
}

bool _oxl_elf_section_symbol_never_dynamic(oxl *, oxl_link_info *, asection *) { return true; }

// Adds the missing names of the null-terminated VERSIONS to what the output needs from libc. The
// strings are stored by pointer, so they must live as long as the output. Failure is reported
// through walk->failed.
void elf_require_libc_versions(elf_version_need_walk *walk, const char *const *versions) {
  oxl *output = walk->info->output_handle;
  if (output == nullptr) return;
  elf_verneed_record *need = elf_data(output)->version_needs;
  for (; need != nullptr; need = need->vn_nextref) {
    oxl *lib = need->vn_owner;
    if (lib == nullptr || !is_elf(lib)) continue;
    const char *needed = elf_data(lib)->dt_needed_name;
    if (needed != nullptr && starts_with(needed, "libc.so.")) break;
  }
  // A link that takes no versioned symbol from libc gets no new requirement.
  if (need == nullptr || need->vn_auxptr == nullptr) return;

  long smallest = -1;
  bool scanned = false;
  for (const char *const *v = versions; *v != nullptr; ++v) {
    bool present = false;
    bool any_glibc = false;
    for (elf_vernaux_record *a = need->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
      if (a->vna_nodename == *v || (a->vna_nodename != nullptr && std::strcmp(a->vna_nodename, *v) == 0)) {
        present = true;
        break;
      }
      // The smallest minor number is gathered until the first missing version is met. From then on
      // it is fixed, so records added below don't affect it.
      if (!scanned && a->vna_nodename != nullptr && starts_with(a->vna_nodename, "GLIBC_2.")) {
        any_glibc = true;
        const long n = glibc_minor(a->vna_nodename);
        if (n >= 0 && (smallest < 0 || n < smallest)) smallest = n;
      }
    }
    if (present) continue;
    if (!scanned) {
      scanned = true;
      // A libc without any GLIBC_2 version isn't expected to know these names, so nothing is
      // added.
      if (!any_glibc) return;
    }
    if (starts_with(*v, "GLIBC_2.")) {
      const long n = glibc_minor(*v);
      // With GLIBC_2.17 and GLIBC_2.34 needed already, smallest is 17: a request for 2.16 adds
      // nothing, while 2.36 is added. The return also drops the names after this one, so their
      // order matters.
      if (n <= smallest) return;
    }
    auto *a = static_cast<elf_vernaux_record *>(oxl_handle_alloc_zeroed(output, sizeof(elf_vernaux_record)));
    if (a == nullptr) {
      walk->failed = true;
      return;
    }
    a->vna_nodename = *v;
    a->vna_flags = 0;
    // The count is raised first, so a count of 4 gives the new version index 5.
    a->vna_other = static_cast<std::uint16_t>(++walk->version_count);
    a->vna_nextptr = need->vn_auxptr;
    // Linking it at the front lets later rounds find it, so a name listed twice is added once.
    need->vn_auxptr = a;
  }
}

// Also returns false if the walk had already failed before this call.
bool _oxl_elf_require_relr_libc_version(elf_version_need_walk *walk) {
  static const char *const relr[] = {"GLIBC_ABI_DT_RELR", nullptr};
  if (walk->info->relr_relocations) elf_require_libc_versions(walk, relr);
  return !walk->failed;
}

// False means memory ran out. A version that the script doesn't name is success with a null node.
// HIDE is set to true or left untouched, so the caller must initialise it.
bool elf_match_symbol_version_node(oxl_link_info *info, elf_link_hash_entry *h,
                                   const char *version, version_script_node **node_out,
                                   bool *hide) {
  *node_out = nullptr;
  version_script_node *node = nullptr;
  if (info->version_script != nullptr)
    for (version_script_node *t = info->version_script->first; t != nullptr; t = t->next)
      if (t->name != nullptr && std::strcmp(t->name, version) == 0) {
        node = t;
        break;
      }
  if (node == nullptr) return true;
  const char *name = h->link_entry.root.key;
  const char *at = std::strchr(name, '@');
  // Script patterns are matched against the bare name: for "foo@V1" the length is 3 and the copy
  // takes 4 bytes.
  std::size_t len = at != nullptr ? static_cast<std::size_t>(at - name) : std::strlen(name);
  char *plain = static_cast<char *>(std::malloc(len + 1));
  if (plain == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  std::memcpy(plain, name, len);
  plain[len] = '\0';
  h->version_info.script_node = node;
  node->used = true;
  const bool in_globals = node->globals != nullptr && node->match != nullptr &&
                          node->match(node->globals, nullptr, plain) != nullptr;
  const bool in_locals = node->locals != nullptr && node->match != nullptr &&
                         node->match(node->locals, nullptr, plain) != nullptr;
  // A match among the globals wins over one among the locals. Hiding is pointless for a symbol
  // without a dynamic index, and exporting everything overrides it.
  if (!in_globals && in_locals && h->dynsym_index != -1 && !info->export_all_dynamic) *hide = true;
  std::free(plain);
  *node_out = node;
  return true;
}

// Returns true when there is nothing more to do, either because no regular object defines the
// symbol or because a local pattern has just forced it local. False means the symbol keeps its
// visibility, perhaps with a version node attached.
bool elf_hide_version_local_symbol(oxl_link_info *info, elf_link_hash_entry *h) {
  // Space allotted for a common symbol leaves it defined with neither origin flag set, and it
  // counts as the output's own definition.
  const bool common_def = is_defined(h) && !h->def_by_object && !h->def_by_shared;
  if (!h->def_by_object && !common_def) return true;
  elf_link_global_state *htab = elf_link_table(info);
  const elf_backend_data *bed = htab != nullptr ? owner_backend(htab, info) : nullptr;
  const char *name = h->link_entry.root.key;
  const char *at = std::strchr(name, '@');
  if (at != nullptr && h->version_info.script_node == nullptr) {
    const char *version = at + 1;
    // "foo@@V1" has a second '@' to skip, so both spellings yield "V1".
    if (*version == '@') ++version;
    if (*version != '\0') {
      version_script_node *node = nullptr;
      bool hide = false;
      if (elf_match_symbol_version_node(info, h, version, &node, &hide) && hide) {
        elf_force_local(info, bed, h);
        return true;
      }
    }
  }
  // Reached with a null node when the name has no version or the script lacks that version. The
  // patterns of the whole script are then searched.
  if (h->version_info.script_node == nullptr && info->version_script != nullptr) {
    bool hide = false;
    h->version_info.script_node = oxl_version_node_for_symbol(info->version_script->first, name, &hide);
    if (h->version_info.script_node != nullptr && hide) {
      elf_force_local(info, bed, h);
      return true;
    }
  }
  return false;
}
