// The ARM link table: the ELF link state with what the ARM back end keeps
// for one link (glue and veneer sizes, link options, PLT geometry, TLS
// descriptor bookkeeping, long-branch stubs, FDPIC state) and its symbol
// entries; the per-section link records; the link options record a
// linker hands over; and the steps that make the table, settle it before
// allocation, apply the options and run the final link.
#pragma once

#include <cstdint>

#include "objlib/arm/elf32_arm.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl_link.h"

struct a8_erratum_fix;
struct arm_a8_redirect;
struct arm_stub_group;
struct arm_stub_entry;
struct arm_section_stub_facts;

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
  // The stub facts every section's relocation shares while the final link
  // runs (the output's attributes and the options stay as they are), read
  // at the first branch; NULL outside it, when each section reads its own.
  arm_section_stub_facts *final_stub_facts;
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
  return elf32_arm_section_record(sec);
}

// The local symbols (the first sh_info of the symbol table) of an ARM
// relocatable input, read whole the first time a pass of the link asks and
// kept with the input for the passes after it: the relocation scan, the
// sizing of local GOT entries, the mapping symbols and stub planning each
// look at them.  NULL for other inputs and when the locals cannot be read
// whole; the caller then reads them as it would without.
const Elf_Internal_Sym *arm_input_local_symbols(oxl *input);
// The same when they have been read already, else NULL: no read is begun
// (one that fails would report what the caller's own read reports again).
const Elf_Internal_Sym *arm_input_kept_local_symbols(oxl *input);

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

// Reports an error of the link through its callbacks; FORMAT starts with
// "%X", so the link fails.
template <typename... Args>
void arm_link_error(const oxl_link_info *info, const char *format, Args... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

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
// Link options and the final link
// ---------------------------------------------------------------------------

void oxl_elf32_arm_apply_link_options(oxl *output, oxl_link_info *info, const elf32_arm_link_options *options);
void oxl_elf32_arm_set_be8_code(oxl_link_info *info, bool flag);
// The final link: the ELF final link, then the linker-made ARM sections.
bool elf32_arm_perform_final_link(oxl *output, oxl_link_info *info);
