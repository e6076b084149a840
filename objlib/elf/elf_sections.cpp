// Sections from section headers: what each header stands for (a section,
// or a role in the handle's ELF data), the section record made from a
// header, SHF_LINK_ORDER links and section groups, and the new-section hook.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_support.h"
#include "objlib/elf/section_compress.h"

namespace {

// Whether name begins with prefix; stops at the first difference, so a
// name shorter than the prefix is never read past its end.
template <std::size_t N>
[[gnu::always_inline]] inline bool name_starts_with(const char *name, const char (&prefix)[N]) {
  for (std::size_t i = 0; i + 1 < N; i++)
    if (name[i] != prefix[i]) return false;
  return true;
}

// Clears a header's recursion guard on every way out.
class InProgress {
 public:
  InProgress(elf_file_data *data, unsigned index) : data_(data), index_(index) {
    data_->header_in_progress[index_] = 1;
  }
  ~InProgress() { data_->header_in_progress[index_] = 0; }
  InProgress(const InProgress &) = delete;
  InProgress &operator=(const InProgress &) = delete;

 private:
  elf_file_data *data_;
  unsigned index_;
};

// Symbol tables (static or dynamic): the shared entry-size and count rules.
// Returns 1 to go on, 0 to answer true at once, -1 to answer false.
int check_symbol_table_header(oxl *handle, Elf_Internal_Shdr *hdr) {
  if (hdr->sh_entsize != elf_class_of(handle)->sym_size) return -1;
  if (static_cast<unsigned __int128>(hdr->sh_info) * hdr->sh_entsize > hdr->sh_size) {
    if (hdr->sh_size != 0) return -1;
    hdr->sh_info = 0;
    return 0;
  }
  return 1;
}

bool make_symtab(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned i) {
  elf_file_data *data = elf_data(handle);
  if (data->symtab_section_index == i) return true;
  int go = check_symbol_table_header(handle, hdr);
  if (go <= 0) return go == 0;
  if (data->symtab_section_index != 0) {
    _oxl_emit_message("%pB: warning: multiple symbol tables detected - ignoring the table in section %u", handle, i);
    return true;
  }
  bool was_dynamic = (handle->flags & OXL_FILE_DYNAMIC) != 0;
  data->symtab_section_index = i;
  data->symbol_table_header = *hdr;
  data->section_headers[i] = &data->symbol_table_header;
  handle->flags |= OXL_FILE_HAS_SYMBOLS;
  if ((data->symbol_table_header.sh_flags & SHF_ALLOC) != 0 && was_dynamic &&
      !_oxl_elf_section_from_header(handle, &data->symbol_table_header, name, i))
    return false;

  for (elf_section_list_node *n = data->shndx_list; n != nullptr; n = n->next)
    if (n->hdr.sh_link == i) return true;
  if (!data->has_shndx_headers) return true;
  unsigned count = data->section_count;
  for (unsigned pass = 0; pass < 2; pass++) {
    unsigned from = pass == 0 ? i + 1 : 1;
    unsigned to = pass == 0 ? count : i;
    for (unsigned j = from; j < to; j++) {
      const Elf_Internal_Shdr *h = data->section_headers[j];
      if (h->sh_type == SHT_SYMTAB_SHNDX && h->sh_link == i) return oxl_elf_section_from_header_index(handle, j);
    }
  }
  return true;
}

bool make_dynsym(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned i) {
  elf_file_data *data = elf_data(handle);
  if (data->dynsym_section_index == i) return true;
  int go = check_symbol_table_header(handle, hdr);
  if (go <= 0) return go == 0;
  if (data->dynsym_section_index != 0) {
    _oxl_emit_message("%pB: warning: multiple dynamic symbol tables detected - ignoring the table in section %u",
                      handle, i);
    return true;
  }
  data->dynsym_section_index = i;
  data->dynamic_symbols_header = *hdr;
  data->section_headers[i] = &data->dynamic_symbols_header;
  handle->flags |= OXL_FILE_HAS_SYMBOLS;
  return _oxl_elf_section_from_header(handle, &data->dynamic_symbols_header, name, i);
}

bool use_as_symbol_strings(elf_file_data *data, const Elf_Internal_Shdr *hdr, unsigned i) {
  data->symbol_strings_header = *hdr;
  data->section_headers[i] = &data->symbol_strings_header;
  return true;
}

bool use_as_dynamic_strings(oxl *handle, elf_file_data *data, const Elf_Internal_Shdr *hdr, const char *name,
                            unsigned i) {
  data->dynamic_strings_header = *hdr;
  data->section_headers[i] = &data->dynamic_strings_header;
  return _oxl_elf_section_from_header(handle, &data->dynamic_strings_header, name, i);
}

// The string tables every object has, settled without any other header
// being made: the section names' table, and the strings of a symbol table
// made before them. False, with nothing done, for any other.
[[gnu::always_inline]] inline bool strtab_settled_at_once(elf_file_data *data, const Elf_Internal_Shdr *hdr,
                                                         unsigned i) {
  if (i == data->header.shstrndx) {
    data->section_names_header = *hdr;
    data->section_headers[i] = &data->section_names_header;
    return true;
  }
  unsigned symtab = data->symtab_section_index;
  return symtab != 0 && data->section_headers[symtab]->sh_link == i && use_as_symbol_strings(data, hdr, i);
}

bool make_strtab(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned i) {
  elf_file_data *data = elf_data(handle);
  if (hdr->section != nullptr) return true;
  if (strtab_settled_at_once(data, hdr, i)) return true;
  unsigned symtab = data->symtab_section_index;
  unsigned dynsym = data->dynsym_section_index;
  if (dynsym != 0 && data->section_headers[dynsym]->sh_link == i)
    return use_as_dynamic_strings(handle, data, hdr, name, i);
  if (symtab == 0 || dynsym == 0) {
    for (unsigned j = 1; j < data->section_count; j++) {
      if (data->section_headers[j]->sh_link != i) continue;
      if (j == i) return false;
      if (!oxl_elf_section_from_header_index(handle, j)) return false;
      if (data->symtab_section_index == j) return use_as_symbol_strings(data, hdr, i);
      if (data->dynsym_section_index == j) return use_as_dynamic_strings(handle, data, hdr, name, i);
    }
  }
  return _oxl_elf_section_from_header(handle, hdr, name, i);
}

// Sections of these types are made from their headers alone, with nothing
// more to do for their type.
bool is_plain_contents_type(unsigned type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
    case SHT_GROUP:
      return true;
    default:
      return false;
  }
}

// Whether the header at index already has its section and is no longer
// being made, of a type whose making does nothing more once the section
// exists: a plain contents section.
[[gnu::always_inline]] inline bool target_already_made(const elf_file_data *data, unsigned index) {
  const Elf_Internal_Shdr *target = data->section_headers[index];
  return target->section != nullptr && !data->header_in_progress[index] &&
         is_plain_contents_type(target->sh_type);
}

// The entry size the relocation section's type asks for.
[[gnu::always_inline]] inline std::uint64_t reloc_entry_size(const elf_class_info *cls, const Elf_Internal_Shdr *hdr) {
  return hdr->sh_type == SHT_RELA ? cls->rela_size : hdr->sh_type == SHT_REL ? cls->rel_size : cls->address_bits / 8u;
}

// Whether a relocation section whose symbol table is settled and whose
// target index is within the table is attached to its target, rather than
// made a section of its own.
[[gnu::always_inline]] inline bool reloc_attaches(const oxl *handle, const elf_file_data *data,
                                                  const Elf_Internal_Shdr *hdr) {
  return ((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0 || (hdr->sh_flags & SHF_ALLOC) == 0) &&
         (hdr->sh_flags & SHF_COMPRESSED) == 0 && hdr->sh_type != SHT_RELR && hdr->sh_link != 0 &&
         hdr->sh_link == data->symtab_section_index && hdr->sh_info != 0 && hdr->sh_info < data->section_count &&
         data->section_headers[hdr->sh_info]->sh_type != SHT_REL &&
         data->section_headers[hdr->sh_info]->sh_type != SHT_RELA;
}

// The relocation block of the target's record that the section fills.
[[gnu::always_inline]] inline oxl_elf_section_reloc_data *reloc_block_of(asection *target,
                                                                         const Elf_Internal_Shdr *hdr) {
  elf_section_head *esd = elf_section_head_of(target);
  return hdr->sh_type == SHT_RELA ? &esd->rela_block : &esd->rel_block;
}

// Hangs the relocation section on its target through the target's empty
// block.
[[gnu::always_inline]] inline void attach_reloc_block(oxl *handle, const elf_class_info *cls, Elf_Internal_Shdr *hdr,
                                                      asection *target, oxl_elf_section_reloc_data *block) {
  // The header stays where recognition put it, in the handle's table of
  // headers (hdr is section_headers[i]); the relocation block names it
  // there rather than in a copy of its own.
  block->hdr = hdr;
  // The entry size was checked: REL entries of ELF32 are 8 bytes, a count
  // taken without a division.
  std::uint64_t n = hdr->sh_entsize == 8   ? hdr->sh_size >> 3
                    : hdr->sh_entsize == 0 ? 0
                                           : hdr->sh_size / hdr->sh_entsize;
  target->reloc_count += static_cast<std::uint32_t>(n * cls->internal_relocs_per_external);
  target->flags |= SEC_HAS_RELOCS;
  target->relocation = nullptr;
  target->rel_filepos = static_cast<file_ptr>(hdr->sh_offset);
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) target->use_rela_p = 1;
  handle->flags |= OXL_FILE_HAS_RELOCS;
}

// The usual relocation section of an object, which the walk over the
// headers attaches inline: its entry size is right, it names the symbol
// table already made, it attaches to a target made before it and no
// longer being made, a plain contents section without a block of its
// kind. make_reloc would do just the attaching for it, with nothing else
// made or said; any other section gets null here and goes to make_reloc.
[[gnu::always_inline]] inline oxl_elf_section_reloc_data *ready_reloc_block(const oxl *handle,
                                                                           const elf_file_data *data,
                                                                           const Elf_Internal_Shdr *hdr) {
  if (hdr->sh_entsize != reloc_entry_size(elf_class_of(handle), hdr)) return nullptr;
  const unsigned link = hdr->sh_link;
  if (link == 0 || link != data->symtab_section_index || link >= data->section_count ||
      data->section_headers[link]->sh_type != SHT_SYMTAB)
    return nullptr;
  // What reloc_attaches asks beyond the link just tested and the target's
  // type, which target_already_made asks to be a plain contents one (so
  // neither relocation type); the header is a REL or RELA one, not RELR.
  if (((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 && (hdr->sh_flags & SHF_ALLOC) != 0) ||
      (hdr->sh_flags & SHF_COMPRESSED) != 0 || hdr->sh_info == 0 || hdr->sh_info >= data->section_count ||
      !target_already_made(data, hdr->sh_info))
    return nullptr;
  oxl_elf_section_reloc_data *block = reloc_block_of(data->section_headers[hdr->sh_info]->section, hdr);
  return block->hdr == nullptr ? block : nullptr;
}

bool make_reloc(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned i) {
  elf_file_data *data = elf_data(handle);
  const elf_class_info *cls = elf_class_of(handle);
  if (hdr->sh_entsize != reloc_entry_size(cls, hdr)) return false;
  if (hdr->sh_link >= data->section_count) {
    _oxl_emit_message("%pB: invalid link %u for reloc section %s (index %u)", handle, hdr->sh_link, name, i);
    return _oxl_elf_section_from_header(handle, hdr, name, i);
  }
  std::uint32_t link_type = data->section_headers[hdr->sh_link]->sh_type;
  // The symbol table is made once; every later relocation section that
  // names it (one for each code and debugging section) finds it settled.
  bool settled = hdr->sh_link != 0 && ((link_type == SHT_SYMTAB && data->symtab_section_index == hdr->sh_link) ||
                                       (link_type == SHT_DYNSYM && data->dynsym_section_index == hdr->sh_link));
  if ((link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) && !settled &&
      !oxl_elf_section_from_header_index(handle, hdr->sh_link))
    return false;

  if (!reloc_attaches(handle, data, hdr)) return _oxl_elf_section_from_header(handle, hdr, name, i);

  // The target section usually comes before its relocations and is made
  // by then: making it again would find its name and answer true at once.
  if (!target_already_made(data, hdr->sh_info) && !oxl_elf_section_from_header_index(handle, hdr->sh_info))
    return false;
  // The index is within the table (checked above); the header is read
  // again, as making the target may have moved it.
  const Elf_Internal_Shdr *target_hdr = data->section_headers[hdr->sh_info];
  asection *target = target_hdr != nullptr ? target_hdr->section : nullptr;
  if (target == nullptr) return false;
  // The relocation blocks are in the head of the target's record, which a
  // file that is only looked at leaves uncleared past the head.
  oxl_elf_section_reloc_data *block = reloc_block_of(target, hdr);
  if (block->hdr != nullptr) {
    const elf_backend_data *bed = elf_backend_of(handle);
    if (bed->secondary_relocs_init != nullptr && bed->secondary_relocs_init(handle, hdr, name, i))
      elf_section_data(target)->secondary_relocs_present = 1;
    else
      _oxl_emit_message("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", handle,
                        name, target);
    return true;
  }
  attach_reloc_block(handle, cls, hdr, target, block);
  return true;
}

bool settle_dynamic_link(oxl *handle, Elf_Internal_Shdr *hdr) {
  elf_file_data *data = elf_data(handle);
  if (hdr->sh_link >= data->section_count) {
    int arch = oxl_handle_arch(handle);
    return (arch == 8 || arch == 5) && (hdr->sh_link == 0xff00 || hdr->sh_link == 0xff01);
  }
  const Elf_Internal_Shdr *linked = data->section_headers[hdr->sh_link];
  if (linked == nullptr) return false;
  if (linked->sh_type == SHT_STRTAB) return true;
  if (data->dynsym_section_index != 0) {
    hdr->sh_link = data->section_headers[data->dynsym_section_index]->sh_link;
    return true;
  }
  for (unsigned j = 1; j < data->section_count; j++)
    if (data->section_headers[j]->sh_type == SHT_DYNSYM) {
      hdr->sh_link = data->section_headers[j]->sh_link;
      break;
    }
  return true;
}

// Whether a header of this type holds the file's build attributes.
bool is_attributes_type(const elf_backend_data *bed, unsigned type) {
  return type == SHT_GNU_ATTRIBUTES || type == bed->attributes_section_type;
}

bool section_from_header_by_type(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned i) {
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  if (is_plain_contents_type(hdr->sh_type)) return _oxl_elf_section_from_header(handle, hdr, name, i);
  switch (hdr->sh_type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_SYMTAB:
      return make_symtab(handle, hdr, name, i);
    case SHT_DYNSYM:
      return make_dynsym(handle, hdr, name, i);
    case SHT_STRTAB:
      return make_strtab(handle, hdr, name, i);
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
      return make_reloc(handle, hdr, name, i);
    case SHT_DYNAMIC:
      if (!_oxl_elf_section_from_header(handle, hdr, name, i)) return false;
      return settle_dynamic_link(handle, hdr);
    case SHT_SYMTAB_SHNDX: {
      for (elf_section_list_node *n = data->shndx_list; n != nullptr; n = n->next)
        if (n->ndx == i) return true;
      auto *node = static_cast<elf_section_list_node *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_section_list_node)));
      if (node == nullptr) return false;
      node->hdr = *hdr;
      node->ndx = i;
      node->next = data->shndx_list;
      data->shndx_list = node;
      data->section_headers[i] = &node->hdr;
      return true;
    }
    case SHT_GNU_verdef:
      if (hdr->sh_info != 0) data->verdef_section_index = i;
      data->version_definitions_header = *hdr;
      return _oxl_elf_section_from_header(handle, hdr, name, i);
    case SHT_GNU_verneed:
      if (hdr->sh_info != 0) data->verneed_section_index = i;
      data->version_needs_header = *hdr;
      return _oxl_elf_section_from_header(handle, hdr, name, i);
    case SHT_GNU_versym:
      if (hdr->sh_entsize != 2) return false;
      data->versym_section_index = i;
      data->version_words_header = *hdr;
      return _oxl_elf_section_from_header(handle, hdr, name, i);
    default:
      break;
  }
  if (is_attributes_type(bed, hdr->sh_type)) {
    if (!_oxl_elf_section_from_header(handle, hdr, name, i)) return false;
    _oxl_elf_parse_attributes(handle, hdr);
    return true;
  }
  if (bed->make_section_for_header != nullptr && bed->make_section_for_header(handle, hdr, name, i)) return true;
  if (hdr->sh_type >= SHT_LOUSER) {
    if ((hdr->sh_flags & SHF_ALLOC) == 0) return _oxl_elf_section_from_header(handle, hdr, name, i);
  } else if (hdr->sh_type >= SHT_LOOS && hdr->sh_type <= SHT_HIOS) {
    if ((hdr->sh_flags & SHF_OS_NONCONFORMING) == 0) return _oxl_elf_section_from_header(handle, hdr, name, i);
  }
  _oxl_emit_message("%pB: unknown type [%#x] section `%s'", handle, hdr->sh_type, name);
  return false;
}

// What oxl_bytes_per_unit answers for a section of the handle whose flags
// are clear: its machine's, found in the list of machines. Every section
// of a file asks, so the answer for the last machine asked is kept.
unsigned machine_units(const oxl *handle) {
  thread_local const oxl_arch_descriptor *last_machine = nullptr;
  thread_local unsigned last_units = 1;
  const oxl_arch_descriptor *machine = handle->arch_info;
  if (machine != last_machine) {
    last_units = oxl_arch_mach_bytes_per_unit(machine->arch, machine->mach);
    last_machine = machine;
  }
  return last_units;
}

// The power of two of the lowest bit set in align (0 for none).
unsigned alignment_power_of(std::uint64_t align) {
  return align == 0 ? 0 : static_cast<unsigned>(std::countr_zero(align));
}

// Whether a loadable segment holds a section, by file range and address.
bool segment_holds(const elf_segment_header *p, const Elf_Internal_Shdr *hdr) {
  bool tls = (hdr->sh_flags & SHF_TLS) != 0;
  if (!tls && p->p_type == PT_TLS) return false;
  if (hdr->sh_type != SHT_NOBITS &&
      !(hdr->sh_offset >= p->p_offset && hdr->sh_offset - p->p_offset <= p->p_filesz &&
        hdr->sh_size <= p->p_filesz - (hdr->sh_offset - p->p_offset)))
    return false;
  if ((hdr->sh_flags & SHF_ALLOC) != 0) {
    std::uint64_t size = (tls && hdr->sh_type == SHT_NOBITS && p->p_type != PT_TLS) ? 0 : hdr->sh_size;
    if (!(hdr->sh_addr >= p->p_vaddr && hdr->sh_addr - p->p_vaddr <= p->p_memsz &&
          size <= p->p_memsz - (hdr->sh_addr - p->p_vaddr)))
      return false;
  }
  return true;
}

void set_load_address(oxl *handle, asection *sec, const Elf_Internal_Shdr *hdr, unsigned units) {
  elf_file_data *data = elf_data(handle);
  const elf_segment_header *ph = data->program_headers;
  unsigned phnum = data->header.phnum;
  bool all_paddr_zero = true;
  unsigned loads = 0;
  for (unsigned k = 0; k < phnum; k++) {
    if (ph[k].p_paddr != 0) all_paddr_zero = false;
    if (ph[k].p_type == PT_LOAD && ph[k].p_memsz != 0) loads++;
  }
  if (all_paddr_zero && loads > 1) return;
  for (unsigned k = 0; k < phnum; k++) {
    const elf_segment_header *p = &ph[k];
    bool kind_ok = (p->p_type == PT_LOAD && (hdr->sh_flags & SHF_TLS) == 0) || p->p_type == PT_TLS;
    if (!kind_ok || !segment_holds(p, hdr)) continue;
    if ((sec->flags & SEC_LOADABLE) != 0)
      sec->lma = (p->p_paddr + hdr->sh_offset - p->p_offset) / units;
    else
      sec->lma = (p->p_paddr + hdr->sh_addr - p->p_vaddr) / units;
    if (hdr->sh_addr >= p->p_vaddr && hdr->sh_addr + hdr->sh_size <= p->p_vaddr + p->p_memsz) break;
  }
}

// Only a handle asked to compress or decompress acts on the answer, so the
// caller asks for other handles, which then do not read the head of every
// debug section.
bool settle_compression(oxl *handle, asection *sec) {
  int header_size = 0;
  oxl_size_type usize = 0;
  unsigned align = 0;
  unsigned ch_type = 0;
  bool compressed = oxl_section_compression_info(handle, sec, &header_size, &usize, &align, &ch_type);
  if ((handle->flags & OXL_FILE_DECOMPRESS) != 0 && compressed) {
    if (!oxl_prepare_decompression(handle, sec)) {
      _oxl_emit_message("%pB: unable to decompress section %s", handle, sec->name);
      return false;
    }
    if (handle->state.linker_input && sec->name[0] == '.' && sec->name[1] == 'z') {
      char *name = elf_zdebug_to_debug_name(handle, sec->name);
      if (name == nullptr) return false;
      oxl_change_section_name(sec, name);
    }
    return true;
  }
  if ((handle->flags & OXL_FILE_COMPRESS) != 0) {
    unsigned wanted = (handle->flags & OXL_FILE_ELF_CHDR) == 0 ? 0 : (handle->flags & OXL_FILE_ZSTD) != 0 ? 2 : 1;
    bool valid = compressed && header_size >= 0 && sec->size != 0 && usize != 0;
    if (valid && ch_type == wanted) return true;
    if (valid || (!compressed && sec->size != 0)) {
      if (!oxl_prepare_compression(handle, sec)) {
        _oxl_emit_message("%pB: unable to compress section %s", handle, sec->name);
        return false;
      }
    }
  }
  return true;
}

// The section-name table as section_name_of last found it in memory and
// ending in its terminator: the walk over every header keeps it, so that
// the names after the first are read without the table's header being
// looked at again (the table's bytes stay where they were read while the
// handle's sections are made).
struct section_names_view {
  const char *text = nullptr;
  std::uint64_t size = 0;  // 0 while no table is kept
  // The units of the machine the walk last made a section for (see
  // machine_units), kept with the walk rather than asked of the thread's
  // copy for every section.
  const oxl_arch_descriptor *machine = nullptr;
  unsigned units = 1;

  // Never 0: a machine that names no units has bytes of one.
  unsigned units_of(const oxl *handle) {
    if (handle->arch_info != machine) {
      units = machine_units(handle);
      if (units == 0) units = 1;
      machine = handle->arch_info;
    }
    return units;
  }
  // What holds for the whole file and is tested for every section made: a
  // reader's object has no program headers and asks for no compression.
  // Set when the walk starts; nothing the walk does changes either.
  bool segments_or_compression = true;
  // Whether the section maker's first tests (no output begun, a section
  // table set up) held when the walk started; nothing the walk does can
  // undo them, so the maker need not ask them for every section.
  bool maker_ready = false;
};

// A section's name whose offset is not within the table the view keeps
// (section_from_header_index reads those itself): read here when the
// section-name table is in memory and its string ends inside it, as it
// does for every header after the first, which the view then keeps; any
// other case (the first, an empty name, a bad index or offset) is
// oxl_elf_string_at's, with its messages.
const char *section_name_of(oxl *handle, const elf_file_data *data, unsigned offset, section_names_view *view) {
  unsigned table = data->header.shstrndx;
  if (offset != 0 && table < data->section_count) {
    const Elf_Internal_Shdr *names = data->section_headers[table];
    if (names->contents != nullptr && offset < names->sh_size && names->contents[names->sh_size - 1] == 0) {
      view->text = reinterpret_cast<const char *>(names->contents);
      view->size = names->sh_size;
      return view->text + offset;
    }
  }
  return oxl_elf_string_at(handle, table, offset);
}

// Headers of the types that need more than a section of their own, made
// with the header's guard against circular references set.
[[gnu::noinline]] bool guarded_section_from_header(oxl *handle, elf_file_data *data, Elf_Internal_Shdr *hdr,
                                                    const char *name, unsigned index) {
  InProgress guard(data, index);
  return section_from_header_by_type(handle, hdr, name, index);
}

// Blocks for the records of a file's plain sections, taken in turn while
// they last (see _oxl_section_blocks).
struct section_blocks {
  char *next = nullptr;
  char *end = nullptr;
  std::size_t stride = 0;

  void *take() {
    if (static_cast<std::size_t>(end - next) < stride) return nullptr;
    void *block = next;
    next += stride;
    return block;
  }
};

// A link's input keeps the records of all its sections to the end, so
// those of its plain sections, most of them, are made in one piece (a
// header whose section is made before its turn leaves its block unused).
// The count is capped, as the headers are only claimed until they are
// read; sections past it are made one by one.
section_blocks blocks_for_plain_sections(oxl *handle) {
  constexpr unsigned kMostBlocks = 4096;
  const elf_file_data *data = elf_data(handle);
  const unsigned headers = data->section_count < kMostBlocks ? data->section_count : kMostBlocks;
  unsigned count = 0;
  for (unsigned i = 1; i < headers; i++) count += is_plain_contents_type(data->section_headers[i]->sh_type) ? 1 : 0;
  section_blocks blocks;
  if (count < 2) return blocks;
  const std::size_t data_size = elf_backend_of(handle)->section_data_size;
  blocks.next = static_cast<char *>(_oxl_section_blocks(handle, count, data_size));
  if (blocks.next == nullptr) return section_blocks{};
  blocks.stride = _oxl_section_block_size(data_size);
  blocks.end = blocks.next + count * blocks.stride;
  return blocks;
}

// Notes a section made from a header that carries SHF_MERGE. Out of line
// and keeping its caller's registers: the making of every section, inline
// in the walk over the headers, calls it for few of them.
[[gnu::noinline]] __attribute__((preserve_most)) void note_merge_section(oxl *handle, asection *sec) {
  elf_note_section(handle, &elf_data(handle)->merge_sections, sec);
}

// Who makes a section from its header: the walk over a reader's headers,
// the walk over a link input's, or any other caller.
enum class body_caller { read_walk, link_walk, other };

template <body_caller caller>
bool section_from_header_body(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index, void *block,
                              section_names_view *walk);

// What oxl_elf_section_from_header_index does, inline where every header
// of a file is made in turn (in_walk), where the sections most headers
// stand for, and the attribute section every object has, are made inline
// too; the other caller, which makes a header another one names, calls out
// for them.
//
// The walk has tested the table of headers and keeps the index within it;
// and as it runs at the top, with no header being made, no header it comes
// to can be in progress (the guard of every header made on the way is
// cleared when its making returns), so it asks neither again.
template <bool in_walk, bool linking = false>
[[gnu::always_inline]] inline bool section_from_header_index(oxl *handle, unsigned index, section_names_view *names,
                                                             section_blocks *blocks = nullptr) {
  elf_file_data *data = elf_data(handle);
  if (!in_walk) {
    if (data->section_headers == nullptr || index >= data->section_count) return false;
    if (data->header_in_progress[index]) {
      _oxl_emit_message("%pB: warning: loop in section dependencies detected", handle);
      return false;
    }
  }
  Elf_Internal_Shdr *hdr = data->section_headers[index];
  // A name read from the table the view keeps is never null; only the
  // other ways to it are tested.
  const char *name = nullptr;
  if (hdr->sh_name != 0 && hdr->sh_name < names->size) {
    name = names->text + hdr->sh_name;
  } else {
    name = section_name_of(handle, data, hdr->sh_name, names);
    if (name == nullptr) return false;
  }
  // Making a plain contents section (most headers of an object) looks at
  // no other header, so nothing can come back to this one while it is
  // made and its guard is not needed.
  const bool plain = is_plain_contents_type(hdr->sh_type);
  if (!in_walk) {
    if (plain) return _oxl_elf_section_from_header(handle, hdr, name, index);
    return guarded_section_from_header(handle, data, hdr, name, index);
  }
  // Making an attribute section and reading its attributes looks at no
  // other header either; the one inline making serves both (every member
  // of a library has the section, whose making called out of line would
  // cost more in code fetched than the walk saves without it). A back end
  // that names no attribute type has 0 there, a null header's type, which
  // the guarded making passes over.
  if (!plain && (!is_attributes_type(elf_backend_of(handle), hdr->sh_type) || hdr->sh_type == SHT_NULL)) {
    // A relocation section for a code or data section made before it, the
    // usual one, is attached here; the guard would see no other header.
    if (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) {
      if (oxl_elf_section_reloc_data *block = ready_reloc_block(handle, data, hdr)) {
        attach_reloc_block(handle, elf_class_of(handle), hdr, data->section_headers[hdr->sh_info]->section, block);
        return true;
      }
    }
    // So are the section names' table and the symbol table's strings.
    if (hdr->sh_type == SHT_STRTAB && hdr->section == nullptr && strtab_settled_at_once(data, hdr, index)) return true;
    return guarded_section_from_header(handle, data, hdr, name, index);
  }
  void *block = nullptr;
  if (blocks != nullptr && plain && hdr->section == nullptr) block = blocks->take();
  if (!section_from_header_body<linking ? body_caller::link_walk : body_caller::read_walk>(handle, hdr, name, index,
                                                                                          block, names))
    return false;
  if (!plain) _oxl_elf_parse_attributes(handle, hdr);
  return true;
}

}  // namespace

bool oxl_elf_section_from_header_index(oxl *handle, unsigned index) {
  section_names_view names;
  return section_from_header_index<false>(handle, index, &names);
}

namespace {

// elf_sections_from_headers for a link's input, whose plain sections are
// made in blocks of one piece.
[[gnu::noinline]] bool sections_in_blocks(oxl *handle, section_names_view *names) {
  section_blocks blocks = blocks_for_plain_sections(handle);
  const elf_file_data *data = elf_data(handle);
  for (unsigned i = 1; i < data->section_count; i++)
    if (!section_from_header_index<true, true>(handle, i, names, &blocks)) return false;
  return true;
}

}  // namespace

bool elf_sections_from_headers(oxl *handle) {
  const elf_file_data *data = elf_data(handle);
  // No table of headers: a file of one header or none has nothing to make.
  if (data->section_headers == nullptr) return data->section_count <= 1;
  section_names_view names;
  names.segments_or_compression =
      data->program_headers != nullptr || (handle->flags & (OXL_FILE_DECOMPRESS | OXL_FILE_COMPRESS)) != 0;
  names.maker_ready = !handle->state.output_begun && !_oxl_hash_holds_no_table(&handle->section_htab);
  if (handle->state.linker_input) {
    if (!sections_in_blocks(handle, &names)) return false;
    // The merge step trusts the noted sections while no section is made
    // after this point; a handle read for anything else notes none and
    // keeps the count 0, so that a link of it walks all its sections.
    elf_data(handle)->sections_after_header_walk = handle->section_count;
    return true;
  }
  for (unsigned i = 1; i < data->section_count; i++)
    if (!section_from_header_index<true>(handle, i, &names)) return false;
  return true;
}

bool _oxl_elf_section_from_header(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index) {
  return section_from_header_body<body_caller::other>(handle, hdr, name, index, nullptr, nullptr);
}

namespace {

// A section's flags as its header's type and its write, alloc and execute
// bits give them: an allocated section occupies memory and, unless it has
// no bits in the file, is loaded; every section but one without bits has
// file contents, a group is one; a section not written is read-only; one
// that is executed is code, else loaded contents are initialized data.
constexpr flagword section_kind_flags(std::uint32_t type, std::uint64_t sh_flags) {
  flagword flags = SEC_NO_FLAGS;
  if ((sh_flags & SHF_ALLOC) != 0) {
    flags |= SEC_OCCUPIES_MEMORY;
    if (type != SHT_NOBITS) flags |= SEC_LOADABLE;
  }
  if (type != SHT_NOBITS) flags |= SEC_FILE_CONTENTS;
  if (type == SHT_GROUP) flags |= SEC_IS_GROUP | SEC_FILE_CONTENTS;
  if ((sh_flags & SHF_WRITE) == 0) flags |= SEC_NOT_WRITABLE;
  if ((sh_flags & SHF_EXECINSTR) != 0)
    flags |= SEC_EXECUTABLE;
  else if ((flags & SEC_LOADABLE) != 0)
    flags |= SEC_INIT_DATA;
  return flags;
}

// The three kinds of type the rules tell apart, each with a row of eight
// for the write, alloc and execute bits (the lowest three of the flags).
constexpr unsigned kKindRow = 8;
static_assert((SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR) == kKindRow - 1);
constexpr std::uint32_t kKindTypes[3] = {SHT_PROGBITS, SHT_NOBITS, SHT_GROUP};
constexpr auto kKindFlags = [] {
  std::array<flagword, 3 * kKindRow> t{};
  for (unsigned kind = 0; kind < 3; kind++)
    for (unsigned bits = 0; bits < kKindRow; bits++) t[kind * kKindRow + bits] = section_kind_flags(kKindTypes[kind], bits);
  return t;
}();

// Code, data and zero-filled data read as their rows say.
static_assert(kKindFlags[SHF_ALLOC | SHF_EXECINSTR] ==
              (SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_NOT_WRITABLE | SEC_EXECUTABLE));
static_assert(kKindFlags[SHF_ALLOC | SHF_WRITE] ==
              (SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_INIT_DATA));
static_assert(kKindFlags[kKindRow + (SHF_ALLOC | SHF_WRITE)] == SEC_OCCUPIES_MEMORY);

// The row and column of a header in kKindFlags.
[[gnu::always_inline]] inline unsigned kind_flags_index(const Elf_Internal_Shdr *hdr) {
  const unsigned kind = hdr->sh_type == SHT_NOBITS ? 1 : hdr->sh_type == SHT_GROUP ? 2 : 0;
  return kind * kKindRow + static_cast<unsigned>(hdr->sh_flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR));
}

// The making of a section from its header, in BLOCK when not null; inline
// in the walk over every header of a file, where most headers are made (a
// walk that never has blocks, a reader's, passes a null known there and
// tests for none), and which passes its own state (walk): the header is
// then known to be a plain contents or attribute section's, not a
// relocation section's, and the machine's units are the walk's.
template <body_caller caller>
[[gnu::always_inline]] inline bool section_from_header_body(oxl *handle, Elf_Internal_Shdr *hdr, const char *name,
                                                            unsigned index, void *block, section_names_view *walk) {
  const bool known_plain = caller != body_caller::other;
  if (hdr->section != nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  // None of the record is cleared by the making: its head is set here,
  // field by field (in stores of a known size, which a clearing of a size
  // given at run time would not be), and the rest is cleared at once for a
  // link, which uses the records of its inputs whole, else on its first
  // use, which elf_section_data knows from the section's bit.
  asection *sec =
      _oxl_make_section_with_data_inline(handle, name, bed->section_data_size, 0, block, known_plain && walk->maker_ready);
  if (sec == nullptr) return false;
  // The maker leaves the noting of a ".gnu" name to this caller, which
  // tests the name's first characters below in any case.
  const bool gnu_family = name[0] == '.' && name[1] == 'g' && name[2] == 'n' && name[3] == 'u';
  if (gnu_family) handle->state.gnu_section_named = 1;
  // The header is copied before it names its section: a copy made after
  // would read back the pointer just stored, in wider loads that wait for
  // that store to reach the cache.
  elf_section_head *head = elf_section_head_of(sec);
  head->own_header = *hdr;
  head->own_header.section = sec;
  hdr->section = sec;
  head->flag_info = nullptr;
  head->rel_block = {};
  head->rela_block = {};
  head->elf_index = index;
  head->dynamic_symbol_index = 0;
  head->linked_section = nullptr;
  head->cached_relocs = nullptr;
  const std::size_t rest = bed->section_data_size - sizeof(elf_section_head);
  // A reader's walk is not a link's (a link input's headers are walked by
  // sections_in_blocks).
  if (caller == body_caller::link_walk || (caller == body_caller::other && handle->state.linker_input)) {
    head->uncleared_size = 0;
    std::memset(reinterpret_cast<char *>(head) + sizeof(elf_section_head), 0, rest);
  } else {
    head->uncleared_size = static_cast<std::uint16_t>(rest);
    sec->rest_uncleared = 1;
  }
  elf_file_data *data = elf_data(handle);
  if (!known_plain && (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) && hdr->sh_info != 0)
    data->has_info_reloc_sections = true;
  sec->filepos = static_cast<file_ptr>(hdr->sh_offset);

  // The flags that follow from the header's type and its write, alloc and
  // execute bits come from a table made by the rules (section_kind_flags).
  flagword flags = kKindFlags[kind_flags_index(hdr)];
  if ((hdr->sh_flags & (SHF_MERGE | SHF_STRINGS)) != 0) {
    if ((hdr->sh_flags & SHF_MERGE) != 0) {
      flags |= SEC_MERGE;
      if (handle->state.linker_input) note_merge_section(handle, sec);
    }
    if ((hdr->sh_flags & SHF_STRINGS) != 0) flags |= SEC_NUL_TERMINATED_STRINGS;
    sec->entsize = static_cast<std::uint32_t>(hdr->sh_entsize);
  }
  if ((hdr->sh_flags & SHF_TLS) != 0) flags |= SEC_PER_THREAD;
  if ((hdr->sh_flags & SHF_EXCLUDE) != 0) flags |= SEC_OMIT_FROM_OUTPUT;
  // Few sections carry either GNU bit, so the bits are tested before the
  // file's OS ABI.
  if ((hdr->sh_flags & (SHF_GNU_RETAIN | SHF_GNU_MBIND)) != 0) {
    unsigned osabi = data->header.ident[EI_OSABI];
    if ((osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) && (hdr->sh_flags & SHF_GNU_RETAIN) != 0)
      data->elf_flags |= elf_gnu_osabi_retain << ELF_FLAGS_GNU_OSABI_SHIFT;
    if ((osabi == ELFOSABI_NONE || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) &&
        (hdr->sh_flags & SHF_GNU_MBIND) != 0)
      data->elf_flags |= elf_gnu_osabi_mbind << ELF_FLAGS_GNU_OSABI_SHIFT;
  }

  // The section's flags are still clear, so its units are its machine's.
  unsigned units = known_plain ? walk->units_of(handle) : machine_units(handle);
  if (!known_plain && units == 0) units = 1;
  if ((flags & SEC_OCCUPIES_MEMORY) == 0 && name[0] == '.') {
    // Most names start with none of the prefixes below; the character
    // after the dot picks the few that may apply.
    switch (name[1]) {
      case 'd':
        if (name_starts_with(name, ".debug")) flags |= SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS;
        break;
      case 'z':
        if (name_starts_with(name, ".zdebug")) flags |= SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS;
        break;
      case 'g':
        if (name_starts_with(name, ".gnu.debuglto_.debug_") || name_starts_with(name, ".gnu.linkonce.wi.")) {
          flags |= SEC_DEBUG_INFO | SEC_SIZES_IN_OCTETS;
        } else if (name_starts_with(name, ".gnu.build.attributes")) {
          flags |= SEC_SIZES_IN_OCTETS;
          units = 1;
        } else if (std::strcmp(name, ".gdb_index") == 0) {
          flags |= SEC_DEBUG_INFO;
        }
        break;
      case 'n':
        if (name_starts_with(name, ".note.gnu")) {
          flags |= SEC_SIZES_IN_OCTETS;
          units = 1;
        }
        break;
      case 'l':
        if (name_starts_with(name, ".line")) flags |= SEC_DEBUG_INFO;
        break;
      case 's':
        if (name_starts_with(name, ".stab")) flags |= SEC_DEBUG_INFO;
        break;
      default:
        break;
    }
  }

  sec->vma = sec->lma = units == 1 ? hdr->sh_addr : hdr->sh_addr / units;
  sec->vma_set = 1;
  // The section is the handle's and the handle's output has not begun (the
  // section could not have been made otherwise), which is all that
  // oxl_assign_section_size would check.
  sec->size = hdr->sh_size;
  unsigned power = alignment_power_of(hdr->sh_addralign);
  if (power > 62) return false;
  sec->alignment_power = power;

  // The section is new, so it is in no group yet.
  if (gnu_family && name_starts_with(name, ".gnu.linkonce") && (hdr->sh_flags & SHF_GROUP) == 0)
    flags |= SEC_ONE_COPY;

  sec->flags = flags;
  if (bed->translate_section_flags != nullptr && !bed->translate_section_flags(hdr)) return false;

  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    oxl_byte *contents = nullptr;
    if (!_oxl_elf_map_section_contents(handle, sec, &contents)) return false;
    elf_walk_note_buffer(handle, contents, hdr->sh_size, static_cast<file_ptr>(hdr->sh_offset), hdr->sh_addralign);
    _oxl_elf_munmap_section_contents(sec, contents);
  }

  // What holds for the whole file is tested first: an object has no
  // program headers and a reader asks for no compression, so neither test
  // then turns on the section's own flags, which vary from one to the next.
  if (known_plain && !walk->segments_or_compression) return true;
  if (data->program_headers != nullptr && (flags & SEC_OCCUPIES_MEMORY) != 0) set_load_address(handle, sec, hdr, units);

  if ((handle->flags & (OXL_FILE_DECOMPRESS | OXL_FILE_COMPRESS)) != 0 &&
      (flags & (SEC_DEBUG_INFO | SEC_FILE_CONTENTS | SEC_SIZES_IN_OCTETS)) ==
          (SEC_DEBUG_INFO | SEC_FILE_CONTENTS | SEC_SIZES_IN_OCTETS))
    return settle_compression(handle, sec);
  return true;
}

}  // namespace

namespace {

// The identifying symbol's name of a group, read from its symbol table.
const char *group_signature(oxl *handle, const Elf_Internal_Shdr *group_hdr) {
  elf_file_data *data = elf_data(handle);
  unsigned link = group_hdr->sh_link;
  if (link == 0 || link >= data->section_count) return nullptr;
  if (data->section_headers[link]->sh_type != SHT_SYMTAB) return nullptr;
  if (!oxl_elf_section_from_header_index(handle, link) && data->symtab_section_index != link) return nullptr;
  Elf_Internal_Shdr *symtab = data->section_headers[link];
  unsigned char esym[16];
  Elf_External_Sym_Shndx eshndx;
  Elf_Internal_Sym isym;
  if (oxl_elf_get_elf_syms(handle, symtab, 1, group_hdr->sh_info, &isym, esym, &eshndx) == nullptr) return nullptr;
  if (isym.st_name == 0 && elf_st_type(isym.st_info) == STT_SECTION && isym.st_shndx < data->section_count)
    return oxl_elf_string_at(handle, data->header.shstrndx, data->section_headers[isym.st_shndx]->sh_name);
  return oxl_elf_string_at(handle, symtab->sh_link, isym.st_name);
}

// Group sections up to this size are read without a heap copy.
constexpr std::size_t kSmallGroup = 256;

bool resolve_group(oxl *handle, unsigned gi) {
  elf_file_data *data = elf_data(handle);
  Elf_Internal_Shdr *ghdr = data->section_headers[gi];
  if (ghdr->sh_size < 4 || ghdr->sh_size % 4 != 0 || ghdr->sh_entsize != 4 || ghdr->section == nullptr) {
    _oxl_emit_message("%pB: section group entry number %u is corrupt", handle, gi);
    return false;
  }
  if (ghdr->sh_size < 8) return true;
  asection *gsec = ghdr->section;
  // A group of a few members (nearly every one) is read into this buffer,
  // from where the file lies in memory when it can be, rather than into a
  // heap copy; the walk below reads the file again, so the bytes are
  // copied out of place first.  A section the file cannot hold goes the
  // heap way, which says so.
  alignas(4) oxl_byte small[kSmallGroup];
  oxl_byte *heap = nullptr;
  const oxl_byte *buf = nullptr;
  if (ghdr->sh_size <= sizeof small && gsec->size == ghdr->sh_size && gsec->rawsize == 0 && !gsec->mmapped_p &&
      gsec->compress_status == OXL_SECTION_PLAIN && !oxl_section_size_exceeds_file(handle, gsec)) {
    if (const oxl_byte *in_view = oxl_section_bytes_in_view(handle, gsec)) {
      std::memcpy(small, in_view, ghdr->sh_size);
    } else {
      oxl_byte *into = small;
      if (!oxl_read_full_section(handle, gsec, &into)) {
        _oxl_emit_message("%pB: could not read contents of group [%u]", handle, gi);
        return false;
      }
    }
    buf = small;
  } else {
    if (!oxl_malloc_and_get_section(handle, gsec, &heap)) {
      _oxl_emit_message("%pB: could not read contents of group [%u]", handle, gi);
      return false;
    }
    buf = heap;
  }
  bool ok = true;
  const char *signature = nullptr;
  asection *previous = nullptr;
  std::uint64_t words = ghdr->sh_size / 4;
  for (std::uint64_t w = words - 1; w >= 1; w--) {
    std::uint32_t idx = static_cast<std::uint32_t>(handle->xvec->hdr_get_u32(buf + w * 4));
    Elf_Internal_Shdr *mhdr = (idx != 0 && idx < data->section_count) ? data->section_headers[idx] : nullptr;
    asection *member = mhdr != nullptr ? mhdr->section : nullptr;
    elf_section_private *mesd = member != nullptr ? elf_section_data(member) : nullptr;
    bool bad = mhdr == nullptr || mhdr->sh_type == SHT_GROUP ||
               (mesd != nullptr && mesd->group_section != nullptr && mesd->group_section != gsec);
    if (bad) {
      _oxl_emit_message("%pB: invalid entry (%#x) in group [%u]", handle, idx, gi);
      continue;
    }
    mhdr->sh_flags |= SHF_GROUP;
    if (member == nullptr) {
      if (mhdr->sh_type != SHT_REL && mhdr->sh_type != SHT_RELA) {
        const char *mname = oxl_elf_string_at(handle, data->header.shstrndx, mhdr->sh_name);
        _oxl_emit_message("%pB: unexpected type (%#x) section `%s' in group [%u]", handle, mhdr->sh_type,
                          mname != nullptr ? mname : "", gi);
      }
      continue;
    }
    if (mesd->group_section == gsec) continue;
    elf_section_private *gesd = elf_section_data(gsec);
    if (previous == nullptr) {
      mesd->next_group_member = member;
      gesd->next_group_member = member;
      signature = group_signature(handle, ghdr);
      if (signature == nullptr) {
        ok = false;
        break;
      }
      gesd->group_key = signature;
    } else {
      elf_section_private *pesd = elf_section_data(previous);
      mesd->next_group_member = pesd->next_group_member;
      pesd->next_group_member = member;
    }
    mesd->group_key = signature;
    mesd->group_section = gsec;
    previous = member;
  }
  if (ok && (handle->xvec->hdr_get_u32(buf) & GRP_COMDAT) != 0) gsec->flags |= SEC_ONE_COPY;
  std::free(heap);
  return ok;
}

}  // namespace

void elf_note_section(oxl *handle, elf_noted_sections *list, asection *sec) {
  if (list->incomplete) return;
  // Only a link reads the lists; any other reader (size, a copy) leaves
  // them unmade, marked incomplete, so that a handle linked after all is
  // walked whole.
  if (!handle->state.linker_input) {
    list->incomplete = true;
    return;
  }
  if (list->count == list->capacity) {
    // Bounded by the file's headers; the old array stays in the handle's
    // memory until the handle goes.
    const std::uint32_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
    auto *grown = static_cast<asection **>(oxl_handle_alloc(handle, std::uint64_t{capacity} * sizeof(asection *)));
    if (grown == nullptr || capacity < list->capacity) {
      list->incomplete = true;
      return;
    }
    if (list->count != 0) std::memcpy(grown, list->sections, list->count * sizeof(asection *));
    list->sections = grown;
    list->capacity = capacity;
  }
  list->sections[list->count++] = sec;
}

bool elf_finish_section_links(oxl *handle, const elf_header_kinds &kinds) {
  elf_file_data *data = elf_data(handle);
  bool ok = true;
  for (asection *s = kinds.link_order ? handle->sections : nullptr; s != nullptr; s = s->next) {
    elf_section_head *esd = elf_section_head_of(s);
    if ((esd->own_header.sh_flags & SHF_LINK_ORDER) == 0) continue;
    elf_note_section(handle, &data->link_order_sections, s);
    unsigned link = esd->own_header.sh_link;
    if (link == 0) {
      esd->linked_section = nullptr;
      continue;
    }
    asection *linked = oxl_elf_section_of_index(handle, link);
    if (linked == nullptr) {
      _oxl_emit_message("%pB: sh_link [%d] in section `%pA' is incorrect", handle, static_cast<int>(link), s);
      ok = false;
    }
    esd->linked_section = linked;
  }
  if (data->section_headers == nullptr || !kinds.group) return ok;
  for (unsigned i = 1; i < data->section_count; i++) {
    const Elf_Internal_Shdr *hdr = data->section_headers[i];
    if (hdr != nullptr && hdr->sh_type == SHT_GROUP && !resolve_group(handle, i)) ok = false;
  }
  return ok;
}

__attribute__((preserve_most)) void _oxl_elf_clear_section_rest(asection *s) {
  elf_section_head *head = elf_section_head_of(s);
  std::memset(reinterpret_cast<char *>(head) + sizeof(elf_section_head), 0, head->uncleared_size);
  head->uncleared_size = 0;
  s->rest_uncleared = 0;
}

namespace {

// The new-section hook for every section but those a reader makes with a
// record of their own.
[[gnu::noinline]] bool elf_new_section_of_other_kind(oxl *handle, asection *sec) {
  if (sec->format_data == nullptr) {
    sec->format_data = oxl_handle_alloc_zeroed(handle, sizeof(elf_section_private));
    if (sec->format_data == nullptr) return false;
  }
  const elf_backend_data *bed = elf_backend_of(handle);
  sec->use_rela_p = elf_backend_flag(bed, ELF_BE_RELA_DEFAULT) ? 1 : 0;
  if (sec->symbol_pending) return true;
  if (bed->special_section_attrs != nullptr) {
    const elf_special_section_row *row = bed->special_section_attrs(handle, sec);
    if (row != nullptr) {
      elf_section_private *esd = elf_section_data(sec);
      esd->own_header.sh_type = row->type;
      esd->own_header.sh_flags = row->attr;
    }
  }
  return _oxl_generic_on_new_section(handle, sec);
}

}  // namespace

bool _oxl_elf_on_new_section(oxl *handle, asection *sec) {
  // A section made for a header (the only kind whose symbol is pending
  // here, and which comes with its record) gets its symbol on first ask,
  // as a reader makes every section of a file and asks for few of their
  // symbols; and its ELF header is copied from the file right after, so
  // its name need not be looked up in the tables of special sections.
  // That case, every section a reader makes, is taken here without a call.
  // Its maker has just cleared the section, so only a set bit is stored,
  // out of line: the test of the pending bit is then a load of its byte
  // alone, which the maker's store of that byte answers at once, where a
  // load of the bits' whole word would wait for that store and the wider
  // clearing stores around it to reach the cache.
  if (_oxl_elf_finish_header_section(handle, sec)) return true;
  return elf_new_section_of_other_kind(handle, sec);
}

[[gnu::noinline]] void _oxl_elf_mark_rela_default(asection *sec) { sec->use_rela_p = 1; }

bool elf_section_in_group(oxl *, const asection *sec) {
  const elf_section_private *esd = elf_section_data(sec);
  return esd != nullptr && esd->next_group_member != nullptr;
}

const char *elf_section_group_signature(oxl *, const asection *sec) {
  const elf_section_private *esd = elf_section_data(sec);
  if (esd == nullptr || esd->group_section == nullptr) return nullptr;
  return esd->group_key;
}

char *elf_zdebug_to_debug_name(oxl *handle, const char *name) {
  std::size_t len = std::strlen(name);
  auto *out = static_cast<char *>(oxl_handle_alloc(handle, len));
  if (out == nullptr) return nullptr;
  out[0] = '.';
  std::memcpy(out + 1, name + 2, len - 1);
  return out;
}
