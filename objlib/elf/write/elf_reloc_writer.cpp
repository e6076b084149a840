// The REL or RELA table of an output section, made from its relocations
// once the symbol table has given every symbol its output index.

#include <bit>
#include <cstring>

#include "objlib/elf/write/elf_write.h"

namespace {

// The 32-bit class keeps the symbol index in the top 24 bits of r_info.
constexpr std::uint64_t kMaxSymbolIndex = 0xffffff;

bool fits_32(std::uint64_t v) { return v <= 0xffffffffu; }

}  // namespace

void oxl_elf32_write_relocs(oxl *handle, asection *sec, void *failedp) {
  bool *failed = static_cast<bool *>(failedp);
  if (*failed || (sec->flags & SEC_HAS_RELOCS) == 0 || sec->reloc_count == 0 || sec->orelocation == nullptr) return;
  elf_section_private *esd = elf_section_data(sec);
  Elf_Internal_Shdr *hdr = esd->rela_block.hdr != nullptr ? esd->rela_block.hdr : esd->rel_block.hdr;
  if (hdr == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    *failed = true;
    return;
  }
  if (hdr->sh_type != SHT_RELA && hdr->sh_type != SHT_REL)
    _oxl_fatal_internal_error("elf", __LINE__, "void oxl_elf32_write_relocs(oxl *, asection *, void *)");
  bool rela = hdr->sh_type == SHT_RELA;
  const elf_class_info *cls = elf_class_of(handle);
  std::uint64_t entsize = hdr->sh_entsize != 0 ? hdr->sh_entsize : (rela ? cls->rela_size : cls->rel_size);
  std::uint64_t count = sec->reloc_count;
  if (entsize < (rela ? cls->rela_size : cls->rel_size) || count > 0xffffffffu / entsize) {
    oxl_set_error(OXL_E_TOO_BIG);
    *failed = true;
    return;
  }
  hdr->sh_size = entsize * count;
  // Entries of the class's own size are written whole, leaving nothing of
  // the table to clear first.
  const bool whole = entsize == (rela ? cls->rela_size : cls->rel_size);
  auto *buf = static_cast<unsigned char *>(whole ? oxl_handle_alloc(handle, hdr->sh_size)
                                                 : oxl_handle_alloc_zeroed(handle, hdr->sh_size));
  if (buf == nullptr) {
    *failed = true;
    return;
  }
  hdr->contents = buf;
  oxl_vma addr_offset = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 ? sec->vma : 0;

  // Little-endian entries (an ARM Linux object's) are stored here without
  // a call per entry and per field.
  const bool little = whole && handle->xvec->hdr_put_32 == oxl_store_le32 &&
                      (rela ? cls->write_rela == elf32_rela_to_external : cls->write_rel == elf32_rel_to_external);
  const auto put_le32 = [](std::uint64_t v, unsigned char *p) {
    auto w = static_cast<std::uint32_t>(v);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
  };
  asymbol *last_sym = nullptr;
  long last_index = 0;
  for (std::uint64_t i = 0; i < count; i++) {
    arelent *rel = sec->orelocation[i];
    asymbol *sym = *rel->sym_ptr_ptr;
    long n;
    if (sym == last_sym) {
      n = last_index;
    } else {
      n = _oxl_elf_reloc_symbol_index(handle, rel->sym_ptr_ptr);
      if (n < 0) {
        *failed = true;
        return;
      }
    }
    last_sym = sym;
    last_index = n;
    if (sym->owner != nullptr && sym->owner->xvec != handle->xvec && !_oxl_elf_retarget_reloc_howto(handle, rel)) {
      *failed = true;
      return;
    }
    if (rel->howto == nullptr) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      *failed = true;
      return;
    }
    auto addend = static_cast<std::int64_t>(rel->addend);
    if (rela && rel->howto->value_bits > 32 && (addend < INT32_MIN || addend > INT32_MAX)) {
      _oxl_emit_message("%pB: %pA+%lx: relocation addend %lx too large", handle, sec,
                        static_cast<unsigned long>(rel->address), static_cast<unsigned long>(rel->addend));
      oxl_set_error(OXL_E_INVALID_VALUE);
      *failed = true;
    }
    Elf_Internal_Rela r;
    r.r_offset = rel->address + addr_offset;
    // Fields that would not hold the value are refused rather than wrapped.
    if (static_cast<std::uint64_t>(n) > kMaxSymbolIndex || !fits_32(r.r_offset)) {
      oxl_set_error(OXL_E_TOO_BIG);
      *failed = true;
      return;
    }
    r.r_info = (static_cast<std::uint64_t>(n) << 8) | (rel->howto->reloc_number & 0xff);
    r.r_addend = addend;
    unsigned char *entry = buf + i * entsize;
    if (little) {
      put_le32(r.r_offset, entry);
      put_le32(r.r_info, entry + 4);
      if (rela) put_le32(static_cast<std::uint64_t>(r.r_addend), entry + 8);
    } else if (rela) {
      cls->write_rela(handle, &r, entry);
    } else {
      cls->write_rel(handle, &r, entry);
    }
  }
  if (esd->secondary_relocs_present != 0) {
    const elf_backend_data *bed = elf_backend_of(handle);
    if (bed->secondary_relocs_write == nullptr || !bed->secondary_relocs_write(handle, sec)) *failed = true;
  }
}
