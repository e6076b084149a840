// Sections made from program headers, for files whose contents are
// described by segments (core files).

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// Turns program headers into sections. elf_sections_from_segments picks a name stem from the
// segment type, and _oxl_elf_section_from_segment makes one section for the bytes held in the file
// and another for memory beyond them. Each new section then gets a matching section header from
// describe_section. Note segments are parsed once their section exists, and load segments of a
// core file may be searched for a build id.
unsigned ceil_log2(std::uint64_t v) {
  // Rounds up: 0 and 1 give 0, 5 gives 3, 4096 gives 12. The cap at 63 keeps the shift within 64
  // bits.
  unsigned n = 0;
  while (n < 63 && (std::uint64_t{1} << n) < v) n++;
  return n;
}

asection *new_segment_section(oxl *handle, const char *kind, unsigned index, const char *suffix) {
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%s%d%s", kind, static_cast<int>(index), suffix);
  if (len < 0) return nullptr;
  // Kind "load", index 2 and suffix "a" give "load2a". The copy comes from the handle's allocator
  // because buf dies on return; the extra byte holds the terminator.
  auto *name = static_cast<char *>(oxl_handle_alloc(handle, static_cast<oxl_size_type>(len) + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, buf, static_cast<std::size_t>(len) + 1);
  return oxl_make_new_section(handle, name);
}

// The section header such a section would have, so that it can be
// matched against program headers like a section read from a header.
void describe_section(asection *sec, const elf_segment_header *hdr) {
  // Address, size, file position, flags and alignment are read back from the section, so callers
  // must set them first.
  elf_section_private *esd = elf_section_data(sec);
  if (esd == nullptr) return;
  Elf_Internal_Shdr &h = esd->own_header;
  if (hdr->p_type == PT_NOTE)
    h.sh_type = SHT_NOTE;
  else
    h.sh_type = (sec->flags & SEC_FILE_CONTENTS) != 0 ? SHT_PROGBITS : SHT_NOBITS;
  h.sh_flags = 0;
  if (hdr->p_type == PT_LOAD) {
    h.sh_flags = SHF_ALLOC;
    if ((hdr->p_flags & PF_W) != 0) h.sh_flags |= SHF_WRITE;
    if ((hdr->p_flags & PF_X) != 0) h.sh_flags |= SHF_EXECINSTR;
  }
  h.sh_addr = sec->vma;
  h.sh_offset = static_cast<std::uint64_t>(sec->filepos);
  h.sh_size = sec->size;
  h.sh_addralign = std::uint64_t{1} << sec->alignment_power;
}

}  // namespace

bool _oxl_elf_section_from_segment(oxl *handle, elf_segment_header *hdr, unsigned index, const char *kind) {
  unsigned units = oxl_bytes_per_unit(handle, nullptr);
  if (units == 0) units = 1;
  // With p_filesz 0x1000 and p_memsz 0x3000, segment 2 becomes "load2a" of 0x1000 bytes and
  // "load2b" of 0x2000. If only one part exists it gets no suffix; if both sizes are zero, no
  // section is made and the result is still true.
  bool split = hdr->p_filesz != 0 && hdr->p_memsz != 0 && hdr->p_filesz < hdr->p_memsz;
  bool load = hdr->p_type == PT_LOAD;
  if (hdr->p_filesz != 0) {
    asection *sec = new_segment_section(handle, kind, index, split ? "a" : "");
    if (sec == nullptr) return false;
    // Addresses are converted to the target's units, while sizes and file positions stay in bytes.
    sec->vma = hdr->p_vaddr / units;
    sec->lma = hdr->p_paddr / units;
    sec->size = hdr->p_filesz;
    sec->filepos = static_cast<file_ptr>(hdr->p_offset);
    sec->flags |= SEC_FILE_CONTENTS;
    sec->alignment_power = ceil_log2(hdr->p_align);
    if (load) {
      sec->flags |= SEC_OCCUPIES_MEMORY | SEC_LOADABLE;
      if ((hdr->p_flags & PF_X) != 0) sec->flags |= SEC_EXECUTABLE;
    }
    if ((hdr->p_flags & PF_W) == 0) sec->flags |= SEC_NOT_WRITABLE;
    describe_section(sec, hdr);
  }
  if (hdr->p_memsz > hdr->p_filesz) {
    asection *sec = new_segment_section(handle, kind, index, split ? "b" : "");
    if (sec == nullptr) return false;
    oxl_vma vma = hdr->p_vaddr + hdr->p_filesz;
    sec->vma = vma / units;
    sec->lma = (hdr->p_paddr + hdr->p_filesz) / units;
    sec->size = hdr->p_memsz - hdr->p_filesz;
    sec->filepos = static_cast<file_ptr>(hdr->p_offset + hdr->p_filesz);
    std::uint64_t align = hdr->p_align;
    // The second part starts wherever the file bytes end, so its alignment is limited to the
    // lowest set bit of that address. For 0x401234 that bit is 4, so a p_align of 0x1000 drops to
    // 4 and the power is 2. Address zero has no set bit and keeps p_align.
    if (vma != 0) {
      std::uint64_t lowest = vma & (~vma + 1);
      if (lowest < align) align = lowest;
    }
    sec->alignment_power = ceil_log2(align);
    if (load) {
      // Neither SEC_LOADABLE nor SEC_FILE_CONTENTS is set, since no file bytes back this part;
      // describe_section therefore marks it SHT_NOBITS unless the segment is a note.
      sec->flags |= SEC_OCCUPIES_MEMORY;
      if ((hdr->p_flags & PF_X) != 0) sec->flags |= SEC_EXECUTABLE;
    }
    if ((hdr->p_flags & PF_W) == 0) sec->flags |= SEC_NOT_WRITABLE;
    describe_section(sec, hdr);
  }
  return true;
}

bool elf_sections_from_segments(oxl *handle, elf_segment_header *hdr, unsigned index) {
  const elf_backend_data *bed = elf_backend_of(handle);
  switch (hdr->p_type) {
    case PT_NULL: return _oxl_elf_section_from_segment(handle, hdr, index, "null");
    case PT_LOAD: {
      if (!_oxl_elf_section_from_segment(handle, hdr, index, "load")) return false;
      // Load segments skip the search once the handle has a build id. The hook's result is not
      // checked, so finding none does not fail the segment.
      if (oxl_handle_kind(handle) == OXL_KIND_CORE && handle->build_id == nullptr &&
          handle->xvec->flavour == OXL_FLAVOUR_ELF && bed->core_build_id_find != nullptr)
        bed->core_build_id_find(handle, hdr->p_offset);
      return true;
    }
    case PT_DYNAMIC: return _oxl_elf_section_from_segment(handle, hdr, index, "dynamic");
    case PT_INTERP: return _oxl_elf_section_from_segment(handle, hdr, index, "interp");
    case PT_NOTE:
      if (!_oxl_elf_section_from_segment(handle, hdr, index, "note")) return false;
      return elf_read_note_range(handle, static_cast<file_ptr>(hdr->p_offset), hdr->p_filesz, hdr->p_align);
    case PT_SHLIB: return _oxl_elf_section_from_segment(handle, hdr, index, "shlib");
    case PT_PHDR: return _oxl_elf_section_from_segment(handle, hdr, index, "phdr");
    case PT_GNU_EH_FRAME: return _oxl_elf_section_from_segment(handle, hdr, index, "eh_frame_hdr");
    case PT_GNU_STACK: return _oxl_elf_section_from_segment(handle, hdr, index, "stack");
    case PT_GNU_RELRO: return _oxl_elf_section_from_segment(handle, hdr, index, "relro");
    case PT_GNU_SFRAME: return _oxl_elf_section_from_segment(handle, hdr, index, "sframe");
    default:
      // Other segment types are left to the target's hook; without one, the header is refused.
      if (bed->make_section_for_segment == nullptr) return false;
      return bed->make_section_for_segment(handle, hdr, index, "proc");
  }
}
