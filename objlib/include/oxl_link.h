// The records of one link: its settings and callbacks (oxl_link_info), the
// link symbol table and its entries, the pieces of output sections (link
// orders), and the operations of the relocation engine and of the generic
// linker.  A linker fills oxl_link_info and passes it to every linking and
// relocation operation; the debug readers build a throw-away one to fetch
// relocated debug sections of relocatable objects.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxl.h"

struct archive_private;
struct oxl_link_callback_table;
struct oxl_hash_table;
struct version_script_info;
struct Elf_Internal_Sym;

// ---------------------------------------------------------------------------
// Link symbol table
// ---------------------------------------------------------------------------

enum oxl_link_entry_kind : std::uint8_t {
  OXL_LINK_NEW = 0,
  OXL_LINK_UNDEFINED = 1,
  OXL_LINK_UNDEFWEAK = 2,
  OXL_LINK_DEFINED = 3,
  OXL_LINK_DEFWEAK = 4,
  OXL_LINK_COMMON = 5,
  OXL_LINK_INDIRECT = 6,
  OXL_LINK_WARNING = 7,
};

// Where a common symbol is to be allocated; lives in the table's memory.
struct oxl_link_common_info {
  std::uint32_t align_power;   // log2 of the alignment
  asection *section;
};

struct oxl_link_hash_entry {
  oxl_hash_entry root;         // chain link, name (root.key), hash value
  std::uint8_t kind;           // oxl_link_entry_kind
  std::uint8_t ref_from_object : 1;
  std::uint8_t ref_from_shared : 1;
  std::uint8_t real_name_used : 1;   // reached through "__real_" X
  std::uint8_t is_wrapper : 1;       // the "__wrap_" X entry reached through X
  std::uint8_t linker_provided : 1;
  std::uint8_t script_provided : 1;  // treated as undefined when symbols merge
  std::uint8_t : 2;
  // Link of the undefined list; for a defined entry, non-NULL (or being the
  // list's tail) means "referenced".
  oxl_link_hash_entry *undef_next;
  // First kind word: undefined kinds the handle that first referenced the
  // name; defined kinds the section; indirect and warning the target entry;
  // common the allocation record.
  union {
    oxl *handle;
    asection *section;
    oxl_link_hash_entry *target;
    oxl_link_common_info *common;
  } ref;
  // Second kind word: defined kinds the section-relative value; warning the
  // text; common the size.
  union {
    oxl_vma value;
    const char *warning;
    oxl_size_type size;
  } val;
};

constexpr std::uint32_t OXL_LINK_TABLE_GENERIC = 0;
constexpr std::uint32_t OXL_LINK_TABLE_ELF = 1;

// The link symbol table (oxl_link_symbol_table).
struct oxl_link_hash_table {
  oxl_hash_table table;        // entries are oxl_link_hash_entry (or larger)
  oxl_link_hash_entry *undef_head;
  oxl_link_hash_entry *undef_tail;
  void (*release_hook)(oxl *output);
  std::uint32_t table_kind;
};
typedef oxl_link_hash_table oxl_link_symbol_table;

// The generic linker's entry.
struct oxl_generic_link_entry {
  oxl_link_hash_entry root;
  std::uint8_t output_done;
  asymbol *output_symbol;
};

// ---------------------------------------------------------------------------
// Link orders
// ---------------------------------------------------------------------------

enum link_order_kind : std::uint32_t {
  OXL_LINK_ORDER_UNDEFINED = 0,
  OXL_LINK_ORDER_INDIRECT = 1,    // copy an input section
  OXL_LINK_ORDER_DATA = 2,        // fill with a pattern
  OXL_LINK_ORDER_SECTION_RELOC = 3,
  OXL_LINK_ORDER_SYMBOL_RELOC = 4,
};

// The relocation a relocation order emits: against a section's own symbol
// (section order) or a symbol of the link table (symbol order).
struct link_order_reloc {
  oxl_reloc_code code;
  union {
    asection *section;
    const char *name;
  } target;
  oxl_vma addend;
};

// One piece of an output section's contents, allocated zeroed from the
// output handle's memory.
// A link keeps one for every input section it copies, so the two 32-bit
// fields sit side by side (56 bytes, not 64).
struct oxl_link_order {
  oxl_link_order *next;
  std::uint32_t order_kind;       // link_order_kind
  std::uint32_t fill_size;        // fill orders: pattern length, 0 for the
  oxl_byte *fill_bytes;           // architecture's fill
  oxl_vma offset;                 // in the output section, in addressable units
  oxl_size_type size;             // bytes covered
  asection *input_section;        // copy orders
  link_order_reloc *reloc_request;  // relocation orders
};
static_assert(sizeof(oxl_link_order) == 56, "no hole in a link order");

// The input section a link order copies, or NULL.
asection *_oxl_link_order_input_section(oxl_link_order *order);

// ---------------------------------------------------------------------------
// Link information
// ---------------------------------------------------------------------------

// Output kinds of oxl_link_info::output_kind.
enum : std::uint32_t {
  OXL_OUTPUT_EXECUTABLE = 0,
  OXL_OUTPUT_PIE = 1,
  OXL_OUTPUT_RELOCATABLE = 2,
  OXL_OUTPUT_SHARED = 3,
};

struct oxl_link_info {
  // link_mode_bits: 80 bits, bit 0 lowest.  The bits the ELF writer and
  // the segment planner read sit in places the table of settings leaves
  // free (20, 21, 27, 30, 32-34, 46-50, 58-60).
  std::uint64_t output_kind : 2;              // 0-1
  std::uint64_t bind_symbolic : 1;            // 2
  std::uint64_t export_all_dynamic : 1;       // 3
  std::uint64_t default_versions : 1;         // 4
  std::uint64_t collect_garbage : 1;          // 5
  std::uint64_t keep_exported_on_gc : 1;      // 6
  std::uint64_t observe_all_symbols : 1;      // 7
  std::uint64_t ir_plugin_active : 1;         // 8
  std::uint64_t ir_symbols_all_read : 1;      // 9
  std::uint64_t strip_discarded_symbols : 1;  // 10
  std::uint64_t dynamic_data : 1;             // 11
  std::uint64_t resolve_groups : 1;           // 12
  std::uint64_t output_big_endian : 1;        // 13
  std::uint64_t strip_rule : 2;               // 14-15
  std::uint64_t discard_rule : 2;             // 16-17
  std::uint64_t common_symbol_type : 2;       // 18-19
  std::uint64_t separate_code : 1;            // 20
  std::uint64_t one_rodata_segment : 1;       // 21
  std::uint64_t unresolved_in_objects : 2;    // 22-23
  std::uint64_t unresolved_in_shared : 2;     // 24-25
  std::uint64_t unresolved_as_warnings : 1;   // 26
  std::uint64_t load_program_headers : 1;     // 27
  std::uint64_t keep_relocs_in_memory : 1;    // 28
  std::uint64_t emit_relocations : 1;         // 29
  std::uint64_t relro : 1;                    // 30
  std::uint64_t relr_relocations : 1;         // 31
  std::uint64_t no_rwx_warnings : 1;          // 32
  std::uint64_t rwx_warnings_are_errors : 1;  // 33
  std::uint64_t link_map_written : 1;         // 34
  std::uint64_t eh_frame_hdr_kind : 2;        // 35-36
  std::uint64_t textrel_check : 2;            // 37-38
  std::uint64_t emit_sysv_hash : 1;           // 39
  std::uint64_t emit_gnu_hash : 1;            // 40
  std::uint64_t reduce_memory : 1;            // 41
  std::uint64_t traditional_output : 1;       // 42
  std::uint64_t combine_dynamic_relocs : 1;   // 43
  std::uint64_t versioned_imports_default : 1;  // 44
  std::uint64_t prefer_runpath_tags : 1;      // 45
  std::uint64_t user_segment_plan : 1;        // 46
  std::uint64_t memory_seal : 1;              // 47
  std::uint64_t max_page_size_is_default : 1;  // 48
  std::uint64_t : 2;                          // 49-50
  std::uint64_t undefined_versions_allowed : 1;  // 51
  std::uint64_t dynamic_list_given : 1;       // 52
  std::uint64_t stack_exec_forced : 1;        // 53
  std::uint64_t stack_noexec_forced : 1;      // 54
  std::uint64_t stack_warn_level : 2;         // 55-56
  std::uint64_t stack_warnings_are_errors : 1;  // 57
  std::uint64_t : 3;                          // 58-60
  std::uint64_t stack_exec_by_default : 1;    // 61
  std::uint64_t optimize_hash_size : 1;       // 62
  std::uint64_t print_gc_removals : 1;        // 63
  std::uint16_t warn_machine_alternates : 1;  // 64
  std::uint16_t : 3;                          // 65-67
  std::uint16_t no_interpreter : 1;           // 68
  std::uint16_t commons_as_undefined : 1;     // 69
  std::uint16_t : 3;                          // 70-72
  std::uint16_t unique_local_names : 1;       // 73
  std::uint16_t : 6;                          // 74-79

  char wrap_prefix_char;
  const oxl_link_callback_table *callbacks;
  oxl_link_hash_table *link_symbols;
  oxl_hash_table *keep_names;
  oxl_hash_table *observe_names;
  oxl_hash_table *wrap_names;
  oxl *output_handle;
  oxl *input_handles;
  oxl **input_tail;
  asection *file_symbol_section;
  std::uint32_t auto_import;
  version_script_info *version_script;

  // Settings read by the ELF linker, the ARM back end and the segment
  // planner.
  std::uint32_t start_stop_visibility;
  std::uint32_t start_stop_gc;
  flagword dt_flags;
  flagword dt_flags_1;
  flagword dt_gnu_flags_1;
  const char *init_function_name;
  const char *fini_function_name;
  oxl *import_library;
  std::int64_t stack_size;              // > 0 given, 0 none
  std::int32_t protected_data_policy;
  std::int32_t undefined_weak_policy;
  std::int32_t indirect_extern_access;  // < 0 not given, 0 off, > 0 on
  std::uint32_t indirect_extern_access_count;
  std::int32_t extern_protected_data;
  std::int32_t copy_reloc_policy;
  std::uint32_t spare_dt_null_count;
  std::uint32_t gnu_property_1_needed_offset;
  std::uint64_t cache_bytes;
  std::uint64_t cache_limit;
  void *dynamic_list;
  void *gc_root_names;
  oxl_vma max_page_size;
  oxl_vma common_page_size;
  oxl_vma relro_start;
  oxl_vma relro_end;
};

// The events of a link.  Slots a caller does not need may be NULL where
// the caller knows the library does not call them.
struct oxl_link_callback_table {
  bool (*load_archive_member)(oxl_link_info *, oxl *member, const char *name, oxl **subst);
  void (*report_duplicate_definition)(oxl_link_info *, oxl_link_hash_entry *, oxl *,
                                      asection *, oxl_vma);
  void (*report_common_conflict)(oxl_link_info *, oxl_link_hash_entry *, oxl *,
                                 oxl_link_entry_kind, oxl_size_type);
  void (*record_set_element)(oxl_link_info *, oxl_link_hash_entry *, oxl_reloc_code, oxl *,
                             asection *, oxl_vma);
  void (*record_constructor)(oxl_link_info *, bool constructor, const char *name, oxl *,
                             asection *, oxl_vma);
  void (*report_symbol_warning)(oxl_link_info *, const char *warning, const char *symbol,
                                oxl *, asection *, oxl_vma);
  void (*report_undefined_reference)(oxl_link_info *, const char *name, oxl *, asection *,
                                     oxl_vma, bool is_error);
  void (*report_field_overflow)(oxl_link_info *, oxl_link_hash_entry *, const char *name,
                                const char *reloc_name, oxl_vma addend, oxl *, asection *,
                                oxl_vma);
  void (*report_risky_reloc)(oxl_link_info *, const char *message, oxl *, asection *,
                             oxl_vma);
  void (*report_reloc_without_symbol)(oxl_link_info *, const char *name, oxl *, asection *,
                                      oxl_vma);
  bool (*observe_symbol)(oxl_link_info *, oxl_link_hash_entry *, oxl_link_hash_entry *target,
                         oxl *, asection *, oxl_vma, flagword);
  void (*print_error)(const char *format, ...);
  void (*print_info)(const char *format, ...);
  void (*print_map_info)(const char *format, ...);
  // Slots 14 to 18.  The first two are not called; the ELF final link
  // calls the others when they are set: each symbol as it goes to .symtab
  // and .dynsym (its index there), then once the output is complete.
  struct final_link_observers {
    void (*unused[2])();
    void (*observe_output_symbol)(std::uint64_t index, const Elf_Internal_Sym *sym);
    void (*observe_dynamic_symbol)(std::uint64_t index, const Elf_Internal_Sym *sym);
    void (*final_link_done)();
  } observers;
};

// ---------------------------------------------------------------------------
// Link symbol table operations
// ---------------------------------------------------------------------------

oxl_hash_entry *_oxl_new_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name);
bool _oxl_setup_link_hash_table(oxl_link_hash_table *table, oxl *output,
                                oxl_hash_entry_ctor newfunc, unsigned int entsize);
void _oxl_release_link_hash_table(oxl *output);
oxl_link_hash_entry *oxl_find_link_symbol(oxl_link_hash_table *table, const char *name,
                                          bool create, bool copy, bool follow);
oxl_link_hash_entry *oxl_find_link_symbol_with_wrap(oxl *handle, oxl_link_info *info,
                                                    const char *name, bool create, bool copy,
                                                    bool follow);
oxl_link_hash_entry *oxl_find_real_of_wrapper(oxl_link_info *info, oxl *input,
                                              oxl_link_hash_entry *entry);
void oxl_walk_link_symbols(oxl_link_hash_table *table,
                           bool (*function)(oxl_link_hash_entry *, void *), void *data);
void oxl_append_undefined_symbol(oxl_link_hash_table *table, oxl_link_hash_entry *entry);
void oxl_prune_undefined_list(oxl_link_hash_table *table);
// Follows indirect and warning entries to the entry they stand for; NULL
// when the chain loops.  Nearly every entry stands for itself, and the
// link asks this of every symbol a relocation names: only a chain is
// walked out of line.
oxl_link_hash_entry *oxl_follow_link_chain(oxl_link_hash_entry *entry);
inline oxl_link_hash_entry *oxl_follow_link_entry(oxl_link_hash_entry *entry) {
  if (entry == nullptr || (entry->kind != OXL_LINK_INDIRECT && entry->kind != OXL_LINK_WARNING)) return entry;
  return oxl_follow_link_chain(entry);
}

// ---------------------------------------------------------------------------
// Generic linker symbol input
// ---------------------------------------------------------------------------

oxl_link_hash_table *_oxl_generic_new_link_hash_table(oxl *output);
oxl_hash_entry *_oxl_new_generic_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                                 const char *name);
bool oxl_load_link_symbols(oxl *handle);
void _oxl_generic_symbols_only_input(asection *sec, oxl_link_info *info);
void _oxl_generic_copy_hash_symbol_type(oxl *handle, oxl_link_hash_entry *to,
                                        oxl_link_hash_entry *from);
bool _oxl_generic_add_link_symbols(oxl *handle, oxl_link_info *info);
// Before an archive's map is searched for the members a link needs: the
// map, with a zeroed "already taken" mark per entry for the caller to free.
// A null map (and no marks) means there is nothing to search: the archive
// has no members, or its map no entries.  False with the error set when
// the archive has members but no map, or the marks cannot be allocated.
bool _oxl_archive_map_for_search(oxl *archive, archive_private **map, std::uint8_t **taken);
typedef bool (*oxl_archive_member_check)(oxl *member, oxl_link_info *info,
                                         oxl_link_hash_entry *entry, const char *name,
                                         bool *needed);
bool _oxl_scan_archive_for_needed_members(oxl *archive, oxl_link_info *info,
                                          oxl_archive_member_check check);
bool _oxl_generic_archive_member_needed(oxl *member, oxl_link_info *info,
                                        oxl_link_hash_entry *entry, const char *name,
                                        bool *needed);
// An indirect symbol's target is the entry of `string`; a caller that has
// that entry at hand passes it as indirect_target, and it stands for the
// lookup when no symbol is wrapped (the lookup would find just it).
bool _oxl_generic_link_add_one_symbol(oxl_link_info *info, oxl *handle, const char *name,
                                      flagword flags, asection *section, oxl_vma value,
                                      const char *string, bool copy, bool collect,
                                      oxl_link_hash_entry **entry_inout,
                                      oxl_link_hash_entry *indirect_target = nullptr);

// ---------------------------------------------------------------------------
// Howto relocation engine
// ---------------------------------------------------------------------------

extern const reloc_howto_type oxl_howto_vrt32;
extern const reloc_howto_type oxl_howto_unused;

oxl_reloc_status_type oxl_check_overflow(std::uint32_t rule, unsigned int value_bits,
                                         unsigned int value_shift, unsigned int address_bits,
                                         oxl_vma value);
bool oxl_reloc_field_within_section(const reloc_howto_type *howto, oxl *handle,
                                    const asection *sec, oxl_size_type octets);
oxl_reloc_status_type oxl_apply_reloc_to_contents(oxl *handle, arelent *reloc, void *data,
                                                  asection *input_section, oxl *output,
                                                  char **error_message);
oxl_reloc_status_type oxl_store_reloc_for_output(oxl *handle, arelent *reloc, void *data,
                                                 oxl_size_type data_start,
                                                 asection *input_section,
                                                 char **error_message);
oxl_reloc_status_type _oxl_relocate_field_at_offset(const reloc_howto_type *howto,
                                                    oxl *input, asection *input_section,
                                                    oxl_byte *contents, oxl_vma address,
                                                    oxl_vma value, oxl_vma addend);
oxl_reloc_status_type _oxl_relocate_contents(const reloc_howto_type *howto, oxl *handle,
                                             oxl_vma value, oxl_byte *location);
std::uint64_t read_reloc(oxl *handle, const oxl_byte *data, const reloc_howto_type *howto);
void write_reloc(oxl *handle, std::uint64_t value, oxl_byte *data,
                 const reloc_howto_type *howto);
oxl_reloc_status_type _oxl_neutralise_reloc_field(const reloc_howto_type *howto, oxl *handle,
                                                  asection *sec, oxl_byte *data,
                                                  oxl_size_type octets);
const reloc_howto_type *oxl_howto_for_code(oxl *handle, oxl_reloc_code code);
const reloc_howto_type *oxl_howto_for_name(oxl *handle, const char *name);
const reloc_howto_type *_oxl_generic_howto_for_code(oxl *handle, oxl_reloc_code code);

// ---------------------------------------------------------------------------
// Generic relocated section contents and small link slots
// ---------------------------------------------------------------------------

oxl_byte *_oxl_generic_relocated_section_contents(oxl *handle, oxl_link_info *info,
                                                  oxl_link_order *order, oxl_byte *data,
                                                  bool relocatable, asymbol **symbols);
bool _oxl_generic_relax_one_section(oxl *handle, asection *sec, oxl_link_info *info,
                                    bool *again);
bool _oxl_generic_collect_unused_sections(oxl *handle, oxl_link_info *info);
bool _oxl_generic_match_section_flags(oxl_link_info *info, oxl_section_flag_info *flags,
                                      asection *sec);
bool _oxl_generic_merge_like_sections(oxl *handle, oxl_link_info *info);
void _oxl_generic_set_section_relocs(oxl *handle, asection *sec, arelent **relocs,
                                     unsigned int count);
const reloc_howto_type *_oxl_report_unknown_reloc_type(oxl *handle, asection *sec,
                                                       unsigned int type);

// ---------------------------------------------------------------------------
// Relocated debug-section fetch
// ---------------------------------------------------------------------------

// The section's contents with its relocations applied as a link would (for
// relocatable objects), else as stored.  BUFFER NULL: a heap buffer the
// caller frees.  SYMBOLS NULL: the handle's own symbols are loaded.
oxl_byte *oxl_read_section_relocated(oxl *handle, asection *sec, oxl_byte *buffer,
                                     asymbol **symbols);

// ---------------------------------------------------------------------------
// Generic final link and link orders
// ---------------------------------------------------------------------------

oxl_link_order *oxl_append_link_order(oxl *output, asection *sec);
unsigned int _oxl_reloc_link_order_total(const oxl_link_order *first);
bool _oxl_generic_may_split_section(oxl *handle, asection *sec);
bool _oxl_generic_perform_final_link(oxl *output, oxl_link_info *info);
bool _oxl_generic_reloc_link_order(oxl *output, oxl_link_info *info, asection *output_section,
                                   oxl_link_order *order);
bool _oxl_copy_input_section_link_order(oxl *output, oxl_link_info *info,
                                        asection *output_section, oxl_link_order *order,
                                        bool generic_linker);
bool _oxl_default_link_order(oxl *output, oxl_link_info *info, asection *output_section,
                             oxl_link_order *order);
// Gives an output symbol the section and value of the link entry it stands for.
void set_symbol_from_hash(asymbol *sym, oxl_link_hash_entry *entry);

// ---------------------------------------------------------------------------
// Already-linked sections, common and start/stop symbols, version lookup
// ---------------------------------------------------------------------------

struct already_linked_node {
  already_linked_node *next;
  asection *section;
};

// An entry of the process-wide table of link-once and group names.
struct already_linked_entry {
  oxl_hash_entry root;
  already_linked_node *linked_sections;
};

bool oxl_setup_already_linked_table();
oxl_hash_entry *already_linked_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name);
already_linked_entry *oxl_find_already_linked(const char *name);
bool oxl_add_already_linked(already_linked_entry *entry, asection *sec);
void oxl_walk_already_linked_table(bool (*function)(oxl_hash_entry *, void *), void *data);
void oxl_release_already_linked_table();
bool _oxl_resolve_duplicate_section(asection *sec, already_linked_node *first,
                                    oxl_link_info *info);
bool _oxl_generic_handle_duplicate_section(oxl *handle, asection *sec, oxl_link_info *info);

asection *_oxl_nearest_kept_section(oxl *output, asection *excluded, oxl_vma address);
void oxl_move_symbols_from_excluded_sections(oxl *output, oxl_link_info *info);
bool _oxl_generic_allocate_common_symbol(oxl *output, oxl_link_info *info,
                                         oxl_link_hash_entry *entry);
void _oxl_generic_hide_link_symbol(oxl *output, oxl_link_info *info,
                                   oxl_link_hash_entry *entry);
oxl_link_hash_entry *_oxl_generic_provide_start_stop_symbol(oxl_link_info *info,
                                                            const char *name, asection *sec);
bool oxl_call_check_link_relocs(oxl *handle, oxl_link_info *info);
bool _oxl_generic_check_link_relocs(oxl *handle, oxl_link_info *info);
bool _oxl_check_byte_order_match(oxl *input, oxl_link_info *info);

// A pattern of a version script.
struct version_pattern {
  const char *pattern;
  std::uint8_t exact : 1;           // a literal name
  std::uint8_t names_version : 1;   // names a versioned symbol
  std::uint8_t seen_by_script : 1;  // matched a symbol as a global
  std::uint8_t : 5;
};

struct version_pattern_list;
struct version_script_node;

// A version a node inherits from ("} PARENT;"), in script order.
struct version_script_dependency {
  version_script_dependency *next;
  version_script_node *node;   // NULL when no node of the script has that name
};

// One version node of a version script, walked in list order.
struct version_script_node {
  version_script_node *next;
  version_pattern_list *globals;
  version_pattern_list *locals;
  // The next pattern of LIST after PREVIOUS (NULL: from the start) that
  // matches NAME, or NULL.
  version_pattern *(*match)(version_pattern_list *list, version_pattern *previous,
                            const char *name);
  // What the dynamic sizing reads and writes: the node's name ("" for the
  // anonymous version, number 0), its number (1, 2, ... in script order),
  // whether a symbol was bound to it, the versions it inherits from and
  // the .dynstr index of its name once its definition is written.
  // The pattern of LIST after PREVIOUS (NULL: the first), or NULL.
  version_pattern *(*each)(version_pattern_list *list, version_pattern *previous) = nullptr;
  const char *name = "";
  std::uint32_t version_number = 0;
  bool used = false;
  version_script_dependency *dependencies = nullptr;
  std::uint64_t dynstr_index = 0;
};

struct version_script_info {
  version_script_node *first;
};

version_script_node *oxl_version_node_for_symbol(version_script_node *first, const char *name,
                                                 bool *hide);
bool oxl_symbol_hidden_by_version(version_script_node *first, const char *name);

// ---------------------------------------------------------------------------
// Mergeable sections
// ---------------------------------------------------------------------------

struct merge_set;
struct merge_string_entry;
struct merge_string_table;

// The merge record of one input section.
struct merge_section_info {
  merge_section_info *next;
  asection *section;
  void **caller_slot;           // where the caller keeps this record
  merge_set *set;
  asection *representative;     // the set's first section: all merged contents
  merge_string_entry *first_entity;  // representative only
  std::uint32_t map_count;
  std::uint32_t *map_offsets;   // input offset of each entity, then the section size
  std::uint64_t *map_targets;   // entity of each entry, later its output offset
  std::uint32_t *low_bound;     // per 32-byte block, the first entry above its start
  int fast_state;               // 0 not prepared, 1 preparation failed, 2 ready
};

// A set of input sections merged together, chained from the caller's list.
struct merge_set {
  merge_set *next;
  merge_section_info *chain;        // first member
  merge_section_info **chain_end;   // where the next member is appended
  merge_string_table *table;
};

bool _oxl_add_merge_section(oxl *handle, merge_set **sets, asection *sec, void **slot);
merge_string_table *new_merge_string_table(unsigned int entity_size, bool strings);
bool _oxl_build_merged_sections(oxl *handle, oxl_link_info *info, merge_set *sets,
                                void (*remove)(oxl *, asection *));
oxl_vma _oxl_map_offset_into_merged_section(oxl *output, asection **psec, void *info,
                                            oxl_vma offset);
bool _oxl_write_merged_section(oxl *output, asection *sec, void *info);
void _oxl_release_merge_sets(merge_set *sets);
int tail_merge_compare(const void *a, const void *b);
int tail_merge_compare_aligned(const void *a, const void *b);
// The 32-bit hash by which merged entities are found.
std::uint32_t merge_entity_hash(const oxl_byte *bytes, std::uint32_t len);

// ---------------------------------------------------------------------------
// Stabs section merging
// ---------------------------------------------------------------------------

struct stab_link_info {
  oxl_strtab *strings;          // the merged string table
  oxl_hash_table *includes;     // header-file names
  asection *stabstr;            // the linker-made ".stabstr"
};

struct stab_exclusion {
  stab_exclusion *next;
  oxl_size_type offset;         // of the N_BINCL entry
  oxl_vma value;                // the checksum to store
  std::uint8_t type;            // N_BINCL, or N_EXCL when it becomes an exclusion
};

struct stab_section_info {
  stab_exclusion *exclusions;
  oxl_size_type *removed_before;  // per entry, bytes removed before it
  oxl_size_type *new_string_index;  // per entry; all ones: removed
};

bool _oxl_merge_section_stabs(oxl *handle, stab_link_info *sinfo, asection *stabsec,
                              asection *stabstrsec, void **psecinfo,
                              oxl_size_type *pstring_offset);
oxl_hash_entry *stab_include_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                       const char *name);
bool _oxl_strip_section_stabs(oxl *handle, asection *stabsec, void *psecinfo,
                              bool (*deleted)(oxl_vma, void *), void *cookie);
bool _oxl_emit_section_stabs(oxl *output, stab_link_info *sinfo, asection *stabsec,
                             void **psecinfo, oxl_byte *contents);
bool _oxl_emit_stab_string_table(oxl *output, stab_link_info *sinfo);
oxl_vma _oxl_map_stab_offset(asection *stabsec, void *psecinfo, oxl_vma offset);
