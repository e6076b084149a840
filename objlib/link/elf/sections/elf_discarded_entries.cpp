// Dropping the entries of .stab, .eh_frame and .sframe sections that
// describe code the link removed, once the kept sections are known, and
// the predicate the editors ask: does the relocation at this offset refer
// to removed code?
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/frames/elf_sframe_merge.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Walks the inputs of the output's .stab, .eh_frame and .sframe sections in that order, then lets
// the back ends remove data of their own. For each eligible section a relocation cookie is loaded,
// passed to the section's editor along with oxl_elf_reloc_target_discarded, and released. The
// editor calls that predicate with offsets, and the predicate moves the cookie's cursor as it
// searches. The steps share one changed flag, which becomes the result 1 or 0, while a cookie that
// cannot be loaded ends the pass with -1.
bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}

bool elf_owned(const asection *sec) {
  return sec->owner != nullptr && sec->owner->xvec->flavour == OXL_FLAVOUR_ELF &&
         sec->owner->format_data != nullptr;
}

// Whether the relocation at the cursor refers to removed code: its
// symbol's section was discarded, or the symbol it names is defined in
// another input (this input's copy lost to that one).
bool target_discarded(elf_reloc_cookie *c) {
  // The shift depends on the ELF class. In 64-bit files it is 32, so an r_info of 0x500000001
  // names symbol 5.
  const std::uint64_t r_symndx = c->rel->r_info >> c->r_sym_shift;
  // Index 0 names no symbol, and such a relocation counts as referring to removed code.
  if (r_symndx == 0) return true;
  asection *isec;
  // The binding is tested as well as the index, because an index below locsymcount can still name
  // a global; that one is looked up through the hash entries below.
  if (r_symndx < c->locsymcount && c->locsyms != nullptr &&
      elf_st_bind(c->locsyms[r_symndx].st_info) == STB_LOCAL) {
    isec = oxl_elf_section_of_index(c->handle, c->locsyms[r_symndx].st_shndx);
    if (isec == nullptr) return false;
  } else {
    if (c->sym_hashes == nullptr || r_symndx < c->extsymoff ||
        r_symndx >= elf_cookie_symbol_count(c))
      return false;
    elf_link_hash_entry *h = elf_follow_entry(c->sym_hashes[r_symndx - c->extsymoff]);
    if (h == nullptr || !is_defined(h)) return false;
    isec = h->link_entry.ref.section;
    if (isec == nullptr || isec->owner != c->handle) return true;
  }
  if (isec->kept_section != nullptr) return true;
  // Discarded sections are assigned to the absolute output section. A section that is itself
  // absolute belongs there and is not treated as removed.
  if (oxl_is_abs_section(isec) || isec->output_section == nullptr ||
      !oxl_is_abs_section(isec->output_section))
    return false;
  // Merged and symbols-only sections can also be assigned there without having been discarded.
  return isec->edit_kind != SEC_EDIT_MERGE && isec->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

// The input sections placed in an output section, first to last.
template <typename Fn>
bool for_each_input(asection *osec, Fn fn) {
  for (asection *sec = osec->map_head; sec != nullptr; sec = sec->map_head)
    if (!fn(sec)) return false;
  return true;
}

int drop_stabs(oxl *output, oxl_link_info *info, bool &changed) {
  asection *stab = oxl_find_section(output, ".stab");
  if (stab == nullptr) return 0;
  const bool ok = for_each_input(stab, [&](asection *sec) {
    // Without relocations there is nothing to ask the predicate about, and the STABS edit kind
    // shows that sec_info holds what the stabs editor needs.
    if (sec->size == 0 || sec->reloc_count == 0 || sec->edit_kind != SEC_EDIT_STABS ||
        !elf_owned(sec))
      return true;
    elf_reloc_cookie cookie{};
    if (!elf_cookie_load_relocs(&cookie, info, sec, false)) return false;
    if (_oxl_strip_section_stabs(sec->owner, sec, elf_section_data(sec)->sec_info,
                                 oxl_elf_reloc_target_discarded, &cookie))
      changed = true;
    elf_cookie_release(&cookie, sec);
    return true;
  });
  return ok ? 0 : -1;
}

// Pads every input .eh_frame but the last non-empty one (and the few-byte
// terminators after it) to the output section's alignment, so that the
// pieces stay aligned once edited; empty trailing inputs are excluded.
bool pad_eh_frame_inputs(oxl *output, asection *eh) {
  bool changed = false;
  // With one byte per unit and an alignment power of 3 this is 8, and the rounding below takes a
  // size of 20 to 24.
  const std::uint32_t align = oxl_bytes_per_unit(output, eh) << eh->alignment_power;
  asection *sec = eh->map_tail;
  // Goes backwards from the last input and stops at the first one larger than 4 bytes. That input
  // keeps its size, and padding begins with the one before it.
  for (; sec != nullptr; sec = sec->map_tail) {
    if (sec->size == 0)
      sec->flags |= SEC_OMIT_FROM_OUTPUT;
    else if (sec->size > 4)
      break;
  }
  if (sec == nullptr) return false;
  for (sec = sec->map_tail; sec != nullptr; sec = sec->map_tail) {
    if (sec->size == 4) {
      _oxl_report_assertion("elflink.c", 15204);
      continue;
    }
    if (align == 0) continue;
    const std::uint32_t size = static_cast<std::uint32_t>(sec->size);
    const std::uint32_t padded = (size + align - 1) / align * align;
    if (padded != sec->size) {
      sec->size = padded;
      changed = true;
    }
  }
  return changed;
}

int drop_eh_frames(oxl *output, oxl_link_info *info, bool &changed) {
  asection *eh = oxl_find_section(output, ".eh_frame");
  if (eh == nullptr) return 0;
  bool eh_changed = false;
  const bool ok = for_each_input(eh, [&](asection *sec) {
    if (sec->size == 0 || !elf_owned(sec)) return true;
    elf_reloc_cookie cookie{};
    if (!elf_cookie_load_relocs(&cookie, info, sec, false)) return false;
    _oxl_elf_scan_eh_frame(sec->owner, info, sec, &cookie);
    // The scan uses the same cookie, so the cursor is rewound; the predicate only moves forward
    // and would miss relocations already passed.
    cookie.rel = cookie.rels;
    if (_oxl_elf_edit_eh_frame_section(sec->owner, info, sec, oxl_elf_reloc_target_discarded,
                                       &cookie)) {
      eh_changed = true;
      if (sec->size != sec->rawsize) changed = true;
    }
    elf_cookie_release(&cookie, sec);
    return true;
  });
  if (!ok) return -1;
  if (pad_eh_frame_inputs(output, eh)) changed = eh_changed = true;
  elf_link_global_state *htab = elf_link_table(info);
  // Symbols defined inside .eh_frame must follow the moved entries, so this waits until every
  // input has been edited and padded.
  if (eh_changed)
    elf_walk_link_symbols(htab, elf_adjust_symbol_in_eh_frame, nullptr);
  return 0;
}

int drop_sframes(oxl *output, oxl_link_info *info, bool &changed) {
  asection *sframe = oxl_find_section(output, ".sframe");
  if (sframe == nullptr) return 0;
  const bool ok = for_each_input(sframe, [&](asection *sec) {
    if (sec->size == 0 || !elf_owned(sec)) return true;
    elf_reloc_cookie cookie{};
    if (!elf_cookie_load_relocs(&cookie, info, sec, false)) return false;
    // Reading comes first because it creates the records that marking works on. A section that
    // cannot be read is left unmarked and the walk goes on, so it does not fail the link here.
    if (_oxl_elf_read_sframe_section(sec->owner, info, sec, &cookie) &&
        _oxl_elf_drop_discarded_sframe_fdes(sec, oxl_elf_reloc_target_discarded, &cookie) &&
        sec->size != sec->rawsize)
      changed = true;
    elf_cookie_release(&cookie, sec);
    return true;
  });
  if (!ok) return -1;
  return _oxl_elf_note_output_sframe(output, info) ? 0 : -1;
}

int remove_back_end_info(oxl_link_info *info, bool &changed) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    // Shared libraries and symbols-only inputs are skipped, as are files that are not ELF, whose
    // back-end data could not be looked up.
    if (input->xvec->flavour != OXL_FLAVOUR_ELF || input->format_data == nullptr ||
        (input->flags & OXL_FILE_DYNAMIC) != 0 || input->sections == nullptr ||
        input->sections->edit_kind == SEC_EDIT_SYMBOLS_ONLY)
      continue;
    const elf_backend_data *bed = elf_backend_of(input);
    if (bed->discarded_info_remove == nullptr) continue;
    elf_reloc_cookie cookie{};
    if (!elf_cookie_load_symbols(&cookie, info, input, false)) return -1;
    if (bed->discarded_info_remove(input, &cookie, info)) changed = true;
    // Only symbols were loaded for this cookie, so no section is passed.
    elf_cookie_release(&cookie, nullptr);
  }
  return 0;
}

}  // namespace

// The cursor stays where the search stopped, so offsets must be asked in ascending order unless
// bad_symtab restarts the search. With relocations at 0x1c and 0x30, asking for 0x24 stops at 0x30
// and returns false, and asking for 0x30 next still finds it.
bool oxl_elf_reloc_target_discarded(oxl_vma offset, void *data) {
  auto *c = static_cast<elf_reloc_cookie *>(data);
  if (c->bad_symtab) c->rel = c->rels;
  for (; c->rel != nullptr && c->rel < c->relend; c->rel++) {
    if (c->rel->r_offset == offset) return target_discarded(c);
    if (!c->bad_symtab && c->rel->r_offset > offset) return false;
  }
  return false;
}

int oxl_elf_drop_unneeded_frame_info(oxl *output, oxl_link_info *info) {
  if (info->traditional_output || elf_link_table(info) == nullptr) return 0;
  bool changed = false;
  if (drop_stabs(output, info, changed) < 0) return -1;
  // Kind 2 leaves .eh_frame unedited here and finishes the scan of its entries further down, after
  // the other sections are done.
  if (info->eh_frame_hdr_kind != 2 && drop_eh_frames(output, info, changed) < 0) return -1;
  if (drop_sframes(output, info, changed) < 0) return -1;
  if (remove_back_end_info(info, changed) < 0) return -1;
  if (info->eh_frame_hdr_kind == 2)
    _oxl_elf_finish_eh_frame_entry_scan(info);
  // Sizing the header can call for a result of 1 even when no step above changed anything.
  if (_oxl_elf_size_eh_frame_hdr(info)) return 1;
  return changed ? 1 : 0;
}
