// The ELF linker's records and operations: the ELF link table and its
// entries, the symbol input of objects, archives and shared objects, the
// merging of definitions and versions, input relocations, the
// shared-object accessors and the small services the back ends call.
#pragma once

#include <cctype>
#include <cstdint>

#include "objlib/elf/elf_support.h"
#include "oxl.h"
#include "oxl_link.h"

struct elf_string_table_builder;
struct elf_strtab_snapshot_record;
struct elf_reloc_cookie;

// Dynamic relocations one symbol needs from one input section.
struct elf_dynamic_reloc_count {
  elf_dynamic_reloc_count *next;
  asection *section;
  std::uint64_t count;
  std::uint64_t pc_count;
};

// GOT and PLT bookkeeping: a reference count while relocations are
// scanned, an offset once sizes are fixed (-1 none), or a back end's list.
union elf_got_plt_use {
  std::int64_t refcount;
  std::uint64_t offset;
  void *list;
};

struct elf_link_hash_entry {
  oxl_link_hash_entry link_entry;
  std::int64_t output_symbol_index;   // -1 not yet, -2 needed by a relocation, -3 discarded
  std::int64_t dynsym_index;          // -1 not dynamic
  elf_got_plt_use got_use;
  elf_got_plt_use plt_use;
  std::uint64_t symbol_size;
  elf_dynamic_reloc_count *dyn_reloc_counts;

  // elf_flags, bit 0 lowest.
  std::uint64_t elf_type : 8;
  std::uint64_t elf_other : 8;
  std::uint64_t target_extra : 8;
  std::uint64_t ref_by_object : 1;
  std::uint64_t def_by_object : 1;
  std::uint64_t ref_by_shared : 1;
  std::uint64_t def_by_shared : 1;
  std::uint64_t strong_ref_by_object : 1;
  std::uint64_t strong_ref_by_ir : 1;
  std::uint64_t dyn_adjust_done : 1;
  std::uint64_t copy_reloc_needed : 1;
  std::uint64_t plt_needed : 1;
  std::uint64_t made_by_non_elf : 1;
  std::uint64_t version_kind : 2;
  std::uint64_t made_local : 1;
  std::uint64_t dynamic_wanted : 1;
  std::uint64_t gc_mark : 1;
  std::uint64_t ref_outside_got : 1;
  std::uint64_t dynamic_definition : 1;
  std::uint64_t strong_ref_by_shared : 1;
  std::uint64_t address_equality_needed : 1;
  std::uint64_t unique_binding : 1;
  std::uint64_t protected_in_shared : 1;
  std::uint64_t start_stop_symbol : 1;
  std::uint64_t weak_alias_entry : 1;
  std::uint64_t in_output_reloc : 1;
  std::uint64_t : 16;

  std::uint64_t dynstr_offset;
  union {
    elf_link_hash_entry *alias;   // next weak alias while symbols are read
    std::uint64_t hash;           // SysV hash while .dynsym is written
  } alias_or_hash;
  union {
    elf_verdef_record *verdef;    // the version of a shared object's symbol
    void *script_node;            // the version-script node of an output symbol
  } version_info;
  union {
    void *vtable;
    asection *start_stop_section;
  } extra_info;
};
static_assert(sizeof(elf_link_hash_entry) == sizeof(oxl_link_hash_entry) + 11 * 8);

// version_kind values.
enum : unsigned {
  ELF_VERSION_UNKNOWN = 0,
  ELF_VERSION_NONE = 1,
  ELF_VERSION_VERSIONED = 2,
  ELF_VERSION_HIDDEN = 3,
};

// A DT_NEEDED or run-path name met in a shared input.
struct oxl_needed_entry {
  oxl_needed_entry *next;
  oxl *by;
  const char *name;
};

// A shared object entered into the link.
struct elf_loaded_shared {
  elf_loaded_shared *next;
  oxl *handle;
};

// A local symbol entered in .dynsym.
struct elf_local_dynamic_entry {
  elf_local_dynamic_entry *next;
  oxl *input;
  std::int64_t input_index;
  std::int64_t dynsym_index;
  Elf_Internal_Sym isym;
};

// One entry of the first-definer table.
struct elf_first_definer_entry {
  oxl_hash_entry root;
  oxl *definer;
};
static_assert(sizeof(elf_first_definer_entry) == 32);

// The link's global entries in the order a walk of the table visits them,
// listed by a walk of elf_walk_link_symbols_in_order for the ones after it
// (the table's memory holds the list).
struct elf_link_walk_order {
  elf_link_hash_entry **entries;
  std::uint64_t count;
  std::uint64_t held;   // the entries the table held when it was listed
  bool listed;
};

// A filter of the names the link table holds: two bits of every entry's
// hash are set in a bitmap, so that a name whose bits are not both set is
// surely not in the table.  An archive's map is looked up name by name on
// every pass over it, and most of its names are in no input the link has
// read; the filter answers those from a small bitmap instead of a search
// of the table.  A new entry's hash is set only after its constructor
// returns, so the constructor leaves it pending and its bits are set at the
// next entry made or the next question asked.
struct elf_link_name_filter {
  std::uint64_t *bits;            // made with the table's first entry
  elf_link_hash_entry *pending;   // made last, its bits not set yet
  bool unusable;                  // the bitmap could not be made: every name may be there
};

struct elf_link_global_state {
  oxl_link_hash_table symbol_table;
  std::uint32_t target_id;
  std::uint8_t dynamic_sections_made;
  std::uint8_t dynamic_relocs_present;
  std::uint8_t section_symbols_dynamic;
  std::uint8_t ifunc_resolvers_present;
  std::uint8_t pltgot_tag_required;
  std::uint8_t jmprel_tags_required;
  std::uint8_t skip_ir_reference_marks;
  oxl *dynamic_owner;
  elf_got_plt_use got_initial;
  elf_got_plt_use plt_initial;
  elf_got_plt_use got_unset_offset;
  elf_got_plt_use plt_unset_offset;
  std::uint64_t dynsym_count;
  std::uint64_t dynsym_local_count;
  elf_string_table_builder *dynstr_table;
  std::uint64_t output_symbol_capacity;
  void *output_symbols;
  elf_link_walk_order walk_order;
  std::uint64_t hash_bucket_count;
  oxl_needed_entry *needed_list;
  asection *text_symbol_section;
  asection *data_symbol_section;
  elf_link_hash_entry *got_symbol;
  elf_link_hash_entry *plt_symbol;
  elf_link_hash_entry *dynamic_symbol;
  merge_set *merge_state;
  stab_link_info stab_state;
  void *eh_frame_state;
  void *sframe_encoder;
  asection *sframe_section;
  elf_local_dynamic_entry *local_dynamic_list;
  oxl_needed_entry *runpath_list;
  asection *tls_section;
  std::uint64_t tls_segment_size;
  std::uint64_t tlsdesc_plt_offset;
  std::uint64_t tlsdesc_got_slot;
  std::uint32_t os_variant;
  elf_loaded_shared *loaded_shared_list;
  elf_local_symbol_cache local_symbol_cache;
  oxl_hash_table *first_definition_table;
  asection *got_section;
  asection *got_plt_section;
  asection *got_reloc_section;
  asection *plt_section;
  asection *plt_reloc_section;
  asection *dynbss_section;
  asection *dynbss_reloc_section;
  asection *relro_copy_section;
  asection *relro_copy_reloc_section;
  asection *igot_plt_section;
  asection *iplt_section;
  asection *iplt_reloc_section;
  asection *ifunc_reloc_section;
  asection *dynsym_section;
  asection *relr_section;
  asection *dynamic_section;
  elf_link_name_filter name_filter;
};

// The link's ELF table, or NULL when the link table is of another kind.
inline elf_link_global_state *elf_link_table(const oxl_link_info *info) {
  if (info == nullptr || info->link_symbols == nullptr ||
      info->link_symbols->table_kind != OXL_LINK_TABLE_ELF)
    return nullptr;
  return reinterpret_cast<elf_link_global_state *>(info->link_symbols);
}
inline elf_link_hash_entry *elf_entry(oxl_link_hash_entry *h) {
  return reinterpret_cast<elf_link_hash_entry *>(h);
}
inline unsigned elf_visibility(const elf_link_hash_entry *h) { return h->elf_other & 3u; }
// The output address of an input section: where its output section lies
// (0 while it has none) plus the section's offset there.
inline oxl_vma elf_output_address(const asection *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) + sec->output_offset;
}
// Follows indirect and warning entries to the entry they stand for (NULL
// when the chain loops).
inline elf_link_hash_entry *elf_follow_entry(elf_link_hash_entry *h) {
  return h == nullptr ? nullptr : elf_entry(oxl_follow_link_entry(&h->link_entry));
}
// Asks for the record of the section two on from S in its input's list to
// be fetched (the one next having been asked for at the step before): the
// records of a big input's sections lie apart, and a walk over every
// section of every input waits on each in turn otherwise, for the many it
// passes by as for those it works on.
inline void elf_fetch_section_two_on(const asection *s) {
  const asection *next = s->next;
  if (next == nullptr || next->next == nullptr) return;
  const asection *after = next->next;
  __builtin_prefetch(after);
  __builtin_prefetch(&after->output_section);
  __builtin_prefetch(&after->format_data);
}
// Dynamic tags the symbol side reads and writes.
namespace elf_link_tag {
inline constexpr std::uint64_t PLTRELSZ = 2;
inline constexpr std::uint64_t PLTGOT = 3;
inline constexpr std::uint64_t RELA = 7;
inline constexpr std::uint64_t RELASZ = 8;
inline constexpr std::uint64_t RELAENT = 9;
inline constexpr std::uint64_t RPATH = 15;
inline constexpr std::uint64_t REL = 17;
inline constexpr std::uint64_t RELSZ = 18;
inline constexpr std::uint64_t RELENT = 19;
inline constexpr std::uint64_t PLTREL = 20;
inline constexpr std::uint64_t DEBUG = 21;
inline constexpr std::uint64_t TEXTREL = 22;
inline constexpr std::uint64_t JMPREL = 23;
inline constexpr std::uint64_t RUNPATH = 29;
inline constexpr std::uint64_t TLSDESC_PLT = 0x6ffffef6u;
inline constexpr std::uint64_t TLSDESC_GOT = 0x6ffffef7u;
inline constexpr std::uint64_t AUDIT = 0x6ffffefcu;
inline constexpr std::uint64_t FLAGS_1 = 0x6ffffffbu;
}  // namespace elf_link_tag

// The back end's hooks, or the ELF linker's defaults where a back end has
// none.
void elf_force_local(oxl_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *h);
void elf_copy_indirect(oxl_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *dir,
                       elf_link_hash_entry *ind);
bool elf_is_function_type(const elf_backend_data *bed, unsigned type);

// Library class bits of elf_file_data::elf_flags, shifted down.
inline constexpr unsigned ELF_LIB_AS_NEEDED = DYN_AS_NEEDED >> 6;
inline constexpr unsigned ELF_LIB_DT_NEEDED = DYN_DT_NEEDED >> 6;
inline constexpr unsigned ELF_LIB_NO_ADD_NEEDED = DYN_NO_ADD_NEEDED >> 6;
inline constexpr unsigned ELF_LIB_NO_NEEDED = DYN_NO_NEEDED >> 6;

// ---------------------------------------------------------------------------
// Link hash table
// ---------------------------------------------------------------------------

oxl_hash_entry *_oxl_elf_new_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                             const char *name);
bool _oxl_elf_setup_link_hash_table(elf_link_global_state *table, oxl *output,
                                    oxl_hash_entry_ctor newfunc, unsigned int entsize);
oxl_link_hash_table *_oxl_elf_new_link_hash_table(oxl *output);
void _oxl_elf_release_link_hash_table(oxl *output);
// The name filter (elf_link_name_filter.cpp): an entry the table's
// constructor made; whether the table may hold a name of this hash (false
// only when it surely does not); the pending entry's bits set now (before
// the table is saved for an as-needed library); the pending entry dropped
// (its memory given back when the table is restored); the bitmap freed.
void elf_name_filter_note_entry(elf_link_global_state *table, elf_link_hash_entry *h);
bool elf_name_filter_may_hold(elf_link_global_state *table, std::uint64_t hash);
void elf_name_filter_settle(elf_link_global_state *table);
void elf_name_filter_drop_pending(elf_link_global_state *table);
void elf_name_filter_release(elf_link_global_state *table);
void _oxl_elf_move_indirect_symbol_data(oxl_link_info *info, elf_link_hash_entry *dir,
                                        elf_link_hash_entry *ind);
void _oxl_elf_make_symbol_local(oxl_link_info *info, elf_link_hash_entry *h, bool force_local);
void _oxl_elf_hide_symbol_for_script(oxl *output, oxl_link_info *info, oxl_link_hash_entry *h);

// ---------------------------------------------------------------------------
// Input relocations
// ---------------------------------------------------------------------------

// Whether a relocation block's bytes run past the end of its file.
bool _oxl_elf_reloc_block_past_end(oxl *handle, const Elf_Internal_Shdr *hdr);
Elf_Internal_Rela *_oxl_elf_read_section_relocs(oxl *handle, oxl_link_info *info, asection *sec,
                                                void *external, Elf_Internal_Rela *internal,
                                                bool keep);
Elf_Internal_Rela *_oxl_elf_get_section_relocs(oxl *handle, asection *sec, void *external,
                                               Elf_Internal_Rela *internal, bool keep);
bool elf_read_reloc_block(oxl *handle, asection *sec, Elf_Internal_Shdr *rel_hdr,
                          void **external, std::size_t *external_size,
                          Elf_Internal_Rela *internal);
bool _oxl_elf_write_output_relocs(oxl *output, asection *input_section,
                                  Elf_Internal_Shdr *input_rel_hdr, Elf_Internal_Rela *relocs,
                                  elf_link_hash_entry **rel_hashes);
asection *_oxl_elf_reloc_symbol_section(elf_reloc_cookie *cookie, std::uint64_t symndx,
                                        bool discarded_only);
// A section whose contents go nowhere: its output is the absolute section
// and no editor owns it.  Asked for every relocation's symbol, so inline.
inline bool elf_section_is_discarded(const asection *sec) {
  return sec != nullptr && !oxl_is_abs_section(sec) && sec->output_section != nullptr &&
         oxl_is_abs_section(sec->output_section) && sec->edit_kind != SEC_EDIT_MERGE &&
         sec->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

// The cursor over one input section's relocations with the input's symbols.
struct elf_reloc_cookie {
  Elf_Internal_Rela *rels;
  Elf_Internal_Rela *rel;
  Elf_Internal_Rela *relend;
  Elf_Internal_Sym *locsyms;
  oxl *handle;
  std::uint64_t locsymcount;
  std::uint64_t extsymoff;
  elf_link_hash_entry **sym_hashes;
  int r_sym_shift;
  bool bad_symtab;
};

// ---------------------------------------------------------------------------
// Symbol input
// ---------------------------------------------------------------------------

bool oxl_elf_take_input_symbols(oxl *handle, oxl_link_info *info);
bool elf_link_add_object_symbols(oxl *handle, oxl_link_info *info);
oxl_link_hash_entry *elf_lookup_archive_map_name(oxl *handle, oxl_link_info *info,
                                                 const char *name);
// The value elf_lookup_archive_map_name answers for a failure.
inline oxl_link_hash_entry *const ELF_ARCHIVE_LOOKUP_FAILED =
    reinterpret_cast<oxl_link_hash_entry *>(~std::uintptr_t{0});
void elf_note_first_definer(oxl *handle, oxl_link_info *info, const char *name, bool copy);
bool _oxl_elf_scan_relocs_for_link(oxl *handle, oxl_link_info *info);
bool elf_walk_input_section_relocs(oxl *handle, oxl_link_info *info,
                                   bool (*action)(oxl *, oxl_link_info *, asection *,
                                                  const Elf_Internal_Rela *));
bool elf_keep_relocs_cached(oxl_link_info *info);
bool _oxl_elf_same_vector_relocs(oxl *handle, oxl_link_info *info);
bool _oxl_elf_same_arch_relocs(oxl *handle, oxl_link_info *info);
bool _oxl_elf_report_as_needed(oxl *handle, oxl_link_info *info, int event);

// ---------------------------------------------------------------------------
// Symbol merging
// ---------------------------------------------------------------------------

bool _oxl_elf_resolve_symbol_definition(oxl *handle, oxl_link_info *info, const char *name,
                                        Elf_Internal_Sym *sym, asection **psec,
                                        oxl_vma *pvalue, elf_link_hash_entry **sym_hash,
                                        oxl **pold_handle, bool *pold_weak,
                                        unsigned int *pold_alignment, bool *skip,
                                        oxl **override, bool *type_change_ok,
                                        bool *size_change_ok, bool *matched);
// NAMED is the table's entry of NAME (the caller has just entered it).
bool elf_add_default_version_alias(oxl *handle, oxl_link_info *info, elf_link_hash_entry *h,
                                   elf_link_hash_entry *named, const char *name, Elf_Internal_Sym *sym,
                                   asection *sec, oxl_vma value, oxl **pold_handle, bool *dynsym);
void elf_combine_symbol_visibility(oxl *handle, elf_link_hash_entry *h, unsigned char st_other,
                                   asection *sec, bool definition, bool dynamic);
void _oxl_elf_copy_symbol_type_and_visibility(oxl *handle, oxl_link_hash_entry *to,
                                              oxl_link_hash_entry *from);
bool _oxl_elf_append_standard_dynamic_tags(oxl *output, oxl_link_info *info, bool need_dynamic_reloc);
asection *_oxl_elf_readonly_section_with_dynrelocs(elf_link_hash_entry *h);
bool _oxl_elf_note_text_relocation(elf_link_hash_entry *h, void *info);
bool elf_name_in_needed_chain(const char *name, oxl_needed_entry *head, oxl_needed_entry *stop);
int elf_compare_definitions_for_aliases(const void *a, const void *b);

// ---------------------------------------------------------------------------
// Shared-object accessors and section matching
// ---------------------------------------------------------------------------

void oxl_elf_store_soname_for_needed(oxl *handle, const char *name);
unsigned oxl_elf_library_class(const oxl *handle);
void oxl_elf_store_library_class(oxl *handle, unsigned lib_class);
oxl_needed_entry *oxl_elf_needed_libraries(oxl *output, oxl_link_info *info);
oxl_needed_entry *oxl_elf_runpath_entries(oxl *output, oxl_link_info *info);
const char *oxl_elf_library_soname(oxl *handle);
bool oxl_elf_read_needed_names(oxl *handle, oxl_needed_entry **list);
bool _oxl_elf_same_section_type(oxl *a, asection *sa, oxl *b, asection *sb);

// ---------------------------------------------------------------------------
// Merge glue, complex-relocation fields, discarded sections
// ---------------------------------------------------------------------------

bool _oxl_elf_merge_like_sections(oxl *output, oxl_link_info *info);
void elf_reset_merged_section_kind(oxl *output, asection *sec);
oxl_reloc_status_type _oxl_elf_apply_expression_reloc(oxl *handle, asection *input_section,
                                                      oxl_byte *contents,
                                                      const Elf_Internal_Rela *rel,
                                                      oxl_vma relocation);
unsigned _oxl_elf_discarded_reloc_policy_default(asection *sec);
asection *_oxl_elf_find_kept_section(asection *sec, oxl_link_info *info);

// Discarded-section action bits.
inline constexpr unsigned ELF_DISCARDED_COMPLAIN = 1;
inline constexpr unsigned ELF_DISCARDED_PRETEND = 2;

// ---------------------------------------------------------------------------
// Small services
// ---------------------------------------------------------------------------

// One name of an INPUT_SECTION_FLAGS clause.
struct input_section_flag_name {
  input_section_flag_name *next;
  std::uint32_t negated;
  const char *name;
  bool recognised;
};

// One INPUT_SECTION_FLAGS clause, as a link caller passes it.
struct oxl_section_flag_info {
  std::uint32_t required_flags;
  std::uint32_t forbidden_flags;
  input_section_flag_name *names;
  bool resolved;
};
using input_section_flag_test = oxl_section_flag_info;

bool oxl_elf_match_section_flags(oxl_link_info *info, oxl_section_flag_info *test, asection *sec);
bool oxl_elf_assign_got_offsets_from_counts(oxl *output, oxl_link_info *info);
// The GOT offsets from the reference counts, then the ELF final link: the
// final link of a back end that sizes its GOT by nothing but the counts.
bool oxl_elf_got_offsets_then_final_link(oxl *output, oxl_link_info *info);
// The word at ADDRESS in the host's byte order, or in the other one.
std::uint64_t elf_read_word32(const void *address);
std::uint64_t elf_read_word32_swapped(const void *address);
std::uint64_t elf_read_word64(const void *address);
std::uint64_t elf_read_word64_swapped(const void *address);
// Whether the link's dynamic list names NAME (false without a list).
bool elf_dynamic_list_matches(const oxl_link_info *info, const char *name);
bool _oxl_elf_is_common_index(Elf_Internal_Sym *sym);
std::uint32_t _oxl_elf_common_index_default(asection *sec);
asection *_oxl_elf_common_section_default(asection *sec);
unsigned _oxl_elf_got_entry_size_default(oxl *output, oxl_link_info *info,
                                         elf_link_hash_entry *h, oxl *input,
                                         std::uint64_t symndx);
asection *_oxl_elf_find_dynamic_reloc_section(oxl *dynobj, asection *sec, bool is_rela);
asection *_oxl_elf_find_or_make_dynamic_reloc_section(asection *sec, oxl *dynobj,
                                                      unsigned int align_power, oxl *input,
                                                      bool is_rela);
void _oxl_elf_add_rela_entry(oxl *output, asection *sreloc, Elf_Internal_Rela *rel);
void _oxl_elf_add_rel_entry(oxl *output, asection *sreloc, Elf_Internal_Rela *rel);
oxl_link_hash_entry *_oxl_elf_provide_start_stop_symbol(oxl_link_info *info, const char *name,
                                                       asection *sec);
// Whether NAME is a C identifier, as a section name that a program can
// refer to through __start_NAME and __stop_NAME must be.
inline bool elf_is_c_identifier(const char *name) {
  // Nearly every section name begins with a period: no call for them.
  if (name[0] == '.' || name[0] == '\0' || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (const char *p = name; *p != '\0'; p++)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}
// Whether INPUT may hold a section named by a C identifier: false only
// when the adding of its symbols looked at the name of every section it
// has now (it has no more than then: sections are only ever added) and
// found none, so that a walk of every input's sections for such names
// can pass it by without touching its sections again.
bool elf_may_hold_identifier_sections(const oxl *input);
oxl_hash_entry *elf_new_first_definer_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                            const char *name);
void *elf_read_bytes_checked(oxl *handle, oxl_size_type alloc_size, oxl_size_type read_size);
// The state of _oxl_elf_settle_symbol_flags.
struct elf_settle_state {
  oxl_link_info *info;
  bool failed;
};
bool _oxl_elf_settle_symbol_flags(elf_link_hash_entry *h, void *state);
bool elf_number_forced_local_dynamic_symbol(elf_link_hash_entry *h, void *counter);
bool elf_number_global_dynamic_symbol(elf_link_hash_entry *h, void *counter);
bool elf_convert_dynstr_index_to_offset(elf_link_hash_entry *h, void *dynstr);
bool elf_link_check_versioned_symbol(oxl_link_info *info, const elf_backend_data *bed,
                                     elf_link_hash_entry *h);
int elf_link_convert_common_type(oxl_link_info *info, int type);

// Walks the ELF table with a function of ELF entries.
void elf_walk_link_symbols(elf_link_global_state *table,
                           bool (*function)(elf_link_hash_entry *, void *), void *data);
// The same walk for a function that adds no entry to the table: the first
// such walk lists the entries in the order it visits them, and the walks
// after it go by that list, fetching entries ahead rather than one chain
// link at a time (tens of thousands of entries, few of them near each
// other), while the table holds as many entries as when it was listed:
// entries are never taken out, and the walks keep the table from growing,
// so its order holds too.  Else the walk goes by the table and lists again.
void elf_walk_link_symbols_in_order(elf_link_global_state *table,
                                    bool (*function)(elf_link_hash_entry *, void *), void *data);

// ---------------------------------------------------------------------------
// Program properties of a link
// ---------------------------------------------------------------------------

oxl *_oxl_elf_link_prepare_properties(oxl_link_info *info);
