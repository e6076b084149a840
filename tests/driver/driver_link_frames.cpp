// The exception-frame steps of a link.  Before sections are placed, a
// link that asks for --eh-frame-hdr gets the linker-made .eh_frame_hdr
// section (in the first ELF input, as the section is the link's own).
// Once sections are placed and before addresses are final, the inputs'
// .eh_frame sections are parsed and edited (duplicate CIEs shared, FDEs
// of discarded code dropped) and .eh_frame_hdr is sized, so that the
// addresses are given to the edited sizes.
#include <cstdlib>
#include <cstring>

#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

bool elf_output(const link_state &state) {
  return state.output->xvec->flavour == OXL_FLAVOUR_ELF && elf_link_table(&state.info) != nullptr;
}

// The relocations and local symbols of one input section.
struct frame_cookie {
  elf_reloc_cookie cookie{};
  Elf_Internal_Rela *relocs = nullptr;
  Elf_Internal_Sym *locals = nullptr;

  bool load(oxl *abfd, oxl_link_info *info, asection *sec) {
    Elf_Internal_Shdr *symtab = &elf_data(abfd)->symbol_table_header;
    std::uint64_t local_count = symtab->sh_info;
    if (local_count != 0) {
      locals = oxl_elf_get_elf_syms(abfd, symtab, local_count, 0, nullptr, nullptr, nullptr);
      if (locals == nullptr) return false;
    }
    if (sec->reloc_count != 0) {
      relocs = _oxl_elf_read_section_relocs(abfd, info, sec, nullptr, nullptr, false);
      if (relocs == nullptr) return false;
    }
    cookie.rels = cookie.rel = relocs;
    cookie.relend = relocs == nullptr ? nullptr : relocs + sec->reloc_count;
    cookie.locsyms = locals;
    cookie.locsymcount = local_count;
    cookie.extsymoff = local_count;
    cookie.abfd = abfd;
    cookie.sym_hashes = elf_data(abfd)->sym_hashes;
    cookie.r_sym_shift = elf_class_of(abfd)->address_bits == 32 ? 8 : 32;
    return true;
  }
  ~frame_cookie() {
    std::free(locals);
    std::free(relocs);
  }
};

// Whether the relocation at OFFSET names a symbol of a section that is
// not linked: the FDE it starts describes discarded code.
bool target_discarded(oxl_vma offset, void *data) {
  auto *cookie = static_cast<elf_reloc_cookie *>(data);
  for (; cookie->rel < cookie->relend && cookie->rel->r_offset < offset; cookie->rel++) {
  }
  if (cookie->rel >= cookie->relend || cookie->rel->r_offset != offset) return false;
  std::uint64_t symndx = cookie->rel->r_info >> cookie->r_sym_shift;
  if (symndx == 0) return true;
  asection *sec = nullptr;
  if (symndx < cookie->locsymcount && cookie->locsyms != nullptr) {
    sec = oxl_elf_section_of_index(cookie->abfd, cookie->locsyms[symndx].st_shndx);
  } else if (cookie->sym_hashes != nullptr) {
    elf_link_hash_entry *h = elf_follow_entry(cookie->sym_hashes[symndx - cookie->extsymoff]);
    if (h == nullptr ||
        (h->link_entry.kind != OXL_LINK_DEFINED && h->link_entry.kind != OXL_LINK_DEFWEAK))
      return false;
    sec = h->link_entry.ref.section;
  }
  if (sec == nullptr) return false;
  return sec->kept_section != nullptr ||
         ((sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 && sec->edit_kind != SEC_EDIT_MERGE) ||
         (!oxl_is_abs_section(sec) && oxl_is_abs_section(sec->output_section));
}

// Parses and edits every input .eh_frame placed in the output's .eh_frame,
// then sizes .eh_frame_hdr: what the library's frame-dropping step does
// for .eh_frame, for builds that lack it.
bool edit_frames(link_state &state) {
  oxl_link_info *info = &state.info;
  asection *out = oxl_find_section(state.output, ".eh_frame");
  bool changed = false;
  for (asection *sec = out == nullptr ? nullptr : out->map_head; sec != nullptr; sec = sec->map_head) {
    if (sec->size == 0 || sec->owner->xvec->flavour != OXL_FLAVOUR_ELF) continue;
    frame_cookie c;
    if (!c.load(sec->owner, info, sec)) {
      driver_library_error(link_handle_name(sec->owner).c_str());
      return false;
    }
    _oxl_elf_scan_eh_frame(sec->owner, info, sec, &c.cookie);
    c.cookie.rel = c.cookie.rels;
    if (_oxl_elf_edit_eh_frame_section(sec->owner, info, sec, target_discarded, &c.cookie)) changed = true;
  }
  if (changed) elf_walk_link_symbols(elf_link_table(info), elf_adjust_symbol_in_eh_frame, nullptr);
  _oxl_elf_size_eh_frame_hdr(info);
  return true;
}

}  // namespace

bool link_make_frame_sections(link_state &state) {
  if (!elf_output(state) || !state.options->eh_frame_hdr || state.info.output_kind == OXL_OUTPUT_RELOCATABLE)
    return true;
  oxl *owner = nullptr;
  for (oxl *input = state.info.input_handles; input != nullptr && owner == nullptr; input = input->link_next)
    if (input->xvec->flavour == OXL_FLAVOUR_ELF && (input->flags & OXL_FILE_DYNAMIC) == 0) owner = input;
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(&state.info);
  if (owner == nullptr || hdr == nullptr) return true;
  asection *sec = oxl_make_new_section_with_flags(
      owner, ".eh_frame_hdr",
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY | SEC_NOT_WRITABLE |
          SEC_MADE_BY_LINKER);
  if (sec == nullptr) {
    driver_library_error(link_handle_name(owner).c_str());
    return false;
  }
  sec->alignment_power = 2;
  hdr->hdr_section = sec;
  return true;
}

bool link_edit_frames(link_state &state) {
  if (!elf_output(state)) return true;
  oxl_link_info *info = &state.info;
  oxl_link_hash_entry *mark =
      oxl_find_link_symbol(info->link_symbols, "__GNU_EH_FRAME_HDR", false, false, false);
  bool decided = mark != nullptr && mark->kind == OXL_LINK_DEFINED;
  if (!decided && !_oxl_elf_decide_eh_frame_hdr(info)) {
    driver_library_error(state.options->output.c_str());
    return false;
  }
  if (&oxl_elf_drop_unneeded_frame_info == nullptr) return edit_frames(state);
  if (oxl_elf_drop_unneeded_frame_info(state.output, info) < 0) {
    driver_error(state.options->output.c_str(), ".eh_frame/.stab edit failed");
    return false;
  }
  return true;
}
