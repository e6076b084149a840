// The ELF writer: the string-table builder, the layout of an output file
// (section numbers, file positions, segment plans and program headers) and
// the writers of its headers, symbol table, relocations and contents.  A
// linker fills an output handle's sections, then lays the file out once and
// lets every piece write itself at the position the layout gave it.
#pragma once

#include <cstdint>

#include "objlib/elf/elf_support.h"

// ---------------------------------------------------------------------------
// String-table builder
// ---------------------------------------------------------------------------

struct elf_string_table_entry {
  oxl_hash_entry root;
  // 0 unused; length + 1 while adding; during layout the length without
  // NUL; afterwards the length with NUL when the string owns its bytes, or
  // minus that length when it is stored as the tail of another string.
  std::int32_t len;
  std::uint32_t refcount;
  union {
    std::uint64_t index;                   // before layout
    std::uint64_t offset;                  // after layout
    elf_string_table_entry *holder;        // during layout, a shared tail
  } u;
};

struct elf_string_table_builder {
  oxl_hash_table table;
  std::uint64_t count;       // indices handed out, index 0 included
  std::uint64_t capacity;
  std::uint64_t finished_size;
  elf_string_table_entry **array;
  // The indices of strings of up to seven characters met lately, by the
  // string's bytes read as one word (0: a free slot): an output names
  // thousands of mapping symbols "$a", "$d" and "$t", each found again here
  // instead of in the table. Cleared when indices are taken back.
  std::uint64_t short_words[16];
  std::uint64_t short_indices[16];
};

struct elf_strtab_snapshot_record {
  std::uint64_t count;
  std::uint32_t refcount[1];  // count - 1 entries from index 1
};

inline constexpr std::uint64_t ELF_STRTAB_FAILED = ~std::uint64_t{0};

oxl_hash_entry *_oxl_elf_strtab_entry_new(oxl_hash_entry *entry, oxl_hash_table *table, const char *key);
elf_string_table_builder *_oxl_elf_strtab_new();
void _oxl_elf_strtab_release(elf_string_table_builder *tab);
// Buckets for about COUNT strings in a table nothing has been added to
// yet, so that it is not rehashed at every growth on the way (leaving the
// outgrown bucket arrays behind); the table works as before when the room
// cannot be had.
void _oxl_elf_strtab_expect(elf_string_table_builder *tab, std::uint64_t count);
std::uint64_t _oxl_elf_strtab_insert(elf_string_table_builder *tab, const char *str, bool copy);
void _oxl_elf_strtab_ref(elf_string_table_builder *tab, std::uint64_t idx);
void _oxl_elf_strtab_unref(elf_string_table_builder *tab, std::uint64_t idx);
std::uint32_t _oxl_elf_strtab_refs_of(elf_string_table_builder *tab, std::uint64_t idx);
void _oxl_elf_strtab_clear_refs(elf_string_table_builder *tab);
elf_strtab_snapshot_record *_oxl_elf_strtab_snapshot(elf_string_table_builder *tab);
void _oxl_elf_strtab_rollback(elf_string_table_builder *tab, elf_strtab_snapshot_record *saved);
std::uint64_t _oxl_elf_strtab_total_size(const elf_string_table_builder *tab);
std::uint64_t _oxl_elf_strtab_count(const elf_string_table_builder *tab);
void _oxl_elf_strtab_finish(elf_string_table_builder *tab);
std::uint64_t _oxl_elf_strtab_offset_of(elf_string_table_builder *tab, std::uint64_t idx);
const char *_oxl_elf_strtab_string_at(elf_string_table_builder *tab, std::uint64_t idx, std::uint64_t *offset);
bool _oxl_elf_strtab_emit(oxl *handle, elf_string_table_builder *tab);
// A finished table whose offsets do not fit the 32-bit name fields is
// refused ("file too big") instead of being written with wrapped offsets.
bool elf_strtab_fits_name_fields(const elf_string_table_builder *tab);

// ---------------------------------------------------------------------------
// Segment plans
// ---------------------------------------------------------------------------

struct elf_segment_plan {
  elf_segment_plan *next;
  std::uint64_t type;
  std::uint64_t flags;
  std::uint64_t paddr;
  std::uint64_t vaddr_bias;
  std::uint64_t align;
  std::uint64_t mem_size;
  std::uint32_t flags_given : 1;
  std::uint32_t paddr_given : 1;
  std::uint32_t align_given : 1;
  std::uint32_t mem_size_given : 1;
  std::uint32_t holds_file_header : 1;
  std::uint32_t holds_program_headers : 1;
  std::uint32_t unsorted_lma : 1;
  std::uint32_t index;
  std::uint32_t section_count;
  asection *sections[1];
};

// A zeroed plan entry with room for `count` section pointers, in handle memory.
elf_segment_plan *elf_new_segment_plan_entry(oxl *handle, unsigned count);

// ---------------------------------------------------------------------------
// Layout and the object writer
// ---------------------------------------------------------------------------

// The record mapped over the sections while their headers are filled.
struct elf_fill_header_arg {
  oxl_link_info *info;
  bool failed;
};

bool _oxl_elf_lay_out_file(oxl *handle, oxl_link_info *info);
file_ptr _oxl_elf_place_section_at(Elf_Internal_Shdr *hdr, file_ptr offset, bool align, unsigned char cap);
bool _oxl_elf_write_object(oxl *handle);
bool _oxl_elf_write_core(oxl *handle);
bool _oxl_elf_fill_file_header(oxl *handle, oxl_link_info *info);
bool _oxl_elf_adjust_headers_default(oxl *handle, oxl_link_info *info);
bool _oxl_elf_write_finish_default(oxl *handle);
char *elf_zdebug_name_of(oxl *handle, const char *name);
bool elf_number_output_sections(oxl *handle, oxl_link_info *info);
// The places of sections whose headers are not placed yet (relocations,
// compressed debug sections, the string tables), then e_shoff.
bool elf_place_deferred_sections(oxl *handle);
// Whether a header is laid out by the writer rather than by the layout.
bool elf_header_placed_late(oxl *handle, const Elf_Internal_Shdr *hdr);
// The section-name table builder of an output handle.
elf_string_table_builder *elf_section_name_builder(oxl *handle);

// ---------------------------------------------------------------------------
// Section headers, groups, symbols and relocations
// ---------------------------------------------------------------------------

void _oxl_elf_fill_section_header(oxl *handle, asection *sec, void *arg);
// The name of a section's REL or RELA table, the prefix before the
// section's name, in the handle's memory.
char *elf_reloc_section_name(oxl *handle, const char *prefix, const char *name);
bool _oxl_elf_new_reloc_header(oxl *handle, oxl_elf_section_reloc_data *data, const char *name, bool rela,
                               bool held_back);
unsigned _oxl_elf_default_section_type(flagword flags);
void _oxl_elf_fill_group_contents(oxl *handle, asection *sec, void *failed);
bool _oxl_elf_write_symbols(oxl *handle, elf_string_table_builder **out_strtab, bool relocatable,
                            oxl_link_info *info);
long _oxl_elf_symbol_index_for(oxl *handle, asymbol **sym);
// The output index a relocation's symbol is written with: 0 for the
// absolute section's symbol, else that of _oxl_elf_symbol_index_for.
long _oxl_elf_reloc_symbol_index(oxl *handle, asymbol **sym);
void oxl_elf32_write_relocs(oxl *handle, asection *sec, void *failed);
asection *_oxl_elf_reloc_section_target(oxl *handle, const char *name);
unsigned _oxl_elf_keep_defined_globals(oxl *handle, oxl_link_info *info, asymbol **syms, unsigned count);
bool elf_symbol_is_global(oxl *handle, asymbol *sym);

// The ELF32 class writers.
int elf32_write_program_headers(oxl *handle, const elf_segment_header *phdrs, unsigned count);
bool elf32_write_headers(oxl *handle);
void elf32_file_header_to_external(oxl *handle, const elf_file_header *h, unsigned char *buf);
bool elf32_digest_contents(oxl *handle, void (*process)(const void *, std::size_t, void *), void *arg);

// ---------------------------------------------------------------------------
// Segments and program headers
// ---------------------------------------------------------------------------

bool _oxl_elf_build_segment_map(oxl *handle, oxl_link_info *info, bool *needs_relayout);
std::uint64_t get_program_header_size(oxl *handle, oxl_link_info *info);
bool elf_place_load_segments(oxl *handle, oxl_link_info *info);
bool assign_file_positions_for_non_load_sections(oxl *handle, oxl_link_info *info);
bool elf_check_segment_permissions(oxl *handle, oxl_link_info *info);
int elf_section_order_for_segments(const void *a, const void *b);
int elf_segment_plan_order(const void *a, const void *b);
bool elf_segment_covers_section(const Elf_Internal_Shdr *h, const elf_segment_header *p, bool check_address,
                                bool strict);
void elf_print_segment_plan(const elf_segment_plan *m);
elf_segment_header *_oxl_elf_segment_holding_section(oxl *handle, const asection *s);
elf_segment_plan *_oxl_elf_new_dynamic_segment(oxl *handle, asection *s);
bool elf_output_is_debug_only(oxl *handle);
