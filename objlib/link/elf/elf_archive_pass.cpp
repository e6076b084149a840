// The ELF entry for adding an input's symbols to a link: objects go to the
// object pass, archives are driven through their symbol maps, loading the
// members that define what the link still needs.  Also the first-definer
// table, the relocation scan of an input, and the keep-relocations
// decision.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl_archive.h"
#include "oxl_formats.h"

namespace {

// Archive loading runs as a fixed point: map names are looked up in the link's table, a wanted
// member is loaded through the callback and its own symbols are added, and the map is walked again
// if that lengthened the undefined list. Lookups that find nothing also record which file offered
// a name first, and a later walk uses this to prefer an archive member over a shared library's
// definition. The relocation walker is separate: it hands the relocations of eligible sections to
// a callback and asks the caching decision who keeps the buffer.
bool is_shared(const oxl *handle) { return handle != nullptr && (handle->flags & OXL_FILE_DYNAMIC) != 0; }

oxl_link_hash_entry *lookup_map_name(oxl *handle, oxl_link_info *info, const char *name, std::uint64_t hash);

// HASH is oxl_hash_string of the map name, kept by the caller from one
// pass over the map to the next.
oxl_link_hash_entry *archive_lookup(oxl *archive, oxl_link_info *info, const char *name, std::uint64_t hash) {
  // The archive's own vector decides how a map name is looked up; members
  // of an ELF archive are ELF, so the lookup of the ELF vectors applies.
  const oxl_target_ops *vec = archive->xvec;
  if (vec != nullptr && vec->flavour == OXL_FLAVOUR_ELF && vec->format_backend_data != nullptr) {
    const elf_backend_data *bed = elf_backend_of(archive);
    // A back end with a lookup of its own gets the bare name and must hash it itself. The standard
    // lookup is recognised by address and bypassed, so the hash already computed is put to use.
    if (bed->archive_member_symbol_find != nullptr && bed->archive_member_symbol_find != elf_lookup_archive_map_name)
      return bed->archive_member_symbol_find(archive, info, name);
  }
  return lookup_map_name(archive, info, name, hash);
}

// Whether the member at the position defines name as data (not code, not
// common), so that it may replace a common symbol.
bool member_defines_data(oxl *archive, file_ptr position, const char *name) {
  oxl *member = _oxl_archive_member_at_position(archive, position, nullptr);
  if (member == nullptr || !oxl_recognize_format(member, OXL_KIND_OBJECT)) return false;
  oxl *handle = member;
  // A member claimed by a linker plugin is examined through the plugin's handle, which carries the
  // symbols; a claimed member without one gives no answer and counts as not defining the name.
  if (member->state.plugin_state == OXL_PLUGIN_CLAIMED ||
      member->state.plugin_state == OXL_PLUGIN_CLAIMED_IDLE ||
      (member->state.plugin_state == OXL_PLUGIN_UNTRIED && oxl_linker_plugin_claims(member))) {
    if (member->plugin_handle == nullptr) return false;
    handle = member->plugin_handle;
  }
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF) return false;
  if ((handle->flags & OXL_FILE_NO_SECTION_HEADERS) != 0) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  elf_file_data *ed = elf_data(handle);
  // A shared object is judged by its dynamic symbols if it has any, everything else by the
  // ordinary symbol table.
  Elf_Internal_Shdr *hdr = is_shared(handle) && ed->dynsym_section_index != 0
                               ? &ed->dynamic_symbols_header
                               : &ed->symbol_table_header;
  const elf_backend_data *bed = elf_backend_of(handle);
  const std::uint64_t symcount = hdr->sh_size / bed->class_info->sym_size;
  // In ELF, sh_info is the index of the first non-local symbol, so the locals can be skipped: with
  // 100 symbols and sh_info 60, the last 40 are read. A table flagged as badly ordered is read
  // from the start.
  std::uint64_t extsymoff = (ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0 ? 0 : hdr->sh_info;
  if (extsymoff >= symcount) return false;
  const std::uint64_t extsymcount = symcount - extsymoff;
  Elf_Internal_Sym *isymbuf =
      oxl_elf_get_elf_syms(handle, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
  if (isymbuf == nullptr) return false;
  bool result = false;
  for (std::uint64_t i = 0; i < extsymcount; ++i) {
    Elf_Internal_Sym *sym = &isymbuf[i];
    const char *symname = oxl_elf_string_at(handle, hdr->sh_link, sym->st_name);
    if (symname == nullptr) break;
    if (std::strcmp(name, symname) != 0) continue;
    const unsigned bind = sym->st_info >> 4;
    const unsigned type = sym->st_info & 0xfu;
    const bool func = bed->function_type_test != nullptr ? bed->function_type_test(type)
                                                         : _oxl_elf_function_symbol_type(type);
    const bool common = bed->common_symbol_test != nullptr ? bed->common_symbol_test(sym)
                                                           : _oxl_elf_is_common_index(sym);
    // The first symbol of that name settles the question. Weak and local bindings do not qualify,
    // while bindings from 10 up do. An st_info of 0x12 splits into binding 1 and type 2, a global
    // function, and is rejected. Reserved section indexes below SHN_ABS are rejected too, but an
    // absolute symbol passes.
    result = (bind == STB_GLOBAL || bind >= 10) && !func && sym->st_shndx != SHN_UNDEF &&
             !common && !(sym->st_shndx >= SHN_LORESERVE && sym->st_shndx < SHN_ABS);
    break;
  }
  std::free(isymbuf);
  return result;
}

// A plain query: the name is not added when absent, and a link without the table answers false.
bool first_definer_is(elf_link_global_state *htab, const char *name, const oxl *handle) {
  if (htab == nullptr || htab->first_definition_table == nullptr) return false;
  auto *e = reinterpret_cast<elf_first_definer_entry *>(
      oxl_hash_find(htab->first_definition_table, name, false, false));
  return e != nullptr && e->definer == handle;
}

// The included array has one mark per map row and lasts for this call; a marked row is not looked
// at again. False means a failed lookup, member or symbol pass, not that nothing was wanted.
bool add_archive_symbols(oxl *archive, oxl_link_info *info) {
  archive_private *ap;
  std::uint8_t *included;
  if (!_oxl_archive_map_for_search(archive, &ap, &included)) return false;
  if (ap == nullptr) return true;
  const oxl_size_type n = ap->symbol_count;
  elf_link_global_state *htab = elf_link_table(info);

  const auto fail = [&]() {
    std::free(included);
    return false;
  };

  // The names the link does not define yet are looked up again on every
  // round and every rescan of a group, so each is hashed once, into a
  // table kept with the map (a name hashing to 0 is hashed each time).
  if (ap->symbol_hashes == nullptr) {
    // Allocated from the archive handle rather than the heap, so the hashes outlive this call and
    // are not freed here. The zero fill matters, since 0 means not yet hashed.
    ap->symbol_hashes = static_cast<std::uint64_t *>(oxl_handle_alloc_zeroed(archive, n * sizeof(std::uint64_t)));
    if (ap->symbol_hashes == nullptr) return fail();
  }
  std::uint64_t *const hashes = ap->symbol_hashes;
  bool loop;
  do {
    loop = false;
    file_ptr last = -1;
    for (oxl_size_type i = 0; i < n; ++i) {
      if (included[i]) continue;
      const armap_symbol &row = ap->symbols[i];
      // Further rows of the member just loaded need no lookup, as its symbols are already in the
      // link.
      if (row.header_position == last) {
        included[i] = 1;
        continue;
      }
      if (row.name == nullptr) return fail();
      if (hashes[i] == 0) hashes[i] = oxl_hash_string(row.name);
      oxl_link_hash_entry *h = archive_lookup(archive, info, row.name, hashes[i]);
      if (h == ELF_ARCHIVE_LOOKUP_FAILED) return fail();
      if (h == nullptr) continue;

      if (h->kind == OXL_LINK_UNDEFINED) {
        // The entry stays undefined without pulling in a member, and the row is left unmarked.
        if (htab != nullptr && elf_entry(h)->output_symbol_index == -3) continue;
      } else if (h->kind == OXL_LINK_COMMON) {
        // A common symbol already satisfies the references, so a member is worth loading only for
        // a real data definition.
        if (!member_defines_data(archive, row.header_position, row.name)) continue;
      } else {
        // A defined name needs no second look. A weak undefined one stays unmarked, because a
        // member loaded later may refer to it strongly and make it wanted.
        if (h->kind != OXL_LINK_UNDEFWEAK) included[i] = 1;
        if (htab == nullptr) continue;
        elf_link_hash_entry *eh = elf_entry(h);
        // A shared library defines the name, but an object refers to it and this archive was noted
        // as its first definer, so the member is loaded all the same. The mark set just above does
        // no harm, as this row is being dealt with now.
        if (!(eh->ref_by_object && eh->def_by_shared && first_definer_is(htab, row.name, archive)))
          continue;
      }

      oxl *member = _oxl_archive_member_at_position(archive, row.header_position, info);
      if (member == nullptr || !oxl_recognize_format(member, OXL_KIND_OBJECT)) return fail();
      // Taken before the load so that growth of the undefined list can be noticed afterwards.
      oxl_link_hash_entry *undef_tail = info->link_symbols->undef_tail;
      oxl *loaded = member;
      // The callback may decline the member, which is not an error. It may also put another handle
      // in loaded, and that handle's symbols are the ones added.
      if (info->callbacks->load_archive_member == nullptr ||
          !info->callbacks->load_archive_member(info, member, row.name, &loaded))
        continue;
      if (loaded == nullptr || !loaded->xvec->add_link_symbols(loaded, info)) return fail();
      // New entries on the list may be defined by rows already passed over, so the map needs
      // another round.
      if (info->link_symbols->undef_tail != undef_tail) loop = true;
      // Marks this row and the adjacent earlier rows of the same member, which were unwanted when
      // they were passed. If rows 4 to 6 share a member and row 6 loads it, 6, 5 and 4 are marked
      // and row 3 stops the walk; later rows are caught by the comparison with last.
      for (oxl_size_type j = i + 1; j-- > 0;) {
        if (ap->symbols[j].header_position != row.header_position) break;
        included[j] = 1;
      }
      last = row.header_position;
    }
  } while (loop);
  std::free(included);
  return true;
}

}  // namespace

// Both refusals set the wrong-format error: an object flagged as having no section headers, and a
// handle whose kind is neither object nor archive.
bool oxl_elf_take_input_symbols(oxl *handle, oxl_link_info *info) {
  switch (oxl_handle_kind(handle)) {
    case OXL_KIND_OBJECT:
      if ((handle->flags & OXL_FILE_NO_SECTION_HEADERS) != 0) {
        oxl_set_error(OXL_E_WRONG_FORMAT);
        return false;
      }
      return elf_link_add_object_symbols(handle, info);
    case OXL_KIND_ARCHIVE: return add_archive_symbols(handle, info);
    default: oxl_set_error(OXL_E_WRONG_FORMAT); return false;
  }
}

// The entry point for callers that hold no hash. Its address also serves archive_lookup as the
// sign of the standard behaviour.
oxl_link_hash_entry *elf_lookup_archive_map_name(oxl *handle, oxl_link_info *info, const char *name) {
  if (name == nullptr) return nullptr;
  return lookup_map_name(handle, info, name, oxl_hash_string(name));
}

namespace {

// There are three outcomes: an entry, null when the link does not know the name, and
// ELF_ARCHIVE_LOOKUP_FAILED on an error. Callers must test for the last one before using the
// pointer.
oxl_link_hash_entry *lookup_map_name(oxl *handle, oxl_link_info *info, const char *name, std::uint64_t hash) {
  oxl_link_hash_entry *h = nullptr;
  elf_link_global_state *htab = elf_link_table(info);
  // Most map names are in no input read so far: the table's name filter
  // rules them out without a search of the table.
  if (info->link_symbols != nullptr && (htab == nullptr || elf_name_filter_may_hold(htab, hash))) {
    h = reinterpret_cast<oxl_link_hash_entry *>(
        _oxl_hash_find_hashed(&info->link_symbols->table, name, hash, false, false));
    if (h != nullptr) h = oxl_follow_link_entry(h);
    if (h != nullptr) return h;
  }
  const char *p = std::strchr(name, '@');
  if (p != nullptr && p[1] == '@') {
    // name@@VERSION also matches name@VERSION, then the bare name.
    const std::size_t len = std::strlen(name);
    // Dropping one @ leaves room for the terminator in len bytes. For foo@@V1, len is 7 and first
    // is 4: four bytes give foo@, then three more bring V1 and its terminator.
    auto *copy = static_cast<char *>(oxl_handle_alloc(handle, len));
    if (copy == nullptr) return ELF_ARCHIVE_LOOKUP_FAILED;
    const std::size_t first = static_cast<std::size_t>(p - name) + 1;
    std::memcpy(copy, name, first);
    std::memcpy(copy + first, p + 2, len - first);
    h = oxl_find_link_symbol(info->link_symbols, copy, false, false, true);
    if (h == nullptr) {
      // Cuts the copy at the remaining @, so foo@V1 becomes foo without another allocation.
      copy[first - 1] = '\0';
      h = oxl_find_link_symbol(info->link_symbols, copy, false, false, true);
    }
    oxl_handle_release_from(handle, copy);
    return h;
  }
  if (htab != nullptr && htab->first_definition_table != nullptr) {
    // Reached for names without @@ that the link does not know. The entry is created if absent, so
    // the archive is remembered even though no member is loaded now.
    auto *e = reinterpret_cast<elf_first_definer_entry *>(
        _oxl_hash_find_hashed(htab->first_definition_table, name, hash, true, false));
    if (e == nullptr) {
      if (info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%F%P: %pB: failed to add %s to first hash\n", handle, name);
      return ELF_ARCHIVE_LOOKUP_FAILED;
    }
    // The first file to offer the name keeps the title; later ones leave it alone.
    if (e->definer == nullptr) e->definer = handle;
  }
  return nullptr;
}

}  // namespace

// Records a definer under the same first-come rule as the archive lookup. A link without the table
// makes this a no-op, and a failed insertion is reported through the callback because there is no
// return value.
void elf_note_first_definer(oxl *handle, oxl_link_info *info, const char *name, bool copy) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || htab->first_definition_table == nullptr) return;
  auto *e = reinterpret_cast<elf_first_definer_entry *>(
      oxl_hash_find(htab->first_definition_table, name, true, copy));
  if (e == nullptr) {
    if (info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: %pB: failed to add %s to first hash\n", handle, name);
    return;
  }
  if (e->definer == nullptr) e->definer = handle;
}

// Tells whether relocations read now should stay in memory. It can change the link's state: once
// the limit is reached, the keep flag is cleared and later calls stop at the flag test.
bool elf_keep_relocs_cached(oxl_link_info *info) {
  if (info->output_handle != nullptr && info->output_handle->xvec->flavour == OXL_FLAVOUR_ELF &&
      elf_backend_flag(elf_backend_of(info->output_handle), ELF_BE_MMAP_CONTENTS))
    return false;
  if (!info->keep_relocs_in_memory) return false;
  // The all-ones limit means unlimited, so the inputs need not be added up.
  if (info->cache_limit == ~std::uint64_t{0}) return true;
  std::uint64_t total = info->cache_bytes;
  for (oxl *i = info->input_handles; i != nullptr; i = i->link_next) {
    // With a limit of 100, 40 cached bytes and inputs of 30 and 40, the total goes 70, then 110,
    // and caching is turned off at the second input.
    total += i->alloc_size;
    if (total >= info->cache_limit) {
      info->keep_relocs_in_memory = 0;
      return false;
    }
  }
  return true;
}

// Inputs the action cannot apply to are skipped with success: shared objects, a different back
// end, or relocations incompatible with the output. A failed read or action ends the walk at once.
bool elf_walk_input_section_relocs(oxl *handle, oxl_link_info *info,
                                   bool (*action)(oxl *, oxl_link_info *, asection *,
                                                  const Elf_Internal_Rela *)) {
  elf_link_global_state *htab = elf_link_table(info);
  if (is_shared(handle) || htab == nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->private_data_id != htab->target_id) return true;
  if (bed->reloc_vectors_compatible != nullptr && !bed->reloc_vectors_compatible(handle, info))
    return true;
  std::uint32_t with_relocs = 0;
  for (asection *o = handle->sections; o != nullptr; o = o->next) {
    elf_fetch_section_two_on(o);
    // Counted ahead of the filters below, so the stored figure includes sections the action is not
    // given.
    if (o->reloc_count != 0) with_relocs++;
    constexpr flagword kWanted = SEC_OCCUPIES_MEMORY | SEC_HAS_RELOCS;
    if ((o->flags & kWanted) != kWanted || (o->flags & SEC_OMIT_FROM_OUTPUT) != 0 ||
        o->reloc_count == 0)
      continue;
    // Under these two strip rules, debugging sections are not handed to the action.
    if ((o->flags & SEC_DEBUG_INFO) != 0 && (info->strip_rule == 1 || info->strip_rule == 3))
      continue;
    // Being assigned to the absolute section is how a discarded input section shows itself here.
    if (o->output_section != nullptr && oxl_is_abs_section(o->output_section)) continue;
    Elf_Internal_Rela *relocs = _oxl_elf_read_section_relocs(handle, info, o, nullptr, nullptr,
                                                             elf_keep_relocs_cached(info));
    if (relocs == nullptr) return false;
    const bool ok = action(handle, info, o, relocs);
    // The buffer belongs to this loop unless the section head cached it. It is released before the
    // result is tested, so a failing action does not leak it.
    if (elf_section_head_of(o)->cached_relocs != relocs) std::free(relocs);
    if (!ok) return false;
  }
  elf_file_data *ed = elf_data(handle);
  // Set after a complete walk, so a failure leaves the input unmarked. The section count is kept
  // alongside as it stood at that moment.
  ed->relocs_walked = true;
  ed->relocs_walked_section_count = handle->section_count;
  ed->sections_with_relocs = with_relocs;
  return true;
}

// A back end without a scan hook has nothing to collect, and the input passes.
bool _oxl_elf_scan_relocs_for_link(oxl *handle, oxl_link_info *info) {
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->reloc_scan == nullptr) return true;
  return elf_walk_input_section_relocs(handle, info, bed->reloc_scan);
}

// The strict compatibility test: input and output must use the very same target vector.
bool _oxl_elf_same_vector_relocs(oxl *handle, oxl_link_info *info) {
  return info->output_handle != nullptr && handle->xvec == info->output_handle->xvec;
}

// The looser test: different ELF vectors are accepted when their back ends agree. Without an
// output handle the answer is no.
bool _oxl_elf_same_arch_relocs(oxl *handle, oxl_link_info *info) {
  const oxl *out = info->output_handle;
  if (out == nullptr) return false;
  if (handle->xvec == out->xvec) return true;
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF || out->xvec->flavour != OXL_FLAVOUR_ELF) return false;
  const elf_backend_data *a = elf_backend_of(handle);
  const elf_backend_data *b = elf_backend_of(out);
  // The hooks are compared as pointers, so both back ends must also name the same compatibility
  // test, not merely the same architecture.
  return a->architecture == b->architecture &&
         a->reloc_vectors_compatible == b->reloc_vectors_compatible;
}

// Reuses the symbol observer for an event about a whole file: the entry and section arguments are
// null and the event code travels in the address argument. With no observer installed it succeeds.
bool _oxl_elf_report_as_needed(oxl *handle, oxl_link_info *info, int event) {
  if (info->callbacks->observe_symbol == nullptr) return true;
  return info->callbacks->observe_symbol(info, nullptr, nullptr, handle, nullptr,
                                         static_cast<oxl_vma>(event), 0);
}
