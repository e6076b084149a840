// Editing of the parsed .eh_frame sections of a link: which entries stay,
// the merging of identical CIEs across inputs, the new layout, and the
// answers other steps need about it (where an input byte lands, which
// relocations the writer makes unnecessary, whether and how large
// .eh_frame_hdr is).
#include <cstdlib>
#include <cstring>

#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/sections/elf_section_removal.h"
#include "util/open_hash.h"

namespace {

// Warnings about FDE encodings that prevent the table, per process.
unsigned fde_encoding_warnings = 0;

bool position_independent(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}

// Calls 1 to 10 print the full message and call 11 announces that the rest are dropped. The
// counter then rests at 11, which keeps later calls silent.
void warn_fde_encoding(oxl *handle, asection *sec) {
  if (fde_encoding_warnings < 10)
    _oxl_emit_message("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", handle, sec);
  else if (fde_encoding_warnings == 10)
    _oxl_emit_message("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
  if (fde_encoding_warnings <= 10) fde_encoding_warnings++;
}

void hash_bytes(std::uint32_t &hash, const void *bytes, std::size_t length) {
  hash = block_hash_mix(bytes, length, hash);
}

// Covers only fields that eh_cie_equal also compares, so equal records get equal hashes. The
// entry's link must already hold the section and the personality must be settled.
std::uint32_t compute_cie_hash(const eh_cie_record *r) {
  std::uint32_t h = 0;
  hash_bytes(h, &r->length, 4);
  hash_bytes(h, &r->version, 1);
  hash_bytes(h, r->augmentation, std::strlen(r->augmentation) + 1);
  hash_bytes(h, &r->code_align, 8);
  hash_bytes(h, &r->data_align, 8);
  hash_bytes(h, &r->ra_column, 8);
  hash_bytes(h, &r->aug_data_size, 8);
  hash_bytes(h, &r->personality.bits, 8);
  const asection *output = r->cie_entry->link.section->output_section;
  hash_bytes(h, &output, sizeof output);
  hash_bytes(h, &r->personality_encoding, 1);
  hash_bytes(h, &r->lsda_encoding, 1);
  hash_bytes(h, &r->fde_encoding, 1);
  hash_bytes(h, &r->initial_insn_length, 1);
  // The length may exceed the 50 bytes that the array holds. Such a record is hashed within the
  // array, and eh_cie_equal then never matches it.
  std::size_t insns = r->initial_insn_length < 50 ? r->initial_insn_length : 50;
  hash_bytes(h, r->initial_instructions, insns);
  return h;
}

// Completes the record of a CIE that is kept for the first time: its
// personality in a form comparable across inputs.  False when the CIE
// must stay unmerged.
bool settle_personality(oxl *handle, oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie,
                        eh_frame_entry_info *cie_entry, eh_cie_record *r) {
  if (r->personality_encoding == dw_eh_pe::omit) return true;
  // The index shares storage with bits, so it is read before the clearing. Clearing all 64 bits
  // keeps leftovers out of the hash where a member fills only part of the union, as a pointer does
  // on a 32-bit host.
  std::uint32_t index = r->personality.reloc_index;
  r->personality.bits = 0;
  if (cookie->rels == nullptr || index >= static_cast<std::uint64_t>(cookie->relend - cookie->rels)) return false;
  std::uint64_t symndx = cookie->rels[index].r_info >> cookie->r_sym_shift;
  bool local = false;
  if (symndx < cookie->locsymcount && cookie->locsyms != nullptr &&
      (cookie->locsyms[symndx].st_info >> 4) == STB_LOCAL) {
    asection *sym_sec = oxl_elf_section_of_index(handle, cookie->locsyms[symndx].st_shndx);
    // A section dropped in favour of a duplicate is represented by the kept copy, whose output
    // section decides whether the symbol is usable.
    if (sym_sec != nullptr && sym_sec->kept_section != nullptr) sym_sec = sym_sec->kept_section;
    if (sym_sec == nullptr || sym_sec->output_section == nullptr) return false;
    // A local symbol index has meaning only within its input. Paired with the input id, it lets
    // CIEs with a local personality merge only inside one input.
    r->local_personality = 1;
    r->personality.local.input_id = handle->id;
    r->personality.local.symbol_index = static_cast<std::uint32_t>(symndx);
    local = true;
  } else {
    if (symndx < cookie->extsymoff || cookie->sym_hashes == nullptr) return false;
    const Elf_Internal_Shdr &symtab = elf_data(handle)->symbol_table_header;
    std::uint64_t symbol_count = symtab.sh_entsize == 0 ? 0 : symtab.sh_size / symtab.sh_entsize;
    if (symndx >= symbol_count) return false;
    // The hash array begins at symbol extsymoff: with extsymoff 10, symbol 12 is slot 2. The
    // checks above keep the index from going below or past the table.
    elf_link_hash_entry *h = elf_follow_entry(cookie->sym_hashes[symndx - cookie->extsymoff]);
    if (h == nullptr) return false;
    r->personality.global = h;
    local = _oxl_elf_symbol_resolves_locally(h, info, false);
  }
  const elf_backend_data *bed = elf_backend_of(handle);
  // An absolute pointer to a locally bound personality would need a run-time relocation in
  // position-independent output. Made pc-relative it does not, and _oxl_elf_eh_frame_output_offset
  // reports that field with -2.
  if (local && position_independent(info) && eh_encoding_application(r->personality_encoding) == 0 &&
      bed->unwind_pcrel_ok != nullptr && bed->unwind_pcrel_ok(handle, info, sec)) {
    cie_entry->u.cie.make_personality_relative = 1;
    cie_entry->u.cie.personality_relative = 1;
  }
  return true;
}

// The CIE an FDE that stays is written against: its own, or the one it
// was merged into.
eh_frame_entry_info *choose_cie(oxl *handle, oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie,
                                eh_frame_entry_info *e) {
  // Entries start out as removed. A CIE that is no longer removed was kept for an earlier FDE, and
  // a merged one already knows its replacement, so the steps below run at most once per CIE.
  if (!e->removed) return e;
  if (e->u.cie.merged) return e->link.merged_into;
  e->removed = 0;
  // link is a union: the record must be fetched before the section overwrites it. The section must
  // be in place before hashing and comparing, which read the output section through it. Failures
  // from here on merely leave the CIE unmerged.
  eh_cie_record *r = e->link.record;
  e->link.section = sec;
  if (eh_frame_info_of(sec)->cie_records == nullptr || r == nullptr) return e;
  if (!settle_personality(handle, info, sec, cookie, e, r)) return e;
  r->hash = compute_cie_hash(r);

  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (hdr == nullptr) return e;
  if (hdr->dwarf.cie_table == nullptr) {
    hdr->dwarf.cie_table = open_hash_create_or_null(1, eh_cie_hash_value, eh_cie_equal, std::free);
    if (hdr->dwarf.cie_table == nullptr) return e;
  }
  // The record is the input's memory, while the table lasts across inputs, so it gets a heap copy
  // that the table releases with std::free.
  auto *copy = static_cast<eh_cie_record *>(std::malloc(sizeof *r));
  if (copy == nullptr) return e;
  std::memcpy(copy, r, sizeof *r);
  void **slot = open_hash_slot_for_hashed(hdr->dwarf.cie_table, copy, r->hash, OPEN_HASH_INSERT);
  if (slot == nullptr) {
    std::free(copy);
    return e;
  }
  // An equal CIE is already kept, so this one goes. Its LSDA flag passes to the survivor, because
  // the FDEs look the flag up in the CIE they now point to.
  if (*slot != OPEN_HASH_EMPTY && *slot != OPEN_HASH_DELETED) {
    std::free(copy);
    eh_frame_entry_info *present = static_cast<eh_cie_record *>(*slot)->cie_entry;
    e->removed = 1;
    e->u.cie.merged = 1;
    e->link.merged_into = present;
    if (e->u.cie.make_lsda_relative) present->u.cie.make_lsda_relative = 1;
    return present;
  }
  *slot = copy;
  return e;
}

// Whether an FDE stays in the output.
bool fde_stays(oxl *handle, asection *sec, eh_frame_entry_info *fde, unsigned pointer_size,
               bool (*reloc_deleted)(oxl_vma, void *), elf_reloc_cookie *cookie) {
  // With no relocation to test, the address range decides. It follows the initial location, so
  // with 4-byte pointers it lies at offset 12 of the FDE. A zero range or unreadable contents drop
  // the FDE.
  if ((sec->flags & SEC_MADE_BY_LINKER) != 0 && cookie->rels == cookie->relend) {
    unsigned width = eh_encoding_width(fde->fde_encoding, pointer_size);
    if (width == 0) {
      _oxl_report_assertion("elf-eh-frame.c", 193);
      return false;
    }
    oxl_byte *contents = nullptr;
    bool stays = false;
    if (_oxl_elf_map_section_contents(handle, sec, &contents) && contents != nullptr &&
        fde->offset + 8u + 2u * width <= sec->size)
      stays = eh_read_sized_value(handle, contents + fde->offset + 8 + width, width,
                                  eh_encoding_is_signed(fde->fde_encoding)) != 0;
    _oxl_elf_munmap_section_contents(sec, contents);
    return stays;
  }
  std::uint64_t count = cookie->rels == nullptr ? 0 : static_cast<std::uint64_t>(cookie->relend - cookie->rels);
  // Places the cookie on the relocation expected for the initial location, 8 bytes in, behind the
  // length and the CIE pointer. An index past the end is clamped to relend.
  cookie->rel = cookie->rels == nullptr ? nullptr : cookie->rels + (fde->reloc_index < count ? fde->reloc_index : count);
  if (cookie->rel == nullptr || cookie->rel >= cookie->relend || cookie->rel->r_offset != fde->offset + 8u)
    _oxl_report_assertion("elf-eh-frame.c", 1518);
  return !reloc_deleted(fde->offset + 8u, cookie);
}

unsigned entry_alignment(const eh_frame_entry_info &e, unsigned pointer_size) {
  if (e.is_cie) return e.u.cie.personality_aligned8 ? 8 : 4;
  // An FDE with 8-byte pointers starts on a multiple of 8, so a running offset of 20 becomes 24. A
  // zero terminator, with size 4, has no pointers and needs only 4.
  if (e.size != 4 && eh_encoding_width(e.fde_encoding, pointer_size) == 8) return 8;
  return 4;
}

std::uint32_t new_entry_length(const eh_frame_entry_info &e) {
  if (e.size == 4) return 4;
  // Each flag on a CIE costs one byte in the augmentation string and one in the augmentation data,
  // so size 20 with both flags becomes 24. An FDE gains only one byte, its augmentation length.
  if (e.is_cie) return e.size + 2 * (e.add_augmentation_size + e.u.cie.add_fde_encoding);
  return e.size + e.add_augmentation_size;
}

// The entry holding OFFSET (the last one that starts at or before it).
const eh_frame_entry_info *entry_at_or_before(const eh_frame_section_info *info, oxl_vma offset) {
  // hi stays beyond the answer and lo at or before it. With entries at 0, 24 and 48, offset 30
  // moves lo to 1, then hi to 2, and entry 1 is returned. The list must not be empty.
  std::uint32_t lo = 0, hi = info->entry_count;
  while (hi - lo > 1) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (info->entries[mid].offset <= offset) lo = mid;
    else hi = mid;
  }
  return &info->entries[lo];
}

// Gives the local symbols of an edited section their new values.
void move_local_symbols(oxl *handle, asection *sec, elf_reloc_cookie *cookie) {
  // Symbol 0 is the null symbol, so a count of 1 leaves nothing to move.
  if (cookie->locsymcount <= 1 || cookie->locsyms == nullptr) return;
  std::uint32_t shndx = elf_section_data(sec)->elf_index;
  bool moved = false;
  for (std::uint64_t i = 1; i < cookie->locsymcount; i++) {
    Elf_Internal_Sym &sym = cookie->locsyms[i];
    // The binding is in the upper four bits and the type in the lower, so 0 and 1 are local
    // symbols that are untyped or data objects. Section symbols and the rest keep their values.
    if (sym.st_info >= 2 || sym.st_shndx != shndx) continue;
    std::int64_t shift = eh_frame_offset_shift(sym.st_value, sec);
    if (shift == 0) continue;
    sym.st_value += static_cast<oxl_vma>(shift);
    moved = true;
  }
  // Later readers take the symbols from the header and so see the new values. The array must stay
  // allocated from here on.
  if (moved) elf_data(handle)->symbol_table_header.contents = reinterpret_cast<unsigned char *>(cookie->locsyms);
}

}  // namespace

std::uint32_t eh_cie_hash_value(const void *record) { return static_cast<const eh_cie_record *>(record)->hash; }

int eh_cie_equal(const void *a, const void *b) {
  const auto *x = static_cast<const eh_cie_record *>(a);
  const auto *y = static_cast<const eh_cie_record *>(b);
  // The hash is compared first as a cheap filter. local_personality keeps a global entry's address
  // from matching an input id and symbol index with the same bits. The output section must agree
  // because an FDE reaches its CIE by a distance within the section. The limit of 50 keeps memcmp
  // inside the array.
  return x->hash == y->hash && x->length == y->length && x->version == y->version &&
         x->local_personality == y->local_personality &&
         std::strcmp(x->augmentation, y->augmentation) == 0 && std::strcmp(x->augmentation, "eh") != 0 &&
         x->code_align == y->code_align && x->data_align == y->data_align &&
         x->ra_column == y->ra_column && x->aug_data_size == y->aug_data_size &&
         x->personality.bits == y->personality.bits &&
         x->cie_entry->link.section->output_section == y->cie_entry->link.section->output_section &&
         x->personality_encoding == y->personality_encoding && x->lsda_encoding == y->lsda_encoding &&
         x->fde_encoding == y->fde_encoding && x->initial_insn_length <= 50 &&
         x->initial_insn_length == y->initial_insn_length &&
         std::memcmp(x->initial_instructions, y->initial_instructions, x->initial_insn_length) == 0;
}

// Follows the relocations of each FDE of TEXT and, once per CIE, those of its CIE, so that what
// they refer to is kept. It must run before editing: afterwards an FDE may point to a CIE of
// another input, whose relocation index means nothing in this cookie.
bool _oxl_elf_gc_keep_fde_targets(oxl_link_info *info, asection *text, asection *eh_frame,
                                  eh_gc_mark_hook hook, elf_reloc_cookie *cookie) {
  std::uint64_t count = cookie->rels == nullptr ? 0 : static_cast<std::uint64_t>(cookie->relend - cookie->rels);
  auto follow_entry = [&](const eh_frame_entry_info *e) {
    if (e->reloc_index > count) return true;
    for (cookie->rel = cookie->rels + e->reloc_index;
         cookie->rel < cookie->relend && cookie->rel->r_offset < static_cast<std::uint64_t>(e->offset) + e->size;
         cookie->rel++)
      if (!_oxl_elf_gc_follow_reloc(info, eh_frame, hook, cookie)) return false;
    return true;
  };
  for (auto *fde = static_cast<eh_frame_entry_info *>(elf_section_data(text)->fde_list); fde != nullptr;
       fde = fde->u.next_fde) {
    if (!follow_entry(fde)) return false;
    eh_frame_entry_info *cie = fde->link.cie;
    // Many FDEs share a CIE; marking it before the walk means its relocations are followed only
    // once.
    if (cie != nullptr && !cie->u.cie.cie_gc_mark) {
      cie->u.cie.cie_gc_mark = 1;
      if (!follow_entry(cie)) return false;
    }
  }
  return true;
}

// The first pass decides which entries stay, the second assigns their offsets. Two passes are
// needed because a CIE's fate depends on the FDEs that use it. True means that the layout changed;
// false covers both an unparsed section and an unchanged layout.
bool _oxl_elf_edit_eh_frame_section(oxl *handle, oxl_link_info *info, asection *sec,
                                    bool (*reloc_deleted)(oxl_vma, void *), elf_reloc_cookie *cookie) {
  eh_frame_section_info *sec_info = eh_frame_info_of(sec);
  if (sec_info == nullptr) return false;
  unsigned pointer_size = eh_pointer_size(handle, info);
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);

  for (std::uint32_t i = 0; i < sec_info->entry_count; i++) {
    eh_frame_entry_info *e = &sec_info->entries[i];
    if (e->size == 4) {
      // map_head leads to the next input section of the output. A zero terminator ends the whole
      // table for a reader, so only the last input may keep one.
      e->removed = sec->map_head != nullptr;
      continue;
    }
    // CIEs are not judged here: they stay removed unless a staying FDE brings them in through
    // choose_cie.
    if (e->is_cie || e->link.cie == nullptr) continue;
    if (!fde_stays(handle, sec, e, pointer_size, reloc_deleted, cookie)) continue;
    unsigned application = eh_encoding_application(e->fde_encoding);
    // Such addresses are not known until load time, so no sorted lookup table can be written for
    // them. A single FDE of this kind turns the table off for the whole link.
    if (position_independent(info) &&
        ((application == 0 && !e->make_relative) || application == dw_eh_pe::aligned)) {
      if (hdr != nullptr) hdr->dwarf.table_wanted = false;
      if (info->eh_frame_hdr_kind != 0) warn_fde_encoding(handle, sec);
    }
    e->removed = 0;
    if (hdr != nullptr) hdr->dwarf.fde_count++;
    e->link.cie = choose_cie(handle, info, sec, cookie, e->link.cie);
  }
  // The merge table holds its own copies, so the parsed records are no longer needed.
  sec_info->cie_records = nullptr;

  std::uint64_t running = 0;
  bool moved = false;
  for (std::uint32_t i = 0; i < sec_info->entry_count; i++) {
    eh_frame_entry_info *e = &sec_info->entries[i];
    if (e->removed) continue;
    unsigned align = entry_alignment(*e, pointer_size);
    // Rounds up to a power of two, and the gap this leaves counts towards the section size.
    running = (running + align - 1) & ~static_cast<std::uint64_t>(align - 1);
    e->new_offset = static_cast<std::uint32_t>(running);
    if (e->new_offset != e->offset) moved = true;
    running += new_entry_length(*e);
  }
  sec_info->laid_out = true;
  oxl_size_type old_size = sec->size;
  // The old size stays in rawsize, which _oxl_elf_eh_frame_output_offset needs to recognise
  // offsets at or past the input's end.
  sec->rawsize = old_size;
  sec->size = (running + 3) & ~std::uint64_t{3};
  // Equal size alone is not enough, since entries can trade places with padding; only when no
  // staying entry moved either can the symbols be left alone.
  if (sec->size == old_size && !moved) return false;
  move_local_symbols(handle, sec, cookie);
  return true;
}

// Returns the amount to add to a symbol value at OFFSET, or 0 while the section has not been laid
// out. For a merged CIE the output offsets of both sections must already be assigned.
std::int64_t eh_frame_offset_shift(oxl_vma offset, asection *sec) {
  eh_frame_section_info *sec_info = eh_frame_layout_of(sec);
  if (sec_info == nullptr || sec_info->entry_count == 0) return 0;
  const eh_frame_entry_info *e = entry_at_or_before(sec_info, offset);
  std::int64_t k = static_cast<std::int64_t>(offset - e->offset);
  std::int64_t shift;
  if (!e->removed) {
    shift = static_cast<std::int64_t>(e->new_offset) - e->offset;
    if (!e->is_cie && e->add_augmentation_size) {
      unsigned width = eh_encoding_width(e->fde_encoding, eh_pointer_size(sec->owner, nullptr));
      // The added length byte comes after the two pointers. With 4-byte pointers, k up to 16 is
      // unaffected and 17 onwards moves by one.
      if (k > 8 + 2 * static_cast<std::int64_t>(width)) shift += 1;
    }
  } else if (e->is_cie && e->u.cie.merged) {
    const eh_frame_entry_info *into = e->link.merged_into;
    asection *into_sec = into->link.section;
    // The value stays relative to SEC although the target is in another section. With the kept CIE
    // at output offset 0, SEC at 0x100 and the entry at 0x20, the shift is -0x120; value 0x20
    // becomes -0x100, which plus 0x100 gives 0.
    shift = static_cast<std::int64_t>(into_sec->output_offset + into->new_offset) - e->offset -
            static_cast<std::int64_t>(sec->output_offset);
  } else {
    const eh_frame_entry_info *next = e + 1;
    const eh_frame_entry_info *last = sec_info->entries + sec_info->entry_count;
    while (next < last && next->removed) next++;
    // A symbol at the start of a dropped entry moves to the next entry that stays, or to the end
    // of the section when none follows.
    shift = next < last ? static_cast<std::int64_t>(next->new_offset) - e->offset
                        : static_cast<std::int64_t>(sec->size) - e->offset;
  }
  if (e->is_cie) {
    std::int64_t x = e->add_augmentation_size + e->u.cie.add_fde_encoding;
    // Nine bytes (length, id, version) precede the string. For a kept CIE with aug_string_length
    // 1, aug_data_length 3 and x 2, string_end is 10: k 10 gains nothing, 11 to 13 gain 2, and 14
    // onwards gains 4.
    std::int64_t string_end = 9 + e->u.cie.aug_string_length;
    if (x > 0 && k > string_end) {
      shift += x;
      if (k > string_end + e->u.cie.aug_data_length) shift += x;
    }
  }
  return shift;
}

// Must run once per symbol and after the section is edited: it replaces the value it starts from,
// so a second run would shift an already moved symbol again.
bool elf_adjust_symbol_in_eh_frame(elf_link_hash_entry *h, void *) {
  oxl_link_hash_entry *root = &h->link_entry;
  if (root->kind != OXL_LINK_DEFINED && root->kind != OXL_LINK_DEFWEAK) return true;
  asection *sec = root->ref.section;
  if (sec == nullptr || sec->edit_kind != SEC_EDIT_EH_FRAME) return true;
  root->val.value += static_cast<oxl_vma>(eh_frame_offset_shift(root->val.value, sec));
  return true;
}

oxl_vma _oxl_elf_eh_frame_output_offset(oxl *, oxl_link_info *, asection *sec, oxl_vma offset) {
  // A section parsed (for garbage collection) but never edited keeps its
  // bytes where they are.
  eh_frame_section_info *sec_info = eh_frame_layout_of(sec);
  if (sec_info == nullptr) return offset;
  // Offsets at or past the old end keep their distance from the end: with rawsize 100 and size 80,
  // offset 104 becomes 84.
  if (offset >= sec->rawsize) return offset + sec->size - sec->rawsize;
  const eh_frame_entry_info *e = nullptr;
  std::uint32_t lo = 0, hi = sec_info->entry_count;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    const eh_frame_entry_info &m = sec_info->entries[mid];
    if (offset < m.offset) hi = mid;
    else if (offset >= static_cast<oxl_vma>(m.offset) + m.size) lo = mid + 1;
    else {
      e = &m;
      break;
    }
  }
  if (e == nullptr) {
    // An offset between entries (in trailing padding): it goes with the
    // entry before it.
    _oxl_report_assertion("elf-eh-frame.c", 1783);
    e = entry_at_or_before(sec_info, offset);
  }
  // -1 says that the entry is gone. The -2 results below mark fields that become pc-relative and
  // so need no run-time relocation.
  if (e->removed) return static_cast<oxl_vma>(-1);
  // For the first 8 bytes of an entry this wraps to a huge value, so at_field must be tested
  // before field is used.
  oxl_vma field = offset - e->offset - 8;
  bool at_field = offset >= static_cast<oxl_vma>(e->offset) + 8;
  if (at_field) {
    if (e->is_cie && e->u.cie.make_personality_relative && field == e->u.cie.personality_offset)
      return static_cast<oxl_vma>(-2);
    if (!e->is_cie && e->make_relative && field == 0) return static_cast<oxl_vma>(-2);
    // The LSDA choice is stored in the CIE the FDE is written against, which after merging may
    // belong to another input.
    if (!e->is_cie && e->link.cie != nullptr && e->link.cie->u.cie.make_lsda_relative &&
        field == e->lsda_offset)
      return static_cast<oxl_vma>(-2);
    // Slot 0 is the count, so operands start at slot 1. The test against the first operand relies
    // on the offsets being in rising order.
    if (e->make_relative && e->set_loc_offsets != nullptr && e->set_loc_offsets[0] != 0 &&
        field >= e->set_loc_offsets[1])
      for (std::uint32_t i = 1; i <= e->set_loc_offsets[0]; i++)
        if (field == e->set_loc_offsets[i]) return static_cast<oxl_vma>(-2);
  }
  oxl_vma extra = e->is_cie ? 2u * (e->add_augmentation_size + e->u.cie.add_fde_encoding)
                            : e->add_augmentation_size;
  // The added bytes are counted in full, wherever the offset lies in the entry. A CIE moved from
  // 0x40 to 0x30 with both flags gains 4, so 0x52 becomes 0x46.
  return offset + e->new_offset - e->offset + extra;
}

// Must follow the editing of all .eh_frame sections, which counts the FDEs and may still cancel
// the table. False means that there is no header to size.
bool _oxl_elf_size_eh_frame_hdr(oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (hdr == nullptr) return false;
  // Merging is over by now, so the table and its record copies are freed; the entries themselves
  // belong to the sections and stay.
  if (!hdr->is_compact && hdr->dwarf.cie_table != nullptr) {
    open_hash_destroy(hdr->dwarf.cie_table);
    hdr->dwarf.cie_table = nullptr;
  }
  if (info->eh_frame_hdr_kind == 0 || info->output_kind == OXL_OUTPUT_RELOCATABLE || hdr->hdr_section == nullptr)
    return false;
  asection *sec = hdr->hdr_section;
  sec->size = 8;
  // The table form has 12 bytes in front and 8 per FDE: three FDEs give 36 bytes.
  if (!hdr->is_compact && hdr->dwarf.table_wanted) sec->size = 12 + 8 * static_cast<oxl_size_type>(hdr->dwarf.fde_count);
  // The program headers of the output give this section its own segment.
  if (info->output_handle != nullptr && elf_data(info->output_handle)->output_state != nullptr)
    elf_data(info->output_handle)->output_state->eh_frame_hdr = sec;
  return true;
}

bool _oxl_elf_has_eh_frame_input(oxl_link_info *info) {
  asection *out = info->output_handle == nullptr ? nullptr : oxl_find_section(info->output_handle, ".eh_frame");
  if (out == nullptr) return false;
  // Eight bytes or fewer cannot hold a CIE or FDE, so a section with just a 4-byte terminator does
  // not count.
  for (asection *in = out->map_head; in != nullptr; in = in->map_head)
    if (in->size > 8) return true;
  return false;
}

bool _oxl_elf_has_eh_frame_entry_input(oxl_link_info *info) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next)
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
      if (std::strcmp(sec->name, ".eh_frame_entry") != 0 && !elf_section_is_discarded(sec)) return true;
  return false;
}

// Has to run before the sections are edited: it turns table_wanted on, and
// _oxl_elf_edit_eh_frame_section may then turn it off. False is returned only when the symbol
// cannot be added.
bool _oxl_elf_decide_eh_frame_hdr(oxl_link_info *info) {
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(info);
  if (hdr == nullptr || hdr->hdr_section == nullptr) return true;
  asection *sec = hdr->hdr_section;
  bool drop = elf_section_is_discarded(sec) || info->eh_frame_hdr_kind == 0 ||
              (info->eh_frame_hdr_kind == 1 && !_oxl_elf_has_eh_frame_input(info)) ||
              (info->eh_frame_hdr_kind == 2 && !_oxl_elf_has_eh_frame_entry_input(info));
  if (drop) {
    sec->flags |= SEC_OMIT_FROM_OUTPUT;
    // With hdr_section cleared, _oxl_elf_size_eh_frame_hdr and _oxl_elf_fixup_eh_frame_hdr see no
    // header and leave it alone.
    hdr->hdr_section = nullptr;
    return true;
  }
  oxl_link_hash_entry *entry = nullptr;
  // The symbol marks the start of the header, so code in the output can find it without the
  // program headers. It is hidden and made local to stay out of the dynamic symbols.
  if (!_oxl_generic_link_add_one_symbol(info, info->output_handle, "__GNU_EH_FRAME_HDR", SYM_LOCAL, sec, 0,
                                        nullptr, false, false, &entry))
    return false;
  elf_link_hash_entry *h = elf_entry(entry);
  h->elf_other = 2;  // hidden
  h->def_by_object = 1;
  const elf_backend_data *bed = elf_backend_of(info->output_handle);
  if (bed->symbol_make_local != nullptr) bed->symbol_make_local(info, h, true);
  // is_compact is set when the first .eh_frame_entry section is collected, so that scan has to
  // come earlier for the compact form to go without a table.
  if (!hdr->is_compact) hdr->dwarf.table_wanted = true;
  return true;
}
