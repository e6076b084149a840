// Reading REL and RELA records into canonical relocations: a section's own
// relocations and the dynamic relocations of executables and shared objects.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_support.h"

namespace {

// Turns REL and RELA records into arelent entries with an address, a symbol pointer and a howto.
// Callers first ask a storage function for the byte size of a pointer array, then pass that array
// to the matching collecting function, which loads each table through the class's load_relocs and
// ends the list with a null. elf32_load_reloc_table has elf32_read_reloc_block convert up to two
// blocks into one array and keeps it in sec->relocation, so a repeated load returns at once. The
// pointers handed out point into that kept array and are not copies.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// Counts whole records: 100 bytes of 12-byte records give 8, the odd 4 bytes being dropped. An
// absent header or a zero entry size counts as 0, so callers can pass either without a test.
std::uint64_t entries_of(const Elf_Internal_Shdr *hdr) {
  if (hdr == nullptr || hdr->sh_entsize == 0) return 0;
  return hdr->sh_size / hdr->sh_entsize;
}

// Dynamic relocation sections: REL or RELA against the dynamic symbol
// table, not compressed.
bool is_dynamic_reloc_section(const elf_file_data *data, const asection *sec) {
  const Elf_Internal_Shdr *h = &elf_section_head_of(sec)->own_header;
  return (h->sh_type == SHT_REL || h->sh_type == SHT_RELA) && h->sh_link == data->dynsym_section_index &&
         (h->sh_flags & SHF_COMPRESSED) == 0;
}

}  // namespace

// Null means only that the caller has to read the block itself; no error is set. A pointer that is
// returned belongs to the view and must not be freed.
const unsigned char *elf_reloc_block_in_view(oxl *handle, const Elf_Internal_Shdr *rel_hdr) {
  const std::uint64_t start = rel_hdr->sh_offset;
  const std::uint64_t size = rel_hdr->sh_size;
  // A block that runs past its archive member would take in bytes of whatever follows the member.
  // Members of a thin archive are files of their own, so this limit does not apply to them.
  if (handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive &&
      handle->member_header != nullptr && !oxl_range_within(start, size, handle->member_header->data_size))
    return nullptr;
  std::uint64_t base;
  const oxl *io = _oxl_io_handle(handle, &base);
  // The wrap test has to come before the sum, since a wrapped base + start could be small enough
  // to pass the range test.
  if (io == nullptr || io->file_view == nullptr || start > UINT64_MAX - base ||
      !oxl_range_within(base + start, size, io->file_view_size))
    return nullptr;
  return io->file_view + base + start;
}

// relents must have room for count entries. On false the array may be part-filled, so the caller
// must not keep it.
bool elf32_read_reloc_block(oxl *handle, asection *sec, Elf_Internal_Shdr *rel_hdr, std::uint64_t count,
                            arelent *relents, asymbol **symbols, bool dynamic) {
  // Converted straight from the file's view when it holds the block: a
  // copy converts every relocation of its input, and the bytes need no
  // heap copy of their own.
  const unsigned char *buf = rel_hdr->sh_size != 0 ? elf_reloc_block_in_view(handle, rel_hdr) : nullptr;
  // Owns the heap copy alone and stays empty when buf points into the view, so every return frees
  // the right thing.
  std::unique_ptr<unsigned char, free_deleter> owner;
  if (buf == nullptr) {
    if (oxl_move_to(handle, static_cast<file_ptr>(rel_hdr->sh_offset), SEEK_SET) != 0) return false;
    // Checked before the allocation, so a corrupt sh_size cannot ask for a huge buffer. A readable
    // size of 0 skips the check.
    oxl_size_type filesize = oxl_readable_size(handle);
    if (filesize != 0 && filesize < rel_hdr->sh_size) {
      oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    auto *read = static_cast<unsigned char *>(oxl_heap_alloc(rel_hdr->sh_size == 0 ? 1 : rel_hdr->sh_size));
    if (read == nullptr) return false;
    owner.reset(read);
    if (oxl_read_bytes(read, rel_hdr->sh_size, handle) != static_cast<file_ptr>(rel_hdr->sh_size)) return false;
    buf = read;
  }
  std::uint64_t entsize = rel_hdr->sh_entsize;
  if (entsize != 8 && entsize != 12) _oxl_report_assertion("./elfcode", __LINE__);
  if (count == 0 || entsize == 0) return true;
  // Records must lie in what was read, whatever the recorded count says.
  if (count > rel_hdr->sh_size / entsize) count = rel_hdr->sh_size / entsize;

  const elf_backend_data *bed = elf_backend_of(handle);
  const oxl_target_ops *t = handle->xvec;
  // The limit has to match the table that symbols comes from, dynamic or ordinary.
  std::uint64_t symcount = dynamic ? elf_data(handle)->dynamic_symcount : handle->symcount;
  // Linked files record virtual addresses, while arelent addresses of ordinary relocations are
  // offsets in the section: 0x8010 in a section at 0x8000 becomes 0x10. Dynamic relocations keep
  // the address as recorded.
  bool section_relative = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 && !dynamic;
  oxl_vma address_base = section_relative ? sec->vma : 0;
  // The hook that fits the record size is preferred, but a backend that supplies just one of the
  // two serves both.
  auto hook = entsize == 12 ? (bed->howto_from_rela != nullptr ? bed->howto_from_rela : bed->howto_from_rel)
                            : (bed->howto_from_rel != nullptr ? bed->howto_from_rel : bed->howto_from_rela);
  if (hook == nullptr) return false;
  // Little-endian fields (an ARM Linux object's) are loaded here without
  // a call per field.
  const bool little = t->hdr_get_u32 == oxl_load_le32 && t->hdr_get_s32 == oxl_load_le32_signed;
  // memcpy is used because a record in the view need not be aligned for a 32-bit load.
  const auto le32 = [](const unsigned char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
  };
  for (std::uint64_t i = 0; i < count; i++) {
    const unsigned char *rec = buf + i * entsize;
    Elf_Internal_Rela rela;
    if (little) {
      rela.r_offset = le32(rec);
      rela.r_info = le32(rec + 4);
      // The cast to a signed type extends the sign: bytes fc ff ff ff become -4, not 4294967292. A
      // REL record has no addend field, so it gets 0.
      rela.r_addend = entsize == 12 ? static_cast<std::int32_t>(le32(rec + 8)) : 0;
    } else {
      rela.r_offset = t->hdr_get_u32(rec);
      rela.r_info = t->hdr_get_u32(rec + 4);
      rela.r_addend = entsize == 12 ? t->hdr_get_s32(rec + 8) : 0;
    }
    arelent *r = &relents[i];
    r->address = rela.r_offset - address_base;
    std::uint64_t symndx = elf32_reloc_symbol_index(rela.r_info);
    if (symndx == 0) {
      r->sym_ptr_ptr = oxl_abs_section_ptr->symbol_ptr_ptr;
    } else if (symndx > symcount || symbols == nullptr) {
      _oxl_emit_message("%pB(%pA): relocation %d has invalid symbol index %ld", handle, sec, static_cast<int>(i),
                        static_cast<long>(symndx));
      // A bad index does not stop the conversion: the entry falls back to the absolute section's
      // symbol, and the function can still return true with this error set.
      oxl_set_error(OXL_E_INVALID_VALUE);
      r->sym_ptr_ptr = oxl_abs_section_ptr->symbol_ptr_ptr;
    } else {
      r->sym_ptr_ptr = symbols + symndx - 1;
    }
    r->addend = static_cast<oxl_vma>(rela.r_addend);
    // The array arrives uncleared, so without this a hook that sets no howto would leave garbage
    // that passes the null test.
    r->howto = nullptr;
    if (!hook(handle, r, &rela) || r->howto == nullptr) return false;
  }
  return true;
}

bool elf32_load_reloc_table(oxl *handle, asection *sec, asymbol **symbols, bool dynamic) {
  if (sec->relocation != nullptr) return true;
  Elf_Internal_Shdr *first;
  Elf_Internal_Shdr *second;
  std::uint64_t n1;
  std::uint64_t n2;
  elf_section_private *esd = elf_section_data(sec);
  if (dynamic) {
    // Success here leaves sec->relocation null, which is why _oxl_elf_read_dynamic_relocs tests it
    // before using the entries.
    if (sec->size == 0) return true;
    // A dynamic relocation section holds the records itself, so its own header describes them;
    // otherwise they lie in separate sections that apply to sec.
    first = &esd->own_header;
    second = nullptr;
    n1 = entries_of(first);
    n2 = 0;
  } else {
    if ((sec->flags & SEC_HAS_RELOCS) == 0 || sec->reloc_count == 0) return true;
    first = esd->rel_block.hdr;
    second = esd->rela_block.hdr;
    n1 = entries_of(first);
    n2 = entries_of(second);
    // Callers size and walk their arrays by reloc_count, so it must equal what the headers hold: 3
    // REL and 2 RELA records need a count of 5.
    if (sec->reloc_count != n1 + n2) return false;
    if ((first == nullptr || sec->rel_filepos != static_cast<file_ptr>(first->sh_offset)) &&
        (second == nullptr || sec->rel_filepos != static_cast<file_ptr>(second->sh_offset)))
      _oxl_report_assertion("./elfcode", __LINE__);
  }
  // The records must be in the file before room is made for them.
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize != 0 && ((first != nullptr && first->sh_size > filesize) ||
                        (second != nullptr && second->sh_size > filesize))) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  std::uint64_t total = n1 + n2;
  // Keeps the byte count below from wrapping for entries of up to 32 bytes.
  if (total > (std::uint64_t{1} << 59) - 1) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  // Not cleared: the blocks fill every field of every entry before the
  // array is stored, and an array left part-filled is never stored.
  auto *relents = static_cast<arelent *>(oxl_handle_alloc(handle, total * sizeof(arelent) + 1));
  if (relents == nullptr) return false;
  if (first != nullptr && !elf32_read_reloc_block(handle, sec, first, n1, relents, symbols, dynamic)) return false;
  // The second block follows the first: with n1 = 3 and n2 = 2 it fills entries 3 and 4.
  if (second != nullptr && !elf32_read_reloc_block(handle, sec, second, n2, relents + n1, symbols, dynamic))
    return false;
  const elf_backend_data *bed = elf_backend_of(handle);
  // Runs before the array is stored, so if it fails sec->relocation stays null and a later call
  // tries the whole load again.
  if (bed->secondary_relocs_read != nullptr && !bed->secondary_relocs_read(handle, sec, symbols, dynamic)) return false;
  sec->relocation = relents;
  return true;
}

long _oxl_elf_relocs_storage(oxl *handle, asection *sec) {
  std::uint64_t count = sec->reloc_count;
  // A handle that is only written has no input whose size could be compared.
  if (count != 0 && !(oxl_handle_writes(handle) && !oxl_handle_reads(handle))) {
    oxl_size_type filesize = oxl_readable_size(handle);
    if (filesize != 0) {
      const elf_section_private *esd = elf_section_data(sec);
      std::uint64_t a = esd->rel_block.hdr != nullptr ? esd->rel_block.hdr->sh_size : 0;
      std::uint64_t b = esd->rela_block.hdr != nullptr ? esd->rela_block.hdr->sh_size : 0;
      if (a + b < a || a + b > filesize) {
        oxl_set_error(OXL_E_TRUNCATED);
        return -1;
      }
    }
  }
  // One pointer more than there are relocations, for the closing null.
  return static_cast<long>((count + 1) * sizeof(arelent *));
}

long _oxl_elf_collect_section_relocs(oxl *handle, asection *sec, arelent **result, asymbol **symbols) {
  if (!elf_class_of(handle)->load_relocs(handle, sec, symbols, false)) return -1;
  for (std::uint32_t i = 0; i < sec->reloc_count; i++) result[i] = &sec->relocation[i];
  result[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

long _oxl_elf_dynrelocs_storage(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  // Index 0 must be turned away here, or relocation sections whose sh_link is 0 would match as
  // dynamic ones.
  if (data->dynsym_section_index == 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  // Starts at 1 for the closing null, so a count above 1 means that some record was found.
  std::uint64_t count = 1;
  std::uint64_t total = 0;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(data, s)) continue;
    const Elf_Internal_Shdr *h = &elf_section_head_of(s)->own_header;
    if (total + h->sh_size < total) {
      oxl_set_error(OXL_E_TRUNCATED);
      return -1;
    }
    total += h->sh_size;
    count += entries_of(h);
    // With 8-byte pointers this limit keeps the returned size within a signed 64-bit long.
    if (count > (std::uint64_t{1} << 60) - 1) {
      oxl_set_error(OXL_E_TOO_BIG);
      return -1;
    }
  }
  if (count > 1 && !(oxl_handle_writes(handle) && !oxl_handle_reads(handle))) {
    oxl_size_type filesize = oxl_readable_size(handle);
    if (filesize != 0 && total > filesize) {
      oxl_set_error(OXL_E_TRUNCATED);
      return -1;
    }
  }
  return static_cast<long>(count * sizeof(arelent *));
}

long _oxl_elf_read_dynamic_relocs(oxl *handle, arelent **result, asymbol **symbols) {
  elf_file_data *data = elf_data(handle);
  if (data->dynsym_section_index == 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  long n = 0;
  const elf_class_info *cls = elf_class_of(handle);
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(data, s)) continue;
    if (!cls->load_relocs(handle, s, symbols, true)) return -1;
    std::uint64_t k = entries_of(&elf_section_head_of(s)->own_header);
    if (s->relocation == nullptr) k = 0;
    // Entries of successive sections run on in one list, in section order, numbered by n across
    // them all.
    for (std::uint64_t i = 0; i < k; i++) result[n++] = &s->relocation[i];
  }
  result[n] = nullptr;
  return n;
}
