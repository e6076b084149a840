// Section garbage collection: from the roots (sections the link must keep,
// notes, sections of exported symbols), follow relocations to every
// section they reach and mark it kept; every input section left unmarked
// is excluded from the output.  Marking runs on a work list rather than by
// recursion, so a long chain of sections that refer to one another cannot
// exhaust the stack.
#include <cstring>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Removes input sections that nothing needed refers to. oxl_elf_collect_unused_sections prepares
// the frame and vtable data, marks from the roots, lets a hook keep extra sections, and finally
// sweeps. Marking goes round between _oxl_elf_gc_keep_section, which marks and queues a section,
// and process_kept, which follows its relocations, group mates and frame entries and so queues
// more. The queue is reached through the thread-local active_work, set for the length of the
// outermost keep. The gc_mark bits carry the result to the sweep, which has to come last.
template <typename... Args>
void print_error(const oxl_link_info *info, const char *format, Args... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

bool is_elf_object(const oxl *handle) {
  return handle != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
         (handle->flags & OXL_FILE_DYNAMIC) == 0 && handle->format_data != nullptr;
}

bool has_real_sections(const oxl *handle) {
  return handle->sections != nullptr && handle->sections->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

bool excluded(const asection *sec) { return (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0; }

// Sections marked but whose relocations, group mates and frame entries are
// still to be followed; the outermost keep drains it.
struct gc_work_list {
  std::vector<asection *> pending;
  oxl_link_info *info;
  elf_gc_mark_hook hook;
};
// Non-null exactly while an outermost keep is draining its list; nested keeps find the list
// through it.
thread_local gc_work_list *active_work = nullptr;

bool follow_relocs_of(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook) {
  elf_reloc_cookie cookie{};
  if (!elf_cookie_load_relocs(&cookie, info, sec, false)) return false;
  bool ok = true;
  for (; cookie.rel < cookie.relend; cookie.rel++)
    if (!_oxl_elf_gc_follow_reloc(info, sec, hook, &cookie)) {
      ok = false;
      break;
    }
  // Runs after a failed relocation as well, since the loop breaks out instead of returning.
  elf_cookie_release(&cookie, sec);
  return ok;
}

bool follow_fde_targets(oxl_link_info *info, asection *sec, asection *eh, elf_gc_mark_hook hook) {
  elf_reloc_cookie cookie{};
  if (!elf_cookie_load_relocs(&cookie, info, eh, true)) return false;
  bool ok = _oxl_elf_gc_keep_fde_targets(info, sec, eh, hook, &cookie);
  elf_cookie_release(&cookie, eh);
  return ok;
}

// What keeping a marked section brings with it.
bool process_kept(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook,
                  std::vector<asection *> &pending) {
  elf_section_private *esd = elf_section_data(sec);
  asection *next = esd->next_group_member;
  // Marking just the next member is enough to go round the group: when that one is processed it
  // marks its own successor, until a marked member is met. Setting the mark before queuing keeps a
  // section from being queued twice.
  if (next != nullptr && !next->gc_mark) {
    next->gc_mark = 1;
    pending.push_back(next);
  }
  asection *eh = elf_data(sec->owner)->eh_frame_section;
  // The frame section's own relocations are not followed here. It refers to every function it
  // describes, so following them all would keep all that code.
  if ((sec->flags & SEC_HAS_RELOCS) != 0 && sec->reloc_count != 0 && sec != eh &&
      !follow_relocs_of(info, sec, hook))
    return false;
  // Instead, the frame entries belonging to this section are followed, which keeps what they refer
  // to once the section itself is kept.
  if (esd->fde_list != nullptr && eh != nullptr &&
      !follow_fde_targets(info, sec, eh, hook))
    return false;
  asection *entry = esd->eh_frame_entry_link;
  if (entry != nullptr && !entry->gc_mark) {
    entry->gc_mark = 1;
    pending.push_back(entry);
  }
  return true;
}

bool drain(gc_work_list &work) {
  while (!work.pending.empty()) {
    // Copied out and popped before processing, because process_kept pushes onto the same vector
    // and may reallocate it.
    asection *sec = work.pending.back();
    work.pending.pop_back();
    if (!process_kept(work.info, sec, work.hook, work.pending)) return false;
  }
  return true;
}

// Roots of one input: sections the link keeps whatever refers to them.
bool is_root(const oxl_link_info *info, const oxl *handle, const asection *sec) {
  if ((sec->flags & SEC_ALWAYS_KEEP) != 0) return true;
  const elf_section_private *esd = elf_section_data(sec);
  const std::uint32_t type = esd->own_header.sh_type;
  // A relocatable link keeps the initialisation and termination arrays: their entries are run by
  // the loader or startup code, not reached through relocations.
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE &&
      (type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY || type == SHT_PREINIT_ARRAY))
    return true;
  // A note inside a group or linked to another section is no root; it stands or falls with that
  // group or section.
  if (type == SHT_NOTE && esd->group_section == nullptr && esd->linked_section == nullptr)
    return true;
  // SHF_GNU_RETAIN counts only if the input's own flags carry the retain bit; otherwise the
  // section flag is ignored.
  const unsigned osabi = (elf_data(handle)->elf_flags & ELF_FLAGS_GNU_OSABI_MASK) >>
                         ELF_FLAGS_GNU_OSABI_SHIFT;
  return (osabi & elf_gnu_osabi_retain) != 0 && (esd->own_header.sh_flags & SHF_GNU_RETAIN) != 0;
}

// Whether INPUT takes part in the collection: an ELF object of the link
// table's kind that the output's back end can relocate.
bool collected_input(oxl *input, oxl_link_info *info, const elf_link_global_state *htab) {
  if (!is_elf_object(input) || !has_real_sections(input)) return false;
  const elf_backend_data *bed = elf_backend_of(input);
  // Inputs of another target keep their sections untouched, as the sweep uses this same test.
  if (bed->private_data_id != htab->target_id) return false;
  return bed->reloc_vectors_compatible == nullptr || bed->reloc_vectors_compatible(input, info);
}

// Parses every input .eh_frame, so that the frame entries of a kept code
// section can keep what they refer to (and only that).
void scan_input_eh_frames(oxl_link_info *info) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!is_elf_object(input) || !has_real_sections(input)) continue;
    for (asection *sec = oxl_find_section(input, ".eh_frame"); sec != nullptr;
         sec = oxl_find_next_section_named(nullptr, sec)) {
      elf_reloc_cookie cookie{};
      if (!elf_cookie_load_relocs(&cookie, info, sec, false)) break;
      _oxl_elf_scan_eh_frame(input, info, sec, &cookie);
      // Remembered for process_kept, which needs the section to follow frame entries. It is
      // recorded only if the scan left it marked as frame data and the linker did not make it.
      if (sec->edit_kind == SEC_EDIT_EH_FRAME && (sec->flags & SEC_MADE_BY_LINKER) == 0)
        elf_data(input)->eh_frame_section = sec;
      elf_cookie_release(&cookie, sec);
    }
  }
}

void sweep(oxl_link_info *info, const elf_link_global_state *htab) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!collected_input(input, info, htab)) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_IS_GROUP) != 0) {
        asection *first = elf_section_data(sec)->next_group_member;
        // Marking works on members, so the group section takes its first member's mark here,
        // before the test below decides whether to exclude it.
        if (first != nullptr) sec->gc_mark = first->gc_mark;
      }
      if (sec->gc_mark || excluded(sec)) continue;
      sec->flags |= SEC_OMIT_FROM_OUTPUT;
      // Empty sections are excluded without a message.
      if (info->print_gc_removals && sec->size != 0)
        _oxl_emit_message("removing unused section '%pA' in file '%pB'", sec, input);
    }
  }
}

}  // namespace

// Finds the section that the cookie's current relocation refers to, or NULL when it keeps none. It
// also marks the global symbol entry, and sets *start_stop when the result stands for all sections
// of that name.
asection *_oxl_elf_gc_section_of_reloc(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook,
                                       elf_reloc_cookie *cookie, bool *start_stop) {
  Elf_Internal_Rela *rel = cookie->rel;
  // The symbol index is in the upper part of r_info: with a shift of 32, 0x500000002 gives symbol
  // 5. Index 0 means no symbol.
  const std::uint64_t r_symndx = rel->r_info >> cookie->r_sym_shift;
  if (r_symndx == 0) return nullptr;
  // The binding is tested as well as the index, so a non-local symbol found in the local range
  // goes on to the hash lookup below.
  if (r_symndx < cookie->locsymcount && cookie->locsyms != nullptr &&
      elf_st_bind(cookie->locsyms[r_symndx].st_info) == STB_LOCAL)
    return hook(sec, info, rel, nullptr, &cookie->locsyms[r_symndx]);

  const std::uint64_t count = elf_cookie_symbol_count(cookie);
  elf_link_hash_entry *h = nullptr;
  // sym_hashes starts at the first external symbol: with extsymoff 10, symbol 12 is entry 2.
  if (cookie->sym_hashes != nullptr && r_symndx >= cookie->extsymoff && r_symndx < count)
    h = elf_follow_entry(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
  if (h == nullptr) {
    print_error(info, "%F%P: corrupt input: %pB\n", sec->owner);
    return nullptr;
  }
  // Saved before the mark is set, because the start/stop handling below applies just to the first
  // reference to a symbol; later ones go to the hook.
  const bool was_marked = h->gc_mark;
  h->gc_mark = 1;
  // A weak alias keeps the definitions it stands for; the chain is built
  // by the linker, but is walked no further than the table has entries.
  std::uint64_t steps = info->link_symbols->table.count + 1;
  for (elf_link_hash_entry *a = h; a->weak_alias_entry && steps-- != 0;) {
    a = a->alias_or_hash.alias;
    if (a == nullptr) break;
    a->gc_mark = 1;
  }
  if (h->start_stop_symbol && !was_marked && !h->link_entry.script_provided) {
    // With start_stop_gc set, a reference to a start/stop symbol does not keep the sections it
    // bounds.
    if (info->start_stop_gc != 0) return nullptr;
    if (start_stop != nullptr) {
      *start_stop = true;
      return h->extra_info.start_stop_section;
    }
  }
  return hook(sec, info, rel, h, nullptr);
}

// Keeps what one relocation reaches. For a start/stop symbol it goes on through the following
// sections of the same name, otherwise it stops after one. False means that keeping a section
// failed.
bool _oxl_elf_gc_follow_reloc(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook,
                              elf_reloc_cookie *cookie) {
  bool start_stop = false;
  asection *rsec = _oxl_elf_gc_section_of_reloc(info, sec, hook, cookie, &start_stop);
  while (rsec != nullptr) {
    if (!rsec->gc_mark) {
      // A section from a non-ELF input is marked without being followed, since its relocations
      // cannot be read by this code.
      if (!is_elf_object(rsec->owner))
        rsec->gc_mark = 1;
      else if (!_oxl_elf_gc_keep_section(info, rsec, hook))
        return false;
    }
    if (!start_stop) break;
    rsec = oxl_find_next_section_named(rsec->owner, rsec);
  }
  return true;
}

// Marks SEC and sees that everything it needs is followed. The outermost call drains the list
// before returning. A nested call just queues SEC and returns true, so its result says nothing yet
// about what SEC reaches, and the hook of the outermost call is the one used.
bool _oxl_elf_gc_keep_section(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook) {
  if (oxl_is_const_section(sec)) return true;
  sec->gc_mark = 1;
  if (!is_elf_object(sec->owner)) return true;
  if (active_work != nullptr) {
    active_work->pending.push_back(sec);
    return true;
  }
  gc_work_list work{{sec}, info, hook};
  active_work = &work;
  const bool ok = drain(work);
  // Cleared on failure too; otherwise the next call would push onto a list that no longer exists.
  active_work = nullptr;
  return ok;
}

// Returns false when a step fails. An output that does not support collection is no failure: a
// warning is given and all sections stay.
bool oxl_elf_collect_unused_sections(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  const elf_backend_data *bed =
      output->xvec->flavour == OXL_FLAVOUR_ELF ? elf_backend_of(output) : nullptr;
  if (bed == nullptr || !elf_backend_flag(bed, ELF_BE_GC_SUPPORTED) || htab == nullptr) {
    _oxl_emit_message("warning: gc-sections option ignored");
    return true;
  }
  if (bed->gc_roots_mark != nullptr && !bed->gc_roots_mark(output, info)) return false;
  if (info->eh_frame_hdr_kind != 2) scan_input_eh_frames(info);

  // Both vtable walks are done before the root loop starts following relocations, and the second
  // builds on the first.
  elf_walk_link_symbols(htab, elf_vtable_spread_used_entries, info);
  elf_vtable_clear_state clear{info, true};
  elf_walk_link_symbols(htab, elf_vtable_clear_unused_relocs, &clear);
  if (!clear.ok) return false;

  // A hook such as elf_gc_keep_dynamically_referenced sets SEC_ALWAYS_KEEP, which is_root reads,
  // so this walk must come before the root loop.
  if ((htab->dynamic_sections_made || info->keep_exported_on_gc) && bed->gc_exported_mark != nullptr)
    elf_walk_link_symbols(htab, bed->gc_exported_mark, info);

  elf_gc_mark_hook hook =
      bed->gc_reloc_section != nullptr ? bed->gc_reloc_section : _oxl_elf_gc_reloc_target_default;
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!collected_input(input, info, htab)) continue;
    // Sections already marked were reached from an earlier root and need no second visit; excluded
    // ones are never roots.
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
      if (!sec->gc_mark && !excluded(sec) && is_root(info, input, sec) &&
          !_oxl_elf_gc_keep_section(info, sec, hook))
        return false;
  }
  elf_gc_mark_hook more_hook = hook;
  // The back end's hook replaces the default for extra sections rather than adding to it. Either
  // one runs after the roots are drained, because it looks at which sections are already kept.
  if (bed->gc_more_sections_mark != nullptr) {
    if (!bed->gc_more_sections_mark(info, more_hook)) return false;
  } else if (!_oxl_elf_gc_keep_extra_sections(info, more_hook)) {
    return false;
  }
  sweep(info, htab);
  return true;
}
