// The contents of an output section group: the flag word, then the section
// numbers of its members and of their relocation tables, and the index of
// its signature symbol in sh_info.

#include <initializer_list>
#include <utility>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/elf_link.h"

namespace {

constexpr std::uint32_t kSignatureFromLink = static_cast<std::uint32_t>(-2);

// The signature symbol's index: the group's own signature symbol, else the
// symbol that stands for the group section.
bool signature_index(oxl *handle, asection *g, Elf_Internal_Shdr *hdr) {
  if (hdr->sh_info != 0) return true;
  elf_section_private *esd = elf_section_data(g);
  asymbol *sig = esd->group_signature_symbol;
  if (sig != nullptr && sig->udata.i != 0) {
    hdr->sh_info = static_cast<std::uint32_t>(sig->udata.i);
    return true;
  }
  const elf_output_state *out = elf_data(handle)->output_state;
  std::uint32_t n = esd->elf_index;
  if (out->section_symbols == nullptr || n >= out->section_symbol_count || out->section_symbols[n] == nullptr)
    return false;
  hdr->sh_info = static_cast<std::uint32_t>(out->section_symbols[n]->udata.i);
  return true;
}

// A global signature, which the ELF linker leaves to the symbol it wrote
// for it: the entry of the input group's signature symbol, found from the
// group of the output group's first member.
bool linked_signature_index(asection *g, Elf_Internal_Shdr *hdr) {
  const asection *member = elf_section_data(g)->next_group_member;
  const asection *group = member != nullptr ? elf_section_data(member)->group_section : nullptr;
  if (group == nullptr || group->owner == nullptr) return false;
  const elf_file_data *input = elf_data(group->owner);
  const std::uint64_t k = elf_section_data(group)->own_header.sh_info;
  const std::uint64_t sym_size = elf_class_of(group->owner)->sym_size;
  const std::uint64_t all = sym_size == 0 ? 0 : input->symbol_table_header.sh_size / sym_size;
  const std::uint64_t locals =
      (input->elf_flags & ELF_FLAGS_UNSORTED_SYMTAB) != 0 ? 0 : input->symbol_table_header.sh_info;
  if (input->sym_hashes == nullptr || k < locals || k >= all) return false;
  const elf_link_hash_entry *h = elf_follow_entry(input->sym_hashes[k - locals]);
  if (h == nullptr || h->output_symbol_index <= 0) return false;
  hdr->sh_info = static_cast<std::uint32_t>(h->output_symbol_index);
  return true;
}

}  // namespace

void _oxl_elf_fill_group_contents(oxl *handle, asection *g, void *failedp) {
  bool *failed = static_cast<bool *>(failedp);
  if (*failed || (g->flags & (SEC_IS_GROUP | SEC_MADE_BY_LINKER)) != SEC_IS_GROUP || g->size == 0) return;
  elf_section_private *esd = elf_section_data(g);
  Elf_Internal_Shdr *hdr = &esd->own_header;
  if (hdr->sh_info == kSignatureFromLink ? !linked_signature_index(g, hdr) : !signature_index(handle, g, hdr)) {
    // A group whose signature symbol is not in the output cannot be named.
    oxl_set_error(OXL_E_UNREPRESENTABLE);
    *failed = true;
    return;
  }
  bool given = g->contents != nullptr;
  if (!given) {
    auto *buf = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(handle, hdr->sh_size));
    if (buf == nullptr) {
      *failed = true;
      return;
    }
    g->contents = buf;
  }
  hdr->contents = g->contents;
  oxl_byte *base = hdr->contents;
  oxl_byte *loc = base + hdr->sh_size;
  auto store = [&](std::uint32_t number) {
    if (loc - base <= 4) return false;
    loc -= 4;
    handle->xvec->hdr_put_32(number, loc);
    return true;
  };

  asection *first = esd->next_group_member;
  bool room = true;
  for (asection *m = first; m != nullptr && room;) {
    asection *s = given ? m : m->output_section;
    if (s != nullptr && !oxl_is_abs_section(s) && s->format_data != nullptr) {
      elf_section_private *sd = elf_section_data(s);
      const elf_section_private *md = elf_section_data(m);
      for (auto [out_rd, in_rd] : {std::pair{&sd->rel_block, &md->rel_block}, std::pair{&sd->rela_block, &md->rela_block}}) {
        if (out_rd->hdr == nullptr) continue;
        if (!given && (in_rd->hdr == nullptr || (in_rd->hdr->sh_flags & SHF_GROUP) == 0)) continue;
        out_rd->hdr->sh_flags |= SHF_GROUP;
        if (!(room = store(static_cast<std::uint32_t>(out_rd->idx)))) break;
      }
      if (room) room = store(sd->elf_index);
    }
    m = elf_section_data(m)->next_group_member;
    if (m == first) break;
  }
  if (!room) {
    _oxl_report_assertion("elf", __LINE__);
  } else if (loc - base > 4) {
    _oxl_report_assertion("elf", __LINE__);
    for (oxl_byte *p = base + 4; p < loc; p++) *p = 0;
  }
  handle->xvec->hdr_put_32((g->flags & SEC_ONE_COPY) != 0 ? GRP_COMDAT : 0, base);
}
