// The hooks by which the NaCl, VxWorks and FDPIC flavours of the ARM back
// end differ from the plain one: NaCl pads code segments to a page with
// code fill and moves the headers into a read-only data segment; VxWorks
// treats the __GOTT_ symbols specially, keeps an unloaded copy of the PLT
// relocations, makes some output relocations section-relative and adds its
// TLS dynamic tags; FDPIC keeps more section symbols in .dynsym.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/link/arm_link.h"
#include "objlib/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// The section flags of a NaCl code fill: alloc, load, read-only, code,
// made by the linker.
constexpr flagword kFillFlags =
    SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE | SEC_MADE_BY_LINKER;
static_assert(kFillFlags == 0x10001b);

// The VxWorks TLS dynamic tags and the section each one describes.
struct vxworks_tls_tag {
  std::uint64_t tag;
  const char *section;
  enum { ADDRESS, SIZE, ALIGNMENT } value;
};
constexpr vxworks_tls_tag kVxWorksTlsTags[] = {
    {0x60000010, ".tls_data", vxworks_tls_tag::ADDRESS},
    {0x60000011, ".tls_data", vxworks_tls_tag::SIZE},
    {0x60000015, ".tls_data", vxworks_tls_tag::ALIGNMENT},
    {0x60000012, ".tls_vars", vxworks_tls_tag::ADDRESS},
    {0x60000013, ".tls_vars", vxworks_tls_tag::SIZE},
};

bool is_executable_segment(const elf_segment_plan *m) {
  if (m->flags_given) return (m->flags & PF_X) != 0;
  for (unsigned i = 0; i < m->section_count; i++)
    if ((m->sections[i]->flags & SEC_EXECUTABLE) != 0) return true;
  return false;
}

bool holds_only_read_only_data(const elf_segment_plan *m) {
  for (unsigned i = 0; i < m->section_count; i++) {
    const flagword f = m->sections[i]->flags;
    if ((f & SEC_NOT_WRITABLE) == 0 || (f & SEC_EXECUTABLE) != 0) return false;
  }
  return m->section_count > 0;
}

// A code-fill section from END to the next page boundary, which the final
// write fills with the architecture's code fill.
asection *make_code_fill(oxl *handle, const asection *last, std::uint64_t end, std::uint64_t bytes) {
  auto *fill = static_cast<asection *>(oxl_handle_alloc_zeroed(handle, sizeof(asection)));
  auto *data = static_cast<elf_section_private *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_section_private)));
  if (fill == nullptr || data == nullptr) return nullptr;
  fill->name = "";
  fill->vma = end;
  fill->lma = last->lma + last->size;
  fill->size = bytes;
  fill->flags = kFillFlags;
  fill->format_data = data;
  data->own_header.sh_type = SHT_PROGBITS;
  data->own_header.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  data->own_header.sh_addr = end;
  data->own_header.sh_size = bytes;
  return fill;
}

// Pads an executable segment that starts on a page and ends inside one, so
// that no data can follow its code on the page; false when memory runs out.
bool pad_code_segment(oxl *handle, elf_segment_plan **slot, std::uint64_t page) {
  elf_segment_plan *m = *slot;
  if (m->type != PT_LOAD || m->section_count == 0 || !is_executable_segment(m)) return true;
  const asection *first = m->sections[0];
  const asection *last = m->sections[m->section_count - 1];
  const std::uint64_t end = last->vma + last->size;
  if (page == 0 || first->vma % page != 0 || end % page == 0) return true;
  // A size the plan fixed cannot take the fill.
  if (m->mem_size_given) OXL_ASSERTION_FAILED();
  asection *fill = make_code_fill(handle, last, end, page - end % page);
  elf_segment_plan *copy = elf_new_segment_plan_entry(handle, m->section_count + 1);
  if (fill == nullptr || copy == nullptr) return false;
  const unsigned count = m->section_count;
  std::memcpy(copy, m, offsetof(elf_segment_plan, sections));
  std::memcpy(copy->sections, m->sections, count * sizeof(asection *));
  copy->sections[count] = fill;
  copy->section_count = count + 1;
  *slot = copy;
  return true;
}

// The bytes of every code fill of the output, at its file position.
bool write_code_fills(oxl *handle) {
  const bool big = handle->xvec->byteorder == OXL_ENDIAN_BIG;
  for (elf_segment_plan *m = elf_data(handle)->output_state->segment_map; m != nullptr; m = m->next) {
    if (m->type != PT_LOAD || m->section_count < 2) continue;
    asection *fill = m->sections[m->section_count - 1];
    if (fill->owner != nullptr) continue;
    if ((fill->flags & SEC_MADE_BY_LINKER) == 0 || (fill->flags & SEC_EXECUTABLE) == 0 || fill->size == 0) {
      OXL_ASSERTION_FAILED();
      continue;
    }
    auto make = handle->arch_info != nullptr && handle->arch_info->fill != nullptr ? handle->arch_info->fill
                                                                                 : oxl_arch_zero_fill;
    auto *bytes = static_cast<oxl_byte *>(make(fill->size, big, true));
    const bool ok = bytes != nullptr && oxl_move_to(handle, fill->filepos, SEEK_SET) == 0 &&
                    oxl_write_bytes(bytes, fill->size, handle) == static_cast<file_ptr>(fill->size);
    std::free(bytes);
    if (!ok) return false;
  }
  return true;
}

bool is_gott_symbol(const oxl *handle, const char *name) {
  const char prefix = handle->xvec->symbol_leading_char;
  if (prefix != 0) {
    if (name[0] != prefix) return false;
    name++;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

}  // namespace

bool nacl_pad_code_segments(oxl *handle, oxl_link_info *info) {
  if (info != nullptr && info->user_segment_plan) return true;
  elf_output_state *out = elf_data(handle)->output_state;
  if (out == nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  std::uint64_t header_size;
  if (info != nullptr) {
    header_size = static_cast<std::uint64_t>(handle->xvec->header_size(handle, info));
  } else {
    std::uint64_t segments = 0;
    for (const elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next) segments++;
    header_size = bed->class_info->ehdr_size + segments * bed->class_info->phdr_size;
  }
  const std::uint64_t page = bed->page_size_min;

  elf_segment_plan *first_load = nullptr;
  elf_segment_plan *header_segment = nullptr;
  for (elf_segment_plan **slot = &out->segment_map; *slot != nullptr; slot = &(*slot)->next) {
    if (!pad_code_segment(handle, slot, page)) return false;
    elf_segment_plan *m = *slot;
    if (m->type != PT_LOAD) continue;
    if (first_load == nullptr) {
      first_load = m;
    } else if (header_segment == nullptr && holds_only_read_only_data(m) && page != 0 &&
               m->sections[0]->lma % page >= header_size) {
      header_segment = m;
    }
  }
  if (header_segment == nullptr) return true;

  // The headers move out of the code into the read-only data segment;
  // segments stay in the order the plan gives them.
  elf_segment_plan *last_with_sections = nullptr;
  bool first_kept = false;
  for (elf_segment_plan **slot = &out->segment_map; *slot != nullptr;) {
    elf_segment_plan *m = *slot;
    if (m->type != PT_LOAD) {
      slot = &m->next;
      continue;
    }
    if (m->section_count == 0) {
      *slot = m->next;
      continue;
    }
    m->holds_file_header = 0;
    m->holds_program_headers = 0;
    m->unsorted_lma = 1;
    if (m == first_load) first_kept = true;
    last_with_sections = m;
    slot = &m->next;
  }
  header_segment->holds_file_header = 1;
  header_segment->holds_program_headers = 1;

  if (first_kept && last_with_sections != first_load && header_segment != first_load) {
    elf_segment_plan **slot = &out->segment_map;
    while (*slot != first_load) slot = &(*slot)->next;
    *slot = first_load->next;
    first_load->next = last_with_sections->next;
    last_with_sections->next = first_load;
  }
  return true;
}

bool elf32_arm_nacl_segment_map_adjust(oxl *handle, oxl_link_info *info) {
  return elf32_arm_add_exidx_segment(handle, info) && nacl_pad_code_segments(handle, info);
}

bool nacl_write_finish(oxl *handle) {
  if (!write_code_fills(handle)) {
    // The section headers cannot be written after a lost fill.
    elf_data(handle)->header.shoff = static_cast<std::uint64_t>(-1);
    return false;
  }
  return _oxl_elf_write_finish_default(handle);
}

bool elf32_arm_nacl_write_finish(oxl *handle) {
  oxl_arm_refresh_arch_note(handle, ".note.gnu.arm.ident");
  return nacl_write_finish(handle);
}

oxl_vma elf32_arm_plt_entry_value(oxl_vma index, const asection *plt, const arelent *) {
  return plt->vma + 64 + 16 * index;
}

bool vxworks_link_symbol_added(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *sym, const char **name,
                               flagword *flags, asection **, oxl_vma *) {
  const bool shared_input = (handle->flags & OXL_FILE_DYNAMIC) != 0;
  if ((arm_output_is_pic(info) || shared_input) && *name != nullptr && is_gott_symbol(handle, *name)) {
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

bool vxworks_make_dynamic_sections(oxl *dynobj, oxl_link_info *info, asection **unloaded_plt_relocs) {
  elf_link_global_state *elf = elf_link_table(info);
  if (elf == nullptr) return false;
  if (!arm_output_is_pic(info)) {
    const elf_backend_data *bed = elf_backend_of(dynobj);
    const bool rela = elf_backend_flag(bed, ELF_BE_RELA_DEFAULT);
    asection *s = oxl_make_section_always_with_flags(
        dynobj, rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded",
        SEC_FILE_CONTENTS | SEC_NOT_WRITABLE | SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER);
    const unsigned align = bed->class_info->file_align_log2;
    if (s == nullptr || align > 62) return false;
    s->alignment_power = align;
    *unloaded_plt_relocs = s;
  }
  if (elf_link_hash_entry *got = elf->got_symbol) {
    got->output_symbol_index = -2;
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
  if ((output->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 && rel_hashes != nullptr &&
      input_rel_hdr->sh_entsize != 0) {
    const std::uint64_t count = input_rel_hdr->sh_size / input_rel_hdr->sh_entsize;
    const unsigned per_external = elf_class_of(output)->internal_relocs_per_external;
    for (std::uint64_t i = 0; i < count; i++) {
      elf_link_hash_entry *h = rel_hashes[i];
      if (h == nullptr) continue;
      h->in_output_reloc = 1;
      const bool defined =
          h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
      asection *sec = defined ? h->link_entry.ref.section : nullptr;
      if (!h->def_by_shared || h->def_by_object || sec == nullptr || sec->output_section == nullptr) continue;
      // The loader resolves it against the output section, not the symbol.
      for (unsigned k = 0; k < per_external; k++) {
        Elf_Internal_Rela &r = relocs[i * per_external + k];
        r.r_info = static_cast<std::uint64_t>(sec->output_section->target_index) << 8 | (r.r_info & 0xff);
        r.r_addend += static_cast<std::int64_t>(h->link_entry.val.value + sec->output_offset);
      }
      rel_hashes[i] = nullptr;
    }
  }
  return _oxl_elf_write_output_relocs(output, input_section, input_rel_hdr, relocs, rel_hashes);
}

bool vxworks_write_finish(oxl *handle) {
  asection *unloaded = oxl_find_section(handle, ".rel.plt.unloaded");
  if (unloaded == nullptr) unloaded = oxl_find_section(handle, ".rela.plt.unloaded");
  if (unloaded != nullptr && unloaded->format_data != nullptr) {
    Elf_Internal_Shdr &hdr = elf_section_data(unloaded)->own_header;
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
  const unsigned type = sec->format_data != nullptr ? elf_section_data(sec)->own_header.sh_type : SHT_NULL;
  return type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS;
}
