// The relocation of one ARM relocation in a final link: the preparation
// every relocation goes through (the link's type mappings, the TLS
// transition, the addend, the symbol's PLT or IPLT entry, Thumb-only
// targets, undefined weak symbols) and the dispatch to its family.
#include "objlib/arm/link/arm_final_relocate.h"

#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/core/core_internal.h"

namespace {

// All ones stands for "no PLT entry", since offset 0 can belong to a real one.
constexpr oxl_vma kNoOffset = ~oxl_vma{0};

// The local IPLT record of a local symbol, or NULL.
arm_local_iplt_info *local_iplt_of(oxl *input, bool is_arm, std::uint64_t index) {
  // A caller that already knows the input is ARM passes true and spares the check. The ELF data
  // may be read as an ARM record only once one of the two has confirmed it.
  if (!is_arm && !arm_is_arm_elf(input)) return nullptr;
  elf32_arm_file_data *data = elf32_arm_data(input);
  // The array covers local symbols only, so an index at or past local_symbol_count has no record.
  if (data->local_iplt_info == nullptr || index >= data->local_symbol_count) return nullptr;
  return data->local_iplt_info[index];
}

// Writes the symbol's IPLT entry on first use and moves the value to it.
oxl_reloc_status_type settle_iplt_entry(arm_reloc_state &s, elf_got_plt_use *plt, arm_plt_info *arm_plt) {
  const arm_reloc_request &r = *s.req;
  asection *iplt = s.table->elf.iplt_section;
  if (iplt == nullptr) return OXL_RS_UNSUPPORTED;
  oxl_vma offset = plt->offset;
  // The low bit of the stored offset marks an entry already written, which relies on entries
  // starting at even offsets. An entry at 0x20 is stored as 0x21 after its first use, and later
  // uses subtract 1 to get 0x20 back.
  if ((offset & 1) != 0) {
    offset -= 1;
  } else {
    // On failure the mark stays clear. On success only the stored offset gains it; the local copy
    // used below stays even.
    if (!elf32_arm_write_plt_entry(r.output, r.info, plt, arm_plt, -1, s.dyn_value)) return OXL_RS_UNSUPPORTED;
    plt->offset |= 1;
  }
  // From here on the relocation sees the entry, not the symbol: value, PLT address and type all
  // describe ARM code in the IPLT.
  s.v.S = elf_output_address(iplt) + offset;
  s.plt_address = s.v.S;
  s.branch_type = BRANCH_TARGET_ARM;
  s.sym_type = STT_FUNC;
  // With references other than calls, the dynamic value must be the entry's address too, so that
  // both agree on one address for the function.
  if (arm_plt->plt_noncall_refs != 0) {
    s.dyn_value = s.v.S;
    s.dyn_sym_type = STT_FUNC;
  }
  return OXL_RS_DONE;
}

}  // namespace

oxl_reloc_status_type arm_reloc_find_plt_entry(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  elf_link_global_state &elf = s.table->elf;
  if (elf.plt_section == nullptr && elf.iplt_section == nullptr) return OXL_RS_DONE;
  if (r.h != nullptr) {
    // Having no entry is not an error; has_plt stays false and the symbol's own value is kept.
    if (r.h->plt_use.offset == kNoOffset) return OXL_RS_DONE;
    s.has_plt = true;
    elf32_arm_link_entry *eh = elf32_arm_entry(r.h);
    if (eh->in_iplt) {
      s.in_iplt = true;
      // The counts are copied into a temporary record because the writer takes an arm_plt_info.
      // Only plt_got_offset is carried back to the symbol, whatever the status.
      arm_plt_info arm_plt{eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, eh->plt_got_offset};
      const oxl_reloc_status_type status = settle_iplt_entry(s, &r.h->plt_use, &arm_plt);
      eh->plt_got_offset = arm_plt.plt_got_offset;
      return status;
    }
    if (elf.plt_section == nullptr) return OXL_RS_UNSUPPORTED;
    // Unlike the IPLT case, S is left alone here; only the entry's address is noted.
    s.plt_address = elf_output_address(elf.plt_section) + r.h->plt_use.offset;
    return OXL_RS_DONE;
  }
  // An ELF32 r_info holds the symbol index above its low 8 type bits: 0x00000502 is symbol 5, type
  // 2.
  arm_local_iplt_info *local = local_iplt_of(r.input, r.input_is_arm, r.rel->r_info >> 8);
  if (local == nullptr || local->plt_use.offset == kNoOffset) return OXL_RS_DONE;
  s.has_plt = true;
  s.in_iplt = true;
  return settle_iplt_entry(s, &local->plt_use, &local->arm);
}

oxl_reloc_status_type arm_reloc_settle_thumb_only_branch(arm_reloc_state &s) {
  const arm_reloc_request &r = *s.req;
  if (!arm_reloc_output_thumb_only(s)) return OXL_RS_DONE;
  // A symbol with a PLT entry is exempt from this. Without one, an ARM target cannot run on a
  // Thumb-only CPU: an absolute symbol is taken as Thumb with a warning, while any other becomes
  // unknown and is normally rejected below.
  if (s.branch_type == BRANCH_TARGET_ARM && !s.has_plt) {
    if (r.sym_sec != nullptr && oxl_is_abs_section(r.sym_sec)) {
      s.branch_type = BRANCH_TARGET_THUMB;
      if (r.sym_sec->owner != nullptr)
        _oxl_emit_message("warning: %pB(%s): Forcing bramch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          r.sym_sec->owner, arm_reloc_symbol_name(r), r.input);
      else
        _oxl_emit_message("warning: (%s): Forcing branch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          arm_reloc_symbol_name(r), r.input);
    } else {
      s.branch_type = BRANCH_TARGET_UNKNOWN;
    }
  }
  if (s.branch_type != BRANCH_TARGET_UNKNOWN) return OXL_RS_DONE;
  // An undefined weak symbol without a PLT entry has no destination whose state could be wrong, so
  // it passes without a message.
  if (r.h != nullptr && r.h->link_entry.kind == OXL_LINK_UNDEFWEAK && !s.has_plt) return OXL_RS_DONE;
  if (r.sym_sec != nullptr && r.sym_sec->owner != nullptr)
    _oxl_emit_message("%pB(%s): Unknown destination type (ARM/Thumb) in %pB", r.sym_sec->owner, arm_reloc_symbol_name(r),
                      r.input);
  else
    _oxl_emit_message("(%s): Unknown destination type (ARM/Thumb) in %pB", arm_reloc_symbol_name(r), r.input);
  return OXL_RS_UNSUPPORTED;
}

// The output's attributes decide, by the same rule its mapping symbols
// and PLT use.
bool arm_reloc_thumb_only(elf32_arm_link_state *table) {
  return table != nullptr && table->output != nullptr && arm_attributes_thumb_only(table->output);
}

bool arm_reloc_output_thumb_only(const arm_reloc_state &s) {
  arm_section_stub_facts *held = s.req->stub_facts;
  if (held == nullptr) return arm_reloc_thumb_only(s.table);
  // The facts are read at most once per holder, and a failed read is remembered as well. In that
  // case known stays false and each call falls back to the output's attributes.
  if (!held->read) {
    held->known = arm_read_stub_facts(s.req->info, &held->facts);
    held->read = true;
  }
  return held->known ? held->facts.thumb_only : arm_reloc_thumb_only(s.table);
}

const char *arm_reloc_symbol_name(const arm_reloc_request &r) {
  // A name given by the caller wins, and without name_on_demand the result may be null.
  if (r.sym_name != nullptr || !r.name_on_demand) return r.sym_name;
  const char *name = nullptr;
  if (r.h != nullptr)
    name = r.h->link_entry.root.key;
  else if (r.local_sym != nullptr)
    name = r.local_sym->st_name == 0 ? "" : r.local_names + r.local_sym->st_name;
  // Unnamed symbols, such as section symbols with st_name 0, are reported under their section's
  // name.
  if ((name == nullptr || *name == '\0') && r.sym_sec != nullptr) name = r.sym_sec->name;
  return name != nullptr ? name : "";
}

const char *arm_reloc_global_name(const arm_reloc_state &s) {
  return s.req->h != nullptr ? s.req->h->link_entry.root.key : "(local)";
}

arm_reloc_section_facts arm_reloc_section_facts_of(elf32_arm_link_state *table, const oxl *input,
                                                   const asection *section) {
  return arm_reloc_section_facts{table, oxl_section_readable_size(input, section), elf_output_address(section),
                                 input->xvec->byteorder == OXL_ENDIAN_BIG, table->uses_rel != 0};
}

oxl_reloc_status_type elf32_arm_final_link_relocate(const arm_reloc_request &r) {
  elf32_arm_link_state *table = elf32_arm_link_table(r.info);
  if (table == nullptr) return OXL_RS_UNSUPPORTED;
  OXL_ASSERT(r.input_is_arm || arm_is_arm_elf(r.input));
  // The link's own type mapping comes first, so the TLS transition is decided on the mapped type
  // and not on the one in the file.
  const unsigned type = arm_tls_transition(r.info, r.h, arm_reloc_link_type(table, r.howto->reloc_number));
  const arm_reloc_section_facts facts = arm_reloc_section_facts_of(table, r.input, r.section);
  // The state starts from the section's facts, then takes the symbol's value and types from the
  // request; all three must be set before the dispatch, as later steps may replace them.
  arm_reloc_state s = arm_reloc_state_for_section(r, facts);
  s.v.S = r.value;
  s.sym_type = r.sym_type;
  s.branch_type = r.branch_type;
  return arm_final_relocate_in_section(s, facts, type);
}
