// What an ARM link learns from the relocations before anything is sized:
// the dynamic sections it makes, the GOT slots, PLT references, FDPIC
// descriptors and dynamic relocations each symbol needs, and, per symbol,
// whether it keeps its PLT entry or needs a copy relocation.
#include <cstring>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Compared with the low four bits of a local symbol's st_info and with a global entry's elf_type.
// Such a symbol is an indirect function, whose address is known only once its resolver has run.
constexpr unsigned STT_GNU_IFUNC_TYPE = 10;

// Does nothing and succeeds outside FDPIC links or once the section is recorded, so both make_got
// and elf32_arm_create_dynamic_sections can call it.
bool make_rofixup(elf32_arm_link_state *htab, oxl *owner) {
  if (!htab->fdpic || htab->rofixup_section != nullptr) return true;
  asection *sec = oxl_make_section_always_with_flags(owner, ".rofixup", 0x10410b);
  if (sec == nullptr) return false;
  sec->alignment_power = 2;
  htab->rofixup_section = sec;
  return true;
}

// The GOT sections (and FDPIC's .rofixup) in the dynamic-sections owner.
bool make_got(elf32_arm_link_state *htab, oxl_link_info *info) {
  // An existing GOT ends the call before .rofixup is considered. That holds because both places
  // here that make the GOT make .rofixup in the same step.
  if (htab->elf.got_section != nullptr) return true;
  oxl *owner = htab->elf.dynamic_owner;
  // Without an owner no section is made and the call still succeeds. elf32_arm_check_relocs sets
  // the owner before it scans any relocation, so the scan never takes this exit.
  if (owner == nullptr) return true;
  return _oxl_elf_make_got_sections(owner, info) && make_rofixup(htab, owner);
}

// The indirect-function sections every scanned link has.
bool make_iplt_sections(elf32_arm_link_state *htab, oxl *owner) {
  const elf_backend_data *bed = elf_backend_of(owner);
  const flagword flags = bed->dyn_created_section_flags;
  // The backend packs the PLT alignment into flag_bits as a power of two, so the mask and shift
  // yield an exponent that fits alignment_power directly.
  const unsigned plt_align = (bed->flag_bits & ELF_BE_PLT_ALIGNMENT_LOG2_MASK) >> ELF_BE_PLT_ALIGNMENT_LOG2_SHIFT;
  const unsigned file_align = bed->class_info->file_align_log2;
  // This function runs for every section scanned, so each of the three sections has its own null
  // test and is made once per link.
  if (htab->elf.iplt_section == nullptr) {
    asection *s = oxl_make_section_always_with_flags(owner, ".iplt", flags | SEC_EXECUTABLE | SEC_NOT_WRITABLE);
    if (s == nullptr) return false;
    s->alignment_power = plt_align;
    htab->elf.iplt_section = s;
  }
  if (htab->elf.iplt_reloc_section == nullptr) {
    // The name must agree with the record format: uses_rel also decides whether 8 or 12 bytes are
    // reserved per relocation in this section.
    asection *s = oxl_make_section_always_with_flags(owner, htab->uses_rel ? ".rel.iplt" : ".rela.iplt",
                                                     flags | SEC_NOT_WRITABLE);
    if (s == nullptr) return false;
    s->alignment_power = file_align;
    htab->elf.iplt_reloc_section = s;
  }
  if (htab->elf.igot_plt_section == nullptr) {
    asection *s = oxl_make_section_always_with_flags(owner, ".igot.plt", flags);
    if (s == nullptr) return false;
    s->alignment_power = file_align;
    htab->elf.igot_plt_section = s;
  }
  return true;
}

// The GOT kinds a symbol already had combined with the one a relocation
// asks for.
std::uint8_t combine_got_kinds(std::uint8_t old_kind, std::uint8_t wanted) {
  // The kinds are bits. GD followed by GDESC gives both, and GD followed by IE also gives both.
  // GDESC and IE in either order end as IE alone, since the last step drops GDESC when IE is
  // present. When either side is GOT_NORMAL nothing is merged and the wanted kind is returned.
  const std::uint8_t dynamic_bits = GOT_TLS_GD | GOT_TLS_GDESC;
  if ((old_kind & dynamic_bits) != 0 && (wanted & dynamic_bits) != 0) wanted |= old_kind;
  if (old_kind != GOT_UNKNOWN && old_kind != GOT_NORMAL && wanted != GOT_NORMAL) wanted |= old_kind;
  if ((wanted & GOT_TLS_IE) != 0 && (wanted & GOT_TLS_GDESC) != 0) wanted &= static_cast<std::uint8_t>(~GOT_TLS_GDESC);
  return wanted;
}

// Context shared by all relocations of one section. elf32_arm_check_relocs builds a new one per
// section, so nothing in it carries over to the next.
struct scan_state {
  oxl *handle;
  oxl_link_info *info;
  asection *sec;
  elf32_arm_link_state *htab;
  const Elf_Internal_Sym *locals;  // the input's local symbols when kept whole
  // Found or made when the first relocation that may become dynamic is met, then reused for the
  // rest of the section.
  asection *sreloc = nullptr;
};

const char *arm_scan_reloc_name(unsigned type) {
  const reloc_howto_type *howto = elf32_arm_howto_for_type(type);
  return howto != nullptr ? howto->reloc_name : "?";
}

// Returns false in every case, so a caller can report the error and fail in one return statement.
bool bad_symbol_index(oxl *handle, std::uint64_t index) {
  _oxl_emit_message("%pB: bad symbol index: %d", handle, static_cast<int>(index));
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// Gives the record of a local indirect function, allocated zeroed on first request so that its
// counts start at 0. Null means that an allocation failed or that the index lies beyond the local
// symbols.
arm_local_iplt_info *local_iplt(oxl *handle, std::uint64_t index) {
  elf32_arm_file_data *data = elf32_arm_data(handle);
  if (!arm_allocate_local_symbol_arrays(handle) || index >= data->local_symbol_count) return nullptr;
  if (data->local_iplt_info[index] == nullptr)
    data->local_iplt_info[index] =
        static_cast<arm_local_iplt_info *>(oxl_handle_alloc_zeroed(handle, sizeof(arm_local_iplt_info)));
  return data->local_iplt_info[index];
}

void count_plt_reference(elf_got_plt_use &use, std::int64_t &thumb, std::int64_t &maybe_thumb,
                         std::uint32_t &noncall, unsigned type, bool call) {
  // A count of -1 is a marker, not a number. Incrementing it would turn it into 0 and lose the
  // mark.
  if (use.refcount != -1) use.refcount++;
  if (!call) noncall++;
  // B.W and B<cond>.W have no form that switches to ARM state, so these references are counted as
  // Thumb at once. A Thumb BL can be written as BLX instead, so R_ARM_THM_CALL goes into the
  // separate "maybe" count.
  if (type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19) thumb++;
  if (type == R_ARM_THM_CALL) maybe_thumb++;
}

// A reference that may need the symbol's own PLT entry or local target.
bool may_need_local_target(scan_state &s, elf_link_hash_entry *h, const Elf_Internal_Sym *isym,
                           std::uint64_t symndx, unsigned type, bool call) {
  // For a global symbol, a call asks for a PLT entry, while any other reference sets
  // ref_outside_got, which elf32_arm_settle_dynamic_symbol later reads when it decides on a copy
  // relocation.
  if (h != nullptr) {
    if (call)
      h->plt_needed = 1;
    else
      h->ref_outside_got = 1;
    elf32_arm_link_entry *eh = elf32_arm_entry(h);
    count_plt_reference(h->plt_use, eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, type, call);
    return true;
  }
  // Only indirect functions among the local symbols need a PLT entry. Any other local target is
  // reached directly, and nothing is counted for it.
  if (isym == nullptr || (isym->st_info & 0xf) != STT_GNU_IFUNC_TYPE) return true;
  arm_local_iplt_info *local = local_iplt(s.handle, symndx);
  if (local == nullptr) return false;
  count_plt_reference(local->plt_use, local->arm.plt_thumb_refs, local->arm.plt_maybe_thumb_refs,
                      local->arm.plt_noncall_refs, type, call);
  return true;
}

// Counts one GOT reference, merges the wanted kind into the symbol's stored kind, and makes sure
// the GOT exists. Global symbols keep both in their hash entry, local ones in the per-file arrays.
bool count_got(scan_state &s, elf_link_hash_entry *h, std::uint64_t symndx, std::uint8_t kind) {
  std::uint8_t old_kind;
  std::uint8_t *store;
  if (h != nullptr) {
    h->got_use.refcount++;
    store = &elf32_arm_entry(h)->got_tls_kind;
  } else {
    if (!arm_allocate_local_symbol_arrays(s.handle)) return false;
    elf32_arm_file_data *data = elf32_arm_data(s.handle);
    if (symndx >= data->local_symbol_count) return bad_symbol_index(s.handle, symndx);
    // During the scan this array holds reference counts, despite its name. It starts zeroed, so
    // three references to one local symbol leave 3.
    elf_data(s.handle)->local_got_offsets[symndx]++;
    store = &data->local_got_tls_kinds[symndx];
  }
  old_kind = *store;
  const std::uint8_t combined = combine_got_kinds(old_kind, kind);
  if (combined != old_kind) *store = combined;
  return make_got(s.htab, s.info);
}

// A reference that may become a dynamic relocation of the output.
bool may_become_dynamic(scan_state &s, elf_link_hash_entry *h, const Elf_Internal_Sym *isym, std::uint64_t symndx,
                        unsigned type, const reloc_howto_type *howto) {
  const bool pc_relative = howto != nullptr && howto->is_pc_relative;
  // The distance to a local symbol in the same output does not change when the output is loaded,
  // so no dynamic relocation is needed. Passing true keeps the reference out of the non-call count
  // if the symbol is an indirect function.
  if (h == nullptr && pc_relative) return may_need_local_target(s, h, isym, symndx, type, true);
  // In an FDPIC executable, only the two plain 32-bit absolute types may become dynamic against a
  // local symbol. Other types that get this far are refused.
  if (s.htab->fdpic && !arm_output_is_pic(s.info) && h == nullptr && type != R_ARM_ABS32 &&
      type != R_ARM_ABS32_NOI) {
    _oxl_emit_message("FDPIC does not yet support %s relocation to become dynamic for executable",
                      howto != nullptr ? howto->reloc_name : "?");
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  oxl *owner = s.htab->elf.dynamic_owner;
  if (s.sreloc == nullptr) {
    // The 2 is the alignment as a power of two, so 4 bytes, and the last argument asks for RELA
    // records when the link does not use REL.
    s.sreloc = _oxl_elf_find_or_make_dynamic_reloc_section(s.sec, owner, 2, s.handle, !s.htab->uses_rel);
    if (s.sreloc == nullptr) return false;
  }
  // The count goes on one of three lists: the global symbol's own, the local indirect function's,
  // or, for other local symbols, one attached to the section that defines the symbol.
  elf_dynamic_reloc_count **head;
  if (h != nullptr) {
    head = &h->dyn_reloc_counts;
  } else if (isym != nullptr && (isym->st_info & 0xf) == STT_GNU_IFUNC_TYPE) {
    arm_local_iplt_info *local = local_iplt(s.handle, symndx);
    if (local == nullptr) return false;
    head = &local->dyn_reloc_counts;
  } else {
    asection *holder = isym != nullptr ? oxl_elf_section_of_index(s.handle, isym->st_shndx) : nullptr;
    // A symbol index without a section, or an input without symbols, leaves no defining section,
    // so the count is attached to the section being scanned.
    if (holder == nullptr) holder = s.sec;
    head = reinterpret_cast<elf_dynamic_reloc_count **>(&elf_section_data(holder)->local_dynrel);
    elf32_arm_data(s.handle)->local_dynrels_counted = true;
  }
  elf_dynamic_reloc_count *node = *head;
  // Looking only at the head is enough because a section's relocations are scanned in one run, so
  // its node is still in front. Two R_ARM_ABS32 and one R_ARM_REL32 against the same global symbol
  // in one section give a single node with count 3 and pc_count 1.
  if (node == nullptr || node->section != s.sec) {
    node = static_cast<elf_dynamic_reloc_count *>(oxl_handle_alloc_zeroed(owner, sizeof(elf_dynamic_reloc_count)));
    if (node == nullptr) return false;
    node->section = s.sec;
    node->next = *head;
    *head = node;
  }
  node->count++;
  if (pc_relative) node->pc_count++;
  return true;
}

// Splits the record into type and symbol, finds the symbol as a local one or a hash entry, adjusts
// TLS descriptor types, then lets the type choose what is counted. False stops the scan of the
// section.
bool scan_one(scan_state &s, const Elf_Internal_Rela &rel, std::uint64_t symbol_count) {
  oxl *handle = s.handle;
  oxl_link_info *info = s.info;
  elf32_arm_link_state *htab = s.htab;
  // The low byte of r_info is the type and the rest the symbol index: 0x502 is type 2 against
  // symbol 5. The type is then mapped for this link, so the cases below see the mapped one.
  unsigned type = arm_reloc_link_type(htab, static_cast<unsigned>(rel.r_info & 0xff));
  const std::uint64_t symndx = rel.r_info >> 8;
  // Index 0 is accepted when the input has no symbols at all. Both h and isym then stay null, and
  // the code below must cope with that.
  if (symndx >= symbol_count && !(symndx == 0 && symbol_count == 0)) return bad_symbol_index(handle, symndx);

  const Elf_Internal_Shdr &symtab = elf_data(handle)->symbol_table_header;
  elf_link_hash_entry *h = nullptr;
  const Elf_Internal_Sym *isym = nullptr;
  // sh_info is the number of local symbols, which come first in the table. With sh_info 10, index
  // 9 is local and index 12 is sym_hashes[2].
  if (symbol_count != 0 && symndx < symtab.sh_info) {
    isym = s.locals != nullptr ? &s.locals[symndx]
                               : oxl_elf_cached_local_symbol(&htab->elf.local_symbol_cache, handle, symndx);
    if (isym == nullptr) return false;
  } else if (symbol_count != 0) {
    elf_link_hash_entry **hashes = elf_data(handle)->sym_hashes;
    if (hashes == nullptr) return bad_symbol_index(handle, symndx);
    h = elf_follow_entry(hashes[symndx - symtab.sh_info]);
  }

  // In a program the descriptor sequence can be replaced by a cheaper TLS access. A local symbol
  // then needs no GOT slot, and a global one is counted as initial-exec. An undefined weak symbol
  // keeps its descriptor type.
  if (info->output_kind != OXL_OUTPUT_SHARED && arm_is_tls_descriptor_type(type) &&
      !(h != nullptr && h->link_entry.kind == OXL_LINK_UNDEFWEAK)) {
    if (h == nullptr) return true;
    type = R_ARM_TLS_IE32;
  }

  // The howto is looked up only where it is used: most relocations need
  // nothing of it.
  const bool pic = arm_output_is_pic(info);
  // A program, position independent or not, may make a PLT entry the
  // address of a function for everyone when it takes that address itself.
  const bool executable = info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
  // A section that takes no memory at run time is never seen by the dynamic loader, so its
  // relocations must be settled statically even in a shared object.
  const bool allocated = (s.sec->flags & SEC_OCCUPIES_MEMORY) != 0;
  switch (type) {
    case R_ARM_PC24: case R_ARM_THM_CALL: case R_ARM_PLT32: case R_ARM_CALL: case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24: case R_ARM_PREL31: case R_ARM_THM_JUMP19:
      return may_need_local_target(s, h, isym, symndx, type, true);

    case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS:
      // Position-independent output refuses these types. Otherwise they are counted just as
      // R_ARM_ABS32 is, through the fallthrough.
      if (pic) {
        _oxl_emit_message("%pB: relocation %s against `%s' can not be used when making a shared object; "
                          "recompile with -fPIC",
                          handle, arm_scan_reloc_name(type),
                          h != nullptr ? h->link_entry.root.key : "a local symbol");
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      [[fallthrough]];
    case R_ARM_ABS32: case R_ARM_ABS32_NOI:
      // Code that compares function addresses must get the same value in every module, so taking
      // the address in a program is recorded here, before the static and dynamic paths part.
      if (h != nullptr && executable) h->address_equality_needed = 1;
      [[fallthrough]];
    case R_ARM_REL32: case R_ARM_REL32_NOI: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
    case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
      // The static path applies if the output is neither position independent nor FDPIC, or if the
      // section is not loaded. These references are not calls, hence the false.
      if ((!pic && !htab->fdpic) || !allocated) return may_need_local_target(s, h, isym, symndx, type, false);
      return may_become_dynamic(s, h, isym, symndx, type, elf32_arm_howto_for_type(type));

    case R_ARM_ABS12:
      // Only VxWorks links let this 12-bit field become a dynamic relocation. Elsewhere it is
      // counted as an ordinary non-call reference.
      if (htab->elf.os_variant == kArmVxWorksVariant) {
        if (h != nullptr && executable) h->address_equality_needed = 1;
        if ((!pic && !htab->fdpic) || !allocated) return may_need_local_target(s, h, isym, symndx, type, false);
        return may_become_dynamic(s, h, isym, symndx, type, elf32_arm_howto_for_type(type));
      }
      return may_need_local_target(s, h, isym, symndx, type, false);

    case R_ARM_GOT32: case R_ARM_GOT_PREL:
      return count_got(s, h, symndx, GOT_NORMAL);
    case R_ARM_TLS_GD32: case R_ARM_TLS_GD32_FDPIC:
      return count_got(s, h, symndx, GOT_TLS_GD);
    case R_ARM_TLS_IE32: case R_ARM_TLS_IE32_FDPIC:
      // Initial-exec access uses a fixed offset from the thread pointer, so a shared object
      // containing it must tell the loader that it needs static TLS space.
      if (info->output_kind == OXL_OUTPUT_SHARED) info->dt_flags |= DF_STATIC_TLS;
      return count_got(s, h, symndx, GOT_TLS_IE);
    case R_ARM_TLS_GOTDESC: case R_ARM_TLS_CALL: case R_ARM_TLS_DESCSEQ: case R_ARM_THM_TLS_CALL:
    case R_ARM_THM_TLS_DESCSEQ:
      return count_got(s, h, symndx, GOT_TLS_GDESC);
    case R_ARM_TLS_LDM32: case R_ARM_TLS_LDM32_FDPIC:
      // Local-dynamic access asks for the module, not for a particular symbol, so a single count
      // for the whole link is enough.
      htab->tls_ldm_got++;
      return make_got(htab, info);
    // These are relative to the GOT itself. The section must exist to give them a base, but no
    // slot is counted.
    case R_ARM_GOTOFF32: case R_ARM_GOTPC:
      return make_got(htab, info);

    case R_ARM_GNU_VTENTRY:
      return oxl_elf_note_vtable_slot_use(handle, s.sec, h, static_cast<std::int64_t>(rel.r_offset));
    case R_ARM_GNU_VTINHERIT:
      return oxl_elf_note_vtable_parent(handle, s.sec, h, rel.r_offset);

    case R_ARM_GOTFUNCDESC:
      if (h == nullptr) return false;
      elf32_arm_entry(h)->fdpic_gotfuncdesc_refs++;
      return true;
    case R_ARM_GOTOFFFUNCDESC: case R_ARM_FUNCDESC: {
      if (h != nullptr) {
        if (type == R_ARM_FUNCDESC)
          elf32_arm_entry(h)->fdpic_funcdesc_refs++;
        else
          elf32_arm_entry(h)->fdpic_gotofffuncdesc_refs++;
        return true;
      }
      if (!arm_allocate_local_symbol_arrays(handle)) return false;
      elf32_arm_file_data *data = elf32_arm_data(handle);
      if (symndx >= data->local_symbol_count) return false;
      arm_local_fdpic_counts &local = data->local_fdpic_counts[symndx];
      if (type == R_ARM_FUNCDESC)
        local.funcdesc_refs++;
      else
        local.gotofffuncdesc_refs++;
      // The array starts zeroed and 0 could be read as a real offset, so -1 marks a descriptor
      // that has not been placed yet.
      local.funcdesc_offset = -1;
      return true;
    }
    default:
      // Any other type needs nothing from this scan, so it is passed over without an error.
      return true;
  }
}

}  // namespace

// Makes the five per-symbol arrays of an input together, each with one element per local symbol.
// Callers may ask repeatedly, since later calls return at once.
bool arm_allocate_local_symbol_arrays(oxl *handle) {
  elf_file_data *elf = elf_data(handle);
  if (elf->local_got_offsets != nullptr) return true;
  elf32_arm_file_data *data = elf32_arm_data(handle);
  const std::uint64_t n = elf->symbol_table_header.sh_info;
  auto *got = static_cast<std::uint64_t *>(oxl_handle_alloc_zeroed(handle, n * sizeof(std::uint64_t)));
  auto *tlsdesc = static_cast<std::uint64_t *>(oxl_handle_alloc_zeroed(handle, n * sizeof(std::uint64_t)));
  auto *iplt = static_cast<arm_local_iplt_info **>(oxl_handle_alloc_zeroed(handle, n * sizeof(void *)));
  auto *fdpic =
      static_cast<arm_local_fdpic_counts *>(oxl_handle_alloc_zeroed(handle, n * sizeof(arm_local_fdpic_counts)));
  auto *kinds = static_cast<unsigned char *>(oxl_handle_alloc_zeroed(handle, n));
  // Nothing is stored unless all five allocations succeeded. local_got_offsets doubles as the
  // "already made" mark, so setting it early would let later calls use missing arrays. The zero
  // count makes the index checks refuse every symbol.
  if (got == nullptr || tlsdesc == nullptr || iplt == nullptr || fdpic == nullptr || kinds == nullptr) {
    data->local_symbol_count = 0;
    return false;
  }
  elf->local_got_offsets = got;
  data->local_tlsdesc_got_offsets = tlsdesc;
  data->local_iplt_info = iplt;
  data->local_fdpic_counts = fdpic;
  data->local_got_tls_kinds = kinds;
  data->local_symbol_count = n;
  return true;
}

// Makes the GOT, then the PLT and copy sections, and then sets the PLT sizes for the target. If no
// variant below applies, the sizes already in the link table stand.
bool elf32_arm_create_dynamic_sections(oxl *dynobj, oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  if (htab->elf.got_section == nullptr &&
      (!_oxl_elf_make_got_sections(dynobj, info) || !make_rofixup(htab, dynobj)))
    return false;
  if (!_oxl_elf_make_plt_and_copy_sections(dynobj, info)) return false;
  if (htab->elf.os_variant == kArmVxWorksVariant) {
    if (!vxworks_make_dynamic_sections(dynobj, info, &htab->vxworks_unloaded_plt_relocs)) return false;
    htab->plt_header_bytes = arm_output_is_pic(info) ? 0 : 16;
    htab->plt_entry_bytes = 24;
  } else if (arm_attributes_thumb_only(dynobj)) {
    // Thumb-only PLTs have a 16-byte header and 16-byte entries, the same fixed entry size that
    // elf32_arm_make_plt_symbols steps by when it finds such a header.
    htab->plt_header_bytes = 16;
    htab->plt_entry_bytes = 16;
  }
  // This must follow the choices above, because FDPIC replaces whatever header and entry sizes
  // they set.
  if (htab->fdpic) {
    htab->plt_header_bytes = 0;
    // With immediate binding an entry does without its lazy-binding part, which halves it from 40
    // to 20 bytes.
    htab->plt_entry_bytes = (info->dt_flags & DF_BIND_NOW) != 0 ? 20 : 40;
  }
  // The copy relocation section is demanded only for output that is not position independent, the
  // only kind for which elf32_arm_settle_dynamic_symbol reserves copy relocations.
  if (htab->elf.plt_section == nullptr || htab->elf.plt_reloc_section == nullptr ||
      htab->elf.dynbss_section == nullptr || (!arm_output_is_pic(info) && htab->elf.dynbss_reloc_section == nullptr))
    OXL_INTERNAL_ERROR("elf32_arm_create_dynamic_sections");
  return true;
}

// Scans one input section and adds its needs to the link's counts. A relocatable link resolves
// nothing, so it leaves before anything is made or counted.
bool elf32_arm_check_relocs(oxl *handle, oxl_link_info *info, asection *sec, const Elf_Internal_Rela *relocs) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  OXL_ASSERT(arm_is_arm_elf(handle));
  if (!arm_is_arm_elf(handle)) return true;

  // The first input scanned becomes the owner of the dynamic sections if none was chosen before.
  // This must precede the section making below and the scan, which both use it.
  if (htab->elf.dynamic_owner == nullptr) htab->elf.dynamic_owner = handle;
  if (!make_iplt_sections(htab, htab->elf.dynamic_owner)) return false;

  const Elf_Internal_Shdr &symtab = elf_data(handle)->symbol_table_header;
  // A zero entry size gives a symbol count of 0 instead of a division by zero, and scan_one then
  // accepts only symbol index 0.
  const std::uint64_t symbol_count = symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0;
  scan_state s{handle, info, sec, htab, arm_input_local_symbols(handle)};
  bool may_need_glue = false;
  for (std::uint32_t i = 0; relocs != nullptr && i < sec->reloc_count; i++) {
    const unsigned type = static_cast<unsigned>(relocs[i].r_info & 0xff);
    // Tests the type as stored in the input, before the mapping that scan_one applies.
    may_need_glue |= type == R_ARM_PC24 || type == R_ARM_V4BX;
    if (!scan_one(s, relocs[i], symbol_count)) return false;
  }
  // The glue scan before allocation reads again only the sections that
  // can need glue.
  if (elf32_arm_section_extra *extra = arm_section_extra(sec); extra != nullptr && relocs != nullptr) {
    // The test for 0 must come before the notes are written: it counts a glue-free section once,
    // even if the section is scanned again.
    if (extra->reloc_notes == 0 && !may_need_glue) elf32_arm_data(handle)->glue_free_sections++;
    extra->reloc_notes = may_need_glue ? ARM_RELOCS_SCANNED | ARM_RELOCS_MAY_NEED_GLUE : ARM_RELOCS_SCANNED;
  }
  return true;
}

// Decides for one symbol between keeping a PLT entry, sharing the place of the symbol it aliases,
// and getting a copy in the program. Functions leave in the first branch and aliases in the
// second, so only other data symbols reach the copy code.
bool elf32_arm_settle_dynamic_symbol(oxl_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  const bool weak_alias = h->weak_alias_entry;
  OXL_ASSERT(htab->elf.dynamic_owner != nullptr &&
                 (h->plt_needed || h->elf_type == STT_GNU_IFUNC_TYPE || weak_alias ||
                  (h->def_by_shared && h->ref_by_object && !h->def_by_object)));
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  const auto drop_plt = [&] {
    h->plt_use.offset = static_cast<std::uint64_t>(-1);
    eh->plt_thumb_refs = 0;
    eh->plt_maybe_thumb_refs = 0;
    eh->plt_noncall_refs = 0;
  };
  if (h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC_TYPE || h->plt_needed) {
    const bool ifunc = h->elf_type == STT_GNU_IFUNC_TYPE;
    const bool local = _oxl_elf_symbol_resolves_locally(h, info, true);
    const bool undefweak_hidden = h->link_entry.kind == OXL_LINK_UNDEFWEAK && elf_visibility(h) != 0;
    // An indirect function keeps its entry whenever it is referenced, even if it binds locally,
    // because its target is found at run time. Another function called once but resolved locally
    // has refcount 1 and still loses its entry, as the branch can go straight to it.
    if (h->plt_use.refcount > 0 && (ifunc || (!local && !undefweak_hidden))) return true;
    drop_plt();
    h->plt_needed = 0;
    return true;
  }
  drop_plt();
  if (weak_alias) {
    // An alias may lead to another alias, so the chain is followed to the real definition,
    // stopping if it ends or returns to h. Both names must then share one section and value, or
    // they would denote different storage.
    elf_link_hash_entry *def = h->alias_or_hash.alias;
    while (def != nullptr && def->weak_alias_entry && def != h) def = def->alias_or_hash.alias;
    OXL_ASSERT(def != nullptr && (def->link_entry.kind == OXL_LINK_DEFINED ||
                                                 def->link_entry.kind == OXL_LINK_DEFWEAK));
    if (def != nullptr) {
      h->link_entry.ref.section = def->link_entry.ref.section;
      h->link_entry.val.value = def->link_entry.val.value;
    }
    return true;
  }
  // A symbol reached only through the GOT needs no copy, since the loader can fill the slot, and
  // position-independent output does not use copies here.
  if (!h->ref_outside_got || arm_output_is_pic(info)) return true;

  asection *sym_sec = h->link_entry.ref.section;
  // Data that was read-only in the shared library is copied to the relro section, so that it can
  // be protected again after relocation. Writable data goes to dynbss.
  const bool read_only = sym_sec != nullptr && (sym_sec->flags & SEC_NOT_WRITABLE) != 0;
  asection *target = read_only ? htab->elf.relro_copy_section : htab->elf.dynbss_section;
  asection *target_relocs = read_only ? htab->elf.relro_copy_reloc_section : htab->elf.dynbss_reloc_section;
  // Space for a copy relocation is reserved only if there are bytes to copy: the defining section
  // takes memory, the symbol has a size and the policy is 0. The symbol is placed in the target
  // section in either case.
  if (sym_sec != nullptr && (sym_sec->flags & SEC_OCCUPIES_MEMORY) != 0 && info->copy_reloc_policy == 0 &&
      h->symbol_size != 0) {
    elf32_arm_allocate_dynrelocs(info, target_relocs, 1);
    h->copy_reloc_needed = 1;
  }
  return _oxl_elf_place_copy_reloc_symbol(info, h, target);
}

// Only the section's size grows here. A REL record is two 32-bit words and a RELA record three, so
// three relocations add 24 or 36 bytes.
void elf32_arm_allocate_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return;
  OXL_ASSERT(htab->elf.dynamic_sections_made);
  if (sreloc == nullptr) OXL_INTERNAL_ERROR("elf32_arm_allocate_dynrelocs");
  sreloc->size += count * (htab->uses_rel ? 8 : 12);
}

void arm_reserve_ifunc_relocs(oxl_link_info *info, asection *sreloc, std::uint64_t count) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return;
  // Without dynamic sections the section passed in is ignored and the indirect-function relocation
  // section takes the records, so a caller may pass null in that case.
  if (!htab->elf.dynamic_sections_made) sreloc = htab->elf.iplt_reloc_section;
  if (sreloc == nullptr) OXL_INTERNAL_ERROR("arm_reserve_ifunc_relocs");
  sreloc->size += count * (htab->uses_rel ? 8 : 12);
}
