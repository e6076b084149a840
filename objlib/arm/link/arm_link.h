// The ARM link table: the ELF link state with what the ARM back end keeps
// for one link (glue and veneer sizes, link options, PLT geometry, TLS
// descriptor bookkeeping, long-branch stubs, FDPIC state), its symbol
// entries and its stub entries; the link options record a linker hands
// over; and the ARM link operations of the back-end record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "objlib/arm/elf32_arm.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl_link.h"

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

struct elf32_arm_link_entry;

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

struct elf32_arm_link_entry {
  elf_link_hash_entry elf;
  std::int64_t plt_thumb_refs;
  std::int64_t plt_maybe_thumb_refs;
  std::uint32_t plt_noncall_refs;
  std::uint64_t plt_got_offset;       // -1 none
  std::uint8_t got_tls_kind;          // GOT_* bits below
  std::uint8_t in_iplt : 1;
  std::uint64_t tlsdesc_got_offset;   // -1 none
  elf32_arm_link_entry *export_glue_entry;
  arm_stub_entry *last_stub;
  std::uint32_t fdpic_gotofffuncdesc_refs;
  std::uint32_t fdpic_gotfuncdesc_refs;
  std::uint32_t fdpic_funcdesc_refs;
  std::int32_t fdpic_funcdesc_offset;     // -1 none
  std::int32_t fdpic_gotfuncdesc_offset;  // -1 none
};

// GOT slot kinds of got_tls_kind, combinable.
inline constexpr std::uint8_t GOT_UNKNOWN = 0;
inline constexpr std::uint8_t GOT_NORMAL = 1;
inline constexpr std::uint8_t GOT_TLS_GD = 2;
inline constexpr std::uint8_t GOT_TLS_IE = 4;
inline constexpr std::uint8_t GOT_TLS_GDESC = 8;

// The ARM PLT references of a symbol (global entry or local indirect
// function).
struct arm_plt_info {
  std::int64_t plt_thumb_refs;
  std::int64_t plt_maybe_thumb_refs;
  std::uint32_t plt_noncall_refs;
  std::uint64_t plt_got_offset;
};

// A local indirect-function symbol's PLT and dynamic-relocation record.
struct arm_local_iplt_info {
  elf_got_plt_use plt_use;
  arm_plt_info arm;
  elf_dynamic_reloc_count *dyn_reloc_counts;
};

// A local symbol's FDPIC descriptor references.
struct arm_local_fdpic_counts {
  std::uint32_t gotofffuncdesc_refs;
  std::uint32_t gotfuncdesc_refs;
  std::uint32_t funcdesc_refs;
  std::int32_t funcdesc_offset;
  std::int32_t gotfuncdesc_offset;
};

// The linker's operations the stub planner calls back.
using arm_add_stub_section_fn = asection *(*)(const char *name, asection *next_to, asection *output,
                                              unsigned align_power);
using arm_relayout_fn = void (*)();

struct elf32_arm_link_state {
  elf_link_global_state elf;
  std::uint64_t thumb_to_arm_glue_bytes;
  std::uint64_t arm_to_thumb_glue_bytes;
  std::uint64_t bx_veneer_bytes;
  std::uint64_t bx_veneer_offsets[15];
  std::uint64_t vfp11_veneer_bytes;
  std::uint64_t stm32l4xx_veneer_bytes;
  a8_erratum_fix *cortex_a8_fixes;
  std::uint32_t cortex_a8_fix_count;
  // The stubs that may redirect a branch of a written section, by section;
  // built on the first write, again when the stub table has grown since.
  arm_a8_redirect *a8_redirects;
  std::uint32_t a8_redirect_count;
  std::uint64_t a8_redirects_stub_count;
  oxl *glue_owner;
  std::int32_t be8_swap_code;
  std::int32_t target1_relative;
  std::uint32_t target2_type;
  std::uint32_t v4bx_mode;
  std::int32_t fix_cortex_a8;
  std::int32_t fix_arm1176;
  std::int32_t blx_allowed;
  std::uint32_t vfp11_mode;
  std::uint32_t vfp11_fix_count;
  std::uint32_t stm32l4xx_mode;
  std::uint32_t stm32l4xx_fix_count;
  std::int32_t pic_veneers;
  std::uint64_t plt_header_bytes;
  std::uint64_t plt_entry_bytes;
  std::uint8_t uses_rel;
  std::int32_t cmse_import_library;
  oxl *input_import_library;
  std::uint64_t tlsdesc_next_index;
  std::uint64_t tlsdesc_count;
  asection *vxworks_unloaded_plt_relocs;
  std::uint64_t tls_trampoline_offset;
  std::int64_t tls_ldm_got;
  oxl *output;
  std::uint64_t tlsdesc_jump_table_bytes;
  oxl_hash_table stub_table;
  oxl *stub_owner;
  arm_add_stub_section_fn add_stub_section;
  arm_relayout_fn relayout;
  arm_stub_group *stub_groups;
  asection *sg_stub_section;
  std::uint64_t sg_stub_next_offset;
  std::int32_t max_section_id;
  std::int32_t input_count;
  std::int32_t max_output_index;
  asection **input_sections_by_output;  // by output index; the absolute section: not code
  std::int32_t fdpic;
  asection *rofixup_section;
};

// VFP11 erratum modes (vfp11_mode) and STM32L4XX modes (stm32l4xx_mode).
enum : std::uint32_t { VFP11_FIX_DEFAULT = 0, VFP11_FIX_NONE = 1, VFP11_FIX_SCALAR = 2, VFP11_FIX_VECTOR = 3 };
enum : std::uint32_t { STM32L4XX_FIX_NONE = 0, STM32L4XX_FIX_DEFAULT = 1, STM32L4XX_FIX_ALL = 2 };

// The link's ARM table, or NULL when the link table is not an ELF table of
// the ARM kind.
inline elf32_arm_link_state *elf32_arm_link_table(const oxl_link_info *info) {
  elf_link_global_state *elf = elf_link_table(info);
  if (elf == nullptr || elf->target_id != ARM_ELF_DATA) return nullptr;
  return reinterpret_cast<elf32_arm_link_state *>(elf);
}
inline elf32_arm_link_entry *elf32_arm_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<elf32_arm_link_entry *>(h);
}
inline arm_stub_entry *arm_stub_of(oxl_hash_entry *entry) {
  return reinterpret_cast<arm_stub_entry *>(entry);
}

// One entry of a section's mapping map: where a span of ARM code ('a'),
// Thumb code ('t') or data ('d') begins.
struct arm_mapping_span {
  std::uint64_t offset;
  char type;
};

// One pending edit of an exception-index section.
enum exidx_edit_type : std::uint32_t { EXIDX_EDIT_DELETE = 0, EXIDX_EDIT_APPEND_CANTUNWIND = 1 };
struct exidx_edit {
  exidx_edit_type type;
  asection *linked_section;           // appends: the code section covered
  std::uint32_t index;                // deletes: the entry dropped; appends: all ones
  exidx_edit *next;
};

// The ARM record of a section of an ARM ELF input, or NULL for any other.
inline elf32_arm_section_extra *arm_section_extra(const asection *sec) {
  if (sec == nullptr || sec->owner == nullptr || sec->format_data == nullptr || !arm_is_arm_elf(sec->owner))
    return nullptr;
  return static_cast<elf32_arm_section_extra *>(sec->format_data);
}

// Position-independent outputs: PIEs and shared objects.
inline bool arm_output_is_pic(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}
// Whether the attributes of HANDLE say it runs only Thumb code: an M
// profile, or without a profile an M-only architecture.  Tag_CPU_arch 22
// (v9) is a known A-profile architecture and answers no, as every value
// that is not an M-only one does.
bool arm_attributes_thumb_only(oxl *handle);

// The options a linker hands the ARM back end before the link.
struct elf32_arm_link_options {
  void *reserved_pointer;             // not read by the library
  std::int32_t reserved_word;         // not read by the library
  std::int32_t target1_is_rel;
  const char *target2_type;           // "rel", "abs" or "got-rel"
  std::int32_t fix_v4bx;              // 0 none, 1 relocation only, 2+ veneers
  std::int32_t use_blx;
  std::uint32_t vfp11_denorm_fix;     // VFP11_FIX_*
  std::uint32_t stm32l4xx_fix;        // STM32L4XX_FIX_*
  std::int32_t no_enum_size_warning;
  std::int32_t no_wchar_size_warning;
  std::int32_t pic_veneer;
  std::int32_t fix_cortex_a8;         // -1 unset
  std::int32_t fix_arm1176;
  std::int32_t merge_exidx_entries;   // given to the coverage step, not read here
  std::int32_t cmse_implib;
  oxl *in_implib;
};

// ---------------------------------------------------------------------------
// The link table
// ---------------------------------------------------------------------------

oxl_link_hash_table *elf32_arm_new_link_table(oxl *output);
oxl_link_hash_table *elf32_arm_nacl_new_link_table(oxl *output);
oxl_link_hash_table *elf32_arm_fdpic_new_link_table(oxl *output);
oxl_link_hash_table *elf32_arm_vxworks_new_link_table(oxl *output);
oxl_hash_entry *elf32_arm_link_entry_ctor(oxl_hash_entry *entry, oxl_hash_table *table, const char *name);
oxl_hash_entry *arm_stub_entry_ctor(oxl_hash_entry *entry, oxl_hash_table *table, const char *name);
void elf32_arm_free_link_table(oxl *output);
// The process-wide long-PLT request: 16-byte PLT entries for tables made
// after it.
void oxl_elf32_arm_request_long_plt();

// ---------------------------------------------------------------------------
// Before allocation
// ---------------------------------------------------------------------------

// Per ARM input once symbols are in: settles BLX and checks BE8; false
// after a message when the input cannot go into the output.
bool oxl_elf32_arm_process_before_allocation(oxl *handle, oxl_link_info *info);
// Calls may switch instruction set through BLX when the output's
// architecture has it (with the ARM1176 fix, only where it is safe).
void arm_settle_blx(elf32_arm_link_state *htab);

// ---------------------------------------------------------------------------
// Interworking glue and BX veneers
// ---------------------------------------------------------------------------

// The glue sections (.glue_7, .glue_7t, .vfp11_veneer, .v4_bx and, with the
// STM32L4XX fix, .text.stm32l4xx_veneer) made in HANDLE; nothing for a
// relocatable link.  False when a section cannot be made.
bool oxl_elf32_arm_create_glue_sections(oxl *handle, oxl_link_info *info);
// HANDLE keeps the glue sections unless an owner is chosen already.
bool oxl_elf32_arm_choose_glue_owner(oxl *handle, oxl_link_info *info);
// Reserves the BX veneers and ARM-to-Thumb glue HANDLE's relocations need;
// false after a message when its relocations or contents cannot be read.
bool arm_scan_input_for_glue(oxl *handle, oxl_link_info *info, elf32_arm_link_state *htab);
// The ARM-to-Thumb glue symbol of TARGET, reserved on first request.
elf_link_hash_entry *arm_add_arm_to_thumb_glue(oxl_link_info *info, elf_link_hash_entry *target);
// The Thumb-to-ARM glue symbol of NAME, or NULL (with *error_message set
// unless ERROR_MESSAGE is NULL).
elf32_arm_link_entry *arm_lookup_thumb_to_arm_glue(oxl_link_info *info, const char *name, char **error_message);
// Once every input is scanned: zero-filled contents for the glue sections
// that hold something, the others left out of the output; false when
// memory runs out.
bool oxl_elf32_arm_allocate_glue_contents(oxl_link_info *info);
// Glue for every exported Thumb function, when calls cannot use BLX.
void arm_make_all_export_glue(oxl_link_info *info);
// Writes one glue section of OWNER into the output.
bool arm_write_glue_section(oxl_link_info *info, oxl *output, oxl *owner, const char *name);
// "__" NAME SUFFIX, the name of a glue symbol; NULL when memory runs out.
std::unique_ptr<char[]> arm_glue_name(const char *name, const char *suffix);

// Writes the ARM-to-Thumb glue of NAME on its first use and answers its
// symbol; NULL with *error_message set when no glue was reserved.
elf_link_hash_entry *arm_route_arm_call_via_glue(oxl_link_info *info, const char *name, oxl *input, oxl *output,
                                                 asection *sym_sec, oxl_vma value, asection *glue,
                                                 char **error_message);
// Sends the ARM branch at FIELD to NAME's ARM-to-Thumb glue; the addend
// is in bytes, as the instruction or relocation gives it.
bool arm_branch_to_arm_to_thumb_glue(oxl_link_info *info, const char *name, oxl *input, oxl *output,
                                     asection *input_section, oxl_byte *field, asection *sym_sec, oxl_vma offset,
                                     std::int64_t signed_addend, oxl_vma value, char **error_message);
// The output address of register REG's BX veneer, written on first use;
// false (after an assertion report) when none was reserved.
bool arm_v4bx_veneer_lookup(oxl_link_info *info, int reg, oxl_vma *address);
oxl_vma arm_v4bx_veneer_address(oxl_link_info *info, int reg);
// Whether the output's architecture has the ARM NOP encoding.
bool arm_target_has_arm_nop(elf32_arm_link_state *table);
// Warns that a call changes instruction set into a file built without
// interworking (an old-ABI file without the interworking flag).
void arm_warn_interworking_off(asection *sym_sec, const char *name, oxl *input, const char *from, const char *to);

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

// ---------------------------------------------------------------------------
// Mapping maps
// ---------------------------------------------------------------------------

// Reads the mapping symbols of an ARM input into its sections' maps.
void oxl_elf32_arm_read_mapping_symbols(oxl *handle);
// Adds one entry to the map of an ARM input section (nothing for another
// section); false when memory runs out.
bool arm_add_mapping_entry(asection *sec, std::uint64_t offset, char type);
// Sorts a map by offset, then by type letter.
void arm_sort_mapping_map(elf32_arm_section_extra *extra);
// A section's map serves one write; afterwards it is released and marked
// so (map_capacity ARM_MAP_CONSUMED), and is neither empty nor grown again.
inline constexpr std::uint32_t ARM_MAP_CONSUMED = 0xffffffffu;
void arm_release_mapping_map(elf32_arm_section_extra *extra);

// ---------------------------------------------------------------------------
// Relocation scan and dynamic symbols
// ---------------------------------------------------------------------------

bool elf32_arm_create_dynamic_sections(oxl *dynobj, oxl_link_info *info);
bool elf32_arm_check_relocs(oxl *handle, oxl_link_info *info, asection *sec, const Elf_Internal_Rela *relocs);
bool elf32_arm_settle_dynamic_symbol(oxl_link_info *info, elf_link_hash_entry *h);
bool arm_allocate_local_symbol_arrays(oxl *handle);
void elf32_arm_allocate_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);
void arm_reserve_ifunc_relocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);

// Run-time fix-ups the relocation families record.  A dynamic relocation
// goes to the next free record of `sreloc` (the IPLT's relocation section
// for R_ARM_IRELATIVE when the link has no dynamic sections); false, after
// a message, when the section is missing or sizing left no room for it.
bool elf32_arm_add_dynreloc(oxl *output, oxl_link_info *info, asection *sreloc, const Elf_Internal_Rela *rel);
// Stores a 32-bit word in the output's byte order at `offset` of a
// linker-made section; false (nothing written) outside its contents.
bool arm_put_linker_word(oxl *output, asection *sec, std::uint64_t offset, std::uint32_t value);
// Appends one address to FDPIC's .rofixup; false (nothing written) when
// sizing left no room.
bool arm_append_rofixup(oxl *output, asection *rofixup, oxl_vma address);
// Fills the FDPIC function descriptor at GOT offset `offset` unless bit 0
// of *written says it is filled, and sets that bit.  Position-independent
// outputs get an R_ARM_FUNCDESC_VALUE relocation against `dynindx` with the
// section-relative address; others the entry address and the GOT pointer,
// both words marked in .rofixup.
bool arm_fdpic_write_funcdesc(oxl *output, oxl_link_info *info, std::int32_t *written, std::int64_t dynindx,
                              std::uint64_t offset, oxl_vma section_relative, oxl_vma entry);

// The TLS trampoline's output address: where a TLS descriptor call kept in
// a shared library branches, and the destination the stub choice for such a
// call compares with the branch's address.
oxl_vma arm_tls_trampoline_address(const elf32_arm_link_state *table);

// The final link: the ELF final link, then the linker-made ARM sections.
bool elf32_arm_perform_final_link(oxl *output, oxl_link_info *info);

// ---------------------------------------------------------------------------
// Dynamic sections: sizing, finishing and the PLT's synthetic symbols
// ---------------------------------------------------------------------------

bool elf32_arm_size_sections_early(oxl *output, oxl_link_info *info);
bool elf32_arm_size_sections_late(oxl *output, oxl_link_info *info);
bool elf32_arm_complete_dynamic_symbol(oxl *output, oxl_link_info *info, elf_link_hash_entry *h,
                                       Elf_Internal_Sym *sym);
bool elf32_arm_complete_dynamic_sections(oxl *output, oxl_link_info *info, oxl_byte *dynamic_contents);
void arm_nacl_write_plt_header(elf32_arm_link_state *htab, oxl *output, asection *plt, std::uint32_t displacement);
long elf32_arm_make_plt_symbols(oxl *handle, long symcount, asymbol **syms, long dynsymcount, asymbol **dynsyms,
                                asymbol **ret);

// ---------------------------------------------------------------------------
// Link options and exception-index editing
// ---------------------------------------------------------------------------

void oxl_elf32_arm_apply_link_options(oxl *output, oxl_link_info *info, const elf32_arm_link_options *options);
void oxl_elf32_arm_set_be8_code(oxl_link_info *info, bool flag);
// The coverage step answers false only when memory runs out.
bool oxl_elf32_arm_complete_exidx_coverage(asection **text_sections, unsigned count, oxl_link_info *info,
                                           bool merge_entries);
bool exidx_append_cantunwind(asection *text_sec, asection *exidx_sec);
// Rebuilds an exidx section from its edits into the output.
bool arm_write_edited_exidx(oxl *output, oxl_link_info *info, asection *exidx, const oxl_byte *contents);
// Notes where an exidx input's relocations go among its output section's
// records, before they are put there, so that they can follow its edits.
void arm_note_exidx_output_relocs(oxl_link_info *info, asection *exidx);
// A relocatable or --emit-relocs output's exception index: its relocation
// records follow the entries its edits dropped or appended.
bool elf32_arm_update_relocs(oxl *output, asection *output_section, oxl_elf_section_reloc_data *block);

// ---------------------------------------------------------------------------
// Section writing and output hooks
// ---------------------------------------------------------------------------

bool elf32_arm_write_section(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents);
// The hook by which garbage collection asks what a relocation keeps.
using arm_gc_mark_hook = asection *(*)(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                       elf_link_hash_entry *h, Elf_Internal_Sym *sym);
bool elf32_arm_gc_keep_exidx_and_entries(oxl_link_info *info, arm_gc_mark_hook hook);
asection *elf32_arm_gc_reloc_section(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                     elf_link_hash_entry *h, Elf_Internal_Sym *sym);
void elf32_arm_copy_indirect_entry(oxl_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);
int arm_plt_header_size_probe(oxl *handle, const oxl_byte *bytes, oxl_size_type size);

// ---------------------------------------------------------------------------
// Output mapping symbols
// ---------------------------------------------------------------------------

// Writes one local symbol of the output; answers 1 on success.
using arm_output_symbol_fn = int (*)(void *arg, const char *name, Elf_Internal_Sym *sym, asection *sec,
                                     elf_link_hash_entry *h);
bool elf32_arm_emit_mapping_symbols(oxl *output, oxl_link_info *info, void *arg, arm_output_symbol_fn fn);

// ---------------------------------------------------------------------------
// Instructions the linker makes, and PLT entries
// ---------------------------------------------------------------------------

// Stores an instruction word, or a Thumb halfword, that the linker makes in
// code byte order: the data byte order, reversed in BE8 images.
void arm_store_insn32(const elf32_arm_link_state *table, const oxl *output, std::uint32_t word, oxl_byte *to);
void arm_store_insn16(const elf32_arm_link_state *table, const oxl *output, std::uint16_t half, oxl_byte *to);

// Whether an ARM PLT entry gets the 4-byte Thumb prefix (bx pc; b .-2) in
// front of it, so that Thumb callers without BLX can reach it.
bool arm_plt_entry_wants_thumb_stub(const oxl_link_info *info, const arm_plt_info *arm_plt);
// Writes one PLT entry (a dynamic index of -1: an IPLT entry), the GOT
// slot it loads from and that slot's relocation; false after a report when
// the entry cannot be made.
bool elf32_arm_write_plt_entry(oxl *output, oxl_link_info *info, elf_got_plt_use *plt, arm_plt_info *arm_plt,
                               std::int64_t dynindx, oxl_vma value);

// ---------------------------------------------------------------------------
// NaCl, VxWorks and FDPIC variants
// ---------------------------------------------------------------------------

// NaCl: executable segments end on a page filled with code fill, and the
// file and program headers move into a read-only data segment.
bool elf32_arm_nacl_segment_map_adjust(oxl *handle, oxl_link_info *info);
bool nacl_pad_code_segments(oxl *handle, oxl_link_info *info);
bool elf32_arm_nacl_write_finish(oxl *handle);
bool nacl_write_finish(oxl *handle);
// The address of NaCl PLT entry INDEX (64-byte PLT0, 16-byte entries).
oxl_vma elf32_arm_plt_entry_value(oxl_vma index, const asection *plt, const arelent *rel);

// Every ARM record's symbol-input hook; VxWorks links make the __GOTT_
// symbols weak when the output or the input is position independent.
bool elf32_arm_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                                 flagword *flags, asection **sec, oxl_vma *value);
bool vxworks_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                               flagword *flags, asection **sec, oxl_vma *value);
// VxWorks dynamic sections: the unloaded copy of the PLT relocations of an
// executable, and the GOT and PLT symbols the loader needs.
bool vxworks_make_dynamic_sections(oxl *dynobj, oxl_link_info *info, asection **unloaded_plt_relocs);
bool vxworks_relocs_output(oxl *output, asection *input_section, Elf_Internal_Shdr *input_rel_hdr,
                           Elf_Internal_Rela *relocs, elf_link_hash_entry **rel_hashes);
bool elf32_arm_vxworks_write_finish(oxl *handle);
bool vxworks_write_finish(oxl *handle);
// The dynamic tags of an ARM link: the standard ones, and VxWorks' TLS
// tags, whose values are filled when .dynamic is finished (false: not a
// VxWorks tag).
bool arm_add_dynamic_tags(oxl *output, oxl_link_info *info, bool need_dynamic_relocs);
bool vxworks_add_tls_dynamic_tags(oxl *output, oxl_link_info *info);
bool vxworks_fill_tls_dynamic_tag(oxl *output, elf_dyn_entry *dyn);
// FDPIC keeps the section symbols of PROGBITS and NOBITS sections in .dynsym.
bool elf32_arm_fdpic_section_dynsym_omitted(oxl *output, oxl_link_info *info, asection *sec);

// ---------------------------------------------------------------------------
// Erratum workarounds: VFP11 denormals and STM32L4XX multiple loads
// ---------------------------------------------------------------------------

// The pipeline a VFP instruction issues to, as far as the VFP11 denormal
// erratum cares.
enum oxl_arm_vfp11_pipe : std::uint32_t {
  VFP11_PIPE_MULTIPLY = 0,
  VFP11_PIPE_LOAD_STORE = 1,
  VFP11_PIPE_DIVIDE = 2,
  VFP11_PIPE_INVALID = 3,
};

enum : std::uint32_t {
  VFP11_REC_BRANCH_ARM = 0,
  VFP11_REC_BRANCH_THUMB = 1,
  VFP11_REC_VENEER_ARM = 2,
  VFP11_REC_VENEER_THUMB = 3,
};
enum : std::uint32_t { STM32_REC_BRANCH = 0, STM32_REC_VENEER = 1 };

// One erratum fix as seen from one side: the branch that replaces an
// instruction of an input section, or its veneer in the glue owner.  The
// two records of a fix are each other's peer.
struct elf32_vfp11_erratum_list {
  elf32_vfp11_erratum_list *next;
  std::uint64_t address;              // -1 until the layout is known
  elf32_vfp11_erratum_list *peer;
  std::uint32_t word;                 // branch: the instruction; veneer: its number
  std::uint32_t type;                 // VFP11_REC_*
};
struct elf32_stm32l4xx_erratum_list {
  elf32_stm32l4xx_erratum_list *next;
  std::uint64_t address;              // -1 until the layout is known
  elf32_stm32l4xx_erratum_list *peer;
  std::uint32_t word;                 // branch: the instruction; veneer: its number
  std::uint32_t type;                 // STM32_REC_*
};

// Decodes one ARM word: the pipe it issues to, the registers it writes
// (added to *write_mask: bit n for sn, two bits for dk) and those it reads
// (up to 3; s0-s31 are 0-31, d0-d31 are 32-63).
oxl_arm_vfp11_pipe oxl_arm_vfp11_insn_decode(std::uint32_t insn, std::uint32_t *write_mask, int *inputs,
                                             int *input_count);
// One stretch of ARM or Thumb code of a section: [start, end), within the
// section, holding no span of another kind.
struct arm_code_run {
  std::uint64_t start;
  std::uint64_t end;
};
// The offsets, within CODE, of the instructions a VFP11 veneer must take
// over (MODE: VFP11_FIX_SCALAR or VFP11_FIX_VECTOR).  The scan starts afresh
// at CODE's start.
void arm_vfp11_scan_run(const oxl_byte *code, arm_code_run run, bool big_endian, std::uint32_t mode,
                        std::vector<std::uint64_t> &found);

void oxl_elf32_arm_check_vfp11_fix_setting(oxl *output, oxl_link_info *info);
// Per ARM input during sizing: records a veneer for every hazard found;
// false with the error set when contents cannot be read or a veneer cannot
// be made.
bool oxl_elf32_arm_find_vfp11_hazards(oxl *handle, oxl_link_info *info);
// Per ARM input once addresses are final: gives every branch and veneer
// its address; false after a reported error when a veneer's symbol is
// missing.
bool oxl_elf32_arm_vfp11_fix_veneer_locations(oxl *handle, oxl_link_info *info);
// While SEC is written: its branches to veneers and the veneers it holds.
void arm_write_vfp11_fixes(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents);

// A Thumb-2 load-multiple the STM32L4XX workaround knows.
enum arm_stm32_load_kind : std::uint32_t { STM32_LOAD_NONE, STM32_LOAD_LDMIA, STM32_LOAD_LDMDB, STM32_LOAD_VLDM };
arm_stm32_load_kind arm_stm32l4xx_load_kind(std::uint32_t insn);
// One load the scan found: where it is, the instruction, and whether it is
// an earlier instruction of an IT block, where no veneer can take it over.
struct arm_stm32l4xx_hit {
  std::uint64_t offset;
  std::uint32_t insn;
  bool in_it_block;
};
void arm_stm32l4xx_scan_run(const oxl_byte *code, arm_code_run run, bool big_endian, std::uint32_t mode,
                            std::vector<arm_stm32l4xx_hit> &found);
// The veneer's bytes (16 for LDM, 24 for VLDM) for INSN at INSN_ADDRESS
// with the veneer at VENEER_ADDRESS, each halfword stored by STORE16;
// false when the load cannot be split.
bool arm_stm32l4xx_make_veneer(std::uint32_t insn, std::uint64_t insn_address, std::uint64_t veneer_address,
                               oxl_byte *veneer, void (*store16)(std::uint64_t, void *));

void oxl_elf32_arm_check_stm32l4xx_fix_setting(oxl *output, oxl_link_info *info);
bool oxl_elf32_arm_find_stm32l4xx_hazards(oxl *handle, oxl_link_info *info);
bool oxl_elf32_arm_stm32l4xx_fix_veneer_locations(oxl *handle, oxl_link_info *info);
void arm_write_stm32l4xx_fixes(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents);

// What both workarounds share (arm_erratum_veneers.cpp).
// The runs of code of TYPE ('a' or 't') in a section of SIZE bytes: its
// spans of that type, neighbours joined, clamped to the section.
std::vector<arm_code_run> arm_code_runs(const elf32_arm_section_extra *extra, std::uint64_t size, char type);
// Whether the ARM input's section SEC is one an erratum scan looks at:
// mapped code that goes into the output, other than the workaround's own
// veneer section (VENEER_SECTION_NAME; NULL when it has none).
bool arm_erratum_scans_section(asection *sec, const char *veneer_section_name);
// Defines NAME as a local symbol at VALUE in SEC (a function, or a mapping
// symbol without type), kept out of the dynamic symbols; false when it
// exists already or cannot be added.
bool arm_define_veneer_symbol(oxl_link_info *info, asection *sec, const char *name, oxl_vma value, bool function);
// The output address of the veneer symbol NAME, or false.
bool arm_veneer_symbol_address(oxl_link_info *info, const char *name, std::uint64_t *address);
// Reports an error of the link through its callbacks; FORMAT starts with
// "%X", so the link fails.
template <typename... Args>
void arm_link_error(const oxl_link_info *info, const char *format, Args... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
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
