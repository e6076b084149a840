// Host forms of the ELF records and the per-file, per-section and per-symbol
// data of ELF handles. Every ELF record is converted at the edge; the code
// behind works on these forms, whose addresses, offsets and sizes are 64-bit
// even for the 32-bit class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxl.h"
#include "objlib/elf/elf_constants.h"

struct elf_link_hash_entry;
struct elf_shared_attributes;
struct elf_segment_plan;
struct elf_string_table_builder;
struct oxl_link_info;

// Host form of the ELF file header.
struct elf_file_header {
  unsigned char ident[EI_NIDENT];
  oxl_vma entry;
  std::uint64_t phoff;
  std::uint64_t shoff;
  std::uint64_t version;
  std::uint64_t flags;
  std::uint16_t type;
  std::uint16_t machine;
  std::uint32_t ehsize;
  std::uint32_t phentsize;
  std::uint32_t phnum;
  std::uint32_t shentsize;
  std::uint32_t shnum;
  std::uint32_t shstrndx;
};

// Host form of one program header.
struct elf_segment_header {
  std::uint64_t p_type;
  std::uint64_t p_flags;
  std::uint64_t p_offset;
  std::uint64_t p_vaddr;
  std::uint64_t p_paddr;
  std::uint64_t p_filesz;
  std::uint64_t p_memsz;
  std::uint64_t p_align;
};

// Host form of one section header.
struct Elf_Internal_Shdr {
  std::uint32_t sh_name;
  std::uint32_t sh_type;
  std::uint64_t sh_flags;
  oxl_vma sh_addr;
  std::uint64_t sh_offset;
  std::uint64_t sh_size;
  std::uint32_t sh_link;
  std::uint32_t sh_info;
  std::uint64_t sh_addralign;
  std::uint64_t sh_entsize;
  asection *section;           // the section made from this header, or NULL
  unsigned char *contents;     // string and symbol tables once read
};

// Host form of one symbol.
struct Elf_Internal_Sym {
  oxl_vma st_value;
  std::uint64_t st_size;
  std::uint32_t st_name;
  unsigned char st_info;
  unsigned char st_other;
  unsigned char st_target_internal;  // back end's byte; ARM keeps the branch type here
  std::uint32_t st_shndx;
};

// Pseudo section indices that a copied absolute symbol's st_shndx carries
// when it named one of the tables the writer makes anew.
inline constexpr std::uint32_t ELF_PSEUDO_SYMTAB = 0xffffff40u;
inline constexpr std::uint32_t ELF_PSEUDO_DYNSYM = 0xffffff41u;
inline constexpr std::uint32_t ELF_PSEUDO_STRTAB = 0xffffff42u;
inline constexpr std::uint32_t ELF_PSEUDO_SHSTRTAB = 0xffffff43u;
inline constexpr std::uint32_t ELF_PSEUDO_SYMTAB_SHNDX = 0xffffff44u;

// Host form of one REL or RELA relocation.
struct Elf_Internal_Rela {
  oxl_vma r_offset;
  std::uint64_t r_info;
  std::int64_t r_addend;
};

// Host form of one dynamic-section entry.
struct elf_dyn_entry {
  std::uint64_t d_tag;
  std::uint64_t d_val;
};

// One 32-bit word of an SHT_SYMTAB_SHNDX section, in header byte order.
struct Elf_External_Sym_Shndx {
  unsigned char est_shndx[4];
};

struct elf_verdaux_record {
  std::uint64_t vda_name;
  std::uint64_t vda_next;
  const char *vda_nodename;
  elf_verdaux_record *vda_nextptr;
};

struct elf_verdef_record {
  std::uint16_t vd_version;
  std::uint16_t vd_flags;
  std::uint16_t vd_ndx;
  std::uint16_t vd_cnt;
  std::uint64_t vd_hash;
  std::uint64_t vd_aux;
  std::uint64_t vd_next;
  oxl *vd_owner;
  const char *vd_nodename;
  elf_verdef_record *vd_nextdef;
  elf_verdaux_record *vd_auxptr;
  std::uint32_t vd_exp_refno;
};

struct elf_vernaux_record {
  std::uint64_t vna_hash;
  std::uint16_t vna_flags;
  std::uint16_t vna_other;
  std::uint64_t vna_name;
  std::uint64_t vna_next;
  const char *vna_nodename;
  elf_vernaux_record *vna_nextptr;
};

struct elf_verneed_record {
  std::uint16_t vn_version;
  std::uint16_t vn_cnt;
  std::uint64_t vn_file;
  std::uint64_t vn_aux;
  std::uint64_t vn_next;
  oxl *vn_owner;
  const char *vn_filename;
  elf_vernaux_record *vn_auxptr;
  elf_verneed_record *vn_nextref;
};

// Sections of one kind a reader noted as it made them, in the order it
// made them (that of the handle's section list), for a link to visit them
// without walking every section; incomplete when one could not be noted
// for want of memory, and the list is then not to be used.
struct elf_noted_sections {
  asection **sections;
  std::uint32_t count;
  std::uint32_t capacity;
  bool incomplete;
};

// One SHT_SYMTAB_SHNDX section.
struct elf_section_list_node {
  Elf_Internal_Shdr hdr;
  std::uint32_t ndx;
  elf_section_list_node *next;
};

// Object attributes.
inline constexpr unsigned ATTR_VENDOR_CPU = 0;
inline constexpr unsigned ATTR_VENDOR_GNU = 1;
inline constexpr unsigned ATTR_VENDOR_COUNT = 2;
inline constexpr unsigned ATTR_KNOWN_TAGS = 77;
inline constexpr unsigned ATTR_HAS_INT = 1;
inline constexpr unsigned ATTR_HAS_TEXT = 2;
inline constexpr unsigned ATTR_ALWAYS_WRITTEN = 4;
inline constexpr unsigned ATTR_BROKEN = 8;
inline constexpr unsigned Tag_File = 1;
inline constexpr unsigned Tag_compatibility = 32;

struct elf_attr_value {
  std::uint32_t kind;
  std::uint32_t int_value;
  char *text;
};

struct elf_attr_list_node {
  elf_attr_list_node *next;
  std::uint32_t tag;
  elf_attr_value attr;
};

// Program properties.
enum elf_property_kind : std::uint32_t {
  PROP_KIND_NONE = 0,
  PROP_KIND_SKIPPED = 1,
  PROP_KIND_BROKEN = 2,
  PROP_KIND_DROPPED = 3,
  PROP_KIND_VALUE = 4,
};

struct elf_property {
  std::uint32_t pr_type;
  std::uint32_t pr_datasz;
  std::uint64_t value;
  elf_property_kind pr_kind;
};

struct elf_property_list {
  elf_property_list *next;
  elf_property property;
};

// One note in host form, handed to every note reader.
struct elf_note_record {
  std::uint64_t namesz;
  std::uint64_t descsz;
  std::uint64_t type;
  const char *namedata;
  const unsigned char *descdata;
  std::int64_t descpos;
};

// One "stapsdt" note of an object.
struct elf_probe_note {
  elf_probe_note *next;
  std::uint64_t size;
  unsigned char data[1];
};

// Facts of a core file, filled by the core-note readers.
struct elf_core_info {
  std::int32_t signal_number;
  std::int32_t process_id;
  std::int32_t thread_id;
  char *program_name;
  char *command_line;
};

// State of a handle that is written (layout, strings, segment plan).
struct elf_output_state {
  oxl_link_info *link_info;           // the link writing this output, else NULL
  long program_header_size;           // -1 until computed
  elf_segment_plan *segment_map;
  std::uint64_t stack_flags;
  bool private_flags_set;
  bool layout_done;
  file_ptr next_file_pos;
  elf_string_table_builder *strtab;
  asection *sframe_section;
  asection *eh_frame_hdr;
  std::uint32_t symtab_section_number;
  std::uint32_t strtab_section_number;
  std::uint32_t shstrtab_section_number;
  void *writer_private;
  // The symbol that stands for each section of the output, by section
  // number, once the symbol table is ordered.
  asymbol **section_symbols;
  std::uint32_t section_symbol_count;
  // Called in order once the file is complete.
  bool (*after_write_first)(oxl *);
  bool (*after_write_second)(oxl *);
};

// Bits of elf_file_data::elf_flags.
inline constexpr std::uint32_t ELF_FLAGS_OBJECT_ID_MASK = 0x3f;
inline constexpr std::uint32_t ELF_FLAGS_LIBRARY_CLASS_MASK = 0x3c0;
inline constexpr std::uint32_t DYN_AS_NEEDED = 0x40;
inline constexpr std::uint32_t DYN_DT_NEEDED = 0x80;
inline constexpr std::uint32_t DYN_NO_ADD_NEEDED = 0x100;
inline constexpr std::uint32_t DYN_NO_NEEDED = 0x200;
inline constexpr unsigned ELF_FLAGS_GNU_OSABI_SHIFT = 10;
inline constexpr std::uint32_t ELF_FLAGS_GNU_OSABI_MASK = 0x3c00;
inline constexpr unsigned elf_gnu_osabi_mbind = 1;
inline constexpr unsigned elf_gnu_osabi_ifunc = 2;
inline constexpr unsigned elf_gnu_osabi_unique = 4;
inline constexpr unsigned elf_gnu_osabi_retain = 8;
inline constexpr std::uint32_t ELF_FLAGS_PROTECTED_COPY_FORBIDDEN = 0x4000;
inline constexpr std::uint32_t ELF_FLAGS_INDIRECT_EXTERN_ACCESS = 0x8000;
inline constexpr std::uint32_t ELF_FLAGS_BAD_SYMBOL_TABLE = 0x10000;
inline constexpr std::uint32_t ELF_FLAGS_PIE = 0x20000;
inline constexpr std::uint32_t ELF_FLAGS_UNSORTED_SYMTAB = 0x40000;
inline constexpr std::uint32_t ELF_FLAGS_RETAIN_HONOURED = 0x80000;

// The ELF data of one handle. Back ends embed it first in a larger record.
struct elf_file_data {
  elf_file_header header;
  Elf_Internal_Shdr **section_headers;
  elf_segment_header *program_headers;

  Elf_Internal_Shdr symbol_table_header;
  Elf_Internal_Shdr section_names_header;
  Elf_Internal_Shdr symbol_strings_header;
  Elf_Internal_Shdr dynamic_symbols_header;
  Elf_Internal_Shdr dynamic_strings_header;
  Elf_Internal_Shdr version_words_header;
  Elf_Internal_Shdr version_needs_header;
  Elf_Internal_Shdr version_definitions_header;

  // Found through PT_DYNAMIC when there are no section headers.
  Elf_Internal_Sym *dynamic_symbols;
  unsigned char *dynamic_version_words;
  unsigned char *dynamic_version_definitions;
  unsigned char *dynamic_version_needs;
  std::uint64_t dynamic_symbol_count;
  std::uint64_t dynamic_definition_count;
  std::uint64_t dynamic_need_count;
  char *dynamic_strings;
  std::uint64_t dynamic_strings_size;
  // Number of dynamic symbols the last read of the dynamic table made.
  std::uint64_t dynamic_symcount;

  elf_section_list_node *shndx_list;

  oxl_vma gp;
  std::uint32_t gp_size;

  std::uint32_t section_count;
  unsigned char *header_in_progress;
  // Whether recognition met an SHT_SYMTAB_SHNDX header: a symbol table
  // looks for its own among the headers only then.
  bool has_shndx_headers;
  // Whether a section was made for a REL or RELA header that names the
  // section it applies to: only then has recognition relocation sections
  // of debugging sections to mark as debugging sections too (an object's
  // are kept with their sections, not made as sections of their own).
  bool has_info_reloc_sections;
  // The sections whose headers carry SHF_LINK_ORDER (elf_finish_section_links).
  elf_noted_sections link_order_sections;
  // The sections made from headers that carry SHF_MERGE, and the handle's
  // section count when the walk over its headers ended: while the count
  // stays, no section was made since, and these are all the handle's
  // sections marked SEC_MERGE.
  elf_noted_sections merge_sections;
  std::uint32_t sections_after_header_walk;

  // Link side.
  // The section count when the adding of the handle's symbols looked at
  // every section's name, and whether one of those was a C identifier
  // (elf_may_hold_identifier_sections); names_seen false before.
  std::uint32_t names_seen_section_count;
  bool names_seen;
  bool identifier_section_name;
  // The section count when the relocation scan walked the handle's
  // sections, and how many of them had relocations (relocs_walked false
  // before), so that a back end's later walk can tell whether its scan
  // saw every section with relocations.
  bool relocs_walked;
  std::uint32_t relocs_walked_section_count;
  std::uint32_t sections_with_relocs;
  elf_link_hash_entry **sym_hashes;
  std::uint64_t *local_got_offsets;    // bit 0 marks an entry written
  const char *dt_needed_name;
  const char *soname_text;
  const char *dt_audit;
  void *local_dynrel_counts;
  std::uint32_t *section_symbol_indices;

  // Line lookup state.
  void *stabs_state;
  void *dwarf1_state;
  void *dwarf2_state;
  void *function_cache;

  std::uint32_t definition_count;
  std::uint32_t need_count;
  elf_verdef_record *version_definitions;
  elf_verneed_record *version_needs;

  // Link side: the parsed .eh_frame of an input and a symbol buffer.
  asection *eh_frame_section;
  void *symbol_buffer;
  // The input's local symbols in host form, kept while relocations of its
  // sections are followed.
  Elf_Internal_Sym *link_local_symbols;

  elf_property_list *property_list;

  // The attributes of the known tags, one table of ATTR_KNOWN_TAGS values a
  // vendor, made when the vendor's first value is set: most files never set
  // one of the "gnu" vendor, and a file that is only looked at must not pay
  // for clearing tables.  Reach them only through elf_known_attributes and
  // elf_known_attributes_to_set, which stand an empty table in for one not
  // made.  A file whose attribute bytes are those of the last file parsed
  // takes that parse's tables and lists read-only (shared_attributes, below):
  // every write goes through elf_known_attributes_to_set or
  // elf_other_attributes_to_set, which give the file copies of its own first.
  elf_attr_value *known_attribute_tables[ATTR_VENDOR_COUNT];
  elf_attr_list_node *other_attributes[ATTR_VENDOR_COUNT];
  // The parse whose tables this file reads while it shares them, held until
  // the file's ELF data goes (_oxl_elf_release_shared_attributes); NULL for
  // a file with attributes of its own. The texts of tables copied from it
  // still point into it.
  elf_shared_attributes *shared_attributes;

  elf_probe_note *probe_note_list;

  std::uint32_t symtab_section_index;
  std::uint32_t dynsym_section_index;
  std::uint32_t versym_section_index;
  std::uint32_t verdef_section_index;
  std::uint32_t verneed_section_index;

  std::uint32_t elf_flags;

  elf_core_info *core_info;
  elf_output_state *output_state;
};

// Relocation data of one section for one relocation kind.
struct oxl_elf_section_reloc_data {
  Elf_Internal_Shdr *hdr;
  std::uint32_t count;
  std::int32_t idx;
  elf_link_hash_entry **hashes;
};

// Kinds of sec_info kept in elf_section_private::sec_info_kind.
inline constexpr unsigned ELF_INFO_TYPE_NONE = 0;
inline constexpr unsigned ELF_INFO_TYPE_STABS = 1;
inline constexpr unsigned ELF_INFO_TYPE_MERGE = 2;
inline constexpr unsigned ELF_INFO_TYPE_EH_FRAME = 3;
inline constexpr unsigned ELF_INFO_TYPE_EH_FRAME_ENTRY = 4;
inline constexpr unsigned ELF_INFO_TYPE_SFRAME = 5;

// The part of a section's ELF record that a reader fills or reads for
// every section it makes, and that the passes of a link over every input
// section read: the header copy, the relocation blocks its relocation
// sections fill in (and the relocations a link reads), the section an
// SHF_LINK_ORDER header links to and its ELF index. A reader sets only
// this part when it makes a section; the rest of the record, and a back
// end's part after it, it leaves for the first use of the section's record
// (elf_section_data) to clear, as a file that is only looked at never uses
// them.
struct elf_section_head {
  Elf_Internal_Shdr own_header;
  const void *flag_info;
  oxl_elf_section_reloc_data rel_block;
  oxl_elf_section_reloc_data rela_block;
  std::uint32_t elf_index;
  std::int32_t dynamic_symbol_index;
  asection *linked_section;
  // Link side: the section's relocations in host form once read and kept.
  Elf_Internal_Rela *cached_relocs;
  // While the section's rest_uncleared bit is set: the bytes of the
  // record after this head that are still to be cleared.
  std::uint16_t uncleared_size;
};

// The ELF data of one section. Back ends embed it first in a larger record.
// Reached through elf_section_data, which clears what a reader left
// uncleared; the paths every section of a file read takes reach the head
// alone through elf_section_head_of.
struct elf_section_private : elf_section_head {
  void *local_dynrel;
  asection *dynamic_reloc_section;
  const char *group_key;
  // The signature symbol of a group section an output carries, when known.
  asymbol *group_signature_symbol;
  asection *group_section;
  asection *next_group_member;
  void *fde_list;
  asection *eh_frame_entry_link;
  void *mapped_address;
  std::size_t mapped_length;
  unsigned char secondary_relocs_present;
  // Link side: the kind of sec_info (kept here, beside the byte above, so
  // the record has no hole).
  unsigned sec_info_kind;
  void *secondary_reloc_array;   // arelent array, or the linker's editing data
  // Link side.
  void *sec_info;
};
static_assert(sizeof(elf_section_head) % alignof(void *) == 0, "the head a reader sets ends on a word boundary");

// The ELF form of a symbol.
struct elf_symbol_record {
  asymbol symbol;
  Elf_Internal_Sym internal_elf_sym;
  std::uintptr_t backend_word;
  std::uint16_t version;
};

// The 32 most recently used local symbols of one handle.
struct elf_local_symbol_cache {
  oxl *owner;
  std::uint64_t indx[32];
  Elf_Internal_Sym sym[32];
};

// One row of a special-section table.
struct elf_special_section_row {
  const char *prefix;
  std::int32_t prefix_length;
  std::int32_t suffix_length;
  std::uint32_t type;
  std::uint64_t attr;
};
