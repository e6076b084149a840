// The dynamic side of the ELF linker: the sections a dynamic output needs
// and no input supplies (.interp, .dynsym, .dynstr, .dynamic, the version
// sections, .hash, .gnu.hash, GOT, PLT and copy-relocation room), the
// symbols and entries that go in them, and their sizing once every input
// is read and placed.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

// ---------------------------------------------------------------------------
// Linker-made dynamic sections and symbols
// ---------------------------------------------------------------------------

// The walk state with which version requirements are added to the needs.
struct elf_version_need_walk {
  oxl_link_info *info;
  std::uint32_t version_count;
  bool failed;
};

bool _oxl_elf_make_dynamic_link_sections(oxl *input, oxl_link_info *info);
bool _oxl_elf_make_plt_and_copy_sections(oxl *owner, oxl_link_info *info);
bool _oxl_elf_make_got_sections(oxl *owner, oxl_link_info *info);
elf_link_hash_entry *_oxl_elf_define_linker_made_symbol(oxl *owner, oxl_link_info *info,
                                                        asection *sec, const char *name);
bool oxl_elf_give_dynamic_index(oxl_link_info *info, elf_link_hash_entry *h);
bool oxl_elf_note_script_assignment(oxl *output, oxl_link_info *info, const char *name,
                                    bool provide, bool hidden);
int oxl_elf_add_local_dynamic_entry(oxl_link_info *info, oxl *input, std::int64_t symndx);
std::int64_t _oxl_elf_find_local_dynamic_index(oxl_link_info *info, oxl *input,
                                               std::int64_t symndx);
bool _oxl_elf_section_symbol_not_dynamic_default(oxl *output, oxl_link_info *info,
                                                 asection *sec);
bool _oxl_elf_section_symbol_never_dynamic(oxl *output, oxl_link_info *info, asection *sec);
void elf_require_libc_versions(elf_version_need_walk *walk, const char *const *versions);
bool _oxl_elf_require_relr_libc_version(elf_version_need_walk *walk);
bool elf_hide_version_local_symbol(oxl_link_info *info, elf_link_hash_entry *h);
bool elf_match_symbol_version_node(oxl_link_info *info, elf_link_hash_entry *h,
                                   const char *version, version_script_node **node_out,
                                   bool *hide);

// Chooses the input that owns the linker-made dynamic sections and makes
// the .dynstr builder; false when memory runs out.
bool elf_choose_dynamic_owner(oxl *candidate, oxl_link_info *info);

// ---------------------------------------------------------------------------
// Dynamic symbol predicates and .dynamic entries
// ---------------------------------------------------------------------------

bool _oxl_elf_symbol_stays_dynamic(elf_link_hash_entry *h, oxl_link_info *info,
                                   bool protected_functions_not_local);
bool _oxl_elf_symbol_resolves_locally(elf_link_hash_entry *h, oxl_link_info *info,
                                      bool local_protected);
bool _oxl_elf_place_copy_reloc_symbol(oxl_link_info *info, elf_link_hash_entry *h,
                                      asection *dynbss);
bool _oxl_elf_dynamic_undefweak_in_pie(oxl_link_info *info, elf_link_hash_entry *h);
asection *_oxl_elf_find_tls_section(oxl *output, oxl_link_info *info);
bool _oxl_elf_append_dynamic_tag(oxl_link_info *info, std::uint64_t tag, std::uint64_t value);
int oxl_elf_add_needed_library(oxl *input, oxl_link_info *info);
bool _oxl_elf_drop_empty_dynamic_relocs(oxl_link_info *info);

// ---------------------------------------------------------------------------
// Sizing of dynamic sections and symbol versions
// ---------------------------------------------------------------------------

bool oxl_elf_prepare_dynamic_sections(oxl *output, const char *soname, const char *rpath,
                                      const char *filter_shlib, const char *audit,
                                      const char *depaudit, const char *const *auxiliary_filters,
                                      oxl_link_info *info, asection **interp_out);
std::uint64_t _oxl_elf_number_dynamic_symbols(oxl *output, oxl_link_info *info,
                                              std::uint64_t *section_sym_count);
void _oxl_elf_pick_one_symbol_section(oxl *output, oxl_link_info *info);
void _oxl_elf_pick_text_and_data_symbol_sections(oxl *output, oxl_link_info *info);
bool _oxl_elf_resize_input_groups(oxl_link_info *info);
bool oxl_elf_stack_size_from_symbol(oxl *output, oxl_link_info *info, const char *name,
                                    std::int64_t default_size);

// The version definitions and needs of the output, written in order.
bool elf_size_version_definitions(oxl *output, oxl_link_info *info, const char *soname,
                                  std::uint32_t *definition_count);
bool elf_size_version_needs(oxl *output, oxl_link_info *info);
// The number of a version-script node, which its symbols' .gnu.version
// words count from.
std::uint32_t elf_version_node_number(const void *node);

// ---------------------------------------------------------------------------
// Dynamic symbol table, .hash and .gnu.hash
// ---------------------------------------------------------------------------

bool oxl_elf_size_dynsym_hash_dynstr(oxl *output, oxl_link_info *info);
std::uint64_t elf_choose_bucket_count(oxl_link_info *info, const std::uint64_t *hashes,
                                      std::uint64_t count, bool gnu_hash);
bool _oxl_elf_symbol_goes_in_hash_default(elf_link_hash_entry *h);

// The .gnu.hash layout for a number of hashed symbols: bloom size and
// shifts.  Exposed so the layout rules can be checked on their own.
struct elf_gnu_hash_shape {
  unsigned bloom_bits_log2;   // shift 2
  unsigned shift1;
  std::uint64_t mask_bits;
  std::uint64_t bloom_words;
};
elf_gnu_hash_shape elf_gnu_hash_shape_for(std::uint64_t hashed, unsigned address_bits);
