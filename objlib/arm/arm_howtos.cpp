// ARM relocation howtos: the rows by type, the library-code map and the
// name search.
#include <iterator>
#include <span>
#include <strings.h>

#include "objlib/arm/elf32_arm.h"

namespace {

// Describes ARM relocations from constant tables expanded out of shared row lists, and finds a
// description by type number, by library code or by name. A code is first mapped to a type and
// then takes the same path as a type lookup, while the name search walks the tables itself. The
// pointers returned refer to static rows, so callers must not free them. The last function sorts
// dynamic relocations into classes and reads the output's dynamic symbols to do so.
#define ARM_HOOK_PLAIN oxl_elf_plain_reloc_fn
#define ARM_HOOK_VTABLE_NOOP _oxl_elf_vtable_reloc_noop
#define ARM_HOOK_NONE nullptr

#define ARM_HOWTO(type, name, octets, bits, shift, lsb, rule, pcrel, pcoff, inplace, srcmask, dstmask,  \
                  hook)                                                                               \
  reloc_howto_type{type, octets, bits, shift, lsb, rule, 0, pcrel, inplace, pcoff, 0, srcmask, dstmask, \
                   hook, name},
// The hook word is pasted onto ARM_HOOK_ and then expanded again, so PLAIN becomes
// oxl_elf_plain_reloc_fn; a new hook word needs its own ARM_HOOK_ define.
#define ARM_HOWTO_ROW(type, name, octets, bits, shift, lsb, rule, pcrel, pcoff, inplace, srcmask,     \
                      dstmask, hook)                                                                  \
  ARM_HOWTO(type, #name, octets, bits, shift, lsb, rule, pcrel, pcoff, inplace, srcmask, dstmask,     \
            ARM_HOOK_##hook)
#define ARM_HOWTO_EMPTY(type)                                                                         \
  ARM_HOWTO(type, nullptr, 1, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0, 0, nullptr)

// Types 160 to 167.
const reloc_howto_type arm_howto_fdpic[] = {ARM_HOWTO_ROWS_FDPIC(ARM_HOWTO_ROW, ARM_HOWTO_EMPTY)};
// Types 252 to 255.
const reloc_howto_type arm_howto_obsolete[] = {ARM_HOWTO_ROWS_OBSOLETE(ARM_HOWTO_ROW, ARM_HOWTO_EMPTY)};

}  // namespace

// Types 0 to 138.
const reloc_howto_type elf32_arm_howto_rows_main[] = {ARM_HOWTO_ROWS_MAIN(ARM_HOWTO_ROW, ARM_HOWTO_EMPTY)};

namespace {

#undef ARM_HOWTO_EMPTY
#undef ARM_HOWTO_ROW
#undef ARM_HOWTO

constexpr unsigned kMainFirst = 0;
constexpr unsigned kFdpicFirst = 160;
constexpr unsigned kObsoleteFirst = 252;
// Lookups index by type minus the table's first type, so each row must sit at its own type's
// position. Types 0 to 138 make 139 rows; these checks catch a missing or extra row, but not two
// rows swapped.
static_assert(std::size(elf32_arm_howto_rows_main) == 139);
static_assert(std::size(arm_howto_fdpic) == 8);
static_assert(std::size(arm_howto_obsolete) == 4);

struct code_map_row {
  oxl_reloc_code code;
  unsigned type;
};

#define ARM_CODE_MAP_ROW(code, type) {code, type},
constexpr code_map_row arm_code_to_type_map[] = {ARM_CODE_MAP_ROWS(ARM_CODE_MAP_ROW)};
#undef ARM_CODE_MAP_ROW
static_assert(std::size(arm_code_to_type_map) == 100);

} // namespace

const reloc_howto_type *
elf32_arm_howto_beyond_main(unsigned type)
{
  // Type 163 gives FDPIC row 3. The gaps 139 to 159 and 168 to 251, and anything above 255, end in
  // null.
  if (type < kMainFirst + std::size(elf32_arm_howto_rows_main))
    return &elf32_arm_howto_rows_main[type - kMainFirst];
  if (type >= kFdpicFirst && type < kFdpicFirst + std::size(arm_howto_fdpic))
    return &arm_howto_fdpic[type - kFdpicFirst];
  if (type >= kObsoleteFirst && type < kObsoleteFirst + std::size(arm_howto_obsolete))
    return &arm_howto_obsolete[type - kObsoleteFirst];
  return nullptr;
}

bool
elf32_arm_set_howto(oxl *handle, arelent *relent, Elf_Internal_Rela *rel)
{
  // The low byte holds the type and the bits above it the symbol index: 0x517 is type 23,
  // R_ARM_RELATIVE, against symbol 5.
  const unsigned type = static_cast<unsigned>(rel->r_info & 0xff);
  relent->howto = elf32_arm_howto_for_type(type);
  if (relent->howto == nullptr) {
    _oxl_emit_message("%pB: unsupported relocation type %#x", handle, type);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  return true;
}

const reloc_howto_type *
elf32_arm_howto_for_code(oxl *, oxl_reloc_code code)
{
  for (const code_map_row &row : arm_code_to_type_map)
    if (row.code == code)
      return elf32_arm_howto_for_type(row.type);
  return nullptr;
}

// Letter case is ignored, so "r_arm_abs32" finds row 2. Placeholder rows have a null name and must
// be skipped before the comparison.
const reloc_howto_type *
elf32_arm_howto_for_name(oxl *, const char *name)
{
  const std::span<const reloc_howto_type> tables[] = {elf32_arm_howto_rows_main, arm_howto_fdpic,
                                                      arm_howto_obsolete};
  for (std::span<const reloc_howto_type> table : tables)
    for (const reloc_howto_type &row : table)
      if (row.reloc_name != nullptr && strcasecmp(row.reloc_name, name) == 0)
        return &row;
  return nullptr;
}

int
elf32_arm_dynamic_reloc_class(const oxl_link_info *info, const asection *, const Elf_Internal_Rela *rela)
{
  constexpr int kNormal = 0, kRelative = 1, kCopy = 2, kIndirect = 3, kPlt = 4;
  constexpr std::uint64_t kSymbolSize = 16;

  // A relocation against an indirect function sorts with the IRELATIVE ones.
  const std::uint64_t index = rela->r_info >> 8;
  oxl *ohandle = arm_link_output_handle(const_cast<oxl_link_info *>(info));
  asection *dynsym = ohandle != nullptr ? oxl_find_section(ohandle, ".dynsym") : nullptr;
  // This test comes before the switch, so a R_ARM_JUMP_SLOT against an indirect function is
  // classed kIndirect, not kPlt. Index 0 is the ELF null symbol and is not looked up. A symbol
  // that can't be read is only reported; the relocation is then classed by its type.
  if (index != 0 && dynsym != nullptr && dynsym->contents != nullptr) {
    Elf_Internal_Sym sym{};
    // With a 64-byte section there are four symbols, so index 4 is rejected before its address is
    // formed.
    const bool inside = index < dynsym->size / kSymbolSize;
    if (!inside || !elf_class_of(ohandle)->read_symbol(ohandle, dynsym->contents + index * kSymbolSize, nullptr, &sym))
      _oxl_emit_message("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", ohandle,
                        static_cast<unsigned long>(index));
    else if ((sym.st_info & 0xf) == STT_GNU_IFUNC)
      return kIndirect;
  }

  switch (rela->r_info & 0xff) {
  case R_ARM_RELATIVE:
    return kRelative;
  case R_ARM_JUMP_SLOT:
    return kPlt;
  case R_ARM_COPY:
    return kCopy;
  case R_ARM_IRELATIVE:
    return kIndirect;
  default:
    return kNormal;
  }
}
