// Numeric constants of the ELF file format that the ELF support, the linker
// and the back ends share: file types, machines, section types and flags,
// symbol bindings and types, segment types, dynamic tags and note types.
#pragma once

#include <cstdint>

// e_ident layout.
inline constexpr unsigned EI_NIDENT = 16;
// The EI_ numbers are byte positions within e_ident, not values. They start at 4 because bytes 0
// to 3 hold the magic 0x7f 'E' 'L' 'F'.
inline constexpr unsigned EI_CLASS = 4;
inline constexpr unsigned EI_DATA = 5;
inline constexpr unsigned EI_VERSION = 6;
inline constexpr unsigned EI_OSABI = 7;
inline constexpr unsigned EI_ABIVERSION = 8;

// Values of the EI_CLASS byte. Zero is the invalid class, so a zeroed header matches neither.
inline constexpr unsigned ELFCLASS32 = 1;
inline constexpr unsigned ELFCLASS64 = 2;
// Values of the EI_DATA byte: LSB means little-endian, MSB big-endian. The byte must be checked
// before any multi-byte header field is decoded.
inline constexpr unsigned ELFDATA2LSB = 1;
inline constexpr unsigned ELFDATA2MSB = 2;
inline constexpr unsigned EV_CURRENT = 1;

inline constexpr unsigned ELFOSABI_NONE = 0;
inline constexpr unsigned ELFOSABI_GNU = 3;
inline constexpr unsigned ELFOSABI_FREEBSD = 9;
inline constexpr unsigned ELFOSABI_ARM_FDPIC = 65;

// e_type.
inline constexpr unsigned ET_NONE = 0;
inline constexpr unsigned ET_REL = 1;
inline constexpr unsigned ET_EXEC = 2;
inline constexpr unsigned ET_DYN = 3;
inline constexpr unsigned ET_CORE = 4;

// e_machine values the library tests by number.
inline constexpr unsigned EM_NONE = 0;
inline constexpr unsigned EM_SPARC = 2;
inline constexpr unsigned EM_386 = 3;
inline constexpr unsigned EM_486 = 6;
inline constexpr unsigned EM_MIPS = 8;
inline constexpr unsigned EM_MIPS_RS3_LE = 10;
inline constexpr unsigned EM_SPARC32PLUS = 18;
inline constexpr unsigned EM_PPC = 20;
inline constexpr unsigned EM_S390 = 22;
inline constexpr unsigned EM_ARM = 40;
inline constexpr unsigned EM_SPARCV9 = 43;
inline constexpr unsigned EM_X86_64 = 62;

// Special section indices as held in Elf_Internal_Sym::st_shndx: the 16-bit
// reserved range 0xff00..0xffff is widened to 0xffffff00..0xffffffff.
inline constexpr std::uint32_t SHN_UNDEF = 0;
// Widening adds 0xffff0000, so 0xfff1 in the file becomes 0xfffffff1 here. That frees 0xff00 and
// up for real sections of large files, and one test for >= SHN_LORESERVE finds the whole reserved
// range.
inline constexpr std::uint32_t SHN_LORESERVE = 0xffffff00u;
inline constexpr std::uint32_t SHN_ABS = 0xfffffff1u;
inline constexpr std::uint32_t SHN_COMMON = 0xfffffff2u;
// An escape, not a section: the symbol's real index stands in the matching entry of the
// SHT_SYMTAB_SHNDX section.
inline constexpr std::uint32_t SHN_XINDEX = 0xffffffffu;
// One below SHN_LORESERVE, so a test for the reserved range does not catch it; compare with it
// separately.
inline constexpr std::uint32_t SHN_BAD = 0xfffffeffu;
// The same values as they stand in 16-bit file fields.
inline constexpr std::uint32_t SHN_LORESERVE_16 = 0xff00;
// Compare raw 16-bit fields with this form and widened indices with SHN_XINDEX. The two never
// match each other, since 0xffff is an ordinary index once widened.
inline constexpr std::uint32_t SHN_XINDEX_16 = 0xffff;

// sh_type.
inline constexpr std::uint32_t SHT_NULL = 0;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
// RELA entries carry their own addend, while for SHT_REL the addend is in the bytes being
// relocated.
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_HASH = 5;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOTE = 7;
// Takes no room in the file even when sh_size is not zero, so sh_size must not be used as a file
// extent here.
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_SHLIB = 10;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHT_INIT_ARRAY = 14;
inline constexpr std::uint32_t SHT_FINI_ARRAY = 15;
inline constexpr std::uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr std::uint32_t SHT_GROUP = 17;
// An array of 32-bit words parallel to the symbol table, read for symbols whose st_shndx is
// SHN_XINDEX.
inline constexpr std::uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr std::uint32_t SHT_RELR = 19;
inline constexpr std::uint32_t SHT_LOOS = 0x60000000u;
inline constexpr std::uint32_t SHT_SECONDARY_RELOC = 0x60000004u;
inline constexpr std::uint32_t SHT_GNU_ATTRIBUTES = 0x6ffffff5u;
inline constexpr std::uint32_t SHT_GNU_HASH = 0x6ffffff6u;
inline constexpr std::uint32_t SHT_GNU_LIBLIST = 0x6ffffff7u;
inline constexpr std::uint32_t SHT_GNU_OBJECT_ONLY = 0x6ffffff9u;
inline constexpr std::uint32_t SHT_GNU_verdef = 0x6ffffffdu;
inline constexpr std::uint32_t SHT_GNU_verneed = 0x6ffffffeu;
inline constexpr std::uint32_t SHT_GNU_versym = 0x6fffffffu;
// Same number as SHT_GNU_versym, so the two cannot both be case labels in one switch.
inline constexpr std::uint32_t SHT_HIOS = 0x6fffffffu;
// From here up to SHT_LOUSER the meaning depends on e_machine. Test the machine before comparing
// with an SHT_ARM_ value, as other machines reuse the same numbers.
inline constexpr std::uint32_t SHT_LOPROC = 0x70000000u;
inline constexpr std::uint32_t SHT_ARM_EXIDX = 0x70000001u;
inline constexpr std::uint32_t SHT_ARM_PREEMPTMAP = 0x70000002u;
inline constexpr std::uint32_t SHT_ARM_ATTRIBUTES = 0x70000003u;
inline constexpr std::uint32_t SHT_LOUSER = 0x80000000u;

// sh_flags.
inline constexpr std::uint64_t SHF_WRITE = 0x1;
// The flags are 64 bits wide because sh_flags is in the 64-bit class; the 32-bit class has only
// the low half.
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_MERGE = 0x10;
// Together with SHF_MERGE it means the elements are null-terminated strings whose character size
// is sh_entsize; SHF_MERGE alone means fixed-size elements of that size.
inline constexpr std::uint64_t SHF_STRINGS = 0x20;
// Says that sh_info holds a section index, so it has to be remapped whenever sections are
// renumbered.
inline constexpr std::uint64_t SHF_INFO_LINK = 0x40;
inline constexpr std::uint64_t SHF_LINK_ORDER = 0x80;
inline constexpr std::uint64_t SHF_OS_NONCONFORMING = 0x100;
inline constexpr std::uint64_t SHF_GROUP = 0x200;
inline constexpr std::uint64_t SHF_TLS = 0x400;
// The section data starts with a compression header whose type is one of the ELFCOMPRESS_ values,
// so sh_size is the compressed size, header included.
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;
inline constexpr std::uint64_t SHF_GNU_MBIND = 0x1000000;
inline constexpr std::uint64_t SHF_GNU_RETAIN = 0x200000;
// A processor-specific bit: it has this meaning only when e_machine is EM_ARM.
inline constexpr std::uint64_t SHF_ARM_PURECODE = 0x20000000;
inline constexpr std::uint64_t SHF_EXCLUDE = 0x80000000u;

// A bit in the first word of an SHT_GROUP section; the words after it are the member section
// indices.
inline constexpr std::uint32_t GRP_COMDAT = 1;

// Compression header types.
inline constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr std::uint32_t ELFCOMPRESS_ZSTD = 2;

// Symbol binding (st_info >> 4), type (st_info & 0xf), visibility.
inline constexpr unsigned STB_LOCAL = 0;
inline constexpr unsigned STB_GLOBAL = 1;
inline constexpr unsigned STB_WEAK = 2;
// The number is in the OS-specific range, as is that of STT_GNU_IFUNC. One is a binding and the
// other a type, so both being 10 is no clash.
inline constexpr unsigned STB_GNU_UNIQUE = 10;
inline constexpr unsigned STT_NOTYPE = 0;
inline constexpr unsigned STT_OBJECT = 1;
inline constexpr unsigned STT_FUNC = 2;
inline constexpr unsigned STT_SECTION = 3;
inline constexpr unsigned STT_FILE = 4;
inline constexpr unsigned STT_COMMON = 5;
inline constexpr unsigned STT_TLS = 6;
inline constexpr unsigned STT_RELC = 8;
inline constexpr unsigned STT_SRELC = 9;
// The symbol's value is the address of a resolver that returns the function's address, not of the
// function itself.
inline constexpr unsigned STT_GNU_IFUNC = 10;
inline constexpr unsigned STT_ARM_TFUNC = 13;
inline constexpr unsigned STT_ARM_16BIT = 15;
inline constexpr unsigned STV_DEFAULT = 0;
// Among the nonzero values the smaller is the stricter, but STV_DEFAULT is 0 and the least strict.
// Merging two visibilities by a plain minimum would therefore go wrong when one is default.
inline constexpr unsigned STV_INTERNAL = 1;
inline constexpr unsigned STV_HIDDEN = 2;
inline constexpr unsigned STV_PROTECTED = 3;

// The shift does not mask, so info must be a single byte. For 0x12 the binding is 1 (STB_GLOBAL)
// and the type 2 (STT_FUNC).
constexpr unsigned elf_st_bind(unsigned info) { return info >> 4; }
constexpr unsigned elf_st_type(unsigned info) { return info & 0xf; }
// Only type is cut to four bits; a bind above 15 gives a result that no longer fits the st_info
// byte.
constexpr unsigned elf_st_info(unsigned bind, unsigned type) { return (bind << 4) | (type & 0xf); }
// The remaining bits of st_other may carry machine-specific data, so code that changes the
// visibility should keep them.
constexpr unsigned elf_st_visibility(unsigned other) { return other & 3; }

// Program header types and flags.
inline constexpr std::uint32_t PT_NULL = 0;
inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;
inline constexpr std::uint32_t PT_INTERP = 3;
inline constexpr std::uint32_t PT_NOTE = 4;
inline constexpr std::uint32_t PT_SHLIB = 5;
inline constexpr std::uint32_t PT_PHDR = 6;
inline constexpr std::uint32_t PT_TLS = 7;
inline constexpr std::uint32_t PT_GNU_EH_FRAME = 0x6474e550u;
inline constexpr std::uint32_t PT_GNU_STACK = 0x6474e551u;
inline constexpr std::uint32_t PT_GNU_RELRO = 0x6474e552u;
inline constexpr std::uint32_t PT_GNU_PROPERTY = 0x6474e553u;
inline constexpr std::uint32_t PT_GNU_SFRAME = 0x6474e554u;
// Equal to SHT_ARM_EXIDX, but segment and section types are separate number spaces.
inline constexpr std::uint32_t PT_ARM_EXIDX = 0x70000001u;
// These bits are not laid out like sh_flags: 1 is execute here but SHF_WRITE there, and 4 is read
// here but SHF_EXECINSTR there. Translate bit by bit, never by copying.
inline constexpr std::uint32_t PF_X = 1;
inline constexpr std::uint32_t PF_W = 2;
inline constexpr std::uint32_t PF_R = 4;

// Dynamic tags.
inline constexpr std::uint64_t DT_NULL = 0;
// The value is an offset into the DT_STRTAB string table, as it is for DT_SONAME, DT_RPATH and
// DT_RUNPATH.
inline constexpr std::uint64_t DT_NEEDED = 1;
inline constexpr std::uint64_t DT_HASH = 4;
inline constexpr std::uint64_t DT_STRTAB = 5;
inline constexpr std::uint64_t DT_SYMTAB = 6;
inline constexpr std::uint64_t DT_STRSZ = 10;
inline constexpr std::uint64_t DT_SYMENT = 11;
inline constexpr std::uint64_t DT_INIT = 12;
inline constexpr std::uint64_t DT_FINI = 13;
inline constexpr std::uint64_t DT_SONAME = 14;
inline constexpr std::uint64_t DT_RPATH = 15;
inline constexpr std::uint64_t DT_SYMBOLIC = 16;
// Immediate binding can be asked for in three ways: this tag, DF_BIND_NOW in DT_FLAGS, or DF_1_NOW
// in DT_FLAGS_1.
inline constexpr std::uint64_t DT_BIND_NOW = 24;
inline constexpr std::uint64_t DT_INIT_ARRAY = 25;
inline constexpr std::uint64_t DT_FINI_ARRAY = 26;
// A size in bytes, not a count of entries; the same holds for the other ARRAYSZ tags.
inline constexpr std::uint64_t DT_INIT_ARRAYSZ = 27;
inline constexpr std::uint64_t DT_FINI_ARRAYSZ = 28;
inline constexpr std::uint64_t DT_RUNPATH = 29;
inline constexpr std::uint64_t DT_FLAGS = 30;
inline constexpr std::uint64_t DT_PREINIT_ARRAY = 32;
inline constexpr std::uint64_t DT_PREINIT_ARRAYSZ = 33;
inline constexpr std::uint64_t DT_GNU_FLAGS_1 = 0x6ffffdf4u;
inline constexpr std::uint64_t DT_GNU_HASH = 0x6ffffef5u;
inline constexpr std::uint64_t DT_DEPAUDIT = 0x6ffffefbu;
inline constexpr std::uint64_t DT_AUDIT = 0x6ffffefcu;
inline constexpr std::uint64_t DT_VERSYM = 0x6ffffff0u;
inline constexpr std::uint64_t DT_FLAGS_1 = 0x6ffffffbu;
inline constexpr std::uint64_t DT_VERDEF = 0x6ffffffcu;
inline constexpr std::uint64_t DT_VERDEFNUM = 0x6ffffffdu;
inline constexpr std::uint64_t DT_VERNEED = 0x6ffffffeu;
inline constexpr std::uint64_t DT_VERNEEDNUM = 0x6fffffffu;
inline constexpr std::uint64_t DT_MIPS_XHASH = 0x70000036u;
// This tag and DT_FILTER have numbers at the top of the processor range, yet they are not tied to
// one machine.
inline constexpr std::uint64_t DT_AUXILIARY = 0x7ffffffdu;
inline constexpr std::uint64_t DT_FILTER = 0x7fffffffu;

// Bits of DT_FLAGS and DT_FLAGS_1.
inline constexpr std::uint32_t DF_ORIGIN = 0x1;
inline constexpr std::uint32_t DF_TEXTREL = 0x4;
inline constexpr std::uint32_t DF_BIND_NOW = 0x8;
inline constexpr std::uint32_t DF_STATIC_TLS = 0x10;
// The DF_1_ bits belong to DT_FLAGS_1 only. They overlap the DF_ bits, for example 0x8 is
// DF_1_NODELETE here but DF_BIND_NOW in DT_FLAGS.
inline constexpr std::uint32_t DF_1_NOW = 0x1;
inline constexpr std::uint32_t DF_1_NODELETE = 0x8;
inline constexpr std::uint32_t DF_1_INITFIRST = 0x20;
inline constexpr std::uint32_t DF_1_NOOPEN = 0x40;
inline constexpr std::uint32_t DF_1_ORIGIN = 0x80;
inline constexpr std::uint32_t DF_1_PIE = 0x08000000u;

// Version records.
inline constexpr unsigned VER_FLG_BASE = 1;
// Splits a 16-bit version entry: 0x8003 is version index 3 with the hidden bit set. Mask with
// VERSYM_VERSION before comparing indices.
inline constexpr unsigned VERSYM_HIDDEN = 0x8000;
inline constexpr unsigned VERSYM_VERSION = 0x7fff;

// Note types of the owner "GNU".
inline constexpr unsigned NT_GNU_BUILD_ID = 3;
inline constexpr unsigned NT_GNU_PROPERTY_TYPE_0 = 5;
// Same number as NT_GNU_BUILD_ID, so the type alone does not identify a note; the owner name has
// to be compared too.
inline constexpr unsigned NT_STAPSDT = 3;

// Program property types.
inline constexpr std::uint32_t GNU_PROPERTY_STACK_SIZE = 1;
inline constexpr std::uint32_t GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
inline constexpr std::uint32_t GNU_PROPERTY_MEMORY_SEAL = 3;
inline constexpr std::uint32_t GNU_PROPERTY_UINT32_AND_LO = 0xb0000000u;
// Both bounds are inclusive. Values in the AND range are merged by keeping the bits all inputs
// have, those in the OR range by keeping the bits that any input has.
inline constexpr std::uint32_t GNU_PROPERTY_UINT32_AND_HI = 0xb0007fffu;
inline constexpr std::uint32_t GNU_PROPERTY_UINT32_OR_LO = 0xb0008000u;
inline constexpr std::uint32_t GNU_PROPERTY_UINT32_OR_HI = 0xb000ffffu;
// The first number of the OR range, equal to GNU_PROPERTY_UINT32_OR_LO, so its value merges by OR.
inline constexpr std::uint32_t GNU_PROPERTY_1_NEEDED = 0xb0008000u;
// A bit in the value of GNU_PROPERTY_1_NEEDED, not a property type.
inline constexpr std::uint32_t GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1;
inline constexpr std::uint32_t GNU_PROPERTY_LOPROC = 0xc0000000u;
inline constexpr std::uint32_t GNU_PROPERTY_HIPROC = 0xdfffffffu;
inline constexpr std::uint32_t GNU_PROPERTY_LOUSER = 0xe0000000u;

// Relocation info of the 32-bit class.
constexpr std::uint64_t elf32_r_sym(std::uint64_t info) { return info >> 8; }
// The low byte is the type and the bits above it the symbol index: 0x503 is symbol 5, type 3. The
// 64-bit class splits the word elsewhere, so these two must not be used on it.
constexpr unsigned elf32_r_type(std::uint64_t info) { return static_cast<unsigned>(info & 0xff); }
