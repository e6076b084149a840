// The ARM ELF back end: its records, constants and the hooks the ELF support
// and the target vectors call.
#ifndef OXL_ELF32_ARM_H
#define OXL_ELF32_ARM_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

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

// Relocation howtos.
bool elf32_arm_set_howto(oxl *abfd, arelent *relent, Elf_Internal_Rela *rel);
const reloc_howto_type *elf32_arm_howto_for_type(unsigned type);
const reloc_howto_type *elf32_arm_howto_for_code(oxl *abfd, oxl_reloc_code code);
const reloc_howto_type *elf32_arm_howto_for_name(oxl *abfd, const char *name);

#endif
