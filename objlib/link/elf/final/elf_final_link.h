// The working state of one ELF final link and the steps of it that stand
// on their own: complex-relocation expressions, relocation link orders,
// the fix-up of output relocation symbol indices and the ordering of
// dynamic relocations.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

struct elf_final_link_info {
  oxl_link_info *link_info;
  oxl *output;
  elf_string_table_builder *symbol_names;
  asection *dyn_hash_section;
  asection *dyn_versym_section;
  oxl_byte *contents_buffer;
  oxl_byte *ext_reloc_buffer;
  Elf_Internal_Rela *int_reloc_buffer;
  oxl_byte *ext_sym_buffer;
  Elf_External_Sym_Shndx *local_shndx_buffer;
  Elf_Internal_Sym *int_sym_buffer;
  std::int64_t *local_indices;
  asection **local_sections;
  Elf_External_Sym_Shndx *shndx_out;
  std::uint64_t file_symbol_count;
  oxl_hash_table local_name_table;
};

// Complex-relocation expressions: the value of the expression at *cursor,
// which moves past it.  Operands name the input's local symbols, the
// link's global symbols and the output's sections.
bool elf_evaluate_expression_symbol(oxl_vma *result, const char **cursor, oxl *input,
                                    elf_final_link_info *flinfo, oxl_vma place,
                                    Elf_Internal_Sym *local_syms, std::uint64_t local_count,
                                    bool is_signed);
bool elf_expression_section_value(const char *name, asection *sections, oxl_vma *result,
                                  oxl *input);
bool elf_expression_symbol_value(const char *name, oxl *input, elf_final_link_info *flinfo,
                                 oxl_vma *result, Elf_Internal_Sym *local_syms,
                                 std::uint64_t local_count);
