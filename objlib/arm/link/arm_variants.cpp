// The hooks by which the VxWorks and FDPIC flavours of the ARM back end
// differ from the plain one: VxWorks treats the __GOTT_ symbols specially,
// keeps an unloaded copy of the PLT relocations, makes some output
// relocations section-relative and adds its TLS dynamic tags; FDPIC keeps
// more section symbols in .dynsym.
#include <cstdlib>
#include <cstring>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// The VxWorks TLS dynamic tags and the section each one describes.
struct vxworks_tls_tag {
  std::uint64_t tag;
  const char *section;
  // Chooses which property of the section becomes the tag's value. ALIGNMENT is written as a byte
  // count, not as the power of two the section stores.
  enum { ADDRESS, SIZE, ALIGNMENT } value;
};
// Both the step that reserves the tags and the step that fills them walk this table, so a new row
// takes part in both. Filling stops at the first row whose tag matches, so tags must stay unique.
constexpr vxworks_tls_tag kVxWorksTlsTags[] = {
    {0x60000010, ".tls_data", vxworks_tls_tag::ADDRESS},
    {0x60000011, ".tls_data", vxworks_tls_tag::SIZE},
    {0x60000015, ".tls_data", vxworks_tls_tag::ALIGNMENT},
    {0x60000012, ".tls_vars", vxworks_tls_tag::ADDRESS},
    {0x60000013, ".tls_vars", vxworks_tls_tag::SIZE},
};

// Strips at most one leading character, the one the target puts before symbols. With '_' as that
// character, "___GOTT_BASE__" matches and "__GOTT_BASE__" does not, because only "_GOTT_BASE__" is
// left to compare.
bool is_gott_symbol(const oxl *handle, const char *name) {
  const char prefix = handle->xvec->symbol_leading_char;
  if (prefix != 0) {
    if (name[0] != prefix) return false;
    name++;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

}  // namespace

bool vxworks_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                               flagword *flags, asection **, oxl_vma *) {
  const bool shared_input = (handle->flags & OXL_FILE_DYNAMIC) != 0;
  // A non-PIC link leaves the symbols of its regular objects alone; those of a shared input are
  // changed whatever the output is.
  if ((arm_output_is_pic(info) || shared_input) && *name != nullptr && is_gott_symbol(handle, *name)) {
    // The binding sits in the high four bits and the type in the low four, so a global object 0x11
    // becomes a weak object 0x21. The flag word below must change with it, or the two descriptions
    // of the symbol would disagree.
    sym->st_info = static_cast<unsigned char>((STB_WEAK << 4) | (sym->st_info & 0xf));
    *flags |= SYM_WEAK;
  }
  return true;
}

bool elf32_arm_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                                 flagword *flags, asection **sec, oxl_vma *value) {
  // Only a VxWorks link treats symbols specially; ARM inputs linked through
  // another table (an output of a non-ELF format) are taken as they are.
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab != nullptr && htab->elf.os_variant == kArmVxWorksVariant)
    return vxworks_link_symbol_added(handle, info, sym, name, flags, sec, value);
  return true;
}

// In a PIC link no section is made and *unloaded_plt_relocs is left untouched, so the caller must
// have initialised it.
bool vxworks_make_dynamic_sections(oxl *dynobj, oxl_link_info *info, asection **unloaded_plt_relocs) {
  elf_link_global_state *elf = elf_link_table(info);
  if (elf == nullptr) return false;
  if (!arm_output_is_pic(info)) {
    const elf_backend_data *bed = elf_backend_of(dynobj);
    const bool rela = elf_backend_flag(bed, ELF_BE_RELA_DEFAULT);
    // The flags ask for file contents but neither for allocation nor for loading, which keeps this
    // copy out of the memory image.
    asection *s = oxl_make_section_always_with_flags(
        dynobj, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded",
        SEC_FILE_CONTENTS | SEC_NOT_WRITABLE | SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER);
    const unsigned align = bed->class_info->file_align_log2;
    // The alignment is a power of two, so 2 means 4 bytes; the limit keeps 1 << align within a
    // signed 64-bit value.
    if (s == nullptr || align > 62) return false;
    s->alignment_power = align;
    *unloaded_plt_relocs = s;
  }
  if (elf_link_hash_entry *got = elf->got_symbol) {
    got->output_symbol_index = -2;
    // The low two bits of st_other hold the ELF visibility, and clearing them gives STV_DEFAULT.
    // This and the made_local reset come before the request for a dynamic index, so that the
    // symbol is no longer marked hidden or local by then.
    got->elf_other &= ~3u;
    got->made_local = 0;
    if (!oxl_elf_give_dynamic_index(info, got)) return false;
  }
  if (elf_link_hash_entry *plt = elf->plt_symbol) {
    plt->output_symbol_index = -2;
    plt->elf_type = STT_FUNC;
  }
  return true;
}

bool vxworks_relocs_output(oxl *output, asection *input_section, Elf_Internal_Shdr *input_rel_hdr,
                           Elf_Internal_Rela *relocs, elf_link_hash_entry **rel_hashes) {
  // Relocatable output skips the rewriting and goes straight to the writer. The entry size test
  // also protects the division below.
  if ((output->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 && rel_hashes != nullptr &&
      input_rel_hdr->sh_entsize != 0) {
    const std::uint64_t count = input_rel_hdr->sh_size / input_rel_hdr->sh_entsize;
    // rel_hashes has one entry per external relocation, while relocs has per_external internal
    // records for each. Hence external relocation i starts at relocs[i * per_external].
    const unsigned per_external = elf_class_of(output)->internal_relocs_per_external;
    for (std::uint64_t i = 0; i < count; i++) {
      elf_link_hash_entry *h = rel_hashes[i];
      if (h == nullptr) continue;
      // Set before the filter below, so it also marks symbols whose relocations stay
      // symbol-relative.
      h->in_output_reloc = 1;
      const bool defined =
          h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
      // The section is read only for the two defined kinds, since the entry describes no
      // definition otherwise.
      asection *sec = defined ? h->link_entry.ref.section : nullptr;
      // What remains are symbols that a shared object defines and no regular object does, but
      // whose definition lies in a section placed in this output.
      if (!h->def_by_shared || h->def_by_object || sec == nullptr || sec->output_section == nullptr) continue;
      // The loader resolves it against the output section, not the symbol.
      for (unsigned k = 0; k < per_external; k++) {
        Elf_Internal_Rela &r = relocs[i * per_external + k];
        // The symbol index is above bit 8 and the type in the low byte: target index 5 with type 2
        // gives 0x502.
        r.r_info = static_cast<std::uint64_t>(sec->output_section->target_index) << 8 | (r.r_info & 0xff);
        // Moves the base from the symbol to the start of the output section. A value of 0x10 in a
        // section at output offset 0x200 adds 0x210.
        r.r_addend += static_cast<std::int64_t>(h->link_entry.val.value + sec->output_offset);
      }
      // Unties the relocation from the symbol before the array reaches the writer below. The
      // caller's array is changed too.
      rel_hashes[i] = nullptr;
    }
  }
  return _oxl_elf_write_output_relocs(output, input_section, input_rel_hdr, relocs, rel_hashes);
}

bool vxworks_write_finish(oxl *handle) {
  // vxworks_make_dynamic_sections creates one of these two names, depending on whether the target
  // defaults to RELA, so both are tried.
  asection *unloaded = oxl_find_section(handle, ".rel.plt.unloaded");
  if (unloaded == nullptr) unloaded = oxl_find_section(handle, ".rela.plt.unloaded");
  if (unloaded != nullptr && unloaded->format_data != nullptr) {
    Elf_Internal_Shdr &hdr = elf_section_data(unloaded)->own_header;
    // In a relocation section header, sh_link names the symbol table and sh_info the section the
    // relocations apply to. Without a usable .plt, sh_info keeps its value.
    hdr.sh_link = elf_data(handle)->symtab_section_index;
    if (asection *plt = oxl_find_section(handle, ".plt"); plt != nullptr && plt->format_data != nullptr)
      hdr.sh_info = elf_section_data(plt)->elf_index;
  }
  return _oxl_elf_write_finish_default(handle);
}

bool elf32_arm_vxworks_write_finish(oxl *handle) {
  oxl_arm_refresh_arch_note(handle, ".note.gnu.arm.ident");
  return vxworks_write_finish(handle);
}

// Appends each tag with value 0 as a placeholder, which vxworks_fill_tls_dynamic_tag replaces.
// Tags whose section is absent are left out; a failed append stops at once and keeps the tags
// already added.
bool vxworks_add_tls_dynamic_tags(oxl *output, oxl_link_info *info) {
  for (const vxworks_tls_tag &t : kVxWorksTlsTags)
    if (oxl_find_section(output, t.section) != nullptr && !_oxl_elf_append_dynamic_tag(info, t.tag, 0)) return false;
  return true;
}

bool arm_add_dynamic_tags(oxl *output, oxl_link_info *info, bool need_dynamic_relocs) {
  if (!_oxl_elf_append_standard_dynamic_tags(output, info, need_dynamic_relocs)) return false;
  elf_link_global_state *elf = elf_link_table(info);
  if (elf != nullptr && elf->dynamic_sections_made && elf->os_variant == kArmVxWorksVariant)
    return vxworks_add_tls_dynamic_tags(output, info);
  return true;
}

// The result tells whether the tag belongs to the table, not whether a value was stored: a known
// tag with no section returns true and leaves d_val alone.
bool vxworks_fill_tls_dynamic_tag(oxl *output, elf_dyn_entry *dyn) {
  for (const vxworks_tls_tag &t : kVxWorksTlsTags) {
    if (dyn->d_tag != t.tag) continue;
    const asection *sec = oxl_find_section(output, t.section);
    if (sec == nullptr) return true;
    switch (t.value) {
      case vxworks_tls_tag::ADDRESS: dyn->d_val = sec->vma; break;
      case vxworks_tls_tag::SIZE: dyn->d_val = sec->size; break;
      case vxworks_tls_tag::ALIGNMENT: dyn->d_val = std::uint64_t{1} << sec->alignment_power; break;
    }
    return true;
  }
  return false;
}

bool elf32_arm_fdpic_section_dynsym_omitted(oxl *, oxl_link_info *, asection *sec) {
  // A section without ELF data counts as SHT_NULL, and so is kept like PROGBITS and NOBITS. Other
  // types, such as SHT_NOTE, are omitted.
  const unsigned type = sec->format_data != nullptr ? elf_section_data(sec)->own_header.sh_type : SHT_NULL;
  return type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS;
}
