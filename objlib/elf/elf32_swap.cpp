// Conversion between the on-disk ELF32 records and their host forms, in the
// header byte order of the handle's target vector.

#include <bit>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// 32-bit address fields are sign-extended only for back ends that ask.
oxl_vma read_address(const oxl *handle, const unsigned char *p) {
  const elf_backend_data *bed = elf_backend_of(handle);
  // The same four bytes give two different results. If oxl_vma is 64 bits wide, 0x80000000 becomes
  // 0xffffffff80000000 through hdr_get_s32 and stays 0x80000000 through hdr_get_u32, so address
  // fields must be read here and not straight from the vector.
  if (elf_backend_flag(bed, ELF_BE_ADDRESSES_SIGN_EXTEND))
    return static_cast<oxl_vma>(handle->xvec->hdr_get_s32(p));
  return handle->xvec->hdr_get_u32(p);
}

}  // namespace

// Converts count consecutive 40-byte records. The caller must supply count * 40 readable bytes and
// room for count host headers; a count of 0 touches neither. Values are taken as read, and the
// comparison with the file size is left to elf32_note_shdr_extent.
void elf32_shdrs_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Shdr *dst, std::uint32_t count) {
  const oxl_target_ops *t = handle->xvec;
  // The two byte orders of every ELF vector are read without a call per
  // field, and the vector is asked once a table: recognition converts
  // every header of every archive member.
  if (elf32_shdrs_in_plain_le(handle)) {
    for (std::uint32_t i = 0; i < count; i++) elf32_shdr_from_words<true>(src + i * 40, dst + i);
    return;
  }
  // The word reader gets no handle, so it cannot ask whether addresses are signed. A big-endian
  // back end that sign-extends must therefore fail this test and take the field-by-field loop
  // below.
  if (t->hdr_get_u32 == oxl_load_be32 && !elf_backend_flag(elf_backend_of(handle), ELF_BE_ADDRESSES_SIGN_EXTEND)) {
    for (std::uint32_t i = 0; i < count; i++) elf32_shdr_from_words<false>(src + i * 40, dst + i);
    return;
  }
  for (std::uint32_t i = 0; i < count; i++, src += 40, dst++) {
    dst->sh_name = static_cast<std::uint32_t>(t->hdr_get_u32(src + 0));
    dst->sh_type = static_cast<std::uint32_t>(t->hdr_get_u32(src + 4));
    dst->sh_flags = t->hdr_get_u32(src + 8);
    // Only the address may be sign-extended. Offsets and sizes in the same record are always read
    // unsigned, so a size of 0x80000000 stays positive.
    dst->sh_addr = read_address(handle, src + 12);
    dst->sh_offset = t->hdr_get_u32(src + 16);
    dst->sh_size = t->hdr_get_u32(src + 20);
    dst->sh_link = static_cast<std::uint32_t>(t->hdr_get_u32(src + 24));
    dst->sh_info = static_cast<std::uint32_t>(t->hdr_get_u32(src + 28));
    dst->sh_addralign = t->hdr_get_u32(src + 32);
    dst->sh_entsize = t->hdr_get_u32(src + 36);
    // These two fields have no place in the 40-byte record. They are cleared so that memory reused
    // by the caller does not carry old pointers into the new header.
    dst->section = nullptr;
    dst->contents = nullptr;
  }
}

// Takes the file size from the memo, so a caller that passes one memo for a whole table has the
// size looked up once, at the first header that occupies file space. The header itself is never
// changed.
void elf32_note_shdr_extent_slowly(oxl *handle, const Elf_Internal_Shdr *hdr, elf_readable_size_memo *memo) {
  // A header that claims bytes past the end of the file is kept as read,
  // but the user hears about it once.
  if (hdr->sh_type == SHT_NOBITS) return;
  if (!memo->known) {
    memo->size = oxl_readable_size(handle);
    memo->known = true;
  }
  oxl_size_type filesize = memo->size;
  // A file size of 0 turns the check off. The offset is compared first so that the unsigned
  // subtraction cannot wrap: with 100 bytes, offset 120 already warns, while offset 90 and size 20
  // warn because 20 > 10. Adding offset and size instead could overflow and hide a huge size.
  if (filesize != 0 && (filesize < hdr->sh_offset || hdr->sh_size > filesize - hdr->sh_offset) &&
      !handle->state.warned) {
    _oxl_emit_message("warning: %pB has a section extending past end of file", handle);
    // The mark is kept on the handle, not in the memo, so later tables and single headers of the
    // same handle stay quiet too.
    handle->state.warned = 1;
  }
}

// Single-header form of the table conversion, with the extent check added. Its memo lasts for one
// call, so code that reads many headers does better to convert the table and share one memo.
void elf32_shdr_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Shdr *dst) {
  elf32_shdrs_from_external(handle, src, dst, 1);
  elf_readable_size_memo memo;
  elf32_note_shdr_extent(handle, dst, &memo);
}

void elf32_phdr_from_external(oxl *handle, const unsigned char *src, elf_segment_header *dst) {
  const oxl_target_ops *t = handle->xvec;
  dst->p_type = t->hdr_get_u32(src + 0);
  // ELF32 keeps p_flags near the end of the 32-byte record, at offset 24, whereas ELF64 has it
  // right after p_type. The offsets here cannot be reused for the other class.
  dst->p_flags = t->hdr_get_u32(src + 24);
  dst->p_offset = t->hdr_get_u32(src + 4);
  dst->p_vaddr = read_address(handle, src + 8);
  dst->p_paddr = read_address(handle, src + 12);
  dst->p_filesz = t->hdr_get_u32(src + 16);
  dst->p_memsz = t->hdr_get_u32(src + 20);
  dst->p_align = t->hdr_get_u32(src + 28);
}

void elf32_phdr_to_external(oxl *handle, const elf_segment_header *src, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  const elf_backend_data *bed = elf_backend_of(handle);
  t->hdr_put_32(src->p_type, dst + 0);
  t->hdr_put_32(src->p_offset, dst + 4);
  t->hdr_put_32(src->p_vaddr, dst + 8);
  // For back ends with this flag the file gets 0 while the host header keeps its p_paddr, so
  // reading the header back does not restore the value.
  t->hdr_put_32(elf_backend_flag(bed, ELF_BE_PADDR_ZEROED) ? 0 : src->p_paddr, dst + 12);
  t->hdr_put_32(src->p_filesz, dst + 16);
  t->hdr_put_32(src->p_memsz, dst + 20);
  t->hdr_put_32(src->p_flags, dst + 24);
  t->hdr_put_32(src->p_align, dst + 28);
}

// Returns false only when the section index needs an extension word and pshndx is null. Other
// fields of dst may be filled in by then, so callers must go by the result and not by the
// contents.
bool oxl_elf32_symbol_from_external(oxl *handle, const void *psrc, const void *pshndx, Elf_Internal_Sym *dst) {
  const oxl_target_ops *t = handle->xvec;
  const auto *src = static_cast<const unsigned char *>(psrc);
  std::uint32_t shndx;
  if (elf32_symbols_plain_le(handle)) {
    shndx = elf32_plain_le_symbol(src, dst);
  } else {
    dst->st_name = static_cast<std::uint32_t>(t->hdr_get_u32(src + 0));
    dst->st_value = read_address(handle, src + 4);
    dst->st_size = t->hdr_get_u32(src + 8);
    shndx = static_cast<std::uint32_t>(t->hdr_get_u16(src + 14));
    // Single bytes have no byte order and are copied without the vector.
    dst->st_info = src[12];
    dst->st_other = src[13];
    dst->st_target_internal = 0;
  }
  // 0xffff is an escape: the real index did not fit in 16 bits and stands in the 32-bit word at
  // pshndx.
  if (shndx == SHN_XINDEX_16) {
    if (pshndx == nullptr) return false;
    shndx = static_cast<std::uint32_t>(t->hdr_get_u32(pshndx));
  } else if (shndx >= SHN_LORESERVE_16) {
    // Reserved indices move to the top of the 32-bit range, for example 0xfff1 (SHN_ABS) to
    // 0xfffffff1. A real section numbered 0xfff1, which arrives through the extension word, thus
    // stays distinct from it.
    shndx += 0xffff0000u;
  }
  dst->st_shndx = shndx;
  return true;
}

void oxl_elf32_swap_symbol_out(oxl *handle, const Elf_Internal_Sym *src, void *pdst, void *pshndx) {
  const oxl_target_ops *t = handle->xvec;
  auto *dst = static_cast<unsigned char *>(pdst);
  if (t->hdr_put_32 == oxl_store_le32) {
    // A link writes every symbol of its output: little-endian fields are
    // stored here rather than by a call through the vector each.
    const auto le32 = [](std::uint64_t v, unsigned char *p) {
      // Storing 0x12345678 gives the bytes 78 56 34 12; anything above bit 31 is dropped.
      for (int k = 0; k < 4; k++) p[k] = static_cast<unsigned char>(v >> (8 * k));
    };
    le32(src->st_name, dst + 0);
    le32(src->st_value, dst + 4);
    le32(src->st_size, dst + 8);
  } else {
    t->hdr_put_32(src->st_name, dst + 0);
    t->hdr_put_32(src->st_value, dst + 4);
    t->hdr_put_32(src->st_size, dst + 8);
  }
  dst[12] = src->st_info;
  dst[13] = src->st_other;
  std::uint32_t shndx = src->st_shndx;
  // An index in this range is a real section whose number would look reserved in 16 bits. Section
  // 0xff05 goes into the extension word and the symbol gets 0xffff. In other cases the word at
  // pshndx is not written, so the caller must have set it beforehand.
  if (shndx >= SHN_LORESERVE_16 && shndx < SHN_LORESERVE) {
    if (pshndx == nullptr)
      _oxl_fatal_internal_error("./elfcode", __LINE__,
                                "void oxl_elf32_swap_symbol_out(oxl *, const Elf_Internal_Sym *, void *, void *)");
    t->hdr_put_32(shndx, pshndx);
    shndx = SHN_XINDEX_16;
  }
  // The mask undoes the shift made on reading: 0xfffffff1 is stored as 0xfff1.
  t->hdr_put_16(shndx & 0xffff, dst + 14);
}

void elf32_rel_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Rela *dst) {
  dst->r_offset = handle->xvec->hdr_get_u32(src);
  dst->r_info = handle->xvec->hdr_get_u32(src + 4);
  // A REL entry has no addend field; the addend lies in the section contents being relocated. Zero
  // keeps the shared host record defined.
  dst->r_addend = 0;
}

void elf32_rela_from_external(oxl *handle, const unsigned char *src, Elf_Internal_Rela *dst) {
  dst->r_offset = handle->xvec->hdr_get_u32(src);
  dst->r_info = handle->xvec->hdr_get_u32(src + 4);
  // The addend is signed: 0xfffffffc must read as -4, not as a large positive number.
  dst->r_addend = handle->xvec->hdr_get_s32(src + 8);
}

// Writes 8 bytes and drops r_addend, so a nonzero addend has to be placed in the section contents
// by other code.
void elf32_rel_to_external(oxl *handle, const Elf_Internal_Rela *src, unsigned char *dst) {
  handle->xvec->hdr_put_32(src->r_offset, dst);
  handle->xvec->hdr_put_32(src->r_info, dst + 4);
}

void elf32_rela_to_external(oxl *handle, const Elf_Internal_Rela *src, unsigned char *dst) {
  handle->xvec->hdr_put_32(src->r_offset, dst);
  handle->xvec->hdr_put_32(src->r_info, dst + 4);
  handle->xvec->hdr_put_32(static_cast<std::uint64_t>(src->r_addend), dst + 8);
}

void elf32_dyn_from_external(oxl *handle, const void *psrc, elf_dyn_entry *dst) {
  const auto *src = static_cast<const unsigned char *>(psrc);
  dst->d_tag = handle->xvec->hdr_get_u32(src);
  dst->d_val = handle->xvec->hdr_get_u32(src + 4);
}

void elf32_dyn_to_external(oxl *handle, const elf_dyn_entry *src, void *pdst) {
  auto *dst = static_cast<unsigned char *>(pdst);
  handle->xvec->hdr_put_32(src->d_tag, dst);
  handle->xvec->hdr_put_32(src->d_val, dst + 4);
}

// Symbol 5 with type 2 packs to 0x502. The type keeps 8 bits and the symbol index 24, since the
// cast drops what is shifted past bit 31.
std::uint64_t elf32_pack_reloc_info(std::uint64_t symndx, unsigned type) {
  return static_cast<std::uint32_t>((symndx << 8) | (type & 0xff));
}

// Inverse of the packing above: 0x502 gives 5. It expects the ELF32 layout, as ELF64 shifts by 32.
std::uint64_t elf32_reloc_symbol_index(std::uint64_t info) { return info >> 8; }

// Version records.

void elf_versym_from_external(oxl *handle, const unsigned char *src, std::uint16_t *dst) {
  *dst = static_cast<std::uint16_t>(handle->xvec->hdr_get_u16(src));
}

// All 16 bits pass through, including the top bit that marks a hidden version.
void elf_versym_to_external(oxl *handle, const std::uint16_t *src, unsigned char *dst) {
  handle->xvec->hdr_put_16(*src, dst);
}

// vd_aux and vd_next are byte distances from the start of this 20-byte record. They are copied
// unchecked, so code that follows them must test the bounds itself.
void elf_verdef_from_external(oxl *handle, const unsigned char *src, elf_verdef_record *dst) {
  const oxl_target_ops *t = handle->xvec;
  dst->vd_version = static_cast<std::uint16_t>(t->hdr_get_u16(src));
  dst->vd_flags = static_cast<std::uint16_t>(t->hdr_get_u16(src + 2));
  dst->vd_ndx = static_cast<std::uint16_t>(t->hdr_get_u16(src + 4));
  dst->vd_cnt = static_cast<std::uint16_t>(t->hdr_get_u16(src + 6));
  dst->vd_hash = t->hdr_get_u32(src + 8);
  dst->vd_aux = t->hdr_get_u32(src + 12);
  dst->vd_next = t->hdr_get_u32(src + 16);
}

void elf_verdef_to_external(oxl *handle, const elf_verdef_record *src, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  t->hdr_put_16(src->vd_version, dst);
  t->hdr_put_16(src->vd_flags, dst + 2);
  t->hdr_put_16(src->vd_ndx, dst + 4);
  t->hdr_put_16(src->vd_cnt, dst + 6);
  t->hdr_put_32(src->vd_hash, dst + 8);
  t->hdr_put_32(src->vd_aux, dst + 12);
  t->hdr_put_32(src->vd_next, dst + 16);
}

void elf_verdaux_from_external(oxl *handle, const unsigned char *src, elf_verdaux_record *dst) {
  dst->vda_name = handle->xvec->hdr_get_u32(src);
  dst->vda_next = handle->xvec->hdr_get_u32(src + 4);
}

void elf_verdaux_to_external(oxl *handle, const elf_verdaux_record *src, unsigned char *dst) {
  handle->xvec->hdr_put_32(src->vda_name, dst);
  handle->xvec->hdr_put_32(src->vda_next, dst + 4);
}

void elf_verneed_from_external(oxl *handle, const unsigned char *src, elf_verneed_record *dst) {
  const oxl_target_ops *t = handle->xvec;
  dst->vn_version = static_cast<std::uint16_t>(t->hdr_get_u16(src));
  dst->vn_cnt = static_cast<std::uint16_t>(t->hdr_get_u16(src + 2));
  dst->vn_file = t->hdr_get_u32(src + 4);
  dst->vn_aux = t->hdr_get_u32(src + 8);
  dst->vn_next = t->hdr_get_u32(src + 12);
}

void elf_verneed_to_external(oxl *handle, const elf_verneed_record *src, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  t->hdr_put_16(src->vn_version, dst);
  t->hdr_put_16(src->vn_cnt, dst + 2);
  t->hdr_put_32(src->vn_file, dst + 4);
  t->hdr_put_32(src->vn_aux, dst + 8);
  t->hdr_put_32(src->vn_next, dst + 12);
}

// The hash comes first here, unlike in the verneed record, and vna_other holds the version index
// that versym entries refer to.
void elf_vernaux_from_external(oxl *handle, const unsigned char *src, elf_vernaux_record *dst) {
  const oxl_target_ops *t = handle->xvec;
  dst->vna_hash = t->hdr_get_u32(src);
  dst->vna_flags = static_cast<std::uint16_t>(t->hdr_get_u16(src + 4));
  dst->vna_other = static_cast<std::uint16_t>(t->hdr_get_u16(src + 6));
  dst->vna_name = t->hdr_get_u32(src + 8);
  dst->vna_next = t->hdr_get_u32(src + 12);
}

void elf_vernaux_to_external(oxl *handle, const elf_vernaux_record *src, unsigned char *dst) {
  const oxl_target_ops *t = handle->xvec;
  t->hdr_put_32(src->vna_hash, dst);
  t->hdr_put_16(src->vna_flags, dst + 4);
  t->hdr_put_16(src->vna_other, dst + 6);
  t->hdr_put_32(src->vna_name, dst + 8);
  t->hdr_put_32(src->vna_next, dst + 12);
}

// The System V ELF hash of the gABI.
std::uint32_t elf_classic_hash(const char *name) {
  std::uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
    h = (h << 4) + *p;
    std::uint32_t g = h & 0xf0000000u;
    // Folds the top four bits back into bits 4 to 7, then clears them so the next shift loses
    // nothing: 0x10000000 adds 0x10. Short names never get here; "ab" gives 0x61, then 0x610 +
    // 0x62 = 0x672.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h & 0x0fffffffu;
}

// The .gnu.hash function (Bernstein's times-33 hash).
std::uint32_t elf_hash_times33(const char *name) {
  std::uint32_t h = 5381;
  // Bytes are read unsigned, so names with bytes above 0x7f hash alike whatever the sign of char.
  // The sum wraps modulo 2^32; "a" gives 5381 * 33 + 97 = 177670, and an empty name gives 5381.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) h = h * 33 + *p;
  return h;
}
