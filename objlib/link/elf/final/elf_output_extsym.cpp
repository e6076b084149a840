// The global symbols of a final link: one walk of the link table writes
// those forced local, a second the others.  Each entry is checked (the
// references a shared library leaves undefined, symbols a library needs
// that the output hides, hidden symbols nothing defines), stripped or
// given its output form, entered in .dynsym, .hash and .gnu.version when
// it is dynamic, and added to the output symbol buffer.
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}
bool is_undefined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_UNDEFINED || h->link_entry.kind == OXL_LINK_UNDEFWEAK;
}
bool is_plugin_input(const oxl *handle) {
  return handle != nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}
bool position_independent(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}
// Every stop of the walk goes through here: the false ends this callback, and the flag in the walk
// state keeps the failure for whoever started the walk.
bool fail(elf_extsym_walk_state *state) {
  state->failed = true;
  return false;
}

// An undefined reference a shared library makes and nothing here defines.
void report_shared_undefined(elf_final_link_info *flinfo, elf_link_hash_entry *h) {
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(flinfo->output);
  // The backend is asked first, so a name it can ignore is dropped whatever the link options say.
  if (bed->undefined_symbol_ignorable != nullptr && bed->undefined_symbol_ignorable(info, h))
    return;
  // Only a strong reference from a shared library counts. One that an object also makes is passed
  // over unless sections are garbage collected, and a setting of 1 silences the report altogether.
  if (!h->strong_ref_by_shared || (h->ref_by_object && !info->collect_garbage) ||
      elf_link_check_versioned_symbol(info, bed, h) || info->unresolved_in_shared == 1)
    return;
  // The file is passed only when no object refers to the symbol. The last argument makes the
  // report an error for setting 2, unless unresolved symbols were asked for as warnings.
  info->callbacks->report_undefined_reference(
      info, h->link_entry.root.key, h->ref_by_object ? nullptr : h->link_entry.ref.handle, nullptr,
      0, info->unresolved_in_shared == 2 && !info->unresolved_as_warnings);
}

// A symbol a shared library refers to that this executable keeps local.
bool report_local_needed_by_library(elf_final_link_info *flinfo, elf_link_hash_entry *h) {
  // Indexed by ELF visibility: 0 default, 1 internal, 2 hidden, 3 protected. A default or
  // protected symbol can get here by being forced local, so both use the plain "local" text.
  static const char *const texts[4] = {
      "%pB: local symbol `%s' in %pB is referenced by DSO",
      "%pB: internal symbol `%s' in %pB is referenced by DSO",
      "%pB: hidden symbol `%s' in %pB is referenced by DSO",
      "%pB: local symbol `%s' in %pB is referenced by DSO",
  };
  oxl *owner = flinfo->output;
  // The message should name the input file that holds the definition, so aliases are followed to
  // the real entry. The output file stands in when that entry has no section, an absolute one, or
  // a section without an owner.
  elf_link_hash_entry *real = elf_follow_entry(h);
  if (real != nullptr && is_defined(real) && real->link_entry.ref.section != nullptr &&
      !oxl_is_abs_section(real->link_entry.ref.section) &&
      real->link_entry.ref.section->owner != nullptr)
    owner = real->link_entry.ref.section->owner;
  _oxl_emit_message(texts[elf_visibility(h)], flinfo->output, h->link_entry.root.key, owner);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// Decides on .symtab alone: the caller can still enter a stripped symbol in .dynsym. The tests run
// in order, and the first that matches settles the answer.
bool stripped_by_rule(elf_final_link_info *flinfo, elf_link_hash_entry *h) {
  oxl_link_info *info = flinfo->link_info;
  const oxl_link_hash_entry *e = &h->link_entry;
  // An index of -2 marks an entry that must get an output symbol, so this test has to precede
  // every strip rule. The caller treats failure to add such an entry as an internal error.
  if (h->output_symbol_index == -2) return false;
  // Names known only from shared libraries, or never really used, have no place in the symbol
  // table when no object defines or refers to them.
  if ((h->def_by_shared || h->ref_by_shared || e->kind == OXL_LINK_NEW) && !h->def_by_object &&
      !h->ref_by_object)
    return true;
  if (info->strip_rule == 3) return true;
  // Rule 2 keeps just the listed names; without a list it strips as much as rule 3. The lookup
  // passes false twice so that it does not create an entry.
  if (info->strip_rule == 2 &&
      (info->keep_names == nullptr ||
       oxl_hash_find(info->keep_names, e->root.key, false, false) == nullptr))
    return true;
  if (is_defined(h) && e->ref.section != nullptr) {
    asection *sec = e->ref.section;
    if (info->strip_discarded_symbols && elf_section_is_discarded(sec)) return true;
    // Plugin inputs have no real code in the output, so their symbols go too, except those in
    // sections the linker made itself.
    if ((sec->flags & SEC_MADE_BY_LINKER) == 0 && is_plugin_input(sec->owner)) return true;
  }
  return is_undefined(h) && is_plugin_input(e->ref.handle);
}

// The output form of the entry's value, section index and section; false
// when its output section has no index.
bool place_symbol(elf_final_link_info *flinfo, elf_link_hash_entry *h, Elf_Internal_Sym *sym,
                  asection **input_sec) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  const oxl_link_hash_entry *e = &h->link_entry;
  switch (e->kind) {
    case OXL_LINK_UNDEFINED:
    // The value stays zero, because the caller hands in a cleared symbol.
    case OXL_LINK_UNDEFWEAK:
      *input_sec = oxl_und_section_ptr;
      sym->st_shndx = SHN_UNDEF;
      return true;
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK: {
      asection *sec = e->ref.section;
      *input_sec = sec;
      // A definition without an output section comes from a shared library, as the assertion
      // checks, so this output refers to it as undefined.
      if (sec == nullptr || sec->output_section == nullptr) {
        OXL_ASSERT(sec == nullptr || sec->owner == nullptr ||
                                  (sec->owner->flags & OXL_FILE_DYNAMIC) != 0);
        sym->st_shndx = SHN_UNDEF;
        *input_sec = oxl_und_section_ptr;
        return true;
      }
      sym->st_shndx = _oxl_elf_section_index_of(output, sec->output_section);
      if (sym->st_shndx == SHN_BAD) {
        _oxl_emit_message("%pB: could not find output section %pA for input section %pA", output,
                          sec->output_section, sec);
        oxl_set_error(OXL_E_UNREPRESENTABLE);
        return false;
      }
      // A relocatable output keeps the value relative to its section; other outputs add the
      // section address. Value 0x10 at input offset 0x200 in a section at 0x401000 gives 0x210 or
      // 0x401210.
      sym->st_value = e->val.value + sec->output_offset;
      if (info->output_kind != OXL_OUTPUT_RELOCATABLE) {
        sym->st_value += sec->output_section->vma;
        elf_link_global_state *htab = elf_link_table(info);
        // Thread-local values are offsets from the start of the TLS segment, not addresses: with
        // the TLS section at 0x403000, an address of 0x403020 becomes 0x20.
        if (h->elf_type == STT_TLS && htab->tls_section != nullptr)
          sym->st_value -= htab->tls_section->vma;
      }
      return true;
    }
    case OXL_LINK_COMMON: {
      asection *sec = e->ref.common->section;
      const elf_backend_data *bed = elf_backend_of(output);
      *input_sec = sec;
      sym->st_shndx = bed->common_section_number != nullptr ? bed->common_section_number(sec)
                                                            : SHN_COMMON;
      // For a common symbol ELF keeps the required alignment in the value field, so a power of 4
      // gives 16. The mask keeps the shift count below 64.
      sym->st_value = oxl_vma{1} << (e->ref.common->align_power & 63);
      return true;
    }
    // New and indirect entries are turned away by the caller before this point, and a warning is
    // replaced by its target, so another kind here means a broken table.
    default:
      OXL_INTERNAL_ERROR("place_symbol");
  }
}

// Only data and common types can change. Must run after place_symbol, since the backend's common
// test is handed the symbol with its section index already filled in.
unsigned output_type(elf_final_link_info *flinfo, elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  const unsigned type = h->elf_type;
  if (type != STT_OBJECT && type != STT_COMMON) return type;
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(flinfo->output);
  switch (h->link_entry.kind) {
    case OXL_LINK_COMMON: return static_cast<unsigned>(elf_link_convert_common_type(info, type));
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK:
      if (bed->common_symbol_test != nullptr && bed->common_symbol_test(sym))
        return static_cast<unsigned>(elf_link_convert_common_type(info, type));
      return STT_OBJECT;
    case OXL_LINK_UNDEFINED:
    case OXL_LINK_UNDEFWEAK: return type;
    default: OXL_INTERNAL_ERROR("output_type");
  }
}

unsigned output_binding(elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  // Visibility means nothing for a local symbol, so its two bits are cleared here. As a result
  // report_undefined_restricted, which reads them later, sees default visibility and lets
  // forced-local symbols pass.
  if (h->made_local) {
    sym->st_other &= ~3u;
    return STB_LOCAL;
  }
  // Tested before weakness, so a unique symbol defined by an object stays unique even if its entry
  // is weak.
  if (h->unique_binding && h->def_by_object) return STB_GNU_UNIQUE;
  if (h->link_entry.kind == OXL_LINK_UNDEFWEAK || h->link_entry.kind == OXL_LINK_DEFWEAK)
    return STB_WEAK;
  return STB_GLOBAL;
}

// A non-weak symbol of restricted visibility must be defined here.
bool report_undefined_restricted(elf_final_link_info *flinfo, elf_link_hash_entry *h,
                                 const Elf_Internal_Sym *sym) {
  // Indexed by visibility. The first slot can be null because default visibility returns before
  // the table is read.
  static const char *const texts[4] = {
      nullptr,
      "%pB: internal symbol `%s' isn't defined",
      "%pB: hidden symbol `%s' isn't defined",
      "%pB: protected symbol `%s' isn't defined",
  };
  const unsigned visibility = elf_st_visibility(sym->st_other);
  if (flinfo->link_info->output_kind == OXL_OUTPUT_RELOCATABLE || visibility == STV_DEFAULT ||
      elf_st_bind(sym->st_info) == STB_WEAK || h->link_entry.kind != OXL_LINK_UNDEFINED ||
      h->def_by_object)
    return true;
  _oxl_emit_message(texts[visibility], flinfo->output, h->link_entry.root.key);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// The .gnu.version word of a dynamic symbol.
std::uint16_t version_word(elf_final_link_info *flinfo, elf_link_hash_entry *h) {
  oxl_link_info *info = flinfo->link_info;
  std::uint16_t version;
  // The symbol belongs to this output if an object defines it, or if it is defined without any
  // shared library doing so, as with symbols the linker makes. Otherwise its version comes from
  // the library.
  if (h->def_by_object || (!h->def_by_shared && h->link_entry.kind == OXL_LINK_DEFINED)) {
    const void *node = h->version_info.script_node;
    if (node == nullptr) {
      version = 1;
    } else {
      const std::uint32_t number = elf_version_node_number(node);
      // Version 1 is the plain global version, so script nodes are numbered from 2. Node 1 gives
      // 2, or 3 when default versions are on, which take a number of their own and also move an
      // unversioned symbol from 1 to 2.
      version = static_cast<std::uint16_t>(number + 1);
    }
    if (info->default_versions) version++;
  } else {
    const elf_verdef_record *def = h->version_info.verdef;
    constexpr unsigned unexported = ELF_LIB_AS_NEEDED | ELF_LIB_DT_NEEDED | ELF_LIB_NO_NEEDED;
    // A library with any of these flags supplies no version number, so its symbols fall back to
    // the global version.
    if (def == nullptr || def->vd_owner == nullptr ||
        (oxl_elf_library_class(def->vd_owner) & unexported) != 0)
      version = 1;
    else
      version = static_cast<std::uint16_t>(def->vd_exp_refno + 1);
  }
  // The top bit marks a version that is not the default for its name: word 3 becomes 0x8003.
  if (h->version_kind == ELF_VERSION_HIDDEN && h->def_by_object) version |= 0x8000;
  return version;
}

// The entry's place in .dynsym, its chain in .hash and its version.
bool output_dynamic_symbol(elf_final_link_info *flinfo, elf_link_hash_entry *h,
                           Elf_Internal_Sym sym) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  elf_link_global_state *htab = elf_link_table(info);
  const elf_class_info *cls = elf_class_of(output);
  const char *name = h->link_entry.root.key;

  const bool executable =
      info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
  // A name such as foo@V1 needs version data behind it. An executable that defines the symbol
  // itself is excused as long as no shared library refers to it, and so is a bare trailing @.
  if (h->version_info.verdef == nullptr && (!executable || h->ref_by_shared || !h->def_by_object)) {
    const char *at = std::strrchr(name, '@');
    if (at != nullptr && at[1] != '\0') {
      _oxl_emit_message("%pB: no symbol version section for versioned symbol `%s'", output, name);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
  }

  const std::uint64_t index = static_cast<std::uint64_t>(h->dynsym_index);
  sym.st_name = static_cast<std::uint32_t>(h->dynstr_offset);
  if (!elf_check_section_index_limit(output, &sym)) return false;
  if (const auto observe = info->callbacks->observers.observe_dynamic_symbol) observe(index, &sym);
  asection *dynsym = htab->dynsym_section;
  // An index outside the section trips the assertion and skips the symbol, its hash entry and its
  // version, but the link goes on.
  if (dynsym->contents == nullptr || !oxl_range_within(index * cls->sym_size, cls->sym_size, dynsym->size)) {
    OXL_ASSERTION_FAILED();
    return true;
  }
  cls->write_symbol(output, &sym, dynsym->contents + index * cls->sym_size, nullptr);

  const bool big_endian = output->xvec->byteorder == OXL_ENDIAN_BIG;
  if (asection *hash = flinfo->dyn_hash_section; hash != nullptr && htab->hash_bucket_count != 0) {
    const std::uint64_t entry_size = elf_section_data(hash)->own_header.sh_entsize;
    if (entry_size != 1 && entry_size != 2 && entry_size != 4 && entry_size != 8)
      OXL_INTERNAL_ERROR("elf_link_output_extsym");
    const int bits = static_cast<int>(entry_size * 8);
    // The table is two header words, the buckets, then one chain word per dynamic symbol. With 3
    // buckets, 4-byte words, hash 10 and index 5, the bucket is 1, its head lies at byte 12 and
    // the chain word at byte 40.
    const std::uint64_t bucket = h->alias_or_hash.hash % htab->hash_bucket_count;
    const std::uint64_t head_at = (bucket + 2) * entry_size;
    const std::uint64_t chain_at = (htab->hash_bucket_count + 2 + index) * entry_size;
    if (hash->contents == nullptr || !oxl_range_within(head_at, entry_size, hash->size) ||
        !oxl_range_within(chain_at, entry_size, hash->size)) {
      OXL_ASSERTION_FAILED();
    } else {
      // The symbol goes in at the front of its chain: the old head must be read before it is
      // overwritten, then becomes the new symbol's successor. An empty bucket's 0 thus ends the
      // chain.
      const std::uint64_t old_head = oxl_get_bits(hash->contents + head_at, bits, big_endian);
      oxl_put_bits(index, hash->contents + head_at, bits, big_endian);
      oxl_put_bits(old_head, hash->contents + chain_at, bits, big_endian);
    }
  }

  if (asection *versym = flinfo->dyn_versym_section; versym != nullptr && versym->contents != nullptr) {
    if (!oxl_range_within(index * 2, 2, versym->size)) {
      OXL_ASSERTION_FAILED();
    } else {
      const std::uint16_t word = version_word(flinfo, h);
      elf_versym_to_external(output, &word, versym->contents + index * 2);
    }
  }
  return true;
}

}  // namespace

// Callback for one table entry. The steps depend on order: the symbol is placed, typed and bound,
// the backend may then alter it, and only after that are undefined symbols adjusted, checked and
// written. True means carry on, even for an entry that is skipped.
bool elf_link_output_extsym(elf_link_hash_entry *h, void *data) {
  auto *state = static_cast<elf_extsym_walk_state *>(data);
  elf_final_link_info *flinfo = state->flinfo;
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(output);
  elf_link_global_state *htab = elf_link_table(info);
  const bool relocatable = info->output_kind == OXL_OUTPUT_RELOCATABLE;

  // A warning entry only wraps the real symbol, so the rest of the work is done on its target.
  if (h->link_entry.kind == OXL_LINK_WARNING) {
    h = elf_entry(h->link_entry.ref.target);
    if (h == nullptr || h->link_entry.kind == OXL_LINK_NEW) return true;
  }
  // The target a warning was made for before anything named it stands for
  // no symbol, whether reached through the warning or by the walk.
  if (h->link_entry.kind == OXL_LINK_NEW) return true;
  // Each walk handles one half of the table, which puts the local symbols ahead of the global ones
  // as ELF requires.
  if (state->locals != static_cast<bool>(h->made_local)) return true;

  if (h->link_entry.kind == OXL_LINK_UNDEFINED) {
    report_shared_undefined(flinfo, h);
    // An index of -3 drops the entry, but only after the undefined reference has had its chance to
    // be reported.
    if (h->output_symbol_index == -3) return true;
  }

  if ((info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE) &&
      h->made_local && h->ref_by_shared && h->def_by_object && h->strong_ref_by_shared &&
      !h->dynamic_definition && !elf_link_check_versioned_symbol(info, bed, h)) {
    report_local_needed_by_library(flinfo, h);
    return fail(state);
  }

  bool strip = stripped_by_rule(flinfo, h);
  bool stripped_as_unused_weak = false;
  // An undefined weak symbol that no output relocation uses is dropped. The separate flag lets the
  // dynamic step below take back this reason for stripping and no other.
  if (!strip && h->link_entry.kind == OXL_LINK_UNDEFWEAK && !h->in_output_reloc)
    strip = stripped_as_unused_weak = true;
  // Nothing is left to do for a stripped symbol outside .dynsym, except that indirect functions
  // and forced-local symbols may still need the backend's finishing step.
  if (strip && h->dynsym_index == -1 && h->elf_type != STT_GNU_IFUNC && !h->made_local)
    return true;

  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  Elf_Internal_Sym sym{};
  sym.st_size = h->symbol_size;
  sym.st_other = static_cast<unsigned char>(h->elf_other);
  asection *input_sec = nullptr;
  if (!place_symbol(flinfo, h, &sym, &input_sec)) return fail(state);
  const unsigned type = output_type(flinfo, h, &sym);
  sym.st_info = static_cast<unsigned char>(elf_st_info(output_binding(h, &sym), type));
  sym.st_target_internal = static_cast<unsigned char>(h->target_extra);

  const bool dynamic_made = htab->dynamic_sections_made != 0;
  // The backend finishes indirect functions defined by an object even in a static link. Other
  // symbols need dynamic sections, and forced-local ones also position-independent output; a
  // forced-local undefined weak symbol of restricted visibility is left out.
  if ((h->elf_type == STT_GNU_IFUNC && h->def_by_object && !relocatable) ||
      ((h->dynsym_index != -1 || h->made_local) &&
       ((position_independent(info) &&
         !(elf_visibility(h) != STV_DEFAULT && h->made_local &&
           h->link_entry.kind == OXL_LINK_UNDEFWEAK)) ||
        !h->made_local) &&
       dynamic_made)) {
    if (bed->dynamic_symbol_finish != nullptr &&
        !bed->dynamic_symbol_finish(output, info, h, &sym))
      return fail(state);
    if (stripped_as_unused_weak) strip = false;
  }

  // Tested only now because the backend call may have changed the section index.
  if (sym.st_shndx == SHN_UNDEF) {
    const unsigned bind = elf_st_bind(sym.st_info);
    if (h->ref_by_object && (bind == STB_GLOBAL || bind == STB_WEAK)) {
      unsigned undefined_type = elf_st_type(sym.st_info);
      // Whether the library's function is resolved indirectly is its own affair, so the reference
      // is typed as a plain function. Binding follows the objects: one strong reference makes it
      // global, otherwise it is weak.
      if (undefined_type == STT_GNU_IFUNC) undefined_type = STT_FUNC;
      sym.st_info = static_cast<unsigned char>(
          elf_st_info(h->strong_ref_by_object ? STB_GLOBAL : STB_WEAK, undefined_type));
    }
    // The size recorded is that of the library's definition, which this output does not contain.
    if (h->def_by_shared && !h->def_by_object) sym.st_size = 0;
  }

  // Has to follow the binding change above, since a weak symbol is exempt from this check.
  if (!report_undefined_restricted(flinfo, h, &sym)) return fail(state);

  if (h->dynsym_index != -1 && dynamic_made && htab->dynsym_section != nullptr &&
      !elf_section_is_discarded(htab->dynsym_section)) {
    if (!output_dynamic_symbol(flinfo, h, sym)) return fail(state);
  } else if (input_sec == oxl_und_section_ptr && h->output_symbol_index != -2 && !relocatable &&
             !(h->gc_mark && elf_st_bind(sym.st_info) == STB_GLOBAL)) {
    // An undefined symbol that is not dynamic is left out of a final link, unless it is marked -2
    // or is a global kept by garbage collection.
    return true;
  }

  // Stripping takes effect only here, after .dynsym has been written, so a stripped symbol stays
  // visible to the dynamic linker.
  if (strip || (input_sec->flags & SEC_OMIT_FROM_OUTPUT) != 0) return true;

  // Done after all the early returns, so the file symbol appears once, and only if a forced-local
  // symbol really follows it.
  if (state->locals && !state->file_symbol_done && flinfo->file_symbol_count != 0) {
    // The forced-local globals follow the last input's locals: a nameless
    // file symbol ends that input's group.
    Elf_Internal_Sym file_sym{};
    file_sym.st_info = static_cast<unsigned char>(elf_st_info(STB_LOCAL, STT_FILE));
    file_sym.st_shndx = SHN_ABS;
    if (elf_buffer_output_symbol(flinfo, nullptr, &file_sym, oxl_und_section_ptr, nullptr) == 0)
      return fail(state);
    state->file_symbol_done = true;
  }

  // Read after any file symbol and before the entry is buffered, so that it is the number the
  // entry receives.
  const std::int64_t index = output->symcount;
  const int added = elf_buffer_output_symbol(flinfo, h->link_entry.root.key, &sym, input_sec, h);
  if (added == 0) return fail(state);
  // A result of 1 means the symbol was added. Any other nonzero result means it was left out,
  // which is not allowed for an entry marked -2.
  if (added == 1)
    h->output_symbol_index = index;
  else if (h->output_symbol_index == -2)
    OXL_INTERNAL_ERROR("elf_link_output_extsym");
  return true;
}
