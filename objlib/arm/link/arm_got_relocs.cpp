// ARM GOT and FDPIC function-descriptor relocations in a final link: the
// GOT entry of a symbol, written the first time a relocation reaches it
// with the dynamic relocation or .rofixup word the loader needs; FDPIC
// descriptors and the GOT words that point at them.
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

constexpr unsigned STT_GNU_IFUNC_TYPE = 10;
constexpr std::uint64_t kUnset = ~std::uint64_t{0};

bool resolves_locally(elf_link_hash_entry *h, oxl_link_info *info) {
  return _oxl_elf_symbol_resolves_locally(h, info, false);
}

// The record of a GOT word: a dynamic relocation, a .rofixup entry
// (FDPIC executables) or nothing.
struct got_fixup {
  unsigned type = R_ARM_NONE;
  std::int64_t symbol = 0;
  bool rofixup = false;
};

// Writes a symbol's GOT word and records its fix-up.
bool settle_got_word(arm_reloc_state &s, asection *got, std::uint64_t off, const got_fixup &fixup,
                     oxl_vma addend) {
  const arm_reloc_request &r = *s.req;
  const bool has_reloc = fixup.type != R_ARM_NONE;
  if (addend != 0 && (s.table->uses_rel || !has_reloc)) {
    if (!arm_put_linker_word(r.output, got, off, static_cast<std::uint32_t>(addend))) return false;
    addend = 0;
  }
  const oxl_vma address = elf_output_address(got) + off;
  if (fixup.rofixup) return arm_append_rofixup(r.output, s.table->rofixup_section, address);
  if (!has_reloc) return true;
  Elf_Internal_Rela rel{address, (static_cast<std::uint64_t>(fixup.symbol) << 8) | fixup.type,
                        static_cast<std::int64_t>(addend)};
  return elf32_arm_add_dynreloc(r.output, r.info, s.table->elf.got_reloc_section, &rel);
}

// The address-only fix-up of a GOT word that holds a link-time address.
got_fixup address_fixup(const arm_reloc_state &s) {
  got_fixup fixup;
  if (s.dyn_sym_type == STT_GNU_IFUNC_TYPE)
    fixup.type = R_ARM_IRELATIVE;
  else if (arm_output_is_pic(s.req->info) && !arm_reloc_resolved_to_zero(s))
    fixup.type = R_ARM_RELATIVE;
  else
    fixup.rofixup = s.table->fdpic != 0;
  return fixup;
}

// The GOT offset of a global symbol, its entry written on first use.
bool global_got_offset(arm_reloc_state &s, asection *got, std::uint64_t *off_out) {
  const arm_reloc_request &r = *s.req;
  elf_link_hash_entry *h = r.h;
  const bool dyn = s.table->elf.dynamic_sections_made != 0;
  std::uint64_t off = h->got_use.offset;
  if (off == kUnset) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  if ((off & 1) != 0) {
    off &= ~std::uint64_t{1};
    if (dyn && !resolves_locally(h, r.info)) *r.unresolved = false;
    *off_out = off;
    return true;
  }
  got_fixup fixup;
  oxl_vma addend = 0;
  if ((h->dynsym_index != -1 || s.table->fdpic) && !resolves_locally(h, r.info)) {
    // The loader fills the word with the symbol's address.
    if (dyn) {
      fixup.type = R_ARM_GLOB_DAT;
      fixup.symbol = h->dynsym_index;
      *r.unresolved = false;
    }
  } else {
    addend = s.dyn_value;
    fixup = address_fixup(s);
  }
  if (!settle_got_word(s, got, off, fixup, addend)) return false;
  h->got_use.offset |= 1;
  *off_out = off;
  return true;
}

// The GOT offset of a local symbol, its entry written on first use.
bool local_got_offset(arm_reloc_state &s, asection *got, std::uint64_t *off_out) {
  const arm_reloc_request &r = *s.req;
  std::uint64_t *local_got = elf_data(r.input)->local_got_offsets;
  const std::uint64_t index = r.rel->r_info >> 8;
  if (local_got == nullptr || index >= elf32_arm_data(r.input)->local_symbol_count || local_got[index] == kUnset) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  std::uint64_t off = local_got[index];
  if ((off & 1) != 0) {
    *off_out = off & ~std::uint64_t{1};
    return true;
  }
  const got_fixup fixup = address_fixup(s);
  const bool has_reloc = fixup.type != R_ARM_NONE;
  if ((s.table->uses_rel || !has_reloc) && !arm_put_linker_word(r.output, got, off, static_cast<std::uint32_t>(s.dyn_value)))
    return false;
  const oxl_vma address = elf_output_address(got) + off;
  if (fixup.rofixup) {
    if (!arm_append_rofixup(r.output, s.table->rofixup_section, address)) return false;
  } else if (has_reloc) {
    const oxl_vma addend = s.table->uses_rel ? 0 : s.v.addend + s.dyn_value;
    Elf_Internal_Rela rel{address, fixup.type, static_cast<std::int64_t>(addend)};
    if (!elf32_arm_add_dynreloc(r.output, r.info, s.table->elf.got_reloc_section, &rel)) return false;
  }
  local_got[index] |= 1;
  *off_out = off;
  return true;
}

// The PLT GOT slot of a local indirect function, or NULL.
const arm_local_iplt_info *local_iplt_of(const arm_reloc_state &s) {
  const elf32_arm_file_data *data = elf32_arm_data(s.req->input);
  const std::uint64_t index = s.req->rel->r_info >> 8;
  if (data->local_iplt_info == nullptr || index >= data->local_symbol_count) return nullptr;
  return data->local_iplt_info[index];
}

// R_ARM_GOT32 and R_ARM_GOT_PREL.
oxl_reloc_status_type relocate_got_entry(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  asection *got = s.table->elf.got_section;
  if (got == nullptr) return OXL_RS_UNSUPPORTED;
  std::uint64_t off = 0;
  // A locally bound indirect function is reached through its PLT GOT slot.
  const bool local_ifunc = s.dyn_sym_type == STT_GNU_IFUNC_TYPE && s.has_plt &&
                           (r.h == nullptr || resolves_locally(r.h, r.info));
  if (local_ifunc && s.table->elf.igot_plt_section != nullptr) {
    got = s.table->elf.igot_plt_section;
    if (r.h != nullptr) {
      off = elf32_arm_entry(r.h)->plt_got_offset;
    } else {
      const arm_local_iplt_info *local = local_iplt_of(s);
      if (local == nullptr) return OXL_RS_UNSUPPORTED;
      off = local->arm.plt_got_offset;
    }
  } else if (!(r.h != nullptr ? global_got_offset(s, got, &off) : local_got_offset(s, got, &off))) {
    return OXL_RS_UNSUPPORTED;
  }
  oxl_vma value = got->output_offset + off;
  if (s.type == R_ARM_GOT_PREL && got->output_section != nullptr) value += got->output_section->vma;
  return _oxl_relocate_field_at_offset(s.howto, r.input, r.section, r.contents, r.rel->r_offset, value,
                                       r.rel->r_addend);
}

// Where a symbol's FDPIC descriptor is and what fills it: the dynamic index
// of the output section that holds the function, the function's offset in
// it, and the descriptor's GOT offset with its written mark.
struct funcdesc_target {
  std::int64_t dynindx = 0;
  oxl_vma section_relative = 0;
  std::int32_t *offset = nullptr;
};

funcdesc_target funcdesc_of(const arm_reloc_state &s, std::int32_t *offset) {
  funcdesc_target t;
  t.offset = offset;
  const asection *sym_sec = s.req->sym_sec;
  if (sym_sec != nullptr && sym_sec->output_section != nullptr) {
    const elf_section_private *esd = elf_section_data(sym_sec->output_section);
    t.dynindx = esd != nullptr ? esd->dynamic_symbol_index : 0;
    t.section_relative = s.dyn_value - sym_sec->output_section->vma;
  }
  return t;
}

// The descriptor record of a local symbol, or NULL (with the message set)
// when its index lies beyond the input's local symbols.
arm_local_fdpic_counts *local_fdpic_of(const arm_reloc_state &s) {
  const elf32_arm_file_data *data = elf32_arm_data(s.req->input);
  const std::uint64_t index = s.req->rel->r_info >> 8;
  if (data->local_fdpic_counts == nullptr || index >= data->local_symbol_count) {
    *s.req->error_message = const_cast<char *>("local symbol index too big");
    return nullptr;
  }
  return &data->local_fdpic_counts[index];
}

bool fill_funcdesc(const arm_reloc_state &s, const funcdesc_target &t) {
  const std::uint64_t offset = static_cast<std::uint64_t>(*t.offset) & ~std::uint64_t{1};
  return arm_fdpic_write_funcdesc(s.req->output, s.req->info, t.offset, t.dynindx, offset, t.section_relative,
                                  s.dyn_value);
}

// Stores a word in the field with the output's byte order.
oxl_reloc_status_type store_field(arm_reloc_state &s, oxl_vma value) {
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  s.req->output->xvec->put_32(value, s.req->contents + s.req->rel->r_offset);
  return OXL_RS_DONE;
}

// R_ARM_GOTFUNCDESC: a GOT word that holds the descriptor's address.
oxl_reloc_status_type relocate_gotfuncdesc(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  elf_link_hash_entry *h = r.h;
  asection *got = s.table->elf.got_section;
  if (h == nullptr || got == nullptr) return OXL_RS_UNSUPPORTED;
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  const std::uint64_t word = static_cast<std::uint64_t>(eh->fdpic_gotfuncdesc_offset) & ~std::uint64_t{1};
  oxl_reloc_status_type status = store_field(s, got->output_offset + word);
  if (status != OXL_RS_DONE) return status;
  const bool dynamic = h->dynsym_index != -1;
  if (!dynamic && !fill_funcdesc(s, funcdesc_of(s, &eh->fdpic_funcdesc_offset))) return OXL_RS_UNSUPPORTED;
  if ((eh->fdpic_gotfuncdesc_offset & 1) == 0) {
    const bool undefweak = h->link_entry.kind == OXL_LINK_UNDEFWEAK;
    const oxl_vma address = elf_output_address(got) + word;
    bool ok = true;
    if (!dynamic) {
      const std::uint64_t desc = static_cast<std::uint64_t>(eh->fdpic_funcdesc_offset) & ~std::uint64_t{1};
      ok = arm_put_linker_word(r.output, got, word, undefweak ? 0 : static_cast<std::uint32_t>(elf_output_address(got) + desc));
    }
    if (ok && !dynamic && !arm_output_is_pic(r.info)) {
      ok = arm_append_rofixup(r.output, s.table->rofixup_section, undefweak ? 0xffffffffu : address);
    } else if (ok) {
      const std::uint64_t info = dynamic ? (static_cast<std::uint64_t>(h->dynsym_index) << 8) | R_ARM_FUNCDESC
                                         : std::uint64_t{R_ARM_RELATIVE};
      Elf_Internal_Rela rel{address, info, 0};
      ok = elf32_arm_add_dynreloc(r.output, r.info, s.table->elf.got_reloc_section, &rel);
    }
    if (!ok) return OXL_RS_UNSUPPORTED;
    eh->fdpic_gotfuncdesc_offset |= 1;
  }
  *r.unresolved = false;
  return OXL_RS_DONE;
}

// The descriptor of the symbol for R_ARM_GOTOFFFUNCDESC and R_ARM_FUNCDESC;
// OXL_RS_RISKY with the message set for a local index beyond the input's.
oxl_reloc_status_type find_funcdesc(arm_reloc_state &s, funcdesc_target *t) {
  if (s.req->h != nullptr) {
    *t = funcdesc_of(s, &elf32_arm_entry(s.req->h)->fdpic_funcdesc_offset);
    return OXL_RS_DONE;
  }
  arm_local_fdpic_counts *local = local_fdpic_of(s);
  if (local == nullptr) return OXL_RS_RISKY;
  *t = funcdesc_of(s, &local->funcdesc_offset);
  return OXL_RS_DONE;
}

// R_ARM_GOTOFFFUNCDESC: the descriptor's offset from the GOT.
oxl_reloc_status_type relocate_gotofffuncdesc(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  asection *got = s.table->elf.got_section;
  if (got == nullptr) return OXL_RS_UNSUPPORTED;
  funcdesc_target t;
  if (find_funcdesc(s, &t) != OXL_RS_DONE) return OXL_RS_RISKY;
  if (arm_output_is_pic(r.info) && t.dynindx == 0) {
    *r.error_message = const_cast<char *>("no dynamic index information available");
    return OXL_RS_RISKY;
  }
  if (r.h != nullptr && r.h->dynsym_index != -1) {
    *r.error_message = const_cast<char *>("invalid dynamic index");
    return OXL_RS_RISKY;
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(*t.offset) & ~std::uint64_t{1};
  const oxl_reloc_status_type status = store_field(s, offset + got->output_offset);
  if (status != OXL_RS_DONE) return status;
  if (!fill_funcdesc(s, t)) return OXL_RS_UNSUPPORTED;
  *r.unresolved = false;
  return OXL_RS_DONE;
}

// R_ARM_FUNCDESC: the descriptor's address, relocated at run time.
oxl_reloc_status_type relocate_funcdesc(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  elf_link_hash_entry *h = r.h;
  asection *got = s.table->elf.got_section;
  if (got == nullptr) return OXL_RS_UNSUPPORTED;
  if (h != nullptr && h->dynsym_index != -1) {
    Elf_Internal_Rela rel{s.v.P, (static_cast<std::uint64_t>(h->dynsym_index) << 8) | R_ARM_FUNCDESC, 0};
    if (!elf32_arm_add_dynreloc(r.output, r.info, s.table->elf.got_reloc_section, &rel)) return OXL_RS_UNSUPPORTED;
    *r.unresolved = false;
    return OXL_RS_DONE;
  }
  funcdesc_target t;
  if (find_funcdesc(s, &t) != OXL_RS_DONE) return OXL_RS_RISKY;
  const bool pic = arm_output_is_pic(r.info);
  if (pic && t.dynindx == 0) {
    // Without the section's dynamic symbol the loader cannot place the
    // descriptor; the link stops rather than write one it would misread.
    *r.error_message = const_cast<char *>("dynamic index information not available");
    return OXL_RS_RISKY;
  }
  if (!s.field.holds(4)) return OXL_RS_OUTSIDE_SECTION;
  if (pic) {
    Elf_Internal_Rela rel{s.v.P, R_ARM_RELATIVE, 0};
    if (!elf32_arm_add_dynreloc(r.output, r.info, s.table->elf.got_reloc_section, &rel)) return OXL_RS_UNSUPPORTED;
  } else if (!arm_append_rofixup(r.output, s.table->rofixup_section, s.v.P)) {
    return OXL_RS_UNSUPPORTED;
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(*t.offset) & ~std::uint64_t{1};
  s.field.write32(static_cast<std::uint32_t>(elf_output_address(got) + offset));
  if (!fill_funcdesc(s, t)) return OXL_RS_UNSUPPORTED;
  *r.unresolved = false;
  return OXL_RS_DONE;
}

}  // namespace

oxl_reloc_status_type arm_relocate_got(arm_reloc_state &s) {
  switch (s.type) {
    case R_ARM_GOT32:
    case R_ARM_GOT_PREL:
      return relocate_got_entry(s);
    case R_ARM_GOTFUNCDESC:
      return relocate_gotfuncdesc(s);
    case R_ARM_GOTOFFFUNCDESC:
      return relocate_gotofffuncdesc(s);
    case R_ARM_FUNCDESC:
      return relocate_funcdesc(s);
    default:
      return OXL_RS_UNSUPPORTED;
  }
}
