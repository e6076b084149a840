// Input relocations in one host form for the whole linker: reading a
// section's REL and RELA blocks, writing them into an output section's
// block when a link emits relocations, and the section a relocation's
// symbol lies in.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"

namespace {

// A zero entry size counts as no symbols, which avoids dividing by zero.
std::uint64_t symbol_count_of(oxl *handle) {
  const Elf_Internal_Shdr &h = elf_data(handle)->symbol_table_header;
  return h.sh_entsize == 0 ? 0 : h.sh_size / h.sh_entsize;
}

// Converts the whole entries of one block, at most capacity host records;
// the symbol index of each is checked against the input's symbol table.
bool convert_block(oxl *handle, asection *sec, const Elf_Internal_Shdr *rel_hdr,
                   const unsigned char *ext, Elf_Internal_Rela *internal,
                   std::uint64_t capacity) {
  const elf_class_info *ci = elf_class_of(handle);
  void (*reader)(oxl *, const unsigned char *, Elf_Internal_Rela *);
  // The entry size alone decides between REL and RELA. Any other size is refused, which also keeps
  // a zero entry size from reaching the division below.
  if (rel_hdr->sh_entsize == ci->rel_size)
    reader = ci->read_rel;
  else if (rel_hdr->sh_entsize == ci->rela_size)
    reader = ci->read_rela;
  else {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  const std::uint64_t nsyms = symbol_count_of(handle);
  const bool has_symbols = elf_data(handle)->symbol_table_header.sh_size != 0;
  // The symbol index sits above bit 8 of r_info in 32-bit ELF and above bit 32 in 64-bit ELF. A
  // 32-bit r_info of 0x0502 thus means symbol 5, type 2.
  const int shift = ci->address_bits == 32 ? 8 : 32;
  // One file entry may expand to several host records, so positions in internal advance by this
  // number and not by one.
  const unsigned per = ci->internal_relocs_per_external;
  const std::uint64_t entries = rel_hdr->sh_size / rel_hdr->sh_entsize;
  // Little-endian 32-bit REL entries (an ARM Linux object's) are read here
  // without a call per entry and per field: a link converts every entry
  // of every input.
  const bool plain_rel = reader == elf32_rel_from_external && handle->xvec->hdr_get_u32 == oxl_load_le32;
  const auto le32 = [](const unsigned char *p) {
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, p[3] << 24 could
    // run into the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  };
  // Reports the index, sets the error and returns false, so both loops can return its result
  // directly. Records converted before the bad one stay in internal.
  const auto bad_index = [&](std::uint64_t r_symndx, const Elf_Internal_Rela *irela) {
    _oxl_emit_message("%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'",
                      handle, static_cast<unsigned long>(r_symndx),
                      static_cast<unsigned long>(nsyms),
                      static_cast<unsigned long>(irela->r_offset), sec);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  };
  if (plain_rel && has_symbols && per == 1) {
    // The common case in a loop of its own, with nothing to decide per
    // entry but the symbol index's check.
    const std::uint64_t count = entries < capacity ? entries : capacity;
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char *entry = ext + i * rel_hdr->sh_entsize;
      internal[i].r_offset = le32(entry);
      internal[i].r_info = le32(entry + 4);
      internal[i].r_addend = 0;
      if ((internal[i].r_info >> shift) >= nsyms) return bad_index(internal[i].r_info >> shift, &internal[i]);
    }
    return true;
  }
  // Only complete groups of records are stored: with capacity 7 and three records per entry, two
  // entries fill six records and the loop stops. Entries beyond the capacity are dropped without
  // an error.
  for (std::uint64_t i = 0; i < entries && (i + 1) * per <= capacity; ++i) {
    Elf_Internal_Rela *irela = internal + i * per;
    const unsigned char *entry = ext + i * rel_hdr->sh_entsize;
    if (plain_rel) {
      irela->r_offset = le32(entry);
      irela->r_info = le32(entry + 4);
      irela->r_addend = 0;
    } else {
      reader(handle, entry, irela);
    }
    // Only the first record of a group is checked against the symbol table.
    const std::uint64_t r_symndx = irela->r_info >> shift;
    // Without a symbol table, index 0 is the only one accepted, since it refers to no symbol.
    if (has_symbols) {
      if (r_symndx >= nsyms) return bad_index(r_symndx, irela);
    } else if (r_symndx != 0) {
      _oxl_emit_message("%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when "
                        "the object file has no symbol table",
                        handle, static_cast<unsigned long>(r_symndx),
                        static_cast<unsigned long>(irela->r_offset), sec);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
  }
  return true;
}

// Reads one block's bytes and converts them.  A block that claims more
// bytes than the file holds is refused before anything is allocated.
bool read_block(oxl *handle, asection *sec, Elf_Internal_Shdr *rel_hdr, void *caller_buf,
                Elf_Internal_Rela *internal, std::uint64_t capacity) {
  if (_oxl_elf_reloc_block_past_end(handle, rel_hdr)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  // Converted straight from the view: no seek, no temporary copy.
  if (const unsigned char *bytes = elf_reloc_block_in_view(handle, rel_hdr))
    return convert_block(handle, sec, rel_hdr, bytes, internal, capacity);
  if (oxl_move_to(handle, static_cast<file_ptr>(rel_hdr->sh_offset), SEEK_SET) != 0) return false;
  // caller_buf may be null. The call below can change data, size and map_base, so the conversion
  // uses data afterwards and not caller_buf.
  void *data = caller_buf;
  void *map_base = nullptr;
  std::size_t size = rel_hdr->sh_size;
  if (!_oxl_mmap_read_temporary(&data, &size, &map_base, handle, true)) return false;
  const bool ok = convert_block(handle, sec, rel_hdr, static_cast<const unsigned char *>(data),
                                internal, capacity);
  // The mapping can go at this point because convert_block has already copied every value into
  // host records.
  if (map_base != nullptr) _oxl_munmap_temporary(map_base, size);
  return ok;
}

// Counts host records, not file entries: 24 bytes of 8-byte entries with three records each give
// 9. An absent block or a zero entry size gives 0.
std::uint64_t block_records(oxl *handle, const Elf_Internal_Shdr *hdr) {
  if (hdr == nullptr || hdr->sh_entsize == 0) return 0;
  return hdr->sh_size / hdr->sh_entsize * elf_class_of(handle)->internal_relocs_per_external;
}

}  // namespace

// The capacity comes from the block's own header, so internal must have room for block_records of
// it. external_size is filled in before reading and is therefore set on failure too. Nothing is
// cached here.
bool elf_read_reloc_block(oxl *handle, asection *sec, Elf_Internal_Shdr *rel_hdr, void **external,
                          std::size_t *external_size, Elf_Internal_Rela *internal) {
  if (external_size != nullptr) *external_size = rel_hdr->sh_size;
  return read_block(handle, sec, rel_hdr, external != nullptr ? *external : nullptr, internal,
                    block_records(handle, rel_hdr));
}

// A block that claims more bytes than the file holds; checked before
// anything is sized from it, as the claimed count is the input's.
bool _oxl_elf_reloc_block_past_end(oxl *handle, const Elf_Internal_Shdr *hdr) {
  const oxl_size_type readable = oxl_readable_size(handle);
  // A readable size of zero turns the check off, and a null header never counts as past the end.
  return hdr != nullptr && readable != 0 && !oxl_range_within(hdr->sh_offset, hdr->sh_size, readable);
}

// Gives REL and RELA records as one array, REL first. Null covers both a section without
// relocations and a failure, so a caller that must tell them apart has to look at the error state.
Elf_Internal_Rela *_oxl_elf_read_section_relocs(oxl *handle, oxl_link_info *info, asection *sec,
                                                void *external, Elf_Internal_Rela *internal,
                                                bool keep) {
  elf_section_head *esd = elf_section_head_of(sec);
  // A cached array is returned even if the caller supplied internal, which then stays unfilled.
  // Callers must use the returned pointer.
  if (esd != nullptr && esd->cached_relocs != nullptr) return esd->cached_relocs;
  if (sec->reloc_count == 0 || esd == nullptr) return nullptr;

  Elf_Internal_Shdr *rel = esd->rel_block.hdr;
  Elf_Internal_Shdr *rela = esd->rela_block.hdr;
  if (_oxl_elf_reloc_block_past_end(handle, rel) || _oxl_elf_reloc_block_past_end(handle, rela)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  // Sized from reloc_count, not from the headers, and shared by both blocks. Widening to 64 bits
  // first keeps the product from wrapping at 32 bits.
  const std::uint64_t capacity =
      std::uint64_t{sec->reloc_count} * elf_class_of(handle)->internal_relocs_per_external;
  Elf_Internal_Rela *alloc = nullptr;
  if (internal == nullptr) {
    const oxl_size_type bytes = capacity * sizeof(Elf_Internal_Rela);
    // With keep, the array is allocated on the handle and remembered in the section. Without it,
    // the array comes from the heap and the caller has to free it.
    alloc = static_cast<Elf_Internal_Rela *>(keep ? oxl_handle_alloc(handle, bytes)
                                                  : oxl_heap_alloc(bytes));
    if (alloc == nullptr) return nullptr;
    if (keep && info != nullptr) info->cache_bytes += bytes;
    internal = alloc;
  }

  bool ok = true;
  std::uint64_t done = 0;
  if (rel != nullptr) {
    ok = read_block(handle, sec, rel, external, internal, capacity);
    done = block_records(handle, rel);
  }
  // With reloc_count 5, one record per entry and 3 REL entries, RELA starts at internal + 3 with
  // room for 2. The done < capacity test also stops the subtraction from wrapping if the REL
  // header claims more than reloc_count.
  if (ok && rela != nullptr && done < capacity)
    ok = read_block(handle, sec, rela, external, internal + done, capacity - done);
  if (!ok) {
    // Only an array allocated in this call is released; a buffer from the caller remains the
    // caller's.
    if (alloc != nullptr) {
      if (keep)
        oxl_handle_release_from(handle, alloc);
      else
        std::free(alloc);
    }
    return nullptr;
  }
  // This also caches a buffer the caller passed in, so with keep that buffer must live as long as
  // the section's cached pointer is used.
  if (keep) esd->cached_relocs = internal;
  return internal;
}

// Without a link info, a kept array is not added to cache_bytes.
Elf_Internal_Rela *_oxl_elf_get_section_relocs(oxl *handle, asection *sec, void *external,
                                               Elf_Internal_Rela *internal, bool keep) {
  return _oxl_elf_read_section_relocs(handle, nullptr, sec, external, internal, keep);
}

// Appends one input block's relocations to the matching output block. irela holds the records in
// host form, and rel_hashes, if given, has one slot per file entry.
bool _oxl_elf_write_output_relocs(oxl *output, asection *input_section,
                                  Elf_Internal_Shdr *input_rel_hdr, Elf_Internal_Rela *irela,
                                  elf_link_hash_entry **rel_hashes) {
  elf_section_private *osd = elf_section_data(input_section->output_section);
  const elf_class_info *ci = elf_class_of(output);
  oxl_elf_section_reloc_data *block = nullptr;
  // The output block is picked by equal entry size, REL before RELA. If neither agrees, the
  // entries could not be written in the output's format, and the call fails.
  if (osd != nullptr && osd->rel_block.hdr != nullptr &&
      osd->rel_block.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    block = &osd->rel_block;
  else if (osd != nullptr && osd->rela_block.hdr != nullptr &&
           osd->rela_block.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    block = &osd->rela_block;
  if (block == nullptr || input_rel_hdr->sh_entsize == 0) {
    _oxl_emit_message("%pB: relocation size mismatch in %pB section %pA", output,
                      input_section->owner, input_section);
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  void (*writer)(oxl *, const Elf_Internal_Rela *, unsigned char *) =
      input_rel_hdr->sh_entsize == ci->rel_size ? ci->write_rel : ci->write_rela;
  const std::uint64_t entsize = input_rel_hdr->sh_entsize;
  const std::uint64_t count = input_rel_hdr->sh_size / entsize;
  Elf_Internal_Shdr *ohdr = block->hdr;
  // Nothing is written past the block the output layout sized.
  if (ohdr->contents == nullptr ||
      !oxl_range_within(std::uint64_t{block->count} * entsize, count * entsize,
                        ohdr->sh_size)) {
    _oxl_report_assertion("elflink.c", __LINE__);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  unsigned char *erel = ohdr->contents + std::uint64_t{block->count} * entsize;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The slot index moves by file entry while irela moves by host records, so the two must not
    // share one index. The mark is set on the entry as given, without following links.
    if (rel_hashes != nullptr && rel_hashes[i] != nullptr) rel_hashes[i]->in_output_reloc = 1;
    writer(output, irela, erel);
    irela += ci->internal_relocs_per_external;
    erel += entsize;
  }
  // Moved on only after all entries are written, so the next input section continues behind them.
  // The failing returns above leave it unchanged.
  block->count += static_cast<std::uint32_t>(count);
  return true;
}

// Null can mean an undefined symbol, an index out of range or a section that is not discarded.
// discarded_only affects local symbols alone; for global ones only a discarded section is ever
// returned.
asection *_oxl_elf_reloc_symbol_section(elf_reloc_cookie *cookie, std::uint64_t r_symndx,
                                        bool discarded_only) {
  // The binding is in the upper four bits of st_info, so a value below 16 means a local symbol:
  // 0x03 is local, 0x12 is global. A non-local symbol in the local range goes on to the hash table
  // path.
  if (r_symndx < cookie->locsymcount && cookie->locsyms != nullptr &&
      cookie->locsyms[r_symndx].st_info < 16) {
    asection *isec = oxl_elf_section_of_index(cookie->handle, cookie->locsyms[r_symndx].st_shndx);
    if (!discarded_only) return isec;
    return elf_section_is_discarded(isec) ? isec : nullptr;
  }
  // An index below extsymoff would wrap in the subtraction below, and one at or past the symbol
  // count would read beyond the hash array.
  if (r_symndx < cookie->extsymoff || cookie->sym_hashes == nullptr ||
      r_symndx >= symbol_count_of(cookie->handle))
    return nullptr;
  elf_link_hash_entry *h = elf_follow_entry(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
  // Only defined and weakly defined entries are asked for their section, as ref.section is read
  // for those kinds alone.
  if (h != nullptr &&
      (h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK) &&
      elf_section_is_discarded(h->link_entry.ref.section))
    return h->link_entry.ref.section;
  return nullptr;
}
