// The reader of one input .eh_frame: CIEs and FDEs in the .eh_frame form
// of DWARF call-frame information, walked in step with the section's
// relocations.  A section that cannot be read whole is left as it is and
// costs the link its .eh_frame_hdr table; nothing is ever read past the
// section or past the entry that holds a field.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

constexpr unsigned DW_CFA_nop = 0x00;
constexpr unsigned DW_CFA_set_loc = 0x01;

// The section, its contents and its relocations while one .eh_frame is read.
struct eh_scan {
  oxl *handle;
  oxl_link_info *info;
  asection *sec;
  // The cursor cookie->rel only moves forward, so the helpers rely on relocations sorted by
  // r_offset and on being asked about rising addresses.
  elf_reloc_cookie *cookie;
  const oxl_byte *start;
  const oxl_byte *end;
  unsigned pointer_size;
  // Text sections whose FDE lists got an entry of this section, in order,
  // so that a refused section takes its entries back.
  std::vector<asection *> listed;

  std::uint64_t at(const oxl_byte *p) const { return static_cast<std::uint64_t>(p - start); }

  // Passes every relocation before P.
  void skip_relocs_to(const oxl_byte *p) {
    while (cookie->rel < cookie->relend && cookie->rel->r_offset < at(p)) cookie->rel++;
  }
  // The same, but a relocation with a symbol or type before P is refused.
  bool require_no_relocs_before(const oxl_byte *p) {
    // Relocations with r_info zero are stepped over as if absent. On success the cursor stands at
    // the first relocation at or after P, ready for reloc_at.
    for (; cookie->rel < cookie->relend && cookie->rel->r_offset < at(p); cookie->rel++)
      if (cookie->rel->r_info != 0) return false;
    return true;
  }
  bool reloc_at(const oxl_byte *p) const {
    return cookie->rel < cookie->relend && cookie->rel->r_offset == at(p);
  }
  std::uint32_t reloc_cursor() const {
    // A section without relocations records index 0 here.
    return cookie->rels == nullptr ? 0 : static_cast<std::uint32_t>(cookie->rel - cookie->rels);
  }
  // The value is widened to 64 bits so that later sums such as length + 4 cannot wrap.
  std::uint64_t get_u32(const oxl_byte *p) const { return handle->xvec->get_u32(p); }
};

bool fits(const oxl_byte *p, const oxl_byte *end, std::uint64_t count) {
  // The count is compared with the bytes left and not added to P, so a huge count from the input
  // cannot wrap the pointer.
  return p <= end && static_cast<std::uint64_t>(end - p) >= count;
}

// First pass: the number of entries and of CIEs, or false when the entry
// chain does not fit the section.
bool count_entries(const eh_scan &s, std::uint32_t *entries, std::uint32_t *cies) {
  *entries = *cies = 0;
  for (const oxl_byte *p = s.start; p < s.end;) {
    if (!fits(p, s.end, 4)) return false;
    std::uint64_t length = s.get_u32(p);
    // 0xffffffff is the DWARF escape that announces a 64-bit length. That form is refused, since
    // lengths and CIE pointers are read as four bytes.
    if (length == 0xffffffffu) return false;
    // The zero terminator is counted too, because parse_entries gives it an entry of its own.
    ++*entries;
    if (length == 0) return true;
    // The identifying word is read before the length is checked, so its four bytes need their own
    // check. A length of 1 to 3 can pass here and is refused by parse_entries.
    if (!fits(p + 4, s.end, 4)) return false;
    if (s.get_u32(p + 4) == 0) ++*cies;
    if (!fits(p + 4, s.end, length)) return false;
    p += 4 + length;
  }
  return true;
}

// The CIE that an FDE's pointer names: one of the CIEs parsed so far in
// this section, which start below the FDE in ascending order.
eh_cie_record *find_cie(eh_cie_record *records, std::uint32_t count, std::uint64_t offset) {
  eh_cie_record *last = records + count;
  // Only completed CIEs are searched, as parse_entries raises its count after parse_cie succeeds.
  // With CIEs at 0 and 0x40, offset 0x20 also lands on the second one, which is why equality is
  // tested below.
  eh_cie_record *found = std::lower_bound(records, last, offset, [](const eh_cie_record &r, std::uint64_t o) {
    return r.cie_entry->offset < o;
  });
  return found != last && found->cie_entry->offset == offset ? found : nullptr;
}

// The section the relocation at the cookie's cursor reaches, as the
// garbage collector finds it.
asection *fde_target_section(eh_scan &s) {
  const elf_backend_data *bed = elf_backend_of(s.handle);
  elf_gc_mark_hook hook =
      bed->gc_reloc_section != nullptr ? bed->gc_reloc_section : _oxl_elf_gc_reloc_target_default;
  return _oxl_elf_gc_section_of_reloc(s.info, s.sec, hook, s.cookie, nullptr);
}

// A CIE at P whose contents end at END (steps that refuse it answer false).
bool parse_cie(eh_scan &s, const oxl_byte *p, const oxl_byte *end, eh_frame_entry_info *entry,
               eh_cie_record *cie, const oxl_byte **insns) {
  // The caller has checked that the length is at least 4, so P + 8, just past the length and the
  // CIE id, is at most END.
  const oxl_byte *q = p + 8;
  entry->is_cie = 1;
  cie->cie_entry = entry;
  // This length leaves out the length field itself, unlike entry->size, which is 4 larger.
  cie->length = static_cast<std::uint32_t>(end - p - 4);
  if (!fits(q, end, 1)) return false;
  cie->version = *q++;
  if (cie->version != 1 && cie->version != 3 && cie->version != 4) return false;

  const oxl_byte *nul = static_cast<const oxl_byte *>(std::memchr(q, 0, static_cast<std::size_t>(end - q)));
  // At most 19 characters and a zero are copied into cie->augmentation, 20 bytes in all.
  if (nul == nullptr || nul - q > 19) return false;
  std::size_t aug_len = static_cast<std::size_t>(nul - q);
  std::memcpy(cie->augmentation, q, aug_len);
  cie->augmentation[aug_len] = 0;
  q = nul + 1;
  if (!s.require_no_relocs_before(q)) return false;
  const char *aug = cie->augmentation;

  if (aug[0] == 'e' && aug[1] == 'h') {
    if (!fits(q, end, s.pointer_size)) return false;
    // The "eh" form carries a pointer-sized word after the string. It may have a relocation, so
    // relocations are skipped here and not refused.
    q += s.pointer_size;
    s.skip_relocs_to(q);
  }
  if (cie->version >= 4) {
    // Version 4 adds an address size and a segment selector size. A selector must be absent,
    // because the FDE fields are read without one.
    if (!fits(q, end, 2) || q[0] != s.pointer_size || q[1] != 0) return false;
    q += 2;
  }
  if (!eh_read_unsigned_leb128(&q, end, &cie->code_align)) return false;
  if (!eh_read_signed_leb128(&q, end, &cie->data_align)) return false;
  // Version 1 stores the return-address column as a plain byte, later versions as an unsigned
  // LEB128.
  if (cie->version == 1) {
    if (!fits(q, end, 1)) return false;
    cie->ra_column = *q++;
  } else if (!eh_read_unsigned_leb128(&q, end, &cie->ra_column)) {
    return false;
  }
  if (!s.require_no_relocs_before(q)) return false;
  // Omit marks a letter that did not occur. The choices further down must tell an absent R from an
  // explicit absolute encoding.
  cie->personality_encoding = cie->lsda_encoding = cie->fde_encoding = dw_eh_pe::omit;

  const char *letters = "";
  bool has_z = aug[0] == 'z';
  if (has_z) {
    const oxl_byte *length_start = q;
    if (!eh_read_unsigned_leb128(&q, end, &cie->aug_data_size)) return false;
    // The writer grows this length in place as one byte when it adds
    // letters; a longer form could not be rewritten.
    if (q - length_start != 1) return false;
    if (!s.require_no_relocs_before(q)) return false;
    letters = aug + 1;
  } else if (!(aug[0] == 'e' && aug[1] == 'h')) {
    letters = aug;
  }
  // The data follow in the order of the letters, so q must advance by exactly what each letter
  // owns. An unknown letter has data of unknown size and refuses the CIE.
  for (; *letters != 0; letters++) {
    switch (*letters) {
      case 'L':
      case 'R': {
        if (!fits(q, end, 1)) return false;
        unsigned encoding = *q++;
        if (!s.require_no_relocs_before(q)) return false;
        if (eh_encoding_width(encoding, s.pointer_size) == 0) return false;
        (*letters == 'L' ? cie->lsda_encoding : cie->fde_encoding) = static_cast<std::uint8_t>(encoding);
        break;
      }
      case 'P': {
        if (!fits(q, end, 1)) return false;
        cie->personality_encoding = *q++;
        unsigned width = eh_encoding_width(cie->personality_encoding, s.pointer_size);
        if (width == 0) return false;
        if (eh_encoding_application(cie->personality_encoding) == dw_eh_pe::aligned) {
          // The padding is counted from the section start. With width 8 and q at offset 19, 19 % 8
          // is 3, so 5 bytes are passed and the pointer lies at 24.
          std::uint64_t pos = s.at(q);
          std::uint64_t padding = (width - pos % width) % width;
          if (!fits(q, end, padding)) return false;
          q += padding;
          if (width == 8) entry->u.cie.personality_aligned8 = 1;
        }
        // Field offsets are counted from P + 8, the base that lsda_offset and set_loc_offsets of
        // an FDE share.
        std::uint64_t personality_offset = static_cast<std::uint64_t>(q - (p + 8));
        if (personality_offset > EH_MAX_ENTRY_FIELD_OFFSET) return false;
        entry->u.cie.personality_offset = static_cast<std::uint32_t>(personality_offset);
        if (!s.require_no_relocs_before(q)) return false;
        // The personality is recorded by relocation index, so a bare value here is refused.
        // Further relocations at the same place are passed by the loop.
        if (!s.reloc_at(q)) return false;
        cie->personality.reloc_index = s.reloc_cursor();
        while (s.reloc_at(q)) s.cookie->rel++;
        if (!fits(q, end, width)) return false;
        q += width;
        break;
      }
      case 'S':
      case 'B':
        break;
      default:
        return false;
    }
  }
  // This is the distance from the end of the augmentation string to the end of its data. For "zR"
  // with one-byte fields q is P + 17, and 17 - 9 - 3 gives 5.
  std::uint64_t aug_data_length = static_cast<std::uint64_t>(q - (p + 9)) - (aug_len + 1);
  // The distance is kept in five bits; a longer one would put the moved
  // offsets of this CIE in the wrong place.
  if (aug_data_length > EH_MAX_AUG_DATA_LENGTH) return false;
  entry->u.cie.aug_data_length = static_cast<std::uint32_t>(aug_data_length);

  unsigned output_kind = s.info->output_kind;
  bool position_independent = output_kind == OXL_OUTPUT_PIE || output_kind == OXL_OUTPUT_SHARED;
  const elf_backend_data *bed = elf_backend_of(s.handle);
  // Absolute pointers would need run-time relocation in position-independent output, so they
  // become PC-relative if the back end agrees. A null hook means no conversion.
  if (position_independent && bed->unwind_pcrel_ok != nullptr && bed->unwind_pcrel_ok(s.handle, s.info, s.sec)) {
    if (cie->fde_encoding != dw_eh_pe::omit && eh_encoding_application(cie->fde_encoding) == 0) {
      entry->make_relative = 1;
    } else if (cie->fde_encoding == dw_eh_pe::omit &&
               eh_encoding_application(cie->personality_encoding) != dw_eh_pe::aligned) {
      // There is no R letter to change, so one is added. An aligned personality rules this out, as
      // the inserted bytes would shift its pointer. An empty string gains a z as well and becomes
      // "zR".
      entry->u.cie.add_fde_encoding = 1;
      entry->make_relative = 1;
      if (aug[0] == 0) entry->add_augmentation_size = 1;
    }
    if (cie->lsda_encoding != dw_eh_pe::omit && eh_encoding_application(cie->lsda_encoding) == 0)
      cie->can_make_lsda_relative = 1;
  }
  // The added letters' data bytes are counted into the one-byte length.
  if (has_z && cie->aug_data_size + entry->u.cie.add_fde_encoding > 0x7f) return false;
  // Offsets inside a CIE that gains letters move by where they lie
  // against the augmentation string's end, which must then be known
  // exactly; without added letters the length is never looked at.
  if (aug_len + 1 <= EH_MAX_AUG_STRING_LENGTH)
    entry->u.cie.aug_string_length = static_cast<std::uint32_t>(aug_len + 1);
  else if (entry->add_augmentation_size || entry->u.cie.add_fde_encoding)
    return false;
  // Without an R letter pointers are absolute. This must follow the choices above, which still
  // test for omit, and precede the FDEs, whose field widths come from it.
  if (cie->fde_encoding == dw_eh_pe::omit) cie->fde_encoding = dw_eh_pe::absptr;

  std::uint64_t insn_length = static_cast<std::uint64_t>(end - q);
  cie->initial_insn_length = static_cast<std::uint8_t>(insn_length);
  std::memcpy(cie->initial_instructions, q, std::min<std::uint64_t>(insn_length, sizeof cie->initial_instructions));
  // This also brings the cursor to the end of the CIE, so that the next entry records the right
  // reloc_index.
  if (!s.require_no_relocs_before(end)) return false;
  if (s.info->output_kind != OXL_OUTPUT_RELOCATABLE) {
    entry->link.record = cie;
    if (eh_encoding_application(cie->personality_encoding) == dw_eh_pe::pcrel)
      entry->u.cie.personality_relative = 1;
  }
  *insns = q;
  return true;
}

// An FDE at P (its CIE pointer CIE_POINTER) whose contents end at END.
bool parse_fde(eh_scan &s, const oxl_byte *p, const oxl_byte *end, std::uint64_t cie_pointer,
               eh_frame_entry_info *entry, eh_cie_record *records, std::uint32_t cie_count,
               eh_cie_record **cie_out, const oxl_byte **insns) {
  // A CIE pointer counts back from its own field. In an FDE at 0x18 the field is at 0x1c, so a
  // pointer of 0x1c names the CIE at 0.
  std::uint64_t here = s.at(p) + 4;
  // A larger pointer would reach before the section and wrap the unsigned subtraction below.
  if (cie_pointer > here) return false;
  eh_cie_record *cie = find_cie(records, cie_count, here - cie_pointer);
  if (cie == nullptr) return false;
  eh_frame_entry_info *cie_entry = cie->cie_entry;
  *cie_out = cie;
  entry->link.cie = cie_entry;
  // The FDE takes over what was settled for its CIE, since the writer changes the encoding in the
  // CIE and the pointers in the FDEs, and the two must agree.
  entry->make_relative = cie_entry->make_relative;
  entry->add_augmentation_size = cie_entry->add_augmentation_size;

  const oxl_byte *q = p + 8;
  if (!s.require_no_relocs_before(q)) return false;
  // A section generated by the linker may have no relocations at all. Its FDEs are accepted but
  // join no text section's list.
  bool made_without_relocs = (s.sec->flags & SEC_MADE_BY_LINKER) != 0 && s.cookie->rels == s.cookie->relend;
  if (!made_without_relocs) {
    if (!s.reloc_at(q)) return false;
    asection *text = fde_target_section(s);
    if (text != nullptr) {
      // A location in another input's section refuses this one, while a null target leaves the FDE
      // unlisted and parsing goes on.
      if (text->owner != s.handle) return false;
      elf_section_private *esd = elf_section_data(text);
      // The entry becomes the head of the list and remembers the old head, which lets a refused
      // section undo its additions in reverse order.
      entry->u.next_fde = static_cast<eh_frame_entry_info *>(esd->fde_list);
      esd->fde_list = entry;
      s.listed.push_back(text);
    }
  }

  unsigned width = eh_encoding_width(cie->fde_encoding, s.pointer_size);
  if (!fits(q, end, 2 * static_cast<std::uint64_t>(width))) return false;
  s.skip_relocs_to(q + width);
  // A zero range counts as empty only if no relocation could still fill it. Clearing link.cie
  // marks the FDE, while parsing goes on with the local cie so that the cursor stays in step.
  if (!s.reloc_at(q + width) && width != 0 &&
      eh_read_sized_value(s.handle, q + width, width, false) == 0) {
    if (s.info->callbacks != nullptr && s.info->callbacks->print_map_info != nullptr)
      s.info->callbacks->print_map_info("discarding zero address range FDE in %pB(%pA).\n", s.handle, s.sec);
    entry->link.cie = nullptr;
  }
  q += 2 * width;

  bool has_z = cie->augmentation[0] == 'z';
  std::uint64_t aug_length = 0;
  if (has_z && !eh_read_unsigned_leb128(&q, end, &aug_length)) return false;
  if (cie->lsda_encoding != dw_eh_pe::omit) {
    s.skip_relocs_to(q);
    // One FDE with a relocated pointer is enough to set the flag on the shared CIE entry, because
    // the encoding byte to change is in the CIE.
    if (cie->can_make_lsda_relative && s.reloc_at(q)) cie_entry->u.cie.make_lsda_relative = 1;
    std::uint64_t lsda_offset = static_cast<std::uint64_t>(q - (p + 8));
    if (lsda_offset > EH_MAX_ENTRY_FIELD_OFFSET) return false;
    entry->lsda_offset = static_cast<std::uint32_t>(lsda_offset);
    // Without z nothing tells where this data ends, so the rest of the entry is taken as data and
    // no instructions are left to scan.
    if (!has_z) aug_length = static_cast<std::uint64_t>(end - q);
  }
  if (!fits(q, end, aug_length)) return false;
  q += aug_length;
  // Relocations inside the augmentation data are passed here, as the next entry's check would
  // otherwise refuse the section.
  s.skip_relocs_to(q);
  *insns = q;
  return true;
}

// The instructions of an entry: its size loses the trailing padding, and
// the operands of DW_CFA_set_loc are noted when the writer must convert them.
bool scan_instructions(eh_scan &s, const oxl_byte *p, const oxl_byte *insns, const oxl_byte *end,
                       eh_frame_entry_info *entry, eh_cie_record *cie) {
  unsigned width = eh_encoding_width(cie->fde_encoding, s.pointer_size);
  std::uint32_t set_loc_count = 0;
  const oxl_byte *last = eh_skip_until_nop_run(insns, end, width, &set_loc_count);
  if (last == nullptr) return false;
  // The writer converts these operands only in FDEs, so a CIE that has one is refused.
  if (entry->is_cie && set_loc_count != 0) return false;
  std::uint32_t padding = static_cast<std::uint32_t>(end - last);
  // Trailing nops are dropped and made anew by the writer. An entry of 24 bytes ending in 3 nops
  // gets size 21.
  entry->size -= padding;
  if (entry->is_cie) {
    cie->length -= padding;
    cie->initial_insn_length = static_cast<std::uint8_t>(static_cast<std::uint64_t>(last - insns));
  }
  // Operands need work only if they are PC-relative, and so depend on where the entry lies, or are
  // about to become so.
  if (set_loc_count == 0 ||
      !(eh_encoding_application(cie->fde_encoding) == dw_eh_pe::pcrel || entry->make_relative))
    return true;
  auto *offsets = static_cast<std::uint32_t *>(
      oxl_handle_alloc(s.handle, (static_cast<oxl_size_type>(set_loc_count) + 1) * sizeof(std::uint32_t)));
  if (offsets == nullptr) return true;
  // Slot 0 holds the count and the offsets start at slot 1, hence the extra element.
  offsets[0] = set_loc_count;
  std::uint32_t n = 0;
  for (const oxl_byte *q = insns; q < end && n < set_loc_count;) {
    // The offset of the operand is taken from P + 8: an opcode at P + 20 has its operand at P + 21
    // and is recorded as 13.
    if (*q == DW_CFA_set_loc) offsets[++n] = static_cast<std::uint32_t>(q + 1 - (p + 8));
    if (!eh_skip_one_cfa_instruction(&q, end, width)) break;
  }
  offsets[0] = n;
  entry->set_loc_offsets = offsets;
  return true;
}

// Second pass; false refuses the section.
bool parse_entries(eh_scan &s, eh_frame_section_info *sec_info, eh_cie_record *records,
                   std::uint32_t counted, std::uint32_t cies_counted) {
  std::uint32_t cie_count = 0;
  for (const oxl_byte *p = s.start;;) {
    // The count from the first pass sized the entries array, so it also bounds the index.
    if (sec_info->entry_count >= counted || !fits(p, s.end, 4)) return false;
    eh_frame_entry_info *entry = &sec_info->entries[sec_info->entry_count];
    std::uint64_t length = s.get_u32(p);
    if (!fits(p + 4, s.end, length)) return false;
    const oxl_byte *end = p + 4 + length;
    // The casts lose nothing, because _oxl_elf_scan_eh_frame turns away sections larger than
    // 0xffffffff bytes.
    entry->offset = static_cast<std::uint32_t>(s.at(p));
    entry->size = static_cast<std::uint32_t>(length + 4);
    entry->reloc_index = s.reloc_cursor();
    if (length == 0) {
      // Only zero words may follow the terminator; a tail shorter than four bytes is not looked
      // at. Its removed flag stays 0 from the zeroed allocation, unlike that of CIEs and FDEs.
      for (const oxl_byte *w = p + 4; fits(w, s.end, 4); w += 4)
        if (s.get_u32(w) != 0) return false;
      if (!s.require_no_relocs_before(s.end)) return false;
      sec_info->entry_count++;
      return true;
    }
    if (length < 4) return false;
    std::uint64_t cie_pointer = s.get_u32(p + 4);
    const oxl_byte *insns = nullptr;
    eh_cie_record *cie = nullptr;
    if (cie_pointer == 0) {
      if (cie_count >= cies_counted) return false;
      cie = &records[cie_count];
      if (!parse_cie(s, p, end, entry, cie, &insns)) return false;
      cie_count++;
    } else if (!parse_fde(s, p, end, cie_pointer, entry, records, cie_count, &cie, &insns)) {
      return false;
    }
    if (!scan_instructions(s, p, insns, end, entry, cie)) return false;
    entry->fde_encoding = cie->fde_encoding;
    entry->lsda_encoding = cie->lsda_encoding;
    // Each CIE and FDE starts out as removed, and the writer skips those whose flag is still set,
    // so keeping an entry takes an explicit step.
    entry->removed = 1;
    sec_info->entry_count++;
    p = end;
    // A section may end without a terminator if its last entry finishes exactly at the section's
    // end.
    if (p == s.end) return true;
  }
}

}  // namespace

eh_frame_hdr_state *elf_eh_frame_hdr_info(oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return nullptr;
  // One state serves the whole link, made zeroed on first use. The result is null without a link
  // table or output handle or when the allocation fails, so callers test it.
  if (htab->eh_frame_state == nullptr && info->output_handle != nullptr)
    htab->eh_frame_state = oxl_handle_alloc_zeroed(info->output_handle, sizeof(eh_frame_hdr_state));
  return static_cast<eh_frame_hdr_state *>(htab->eh_frame_state);
}

unsigned eh_pointer_size(oxl *handle, oxl_link_info *info) {
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->unwind_pointer_size == nullptr) return _oxl_elf_eh_frame_pointer_size_default(handle, info);
  // An answer of 0 makes _oxl_elf_scan_eh_frame refuse the section.
  return bed->unwind_pointer_size(handle, info);
}

namespace {

// A LEB128 value in [*pos, end), sign-extended from bit 6 of its last
// byte when asked; bits beyond 64 are dropped.
bool read_leb128(const oxl_byte **pos, const oxl_byte *end, bool is_signed, std::uint64_t *value) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  for (const oxl_byte *p = *pos; p < end; p++) {
    // Shifting by 64 or more is undefined, so later bytes are read but not added. The bytes 0x80
    // 0x01 give 0 plus 1 << 7, which is 128.
    if (shift < 64) result |= static_cast<std::uint64_t>(*p & 0x7f) << shift;
    shift += 7;
    if ((*p & 0x80) == 0) {
      // The shift now stands just above the last bits read. For the single byte 0x7c it is 7, bit
      // 6 is set, and filling the bits above gives -4.
      if (is_signed && shift < 64 && (*p & 0x40) != 0) result |= ~std::uint64_t{0} << shift;
      *pos = p + 1;
      *value = result;
      return true;
    }
  }
  // The value ran into END unfinished. Neither output is written, so the caller's position is
  // unchanged.
  return false;
}

}  // namespace

bool eh_read_unsigned_leb128(const oxl_byte **pos, const oxl_byte *end, std::uint64_t *value) {
  return read_leb128(pos, end, false, value);
}

bool eh_read_signed_leb128(const oxl_byte **pos, const oxl_byte *end, std::int64_t *value) {
  std::uint64_t raw = 0;
  if (!read_leb128(pos, end, true, &raw)) return false;
  *value = static_cast<std::int64_t>(raw);
  return true;
}

std::uint64_t eh_read_sized_value(oxl *handle, const oxl_byte *address, unsigned width, bool is_signed) {
  const oxl_target_ops *x = handle->xvec;
  switch (width) {
    // Signed values are sign-extended before they become unsigned, so later additions wrap to the
    // right result: four bytes holding -16 yield 0xfffffffffffffff0.
    case 8: return is_signed ? static_cast<std::uint64_t>(x->get_s64(address)) : x->get_u64(address);
    case 4: return is_signed ? static_cast<std::uint64_t>(x->get_s32(address)) : x->get_u32(address);
    case 2: return is_signed ? static_cast<std::uint64_t>(x->get_s16(address)) : x->get_u16(address);
    default: _oxl_report_assertion("elf-eh-frame.c", 193); return 0;
  }
}

void eh_write_sized_value(oxl *handle, oxl_byte *address, unsigned width, std::uint64_t value) {
  const oxl_target_ops *x = handle->xvec;
  switch (width) {
    case 8: x->put_64(value, address); break;
    case 4: x->put_32(value, address); break;
    case 2: x->put_16(value, address); break;
    default: _oxl_report_assertion("elf-eh-frame.c", 210); break;
  }
}

bool eh_skip_one_cfa_instruction(const oxl_byte **pos, const oxl_byte *end, unsigned width) {
  const oxl_byte *p = *pos;
  if (p >= end) return false;
  unsigned op = *p++;
  // From 0x40 up the top two bits are the opcode and the low six an operand, so 0x87 is handled as
  // 0x80 and has one LEB128 after it.
  if (op >= 0x40) op &= 0xc0;
  std::uint64_t value = 0;
  auto skip = [&](std::uint64_t count) {
    if (!fits(p, end, count)) return false;
    p += count;
    return true;
  };
  auto leb = [&] { return eh_read_unsigned_leb128(&p, end, &value); };
  bool ok = false;
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2c: case 0x2d: case 0x40: case 0xc0:
      ok = true;
      break;
    // The operand is an address in the FDE encoding, so its size comes from WIDTH.
    case 0x01: ok = skip(width); break;
    case 0x02: ok = skip(1); break;
    case 0x03: ok = skip(2); break;
    case 0x04: ok = skip(4); break;
    case 0x1d: ok = skip(8); break;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: case 0x80:
      ok = leb();
      break;
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      ok = leb() && leb();
      break;
    case 0x0f: ok = leb() && skip(value); break;
    // The second LEB128 overwrites value, so the block skipped has the length read last, not the
    // register number.
    case 0x10: case 0x16: ok = leb() && leb() && skip(value); break;
    default: ok = false; break;
  }
  // The caller's position moves only past an instruction that was decoded whole.
  if (ok) *pos = p;
  return ok;
}

const oxl_byte *eh_skip_until_nop_run(const oxl_byte *start, const oxl_byte *end, unsigned width,
                                      std::uint32_t *set_loc_count) {
  const oxl_byte *last = start;
  for (const oxl_byte *p = start; p < end;) {
    // Nops do not move last, so those between instructions are kept and only the final run is cut.
    // For 0x00 0x41 0x00 0x00 the result is start + 2; with nops alone it is start.
    if (*p == DW_CFA_nop) {
      p++;
      continue;
    }
    if (*p == DW_CFA_set_loc) ++*set_loc_count;
    if (!eh_skip_one_cfa_instruction(&p, end, width)) return nullptr;
    last = p;
  }
  return last;
}

void _oxl_elf_scan_eh_frame(oxl *handle, oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie) {
  // These sections are left alone without a message. The test of edit_kind also stops a second
  // scan, since success below changes it.
  if (sec->size == 0 || (sec->flags & SEC_FILE_CONTENTS) == 0 || sec->edit_kind != SEC_EDIT_PLAIN ||
      elf_section_is_discarded(sec))
    return;
  oxl_byte *contents = nullptr;
  eh_cie_record *records = nullptr;
  bool ok = false;
  std::uint32_t counted = 0, cies = 0;
  eh_frame_section_info *sec_info = nullptr;
  eh_scan s{handle, info, sec, cookie, nullptr, nullptr, eh_pointer_size(handle, info), {}};
  if (_oxl_elf_map_section_contents(handle, sec, &contents) && contents != nullptr &&
      sec->size <= 0xffffffffu && s.pointer_size != 0) {
    s.start = contents;
    s.end = contents + sec->size;
    if (count_entries(s, &counted, &cies)) {
      // The entries follow the header in one block. It must be zeroed, because the parser sets
      // flags such as is_cie only where they apply.
      sec_info = static_cast<eh_frame_section_info *>(oxl_handle_alloc_zeroed(
          handle, sizeof(eh_frame_section_info) + (static_cast<oxl_size_type>(counted)) * sizeof(eh_frame_entry_info)));
      // The CIE records live with the input, as a section that is parsed
      // may never be edited.
      records = static_cast<eh_cie_record *>(
          oxl_handle_alloc_zeroed(handle, (static_cast<oxl_size_type>(cies) + 1) * sizeof(eh_cie_record)));
      if (sec_info != nullptr && records != nullptr) {
        // Parsing moves the cursor, so a copy gives the caller back its position if the section is
        // refused.
        elf_reloc_cookie saved = *cookie;
        ok = parse_entries(s, sec_info, records, counted, cies);
        if (!ok) *cookie = saved;
      }
    }
  }
  if (!ok) {
    _oxl_emit_message("error in %pB(%pA); no .eh_frame_hdr table will be created", handle, sec);
    // The table is allocated only while this flag is set, so one refused section leaves the header
    // without a table that would lack its functions.
    if (eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info)) hdr->dwarf.table_wanted = false;
    // Entries were pushed at the heads of the lists, so they come off in reverse. A text section
    // listed twice loses its newest entry first, whose next_fde leads back to the older one.
    for (auto it = s.listed.rbegin(); it != s.listed.rend(); ++it) {
      elf_section_private *esd = elf_section_data(*it);
      esd->fde_list = static_cast<eh_frame_entry_info *>(esd->fde_list)->u.next_fde;
    }
    _oxl_elf_munmap_section_contents(sec, contents);
    return;
  }
  if (sec_info->entry_count != counted) _oxl_report_assertion("elf-eh-frame.c", 1035);
  std::uint32_t seen = 0;
  for (std::uint32_t i = 0; i < sec_info->entry_count; i++) seen += sec_info->entries[i].is_cie;
  if (seen != cies) _oxl_report_assertion("elf-eh-frame.c", 1036);
  if (info->output_kind != OXL_OUTPUT_RELOCATABLE) sec_info->cie_records = records;
  // The results are attached only after parsing succeeded, so a refused section keeps its plain
  // edit kind.
  elf_section_data(sec)->sec_info = sec_info;
  elf_section_data(sec)->sec_info_kind = ELF_INFO_TYPE_EH_FRAME;
  sec->edit_kind = SEC_EDIT_EH_FRAME;
  _oxl_elf_munmap_section_contents(sec, contents);
}
