// The table of special section names with their ELF types and flags, and
// its lookup, applied to every new section of an ELF handle.

#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

using R = elf_special_section_row;

// Gives sections their ELF type and flags by name. _oxl_elf_special_section_attrs tries the
// target's own table first, then a built-in table picked by the letter after the dot. Both go
// through elf_special_section_lookup, which returns the first row that fits, so row order matters
// wherever two rows can match the same name. A null result means that no row applies.
constexpr std::uint64_t kA = SHF_ALLOC;
constexpr std::uint64_t kWA = SHF_WRITE | SHF_ALLOC;
constexpr std::uint64_t kAX = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t kWAT = SHF_WRITE | SHF_ALLOC | SHF_TLS;

// The suffix field selects the match: 0 wants the exact name, -1 allows any ending, -2 allows only
// the end of the name or a dot next, and a positive value is the length of a required ending.
#define ROW(text, suffix, type, flags) {text, static_cast<std::int32_t>(sizeof(text) - 1), suffix, type, flags}
// Both strings are joined in one literal, so ".stab" and "str" are stored as ".stabstr" with
// lengths 5 and 3. The lookup finds the ending just past the prefix.
#define ROW2(prefix, suffix_text, type, flags)                                                                 \
  {prefix suffix_text, static_cast<std::int32_t>(sizeof(prefix) - 1), static_cast<std::int32_t>(sizeof(suffix_text) - 1), \
   type, flags}
// The null prefix ends the lookup's loop, which is given no row count, so every table must finish
// with this row.
#define END {nullptr, 0, 0, 0, 0}

constexpr R rows_b[] = {ROW(".bss", -2, SHT_NOBITS, kWA), END};
constexpr R rows_c[] = {ROW(".comment", 0, SHT_PROGBITS, 0), ROW(".ctf", 0, SHT_PROGBITS, 0), END};
// ".data" accepts ".data.x" but not ".data1", which is why the latter has its own row.
constexpr R rows_d[] = {ROW(".data", -2, SHT_PROGBITS, kWA),     ROW(".data1", 0, SHT_PROGBITS, kWA),
                        ROW(".debug", 0, SHT_PROGBITS, 0),       ROW(".debug_line", 0, SHT_PROGBITS, 0),
                        ROW(".debug_info", 0, SHT_PROGBITS, 0),  ROW(".debug_abbrev", 0, SHT_PROGBITS, 0),
                        ROW(".debug_aranges", 0, SHT_PROGBITS, 0), ROW(".dynamic", 0, SHT_DYNAMIC, kA),
                        ROW(".dynstr", 0, SHT_STRTAB, kA),       ROW(".dynsym", 0, SHT_DYNSYM, kA),
                        END};
constexpr R rows_f[] = {ROW(".fini", 0, SHT_PROGBITS, kAX), ROW(".fini_array", -2, SHT_FINI_ARRAY, kWA), END};
constexpr R rows_g[] = {ROW(".gnu.linkonce.b", -2, SHT_NOBITS, kWA),
                        ROW(".gnu.linkonce.n", -2, SHT_NOBITS, kWA),
                        ROW(".gnu.linkonce.p", -2, SHT_PROGBITS, kWA),
                        ROW(".gnu.lto_", -1, SHT_PROGBITS, SHF_EXCLUDE),
                        ROW(".got", 0, SHT_PROGBITS, kWA),
                        ROW(".gnu_object_only", 0, SHT_GNU_OBJECT_ONLY, SHF_EXCLUDE),
                        ROW(".gnu.version", 0, SHT_GNU_versym, 0),
                        ROW(".gnu.version_d", 0, SHT_GNU_verdef, 0),
                        ROW(".gnu.version_r", 0, SHT_GNU_verneed, 0),
                        ROW(".gnu.liblist", 0, SHT_GNU_LIBLIST, kA),
                        ROW(".gnu.conflict", 0, SHT_RELA, kA),
                        ROW(".gnu.hash", 0, SHT_GNU_HASH, kA),
                        END};
constexpr R rows_h[] = {ROW(".hash", 0, SHT_HASH, kA), END};
constexpr R rows_i[] = {ROW(".init", 0, SHT_PROGBITS, kAX), ROW(".init_array", -2, SHT_INIT_ARRAY, kWA),
                        ROW(".interp", 0, SHT_PROGBITS, 0), END};
constexpr R rows_l[] = {ROW(".line", 0, SHT_PROGBITS, 0), END};
// ".note.GNU-stack" must stay ahead of ".note", which accepts any ending and would turn it into
// SHT_NOTE.
constexpr R rows_n[] = {ROW(".noinit", -2, SHT_NOBITS, kWA), ROW(".note.GNU-stack", 0, SHT_PROGBITS, 0),
                        ROW(".note", -1, SHT_NOTE, 0), END};
// ".persistent.bss" must come before ".persistent", which also matches it and would give
// SHT_PROGBITS instead of SHT_NOBITS.
constexpr R rows_p[] = {ROW(".persistent.bss", 0, SHT_NOBITS, kWA), ROW(".persistent", -2, SHT_PROGBITS, kWA),
                        ROW(".preinit_array", -2, SHT_PREINIT_ARRAY, kWA), ROW(".plt", 0, SHT_PROGBITS, kAX),
                        END};
// ".rel" accepts any ending when rela is false, so it stays last; placed earlier, it would claim
// ".rela.text", ".relr.dyn" and ".relro_padding".
constexpr R rows_r[] = {ROW(".rodata", -2, SHT_PROGBITS, kA),  ROW(".rodata1", 0, SHT_PROGBITS, kA),
                        ROW(".relr.dyn", 0, SHT_RELR, kA),     ROW(".rela", -1, SHT_RELA, 0),
                        ROW(".relro_padding", 0, SHT_NOBITS, kWA), ROW(".rel", -1, SHT_REL, 0),
                        END};
constexpr R rows_s[] = {ROW(".shstrtab", 0, SHT_STRTAB, 0), ROW(".strtab", 0, SHT_STRTAB, 0),
                        ROW(".symtab", 0, SHT_SYMTAB, 0), ROW2(".stab", "str", SHT_STRTAB, 0), END};
constexpr R rows_t[] = {ROW(".text", -2, SHT_PROGBITS, kAX), ROW(".tbss", -2, SHT_NOBITS, kWAT),
                        ROW(".tdata", -2, SHT_PROGBITS, kWAT), END};
constexpr R rows_z[] = {ROW(".zdebug_line", 0, SHT_PROGBITS, 0), ROW(".zdebug_info", 0, SHT_PROGBITS, 0),
                        ROW(".zdebug_abbrev", 0, SHT_PROGBITS, 0), ROW(".zdebug_aranges", 0, SHT_PROGBITS, 0),
                        END};

#undef ROW
#undef ROW2
#undef END

// Indexed by the letter after the leading '.', from 'b' to 'z'.
constexpr const R *kTables['z' - 'b' + 1] = {
    rows_b,  rows_c,  rows_d,  nullptr, rows_f,  rows_g,  rows_h,  rows_i,  nullptr, nullptr, rows_l,  nullptr, rows_n,
    nullptr, rows_p,  nullptr, rows_r,  rows_s,  rows_t,  nullptr, nullptr, nullptr, nullptr, nullptr, rows_z,
};

}  // namespace

const elf_special_section_row *elf_special_section_lookup(const char *name, const elf_special_section_row *table,
                                                          bool rela) {
  std::size_t len = std::strlen(name);
  for (const R *row = table; row->prefix != nullptr; row++) {
    std::size_t plen = static_cast<std::size_t>(row->prefix_length);
    if (std::strncmp(name, row->prefix, plen) != 0) continue;
    int suffix = row->suffix_length;
    if (suffix == 0) {
      if (len == plen) return row;
    } else if (suffix == -1) {
      // For a section that uses rela, an SHT_REL row needs a dot or the end of the name after the
      // prefix. ".rel.text" still matches ".rel", but ".relfoo" does not. Reading name[plen] stays
      // inside the string because the whole prefix has already matched.
      if (!rela || row->type != SHT_REL || name[plen] == '\0' || name[plen] == '.') return row;
    } else if (suffix == -2) {
      if (name[plen] == '\0' || name[plen] == '.') return row;
    } else {
      std::size_t slen = static_cast<std::size_t>(suffix);
      // The length test keeps prefix and ending from overlapping: ".stab.indexstr" fits the
      // ".stab" and "str" row, while plain ".stab" is too short.
      if (len >= plen + slen && std::memcmp(name + len - slen, row->prefix + plen, slen) == 0) return row;
    }
  }
  return nullptr;
}

const elf_special_section_row *_oxl_elf_special_section_attrs(oxl *handle, asection *sec) {
  if (sec->name == nullptr) return nullptr;
  bool rela = sec->use_rela_p != 0;
  const elf_backend_data *bed = elf_backend_of(handle);
  // Searching the target's table first lets its rows override the built-in ones; a miss falls
  // through to them.
  if (bed->special_section_table != nullptr) {
    const R *row = elf_special_section_lookup(sec->name, bed->special_section_table, rela);
    if (row != nullptr) return row;
  }
  if (sec->name[0] != '.') return nullptr;
  char letter = sec->name[1];
  // This check keeps the index within kTables and also turns away the bare name ".", whose next
  // character is the terminator. For ".text" the index is 't' - 'b' = 18, which holds rows_t.
  if (letter < 'b' || letter > 'z') return nullptr;
  const R *table = kTables[letter - 'b'];
  // Letters without special names, such as 'e', have a null entry.
  if (table == nullptr) return nullptr;
  return elf_special_section_lookup(sec->name, table, rela);
}

bool elf_name_has_prefix(const char *name, const char *prefix) {
  // A name equal to the prefix counts as a match, and an empty prefix matches every name.
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}
