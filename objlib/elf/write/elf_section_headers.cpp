// The ELF header of every output section and of its relocation tables,
// made from the section's flags, sizes and addresses before the layout
// numbers and places them.

#include <cstddef>
#include <cstring>

#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

// Translates a section's flags, size and address into its ELF header and creates headers for its
// relocation tables. _oxl_elf_fill_section_header is run over every section before numbering, with
// a shared argument that carries the link info and a failure flag. Names go into the section-name
// table at once, except those held back as -1 until compression settles them. The remaining
// helpers serve later steps too: the name composer is used again when a held-back name is settled,
// and the target lookup answers which section a relocation section applies to.
constexpr std::uint32_t kNameHeldBack = static_cast<std::uint32_t>(-1);

// Debug sections of a compressed link output keep their names back until
// their compressed form is known.
bool name_held_back(oxl *handle, const asection *s, const oxl_link_info *info) {
  if (info == nullptr || (handle->flags & OXL_FILE_COMPRESS) == 0 || (s->flags & SEC_DEBUG_INFO) == 0) return false;
  const char *name = s->name;
  // Tests for the shape of ".debug_": 'd' at position 1 and '_' at position 6. The length check
  // comes first so that position 6 is within the string.
  return std::strlen(name) >= 7 && name[1] == 'd' && name[6] == '_';
}

// The type must be settled before this is called. Types with no fixed entry size keep the value
// already in the header, and for version sections the call also fills in sh_info.
std::uint64_t entry_size_for(oxl *handle, Elf_Internal_Shdr *hdr) {
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  elf_file_data *data = elf_data(handle);
  switch (hdr->sh_type) {
    case SHT_RELA:
      return elf_backend_flag(bed, ELF_BE_RELA_ALLOWED) ? cls->rela_size : hdr->sh_entsize;
    case SHT_REL:
      return elf_backend_flag(bed, ELF_BE_REL_ALLOWED) ? cls->rel_size : hdr->sh_entsize;
    case SHT_HASH:
      return cls->hash_word_size;
    case SHT_DYNAMIC:
      return cls->dyn_size;
    case SHT_DYNSYM:
      return cls->sym_size;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      return cls->address_bits / 8;
    case SHT_GROUP:
      return 4;
    case SHT_GNU_HASH:
      // In the 64-bit class this table mixes 64-bit filter words with 32-bit buckets, so it has no
      // single entry size.
      return cls->class_code == ELFCLASS32 ? 4 : 0;
    case SHT_GNU_versym:
      return 2;
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: {
      std::uint32_t count = hdr->sh_type == SHT_GNU_verdef ? data->definition_count : data->need_count;
      // For version definitions and needs, sh_info holds the number of entries. A value that is
      // already present is kept and only compared with the count.
      if (hdr->sh_info == 0) hdr->sh_info = count;
      else if (count != 0 && count != hdr->sh_info) _oxl_report_assertion("elf", __LINE__);
      return 0;
    }
    default:
      return hdr->sh_entsize;
  }
}

// The size of a thread-local section without contents comes from what the
// link placed in it.
std::uint64_t tls_size_from_link_orders(const asection *s) {
  const oxl_link_order *last = s->link_order_tail;
  // The end of the last piece is the size: a piece at offset 0x10 of size 8 gives 0x18. With no
  // pieces the size is 0.
  return last != nullptr ? last->offset + last->size : 0;
}

}  // namespace

unsigned _oxl_elf_default_section_type(flagword flags) {
  // A section such as .bss occupies memory but has nothing to load from the file. Having either
  // the loadable or the contents flag is enough to make it PROGBITS.
  if ((flags & (SEC_OCCUPIES_MEMORY | SEC_COMMON_SYMBOLS)) != 0 && (flags & (SEC_LOADABLE | SEC_FILE_CONTENTS)) == 0)
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

char *elf_reloc_section_name(oxl *handle, const char *prefix, const char *name) {
  const std::size_t prefix_len = std::strlen(prefix);
  const std::size_t name_len = std::strlen(name);
  // The extra byte is for the terminator, which the second copy brings along: ".rel" and ".text"
  // need 4 + 5 + 1 = 10 bytes.
  char *rname = static_cast<char *>(oxl_handle_alloc(handle, prefix_len + name_len + 1));
  if (rname == nullptr) return nullptr;
  std::memcpy(rname, prefix, prefix_len);
  std::memcpy(rname + prefix_len, name, name_len + 1);
  return rname;
}

// The new header has no section pointer, and elf_header_placed_late recognises it by that. Its
// size stays 0 until the relocation writer fills it. A held-back header gets its real name
// together with the section it belongs to.
bool _oxl_elf_new_reloc_header(oxl *handle, oxl_elf_section_reloc_data *data, const char *name, bool rela,
                               bool held_back) {
  if (data->hdr != nullptr) _oxl_report_assertion("elf", __LINE__);
  auto *hdr = static_cast<Elf_Internal_Shdr *>(oxl_handle_alloc_zeroed(handle, sizeof(Elf_Internal_Shdr)));
  if (hdr == nullptr) return false;
  data->hdr = hdr;
  const elf_class_info *cls = elf_class_of(handle);
  if (held_back) {
    hdr->sh_name = kNameHeldBack;
  } else {
    char *rname = elf_reloc_section_name(handle, rela ? ".rela" : ".rel", name);
    if (rname == nullptr) return false;
    std::uint64_t idx = _oxl_elf_strtab_insert(elf_section_name_builder(handle), rname, false);
    if (idx == ELF_STRTAB_FAILED) return false;
    hdr->sh_name = static_cast<std::uint32_t>(idx);
  }
  hdr->sh_type = rela ? SHT_RELA : SHT_REL;
  hdr->sh_entsize = rela ? cls->rela_size : cls->rel_size;
  hdr->sh_addralign = std::uint64_t{1} << cls->file_align_log2;
  hdr->sh_flags = 0;
  hdr->sh_addr = 0;
  hdr->sh_offset = 0;
  hdr->sh_size = 0;
  return true;
}

void _oxl_elf_fill_section_header(oxl *handle, asection *s, void *argp) {
  auto *arg = static_cast<elf_fill_header_arg *>(argp);
  // The walk over the sections goes on after a failure, so each later call leaves at once and the
  // first error is kept.
  if (arg->failed) return;
  elf_section_private *esd = elf_section_data(s);
  Elf_Internal_Shdr *hdr = &esd->own_header;
  const elf_backend_data *bed = elf_backend_of(handle);

  bool held_back = name_held_back(handle, s, arg->info);
  if (held_back) {
    hdr->sh_name = kNameHeldBack;
  } else {
    std::uint64_t idx = _oxl_elf_strtab_insert(elf_section_name_builder(handle), s->name, false);
    if (idx == ELF_STRTAB_FAILED) {
      arg->failed = true;
      return;
    }
    hdr->sh_name = static_cast<std::uint32_t>(idx);
  }

  // The units of an address at 0 need not be looked up: an object's
  // sections are all there.
  const bool has_address = ((s->flags & SEC_OCCUPIES_MEMORY) != 0 || s->vma_set) && s->vma != 0;
  hdr->sh_addr = has_address ? s->vma * oxl_bytes_per_unit(handle, s) : 0;
  hdr->sh_offset = 0;
  hdr->sh_size = s->size;
  hdr->sh_link = 0;
  // Checked before the shift below, which must stay within 64 bits.
  if (s->alignment_power >= 63) {
    _oxl_emit_message("%pB: error: alignment power %d of section `%pA' is too big", handle,
                      static_cast<int>(s->alignment_power), s);
    arg->failed = true;
    return;
  }
  // The address must be a multiple of sh_addralign, so the address bits are mixed in and the
  // lowest one wins. Power 4 at address 0x1004 gives 0x1014, and the alignment becomes 4; at
  // address 0 it stays 16.
  std::uint64_t align = (std::uint64_t{1} << s->alignment_power) | hdr->sh_addr;
  hdr->sh_addralign = align & (~align + 1);
  hdr->section = s;
  hdr->contents = nullptr;

  unsigned wanted = (s->flags & SEC_IS_GROUP) != 0 ? SHT_GROUP : _oxl_elf_default_section_type(s->flags);
  // A type set earlier is kept. The exception is a NOBITS section in memory that now has something
  // to load or contents: left as NOBITS, its bytes would take no place in the file.
  if (hdr->sh_type == SHT_NULL) {
    hdr->sh_type = wanted;
  } else if (hdr->sh_type == SHT_NOBITS && wanted == SHT_PROGBITS && (s->flags & SEC_OCCUPIES_MEMORY) != 0) {
    _oxl_emit_message("warning: section `%pA' type changed to PROGBITS", s);
    hdr->sh_type = SHT_PROGBITS;
  }
  hdr->sh_entsize = entry_size_for(handle, hdr);

  // Flags are added to what the header already holds, so bits set before this call survive.
  if ((s->flags & SEC_OCCUPIES_MEMORY) != 0) hdr->sh_flags |= SHF_ALLOC;
  if ((s->flags & SEC_NOT_WRITABLE) == 0) hdr->sh_flags |= SHF_WRITE;
  if ((s->flags & SEC_EXECUTABLE) != 0) hdr->sh_flags |= SHF_EXECINSTR;
  if ((s->flags & SEC_MERGE) != 0) {
    hdr->sh_flags |= SHF_MERGE;
    // For mergeable and string sections the section's own entry size replaces the one derived from
    // the type, so this has to follow entry_size_for.
    hdr->sh_entsize = s->entsize;
  }
  if ((s->flags & SEC_NUL_TERMINATED_STRINGS) != 0) {
    hdr->sh_flags |= SHF_STRINGS;
    hdr->sh_entsize = s->entsize;
  }
  // Marks members of a group. The group section itself must not carry the flag.
  if ((s->flags & SEC_IS_GROUP) == 0 && esd->group_key != nullptr) hdr->sh_flags |= SHF_GROUP;
  if ((s->flags & SEC_PER_THREAD) != 0) {
    hdr->sh_flags |= SHF_TLS;
    // Thread-local data without contents may still show size 0 here although the link has placed
    // pieces in it. The real size is needed for the header, and the type is NOBITS because no
    // bytes are stored.
    if (s->size == 0 && (s->flags & SEC_FILE_CONTENTS) == 0) {
      hdr->sh_size = tls_size_from_link_orders(s);
      if (hdr->sh_size != 0) hdr->sh_type = SHT_NOBITS;
    }
  }
  if ((s->flags & (SEC_OMIT_FROM_OUTPUT | SEC_IS_GROUP)) == SEC_OMIT_FROM_OUTPUT) hdr->sh_flags |= SHF_EXCLUDE;

  if ((s->flags & SEC_HAS_RELOCS) != 0) {
    const oxl_link_info *info = arg->info;
    // A relocatable link, or one that keeps relocations, has counted the entries of each kind and
    // may need both tables for one section. Headers that already exist are left alone. In other
    // cases there is a single table, and use_rela_p picks its kind.
    bool both = info != nullptr && (esd->rel_block.count != 0 || esd->rela_block.count != 0) &&
                (info->output_kind == OXL_OUTPUT_RELOCATABLE || info->emit_relocations);
    bool ok = true;
    if (both) {
      if (esd->rel_block.count != 0 && esd->rel_block.hdr == nullptr)
        ok = _oxl_elf_new_reloc_header(handle, &esd->rel_block, s->name, false, held_back);
      if (ok && esd->rela_block.count != 0 && esd->rela_block.hdr == nullptr)
        ok = _oxl_elf_new_reloc_header(handle, &esd->rela_block, s->name, true, held_back);
    } else if (s->use_rela_p) {
      ok = _oxl_elf_new_reloc_header(handle, &esd->rela_block, s->name, true, held_back);
    } else {
      ok = _oxl_elf_new_reloc_header(handle, &esd->rel_block, s->name, false, held_back);
    }
    if (!ok) {
      arg->failed = true;
      return;
    }
  }

  unsigned type_before = hdr->sh_type;
  if (bed->fill_section_header != nullptr && !bed->fill_section_header(handle, hdr, s)) {
    arg->failed = true;
    return;
  }
  // The back end may have replaced the type. A non-empty section that had no bytes in the file
  // before the call must stay that way, or the layout would reserve room for contents that do not
  // exist.
  if (type_before == SHT_NOBITS && s->size != 0) hdr->sh_type = SHT_NOBITS;
}

// The name arrives without its ".rel" or ".rela" prefix. Relocations for the PLT patch the address
// slots it jumps through, so on back ends with the flag ".plt" leads to .got.plt, or to .got when
// that section does not exist.
asection *_oxl_elf_reloc_section_target(oxl *handle, const char *name) {
  if (elf_backend_flag(elf_backend_of(handle), ELF_BE_GOT_PLT_WANTED) && std::strcmp(name, ".plt") == 0) {
    asection *got = oxl_find_section(handle, ".got.plt");
    return got != nullptr ? got : oxl_find_section(handle, ".got");
  }
  return oxl_find_section(handle, name);
}
