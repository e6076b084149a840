// Small services of the ELF linker that other linker steps and the back
// ends call: INPUT_SECTION_FLAGS tests, GOT offsets from reference counts,
// common-symbol defaults, per-section dynamic relocation sections,
// start/stop symbols, the settling of symbol flags before dynamic sizing,
// dynamic symbol numbering, checked reads and word reads.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// Provides helpers that other steps of an ELF link call at different stages, many of them as
// callbacks of the symbol walk, where returning true continues it. Several rewrite fields in
// place: a GOT reference count becomes an offset, and a dynamic string index becomes a string
// offset, so each such pass needs the earlier meaning to be still there. Settling derives a
// symbol's definition and reference flags first and then uses them to decide whether it becomes
// local. The relocation section helpers keep the section they find with the input section, so
// later calls skip the search by name.
struct section_flag_row {
  const char *name;
  std::uint32_t value;
};

// SHF_MASKOS covers eight bits: requiring it demands all eight, while forbidding it rejects a
// section that has even one of them.
constexpr section_flag_row kSectionFlagNames[] = {
    {"SHF_WRITE", 0x1},          {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},      {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},       {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},    {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},        {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0x0ff00000},  {"SHF_EXCLUDE", 0x80000000u},
};

// A null handle answers false, so the owner of a section can be passed without a test.
bool is_shared(const oxl *handle) { return handle != nullptr && (handle->flags & OXL_FILE_DYNAMIC) != 0; }
bool is_plugin(const oxl *handle) {
  return handle != nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}
bool is_elf(const oxl *handle) {
  return handle != nullptr && handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF;
}

void make_local(oxl_link_info *info, elf_link_hash_entry *h) {
  elf_force_local(info,
                  info->output_handle != nullptr ? elf_backend_of(info->output_handle) : nullptr, h);
}

// ".rel" or ".rela" followed by the section's name, in the handle's memory.
char *dynamic_reloc_name(oxl *owner, const asection *sec, bool is_rela) {
  const char *prefix = is_rela ? ".rela" : ".rel";
  const std::size_t lp = std::strlen(prefix), ln = std::strlen(sec->name);
  // For ".rela" and ".text" this asks for 5 + 5 + 1 = 11 bytes; the second copy below brings the
  // terminator along.
  auto *name = static_cast<char *>(oxl_handle_alloc(owner, lp + ln + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, prefix, lp);
  std::memcpy(name + lp, sec->name, ln + 1);
  return name;
}

struct got_walk_state {
  oxl *output;
  oxl_link_info *info;
  // The next free GOT byte. It runs on from the local symbols into the global ones, so their
  // entries do not overlap.
  std::uint64_t offset;
};

bool give_symbol_got_offset(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<got_walk_state *>(data);
  // The count has to be tested before the offset takes its place. With 8-byte entries from offset
  // 24, counts of 2, 0 and 1 become 24, -1 and 32.
  if (h->got_use.refcount < 1) {
    h->got_use.refcount = -1;
    return true;
  }
  h->got_use.offset = st->offset;
  const elf_backend_data *bed = elf_backend_of(st->output);
  st->offset += bed->got_entry_bytes != nullptr
                    ? bed->got_entry_bytes(st->output, st->info, h, nullptr, 0)
                    : _oxl_elf_got_entry_size_default(st->output, st->info, h, nullptr, 0);
  return true;
}

void add_reloc_entry(oxl *output, asection *sreloc, Elf_Internal_Rela *rel, bool rela) {
  const elf_class_info *ci = elf_class_of(output);
  const std::uint64_t entsize = rela ? ci->rela_size : ci->rel_size;
  // The count doubles as the write position: with 2 entries of 24 bytes written, the next goes to
  // byte 48. It grows only after a successful write.
  const std::uint64_t at = std::uint64_t{sreloc->reloc_count} * entsize;
  // The back end sized the section; an entry beyond it is not written.
  if (sreloc->contents == nullptr || !oxl_range_within(at, entsize, sreloc->size)) {
    _oxl_report_assertion("elflink.c", rela ? 15599 : 15610);
    return;
  }
  (rela ? ci->write_rela : ci->write_rel)(output, rel, sreloc->contents + at);
  ++sreloc->reloc_count;
}

}  // namespace

bool oxl_elf_match_section_flags(oxl_link_info *info, oxl_section_flag_info *test, asection *sec) {
  if (test == nullptr) return true;
  // The names are turned into masks on first use and the result is kept in test, so later sections
  // need only the two comparisons at the end.
  if (!test->resolved) {
    const elf_backend_data *bed =
        info->output_handle != nullptr && is_elf(info->output_handle)
            ? elf_backend_of(info->output_handle)
            : nullptr;
    std::uint32_t with = 0, without = 0;
    for (input_section_flag_name *tf = test->names; tf != nullptr; tf = tf->next) {
      std::uint32_t mask = 0;
      flagword hook_mask = 0;
      // The back end's names take precedence; the common table is searched when it has no hook,
      // does not know the name or gives an empty mask.
      if (bed != nullptr && bed->section_flag_name_lookup != nullptr &&
          bed->section_flag_name_lookup(tf->name, &hook_mask) && hook_mask != 0) {
        mask = hook_mask;
      } else {
        for (const section_flag_row &row : kSectionFlagNames)
          if (std::strcmp(row.name, tf->name) == 0) mask = row.value;
      }
      if (mask != 0) {
        (tf->negated == 0 ? with : without) |= mask;
        tf->recognised = true;
      } else if (!tf->recognised) {
        if (info->callbacks->print_error != nullptr)
          info->callbacks->print_error("unrecognized INPUT_SECTION_FLAG %s\n", tf->name);
        // The test stays unresolved after an unknown name, so the next section tries the names
        // again.
        return false;
      }
    }
    test->resolved = true;
    test->required_flags |= with;
    test->forbidden_flags |= without;
  }
  const elf_section_private *esd = elf_section_data(sec);
  // A section without ELF data counts as having no flags: it fails a test that requires some and
  // passes one that only forbids.
  const std::uint64_t flags = esd != nullptr ? esd->own_header.sh_flags : 0;
  if ((flags & test->required_flags) != test->required_flags) return false;
  return (flags & test->forbidden_flags) == 0;
}

bool oxl_elf_assign_got_offsets_from_counts(oxl *output, oxl_link_info *info) {
  OXL_ASSERT_AT("elflink.c", info->output_handle == output);
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  const elf_backend_data *bed = elf_backend_of(output);
  got_walk_state st{output, info,
                    elf_backend_flag(bed, ELF_BE_GOT_PLT_WANTED) ? 0 : bed->got_header_bytes};
  for (oxl *i = info->input_handles; i != nullptr; i = i->link_next) {
    if (!is_elf(i) || oxl_handle_kind(i) != OXL_KIND_OBJECT) continue;
    elf_file_data *ed = elf_data(i);
    if (ed == nullptr || ed->local_got_offsets == nullptr) continue;
    const Elf_Internal_Shdr &sh = ed->symbol_table_header;
    // sh_info normally gives the number of local symbols. In a table marked as bad, locals may be
    // anywhere, so every symbol is covered: its size divided by its entry size.
    std::uint64_t locals = sh.sh_info;
    if ((ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0 && sh.sh_entsize != 0)
      locals = sh.sh_size / sh.sh_entsize;
    for (std::uint64_t j = 0; j < locals; ++j) {
      // The slot holds a count now and an offset afterwards; the signed view lets -1 mean that no
      // entry is needed.
      auto &slot = reinterpret_cast<std::int64_t &>(ed->local_got_offsets[j]);
      if (slot > 0) {
        ed->local_got_offsets[j] = st.offset;
        st.offset += bed->got_entry_bytes != nullptr
                         ? bed->got_entry_bytes(output, info, nullptr, i, j)
                         : _oxl_elf_got_entry_size_default(output, info, nullptr, i, j);
      } else {
        slot = -1;
      }
    }
  }
  // Globals follow the locals and start from the offset the loop above reached.
  elf_walk_link_symbols(htab, give_symbol_got_offset, &st);
  return true;
}

bool oxl_elf_got_offsets_then_final_link(oxl *output, oxl_link_info *info) {
  // The offsets must be in place before the final link, which is not started if assigning them
  // fails.
  return oxl_elf_assign_got_offsets_from_counts(output, info) && oxl_elf_final_link(output, info);
}

std::uint64_t elf_read_word32(const void *address) {
  std::uint32_t word;
  // Copying the bytes allows an address of any alignment. The result is zero-extended to 64 bits.
  std::memcpy(&word, address, sizeof word);
  return word;
}

std::uint64_t elf_read_word32_swapped(const void *address) {
  // A word read as 0x11223344 comes back as 0x44332211.
  return __builtin_bswap32(static_cast<std::uint32_t>(elf_read_word32(address)));
}

std::uint64_t elf_read_word64(const void *address) {
  std::uint64_t word;
  std::memcpy(&word, address, sizeof word);
  return word;
}

std::uint64_t elf_read_word64_swapped(const void *address) { return __builtin_bswap64(elf_read_word64(address)); }

bool elf_dynamic_list_matches(const oxl_link_info *info, const char *name) {
  // The dynamic list is an anonymous version node whose global patterns
  // name the symbols to export.
  const auto *list = static_cast<const version_script_node *>(info->dynamic_list);
  // A list without a matcher or without global patterns matches no name.
  return list != nullptr && list->match != nullptr && list->globals != nullptr &&
         list->match(list->globals, nullptr, name) != nullptr;
}

bool _oxl_elf_is_common_index(Elf_Internal_Sym *sym) { return sym->st_shndx == SHN_COMMON; }

std::uint32_t _oxl_elf_common_index_default(asection *) { return SHN_COMMON; }

asection *_oxl_elf_common_section_default(asection *) { return oxl_com_section_ptr; }

unsigned _oxl_elf_got_entry_size_default(oxl *output, oxl_link_info *, elf_link_hash_entry *,
                                         oxl *, std::uint64_t) {
  // One address per entry: 8 bytes for 64-bit addresses, 4 for 32-bit ones. A back end whose
  // symbols can need more supplies got_entry_bytes.
  return elf_class_of(output)->address_bits / 8;
}

asection *_oxl_elf_find_dynamic_reloc_section(oxl *dynobj, asection *sec, bool is_rela) {
  elf_section_private *esd = elf_section_data(sec);
  if (esd == nullptr) return nullptr;
  if (esd->dynamic_reloc_section != nullptr) return esd->dynamic_reloc_section;
  if (sec->name == nullptr || dynobj == nullptr) return nullptr;
  const char *name = dynamic_reloc_name(dynobj, sec, is_rela);
  if (name == nullptr) return nullptr;
  asection *reloc_sec = oxl_find_linker_made_section(dynobj, name);
  // Only a section that was found is remembered, so a later call can still find one made in the
  // meantime.
  if (reloc_sec != nullptr) esd->dynamic_reloc_section = reloc_sec;
  return reloc_sec;
}

asection *_oxl_elf_find_or_make_dynamic_reloc_section(asection *sec, oxl *dynobj,
                                                      unsigned int align_power, oxl *input,
                                                      bool is_rela) {
  elf_section_private *esd = elf_section_data(sec);
  if (esd == nullptr) return nullptr;
  if (esd->dynamic_reloc_section != nullptr) return esd->dynamic_reloc_section;
  if (sec->name == nullptr || dynobj == nullptr || input == nullptr) return nullptr;
  const char *name = dynamic_reloc_name(input, sec, is_rela);
  if (name == nullptr) return nullptr;
  asection *reloc_sec = oxl_find_linker_made_section(dynobj, name);
  if (reloc_sec == nullptr) {
    flagword flags = SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER | SEC_NOT_WRITABLE;
    // Relocations are loaded at run time only if the section they apply to occupies memory itself.
    if ((sec->flags & SEC_OCCUPIES_MEMORY) != 0) flags |= SEC_OCCUPIES_MEMORY | SEC_LOADABLE;
    reloc_sec = oxl_make_section_always_with_flags(dynobj, name, flags);
    if (reloc_sec != nullptr) {
      elf_section_private *rsd = elf_section_data(reloc_sec);
      if (rsd != nullptr) rsd->own_header.sh_type = is_rela ? SHT_RELA : SHT_REL;
      // 2^62 is the largest power of two a signed 64-bit size can hold; with a larger power the
      // call returns null.
      if (align_power > 62)
        reloc_sec = nullptr;
      else
        reloc_sec->alignment_power = align_power;
    }
  }
  esd->dynamic_reloc_section = reloc_sec;
  return reloc_sec;
}

void _oxl_elf_add_rela_entry(oxl *output, asection *sreloc, Elf_Internal_Rela *rel) {
  add_reloc_entry(output, sreloc, rel, true);
}

void _oxl_elf_add_rel_entry(oxl *output, asection *sreloc, Elf_Internal_Rela *rel) {
  add_reloc_entry(output, sreloc, rel, false);
}

oxl_link_hash_entry *_oxl_elf_provide_start_stop_symbol(oxl_link_info *info, const char *name,
                                                       asection *sec) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return nullptr;
  elf_link_hash_entry *h =
      elf_entry(oxl_find_link_symbol(info->link_symbols, name, false, false, true));
  // A symbol the linker script provides keeps the script's definition.
  if (h == nullptr || h->link_entry.script_provided) return nullptr;
  const unsigned kind = h->link_entry.kind;
  // Besides undefined symbols, this takes over one that objects refer to or a shared library
  // defines, as long as no object defines it and it is not common.
  const bool wanted = kind == OXL_LINK_UNDEFINED || kind == OXL_LINK_UNDEFWEAK ||
                      ((h->ref_by_object || h->def_by_shared) && !h->def_by_object &&
                       kind != OXL_LINK_COMMON);
  if (!wanted) return nullptr;
  h->link_entry.kind = OXL_LINK_DEFINED;
  h->link_entry.ref.section = sec;
  // The symbol stands at offset 0 of sec, and start_stop_section records which section it belongs
  // to.
  h->link_entry.val.value = 0;
  h->version_info.verdef = nullptr;
  h->def_by_object = 1;
  h->def_by_shared = 0;
  h->start_stop_symbol = 1;
  h->extra_info.start_stop_section = sec;
  // Names with a leading dot, such as .startof. ones, are for use within the link and do not go to
  // the dynamic symbol table.
  if (name[0] == '.') {
    make_local(info, h);
  } else {
    // A visibility stated by an input wins over the link's setting. Only the low two bits hold it:
    // 0x80 with hidden (2) becomes 0x82.
    if (elf_visibility(h) == STV_DEFAULT)
      h->elf_other = (h->elf_other & ~3u) | (info->start_stop_visibility & 3u);
    if (h->ref_by_shared || h->def_by_shared) (void)oxl_elf_give_dynamic_index(info, h);
  }
  return &h->link_entry;
}

bool elf_may_hold_identifier_sections(const oxl *input) {
  if (input->xvec->flavour != OXL_FLAVOUR_ELF || input->format_data == nullptr) return true;
  const elf_file_data *ed = oxl_elf_data(input);
  // The answer is no only if the names were examined, none was an identifier and no section has
  // been added or removed since; in doubt it is yes.
  return !ed->names_seen || ed->identifier_section_name || ed->names_seen_section_count != input->section_count;
}

oxl_hash_entry *elf_new_first_definer_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                            const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(elf_first_definer_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  // Null marks a name for which no definer has been recorded yet.
  if (entry != nullptr) reinterpret_cast<elf_first_definer_entry *>(entry)->definer = nullptr;
  return entry;
}

void *elf_read_bytes_checked(oxl *handle, oxl_size_type alloc_size, oxl_size_type read_size) {
  const oxl_size_type readable = oxl_readable_size(handle);
  // A readable size of 0 is not taken as a limit; the read itself then shows whether enough bytes
  // are there.
  if (readable != 0 && readable < read_size) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  // At least one byte is requested, so that null can only mean a failed allocation. The caller
  // releases the buffer with std::free.
  void *mem = oxl_heap_alloc(alloc_size != 0 ? alloc_size : 1);
  if (mem == nullptr) return nullptr;
  // The size test comes first, so nothing is read into a buffer that is too small for it.
  if (read_size > alloc_size ||
      oxl_read_bytes(mem, read_size, handle) != static_cast<file_ptr>(read_size)) {
    // An error already recorded by the read is kept; only a silent short read is reported as
    // truncation.
    if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_TRUNCATED);
    std::free(mem);
    return nullptr;
  }
  return mem;
}

bool _oxl_elf_settle_symbol_flags(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<elf_settle_state *>(data);
  oxl_link_info *info = st->info;
  elf_link_global_state *htab = elf_link_table(info);
  const auto defined = [](const elf_link_hash_entry *e) {
    return e->link_entry.kind == OXL_LINK_DEFINED || e->link_entry.kind == OXL_LINK_DEFWEAK;
  };
  if (h->made_by_non_elf) {
    elf_link_hash_entry *e = elf_follow_entry(h);
    if (e == nullptr) return true;
    // For a symbol not first entered by an ELF input the flags are worked out from its state: a
    // definition in a non-ELF or ownerless section counts as an object's definition, anything else
    // as a strong reference.
    if (defined(e) && (e->link_entry.ref.section->owner == nullptr ||
                       !is_elf(e->link_entry.ref.section->owner))) {
      e->def_by_object = 1;
    } else {
      e->ref_by_object = 1;
      e->strong_ref_by_object = 1;
    }
    if (e->dynsym_index == -1 && (e->ref_by_shared || e->def_by_shared)) {
      if (!oxl_elf_give_dynamic_index(info, e)) {
        st->failed = true;
        return false;
      }
    }
    // From here on the checks apply to the entry the symbol finally stands for.
    h = e;
  } else if (defined(h) && !h->def_by_object) {
    asection *s = h->link_entry.ref.section;
    // An ELF input named this symbol first, but its definition came from a non-ELF file or is an
    // absolute value that no shared library defined.
    if ((s->owner != nullptr && !is_elf(s->owner)) ||
        (s->owner == nullptr && oxl_is_abs_section(s) && !h->def_by_shared))
      h->def_by_object = 1;
  }

  if (htab != nullptr && htab->dynamic_owner != nullptr) {
    const elf_backend_data *bed = elf_backend_of(htab->dynamic_owner);
    if (bed->symbol_flags_fix != nullptr && !bed->symbol_flags_fix(info, h)) return false;
  }

  bool made_local = false;
  switch (h->link_entry.kind) {
    case OXL_LINK_UNDEFINED:
      if (h->output_symbol_index == -3) {
        make_local(info, h);
        made_local = true;
      }
      break;
    case OXL_LINK_DEFINED: {
      asection *s = h->link_entry.ref.section;
      // A definition that lies in an ordinary input's section but was not flagged is counted now;
      // sections of shared libraries and plug-in inputs are excluded.
      if (h->ref_by_object && !h->def_by_object && !h->def_by_shared && s->owner != nullptr &&
          !is_shared(s->owner) && !is_plugin(s->owner))
        h->def_by_object = 1;
      break;
    }
    case OXL_LINK_UNDEFWEAK:
      // With non-default visibility no other module can supply the definition, so the weak
      // reference need not be dynamic.
      if (elf_visibility(h) != STV_DEFAULT) {
        make_local(info, h);
        made_local = true;
      }
      break;
    default: break;
  }

  if (!made_local) {
    // In an executable, a hidden version that no shared library refers to and that nobody asked to
    // export has no use for a dynamic entry.
    if (info->output_kind == OXL_OUTPUT_EXECUTABLE && h->version_kind == ELF_VERSION_HIDDEN &&
        h->def_by_object && !h->dynamic_wanted && !h->ref_by_shared && !info->export_all_dynamic) {
      make_local(info, h);
    } else if (h->plt_needed &&
               (info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED) &&
               htab != nullptr && h->def_by_object &&
               (elf_visibility(h) != STV_DEFAULT ||
                (!h->unique_binding &&
                 (info->bind_symbolic || h->start_stop_symbol ||
                  (info->dynamic_list_given && !h->dynamic_wanted))))) {
      const unsigned vis = elf_visibility(h);
      const elf_backend_data *bed =
          info->output_handle != nullptr ? elf_backend_of(info->output_handle) : nullptr;
      // Internal and hidden symbols leave the dynamic symbol table. A protected or symbolically
      // bound one loses only its PLT use, since calls to it bind within the output but others may
      // still refer to it.
      const bool force = vis == STV_INTERNAL || vis == STV_HIDDEN;
      if (bed != nullptr && bed->symbol_make_local != nullptr)
        bed->symbol_make_local(info, h, force);
      else
        _oxl_elf_make_symbol_local(info, h, force);
    }
  }

  // Aliases of one definition form a ring through alias_or_hash.alias, and the member without the
  // weak_alias_entry flag is the definition itself.
  if (h->weak_alias_entry) {
    // A ring holds at most every entry of the table once.
    const std::uint64_t limit = std::uint64_t{info->link_symbols->table.count} + 1;
    elf_link_hash_entry *def = h->alias_or_hash.alias;
    // The limit ends the search even if the links form a loop that never comes back to h.
    for (std::uint64_t n = 0; def != nullptr && def->weak_alias_entry && def != h && n < limit; ++n)
      def = def->alias_or_hash.alias;
    if (def == nullptr || def == h || def->weak_alias_entry) return true;
    // An object now supplies the definition, or it is gone, so the aliases need not follow the
    // shared library's symbol and the whole ring is untied.
    if (def->def_by_object || !defined(def)) {
      elf_link_hash_entry *e = def->alias_or_hash.alias;
      for (std::uint64_t n = 0; e != nullptr && e != def && n < limit; ++n) {
        e->weak_alias_entry = 0;
        e = e->alias_or_hash.alias;
      }
      def->weak_alias_entry = 0;
    } else {
      elf_link_hash_entry *e = elf_follow_entry(h);
      if (e == nullptr) return true;
      OXL_ASSERT_AT("elflink.c", defined(e));
      OXL_ASSERT_AT("elflink.c", def->def_by_shared);
      const elf_backend_data *bed =
          info->output_handle != nullptr ? elf_backend_of(info->output_handle) : nullptr;
      // The definition takes over what is known of references to the alias, because both names
      // stand for the same storage in the shared library.
      if (bed != nullptr && bed->indirect_symbol_copy != nullptr)
        bed->indirect_symbol_copy(info, def, e);
      else
        _oxl_elf_move_indirect_symbol_data(info, def, e);
    }
  }
  return true;
}

bool elf_number_forced_local_dynamic_symbol(elf_link_hash_entry *h, void *counter) {
  auto *count = static_cast<std::uint64_t *>(counter);
  // The counter is raised before use, so from 0 the first symbol gets index 1. ELF wants local
  // symbols before global ones, so this walk must come before the one that numbers globals.
  if (h->made_local && h->dynsym_index != -1) h->dynsym_index = static_cast<std::int64_t>(++*count);
  return true;
}

bool elf_number_global_dynamic_symbol(elf_link_hash_entry *h, void *counter) {
  auto *count = static_cast<std::uint64_t *>(counter);
  // If the local walk left the counter at 3, the first global symbol gets 4. Symbols without a
  // dynamic index stay without one.
  if (!h->made_local && h->dynsym_index != -1) h->dynsym_index = static_cast<std::int64_t>(++*count);
  return true;
}

bool elf_convert_dynstr_index_to_offset(elf_link_hash_entry *h, void *dynstr) {
  // dynstr_offset holds an index into the string table builder until now. The conversion may run
  // only once, after the builder has fixed its offsets.
  if (h->dynsym_index != -1)
    h->dynstr_offset =
        _oxl_elf_strtab_offset_of(static_cast<elf_string_table_builder *>(dynstr), h->dynstr_offset);
  return true;
}

bool elf_link_check_versioned_symbol(oxl_link_info *info, const elf_backend_data *bed,
                                     elf_link_hash_entry *h) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  h = elf_follow_entry(h);
  if (h == nullptr) return false;
  oxl *input = nullptr;
  switch (h->link_entry.kind) {
    case OXL_LINK_UNDEFINED:
    case OXL_LINK_UNDEFWEAK:
      input = h->link_entry.ref.handle;
      // An undefined symbol matters here only if the reference comes from a shared library that
      // was loaded because another one needs it.
      if (input == nullptr || !is_shared(input) ||
          (oxl_elf_library_class(input) & ELF_LIB_DT_NEEDED) == 0)
        return false;
      break;
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK: input = h->link_entry.ref.section->owner; break;
    case OXL_LINK_COMMON: input = h->link_entry.ref.common->section->owner; break;
    default: _oxl_report_assertion("elflink.c", 10523); break;
  }
  for (elf_loaded_shared *l = htab->loaded_shared_list; l != nullptr; l = l->next) {
    oxl *lib = l->handle;
    // The file the symbol already comes from cannot answer for itself.
    if (lib == input) continue;
    elf_file_data *ed = elf_data(lib);
    if (ed->versym_section_index == 0) continue;
    Elf_Internal_Shdr *hdr = &ed->dynamic_symbols_header;
    const elf_class_info *ci = bed->class_info;
    const std::uint64_t symcount = hdr->sh_size / ci->sym_size;
    std::uint64_t extsymoff = hdr->sh_info;
    std::uint64_t extsymcount;
    // Normally the leading locals are skipped: 100 symbols with sh_info 3 leave 97, starting at 3.
    // A table marked as bad, or an sh_info beyond its end, is read from the start.
    if ((ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0 || extsymoff > symcount) {
      extsymcount = symcount;
      extsymoff = 0;
    } else {
      extsymcount = symcount - extsymoff;
    }
    if (extsymcount == 0) continue;
    Elf_Internal_Sym *isymbuf =
        oxl_elf_get_elf_syms(lib, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
    if (isymbuf == nullptr) return false;
    Elf_Internal_Shdr *versymhdr = &ed->version_words_header;
    if (oxl_move_to(lib, static_cast<file_ptr>(versymhdr->sh_offset), SEEK_SET) != 0) {
      std::free(isymbuf);
      return false;
    }
    auto *extversym = static_cast<unsigned char *>(
        elf_read_bytes_checked(lib, versymhdr->sh_size, versymhdr->sh_size));
    if (extversym == nullptr) {
      std::free(isymbuf);
      return false;
    }
    // Each version word takes two bytes and belongs to the symbol with the same index.
    const std::uint64_t words = versymhdr->sh_size / 2;
    bool found = false;
    for (std::uint64_t i = 0; i < extsymcount && !found; ++i) {
      Elf_Internal_Sym *isym = &isymbuf[i];
      if (isym->st_shndx == SHN_UNDEF) continue;
      const char *name = oxl_elf_string_at(lib, hdr->sh_link, isym->st_name);
      if (name == nullptr || std::strcmp(name, h->link_entry.root.key) != 0) continue;
      // The version section may be shorter than the symbol table, so the index is checked before
      // the word is read.
      if (extsymoff + i >= words) break;
      std::uint16_t iver = 0;
      elf_versym_from_external(lib, extversym + 2 * (extsymoff + i), &iver);
      // A visible version here would have satisfied the reference when the
      // library's symbols were added; a library whose words say otherwise
      // is damaged, and its word answers nothing.
      if ((iver & VERSYM_HIDDEN) == 0 && !(h->def_by_object && h->made_local)) {
        _oxl_report_assertion("elflink.c", 10609);
        continue;
      }
      // Masking removes the hidden bit: 0x8002 becomes 2. Only version indexes 1 and 2 count as a
      // match.
      iver &= VERSYM_VERSION;
      if (iver == 1 || iver == 2) found = true;
    }
    // Both buffers belong to this round and are released before the result is acted on.
    std::free(extversym);
    std::free(isymbuf);
    if (found) return true;
  }
  return false;
}

int elf_link_convert_common_type(oxl_link_info *info, int type) {
  // The choice exists only for relocatable output; calling this for another kind of output is a
  // fatal error.
  if (info->output_kind != OXL_OUTPUT_RELOCATABLE)
    _oxl_fatal_internal_error("elflink.c", 10636,
                              "int elf_link_convert_common_type(struct oxl_link_info *, int)");
  // A setting other than 1 or 2 leaves the symbol's own type unchanged.
  switch (info->common_symbol_type) {
    case 2: return STT_OBJECT;
    case 1: return STT_COMMON;
    default: return type;
  }
}
