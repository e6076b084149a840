// Writing of the edited .eh_frame sections and of .eh_frame_hdr: entries
// move to their new offsets, lengths and CIE pointers are recomputed,
// pointers become PC-relative where the editor decided so, and each FDE
// written adds a row to the binary-search table of .eh_frame_hdr.  Also
// the back ends' default exception-frame hooks.
#include <cstdlib>
#include <cstring>

#include "objlib/link/elf/frames/elf_eh_frame.h"

namespace {

// The PC-relative form of an encoding for pointers of the given size.
unsigned pc_relative_form(unsigned encoding, unsigned pointer_size) {
  // The mask ignores the indirect bit. A bare pointer gets an explicit signed size: with 8-byte
  // pointers absptr becomes sdata8 | pcrel, 0x1c, while udata4, 0x03, keeps its size and becomes
  // 0x13.
  if ((encoding & 0x7f) == 0) {
    switch (pointer_size) {
      case 2: encoding |= dw_eh_pe::sdata2; break;
      case 4: encoding |= dw_eh_pe::sdata4; break;
      case 8: encoding |= dw_eh_pe::sdata8; break;
      default: break;
    }
  }
  return encoding | dw_eh_pe::pcrel;
}

// Steps over a LEB128 value inside [p, end).
const oxl_byte *skip_leb128(const oxl_byte *p, const oxl_byte *end) {
  while (p < end && (*p & 0x80) != 0) p++;
  // A value that runs into END yields END, which rewrite_cie catches by testing t >= end.
  return p < end ? p + 1 : end;
}

// Rewrites one input section inside its contents buffer. The bytes are reached through new_offset
// once write() has moved them, while e->offset still tells which place a PC-relative value was
// computed for.
struct eh_writer {
  oxl *output;
  oxl_link_info *info;
  asection *sec;
  oxl_byte *contents;
  eh_frame_section_info *sec_info;
  // This or its table may be null; FDEs are then rewritten without adding rows.
  eh_frame_hdr_state *hdr;
  unsigned pointer_size;

  oxl *input() const { return sec->owner; }

  // A CIE that gains letters or converts pointers.
  void rewrite_cie(eh_frame_entry_info *e) {
    // Added letters need no test of their own, because the parser sets make_relative together with
    // add_fde_encoding.
    if (!e->make_relative && !e->u.cie.make_lsda_relative && !e->u.cie.personality_relative) return;
    // Each of the x added letters costs one byte in the string and one in the data, so the CIE
    // grows by 2 * x into the room before the next entry.
    unsigned x = e->add_augmentation_size + e->u.cie.add_fde_encoding;
    oxl_byte *start = contents + e->new_offset;
    oxl_byte *end = start + e->size;
    char *aug = reinterpret_cast<char *>(start + 9);
    oxl_byte *t = start + 9 + strnlen(aug, e->size - 9) + 1;
    unsigned version = start[8];
    // The fields up to the augmentation data are passed in the order in which parse_cie read them,
    // and t must end on the length byte or the first letter's data.
    if (aug[0] == 'e' && aug[1] == 'h') t += pointer_size;
    if (version >= 4) t += 2;
    t = const_cast<oxl_byte *>(skip_leb128(t, end));
    t = const_cast<oxl_byte *>(skip_leb128(t, end));
    t = version == 1 ? t + 1 : const_cast<oxl_byte *>(skip_leb128(t, end));
    if (t >= end) {
      _oxl_report_assertion("elf-eh-frame.c", 2030);
      return;
    }
    // New letters go directly after an existing z and their data directly after the length byte,
    // so letters and data keep the same order.
    oxl_byte *letter = reinterpret_cast<oxl_byte *>(aug[0] == 'z' ? aug + 1 : aug);
    if (aug[0] == 'z') {
      *t = static_cast<oxl_byte>(*t + x);
      t++;
    }
    if (x != 0) {
      // The tail must move first, as the second move writes over its old place. When an empty
      // string becomes "zR", the tail moves by 4 and the fields before it by 2.
      std::memmove(t + 2 * x, t, static_cast<std::size_t>(end - t));
      std::memmove(letter + x, letter, static_cast<std::size_t>(t - letter));
      oxl_byte *data = t + x;
      // The new length byte covers the data of the other added letters: with x = 2 it is 1, for
      // the R byte.
      if (e->add_augmentation_size) {
        *letter++ = 'z';
        *data++ = static_cast<oxl_byte>(x - 1);
      }
      if (e->u.cie.add_fde_encoding) {
        if (!e->make_relative) _oxl_report_assertion("elf-eh-frame.c", 2043);
        *letter++ = 'R';
        *data++ = static_cast<oxl_byte>(pc_relative_form(0, pointer_size));
      }
      // From here letter and t stand at the first old letter and its data, so the loop below does
      // not meet the added ones.
      t = data;
    }
    // An added R was already written in PC-relative form, so only an R from the input still needs
    // changing.
    bool want_r = e->make_relative && !e->u.cie.add_fde_encoding;
    bool want_l = e->u.cie.make_lsda_relative;
    bool want_p = e->u.cie.personality_relative;
    oxl_byte *limit = end + 2 * x;
    for (; *letter != 0 && (want_r || want_l || want_p) && t < limit; letter++) {
      switch (*letter) {
        case 'L':
          if (want_l) {
            // A byte other than the parsed encoding means that t has lost step with the letters.
            if (*t != e->lsda_encoding) _oxl_report_assertion("elf-eh-frame.c", 2055);
            *t = static_cast<oxl_byte>(pc_relative_form(*t, pointer_size));
            want_l = false;
          }
          t++;
          break;
        case 'R':
          if (want_r) {
            if (*t != e->fde_encoding) _oxl_report_assertion("elf-eh-frame.c", 2096);
            *t = static_cast<oxl_byte>(pc_relative_form(*t, pointer_size));
            want_r = false;
          }
          t++;
          break;
        case 'P': {
          if (e->u.cie.make_personality_relative) *t = static_cast<oxl_byte>(pc_relative_form(*t, pointer_size));
          unsigned encoding = *t++;
          unsigned width = eh_encoding_width(encoding, pointer_size);
          if (width == 0) {
            _oxl_report_assertion("elf-eh-frame.c", 2066);
            break;
          }
          if ((eh_encoding_application(encoding) == dw_eh_pe::pcrel) != static_cast<bool>(e->u.cie.personality_relative))
            _oxl_report_assertion("elf-eh-frame.c", 2068);
          if (eh_encoding_application(encoding) == dw_eh_pe::aligned) {
            // The padding is counted from the section start, as in parse_cie, but at the CIE's new
            // place.
            std::uint64_t pos = static_cast<std::uint64_t>(t - contents);
            t += (width - pos % width) % width;
          }
          if (t + width > limit) break;
          if (want_p) {
            // A newly relative pointer loses its own output address. One that was PC-relative
            // already only follows its move: from CIE offset 0x40 to 0x30 with one letter added,
            // it lands 0xe lower and gains 0xe.
            std::uint64_t value = eh_read_sized_value(output, t, width, eh_encoding_is_signed(encoding));
            if (e->u.cie.make_personality_relative)
              value -= elf_output_address(sec) + static_cast<oxl_vma>(t - contents);
            else
              value += e->offset - (e->new_offset + 2 * x);
            eh_write_sized_value(output, t, width, value);
            want_p = false;
          }
          t += width;
          break;
        }
        case 'S':
          break;
        default:
          _oxl_report_assertion("elf-eh-frame.c", 2105);
          break;
      }
    }
  }

  // The address an FDE's initial location stands for in the table.
  oxl_vma table_address(const eh_frame_entry_info *e, std::uint64_t value) {
    unsigned application = eh_encoding_application(e->fde_encoding);
    // The value was computed for the FDE's old place, so the base uses e->offset. rewrite_fde must
    // therefore call this before it adjusts the value.
    if (application == dw_eh_pe::pcrel)
      return elf_output_address(sec) + (e->offset + 8u) + value;
    if (application != dw_eh_pe::datarel) {
      if (application == dw_eh_pe::textrel && hdr != nullptr && hdr->dwarf.table != nullptr)
        _oxl_report_assertion("elf-eh-frame.c", 2135);
      return value;
    }
    int arch = oxl_handle_arch(output);
    if (arch == 51) {
      // On this architecture data-relative values count from the global pointer, on others from
      // the GOT symbol.
      oxl_vma gp = _oxl_gp_register_value(output);
      if (gp == 0) _oxl_report_assertion("elf-eh-frame.c", 2142);
      return gp + value;
    }
    if (arch != 8 && arch != 45) _oxl_emit_message("DW_EH_PE_datarel unspecified for this architecture");
    elf_link_global_state *htab = elf_link_table(info);
    elf_link_hash_entry *got = htab == nullptr ? nullptr : htab->got_symbol;
    if (got == nullptr ||
        (got->link_entry.kind != OXL_LINK_DEFINED && got->link_entry.kind != OXL_LINK_DEFWEAK)) {
      // No GOT symbol to be relative to: the value alone.
      _oxl_report_assertion("elf-eh-frame.c", 2156);
      return value;
    }
    asection *got_sec = got->link_entry.ref.section;
    return value + got->link_entry.val.value + got_sec->output_offset + got_sec->output_section->vma;
  }

  void rewrite_fde(eh_frame_entry_info *e) {
    eh_frame_entry_info *cie = e->link.cie;
    // The CIE may lie in another input section, so both places are measured within the output
    // section. With the FDE at 0x130 and the CIE at 0x120, the field at 0x134 gets 0x14.
    asection *cie_sec = cie->link.section;
    oxl_byte *start = contents + e->new_offset;
    oxl_vma here = sec->output_offset + e->new_offset + 4;
    oxl_vma there = cie_sec->output_offset + cie->new_offset;
    output->xvec->put_32(here - there, start + 4);
    if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return;

    unsigned width = eh_encoding_width(e->fde_encoding, pointer_size);
    bool is_signed = eh_encoding_is_signed(e->fde_encoding);
    if (width != 2 && width != 4 && width != 8) {
      _oxl_report_assertion("elf-eh-frame.c", 193);
      return;
    }
    oxl_byte *location = start + 8;
    std::uint64_t value = eh_read_sized_value(output, location, width, is_signed);
    oxl_vma address = 0;
    // A zero location stays zero, with no base or move added, and enters the table as address 0.
    if (value != 0) {
      address = table_address(e, value);
      // A PC-relative value gains what the FDE moved down: 0x10 when it goes from 0x40 to 0x30. An
      // absolute one being converted loses the field's new address instead.
      if (eh_encoding_application(e->fde_encoding) == dw_eh_pe::pcrel) value += e->offset - e->new_offset;
      if (e->make_relative) value -= elf_output_address(sec) + (e->new_offset + 8u);
      eh_write_sized_value(output, location, width, value);
    }
    // The table was allocated for fde_count rows, so this bound keeps rows inside it.
    if (hdr != nullptr && hdr->dwarf.table != nullptr && hdr->entry_count < hdr->dwarf.fde_count) {
      eh_frame_hdr_table_entry &row = hdr->dwarf.table[hdr->entry_count++];
      // With 4-byte pointers the sum may carry above bit 31, so it is cut to 32 bits to sort
      // correctly.
      row.initial_location = pointer_size == 4 ? static_cast<std::uint32_t>(address) : address;
      // The range is a length, so it is read unsigned whatever the encoding says and does not
      // change when the FDE moves.
      row.address_range = eh_read_sized_value(output, location + width, width, false);
      row.fde_address = elf_output_address(sec) + e->new_offset;
    }

    unsigned lsda_width = eh_encoding_width(e->lsda_encoding, pointer_size);
    bool lsda_pcrel = eh_encoding_application(e->lsda_encoding) == dw_eh_pe::pcrel;
    if (e->lsda_encoding != dw_eh_pe::omit && (lsda_pcrel || cie->u.cie.make_lsda_relative)) {
      if (lsda_width == 0) {
        _oxl_report_assertion("elf-eh-frame.c", 193);
      } else {
        oxl_byte *lsda = start + 8 + e->lsda_offset;
        bool lsda_signed = eh_encoding_is_signed(e->lsda_encoding);
        std::uint64_t v = eh_read_sized_value(output, lsda, lsda_width, lsda_signed);
        // Zero means that there is no language-specific data and must stay zero.
        if (v != 0) {
          if (lsda_pcrel)
            v += e->offset - e->new_offset;
          else
            v -= elf_output_address(sec) + (e->new_offset + 8u + e->lsda_offset);
          eh_write_sized_value(output, lsda, lsda_width, v);
        }
      }
    } else if (e->add_augmentation_size) {
      // The CIE gained a z, so its FDEs need an augmentation length. A single zero byte goes in
      // after the location and range, and the instructions move up by one.
      oxl_byte *insert = start + 8 + 2 * width;
      std::memmove(insert + 1, insert, e->size - 8 - 2 * width);
      *insert = 0;
    }

    if (e->set_loc_offsets != nullptr) {
      // The length byte inserted above pushes the recorded operands up by x.
      unsigned x = e->add_augmentation_size;
      for (std::uint32_t i = 1; i <= e->set_loc_offsets[0]; i++) {
        std::uint32_t recorded = e->set_loc_offsets[i];
        oxl_byte *operand = start + 8 + x + recorded;
        if (width != 2 && width != 4 && width != 8) {
          _oxl_report_assertion("elf-eh-frame.c", 193);
          continue;
        }
        std::uint64_t v = eh_read_sized_value(output, operand, width, is_signed);
        if (v == 0) continue;
        if (eh_encoding_application(e->fde_encoding) == dw_eh_pe::pcrel)
          v += e->offset + 8 - (e->new_offset + 8 + x);
        if (e->make_relative) v -= elf_output_address(sec) + (e->new_offset + 8u + x + recorded);
        eh_write_sized_value(output, operand, width, v);
      }
    }
  }

  void write() {
    // Entries only ever move inside the section: those moving up first,
    // from the last, then those moving down, from the first.
    for (std::uint32_t i = sec_info->entry_count; i-- > 0;) {
      eh_frame_entry_info &e = sec_info->entries[i];
      if (!e.removed && e.new_offset > e.offset)
        std::memmove(contents + e.new_offset, contents + e.offset, e.size);
    }
    for (std::uint32_t i = 0; i < sec_info->entry_count; i++) {
      eh_frame_entry_info &e = sec_info->entries[i];
      if (!e.removed && e.new_offset < e.offset)
        std::memmove(contents + e.new_offset, contents + e.offset, e.size);
    }
    // Patching waits until the moves are done, because growing a CIE or filling a gap could
    // overwrite an entry that has not moved yet.
    for (std::uint32_t i = 0; i < sec_info->entry_count; i++) {
      eh_frame_entry_info *e = &sec_info->entries[i];
      if (e->removed) continue;
      // The last kept entry reaches to the section's end, the others to the new offset of the next
      // kept one.
      std::uint32_t next_offset = static_cast<std::uint32_t>(sec->size);
      for (std::uint32_t j = i + 1; j < sec_info->entry_count; j++)
        if (!sec_info->entries[j].removed) {
          next_offset = sec_info->entries[j].new_offset;
          break;
        }
      // Four bytes are a length word alone, the terminator. It must come last, as readers stop
      // there.
      if (e->size == 4) {
        if (next_offset != sec->size) _oxl_report_assertion("elf-eh-frame.c", 1977);
        std::memset(contents + e->new_offset, 0, 4);
        continue;
      }
      // The gap before the next entry becomes part of this one. At 0x20 with the next at 0x38 the
      // span is 0x18, and the length field, which does not count itself, gets 0x14.
      std::uint32_t length = next_offset - e->new_offset;
      output->xvec->put_32(length - 4, contents + e->new_offset);
      // Zero bytes are DW_CFA_nop, so the gap reads as padding. It must be cleared before the
      // rewriting, which moves instructions into it.
      std::memset(contents + e->new_offset + e->size, 0, length - e->size);
      if (e->is_cie)
        rewrite_cie(e);
      else
        rewrite_fde(e);
    }
  }
};

}  // namespace

bool _oxl_elf_emit_eh_frame(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents) {
  eh_frame_section_info *sec_info = eh_frame_layout_of(sec);
  if (sec_info != nullptr) {
    unsigned pointer_size = eh_pointer_size(sec->owner, info);
    if (pointer_size == 0) _oxl_report_assertion("elf-eh-frame.c", 1936);
    eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
    // The first edited section to be written allocates the table for the whole link. The extra row
    // keeps the request above zero bytes when no FDE was counted.
    if (hdr != nullptr && hdr->dwarf.table_wanted && hdr->dwarf.table == nullptr) {
      hdr->is_compact = false;
      hdr->dwarf.table = static_cast<eh_frame_hdr_table_entry *>(
          oxl_heap_alloc((static_cast<oxl_size_type>(hdr->dwarf.fde_count) + 1) * sizeof(eh_frame_hdr_table_entry)));
    }
    eh_writer writer{output, info, sec, contents, sec_info, hdr, pointer_size};
    writer.write();
  }
  return oxl_store_section_contents(output, sec->output_section, contents,
                                    static_cast<file_ptr>(sec->output_offset), sec->size);
}

int eh_compare_table_entries(const void *a, const void *b) {
  const auto *x = static_cast<const eh_frame_hdr_table_entry *>(a);
  const auto *y = static_cast<const eh_frame_hdr_table_entry *>(b);
  // The values are compared and not subtracted, as a 64-bit difference does not fit the int
  // result. Equal starts are ordered by range.
  if (x->initial_location != y->initial_location) return x->initial_location < y->initial_location ? -1 : 1;
  if (x->address_range != y->address_range) return x->address_range < y->address_range ? -1 : 1;
  return 0;
}

bool _oxl_elf_emit_eh_frame_hdr(oxl *output, oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (info->eh_frame_hdr_kind == 0 || hdr == nullptr || hdr->hdr_section == nullptr) return true;
  if (info->eh_frame_hdr_kind == 2 || hdr->is_compact) return write_compact_eh_frame_hdr(output, info);
  asection *sec = hdr->hdr_section;
  // A table that lacks rows would hide functions from a search, so it is written only when the
  // rows added match the FDEs counted.
  bool with_table = hdr->dwarf.table != nullptr && hdr->entry_count == hdr->dwarf.fde_count;
  oxl_size_type size = sec->size;
  // A header that was never sized has no room for the table, or for
  // anything at all.
  if (with_table && size < 12 + 8 * static_cast<oxl_size_type>(hdr->dwarf.fde_count)) with_table = false;
  // Four descriptive bytes and the pointer to .eh_frame make the smallest header. With a table
  // come the count and 8 bytes a row, 28 bytes in all for two rows.
  if (size < 8) {
    std::free(hdr->dwarf.table);
    hdr->dwarf.table = nullptr;
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  auto *image = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(size));
  if (image == nullptr) return false;
  asection *eh_frame = oxl_find_section(output, ".eh_frame");
  if (eh_frame == nullptr) {
    std::free(image);
    std::free(hdr->dwarf.table);
    hdr->dwarf.table = nullptr;
    return false;
  }
  const elf_backend_data *bed = elf_backend_of(output);
  oxl_vma encoded = 0;
  image[0] = 1;
  // The 4 is the place of the pointer field in the header, from which a PC-relative value counts.
  // The function returns the encoding byte and leaves the value in encoded.
  image[1] = bed->unwind_address_encode != nullptr
                 ? bed->unwind_address_encode(output, info, eh_frame, 0, sec, 4, &encoded)
                 : _oxl_elf_eh_encode_address_default(output, info, eh_frame, 0, sec, 4, &encoded);
  // With both encodings set to omit, a reader knows that there is no table to search.
  image[2] = with_table ? dw_eh_pe::udata4 : dw_eh_pe::omit;
  image[3] = with_table ? static_cast<oxl_byte>(dw_eh_pe::datarel | dw_eh_pe::sdata4) : dw_eh_pe::omit;
  output->xvec->put_32(encoded, image + 4);
  bool ok = true;
  if (with_table) {
    std::uint32_t n = hdr->dwarf.fde_count;
    output->xvec->put_32(n, image + 8);
    // Rows were added in the order the sections were written, but readers search by bisection. The
    // neighbour check below needs sorted rows as well.
    std::qsort(hdr->dwarf.table, n, sizeof *hdr->dwarf.table, eh_compare_table_entries);
    // Table values count from the header's own address. With the header at 0x2000, a function at
    // 0x1000 is stored as -0x1000, or 0xfffff000.
    oxl_vma base = sec->output_section->vma + sec->output_offset;
    bool overflow = false, overlap = false;
    // With 32-bit addresses a distance wraps within its field, so only the 64-bit class needs the
    // range check.
    bool wide = elf_class_of(output)->address_bits == 64;
    for (std::uint32_t i = 0; i < n; i++) {
      const eh_frame_hdr_table_entry &row = hdr->dwarf.table[i];
      std::uint64_t location = row.initial_location - base;
      std::uint64_t fde = row.fde_address - base;
      if (wide) {
        auto fits32 = [](std::uint64_t v) {
          auto s = static_cast<std::int64_t>(v);
          return s >= INT32_MIN && s <= INT32_MAX;
        };
        if (!fits32(location) || !fits32(fde)) overflow = true;
      }
      if (i > 0) {
        const eh_frame_hdr_table_entry &prev = hdr->dwarf.table[i - 1];
        // After a row at 0x1000 with range 0x20, one at 0x1010 overlaps and one at 0x1020 does
        // not.
        if (row.initial_location < prev.initial_location + prev.address_range) overlap = true;
      }
      // Rows start at offset 12, so row 2 has its location at 28 and its FDE address at 32.
      output->xvec->put_32(location, image + 12 + 8 * i);
      output->xvec->put_32(fde, image + 16 + 8 * i);
    }
    if (overflow) _oxl_emit_message(".eh_frame_hdr entry overflow");
    if (overlap) _oxl_emit_message(".eh_frame_hdr refers to overlapping FDEs");
    // Either case fails the call, but the header is still stored below.
    if (overflow || overlap) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      ok = false;
    }
  }
  bool written = oxl_store_section_contents(output, sec->output_section, image,
                                            static_cast<file_ptr>(sec->output_offset), size);
  std::free(image);
  std::free(hdr->dwarf.table);
  // Clearing the pointer keeps a later call from using the freed table.
  hdr->dwarf.table = nullptr;
  return written && ok;
}

unsigned _oxl_elf_eh_frame_pointer_size_default(oxl *handle, oxl_link_info *) {
  return elf_class_of(handle)->address_bits == 64 ? 8 : 4;
}

// A back end must name this in its hook table to get the conversion, as parse_cie takes a null
// hook for a refusal.
bool _oxl_elf_eh_relative_allowed_default(oxl *, oxl_link_info *, asection *) { return true; }

// The target is an output section with its own address, while the location is placed through its
// output section. With the target at 0x3000 and the field 4 bytes into a header at 0x2fd0, the
// value is 0x2c.
oxl_byte _oxl_elf_eh_encode_address_default(oxl *, oxl_link_info *, asection *target, oxl_vma target_offset,
                                            asection *location, oxl_vma location_offset, oxl_vma *encoded) {
  *encoded = target->vma + target_offset -
             (location->output_section->vma + location->output_offset + location_offset);
  return static_cast<oxl_byte>(dw_eh_pe::pcrel | dw_eh_pe::sdata4);
}
