// The veneers of the glue owner: ARM/Thumb interworking glue, the BX
// veneers of the ARMv4 fixes, and the VFP11 and STM32L4XX erratum
// workarounds with the records of the fixes they make.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"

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
// Whether that warning is given for a call into SYM_SEC.
bool arm_interworking_is_off(const asection *sym_sec);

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
