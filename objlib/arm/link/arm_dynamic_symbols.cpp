// The dynamic sizing of one global symbol of an ARM link: its PLT or IPLT
// entry, its GOT slots (plain and TLS), its FDPIC descriptors, the ARM
// entry that a Thumb function exported without BLX needs, and the dynamic
// relocations the scan counted against it.
#include <cstring>
#include <string>

#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Grows the output's PLT, GOT and relocation sections symbol by symbol and records the offsets
// handed out, so that later writing finds exactly the room it needs. The table walk calls
// size_one_symbol, which runs allocate_dynrelocs_for_symbol: PLT first, then GOT, FDPIC
// descriptors, the Thumb export and last the counted relocations. The order matters because the
// steps share state on the symbol: the PLT step can cancel the GOT count, and several steps may
// give a weak undefined symbol a dynamic index that later steps test. A failed step returns false,
// and the walk's record carries that to the caller.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr unsigned STT_FUNC_TYPE = 2;
constexpr unsigned STT_GNU_IFUNC_TYPE = 10;
constexpr unsigned STV_DEFAULT_VISIBILITY = 0;

bool is_undefweak(const elf_link_hash_entry *h) { return h->link_entry.kind == OXL_LINK_UNDEFWEAK; }

// A weakly undefined symbol that a dynamic relocation or slot may name
// becomes dynamic, unless it was made local.
bool make_undefweak_dynamic(oxl_link_info *info, elf_link_hash_entry *h) {
  // An index of -1 means the symbol is not in the dynamic symbol table. False comes back just when
  // assigning an index fails; a symbol that needs none counts as success.
  if (h->dynsym_index == -1 && is_undefweak(h) && !h->made_local) return oxl_elf_give_dynamic_index(info, h);
  return true;
}

// Builds a temporary copy for arm_reserve_plt_slot; of its fields, size_plt copies only
// plt_got_offset back to the symbol.
arm_plt_info plt_record_of(const elf32_arm_link_entry *eh) {
  return {eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, eh->plt_got_offset};
}

void drop_plt(elf_link_hash_entry *h) {
  h->plt_use.offset = kNone;
  h->plt_needed = 0;
}

bool size_plt(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  const bool dyn = htab->elf.dynamic_sections_made;
  const bool pic = arm_output_is_pic(info);
  // Without dynamic sections an IFUNC still needs an entry, because its target is chosen at run
  // time even in a static program.
  if ((!dyn && h->elf_type != STT_GNU_IFUNC_TYPE) || h->plt_use.refcount <= 0) {
    drop_plt(h);
    return true;
  }
  if (!make_undefweak_dynamic(info, h)) return false;
  if (h->elf_type == STT_GNU_IFUNC_TYPE && _oxl_elf_symbol_resolves_locally(h, info, true)) {
    eh->in_iplt = 1;
    // With every reference a call, the IPLT entry is enough. Clearing the count here makes
    // size_got, which runs next, give the symbol no slot.
    if (eh->plt_noncall_refs == 0 && _oxl_elf_symbol_resolves_locally(h, info, false)) h->got_use.refcount = 0;
  }
  // In a fixed-address output, calls to a symbol without a dynamic index can be bound at link
  // time, so it needs no PLT entry. IPLT entries are exempt, as they are needed even for local
  // symbols.
  if (!pic && !eh->in_iplt && (h->made_local || h->dynsym_index == -1)) {
    drop_plt(h);
    return true;
  }
  arm_plt_info record = plt_record_of(eh);
  arm_reserve_plt_slot(info, eh->in_iplt, &h->plt_use.offset, &record);
  eh->plt_got_offset = record.plt_got_offset;
  if (pic) return true;
  // A symbol moved here has no definition in a regular object, so export_thumb_function later
  // leaves it alone.
  if (!h->def_by_object && htab->elf.plt_section != nullptr) {
    // Calls and address references in the program reach the symbol
    // through its PLT entry, which is where it lives for the program.
    h->link_entry.ref.section = htab->elf.plt_section;
    h->link_entry.val.value = h->plt_use.offset;
    h->target_extra = BRANCH_TARGET_ARM;
  }
  // The unloaded copy relocates .plt entries only: IFUNC entries have no
  // lazy half to relocate.
  if (htab->elf.os_variant == kArmVxWorksVariant && !eh->in_iplt) {
    // The entry right after the PLT header is the first one, and it also pays for the header's
    // relocation: the first symbol reserves 1 + 2 = 3 records, each later one 2.
    if (h->plt_use.offset == htab->plt_header_bytes) arm_reserve_dynrelocs(info, htab->vxworks_unloaded_plt_relocs, 1);
    arm_reserve_dynrelocs(info, htab->vxworks_unloaded_plt_relocs, 2);
  }
  return true;
}

// The slot's dynamic index: 0 for a symbol the output resolves itself.
std::int64_t slot_dynamic_index(oxl_link_info *info, const elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  const bool pic = arm_output_is_pic(info);
  if (!htab->elf.dynamic_sections_made || !(pic || !h->made_local) || !(h->dynsym_index != -1 || h->made_local))
    return 0;
  if (pic && _oxl_elf_symbol_resolves_locally(h, info, false)) return 0;
  // This can still be -1: a symbol made local in a PIC output passes the first test without having
  // an index. size_got checks for that value separately from 0.
  return h->dynsym_index;
}

bool size_got(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  // Reset before the early returns, so a symbol without a GOT slot is not left with a stale
  // descriptor offset.
  eh->tlsdesc_got_offset = kNone;
  if (h->got_use.refcount <= 0) {
    h->got_use.offset = kNone;
    return true;
  }
  const bool dyn = htab->elf.dynamic_sections_made;
  const bool pic = arm_output_is_pic(info);
  asection *got = htab->elf.got_section;
  asection *gotplt = htab->elf.got_plt_section;
  if (got == nullptr) {
    OXL_ASSERTION_FAILED();
    h->got_use.offset = kNone;
    return true;
  }
  if (dyn && !make_undefweak_dynamic(info, h)) return false;
  const std::uint8_t kind = eh->got_tls_kind;
  if (kind == GOT_UNKNOWN) {
    // A GOT count without a kind: the scan and the sizing disagree.
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // The slot starts at the section's current end: with 12 bytes in use, a plain slot gets offset
  // 12 and the size becomes 16.
  h->got_use.offset = got->size;
  if (kind == GOT_NORMAL) {
    got->size += 4;
  } else {
    if ((kind & GOT_TLS_GDESC) != 0 && gotplt != nullptr) {
      // The offset must be taken before the section grows, and it leaves out 4 bytes for each unit
      // of tlsdesc_next_index. With a size of 28 and an index of 4, the descriptor is recorded at
      // 12 and the size becomes 36.
      eh->tlsdesc_got_offset = gotplt->size - 4 * htab->tlsdesc_next_index;
      gotplt->size += 8;
      h->got_use.offset = kTlsDescOffset;
      htab->tlsdesc_count++;
    }
    // The kinds are bits and can combine. The GD pair comes first and the IE word follows it: from
    // size 20, GD takes 20 to 27, IE takes 28 to 31, and the recorded offset is 20. GD also
    // replaces the descriptor marker set above.
    if ((kind & GOT_TLS_GD) != 0) {
      h->got_use.offset = got->size;
      got->size += 8;
    }
    if ((kind & GOT_TLS_IE) != 0) got->size += 4;
  }

  const std::int64_t indx = slot_dynamic_index(info, htab, h);
  const bool tls = (kind & (GOT_TLS_GD | GOT_TLS_IE | GOT_TLS_GDESC)) != 0;
  const bool hidden_undefweak = is_undefweak(h) && elf_visibility(h) != STV_DEFAULT_VISIBILITY;
  if (tls) {
    // The TLS relocation writes the offsets of an executable's own
    // variables into the GOT itself; it emits records only for these.
    if ((info->output_kind == OXL_OUTPUT_SHARED || indx != 0) && !hidden_undefweak) {
      if ((kind & GOT_TLS_IE) != 0) arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
      // A GD pair holds a module number and an offset. For a symbol with no dynamic index the
      // offset is known at link time, so one record for the module is enough.
      if ((kind & GOT_TLS_GD) != 0) arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, indx != 0 ? 2 : 1);
      if ((kind & GOT_TLS_GDESC) != 0) {
        arm_reserve_dynrelocs(info, htab->elf.plt_reloc_section, 1);
        htab->tls_trampoline_offset = kNone;
      }
    }
  } else if ((indx != -1 || htab->fdpic) && !_oxl_elf_symbol_resolves_locally(h, info, false)) {
    if (dyn) arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  } else if (h->elf_type == STT_GNU_IFUNC_TYPE && eh->plt_noncall_refs == 0) {
    arm_reserve_ifunc_relocs(info, htab->elf.got_reloc_section, 1);
  } else if (pic) {
    // A weak reference that stays undefined has the value zero, which must not shift with the load
    // address, so its slot gets no record.
    const bool unresolved_weak = is_undefweak(h) && !h->link_entry.linker_provided &&
                                 (elf_visibility(h) != STV_DEFAULT_VISIBILITY || info->undefined_weak_policy == 0);
    if (!unresolved_weak) arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  } else if (htab->fdpic && kind == GOT_NORMAL) {
    arm_add_rofixups(htab, 1);
  }
  return true;
}

// An offset of -1 means no descriptor yet, so the several kinds of reference to one function share
// a single 8-byte descriptor.
void reserve_global_descriptor(oxl_link_info *info, elf32_arm_link_state *htab, elf32_arm_link_entry *eh) {
  if (eh->fdpic_funcdesc_offset != -1) return;
  asection *got = htab->elf.got_section;
  eh->fdpic_funcdesc_offset = static_cast<std::int32_t>(got->size);
  got->size += 8;
  // These counts must match what arm_fdpic_write_funcdesc emits: one relocation that covers both
  // words in a PIC output, otherwise one fix-up for each of the two words.
  if (arm_output_is_pic(info))
    arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  else
    arm_add_rofixups(htab, 2);
}

bool size_fdpic_descriptors(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  if (!htab->fdpic || htab->elf.got_section == nullptr) return true;
  const bool dyn = htab->elf.dynamic_sections_made;
  const bool pic = arm_output_is_pic(info);
  // The code holds the distance from the GOT to the descriptor as a link-time constant, so the
  // descriptor must lie in this output. A symbol with a dynamic index is refused.
  if (eh->fdpic_gotofffuncdesc_refs > 0) {
    if (h->dynsym_index != -1) {
      _oxl_emit_message("%s: a function descriptor reached through a GOT offset cannot be preempted",
                        h->link_entry.root.key);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    reserve_global_descriptor(info, htab, eh);
  }
  if (eh->fdpic_gotfuncdesc_refs > 0) {
    if (dyn && !make_undefweak_dynamic(info, h)) return false;
    // A symbol without a dynamic index needs its own descriptor plus a GOT word pointing to it.
    // With 40 bytes in use, the descriptor takes 40 to 47 and the word 48 to 51; a fixed-address
    // output then needs 2 + 1 = 3 fix-ups.
    if (h->dynsym_index == -1) reserve_global_descriptor(info, htab, eh);
    eh->fdpic_gotfuncdesc_offset = static_cast<std::int32_t>(htab->elf.got_section->size);
    htab->elf.got_section->size += 4;
    if (h->dynsym_index == -1 && !pic)
      arm_add_rofixups(htab, 1);
    else
      arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, 1);
  }
  if (eh->fdpic_funcdesc_refs > 0) {
    if (dyn && !make_undefweak_dynamic(info, h)) return false;
    if (h->dynsym_index == -1) reserve_global_descriptor(info, htab, eh);
    // Each reference is a separate word holding the descriptor's address, so the records scale
    // with the reference count, while the descriptor is reserved once.
    if (h->dynsym_index == -1 && !pic)
      arm_add_rofixups(htab, eh->fdpic_funcdesc_refs);
    else
      arm_reserve_dynrelocs(info, htab->elf.got_reloc_section, eh->fdpic_funcdesc_refs);
  }
  return true;
}

// A Thumb function exported from an output whose callers cannot switch
// instruction set with BLX: callers from outside reach it through an ARM
// entry (ARM-to-Thumb glue), while "__real_" with its name keeps the
// Thumb address for the output itself.
bool export_thumb_function(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  if (htab->blx_allowed || h->dynsym_index == -1 || !h->def_by_object ||
      h->target_extra != BRANCH_TARGET_THUMB || elf_visibility(h) != STV_DEFAULT_VISIBILITY)
    return true;
  asection *sec = h->link_entry.ref.section;
  if (sec == nullptr || sec->owner == nullptr) return true;
  // The alias must be made before the symbol is redirected below, since it copies the section and
  // value that still point to the Thumb code.
  const std::string name = std::string("__real_") + h->link_entry.root.key;
  oxl_link_hash_entry *added = nullptr;
  const elf_backend_data *bed = elf_backend_of(sec->owner);
  if (!_oxl_generic_link_add_one_symbol(info, sec->owner, name.c_str(), SYM_GLOBAL, sec, h->link_entry.val.value,
                                        nullptr, true, elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME), &added))
    return false;
  if (added != nullptr) {
    elf_link_hash_entry *real = elf_entry(added);
    real->elf_type = STT_FUNC_TYPE;
    real->made_local = 1;
    real->target_extra = BRANCH_TARGET_THUMB;
    elf32_arm_entry(h)->export_glue_entry = elf32_arm_entry(real);
  }
  elf_link_hash_entry *glue = arm_add_arm_to_thumb_glue(info, h);
  if (glue == nullptr) return true;
  h->elf_type = STT_FUNC_TYPE;
  h->target_extra = BRANCH_TARGET_ARM;
  h->link_entry.ref.section = glue->link_entry.ref.section;
  // Bit 0 of a code address selects Thumb state, so it is cleared for the ARM entry: a glue value
  // of 0x21 becomes 0x20.
  h->link_entry.val.value = glue->link_entry.val.value & ~oxl_vma{1};
  return true;
}

bool is_tls_vars_node(const elf_dynamic_reloc_count *p) {
  const asection *out = p->section->output_section;
  return out != nullptr && std::strcmp(out->name, ".tls_vars") == 0;
}

// Removes the nodes PRED picks from a list of counts.
template <typename Pred>
void remove_nodes(elf_dynamic_reloc_count **head, Pred pred) {
  // PP points to the link that leads to the current node, so the head needs no special case. After
  // a removal it stays put, and the node that moved up is tested next.
  for (elf_dynamic_reloc_count **pp = head; *pp != nullptr;) {
    if (pred(*pp))
      *pp = (*pp)->next;
    else
      pp = &(*pp)->next;
  }
}

// Which counted dynamic relocations against the symbol survive.
bool keep_dynamic_relocs(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  const bool dyn = htab->elf.dynamic_sections_made;
  if (arm_output_is_pic(info) || htab->fdpic) {
    // The distance between two places in one output is fixed at link time, so a locally bound
    // symbol loses its PC-relative share: a count of 5 with 2 PC-relative becomes 3, and a count
    // of 2 with 2 drops the node.
    if (_oxl_elf_symbol_resolves_locally(h, info, true))
      remove_nodes(&h->dyn_reloc_counts, [](elf_dynamic_reloc_count *p) {
        p->count -= p->pc_count;
        p->pc_count = 0;
        return p->count == 0;
      });
    if (htab->elf.os_variant == kArmVxWorksVariant) remove_nodes(&h->dyn_reloc_counts, is_tls_vars_node);
    if (h->dyn_reloc_counts != nullptr && is_undefweak(h)) {
      if (elf_visibility(h) != STV_DEFAULT_VISIBILITY ||
          (!h->link_entry.linker_provided && info->undefined_weak_policy == 0))
        h->dyn_reloc_counts = nullptr;
      else if (dyn && !make_undefweak_dynamic(info, h))
        return false;
    }
    return true;
  }
  const bool undefined = h->link_entry.kind == OXL_LINK_UNDEFINED || is_undefweak(h);
  bool keep = false;
  // In a fixed-address output the counts survive just for a symbol the loader must resolve: one
  // defined by a shared object alone, or undefined in a dynamic link. It also needs a dynamic
  // index for the records to name; otherwise all counts are dropped.
  if (!h->ref_outside_got && ((h->def_by_shared && !h->def_by_object) || (dyn && undefined))) {
    if (!make_undefweak_dynamic(info, h)) return false;
    keep = h->dynsym_index != -1;
  }
  if (!keep) h->dyn_reloc_counts = nullptr;
  return true;
}

void reserve_symbol_dynrelocs(oxl_link_info *info, elf32_arm_link_state *htab, elf_link_hash_entry *h) {
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  const bool pic = arm_output_is_pic(info);
  for (elf_dynamic_reloc_count *p = h->dyn_reloc_counts; p != nullptr; p = p->next) {
    asection *sreloc = elf_section_data(p->section)->dynamic_reloc_section;
    if (h->elf_type == STT_GNU_IFUNC_TYPE && eh->plt_noncall_refs == 0 &&
        _oxl_elf_symbol_resolves_locally(h, info, false))
      arm_reserve_ifunc_relocs(info, sreloc, p->count);
    else if (h->dynsym_index != -1 && !(pic && info->bind_symbolic && h->def_by_object))
      arm_reserve_dynrelocs(info, sreloc, p->count);
    else if (htab->fdpic && !pic)
      arm_add_rofixups(htab, p->count);
    else
      arm_reserve_dynrelocs(info, sreloc, p->count);
  }
}

// Carries the link into the walk's callback and the failure out of it.
struct symbol_walk {
  oxl_link_info *info;
  bool failed;
};

bool size_one_symbol(elf_link_hash_entry *h, void *data) {
  auto *walk = static_cast<symbol_walk *>(data);
  if (!allocate_dynrelocs_for_symbol(h, walk->info)) {
    walk->failed = true;
    return false;
  }
  return true;
}

}  // namespace

bool allocate_dynrelocs_for_symbol(elf_link_hash_entry *h, oxl_link_info *info) {
  // An indirect entry stands for another symbol and gets no room of its own.
  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  if (!size_plt(info, htab, h) || !size_got(info, htab, h) || !size_fdpic_descriptors(info, htab, h) ||
      !export_thumb_function(info, htab, h))
    return false;
  if (h->dyn_reloc_counts == nullptr) return true;
  if (!keep_dynamic_relocs(info, htab, h)) return false;
  reserve_symbol_dynrelocs(info, htab, h);
  return true;
}

bool arm_allocate_dynrelocs_for_symbols(oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  symbol_walk walk{info, false};
  elf_walk_link_symbols(&htab->elf, size_one_symbol, &walk);
  // The flag, not the walk's own result, tells whether a symbol failed.
  return !walk.failed;
}
