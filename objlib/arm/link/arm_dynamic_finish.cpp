// The last steps of an ARM dynamic link: each dynamic symbol's PLT entry,
// copy relocation and final ELF form, then the linker-made sections as a
// whole: the addresses .dynamic names, the PLT header of the variant, the
// TLS trampolines, the .got.plt header, the VxWorks unloaded PLT
// relocations and the closing FDPIC fix-up.
#include "objlib/arm/arm_reloc_types.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// All ones marks an offset that was never settled: the sizing leaves it in a PLT offset with no
// entry, and in the TLS trampoline offset until a place is chosen.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr unsigned STT_FUNC_TYPE = 2;
// The mask drops the condition (top four bits) and the register (low four), so the pattern matches
// a BX of every condition and register.
constexpr std::uint32_t kBxMask = 0x0ffffff0, kBxPattern = 0x012fff10;

namespace dt {
constexpr std::uint64_t INIT = 12, FINI = 13;
}  // namespace dt

// Words of a linker-made section, each stored only when it lies inside the
// section's contents.
struct section_words {
  const elf32_arm_link_state *htab;
  oxl *output;
  asection *sec;

  oxl_byte *at(std::uint64_t offset) const {
    // Testing offset against the size first keeps the subtraction from wrapping. With 20 bytes of
    // contents, offset 16 is the last one accepted; 17 leaves only three bytes and is reported.
    if (sec == nullptr || sec->contents == nullptr || offset > sec->size || sec->size - offset < 4) {
      OXL_ASSERTION_FAILED();
      return nullptr;
    }
    return sec->contents + offset;
  }
  // Code and data take separate paths because an ARM image may hold them in different byte orders:
  // BE8 keeps little-endian instructions beside big-endian data.
  void insn(std::uint64_t offset, std::uint32_t word) const {
    if (oxl_byte *p = at(offset)) arm_store_insn32(htab, output, word, p);
  }
  void data(std::uint64_t offset, std::uint32_t word) const {
    if (oxl_byte *p = at(offset)) output->xvec->put_32(word, p);
  }
  // A BX becomes MOV PC when the output must run on ARMv4 without BX.
  void branch(std::uint64_t offset, std::uint32_t word) const {
    // Condition and register survive the rewrite: BX r1, 0xe12fff11, becomes 0xe1a0f001, which is
    // MOV PC, r1.
    if (htab->v4bx_mode == 1 && (word & kBxMask) == kBxPattern) word = (word & 0xf000000f) | 0x01a0f000;
    insn(offset, word);
  }
};

std::uint32_t low32(oxl_vma v) { return static_cast<std::uint32_t>(v); }

// The value a DT_INIT or DT_FINI entry takes: a Thumb function's address
// carries bit 0, so the dynamic linker enters it in Thumb state.
std::uint64_t init_fini_value(oxl_link_info *info, const char *name, std::uint64_t value) {
  // Zero stays zero, since setting bit 0 would turn an absent function into address 1. A Thumb
  // function at 0x8000 yields 0x8001.
  if (value == 0 || name == nullptr) return value;
  oxl_link_hash_entry *found = oxl_find_link_symbol(info->link_symbols, name, false, false, true);
  if (found == nullptr) return value;
  return elf_entry(found)->target_extra == BRANCH_TARGET_THUMB ? value | 1 : value;
}

bool missing_section(const char *name) {
  _oxl_emit_message("could not find section %s", name);
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

// The entries of .dynamic whose values only the back end knows.
bool fill_dynamic_entries(oxl *output, oxl_link_info *info, elf32_arm_link_state *htab, asection *sdyn) {
  oxl *owner = htab->elf.dynamic_owner;
  const elf_link_global_state &e = htab->elf;
  if (sdyn->contents == nullptr) return true;
  // An ELF32 dynamic entry is a 4-byte tag and a 4-byte value; the bound keeps a trailing partial
  // entry from being read.
  for (std::uint64_t off = 0; off + 8 <= sdyn->size; off += 8) {
    elf_dyn_entry dyn;
    elf32_dyn_from_external(output, sdyn->contents + off, &dyn);
    std::uint64_t value = dyn.d_val;
    switch (dyn.d_tag) {
      case elf_link_tag::PLTRELSZ:
        OXL_ASSERT(e.plt_reloc_section != nullptr);
        if (e.plt_reloc_section != nullptr) value = e.plt_reloc_section->size;
        break;
      case elf_link_tag::PLTGOT: {
        asection *s = oxl_find_linker_made_section(owner, ".got.plt");
        if (s == nullptr) return missing_section(".got.plt");
        value = elf_output_address(s);
        break;
      }
      case elf_link_tag::JMPREL: {
        const char *name = htab->uses_rel ? ".rel.plt" : ".rela.plt";
        asection *s = oxl_find_linker_made_section(owner, name);
        if (s == nullptr) return missing_section(name);
        value = elf_output_address(s);
        break;
      }
      case dt::INIT: value = init_fini_value(info, info->init_function_name, value); break;
      case dt::FINI: value = init_fini_value(info, info->fini_function_name, value); break;
      // The sizing stored section-relative offsets for the descriptor trampoline and its GOT word,
      // so the output address of the section is added here, once layout is final.
      case elf_link_tag::TLSDESC_PLT:
        if (e.plt_section != nullptr) value = elf_output_address(e.plt_section) + e.tlsdesc_plt_offset;
        break;
      case elf_link_tag::TLSDESC_GOT:
        if (e.got_section != nullptr) value = elf_output_address(e.got_section) + e.tlsdesc_got_slot;
        break;
      default: {
        // The filler writes into its own copy, so that the entry below is
        // written back when its value changed.
        elf_dyn_entry filled = dyn;
        if (e.os_variant == kArmVxWorksVariant && vxworks_fill_tls_dynamic_tag(output, &filled))
          value = filled.d_val;
        break;
      }
    }
    if (value == dyn.d_val) continue;
    dyn.d_val = value;
    elf32_dyn_to_external(output, &dyn, sdyn->contents + off);
  }
  return true;
}

// Writes one REL or RELA record at slot INDEX of a relocation section.
void store_reloc_record(oxl *output, const elf32_arm_link_state *htab, asection *sreloc, std::uint64_t index,
                        const Elf_Internal_Rela &rel) {
  const std::uint64_t size = arm_reloc_record_bytes(htab);
  // Dividing the size gives the number of whole records: 24 bytes hold REL slots 0 to 2 (8 bytes
  // each) but RELA slots 0 and 1 (12 bytes each). An index past them is reported and nothing is
  // written.
  if (sreloc == nullptr || sreloc->contents == nullptr || index >= sreloc->size / size) {
    OXL_ASSERTION_FAILED();
    return;
  }
  if (htab->uses_rel)
    elf32_rel_to_external(output, &rel, sreloc->contents + index * size);
  else
    elf32_rela_to_external(output, &rel, sreloc->contents + index * size);
}

// Unlike the store, a slot outside the section raises no report here: *ok turns false and the
// record comes back zeroed, so the caller must test *ok before using it.
Elf_Internal_Rela read_reloc_record(oxl *output, const elf32_arm_link_state *htab, asection *sreloc,
                                    std::uint64_t index, bool *ok) {
  Elf_Internal_Rela rel{};
  const std::uint64_t size = arm_reloc_record_bytes(htab);
  *ok = sreloc != nullptr && sreloc->contents != nullptr && index < sreloc->size / size;
  if (!*ok) return rel;
  if (htab->uses_rel)
    elf32_rel_from_external(output, sreloc->contents + index * size, &rel);
  else
    elf32_rela_from_external(output, sreloc->contents + index * size, &rel);
  return rel;
}

// ELF32 packs the symbol index above an 8-bit type, so index 5 with R_ARM_ABS32 (2) gives 0x502. A
// null symbol gives index 0, the undefined symbol.
std::uint64_t symbol_abs32_info(const elf_link_hash_entry *h) {
  const std::int64_t index = h != nullptr ? h->output_symbol_index : 0;
  return (static_cast<std::uint64_t>(index) << 8) | R_ARM_ABS32;
}

void write_plt_header(oxl *output, elf32_arm_link_state *htab) {
  asection *plt = htab->elf.plt_section;
  const oxl_vma G = elf_output_address(htab->elf.got_plt_section);
  const oxl_vma P = elf_output_address(plt);
  const section_words w{htab, output, plt};
  if (htab->elf.os_variant == kArmNaClVariant) {
    // The header adds PC at offset 8, where it reads as P + 16. P + 16 + (G - P - 8) is G + 8, the
    // third word of .got.plt.
    arm_nacl_write_plt_header(htab, output, plt, low32(G - P - 8));
  } else if (htab->elf.os_variant == kArmVxWorksVariant) {
    // The load at offset 4 reads PC as 12 and so fetches the literal there, which is the absolute
    // GOT address. Being absolute, it needs a relocation of its own, and slot 0 of the unloaded
    // relocations belongs to it.
    w.insn(0, 0xe52dc008);
    w.insn(4, 0xe59fc000);
    w.insn(8, 0xe59cf008);
    w.data(12, low32(G));
    Elf_Internal_Rela rel{P + 12, symbol_abs32_info(htab->elf.got_symbol), 0};
    store_reloc_record(output, htab, htab->vxworks_unloaded_plt_relocs, 0, rel);
  } else if (arm_reloc_thumb_only(htab)) {
    // Each word packs two Thumb halfwords with the earlier one in the low half: 0xf8dfb500 is PUSH
    // {lr} (b500) followed by the first half of a 32-bit load (f8df).
    w.insn(0, 0xf8dfb500);
    w.insn(4, 0x44fee008);
    w.insn(8, 0xff08f85e);
    w.insn(12, low32(G - P - 12));
  } else {
    // The load at 4 fetches the literal at 16, and the ADD at 8 reads PC as P + 16, hence the 16
    // taken off. With P = 0x8000 and G = 0x10000 the literal is 0x7ff0, and 0x8010 + 0x7ff0 gives
    // G back. The last load jumps through G + 8 and leaves that address in lr.
    w.insn(0, 0xe52de004);
    w.insn(4, 0xe59fe004);
    w.insn(8, 0xe08fe00e);
    w.insn(12, 0xe5bef008);
    w.data(16, low32(G - P - 16));
  }
}

// The lazy TLS descriptor trampoline: loads the resolver from its GOT word
// and the address of .got.plt, both as offsets from the trampoline.
void write_tlsdesc_trampoline(oxl *output, elf32_arm_link_state *htab) {
  asection *plt = htab->elf.plt_section;
  const std::uint64_t at = htab->elf.tlsdesc_plt_offset;
  const oxl_vma P = elf_output_address(plt);
  const oxl_vma G = elf_output_address(htab->elf.got_plt_section);
  const oxl_vma got = elf_output_address(htab->elf.got_section);
  const section_words w{htab, output, plt};
  // PC reads 8 bytes ahead, which fixes both literals. The load at 12 sees PC as trampoline + 20
  // and the ADD at 16 sees trampoline + 24, so these are the amounts subtracted below. Moving an
  // instruction means changing its literal too. The eight words fill the 32 bytes the sizing
  // reserved.
  w.insn(at + 0, 0xe52d2004);
  w.insn(at + 4, 0xe59f200c);
  w.insn(at + 8, 0xe59f100c);
  w.insn(at + 12, 0xe79f2002);
  w.insn(at + 16, 0xe081100f);
  w.branch(at + 20, 0xe12fff12);
  w.data(at + 24, low32(got + htab->elf.tlsdesc_got_slot - P - at - 20));
  w.data(at + 28, low32(G - (P + at) - 24));
}

// The caller passes in r0 the descriptor's distance from its return address. Adding lr makes r0
// point at the descriptor, whose second word is the function to enter. lr is left alone, so that
// function returns straight to the caller.
void write_tls_call_trampoline(oxl *output, elf32_arm_link_state *htab) {
  const std::uint64_t at = htab->tls_trampoline_offset;
  const section_words w{htab, output, htab->elf.plt_section};
  w.insn(at + 0, 0xe08e0000);
  w.insn(at + 4, 0xe5901004);
  w.branch(at + 8, 0xe12fff11);
}

// Each VxWorks PLT entry's two unloaded relocations name the GOT and PLT
// symbols by their final .symtab indices, known only now.
void rewrite_vxworks_unloaded_relocs(oxl *output, elf32_arm_link_state *htab) {
  asection *plt = htab->elf.plt_section;
  // Guards both the division and the unsigned subtraction: a PLT no larger than its header has no
  // entries to rewrite.
  if (htab->plt_entry_bytes == 0 || plt->size <= htab->plt_header_bytes) return;
  const std::uint64_t entries = (plt->size - htab->plt_header_bytes) / htab->plt_entry_bytes;
  asection *sreloc = htab->vxworks_unloaded_plt_relocs;
  for (std::uint64_t k = 0; k < entries; k++) {
    const elf_link_hash_entry *names[2] = {htab->elf.got_symbol, htab->elf.plt_symbol};
    for (std::uint64_t j = 0; j < 2; j++) {
      bool ok = false;
      // Record 0 is the header's, so entry k owns records 2k + 1 and 2k + 2: entry 0 has 1 and 2,
      // entry 1 has 3 and 4. Only r_info is replaced; the offset and addend already stored are
      // kept.
      Elf_Internal_Rela rel = read_reloc_record(output, htab, sreloc, 2 * k + 1 + j, &ok);
      // The entry count comes from the PLT's size, which can also include Thumb prefixes and TLS
      // trampolines, so it may exceed the entries that have records. The first missing slot ends
      // the walk.
      if (!ok) return;
      rel.r_info = symbol_abs32_info(names[j]);
      store_reloc_record(output, htab, sreloc, 2 * k + 1 + j, rel);
    }
  }
}

void set_output_entsize(oxl *output, asection *sec) {
  // The entry size belongs to the output section's header, so a section that was not placed in
  // this output is passed over.
  if (sec == nullptr || sec->output_section == nullptr || sec->output_section->owner != output) return;
  if (elf_section_private *esd = elf_section_data(sec->output_section)) esd->own_header.sh_entsize = 4;
}

bool write_dynamic_sections(oxl *output, oxl_link_info *info, elf32_arm_link_state *htab, asection *sdyn) {
  asection *plt = htab->elf.plt_section;
  OXL_ASSERT(plt != nullptr && sdyn != nullptr && htab->elf.got_plt_section != nullptr);
  if (sdyn != nullptr && !fill_dynamic_entries(output, info, htab, sdyn)) return false;
  if (plt == nullptr) return true;
  if (plt->size != 0 && htab->plt_header_bytes != 0 && htab->elf.got_plt_section != nullptr)
    write_plt_header(output, htab);
  set_output_entsize(output, plt);
  // Offset 0 means there is no lazy trampoline; the sizing clears it when the link binds
  // everything at load.
  if (htab->elf.tlsdesc_plt_offset != 0) write_tlsdesc_trampoline(output, htab);
  if (htab->tls_trampoline_offset != 0 && htab->tls_trampoline_offset != kNone)
    write_tls_call_trampoline(output, htab);
  const bool pic = arm_output_is_pic(info);
  if (htab->elf.os_variant == kArmVxWorksVariant && !pic && plt->size != 0)
    rewrite_vxworks_unloaded_relocs(output, htab);
  return true;
}

}  // namespace

void arm_nacl_write_plt_header(elf32_arm_link_state *htab, oxl *output, asection *plt, std::uint32_t d) {
  // The tail masks r12 before each use: 0xe3ccc103 clears the top two bits ahead of a load, and
  // 0xe3ccc13f clears those and the low four ahead of a branch, giving a 16-byte aligned target.
  // With the two words before it, it makes up the 64-byte header.
  static constexpr std::uint32_t kTail[14] = {0xe08cc00f, 0xe52dc008, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f,
                                             0xe12fff1c, 0xe320f000, 0xe320f000, 0xe320f000, 0xe50dc004,
                                             0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c};
  const section_words w{htab, output, plt};
  // MOVW and MOVT each carry 16 bits split into a 4-bit and a 12-bit field. For d = 0x12345678
  // they become 0xe305c678 and 0xe341c234, which together load d into r12.
  w.insn(0, 0xe300c000 | ((d << 4) & 0xf0000) | (d & 0xfff));
  w.insn(4, 0xe340c000 | ((d >> 12) & 0xf0000) | ((d >> 16) & 0xfff));
  for (std::uint64_t i = 0; i < 14; i++) w.insn(8 + 4 * i, kTail[i]);
}

// Called per symbol with *sym holding the ELF form about to be output. The PLT part comes first,
// and the edits to *sym depend on who defines the symbol and whether its entry is in the IPLT.
bool elf32_arm_complete_dynamic_symbol(oxl *output, oxl_link_info *info, elf_link_hash_entry *h,
                                       Elf_Internal_Sym *sym) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  elf32_arm_link_entry *eh = elf32_arm_entry(h);

  if (h->plt_use.offset != kNone) {
    if (!eh->in_iplt) {
      OXL_ASSERT(h->dynsym_index != -1);
      // The writer works on a gathered copy of the symbol's PLT facts. Only the GOT offset is
      // carried back to the symbol; the reference counts are just inputs.
      arm_plt_info record{eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, eh->plt_got_offset};
      if (!elf32_arm_write_plt_entry(output, info, &h->plt_use, &record, h->dynsym_index, 0)) return false;
      eh->plt_got_offset = record.plt_got_offset;
    }
    if (!h->def_by_object) {
      // The dynamic linker resolves the symbol elsewhere; a non-zero value
      // would make the PLT entry the symbol's address for everyone, which
      // only a program that compares the address needs.
      sym->st_shndx = 0;
      if (!(h->strong_ref_by_object && h->address_equality_needed)) sym->st_value = 0;
    } else if (eh->in_iplt && eh->plt_noncall_refs != 0) {
      asection *iplt = htab->elf.iplt_section;
      if (iplt != nullptr && iplt->output_section != nullptr) {
        // An indirect function whose address is taken must have one address everywhere, so the
        // symbol becomes a plain ARM function at its IPLT entry. The binding in the high four bits
        // is kept.
        sym->st_info = static_cast<unsigned char>((sym->st_info & 0xf0) | STT_FUNC_TYPE);
        sym->st_target_internal = BRANCH_TARGET_ARM;
        sym->st_shndx = _oxl_elf_section_index_of(output, iplt->output_section);
        // Bit 0 of the PLT offset is not part of the address and is masked off: 0x21 stands for
        // offset 0x20.
        sym->st_value = iplt->output_section->vma + (h->plt_use.offset & ~std::uint64_t{1}) + iplt->output_offset;
      }
    }
  }

  if (h->copy_reloc_needed) {
    const bool defined = h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
    OXL_ASSERT(h->dynsym_index != -1 && defined);
    asection *s = h->link_entry.ref.section;
    if (defined && s != nullptr && s->output_section != nullptr) {
      Elf_Internal_Rela rel{s->output_section->vma + s->output_offset + h->link_entry.val.value,
                            (static_cast<std::uint64_t>(h->dynsym_index) << 8) | R_ARM_COPY, 0};
      // Copied variables live in one of two sections, each with its own relocation section, and
      // the record has to go where the sizing reserved room for it.
      asection *sreloc = s == htab->elf.relro_copy_section ? htab->elf.relro_copy_reloc_section
                                                           : htab->elf.dynbss_reloc_section;
      elf32_arm_add_dynreloc(output, info, sreloc, &rel);
    }
  }

  // FDPIC and VxWorks keep the GOT symbol tied to its section. Under FDPIC the segments load at
  // independent addresses, so an absolute value would not follow the GOT.
  if (h == htab->elf.dynamic_symbol || (!htab->fdpic && htab->elf.os_variant != kArmVxWorksVariant &&
                                        h == htab->elf.got_symbol))
    sym->st_shndx = SHN_ABS;
  return true;
}

bool elf32_arm_complete_dynamic_sections(oxl *output, oxl_link_info *info, oxl_byte *) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  asection *gotplt = htab->elf.got_plt_section;
  // A .got.plt whose output is the absolute section has been discarded, so none of the addresses
  // derived from it would mean anything.
  if (gotplt != nullptr && gotplt->output_section != nullptr && oxl_is_abs_section(gotplt->output_section))
    return false;
  oxl *owner = htab->elf.dynamic_owner;
  asection *sdyn = owner != nullptr ? oxl_find_linker_made_section(owner, ".dynamic") : nullptr;
  if (htab->elf.dynamic_sections_made && !write_dynamic_sections(output, info, htab, sdyn)) return false;

  asection *iplt = htab->elf.iplt_section;
  // The IPLT has its own header in a NaCl link, for which the sizing set aside room ahead of the
  // first entry. It is written with a zero displacement.
  if (htab->elf.os_variant == kArmNaClVariant && iplt != nullptr && iplt->size != 0)
    arm_nacl_write_plt_header(htab, output, iplt, 0);

  if (gotplt != nullptr) {
    if (gotplt->size != 0) {
      const section_words w{htab, output, gotplt};
      // The first GOT word holds the address of .dynamic, or 0 when there is none. The next two
      // start at zero for the dynamic linker to fill, and the ordinary PLT header jumps through
      // the one at offset 8.
      w.data(0, sdyn != nullptr ? low32(elf_output_address(sdyn)) : 0);
      w.data(4, 0);
      w.data(8, 0);
    }
    set_output_entsize(output, gotplt);
  }

  asection *rofixup = htab->rofixup_section;
  if (htab->fdpic && rofixup != nullptr) {
    const elf_link_hash_entry *got = htab->elf.got_symbol;
    const asection *def = got != nullptr ? got->link_entry.ref.section : nullptr;
    const oxl_vma address = def != nullptr ? elf_output_address(def) + got->link_entry.val.value : 0;
    // This must be the last fix-up appended, because the FDPIC loader takes the final word of
    // .rofixup as the GOT address. The sizing reserved one extra word for it, after which count
    // and size must agree: 5 fix-ups for 20 bytes.
    arm_append_rofixup(output, rofixup, address);
    OXL_ASSERT(rofixup->size == 4 * rofixup->reloc_count);
  }
  return true;
}
