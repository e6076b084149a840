// Operations of the ELF support that target vectors, back ends and the rest
// of the library call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "objlib/elf/elf_backend.h"

// Per-file record creation.
bool oxl_elf_new_private_data(oxl *handle, std::size_t size);
bool oxl_elf_init_object(oxl *handle);
bool oxl_elf_init_core(oxl *handle);

// ELF32 swapping.
void elf32_shdr_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Shdr *dst);
// The same for a caller that converts a whole table: count headers of 40
// bytes each, converted only; the past-the-end warning comes from
// elf32_note_shdr_extent, header by header, which asks for the readable
// size of the file once, when a header first needs it, and keeps it in memo.
void elf32_shdrs_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Shdr *dst, std::uint32_t count);
// One header from 40 bytes of plain 32-bit words in the given byte order,
// inline for the recogniser, which converts the usual little-endian table
// header by header as it checks them.
template <bool Little>
[[gnu::always_inline]] inline void elf32_shdr_from_words(const unsigned char *src, Elf_Internal_Shdr *dst) {
  std::uint32_t w[10];
  std::memcpy(w, src, sizeof w);
  if constexpr (Little != (std::endian::native == std::endian::little))
    for (std::uint32_t &v : w) v = __builtin_bswap32(v);
  dst->sh_name = w[0];
  dst->sh_type = w[1];
  dst->sh_flags = w[2];
  dst->sh_addr = w[3];
  dst->sh_offset = w[4];
  dst->sh_size = w[5];
  dst->sh_link = w[6];
  dst->sh_info = w[7];
  dst->sh_addralign = w[8];
  dst->sh_entsize = w[9];
  dst->section = nullptr;
  dst->contents = nullptr;
}
// Whether the handle's section headers are plain little-endian words that
// elf32_shdr_from_words<true> converts as elf32_shdrs_from_external would.
inline bool elf32_shdrs_in_plain_le(const oxl *handle) {
  return handle->xvec->hdr_get_u32 == oxl_load_le32 &&
         !elf_backend_flag(elf_backend_of(handle), ELF_BE_ADDRESSES_SIGN_EXTEND);
}
struct elf_readable_size_memo {
  bool known = false;
  oxl_size_type size = 0;
};
void elf32_note_shdr_extent_slowly(oxl *handle, const Elf_Internal_Shdr *hdr, elf_readable_size_memo *memo);
// The usual header (its bytes within a file of known size) is passed inline,
// always: the recogniser's loop over the headers would call it otherwise.
[[gnu::always_inline]] inline void elf32_note_shdr_extent(oxl *handle, const Elf_Internal_Shdr *hdr, elf_readable_size_memo *memo) {
  if (memo->known && memo->size != 0 && hdr->sh_offset <= memo->size && hdr->sh_size <= memo->size - hdr->sh_offset)
    return;
  elf32_note_shdr_extent_slowly(handle, hdr, memo);
}
void elf32_phdr_from_external(oxl *handle, const unsigned char *src, elf_segment_header *dst);
void elf32_phdr_to_external(oxl *handle, const elf_segment_header *src, unsigned char *dst);
bool oxl_elf32_symbol_from_external(oxl *handle, const void *src, const void *shndx, Elf_Internal_Sym *dst);
// Whether the handle's ELF32 symbols are plain little-endian records (no
// sign-extended addresses), whose fields elf32_plain_le_symbol loads
// inline: a link converts every symbol of every input.
inline bool elf32_symbols_plain_le(const oxl *handle) {
  const oxl_target_ops *t = handle->xvec;
  return t->hdr_get_u32 == oxl_load_le32 && t->hdr_get_u16 == oxl_load_le16 &&
         !elf_backend_flag(elf_backend_of(handle), ELF_BE_ADDRESSES_SIGN_EXTEND);
}
// One plain little-endian symbol record converted, but for its section
// index, which is returned as the record holds it (SHN_XINDEX_16 sends it
// to the index section, indices from SHN_LORESERVE_16 are moved up).
inline std::uint32_t elf32_plain_le_symbol(const unsigned char *src, Elf_Internal_Sym *dst) {
  const auto le32 = [](const unsigned char *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  };
  dst->st_name = le32(src + 0);
  dst->st_value = le32(src + 4);
  dst->st_size = le32(src + 8);
  dst->st_info = src[12];
  dst->st_other = src[13];
  dst->st_target_internal = 0;
  return std::uint32_t{src[14]} | std::uint32_t{src[15]} << 8;
}
// A plain little-endian record converted whole, when its section index is
// in the record itself; false (the index is in the index section) leaves
// the record to oxl_elf32_symbol_from_external.
inline bool elf32_plain_le_symbol_whole(const unsigned char *src, Elf_Internal_Sym *dst) {
  const std::uint32_t shndx = elf32_plain_le_symbol(src, dst);
  if (shndx == SHN_XINDEX_16) return false;
  dst->st_shndx = shndx >= SHN_LORESERVE_16 ? shndx + 0xffff0000u : shndx;
  return true;
}
void oxl_elf32_swap_symbol_out(oxl *handle, const Elf_Internal_Sym *src, void *dst, void *shndx);
void elf32_rel_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Rela *dst);
void elf32_rela_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Rela *dst);
void elf32_rel_to_external(oxl *handle, const Elf_Internal_Rela *src, unsigned char *dst);
void elf32_rela_to_external(oxl *handle, const Elf_Internal_Rela *src, unsigned char *dst);
void elf32_dyn_from_external(oxl *handle, const void *src, elf_dyn_entry *dst);
void elf32_dyn_to_external(oxl *handle, const elf_dyn_entry *src, void *dst);
std::uint64_t elf32_pack_reloc_info(std::uint64_t symndx, unsigned type);
std::uint64_t elf32_reloc_symbol_index(std::uint64_t info);

// Version record swaps (external sizes: Versym 2, Verdef 20, Verdaux 8,
// Verneed 16, Vernaux 16).
void elf_versym_from_external(oxl *handle, const unsigned char *src, std::uint16_t *dst);
void elf_versym_to_external(oxl *handle, const std::uint16_t *src, unsigned char *dst);
void elf_verdef_from_external(oxl *handle, const unsigned char *src, elf_verdef_record *dst);
void elf_verdef_to_external(oxl *handle, const elf_verdef_record *src, unsigned char *dst);
void elf_verdaux_from_external(oxl *handle, const unsigned char *src, elf_verdaux_record *dst);
void elf_verdaux_to_external(oxl *handle, const elf_verdaux_record *src, unsigned char *dst);
void elf_verneed_from_external(oxl *handle, const unsigned char *src, elf_verneed_record *dst);
void elf_verneed_to_external(oxl *handle, const elf_verneed_record *src, unsigned char *dst);
void elf_vernaux_from_external(oxl *handle, const unsigned char *src, elf_vernaux_record *dst);
void elf_vernaux_to_external(oxl *handle, const elf_vernaux_record *src, unsigned char *dst);
std::uint32_t elf_classic_hash(const char *name);
std::uint32_t elf_hash_times33(const char *name);

// Recognition.
oxl_cleanup oxl_elf32_recognize_object(oxl *handle);
// The fields of the 52-byte file header at ehdr, in the handle's byte order.
void elf32_read_file_header(oxl *handle, const unsigned char *ehdr, elf_file_header *h);

// Sections from section headers.
bool oxl_elf_section_from_header_index(oxl *handle, unsigned index);
// Makes what every header after the first stands for, in order, as
// oxl_elf_section_from_header_index would one after another; false at the
// first that fails.
bool elf_sections_from_headers(oxl *handle);
bool _oxl_elf_section_from_header(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index);
// Whether any section header (past the first) may have SHF_LINK_ORDER, and
// whether any may be a group: the links to settle once every section is
// made. Recognition notes them as it converts the headers; without that
// note every section and header is looked at.
struct elf_header_kinds {
  bool link_order = true;
  bool group = true;
};
bool elf_finish_section_links(oxl *handle, const elf_header_kinds &kinds = {});
// Appends SEC to LIST, whose arrays live in the handle's memory; a list
// that cannot grow is marked incomplete.
void elf_note_section(oxl *handle, elf_noted_sections *list, asection *sec);
// The section made for header INDEX, or NULL; asked for every symbol a
// link reads, so inline.
inline asection *oxl_elf_section_of_index(oxl *handle, unsigned index) {
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || data->section_headers == nullptr || index >= data->section_count) return nullptr;
  const Elf_Internal_Shdr *hdr = data->section_headers[index];
  return hdr == nullptr ? nullptr : hdr->section;
}
bool _oxl_elf_on_new_section(oxl *handle, asection *sec);
// A section whose relocations carry explicit addends unless told otherwise.
void _oxl_elf_mark_rela_default(asection *sec);
// The ELF new-section hook's whole work for a section made for a header
// (the only kind whose symbol is pending there, and which comes with its
// record): the REL/RELA default, set here; false, with nothing done, for
// any other section. Inline, so that a back end's hook that passes most
// sections on takes them without a second call (every section of every
// member of a library comes this way).
[[gnu::always_inline]] inline bool _oxl_elf_finish_header_section(oxl *handle, asection *sec) {
  if (sec->format_data == nullptr || !sec->symbol_pending) return false;
  if (elf_backend_flag(elf_backend_of(handle), ELF_BE_RELA_DEFAULT)) _oxl_elf_mark_rela_default(sec);
  return true;
}
const elf_special_section_row *_oxl_elf_special_section_attrs(oxl *handle, asection *sec);
const elf_special_section_row *elf_special_section_lookup(const char *name, const elf_special_section_row *table,
                                                          bool rela);
bool elf_section_in_group(oxl *handle, const asection *sec);
const char *elf_section_group_signature(oxl *handle, const asection *sec);
bool elf_name_has_prefix(const char *name, const char *prefix);
char *elf_zdebug_to_debug_name(oxl *handle, const char *name);

// String and symbol tables.
char *oxl_elf_load_string_table(oxl *handle, unsigned index);
const char *oxl_elf_string_at(oxl *handle, unsigned index, unsigned offset);
const char *oxl_elf_name_of_symbol(oxl *handle, Elf_Internal_Shdr *symtab_hdr, Elf_Internal_Sym *sym, asection *sec);
// Whether looking the string (or the symbol's name) up would say nothing
// and load nothing: a pass that needs a name only now and then may then
// leave the lookup until it does, and still reports a bad offset or loads
// a table at the same point as one that asks every time.
bool oxl_elf_string_lookup_is_quiet(oxl *handle, unsigned index, unsigned offset);
bool oxl_elf_symbol_name_lookup_is_quiet(oxl *handle, const Elf_Internal_Shdr *symtab_hdr, const Elf_Internal_Sym *sym);
// The offsets below which a lookup in string table INDEX is quiet, while
// the table stays as it is now (any offset when it is not a table the
// lookups can load, none when it is not loaded yet): a symbol of
// SYMTAB_HDR whose nonzero st_name lies below the limit of its string
// table (sh_link) has a quiet name lookup.
std::uint64_t oxl_elf_quiet_string_limit(oxl *handle, unsigned index);
Elf_Internal_Sym *oxl_elf_get_elf_syms(oxl *handle, Elf_Internal_Shdr *symtab_hdr, std::size_t count, std::size_t first,
                                       Elf_Internal_Sym *out, void *extsym_buf, Elf_External_Sym_Shndx *extshndx_buf);
long elf32_load_symbol_table(oxl *handle, asymbol **result, bool dynamic);
long _oxl_elf_symtab_storage(oxl *handle);
long _oxl_elf_dynsym_storage(oxl *handle);
long _oxl_elf_read_symbols(oxl *handle, asymbol **result);
long _oxl_elf_read_dynamic_symbols(oxl *handle, asymbol **result);
asymbol *_oxl_elf_alloc_symbol(oxl *handle);
void _oxl_elf_symbol_info(oxl *handle, asymbol *sym, oxl_symbol_info *info);
bool _oxl_elf_is_local_label(oxl *handle, const char *name);
Elf_Internal_Sym *oxl_elf_cached_local_symbol(elf_local_symbol_cache *cache, oxl *handle, std::uint64_t index);

// Versions and dynamic symbols.
bool _oxl_elf_read_versions(oxl *handle, bool add_default);
bool elf_read_dynamic_without_sections(oxl *handle, const elf_segment_header *dyn, const elf_segment_header *phdrs,
                                       unsigned phnum, std::uint64_t filesize);
std::int64_t elf_segment_offset_of_address(const elf_segment_header *phdrs, unsigned phnum, oxl_vma addr,
                                           std::uint64_t size, std::uint64_t *left);
std::uint64_t *elf_read_hash_words(oxl *handle, std::uint64_t count, std::uint64_t filesize);
asection *elf_dynamic_symbol_section(oxl *handle, const Elf_Internal_Sym *sym);
const char *_oxl_elf_symbol_version_text(oxl *handle, asymbol *sym, bool base, bool *hidden);
// The DT_SONAME the ELF linker recorded for a shared object; the reader uses
// it to name the base version definition.
const char *oxl_elf_library_soname(oxl *handle);

// Relocations.
bool elf32_load_reloc_table(oxl *handle, asection *sec, asymbol **symbols, bool dynamic);
// A relocation block's bytes where the whole view of the file holds them
// (inside the member, for a member of an archive), else NULL: they are
// read then.
const unsigned char *elf_reloc_block_in_view(oxl *handle, const Elf_Internal_Shdr *rel_hdr);
bool elf32_read_reloc_block(oxl *handle, asection *sec, Elf_Internal_Shdr *rel_hdr, std::uint64_t count,
                            arelent *relents, asymbol **symbols, bool dynamic);
long _oxl_elf_relocs_storage(oxl *handle, asection *sec);
long _oxl_elf_collect_section_relocs(oxl *handle, asection *sec, arelent **result, asymbol **symbols);
long _oxl_elf_dynrelocs_storage(oxl *handle);
long _oxl_elf_read_dynamic_relocs(oxl *handle, arelent **result, asymbol **symbols);

// Target operations and contents mapping.
bool _oxl_elf_lookup_source_line(oxl *handle, asymbol **symbols, asection *sec, oxl_vma offset,
                                 const char **filename, const char **functionname, unsigned *line,
                                 unsigned *discriminator);
bool _oxl_elf_lookup_source_line_alt(oxl *handle, const char *alt_filename, asymbol **symbols, asection *sec,
                                     oxl_vma offset, const char **filename, const char **functionname,
                                     unsigned *line, unsigned *discriminator);
bool _oxl_elf_symbol_source_line(oxl *handle, asymbol **symbols, asymbol *symbol, const char **filename,
                                 unsigned *line);
bool _oxl_elf_inliner_info(oxl *handle, const char **filename, const char **functionname, unsigned *line);
alent *_oxl_elf_get_lineno(oxl *handle, asymbol *symbol);
bool _oxl_elf_choose_architecture(oxl *handle, int arch, std::uint64_t machine);
int _oxl_elf_headers_size(oxl *handle, oxl_link_info *info);
bool _oxl_elf_store_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                     oxl_size_type count);
bool _oxl_elf_release_cached_info(oxl *handle);
std::uint32_t _oxl_elf_section_index_of(oxl *handle, asection *sec);
bool elf_mmap_section_contents(oxl *handle, asection *sec, oxl_byte **buf);
bool _oxl_elf_map_section_contents(oxl *handle, asection *sec, oxl_byte **buf);
bool _oxl_elf_link_map_section_contents(oxl *handle, asection *sec, oxl_byte **buf);
void _oxl_elf_munmap_section_contents(asection *sec, void *contents);
void _oxl_elf_link_munmap_section_contents(asection *sec);
bool _oxl_elf_no_info_to_howto(oxl *handle, arelent *rel, Elf_Internal_Rela *dst);
// Gives a relocation copied from another target a howto of this target of
// the same size and pc-relativeness.
bool _oxl_elf_retarget_reloc_howto(oxl *handle, arelent *reloc);
// The special functions of the generic ELF howtos.
oxl_reloc_status_type oxl_elf_plain_reloc_fn(oxl *handle, arelent *reloc, asymbol *symbol, void *data,
                                             asection *input_section, oxl *output, char **error_message);
oxl_reloc_status_type _oxl_elf_vtable_reloc_noop(oxl *handle, arelent *reloc, asymbol *symbol, void *data,
                                                 asection *input_section, oxl *output, char **error_message);

// Sections from program headers.
bool elf_sections_from_segments(oxl *handle, elf_segment_header *hdr, unsigned index);
bool _oxl_elf_section_from_segment(oxl *handle, elf_segment_header *hdr, unsigned index, const char *kind);

// Notes.
bool elf_walk_note_buffer(oxl *handle, unsigned char *buf, std::uint64_t size, file_ptr offset, std::uint64_t align);
bool elf_read_note_range(oxl *handle, file_ptr offset, std::uint64_t size, std::uint64_t align);
bool elf_read_buildid_and_property_note(oxl *handle, elf_note_record *note);

// Program properties.
elf_property *_oxl_elf_get_property(oxl *handle, unsigned type, unsigned datasz);
bool _oxl_elf_parse_property_note(oxl *handle, elf_note_record *note);
oxl_size_type _oxl_elf_property_note_size(oxl *ihandle, oxl *ohandle);
void elf_write_gnu_properties(oxl_link_info *info, oxl *handle, oxl_byte *contents, elf_property_list *list,
                              oxl_size_type size, unsigned align);
bool _oxl_elf_rewrite_property_note(oxl *ihandle, asection *isec, oxl *ohandle, oxl_byte **ptr, oxl_size_type *ptr_size);

// Object attributes.
void _oxl_elf_parse_attributes(oxl *handle, Elf_Internal_Shdr *hdr);
// The known-tag attributes of VENDOR (ATTR_KNOWN_TAGS values, by tag) for
// reading: a shared table of empty values while the file has set none.
const elf_attr_value *elf_known_attributes(const elf_file_data *data, unsigned vendor);
// The same table for writing, made cleared on first use, and copied to be
// the file's own first when it reads a shared one; NULL when memory runs
// out (the error code says so).
elf_attr_value *elf_known_attributes_to_set(oxl *handle, unsigned vendor);
// The head of VENDOR's list of the tags past the known ones, for writing;
// NULL when memory runs out (the error code says so).
elf_attr_list_node **elf_other_attributes_to_set(oxl *handle, unsigned vendor);
// Tables shared read-only by the files whose attribute bytes were parsed
// once (elf_attr_share.cpp). A copy of data's tables and lists, held once by
// the caller, or NULL when memory runs out:
elf_shared_attributes *_oxl_elf_share_attributes(const elf_file_data *data);
// Data, which has no attributes yet, reads shared's and holds it.
void _oxl_elf_take_shared_attributes(elf_file_data *data, elf_shared_attributes *shared);
// Lets go of one hold (NULL: nothing); the last frees it.
void _oxl_elf_drop_shared_attributes(elf_shared_attributes *shared);
// The slot of the copy a thread keeps, whose hold is let go of when the
// thread ends; false once it is ending, when no copy is to be kept.
bool _oxl_elf_hold_until_thread_end(elf_shared_attributes **slot);
// How many hold it (for tests).
std::uint32_t _oxl_elf_shared_attributes_holds(const elf_shared_attributes *shared);
// The handle's ELF data lets go of what it shares: when the data is
// dropped, and as the cleanup of a recognition whose result is thrown away.
void _oxl_elf_release_shared_attributes(oxl *handle);
// VENDOR's table, made the handle's own first when it is shared (NULL then
// when memory runs out); NULL when not made.
elf_attr_value *_oxl_elf_own_known_table(oxl *handle, unsigned vendor);
std::uint32_t oxl_elf_obj_attr_int_value(oxl *handle, unsigned vendor, unsigned tag);
elf_attr_value *oxl_elf_add_obj_attr_int(oxl *handle, unsigned vendor, unsigned tag, unsigned value);
elf_attr_value *oxl_elf_add_obj_attr_string(oxl *handle, unsigned vendor, unsigned tag, const char *text);
elf_attr_value *_oxl_elf_add_obj_attr_string_bounded(oxl *handle, unsigned vendor, unsigned tag, const char *text,
                                                     const char *end);
elf_attr_value *oxl_elf_add_obj_attr_int_string(oxl *handle, unsigned vendor, unsigned tag, unsigned value,
                                                const char *text);
elf_attr_value *_oxl_elf_add_obj_attr_int_string_bounded(oxl *handle, unsigned vendor, unsigned tag, unsigned value,
                                                         const char *text, const char *end);
int _oxl_elf_obj_attrs_arg_type(oxl *handle, int vendor, unsigned tag);
char *_oxl_elf_attr_strdup(oxl *handle, const char *text);
const char *oxl_elf_obj_attr_string_value(oxl *handle, unsigned vendor, unsigned tag);

// Object attributes written, copied and merged.
oxl_size_type oxl_elf_obj_attr_size(oxl *handle);
// SIZE must be what oxl_elf_obj_attr_size gave; another size writes
// nothing and answers false ("invalid operation").
bool oxl_elf_set_obj_attr_contents(oxl *handle, oxl_byte *contents, oxl_vma size);
oxl_size_type elf_attr_encoded_size(unsigned tag, const elf_attr_value *attr);
oxl_byte *elf_attr_encode(oxl_byte *p, unsigned tag, const elf_attr_value *attr);
void _oxl_elf_copy_obj_attributes(oxl *ihandle, oxl *ohandle);
bool _oxl_elf_merge_attr_compat(oxl *ihandle, oxl_link_info *info);
bool _oxl_elf_merge_unknown_low_attrs(oxl *ihandle, oxl *ohandle, unsigned tag);
bool _oxl_elf_merge_unknown_list_attrs(oxl *ihandle, oxl *ohandle);

// Copying private data from an input file into its copy.
bool _oxl_elf_init_output_section(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec, oxl_link_info *info);
bool _oxl_elf_copy_section_fields(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec);
bool _oxl_elf_copy_symbol_fields(oxl *ihandle, asymbol *isym, oxl *ohandle, asymbol *osym);
bool _oxl_elf_copy_file_data(oxl *ihandle, oxl *ohandle);
// Settles the links of output header OH from input header IH: true when
// settled; *failed is set when the back end refuses a secondary relocation
// section, which fails the copy.
bool elf_copy_special_header_fields(oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ih, Elf_Internal_Shdr *oh,
                                    unsigned n, bool *failed = nullptr);
unsigned elf_matching_output_header(oxl *ohandle, const Elf_Internal_Shdr *ih, unsigned hint);
bool _oxl_elf_trim_groups(oxl *handle, asection *discarded);
// The output's segment plan from the input's program headers, copied when
// the sections kept their places and rebuilt otherwise; then the groups.
bool _oxl_elf_copy_headers(oxl *ihandle, oxl *ohandle);
bool elf_segment_plan_from_input(oxl *ihandle, oxl *ohandle);
// Every dynamic relocation is of the normal class.
int _oxl_elf_plain_reloc_class(const oxl_link_info *info, const asection *sec, const Elf_Internal_Rela *rel);

// Printing private data: program headers, dynamic section, versions; one
// symbol in style 0 (name), 1 (brief) or 2 (full).
bool _oxl_elf_print_file_data(oxl *handle, void *stream);
void _oxl_elf_print_symbol_entry(oxl *handle, void *stream, asymbol *symbol, int how);

// Secondary relocation sections.
bool _oxl_elf_secondary_relocs_setup(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index);
bool _oxl_elf_secondary_relocs_load(oxl *handle, asection *sec, asymbol **symbols, bool dynamic);
bool _oxl_elf_os_fields_copy(const oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ihdr, Elf_Internal_Shdr *ohdr);
bool _oxl_elf_secondary_relocs_emit(oxl *handle, asection *sec);

// Generic ELF32 back end.
bool elf32_generic_rela_howto(oxl *handle, arelent *rel, Elf_Internal_Rela *dst);
bool elf32_generic_rel_howto(oxl *handle, arelent *rel, Elf_Internal_Rela *dst);
bool elf32_generic_add_symbols(oxl *handle, oxl_link_info *info);
void elf32_generic_note_reloc_section(oxl *handle, asection *sec, void *failed);
// The ELF linker's symbol input.
bool oxl_elf_take_input_symbols(oxl *handle, oxl_link_info *info);
extern const elf_class_info elf32_generic_class_info;
extern const elf_backend_data elf32_generic_backend_data;

// Function tests and offsets used by symbol and line lookup.
bool _oxl_elf_function_symbol_type(unsigned type);
oxl_size_type _oxl_elf_function_extent(const asymbol *symbol, const asection *sec, oxl_vma *code_off);
// Synthetic "@plt" symbols for the entries of a program's PLT; the caller
// frees the block left in *ret.
long _oxl_elf_make_plt_symbols(oxl *handle, long symcount, asymbol **syms, long dynsymcount, asymbol **dynsyms,
                               asymbol **ret);
long oxl_elf_segment_table_size(oxl *handle);
int oxl_elf_copy_segment_headers(oxl *handle, elf_segment_header *buf);
oxl_vma _oxl_elf_output_offset(oxl *ohandle, oxl_link_info *info, asection *sec, oxl_vma offset);
// Where a byte of an edited .eh_frame lands (-1 dropped, -2 converted by
// the writer); built with the linker's exception-frame editor.
oxl_vma _oxl_elf_eh_frame_output_offset(oxl *ohandle, oxl_link_info *info, asection *sec, oxl_vma offset);
oxl_vma _oxl_elf_merged_local_value(oxl *ohandle, Elf_Internal_Sym *sym, asection **psec, oxl_vma addend);
oxl_vma _oxl_elf_merged_local_addend(oxl *ohandle, Elf_Internal_Sym *sym, asection **psec, Elf_Internal_Rela *rel);
// The one header that describes a section's REL or RELA relocations.
Elf_Internal_Shdr *_oxl_elf_single_reloc_header(asection *sec);
