// What the ARM back end does to sections on their way into the output:
// the mapping maps of input sections and the mapping symbols of the
// output, the edits of the exception index, the writing of a section's
// contents with the instructions the linker makes, and the output hooks
// of garbage collection and symbol copying.
#pragma once

#include "objlib/arm/link/arm_link_table.h"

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
// Exception-index editing
// ---------------------------------------------------------------------------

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
// Whether elf32_arm_write_section writes the section itself (returns true
// for it) rather than leaving its contents to the plain writer.
bool elf32_arm_writes_section_itself(oxl_link_info *info, asection *sec);
// The hook by which garbage collection asks what a relocation keeps.
using arm_gc_mark_hook = asection *(*)(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                       elf_link_hash_entry *h, Elf_Internal_Sym *sym);
bool elf32_arm_gc_keep_exidx_and_entries(oxl_link_info *info, arm_gc_mark_hook hook);
asection *elf32_arm_gc_reloc_section(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                     elf_link_hash_entry *h, Elf_Internal_Sym *sym);
void elf32_arm_copy_indirect_entry(oxl_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);
int arm_plt_header_size_probe(oxl *handle, const oxl_byte *bytes, oxl_size_type size);

// Stores an instruction word, or a Thumb halfword, that the linker makes in
// code byte order: the data byte order, reversed in BE8 images.
void arm_store_insn32(const elf32_arm_link_state *table, const oxl *output, std::uint32_t word, oxl_byte *to);
void arm_store_insn16(const elf32_arm_link_state *table, const oxl *output, std::uint16_t half, oxl_byte *to);

// ---------------------------------------------------------------------------
// Output mapping symbols
// ---------------------------------------------------------------------------

// Writes one local symbol of the output; answers 1 on success.
using arm_output_symbol_fn = int (*)(void *arg, const char *name, Elf_Internal_Sym *sym, asection *sec,
                                     elf_link_hash_entry *h);
bool elf32_arm_emit_mapping_symbols(oxl *output, oxl_link_info *info, void *arg, arm_output_symbol_fn fn);
