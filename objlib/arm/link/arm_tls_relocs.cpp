// ARM thread-local storage relocations in a final link: the GOT entries of
// the general-dynamic, initial-exec and local-dynamic models and the TLS
// descriptors, each written once with the dynamic relocations the loader
// needs; local-exec and module-relative values; calls to the TLS
// trampoline; and the rewriting of descriptor sequences into initial- or
// local-exec code outside shared libraries.
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {


// The start of the output's TLS segment: what module-relative offsets
// count from.
oxl_vma dtpoff_base(const elf32_arm_link_state *table) {
  return table->elf.tls_section != nullptr ? table->elf.tls_section->vma : 0;
}

// The offset of an address from the thread pointer: the TLS block follows
// the 8-byte thread control block, aligned as the segment is.
oxl_vma tpoff(const elf32_arm_link_state *table, oxl_vma address) {
  const asection *tls = table->elf.tls_section;
  if (tls == nullptr) return 0;
  const oxl_vma align = oxl_vma{1} << (tls->alignment_power < 32 ? tls->alignment_power : 31);
  const oxl_vma tcb = (8 + align - 1) & ~(align - 1);
  return address - tls->vma + tcb;
}

// What a GOT-based TLS relocation knows of its symbol.
struct tls_symbol {
  std::uint64_t *got_offset;        // bit 0: the entries are written
  std::uint64_t desc_offset;        // in .got.plt after the jump table
  unsigned kind;                    // GOT_TLS_* bits
  std::int64_t indx;                // dynamic symbol of the relocations, 0 none
};

oxl_reloc_status_type find_tls_symbol(arm_reloc_state &s, tls_symbol *out) {
  const arm_reloc_request &r = *s.req;
  oxl_link_info *info = r.info;
  elf_link_hash_entry *h = r.h;
  out->indx = 0;
  if (h != nullptr) {
    const bool pic = arm_output_is_pic(info);
    if (s.table->elf.dynamic_sections_made && (pic || !h->made_local) && (h->dynsym_index != -1 || h->made_local) &&
        (!pic || !_oxl_elf_symbol_resolves_locally(h, info, false)) && h->dynsym_index > 0) {
      out->indx = h->dynsym_index;
      *r.unresolved = false;
    }
    elf32_arm_link_entry *eh = elf32_arm_entry(h);
    out->got_offset = &h->got_use.offset;
    out->desc_offset = eh->tlsdesc_got_offset;
    out->kind = eh->got_tls_kind;
    return OXL_RS_DONE;
  }
  elf32_arm_file_data *data = elf32_arm_data(r.input);
  std::uint64_t *local_got = elf_data(r.input)->local_got_offsets;
  if (local_got == nullptr || data->local_got_tls_kinds == nullptr || data->local_tlsdesc_got_offsets == nullptr) {
    OXL_ASSERTION_FAILED();
    return OXL_RS_UNSUPPORTED;
  }
  const std::uint64_t index = r.rel->r_info >> 8;
  if (index >= data->local_symbol_count) {
    _oxl_emit_message("%pB: expected symbol index in range 0..%lu but found local symbol with index %lu", r.input,
                      static_cast<unsigned long>(data->local_symbol_count), static_cast<unsigned long>(index));
    return OXL_RS_UNSUPPORTED;
  }
  out->got_offset = &local_got[index];
  out->desc_offset = data->local_tlsdesc_got_offsets[index];
  out->kind = data->local_got_tls_kinds[index];
  return OXL_RS_DONE;
}

// The GOT words and dynamic relocations of one symbol, written on its
// first relocation.
struct got_writer {
  arm_reloc_state &s;
  asection *got;

  bool put(std::uint64_t offset, std::uint32_t value) {
    return arm_put_linker_word(s.req->output, got, offset, value);
  }
  // A dynamic relocation of the GOT word at `offset`; REL keeps its addend
  // in the word.
  bool reloc(std::uint64_t offset, std::int64_t indx, unsigned type, std::uint32_t addend) {
    Elf_Internal_Rela rel{elf_output_address(got) + offset, (static_cast<std::uint64_t>(indx) << 8) | type, addend};
    if (s.table->uses_rel && !put(offset, addend)) return false;
    return elf32_arm_add_dynreloc(s.req->output, s.req->info, s.table->elf.got_reloc_section, &rel);
  }
};

// The TLS descriptor of a symbol in .got.plt with its R_ARM_TLS_DESC
// relocation at the next TLS slot of the PLT's relocation section.
bool write_descriptor(arm_reloc_state &s, const tls_symbol &sym, oxl_vma tls_value) {
  const arm_reloc_request &r = *s.req;
  elf32_arm_link_state *table = s.table;
  asection *gotplt = table->elf.got_plt_section;
  asection *srel = table->elf.plt_reloc_section;
  const std::uint64_t at = table->tlsdesc_jump_table_bytes + sym.desc_offset;
  if (gotplt == nullptr || gotplt->contents == nullptr || !oxl_range_within(at, 8, gotplt->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  const std::uint64_t entry = table->uses_rel ? 8 : 12;
  const std::uint64_t slot = table->tlsdesc_next_index * entry;
  if (srel == nullptr || srel->contents == nullptr || table->tlsdesc_next_index > srel->size / entry ||
      !oxl_range_within(slot, entry, srel->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  Elf_Internal_Rela rel{elf_output_address(gotplt) + at, (static_cast<std::uint64_t>(sym.indx) << 8) | R_ARM_TLS_DESC,
                        0};
  if (table->uses_rel)
    elf32_rel_to_external(r.output, &rel, srel->contents + slot);
  else
    elf32_rela_to_external(r.output, &rel, srel->contents + slot);
  table->tlsdesc_next_index++;
  // A descriptor the loader resolves by symbol names it (lazily, with the
  // top bit set); one resolved here carries the variable's offset in its
  // module.
  std::uint32_t first;
  if (sym.indx == 0)
    first = static_cast<std::uint32_t>(tls_value);
  else if ((r.info->dt_flags & DF_BIND_NOW) != 0)
    first = 0;
  else
    first = 0x80000000u | static_cast<std::uint32_t>(sym.indx);
  r.output->xvec->put_32(first, gotplt->contents + at);
  r.output->xvec->put_32(0, gotplt->contents + at + 4);
  return true;
}

// The first relocation against a symbol writes its TLS GOT entries.
oxl_reloc_status_type write_tls_entries(arm_reloc_state &s, asection *got, const tls_symbol &sym) {
  const arm_reloc_request &r = *s.req;
  const elf_link_hash_entry *h = r.h;
  const bool shared = r.info->output_kind == OXL_OUTPUT_SHARED;
  const oxl_vma value = s.v.S - dtpoff_base(s.table);
  const bool need_relocs = (shared || sym.indx != 0) &&
                           (h == nullptr || (elf_visibility(h) == STV_DEFAULT && !arm_reloc_resolved_to_zero(s)) ||
                            h->link_entry.kind != OXL_LINK_UNDEFWEAK);
  if (need_relocs && s.table->elf.got_reloc_section == nullptr) {
    OXL_ASSERTION_FAILED();
    return OXL_RS_UNSUPPORTED;
  }
  got_writer w{s, got};
  std::uint64_t cur = *sym.got_offset;
  if ((sym.kind & GOT_TLS_GDESC) != 0) {
    OXL_ASSERT(shared || (h != nullptr && h->link_entry.kind == OXL_LINK_UNDEFWEAK));
    if (!write_descriptor(s, sym, value)) return OXL_RS_UNSUPPORTED;
  }
  if ((sym.kind & GOT_TLS_GD) != 0) {
    bool ok;
    if (need_relocs) {
      ok = w.reloc(cur, sym.indx, R_ARM_TLS_DTPMOD32, 0) &&
           (sym.indx == 0 ? w.put(cur + 4, static_cast<std::uint32_t>(value))
                          : w.reloc(cur + 4, sym.indx, R_ARM_TLS_DTPOFF32, 0));
    } else {
      // Module 1 is the executable itself.
      ok = w.put(cur, 1) && w.put(cur + 4, static_cast<std::uint32_t>(value));
    }
    if (!ok) return OXL_RS_UNSUPPORTED;
    cur += 8;
  }
  if ((sym.kind & GOT_TLS_IE) != 0) {
    const bool ok = need_relocs
                        ? w.reloc(cur, sym.indx, R_ARM_TLS_TPOFF32,
                                  sym.indx == 0 ? static_cast<std::uint32_t>(value) : 0)
                        : w.put(cur, static_cast<std::uint32_t>(tpoff(s.table, s.v.S)));
    if (!ok) return OXL_RS_UNSUPPORTED;
  }
  *sym.got_offset |= 1;
  return OXL_RS_DONE;
}

// R_ARM_TLS_CALL and R_ARM_THM_TLS_CALL kept in a shared library: a call
// to the TLS trampoline, or to the stub that reaches it.
oxl_reloc_status_type relocate_trampoline_call(arm_reloc_state &s, unsigned own_type) {
  const arm_reloc_request &r = *s.req;
  asection *plt = s.table->elf.plt_section;
  if (plt == nullptr) {
    OXL_ASSERTION_FAILED();
    return OXL_RS_UNSUPPORTED;
  }
  oxl_vma D = arm_tls_trampoline_address(s.table);
  arm_st_branch_type branch_type = BRANCH_TARGET_ARM;
  const arm_stub_entry *stub = nullptr;
  const elf32_arm_stub_type kind =
      arm_select_stub_kind(r.info, r.section, r.rel, STT_FUNC, &branch_type, nullptr, D, plt, r.input, arm_reloc_symbol_name(r));
  if (kind != STUB_NONE) stub = arm_find_stub_for_reloc(r.section, plt, nullptr, r.rel, s.table, kind);
  if (stub != nullptr) D = elf_output_address(stub->home_section) + stub->home_offset;
  if (own_type == R_ARM_TLS_CALL)
    return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                         ((D - s.v.P - 8) >> 2) & 0xffffff, r.rel->r_addend);
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  std::int64_t o = static_cast<std::int64_t>(D - (s.v.P + 4));
  std::uint32_t lower;
  if (stub != nullptr && arm_is_thumb_stub_kind(stub->kind)) {
    lower = 0xd000;   // BL
  } else {
    lower = 0xc000;   // BLX
    o = (o + 2) & ~std::int64_t{2};
  }
  const std::uint32_t neg = o < 0 ? 1 : 0;
  const std::uint32_t bits = static_cast<std::uint32_t>(o);
  const std::uint32_t upper = 0xf000 | ((bits >> 12) & 0x3ff) | (neg << 10);
  lower |= (((~bits >> 23) & 1) ^ neg) << 13;
  lower |= (((~bits >> 22) & 1) ^ neg) << 11;
  lower |= (bits >> 1) & 0x7ff;
  s.field.write16(upper, 0);
  s.field.write16(lower, 2);
  return OXL_RS_DONE;
}

// R_ARM_TLS_GOTDESC: the distance to the descriptor, seen from the
// instruction that adds the PC to it, which the field's own addend locates.
oxl_reloc_status_type relocate_gotdesc(arm_reloc_state &s, oxl_vma descriptor) {
  const arm_reloc_request &r = *s.req;
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  const std::uint32_t d = s.field.read32();
  const oxl_vma distance = static_cast<oxl_vma>(static_cast<std::int64_t>(static_cast<std::int32_t>(d & ~1u)));
  arm_reloc_field insn_field = s.field;
  insn_field.offset = r.rel->r_offset - distance;
  const bool thumb = (d & 1) != 0;
  std::int64_t k;
  std::uint32_t insn;
  if (thumb) {
    if (!insn_field.holds(2)) return OXL_RS_OUTSIDE_SECTION;
    insn = insn_field.read16();
    if ((insn & 0xf000) == 0xf000 || (insn & 0xf800) == 0xe800) {
      if (!insn_field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
      insn = insn_field.read_thumb32();
    }
    if ((insn & 0xf800c000u) == 0xf000c000u)
      k = -6;
    else if ((insn & 0xffffff00u) == 0x4400)
      k = -5;
    else
      k = 0;
  } else {
    if (!insn_field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
    insn = insn_field.read32();
    const std::uint32_t top = insn >> 24;
    k = top == 0xeb || top == 0xfa ? -4 : top == 0xe0 ? -8 : 0;
  }
  if (k == 0) {
    _oxl_emit_message("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC", r.input,
                      r.section, static_cast<unsigned long>(r.rel->r_offset), thumb ? "Thumb" : "ARM",
                      static_cast<unsigned long>(insn));
    return OXL_RS_UNSUPPORTED;
  }
  const oxl_vma value = static_cast<oxl_vma>(k) + descriptor - s.v.P + s.table->tlsdesc_jump_table_bytes;
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset, value,
                                       r.rel->r_addend);
}

// The GOT-based models, descriptors and trampoline calls.
oxl_reloc_status_type relocate_got_tls(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  asection *got = s.table->elf.got_section;
  if (got == nullptr) {
    OXL_ASSERTION_FAILED();
    return OXL_RS_UNSUPPORTED;
  }
  tls_symbol sym{};
  oxl_reloc_status_type status = find_tls_symbol(s, &sym);
  if (status != OXL_RS_DONE) return status;
  const unsigned own_type = r.howto->reloc_number;
  // A descriptor sequence turned into initial-exec code reads the
  // initial-exec word, which follows the general-dynamic pair when the
  // symbol has one.
  if (own_type != s.type) sym.kind = static_cast<unsigned>((sym.kind & GOT_TLS_GD) | GOT_TLS_IE);
  OXL_ASSERT(sym.kind != GOT_UNKNOWN);

  const std::uint64_t got_offset = *sym.got_offset & ~std::uint64_t{1};
  if ((*sym.got_offset & 1) == 0) {
    status = write_tls_entries(s, got, sym);
    if (status != OXL_RS_DONE) return status;
  }

  // A descriptor relocation always means the descriptor, even when the
  // symbol also has a general-dynamic pair; other relocations of such a
  // symbol find the initial-exec word after that pair.
  const bool descriptor = arm_is_tls_descriptor_type(s.type) && (sym.kind & GOT_TLS_GDESC) != 0;
  std::uint64_t off;
  if (descriptor)
    off = sym.desc_offset;
  else if ((sym.kind & GOT_TLS_GD) != 0 && s.type != R_ARM_TLS_GD32 && s.type != R_ARM_TLS_GD32_FDPIC)
    off = got_offset + 8;
  else if ((sym.kind & GOT_TLS_GDESC) != 0)
    off = sym.desc_offset;
  else
    off = got_offset;

  if (own_type == R_ARM_TLS_CALL || own_type == R_ARM_THM_TLS_CALL) return relocate_trampoline_call(s, own_type);
  if (s.type == R_ARM_TLS_GOTDESC && (sym.kind & GOT_TLS_GDESC) != 0) {
    if (s.table->elf.got_plt_section == nullptr) {
      OXL_ASSERTION_FAILED();
      return OXL_RS_UNSUPPORTED;
    }
    return relocate_gotdesc(s, elf_output_address(s.table->elf.got_plt_section) + off);
  }
  if (s.table->fdpic && (s.type == R_ARM_TLS_GD32_FDPIC || s.type == R_ARM_TLS_IE32_FDPIC)) {
    if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
    r.output->xvec->put_32(got->output_offset + off, r.contents + r.rel->r_offset);
    return OXL_RS_DONE;
  }
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                       elf_output_address(got) + off - s.v.P, r.rel->r_addend);
}

// The one module/offset pair all local-dynamic references share.
oxl_reloc_status_type relocate_ldm(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  elf32_arm_link_state *table = s.table;
  asection *got = table->elf.got_section;
  if (got == nullptr || table->tls_ldm_got < 0) {
    _oxl_emit_message("%pB: internal error: %s", r.input, "local-dynamic TLS reference without a GOT entry");
    return OXL_RS_UNSUPPORTED;
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(table->tls_ldm_got) & ~std::uint64_t{1};
  if ((table->tls_ldm_got & 1) == 0) {
    got_writer w{s, got};
    bool ok;
    if (r.info->output_kind != OXL_OUTPUT_SHARED) {
      ok = w.put(offset, 1);
    } else if (table->elf.got_reloc_section == nullptr) {
      _oxl_emit_message("%pB: internal error: %s", r.input, "local-dynamic TLS reference without GOT relocations");
      ok = false;
    } else {
      ok = w.reloc(offset, 0, R_ARM_TLS_DTPMOD32, 0);
    }
    if (!ok) return OXL_RS_UNSUPPORTED;
    table->tls_ldm_got |= 1;
  }
  if (s.type == R_ARM_TLS_LDM32_FDPIC) {
    if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
    r.output->xvec->put_32(got->output_offset + offset, r.contents + r.rel->r_offset);
    return OXL_RS_DONE;
  }
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                       elf_output_address(got) + offset - s.v.P, r.rel->r_addend);
}

// The instruction a descriptor sequence relocation marks, for the message
// that names it.
std::uint32_t shown_instruction(const arm_reloc_field &field, bool thumb) {
  if (!thumb) return field.read32();
  const std::uint32_t first = field.read16();
  if (((first & 0xf000) == 0xf000 || (first & 0xf800) == 0xe800) && field.holds(4)) return field.read_thumb32();
  return first;
}

oxl_reloc_status_type unexpected_sequence(const oxl *input, const asection *section, const Elf_Internal_Rela *rel,
                                          const arm_reloc_field &field, bool thumb) {
  _oxl_emit_message("%pB(%pA+%#lx): unexpected %s instruction '%#lx' in TLS trampoline", input, section,
                    static_cast<unsigned long>(rel->r_offset), thumb ? "Thumb" : "ARM",
                    static_cast<unsigned long>(shown_instruction(field, thumb)));
  return OXL_RS_UNSUPPORTED;
}

}  // namespace

oxl_vma arm_tls_trampoline_address(const elf32_arm_link_state *table) {
  const asection *plt = table->elf.plt_section;
  return plt == nullptr ? 0 : elf_output_address(plt) + table->tls_trampoline_offset;
}

oxl_reloc_status_type arm_relocate_tls(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  switch (s.type) {
    case R_ARM_TLS_LDM32:
    case R_ARM_TLS_LDM32_FDPIC:
      return relocate_ldm(s);
    case R_ARM_TLS_LDO32:
      return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                           s.v.S - dtpoff_base(s.table), r.rel->r_addend);
    case R_ARM_TLS_LE32:
      if (r.info->output_kind == OXL_OUTPUT_SHARED) {
        _oxl_emit_message("%pB(%pA+%#lx): %s relocation not permitted in shared object", r.input, r.section,
                          static_cast<unsigned long>(r.rel->r_offset), s.howto->reloc_name);
        return OXL_RS_UNSUPPORTED;
      }
      return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset,
                                           tpoff(s.table, s.v.S), r.rel->r_addend);
    default:
      return relocate_got_tls(s);
  }
}

oxl_reloc_status_type arm_relax_tls_sequence(oxl_link_info *info, oxl *input, asection *section, oxl_byte *contents,
                                             const Elf_Internal_Rela *rel, unsigned type, elf_link_hash_entry *h) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return OXL_RS_UNSUPPORTED;
  arm_reloc_field field{contents, oxl_section_readable_size(input, section), rel->r_offset,
                        input->xvec->byteorder == OXL_ENDIAN_BIG};
  const bool local = h == nullptr;
  const bool thumb = type == R_ARM_THM_TLS_CALL || type == R_ARM_THM_TLS_DESCSEQ;
  if (!field.holds(type == R_ARM_THM_TLS_DESCSEQ ? 2 : 4)) return OXL_RS_OUTSIDE_SECTION;
  switch (type) {
    case R_ARM_TLS_GOTDESC: {
      // The word becomes the addend of the initial- or local-exec value.
      const std::uint32_t word = field.read32();
      field.write32(local ? 0 : (word & 1) != 0 ? word - 5 : word - 8);
      return OXL_RS_PASS_ON;
    }
    case R_ARM_TLS_CALL:
      field.write32(local ? 0xe1a00000u : 0xe79f0000u);   // NOP, or LDR r0, [pc, r0]
      return OXL_RS_DONE;
    case R_ARM_THM_TLS_CALL:
      if (!local) {
        field.write16(0x4478, 0);   // ADD r0, pc
        field.write16(0x6800, 2);   // LDR r0, [r0]
      } else if (arm_target_has_thumb2(table)) {
        field.write16(0xf3af, 0);   // NOP.W
        field.write16(0x8000, 2);
      } else {
        field.write16(0xbf00, 0);
        field.write16(0xbf00, 2);
      }
      return OXL_RS_DONE;
    case R_ARM_TLS_DESCSEQ: {
      const std::uint32_t insn = field.read32();
      if ((insn & 0xffff0ff0u) == 0xe08f0000u) {           // ADD rX, pc, rY
        if (local) field.write32(0xe1a00000u | (insn & 0xf00f));
      } else if ((insn & 0xfff00fffu) == 0xe5900004u) {    // LDR rX, [rY, #4]
        field.write32(local ? 0xe1a00000u : insn & 0xfffff000u);
      } else if ((insn & 0xfffffff0u) == 0xe12fff30u) {    // BLX rX
        field.write32(local ? 0xe1a00000u : 0xe1a00000u | (insn & 0xf));
      } else {
        return unexpected_sequence(input, section, rel, field, thumb);
      }
      return OXL_RS_DONE;
    }
    case R_ARM_THM_TLS_DESCSEQ: {
      const std::uint32_t insn = field.read16();
      if ((insn & 0xff78) == 0x4478) {                     // ADD rX, pc
        if (local) field.write16(0x46c0);
      } else if ((insn & 0xffc0) == 0x6840) {              // LDR rX, [rY, #4]
        field.write16(local ? 0x46c0 : insn & 0xf83f);
      } else if ((insn & 0xff87) == 0x4780) {              // BLX rX
        field.write16(local ? 0x46c0 : 0x4600 | (insn & 0x78));
      } else {
        return unexpected_sequence(input, section, rel, field, thumb);
      }
      return OXL_RS_DONE;
    }
    default:
      return OXL_RS_UNSUPPORTED;
  }
}
