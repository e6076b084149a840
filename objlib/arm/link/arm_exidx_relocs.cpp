// The relocations of an edited exception index in a relocatable or
// --emit-relocs output.  An entry its edits dropped loses its relocations,
// those of the entries after it move back with them, and an appended
// EXIDX_CANTUNWIND entry gets the R_ARM_PREL31 that points it at the end
// of its code section.
#include <cstdlib>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"

namespace {

constexpr std::uint64_t kEntryBytes = 8;

bool is_exidx(const asection *sec) {
  return elf_section_head_of(sec)->own_header.sh_type == SHT_ARM_EXIDX;
}

// The input's REL (0) or RELA (1) relocation header.
Elf_Internal_Shdr *input_reloc_header(asection *sec, int which) {
  elf_section_private *esd = elf_section_data(sec);
  return which == 0 ? esd->rel_block.hdr : esd->rela_block.hdr;
}

std::uint64_t header_entries(const Elf_Internal_Shdr *hdr) {
  return hdr == nullptr || hdr->sh_entsize == 0 ? 0 : hdr->sh_size / hdr->sh_entsize;
}

// One external relocation as internal records.
struct record {
  Elf_Internal_Rela rela[3];
};

// What the edits of one input make of the records it put in the block.
struct edited_input {
  asection *sec;
  std::uint64_t first;   // its records are [first, first + count) of the block
  std::uint64_t count;
};

// Whether the record at OFFSET survives the edits of EXTRA; when it does,
// how far it moves back.
bool follow_edits(const elf32_arm_section_extra *extra, oxl_vma offset, std::uint64_t *moved) {
  *moved = 0;
  if (offset < extra->u.edits.output_reloc_base) return true;
  const std::uint64_t index = (offset - extra->u.edits.output_reloc_base) / kEntryBytes;
  std::uint64_t bias = 0;
  const exidx_edit *last = nullptr;
  for (const exidx_edit *e = extra->u.edits.exidx_edits_head; e != nullptr && e->index <= index; e = e->next) {
    bias++;
    last = e;
  }
  if (last != nullptr && last->type == EXIDX_EDIT_DELETE && last->index == index) return false;
  *moved = bias * kEntryBytes;
  return true;
}

}  // namespace

void arm_note_exidx_output_relocs(oxl_link_info *info, asection *exidx) {
  elf32_arm_section_extra *extra = arm_section_extra(exidx);
  asection *out = exidx->output_section;
  if (extra == nullptr || out == nullptr || !is_exidx(exidx) || out->format_data == nullptr) return;
  elf_section_private *esdo = elf_section_data(out);
  extra->u.edits.output_relocs_noted = true;
  extra->u.edits.first_output_reloc[0] = esdo->rel_block.count;
  extra->u.edits.first_output_reloc[1] = esdo->rela_block.count;
  extra->u.edits.output_reloc_base =
      exidx->output_offset + (info->output_kind == OXL_OUTPUT_RELOCATABLE ? 0 : out->vma);
}

bool elf32_arm_update_relocs(oxl *output, asection *output_section, oxl_elf_section_reloc_data *block) {
  if (!arm_is_arm_elf(output) || output_section->format_data == nullptr || !is_exidx(output_section) ||
      block == nullptr || block->hdr == nullptr)
    return true;
  const elf_class_info *cls = elf_class_of(output);
  Elf_Internal_Shdr *hdr = block->hdr;
  int which;
  void (*read)(oxl *, const unsigned char *, Elf_Internal_Rela *);
  void (*write)(oxl *, const Elf_Internal_Rela *, unsigned char *);
  if (hdr->sh_entsize == cls->rel_size) {
    which = 0, read = cls->read_rel, write = cls->write_rel;
  } else if (hdr->sh_entsize == cls->rela_size) {
    which = 1, read = cls->read_rela, write = cls->write_rela;
  } else {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const unsigned per_external = cls->internal_relocs_per_external;
  const std::uint64_t room = header_entries(hdr);
  const std::uint64_t written = block->count;
  if (per_external == 0 || per_external > 3 || written > room || hdr->contents == nullptr) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }

  // The inputs with edits, and where their records are.
  std::vector<edited_input> edited;
  for (oxl_link_order *p = output_section->link_order_head; p != nullptr; p = p->next) {
    asection *s = p->order_kind == OXL_LINK_ORDER_INDIRECT ? p->input_section : nullptr;
    elf32_arm_section_extra *extra = s != nullptr ? arm_section_extra(s) : nullptr;
    if (extra == nullptr || !is_exidx(s) || extra->u.edits.exidx_edits_head == nullptr) continue;
    edited_input in{s, 0, 0};
    if (extra->u.edits.output_relocs_noted) {
      const Elf_Internal_Shdr *ihdr = input_reloc_header(s, which);
      if (ihdr != nullptr && ihdr->sh_entsize == hdr->sh_entsize) in.count = header_entries(ihdr);
      in.first = extra->u.edits.first_output_reloc[which];
      if (in.first > written || in.count > written - in.first) {
        OXL_ASSERTION_FAILED();
        in.count = 0;
      }
    }
    edited.push_back(in);
  }
  if (edited.empty()) return true;

  std::vector<record> records(written);
  for (std::uint64_t i = 0; i < written; i++) read(output, hdr->contents + i * hdr->sh_entsize, records[i].rela);
  std::vector<bool> dropped(written, false);
  std::vector<record> appended;
  for (const edited_input &in : edited) {
    const elf32_arm_section_extra *extra = arm_section_extra(in.sec);
    for (std::uint64_t i = in.first; i < in.first + in.count; i++) {
      std::uint64_t moved = 0;
      if (!follow_edits(extra, records[i].rela[0].r_offset, &moved)) {
        dropped[i] = true;
        continue;
      }
      for (unsigned j = 0; j < per_external; j++) records[i].rela[j].r_offset -= moved;
    }
    const exidx_edit *tail = extra->u.edits.exidx_edits_tail;
    if (tail == nullptr || tail->type != EXIDX_EDIT_APPEND_CANTUNWIND || tail->linked_section == nullptr ||
        tail->linked_section->output_section == nullptr)
      continue;
    // The appended entry's relocation goes with the input's own, in the
    // block the layout reserved its room in.
    const Elf_Internal_Shdr *own = input_reloc_header(in.sec, 0) != nullptr ? input_reloc_header(in.sec, 0)
                                                                             : input_reloc_header(in.sec, 1);
    if (own == nullptr || own->sh_entsize != hdr->sh_entsize) continue;
    const asection *text = tail->linked_section;
    record r{};
    r.rela[0].r_offset = extra->u.edits.output_reloc_base + in.sec->size - kEntryBytes;
    r.rela[0].r_info = (static_cast<std::uint64_t>(text->output_section->target_index) << 8) | R_ARM_PREL31;
    // A REL record's addend is the entry's own word; a RELA record carries it.
    if (which == 1) r.rela[0].r_addend = static_cast<std::int64_t>(text->output_offset + text->size);
    appended.push_back(r);
  }

  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < written; i++) kept += dropped[i] ? 0 : 1;
  if (kept + appended.size() > room) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  unsigned char *out = hdr->contents;
  for (std::uint64_t i = 0; i < written; i++) {
    if (dropped[i]) continue;
    write(output, records[i].rela, out);
    out += hdr->sh_entsize;
  }
  for (const record &r : appended) {
    write(output, r.rela, out);
    out += hdr->sh_entsize;
  }
  block->count = static_cast<std::uint32_t>(kept + appended.size());
  hdr->sh_size = std::uint64_t{block->count} * hdr->sh_entsize;
  std::free(block->hashes);
  block->hashes = nullptr;
  return true;
}
