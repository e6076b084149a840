// The sizing of the sections an ARM link makes itself, once the relocation
// scan has counted what each symbol needs: the TLS module base and the
// FDPIC stack size early; late, the interpreter, the GOT slots, PLT and
// IPLT entries, FDPIC descriptors and fix-ups and dynamic relocations of
// the inputs' local symbols, then of every global symbol, the per-input
// glue and erratum scans, the TLS descriptor trampolines, and the contents
// buffers and dynamic tags of the linker-made sections.  The offsets chosen
// here are the ones the relocation and the finishing write at.
#include <cstring>

#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr unsigned STT_TLS_TYPE = 6;
constexpr unsigned STT_GNU_IFUNC_TYPE = 10;
constexpr unsigned STV_HIDDEN_VISIBILITY = 2;

// The descriptor of an FDPIC function: two GOT words, filled by a dynamic
// relocation in a position-independent output, else by two fix-ups.
void reserve_local_descriptor(oxl_link_info *info, elf32_arm_link_state *htab, arm_local_fdpic_counts &counts) {
  if (counts.funcdesc_offset != -1) return;
  asection *got = htab->elf.got_section;
  if (got == nullptr) return;
  counts.funcdesc_offset = static_cast<std::int32_t>(got->size);
  got->size += 8;
  if (arm_output_is_pic(info))
    arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  else
    arm_add_rofixups(htab, 2);
}

// The FDPIC descriptors and fix-ups of one local symbol.
void size_local_fdpic(oxl_link_info *info, elf32_arm_link_state *htab, arm_local_fdpic_counts &counts) {
  const bool pic = arm_output_is_pic(info);
  if (counts.gotofffuncdesc_refs > 0) reserve_local_descriptor(info, htab, counts);
  if (counts.funcdesc_refs > 0) {
    reserve_local_descriptor(info, htab, counts);
    if (pic)
      arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, counts.funcdesc_refs);
    else
      arm_add_rofixups(htab, counts.funcdesc_refs);
  }
}

// The IPLT entry and the relocations of a local indirect function.
void size_local_iplt(oxl_link_info *info, arm_local_iplt_info *local, std::uint64_t &got_count) {
  if (local->plt_use.refcount > 0) {
    arm_reserve_plt_slot(info, true, &local->plt_use.offset, &local->arm);
    if (local->arm.plt_noncall_refs == 0) got_count = 0;
  } else {
    OXL_ASSERT(local->arm.plt_noncall_refs == 0);
    local->plt_use.offset = kNone;
  }
  for (elf_dynamic_reloc_count *p = local->dyn_reloc_counts; p != nullptr; p = p->next) {
    asection *sreloc = elf_section_data(p->section)->dynamic_reloc_section;
    if (local->arm.plt_noncall_refs == 0)
      arm_reserve_ifunc_relocs(info, sreloc, p->count);
    else
      arm_reserve_dynrelocs(info, sreloc, p->count);
  }
}

// The GOT slots of one local symbol with a positive count: KIND says which.
// A TLS descriptor lives in .got.plt and leaves the GOT offset at -2 unless
// a general-dynamic pair shares the symbol, whose offset is then the one
// the relocations need.
bool size_local_got(oxl_link_info *info, elf32_arm_link_state *htab, oxl *input, std::uint64_t i) {
  elf32_arm_file_data *data = elf32_arm_data(input);
  std::uint64_t &offset = elf_data(input)->local_got_offsets[i];
  const std::uint8_t kind = data->local_got_tls_kinds[i];
  asection *got = htab->elf.got_section;
  asection *gotplt = htab->elf.got_plt_section;
  if (got == nullptr) {
    // The scan makes the GOT with the first count it records.
    OXL_ASSERTION_FAILED();
    return true;
  }
  offset = got->size;
  if ((kind & GOT_TLS_GDESC) != 0 && gotplt != nullptr) {
    data->local_tlsdesc_got_offsets[i] = gotplt->size - 4 * htab->tlsdesc_next_index;
    gotplt->size += 8;
    offset = kTlsDescOffset;
    htab->tlsdesc_count++;
  }
  if ((kind & GOT_TLS_GD) != 0) {
    offset = got->size;
    got->size += 8;
  }
  if ((kind & GOT_TLS_IE) != 0) got->size += 4;
  if ((kind & GOT_NORMAL) != 0) {
    offset = got->size;
    got->size += 4;
  }

  const Elf_Internal_Sym *kept = arm_input_local_symbols(input);
  const Elf_Internal_Sym *isym =
      kept != nullptr ? &kept[i] : oxl_elf_cached_local_symbol(&htab->elf.local_symbol_cache, input, i);
  if (isym == nullptr) return false;
  const arm_local_iplt_info *local = data->local_iplt_info[i];
  const bool pic = arm_output_is_pic(info);
  if ((isym->st_info & 0xf) == STT_GNU_IFUNC_TYPE && (local == nullptr || local->arm.plt_noncall_refs == 0)) {
    arm_reserve_ifunc_relocs(info, htab->elf.got_reloc_section, 1);
  } else if (pic || htab->fdpic) {
    // As many records as the GOT relocation writes: the address of a plain
    // slot moves with the output; a TLS slot of a shared library takes its
    // module (general dynamic) and its offset from the thread pointer
    // (initial exec) at load, and one of an executable neither; a TLS
    // descriptor has its record with the PLT's.
    const bool shared = info->output_kind == OXL_OUTPUT_SHARED;
    const unsigned records = ((kind & GOT_NORMAL) != 0 ? 1 : 0) +
                             (shared && (kind & GOT_TLS_GD) != 0 ? 1 : 0) +
                             (shared && (kind & GOT_TLS_IE) != 0 ? 1 : 0);
    if (pic && records != 0)
      arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, records);
    else if (!pic && kind == GOT_NORMAL)
      arm_add_rofixups(htab, 1);
    if ((kind & GOT_TLS_GDESC) != 0) {
      arm_reserve_dynrelocs(info, htab->elf.plt_reloc_section, 1);
      htab->tls_trampoline_offset = kNone;
    }
  }
  return true;
}

// A node of a discarded section: its output went to the absolute section.
bool counts_discarded_section(const asection *sec) {
  return !oxl_is_abs_section(sec) && sec->output_section != nullptr && oxl_is_abs_section(sec->output_section);
}

// The dynamic relocations the relocations against one input's local
// symbols need, counted per section by the scan.
void size_local_dynrelocs(oxl_link_info *info, elf32_arm_link_state *htab, oxl *input) {
  if (!elf32_arm_data(input)->local_dynrels_counted) return;
  const bool fixups = htab->fdpic && !arm_output_is_pic(info);
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
    elf_section_private *esd = elf_section_data(sec);
    if (esd == nullptr) continue;
    for (auto *p = static_cast<elf_dynamic_reloc_count *>(esd->local_dynrel); p != nullptr; p = p->next) {
      if (counts_discarded_section(p->section)) continue;
      asection *out = p->section->output_section;
      if (htab->elf.os_variant == kArmVxWorksVariant && out != nullptr && std::strcmp(out->name, ".tls_vars") == 0)
        continue;
      if (p->count == 0) continue;
      if (fixups) {
        arm_add_rofixups(htab, p->count);
      } else {
        arm_reserve_dynrelocs(info, elf_section_data(p->section)->dynamic_reloc_section, p->count);
      }
      if (out != nullptr && (out->flags & SEC_NOT_WRITABLE) != 0) info->dt_flags |= DF_TEXTREL;
    }
  }
}

// Every local symbol of one input with GOT, PLT or descriptor needs.
bool size_local_symbols(oxl_link_info *info, elf32_arm_link_state *htab, oxl *input) {
  std::uint64_t *local_got = elf_data(input)->local_got_offsets;
  if (local_got == nullptr) return true;
  elf32_arm_file_data *data = elf32_arm_data(input);
  const std::uint64_t count = elf_data(input)->symbol_table_header.sh_info;
  for (std::uint64_t i = 0; i < count; i++) {
    if (i >= data->local_symbol_count) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    data->local_tlsdesc_got_offsets[i] = kNone;
    if (htab->fdpic) size_local_fdpic(info, htab, data->local_fdpic_counts[i]);
    if (arm_local_iplt_info *local = data->local_iplt_info[i]) size_local_iplt(info, local, local_got[i]);
    if (static_cast<std::int64_t>(local_got[i]) <= 0) {
      local_got[i] = kNone;
      continue;
    }
    if (!size_local_got(info, htab, input, i)) return false;
  }
  return true;
}

// The glue and erratum scans of every ARM input, once symbols are sized.
// An input that fails is reported and the others are still scanned, but
// the link fails: its glue or veneers would be missing.
bool scan_inputs(oxl_link_info *info) {
  bool all_ok = true;
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!arm_is_arm_elf(input)) continue;
    oxl_elf32_arm_read_mapping_symbols(input);
    const bool ok = oxl_elf32_arm_process_before_allocation(input, info) &&
                    oxl_elf32_arm_find_vfp11_hazards(input, info) &&
                    oxl_elf32_arm_find_stm32l4xx_hazards(input, info);
    if (!ok) {
      _oxl_emit_message("errors encountered processing file %pB", input);
      all_ok = false;
    }
  }
  return all_ok;
}

// The TLS call trampoline and, for lazy binding, the descriptor
// trampoline with its GOT word.
void size_tls_trampolines(oxl_link_info *info, elf32_arm_link_state *htab) {
  if (htab->tls_trampoline_offset == 0) return;
  asection *plt = htab->elf.plt_section;
  if (plt == nullptr) return;
  if (plt->size == 0) plt->size += htab->plt_header_bytes;
  htab->tls_trampoline_offset = plt->size;
  plt->size += htab->plt_entry_bytes;
  if ((info->dt_flags & DF_BIND_NOW) != 0) {
    htab->elf.tlsdesc_plt_offset = 0;
    return;
  }
  if (htab->elf.got_section == nullptr) return;
  htab->elf.tlsdesc_got_slot = htab->elf.got_section->size;
  htab->elf.got_section->size += 4;
  htab->elf.tlsdesc_plt_offset = plt->size;
  plt->size += 32;
}

bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The linker-made sections of the dynamic owner: empty ones leave the
// output, the others get zeroed contents to be filled by the final link.
// Answers false when memory runs out; *other_relocs says whether dynamic
// relocations other than the PLT's are present.
bool allocate_made_sections(elf32_arm_link_state *htab, bool *other_relocs) {
  oxl *owner = htab->elf.dynamic_owner;
  const elf_link_global_state &e = htab->elf;
  for (asection *s = owner->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_MADE_BY_LINKER) == 0) continue;
    if (s == e.plt_section) {
    } else if (starts_with(s->name, ".rel")) {
      if (s->size != 0) {
        if (s != e.plt_reloc_section && s != htab->vxworks_unloaded_plt_relocs) *other_relocs = true;
        s->reloc_count = 0;
      }
    } else if (s != e.got_section && s != e.got_plt_section && s != e.iplt_section && s != e.igot_plt_section &&
               s != e.dynbss_section && s != e.relro_copy_section && s != htab->rofixup_section) {
      continue;
    }
    if (s->size == 0) {
      s->flags |= SEC_OMIT_FROM_OUTPUT;
      continue;
    }
    if ((s->flags & SEC_FILE_CONTENTS) == 0) continue;
    s->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(owner, s->size));
    if (s->contents == nullptr) return false;
  }
  return true;
}

}  // namespace

void arm_reserve_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count) {
  if (sreloc == nullptr) {
    OXL_ASSERTION_FAILED();
    return;
  }
  elf32_arm_allocate_dynrelocs(info, sreloc, count);
}

void arm_add_rofixups(elf32_arm_link_state *htab, std::uint64_t count) {
  if (htab->rofixup_section != nullptr) htab->rofixup_section->size += 4 * count;
}

void arm_reserve_plt_slot(oxl_link_info *info, bool iplt, std::uint64_t *offset, arm_plt_info *arm_plt) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return;
  elf_link_global_state &e = htab->elf;
  asection *splt = iplt ? e.iplt_section : e.plt_section;
  asection *sgotplt = iplt ? e.igot_plt_section : e.got_plt_section;
  if (splt == nullptr || sgotplt == nullptr) {
    OXL_ASSERTION_FAILED();
    *offset = kNone;
    return;
  }
  if (iplt) {
    if (e.os_variant == kArmNaClVariant && splt->size == 0) splt->size += htab->plt_header_bytes;
    OXL_ASSERT(!e.dynamic_sections_made || e.iplt_reloc_section != nullptr);
    if (e.iplt_reloc_section != nullptr) e.iplt_reloc_section->size += arm_reloc_record_bytes(htab);
  } else {
    const bool bind_now = (info->dt_flags & DF_BIND_NOW) != 0;
    arm_reserve_dynrelocs(info, htab->fdpic && bind_now ? e.got_reloc_section : e.plt_reloc_section, 1);
    if (splt->size == 0) splt->size += htab->plt_header_bytes;
    htab->tlsdesc_next_index++;
  }
  if (arm_plt_entry_wants_thumb_stub(info, arm_plt)) splt->size += 4;
  *offset = splt->size;
  splt->size += htab->plt_entry_bytes;
  arm_plt->plt_got_offset = iplt ? sgotplt->size : sgotplt->size - 8 * htab->tlsdesc_count;
  sgotplt->size += htab->fdpic ? 8 : 4;
}

bool elf32_arm_size_sections_early(oxl *output, oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return true;
  if (asection *tls = htab->elf.tls_section) {
    oxl_link_hash_entry *bh = oxl_find_link_symbol(info->link_symbols, "_TLS_MODULE_BASE_", true, true, false);
    if (bh != nullptr) {
      elf_link_hash_entry *tlsbase = elf_entry(bh);
      const elf_backend_data *bed = elf_backend_of(output);
      oxl_link_hash_entry *defined = nullptr;
      if (!_oxl_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", SYM_LOCAL, tls, 0, nullptr, false,
                                            elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME), &defined))
        return false;
      tlsbase->elf_type = STT_TLS_TYPE;
      if (defined != nullptr) {
        elf_link_hash_entry *h = elf_entry(defined);
        h->elf_other = static_cast<std::uint8_t>((h->elf_other & ~3u) | STV_HIDDEN_VISIBILITY);
        h->def_by_object = 1;
        elf_force_local(info, bed, h);
      }
    }
  }
  if (htab->fdpic && !oxl_elf_stack_size_from_symbol(output, info, "__stacksize", 0x8000)) return false;
  return true;
}

bool elf32_arm_size_sections_late(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return true;
  oxl *owner = htab->elf.dynamic_owner;
  if (owner == nullptr) return true;
  arm_settle_blx(htab);

  const bool executable = info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
  if (htab->elf.dynamic_sections_made && executable && !info->no_interpreter) {
    static const char kInterpreter[] = "/usr/lib/ld.so.1";
    asection *interp = oxl_find_linker_made_section(owner, ".interp");
    OXL_ASSERT(interp != nullptr);
    if (interp != nullptr) {
      auto *contents = static_cast<oxl_byte *>(oxl_handle_alloc(owner, sizeof kInterpreter));
      if (contents == nullptr) return false;
      std::memcpy(contents, kInterpreter, sizeof kInterpreter);
      interp->size = sizeof kInterpreter;
      interp->contents = contents;
    }
  }

  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!arm_is_arm_elf(input)) continue;
    size_local_dynrelocs(info, htab, input);
    if (!size_local_symbols(info, htab, input)) return false;
  }

  if (htab->tls_ldm_got > 0 && htab->elf.got_section != nullptr) {
    htab->tls_ldm_got = static_cast<std::int64_t>(htab->elf.got_section->size);
    htab->elf.got_section->size += 8;
    // Only a shared library learns its module number at load; an
    // executable's is 1.
    if (info->output_kind == OXL_OUTPUT_SHARED) arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  } else {
    htab->tls_ldm_got = -1;
  }
  if (htab->fdpic) arm_add_rofixups(htab, 1);

  if (!arm_allocate_dynrelocs_for_symbols(info)) return false;

  if (!scan_inputs(info)) return false;
  if (!oxl_elf32_arm_allocate_glue_contents(info)) return false;

  if (htab->elf.plt_reloc_section != nullptr) htab->tlsdesc_jump_table_bytes = 4 * htab->tlsdesc_next_index;
  size_tls_trampolines(info, htab);

  bool other_relocs = false;
  if (!allocate_made_sections(htab, &other_relocs)) return false;
  return arm_add_dynamic_tags(output, info, other_relocs);
}
