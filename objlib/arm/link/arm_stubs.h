// Long-branch stubs and the veneers made like them: the stub kinds and
// their templates, the stub entries of the stub table and the groups of
// input sections they serve, the steps that plan and build them, the
// Cortex-A8 branch fix, and the ARMv8-M secure-gateway veneers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"

// Stub kinds; each has an instruction template.
enum elf32_arm_stub_type : std::uint32_t {
  STUB_NONE = 0,
  STUB_ABS_ANY_MODE = 1,
  STUB_ABS_ARM_TO_THUMB_V4T = 2,
  STUB_ABS_THUMB1_ONLY = 3,
  STUB_ABS_THUMB_TO_THUMB_V4T = 4,
  STUB_ABS_THUMB_TO_ARM_V4T = 5,
  STUB_NEAR_THUMB_TO_ARM_V4T = 6,
  STUB_PIC_ANY_TO_ARM = 7,
  STUB_PIC_ANY_TO_THUMB = 8,
  STUB_PIC_THUMB_TO_THUMB_V4T = 9,
  STUB_PIC_ARM_TO_THUMB_V4T = 10,
  STUB_PIC_THUMB_TO_ARM_V4T = 11,
  STUB_PIC_THUMB1_ONLY = 12,
  STUB_PIC_TLS_ANY = 13,
  STUB_PIC_TLS_THUMB_V4T = 14,
  STUB_ABS_NACL = 15,
  STUB_PIC_NACL = 16,
  STUB_SECURE_GATEWAY = 17,
  STUB_A8_COND_BRANCH = 18,
  STUB_A8_BRANCH = 19,
  STUB_A8_BRANCH_LINK = 20,
  STUB_A8_BRANCH_LINK_EXCHANGE = 21,
  STUB_ABS_THUMB2_ONLY = 22,
  STUB_MOVW_MOVT_THUMB2_ONLY = 23,
  STUB_KIND_COUNT = 24,
};

// The kinds of word in a stub template; each is written as it says.
enum stub_word_kind : std::uint8_t { WORD_THUMB16 = 1, WORD_THUMB32 = 2, WORD_ARM = 3, WORD_DATA = 4 };

// One word of a stub template.  A 32-bit Thumb instruction holds its first
// halfword in the upper 16 bits.  For a 16-bit Thumb word the addend is a
// flag: non-zero puts the veneered branch's condition in bits 8-11.
struct insn_sequence {
  std::uint32_t value;
  stub_word_kind kind;
  std::uint32_t reloc_type;           // R_ARM_*; 0 none
  std::int32_t addend;
};
// A Cortex-A8 erratum fix found while stubs are sized: the branch at
// OFFSET of SECTION goes through a veneer of its own.
struct a8_erratum_fix {
  oxl *input;
  asection *section;
  std::uint64_t offset;
  std::uint64_t target_offset;        // the branch's target, from the section's output address
  std::uint32_t branch_insn;
  const char *stub_key;               // the veneer's key, owned by the stub table
  elf32_arm_stub_type kind;
  std::uint8_t branch_type;           // arm_st_branch_type
};
// A stub that may rewrite a branch of SECTION when it is written.
struct arm_a8_redirect {
  asection *section;
  oxl_hash_entry *stub;
};
// One input section's stub group: the code section after which the
// group's stubs go, and the group's stub section once made.
struct arm_stub_group {
  asection *leader;
  asection *stub_section;
};

struct arm_stub_entry {
  oxl_hash_entry entry;               // its string is the stub's name
  asection *home_section;
  std::uint64_t home_offset;          // -1 until placed
  std::uint64_t target_value;         // offset within target_section
  asection *target_section;
  std::uint64_t branch_source;        // Cortex-A8 stubs: the branch's offset
  std::uint64_t branch_insn;          // Cortex-A8 stubs: the branch replaced
  elf32_arm_stub_type kind;
  std::int32_t byte_size;
  const insn_sequence *stub_template;
  std::int32_t template_words;        // -1 until set
  elf32_arm_link_entry *symbol_entry;
  arm_st_branch_type target_branch_type;
  asection *group_section;
  const char *local_symbol_name;
};

inline arm_stub_entry *arm_stub_of(oxl_hash_entry *entry) {
  return reinterpret_cast<arm_stub_entry *>(entry);
}

// ---------------------------------------------------------------------------
// Long-branch stubs
// ---------------------------------------------------------------------------

// The template of each stub kind; the row of STUB_NONE is empty.
struct stub_kind_row {
  const insn_sequence *words;
  std::int32_t count;
};
extern const stub_kind_row stub_kind_table[STUB_KIND_COUNT];
// The bytes a word of KIND takes; 0 after an assertion report for a kind
// that is none of the four.
unsigned arm_stub_word_size(unsigned kind);
// The bytes of a whole template.
std::int32_t arm_stub_template_size(const insn_sequence *words, std::int32_t count);
// Whether building a stub relocates this template word.
bool arm_stub_word_is_relocated(const insn_sequence &word);

// What the output's attributes allow: Thumb-2 instructions, and the long
// range of Thumb BL.
bool arm_target_has_thumb2(elf32_arm_link_state *table);
bool arm_target_has_long_thumb_bl(elf32_arm_link_state *table);

// What the stub choice asks of the output and the link's options, read
// from the output's attributes once for many branches.  The attributes
// and options must not change while the facts are in use.
struct arm_stub_facts {
  elf32_arm_link_state *table;
  bool thumb_only;
  bool thumb2;
  bool long_bl;
  bool movw;
  bool pic;
  bool blx;
  bool nacl;
  // Assertion reports each choice makes for an architecture the rules do
  // not know, as reading the attributes for that choice would.
  std::uint8_t unknown_arch_reports;
};
// False (facts unset) when the link is not an ARM one.
bool arm_read_stub_facts(oxl_link_info *info, arm_stub_facts *facts);
// The choice below with the facts already read.
elf32_arm_stub_type arm_select_stub_kind_with(const arm_stub_facts &facts, asection *input_section,
                                              const Elf_Internal_Rela *rel, unsigned char sym_type,
                                              arm_st_branch_type *branch_type, elf32_arm_link_entry *h,
                                              oxl_vma destination, asection *sym_sec, oxl *input,
                                              const char *sym_name);
// The offsets (destination less the branch's address) at which the choice
// with FACTS surely answers STUB_NONE, leaving the branch type as it is and
// reporting nothing, for a branch of R_TYPE in INPUT_SECTION whose target
// has SYM_TYPE, BRANCH_TYPE and symbol H (or local SYMBOL_INDEX of INPUT)
// in SYM_SEC.  KNOWN is false when the answer hangs on more than the
// offset.  What it reads must stay as it was while the window is used: the
// facts, the section's flags, the PLT entries and the flags of SYM_SEC's
// file.
struct arm_branch_reach {
  bool known;
  std::int64_t low;
  std::int64_t high;
};
// The symbol's PLT or IPLT entry (its offset in *offset), when calls to
// it go there; NULL otherwise.
asection *arm_plt_entry_of(elf32_arm_link_state *table, elf32_arm_link_entry *h, oxl *input, std::uint64_t index,
                           std::uint64_t *offset);
inline bool arm_is_thumb_branch_type(unsigned type) {
  return type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19 ||
         type == R_ARM_THM_TLS_CALL;
}
inline bool arm_is_arm_branch_type(unsigned type) {
  return type == R_ARM_PLT32 || type == R_ARM_CALL || type == R_ARM_JUMP24 || type == R_ARM_TLS_CALL;
}
inline bool arm_is_pure_code(const asection *sec) { return (sec->flags & SEC_PURE_CODE) != 0; }
// Inline: the planner reads it for every branch, and the final relocation
// of every branch asks it before the choice.  HAS_PLT_ENTRY answers
// whether arm_plt_entry_of finds the symbol's entry, where the reach asks
// it: the final relocation has found the entry already.
template <typename HasPltEntry>
[[gnu::always_inline]] inline arm_branch_reach arm_branch_reach_given(const arm_stub_facts &facts,
                                                                      const asection *input_section, unsigned r_type,
                                                                      unsigned char sym_type,
                                                                      arm_st_branch_type branch_type,
                                                                      const asection *sym_sec,
                                                                      HasPltEntry has_plt_entry) {
  constexpr arm_branch_reach kUnknown{false, 0, -1};
  constexpr arm_branch_reach kEverywhere{true, INT64_MIN, INT64_MAX};
  // Each step follows the choice below, answering only where the choice
  // has no other way to go than by the offset.
  if (branch_type == BRANCH_TARGET_LONG) return kEverywhere;
  if (facts.unknown_arch_reports != 0) return kUnknown;
  if (branch_type == BRANCH_TARGET_UNKNOWN && facts.thumb_only) return kEverywhere;
  if (facts.thumb_only && branch_type == BRANCH_TARGET_ARM &&
      (r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19))
    return kUnknown;
  elf32_arm_link_state *table = facts.table;
  if (r_type != R_ARM_TLS_CALL && r_type != R_ARM_THM_TLS_CALL &&
      (table->elf.plt_section != nullptr || table->elf.iplt_section != nullptr)) {
    if (has_plt_entry()) return kUnknown;
  }
  if (sym_type == STT_GNU_IFUNC) return kUnknown;
  if (arm_is_thumb_branch_type(r_type)) {
    const bool changes_state = branch_type == BRANCH_TARGET_ARM &&
                               (r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19 ||
                                ((r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_TLS_CALL) && !facts.blx));
    if (changes_state) return kUnknown;
    arm_branch_reach reach = facts.long_bl ? arm_branch_reach{true, -0xFFFFFC, 0x1000000}
                                           : arm_branch_reach{true, -0x3FFFFC, 0x400000};
    if (facts.thumb2 && r_type == R_ARM_THM_JUMP19) {
      reach.low = std::max<std::int64_t>(reach.low, -0xFFFFC);
      reach.high = std::min<std::int64_t>(reach.high, 0x100002);
    }
    return reach;
  }
  if (arm_is_arm_branch_type(r_type)) {
    if (arm_is_pure_code(input_section)) return kUnknown;
    if (branch_type != BRANCH_TARGET_THUMB) return {true, -0x1FFFFF8, 0x2000004};
    // Into Thumb: a call that can become BLX needs no stub within BLX's
    // reach, unless the choice warns first of a target file that does not
    // interwork.
    const bool needs_stub_anyway =
        r_type == R_ARM_PLT32 || r_type == R_ARM_JUMP24 || (r_type == R_ARM_CALL && !facts.blx);
    if (needs_stub_anyway || arm_interworking_is_off(sym_sec)) return kUnknown;
    return {true, -0x1FFFFF8, 0x2000006};
  }
  return kEverywhere;
}
[[gnu::always_inline]] inline arm_branch_reach arm_branch_reach_of(const arm_stub_facts &facts, const asection *input_section,
                                            unsigned r_type,
                                            unsigned char sym_type, arm_st_branch_type branch_type,
                                            const asection *sym_sec, elf32_arm_link_entry *h, oxl *input,
                                            std::uint64_t symbol_index) {
  return arm_branch_reach_given(facts, input_section, r_type, sym_type, branch_type, sym_sec, [&] {
    std::uint64_t plt_offset = 0;
    return arm_plt_entry_of(facts.table, h, input, symbol_index, &plt_offset) != nullptr;
  });
}

// The stub a branch relocation needs, or STUB_NONE; with a stub,
// *branch_type becomes the state the stub enters its target in.
elf32_arm_stub_type arm_select_stub_kind(oxl_link_info *info, asection *input_section, const Elf_Internal_Rela *rel,
                                         unsigned char sym_type, arm_st_branch_type *branch_type,
                                         elf32_arm_link_entry *h, oxl_vma destination, asection *sym_sec,
                                         oxl *input, const char *sym_name);
// The key of a stub in the stub table (malloc'd; NULL when memory runs out).
char *arm_make_stub_name(const asection *leader, const asection *sym_sec, const elf32_arm_link_entry *h,
                         const Elf_Internal_Rela *rel, elf32_arm_stub_type kind);
// The name of the symbol that marks a stub, made in OWNER's memory.
const char *arm_make_stub_symbol_name(oxl *owner, const char *sym_name, unsigned r_type,
                                      arm_st_branch_type branch_type);
// The stub made for a branch relocation of INPUT_SECTION, or NULL.
arm_stub_entry *arm_find_stub_for_reloc(asection *input_section, asection *sym_sec, elf32_arm_link_entry *h,
                                        const Elf_Internal_Rela *rel, elf32_arm_link_state *table,
                                        elf32_arm_stub_type kind);

// The steps a linker runs to place stubs: set up the groups, report each
// input section in output order, plan (sizing the stub sections and
// laying out again until nothing changes), and once addresses are final,
// build the stubs.  Preparation answers 1, 0 for a link that is not ARM,
// -1 when memory runs out.
int oxl_elf32_arm_prepare_stub_groups(oxl *output, oxl_link_info *info);
void oxl_elf32_arm_note_input_section(oxl_link_info *info, asection *input_section);
bool oxl_elf32_arm_plan_stubs(oxl *output, oxl *stub_owner, oxl_link_info *info, std::int64_t group_size,
                              arm_add_stub_section_fn add_stub_section, arm_relayout_fn relayout);
bool oxl_elf32_arm_emit_stubs(oxl_link_info *info);
// The stub section of a new stub of KIND for INPUT_SECTION (made through
// the linker's callback when the group has none yet); *leader receives the
// group's leader.
asection *arm_stub_section_for(asection **leader, asection *input_section, elf32_arm_link_state *table,
                               elf32_arm_stub_type kind);

// The Cortex-A8 branch erratum: whether the fix applies when the link
// leaves it open, and the rewrite of a veneered branch while SEC's
// contents are written.
void oxl_elf32_arm_default_cortex_a8_fix(oxl *output, oxl_link_info *info);
struct arm_a8_write_state {
  asection *section;
  oxl_byte *contents;
};
bool arm_redirect_to_cortex_a8_stub(oxl_hash_entry *entry, void *state);
// Runs the rewrite for the stubs whose target section is SEC, in the order
// of the stub table, stopping at the first that fails.
void arm_redirect_cortex_a8_branches(oxl_link_info *info, asection *sec, oxl_byte *contents);

// ---------------------------------------------------------------------------
// ARMv8-M secure-gateway veneers
// ---------------------------------------------------------------------------

// The first stub planning of an M-profile output scans each ARM input for
// its entry functions ("__acle_se_" symbols) and makes a veneer for each,
// counting them in *new_veneers; false after a message for an entry
// function that cannot have one.
bool arm_cmse_scan_input(oxl *handle, oxl_link_info *info, int *new_veneers);
// The first stub planning also checks the input import library, if any:
// its veneers keep their offsets and new ones follow; false after a
// message when it does not fit this link.
bool arm_cmse_check_import_library(oxl_link_info *info, int *new_veneers);
// Names a new entry function when the link writes no import library.
bool arm_report_new_entry_function(arm_stub_entry *stub, oxl_link_info *info);
// The output's .gnu.sgstubs is kept whatever garbage collection finds.
void oxl_elf32_arm_keep_veneer_output_section(oxl_link_info *info);
// The import library's symbols: with secure-gateway import libraries, the
// entry functions' veneers; otherwise the defined globals.
unsigned elf32_arm_filter_entry_symbols(oxl *output, oxl_link_info *info, asymbol **syms, unsigned count);
