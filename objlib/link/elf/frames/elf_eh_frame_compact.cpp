// The compact form of unwind tables: .eh_frame_entry sections, one per
// text section, each a run of 8-byte entries, collected in text order,
// closed with terminators where the text has holes, and headed by an
// 8-byte .eh_frame_hdr.
#include <cstdlib>
#include <cstring>

#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Valid only after _oxl_elf_read_eh_frame_entry has stored the text section in sec_info; for a
// parsed .eh_frame the same field holds an eh_frame_section_info.
asection *text_of_entry_section(const asection *sec) {
  return static_cast<asection *>(elf_section_data(sec)->sec_info);
}

// Needs the output section and offset of the text to be assigned, so sorting and gap checks have
// to wait for the text layout.
oxl_vma text_start(const asection *text) { return text->output_section->vma + text->output_offset; }

bool report_entry_error(asection *sec, const char *format) {
  _oxl_emit_message(format, sec->owner, sec);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

}  // namespace

// Ties SEC to the text section that its first relocation refers to and appends it to the collected
// list. An empty, already classified or discarded section is skipped with true. Each false return
// comes before anything in SEC is changed.
bool _oxl_elf_read_eh_frame_entry(oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie) {
  if (sec->size == 0 || sec->edit_kind != SEC_EDIT_PLAIN || elf_section_is_discarded(sec)) return true;
  if (cookie->rels == nullptr || cookie->rels == cookie->relend) return false;
  std::uint64_t symndx = cookie->rels->r_info >> cookie->r_sym_shift;
  if (symndx == 0) return false;
  asection *text = _oxl_elf_reloc_symbol_section(cookie, symndx, false);
  if (text == nullptr || text->owner == nullptr || text->owner->xvec->flavour != OXL_FLAVOUR_ELF) return false;
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (hdr == nullptr) return false;

  elf_section_data(text)->eh_frame_entry_link = sec;
  // Entries for discarded text are left out too. The section still joins the list here;
  // _oxl_elf_finish_eh_frame_entry_scan filters it out by this flag.
  if (elf_section_is_discarded(text)) sec->flags |= SEC_OMIT_FROM_OUTPUT;
  sec->edit_kind = SEC_EDIT_EH_FRAME_ENTRY;
  elf_section_data(sec)->sec_info = text;
  elf_section_data(sec)->sec_info_kind = ELF_INFO_TYPE_EH_FRAME_ENTRY;

  // The capacity starts at 2 and doubles, so the third section grows the list from 2 to 4 slots.
  if (hdr->entry_count >= hdr->compact.allocated_entries) {
    std::uint32_t grown = hdr->compact.allocated_entries == 0 ? 2 : hdr->compact.allocated_entries * 2;
    auto *list = static_cast<asection **>(
        oxl_heap_resize(hdr->compact.entry_sections, static_cast<oxl_size_type>(grown) * sizeof(asection *)));
    if (list == nullptr || grown < hdr->compact.allocated_entries) {
      // Without room the section is not collected: it keeps its input
      // bytes and the header counts only the sections it knows.
      _oxl_report_assertion("elf-eh-frame.c", 516);
      return true;
    }
    // A capacity of 0 marks the first collected section, and that alone switches the link to the
    // compact form.
    if (hdr->compact.allocated_entries == 0) hdr->is_compact = true;
    hdr->compact.entry_sections = list;
    hdr->compact.allocated_entries = grown;
  }
  hdr->compact.entry_sections[hdr->entry_count++] = sec;
  return true;
}

// Symbols that cannot be loaded end the scan with false. The result for a single section is not
// looked at: one that is refused keeps its plain kind and is not collected.
bool _oxl_elf_read_eh_frame_entry_sections(oxl *, oxl_link_info *info) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (input->xvec->flavour != OXL_FLAVOUR_ELF || input->sections == nullptr ||
        input->sections->edit_kind == SEC_EDIT_SYMBOLS_ONLY)
      continue;
    elf_reloc_cookie cookie{};
    if (!elf_cookie_load_symbols(&cookie, info, input, false)) return false;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      // Fifteen characters are just the prefix, so a name with a suffix, such as
      // .eh_frame_entry.foo, matches as well.
      if (std::strncmp(sec->name, ".eh_frame_entry", 15) != 0) continue;
      Elf_Internal_Rela *relocs = nullptr;
      if (sec->reloc_count != 0) {
        relocs = _oxl_elf_read_section_relocs(input, info, sec, nullptr, nullptr, info->keep_relocs_in_memory);
        if (relocs == nullptr) continue;
      }
      cookie.rels = cookie.rel = relocs;
      cookie.relend = relocs == nullptr ? nullptr : relocs + sec->reloc_count;
      _oxl_elf_read_eh_frame_entry(info, sec, &cookie);
      // Relocations that the section caches belong to it and must survive; only a private copy is
      // freed. The symbols below are treated the same way against the symbol table header.
      if (relocs != nullptr && relocs != elf_section_data(sec)->cached_relocs) std::free(relocs);
    }
    if (cookie.locsyms != nullptr &&
        reinterpret_cast<unsigned char *>(cookie.locsyms) != elf_data(input)->symbol_table_header.contents)
      std::free(cookie.locsyms);
  }
  return true;
}

// Compares instead of subtracting, because an address difference could lose its sign when narrowed
// to int.
int eh_compare_entry_text_address(const void *a, const void *b) {
  const asection *x = text_of_entry_section(*static_cast<asection *const *>(a));
  const asection *y = text_of_entry_section(*static_cast<asection *const *>(b));
  oxl_vma ax = text_start(x), ay = text_start(y);
  return ax < ay ? -1 : ax > ay ? 1 : 0;
}

// Compacts the list in place, sorts it by text address and reserves room for the terminators. It
// must run once only, since each call would add another 8 bytes to the last section. False means
// that no entry section is left to lay out or the link is not of the compact kind.
bool _oxl_elf_finish_eh_frame_entry_scan(oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (info->eh_frame_hdr_kind != 2 || hdr == nullptr || hdr->entry_count == 0) return false;
  asection **list = hdr->compact.entry_sections;
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < hdr->entry_count; i++)
    if ((list[i]->flags & SEC_OMIT_FROM_OUTPUT) == 0) list[kept++] = list[i];
  hdr->entry_count = kept;
  if (kept == 0) return false;
  std::qsort(list, kept, sizeof *list, eh_compare_entry_text_address);
  auto grow = [](asection *sec) {
    // rawsize keeps the input size, which tells _oxl_elf_emit_eh_frame_entry how much to copy and
    // where the terminator goes.
    if (sec->rawsize == 0) sec->rawsize = sec->size;
    sec->size += 8;
  };
  for (std::uint32_t i = 0; i + 1 < kept; i++) {
    const asection *text = text_of_entry_section(list[i]);
    const asection *next = text_of_entry_section(list[i + 1]);
    // Text at 0x1000 with size 0x40 followed by text at 0x1040 needs no terminator. If the next
    // text starts at 0x1050, the hole needs one, or the last entry before it would seem to cover
    // those 16 bytes.
    if (text_start(text) + text->size != text_start(next)) grow(list[i]);
  }
  // The last section has no successor to bound its final entry, so it gets a terminator in any
  // case.
  grow(list[kept - 1]);
  return true;
}

// Copies the input bytes, checks them against the placed text and adds the terminator if room was
// reserved. CONTENTS must already be relocated, because the checks decode final addresses from it.
bool _oxl_elf_emit_eh_frame_entry(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents) {
  asection *text = text_of_entry_section(sec);
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  if (sec->edit_kind != SEC_EDIT_EH_FRAME_ENTRY || text == nullptr) {
    _oxl_report_assertion("elf-eh-frame.c", 1851);
    return true;
  }
  if (((sec->flags | text->flags) & SEC_OMIT_FROM_OUTPUT) != 0) return true;
  oxl_size_type raw = sec->rawsize;
  if (!oxl_store_section_contents(output, sec->output_section, contents,
                                  static_cast<file_ptr>(sec->output_offset), raw))
    return false;
  oxl_vma base = sec->output_section->vma + sec->output_offset;
  oxl_vma previous = 0;
  for (oxl_size_type offset = 0; offset + 8 <= raw; offset += 8) {
    // The first word of an entry is the signed distance from that word to its function. With base
    // 0x2000, the entry at offset 8 holding -0x1008 stands for 0x2008 - 0x1008 = 0x1000.
    oxl_vma function = base + offset + static_cast<oxl_vma>(output->xvec->get_s32(contents + offset));
    if (offset != 0 && function <= previous) {
      _oxl_emit_message("%pB: %pA not in order", sec->owner, sec);
      return false;
    }
    previous = function;
  }
  oxl_vma text_end = (text_start(text) + text->size) & ~oxl_vma{1};
  // Distance from the terminator's own place to the end of the text, in the same relative form as
  // the entries. With text end 0x1040, base 0x2000 and raw 16 it is 0x1040 - 0x2010 = -0xfd0,
  // wrapped as an unsigned value.
  oxl_vma gap = text_end - (base + raw);
  if ((gap & 1) != 0) return report_entry_error(sec, "%pB: %pA invalid input section size");
  if (raw >= 8 && previous >= base + raw + gap) return report_entry_error(sec, "%pB: %pA points past end of text section");
  if (sec->size == raw) return true;
  if (sec->size != raw + 8) _oxl_report_assertion("elf-eh-frame.c", 1904);
  const elf_backend_data *bed = elf_backend_of(output);
  if (bed->no_unwind_opcode == nullptr) {
    // No back end here describes compact unwinding: the terminator says
    // "no unwind information" with an opcode of 0.
    _oxl_report_assertion("elf-eh-frame.c", 1906);
  }
  oxl_byte terminator[8];
  output->xvec->put_32(gap, terminator);
  output->xvec->put_32(bed->no_unwind_opcode != nullptr ? bed->no_unwind_opcode(info) : 0, terminator + 4);
  return oxl_store_section_contents(output, sec->output_section, terminator,
                                    static_cast<file_ptr>(sec->output_offset + raw), 8);
}

// Places the collected sections in text order behind the 8-byte header, then copies the new
// offsets into the link orders. It has to follow the sizing in _oxl_elf_finish_eh_frame_entry_scan
// and precede the writing, which uses output_offset.
bool _oxl_elf_fixup_eh_frame_hdr(oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (hdr == nullptr || hdr->hdr_section == nullptr || info->eh_frame_hdr_kind != 2 || hdr->entry_count == 0)
    return true;
  asection **list = hdr->compact.entry_sections;
  asection *osec = list[0]->output_section;
  oxl_vma offset = 8;
  for (std::uint32_t i = 0; i < hdr->entry_count; i++) {
    if (list[i]->output_section != osec) {
      _oxl_emit_message("invalid output section for .eh_frame_entry: %pA", list[i]->output_section);
      return false;
    }
    list[i]->output_offset = offset;
    offset += list[i]->size;
  }
  std::uint32_t orders = 0;
  for (oxl_link_order *order = osec->link_order_head; order != nullptr; order = order->next) {
    // Only copies of input sections can be placed anew; anything else is
    // a link caller's mistake, refused rather than ending the process.
    if (order->order_kind != OXL_LINK_ORDER_INDIRECT || order->input_section == nullptr) {
      _oxl_report_assertion("elf-eh-frame.c", 2330);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    order->offset = order->input_section->output_offset;
    orders++;
  }
  // One order per collected section plus one for the header is expected, so three sections need
  // four orders. Any other count means that the output section holds something the list does not
  // know.
  if (orders == 0 || orders != hdr->entry_count + 1) {
    _oxl_emit_message("invalid contents in %pA section", osec);
    return false;
  }
  return true;
}

bool write_compact_eh_frame_hdr(oxl *output, oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  asection *sec = hdr->hdr_section;
  if (sec->size != 8) {
    // A header sized for the table form: refused rather than ending the
    // process.
    _oxl_report_assertion("elf-eh-frame.c", 2369);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const elf_backend_data *bed = elf_backend_of(output);
  if (bed->compact_unwind_encoding == nullptr) _oxl_report_assertion("elf-eh-frame.c", 2377);
  oxl_byte image[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  if (bed->compact_unwind_encoding != nullptr) image[1] = static_cast<oxl_byte>(bed->compact_unwind_encoding(info));
  // Counts the 8-byte entries from the output section's size, terminators included: 40 bytes give
  // (40 - 8) / 8 = 4.
  output->xvec->put_32((sec->output_section->size - 8) / 8, image + 4);
  return oxl_store_section_contents(output, sec->output_section, image, static_cast<file_ptr>(sec->output_offset), 8);
}
