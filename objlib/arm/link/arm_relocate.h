// The relocation of ARM input sections in a final link: one relocation as
// the section relocation hands it over, the state every relocation family
// works on once it is prepared, and the families themselves.
#pragma once

#include <cstdint>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_reloc_fields.h"
#include "objlib/arm/link/arm_stubs.h"

// The output's stub facts as a section's relocation reads them at its
// first branch and keeps them for its other branches: they do not change
// during the final link.
struct arm_section_stub_facts {
  bool read = false;
  bool known = false;   // false: the link is not an ARM one
  arm_stub_facts facts{};
};

// One relocation to apply.  The section's relocation leaves value,
// sym_type and branch_type unset: it puts them in the record the
// relocation is prepared in (arm_final_relocate_in_section), the only
// reader of the three.
struct arm_reloc_request {
  const reloc_howto_type *howto;   // the row of the record's type
  oxl *input;
  oxl *output;
  asection *section;               // the input section
  oxl_byte *contents;              // its contents in memory
  const Elf_Internal_Rela *rel;
  oxl_vma value;                   // the symbol's output address; 0 when undefined
  oxl_link_info *info;
  asection *sym_sec;               // may be NULL
  const char *sym_name;            // for messages and stub names; see name_on_demand
  unsigned char sym_type;          // STT_*
  arm_st_branch_type branch_type;
  elf_link_hash_entry *h;          // NULL for a local symbol
  bool *unresolved;                // cleared when the run-time linker fills the place
  char **error_message;            // set with OXL_RS_RISKY
  arm_section_stub_facts *stub_facts = nullptr;   // NULL: read for each branch
  bool input_is_arm = false;                      // the caller has seen that input is an ARM ELF file
  // Most relocations give no message and need no stub name: the section's
  // relocation then leaves sym_name NULL and the name is worked out only
  // when asked (arm_reloc_symbol_name), from h, else from the name of
  // local_sym in local_names (a string table in memory that holds its
  // offset, so that asking reads and reports nothing), else from sym_sec.
  bool name_on_demand = false;
  const Elf_Internal_Sym *local_sym = nullptr;
  const char *local_names = nullptr;
};

// The symbol's name for messages and stub names.
const char *arm_reloc_symbol_name(const arm_reloc_request &r);

// A relocation once prepared: its type after the link's mappings, its
// field, its values and what the link made for its symbol.
struct arm_reloc_state {
  const arm_reloc_request *req;
  elf32_arm_link_state *table;
  unsigned type;
  const reloc_howto_type *howto;
  arm_reloc_field field;
  arm_reloc_values v;              // S, P, the addends and T
  oxl_vma dyn_value;               // what a dynamic relocation of the address carries
  unsigned char dyn_sym_type;
  unsigned char sym_type;
  arm_st_branch_type branch_type;
  bool has_plt;                    // the symbol owns a PLT or IPLT entry
  bool in_iplt;
  oxl_vma plt_address;
};

// Whether the symbol is an undefined weak one that stays 0: asked only by
// the relocations that may leave a dynamic one, so not for each.
inline bool arm_reloc_resolved_to_zero(const arm_reloc_state &s) {
  const elf_link_hash_entry *h = s.req->h;
  return h != nullptr && h->link_entry.kind == OXL_LINK_UNDEFWEAK && !h->link_entry.linker_provided &&
         (elf_visibility(h) != STV_DEFAULT || s.req->info->undefined_weak_policy == 0);
}

// Applies one relocation of a final link.
oxl_reloc_status_type elf32_arm_final_link_relocate(const arm_reloc_request &req);

// What every relocation of one input section reads of the section and the
// link: none of it changes while the section is relocated, so the
// section's relocation works it out once for all its relocations.
struct arm_reloc_section_facts {
  elf32_arm_link_state *table;
  oxl_size_type readable_size;   // of the section's contents
  oxl_vma address;               // the section's output address
  bool big_endian;               // the input's data byte order
  bool uses_rel;                 // addends are kept in the contents
};
arm_reloc_section_facts arm_reloc_section_facts_of(elf32_arm_link_state *table, const oxl *input,
                                                   const asection *section);
// The same application with the section's facts worked out is
// arm_final_relocate_in_section (arm_final_relocate.h).

// The type a relocation stands for in this link (R_ARM_TARGET1 and
// R_ARM_TARGET2 as the link options say), and the type a TLS descriptor
// relocation takes outside a shared library.  Asked for every relocation
// more than once, so kept where callers inline them.
inline unsigned arm_reloc_link_type(const elf32_arm_link_state *table, unsigned type) {
  if (type == R_ARM_TARGET2) return table->target2_type;
  if (type == R_ARM_TARGET1) return table->target1_relative ? R_ARM_REL32 : R_ARM_ABS32;
  return type;
}

inline bool arm_is_tls_descriptor_type(unsigned type) {
  switch (type) {
    case R_ARM_TLS_GOTDESC: case R_ARM_TLS_CALL: case R_ARM_TLS_DESCSEQ: case R_ARM_THM_TLS_CALL:
    case R_ARM_THM_TLS_DESCSEQ:
      return true;
    default:
      return false;
  }
}

inline unsigned arm_tls_transition(const oxl_link_info *info, const elf_link_hash_entry *h, unsigned type) {
  // Outside a shared library, descriptor sequences become local-exec code
  // for a local symbol and initial-exec code for a global one.
  if (info->output_kind == OXL_OUTPUT_SHARED || !arm_is_tls_descriptor_type(type)) return type;
  if (h != nullptr && h->link_entry.kind == OXL_LINK_UNDEFWEAK) return type;
  return h == nullptr ? R_ARM_TLS_LE32 : R_ARM_TLS_IE32;
}

// The relocation families.
oxl_reloc_status_type arm_relocate_data(arm_reloc_state &s);
// Its address words (R_ARM_ABS32, REL32, ABS32_NOI, REL32_NOI, PREL31 and
// ABS12), met most, which the relocation of a section calls directly.
oxl_reloc_status_type arm_relocate_address_word(arm_reloc_state &s);
oxl_reloc_status_type arm_relocate_branch(arm_reloc_state &s);
// Its two forms met most, which the relocation of a section calls
// directly: ARM B, BL and BLX (R_ARM_PC24, XPC25, PLT32, CALL, JUMP24)
// and Thumb BL, BLX and B.W (R_ARM_THM_CALL, THM_XPC22, THM_JUMP24).
oxl_reloc_status_type arm_relocate_arm_branch(arm_reloc_state &s);
oxl_reloc_status_type arm_relocate_thumb_call(arm_reloc_state &s);
oxl_reloc_status_type arm_relocate_group(arm_reloc_state &s);
// Thread-local storage: the GOT entries and descriptors of the dynamic
// models, local-dynamic and local-exec values, calls to the TLS trampoline.
oxl_reloc_status_type arm_relocate_tls(arm_reloc_state &s);
// GOT entries and the FDPIC function-descriptor relocations.
oxl_reloc_status_type arm_relocate_got(arm_reloc_state &s);
// Rewrites one instruction of a TLS descriptor sequence into initial-exec
// code (global symbol `h`) or local-exec code (h NULL).  OXL_RS_PASS_ON
// when the relocation is still to be applied with its transitioned type.
oxl_reloc_status_type arm_relax_tls_sequence(oxl_link_info *info, oxl *input, asection *section,
                                             oxl_byte *contents, const Elf_Internal_Rela *rel, unsigned type,
                                             elf_link_hash_entry *h);
// The PLT redirection and the dynamic copy that address words share with
// the ARM branches; *finished says whether they settled the relocation.
oxl_reloc_status_type arm_address_word_redirect(arm_reloc_state &s, bool *finished);
// Asked for every address word and ARM branch: a symbol without a PLT
// entry in an output that is neither position-independent nor FDPIC has
// neither, nor has a branch or a PREL31 word without one in any output,
// which is settled here without the call.
inline oxl_reloc_status_type arm_address_word_prologue(arm_reloc_state &s, bool *finished) {
  const auto kind = s.req->info->output_kind;
  const bool never_dynamic = s.type == R_ARM_PC24 || s.type == R_ARM_CALL || s.type == R_ARM_JUMP24 ||
                             s.type == R_ARM_PREL31 || s.type == R_ARM_PLT32;
  if (!s.has_plt && (never_dynamic || (kind != OXL_OUTPUT_PIE && kind != OXL_OUTPUT_SHARED && !s.table->fdpic))) {
    *finished = false;
    return OXL_RS_DONE;
  }
  return arm_address_word_redirect(s, finished);
}

// Whether a branch changes instruction set where its instruction cannot:
// without the stub planned for it, it cannot be made.
bool arm_branch_needs_absent_stub(const arm_reloc_state &s);
// The predicates of the output's architecture, or the plainest answer
// when the link has no way to tell.
bool arm_reloc_thumb_only(elf32_arm_link_state *table);
// The same for the branch's output, taken from the section's stub facts
// (read here when not yet read: the reading reports nothing), so that the
// attributes are not asked again for every branch of the section.
bool arm_reloc_output_thumb_only(const arm_reloc_state &s);
// Whether a stub of this kind is entered in Thumb state.
bool arm_is_thumb_stub_kind(elf32_arm_stub_type kind);
// The name a message gives the global symbol, or "(local)".
const char *arm_reloc_global_name(const arm_reloc_state &s);

// The section-relocation hook of the ARM back ends.
int elf32_arm_relocate_input_section(oxl *output, oxl_link_info *info, oxl *input, asection *section,
                                     oxl_byte *contents, Elf_Internal_Rela *relocs, Elf_Internal_Sym *local_syms,
                                     asection **local_sections);
