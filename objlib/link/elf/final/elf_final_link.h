// The working state of one ELF final link and the steps of it that stand
// on their own: complex-relocation expressions, the output of symbols,
// relocation link orders, the fix-up of output relocation symbol indices
// and the ordering of dynamic relocations.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

struct elf_final_link_info {
  oxl_link_info *link_info;
  oxl *output;
  elf_string_table_builder *symbol_names;
  asection *dyn_hash_section;
  asection *dyn_versym_section;
  // The input pass's buffers for contents and relocations, made at the
  // first section that needs each and grown toward the most any section
  // needs (*_most, in bytes; none is made when that is zero): most
  // sections are relocated in place in the output's image with the
  // relocations the scan kept, so the largest ones seldom need them.
  oxl_byte *contents_buffer;
  oxl_byte *ext_reloc_buffer;
  Elf_Internal_Rela *int_reloc_buffer;
  oxl_size_type contents_capacity, contents_most;
  oxl_size_type ext_reloc_capacity, ext_reloc_most;
  oxl_size_type int_reloc_capacity, int_reloc_most;
  oxl_byte *ext_sym_buffer;
  Elf_External_Sym_Shndx *local_shndx_buffer;
  Elf_Internal_Sym *int_sym_buffer;
  std::int64_t *local_indices;
  asection **local_sections;
  // The output's extended section indices, one word a buffered symbol
  // (room for shndx_capacity); ELF_SHNDX_OUT_PENDING until the first
  // symbol when the output needs them.
  Elf_External_Sym_Shndx *shndx_out;
  std::uint64_t shndx_capacity;
  // Copies of the buffered symbols as given, for the observer of output
  // symbols when there is one (room for observed_capacity).
  Elf_Internal_Sym *observed_symbols;
  std::uint64_t observed_capacity;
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

// ---------------------------------------------------------------------------
// The final link
// ---------------------------------------------------------------------------

// Lays the output out, relocates and copies every input, writes the symbol
// table, the relocations and the linker-made sections.
bool oxl_elf_final_link(oxl *output, oxl_link_info *info);
// Frees what the final-link state holds; the pointers are left as they are.
void elf_release_final_link_state(oxl *output, elf_final_link_info *flinfo);
// Writes one input file's local symbols and relocates and copies its
// sections into the output.
bool elf_link_input_oxl(elf_final_link_info *flinfo, oxl *input);
// The bytes of an input section's contents where they lie whole in its
// file's view (rawsize or size of them, *wanted), for a reader that would
// otherwise copy them out; NULL when the general read must do it (mapped
// or held contents, a compressed or zero-read section, a claim past the
// readable bytes).
const oxl_byte *elf_section_contents_in_file_view(oxl *input, asection *s, oxl_size_type *wanted);

// ---------------------------------------------------------------------------
// Output of symbols
// ---------------------------------------------------------------------------

// The link table's output symbol buffer (output_symbols, heap memory of
// output_symbol_capacity symbols; the output's symcount says how many are
// used) holds each symbol in its file form.  While it waits, its st_name
// holds the index of its name in the final link's symbol_names
// (ELF_NO_SYMBOL_NAME for none).
inline constexpr std::uint32_t ELF_NO_SYMBOL_NAME = 0xffffffffu;

// An entry of local_name_table: how many locals of one name were written.
struct elf_local_name_entry {
  oxl_hash_entry root;
  std::uint64_t base_length;   // 0 until first used
  std::uint64_t counter;
};

// The data of the walk that writes the link table's symbols.
struct elf_extsym_walk_state {
  bool failed;
  bool locals;             // this walk writes the entries forced local
  bool file_symbol_done;
  elf_final_link_info *flinfo;
};

// The value of elf_final_link_info::shndx_out while an extended-index
// table will be needed but is not built yet.
inline Elf_External_Sym_Shndx *const ELF_SHNDX_OUT_PENDING =
    reinterpret_cast<Elf_External_Sym_Shndx *>(~std::uintptr_t{0});

oxl_hash_entry *elf_new_local_name_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name);
// Link-table walker (data: the output handle): a definition in a merged
// section gets its place in the merged output.
bool elf_relocate_symbol_into_merged_section(elf_link_hash_entry *h, void *output);
// Adds a symbol to the output symbol buffer: 1 added, 2 dropped by the
// back end, 0 failure.
int elf_buffer_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                             asection *sec, elf_link_hash_entry *h);
// The same in the form the back end's extra-local-symbols hook takes.
inline int elf_buffer_output_symbol_hook(void *flinfo, const char *name, Elf_Internal_Sym *sym,
                                         asection *sec, elf_link_hash_entry *h) {
  return elf_buffer_output_symbol(static_cast<elf_final_link_info *>(flinfo), name, sym, sec, h);
}
// Link-table walker (data: an elf_extsym_walk_state) that writes global
// symbols to .symtab, and dynamic ones to .dynsym, .hash and .gnu.version.
bool elf_link_output_extsym(elf_link_hash_entry *h, void *data);
bool elf_check_section_index_limit(oxl *output, const Elf_Internal_Sym *sym);
// Gives the buffered symbols their .strtab offsets and writes them after
// what .symtab already holds.
bool elf_flush_output_symbols(elf_final_link_info *flinfo);
bool elf_write_import_library(oxl *output, oxl_link_info *info);

// ---------------------------------------------------------------------------
// Relocation link orders
// ---------------------------------------------------------------------------

bool elf_reloc_link_order(oxl *output, oxl_link_info *info, asection *output_section,
                          oxl_link_order *order);

// ---------------------------------------------------------------------------
// Output relocation fix-up and dynamic relocation sorting
// ---------------------------------------------------------------------------

// Classes a back end gives dynamic relocations, in the order they sort.
enum elf_dynamic_reloc_class : int {
  DYNRELOC_NORMAL = 0,
  DYNRELOC_RELATIVE = 1,
  DYNRELOC_COPY = 2,
  DYNRELOC_IFUNC = 3,
  DYNRELOC_PLT = 4,
};

// Gives the relocations of one output REL or RELA block that name a global
// symbol that symbol's .symtab index, then sorts the block by offset when
// asked; sorting frees the block's symbol-hash array (heap memory) and
// clears it, since its slots no longer match the entries.
bool elf_link_adjust_relocs(oxl *output, asection *output_section,
                            oxl_elf_section_reloc_data *block, bool sort, oxl_link_info *info);
// Sorts .rela.dyn or .rel.dyn: relative relocations first, the rest by
// symbol.  The number of relative relocations (0 when nothing was sorted);
// the sorted section through *sorted.
std::uint64_t elf_order_dynamic_relocs(oxl *output, oxl_link_info *info, asection **sorted);
int elf_compare_dynrelocs_first_pass(const void *a, const void *b);
int elf_compare_dynrelocs_second_pass(const void *a, const void *b);
