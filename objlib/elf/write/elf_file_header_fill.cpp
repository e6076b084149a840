// The generic back end's hooks around writing: the file header's fields
// before layout, the file type of position-independent executables after
// it, and the OS/ABI byte once everything is known.

#include <initializer_list>
#include <utility>

#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

// Settles the file header in three steps that share the header kept in the handle's ELF data. The
// first fills in identity, type and record sizes, starts a fresh section-name table and leaves the
// program-header fields at zero. The second reads the segment list, so it needs the final segment
// count and addresses, and may change the type chosen earlier. The last picks the OS/ABI byte from
// the GNU features recorded for the file, and can reject the output.
bool _oxl_elf_fill_file_header(oxl *handle, oxl_link_info *) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  elf_string_table_builder *names = _oxl_elf_strtab_new();
  if (names == nullptr) return false;
  _oxl_elf_strtab_release(out->strtab);
  out->strtab = names;

  elf_file_header *h = &data->header;
  h->ident[0] = 0x7f;
  h->ident[1] = 'E';
  h->ident[2] = 'L';
  h->ident[3] = 'F';
  h->ident[EI_CLASS] = cls->class_code;
  h->ident[EI_DATA] = handle->xvec->byteorder == OXL_ENDIAN_LITTLE ? ELFDATA2LSB : ELFDATA2MSB;
  h->ident[EI_VERSION] = cls->version_code;

  // The dynamic flag is tested first, so a file that is both dynamic and executable becomes
  // ET_DYN.
  if ((handle->flags & OXL_FILE_DYNAMIC) != 0) h->type = ET_DYN;
  else if ((handle->flags & OXL_FILE_EXECUTABLE) != 0) h->type = ET_EXEC;
  else if (oxl_handle_kind(handle) == OXL_KIND_CORE) h->type = ET_CORE;
  else h->type = ET_REL;

  h->machine = handle->arch_info == &oxl_unknown_arch ? EM_NONE : static_cast<std::uint16_t>(bed->e_machine_value);
  h->version = cls->version_code;
  h->ehsize = cls->ehdr_size;
  h->phoff = 0;
  h->phentsize = 0;
  h->phnum = 0;
  h->entry = handle->start_address;
  h->shentsize = cls->shdr_size;

  for (auto [hdr, name] : {std::pair{&data->symbol_table_header, ".symtab"},
                           std::pair{&data->symbol_strings_header, ".strtab"},
                           std::pair{&data->section_names_header, ".shstrtab"}}) {
    // The value stored in sh_name belongs to the new table, so these insertions must follow the
    // swap above.
    std::uint64_t idx = _oxl_elf_strtab_insert(names, name, false);
    if (idx == ELF_STRTAB_FAILED) return false;
    hdr->sh_name = static_cast<std::uint32_t>(idx);
  }
  return true;
}

bool _oxl_elf_adjust_headers_default(oxl *handle, oxl_link_info *info) {
  if (info == nullptr || info->output_kind != OXL_OUTPUT_PIE) return true;
  elf_file_data *data = elf_data(handle);
  // Starts at the maximum so that any lower load address replaces it. Loads at 0x400000 and
  // 0x600000 give 0x400000 and the type becomes ET_EXEC; a load at 0 keeps the type as it was.
  std::uint64_t lowest = ~std::uint64_t{0};
  for (unsigned i = 0; i < data->header.phnum; i++) {
    const elf_segment_header &p = data->program_headers[i];
    if (p.p_type == PT_LOAD && p.p_vaddr < lowest) lowest = p.p_vaddr;
  }
  if (lowest != 0) data->header.type = ET_EXEC;
  return true;
}

bool _oxl_elf_write_finish_default(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  // A reference, so the assignments below change the header itself.
  unsigned char &osabi = data->header.ident[EI_OSABI];
  // A value already set in the header wins over the back end's default.
  if (osabi == ELFOSABI_NONE) osabi = static_cast<unsigned char>(bed->ei_osabi_value);
  unsigned features = (data->elf_flags & ELF_FLAGS_GNU_OSABI_MASK) >> ELF_FLAGS_GNU_OSABI_SHIFT;
  if (features == 0 || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) return true;
  // Neither the header nor the back end named an ABI, so the features in use decide it.
  if (osabi == ELFOSABI_NONE) {
    osabi = ELFOSABI_GNU;
    return true;
  }
  static constexpr struct {
    unsigned bit;
    const char *message;
  } kFeatures[] = {
      {elf_gnu_osabi_mbind, "GNU_MBIND section is supported only by GNU and FreeBSD targets"},
      {elf_gnu_osabi_ifunc, "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets"},
      {elf_gnu_osabi_unique, "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets"},
      {elf_gnu_osabi_retain, "GNU_RETAIN section is supported only by GNU and FreeBSD targets"},
  };
  // Reports each unsupported feature before failing, not just the first.
  for (const auto &f : kFeatures)
    if ((features & f.bit) != 0) _oxl_emit_message("%s", f.message);
  oxl_set_error(OXL_E_UNSUPPORTED);
  return false;
}
