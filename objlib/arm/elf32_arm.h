// The ARM ELF back end: its records, constants and the hooks the ELF support
// and the target vectors call.
#ifndef OXL_ELF32_ARM_H
#define OXL_ELF32_ARM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "objlib/arm/arm_link_info_access.h"
#include "objlib/arm/arm_reloc_types.h"
#include "objlib/elf/elf_support.h"
#include "oxl.h"

// ELF relocation types of ARM (R_ARM_*), numbered by the howto lists.
enum elf_arm_reloc_type : unsigned {
#define ARM_RELOC_ENUMERATOR(type, name, ...) name = type,
#define ARM_RELOC_NO_ENUMERATOR(type)
  ARM_HOWTO_ROWS_MAIN(ARM_RELOC_ENUMERATOR, ARM_RELOC_NO_ENUMERATOR)
  ARM_HOWTO_ROWS_FDPIC(ARM_RELOC_ENUMERATOR, ARM_RELOC_NO_ENUMERATOR)
  ARM_HOWTO_ROWS_OBSOLETE(ARM_RELOC_ENUMERATOR, ARM_RELOC_NO_ENUMERATOR)
#undef ARM_RELOC_ENUMERATOR
#undef ARM_RELOC_NO_ENUMERATOR
};

// The ARM section types, flags and symbol types come with the ELF constants.
// The private-data id of ARM ELF records.
inline constexpr unsigned ARM_ELF_DATA = 5;
// elf_backend_data::os_variant of the ARM flavours, which the link table
// copies: the plain back end, VxWorks and NaCl.
inline constexpr std::uint32_t kArmPlainVariant = 0;
inline constexpr std::uint32_t kArmVxWorksVariant = 2;
inline constexpr std::uint32_t kArmNaClVariant = 3;

// e_flags of ARM ELF files.
inline constexpr std::uint64_t EF_ARM_EABIMASK = 0xff000000;
inline constexpr std::uint64_t EF_ARM_RELEXEC = 0x1;
inline constexpr std::uint64_t EF_ARM_INTERWORK = 0x4;
inline constexpr std::uint64_t EF_ARM_SYMSARESORTED = 0x4;
inline constexpr std::uint64_t EF_ARM_APCS_26 = 0x8;
inline constexpr std::uint64_t EF_ARM_DYNSYMSUSESEGIDX = 0x8;
inline constexpr std::uint64_t EF_ARM_APCS_FLOAT = 0x10;
inline constexpr std::uint64_t EF_ARM_MAPSYMSFIRST = 0x10;
inline constexpr std::uint64_t EF_ARM_PIC = 0x20;
inline constexpr std::uint64_t EF_ARM_NEW_ABI = 0x80;
inline constexpr std::uint64_t EF_ARM_OLD_ABI = 0x100;
inline constexpr std::uint64_t EF_ARM_SOFT_FLOAT = 0x200;
inline constexpr std::uint64_t EF_ARM_ABI_FLOAT_SOFT = 0x200;
inline constexpr std::uint64_t EF_ARM_VFP_FLOAT = 0x400;
inline constexpr std::uint64_t EF_ARM_ABI_FLOAT_HARD = 0x400;
inline constexpr std::uint64_t EF_ARM_LE8 = 0x400000;
inline constexpr std::uint64_t EF_ARM_BE8 = 0x800000;
inline unsigned arm_eabi_version(std::uint64_t flags) { return static_cast<unsigned>((flags >> 24) & 0xff); }

// Branch type of a symbol, kept in the back-end byte of Elf_Internal_Sym.
enum arm_st_branch_type : unsigned char {
  BRANCH_TARGET_ARM = 0,
  BRANCH_TARGET_THUMB = 1,
  BRANCH_TARGET_LONG = 2,
  BRANCH_TARGET_UNKNOWN = 3,
};

// Link-side records hung on ARM sections; only the linker fills them.
struct elf32_vfp11_erratum_list;
struct elf32_stm32l4xx_erratum_list;
struct exidx_edit;
struct arm_mapping_span;
struct arm_local_iplt_info;
struct arm_local_fdpic_counts;

// The per-file record of ARM ELF handles.
struct elf32_arm_file_data {
  elf_file_data elf;
  std::int32_t no_enum_size_warning;
  std::int32_t no_wchar_size_warning;
  std::uint64_t local_symbol_count;
  unsigned char *local_got_tls_kinds;
  std::uint64_t *local_tlsdesc_got_offsets;
  arm_local_iplt_info **local_iplt_info;
  arm_local_fdpic_counts *local_fdpic_counts;
  // Link side: the input's local symbols read whole once
  // (arm_input_local_symbols); kept_locals_state is 0 before the read,
  // 1 with them kept, 2 when they could not be read whole.
  Elf_Internal_Sym *kept_local_symbols;
  std::uint8_t kept_locals_state;
  // Whether a section named ".note.gnu.arm.ident" was made: recognition
  // reads the machine from it, and looks it up only when there is one.
  bool arch_note_made;
  // Whether the relocation scan counted dynamic relocations against a
  // local symbol in one of the input's sections: the sizing walks the
  // sections for those counts only then.
  bool local_dynrels_counted;
  // The sections whose relocations the relocation scan saw whole without
  // one that can need interworking glue or a BX veneer.
  std::uint32_t glue_free_sections;
  // The ".ARM.exidx" sections made from the file's headers.
  elf_noted_sections exidx_sections;
};

// The per-section record of sections of ARM ELF handles.
// Made and cleared for every section of every ARM file opened, so the
// counts are kept together, without holes between them and the pointers.
struct elf32_arm_section_extra {
  elf_section_private elf;
  std::uint32_t map_count;
  std::uint32_t map_capacity;
  std::uint32_t vfp11_erratum_count;
  std::uint32_t stm32l4xx_erratum_count;
  std::uint32_t extra_reloc_count;
  // What the relocation scan saw of the section's relocations (the
  // ARM_RELOCS_ bits below), so later passes need not read them again.
  std::uint8_t reloc_notes;
  arm_mapping_span *map;
  elf32_vfp11_erratum_list *vfp11_errata;
  elf32_stm32l4xx_erratum_list *stm32l4xx_errata;
  // Code sections: their ".ARM.exidx" section; ".ARM.exidx" sections: the
  // list of edits.  A section is one or the other, so they share storage.
  union {
    asection *linked_exidx;
    struct {
      exidx_edit *exidx_edits_head;
      exidx_edit *exidx_edits_tail;
      // Once noted: where the section's relocations went among its output
      // section's REL and RELA records, and the output offset their
      // r_offset counts from.
      bool output_relocs_noted;
      std::uint32_t first_output_reloc[2];
      oxl_vma output_reloc_base;
    } edits;
  } u;
};

// The ARM record of a section of an ARM handle, cleared first where the
// reader that made it left it uncleared (elf_section_data): a reader
// clears only the head of a section's record, as most uses never look at
// the rest, so every use of the ARM part goes through here (or
// arm_section_extra, which does).
inline elf32_arm_section_extra *elf32_arm_section_record(const asection *sec) {
  // The ELF record is the ARM record's first member.
  return static_cast<elf32_arm_section_extra *>(static_cast<void *>(elf_section_data(sec)));
}

// reloc_notes: the scan saw every relocation of the section; one of them
// is R_ARM_PC24 or R_ARM_V4BX, which may need interworking glue or a BX
// veneer.
inline constexpr std::uint8_t ARM_RELOCS_SCANNED = 1;
inline constexpr std::uint8_t ARM_RELOCS_MAY_NEED_GLUE = 2;

// The ARM vectors that are not registered: each is reached only as the
// other_endian_target of its twin.  The four registered ARM vectors are
// declared with the registry (oxl_targets.h).
extern const oxl_target_ops elf32_littlearm_nacl_vec;
extern const oxl_target_ops elf32_bigarm_nacl_vec;
extern const oxl_target_ops elf32_littlearm_vxworks_vec;
extern const oxl_target_ops elf32_bigarm_vxworks_vec;
extern const elf_class_info elf32_arm_class_info;

// Whether a handle is an ELF file read by the ARM back end.
// Inline: the link asks it of every section and relocation it visits.
inline bool arm_is_arm_elf(const oxl *handle) {
  return handle != nullptr && handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
         handle->format_data != nullptr &&
         (oxl_elf_data(handle)->elf_flags & ELF_FLAGS_OBJECT_ID_MASK) == ARM_ELF_DATA;
}
inline elf32_arm_file_data *elf32_arm_data(const oxl *handle) {
  return static_cast<elf32_arm_file_data *>(handle->format_data);
}

// Recognition, sections and symbols.
bool elf32_arm_init_object_data(oxl *handle);
bool elf32_arm_on_new_section(oxl *handle, asection *sec);
std::uint64_t elf32_arm_machine_from_cpu_arch(oxl *handle);
bool elf32_arm_accept_object(oxl *handle);
bool elf32_arm_make_section_for_header(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index);
bool elf32_arm_translate_section_flags(const Elf_Internal_Shdr *hdr);
bool elf32_arm_fill_section_header(oxl *handle, Elf_Internal_Shdr *hdr, asection *sec);
bool elf32_arm_read_symbol(oxl *handle, const void *src, const void *shndx, Elf_Internal_Sym *dst);
void elf32_arm_write_symbol(oxl *handle, const Elf_Internal_Sym *src, void *dst, void *shndx);
void elf32_arm_mark_mapping_symbol(oxl *handle, elf_symbol_record *sym);
int elf32_arm_output_symbol_type(Elf_Internal_Sym *sym, int proposed);
bool elf32_arm_is_special_symbol(oxl *handle, asymbol *sym);
bool elf32_arm_inlining_caller_info(oxl *handle, const char **file, const char **function, unsigned *line);
oxl_size_type elf32_arm_function_symbol_size(const asymbol *sym, const asection *sec, oxl_vma *code_off);
unsigned elf32_arm_extra_reloc_count(asection *sec);
bool elf32_arm_copy_os_section_fields(const oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ihdr,
                                      Elf_Internal_Shdr *ohdr);

// Private flags (e_flags).
bool elf32_arm_copy_file_flags(oxl *ihandle, oxl *ohandle);
bool elf32_arm_merge_file_flags(oxl *ihandle, oxl_link_info *info);
bool elf32_arm_set_file_flags(oxl *handle, flagword flags);
bool elf32_arm_print_file_flags(oxl *handle, void *stream);
// The flags merge with the output handle given; `info` may be NULL when no
// link drives the merge (the byte-order and Tag_compatibility checks, which
// need the link, are then skipped).
bool arm_merge_file_flags_into(oxl *ihandle, oxl *ohandle, oxl_link_info *info);
// The checks of legacy (EABI version 0) flags; each failure is reported.
bool arm_check_legacy_flags(oxl *ihandle, oxl *ohandle, std::uint64_t in_flags, std::uint64_t out_flags);
// The text printed after the generic ELF part.
void arm_print_flags_text(FILE *out, std::uint64_t flags, unsigned osabi);

// EABI object attributes.
int elf32_arm_attribute_kind(unsigned tag);
unsigned elf32_arm_attribute_at_position(unsigned position);
bool elf32_arm_unknown_attribute(oxl *handle, unsigned tag);
bool elf32_arm_merge_attributes(oxl *ihandle, oxl_link_info *info);
bool arm_merge_attributes_into(oxl *ihandle, oxl *ohandle, oxl_link_info *info);

// Core-file notes.
bool elf32_arm_read_status_note(oxl *handle, elf_note_record *note);
bool elf32_arm_read_process_note(oxl *handle, elf_note_record *note);
char *elf32_arm_write_core_note(oxl *handle, char *buf, int *bufsiz, int note_type, ...);
bool elf32_arm_section_flag_value(const char *name, flagword *flags);

// Writing: the file header, the finish, and the exception-index segment.
void elf32_arm_write_start(oxl *handle, oxl_link_info *info);
bool elf32_arm_fill_file_header(oxl *handle, oxl_link_info *info);
bool elf32_arm_write_finish(oxl *handle);
int elf32_arm_extra_phdr_count(oxl *handle, oxl_link_info *info);
bool elf32_arm_add_exidx_segment(oxl *handle, oxl_link_info *info);
// NaCl puts the lowest loaded segment first in the program-header table.
bool nacl_headers_adjust(oxl *handle, oxl_link_info *info);

// Relocation howtos.
bool elf32_arm_set_howto(oxl *handle, arelent *relent, Elf_Internal_Rela *rel);
// The rows of types 0 to 138, where nearly every relocation's type lies:
// its row is found inline, for the relocation loops that ask it of every
// relocation; the types beyond are found in the tables after.
extern const reloc_howto_type elf32_arm_howto_rows_main[139];
const reloc_howto_type *elf32_arm_howto_beyond_main(unsigned type);
inline const reloc_howto_type *elf32_arm_howto_for_type(unsigned type) {
  if (type < 139) return &elf32_arm_howto_rows_main[type];
  return elf32_arm_howto_beyond_main(type);
}
const reloc_howto_type *elf32_arm_howto_for_code(oxl *handle, oxl_reloc_code code);
const reloc_howto_type *elf32_arm_howto_for_name(oxl *handle, const char *name);
// The class by which output dynamic relocations are sorted: 0 normal,
// 1 relative, 2 copy, 3 indirect function, 4 PLT.
int elf32_arm_dynamic_reloc_class(const oxl_link_info *info, const asection *sec, const Elf_Internal_Rela *rela);

#endif
