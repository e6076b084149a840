// The two constant records through which one body of ELF code serves every
// ELF family: the per-class record (external record sizes and swaps) and the
// per-family back-end record (constants, hooks and flag bits).
#pragma once

#include <cstdint>
#include <cstdio>

#include "objlib/elf/elf_records.h"

struct oxl_link_hash_entry;
struct elf_link_hash_table;
struct elf_link_hash_entry;
struct elf_segment_plan;
struct elf_reloc_cookie;
struct eh_cie_fde;
struct oxl_link_order;
struct elf_version_need_walk;

// Per-class record: external record sizes, then the swap and load operations.
struct elf_class_info {
  unsigned char ehdr_size;
  unsigned char phdr_size;
  unsigned char shdr_size;
  unsigned char rel_size;
  unsigned char rela_size;
  unsigned char sym_size;
  unsigned char dyn_size;
  unsigned char note_header_size;
  unsigned char hash_word_size;
  unsigned char internal_relocs_per_external;
  unsigned char address_bits;
  unsigned char file_align_log2;
  unsigned char class_code;
  unsigned char version_code;

  int (*write_program_headers)(oxl *, const elf_segment_header *, unsigned);
  bool (*write_headers)(oxl *);
  bool (*digest_contents)(oxl *, void (*)(const void *, std::size_t, void *), void *);
  void (*write_reloc_section)(oxl *, asection *, void *);
  bool (*read_symbol)(oxl *, const void *, const void *, Elf_Internal_Sym *);
  void (*write_symbol)(oxl *, const Elf_Internal_Sym *, void *, void *);
  bool (*load_relocs)(oxl *, asection *, asymbol **, bool);
  long (*load_symbols)(oxl *, asymbol **, bool);
  void (*read_dynamic_entry)(oxl *, const void *, elf_dyn_entry *);
  void (*write_dynamic_entry)(oxl *, const elf_dyn_entry *, void *);
  void (*read_rel)(oxl *, const unsigned char *, Elf_Internal_Rela *);
  void (*write_rel)(oxl *, const Elf_Internal_Rela *, unsigned char *);
  void (*read_rela)(oxl *, const unsigned char *, Elf_Internal_Rela *);
  void (*write_rela)(oxl *, const Elf_Internal_Rela *, unsigned char *);
};

// Bits of elf_backend_data::flag_bits.
inline constexpr std::uint32_t ELF_BE_CTOR_BY_NAME = 1u << 0;
// A symbol's type may change without a warning.
inline constexpr std::uint32_t ELF_BE_SYMBOL_TYPE_CHANGE_OK = 1u << 1;
inline constexpr std::uint32_t ELF_BE_REL_ALLOWED = 1u << 2;
inline constexpr std::uint32_t ELF_BE_RELA_ALLOWED = 1u << 3;
inline constexpr std::uint32_t ELF_BE_RELA_DEFAULT = 1u << 4;
inline constexpr std::uint32_t ELF_BE_RELA_FOR_PLT_AND_COPIES = 1u << 5;
// A relocation converted to a section symbol's gets that section's output
// offset added to its addend.
inline constexpr std::uint32_t ELF_BE_RELA_ADDEND_ADJUST = 1u << 6;
inline constexpr std::uint32_t ELF_BE_DYNAMIC_RELSIZE_WITHOUT_PLT = 1u << 7;
inline constexpr std::uint32_t ELF_BE_ADDRESSES_SIGN_EXTEND = 1u << 8;
inline constexpr std::uint32_t ELF_BE_GOT_PLT_WANTED = 1u << 9;
inline constexpr std::uint32_t ELF_BE_PLT_WRITE_PROTECTED = 1u << 10;
inline constexpr std::uint32_t ELF_BE_PLT_SYMBOL_WANTED = 1u << 11;
inline constexpr std::uint32_t ELF_BE_PLT_WITHOUT_CONTENTS = 1u << 12;
inline constexpr unsigned ELF_BE_PLT_ALIGNMENT_LOG2_SHIFT = 13;
inline constexpr std::uint32_t ELF_BE_PLT_ALIGNMENT_LOG2_MASK = 0xfu << 13;
inline constexpr std::uint32_t ELF_BE_GC_SUPPORTED = 1u << 17;
inline constexpr std::uint32_t ELF_BE_REFCOUNT_SUPPORTED = 1u << 18;
inline constexpr std::uint32_t ELF_BE_GOT_SYMBOL_WANTED = 1u << 19;
inline constexpr std::uint32_t ELF_BE_DYNBSS_WANTED = 1u << 20;
inline constexpr std::uint32_t ELF_BE_DYNRELRO_WANTED = 1u << 21;
inline constexpr std::uint32_t ELF_BE_PADDR_ZEROED = 1u << 22;
inline constexpr std::uint32_t ELF_BE_PAGES_NEVER_SHARED = 1u << 23;
inline constexpr std::uint32_t ELF_BE_EXECSTACK_DEFAULT = 1u << 24;
inline constexpr std::uint32_t ELF_BE_RAWSIZE_CACHED = 1u << 25;
inline constexpr std::uint32_t ELF_BE_PROTECTED_DATA_EXTERNAL = 1u << 26;
inline constexpr std::uint32_t ELF_BE_DYNSYMS_ALWAYS_RENUMBERED = 1u << 27;
inline constexpr std::uint32_t ELF_BE_PRPSINFO32_UID16 = 1u << 28;
inline constexpr std::uint32_t ELF_BE_PRPSINFO64_UID16 = 1u << 29;
inline constexpr std::uint32_t ELF_BE_MMAP_CONTENTS = 1u << 30;

// Per-family back-end record. Hooks may be NULL unless marked required.
struct elf_backend_data {
  std::uint32_t architecture;
  std::uint32_t private_data_id;
  // Bytes of the record a section's format_data points to (the ELF record,
  // or a back end's larger one that begins with it): a section made for a
  // header gets it in the same block as the section itself, with only its
  // head (elf_section_head) set, the rest being cleared on the first use
  // of the record through elf_section_data, so that a reader that only
  // looks at a file does not pay for clearing it in every section.
  std::uint32_t section_data_size;
  std::uint32_t os_variant;
  std::uint32_t e_machine_value;
  std::uint32_t ei_osabi_value;
  std::uint64_t page_size_max;
  std::uint64_t page_size_min;
  std::uint64_t page_size_common;
  std::uint64_t load_align;
  flagword dyn_created_section_flags;
  const void *arch_extra;

  bool (*howto_from_rela)(oxl *, arelent *, Elf_Internal_Rela *);
  bool (*howto_from_rel)(oxl *, arelent *, Elf_Internal_Rela *);
  bool (*global_symbol_test)(oxl *, asymbol *);
  bool (*accept_object)(oxl *);
  void (*fix_read_symbol)(oxl *, elf_symbol_record *);
  void (*fix_read_symbol_table)(oxl *, elf_symbol_record *, std::uint64_t);
  int (*output_symbol_type)(Elf_Internal_Sym *, int);
  oxl_link_hash_entry *(*archive_member_symbol_find)(oxl *, oxl_link_info *, const char *);
  bool (*local_section_symbols_get_names)(oxl *);
  bool (*header_pre_write)(oxl *, Elf_Internal_Shdr *);
  bool (*make_section_for_header)(oxl *, Elf_Internal_Shdr *, const char *, unsigned);  // required
  bool (*translate_section_flags)(const Elf_Internal_Shdr *);
  const elf_special_section_row *(*special_section_attrs)(oxl *, asection *);  // required
  bool (*make_section_for_segment)(oxl *, elf_segment_header *, unsigned, const char *);  // required
  bool (*fill_section_header)(oxl *, Elf_Internal_Shdr *, asection *);
  bool (*special_section_index)(oxl *, asection *, std::uint32_t *);

  // Linker, writer and printer hooks.
  bool (*link_symbol_added)(oxl *, oxl_link_info *, Elf_Internal_Sym *, const char **, flagword *, asection **, oxl_vma *);
  int (*link_symbol_output)(oxl_link_info *, const char *, Elf_Internal_Sym *, asection *, elf_link_hash_entry *);
  bool (*dynamic_sections_create)(oxl *, oxl_link_info *);
  bool (*section_dynsym_omitted)(oxl *, oxl_link_info *, asection *);
  bool (*reloc_vectors_compatible)(oxl *, oxl_link_info *);
  bool (*reloc_scan)(oxl *, oxl_link_info *, asection *, const Elf_Internal_Rela *);
  bool (*relative_relocs_size)(oxl_link_info *, bool *);
  bool (*relative_relocs_finish)(oxl *, oxl_link_info *);
  bool (*directives_scan)(oxl *, oxl_link_info *);
  bool (*as_needed_event)(oxl *, oxl_link_info *, int);
  bool (*dynamic_symbol_settle)(oxl_link_info *, elf_link_hash_entry *);
  bool (*sections_size_early)(oxl *, oxl_link_info *);
  bool (*sections_size_late)(oxl *, oxl_link_info *);
  bool (*empty_dynamic_sections_strip)(oxl *, oxl_link_info *);
  void (*index_sections_choose)(oxl *, oxl_link_info *);
  int (*section_relocate)(oxl *, oxl_link_info *, oxl *, asection *, oxl_byte *, Elf_Internal_Rela *, Elf_Internal_Sym *, asection **);
  // An input's local symbols (sh_info of them) as an earlier pass of the
  // link already read them, or NULL; the final link copies them instead of
  // reading the table again.
  const Elf_Internal_Sym *(*kept_local_symbols)(oxl *);
  bool (*dynamic_symbol_finish)(oxl *, oxl_link_info *, elf_link_hash_entry *, Elf_Internal_Sym *);
  bool (*dynamic_sections_finish)(oxl *, oxl_link_info *, oxl_byte *);
  void (*write_start)(oxl *, oxl_link_info *);
  bool (*write_finish)(oxl *);
  int (*extra_phdr_count)(oxl *, oxl_link_info *);
  bool (*segment_map_adjust)(oxl *, oxl_link_info *);
  bool (*headers_adjust)(oxl *, oxl_link_info *);
  bool (*non_load_phdr_allowed)(oxl *, const elf_segment_header *, unsigned);
  bool (*gc_roots_mark)(oxl *, oxl_link_info *);
  bool (*gc_exported_mark)(elf_link_hash_entry *, void *);
  asection *(*gc_reloc_section)(asection *, oxl_link_info *, Elf_Internal_Rela *, elf_link_hash_entry *, Elf_Internal_Sym *);
  bool (*gc_more_sections_mark)(oxl_link_info *, asection *(*)(asection *, oxl_link_info *, Elf_Internal_Rela *, elf_link_hash_entry *, Elf_Internal_Sym *));
  bool (*file_header_fill)(oxl *, oxl_link_info *);
  const char *(*symbol_print_full)(oxl *, void *, asymbol *);
  bool (*extra_local_symbols_emit)(oxl *, oxl_link_info *, void *, int (*)(void *, const char *, Elf_Internal_Sym *, asection *, elf_link_hash_entry *));
  bool (*extra_symbols_emit)(oxl *, oxl_link_info *);
  unsigned (*implib_symbols_filter)(oxl *, oxl_link_info *, asymbol **, unsigned);
  void (*indirect_symbol_copy)(oxl_link_info *, elf_link_hash_entry *, elf_link_hash_entry *);
  void (*symbol_make_local)(oxl_link_info *, elf_link_hash_entry *, bool);
  bool (*symbol_flags_fix)(oxl_link_info *, elf_link_hash_entry *);
  void (*symbol_other_merge)(elf_link_hash_entry *, unsigned, bool, bool);
  const char *(*dynamic_tag_text)(oxl *, const elf_dyn_entry *);
  bool (*undefined_symbol_ignorable)(oxl_link_info *, elf_link_hash_entry *);
  bool (*relocs_output)(oxl *, asection *, Elf_Internal_Shdr *, Elf_Internal_Rela *, elf_link_hash_entry **);
  bool (*relocs_rewrite)(oxl *, asection *, oxl_elf_section_reloc_data *);
  unsigned (*relocs_output_count)(asection *);
  unsigned (*relocs_extra_count)(asection *);
  bool (*relocs_sort_wanted)(asection *);

  bool (*core_status_note)(oxl *, elf_note_record *);
  bool (*core_process_note)(oxl *, elf_note_record *);
  bool (*core_freebsd_status_note)(oxl *, elf_note_record *);
  char *(*core_note_write)(oxl *, char *, int *, int, ...);

  bool (*section_flag_name_lookup)(const char *, flagword *);
  int (*dynamic_reloc_class)(const oxl_link_info *, const asection *, const Elf_Internal_Rela *);
  bool (*discarded_info_remove)(oxl *, elf_reloc_cookie *, oxl_link_info *);
  bool (*discarded_relocs_ignored)(asection *);
  unsigned (*discarded_symbol_action)(asection *);

  unsigned (*unwind_pointer_size)(oxl *, oxl_link_info *);
  bool (*unwind_pcrel_ok)(oxl *, oxl_link_info *, asection *);
  bool (*unwind_lsda_pcrel_ok)(oxl *, oxl_link_info *, asection *);
  unsigned char unwind_multiple_sections;
  oxl_byte (*unwind_address_encode)(oxl *, oxl_link_info *, asection *, oxl_vma, asection *, oxl_vma, oxl_vma *);
  bool (*section_contents_write)(oxl *, oxl_link_info *, asection *, oxl_byte *);
  // Whether section_contents_write writes the section itself; a back end
  // with the one hook and not this one has every section relocated in a
  // buffer of the link's own.
  bool (*section_contents_write_takes)(oxl_link_info *, asection *);
  bool (*version_dependency_add)(elf_version_need_walk *);
  bool (*locals_only_sections)(oxl *);

  const void *reserved[3];

  oxl *(*image_from_memory)(oxl *, oxl_vma, oxl_size_type, oxl_vma *, int (*)(oxl_vma, oxl_byte *, oxl_size_type));
  bool (*core_build_id_find)(oxl *, oxl_vma);

  oxl_vma (*plt_entry_value)(oxl_vma, const asection *, const arelent *);
  bool (*common_symbol_test)(Elf_Internal_Sym *);
  std::uint32_t (*common_section_number)(asection *);
  asection *(*common_section_get)(asection *);
  bool (*definitions_merge)(oxl_link_info *, elf_link_hash_entry *, Elf_Internal_Sym *, asection **, bool, bool, oxl *, asection *);
  bool (*hash_section_included)(elf_link_hash_entry *);
  void (*xhash_position_record)(elf_link_hash_entry *, void *);
  bool (*function_type_test)(unsigned);
  oxl_size_type (*function_symbol_size)(const asymbol *, const asection *, oxl_vma *);
  asection *(*reloc_section_target)(oxl *, const char *);
  bool (*os_section_fields_copy)(const oxl *, oxl *, const Elf_Internal_Shdr *, Elf_Internal_Shdr *);
  void (*link_order_error_report)(const char *, ...);
  const char *plt_relocs_section_name;

  std::uint32_t e_machine_alt_1;
  std::uint32_t e_machine_alt_2;
  const elf_class_info *class_info;
  const elf_special_section_row *special_section_table;
  std::uint64_t got_header_bytes;
  unsigned (*got_entry_bytes)(oxl *, oxl_link_info *, elf_link_hash_entry *, oxl *, std::uint64_t);

  const char *attributes_vendor;
  const char *attributes_section_name;
  int (*attributes_tag_type)(unsigned);
  std::uint32_t attributes_section_type;
  unsigned (*attributes_order)(unsigned);
  bool (*attributes_unknown_tag)(oxl *, unsigned);

  elf_property_kind (*property_parse)(oxl *, unsigned, oxl_byte *, unsigned);
  bool (*property_merge)(oxl_link_info *, oxl *, oxl *, elf_property *, elf_property *);
  oxl *(*link_properties_prepare)(oxl_link_info *);
  void (*link_properties_fix)(oxl_link_info *, elf_property_list **);

  unsigned (*compact_unwind_encoding)(oxl_link_info *);
  unsigned (*no_unwind_opcode)(oxl_link_info *);
  bool (*os_symbol_shndx)(oxl *, std::uint32_t *);

  bool (*secondary_relocs_init)(oxl *, Elf_Internal_Shdr *, const char *, unsigned);  // required
  bool (*secondary_relocs_read)(oxl *, asection *, asymbol **, bool);                 // required
  bool (*secondary_relocs_write)(oxl *, asection *);

  std::uint32_t static_tls_align;
  std::uint32_t stack_segment_align;
  std::uint64_t strtab_flags;
  std::uint32_t flag_bits;
};

// Accessors shared by the ELF support and the back ends.
inline elf_file_data *elf_data(const oxl *h) { return static_cast<elf_file_data *>(h->format_data); }
// Clears the part of a section's ELF record that the reader which made it
// left uncleared (asection::rest_uncleared), once. It keeps its caller's
// registers, so that the test in elf_section_data, inline wherever a
// record is reached, costs no saving of registers around a call it seldom
// makes.
__attribute__((preserve_most)) void _oxl_elf_clear_section_rest(asection *s);
// A section's ELF record, whole: what a reader left uncleared in it is
// cleared first. The section itself is not written but for that bit.
inline elf_section_private *elf_section_data(const asection *s) {
  // Read before the test, so that the clearing (which does not move the
  // record) leaves nothing to read again.
  auto *record = static_cast<elf_section_private *>(s->format_data);
  if (s->rest_uncleared) [[unlikely]]
    _oxl_elf_clear_section_rest(const_cast<asection *>(s));
  return record;
}
// The head of a section's ELF record alone, which is set whenever the
// record is: for the paths every section of a file read takes, which need
// nothing else of it and leave the rest uncleared.
inline elf_section_head *elf_section_head_of(const asection *s) {
  return static_cast<elf_section_private *>(s->format_data);
}
inline const elf_backend_data *elf_backend_of(const oxl *h) {
  return static_cast<const elf_backend_data *>(h->xvec->format_backend_data);
}
inline const elf_class_info *elf_class_of(const oxl *h) { return elf_backend_of(h)->class_info; }
inline elf_symbol_record *elf_symbol_of(asymbol *s) { return reinterpret_cast<elf_symbol_record *>(s); }
inline bool elf_backend_flag(const elf_backend_data *bed, std::uint32_t bit) { return (bed->flag_bits & bit) != 0; }
