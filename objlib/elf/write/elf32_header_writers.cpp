// The ELF32 class writers: the 52-byte file header, the program-header
// table, the section-header table, and the digest of a file's contents.

#include <cstdlib>
#include <cstring>

#include "objlib/elf/write/elf_write.h"

namespace {

// Sizes in bytes of the ELF32 records as stored in the file, which differ from the in-memory
// structures. The buffers and table strides below depend on them matching the offsets used by the
// encoders.
constexpr std::size_t kEhdrSize = 52;
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kShdrSize = 40;

// The bound is inclusive: 0xffffffff passes and 0x100000000 fails.
bool fits_32(std::uint64_t v) { return v <= 0xffffffffu; }

// Encodes through the target vector, so the output's byte order applies. In the 32-bit layout
// p_flags comes after p_memsz, at byte 24, whereas the 64-bit layout puts it right after p_type.
void phdr_to_external(oxl *handle, const elf_segment_header &p, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  bool zero_paddr = elf_backend_flag(elf_backend_of(handle), ELF_BE_PADDR_ZEROED);
  t->hdr_put_32(p.p_type, dst);
  t->hdr_put_32(p.p_offset, dst + 4);
  t->hdr_put_32(p.p_vaddr, dst + 8);
  t->hdr_put_32(zero_paddr ? 0 : p.p_paddr, dst + 12);
  t->hdr_put_32(p.p_filesz, dst + 16);
  t->hdr_put_32(p.p_memsz, dst + 20);
  t->hdr_put_32(p.p_flags, dst + 24);
  t->hdr_put_32(p.p_align, dst + 28);
}

// p_paddr is tested even when the back end has it written as zero, so an oversized one still fails
// the write.
bool phdr_fits(const elf_segment_header &p) {
  return fits_32(p.p_offset) && fits_32(p.p_vaddr) && fits_32(p.p_paddr) && fits_32(p.p_filesz) &&
         fits_32(p.p_memsz) && fits_32(p.p_align);
}

// With zero_offset set, sh_offset is encoded as zero; the digest uses this to keep a section's
// file position out of its result, while the real table passes false.
void shdr_to_external(oxl *handle, const Elf_Internal_Shdr &h, bool zero_offset, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  t->hdr_put_32(h.sh_name, dst);
  t->hdr_put_32(h.sh_type, dst + 4);
  t->hdr_put_32(h.sh_flags, dst + 8);
  t->hdr_put_32(h.sh_addr, dst + 12);
  t->hdr_put_32(zero_offset ? 0 : h.sh_offset, dst + 16);
  t->hdr_put_32(h.sh_size, dst + 20);
  t->hdr_put_32(h.sh_link, dst + 24);
  t->hdr_put_32(h.sh_info, dst + 28);
  t->hdr_put_32(h.sh_addralign, dst + 32);
  t->hdr_put_32(h.sh_entsize, dst + 36);
}

bool shdr_fits(const Elf_Internal_Shdr &h) {
  return fits_32(h.sh_flags) && fits_32(h.sh_addr) && fits_32(h.sh_offset) && fits_32(h.sh_size) &&
         fits_32(h.sh_addralign) && fits_32(h.sh_entsize);
}

}  // namespace

// Writes at the current file position, so the caller must seek to the table first. Entries are
// checked and written one at a time, so a failure at entry 2 leaves entries 0 and 1 already
// written. Returns 0 or -1, not a bool.
int elf32_write_program_headers(oxl *handle, const elf_segment_header *phdrs, unsigned count) {
  unsigned char buf[kPhdrSize];
  for (unsigned i = 0; i < count; i++) {
    if (!phdr_fits(phdrs[i])) {
      oxl_set_error(OXL_E_TOO_BIG);
      return -1;
    }
    phdr_to_external(handle, phdrs[i], buf);
    if (oxl_write_bytes(buf, kPhdrSize, handle) != static_cast<file_ptr>(kPhdrSize)) return -1;
  }
  return 0;
}

// Takes the header as an argument instead of reading it from the handle, which lets the digest
// encode an altered copy.
void elf32_file_header_to_external(oxl *handle, const elf_file_header *h, unsigned char *buf) {
  const oxl_target_ops *t = handle->xvec;
  bool no_sections = (handle->flags & OXL_FILE_NO_SECTION_HEADERS) != 0;
  std::memcpy(buf, h->ident, EI_NIDENT);
  t->hdr_put_16(h->type, buf + 16);
  t->hdr_put_16(h->machine, buf + 18);
  t->hdr_put_32(h->version, buf + 20);
  t->hdr_put_32(h->entry, buf + 24);
  t->hdr_put_32(h->phoff, buf + 28);
  t->hdr_put_32(no_sections ? 0 : h->shoff, buf + 32);
  t->hdr_put_32(h->flags, buf + 36);
  t->hdr_put_16(h->ehsize, buf + 40);
  t->hdr_put_16(h->phentsize, buf + 42);
  // The field has 16 bits, and 0xffff means that the real count is in sh_info of section header 0.
  // With 70000 segments this stores 0xffff and elf32_write_headers puts 70000 in that sh_info.
  t->hdr_put_16(h->phnum >= 0xffff ? 0xffff : h->phnum, buf + 44);
  if (no_sections) {
    t->hdr_put_16(0, buf + 46);
    t->hdr_put_16(0, buf + 48);
    t->hdr_put_16(0, buf + 50);
  } else {
    t->hdr_put_16(h->shentsize, buf + 46);
    // A count too large for the field is written as 0 and a string-table index too large as
    // SHN_XINDEX_16; readers then take the real values from sh_size and sh_link of section header
    // 0.
    t->hdr_put_16(h->shnum >= SHN_LORESERVE_16 ? 0 : h->shnum, buf + 48);
    t->hdr_put_16(h->shstrndx >= SHN_LORESERVE_16 ? SHN_XINDEX_16 : h->shstrndx, buf + 50);
  }
}

// Writes the file header at offset 0 and then the section table at shoff. Program headers are
// written separately by elf32_write_program_headers.
bool elf32_write_headers(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  elf_file_header *h = &data->header;
  if (!fits_32(h->entry) || !fits_32(h->phoff) || !fits_32(h->shoff) || !fits_32(h->flags)) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  unsigned char ehdr[kEhdrSize];
  elf32_file_header_to_external(handle, h, ehdr);
  if (oxl_move_to(handle, 0, SEEK_SET) != 0 || oxl_write_bytes(ehdr, kEhdrSize, handle) != static_cast<file_ptr>(kEhdrSize))
    return false;
  // Without a section table there is nothing more to write, and section_headers[0] is not touched.
  if ((handle->flags & OXL_FILE_NO_SECTION_HEADERS) != 0) return true;
  Elf_Internal_Shdr *first = data->section_headers[0];
  // These overflow values must be in entry 0 before the loop below encodes it.
  if (h->phnum >= 0xffff) first->sh_info = h->phnum;
  if (h->shnum >= SHN_LORESERVE_16) first->sh_size = h->shnum;
  if (h->shstrndx >= SHN_LORESERVE_16) first->sh_link = h->shstrndx;
  // Widened before multiplying so that the product is computed in 64 bits; 70000 sections need
  // 2800000 bytes.
  std::uint64_t bytes = std::uint64_t{h->shnum} * kShdrSize;
  auto *buf = static_cast<unsigned char *>(oxl_handle_alloc(handle, bytes));
  if (buf == nullptr) return false;
  for (unsigned i = 0; i < h->shnum; i++) {
    const Elf_Internal_Shdr *sh = data->section_headers[i];
    if (!shdr_fits(*sh)) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
    shdr_to_external(handle, *sh, false, buf + i * kShdrSize);
  }
  bool ok = oxl_move_to(handle, static_cast<file_ptr>(h->shoff), SEEK_SET) == 0 &&
            oxl_write_bytes(buf, bytes, handle) == static_cast<file_ptr>(bytes);
  oxl_handle_release_from(handle, buf);
  return ok;
}

// Feeds the callback the file header, the program headers, and then each section header followed
// by that section's bytes. The order is part of the result, so changing it changes the digest of
// an identical file.
bool elf32_digest_contents(oxl *handle, void (*process)(const void *, std::size_t, void *), void *arg) {
  elf_file_data *data = elf_data(handle);
  elf_file_header copy = data->header;
  // Cleared in a copy, so the table positions do not affect the digest and the real header stays
  // intact.
  copy.phoff = 0;
  copy.shoff = 0;
  unsigned char ehdr[kEhdrSize];
  elf32_file_header_to_external(handle, &copy, ehdr);
  process(ehdr, kEhdrSize, arg);
  // Sized for the larger record; the 32-byte program headers use only its front.
  unsigned char rec[kShdrSize];
  for (unsigned i = 0; i < data->header.phnum && data->program_headers != nullptr; i++) {
    phdr_to_external(handle, data->program_headers[i], rec);
    process(rec, kPhdrSize, arg);
  }
  for (unsigned i = 0; i < data->section_count && data->section_headers != nullptr; i++) {
    const Elf_Internal_Shdr *sh = data->section_headers[i];
    if (sh == nullptr) continue;
    shdr_to_external(handle, *sh, true, rec);
    process(rec, kShdrSize, arg);
    // The header has been fed by now; these sections simply have no file bytes to add.
    if (sh->sh_type == SHT_NOBITS || sh->sh_size == 0) continue;
    if (sh->contents != nullptr) {
      process(sh->contents, sh->sh_size, arg);
      continue;
    }
    asection *sec = oxl_elf_section_of_index(handle, i);
    if (sec != nullptr && sec->contents != nullptr) {
      process(sec->contents, sh->sh_size, arg);
      continue;
    }
    if (sec == nullptr) continue;
    // No contents pointer is held at this point, so the flag is dropped before asking for the
    // bytes to be mapped.
    sec->flags &= ~SEC_CONTENTS_IN_MEMORY;
    oxl_byte *buf = nullptr;
    if (!_oxl_elf_map_section_contents(handle, sec, &buf)) continue;
    process(buf, sh->sh_size, arg);
    _oxl_elf_munmap_section_contents(sec, buf);
  }
  return true;
}
