// The dynamic side of an ARM link: the relocation scan and what it
// records, the dynamic symbols and relocations, the sizing and finishing
// of the dynamic sections, PLT entries and their synthetic symbols, and
// the hooks of the NaCl, VxWorks and FDPIC variants.  Also what the
// sizing and finishing share: the -2 GOT offset of a symbol whose only
// slot is a TLS descriptor, and the reservations of relocation records,
// fix-ups and PLT entries.
#pragma once

#include <cstdint>

#include "objlib/arm/link/arm_link_table.h"

// ---------------------------------------------------------------------------
// Relocation scan and dynamic symbols
// ---------------------------------------------------------------------------

bool elf32_arm_create_dynamic_sections(oxl *dynobj, oxl_link_info *info);
bool elf32_arm_check_relocs(oxl *handle, oxl_link_info *info, asection *sec, const Elf_Internal_Rela *relocs);
bool elf32_arm_settle_dynamic_symbol(oxl_link_info *info, elf_link_hash_entry *h);
bool arm_allocate_local_symbol_arrays(oxl *handle);
void elf32_arm_allocate_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);
void arm_reserve_ifunc_relocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);

// Run-time fix-ups the relocation families record.  A dynamic relocation
// goes to the next free record of `sreloc` (the IPLT's relocation section
// for R_ARM_IRELATIVE when the link has no dynamic sections); false, after
// a message, when the section is missing or sizing left no room for it.
bool elf32_arm_add_dynreloc(oxl *output, oxl_link_info *info, asection *sreloc, const Elf_Internal_Rela *rel);
// Stores a 32-bit word in the output's byte order at `offset` of a
// linker-made section; false (nothing written) outside its contents.
bool arm_put_linker_word(oxl *output, asection *sec, std::uint64_t offset, std::uint32_t value);
// Appends one address to FDPIC's .rofixup; false (nothing written) when
// sizing left no room.
bool arm_append_rofixup(oxl *output, asection *rofixup, oxl_vma address);
// Fills the FDPIC function descriptor at GOT offset `offset` unless bit 0
// of *written says it is filled, and sets that bit.  Position-independent
// outputs get an R_ARM_FUNCDESC_VALUE relocation against `dynindx` with the
// section-relative address; others the entry address and the GOT pointer,
// both words marked in .rofixup.
bool arm_fdpic_write_funcdesc(oxl *output, oxl_link_info *info, std::int32_t *written, std::int64_t dynindx,
                              std::uint64_t offset, oxl_vma section_relative, oxl_vma entry);

// The TLS trampoline's output address: where a TLS descriptor call kept in
// a shared library branches, and the destination the stub choice for such a
// call compares with the branch's address.
oxl_vma arm_tls_trampoline_address(const elf32_arm_link_state *table);

// ---------------------------------------------------------------------------
// Dynamic sections: sizing, finishing and the PLT's synthetic symbols
// ---------------------------------------------------------------------------

bool elf32_arm_size_sections_early(oxl *output, oxl_link_info *info);
bool elf32_arm_size_sections_late(oxl *output, oxl_link_info *info);
bool elf32_arm_complete_dynamic_symbol(oxl *output, oxl_link_info *info, elf_link_hash_entry *h,
                                       Elf_Internal_Sym *sym);
bool elf32_arm_complete_dynamic_sections(oxl *output, oxl_link_info *info, oxl_byte *dynamic_contents);
void arm_nacl_write_plt_header(elf32_arm_link_state *htab, oxl *output, asection *plt, std::uint32_t displacement);
long elf32_arm_make_plt_symbols(oxl *handle, long symcount, asymbol **syms, long dynsymcount, asymbol **dynsyms,
                                asymbol **ret);

// ---------------------------------------------------------------------------
// PLT entries
// ---------------------------------------------------------------------------

// Whether an ARM PLT entry gets the 4-byte Thumb prefix (bx pc; b .-2) in
// front of it, so that Thumb callers without BLX can reach it.
bool arm_plt_entry_wants_thumb_stub(const oxl_link_info *info, const arm_plt_info *arm_plt);
// Writes one PLT entry (a dynamic index of -1: an IPLT entry), the GOT
// slot it loads from and that slot's relocation; false after a report when
// the entry cannot be made.
bool elf32_arm_write_plt_entry(oxl *output, oxl_link_info *info, elf_got_plt_use *plt, arm_plt_info *arm_plt,
                               std::int64_t dynindx, oxl_vma value);

// ---------------------------------------------------------------------------
// NaCl, VxWorks and FDPIC variants
// ---------------------------------------------------------------------------

// NaCl: executable segments end on a page filled with code fill, and the
// file and program headers move into a read-only data segment.
bool elf32_arm_nacl_segment_map_adjust(oxl *handle, oxl_link_info *info);
bool nacl_pad_code_segments(oxl *handle, oxl_link_info *info);
bool elf32_arm_nacl_write_finish(oxl *handle);
bool nacl_write_finish(oxl *handle);
// The address of NaCl PLT entry INDEX (64-byte PLT0, 16-byte entries).
oxl_vma elf32_arm_plt_entry_value(oxl_vma index, const asection *plt, const arelent *rel);

// Every ARM record's symbol-input hook; VxWorks links make the __GOTT_
// symbols weak when the output or the input is position independent.
bool elf32_arm_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                                 flagword *flags, asection **sec, oxl_vma *value);
bool vxworks_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                               flagword *flags, asection **sec, oxl_vma *value);
// VxWorks dynamic sections: the unloaded copy of the PLT relocations of an
// executable, and the GOT and PLT symbols the loader needs.
bool vxworks_make_dynamic_sections(oxl *dynobj, oxl_link_info *info, asection **unloaded_plt_relocs);
bool vxworks_relocs_output(oxl *output, asection *input_section, Elf_Internal_Shdr *input_rel_hdr,
                           Elf_Internal_Rela *relocs, elf_link_hash_entry **rel_hashes);
bool elf32_arm_vxworks_write_finish(oxl *handle);
bool vxworks_write_finish(oxl *handle);
// The dynamic tags of an ARM link: the standard ones, and VxWorks' TLS
// tags, whose values are filled when .dynamic is finished (false: not a
// VxWorks tag).
bool arm_add_dynamic_tags(oxl *output, oxl_link_info *info, bool need_dynamic_relocs);
bool vxworks_add_tls_dynamic_tags(oxl *output, oxl_link_info *info);
bool vxworks_fill_tls_dynamic_tag(oxl *output, elf_dyn_entry *dyn);
// FDPIC keeps the section symbols of PROGBITS and NOBITS sections in .dynsym.
bool elf32_arm_fdpic_section_dynsym_omitted(oxl *output, oxl_link_info *info, asection *sec);

// ---------------------------------------------------------------------------
// Shared by the dynamic sizing and finishing
// ---------------------------------------------------------------------------

// The GOT offset of a symbol whose TLS slot is a descriptor in .got.plt.
inline constexpr std::uint64_t kTlsDescOffset = static_cast<std::uint64_t>(-2);

// The size of one dynamic relocation record of the link: REL or RELA.
inline std::uint64_t arm_reloc_record_bytes(const elf32_arm_link_state *htab) { return htab->uses_rel ? 8 : 12; }

// COUNT records in a dynamic relocation section (an assertion report when
// the section is missing).
void arm_reserve_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);
// COUNT FDPIC fix-up words.
void arm_add_rofixups(elf32_arm_link_state *htab, std::uint64_t count);
// One PLT (or IPLT) entry with its GOT slot and relocation.
void arm_reserve_plt_slot(oxl_link_info *info, bool iplt, std::uint64_t *offset, arm_plt_info *arm_plt);
// The per-symbol step of the late sizing, and its walk over the link table.
bool allocate_dynrelocs_for_symbol(elf_link_hash_entry *h, oxl_link_info *info);
bool arm_allocate_dynrelocs_for_symbols(oxl_link_info *info);
